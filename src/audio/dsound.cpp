// DirectSoundCreate and the one IDirectSound object.
#include "audio/dsound.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "audio/dsound_internal.h"
#include "audio/mixer.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/diag_dump.h"
#include "guest/guest_heap.h"
#include "guest/thunks.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace vd::native {
namespace dsound {

// The creation counts also limit the log: the secondary and duplicate lines are printed only while
// their own count is 12 or less.
Counters g_counters{};
WinOnce g_release_note;
// Guest address of the one method table all buffer objects share. It is 0 until make_objects has
// run, so no buffer may be allocated before that.
uint32_t g_buf_vtable = 0;

// For failures that have no HRESULT to give back: logs the message, dumps the diagnostic state,
// then stops the run. make_objects has no fallback path after calling it.
void stop(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vd_log_message(3, format, args);
  va_end(args);
  x86_diag_dump();
  win_stop();
}

// A guest object here is 8 bytes: the vtable address at offset 0, the reference count at offset 4.
void store_refs(uint32_t object, uint32_t refs) { win_store32(object + 4, refs, "DSOUND(object count)"); }

// Reads the first 16 bytes of a WAVEFORMATEX field by field at its packed offsets. The trailing
// cbSize is not read, so a caller's shorter PCM structure works too.
WaveFormat read_format(uint32_t address, const char* what) {
  WaveFormat f;
  f.tag = win_load16(address, what);
  f.channels = win_load16(address + 2, what);
  f.samples_per_sec = win_load32(address + 4, what);
  f.avg_bytes_per_sec = win_load32(address + 8, what);
  f.block_align = win_load16(address + 12, what);
  f.bits = win_load16(address + 14, what);
  return f;
}

// Only integer PCM (tag 1), mono or stereo, 8 or 16 bits. The frame size must agree with the other
// fields: 16 bits * 2 channels / 8 = 4 bytes. avg_bytes_per_sec is not checked.
bool format_accepted(const WaveFormat& f) {
  bool ok = f.tag == 1 && (f.channels == 1 || f.channels == 2) && (f.bits == 8 || f.bits == 16) &&
            f.samples_per_sec > 0 && f.block_align == f.bits * f.channels / 8;
  if (!ok)
    vd_log_error("DSOUND: unsupported WAVEFORMATEX tag=%u channels=%u rate=%u bits=%u align=%u\n", unsigned(f.tag),
                 unsigned(f.channels), unsigned(f.samples_per_sec), unsigned(f.bits), unsigned(f.block_align));
  return ok;
}

void store_format(DSBuffer* v, const WaveFormat& f) {
  v->format_tag = f.tag;
  v->channels = f.channels;
  v->samples_per_sec = f.samples_per_sec;
  v->avg_bytes_per_sec = f.avg_bytes_per_sec;
  v->block_align = f.block_align;
  v->bits = f.bits;
}

// Pairs a mixer voice with its guest object, count 1, or returns null and leaves neither behind.
// Callers hold the mixer lock, and must look up again any voice pointer they got earlier, because
// the records can move when the registry grows.
DSBuffer* alloc_buffer() {
  DSBuffer* v = dsound_mixer_alloc_voice();
  if (!v) return nullptr;
  uint32_t object = guest_malloc(8);
  if (!object) {
    dsound_mixer_free_voice(v);
    return nullptr;
  }
  win_store32(object, g_buf_vtable, "DSOUND(buffer object)");
  store_refs(object, 1);
  v->guest_object = object;
  return v;
}

// The object address is read first because the voice record must not be used once freed.
// CreateSoundBuffer calls this only before v->pcm is set, so sample memory is the caller's to
// free.
void discard_buffer(DSBuffer* v) {
  uint32_t object = v->guest_object;
  dsound_mixer_free_voice(v);
  guest_free(object);
}

}  // namespace dsound

