// The game's per-frame poll of its sound channel table (Vordo.exe 0x594500, cdecl, no
// arguments, EAX = 0): it notices the DirectSound buffers that stopped playing and frees their
// channels, answered natively while "audio.channel_poll" is on. Its verify mode runs the
// game's body first, puts the table back, polls natively and logs every channel that differs.
#pragma once

#include <cstdint>

struct X86pCpu;

namespace vd::native {

inline constexpr uint32_t kChannelPoll = 0x594500;
// The executable's sound data at fixed addresses.
inline constexpr uint32_t kVoiceSlots = 0x804098;    // 256 x {byte 0, byte 1 (255: free)}
inline constexpr uint32_t kSoundChannels = 0x804198; // 24 x 16 bytes
inline constexpr uint32_t kPollDisabled = 0x80431C;  // nonzero: the poll does nothing
inline constexpr uint32_t kPollCounter = 0x804330;   // incremented by every poll that runs
inline constexpr int kSoundChannelCount = 24;
// Channel states and the flag bit.
inline constexpr uint8_t kChannelFree = 0, kChannelFinished = 1, kChannelPlaying = 2;
inline constexpr uint8_t kChannelReleaseWhenDone = 1;

void audio_channel_poll_run();
// The game's body on a copy of the entry record, then the native poll over the same table.
void audio_channel_poll_verify(const X86pCpu& entry);
void override_00594500(X86pCpu* cpu);
int register_audio_channel_poll();
void audio_channel_poll_reset_for_tests();

}  // namespace vd::native
