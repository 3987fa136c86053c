// String instructions: one element step through the checked memory view, the repeat
// loops, the one-piece fast paths of REP MOVS and REP STOS, and host scans that carry
// REPE/REPNE SCAS and CMPS over the elements that cannot end the repeat.
//
// Most repeats the guest makes are short (a string's length, a scan that hits within a few
// bytes), so the forward forms take one view look-up per operand and record the flags once
// from the last pair compared; the element loop is left for DF set, ranges that end inside
// an element and faults.
#include "cpu/string_ops.h"

#include <cstring>

#include "cpu/alu.h"
#include "cpu/cpu.h"
#include "cpu/decoder.h"
#include "cpu/guest_memory.h"
#include "cpu/mem_view.h"

namespace {

constexpr const char* kOpNames[5] = {"movs", "stos", "lods", "scas", "cmps"};
constexpr const char* kStatusNames[3] = {"ok", "memory fault", "undefined repeat prefix"};
// The bytes the first host scan of a repeat looks at, and the most any later one does (each
// looks at four times as many as the one before): most scans end early, and the view's
// look-up costs in proportion to the pages asked for.
constexpr uint32_t kScanFirstChunkBytes = 256;
constexpr uint32_t kScanChunkBytes = 64 * 1024;

// One element. On failure nothing changes and *fault names the failing address.
bool step(X86pCpu* cpu, const X86pMem* mem, uint32_t op, uint32_t width, uint32_t* fault) {
  const uint32_t delta = cpu->df ? 0u - width : width;
  uint32_t a = 0, b = 0;
  switch (op) {
    case kStringMovs:
      if (!x86p_mem_read(mem, cpu->esi, width, &a)) return *fault = cpu->esi, false;
      if (!x86p_mem_write(mem, cpu->edi, width, a)) return *fault = cpu->edi, false;
      cpu->esi += delta;
      cpu->edi += delta;
      return true;
    case kStringStos:
      if (!x86p_mem_write(mem, cpu->edi, width, x86p_reg_read(cpu, kRegEax, width))) return *fault = cpu->edi, false;
      cpu->edi += delta;
      return true;
    case kStringLods:
      if (!x86p_mem_read(mem, cpu->esi, width, &a)) return *fault = cpu->esi, false;
      x86p_reg_write(cpu, kRegEax, width, a);
      cpu->esi += delta;
      return true;
    case kStringScas:
      if (!x86p_mem_read(mem, cpu->edi, width, &b)) return *fault = cpu->edi, false;
      x86p_alu(kAluCmp, x86p_reg_read(cpu, kRegEax, width), b, width, &cpu->flags);
      cpu->edi += delta;
      return true;
    case kStringCmps:
      if (!x86p_mem_read(mem, cpu->esi, width, &a)) return *fault = cpu->esi, false;
      if (!x86p_mem_read(mem, cpu->edi, width, &b)) return *fault = cpu->edi, false;
      x86p_alu(kAluCmp, a, b, width, &cpu->flags);
      cpu->esi += delta;
      cpu->edi += delta;
      return true;
    default:
      return false;
  }
}

template <uint32_t kWidth>
uint32_t element_at(const uint8_t* host, uint32_t index) {
  const uint8_t* p = host + index * kWidth;  // little-endian host, as the guest
  if (kWidth == 1) return *p;
  if (kWidth == 2) {
    uint16_t v = 0;
    memcpy(&v, p, 2);
    return v;
  }
  uint32_t v = 0;
  memcpy(&v, p, 4);
  return v;
}

// The elements a REPNE SCASB tests itself before it asks memchr: most scans end sooner.
constexpr uint32_t kScanInlineBytes = 16;

// The index of the first element at which a forward compare run stops, or count. Without
// a source the elements are compared with value.
template <uint32_t kWidth>
uint32_t first_stop(const uint8_t* source, const uint8_t* destination, uint32_t value, uint32_t count,
                    bool stop_on_equal) {
  uint32_t i = 0;
  if (kWidth == 1 && !source && stop_on_equal) {
    const uint32_t inline_end = count < kScanInlineBytes ? count : kScanInlineBytes;
    for (; i < inline_end; ++i)
      if (destination[i] == value) return i;
    if (i == count) return count;
    const void* hit = memchr(destination + i, int(value), count - i);
    return hit ? uint32_t(static_cast<const uint8_t*>(hit) - destination) : count;
  }
  if (kWidth == 1 && source && !stop_on_equal) {
    for (; i + 8 <= count; i += 8) {
      uint64_t a = 0, b = 0;
      memcpy(&a, source + i, 8);
      memcpy(&b, destination + i, 8);
      if (a != b) break;
    }
  }
  for (; i < count; ++i) {
    const uint32_t left = source ? element_at<kWidth>(source, i) : value;
    if ((left == element_at<kWidth>(destination, i)) == stop_on_equal) return i;
  }
  return count;
}

// The record x86p_alu(kAluCmp, first, second, width) leaves, for values already masked.
// The saved carry is left as it is: only INC and DEC records have their CF there.
void record_compare(X86pLazyFlags* flags, uint32_t first, uint32_t second, uint32_t width, uint32_t mask) {
  flags->kind = kFlagsSub;
  flags->width = static_cast<uint8_t>(width);
  flags->first = first;
  flags->second = second;
  flags->result = (first - second) & mask;
}

// A forward REPE/REPNE SCAS or CMPS over the elements the view holds in one host piece, at
// most chunk bytes of them: every element up to the one that ends the repeat, or all of
// them. The last element compared sets the flags as step() would, so registers and flags
// come out as the element loop leaves them. Answers 1 when the repeat ended (its condition
// or ECX), 0 when it goes on past the piece, -1 when not one whole element is readable there
// (the element loop then takes over and reports any fault).
template <uint32_t kWidth, bool kCmps>
int compare_run(X86pCpu* cpu, const X86pMem* mem, uint32_t repeat, uint32_t chunk) {
  constexpr uint32_t shift = kWidth >> 1;  // 1, 2, 4 bytes: shifts 0, 1, 2
  constexpr uint32_t mask = kWidth == 4 ? 0xFFFFFFFFu : (1u << (8 * kWidth)) - 1u;
  uint32_t count = cpu->ecx;
  if (count > chunk >> shift) count = chunk >> shift;
  // A piece ends where the page of either operand ends (unless not one element fits
  // there): the view answers a range within one page at once.
  const uint32_t page_rest = kGuestPageSize - (cpu->edi & (kGuestPageSize - 1));
  if (page_rest >= kWidth && count > page_rest >> shift) count = page_rest >> shift;
  if (kCmps) {
    const uint32_t source_rest = kGuestPageSize - (cpu->esi & (kGuestPageSize - 1));
    if (source_rest >= kWidth && count > source_rest >> shift) count = source_rest >> shift;
  }
  uint8_t* destination = nullptr;
  uint32_t n = x86p_mem_span_quick(mem, cpu->edi, count << shift, kX86pAccessRead, &destination) >> shift;
  if (n < count) count = n;
  uint8_t* source = nullptr;
  if (kCmps && count) {
    n = x86p_mem_span_quick(mem, cpu->esi, count << shift, kX86pAccessRead, &source) >> shift;
    if (n < count) count = n;
  }
  if (count == 0) return -1;
  const uint32_t value = cpu->eax & mask;
  const uint32_t stop = first_stop<kWidth>(kCmps ? source : nullptr, destination, value, count,
                                           repeat == kRepeatRepne);
  const uint32_t last = stop < count ? stop : count - 1;
  record_compare(&cpu->flags, kCmps ? element_at<kWidth>(source, last) : value,
                 element_at<kWidth>(destination, last), kWidth, mask);
  const uint32_t done = last + 1;
  cpu->edi += done << shift;
  if (kCmps) cpu->esi += done << shift;
  cpu->ecx -= done;
  return stop < count || cpu->ecx == 0 ? 1 : 0;
}

// The repeated compare from its first piece on: 1 when it ended, 0 when the element loop
// must go on from where it stopped.
template <uint32_t kWidth, bool kCmps>
bool compare_pieces(X86pCpu* cpu, const X86pMem* mem, uint32_t repeat) {
  for (uint32_t chunk = kScanFirstChunkBytes;;) {
    const int ran = compare_run<kWidth, kCmps>(cpu, mem, repeat, chunk);
    if (ran != 0) return ran > 0;
    if (chunk < kScanChunkBytes) chunk *= 4;
  }
}

bool compare_forward(X86pCpu* cpu, const X86pMem* mem, uint32_t op, uint32_t repeat, uint32_t width) {
  const bool cmps = op == kStringCmps;
  switch (width) {
    case 1: return cmps ? compare_pieces<1, true>(cpu, mem, repeat) : compare_pieces<1, false>(cpu, mem, repeat);
    case 2: return cmps ? compare_pieces<2, true>(cpu, mem, repeat) : compare_pieces<2, false>(cpu, mem, repeat);
    default: return cmps ? compare_pieces<4, true>(cpu, mem, repeat) : compare_pieces<4, false>(cpu, mem, repeat);
  }
}

// The entry of one form for translated code: op, repeat and width fixed, so that the
// common forward repeated compare goes straight to its first piece.
template <uint32_t kOp, uint32_t kRepeat, uint32_t kWidth>
int form_entry(X86pCpu* cpu, const X86pMem* mem) {
  constexpr bool kCompare = kOp == kStringScas || kOp == kStringCmps;
  if (kCompare && kRepeat != kRepeatNone && !cpu->df && cpu->ecx != 0) {
    const int ran = compare_run<kWidth, kOp == kStringCmps>(cpu, mem, kRepeat, kScanFirstChunkBytes);
    if (ran > 0 || (ran == 0 && compare_pieces<kWidth, kOp == kStringCmps>(cpu, mem, kRepeat))) return 1;
  }
  return x86p_string_execute_op(cpu, mem, kOp, kRepeat, kWidth, nullptr) == kStringOk ? 1 : 0;
}

template <uint32_t kOp, uint32_t kRepeat>
constexpr X86pStringFormFn kFormsByWidth[3] = {&form_entry<kOp, kRepeat, 1>, &form_entry<kOp, kRepeat, 2>,
                                               &form_entry<kOp, kRepeat, 4>};

}  // namespace