namespace {

using namespace dsound;

uint32_t g_ds = 0;  // the IDirectSound object {vtable, count}
uint32_t g_ds_vtable = 0;
// The count that decides; the word inside the guest object is a copy written from it and is not
// read back here.
uint32_t g_ds_refs = 0;
WinOnce g_create_note;

uint32_t ds_add_ref() {
  g_ds_refs++;
  store_refs(g_ds, g_ds_refs);
  return g_ds_refs;
}

// The requested interface id (argument 2) is not read: the answer is the same object. The last
// argument of win_ret is the stdcall argument count, `this` included.
void ds_QueryInterface(X86pCpu* cpu) {
  uint32_t ppv = win_arg(cpu, 3);
  if (ppv) win_store32(ppv, g_ds, "IDirectSound::QueryInterface(ppv)");
  ds_add_ref();
  win_ret(cpu, kDsOk, 3);
}

void ds_AddRef(X86pCpu* cpu) { win_ret(cpu, ds_add_ref(), 1); }

// The count stops at 0 and the object is not freed: g_ds stays set, so a later DirectSoundCreate
// hands out the same address.
void ds_Release(X86pCpu* cpu) {
  if (g_ds_refs > 0) g_ds_refs--;
  store_refs(g_ds, g_ds_refs);
  win_ret(cpu, g_ds_refs, 1);
}

void ds_CreateSoundBuffer(X86pCpu* cpu) {
  const uint32_t desc = win_arg(cpu, 2), out = win_arg(cpu, 3);
  const char* what = "IDirectSound::CreateSoundBuffer(desc)";
  // The descriptor's first word is its own size. 20 bytes is the least that holds the format
  // pointer, read below at offset 16 (16 + 4 = 20).
  if (!desc || !out || win_load32(desc, what) < 20) {
    win_ret(cpu, kDsErrInvalidParam, 4);
    return;
  }
  const uint32_t flags = win_load32(desc + 4, what);
  const uint32_t bytes = win_load32(desc + 8, what);
  const uint32_t format_address = win_load32(desc + 16, what);
  const bool primary = (flags & 1) != 0;
  WaveFormat format{};
  if (!primary && format_address)
    format = read_format(format_address, "IDirectSound::CreateSoundBuffer(format)");

  dsound_mixer_lock();
  DSBuffer* v = alloc_buffer();
  if (!v) {
    dsound_mixer_unlock();
    win_store32(out, 0, "IDirectSound::CreateSoundBuffer(out)");
    win_ret(cpu, kDsErrOutOfMemory, 4);
    return;
  }
  v->flags = flags;
  v->primary = flags & 1;
  // Copied out while the lock is held, since v may no longer point at this voice after the unlock.
  const uint32_t object = v->guest_object;
  // A primary buffer gets a voice and an object but no sample memory; any size or format in its
  // descriptor is ignored.
  if (primary) {
    dsound_mixer_unlock();
    win_store32(out, object, "IDirectSound::CreateSoundBuffer(out)");
    win_ret(cpu, kDsOk, 4);
    return;
  }
  // A secondary buffer needs both a size and a format. The format is checked even if the size is
  // 0, so the log names both problems.
  bool ok = bytes > 0 && format_address != 0;
  if (format_address) {
    store_format(v, format);
    if (!format_accepted(format)) ok = false;
  }
  if (!ok) {
    vd_log_error("DSOUND: CreateSoundBuffer REFUSED desc=0x%08x flags=0x%x bytes=%u format=0x%08x\n", desc, flags,
                 bytes, format_address);
    discard_buffer(v);
    dsound_mixer_unlock();
    win_store32(out, 0, "IDirectSound::CreateSoundBuffer(out)");
    win_ret(cpu, kDsErrInvalidParam, 4);
    return;
  }
  v->frequency = format.samples_per_sec;
  const uint32_t pcm_guest = guest_malloc(bytes);
  // One failure branch covers two cases: no guest memory, where pcm_guest is 0, and no host
  // record, where the guest block must be given back. The new block starts with one reference,
  // this voice's.
  DsPcmBlock* pcm = pcm_guest ? new (std::nothrow) DsPcmBlock{pcm_guest, bytes, 1} : nullptr;
  if (!pcm) {
    guest_free(pcm_guest);
    discard_buffer(v);
    dsound_mixer_unlock();
    win_store32(out, 0, "IDirectSound::CreateSoundBuffer(out)");
    win_ret(cpu, kDsErrOutOfMemory, 4);
    return;
  }
  // Fills the buffer with silence: 8-bit PCM is unsigned with its midpoint at 0x80, 16-bit PCM is
  // signed around 0.
  memset(g_guest_memory_base + pcm_guest, format.bits == 8 ? 0x80 : 0, bytes);
  v->pcm = pcm;
  g_counters.secondary_created++;
  if (g_counters.secondary_created <= 12)
    vd_log_info("DSOUND: secondary %lu -> object 0x%08x, out 0x%08x, %u bytes of %u Hz %u-bit %s PCM\n",
                (unsigned long)g_counters.secondary_created, object, out, bytes, unsigned(format.samples_per_sec),
                unsigned(format.bits), format.channels == 1 ? "mono" : "stereo");
  dsound_mixer_unlock();
  win_store32(out, object, "IDirectSound::CreateSoundBuffer(out)");
  win_ret(cpu, kDsOk, 4);
}

void ds_GetCaps(X86pCpu* cpu) {
  const uint32_t caps = win_arg(cpu, 2);
  const char* what = "IDirectSound::GetCaps(caps)";
  uint32_t size = caps ? win_load32(caps, what) : 0;
  if (!caps || size < 24) {
    win_ret(cpu, kDsErrInvalidParam, 2);
    return;
  }
  // Clears what follows the size word, as far as the caller's own size says: a size of 96 clears
  // 92 bytes. Fields not set below therefore read as 0.
  win_clear(caps + 4, size - 4, what);
  win_store32(caps + 4, 0xF1F, what);
  win_store32(caps + 8, 100, what);
  win_store32(caps + 12, 200000, what);
  win_store32(caps + 16, 1, what);
  win_ret(cpu, kDsOk, 2);
}

// Makes a second voice over the same samples. Format, volume, pan, frequency and looping are
// copied; the play position is not, so both can play independently.
void ds_DuplicateSoundBuffer(X86pCpu* cpu) {
  const uint32_t source = win_arg(cpu, 2), out = win_arg(cpu, 3);
  const DSBuffer* from = dsound_mixer_voice_of(source);
  if (!from || from->primary || !out) {
    win_ret(cpu, kDsErrInvalidParam, 3);
    return;
  }
  dsound_mixer_lock();
  DSBuffer* v = alloc_buffer();
  if (!v) {
    dsound_mixer_unlock();
    win_store32(out, 0, "IDirectSound::DuplicateSoundBuffer(out)");
    win_ret(cpu, kDsErrOutOfMemory, 3);
    return;
  }
  from = dsound_mixer_voice_of(source);  // a grown registry has moved the records
  v->primary = from->primary;
  v->flags = from->flags;
  v->format_tag = from->format_tag;
  v->channels = from->channels;
  v->block_align = from->block_align;
  v->bits = from->bits;
  v->samples_per_sec = from->samples_per_sec;
  v->avg_bytes_per_sec = from->avg_bytes_per_sec;
  v->pcm = from->pcm;
  v->frequency = from->frequency;
  v->volume = from->volume;
  v->pan = from->pan;
  v->looping = from->looping;
  // Each voice holds a reference to the shared block: duplicating a fresh buffer takes the count
  // from 1 to 2.
  if (v->pcm) v->pcm->refs++;
  const uint32_t object = v->guest_object;
  g_counters.duplicates++;
  if (g_counters.duplicates <= 12)
    vd_log_info("DSOUND: duplicate %lu of 0x%08x -> 0x%08x, out 0x%08x (shared PCM, independent cursor)\n",
                (unsigned long)g_counters.duplicates, source, object, out);
  dsound_mixer_unlock();
  win_store32(out, object, "IDirectSound::DuplicateSoundBuffer(out)");
  win_ret(cpu, kDsOk, 3);
}

void ds_SetCooperativeLevel(X86pCpu* cpu) { win_ret(cpu, kDsOk, 3); }
void ds_Compact(X86pCpu* cpu) { win_ret(cpu, kDsOk, 1); }

void ds_GetSpeakerConfig(X86pCpu* cpu) {
  uint32_t out = win_arg(cpu, 2);
  if (out) win_store32(out, 4, "IDirectSound::GetSpeakerConfig(out)");
  win_ret(cpu, kDsOk, 2);
}

void ds_SetSpeakerConfig(X86pCpu* cpu) { win_ret(cpu, kDsOk, 2); }
void ds_Initialize(X86pCpu* cpu) { win_ret(cpu, kDsOk, 2); }

struct Method {
  HostImportFn fn;
  const char* name;
};

// The order is the COM slot order, since guest code calls by offset: CreateSoundBuffer is slot 3,
// at byte 12. Moving an entry would send calls to the wrong method.
constexpr Method kDirectSoundMethods[kDirectSoundSlots] = {
    {ds_QueryInterface, "QueryInterface"},
    {ds_AddRef, "AddRef"},
    {ds_Release, "Release"},
    {ds_CreateSoundBuffer, "CreateSoundBuffer"},
    {ds_GetCaps, "GetCaps"},
    {ds_DuplicateSoundBuffer, "DuplicateSoundBuffer"},
    {ds_SetCooperativeLevel, "SetCooperativeLevel"},
    {ds_Compact, "Compact"},
    {ds_GetSpeakerConfig, "GetSpeakerConfig"},
    {ds_SetSpeakerConfig, "SetSpeakerConfig"},
    {ds_Initialize, "Initialize"},
};

// Runs on the first DirectSoundCreate, when g_ds is still 0. Both vtables are filled before any
// object address reaches the guest.
void make_objects() {
  g_ds_vtable = guest_malloc(4 * kDirectSoundSlots);
  g_buf_vtable = guest_malloc(4 * kDirectSoundBufferSlots);
  g_ds = guest_malloc(8);
  if (!g_ds || !g_ds_vtable || !g_buf_vtable) stop("DSOUND: no guest memory for COM objects\n");
  for (int i = 0; i < kDirectSoundSlots; ++i) {
    const Method& m = kDirectSoundMethods[i];
    uint32_t thunk = x86_native_callback(m.fn, "IDirectSound", m.name, const_cast<char*>(m.name));
    win_store32(g_ds_vtable + 4 * i, thunk, "DSOUND(IDirectSound vtable)");
  }
  fill_buffer_vtable(g_buf_vtable);
  win_store32(g_ds, g_ds_vtable, "DSOUND(IDirectSound object)");
  // The starting reference is separate from the caller's: the first DirectSoundCreate adds
  // another, so the count is then 2 and one Release returns 1.
  g_ds_refs = 1;
  store_refs(g_ds, g_ds_refs);
}

}  // namespace

