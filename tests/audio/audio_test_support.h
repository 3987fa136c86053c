// What the sound tests share: PCM in guest memory for host-side voices, a fake guest
// clock for the timed silent device, and a harness that calls DirectSound the way the guest
// does, through the native callbacks in the objects' vtables.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "audio/dsound.h"
#include "audio/mixer.h"
#include "audio/movie_audio.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/guest_heap.h"
#include "win32/kernel32/kernel32_test_support.h"
#include "guest/thunks.h"
#include "win32/user32/user32.h"

namespace audiotest {

using k32test::GuestCall;
using k32test::LogCapture;

// A guest clock the test moves by hand.
inline double g_fake_now = 1000.0;
inline double fake_clock() { return g_fake_now; }

// Everything the sound code keeps, back to the start of a run; guest memory and a guest
// heap exist; the silent device reads the fake clock.
inline void reset_sound() {
  k32test::map_once_with_heap();
  vd::native::dsound_mixer_reset_for_tests();
  vd::audio::movie_audio_reset_for_tests();
  vd::native::dsound_reset_for_tests();
  vd::native::dsound_report_reset_for_tests();
  vd::native::thunks_clear_for_tests();
  g_fake_now = 1000.0;
  vd::native::dsound_mixer_set_clock_for_tests(fake_clock);
  win32_sdl_hide_windows(0);
}

// 16-bit samples as PCM bytes.
inline std::vector<uint8_t> pcm16(std::initializer_list<int16_t> samples) {
  std::vector<uint8_t> bytes(samples.size() * 2);
  memcpy(bytes.data(), samples.begin(), bytes.size());
  return bytes;
}

// A voice outside the registry over PCM bytes copied into the guest heap.
struct HostVoice {
  vd::native::DSBuffer v{};
  vd::native::DsPcmBlock block{};

  HostVoice(const std::vector<uint8_t>& bytes, uint16_t channels, uint16_t bits, uint32_t rate) {
    block.guest = guest_malloc(uint32_t(bytes.size()));
    block.length = uint32_t(bytes.size());
    block.refs = 1;
    memcpy(g_guest_memory_base + block.guest, bytes.data(), bytes.size());
    v.in_use = 1;
    v.refs = 1;
    v.format_tag = 1;
    v.channels = channels;
    v.bits = bits;
    v.block_align = uint16_t(channels * bits / 8);
    v.samples_per_sec = rate;
    v.frequency = rate;
    v.pcm = &block;
    v.playing = 1;
  }
  ~HostVoice() { guest_free(block.guest); }
  HostVoice(const HostVoice&) = delete;
  HostVoice& operator=(const HostVoice&) = delete;
};

// Calls into DirectSound through the guest-visible objects.
struct DSoundCalls {
  GuestCall call;

  // The function behind a thunk, run as the dispatcher runs it; EAX is the answer.
  uint32_t invoke(uint32_t thunk, std::initializer_list<uint32_t> args) {
    call.lay_out(args.begin(), args.size());
    EXPECT_EQ(x86_native_call_at(thunk, &call.cpu), 1) << "no host function behind 0x" << std::hex << thunk;
    return call.eax();
  }
  // Method `slot` of a COM object: `this` first, then the arguments.
  uint32_t method(uint32_t object, int slot, std::initializer_list<uint32_t> args) {
    std::vector<uint32_t> words{object};
    words.insert(words.end(), args.begin(), args.end());
    uint32_t vtable = GuestCall::get32(object);
    uint32_t thunk = GuestCall::get32(vtable + 4 * uint32_t(slot));
    call.lay_out(words.data(), words.size());
    EXPECT_EQ(x86_native_call_at(thunk, &call.cpu), 1);
    return call.eax();
  }
  uint32_t esp_delta() const { return call.esp_delta(); }

  // DirectSoundCreate through its native export; the object (0 on failure).
  uint32_t create() {
    uint32_t out = call.alloc(4);
    GuestCall::put32(out, 0xFEEDFACE);
    uint32_t export_addr = x86_native_export_addr("DSOUND.DLL", "DirectSoundCreate");
    EXPECT_NE(export_addr, 0u);
    EXPECT_EQ(invoke(export_addr, {0, out, 0}), 0u);
    return GuestCall::get32(out);
  }

  // A WAVEFORMATEX in scratch memory.
  uint32_t format(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t align) {
    uint32_t f = call.alloc(20);
    uint8_t* p = g_guest_memory_base + f;
    memcpy(p, &tag, 2);
    memcpy(p + 2, &channels, 2);
    memcpy(p + 4, &rate, 4);
    uint32_t avg = rate * align;
    memcpy(p + 8, &avg, 4);
    memcpy(p + 12, &align, 2);
    memcpy(p + 14, &bits, 2);
    memset(p + 16, 0, 2);
    return f;
  }
  uint32_t pcm_format(uint16_t channels, uint32_t rate, uint16_t bits) {
    return format(1, channels, rate, bits, uint16_t(channels * bits / 8));
  }
  // A DSBUFFERDESC in scratch memory.
  uint32_t desc(uint32_t flags, uint32_t bytes, uint32_t format_address, uint32_t size = 20) {
    uint32_t d = call.alloc(20);
    GuestCall::put32(d, size);
    GuestCall::put32(d + 4, flags);
    GuestCall::put32(d + 8, bytes);
    GuestCall::put32(d + 12, 0);
    GuestCall::put32(d + 16, format_address);
    return d;
  }
  // CreateSoundBuffer on the IDirectSound object: the HRESULT, the object in *object.
  uint32_t create_buffer(uint32_t ds, uint32_t desc_address, uint32_t* object) {
    uint32_t out = call.alloc(4);
    GuestCall::put32(out, 0xFEEDFACE);
    uint32_t hr = method(ds, 3, {desc_address, out, 0});
    *object = GuestCall::get32(out);
    return hr;
  }
  uint32_t secondary(uint32_t ds, uint16_t channels, uint32_t rate, uint16_t bits, uint32_t bytes) {
    uint32_t object = 0;
    EXPECT_EQ(create_buffer(ds, desc(0, bytes, pcm_format(channels, rate, bits)), &object), 0u);
    return object;
  }
};

// IDirectSoundBuffer slots.
enum BufferSlot {
  kQueryInterface = 0, kAddRef, kRelease, kGetCaps, kGetCurrentPosition, kGetFormat, kGetVolume, kGetPan,
  kGetFrequency, kGetStatus, kInitialize, kLock, kPlay, kSetCurrentPosition, kSetFormat, kSetVolume, kSetPan,
  kSetFrequency, kStop, kUnlock, kRestore,
};

}  // namespace audiotest
