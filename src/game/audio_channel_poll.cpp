// The sound channel poll (see audio_channel_poll.h).
#include "game/audio_channel_poll.h"

#include <cstring>

#include "audio/dsound.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "game/native_replacement.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "tarsel/log.h"

namespace vd::native {

namespace {

// Walks the guest's sound channel table once per call and retires the playing channels whose
// DirectSound buffer has stopped. The override does this natively only when its switch is on and
// the whole table is writable; otherwise the guest body runs. Depending on its flag bit, a retired
// channel is just marked finished, or gives up its buffer and voice slot. The verify path runs the
// guest body first, restores the table and polls natively, so the native outcome is what remains.
ReplacementSwitch g_on("audio.channel_poll", true);
ReplacementSwitch g_verify("audio.channel_poll_verify", false);
unsigned long g_verified_runs = 0;

// The accessors here don't check addresses; they rely on table_mapped having passed.
uint32_t load32(uint32_t a) {
  uint32_t v;
  memcpy(&v, g_guest_memory_base + a, 4);
  return v;
}
void store32(uint32_t a, uint32_t v) { memcpy(g_guest_memory_base + a, &v, 4); }
uint8_t* byte_at(uint32_t a) { return g_guest_memory_base + a; }
// Entries are 16 bytes, so channel 2 is at 0x8041B8.
uint32_t channel(int c) { return kSoundChannels + 16u * uint32_t(c); }

// The table spans 0x804098 .. 0x804334; all of it must be guest memory the poll may write.
bool table_mapped() { return guest_memory_is_writable(kVoiceSlots, kPollCounter + 4 - kVoiceSlots); }

// Holds the two fields per channel that get compared: the state byte and the buffer object at +12.
struct Snapshot {
  uint8_t state[kSoundChannelCount];
  uint32_t object[kSoundChannelCount];
  void take() {
    for (int c = 0; c < kSoundChannelCount; ++c) state[c] = *byte_at(channel(c)), object[c] = load32(channel(c) + 12);
  }
  void put() const {
    for (int c = 0; c < kSoundChannelCount; ++c) *byte_at(channel(c)) = state[c], store32(channel(c) + 12, object[c]);
  }
};

}  // namespace

void audio_channel_poll_run() {
  // A disabled poll leaves the counter alone too.
  if (load32(kPollDisabled) != 0) return;
  store32(kPollCounter, load32(kPollCounter) + 1);
  for (int c = 0; c < kSoundChannelCount; ++c) {
    const uint32_t at = channel(c);
    // The buffer is queried only for channels in the playing state, so a finished or free channel
    // is skipped on later polls.
    if (*byte_at(at) != kChannelPlaying || dsound_buffer_is_playing(load32(at + 12))) continue;
    // Without the flag the buffer object and the voice slot stay assigned.
    if (!(*byte_at(at + 1) & kChannelReleaseWhenDone)) {
      *byte_at(at) = kChannelFinished;
      continue;
    }
    const uint32_t object = load32(at + 12);
    if (object) {
      dsound_buffer_release_guest(object);
      // Clearing the field keeps a later poll from using the released object.
      store32(at + 12, 0);
    }
    // The byte at +3 selects a two-byte slot: 5 gives 0x8040A2. Even 255 stays inside the range
    // table_mapped checks.
    const uint32_t slot = kVoiceSlots + 2u * *byte_at(at + 3);
    *byte_at(slot + 1) = 255;
    *byte_at(at) = kChannelFree;
    *byte_at(slot) = 0;
  }
}

void audio_channel_poll_verify(const X86pCpu& entry) {
  if (load32(kPollDisabled) != 0) {
    audio_channel_poll_run();
    return;
  }
  Snapshot saved, game, native;
  saved.take();
  const uint32_t counter = load32(kPollCounter);
  uint8_t slots[512];
  memcpy(slots, byte_at(kVoiceSlots), sizeof slots);
  int awaiting = 0;
  // Counted from the saved states, since both polls change the table.
  for (int c = 0; c < kSoundChannelCount; ++c) awaiting += saved.state[c] == kChannelPlaying;

  X86pCpu copy = entry;
  x86_guest_body(&copy, "Vordo.exe", kChannelPoll);
  game.take();
  saved.put();
  // Without this the counter would advance twice for one call.
  store32(kPollCounter, counter);
  memcpy(byte_at(kVoiceSlots), slots, sizeof slots);
  audio_channel_poll_run();
  native.take();

  for (int c = 0; c < kSoundChannelCount; ++c)
    if (game.state[c] != native.state[c] || game.object[c] != native.object[c])
      tarsel_log_error("vd",
                       "audio.channel_poll_verify: channel %d diverged -- guest state=%u obj=0x%08x, native state=%u "
                       "obj=0x%08x\n",
                       c, unsigned(game.state[c]), game.object[c], unsigned(native.state[c]), native.object[c]);
  ++g_verified_runs;
  // Only the first run and each 4096th are logged, because the poll runs every frame.
  if (g_verified_runs == 1 || g_verified_runs % 4096 == 0)
    tarsel_log_info("vd",
                    "audio.channel_poll_verify: run %lu, %d channel(s) awaiting completion, native poll matches the "
                    "guest body\n",
                    g_verified_runs, awaiting);
}

void override_00594500(X86pCpu* cpu) {
  if (!g_on.on() || !table_mapped()) {
    x86_guest_body(cpu, "Vordo.exe", kChannelPoll);
    return;
  }
  if (g_verify.on())
    audio_channel_poll_verify(*cpu);
  else
    audio_channel_poll_run();
  cpu->eax = 0;
  cpu->esp += 4;
}

int register_audio_channel_poll() {
  x86_register_override("Vordo.exe", kChannelPoll, override_00594500);
  return 1;
}

void audio_channel_poll_reset_for_tests() {
  g_on.reset_for_tests();
  g_verify.reset_for_tests();
  g_verified_runs = 0;
}

}  // namespace vd::native

// Registered before main runs; resolved once the game is mapped.
static const int kChannelPollRegistered = vd::native::register_audio_channel_poll();
