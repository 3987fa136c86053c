// The --vk substitution against look-alike modules mapped in this process: the stand-in
// libQVCore.dll of tools/fixture-game/vk_core_image.h and the look-alike libQVGfx.dll of
// vk_gfx_image.h, moved by the loader because libQVCore holds its linked base. Slots are called through the vtable with
// the engine's own calling convention; the call helper ends the process unless a slot pops
// exactly the arguments it was given.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "gpu/frame_state.h"
#include "gpu/qvvk_context.h"
#include "guest/class_registry.h"
#include "guest/engine_test_support.h"
#include "guest/guest_heap.h"
#include "guest/modules.h"
#include "guest/overrides.h"
#include "guest/pe_loader.h"
#include "guest/thunks.h"
#include "renderer_test_support.h"
#include "tools/fixture-game/pe_writer.h"
#include "tools/fixture-game/test_support.h"
#include "tools/fixture-game/vk_core_image.h"
#include "tools/fixture-game/vk_gfx_image.h"

namespace {

namespace vg = fixture::vkgfx;
using enginetest::word;

namespace vc = fixture::vkcore;
// The last three are offsets, used as kCoreBase + offset to give a guest address: kCoreBase +
// kCreate is the entry of createInstance. libQVCore sits at its linked base, so no relocation is
// added here.
constexpr uint32_t kCoreBase = vc::kLinked, kCreate = vc::kCreate, kMeta = vc::kMeta, kObject = vc::kObject;

// The module record keeps a pointer to the function's static base, which is 0 until SetUpTestSuite
// has mapped the image and filled in base, linked base and size. Every call returns the same
// record, so a registered pointer stays valid for the whole run.
X86Module& gfx_module() {
  static uint32_t base = 0;
  static X86Module gfx = {"libQVGfx.dll", &base, 0, 0, nullptr};
  return gfx;
}

// Filled once by SetUpTestSuite. gfx() reads g_gfx.base on every use, so nothing in the fixture
// may be addressed before the mapping is done.
PeImage g_core, g_gfx;

// Changes the registry alone: the images stay mapped. With gfx false, libQVGfx looks unloaded to
// the host code while the tests can still read its memory.
void register_modules(bool core, bool gfx) {
  vd::native::modules_clear_for_tests();
  if (core) x86_module_register(&enginetest::core_module());
  if (gfx) x86_module_register(&gfx_module());
}

// ASSERT_TRUE returns from this helper alone. A failed write marks the test as failed, but the
// caller carries on with its next line.
void put(uint32_t address, uint32_t value) { ASSERT_TRUE(guest_memory_try_write(address, &value, 4)); }
void putf(uint32_t address, float value) {
  uint32_t bits;
  memcpy(&bits, &value, 4);
  put(address, bits);
}
// Slot arguments are 32-bit stack words, so a float must be passed and compared as its bits; a
// plain conversion would turn 1.0f into the integer 1.
uint32_t fbits(float value) {
  uint32_t bits;
  memcpy(&bits, &value, 4);
  return bits;
}

// Maps the two look-alike modules once for the suite and resets the host-side registries before
// each test. Guest memory is not reset as a whole, so call counts in the body records carry over,
// and tests compare them with a value read beforehand.
class VkRenderer : public vd::gpu::test::RendererTest {
 protected:
  static void SetUpTestSuite() {
    vd::gpu::test::renderer_environment();
    ASSERT_NO_FATAL_FAILURE(enginetest::start_engine_with_heap());
    // libQVCore has to be mapped before libQVGfx: it takes the base both are linked for, which
    // forces the loader to move libQVGfx. The tests then cover the translation from linked to
    // mapped addresses.
    ASSERT_NO_FATAL_FAILURE(enginetest::map_core_module(vc::image(0x5000, true), &g_core));
    static fixture::TempFile gfx(vg::image(), "libQVGfx.dll");
    ASSERT_EQ(pe_map(gfx.path().c_str(), &g_gfx), 0);
    ASSERT_NE(g_gfx.base, vg::kLinked) << "libQVCore holds the linked base, so libQVGfx is moved";
    X86Module& m = gfx_module();
    *m.base = g_gfx.base;
    // Needed to translate a linked address into a mapped one. Linked 0x1002ec70 is the body the
    // tests count at offset 0x2EC70 from the mapped base.
    m.linked_base = g_gfx.linked_base;
    m.image_size = g_gfx.image_size;
    x86_module_register(&m);
    x86_overrides_resolve();
  }
  void SetUp() override {
    RendererTest::SetUp();
    // Each install makes some 270 callbacks: start every test with the thunk table empty.
    vd::native::thunks_clear_for_tests();
    // The registry and the substitution's own state are cleared so that qvvk_context_install does
    // its work again instead of reporting that it is already installed.
    vd::native::class_registry_reset_for_tests();
    vd::gpu::qvvk_reset_for_tests();
    register_modules(true, true);
    // Tests zero these slots to imitate classes that are not registered yet, so each is pointed at
    // its meta again before the next test.
    put(gfx(vg::kDx8MetaSlot), gfx(vg::kDx8Meta));
    put(gfx(vg::kDxMetaSlot), gfx(vg::kDxMeta));
    put(gfx(vg::kVisualMetaSlot), gfx(vg::kVisualMeta));
  }
  void TearDown() override {
    // A test may end with another module set registered, so the usual pair is put back before the
    // base class tears down.
    register_modules(true, true);
    RendererTest::TearDown();
  }

