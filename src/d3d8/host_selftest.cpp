// The host Direct3D 8 self-test battery (--d3d8-selftest) and the Direct3D 8 paragraph of the
// end-of-run reports. Objects are made by the host, but their methods are called through the
// guest-visible vtables on the x86 dispatcher, as guest code calls them.
#include <cstring>

#include "audio/mixer.h"
#include "cpu/guest_memory.h"
#include "d3d8/com.h"
#include "d3d8/d3d8_log.h"
#include "d3d8/device.h"
#include "d3d8/direct3d8.h"
#include "d3d8/draw.h"
#include "d3d8/host_selftest.h"
#include "d3d8/host_selftest_support.h"
#include "d3d8/state.h"
#include "d3d8/vertex_shader.h"
#include "guest/guest_heap.h"
#include "win32/kernel32/kernel32_handles.h"

namespace {

using namespace vd::d3d8::selftest;

// Device vtable slots.
constexpr int kGetDirect3D = 6, kSetGammaRamp = 18, kGetGammaRamp = 19, kSetLight = 44, kLightEnable = 46;
constexpr int kSetPixelShader = 88, kGetPixelShader = 89;

// Answers the guest address of the one device that the vtable steps share, so state set by an
// earlier step is still there for a later one: the pixel-shader, GetDirect3D, gamma and light
// steps all call it.
uint32_t selftest_device() {
  // Made on first use and kept for the run.
  static uint32_t dev = 0;
  // The kept address is looked up again on each call. If it no longer maps to an object, or maps
  // to one of another interface, a new device is made and its address replaces the old one.
  D3D8Object* known = dev ? d3d8_object_from_guest(dev) : nullptr;
  if (!known || d3d8_object_iface(known) != kIfaceDevice) {
    d3d8_device_install();
    dev = d3d8_object_guest(d3d8_object_new(kIfaceDevice, nullptr));
  }
  return dev;
}

int caps_selftest() {
  D3D8CapsLimits limits;
  d3d8_caps_limits_default(&limits);
  D3DCAPS8 caps;
  // Marks every byte, so a dword that d3d8_caps_fill skips still reads 0xAAAAAAAA when
  // d3d8_caps_check counts the untouched ones. A zero fill would hide it, since 0 is an ordinary
  // caps value.
  memset(&caps, 0xAA, sizeof caps);
  d3d8_caps_fill(&caps, 0, 1, &limits);
  // The check must get the same limits as the fill, because it compares the texture width with
  // limits.max_texture_size.
  const int failures = vd::d3d8::d3d8_caps_check(&caps, &limits);
  if (failures)
    D3D8_ERROR("d3d8: caps self-test FAILED\n");
  else
    D3D8_INFO("d3d8: caps self-test passed\n");
  return failures;
}

// Runs set and get pairs against one out word. Handle 0 is set first because each later read
// expects 0: once as the handle just accepted, and once as proof that a refused handle changed
// nothing.
int pixel_shader_selftest() {
  banner("d3d8 pixel-shader selftest: through the device vtable");
  int failures = 0;
  const uint32_t dev = selftest_device();
  const uint32_t out = out_word();
  if (!out) {
    D3D8_ERROR("d3d8 ps selftest: FAILED -- no guest memory for the out-pointer.\n");
    return 1;
  }
  uint32_t hr = call(dev, kSetPixelShader, {0});
  if (hr != kOk) {
    D3D8_ERROR("d3d8 ps selftest: FAILED -- SetPixelShader(0) returned 0x%08x, not D3D_OK. Handle 0 IS the "
               "fixed-function pipeline.\n",
               hr);
    ++failures;
  }
  hr = call(dev, kGetPixelShader, {out});
  if (hr != kOk || d3d8_get32(out) != 0) {
    D3D8_ERROR("d3d8 ps selftest: FAILED -- GetPixelShader returned 0x%08x and wrote 0x%08x, not D3D_OK and 0.\n", hr,
               d3d8_get32(out));
    ++failures;
  }
  hr = call_refused(dev, kSetPixelShader, {0xdeadbeef});
  if (hr != kInvalidCall) {
    D3D8_ERROR("d3d8 ps selftest: FAILED -- SetPixelShader(0xdeadbeef) returned 0x%08x, not D3DERR_INVALIDCALL.\n", hr);
    ++failures;
  }
  // The out word still holds the 0 of the earlier read. Without this marker a GetPixelShader that
  // wrote nothing would pass the check below.
  d3d8_put32(out, kUnwritten);
  call(dev, kGetPixelShader, {out});
  if (d3d8_get32(out) != 0) {
    D3D8_ERROR("d3d8 ps selftest: FAILED -- the refused handle 0x%08x was recorded anyway.\n", d3d8_get32(out));
    ++failures;
  }
  hr = call_refused(dev, kGetPixelShader, {0});
  if (hr != kInvalidCall) {
    D3D8_ERROR("d3d8 ps selftest: FAILED -- GetPixelShader(NULL) returned 0x%08x, not D3DERR_INVALIDCALL.\n", hr);
    ++failures;
  }
  return result(failures, "d3d8 ps selftest:",
                "PASSED -- handle 0 selects the fixed-function pipeline, and a handle this host never created is "
                "refused");
}

// Checks both answers of GetDirect3D, first without an IDirect3D8 and then with one. The order
// matters, because d3d8_the_direct3d8_ensure ends the first situation.
int get_direct3d_selftest() {
  banner("d3d8 GetDirect3D selftest: through the device vtable");
  int failures = 0;
  const uint32_t dev = selftest_device();
  const uint32_t out = out_word();
  if (!out) {
    D3D8_ERROR("d3d8 GetDirect3D selftest: FAILED -- no guest memory for the out-pointer.\n");
    return 1;
  }
  // The refusal can be tried only while no IDirect3D8 exists. If something earlier in the run made
  // one, this half is skipped without counting as a failure.
  if (!vd::d3d8::d3d8_the_direct3d8()) {
    const uint32_t hr = call_refused(dev, kGetDirect3D, {out});
    if (hr != kInvalidCall || d3d8_get32(out) != 0) {
      D3D8_ERROR("d3d8 GetDirect3D selftest: FAILED -- with no IDirect3D8 it returned 0x%08x and wrote 0x%08x, not "
                 "D3DERR_INVALIDCALL and 0.\n",
                 hr, d3d8_get32(out));
      ++failures;
    }
  }
  d3d8_the_direct3d8_ensure();
  // Read after the ensure call and just before GetDirect3D, so the difference is what that one
  // call added. With 1 before, only 2 after passes; 1 or 3 fails.
  const uint32_t before = uint32_t(d3d8_the_direct3d8_refs());
  d3d8_put32(out, kUnwritten);
  const uint32_t hr = call(dev, kGetDirect3D, {out});
  const uint32_t after = uint32_t(d3d8_the_direct3d8_refs());
  if (hr != kOk || d3d8_get32(out) != vd::d3d8::d3d8_the_direct3d8()) {
    D3D8_ERROR("d3d8 GetDirect3D selftest: FAILED -- it returned 0x%08x and wrote 0x%08x, not D3D_OK and the "
               "IDirect3D8 at 0x%08x.\n",
               hr, d3d8_get32(out), vd::d3d8::d3d8_the_direct3d8());
    ++failures;
  }
  if (after != before + 1) {
    D3D8_ERROR("d3d8 GetDirect3D selftest: FAILED -- the reference count did not rise (%u then %u). The engine will "
               "Release what it was given, and an unbalanced count makes teardown fail with nothing to explain it.\n",
               before, after);
    ++failures;
  }
  return result(failures, "d3d8 GetDirect3D selftest:",
                "PASSED -- the IDirect3D8 is handed back with a reference of its own, and refused honestly when there "
                "is none");
}

}  // namespace

