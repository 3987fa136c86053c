// IDirectSoundBuffer: the 21 methods of the one buffer vtable every buffer shares, and the
// buffer hooks of the game's audio channel poll.
#include <cstdint>

#include "audio/dsound.h"
#include "audio/dsound_internal.h"
#include "audio/mixer.h"
#include "guest/thunks.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

using namespace dsound;

// The voice of `this`; an object that is no live buffer stops the run.
DSBuffer* self(X86pCpu* cpu) {
  uint32_t object = win_arg(cpu, 1);
  DSBuffer* v = dsound_mixer_voice_of(object);
  // stop never returns, so callers can use the result without a null check.
  if (!v) stop("DSOUND: IDirectSoundBuffer method on unknown object 0x%08x\n", object);
  return v;
}

// The device lock for the length of one method's change of a voice.
struct DeviceLock {
  DeviceLock() { dsound_mixer_lock(); }
  ~DeviceLock() { dsound_mixer_unlock(); }
  // A copy would run the destructor a second time and unlock once more than was locked.
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
};

// Raises the host count and mirrors it into the guest object under one hold of the lock.
// dsound_buffer_release_guest is the counterpart that lowers both.
uint32_t add_ref(DSBuffer* v) {
  DeviceLock hold;
  v->refs++;
  store_refs(v->guest_object, v->refs);
  return v->refs;
}

// Hands back the object it was called on and counts one more reference, which the caller returns
// through Release. The 3 given to win_ret is the argument count with the object itself included;
// the other methods follow the same rule.
void buf_QueryInterface(X86pCpu* cpu) {
  DSBuffer* v = self(cpu);
  uint32_t ppv = win_arg(cpu, 3);
  if (ppv) win_store32(ppv, v->guest_object, "IDirectSoundBuffer::QueryInterface(ppv)");
  add_ref(v);
  win_ret(cpu, kDsOk, 3);
}

void buf_AddRef(X86pCpu* cpu) { win_ret(cpu, add_ref(self(cpu)), 1); }

// Does not go through self(), so a Release on an unknown object answers 0 instead of stopping the
// run.
void buf_Release(X86pCpu* cpu) { win_ret(cpu, dsound_buffer_release_guest(win_arg(cpu, 1)), 1); }

void buf_GetCaps(X86pCpu* cpu) {
  DSBuffer* v = self(cpu);
  const uint32_t caps = win_arg(cpu, 2);
  const char* what = "IDirectSoundBuffer::GetCaps(caps)";
  // The first word of the caps structure is its size, set by the caller. Five 32-bit words are
  // touched here, so anything below 20 bytes is refused before a write.
  if (!caps || win_load32(caps, what) < 20) {
    win_ret(cpu, kDsErrInvalidParam, 2);
    return;
  }
  win_store32(caps + 4, v->flags, what);
  // A primary buffer has no PCM block and reports 0 bytes.
  win_store32(caps + 8, v->pcm ? v->pcm->length : 0, what);
  win_store32(caps + 12, 0, what);
  win_store32(caps + 16, 0, what);
  win_ret(cpu, kDsOk, 2);
}

void buf_GetCurrentPosition(X86pCpu* cpu) {
  // On the timed silent device nothing moves cursors in the background, so the elapsed time has to
  // be applied before the cursor is read. With a host device this returns at once.
  dsound_mixer_tick_silent();
  DSBuffer* v = self(cpu);
  const uint32_t play = win_arg(cpu, 2), write = win_arg(cpu, 3);
  uint32_t position = 0;
  {
    DeviceLock hold;
    // The cursor counts frames and may have a fraction; the guest gets the byte offset of the
    // whole frame. Cursor 10.7 with 4-byte frames gives 40. The remainder brings a cursor at or
    // past the end back into the buffer, and the zero length check keeps the division valid.
    if (v->pcm && v->pcm->length && v->block_align)
      position = uint32_t((uint64_t(v->block_align) * uint64_t(v->cursor)) % v->pcm->length);
  }
  if (play) win_store32(play, position, "IDirectSoundBuffer::GetCurrentPosition(play)");
  if (write) win_store32(write, position, "IDirectSoundBuffer::GetCurrentPosition(write)");
  win_ret(cpu, kDsOk, 3);
}

