// Guest COM objects and the dispatcher: the vtable path end to end, the frame each method
// pops, the stops for a broken call, reference counting with owners, permissive mode and
// its listing, and the two guards on what the game hands over (a released object, a guest
// pointer that is not mapped).
#include "guest/engine_glue.h"
#include "tests/d3d8/d3d8_test_support.h"

using namespace d3d8test;

namespace {

class D3d8Com : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    reset_d3d8();
  }
  fixture::LogCapture log_;
};

int g_calls = 0;
void returns_never(D3D8Object*, X86pCpu*) {}
void returns_twice(D3D8Object*, X86pCpu* cpu) {
  d3d8_ret(cpu, 0);
  d3d8_ret(cpu, 0);
}
void reads_ctx(D3D8Object* self, X86pCpu* cpu) {
  ++g_calls;
  d3d8_ret(cpu, *static_cast<uint32_t*>(d3d8_object_ctx(self)));
}
void writes_identifier(D3D8Object*, X86pCpu* cpu) {
  d3d8_guest_ptr(d3d8_arg(cpu, 2), 1068, kD3d8Write, "identifier");
  d3d8_ret(cpu, 0);
}

// Runs a statement that stops the run with its log on stderr, where the death test reads it.
void unlogged(void (*run)()) {
  tarsel::set_sink(nullptr);
  run();
}

// An IDirect3D8 table whose only entry is `fn` in `slot`.
void install_one(int slot, D3D8MethodFn fn) {
  D3D8MethodFn t[16] = {};
  t[slot] = fn;
  d3d8_iface_implement(kIfaceDirect3D8, t, 16);
}

}  // namespace

TEST_F(D3d8Com, SelfTestPassesThroughTheGuestVtable) {
  EXPECT_EQ(d3d8_com_selftest(), 0) << log_.text();
  EXPECT_TRUE(log_.has("d3d8: self-test passed (0 failures)")) << log_.text();
}

TEST_F(D3d8Com, EveryMethodPopsEightPlusFourPerArgumentInPermissiveMode) {
  d3d8_permissive(1);
  for (int id = 0; id < kD3d8InterfaceCount; ++id) {
    D3D8Object* obj = d3d8_object_new(id, nullptr);
    const MethodAbi* abi = d3d8_iface_abi(id);
    for (int slot = 0; slot < d3d8_iface_method_count(id); ++slot) {
      std::vector<uint32_t> args(size_t(abi[slot].args), 0);
      EXPECT_EQ(vd::d3d8::d3d8_selftest_call(d3d8_object_guest(obj), slot, args.data(), int(args.size())), 0u);
      EXPECT_EQ(vd::d3d8::d3d8_selftest_last_pop(), 8u + 4u * uint32_t(abi[slot].args))
          << d3d8_iface_name(id) << "::" << abi[slot].name;
    }
  }
}

TEST_F(D3d8Com, TheInterfacesHaveTheirMethodCountsAndTheAbiTablesAreInOrder) {
  const int counts[kD3d8InterfaceCount] = {16, 97, 14, 19, 19, 19, 14, 14, 11, 11, 5};
  for (int id = 0; id < kD3d8InterfaceCount; ++id) EXPECT_EQ(d3d8_iface_method_count(id), counts[id]);
  EXPECT_STREQ(d3d8_iface_abi(kIfaceDevice)[36].name, "Clear");
  EXPECT_EQ(d3d8_iface_abi(kIfaceDevice)[36].args, 6);
  EXPECT_STREQ(d3d8_iface_abi(kIfaceCubeTexture)[16].name, "LockRect");
  EXPECT_EQ(d3d8_iface_abi(kIfaceCubeTexture)[16].args, 5);

  const int good[3] = {0, 1, 2}, bad[3] = {0, 2, 2};
  const int* slots[2] = {good, bad};
  const char* names[2] = {"IGood", "IBad"};
  const int n[2] = {3, 3};
  EXPECT_EQ(d3d8_abi_order_faults(names, slots, n, 2), 1);
  EXPECT_TRUE(log_.has("d3d8: IBad entry 1 declares slot 2")) << log_.text();
}

TEST_F(D3d8Com, ImplementationTablesReportTheirCount) {
  d3d8_device_install();
  EXPECT_TRUE(log_.has("d3d8: IDirect3DDevice8            60 of  97 methods implemented")) << log_.text();
}