X86pStringFormFn x86p_string_form(uint32_t op, uint32_t repeat, uint32_t width) {
  if (!x86p_string_is_supported(op, repeat, width)) return nullptr;
  const uint32_t w = width == 1 ? 0 : width == 2 ? 1 : 2;
  switch (op * 3 + repeat) {
    case kStringMovs * 3 + kRepeatNone: return kFormsByWidth<kStringMovs, kRepeatNone>[w];
    case kStringMovs * 3 + kRepeatRep: return kFormsByWidth<kStringMovs, kRepeatRep>[w];
    case kStringStos * 3 + kRepeatNone: return kFormsByWidth<kStringStos, kRepeatNone>[w];
    case kStringStos * 3 + kRepeatRep: return kFormsByWidth<kStringStos, kRepeatRep>[w];
    case kStringLods * 3 + kRepeatNone: return kFormsByWidth<kStringLods, kRepeatNone>[w];
    case kStringLods * 3 + kRepeatRep: return kFormsByWidth<kStringLods, kRepeatRep>[w];
    case kStringScas * 3 + kRepeatNone: return kFormsByWidth<kStringScas, kRepeatNone>[w];
    case kStringScas * 3 + kRepeatRep: return kFormsByWidth<kStringScas, kRepeatRep>[w];
    case kStringScas * 3 + kRepeatRepne: return kFormsByWidth<kStringScas, kRepeatRepne>[w];
    case kStringCmps * 3 + kRepeatNone: return kFormsByWidth<kStringCmps, kRepeatNone>[w];
    case kStringCmps * 3 + kRepeatRep: return kFormsByWidth<kStringCmps, kRepeatRep>[w];
    default: return kFormsByWidth<kStringCmps, kRepeatRepne>[w];
  }
}

