// Runtime library heap (malloc and its family, operator new and delete) on the guest heap,
// and qsort, which calls the guest's comparator as guest code.
#include <cstring>
#include <string>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/boundary.h"
#include "guest/guest_heap.h"
#include "guest/leaves.h"
#include "guest/modules.h"
#include "win32/msvcrt/msvcr71.h"
#include "guest/thunks.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace {

// A size above this is not a size: it looks like an address that arrived in its place.
constexpr uint32_t kMallocAddressLike = 0x3FFFFFFF;
// Ten words cover 40 bytes from ESP upward, starting with the return address of the malloc call.
constexpr int kMallocReportStackWords = 10;

// Limits the report to the first oversized request; crt_malloc_reset_for_tests arms it again.
bool g_large_malloc_reported = false;

// Only logs: the caller's address, its name if one is known, and the top of the guest stack. The
// request itself is left to checked_malloc.
void report_large_malloc(X86pCpu* cpu, uint32_t size) {
  if (g_large_malloc_reported) return;
  g_large_malloc_reported = true;
  uint32_t caller = win_return_address(cpu);
  const char* name = x86_native_name_at(caller);
  vd_log_error("\n*** malloc(%u = 0x%08x) -- that is not a size, it looks like an ADDRESS.\n"
               "    Asked for by guest 0x%08x (%s).\n"
               "    A pointer arriving where a size belongs means an argument was shifted or a field was read at "
               "the wrong\n"
               "    offset. The allocation fails, and the guest will take its own out-of-memory path from here.\n",
               size, size, caller, name ? name : "in no body this host can name");
  std::string words;
  char one[48];
  for (int i = 0; i < kMallocReportStackWords; ++i) {
    uint32_t v = 0;
    guest_memory_try_read(cpu->esp + 4u * i, &v, 4);
    // A line break comes before words 0, 4 and 8, giving rows of four, four and two.
    snprintf(one, sizeof one, "%s +%02d 0x%08x", (i % 4 == 0) ? "\n     " : "", 4 * i, v);
    words += one;
  }
  vd_log_error("    guest stack at esp=0x%08x:%s\n", cpu->esp, words.c_str());
}

// The size check is diagnostic only. A size of 0x40000000 is reported and still goes to
// guest_malloc, whose result is returned unchanged.
uint32_t checked_malloc(X86pCpu* cpu, uint32_t size) {
  if (size > kMallocAddressLike) report_large_malloc(cpu, size);
  return guest_malloc(size);
}

}  // namespace

void vd::native::crt_malloc_reset_for_tests() { g_large_malloc_reported = false; }

void vd::native::crt_heap_leaves_install() {
  // Not qsort: it calls the guest's comparator.
  static const char* const kLeafNames[] = {"malloc", "free",    "??2@YAPAXI@Z", "??3@YAXPAX@Z",
                                           "??_V@YAXPAX@Z", "calloc", "realloc", "_strdup"};
  for (const char* dll : {"MSVCR71.DLL", "MSVCRT.DLL"}) {
    for (const char* name : kLeafNames) {
      uint32_t thunk = x86_native_thunk(dll, name);
      // The mark test makes repeated installs harmless: a thunk that is already a leaf is not
      // registered twice.
      if (thunk && !x86_thunk_leaf_marked(thunk)) x86_register_thunk_leaf(thunk);
    }
  }
}

void imp_MSVCR71_malloc(X86pCpu* cpu) { win_ret_cdecl(cpu, checked_malloc(cpu, win_arg(cpu, 1))); }

void imp_MSVCR71_calloc(X86pCpu* cpu) {
  // The product is taken in 64 bits so that it cannot wrap. 0x10000 * 0x10000 gives 0x100000000,
  // which exceeds the guest's 32-bit size and returns null instead of a zero-sized block.
  uint64_t bytes = uint64_t(win_arg(cpu, 1)) * win_arg(cpu, 2);
  uint32_t a = 0;
  if (bytes <= 0xFFFFFFFFu) {
    a = guest_malloc(static_cast<uint32_t>(bytes));
    if (a != 0) win_clear(a, static_cast<size_t>(bytes), "calloc");
  }
  win_ret_cdecl(cpu, a);
}

void imp_MSVCR71_realloc(X86pCpu* cpu) { win_ret_cdecl(cpu, guest_realloc(win_arg(cpu, 1), win_arg(cpu, 2))); }

void imp_MSVCR71_free(X86pCpu* cpu) {
  guest_free(win_arg(cpu, 1));
  win_ret_cdecl(cpu, 0);
}

// Both delete forms let free finish the call. Another win_ret_cdecl here would return to the guest
// twice.
void imp_MSVCR71_operator_delete(X86pCpu* cpu) { imp_MSVCR71_free(cpu); }
void imp_MSVCR71_operator_delete_array(X86pCpu* cpu) { imp_MSVCR71_free(cpu); }
void imp_MSVCR71_operator_new(X86pCpu* cpu) { win_ret_cdecl(cpu, guest_malloc(win_arg(cpu, 1))); }
// Zero reports that no new-handler dealt with the failure, so a caller looping on it stops
// retrying the allocation.
void imp_MSVCR71__callnewh(X86pCpu* cpu) { win_ret_cdecl(cpu, 0); }

