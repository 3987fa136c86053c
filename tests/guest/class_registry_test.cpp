// The class-registry bridge against a small stand-in libQVCore.dll written at exact
// addresses: its registration function fills the meta slot (unless the instance size is 0),
// keeps the vtable hook in the meta and calls the getClassMetaSafe hook back; its
// createInstance builds one object through that vtable hook.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "guest/engine_test_support.h"
#include "tools/fixture-game/pe_writer.h"
#include "tools/fixture-game/test_support.h"
#include "config/runtime_config.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/class_registry.h"
#include "guest/engine_glue.h"
#include "guest/guest_heap.h"
#include "guest/modules.h"
#include "guest/overrides.h"
#include "guest/pe_loader.h"
#include "guest/thunks.h"
#include "tarsel/cvar.h"

namespace {

// A tiny DLL image assembled from hand-written x86 code is mapped once for the suite, and the
// tests then call into it through the bridge. Calls cross both ways: host code enters a guest
// stub, the stub calls back into a host thunk, and the result is left in guest words that the
// tests read along with the log. Registration has to come before instance creation, because the
// creation stub calls a hook that registration stored in the meta. The image stays mapped between
// tests, so words written by one test are still there for the next.
constexpr uint32_t kBase = 0x10000000;
// These are offsets from kBase. Code lies from 0x1000, the export table is placed at 0x2000, and
// the words the stubs write start at 0x3000.
constexpr uint32_t kRegister = 0x1000;
constexpr uint32_t kParentRegister = 0x1100;
constexpr uint32_t kParentMeta = 0x1110;
constexpr uint32_t kCreate = 0x1200;
constexpr uint32_t kMeta = 0x3000;
constexpr uint32_t kObject = 0x3100;

std::vector<uint8_t> core_image() {
  fixture::PeWriter w(kBase, 0x4000, true);
  w.section(0x1000, 0x3000, 0x3000);
  // The stubs contain these absolute addresses and the image carries no relocations for them, so
  // the code works only when loaded at kBase. The suite setup asserts that.
  const uint32_t meta = kBase + kMeta, object = kBase + kObject;
  // On entry [esp] is the return address, so [esp+8] is the second argument, [esp+0x14] the fifth,
  // [esp+0x1c] the seventh and [esp+0x20] the eighth. The jump distance 0x18 is the 24 bytes
  // between the jz and the final ret; it must change if an instruction in between is added or
  // resized. The plain ret leaves the arguments for the caller to remove.
  std::vector<uint8_t> reg = {
      0x8B, 0x44, 0x24, 0x08,  // mov eax,[esp+8]      meta slot
      0x8B, 0x54, 0x24, 0x1C,  // mov edx,[esp+0x1c]   instance size
      0x85, 0xD2,              // test edx,edx
      0x74, 0x18,              // jz done              (size 0: the registry declines)
      0xB9, uint8_t(meta), uint8_t(meta >> 8), uint8_t(meta >> 16), uint8_t(meta >> 24),  // mov ecx,meta
      0x89, 0x08,              // mov [eax],ecx
      0x89, 0x51, 0x48,        // mov [ecx+0x48],edx
      0x8B, 0x54, 0x24, 0x20,  // mov edx,[esp+0x20]   retrieveVTablePointer
      0x89, 0x51, 0x14,        // mov [ecx+0x14],edx
      0xFF, 0x54, 0x24, 0x14,  // call [esp+0x14]      getClassMetaSafe
      0x89, 0x41, 0x10,        // mov [ecx+0x10],eax
      0xC3,                    // done: ret
  };
  w.put_bytes(kRegister, reg);
  // Both parent functions are a single ret, enough to give the parent addresses something
  // callable.
  w.put8(kParentRegister, 0xC3);
  w.put8(kParentMeta, 0xC3);
  // Expects the meta in ecx. The hook at +0x14 returns the vtable in eax, which becomes the
  // object's first word, and the object's address is returned. edx is loaded after the call
  // because the hook may overwrite it. The final ret 4 also removes one stack argument.
  std::vector<uint8_t> create = {
      0xFF, 0x51, 0x14,                                                                       // call [ecx+0x14]
      0xBA, uint8_t(object), uint8_t(object >> 8), uint8_t(object >> 16), uint8_t(object >> 24),  // mov edx,object
      0x89, 0x02,                                                                             // mov [edx],eax
      0x89, 0xD0,                                                                             // mov eax,edx
      0xC2, 0x04, 0x00,                                                                       // ret 4
  };
  w.put_bytes(kCreate, create);
  // The number beside each name is an index into the list of offsets, so index 3 exports kCreate.
  uint32_t end = w.exports(0x2000, "libQVCore.dll", {kRegister, kParentRegister, kParentMeta, kCreate},
                           {{kZekRegisterExport, 0},
                            {kQvObjectRegisterExport, 1},
                            {kQvObjectMetaExport, 2},
                            {kZekCreateInstanceExport, 3}});
  // Directory 0 is the PE export directory; its size is what was written from 0x2000 on.
  w.directory(0, 0x2000, end - 0x2000);
  return w.build();
}

class ClassRegistry : public ::testing::Test {
 protected:
  // The engine and its heap start first, then the module is mapped, and only then are overrides
  // resolved. A fatal failure in a helper would not stop this function by itself, hence the
  // ASSERT_NO_FATAL_FAILURE wrappers.
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(enginetest::start_engine_with_heap());
    static PeImage image;
    ASSERT_NO_FATAL_FAILURE(enginetest::map_core_module(core_image(), &image));
    ASSERT_EQ(image.base, kBase);
    x86_overrides_resolve();
  }
  void SetUp() override { vd::native::class_registry_reset_for_tests(); }
};