namespace vd::d3d8 {

// The caller must have filled the struct with 0xAA bytes before d3d8_caps_fill, or the last check
// can't see skipped dwords. The checks are independent, so a dword 0 left unwritten fails twice:
// as a wrong device type and as unwritten.
int d3d8_caps_check(const D3DCAPS8* caps, const D3D8CapsLimits* limits) {
  int failures = 0;
  if (caps->dw[0] != 1) {
    D3D8_ERROR("  FAIL: dword 0 is 0x%08x, not the device type\n", caps->dw[0]);
    ++failures;
  }
  if (caps->dw[22] != limits->max_texture_size) {
    D3D8_ERROR("  FAIL: dword 22 is 0x%08x, not MaxTextureWidth (%u)\n", caps->dw[22], limits->max_texture_size);
    ++failures;
  }
  if (caps->dw[49] != 0xFFFE0101u) {
    D3D8_ERROR("  FAIL: dword 49 is 0x%08x, not VertexShaderVersion 1.1\n", caps->dw[49]);
    ++failures;
  }
  int unwritten = 0;
  // Each comparison adds 0 or 1. Three untouched dwords give unwritten = 3 but raise failures by
  // one.
  for (int i = 0; i < kD3dCapsDwords; ++i) unwritten += caps->dw[i] == 0xAAAAAAAAu;
  if (unwritten) {
    D3D8_ERROR("  FAIL: %d caps dword(s) were never written by d3d8_caps_fill\n", unwritten);
    ++failures;
  }
  return failures;
}

// Writes 1536 bytes of guest memory: three channels of 256 entries, 16 bits each, so channel c
// starts at byte c * 512. The caller must own that whole range.
void write_ramp(uint32_t address, int bent) {
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i) {
      // Spreads 0..255 evenly over the 16-bit range: 0 gives 0, 128 gives 32896 and 255 gives
      // 65535, so the product never overflows.
      uint16_t v = uint16_t(i * 257);
      // One entry in the last channel is enough to bend the ramp. It sits at byte 2 * 512 + 128 *
      // 2 = 1280, so a curve test that looked at the first channel alone would miss it.
      if (bent && c == 2 && i == 128) v = 0;
      memcpy(g_guest_memory_base + address + uint32_t(c * 512 + i * 2), &v, 2);
    }
}