// Has to run before the guest's imports are bound, so that binding can find this export.
void dsound_install() { x86_native_export("DSOUND.DLL", "DirectSoundCreate", imp_DSOUND_DirectSoundCreate); }

uint32_t dsound_object_for_tests() { return g_ds; }

// The old guest blocks are not freed here. With g_ds at 0, the next DirectSoundCreate builds new
// ones.
void dsound_reset_for_tests() {
  g_ds = g_ds_vtable = g_buf_vtable = 0;
  g_ds_refs = 0;
  g_create_note = WinOnce{};
  g_counters = Counters{};
  g_release_note = WinOnce{};
}

}  // namespace vd::native

// The device GUID (argument 1) is not read. Aggregation is refused, with the output pointer
// cleared if there is one. Repeated calls return the same object with its count raised.
void imp_DSOUND_DirectSoundCreate(X86pCpu* cpu) {
  using namespace vd::native;
  const uint32_t pp_ds = win_arg(cpu, 2), outer = win_arg(cpu, 3);
  if (!pp_ds || outer) {
    if (pp_ds) win_store32(pp_ds, 0, "DirectSoundCreate(ppDS)");
    win_ret(cpu, kDsErrInvalidParam, 3);
    return;
  }
  if (!g_ds) make_objects();
  g_counters.creates++;
  ds_add_ref();
  win_store32(pp_ds, g_ds, "DirectSoundCreate(ppDS)");
  if (g_create_note.first())
    vd_log_info("DSOUND: DirectSoundCreate -> native IDirectSound at 0x%08x; Vordo.exe FUN_00594290 owns this load "
                "path.\n",
                g_ds);
  win_ret(cpu, kDsOk, 3);
}