using enginetest::word;

TEST_F(ClassRegistry, ModuleHelpersRelocateLinkedAddresses) {
  // Module names are matched without regard to case.
  EXPECT_EQ(zek_module_base("LIBQVCORE.DLL"), kBase);
  EXPECT_EQ(zek_module_base("libQVGfx.dll"), 0u);
  EXPECT_EQ(zek_lifted("libQVCore.dll", 0x0FFFFFFF), 0u) << "below the linked base";
  // An address is moved by the distance between linked and actual base. Here the two are equal, so
  // 0x10001234 comes back unchanged.
  EXPECT_EQ(zek_lifted("libQVCore.dll", 0x10001234), kBase + 0x1234);
  EXPECT_EQ(zek_lifted("libQVGfx.dll", 0x10001234), 0u) << "a module that is not there";
  EXPECT_EQ(zek_export("libQVCore.dll", kZekCreateInstanceExport), kBase + kCreate);
  EXPECT_EQ(zek_export("libQVCore.dll", "?noSuchExport@@"), 0u);
  uint32_t text = zek_guest_str("qvVkProbe");
  EXPECT_TRUE(guest_heap_contains(text, nullptr, nullptr));
  // Ten bytes cover the nine characters and the terminating zero.
  EXPECT_STREQ(static_cast<const char*>(guest_memory_span(text, 10)), "qvVkProbe");
}

// The callbacks are plain functions that receive only the CPU state, so they report what they saw
// through these globals.
uint32_t g_outer_esp = 0, g_inner_esp = 0, g_inner_args[3] = {};
uint32_t g_inner_thunk = 0;

// At entry esp points to the return address and the arguments start at esp + 4.
void inner_body(X86pCpu* cpu) {
  g_inner_esp = cpu->esp;
  for (int i = 0; i < 3; i++) g_inner_args[i] = word(cpu->esp + 4 + 4 * i);
  cpu->eax = 0x1234;
  // The callee removes the return address and its three arguments, 16 bytes in total.
  cpu->esp += 4 + 12;  // stdcall, three arguments
}

void outer_body(X86pCpu* cpu) {
  g_outer_esp = cpu->esp;
  const uint32_t args[3] = {7, 8, 9};
  uint32_t inner = zek_call_stdcall(g_inner_thunk, args, 3);
  // The outer arguments are read after the nested call on purpose: if the inner call had written
  // over them, the sum would be wrong.
  cpu->eax = word(cpu->esp + 4) + word(cpu->esp + 8) + inner;
  cpu->esp += 4 + 8;
}