TEST_F(D3d8Com, BrokenCallsStopTheRunNamingTheFault) {
  struct Case {
    const char* what;
    void (*run)();
    const char* message;
  };
  static const Case kCases[] = {
      {"unimplemented", [] { call(d3d8_object_new(kIfaceDirect3D8, nullptr), 7, {1, 2, 3}); },
       "which this host D3D8 does not implement"},
      {"never returns",
       [] {
         install_one(6, returns_never);
         call(d3d8_object_new(kIfaceDirect3D8, nullptr), 6, {0});
       },
       "short by this method's frame"},
      {"returns twice",
       [] {
         install_one(6, returns_twice);
         call(d3d8_object_new(kIfaceDirect3D8, nullptr), 6, {0});
       },
       "over-popped"},
      {"wrong vtable",
       [] {
         D3D8Object* surface = d3d8_object_new(kIfaceSurface, nullptr);
         put32(d3d8_object_guest(surface), d3d8_iface_vtable(kIfaceTexture));
         call(surface, 8, {0});
       },
       "The vtable and the object disagree"},
      {"argument past the count",
       [] {
         install_one(6, [](D3D8Object*, X86pCpu* cpu) { d3d8_ret(cpu, d3d8_arg(cpu, 1)); });
         call(d3d8_object_new(kIfaceDirect3D8, nullptr), 6, {0});
       },
       "takes 1 argument\\(s\\); asked for #1"},
      {"d3d8_ret outside a method", [] { X86pCpu cpu{}; d3d8_ret(&cpu, 0); }, "d3d8_ret outside a dispatched method"},
  };
  for (const Case& c : kCases) EXPECT_DEATH(unlogged(c.run), c.message) << c.what;
}

TEST_F(D3d8Com, AThisThatIsNoHostObjectStops) {
  D3D8Object* real = d3d8_object_new(kIfaceDirect3D8, nullptr);
  d3d8_object_new(kIfaceDirect3D8, nullptr);
  const uint32_t vtable = d3d8_iface_vtable(kIfaceDirect3D8);
  struct Case {
    const char* what;
    uint32_t magic, index;
  };
  const Case cases[] = {
      {"no magic", 0x12345678, 0},
      {"index at the object count", kD3d8ObjectMagic, uint32_t(d3d8_object_count())},
      {"index of another object", kD3d8ObjectMagic, 1},
  };
  for (const Case& c : cases) {
    const uint32_t fake = scratch(12);
    put32(fake, vtable);
    put32(fake + 4, c.magic);
    put32(fake + 8, c.index);
    EXPECT_EQ(d3d8_object_from_guest(fake), nullptr) << c.what;
    EXPECT_DEATH((tarsel::set_sink(nullptr), call(fake, 4)), "which is not an object this host created") << c.what;
  }
  EXPECT_EQ(d3d8_object_from_guest(d3d8_object_guest(real)), real);
}

// A lookup answered once must not be answered again from what it saw: between two lookups of
// the same object the page under it loses its read access, is released and mapped again
// empty, or the guest overwrites the object's words.
TEST_F(D3d8Com, ALookupSeesEveryChangeOfTheObjectsPageAndWords) {
  D3D8Object* obj = d3d8_object_new(kIfaceVertexBuffer, nullptr);
  const uint32_t guest = d3d8_object_guest(obj);
  const uint32_t page = guest & ~(kGuestPageSize - 1);
  const int prot = guest_memory_page_state(page) & 7;
  d3d8_object_new(kIfaceVertexBuffer, nullptr);
  std::vector<uint8_t> saved(kGuestPageSize);
  memcpy(saved.data(), at(page), kGuestPageSize);
  auto restore_words = [](uint32_t g, uint32_t p, int, const uint8_t* bytes) { memcpy(at(g), bytes + (g - p), 12); };
  struct Case {
    const char* what;
    void (*change)(uint32_t guest, uint32_t page, int prot);
    void (*undo)(uint32_t guest, uint32_t page, int prot, const uint8_t* saved);
  };
  const Case cases[] = {
      {"the page made unreadable", [](uint32_t, uint32_t p, int) { ASSERT_EQ(guest_memory_protect(p, kGuestPageSize, 0), 0); },
       [](uint32_t, uint32_t p, int pr, const uint8_t*) { ASSERT_EQ(guest_memory_protect(p, kGuestPageSize, pr), 0); }},
      {"the page released and mapped again empty",
       [](uint32_t, uint32_t p, int pr) {
         ASSERT_EQ(guest_memory_release(p, kGuestPageSize), 0);
         ASSERT_EQ(guest_memory_map_fixed(p, kGuestPageSize, pr), 0);
       },
       [](uint32_t, uint32_t p, int, const uint8_t* bytes) { memcpy(at(p), bytes, kGuestPageSize); }},
      {"the magic overwritten", [](uint32_t g, uint32_t, int) { put32(g + 4, 0); }, restore_words},
      {"the index moved to the next object's", [](uint32_t g, uint32_t, int) { put32(g + 8, get32(g + 8) + 1); },
       restore_words},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(d3d8_object_from_guest(guest), obj) << c.what;
    c.change(guest, page, prot);
    EXPECT_EQ(d3d8_object_from_guest(guest), nullptr) << c.what;
    c.undo(guest, page, prot, saved.data());
    EXPECT_EQ(d3d8_object_from_guest(guest), obj) << c.what << ", undone";
  }
}

