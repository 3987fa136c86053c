// The engine file search-path override after the engine's own routine: against a stand-in
// libQVCore.dll whose setter copies the path into the engine's buffer and whose getter
// answers that buffer, at the offsets the retail module has them.
#include <gtest/gtest.h>

#include <cstring>

#include "guest/engine_test_support.h"
#include "tools/fixture-game/pe_writer.h"
#include "tools/fixture-game/test_support.h"
#include "config/runtime_config.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/engine_glue.h"
#include "guest/guest_heap.h"
#include "guest/modules.h"
#include "guest/overrides.h"
#include "guest/pe_loader.h"
#include "guest/search_path.h"
#include "tarsel/cvar.h"

namespace {

// Builds a small libQVCore.dll image whose three routines are a few bytes of x86 each, maps it,
// and checks the search-path override against it. The suite starts the engine once and binds the
// override; the tests then reach it by dispatching a guest call to the overridden address or by
// calling search_path_configure directly. Both ways end in the guest buffer at kBase + kBuffer,
// which the setter fills and the getter reports. The refusal rows each break one precondition
// inside a death-test child process, so the shared engine and module record stay usable.
constexpr uint32_t kBase = 0x10000000;
constexpr uint32_t kImageSize = 0x34000;
constexpr uint32_t kBuffer = 0x32000;

std::vector<uint8_t> core_image() {
  fixture::PeWriter w(kBase, kImageSize, true);
  w.section(0x1000, kImageSize - 0x1000, kImageSize - 0x1000);
  const uint32_t buf = kBase + kBuffer;
  // The store comes before the zero test, so the terminator is copied too, and the jump of -10
  // bytes lands back on the load. ESI and EDI are overwritten without being saved, which gives the
  // unchanged-registers check further down something to catch.
  w.put_bytes(kSearchPathSetterOffset, {
                                           0x8B, 0x74, 0x24, 0x04,  // mov esi,[esp+4]
                                           0xBF, uint8_t(buf), uint8_t(buf >> 8), uint8_t(buf >> 16),
                                           uint8_t(buf >> 24),  // mov edi,buffer
                                           0x8A, 0x06,          // loop: mov al,[esi]
                                           0x88, 0x07,          // mov [edi],al
                                           0x46, 0x47,          // inc esi; inc edi
                                           0x84, 0xC0,          // test al,al
                                           0x75, 0xF6,          // jnz loop
                                           0xC3,                // ret (cdecl)
                                       });
  // The engine's own routine: mov eax,0x5ea7; ret.
  w.put_bytes(kSearchPathFromRegistry - kSearchPathLinkedBase, {0xB8, 0xA7, 0x5E, 0x00, 0x00, 0xC3});
  w.put_bytes(kSearchPathGetterOffset,
              {0xB8, uint8_t(buf), uint8_t(buf >> 8), uint8_t(buf >> 16), uint8_t(buf >> 24), 0xC3});
  return w.build();
}

class SearchPath : public ::testing::Test {
 protected:
  // The override is resolved last, once the module it names is mapped. The helpers need
  // ASSERT_NO_FATAL_FAILURE because a fatal assertion inside one returns only from that helper,
  // not from here.
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(enginetest::start_engine_with_heap());
    ASSERT_EQ(pe_map_anon_low(0x26000000, 0x100000), 0);
    static PeImage image;
    ASSERT_NO_FATAL_FAILURE(enginetest::map_core_module(core_image(), &image));
    // Only this override: the host's others name modules that are not here.
    x86_register_override("libQVCore.dll", kSearchPathFromRegistry, vd_override_set_search_path_from_registry);
    x86_overrides_resolve();
  }

  // ESP sits 0x1000 bytes below the end of the range mapped at 0x26000000, so pushes land in
  // mapped memory. The distinct register values make any leak from the guest routines visible.
  static X86pCpu caller() {
    X86pCpu cpu;
    x86p_cpu_reset(&cpu);
    cpu.esp = 0x260FF000;
    cpu.eax = 0x11111111;
    cpu.ebx = 0x22222222;
    cpu.esi = 0x33333333;
    return cpu;
  }
};