void imp_MSVCR71__strdup(X86pCpu* cpu) {
  uint32_t s = win_arg(cpu, 1);
  size_t n = win_strlen(s, "_strdup(string)");
  // The bound keeps n + 1 representable in 32 bits; the extra byte is the terminator, which the
  // copy below includes.
  uint32_t a = n < 0xFFFFFFFFu ? guest_malloc(static_cast<uint32_t>(n + 1)) : 0;
  if (a != 0) win_copy_out(a, g_guest_memory_base + s, n + 1, "_strdup(copy)");
  win_ret_cdecl(cpu, a);
}

// qsort: a stable insertion sort holding the element being inserted in a guest block, so
// the guest comparator can dereference both of its arguments.
void imp_MSVCR71_qsort(X86pCpu* cpu) {
  uint32_t base = win_arg(cpu, 1), count = win_arg(cpu, 2), width = win_arg(cpu, 3), compare = win_arg(cpu, 4);
  // Fewer than two elements are already in order, so the comparator is never called.
  if (count < 2 || width == 0) {
    win_ret_cdecl(cpu, 0);
    return;
  }
  uint64_t span = uint64_t(count) * width;
  // The loop below moves elements through raw host pointers, so the whole array has to be proved
  // writable first. The 64-bit span catches a count * width that would wrap to a small range.
  if (span > 0xFFFFFFFFu || !guest_memory_is_writable(base, static_cast<size_t>(span)))
    win_guest_fault("qsort(base)", base, static_cast<size_t>(span > 0xFFFFFFFFu ? 0xFFFFFFFFu : span), true);
  uint32_t held = guest_malloc(width);
  if (held == 0) {
    vd_log_error("crt: qsort could not get %u bytes of GUEST memory for the element it holds out; the comparator "
                 "has to be able to dereference it, so there is nothing to fall back to.\n",
                 width);
    // Without the held block the array is left in its original order.
    win_ret_cdecl(cpu, 0);
    return;
  }
  uint8_t* mem = g_guest_memory_base;
  // Before each pass the first d elements are sorted. For 3, 1, 2 the first pass holds 1, shifts 3
  // right and gives 1, 3, 2; the second holds 2, shifts 3, stops at 1 and gives 1, 2, 3.
  for (uint32_t d = 1; d < count; ++d) {
    memcpy(mem + held, mem + base + uint64_t(d) * width, width);
    uint32_t slot = d;  // where the held element goes
    for (uint32_t j = d; j-- > 0;) {
      uint32_t element = base + j * width;
      // The comparator runs on a copy of the CPU record, so its register changes, result and stack
      // pointer never reach qsort's caller. Its two arguments lie just below the caller's ESP, and
      // dropping the copy discards them.
      X86pCpu call = *cpu;
      call.esp = cpu->esp - 8;
      win_store32(call.esp, element, "qsort(comparator argument)");
      win_store32(call.esp + 4, held, "qsort(comparator argument)");
      vd::native::crt_guest_call(&call, compare, 0);
      // Stopping on equality as well keeps equal elements in their original order. The cast
      // matters because a negative result arrives as a large unsigned EAX.
      if (static_cast<int32_t>(call.eax) <= 0) break;
      // Position j still holds its old bytes after the shift. It is overwritten by the next shift
      // or by the held element once the scan ends.
      memmove(mem + element + width, mem + element, width);
      slot = j;
    }
    memcpy(mem + base + uint64_t(slot) * width, mem + held, width);
  }
  guest_free(held);
  win_ret_cdecl(cpu, 0);
}

// These definitions must come before the table below, which takes their addresses. _callnewh has
// no alias, hence the null in its row.
VD_CRT_ALIAS(malloc)
VD_CRT_ALIAS(calloc)
VD_CRT_ALIAS(realloc)
VD_CRT_ALIAS(free)
VD_CRT_ALIAS(operator_new)
VD_CRT_ALIAS(operator_delete)
VD_CRT_ALIAS(operator_delete_array)
VD_CRT_ALIAS(_strdup)
VD_CRT_ALIAS(qsort)

namespace vd::native {
const CrtImport kMsvcrtHeapImports[] = {
    {"??2@YAPAXI@Z", imp_MSVCR71_operator_new, imp_MSVCRT_operator_new},
    {"??3@YAXPAX@Z", imp_MSVCR71_operator_delete, imp_MSVCRT_operator_delete},
    {"??_V@YAXPAX@Z", imp_MSVCR71_operator_delete_array, imp_MSVCRT_operator_delete_array},
    {"_callnewh", imp_MSVCR71__callnewh, nullptr},
    {"_strdup", imp_MSVCR71__strdup, imp_MSVCRT__strdup},
    {"calloc", imp_MSVCR71_calloc, imp_MSVCRT_calloc},
    {"free", imp_MSVCR71_free, imp_MSVCRT_free},
    {"malloc", imp_MSVCR71_malloc, imp_MSVCRT_malloc},
    {"qsort", imp_MSVCR71_qsort, imp_MSVCRT_qsort},
    {"realloc", imp_MSVCR71_realloc, imp_MSVCRT_realloc},
};
// Derived from the array, so adding a row needs no second edit.
const size_t kMsvcrtHeapImportCount = sizeof kMsvcrtHeapImports / sizeof kMsvcrtHeapImports[0];
}  // namespace vd::native