TEST_F(D3d8Com, ALookupAfterTheObjectsAreFreedFindsNothing) {
  D3D8Object* obj = d3d8_object_new(kIfaceVertexBuffer, nullptr);
  const uint32_t guest = d3d8_object_guest(obj);
  ASSERT_EQ(d3d8_object_from_guest(guest), obj);
  // The guest words still say "object 0"; the host object behind them is gone.
  vd::d3d8::d3d8_com_reset_for_tests();
  EXPECT_EQ(d3d8_object_from_guest(guest), nullptr);
}

TEST_F(D3d8Com, OverReleaseAndAddRefAfterReleaseOnlyLog) {
  D3D8Object* obj = d3d8_object_new(kIfaceTexture, nullptr);
  EXPECT_EQ(d3d8_object_release(obj), 0);
  EXPECT_EQ(d3d8_object_release(obj), 0);
  EXPECT_EQ(d3d8_object_release(obj), 0);
  EXPECT_EQ(log_.text().find("whose count is already 0") != std::string::npos, true);
  EXPECT_EQ(d3d8_object_addref(obj), 1);
  EXPECT_TRUE(log_.has("d3d8: AddRef on a IDirect3DTexture8 that was already released to zero.")) << log_.text();
  EXPECT_EQ(d3d8_object_from_guest(d3d8_object_guest(obj)), obj) << "a released object is still found";
}

TEST_F(D3d8Com, AnOwnedObjectCountsOnItsContainer) {
  D3D8Object* texture = d3d8_object_new(kIfaceTexture, nullptr);
  D3D8Object* surface = d3d8_object_new(kIfaceSurface, nullptr);
  d3d8_object_set_owner(surface, texture);
  EXPECT_EQ(d3d8_object_addref(surface), 2);
  EXPECT_EQ(d3d8_object_refs(texture), 2);
  EXPECT_EQ(d3d8_object_refs(surface), 2);
  EXPECT_EQ(d3d8_object_release(surface), 1);
  EXPECT_EQ(d3d8_object_refs(texture), 1);
  d3d8_object_set_owner(texture, texture);
  EXPECT_EQ(d3d8_object_owner(texture), nullptr);
  EXPECT_TRUE(log_.has("was made its own container")) << log_.text();
}

TEST_F(D3d8Com, TheListGrowsWithoutMovingIndexes) {
  std::vector<D3D8Object*> objs;
  for (int i = 0; i < 32; ++i) objs.push_back(d3d8_object_new(kIfaceVertexBuffer, nullptr));
  EXPECT_EQ(d3d8_object_capacity(), 32);
  objs.push_back(d3d8_object_new(kIfaceVertexBuffer, nullptr));
  EXPECT_EQ(d3d8_object_capacity(), 64);
  for (size_t i = 0; i < objs.size(); ++i) {
    EXPECT_EQ(get32(d3d8_object_guest(objs[i]) + 8), uint32_t(i));
    EXPECT_EQ(get32(d3d8_object_guest(objs[i]) + 4), kD3d8ObjectMagic);
    EXPECT_EQ(d3d8_object_from_guest(d3d8_object_guest(objs[i])), objs[i]);
  }
}

