// Guest dynamic_cast: __RTDynamicCast walks the run-time type records the guest's compiler
// placed in the game's images, in guest memory.
//
// The pointer the caller passes addresses the sub-object whose vftable pointer the cast
// goes through (VfDelta is that pointer's distance from the static-type object, which only
// matters for ambiguity, not examined here). The complete object is that address minus the
// locator's offset; while a constructor runs (a non-zero constructor displacement offset)
// the word at the address minus that offset is the extra displacement to add.
#include <cstring>
#include <string>

#include "cpu/cpu.h"
#include "win32/msvcrt/msvcr71.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace {

unsigned long g_matched = 0, g_null = 0;

// Record offsets.
constexpr uint32_t kColOffset = 4, kColCdOffset = 8, kColHierarchy = 16;
constexpr uint32_t kChdBaseCount = 8, kChdBaseArray = 12;
constexpr uint32_t kBcdType = 0, kBcdMdisp = 8, kBcdPdisp = 12, kBcdVdisp = 16;
constexpr uint32_t kTdName = 8;
// A decorated name longer than this is not one.
constexpr size_t kTypeNameMax = 4096;

const char* what = "__RTDynamicCast";

std::string type_name(uint32_t td) { return win_string(td + kTdName, what, kTypeNameMax); }

bool type_matches(uint32_t td, uint32_t target, const std::string& target_name) {
  if (target == 0) return td == 0;
  if (td == target) return true;
  return td != 0 && type_name(td) == target_name;
}

}  // namespace

void imp_MSVCR71___RTDynamicCast(X86pCpu* cpu) {
  uint32_t object = win_arg(cpu, 1), target = win_arg(cpu, 4), is_reference = win_arg(cpu, 5);
  if (object == 0) {
    ++g_null;
    win_ret_cdecl(cpu, 0);
    return;
  }
  uint32_t vft = win_load32(object, what);
  uint32_t locator = win_load32(vft - 4, what);
  if (locator == 0) {
    vd_log_error("crt: __RTDynamicCast on an object at 0x%08x whose vftable 0x%08x has no complete-object locator. "
                 "That is not an RTTI-bearing object, and there is no answer to give.\n",
                 object, vft);
    win_stop();
  }
  uint32_t complete = object - win_load32(locator + kColOffset, what);
  uint32_t cd_offset = win_load32(locator + kColCdOffset, what);
  if (cd_offset != 0) complete += win_load32(object - cd_offset, what);

  std::string target_name = target ? type_name(target) : std::string();
  uint32_t hierarchy = win_load32(locator + kColHierarchy, what);
  uint32_t count = win_load32(hierarchy + kChdBaseCount, what);
  uint32_t array = win_load32(hierarchy + kChdBaseArray, what);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t bcd = win_load32(array + 4 * i, what);
    if (bcd == 0) continue;
    if (!type_matches(win_load32(bcd + kBcdType, what), target, target_name)) continue;
    uint32_t result = complete + win_load32(bcd + kBcdMdisp, what);
    int32_t pdisp = static_cast<int32_t>(win_load32(bcd + kBcdPdisp, what));
    if (pdisp >= 0) {
      uint32_t vbtable = win_load32(complete + static_cast<uint32_t>(pdisp), what);
      result += static_cast<uint32_t>(pdisp) + win_load32(vbtable + win_load32(bcd + kBcdVdisp, what), what);
    }
    ++g_matched;
    win_ret_cdecl(cpu, result);
    return;
  }
  if (is_reference) {
    vd_log_error("crt: __RTDynamicCast failed on a REFERENCE cast to %s, which must throw std::bad_cast -- and this "
                 "build has no unwinder to throw through. Returning NULL would be dereferenced by the caller.\n",
                 target ? target_name.c_str() : "?");
    win_stop();
  }
  ++g_null;
  win_ret_cdecl(cpu, 0);
}

void crt_rtti_report() {
  if (g_matched + g_null)
    vd_log_info("  crt: %lu dynamic_cast(s) matched a base, %lu answered NULL\n", g_matched, g_null);
}

namespace vd::native {
const CrtImport kMsvcrtRttiImports[] = {
    {"__RTDynamicCast", imp_MSVCR71___RTDynamicCast, nullptr},
};
const size_t kMsvcrtRttiImportCount = sizeof kMsvcrtRttiImports / sizeof kMsvcrtRttiImports[0];
}  // namespace vd::native