void buf_GetFormat(X86pCpu* cpu) {
  DSBuffer* v = self(cpu);
  const uint32_t wfx = win_arg(cpu, 2), size = win_arg(cpu, 3), written = win_arg(cpu, 4);
  const char* what = "IDirectSoundBuffer::GetFormat(wfx)";
  // The needed size is stored before the size check, so the caller learns it even when the call is
  // refused. A null wfx is a pure size query and succeeds.
  if (written) win_store32(written, 18, "IDirectSoundBuffer::GetFormat(written)");
  if (wfx && size < 18) {
    win_ret(cpu, kDsErrInvalidParam, 4);
    return;
  }
  if (wfx) {
    win_store16(wfx, v->format_tag, what);
    win_store16(wfx + 2, v->channels, what);
    win_store32(wfx + 4, v->samples_per_sec, what);
    win_store32(wfx + 8, v->avg_bytes_per_sec, what);
    win_store16(wfx + 12, v->block_align, what);
    win_store16(wfx + 14, v->bits, what);
    // The 18th byte ends the extra-size word, which is 0 because no format bytes follow.
    win_store16(wfx + 16, 0, what);
  }
  win_ret(cpu, kDsOk, 4);
}

// Out pointers are optional for the methods that store through here: a null one is skipped and the
// call still succeeds.
void store_if(uint32_t out, uint32_t value, const char* what) {
  if (out) win_store32(out, value, what);
}

void buf_GetVolume(X86pCpu* cpu) {
  DSBuffer* v = self(cpu);
  // The cast keeps the two's complement bits, so -600 reaches the guest as 0xfffffda8 and reads as
  // -600 again.
  store_if(win_arg(cpu, 2), uint32_t(v->volume), "IDirectSoundBuffer::GetVolume(out)");
  win_ret(cpu, kDsOk, 2);
}

void buf_GetPan(X86pCpu* cpu) {
  DSBuffer* v = self(cpu);
  store_if(win_arg(cpu, 2), uint32_t(v->pan), "IDirectSoundBuffer::GetPan(out)");
  win_ret(cpu, kDsOk, 2);
}

void buf_GetFrequency(X86pCpu* cpu) {
  DSBuffer* v = self(cpu);
  store_if(win_arg(cpu, 2), v->frequency, "IDirectSoundBuffer::GetFrequency(out)");
  win_ret(cpu, kDsOk, 2);
}

void buf_GetStatus(X86pCpu* cpu) {
  dsound_mixer_tick_silent();
  DSBuffer* v = self(cpu);
  uint32_t status = 0;
  {
    DeviceLock hold;
    // Bit 0 says playing and bit 2 says looping, so a looping voice reports 5. A stopped voice
    // reports 0 even if its last Play asked for looping.
    if (v->playing) status = v->looping ? 5 : 1;
  }
  store_if(win_arg(cpu, 2), status, "IDirectSoundBuffer::GetStatus(out)");
  win_ret(cpu, kDsOk, 2);
}

void buf_Initialize(X86pCpu* cpu) {
  self(cpu);
  // The context is the method name that fill_buffer_vtable registered with this slot's callback.
  const char* name = static_cast<const char*>(x86_callback_ctx());
  stop("DSOUND: IDirectSoundBuffer::%s is not implemented; refusing instead of returning plausible silence\n",
       name ? name : "(unknown)");
}

