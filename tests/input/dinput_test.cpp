// DirectInput as the game sees it, every call made through the vtable thunks: the two
// roots and their enumerations, the device objects, their methods and the state each read
// leaves in the game's buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "input/dinput_common.h"
#include "input/dinput_device_internal.h"
#include "input/input_recording.h"
#include "input/key_injection.h"
#include "input/input_services.h"
#include "input_test_support.h"
#include "config/runtime_config.h"
#include "win32/user32/window_services.h"
#include "tarsel/cvar.h"

using namespace vd::input;
using inputtest::EnumRecorder;
using inputtest::FakeSource;
using inputtest::Guest;
using inputtest::TestPad;

// The neighbours the keyboard read calls, observed in the order it calls them.
namespace {
// These globals steer and observe the replacement functions below. They outlive a single test, so
// SetUp puts all four back to their starting values.
bool g_overlay = false;
bool g_inject = false;
uint64_t g_frames = 0;
std::vector<std::string> g_calls;
}  // namespace
uint32_t test_frames() { return static_cast<uint32_t>(g_frames); }
// The comma expression registers the frame source while the program's globals are being
// initialised, so it is in place before a test runs. The bool exists just to give the call
// somewhere to happen.
const bool g_frames_seam = (dinput_frames_source_set_for_tests(test_frames), true);
bool vd::ui::ui_captures_input() { return g_overlay; }
void vd::input::dinput8_hotplug_pump(X86pCpu*) { g_calls.push_back("hotplug"); }
void vd::input::dinput_script_apply(X86pCpu*, uint8_t* state, uint32_t length) {
  g_calls.push_back("script");
  // The length check keeps the write inside short buffers: index 0x10 exists once the buffer has
  // at least 17 bytes.
  if (g_inject && length > 0x10) state[0x10] = 0x80;  // an injected Q
}
void vd::input::player_input_note_keyboard_state(const uint8_t*, uint32_t) { g_calls.push_back("notes"); }
void vd::input::input_record_keyboard(const uint8_t* state, uint32_t, uint64_t, double) {
  // Naming the Q in the entry shows whether the injected key was already in the state when it
  // reached the recording, which a plain call order could not prove.
  g_calls.push_back(state[0x10] ? "record Q" : "record");
}
// The rest of the recording is not observed here.
void vd::input::input_record_mouse(const uint8_t*, uint32_t, uint64_t, double) {}
void vd::input::input_record_report() {}
void vd::input::key_injection_report() {}
// Presses asked for by name (the LAN director's) are the key injection's, replaced here.
int vd::input::dinput_inject_press(const char*, double, double, const char*, char*, size_t) { return 0; }
// Nor the console's report, which would bring the console (and its key presses) along.
void control_report() {}
void vd::input::input_record_gamepad(int, const char*, const uint8_t*, uint32_t, uint64_t, double) {}

namespace {

// DirectInput 7 device types and DirectInput 8 device classes share these numbers, so the tests
// pass the same values to both roots; 0 asks for everything.
constexpr uint32_t kAll = 0, kMouseType = 2, kKeyboardType = 3, kJoystickType = 4;

// Base for the tests below. Calls go through Guest into the vtable slots, keys stands in for the
// host's keyboard and mouse, and the helpers cover the usual path: create a root, create a device,
// set its format, acquire it, read it.
struct DInput : ::testing::Test {
  Guest g;
  FakeSource keys;
  void SetUp() override {
    inputtest::sdl_once();
    inputtest::reset_input();
    input_source_set(&keys);
    g_overlay = false;
    g_inject = false;
    g_frames = 0;
    g_calls.clear();
  }
  void TearDown() override {
    // keys is a member and dies with the fixture, so the source is detached before anything else
    // is torn down.
    input_source_set(nullptr);
    inputtest::reset_input();
  }

