// Module registry: list order, case-insensitive names, address look-ups over the mapped
// look-alike installation (relocated modules included), the command line and the memo.
#include "guest/modules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/fixture-game/test_support.h"
#include "cpu/guest_memory.h"
#include "guest/pe_loader.h"

namespace {

// Maps every registered module from the fixture installation in list order, as start-up
// does, and unmaps them again at the end.
class Modules : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(guest_memory_init(), 0);
    vd::native::modules_clear_for_tests();
    ASSERT_EQ(vd::native::guest_modules_register(), 0);
  }
  static void TearDownTestSuite() { vd::native::modules_clear_for_tests(); }

  void map_all() {
    for (X86Module* m = x86_modules(); m; m = m->next) {
      PeImage image;
      ASSERT_EQ(pe_map(fixture::game_file(m->name).c_str(), &image), 0) << m->name;
      *m->base = image.base;
      m->linked_base = image.linked_base;
      m->image_size = image.image_size;
      images_.push_back(image);
    }
  }
  void TearDown() override {
    for (PeImage& image : images_) pe_unmap(&image);
    for (X86Module* m = x86_modules(); m; m = m->next) {
      *m->base = 0;
      m->image_size = 0;
    }
  }
  X86Module* find(const char* name) {
    for (X86Module* m = x86_modules(); m; m = m->next) {
      if (std::string(m->name) == name) return m;
    }
    return nullptr;
  }
  std::vector<PeImage> images_;
};

TEST_F(Modules, ListRunsInReverseRegistrationOrder) {
  std::vector<std::string> names;
  for (X86Module* m = x86_modules(); m; m = m->next) names.push_back(m->name);
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(names.front(), "Vordo.exe");
  EXPECT_EQ(names[1], "symrd80.dll");
  EXPECT_EQ(names.back(), "libQVDisplay.dll");
  // Unmapped modules answer no base and hold no address.
  EXPECT_EQ(x86_module_base("Vordo.exe"), 0u);
  EXPECT_EQ(x86_module_for(0x401000), nullptr);
}

TEST_F(Modules, NamesMatchWithoutCaseAndBasesFollowTheMapping) {
  map_all();
  EXPECT_EQ(x86_module_base("Vordo.exe"), 0x400000u);
  EXPECT_EQ(x86_module_base("VORDO.EXE"), 0x400000u);
  EXPECT_EQ(x86_module_base("libqvcore.DLL"), *find("libQVCore.dll")->base);
  EXPECT_EQ(x86_module_base("symrd80.dll"), 0x10000000u);
  EXPECT_EQ(x86_module_base("KERNEL32.dll"), 0u);
  EXPECT_EQ(x86_module_base(nullptr), 0u);
  // The base words are the per-module variables host code reads directly.
  EXPECT_EQ(vd::native::g_guest_module_base[19], 0x400000u);
  EXPECT_EQ(vd::native::g_guest_module_base[1], x86_module_base("libQVCore.dll"));
}

TEST_F(Modules, AddressLookupsTranslateToLinkedSpace) {
  map_all();
  X86Module* gfx = find("libQVGfx.dll");
  ASSERT_NE(*gfx->base, gfx->linked_base) << "libQVGfx.dll is one of the relocated modules";
  // The frame-counter word the renderer knows at linked 0x101895B0.
  uint32_t address = *gfx->base + (0x101895B0 - gfx->linked_base);
  EXPECT_EQ(x86_module_for(address), gfx);
  const char* name = nullptr;
  uint32_t linked = 0;
  EXPECT_EQ(x86_guest_addr_of(address, &name, &linked), gfx);
  EXPECT_STREQ(name, "libQVGfx.dll");
  EXPECT_EQ(linked, 0x101895B0u);
  // Range ends are exclusive.
  EXPECT_EQ(x86_module_for(*gfx->base + gfx->image_size - 1), gfx);
  EXPECT_NE(x86_module_for(*gfx->base + gfx->image_size), gfx);
  // An address in no module comes back unchanged.
  EXPECT_EQ(x86_guest_addr_of(0x7000000, &name, &linked), nullptr);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(linked, 0x7000000u);
  EXPECT_EQ(x86_module_for(0x7000000), nullptr);
}

TEST_F(Modules, ExportNamesAtAndBelowAnAddress) {
  map_all();
  uint32_t base = x86_module_base("libQVSg.dll");
  uint32_t ping = base + pe_export_rva(base, "libQVSg_ping");
  ASSERT_NE(ping, base);
  EXPECT_STREQ(x86_native_name_at(ping), "libQVSg_ping");
  EXPECT_EQ(x86_native_name_at(ping + 1), nullptr);
  const char* name = nullptr;
  EXPECT_EQ(x86_native_entry_containing(ping + 3, &name), ping);
  EXPECT_STREQ(name, "libQVSg_ping");
  // Below every export of the module: nothing.
  EXPECT_EQ(x86_native_entry_containing(base + 0x10, &name), 0u);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(x86_native_entry_containing(0x7000000, &name), 0u);
  EXPECT_EQ(x86_native_name_at(0x7000000), nullptr);
}

TEST_F(Modules, MappedModuleWithoutASizeIsAHostDefect) {
  map_all();
  X86Module* sx = find("sx.dll");
  EXPECT_DEATH(
      {
        sx->image_size = 0;
        x86_module_for(0x7000000);
      },
      "x86_module_for: sx.dll has a base but no size");
}

TEST_F(Modules, CommandLineIsTheQuotedExecutableName) {
  const char* line = vd::native::guest_command_line();
  EXPECT_STREQ(line, "\"Vordo.exe\"");
  EXPECT_EQ(std::string(line).size(), 11u);
  EXPECT_EQ(vd::native::guest_command_line(), line);
}

TEST_F(Modules, NameMemoKeysOnPointerIdentity) {
  static vd::native::ModuleNameMemo memo{};
  X86Module* core = find("libQVCore.dll");
  X86Module* sx = find("sx.dll");
  static const char name_a[] = "libQVCore.dll";
  static const char name_b[] = "libQVCore.dll";  // same text, another pointer
  EXPECT_EQ(vd::native::module_name_memo_get(&memo, name_a), nullptr);
  vd::native::module_name_memo_put(&memo, name_a, core);
  EXPECT_EQ(vd::native::module_name_memo_get(&memo, name_a), core);
  EXPECT_EQ(vd::native::module_name_memo_get(&memo, name_b), nullptr);
  vd::native::module_name_memo_put(&memo, name_a, sx);  // the same key is updated in place
  EXPECT_EQ(vd::native::module_name_memo_get(&memo, name_a), sx);

  // A full memo stores nothing more and still answers what it holds.
  static vd::native::ModuleNameMemo full{};
  static char keys[257];
  for (int i = 0; i < 256; ++i) vd::native::module_name_memo_put(&full, &keys[i], core);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(vd::native::module_name_memo_get(&full, &keys[i]), core);
  vd::native::module_name_memo_put(&full, &keys[256], sx);
  EXPECT_EQ(vd::native::module_name_memo_get(&full, &keys[256]), nullptr);
}

}  // namespace
