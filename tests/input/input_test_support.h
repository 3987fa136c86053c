// Shared set-up of the input tests: SDL's dummy video driver with the controller subsystem,
// pads made as SDL virtual joysticks with the host's Xbox 360 mapping, guest memory with a
// heap, COM calls through the vtable thunks, a stdcall enumeration callback that records
// every instance it is handed and answers from a script, and a keyboard and mouse source
// whose keys a test presses.
#pragma once

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "config/runtime_config.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "input/dinput_device.h"
#include "input/dinput_roots.h"
#include "input/host_pads.h"
#include "input/input_source.h"
#include "input/synthetic_pad.h"
#include "guest/engine_glue.h"
#include "win32/kernel32/kernel32_test_support.h"
#include "guest/thunks.h"

namespace inputtest {

inline void sdl_once() {
  static bool ready = [] {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    vd::config::runtime_config_register();  // the pad reads' mirror reads tessary.input.verify
    return SDL_InitSubSystem(SDL_INIT_VIDEO) == 0 && vd::input::dinput_pad_subsystem_start() == 1;
  }();
  ASSERT_TRUE(ready) << SDL_GetError();
}

// A pad plugged in for a test: an SDL virtual controller with the same mapping the host
// gives its synthetic pad (a0..a5, b0..b9, hat 0), but its own make, so it reads as
// hardware (dead zones apply). Unplugged when destroyed.
class TestPad {
 public:
  explicit TestPad(uint16_t product = 0x5678, const char* name = "Test Pad", uint16_t vendor = 0x1234) {
    SDL_VirtualJoystickDesc d;
    SDL_zero(d);
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = 6;
    d.nbuttons = 11;
    d.nhats = 1;
    d.vendor_id = vendor;
    d.product_id = product;
    d.name = name;
    int index = SDL_JoystickAttachVirtualEx(&d);
    EXPECT_GE(index, 0) << SDL_GetError();
    if (index < 0) return;
    char guid[64];
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(index), guid, sizeof guid);
    // The mapping carries the pad's name: SDL names a mapped controller by its mapping.
    std::string mapping = std::string(guid) + "," + name +
                          ",a:b0,b:b1,x:b2,y:b3,back:b4,start:b5,leftstick:b6,rightstick:b7,leftshoulder:b8,"
                          "rightshoulder:b9,dpup:h0.1,dpright:h0.2,dpdown:h0.4,dpleft:h0.8,leftx:a0,lefty:a1,rightx:a2,"
                          "righty:a3,lefttrigger:a4,righttrigger:a5,";
    EXPECT_GE(SDL_GameControllerAddMapping(mapping.c_str()), 0) << SDL_GetError();
    id_ = SDL_JoystickGetDeviceInstanceID(index);
    js_ = SDL_JoystickOpen(index);
    EXPECT_NE(js_, nullptr) << SDL_GetError();
    axis(4, -32768);
    axis(5, -32768);
  }
  ~TestPad() { unplug(); }
  TestPad(const TestPad&) = delete;
  TestPad& operator=(const TestPad&) = delete;

  void unplug() {
    if (!js_) return;
    SDL_JoystickClose(js_);
    js_ = nullptr;
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
      if (SDL_JoystickGetDeviceInstanceID(i) == id_) SDL_JoystickDetachVirtual(i);
    SDL_JoystickUpdate();
  }
  void axis(int a, int16_t v) {
    SDL_JoystickSetVirtualAxis(js_, a, v);
    SDL_JoystickUpdate();
  }
  void button(int b, bool down) {
    SDL_JoystickSetVirtualButton(js_, b, down ? 1 : 0);
    SDL_JoystickUpdate();
  }
  void hat(uint8_t h) {
    SDL_JoystickSetVirtualHat(js_, 0, h);
    SDL_JoystickUpdate();
  }
  uint32_t id() const { return static_cast<uint32_t>(id_); }
  int slot() const { return vd::input::dinput_pad_for_joystick_id(id()); }

 private:
  SDL_JoystickID id_ = -1;
  SDL_Joystick* js_ = nullptr;
};

// Keys and mouse motion pressed by the test. Owner: the thread allowed to pump.
class FakeSource : public vd::input::InputSource {
 public:
  bool video = true;
  std::thread::id owner = std::this_thread::get_id();
  int pumps = 0;
  uint8_t keys[SDL_NUM_SCANCODES] = {};
  int dx = 0, dy = 0;
  uint32_t buttons = 0;

  bool video_up() override { return video; }
  bool may_pump() override { return std::this_thread::get_id() == owner; }
  void pump() override { ++pumps; }
  const uint8_t* keyboard(int* count) override {
    *count = SDL_NUM_SCANCODES;
    return keys;
  }
  uint32_t relative_mouse(int* x, int* y) override {
    *x = dx;
    *y = dy;
    return buttons;
  }
};