int x86p_string_is_supported(uint32_t op, uint32_t repeat, uint32_t width) {
  if (op > kStringCmps || repeat > kRepeatRepne) return 0;
  if (width != 1 && width != 2 && width != 4) return 0;
  if (repeat == kRepeatRepne && op != kStringScas && op != kStringCmps) return 0;
  return 1;
}

int x86p_string_execute_op(X86pCpu* cpu, const X86pMem* mem, uint32_t op, uint32_t repeat, uint32_t width,
                           uint32_t* fault_address) {
  uint32_t fault = 0;
  if (fault_address) *fault_address = 0;
  if (!cpu) return kStringMemoryFault;
  if (!x86p_string_is_supported(op, repeat, width)) return kStringUndefinedRepeat;

  if (repeat == kRepeatNone) {
    if (step(cpu, mem, op, width, &fault)) return kStringOk;
    if (fault_address) *fault_address = fault;
    return kStringMemoryFault;
  }

  const bool compares = op == kStringScas || op == kStringCmps;
  if (!cpu->df && cpu->ecx != 0) {
    if (compares) {
      if (compare_forward(cpu, mem, op, repeat, width)) return kStringOk;
    } else if (op == kStringMovs) {
      if (x86p_mem_copy_elements(mem, cpu->edi, cpu->esi, width, cpu->ecx)) {
        const uint32_t bytes = cpu->ecx * width;  // below 2^32: the copy refuses more
        cpu->esi += bytes;
        cpu->edi += bytes;
        cpu->ecx = 0;
        return kStringOk;
      }
    } else if (op == kStringStos) {
      const uint32_t value = cpu->eax;
      const uint8_t pattern[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
      if (x86p_mem_fill(mem, cpu->edi, pattern, width, cpu->ecx)) {
        cpu->edi += cpu->ecx * width;  // below 2^32: the fill refuses more
        cpu->ecx = 0;
        return kStringOk;
      }
    }
  }
  while (cpu->ecx != 0) {
    if (!step(cpu, mem, op, width, &fault)) {
      if (fault_address) *fault_address = fault;
      return kStringMemoryFault;
    }
    cpu->ecx -= 1;
    if (compares) {
      const uint32_t zf = x86p_flag_zf(&cpu->flags);
      if (repeat == kRepeatRep && !zf) break;
      if (repeat == kRepeatRepne && zf) break;
    }
  }
  return kStringOk;
}

int x86p_string_execute(X86pCpu* cpu, const X86pMem* mem, const X86pInsn* insn, uint32_t* fault_address) {
  if (fault_address) *fault_address = 0;
  if (!cpu || !insn) return kStringMemoryFault;
  return x86p_string_execute_op(cpu, mem, insn->string_op, insn->repeat, insn->string_width, fault_address);
}

const char* x86p_string_op_name(uint32_t op) { return op <= kStringCmps ? kOpNames[op] : "?"; }

const char* x86p_string_status_name(int status) {
  return status >= 0 && status <= 2 ? kStatusNames[status] : "?";
}