TEST_F(ClassRegistry, NestedCallsLieBelowTheOuterArguments) {
  g_inner_thunk = x86_native_callback(inner_body, "test", "inner", nullptr);
  uint32_t outer = x86_native_callback(outer_body, "test", "outer", nullptr);
  const uint32_t args[2] = {0x100, 0x200};
  EXPECT_EQ(zek_call_stdcall(outer, args, 2), 0x100u + 0x200u + 0x1234u);
  ASSERT_NE(g_outer_esp, 0u);
  // The left side is the end of the inner arguments, the right side the start of the outer ones
  // less the required gap.
  EXPECT_LE(g_inner_esp + 4 + 12, g_outer_esp + 4 - kZekNestedGap) << "the inner arguments end 8 KiB below";
  EXPECT_EQ(g_inner_args[0], 7u);
  EXPECT_EQ(g_inner_args[2], 9u);
  uint32_t top = vd::native::zek_call_stack_top();
  // The outer call's two arguments end at esp + 12 on entry, which is where the stack top stood
  // before the call.
  EXPECT_EQ(top, g_outer_esp + 4 + 8) << "the top is restored after the calls";
  // 0x100 + 0x200 + 0x1234 = 0x1534, as in the first call.
  EXPECT_EQ(zek_call_stdcall(outer, args, 2), 0x1534u);
  EXPECT_EQ(g_outer_esp + 4 + 8, top) << "a second call starts at the same top";
}

TEST_F(ClassRegistry, ProbeRegistersAndConstructsAHostClass) {
  fixture::LogCapture log;
  EXPECT_EQ(qvvk_zek_probe(), 0) << log.text();
  EXPECT_TRUE(log.has("zek: registered qvVkProbe")) << log.text();
  EXPECT_TRUE(log.has("PROBE PASSED -- libQVCore constructs a host-defined class")) << log.text();
  // The registration stub stores at +0x10 whatever the hook returned, so this word shows that the
  // call back into the host worked.
  EXPECT_EQ(word(kBase + kMeta + 0x10), kBase + kMeta) << "the getClassMetaSafe hook answered the meta";
  EXPECT_EQ(word(kBase + kMeta + kMetaInstanceSize), 0x10u);
}

TEST_F(ClassRegistry, RegistrationRefusalsReturnZeroAndLaterOnesProceed) {
  fixture::LogCapture log;
  ZekClass lost{};
  lost.name = "qvLost";
  lost.instance_size = 8;
  // No module of this name is mapped, so the parent addresses cannot be translated and
  // registration stops before the guest is called.
  lost.parent_module = "libQVNowhere.dll";
  lost.parent_register_linked = 0x10001100;
  lost.parent_meta_linked = 0x10001110;
  EXPECT_EQ(zek_register_class(&lost), 0);
  EXPECT_TRUE(log.has("zek: cannot map qvLost's parent hooks (linked 0x10001100 / 0x10001110)")) << log.text();

  // Each class is copied from the one before with only the failing part changed, so the parent
  // addresses now resolve and the zero size is the remaining reason to refuse.
  ZekClass declined = lost;
  declined.name = "qvDeclined";
  declined.instance_size = 0;  // the stand-in registry leaves the meta slot empty
  declined.parent_module = "libQVCore.dll";
  EXPECT_EQ(zek_register_class(&declined), 0);
  EXPECT_TRUE(log.has("zek: qvZekRegister returned without filling in qvDeclined's meta slot.")) << log.text();

  ZekClass bound = declined;
  bound.name = "qvBound";
  bound.instance_size = 0x20;
  bound.vtable = qvvk_vtable_new("qvBound", 4);
  EXPECT_EQ(zek_register_class(&bound), 1) << log.text();
  // meta_slot is the address of a guest word, which the stub filled with the meta's address.
  EXPECT_EQ(word(bound.meta_slot), kBase + kMeta);

  // Rebinding an abstract meta: its resolver becomes a thunk that answers our meta.
  uint32_t abstract_meta = guest_malloc(0x50);
  uint32_t slot = guest_malloc(4);
  // Zeroed first, so the resolver read further down can only have been put there by the binding.
  memset(guest_memory_span(abstract_meta, 0x50), 0, 0x50);
  uint32_t zero = 0;
  guest_memory_try_write(slot, &zero, 4);
  // The slot exists but still holds zero, which is refused; once it holds the abstract meta, the
  // same call succeeds.
  EXPECT_EQ(zek_bind_implementation(slot, &bound), 0);
  EXPECT_TRUE(log.has("zek: cannot bind -- abstract meta NULL, our meta ok")) << log.text();
  guest_memory_try_write(slot, &abstract_meta, 4);
  EXPECT_EQ(zek_bind_implementation(slot, &bound), 1);
  uint32_t resolver = word(abstract_meta + kMetaResolver);
  ASSERT_TRUE(x86_is_thunk_addr(resolver));
  EXPECT_EQ(zek_call_cdecl(resolver, nullptr, 0), kBase + kMeta);
  // The creation stub asks the registered vtable hook for the table, so the object's first word
  // must be the vtable given to this class.
  EXPECT_EQ(zek_create_instance(word(bound.meta_slot), 0), kBase + kObject);
  EXPECT_EQ(word(kBase + kObject), bound.vtable);
}

