// What the DirectSound files share: the counters, the buffer vtable, the format rule and the
// stop of the run.
#pragma once

#include <cstdint>

#include "audio/mixer.h"
#include "guest/win_entry.h"

namespace vd::native::dsound {

struct Counters {
  uint32_t creates;            // successful DirectSoundCreate calls
  uint32_t secondary_created;  // secondary buffers made by CreateSoundBuffer
  uint32_t duplicates;
  uint32_t buffer_plays;
  uint32_t buffer_locks;
  uint32_t buffer_releases;  // buffers released to zero
};
extern Counters g_counters;
// The first releases to zero are logged.
extern WinOnce g_release_note;

// The guest address of the shared buffer vtable (made at the first DirectSoundCreate).
extern uint32_t g_buf_vtable;

// Fills the 21 buffer slots of a vtable of 84 guest bytes.
void fill_buffer_vtable(uint32_t vtable);

// A WAVEFORMATEX as read from the guest (its first 16 bytes).
struct WaveFormat {
  uint16_t tag, channels;
  uint32_t samples_per_sec, avg_bytes_per_sec;
  uint16_t block_align, bits;
};
WaveFormat read_format(uint32_t address, const char* what);
// PCM, 1 or 2 channels, 8 or 16 bits, a rate above 0 and block align = bits x channels / 8;
// a refusal is logged.
bool format_accepted(const WaveFormat& f);
void store_format(DSBuffer* v, const WaveFormat& f);

// A voice with its 8-byte guest object {buffer vtable, 1}, or null (nothing made). Callers
// hold the device lock.
DSBuffer* alloc_buffer();
// Gives back a voice made by alloc_buffer that the guest never received, with its object.
void discard_buffer(DSBuffer* v);

// Stores the count into the object's second word.
void store_refs(uint32_t object, uint32_t refs);

// Logs the message (error level), writes the diagnostic dump and stops the run.
[[noreturn]] void stop(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vd::native::dsound