TEST_F(D3d8Com, PermissiveModeLogsTheFirstCallAndListsTheTotal) {
  d3d8_permissive(1);
  D3D8Object* obj = d3d8_object_new(kIfaceDevice, nullptr);
  EXPECT_EQ(call(obj, 39, {0x11, 0x22}), 0u);  // MultiplyTransform
  EXPECT_EQ(call(obj, 39, {0x33, 0x44}), 0u);
  EXPECT_EQ(call(obj, 39, {0x55, 0x66}), 0u);
  EXPECT_EQ(log_.text().find("PERMISSIVE -- IDirect3DDevice8::MultiplyTransform (slot 39) ignored, returning 0."),
            log_.text().rfind("PERMISSIVE -- IDirect3DDevice8::MultiplyTransform"));
  EXPECT_TRUE(log_.has("arguments as pushed:")) << log_.text();
  EXPECT_TRUE(log_.has("[0]=0x00000011")) << log_.text();
  EXPECT_TRUE(log_.has("[1]=0x00000022")) << log_.text();
  EXPECT_FALSE(log_.has("0x00000033"));
  d3d8_permissive_report();
  EXPECT_TRUE(log_.has("IDirect3DDevice8           MultiplyTransform            x3")) << log_.text();
  EXPECT_TRUE(log_.has("1 distinct method(s), 3 call(s).")) << log_.text();
}

TEST_F(D3d8Com, CurrentMethodNamesTheRunningMethod) {
  EXPECT_STREQ(d3d8_current_method(), "(no D3D8 method is executing)");
  static std::string seen;
  install_one(6, [](D3D8Object*, X86pCpu* cpu) {
    seen = d3d8_current_method();
    d3d8_ret(cpu, 0);
  });
  call(d3d8_object_new(kIfaceDirect3D8, nullptr), 6, {0});
  EXPECT_EQ(seen, "IDirect3D8::GetAdapterModeCount (slot 6)");
  EXPECT_STREQ(d3d8_current_method(), "(no D3D8 method is executing)");
}

TEST_F(D3d8Com, AMethodOnAnObjectWhoseDestructorRanIsRefusedOnce) {
  static uint32_t* ctx = nullptr;
  ctx = new uint32_t(7);
  install_one(6, reads_ctx);
  D3D8Object* obj = d3d8_object_new(kIfaceDirect3D8, ctx);
  d3d8_object_set_destructor(obj, [](D3D8Object* self) {
    delete static_cast<uint32_t*>(self->ctx);
    self->ctx = nullptr;
  });
  g_calls = 0;
  EXPECT_EQ(call(obj, 6, {0}), 7u);
  EXPECT_EQ(d3d8_object_release(obj), 0);
  EXPECT_EQ(call(obj, 6, {0}), kD3dErrInvalidCall);
  EXPECT_EQ(call(obj, 6, {0}), kD3dErrInvalidCall);
  EXPECT_EQ(vd::d3d8::d3d8_selftest_last_pop(), 12u);
  EXPECT_EQ(g_calls, 1) << "the implementation ran after the destructor";
  EXPECT_EQ(log_.count("already released to zero; refusing"), 1) << log_.text();
}

TEST_F(D3d8Com, AGuestPointerThatIsNotMappedStopsNamingTheMethod) {
  install_one(5, writes_identifier);
  D3D8Object* obj = d3d8_object_new(kIfaceDirect3D8, nullptr);
  uint32_t unmapped = 0x7F000000;
  ASSERT_FALSE(guest_memory_is_readable(unmapped, 1));
  EXPECT_DEATH((tarsel::set_sink(nullptr), call(obj, 5, {0, 0, unmapped})), "IDirect3D8::GetAdapterIdentifier \\(slot 5\\) \\(identifier\\): guest "
                                               "pointer 0x7f000000");
  // A mapped block that ends too early is as bad as one that is not there.
  const uint32_t end = kGuestHeapBase + 0x01000000;
  ASSERT_FALSE(guest_memory_is_writable(end, 1));
  EXPECT_DEATH((tarsel::set_sink(nullptr), call(obj, 5, {0, 0, end - 16})), "not mapped writable");
  EXPECT_EQ(d3d8_guest_ptr(0, 4, kD3d8Write, "matrix"), nullptr);
  EXPECT_TRUE(log_.has("d3d8: (no D3D8 method is executing) was given a NULL matrix")) << log_.text();
}

