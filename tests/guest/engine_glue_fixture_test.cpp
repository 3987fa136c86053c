// The engine's start-up self-test on the look-alike installation, in start-up order: the
// engine first (so its remap observer sees every mapping), then the game's images mapped,
// every registered override resolved against them, then the self-test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guest/engine_test_support.h"
#include "tools/fixture-game/test_support.h"
#include "config/runtime_config.h"
#include "cpu/guest_memory.h"
#include "guest/engine_glue.h"
#include "guest/modules.h"
#include "guest/overrides.h"
#include "guest/pe_loader.h"
#include "guest/thunks.h"
#include "tarsel/cvar.h"

namespace {

// Brings up guest memory and the engine, maps an image for each registered module, and checks that
// the self-test passes, leaves the engine in service and gives its page back. The module list ties
// the steps together: registration fills it, the loop records where each image landed, and
// override resolution relies on those records.
TEST(EngineGlueFixture, SelfTestPassesOnTheInstallation) {
  enginetest::configure_small_engine();
  ASSERT_EQ(guest_memory_init(), 0);
  char msg[256] = "";
  ASSERT_EQ(vd::native::engine_init(msg, sizeof msg), 1) << msg;
  EXPECT_EQ(guest_memory_page_state(kEngineReturnPage) & kGuestPageMapped, kGuestPageMapped);
  // The first call mapped kEngineReturnPage, so a second one must fail and put its reason in msg.
  EXPECT_EQ(vd::native::engine_init(msg, sizeof msg), 0) << "the return page is taken now";
  EXPECT_NE(std::string(msg).find("already mapped"), std::string::npos) << msg;

  vd::native::modules_clear_for_tests();
  ASSERT_EQ(vd::native::guest_modules_register(), 0);
  std::vector<PeImage> images;
  for (X86Module* m = x86_modules(); m; m = m->next) {
    PeImage image;
    ASSERT_EQ(pe_map(fixture::game_file(m->name).c_str(), &image), 0) << m->name;
    *m->base = image.base;
    // Overrides are named by linked address, so resolving needs both bases: linked at 0x10000000
    // and mapped at 0x00400000, 0x10000200 becomes 0x00400200.
    m->linked_base = image.linked_base;
    m->image_size = image.image_size;
    images.push_back(image);
  }
  x86_overrides_resolve();
  // Stops here on zero, since index 0 below needs an entry and the self-test needs a resolved
  // override to ask about.
  ASSERT_GT(x86_override_count(), 0) << "the host registers overrides on the game's modules";
  EXPECT_EQ(x86_native_body_at(x86_override_mapped_ep(0)), 1);

  fixture::LogCapture log;
  EXPECT_EQ(vd::native::engine_selftest(), 1) << log.text();
  EXPECT_NE(log.text().find("[ENGINE] selftest passed: a 6-instruction call and a resumed 3-instruction body"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(vd::native::engine_in_service(), 1);
  EXPECT_EQ(guest_memory_page_state(kEngineSelftestPage) & kGuestPageMapped, 0) << "its page is released";
  for (PeImage& image : images) pe_unmap(&image);
}

}  // namespace
