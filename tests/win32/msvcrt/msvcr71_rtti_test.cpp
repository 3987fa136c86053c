// Guest dynamic_cast over a fixture hierarchy laid out in guest memory the way the guest's
// compiler lays it out: D derives from B, which derives virtually from A.
//
// Complete D object at O:  +0 vfptr (D/B)  +4 vbptr  +8 B data  +12 D data
//                          +16 vfptr (A in D)  +20 A data
// The vbtable holds {-4, 12}: A lies 12 bytes after the vbptr.
#include <string>

#include "win32/msvcrt/crt_test_support.h"

using namespace crttest;

namespace {

class CrtRtti : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_heap();
    td_d = type(".?AVD@@");
    td_b = type(".?AVB@@");
    td_a = type(".?AVA@@");
    td_x = type(".?AVUnrelated@@");
    td_a_other_module = type(".?AVA@@");
    uint32_t bca = c.alloc(12);
    put(bca, {base(td_d, 0, -1, 0), base(td_b, 0, -1, 0), base(td_a, 0, 4, 4)});
    chd = c.alloc(16);
    put(chd, {0, 3, 3, bca});
    object = c.alloc(32);
    uint32_t vbtable = c.alloc(8);
    put(vbtable, {0xFFFFFFFCu, 12});
    put(object, {vftable(locator(0, 0)), vbtable, 0xB, 0xD, vftable(locator(16, 0)), 0xA});
  }

  uint32_t type(const std::string& name) {
    uint32_t t = c.alloc(static_cast<uint32_t>(8 + name.size() + 1));
    memcpy(g_guest_memory_base + t + 8, name.c_str(), name.size() + 1);
    return t;
  }
  uint32_t base(uint32_t td, uint32_t mdisp, int32_t pdisp, uint32_t vdisp) {
    uint32_t b = c.alloc(24);
    put(b, {td, 0, mdisp, static_cast<uint32_t>(pdisp), vdisp, 0});
    return b;
  }
  uint32_t locator(uint32_t offset, uint32_t cd_offset) {
    uint32_t l = c.alloc(20);
    put(l, {0, offset, cd_offset, td_d, chd});
    return l;
  }
  uint32_t vftable(uint32_t col) {
    uint32_t v = c.alloc(16);
    put(v, {col, 0x401000});
    return v + 4;
  }
  static void put(uint32_t a, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
      GuestCall::put32(a, w);
      a += 4;
    }
  }
  uint32_t cast(uint32_t obj, uint32_t target, uint32_t is_reference = 0) {
    c.call(imp_MSVCR71___RTDynamicCast, {obj, 0, td_a, target, is_reference});
    EXPECT_EQ(c.esp_delta(), 4u);
    return c.eax();
  }

  GuestCall c;
  uint32_t td_d = 0, td_b = 0, td_a = 0, td_x = 0, td_a_other_module = 0, chd = 0, object = 0;
};

TEST_F(CrtRtti, CastsFindTheSubObjectOfTheCompleteType) {
  struct Case {
    const char* what;
    uint32_t from_offset;
    uint32_t* target;
    int64_t want_offset;  // -1: null
  };
  const Case cases[] = {
      {"D* to its own type", 0, &td_d, 0},
      {"D* to B (first base)", 0, &td_b, 0},
      {"D* to the virtual base A", 0, &td_a, 16},
      {"A* inside D back to D", 16, &td_d, 0},
      {"A* inside D to A", 16, &td_a, 16},
      {"same name in another module", 0, &td_a_other_module, 16},
      {"unrelated type", 0, &td_x, -1},
  };
  for (const Case& k : cases) {
    uint32_t got = cast(object + k.from_offset, *k.target);
    EXPECT_EQ(got, k.want_offset < 0 ? 0u : object + static_cast<uint32_t>(k.want_offset)) << k.what;
  }
}

TEST_F(CrtRtti, ANullObjectAnswersNullWithoutReadingAnything) { EXPECT_EQ(cast(0, td_d), 0u); }

TEST_F(CrtRtti, AConstructorDisplacementMovesTheCompleteObject) {
  // An A sub-object under construction: the word before its vfptr says the complete object
  // lies 8 bytes further down than the locator's offset alone gives.
  uint32_t p = c.alloc(64) + 16;
  put(p + 12, {0xFFFFFFF8u, vftable(locator(16, 4))});
  EXPECT_EQ(cast(p + 16, td_d), p - 8);
}

TEST_F(CrtRtti, AFailedReferenceCastAndAMissingLocatorStopTheRun) {
  EXPECT_DEATH(cast(object, td_x, 1), "REFERENCE cast to \\.\\?AVUnrelated@@, which must throw std::bad_cast");
  uint32_t bare = c.alloc(16);
  put(bare, {vftable(0)});
  EXPECT_DEATH(cast(bare, td_d), "has no complete-object locator");
}

}  // namespace