void buf_Lock(X86pCpu* cpu) {
  DSBuffer* v = self(cpu);
  const uint32_t offset = win_arg(cpu, 2), bytes = win_arg(cpu, 3);
  const uint32_t ptr1 = win_arg(cpu, 4), bytes1 = win_arg(cpu, 5);
  const uint32_t ptr2 = win_arg(cpu, 6), bytes2 = win_arg(cpu, 7);
  uint32_t base = 0, first = 0, total = 0;
  {
    DeviceLock hold;
    // Only one Lock may be open per buffer; a second is refused until Unlock clears the flag. The
    // early returns release the device lock through the destructor of hold.
    if (v->locked) {
      win_ret(cpu, kDsErrInvalidCall, 8);
      return;
    }
    const uint32_t length = v->pcm ? v->pcm->length : 0;
    if (!v->pcm || offset >= length) {
      win_ret(cpu, kDsErrInvalidParam, 8);
      return;
    }
    // A request of 0 bytes, or of more than the buffer holds, means the whole buffer.
    total = (bytes == 0 || bytes > length) ? length : bytes;
    // A range that runs past the end is split in two. With length 1000, offset 900 and 300 bytes,
    // the first part is 100 bytes at base + 900 and the second 200 bytes at base. The 64-bit sum
    // cannot wrap.
    first = uint64_t(offset) + total <= length ? total : length - offset;
    base = v->pcm->guest;
    v->lock_count++;
    v->locked = 1;
  }
  g_counters.buffer_locks++;
  store_if(ptr1, base + offset, "IDirectSoundBuffer::Lock(ppvAudioPtr1)");
  store_if(bytes1, first, "IDirectSoundBuffer::Lock(pdwAudioBytes1)");
  // The second pointer is null when the range did not wrap, and its size is then 0.
  store_if(ptr2, total > first ? base : 0, "IDirectSoundBuffer::Lock(ppvAudioPtr2)");
  store_if(bytes2, total - first, "IDirectSoundBuffer::Lock(pdwAudioBytes2)");
  win_ret(cpu, kDsOk, 8);
}

void buf_Play(X86pCpu* cpu) {
  DSBuffer* v = self(cpu);
  const uint32_t flags = win_arg(cpu, 4);
  {
    DeviceLock hold;
    v->playing = 1;
    v->looping = flags & 1;
    v->play_count++;
  }
  g_counters.buffer_plays++;
  win_ret(cpu, kDsOk, 4);
}

void buf_SetCurrentPosition(X86pCpu* cpu) {
  DSBuffer* v = self(cpu);
  const uint32_t position = win_arg(cpu, 2);
  uint32_t result = kDsErrInvalidParam;
  {
    DeviceLock hold;
    // Buffers without PCM and positions at or past the end are refused, so an accepted cursor
    // starts inside the data.
    if (v->pcm && position < v->pcm->length && v->block_align) {
      // The integer division rounds down to a whole frame: byte 10 with 4-byte frames becomes
      // frame 2.
      v->cursor = double(position / v->block_align);
      result = kDsOk;
    }
  }
  win_ret(cpu, result, 2);
}

void buf_SetFormat(X86pCpu* cpu) {
  DSBuffer* v = self(cpu);
  const uint32_t wfx = win_arg(cpu, 2);
  if (!wfx) {
    win_ret(cpu, kDsErrInvalidParam, 2);
    return;
  }
  const WaveFormat format = read_format(wfx, "IDirectSoundBuffer::SetFormat(wfx)");
  if (!format_accepted(format)) {
    win_ret(cpu, kDsErrInvalidParam, 2);
    return;
  }
  const bool primary = v->primary != 0;
  {
    // The lock must end before the device is opened below. With no device yet, locking does
    // nothing, but an unlock after the open would release a lock that was not taken.
    DeviceLock hold;
    store_format(v, format);
    v->frequency = format.samples_per_sec;
  }
  if (primary) {
    // The rate has to be set first: opening the device fixes it, and later requests leave it
    // unchanged.
    dsound_mixer_set_rate(int(format.samples_per_sec));
    dsound_mixer_open_device();
  }
  win_ret(cpu, kDsOk, 2);
}

void buf_SetVolume(X86pCpu* cpu) {
  DSBuffer* v = self(cpu);
  const int32_t asked = int32_t(win_arg(cpu, 2));
  DeviceLock hold;
  // Positive values become 0, so a volume can only attenuate. Anything below -9999 becomes -10000,
  // which advance_buffer mixes as full silence.
  v->volume = asked >= 0 ? 0 : asked < -9999 ? -10000 : asked;
  win_ret(cpu, kDsOk, 2);
}

void buf_SetPan(X86pCpu* cpu) {
  DSBuffer* v = self(cpu);
  const int32_t asked = int32_t(win_arg(cpu, 2));
  DeviceLock hold;
  v->pan = asked > 10000 ? 10000 : asked < -10000 ? -10000 : asked;
  win_ret(cpu, kDsOk, 2);
}