TEST_F(D3d8Com, TheObjectReportCountsRootsAndOwnedSubresources) {
  d3d8_object_report();
  EXPECT_TRUE(log_.has("d3d8: no COM object was ever created.")) << log_.text();
  D3D8Object* texture = d3d8_object_new(kIfaceTexture, nullptr);
  D3D8Object* surface = d3d8_object_new(kIfaceSurface, nullptr);
  d3d8_object_set_owner(surface, texture);
  D3D8Object* gone = d3d8_object_new(kIfaceVertexBuffer, nullptr);
  d3d8_object_release(gone);
  d3d8_object_report();
  EXPECT_TRUE(log_.has("d3d8: 2 COM object(s) -- 1 still referenced, 1 released to zero")) << log_.text();
  EXPECT_TRUE(log_.has("and 1 container-owned subresource(s)")) << log_.text();
  char line[128];
  snprintf(line, sizeof line, "IDirect3DTexture8          0x%08x  1 reference(s)", d3d8_object_guest(texture));
  EXPECT_TRUE(log_.has(line)) << log_.text();
}

TEST_F(D3d8Com, ANestedVtableCallLeavesTheOuterFrameIntact) {
  static uint32_t inner_object = 0;
  install_one(6, [](D3D8Object*, X86pCpu* cpu) {
    const uint32_t before = d3d8_arg(cpu, 0);
    const uint32_t inner = call(inner_object, 8, {0, 0});  // permissive: answers 0
    d3d8_ret(cpu, inner == 0 && d3d8_arg(cpu, 0) == before ? before : 0xBAD);
  });
  d3d8_permissive(1);
  inner_object = d3d8_object_guest(d3d8_object_new(kIfaceDirect3D8, nullptr));
  EXPECT_EQ(call(d3d8_object_new(kIfaceDirect3D8, nullptr), 6, {0x1234}), 0x1234u);
  EXPECT_EQ(vd::d3d8::d3d8_selftest_last_pop(), 12u);
  EXPECT_STREQ(d3d8_current_method(), "(no D3D8 method is executing)");
}

// A call's this and arguments are read together only where they lie in one readable page: a
// method that reads only its first argument runs when the rest of its frame runs into an
// unmapped page, and a stack page made unreadable after a call stops the next call as a guest
// fault instead of being read from what the first call saw.
TEST_F(D3d8Com, TheWordsOfACallAreReadOnlyWhereTheStackIsReadable) {
  constexpr uint32_t kPage = 0x30000000;
  constexpr int kGetAdapterIdentifier = 5;  // three arguments
  ASSERT_EQ(guest_memory_map_fixed(kPage, kGuestPageSize, kGuestProtRead | kGuestProtWrite), 0);
  ASSERT_FALSE(guest_memory_is_readable(kPage + kGuestPageSize, 4));
  install_one(kGetAdapterIdentifier, [](D3D8Object*, X86pCpu* cpu) { d3d8_ret(cpu, d3d8_arg(cpu, 0)); });
  const uint32_t object = d3d8_object_guest(d3d8_object_new(kIfaceDirect3D8, nullptr));
  const uint32_t target = get32(get32(object) + 4u * kGetAdapterIdentifier);
  // The return address, this and the first argument; the frame's other words lie past the page.
  auto run = [&](uint32_t esp, uint32_t first) {
    if (guest_memory_is_writable(esp, 12)) {
      put32(esp, 0xD3D80000u);
      put32(esp + 4, object);
      put32(esp + 8, first);
    }
    X86pCpu cpu;
    x86p_cpu_reset(&cpu);
    cpu.esp = esp;
    x86_dispatch(&cpu, target);
    EXPECT_EQ(cpu.esp, esp + 20);
    return cpu.eax;
  };
  EXPECT_EQ(run(kPage + kGuestPageSize - 12, 0x1111), 0x1111u);
  EXPECT_EQ(run(kPage + 0x800, 0x2222), 0x2222u);
  ASSERT_EQ(guest_memory_protect(kPage, kGuestPageSize, 0), 0);
  // The frame of the last call is still there, unreadable.
  EXPECT_DEATH((tarsel::set_sink(nullptr), run(kPage + 0x800, 0)), "guest stack");
  ASSERT_EQ(guest_memory_protect(kPage, kGuestPageSize, kGuestProtRead | kGuestProtWrite), 0);
  EXPECT_EQ(run(kPage + 0x800, 0x4444), 0x4444u);
  ASSERT_EQ(guest_memory_release(kPage, kGuestPageSize), 0);
}