  static uint32_t gfx(uint32_t rva) { return g_gfx.base + rva; }
  // Each look-alike body writes a record: the call count at +0, the this pointer at +4 and the
  // arguments from +8, four bytes apart. body_arg(rva, 2) therefore reads the word at +16.
  static uint32_t calls(uint32_t body_rva) { return word(gfx(vg::record_rva(body_rva))); }
  static uint32_t body_this(uint32_t body_rva) { return word(gfx(vg::record_rva(body_rva)) + 4); }
  static uint32_t body_arg(uint32_t body_rva, int i) { return word(gfx(vg::record_rva(body_rva)) + 8 + 4 * i); }

  // Installs the substitution and builds one qvVkVisualContext through the rebound meta.
  uint32_t install_and_create() {
    EXPECT_EQ(qvvk_context_install(), 0) << log_.text();
    uint32_t object = zek_create_instance(word(gfx(vg::kVisualMetaSlot)), 0);
    EXPECT_EQ(object, kCoreBase + kObject);
    // createInstance hands out the same address each time, so fields set by an earlier test would
    // still be there. Everything after the first word is zeroed; that word is the vtable pointer
    // and must survive.
    memset(guest_memory_span(object + 4, kQvvkInstanceSize - 4), 0, kQvvkInstanceSize - 4);
    return object;
  }
  // Vtable entries are four bytes wide: slot 30 is read at vtable + 120.
  uint32_t slot(int index) { return word(vd::gpu::qvvk_class()->vtable + 4u * uint32_t(index)); }
  uint32_t call(uint32_t object, int index, std::initializer_list<uint32_t> args = {}) {
    std::vector<uint32_t> a(args);
    return zek_call_this(slot(index), object, a.data(), int(a.size()));
  }
};

TEST_F(VkRenderer, SeedingCopiesBodiesLeavesPureSlotsAndRemovesDeviceSlots) {
  int bodies = 0, bodies_removed = 0;
  for (int s = 0; s < kQvvkSlots; s++) bodies += vg::slot_is_body(s);
  // Some device slots are pure in the look-alike vtable. Only those with a body reduce the number
  // of inherited bodies that remain.
  for (int s : kQvvkDeviceSlots) bodies_removed += vg::slot_is_body(s);
  ASSERT_EQ(qvvk_context_install(), 0) << log_.text();
  const std::string seeded = "vtable seeded from qvDx8VisualContext 0x" + [] {
    char hex[16];
    snprintf(hex, sizeof hex, "%08x", gfx(vg::kDx8Vtable));
    return std::string(hex);
  }() + ": " + std::to_string(bodies) + " inherited, 98 device-touching slots removed, " +
                             std::to_string(kQvvkSlots - bodies) + " still pure";
  EXPECT_EQ(log_.count(seeded), 1) << log_.text();
  // Implemented: slot 20 and the fourteen lifecycle and frame slots, and the inherited
  // bodies that were not device slots.
  const int implemented = 1 + 14 + bodies - bodies_removed;
  // The sum holds only while none of the fifteen host slots is also an inherited body outside the
  // device list, since such a slot would be counted twice.
  EXPECT_EQ(log_.count("qvVkVisualContext: " + std::to_string(implemented) + " of 334 vtable slots implemented, " +
                       std::to_string(334 - implemented) + " left reporting by index"),
            1)
      << log_.text();
  EXPECT_EQ(slot(1), word(gfx(vg::kDx8Vtable) + 4)) << "an inherited body runs as the engine wrote it";
  EXPECT_EQ(slot(29), gfx(vg::kSlot29Body));
  EXPECT_TRUE(x86_is_thunk_addr(slot(2))) << "a pure slot gets a stopping body";
  EXPECT_TRUE(x86_is_thunk_addr(slot(73))) << "an inherited device slot is removed";
  for (const char* line : {"qvVisualContext      -> qvVkVisualContext", "qvDxVisualContext    -> qvVkVisualContext",
                           "qvDx8VisualContext   -> qvVkVisualContext",
                           "qvVisualContext now resolves to qvVkVisualContext."})
    EXPECT_EQ(log_.count(line), 1) << line << "\n" << log_.text();
  // The rebinding acts through the resolver stored in the old class's meta: calling it now yields
  // the new class's meta.
  EXPECT_EQ(zek_call_cdecl(word(gfx(vg::kVisualMeta) + kMetaResolver), nullptr, 0), kCoreBase + kMeta);
  // Slot 20 is called with a null this, as its answer does not depend on an instance.
  EXPECT_EQ(call(0, 20), kCoreBase + kMeta) << "getClassMeta answers the class's meta";
  EXPECT_EQ(qvvk_context_install(), 1) << "the next createInstance finds it installed";
}

// The return value alone does not tell the cases apart: 0 covers a finished install and one still
// waiting for a meta, 1 covers an earlier install and a missing libQVGfx. The log lines make the
// difference. The qvDx8VisualContext and qvVisualContext metas are required, while a missing
// qvDxVisualContext is just reported and skipped.
TEST_F(VkRenderer, InstallWaitsForTheMetasAndReportsWhatItCouldNotDo) {
  put(gfx(vg::kDx8MetaSlot), 0);
  EXPECT_EQ(qvvk_context_install(), 0) << "qvDx8VisualContext not registered yet";
  put(gfx(vg::kDx8MetaSlot), gfx(vg::kDx8Meta));
  put(gfx(vg::kVisualMetaSlot), 0);
  EXPECT_EQ(qvvk_context_install(), 0) << "qvVisualContext not registered yet";
  EXPECT_EQ(log_.count("substituting the renderer"), 0);
  put(gfx(vg::kVisualMetaSlot), gfx(vg::kVisualMeta));
  put(gfx(vg::kDxMetaSlot), 0);
  EXPECT_EQ(qvvk_context_install(), 0) << log_.text();
  EXPECT_EQ(log_.count("qvDxVisualContext    not registered yet -- NOT rebound"), 1) << log_.text();
  EXPECT_EQ(log_.count("qvVisualContext      -> qvVkVisualContext"), 1) << log_.text();

  // Without this reset the next call would return 1 because of the install above, and the missing
  // module would not be exercised.
  vd::gpu::qvvk_reset_for_tests();
  register_modules(true, false);
  EXPECT_EQ(qvvk_context_install(), 1);
  EXPECT_EQ(log_.count("qvVk: libQVGfx.dll is not loaded; nothing was substituted."), 1) << log_.text();
  X86pCpu cpu;
  x86p_cpu_reset(&cpu);
  EXPECT_EQ(qvvk_super(&cpu, qvvk_linked::kSetViewport, 6), 0u);
  EXPECT_EQ(log_.count("qvVk: cannot map the engine body at linked 0x1002ec70 -- libQVGfx.dll is not loaded."), 1)
      << log_.text();
  EXPECT_EQ(qvvk_status_ok(), 0u) << "no module, no status";
}

TEST_F(VkRenderer, ArmingNeedsTheCreateInstanceExportAndInstallsAtTheFirstCall) {
  // A libQVCore that does not export createInstance.
  static fixture::TempFile bare(vc::image(0x5000, false), "libQVCore.dll");
  static PeImage bare_image;
  ASSERT_EQ(pe_map(bare.path().c_str(), &bare_image), 0);
  // Static because bare_core keeps a pointer to it.
  static uint32_t bare_base = bare_image.base;
  static X86Module bare_core = {"libQVCore.dll", &bare_base, bare_image.linked_base, bare_image.image_size, nullptr};
  vd::native::modules_clear_for_tests();
  x86_module_register(&bare_core);
  x86_module_register(&gfx_module());
  EXPECT_EQ(qvvk_context_arm(), 1);
  EXPECT_EQ(log_.count("qvVk: libQVCore does not export createInstance; cannot arm the substitution."), 1)
      << log_.text();
  register_modules(true, true);
  ASSERT_EQ(qvvk_context_arm(), 0);
  char armed[80];
  snprintf(armed, sizeof armed, "qvVk: substitution armed on qvMetaObject::createInstance 0x%08x",
           kCoreBase + kCreate);
  EXPECT_EQ(log_.count(armed), 1) << log_.text();
  // Guest code's first call of createInstance (on the qvVisualContext meta) runs the
  // substitution before createInstance's own code, which then builds the host class.
  const uint32_t stub = guest_malloc(32);
  // A near call counts its displacement from the following instruction. The mov takes 5 bytes, the
  // push 2 and the call 5, so that instruction is at stub + 12. The stub does not remove the
  // pushed 0; createInstance must pop it, or ret would take it as the return address.
  const uint32_t meta = gfx(vg::kVisualMeta), rel = kCoreBase + kCreate - (stub + 12);
  const std::vector<uint8_t> code = {
      0xB9, uint8_t(meta), uint8_t(meta >> 8), uint8_t(meta >> 16), uint8_t(meta >> 24),  // mov ecx,meta
      0x6A, 0x00,                                                                      // push 0
      0xE8, uint8_t(rel), uint8_t(rel >> 8), uint8_t(rel >> 16), uint8_t(rel >> 24),   // call createInstance
      0xC3,                                                                            // ret
  };
  ASSERT_TRUE(guest_memory_try_write(stub, code.data(), code.size()));
  const uint32_t object = zek_call_cdecl(stub, nullptr, 0);
  EXPECT_EQ(object, kCoreBase + kObject) << log_.text();
  EXPECT_EQ(word(object), vd::gpu::qvvk_class()->vtable) << "the rebound meta built a qvVkVisualContext";
  EXPECT_EQ(log_.count("qvVisualContext now resolves to qvVkVisualContext."), 1) << log_.text();
  // Arming leaves an override on createInstance. It is dropped and the overrides are resolved
  // again so that later tests create objects without it.
  vd::native::overrides_clear_for_tests();
  x86_overrides_resolve();
}

TEST_F(VkRenderer, StatusAndSuperHelpers) {
  EXPECT_EQ(qvvk_status_ok(), vg::kStatusOk);
  EXPECT_EQ(qvvk_status_fail(), vg::kStatusFail);
  // A slot's own stack: return address, then the arguments it was given.
  uint32_t stack = guest_malloc(64);
  X86pCpu cpu;
  x86p_cpu_reset(&cpu);
  cpu.esp = stack;
  cpu.ecx = 0x12345678;
  // Argument i lies at esp + 4 + 4 * i. Ten recognisable words, 0xA0 to 0xA9, are written, so even
  // the nine-argument request below has real values behind it.
  for (uint32_t i = 0; i < 10; i++) put(stack + 4 + 4 * i, 0xA0 + i);
  const uint32_t before = calls(0x2EC70);
  EXPECT_EQ(qvvk_super(&cpu, qvvk_linked::kSetViewport, 6), 0x6666u);
  EXPECT_EQ(calls(0x2EC70), before + 1);
  EXPECT_EQ(body_this(0x2EC70), 0x12345678u);
  for (int i = 0; i < 6; i++) EXPECT_EQ(body_arg(0x2EC70, i), 0xA0u + uint32_t(i)) << i;
  EXPECT_EQ(qvvk_super(&cpu, qvvk_linked::kSetViewport, 9), 0u);
  EXPECT_EQ(calls(0x2EC70), before + 1) << "nine arguments are refused, not truncated";
  EXPECT_EQ(log_.count("qvVk: qvvk_super(0x1002ec70) with 9 arguments, more than it can forward. Refusing rather "
                       "than truncating."),
            1)
      << log_.text();
  // stack + 8 is argument 1, past the return address and argument 0. qvvk_fieldf reads the same
  // word as a plain base plus offset.
  putf(stack + 8, -2.5f);
  EXPECT_EQ(qvvk_argf(&cpu, 1), -2.5f);
  EXPECT_EQ(qvvk_fieldf(stack, 8), -2.5f);
  // The status goes through the out pointer; EAX is the out pointer; ret + N popped.
  cpu.esp = stack;
  // Returning with two arguments pops the return address and both words, 4 + 2 * 4 = 12 bytes. The
  // status goes to stack + 60, the last word of the 64-byte block.
  qvvk_ret_status(&cpu, stack + 60, 0x77, 2);
  EXPECT_EQ(word(stack + 60), 0x77u);
  EXPECT_EQ(cpu.eax, stack + 60);
  EXPECT_EQ(cpu.esp, stack + 12);
}

TEST_F(VkRenderer, LifecycleAndFramesDriveTheRenderersFrame) {
  gpu_device_headless(1, 64, 48);
  const uint32_t object = install_and_create();
  ASSERT_EQ(word(object), vd::gpu::qvvk_class()->vtable);
  // The clear colour starts at 0x190, one float per channel: red here and alpha at 0x19C. Green
  // and blue keep the zeros written by install_and_create.
  putf(object + 0x190, 1.0f);
  putf(object + 0x19C, 1.0f);
  putf(object + 0x1A0, 1.0f);
  put(object + 0x1A4, 0);
  // Four words from 0x1A8 hold the viewport as x, y, width and height: 0, 0, 64, 48. The depth
  // range after them, -1 to 2, lies outside 0 to 1 at both ends.
  for (uint32_t i = 0; i < 4; i++) put(object + 0x1A8 + 4 * i, i < 2 ? 0 : (i == 2 ? 64 : 48));
  putf(object + 0x1B8, -1.0f);
  putf(object + 0x1BC, 2.0f);

  const uint32_t helpers_before = calls(0x94490);
  EXPECT_EQ(call(object, 7, {0x77}), 0x1111u) << "userInstantiate answers the base's EAX";
  EXPECT_EQ(body_arg(0x247F0, 0), 0x77u);
  EXPECT_TRUE(gpu_device_ready());
  for (uint32_t offset : {0x150u, 0x154u, 0x148u}) EXPECT_NE(word(object + offset), 0u) << std::hex << offset;
  EXPECT_EQ(calls(0x94490), helpers_before + 2) << "the unnamed helper runs twice";
  EXPECT_EQ(body_this(0x2D230), object);
  EXPECT_EQ(log_.count("qvVk: ran 14 of the engine's construction helpers"), 1) << log_.text();
  EXPECT_EQ(log_.count("of 12 are zero."), 1) << log_.text();

  const uint32_t out = guest_malloc(4);
  const uint32_t slot29 = calls(vg::kSlot29Body);
  // The status is returned through a pointer passed as the first argument, and EAX repeats that
  // pointer. The result of the call therefore says nothing about success; the word it points to
  // does.
  EXPECT_EQ(call(object, 30, {out}), out) << "open answers its status pointer";
  EXPECT_EQ(word(out), vg::kStatusOk);
  EXPECT_EQ(calls(vg::kSlot29Body), slot29 + 1);
  EXPECT_EQ(body_arg(vg::kSlot217Body, 0), 0xFFFFFFFFu);
  EXPECT_EQ(word(gfx(vg::kCurrentContext)), object);
  EXPECT_EQ(call(object, 36, {0x10004}), 0x3333u);
  EXPECT_EQ(call(object, 34), 0u) << "getLastError with a device";

  // The counter is 64 bits wide in two words. From 0xFFFFFFFE, three frames give 0xFFFFFFFF, then
  // 0 with a carry, then 1, so both words end as 1.
  put(gfx(vg::kFrameCounter), 0xFFFFFFFEu);
  put(gfx(vg::kFrameCounter) + 4, 0);
  for (int frame = 0; frame < 3; frame++) {
    EXPECT_EQ(call(object, 174), 1u) << "beginDraw opened a frame";
    EXPECT_EQ(call(object, 177, {0xF}), 0u);
    EXPECT_EQ(vd::gpu::g_clear.flags, 7u) << "the low three bits reach the frame";
    EXPECT_EQ(call(object, 186, {0, 0, 64, 48, fbits(0.0f), fbits(1.0f)}), 0x6666u);
    EXPECT_EQ(call(object, 175), 0u);
  }
  EXPECT_EQ(word(gfx(vg::kFrameCounter)), 1u) << "the low word wrapped";
  EXPECT_EQ(word(gfx(vg::kFrameCounter) + 4), 1u) << "and carried into the high word";
  const auto& fc = vd::gpu::qvvk_frame_calls();
  EXPECT_EQ(fc.clear[0], 1.0f);
  EXPECT_EQ(fc.clear[1], 0.0f);
  EXPECT_EQ(fc.clear[3], 1.0f);
  EXPECT_EQ(fc.min_z, 0.0f) << "a depth range of (-1, 2) reaches the frame as (0, 1)";
  EXPECT_EQ(fc.max_z, 1.0f);
  EXPECT_EQ(fc.viewport[2], 64);
  auto px = read_headless();
  ASSERT_FALSE(px.empty());
  // Alpha is masked off. In a BGRA pixel read as a little-endian word, red is bits 16 to 23.
  EXPECT_EQ(px[0] & 0x00FFFFFFu, 0x00FF0000u) << std::hex << px[0] << " (BGRA: red)";

  EXPECT_EQ(call(object, 8), 0x2222u) << "userRelease answers the engine body's EAX";
  EXPECT_FALSE(gpu_device_ready());
  EXPECT_EQ(call(object, 34), 1u) << "getLastError with no device";
  const uint32_t out2 = guest_malloc(4);
  EXPECT_EQ(call(object, 30, {out2}), out2);
  EXPECT_EQ(word(out2), vg::kStatusFail) << "open with no device fails";
  EXPECT_EQ(log_.count("qvVk: open() refused -- there is no GPU device."), 1);
}

// No frame is begun here, so the counter follows calls of slot 175 rather than drawn frames. A
// non-zero word at 0x15C stops the count; one at 0x3C does not, and 5 becomes 7 after two calls.
TEST_F(VkRenderer, EndDrawSuppressedLeavesTheCounter) {
  const uint32_t object = install_and_create();
  put(gfx(vg::kFrameCounter), 5);
  put(object + 0x15C, 1);
  EXPECT_EQ(call(object, 175), 0u);
  EXPECT_EQ(word(gfx(vg::kFrameCounter)), 5u);
  put(object + 0x15C, 0);
  put(object + 0x3C, 1);
  EXPECT_EQ(call(object, 175), 0u);
  EXPECT_EQ(call(object, 175), 0u);
  EXPECT_EQ(word(gfx(vg::kFrameCounter)), 7u);
  EXPECT_EQ(log_.count("qvVk: the engine has frame profiling ON (this+0x3c)"), 1) << "logged once";
}

TEST_F(VkRenderer, SetRenderDestinationBindsOnlyABindableReadableRecord) {
  const uint32_t object = install_and_create();
  const uint32_t pool = guest_malloc(32);
  const uint32_t records = guest_malloc(56 * 3);
  memset(guest_memory_span(records, 56 * 3), 0, 56 * 3);
  // The pool holds the address of its record array at +16. Records are 56 bytes long with their
  // kind at +28; kind 0 binds and kind 2 is refused.
  put(pool + 16, records);
  put(records + 56 * 1 + 28, 2);  // record 1: not bindable
  // The lower bound at 0x1B8 is still zero, so a successful bind must pass the depth range 0 to 1
  // to the engine's viewport body.
  putf(object + 0x1BC, 1.0f);
  struct Case {
    const char* what;
    uint32_t pool;
    uint32_t array;
    // Only the low 16 bits select the record: 0xABCD0002 means record 2, at byte 112 of the array.
    // The unreadable cases use record 0, which is itself bindable, so the bad pointer alone causes
    // the refusal.
    uint32_t index;
    bool binds;
  } cases[] = {
      {"no pool", 0, records, 0x10000, false},
      {"unreadable pool", 0xFFFFF000u, records, 0x10000, false},
      {"unreadable record array", pool, 0xFFFFF000u, 0x10000, false},
      {"kind 2", pool, records, 0x10001, false},
      {"bindable, index in the low 16 bits", pool, records, 0xABCD0002, true},
  };
  for (const Case& c : cases) {
    put(object + 0x178, c.pool);
    put(pool + 16, c.array);
    // A marker no case uses as an index. If it is still there after the call, the slot left the
    // current destination alone.
    put(object + 0x17C, 0xEEEE);
    const uint32_t binds = vd::gpu::qvvk_frame_calls().binds, viewport_calls = calls(0x2EC70);
    // The slot answers 0 whether it binds or not, so the outcome is read from the bind count, the
    // stored index and the viewport calls.
    EXPECT_EQ(call(object, 47, {c.index, 0}), 0u) << c.what;
    EXPECT_EQ(vd::gpu::qvvk_frame_calls().binds, binds + (c.binds ? 1 : 0)) << c.what;
    EXPECT_EQ(word(object + 0x17C), c.binds ? (c.index & 0xFFFF) : 0xEEEEu) << c.what;
    EXPECT_EQ(calls(0x2EC70), viewport_calls + (c.binds ? 1 : 0)) << c.what;
    if (c.binds) {
      EXPECT_EQ(body_arg(0x2EC70, 4), fbits(0.0f));
      EXPECT_EQ(body_arg(0x2EC70, 5), fbits(1.0f));
    }
  }
}

TEST_F(VkRenderer, LifecycleSlotsPopTheirArguments) {
  const uint32_t object = install_and_create();
  const uint32_t out = guest_malloc(4), mode = guest_malloc(24);
  memset(guest_memory_span(mode, 24), 0, 24);
  // The mode is the first word of the structure and the flags are at +20; the log line below shows
  // both were read from there.
  put(mode, 3);
  put(mode + 20, 0x40);
  EXPECT_EQ(call(object, 254, {out, mode}), out);
  EXPECT_EQ(word(out), vg::kStatusOk);
  EXPECT_EQ(log_.count("qvVk: setVideoMode(mode=3, flags=0x40) accepted;"), 1) << log_.text();
  EXPECT_EQ(call(object, 25, {0}), 0u);
  // Slots 38 and 50 hand back the EAX of the engine body they forward to, and the last of slot
  // 50's three arguments must arrive there unchanged.
  EXPECT_EQ(call(object, 38, {0x99}), 0x4444u);
  EXPECT_EQ(call(object, 50, {1, 2, 3}), 0x5555u);
  EXPECT_EQ(body_arg(0x2AD40, 2), 3u);
}

TEST_F(VkRenderer, UnimplementedSlotsStopByIndexOrArePermissivelyIgnored) {
  const uint32_t object = install_and_create();
  // The child logs to stderr, where the death test reads it.
  EXPECT_DEATH((tarsel::set_sink(nullptr), call(object, 35, {1})), "the engine dispatched vtable SLOT 35, which this host class does not implement");
  // This switch is process-wide, so it is turned off again at the end; otherwise later tests would
  // see unimplemented slots ignored instead of stopping.
  qvvk_vtable_permissive(1);
  // The call helper stops the process unless the slot popped its return address and one
  // argument: ESP raised by 8.
  EXPECT_EQ(call(object, 35, {1}), 0u);
  EXPECT_EQ(log_.count("qvVk: PERMISSIVE -- slot 35 (qvVkVisualContext) ignored, returning 0 and popping 1 "
                       "argument(s)."),
            1)
      << log_.text();
  // Permissive mode has to know how many arguments to pop, and a slot it cannot ignore still ends
  // the process.
  EXPECT_DEATH((tarsel::set_sink(nullptr), call(object, 0)), "slot 0 cannot be ignored even in permissive mode");
  qvvk_vtable_permissive_report();
  // The count is 1 although slot 35 was dispatched twice: the first dispatch ran in the death
  // test's child process, whose state never comes back here.
  EXPECT_EQ(log_.count("slot  35  x1"), 1) << log_.text();
  qvvk_vtable_permissive(0);
}

}  // namespace
