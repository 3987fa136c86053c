// The IMA ADPCM decoders (see audio_adpcm.h).
#include "game/audio_adpcm.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "game/native_replacement.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/write_watch.h"
#include "tarsel/log.h"

namespace vd::native {

// Decodes 4-bit ADPCM blocks from guest memory into 16-bit samples in place of two routines of the
// executable. Each override reads its five stack arguments and the decoder state, checks the
// ranges it will touch, then runs ima_adpcm_step once per nibble on local copies and stores the
// state back after the last sample. If a check fails, nothing has been written yet, so the guest
// body can still run from the untouched entry record. With verification on, the guest body decodes
// the same block again from the entry state and both results must agree.
const int32_t kStep[89] = {7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
                           25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
                           88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
                           307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
                           1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
                           3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
                           12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Picked by the low three bits of a nibble: magnitudes 0 to 3 lower the step index by one, 4 to 7
// raise it by 2 to 8, so the step follows the size of the signal's changes.
const int32_t kIndex[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

namespace {

ReplacementSwitch g_verify("audio.adpcm_verify", false);

void store32(uint32_t a, uint32_t v) {
  vd_write_watch_store_check(a, v);
  memcpy(g_guest_memory_base + a, &v, 4);
}
// The arguments lie above the return address: a[0] output, a[1] input, a[2] count, a[3] predictor
// address, a[4] index address.
bool read_args(const X86pCpu* cpu, uint32_t a[5]) { return guest_memory_try_read(cpu->esp + 4, a, 20) == 1; }

// The state dwords at entry, false when they cannot be read or the index is out of the table.
bool read_state(uint32_t predictor_at, uint32_t index_at, int channels, int32_t* p, int32_t* x) {
  // The state must be writable as well as readable, because the overrides store it back at the end
  // without another check.
  if (!guest_memory_try_read(predictor_at, p, 4u * channels) || !guest_memory_try_read(index_at, x, 4u * channels) ||
      !guest_memory_is_writable(predictor_at, 4u * channels) || !guest_memory_is_writable(index_at, 4u * channels))
    return false;
  // kStep has 89 entries, so an index outside 0..88 would read past the table.
  for (int c = 0; c < channels; ++c)
    if (x[c] < 0 || x[c] > 88) return false;
  return true;
}

}  // namespace

// The index must be within 0..88 on entry and is clamped to that range on return. From predictor 0
// and index 0, nibble 7 gives 0 + 7 + 3 + 1 = 11 and index 8; nibble 15 gives -11 and the same
// index.
int32_t ima_adpcm_step(uint32_t nibble, int32_t* predictor, int32_t* index) {
  const int32_t step = kStep[*index];
  int32_t i = *index + kIndex[nibble & 7];
  *index = i < 0 ? 0 : i > 88 ? 88 : i;
  // Each shift truncates on its own, so the terms can't be merged into one product: step 7 with
  // nibble 7 gives 11 here, but (7 * 15) >> 3 would give 13.
  int32_t diff = step >> 3;
  if (nibble & 4) diff += step;
  if (nibble & 2) diff += step >> 1;
  if (nibble & 1) diff += step >> 2;
  // Bit 3 is the sign. The clamp keeps the result in 16 bits, so the callers' casts to int16_t
  // lose nothing.
  int32_t p = (nibble & 8) ? *predictor - diff : *predictor + diff;
  *predictor = p = p > 32767 ? 32767 : p < -32768 ? -32768 : p;
  return p;
}

void audio_adpcm_verify_or_abort(const X86pCpu& entry, uint32_t linked, uint32_t output, uint32_t bytes, int channels,
                                 const int32_t* entry_p, const int32_t* entry_x, uint32_t predictor_at,
                                 uint32_t index_at) {
  // The native samples are copied out first, because the guest body writes to the same output.
  std::vector<uint8_t> native;
  try {
    native.resize(bytes);
  } catch (const std::bad_alloc&) {
    // Without memory for the copy the check is skipped and the native result stands.
    return;
  }
  guest_memory_try_read(output, native.data(), bytes);
  int32_t native_p[2], native_x[2], game_p[2], game_x[2];
  guest_memory_try_read(predictor_at, native_p, 4u * channels);
  guest_memory_try_read(index_at, native_x, 4u * channels);
  guest_memory_try_write(predictor_at, entry_p, 4u * channels);
  guest_memory_try_write(index_at, entry_x, 4u * channels);
  // The guest body changes the registers of this copy only; the override still sets EAX and ESP
  // itself.
  X86pCpu copy = entry;
  x86_guest_body(&copy, "Vordo.exe", linked);
  std::vector<uint8_t> game(bytes);
  guest_memory_try_read(output, game.data(), bytes);
  guest_memory_try_read(predictor_at, game_p, 4u * channels);
  guest_memory_try_read(index_at, game_x, 4u * channels);
  if (game != native || memcmp(game_p, native_p, 4u * channels) || memcmp(game_x, native_x, 4u * channels)) {
    tarsel_log_error("vd",
                     "audio.adpcm_verify: native decode of Vordo.exe 0x%08x disagrees with the guest body (%u output "
                     "byte(s), %d channel(s)). The native ADPCM decoder is wrong; not continuing.\n",
                     linked, bytes, channels);
    abort();
  }
}

void override_00616770(X86pCpu* cpu) {
  uint32_t a[5];
  int32_t p[1], x[1];
  if (!read_args(cpu, a) || !read_state(a[3], a[4], 1, p, x)) {
    x86_guest_body(cpu, "Vordo.exe", kAdpcmMono);
    return;
  }
  // The count is signed: zero or less decodes nothing and skips the buffer checks, but the state
  // is still written back.
  const int32_t count = int32_t(a[2]);
  const uint32_t n = count > 0 ? uint32_t(count) : 0;
  // Two samples share a byte and an odd count rounds up: 5 samples read 3 bytes and write 10. The
  // 64-bit product can't wrap for large counts.
  if (n && (!guest_memory_is_readable(a[1], (n + 1) / 2) || !guest_memory_is_writable(a[0], 2ull * n))) {
    x86_guest_body(cpu, "Vordo.exe", kAdpcmMono);
    return;
  }
  const int32_t entry_p = p[0], entry_x = x[0];
  const uint8_t* in = g_guest_memory_base + a[1];
  for (uint32_t j = 0; j < n; ++j) {
    // The low nibble comes first: byte 0x7F yields 15, then 7.
    const uint32_t nibble = (j & 1) ? in[j / 2] >> 4 : in[j / 2] & 15;
    const int16_t sample = int16_t(ima_adpcm_step(nibble, &p[0], &x[0]));
    memcpy(g_guest_memory_base + a[0] + 2 * j, &sample, 2);
  }
  store32(a[3], uint32_t(p[0]));
  store32(a[4], uint32_t(x[0]));
  // This must come before EAX and ESP change, since the guest body needs the entry record.
  if (g_verify.on()) audio_adpcm_verify_or_abort(*cpu, kAdpcmMono, a[0], 2 * n, 1, &entry_p, &entry_x, a[3], a[4]);
  cpu->eax = a[2];
  cpu->esp += 4;
}

void override_00616880(X86pCpu* cpu) {
  uint32_t a[5];
  int32_t p[2], x[2];
  if (!read_args(cpu, a) || !read_state(a[3], a[4], 2, p, x)) {
    x86_guest_body(cpu, "Vordo.exe", kAdpcmStereo);
    return;
  }
  const int32_t count = int32_t(a[2]);
  const uint32_t n = count > 0 ? uint32_t(count) : 0;
  // Here the count is in sample pairs, one input byte each: 3 pairs read 3 bytes and write 12.
  if (n && (!guest_memory_is_readable(a[1], n) || !guest_memory_is_writable(a[0], 4ull * n))) {
    x86_guest_body(cpu, "Vordo.exe", kAdpcmStereo);
    return;
  }
  const int32_t entry_p[2] = {p[0], p[1]}, entry_x[2] = {x[0], x[1]};
  const uint8_t* in = g_guest_memory_base + a[1];
  for (uint32_t k = 0; k < n; ++k) {
    // The low nibble is left and the high nibble right, each with its own predictor and index, and
    // the output is interleaved.
    const int16_t left = int16_t(ima_adpcm_step(in[k] & 15, &p[0], &x[0]));
    const int16_t right = int16_t(ima_adpcm_step(in[k] >> 4, &p[1], &x[1]));
    memcpy(g_guest_memory_base + a[0] + 4 * k, &left, 2);
    memcpy(g_guest_memory_base + a[0] + 4 * k + 2, &right, 2);
  }
  store32(a[3], uint32_t(p[0]));
  store32(a[3] + 4, uint32_t(p[1]));
  store32(a[4], uint32_t(x[0]));
  store32(a[4] + 4, uint32_t(x[1]));
  if (g_verify.on()) audio_adpcm_verify_or_abort(*cpu, kAdpcmStereo, a[0], 4 * n, 2, entry_p, entry_x, a[3], a[4]);
  // Unlike the mono decoder, this returns the address just past the output: 3 pairs written at
  // 0x1000 give 0x100C.
  cpu->eax = a[0] + 4 * n;
  cpu->esp += 4;
}

int audio_adpcm_register_overrides() {
  x86_register_override("Vordo.exe", kAdpcmMono, override_00616770);
  x86_register_override("Vordo.exe", kAdpcmStereo, override_00616880);
  return 1;
}

void audio_adpcm_reset_for_tests() { g_verify.reset_for_tests(); }

}  // namespace vd::native

// Registered before main runs; resolved once the game is mapped.
static const int kAdpcmRegistered = vd::native::audio_adpcm_register_overrides();