// Every word of a frame reaches the body wherever the frame lies in its page: well inside it,
// just where the words read in one block still fit, and so near its end (the next page is not
// mapped) that only the frame's own words may be read.
TEST_F(D3d8Com, EveryArgumentReachesTheBodyWhereverTheFrameLiesInItsPage) {
  constexpr uint32_t kPage = 0x30000000;
  constexpr int kCreateDevice = 15;  // six arguments
  ASSERT_EQ(guest_memory_map_fixed(kPage, kGuestPageSize, kGuestProtRead | kGuestProtWrite), 0);
  ASSERT_FALSE(guest_memory_is_readable(kPage + kGuestPageSize, 4));
  install_one(kCreateDevice, [](D3D8Object*, X86pCpu* cpu) {
    uint32_t mix = 0;
    for (int n = 0; n < 6; ++n) mix = mix * 31 + d3d8_arg(cpu, n);
    d3d8_ret(cpu, mix);
  });
  const uint32_t object = d3d8_object_guest(d3d8_object_new(kIfaceDirect3D8, nullptr));
  const uint32_t target = get32(get32(object) + 4u * kCreateDevice);
  const uint32_t end = kPage + kGuestPageSize;
  for (uint32_t esp : {kPage + 0x800, end - 68, end - 64, end - 36, end - 32}) {
    put32(esp, 0xD3D80000u);
    put32(esp + 4, object);
    uint32_t mix = 0;
    for (uint32_t n = 0; n < 6; ++n) {
      const uint32_t word = 0x1000u * (n + 1) + (esp & 0xFFF);
      put32(esp + 8 + 4 * n, word);
      mix = mix * 31 + word;
    }
    X86pCpu cpu;
    x86p_cpu_reset(&cpu);
    cpu.esp = esp;
    x86_dispatch(&cpu, target);
    EXPECT_EQ(cpu.eax, mix) << "frame at the page's end - " << end - esp;
    EXPECT_EQ(cpu.esp, esp + 32);
  }
  ASSERT_EQ(guest_memory_release(kPage, kGuestPageSize), 0);
}

// A guest pointer found readable once is not taken as readable again after its page changed:
// a read from a page made unreadable, or released and mapped again without read access, after
// a read that passed stops the run.
TEST_F(D3d8Com, AGuestPointerIsTestedAgainAfterItsPageChanges) {
  constexpr uint32_t kPage = 0x30000000;
  struct Case {
    const char* what;
    void (*change)();
  };
  const Case cases[] = {
      {"made unreadable", [] { ASSERT_EQ(guest_memory_protect(kPage, kGuestPageSize, 0), 0); }},
      {"released and mapped again write-only",
       [] {
         ASSERT_EQ(guest_memory_release(kPage, kGuestPageSize), 0);
         ASSERT_EQ(guest_memory_map_fixed(kPage, kGuestPageSize, kGuestProtWrite), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(guest_memory_map_fixed(kPage, kGuestPageSize, kGuestProtRead | kGuestProtWrite), 0);
    EXPECT_EQ(d3d8_guest_ptr(kPage + 64, 64, kD3d8Read, "matrix"), at(kPage + 64));
    EXPECT_EQ(d3d8_guest_ptr(kPage + 128, 64, kD3d8Read, "matrix"), at(kPage + 128));
    c.change();
    EXPECT_DEATH((tarsel::set_sink(nullptr), d3d8_guest_ptr(kPage + 192, 64, kD3d8Read, "matrix")), "matrix");
    ASSERT_EQ(guest_memory_release(kPage, kGuestPageSize), 0);
  }
}

// The dispatcher remembers the object behind the last this of each interface, and still
// sees its words change: a call after the guest overwrote them stops the run, and one after
// they were put back reaches the object again.
TEST_F(D3d8Com, AThisWhoseWordsChangedAfterACallStops) {
  static uint32_t value = 0x5150;
  install_one(6, reads_ctx);
  D3D8Object* obj = d3d8_object_new(kIfaceDirect3D8, &value);
  d3d8_object_new(kIfaceDirect3D8, &value);
  const uint32_t guest = d3d8_object_guest(obj);
  struct Case {
    const char* what;
    uint32_t word_at, value;
  };
  const Case cases[] = {
      {"the magic overwritten", 4, 0},
      {"the index moved to the next object's", 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(call(obj, 6, {0}), value);
    const uint32_t saved = get32(guest + c.word_at);
    put32(guest + c.word_at, c.value);
    EXPECT_DEATH((tarsel::set_sink(nullptr), call(obj, 6, {0})), "which is not an object this host created");
    put32(guest + c.word_at, saved);
    EXPECT_EQ(call(obj, 6, {0}), value);
  }
}