TEST_F(ClassRegistry, PermissiveSlotsReturnZeroPopTheirArgumentsAndAreCounted) {
  uint32_t vt = qvvk_vtable_new("qvTest", 4);
  qvvk_vtable_set(vt, 1, qv_true1, "qvTest", "one", nullptr);
  // Argument counts by slot, with -1 for unknown. A callee-popped call needs the count to leave
  // the stack balanced.
  const int8_t counts[4] = {0, 1, 2, -1};
  fixture::LogCapture log;
  // Slot 1 already has a body and is kept, which leaves 3 of the 4 slots to fill.
  qvvk_vtable_fill_unimplemented(vt, "qvTest", 4, counts);
  EXPECT_TRUE(log.has("qvTest: 1 of 4 vtable slots implemented, 3 left reporting by index")) << log.text();
  qvvk_vtable_permissive(1);
  const uint32_t args[2] = {5, 6};
  // x86_guest_call_args ends the process unless the body popped exactly two arguments.
  EXPECT_EQ(zek_call_this(word(vt + 8), 0x26200000, args, 2), 0u);
  EXPECT_EQ(zek_call_this(word(vt + 8), 0x26200000, args, 2), 0u);
  // The implemented slot still runs its own body and returns 1. It is not counted, so the report
  // shows one slot and two calls.
  EXPECT_EQ(zek_call_this(word(vt + 4), 0x26200000, args, 1), 1u);
  size_t first = log.text().find("PERMISSIVE -- slot 2 (qvTest) ignored, returning 0 and popping 2 argument(s).");
  ASSERT_NE(first, std::string::npos) << log.text();
  // The search resumes just past the first match, so a second message for slot 2 would be found.
  EXPECT_EQ(log.text().find("PERMISSIVE -- slot 2", first + 1), std::string::npos) << "logged once";
  qvvk_vtable_permissive_report();
  EXPECT_TRUE(log.has("slot   2  x2")) << log.text();
  EXPECT_TRUE(log.has("1 distinct slot(s), 2 call(s).")) << log.text();
}

TEST_F(ClassRegistry, UnimplementedSlotsStopTheRunByName) {
  uint32_t vt = qvvk_vtable_new("qvTest", 2);
  const int8_t counts[2] = {-1, 1};
  qvvk_vtable_fill_unimplemented(vt, "qvTest", 2, counts);
  const uint32_t arg = 3;
  // The call runs in a child process that is expected to die, so this test continues. vt + 4 is
  // slot 1, as vtable entries are 4 bytes each.
  EXPECT_DEATH(zek_call_this(word(vt + 4), 0, &arg, 1),
               "qvTest: the engine dispatched vtable SLOT 1, which this host class does not implement");
  qvvk_vtable_permissive(1);
  EXPECT_DEATH(zek_call_this(word(vt), 0, nullptr, 0),
               "slot 0 cannot be ignored even in permissive mode: its argument count is unknown");
}

}  // namespace