  uint32_t create8() {
    uint32_t out = g.alloc(4);
    EXPECT_EQ(g.call(install(), {0, 0x800, 0, out, 0}), 0u);
    // A stdcall callee removes its own arguments: five words are 20 bytes, and the return address
    // makes 24. The other popped() checks count the same way, with one extra word for the object
    // pointer on COM methods.
    EXPECT_EQ(g.popped(), 24u);
    return Guest::get32(out);
  }
  // The published DirectInput8Create, published on first need (the thunks are cleared per test).
  static uint32_t install() {
    if (!x86_native_export_addr("DINPUT8.DLL", "DirectInput8Create")) dinput8_install();
    return x86_native_export_addr("DINPUT8.DLL", "DirectInput8Create");
  }
  uint32_t create7() {
    uint32_t out = g.alloc(4);
    // This entry point is reached by wrapping the host function in a callback, whereas create8
    // looks its function up by export name.
    uint32_t fn = x86_native_callback(imp_DINPUT_DirectInputCreateEx, "test", "DirectInputCreateEx", nullptr);
    EXPECT_EQ(g.call(fn, {0, 0x700, 0, out, 0}), 0u);
    EXPECT_EQ(g.popped(), 24u);
    return Guest::get32(out);
  }
  uint32_t guid(const uint8_t* bytes) { return g.bytes(bytes, 16); }
  // CreateDevice through a root; the device or 0.
  uint32_t device(uint32_t root, const uint8_t* which, uint32_t* hr = nullptr) {
    uint32_t out = g.alloc(4);
    // Slot 3 of either root is CreateDevice. The trailing 0 is the outer object, because
    // aggregation is refused.
    uint32_t r = g.com(root, 3, {guid(which), out, 0});
    if (hr) *hr = r;
    return Guest::get32(out);
  }
  // A device with a data format of `size` bytes, acquired.
  uint32_t ready(uint32_t dev, uint32_t size) {
    uint32_t format = g.alloc(24);
    // The fourth word of the DIDATAFORMAT is the state size, which later reads must match exactly.
    // The format goes in before Acquire, which refuses a device that has none.
    const uint32_t words[6] = {24, 16, 0, size, 0, 0};
    memcpy(g_guest_memory_base + format, words, sizeof words);
    EXPECT_EQ(g.com(dev, 11, {format}), 0u);
    EXPECT_EQ(g.com(dev, 7, {}), 0u);
    return dev;
  }
  std::vector<uint8_t> read(uint32_t dev, uint32_t size, uint32_t* hr) {
    uint32_t buffer = g.alloc(size);
    // The 0xA5 fill tells bytes the read left alone from bytes it set to zero. Refused reads are
    // checked by finding the fill still there.
    memset(g_guest_memory_base + buffer, 0xA5, size);
    *hr = g.com(dev, 9, {size, buffer});
    EXPECT_EQ(g.popped(), 16u);
    return std::vector<uint8_t>(Guest::at(buffer), Guest::at(buffer) + size);
  }
  // Pads are created by instance GUID, as the game does it, so the host's pad number is turned
  // into a GUID first.
  uint32_t pad_device(uint32_t root, int pad) {
    uint8_t instance[16];
    EXPECT_EQ(dinput_pad_instance_guid(pad, instance), 1);
    return device(root, instance);
  }
  static int32_t word(const std::vector<uint8_t>& s, size_t at) {
    int32_t v;
    // Copied out as a signed value because axis and motion words can be negative, and memcpy does
    // not care how the bytes are aligned.
    memcpy(&v, s.data() + at, 4);
    return v;
  }
};

// --- Roots ---

TEST_F(DInput, RootsAreMadeOnceAndCountEveryCreate) {
  uint32_t a = create8();
  uint32_t b = create8();
  ASSERT_NE(a, 0u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(Guest::get32(a + 4), 3u) << "1 at creation plus one per call";
  // QueryInterface answers the same object for anything and adds nothing.
  uint32_t out = g.alloc(4);
  EXPECT_EQ(g.com(a, 0, {g.alloc(16), out}), 0u);
  EXPECT_EQ(g.popped(), 16u);
  EXPECT_EQ(Guest::get32(out), a);
  EXPECT_EQ(Guest::get32(a + 4), 3u);
  EXPECT_EQ(g.com(a, 1, {}), 4u);
  // The AddRef above made the count 4. Five releases then give 3, 2, 1, 0 and 0, so it stops at
  // zero instead of wrapping, and the root still answers the calls that follow.
  for (uint32_t want : {3u, 2u, 1u, 0u, 0u}) EXPECT_EQ(g.com(a, 2, {}), want);
  EXPECT_EQ(g.popped(), 8u);
  // Control panel and Initialize do nothing and succeed.
  EXPECT_EQ(g.com(a, 6, {0, 0}), 0u);
  EXPECT_EQ(g.popped(), 16u);
  EXPECT_EQ(g.com(a, 7, {0, 0x800}), 0u);
}

TEST_F(DInput, AnAggregatingCreateIsRefusedAndMakesNothing) {
  uint32_t out = g.alloc(4);
  // The marker value shows that the refusal itself writes the null pointer, rather than the cell
  // having been zero all along.
  Guest::put32(out, 0xDEADBEEF);
  uint32_t fn = x86_native_callback(imp_DINPUT_DirectInputCreateEx, "test", "DirectInputCreateEx", nullptr);
  EXPECT_EQ(g.call(fn, {0, 0x700, 0, out, 0x1234}), kEInvalidArg);
  EXPECT_EQ(g.popped(), 24u);
  EXPECT_EQ(Guest::get32(out), 0u);
  EXPECT_EQ(dinput7_root(), 0u);
  EXPECT_EQ(g.call(install(), {0, 0x800, 0, 0, 0}), 0u) << "no out pointer: still made and counted";
  // The first call here counts twice, 1 for making the root and 1 for the call, which also shows
  // that the refused create added nothing.
  EXPECT_EQ(Guest::get32(dinput8_root() + 4), 2u);
}

TEST_F(DInput, DirectInput7OffersTheKeyboardThenTheMouse) {
  inputtest::LogCapture log;
  uint32_t root = create7();
  struct Case {
    uint32_t type;
    std::vector<uint32_t> script;
    std::vector<std::string> names;
  };
  // Each case gives the type asked for, the callback's answers and the names expected. A script of
  // {0} answers stop at once, which is why the second case never gets to the mouse.
  const Case cases[] = {
      {kAll, {}, {"Keyboard", "Mouse"}},
      {kAll, {0}, {"Keyboard"}},
      {kKeyboardType, {}, {"Keyboard"}},
      {kMouseType, {}, {"Mouse"}},
      {kJoystickType, {}, {}},
      {0x114, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EnumRecorder cb(kDeviceInstanceSize);
    cb.script = c.script;
    EXPECT_EQ(g.com(root, 4, {c.type, cb.address, 0x5150, 0}), 0u);
    EXPECT_EQ(g.popped(), 24u);
    ASSERT_EQ(cb.seen.size(), c.names.size());
    for (size_t k = 0; k < c.names.size(); ++k) {
      EXPECT_EQ(cb.name(k, 40), c.names[k]);
      // The record holds the instance name at 40 and the product name at 300. System devices use
      // one name for both, and likewise one GUID at offsets 4 and 20.
      EXPECT_EQ(cb.name(k, 300), c.names[k]);
      EXPECT_EQ(cb.word(k, 0), kDeviceInstanceSize);
      // The low byte repeats the type being filtered on: 0x303 ends in 3 for the keyboard and
      // 0x102 in 2 for the mouse.
      EXPECT_EQ(cb.word(k, 36), c.names[k] == "Keyboard" ? 0x303u : 0x102u);
      const uint8_t* want = c.names[k] == "Keyboard" ? kGuidSysKeyboard : kGuidSysMouse;
      EXPECT_EQ(memcmp(cb.seen[k].bytes.data() + 4, want, 16), 0);
      EXPECT_EQ(memcmp(cb.seen[k].bytes.data() + 20, want, 16), 0);
      EXPECT_EQ(cb.seen[k].pv_ref, 0x5150u);
      EXPECT_EQ(cb.seen[k].address, cb.seen[0].address) << "one record, reused";
    }
  }
  EXPECT_EQ(log.count("NONE matched that device class"), 2) << "once per signature";
  EXPECT_EQ(g.com(root, 4, {kAll, 0, 0, 0}), kEInvalidArg);
  log.clear();
  dinput_report();
  EXPECT_TRUE(log.has("dinput: 6 distinct EnumDevices call(s):")) << log.text();
  EXPECT_TRUE(log.has("devType 4 JOYSTICK"));
}

TEST_F(DInput, DirectInput8OffersPadsInSlotOrderAndNeverTheKeyboard) {
  std::vector<std::unique_ptr<TestPad>> pads;
  for (int i = 0; i < 6; ++i) pads.push_back(std::make_unique<TestPad>(0x3000 + i));
  dinput_pad_refresh();
  // Slots are not closed up when pads leave: with 1, 3 and 4 gone from six, the rest keep 0, 2 and
  // 5 and are offered in that order.
  for (int gone : {1, 3, 4}) pads[gone]->unplug();
  dinput_pad_refresh();
  ASSERT_EQ(dinput_pad_count(), 3);
  uint32_t root = create8();
  EnumRecorder keyboards(kDeviceInstanceSize);
  // Asking for keyboards succeeds without a single callback, so the game sees an empty list and
  // not an error.
  EXPECT_EQ(g.com(root, 4, {3, keyboards.address, 0, 1}), 0u);
  EXPECT_TRUE(keyboards.seen.empty());

  EnumRecorder cb(kDeviceInstanceSize);
  EXPECT_EQ(g.com(root, 4, {4, cb.address, 0x7000, 1}), 0u);
  ASSERT_EQ(cb.seen.size(), 3u);
  const int slots[3] = {0, 2, 5};
  for (int k = 0; k < 3; ++k) {
    uint8_t instance[16], product[16];
    dinput_pad_instance_guid(slots[k], instance);
    dinput_pad_product_guid(slots[k], product);
    EXPECT_EQ(memcmp(cb.seen[k].bytes.data() + 4, instance, 16), 0) << k;
    EXPECT_EQ(memcmp(cb.seen[k].bytes.data() + 20, product, 16), 0) << k;
    EXPECT_EQ(cb.word(k, 36), 0x10115u);
    EXPECT_EQ(cb.name(k, 40), "Test Pad");
  }
  EnumRecorder stops(kDeviceInstanceSize);
  // The answers are continue, then stop. Three pads are connected, so seeing two records proves
  // the stop was obeyed.
  stops.script = {1, 0};
  EXPECT_EQ(g.com(root, 4, {kAll, stops.address, 0, 0}), 0u);
  EXPECT_EQ(stops.seen.size(), 2u) << "DIENUM_STOP ends the offering";
  // Status of a pad by instance GUID.
  uint8_t instance[16];
  dinput_pad_instance_guid(2, instance);
  EXPECT_EQ(g.com(root, 5, {guid(instance)}), 0u);
  EXPECT_EQ(g.popped(), 12u);
  pads[2]->unplug();
  // The status must follow the unplug straight away, since the test calls no refresh in between.
  // The result 1 is S_FALSE, a success code, so a caller testing for failure alone would miss it.
  EXPECT_EQ(g.com(root, 5, {guid(instance)}), 1u) << "gone: not attached";
  EXPECT_EQ(g.com(root, 5, {guid(kGuidSysMouse)}), 0u);
  EXPECT_EQ(g.com(root, 5, {0}), kEInvalidArg);
}

TEST_F(DInput, OnlyEightEnumerationSignaturesAreKeptAndLogged) {
  inputtest::LogCapture log;
  uint32_t root = create8();
  EnumRecorder cb(kDeviceInstanceSize);
  // Nine flag values make nine signatures. The first eight fill the table and get a line each,
  // while the ninth is still answered but neither kept nor logged.
  for (uint32_t flags = 0; flags < 9; ++flags) EXPECT_EQ(g.com(root, 4, {4, cb.address, 0, flags}), 0u);
  // Repeating flags 0 finds its existing entry and raises that count, which is the x2 in the
  // report.
  EXPECT_EQ(g.com(root, 4, {4, cb.address, 0, 0}), 0u);
  EXPECT_EQ(log.count("found NO device to offer"), 8);
  log.clear();
  dinput8_report();
  EXPECT_TRUE(log.has("8 distinct EnumDevices signature(s); 0 controller inventory generation admission(s)"))
      << log.text();
  EXPECT_TRUE(log.has("x2 "));
}

TEST_F(DInput, TheKeyboardIsOneObjectFromBothRoots) {
  uint32_t r7 = create7(), r8 = create8();
  uint32_t a = device(r7, kGuidSysKeyboard);
  uint32_t b = device(r8, kGuidSysKeyboard);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(a, b);
  // Unlike a root, a device starts at 1 for the create that made it: 1, then 2 for the second
  // root's create, then 3 for this AddRef.
  EXPECT_EQ(g.com(a, 1, {}), 3u) << "two creates and this AddRef";
  EXPECT_NE(device(r8, kGuidSysMouse), a);
  // CreateDeviceEx through DirectInput 7 ignores the interface id.
  uint32_t out = g.alloc(4);
  EXPECT_EQ(g.com(r7, 9, {guid(kGuidSysMouse), g.alloc(16), out, 0}), 0u);
  EXPECT_EQ(g.popped(), 24u);
  EXPECT_EQ(Guest::get32(out), device(r8, kGuidSysMouse));
}

TEST_F(DInput, CreateDeviceRefusals) {
  inputtest::LogCapture log;
  uint32_t r7 = create7(), r8 = create8();
  // The first three GUID fields are stored low byte first, so 10 32 54 76 prints as 76543210, 98
  // BA as BA98 and DC FE as FEDC. The last eight bytes print in stored order.
  const uint8_t unknown[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t hr = 0;
  EXPECT_EQ(device(r8, unknown, &hr), 0u);
  EXPECT_EQ(hr, kDiErrDeviceNotReg);
  EXPECT_TRUE(log.has("CreateDevice({76543210-BA98-FEDC-0102-030405060708})")) << log.text();
  EXPECT_EQ(device(r7, unknown, &hr), 0u);
  EXPECT_EQ(hr, kDiErrDeviceNotReg);
  EXPECT_TRUE(log.has("CreateDevice for {76543210-...}"));
  uint32_t out = g.alloc(4);
  for (uint32_t root : {r7, r8}) {
    Guest::put32(out, 0x11111111);
    EXPECT_EQ(g.com(root, 3, {guid(kGuidSysKeyboard), out, 0x99}), kEInvalidArg);
    EXPECT_EQ(Guest::get32(out), 0u) << "the out pointer is cleared first";
    EXPECT_EQ(g.com(root, 3, {0, out, 0}), kEInvalidArg);
    EXPECT_EQ(g.com(root, 3, {guid(kGuidSysKeyboard), 0, 0}), kEInvalidArg);
    EXPECT_EQ(g.popped(), 20u);
  }
  // No refusal above may leave a half-made device behind in the registry.
  EXPECT_EQ(dinput_device_registry_count(), 0);
}

TEST_F(DInput, TheUnimplementedRootSlotsStopTheRunByName) {
  uint32_t r8 = create8();
  for (int slot : {8, 9, 10}) {
    const char* names[] = {"FindDevice", "EnumDevicesBySemantics", "ConfigureDevices"};
    // EXPECT_DEATH makes the call in a child process, so the run that stops is not this one and
    // the loop can go on to the next slot.
    EXPECT_DEATH(g.com(r8, slot, {0, 0, 0}), std::string("IDirectInput8::") + names[slot - 8] + " was called");
  }
  uint32_t r7 = create7();
  EXPECT_DEATH(g.com(r7, 8, {0, 0, 0}), "IDirectInput7::FindDevice was called, and is not implemented");
}

// --- Devices ---

TEST_F(DInput, KeyboardStateHoldsExactlyThePressedKeys) {
  uint32_t kb = ready(device(create8(), kGuidSysKeyboard), 256);
  struct Case {
    std::vector<int> scancodes;
    std::vector<int> diks;
  };
  const Case cases[] = {
      {{SDL_SCANCODE_LSHIFT, SDL_SCANCODE_A}, {0x2A, 0x1E}},
      {{SDL_SCANCODE_KP_ENTER}, {0x9C}},
      {{SDL_SCANCODE_GRAVE, SDL_SCANCODE_BACKSLASH, SDL_SCANCODE_APPLICATION}, {0x29, 0x2B, 0xDD}},
      {{SDL_SCANCODE_PRINTSCREEN, SDL_SCANCODE_KP_EQUALS, SDL_SCANCODE_NONUSBACKSLASH}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    // Keys held for the previous case are let go first, as the fake source keeps its state between
    // reads.
    memset(keys.keys, 0, sizeof keys.keys);
    for (int s : c.scancodes) keys.keys[s] = 1;
    uint32_t hr = 0;
    std::vector<uint8_t> state = read(kb, 256, &hr);
    ASSERT_EQ(hr, 0u);
    // All 256 bytes are compared, not just the expected ones, so a key that sets a second code by
    // mistake fails too. The fourth case holds three keys with no code here and must leave
    // everything at zero.
    for (int i = 0; i < 256; ++i) {
      bool want = std::find(c.diks.begin(), c.diks.end(), i) != c.diks.end();
      EXPECT_EQ(state[i], want ? 0x80 : 0x00) << "DIK 0x" << std::hex << i;
    }
  }
  EXPECT_EQ(dinput_system_dik(SDL_SCANCODE_A), 0x1Eu);
  EXPECT_EQ(dinput_system_dik(SDL_SCANCODE_PAUSE), 0u);
  EXPECT_STREQ(dinput_system_dik_name(0x9C), "Keypad Enter");
  EXPECT_EQ(dinput_system_dik_name(0x54), nullptr);
}

TEST_F(DInput, KeyboardReadsRunThePerPollWorkInOrder) {
  uint32_t kb = ready(device(create8(), kGuidSysKeyboard), 256);
  g_inject = true;
  keys.keys[SDL_SCANCODE_W] = 1;
  uint32_t hr = 0;
  std::vector<uint8_t> state = read(kb, 256, &hr);
  EXPECT_EQ(state[0x11], 0x80);
  EXPECT_EQ(state[0x10], 0x80) << "the injected key";
  // The order matters: pads are admitted first, the script adds its keys, and the notes and the
  // recording then see the final state, Q included.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"hotplug", "script", "notes", "record Q"}));
  EXPECT_EQ(keys.pumps, 1);

  // With the settings overlay open: nothing pressed, nothing injected, still recorded.
  g_overlay = true;
  g_calls.clear();
  // W is still held in the fake source, so the zeros come from the overlay and not from an idle
  // keyboard. Hot-plug keeps running, while the script and the notes are skipped.
  state = read(kb, 256, &hr);
  EXPECT_EQ(hr, 0u);
  EXPECT_EQ(std::count(state.begin(), state.end(), 0), 256);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"hotplug", "record"}));
}

TEST_F(DInput, KeyboardReadsAttachAndUnplugTheScheduledPadByPresentedFrames) {
  // A function-local static runs the registration once per process, however often the test is
  // repeated.
  static bool vars = [] {
    vd::config::runtime_config_register();
    return true;
  }();
  (void)vars;
  tarsel::cvar::set_arg("virtual_pad", "f100-500");
  tarsel::cvar::set_arg("virtual_pad_id", "");
  dinput_pad_virtual_from_env();
  // The schedule has been read by now, and the variable outlives the test, so it is cleared before
  // anything else can pick it up.
  tarsel::cvar::set_arg("virtual_pad", "");
  uint32_t root = create8();
  uint32_t kb = ready(device(root, kGuidSysKeyboard), 256);
  EnumRecorder cb(kDeviceInstanceSize);
  struct Step {
    uint64_t frame;
    size_t offered;
  };
  // The steps sit on both sides of each edge: absent at 99, present at 100, still present at 499
  // and gone at 500, so the end frame is excluded.
  const Step steps[] = {{0, 0}, {99, 0}, {100, 1}, {499, 1}, {500, 0}};
  for (const Step& s : steps) {
    g_frames = s.frame;
    uint32_t hr = 0;
    // The keyboard read is what applies the schedule, so it has to come before the enumeration
    // that looks for the pad.
    read(kb, 256, &hr);
    ASSERT_EQ(hr, 0u);
    cb.seen.clear();
    g.com(root, 4, {4, cb.address, 0, 1});
    EXPECT_EQ(cb.seen.size(), s.offered) << "frame " << s.frame;
  }
  // One attach and one unplug make two generations; the reads between the edges must not add more.
  EXPECT_EQ(dinput_pad_generation(), 2u);
}

TEST_F(DInput, AThreadThatDoesNotOwnTheWindowReadsKeysWithoutPumping) {
  uint32_t kb = ready(device(create8(), kGuidSysKeyboard), 256);
  keys.keys[SDL_SCANCODE_SPACE] = 1;
  uint32_t buffer = g.alloc(256);
  // Starting at 1 makes the test fail if the thread never stores a result.
  uint32_t hr = 1;
  std::thread reader([&] {
    Guest other;
    other.next = buffer + 256;
    hr = other.com(kb, 9, {256, buffer});
  });
  // Joining first makes the thread's writes to hr and the buffer visible to the checks.
  reader.join();
  EXPECT_EQ(hr, 0u);
  EXPECT_EQ(Guest::at(buffer)[0x39], 0x80);
  // SDL wants events pumped on the thread that set up video, so a read from another thread takes
  // the key state as it stands.
  EXPECT_EQ(keys.pumps, 0);
}

TEST_F(DInput, StateReadsAreRefusedUntilAcquiredAndAtAnyOtherSize) {
  inputtest::LogCapture log;
  uint32_t kb = device(create8(), kGuidSysKeyboard);
  uint32_t hr = 0;
  read(kb, 256, &hr);
  EXPECT_EQ(hr, kDiErrNotAcquired);
  EXPECT_EQ(g.com(kb, 7, {}), kEInvalidArg) << "no data format yet";
  ready(kb, 256);
  EXPECT_EQ(g.com(kb, 7, {}), kDiNoEffect);
  // Five bad reads give three lines; the other two are just counted and turn up in the report at
  // the end.
  for (int i = 0; i < 5; ++i) {
    std::vector<uint8_t> state = read(kb, 255, &hr);
    EXPECT_EQ(hr, kEInvalidArg);
    EXPECT_EQ(state[0], 0xA5) << "nothing written";
  }
  EXPECT_EQ(log.count("asked for 255 bytes but its data format declared 256"), 3);
  EXPECT_EQ(g.com(kb, 9, {256, 0}), kEInvalidArg);
  // A zero-byte format is refused and leaves the device unacquirable.
  uint32_t format = g.alloc(24);
  EXPECT_EQ(g.com(kb, 11, {format}), kEInvalidArg);
  EXPECT_EQ(g.com(kb, 11, {0}), kEInvalidArg);
  // Letting go of the device first rules out the "already acquired" answer, so the refusal that
  // follows shows that the earlier 256-byte format is no longer in force.
  EXPECT_EQ(g.com(kb, 8, {}), 0u);
  EXPECT_EQ(g.com(kb, 7, {}), kEInvalidArg);
  log.clear();
  dinput_device_report();
  EXPECT_TRUE(log.has("2 more GetDeviceState size mismatch(es), not logged one by one.")) << log.text();
}

TEST_F(DInput, MouseStateWritesOnlyWhatTheBufferHolds) {
  uint32_t root = create8();
  uint32_t mouse = device(root, kGuidSysMouse);
  keys.dx = -7;
  keys.dy = 12;
  keys.buttons = 1 | 2 | 4;
  struct Case {
    uint32_t size;
    bool motion;
    int buttons;
  };
  // Motion takes three words and the buttons start at byte 12. A size of 14 therefore has room for
  // two buttons, 12 for none, and 8 for X and Y alone.
  const Case cases[] = {{12, true, 0}, {16, true, 3}, {14, true, 2}, {8, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ready(mouse, c.size);
    uint32_t hr = 0;
    std::vector<uint8_t> s = read(mouse, c.size, &hr);
    ASSERT_EQ(hr, 0u);
    EXPECT_EQ(word(s, 0), -7);
    EXPECT_EQ(word(s, 4), 12);
    for (int b = 0; b < 3 && 12u + b < c.size; ++b) EXPECT_EQ(s[12 + b], b < c.buttons ? 0x80 : 0) << b;
    // The device is let go so that the next ready() can acquire it with a new size; on a device
    // already held, Acquire answers kDiNoEffect and ready() would fail.
    g.com(mouse, 8, {});
  }
  EXPECT_EQ(g_calls, std::vector<std::string>{}) << "a mouse read runs no keyboard work";
}

TEST_F(DInput, ABlindReadSaysSoOnceAndIsCounted) {
  inputtest::LogCapture log;
  keys.video = false;
  uint32_t root = create8();
  uint32_t kb = ready(device(root, kGuidSysKeyboard), 256);
  keys.keys[SDL_SCANCODE_A] = 1;
  uint32_t hr = 0;
  // A is held down but reads as up, since no key state is taken without video. Each read adds to
  // the blind count, though one line is logged for all three.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read(kb, 256, &hr)[0x1E], 0);
  EXPECT_EQ(log.count("state was read with no SDL video subsystem up"), 1);
  EXPECT_EQ(dinput_system_blind_reads(), 3u);
  log.clear();
  dinput_device_report();
  EXPECT_TRUE(log.has("3 of those read a device with no SDL video subsystem up"));
  EXPECT_TRUE(log.has("keyboard  256 byte state, acquired, 3 state read(s), 0 Poll(s), 1 Acquire(s)"));
}

// Adds one connected pad and its device object. SetUp resets the input state before plugging the
// pad in, so the pad can be addressed as number 0.
struct DInputPad : DInput {
  std::unique_ptr<TestPad> pad;
  uint32_t root = 0, dev = 0;
  void SetUp() override {
    DInput::SetUp();
    pad = std::make_unique<TestPad>();
    dinput_pad_refresh();
    root = create8();
    dev = pad_device(root, 0);
    ASSERT_NE(dev, 0u);
  }
  void TearDown() override {
    // The pad goes before the base class resets the input state it is registered with.
    pad.reset();
    DInput::TearDown();
  }
  uint32_t range(int32_t lo, int32_t hi) {
    uint32_t header = g.alloc(24);
    // A DIPROPRANGE: a 16-byte header inside 24 bytes in all, applied to the whole device, then
    // the lower and upper bound. Property 4 in the call below is the axis range.
    const int32_t words[6] = {24, 16, 0, 0, lo, hi};
    memcpy(g_guest_memory_base + header, words, sizeof words);
    uint32_t hr = g.com(dev, 6, {4, header});
    EXPECT_EQ(g.popped(), 16u);
    return hr;
  }
};

TEST_F(DInputPad, APadReadsAsDiJoyState2InTheGamesRange) {
  ready(dev, 176);
  uint32_t hr = 0;
  std::vector<uint8_t> s = read(dev, 176, &hr);
  ASSERT_EQ(hr, 0u);
  for (int a = 0; a < 8; ++a) EXPECT_EQ(word(s, 4 * a), 32767) << "axis word " << a;
  // A hat at rest reads as all ones, because 0 already means straight up.
  EXPECT_EQ(static_cast<uint32_t>(word(s, 32)), 0xFFFFFFFFu);
  EXPECT_EQ(word(s, 36), 0);
  // The range is set on a device already acquired and takes effect at the next read: the centre
  // moves from 32767 to 0.
  ASSERT_EQ(range(-1000, 1000), 0u);
  pad->axis(0, 32767);
  pad->axis(4, 32767);
  pad->button(5, true);  // start
  pad->hat(SDL_HAT_UP | SDL_HAT_RIGHT);
  s = read(dev, 176, &hr);
  EXPECT_EQ(word(s, 0), 1000);
  EXPECT_EQ(word(s, 4), 0);
  EXPECT_EQ(word(s, 8), 1000) << "left trigger pulls Z up";
  EXPECT_EQ(word(s, 24), 0) << "sliders at the centre";
  // Hat directions are hundredths of a degree clockwise from up, so up and right together, 45
  // degrees, read 4500.
  EXPECT_EQ(word(s, 32), 4500);
  // Buttons start at byte 48, after eight axis words and four hat words. The pad's button 5 comes
  // out as button 7, byte 55, and the other 127 must stay clear.
  for (int b = 0; b < 128; ++b) EXPECT_EQ(s[48 + b], b == 7 ? 0x80 : 0) << b;
  EXPECT_EQ(g.com(dev, 25, {}), 0u) << "Poll on an acquired pad";
}

TEST_F(DInputPad, ShortPadStatesFillDiJoyStateAndRefuseLess) {
  inputtest::LogCapture log;
  pad->button(0, true);
  pad->axis(1, 32767);
  struct Case {
    uint32_t size;
    uint32_t hr;
  };
  // 80 bytes are 32 of axes, 16 of hats and 32 of buttons. From there on a state is filled, while
  // 79, 48 and 4 are accepted as formats and refused when read.
  const Case cases[] = {{80, 0}, {100, 0}, {79, kEInvalidArg}, {48, kEInvalidArg}, {4, kEInvalidArg}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ready(dev, c.size);
    uint32_t hr = 0;
    std::vector<uint8_t> s = read(dev, c.size, &hr);
    EXPECT_EQ(hr, c.hr);
    if (c.hr == 0) {
      EXPECT_EQ(word(s, 0), 32767);
      // With no range set, full deflection adds 32767 to the centre value of 32767.
      EXPECT_EQ(word(s, 4), 65534);
      EXPECT_EQ(static_cast<uint32_t>(word(s, 32)), 0xFFFFFFFFu);
      EXPECT_EQ(s[48], 0x80);
      // The buffer was filled with 0xA5, so these zeros were written, including the 20 bytes past
      // DIJOYSTATE in the 100-byte case.
      for (uint32_t i = 49; i < c.size; ++i) EXPECT_EQ(s[i], 0) << i;
    } else {
      EXPECT_EQ(s[0], 0xA5) << "nothing written";
    }
    g.com(dev, 8, {});
  }
  EXPECT_EQ(log.count("smaller than the 80 bytes DIJOYSTATE needs"), 3);
}

TEST_F(DInputPad, TheOverlayReadsANeutralPad) {
  ASSERT_EQ(range(-1000, 1000), 0u);
  ready(dev, 176);
  pad->button(0, true);
  pad->axis(0, 32767);
  g_overlay = true;
  uint32_t hr = 0;
  std::vector<uint8_t> s = read(dev, 176, &hr);
  ASSERT_EQ(hr, 0u);
  // The button and the stick are still held. A neutral axis means the middle of the game's own
  // range, here 0, and not a fixed number.
  for (int a = 0; a < 8; ++a) EXPECT_EQ(word(s, 4 * a), 0);
  EXPECT_EQ(static_cast<uint32_t>(word(s, 32)), 0xFFFFFFFFu);
  EXPECT_EQ(s[48], 0);
}

TEST_F(DInputPad, RangesAreCheckedAndKept) {
  inputtest::LogCapture log;
  ready(dev, 176);
  EXPECT_EQ(range(-1000, 1000), 0u);
  EXPECT_EQ(range(-1000, 1000), 0u);
  EXPECT_EQ(log.count("axis range set to [-1000, 1000]"), 1) << "an unchanged range is not logged again";
  // The lower bound must be strictly below the upper one: equal bounds are refused just like
  // reversed ones.
  EXPECT_EQ(range(5, 5), kEInvalidArg);
  EXPECT_EQ(range(10, -10), kEInvalidArg);
  uint32_t hr = 0;
  EXPECT_EQ(word(read(dev, 176, &hr), 0), 0) << "the old range stays: a centred stick reads 0";
  // Other properties and the range on the keyboard are accepted without effect.
  EXPECT_EQ(g.com(dev, 6, {1, g.alloc(24)}), 0u);
  EXPECT_EQ(g.com(dev, 6, {0x00401000, g.alloc(24)}), 0u);
  uint32_t kb = device(root, kGuidSysKeyboard);
  EXPECT_EQ(g.com(kb, 6, {4, g.alloc(24)}), 0u);
  EXPECT_EQ(log.count("is accepted and has NO effect here"), 1);
}

TEST_F(DInputPad, AnUnpluggedPadIsLostUntilItComesBack) {
  ready(dev, 176);
  pad->unplug();
  dinput_pad_refresh();
  uint32_t hr = 0;
  read(dev, 176, &hr);
  EXPECT_EQ(hr, kDiErrInputLost);
  EXPECT_EQ(g.com(dev, 25, {}), kDiErrInputLost);
  EXPECT_EQ(g.com(dev, 7, {}), kDiErrInputLost);
  uint32_t caps = g.alloc(44);
  EXPECT_EQ(g.com(dev, 3, {caps}), 0u);
  EXPECT_EQ(Guest::get32(caps + 16), 0u) << "no pad: no buttons";
  uint8_t gone[16];
  // The device object keeps the GUID after its pad has gone, which makes it a handy source for a
  // GUID that was once valid and now matches no pad.
  memcpy(gone, dinput_device_registry_at(0)->pad.guid, 16);
  EXPECT_EQ(dinput_device_new_pad(gone), 0u) << "no device for a GUID no pad has";
}

TEST_F(DInputPad, CapabilitiesAndObjectsDescribeAnXbox360Pad) {
  uint32_t caps = g.alloc(44);
  Guest::put32(caps, 44);
  EXPECT_EQ(g.com(dev, 3, {caps}), 0u);
  // In order: structure size, the attached flag, device type, 6 axes, 10 buttons and 1 hat.
  const uint32_t want[6] = {44, 1, 0x115, 6, 10, 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Guest::get32(caps + 4 * i), want[i]) << i;
  EXPECT_EQ(g.com(dev, 3, {0}), kEInvalidArg);

  struct Case {
    uint32_t flags;
    std::vector<std::string> first;
    size_t count;
  };
  // The flags filter by kind of object: 0x0C gives the 10 buttons, 0x02 the 6 axes and 0x10 the
  // hat, and 0 gives all 17.
  const Case cases[] = {
      {0, {"X Axis", "Y Axis", "Z Axis", "X Rotation", "Y Rotation", "Z Rotation", "Hat Switch", "Button 0"}, 17},
      {0x0C, {"Button 0", "Button 1"}, 10},
      {0x02, {"X Axis"}, 6},
      {0x10, {"Hat Switch"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    EnumRecorder cb(316);
    EXPECT_EQ(g.com(dev, 4, {cb.address, 0x42, c.flags}), 0u);
    EXPECT_EQ(g.popped(), 20u);
    ASSERT_EQ(cb.seen.size(), c.count);
    for (size_t k = 0; k < c.first.size(); ++k) EXPECT_EQ(cb.name(k, 32), c.first[k]);
    if (c.flags == 0x0C)
      for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(cb.word(i, 20), 48 + i);
        // The object id carries the button number above the low byte and the push-button kind in
        // it, so button 3 is 0x304. The offset checked before it is the button's byte in the
        // state.
        EXPECT_EQ(cb.word(i, 24), 0x100 * i + 4);
        EXPECT_EQ(cb.seen[i].bytes[4], 0xF0);
      }
  }
  EnumRecorder stop(316);
  stop.script = {0};
  EXPECT_EQ(g.com(dev, 4, {stop.address, 0, 0}), 0u);
  EXPECT_EQ(stop.seen.size(), 1u);
  EXPECT_EQ(g.com(dev, 4, {0, 0, 0}), kEInvalidArg);
}

TEST_F(DInputPad, KeyboardAndMouseMethodsAndTheirLines) {
  inputtest::LogCapture log;
  uint32_t kb = device(root, kGuidSysKeyboard);
  EnumRecorder cb(316);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g.com(kb, 4, {cb.address, 0, 0}), 0u);
  EXPECT_TRUE(cb.seen.empty());
  EXPECT_EQ(log.count("EnumObjects on the keyboard"), 3);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g.com(kb, 13, {0x10004, 5}), 0u);
  EXPECT_EQ(g.popped(), 16u);
  EXPECT_EQ(log.count("asked for EXCLUSIVE access to the keyboard (flags 0x5)"), 3);
  // 6 is non-exclusive foreground access where 5 was exclusive, so it is accepted without the
  // warning.
  EXPECT_EQ(g.com(kb, 13, {0x10004, 6}), 0u);
  // Buffered input reports zero events and leaves the stack balanced.
  uint32_t in_out = g.alloc(4);
  Guest::put32(in_out, 16);
  EXPECT_EQ(g.com(kb, 10, {16, g.alloc(256), in_out, 0}), 0u);
  EXPECT_EQ(g.popped(), 24u);
  // The count goes in as room for 16 events and must come back as 0, or the game would read events
  // that were never stored.
  EXPECT_EQ(Guest::get32(in_out), 0u);
  uint32_t caps = g.alloc(44);
  g.com(kb, 3, {caps});
  EXPECT_EQ(Guest::get32(caps + 16), 256u);
  // Poll: no effect on an acquired keyboard, refused before.
  EXPECT_EQ(g.com(kb, 25, {}), kDiErrNotAcquired);
  ready(kb, 256);
  EXPECT_EQ(g.com(kb, 25, {}), kDiNoEffect);
  // An object that is not a device.
  EXPECT_EQ(g.com(kb, 1, {}), 2u);
  uint32_t fake = g.alloc(8);
  // The block borrows the keyboard's vtable pointer, so calls reach the same methods, but it is
  // not in the device registry. Reference calls and Unacquire answer harmlessly, while Acquire and
  // reads are refused.
  Guest::put32(fake, Guest::get32(kb));
  EXPECT_EQ(g.com(fake, 1, {}), 1u);
  EXPECT_EQ(g.com(fake, 2, {}), 0u);
  EXPECT_EQ(g.com(fake, 7, {}), kEInvalidArg);
  EXPECT_EQ(g.com(fake, 8, {}), 0u);
  EXPECT_EQ(g.com(fake, 9, {256, g.alloc(256)}), kEInvalidArg);
}

TEST_F(DInputPad, TheUnimplementedDeviceSlotsStopTheRunByName) {
  for (int slot : {5, 12, 14, 24, 26, 31}) {
    SCOPED_TRACE(slot);
    EXPECT_DEATH(g.com(dev, slot, {0, 0, 0, 0}), "IDirectInputDevice8::[A-Za-z]+ was called, and is not implemented");
  }
  // The pattern in the loop accepts any method name, so one slot is checked against its exact name
  // as well.
  EXPECT_DEATH(g.com(dev, 5, {0, 0}), "IDirectInputDevice8::GetProperty was called");
}

TEST_F(DInputPad, OnePadObjectPerInstanceGuid) {
  EXPECT_EQ(pad_device(root, 0), dev);
  // SetUp's create and the one just made share this object, hence two references.
  EXPECT_EQ(dinput_device_registry_at(0)->refs, 2);
  TestPad other(0x4444);
  dinput_pad_refresh();
  uint32_t second = pad_device(root, other.slot());
  EXPECT_NE(second, dev);
  EXPECT_EQ(dinput_device_registry_count(), 2);
  inputtest::LogCapture log;
  dinput_device_report();
  EXPECT_TRUE(log.has("gamepad   0 byte state, NOT acquired, 0 state read(s), 0 Poll(s), 0 Acquire(s)  -- the game "
                      "never touched this device after creating it"))
      << log.text();
}

}  // namespace