inline void reset_input() {
  vd::input::synthetic_pad_reset_for_tests();
  vd::input::dinput_device_reset_for_tests();
  vd::input::dinput_roots_reset_for_tests();
  vd::input::host_pads_reset_for_tests();
  vd::native::thunks_clear_for_tests();
  SDL_JoystickUpdate();
}

inline constexpr uint32_t kComReturn = 0x00401234;

// Guest memory, COM calls and enumeration callbacks.
struct Guest {
  X86pCpu cpu{};
  uint32_t esp_before = 0;
  uint32_t next = k32test::kScratchBase;

  Guest() {
    k32test::map_once_with_heap();
    memset(g_guest_memory_base + k32test::kScratchBase, 0, k32test::kScratchSize);
  }
  uint32_t alloc(uint32_t size) {
    uint32_t a = next;
    next += (size + 15) & ~15u;
    return a;
  }
  uint32_t bytes(const void* data, uint32_t n) {
    uint32_t a = alloc(n);
    memcpy(g_guest_memory_base + a, data, n);
    return a;
  }
  static void put32(uint32_t a, uint32_t v) { memcpy(g_guest_memory_base + a, &v, 4); }
  static uint32_t get32(uint32_t a) {
    uint32_t v;
    memcpy(&v, g_guest_memory_base + a, 4);
    return v;
  }
  static const uint8_t* at(uint32_t a) { return g_guest_memory_base + a; }

  // Calls the function at `target` with the words (stdcall); EAX.
  uint32_t call(uint32_t target, std::initializer_list<uint32_t> words) {
    x86p_cpu_reset(&cpu);
    cpu.eax = 0xCCCCCCCC;
    uint32_t esp = k32test::kStackBase + k32test::kStackSize - 512 - 4 * static_cast<uint32_t>(words.size());
    put32(esp, kComReturn);
    uint32_t p = esp + 4;
    for (uint32_t w : words) put32(p, w), p += 4;
    cpu.esp = esp;
    esp_before = esp;
    x86_dispatch(&cpu, target);
    return cpu.eax;
  }
  // Method `slot` of a COM object.
  uint32_t com(uint32_t object, int slot, std::initializer_list<uint32_t> args) {
    std::vector<uint32_t> words{object};
    words.insert(words.end(), args.begin(), args.end());
    uint32_t target = get32(get32(object) + 4u * slot);
    x86p_cpu_reset(&cpu);
    cpu.eax = 0xCCCCCCCC;
    uint32_t esp = k32test::kStackBase + k32test::kStackSize - 512 - 4 * static_cast<uint32_t>(words.size());
    put32(esp, kComReturn);
    for (size_t i = 0; i < words.size(); ++i) put32(esp + 4 + 4 * static_cast<uint32_t>(i), words[i]);
    cpu.esp = esp;
    esp_before = esp;
    x86_dispatch(&cpu, target);
    return cpu.eax;
  }
  uint32_t popped() const { return cpu.esp - esp_before; }
};

// A stdcall callback(record, pvRef) that keeps a copy of each record it is handed and
// answers from its script (1, DIENUM_CONTINUE, once the script runs out).
struct EnumRecorder {
  struct Seen {
    uint32_t address;
    uint32_t pv_ref;
    std::vector<uint8_t> bytes;
  };
  std::vector<Seen> seen;
  std::vector<uint32_t> script;
  uint32_t record_size;
  uint32_t address = 0;

  explicit EnumRecorder(uint32_t size) : record_size(size) {
    address = x86_native_callback(&EnumRecorder::entry, "test", "enum_callback", this);
  }
  static void entry(X86pCpu* cpu) {
    auto* self = static_cast<EnumRecorder*>(x86_callback_ctx());
    uint32_t record = Guest::get32(cpu->esp + 4), pv = Guest::get32(cpu->esp + 8);
    const uint8_t* p = Guest::at(record);
    self->seen.push_back({record, pv, std::vector<uint8_t>(p, p + self->record_size)});
    size_t k = self->seen.size() - 1;
    cpu->eax = k < self->script.size() ? self->script[k] : 1;
    cpu->esp += 12;
  }
  std::string name(size_t k, uint32_t offset) const {
    return std::string(reinterpret_cast<const char*>(seen[k].bytes.data() + offset));
  }
  uint32_t word(size_t k, uint32_t offset) const {
    uint32_t v;
    memcpy(&v, seen[k].bytes.data() + offset, 4);
    return v;
  }
};

// Collects the log lines written while it lives.
using LogCapture = fixture::LogCapture;

}  // namespace inputtest