// Sets the identity ramp, reads it back, then sets the bent one. The read-back must come before
// the second write_ramp, because it compares against the guest copy in `ramp`, which that call
// overwrites.
int d3d8_gamma_selftest() {
  banner("d3d8 gamma selftest: through the device vtable");
  int failures = 0;
  const uint32_t dev = selftest_device();
  const uint32_t ramp = guest_malloc(1536), back = guest_malloc(1536);
  if (!ramp || !back) {
    D3D8_ERROR("d3d8 gamma selftest: FAILED -- no guest memory for the ramps.\n");
    return 1;
  }
  write_ramp(ramp, 0);
  call(dev, kSetGammaRamp, {0, ramp});
  if (d3d8_device_gamma_curved()) {
    D3D8_ERROR("d3d8 gamma selftest: FAILED -- the identity ramp was taken for a curved one.\n");
    ++failures;
  }
  // Gives the read-back buffer a pattern that differs from the identity ramp at entry 0 (0xA5A5
  // against 0), so a GetGammaRamp that writes nothing fails at once.
  memset(g_guest_memory_base + back, 0xA5, 1536);
  call(dev, kGetGammaRamp, {back});
  // Walks the three channels as one run of 768 entries and stops at the first difference, so a
  // wholly wrong ramp counts as one failure and logs one line.
  for (int i = 0; i < 768; ++i) {
    uint16_t got, want;
    memcpy(&got, g_guest_memory_base + back + uint32_t(i * 2), 2);
    memcpy(&want, g_guest_memory_base + ramp + uint32_t(i * 2), 2);
    if (got != want) {
      D3D8_ERROR("d3d8 gamma selftest: FAILED -- entry %d came back as 0x%04x, not 0x%04x.\n", i, got, want);
      ++failures;
      break;
    }
  }
  write_ramp(ramp, 1);
  call_refused(dev, kSetGammaRamp, {0, ramp});
  if (!d3d8_device_gamma_curved()) {
    D3D8_ERROR("d3d8 gamma selftest: FAILED -- the bent ramp was taken for the identity.\n");
    ++failures;
  }
  call_refused(dev, kSetGammaRamp, {0, 0});
  guest_free(ramp);
  guest_free(back);
  return result(failures, "d3d8 gamma selftest:",
                "PASSED -- the ramp round-trips, and identity is told apart from curved in both directions");
}