TEST_F(SearchPath, AGuestCallRunsTheEngineRoutineThenConfigures) {
  ASSERT_EQ(x86_override_is_bound("libQVCore.dll", kSearchPathFromRegistry, vd_override_set_search_path_from_registry),
            1);
  X86pCpu cpu = caller();
  uint32_t sentinel = 0xDEADBEEF;
  // Pushes a return address by hand, as a call would: ESP goes from 0x260FF000 to 0x260FEFFC, and
  // the routine's ret must bring it back.
  cpu.esp -= 4;
  guest_memory_try_write(cpu.esp, &sentinel, 4);
  uint32_t entry_esp = cpu.esp;
  fixture::LogCapture log;
  // The constant is an address at the linked base, so it is turned into an offset and added to
  // where the image is mapped.
  x86_dispatch(&cpu, kBase + (kSearchPathFromRegistry - kSearchPathLinkedBase));
  EXPECT_TRUE(log.has("ENGINE FILES: qvFile search path is C:\\")) << log.text();
  EXPECT_EQ(cpu.eax, 0x5EA7u) << "the engine's own routine ran and its result stands";
  EXPECT_EQ(cpu.esp, entry_esp + 4) << "its stack effect stands too";
}

TEST_F(SearchPath, PointsTheEngineAtTheInstallRootAndLeavesTheCallerAlone) {
  X86pCpu cpu = caller();
  X86pCpu before = cpu;
  fixture::LogCapture log;
  vd::native::search_path_configure(&cpu);
  EXPECT_TRUE(log.has("ENGINE FILES: qvFile search path is C:\\")) << log.text();
  // Four bytes cover the drive letter, colon, backslash and terminator.
  EXPECT_STREQ(static_cast<const char*>(guest_memory_span(kBase + kBuffer, 4)), "C:\\");
  EXPECT_EQ(memcmp(&cpu, &before, sizeof cpu), 0) << "the setter and getter ran on copies";
}

struct Refusal {
  const char* label;
  void (*damage)();
  const char* reason;
};

const Refusal kRefusals[] = {
    {"not_linked", [] { vd::native::modules_clear_for_tests(); }, "libQVCore is not linked"},
    {"moved", [] { enginetest::core_module().linked_base = 0x11000000; }, "libQVCore is not mapped at a valid base"},
    {"unmapped", [] { *enginetest::core_module().base = 0; }, "libQVCore is not mapped at a valid base"},
    {"small_image", [] { enginetest::core_module().image_size = kSearchPathGetterOffset; },
     "the libQVCore file-search entry point is outside the mapped image"},
    {"not_kept",
     [] {
       // The getter now answers one byte past the engine's copy.
       uint32_t shifted = kBase + kBuffer + 1;
       // The getter is mov eax,imm32, so its answer starts one byte in, after the opcode. It
       // becomes 0x10032001, where the string reads as a colon and backslash without the drive
       // letter.
       guest_memory_try_write(kBase + kSearchPathGetterOffset + 1, &shifted, 4);
       // The patch changes code, so the engine is told to drop what it may hold for these bytes;
       // the 8-byte range covers the 6-byte getter.
       vd::native::engine_invalidate_memory(kBase + kSearchPathGetterOffset, 8);
     },
     "qvFile did not retain the virtual install search path"},
};

TEST_F(SearchPath, AnEngineThatCannotBeConfiguredStopsTheRun) {
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.label);
    // The damage is done inside the statement, so it stays in the child and rows do not add up.
    // The expected text is matched as a regular expression, so a new reason containing special
    // characters would need escaping.
    EXPECT_DEATH(
        {
          r.damage();
          X86pCpu cpu = caller();
          vd::native::search_path_configure(&cpu);
        },
        std::string("ENGINE FILES: cannot configure search path: ") + r.reason);
  }
}

}  // namespace