void buf_SetFrequency(X86pCpu* cpu) {
  DSBuffer* v = self(cpu);
  const uint32_t asked = win_arg(cpu, 2);
  DeviceLock hold;
  // Frequency 0 goes back to the rate of the buffer's own format.
  v->frequency = asked == 0 ? v->samples_per_sec : asked;
  win_ret(cpu, kDsOk, 2);
}

void buf_Stop(X86pCpu* cpu) {
  DSBuffer* v = self(cpu);
  DeviceLock hold;
  // The cursor is left alone, so a later Play continues from the same frame.
  v->playing = 0;
  win_ret(cpu, kDsOk, 1);
}

void buf_Unlock(X86pCpu* cpu) {
  DSBuffer* v = self(cpu);
  uint32_t result = kDsErrInvalidCall;
  {
    DeviceLock hold;
    if (v->locked) {
      v->locked = 0;
      result = kDsOk;
    }
  }
  win_ret(cpu, result, 5);
}

void buf_Restore(X86pCpu* cpu) {
  self(cpu);
  win_ret(cpu, kDsOk, 1);
}

// In slot order: the host functions and their names.
constexpr HostImportFn kBufferMethods[kDirectSoundBufferSlots] = {
    buf_QueryInterface, buf_AddRef,     buf_Release,    buf_GetCaps,  buf_GetCurrentPosition,
    buf_GetFormat,      buf_GetVolume,  buf_GetPan,     buf_GetFrequency, buf_GetStatus,
    buf_Initialize,     buf_Lock,       buf_Play,       buf_SetCurrentPosition, buf_SetFormat,
    buf_SetVolume,      buf_SetPan,     buf_SetFrequency, buf_Stop,   buf_Unlock,
    buf_Restore,
};
// Entry i must name the function at entry i of kBufferMethods, since fill_buffer_vtable pairs them
// by index.
constexpr const char* BVT_NAME[kDirectSoundBufferSlots] = {
    "QueryInterface", "AddRef",     "Release",  "GetCaps",      "GetCurrentPosition",
    "GetFormat",      "GetVolume",  "GetPan",   "GetFrequency", "GetStatus",
    "Initialize",     "Lock",       "Play",     "SetCurrentPosition", "SetFormat",
    "SetVolume",      "SetPan",     "SetFrequency", "Stop",     "Unlock",
    "Restore",
};

}  // namespace

// Writes one 4-byte thunk address per slot, from vtable + 0 up to vtable + 80. The name is passed
// twice, as label and as the context that buf_Initialize reads.
void dsound::fill_buffer_vtable(uint32_t vtable) {
  for (int i = 0; i < kDirectSoundBufferSlots; ++i) {
    uint32_t thunk =
        x86_native_callback(kBufferMethods[i], "IDirectSoundBuffer", BVT_NAME[i], const_cast<char*>(BVT_NAME[i]));
    win_store32(vtable + 4 * i, thunk, "DSOUND(IDirectSoundBuffer vtable)");
  }
}

uint32_t dsound_buffer_release_guest(uint32_t guest_object) {
  DSBuffer* v = dsound_mixer_voice_of(guest_object);
  if (!v) return 0;
  DeviceLock hold;
  if (v->refs > 0) v->refs--;
  // Copied out because the voice may be given back below.
  const uint32_t refs = v->refs;
  store_refs(guest_object, refs);
  if (refs == 0) {
    // Must run before the voice is freed: it looks at the PCM block's count while this voice still
    // holds its own reference.
    if (g_release_note.first(8))
      vd_log_info("DSOUND: secondary object 0x%08x released to zero%s\n", guest_object,
                  v->pcm && v->pcm->refs > 1 ? " (shared PCM remains through a duplicate)" : "");
    g_counters.buffer_releases++;
    // Freed under the device lock, so the audio callback cannot be reading the PCM at that moment.
    dsound_mixer_free_voice(v);
  }
  return refs;
}

// Lets the channel poll ask by guest address. An unknown or already released object counts as not
// playing, and the silent clock is moved first so that a sound that has run out is seen as
// finished.
int dsound_buffer_is_playing(uint32_t guest_object) {
  dsound_mixer_tick_silent();
  DSBuffer* v = dsound_mixer_voice_of(guest_object);
  if (!v) return 0;
  DeviceLock hold;
  return v->playing ? 1 : 0;
}

}  // namespace vd::native