// Builds a light in guest memory, sets it in slot 51 and asks d3d8_last_setlight_diffuse what was
// kept. The slot is enabled afterwards as a separate check, which runs even if SetLight failed.
int d3d8_light_selftest() {
  banner("d3d8 light-slot selftest: stock index 51 through the device vtable");
  int failures = 0;
  const uint32_t dev = selftest_device();
  const uint32_t light = guest_malloc(104);
  if (!light) {
    D3D8_ERROR("d3d8 light-slot selftest: FAILED -- no guest memory for the light.\n");
    return 1;
  }
  // The light as 26 dwords, matching the 104 bytes allocated above. Fields not set below stay 0.
  float words[26] = {};
  const uint32_t type = 3;
  // The type is an integer field, so its bits are copied. Assigning 3 to the float would store the
  // bit pattern of 3.0f instead.
  memcpy(&words[0], &type, 4);
  words[1] = 0.25f, words[2] = 0.5f, words[3] = 0.75f, words[4] = 1.0f;  // diffuse
  words[18] = 1.0f;                                                       // direction z
  words[19] = 1000.0f;                                                    // range
  memcpy(g_guest_memory_base + light, words, sizeof words);
  const uint32_t hr = call(dev, kSetLight, {51, light});
  float got[3] = {};
  const int seen = d3d8_last_setlight_diffuse(51, got);
  // Exact comparison works because 0.25, 0.5 and 0.75 have exact float forms. They also differ
  // from each other, so swapped channels fail.
  if (hr != kOk || !seen || got[0] != 0.25f || got[1] != 0.5f || got[2] != 0.75f) {
    D3D8_ERROR("d3d8 light-slot selftest: FAILED -- SetLight(51) returned 0x%08x or did not retain diffuse %.2f %.2f "
               "%.2f.\n",
               hr, 0.25, 0.5, 0.75);
    ++failures;
  }
  const uint32_t hr2 = call(dev, kLightEnable, {51, 1});
  if (hr2 != kOk) {
    D3D8_ERROR("d3d8 light-slot selftest: FAILED -- LightEnable(51, TRUE) returned 0x%08x.\n", hr2);
    ++failures;
  }
  guest_free(light);
  return result(failures, "d3d8 light-slot selftest:",
                "PASSED -- SetLight and LightEnable accepted stock slot 51 and the draw-time witness retained its "
                "colour");
}

// Sums the failures of every step. A failing step doesn't stop the ones after it, so one run shows
// all of them, and 0 is the only passing total.
int d3d8_host_selftest() {
  int total = 0;
  total += vd::native::kernel32_thread_alias_selftest();
  total += vd::native::dsound_mixer_selftest();
  total += d3d8_com_selftest();
  total += caps_selftest();
  total += pixel_shader_selftest();
  total += d3d8_vs_selftest();
  total += d3d8_constants_probe_selftest();
  total += d3d8_light_selftest();
  total += d3d8_binding_selftest();
  total += d3d8_gamma_selftest();
  total += get_direct3d_selftest();
  // Placed ahead of the texture and drawing steps, which share one GPU device. Its counterpart
  // gpu_release_own has to stay after the last of them; a new drawing step belongs between the
  // two.
  selftest::install_tables();
  total += d3d8_texture_level_selftest();
  total += d3d8_cube_selftest();
  total += d3d8_draw_selftest();
  total += d3d8_vs_gpu_selftest();
  total += d3d8_depth_selftest();
  total += d3d8_fan_selftest();
  total += d3d8_multistage_counter_selftest();
  total += d3d8_lighting_selftest();
  selftest::gpu_release_own();
  D3D8_INFO("\n");
  if (total)
    D3D8_ERROR("d3d8: SELF-TEST FAILED -- %d failure(s)\n", total);
  else
    D3D8_INFO("d3d8: SELF-TEST PASSED -- 0 failure(s)\n");
  return total;
}

void d3d8_host_report() {
  // Says outright that nothing ran, so that a missing set of counters isn't read as a clean
  // result.
  if (!d3d8_host_enabled()) {
    D3D8_INFO("\n");
    D3D8_INFO("d3d8: the host Direct3D 8 was NOT enabled this run, so nothing here was exercised.\n");
    return;
  }
  D3D8_INFO("\n");
  D3D8_INFO("=== host Direct3D 8 ===\n");
  d3d8_device_report();
  d3d8_setlight_report();
  d3d8_permissive_report();
}

}  // namespace vd::d3d8
