// The integer reference semantics against the real processor: every ALU, unary, multiply,
// divide, bit-test, double-shift, string and condition operation at 8, 16 and 32 bits over
// edge operands and seeded random ones, run natively by the -m32 oracle. Results and the flags
// the processor defines for each case must match bit for bit; flags it leaves undefined
// are masked.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu/alu.h"
#include "cpu/cpu.h"
#include "cpu/mem_view.h"
#include "cpu/string_ops.h"
#include "oracle/oracle_client.h"

namespace {

// Values on both sides of the carry and sign boundaries at 8, 16 and 32 bits, plus a few bit
// patterns. With 25 entries, a two-operand form gets 625 pairs per width.
constexpr uint32_t kEdges[] = {0,          1,          2,          3,          0x7F,       0x80,       0x81,
                               0xFE,       0xFF,       0x100,      0x7FFF,     0x8000,     0x8001,     0xFFFF,
                               0x10000,    0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF, 0x12345678,
                               0xDEADBEEF, 0x0F0F0F0F, 0x55555555, 0xAAAAAAAA};
// Counts above 31 test the processor's masking to five bits: 32 acts as 0, 33 as 1, and both 63
// and 255 as 31. 9 and 17 go just past the 8-bit and 16-bit widths.
constexpr uint32_t kCounts[] = {0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 63, 255};
constexpr uint32_t kWidths[] = {1, 2, 4};
constexpr uint32_t kRandomPerForm = 1500;

// Holds both the model's answer and the processor's, so the two can be compared field by field.
// For string cases r0 and r1 are the final source and destination offsets, and fault carries the
// remaining count.
struct Outcome {
  uint32_t r0 = 0, r1 = 0, eflags = 0, fault = 0;
  uint32_t eax = 0;   // string cases
  uint64_t hash = 0;  // string cases: the arena after the instruction
};

// One generator serves all families, so the sequence depends on the order in which cases are
// built. Adding a case changes the random operands of every case after it.
std::mt19937& rng() {
  static std::mt19937 g(0x5EED1234u);
  return g;
}
uint32_t random_flags() { return kEflagsBase | (rng()() & kEflagsArith); }
// Random operands biased toward the interesting ends of each width.
uint32_t random_operand() {
  // The low two bits pick the form: a quarter of the values are shifted down toward zero, a
  // quarter are complements of such values and so lie near all ones, and half are plain random.
  const uint32_t v = rng()();
  switch (v & 3u) {
    case 0: return v >> (rng()() & 31u);
    case 1: return ~(v >> (rng()() & 31u));
    default: return rng()();
  }
}

OracleCase make_case(uint32_t family, uint32_t op, uint32_t width, uint32_t a, uint32_t b, uint32_t c,
                     uint32_t eflags) {
  // Zeroes the fields not passed in, among them control, reserved and x, which only the string
  // cases fill afterwards.
  OracleCase k{};
  k.family = family;
  k.op = op;
  k.width = width;
  k.a = a;
  k.b = b;
  k.c = c;
  k.eflags_in = eflags;
  return k;
}

// This and is_rotate() depend on the numbering of the operations: the shifts must form one block,
// and nothing but rotates may follow kAluRol.
bool is_shift(uint32_t op) { return op >= kAluShl && op <= kAluSar; }
bool is_rotate(uint32_t op) { return op >= kAluRol; }

// Flags the processor defines after this case (the rest are masked out).
uint32_t defined_flags(const OracleCase& k) {
  const uint32_t w = 8 * k.width;
  switch (k.family) {
    case kOracleAlu: {
      if (k.op == kAluOr || k.op == kAluAnd || k.op == kAluXor || k.op == kAluTest) return kEflagsArith & ~kEflagsAF;
      // The processor masks the count to five bits at every width, so an 8-bit shift can still
      // have a count of up to 31.
      const uint32_t n = k.b & 31u;
      // A count of zero after masking, such as 32, changes no flag at all. The incoming flags must
      // come through intact, so all of them are compared.
      if ((is_shift(k.op) || is_rotate(k.op)) && n == 0) return kEflagsArith;
      if (is_shift(k.op)) {
        uint32_t m = kEflagsSF | kEflagsZF | kEflagsPF;
        // Shifting left or logically right by more than the width leaves carry undefined, while an
        // arithmetic right shift keeps supplying the sign bit. At width 8 and count 9, carry is
        // therefore compared for SAR but masked for SHL.
        if (k.op == kAluSar || n <= w) m |= kEflagsCF;
        if (n == 1) m |= kEflagsOF;
        return m;
      }
      // Rotates leave SF, ZF, PF and AF alone, so these are compared to prove that they were
      // preserved. Overflow is defined only for a count of 1.
      if (is_rotate(k.op)) return kEflagsSF | kEflagsZF | kEflagsPF | kEflagsAF | kEflagsCF | (n == 1 ? kEflagsOF : 0);
      return kEflagsArith;
    }
    case kOracleUnary:
    case kOracleString: return kEflagsArith;
    case kOracleMul:
    case kOracleImul2: return kEflagsCF | kEflagsOF;
    case kOracleBit: return kEflagsCF | kEflagsZF;
    case kOracleDoubleShift: {
      const uint32_t n = k.c & 31u;
      if (n == 0) return kEflagsArith;
      return kEflagsSF | kEflagsZF | kEflagsPF | kEflagsCF | (n == 1 ? kEflagsOF : 0);
    }
    // Division leaves all six arithmetic flags undefined, and the condition cases give their
    // answer in r0, so neither has flags to compare.
    default: return 0;
  }
}

// The reference semantics for one case; also checks that the lazy record's conditions
// agree with its own EFLAGS image.
Outcome model(const OracleCase& k, std::string* inconsistency) {
  Outcome o;
  X86pCpu cpu;
  x86p_cpu_reset(&cpu);
  // Loads the incoming flags into the lazy record, so operations that read or preserve a flag
  // start from the same state as the processor.
  x86p_flags_set_explicit(&cpu.flags, k.eflags_in);
  const uint32_t m = x86p_width_mask(k.width);
  switch (k.family) {
    case kOracleAlu: o.r0 = x86p_alu(k.op, k.a, k.b, k.width, &cpu.flags); break;
    case kOracleUnary: o.r0 = x86p_alu_unary(k.op, k.a, k.width, &cpu.flags); break;
    case kOracleMul:
      cpu.eax = k.a;
      x86p_multiply_accumulator(&cpu, k.b, k.op == 1, k.width);
      // The byte form puts its whole product in AX instead of splitting it over two registers.
      // 0xFF times 0xFF unsigned is 0xFE01, giving r0 = 0x01 and r1 = 0xFE.
      if (k.width == 1) {
        o.r0 = cpu.eax & 0xFF;
        o.r1 = (cpu.eax >> 8) & 0xFF;
      } else {
        o.r0 = cpu.eax & m;
        o.r1 = cpu.edx & m;
      }
      break;
    case kOracleImul2:
      cpu.ecx = k.a;
      x86p_imul_to_register(&cpu, k.a, k.b, kRegEcx, k.width);
      o.r0 = cpu.ecx & m;
      break;
    case kOracleDiv: {
      uint32_t q = 0, r = 0;
      // c is the high half of the dividend, a the low half and b the divisor. A zero return stands
      // for the divide fault, raised for a zero divisor or a quotient that does not fit: at width
      // 1, c = 1, a = 0, b = 1 asks for 256 in eight bits.
      const int ok = k.op == 1 ? x86p_alu_idiv(k.c, k.a, k.b, k.width, &q, &r, &cpu.flags)
                               : x86p_alu_div(k.c, k.a, k.b, k.width, &q, &r, &cpu.flags);
      o.fault = !ok;
      if (ok) {
        o.r0 = q;
        o.r1 = r;
      }
      break;
    }
    case kOracleBit: {
      // This operation works on a plain EFLAGS image. Putting the image back into the record
      // afterwards lets the common code at the end read the flags the same way for every family.
      uint32_t image = k.eflags_in;
      o.r0 = x86p_bit_apply(k.op, k.a, k.b, &image);
      x86p_flags_set_explicit(&cpu.flags, image);
      break;
    }
    case kOracleDoubleShift: {
      // The result starts out as the destination operand, so it is already right if a zero count
      // leaves it unwritten.
      uint32_t image = k.eflags_in, r = k.a;
      x86p_double_shift(k.op == 0, k.a, k.b, k.c, k.width, &r, &image, nullptr);
      o.r0 = r & m;
      x86p_flags_set_explicit(&cpu.flags, image);
      break;
    }
    case kOracleString: {
      // The arena lives at guest 0x1000 in a view of exactly its size.
      constexpr uint32_t kArena = 0x1000;
      uint8_t arena[ORACLE_ARENA_SIZE];
      uint32_t seed;
      // The case carries only a four-byte seed in x, from which the whole arena is filled.
      std::memcpy(&seed, k.x, 4);
      oracle_arena_fill(arena, seed);
      X86pMem mem{};
      mem.host_base = arena;
      mem.guest_base = kArena;
      mem.size = ORACLE_ARENA_SIZE;
      cpu.esi = kArena + k.a;
      cpu.edi = kArena + k.b;
      cpu.ecx = k.c;
      cpu.eax = k.reserved;
      // The direction flag is bit 10 of EFLAGS and has a field of its own in the CPU state,
      // outside the lazy record.
      cpu.df = (k.eflags_in >> 10) & 1u;
      o.fault = x86p_string_execute_op(&cpu, &mem, k.op, k.control, k.width, nullptr);
      o.r0 = cpu.esi - kArena;
      o.r1 = cpu.edi - kArena;
      // Replaces the status with the count left in ECX, which is above zero when a repeated
      // compare or scan stops early. All ones marks a failed operation and cannot be mistaken for
      // a count, since no case starts with more than 8.
      o.fault = o.fault == kStringOk ? cpu.ecx : 0xFFFFFFFFu;
      o.eax = cpu.eax;
      o.hash = oracle_arena_hash(arena);
      break;
    }
    case kOracleCond:
      // Packs all sixteen conditions into one word, with condition c in bit c.
      for (uint32_t c = 0; c < 16; ++c) o.r0 |= static_cast<uint32_t>(x86p_cond_eflags(c, k.eflags_in)) << c;
      break;
  }
  o.eflags = x86p_eflags(&cpu.flags);
  // The lazy record can answer a condition without building EFLAGS, so both routes are asked and
  // must agree. If several disagree, the last one is reported.
  for (uint32_t c = 0; c < 16; ++c)
    if (x86p_cond(c, &cpu.flags) != x86p_cond_eflags(c, o.eflags)) *inconsistency = "condition " + std::to_string(c);
  return o;
}

struct Family {
  const char* name;
  std::vector<OracleCase> cases;
};

std::vector<Family> build_families() {
  std::vector<Family> fams;
  Family alu{"alu", {}};
  for (uint32_t op = 0; op < kAluOpCount; ++op)
    for (uint32_t w : kWidths) {
      // For shifts and rotates b is a count, so it comes from kCounts rather than from the operand
      // edges.
      const bool counted = is_shift(op) || is_rotate(op);
      // Carry is set explicitly to 0 and to 1 for each edge combination, so operations that read
      // it meet both values; the other flags stay random.
      for (uint32_t a : kEdges) {
        if (counted) {
          for (uint32_t n : kCounts)
            for (uint32_t cf = 0; cf < 2; ++cf)
              alu.cases.push_back(make_case(kOracleAlu, op, w, a, n, 0, (random_flags() & ~1u) | cf));
        } else {
          for (uint32_t b : kEdges)
            for (uint32_t cf = 0; cf < 2; ++cf)
              alu.cases.push_back(make_case(kOracleAlu, op, w, a, b, 0, (random_flags() & ~1u) | cf));
        }
      }
      for (uint32_t i = 0; i < kRandomPerForm; ++i) {
        // Half of these counts exceed 31 and so rely on the masking.
        const uint32_t b = counted ? rng()() & 63u : random_operand();
        alu.cases.push_back(make_case(kOracleAlu, op, w, random_operand(), b, 0, random_flags()));
      }
    }
  fams.push_back(std::move(alu));

  Family unary{"unary", {}};
  for (uint32_t op = 0; op < kAluUnaryOpCount; ++op)
    for (uint32_t w : kWidths) {
      for (uint32_t a : kEdges)
        for (uint32_t cf = 0; cf < 2; ++cf)
          unary.cases.push_back(make_case(kOracleUnary, op, w, a, 0, 0, (random_flags() & ~1u) | cf));
      for (uint32_t i = 0; i < kRandomPerForm; ++i)
        unary.cases.push_back(make_case(kOracleUnary, op, w, random_operand(), 0, 0, random_flags()));
    }
  fams.push_back(std::move(unary));

  Family mul{"multiply", {}};
  for (uint32_t op = 0; op < 2; ++op)
    for (uint32_t w : kWidths) {
      for (uint32_t a : kEdges)
        for (uint32_t b : kEdges) mul.cases.push_back(make_case(kOracleMul, op, w, a, b, 0, random_flags()));
      for (uint32_t i = 0; i < kRandomPerForm; ++i)
        mul.cases.push_back(make_case(kOracleMul, op, w, random_operand(), random_operand(), 0, random_flags()));
    }
  // The two-operand IMUL has no byte form.
  for (uint32_t w : {2u, 4u}) {
    for (uint32_t a : kEdges)
      for (uint32_t b : kEdges) mul.cases.push_back(make_case(kOracleImul2, 0, w, a, b, 0, random_flags()));
    for (uint32_t i = 0; i < kRandomPerForm; ++i)
      mul.cases.push_back(make_case(kOracleImul2, 0, w, random_operand(), random_operand(), 0, random_flags()));
  }
  fams.push_back(std::move(mul));

  Family div{"divide", {}};
  // High halves of the dividend, including the sign boundaries of each width, so that fitting and
  // overflowing quotients both occur. The flags are fixed here because none are compared after a
  // division.
  constexpr uint32_t kHighs[] = {0, 1, 2, 0x3F, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000,
                                 0xFFFFFFFF, 0xFFFFFFFE};
  for (uint32_t op = 0; op < 2; ++op)
    for (uint32_t w : kWidths) {
      for (uint32_t h : kHighs)
        for (uint32_t a : kEdges)
          for (uint32_t b : kEdges) div.cases.push_back(make_case(kOracleDiv, op, w, a, b, h, kEflagsBase));
      for (uint32_t i = 0; i < kRandomPerForm; ++i) {
        // Small high halves so that most quotients fit and both outcomes are common.
        const uint32_t h = rng()() >> (20 + (rng()() & 15u));
        // Half of the high parts are complemented, which gives signed division negative dividends
        // of small magnitude.
        const uint32_t hs = (rng()() & 1u) ? ~h : h;
        div.cases.push_back(make_case(kOracleDiv, op, w, random_operand(), random_operand(), hs, kEflagsBase));
      }
    }
  fams.push_back(std::move(div));

  Family bit{"bit test", {}};
  // Tested at 32 bits only. Counts from 32 up check that the bit number wraps, so that 33 selects
  // bit 1.
  for (uint32_t op = 0; op < 4; ++op) {
    for (uint32_t a : kEdges)
      for (uint32_t n : kCounts) bit.cases.push_back(make_case(kOracleBit, op, 4, a, n, 0, random_flags()));
    for (uint32_t i = 0; i < kRandomPerForm; ++i)
      bit.cases.push_back(make_case(kOracleBit, op, 4, random_operand(), rng()() & 31u, 0, random_flags()));
  }
  fams.push_back(std::move(bit));

  Family dsh{"double shift", {}};
  for (uint32_t op = 0; op < 2; ++op)
    for (uint32_t w : {2u, 4u}) {
      for (uint32_t a : kEdges)
        for (uint32_t b : {0u, 1u, 0x8000u, 0xFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x12345678u})
          for (uint32_t n : kCounts) {
            if (w == 2 && (n & 31u) > 16) continue;  // the processor leaves the result undefined
            dsh.cases.push_back(make_case(kOracleDoubleShift, op, w, a, b, n, random_flags()));
          }
      for (uint32_t i = 0; i < kRandomPerForm; ++i) {
        uint32_t n = rng()() & 31u;
        // Keeps 16-bit counts within 0 to 16, the same limit the edge cases above observe.
        if (w == 2) n %= 17;
        dsh.cases.push_back(make_case(kOracleDoubleShift, op, w, random_operand(), random_operand(), n, random_flags()));
      }
    }
  fams.push_back(std::move(dsh));

  Family str{"string", {}};
  // Source and destination lie apart in either order, one byte apart so that elements overlap, on
  // the same spot, and unaligned. No start is below 32: with the direction flag set, eight dwords
  // from there run down to offset 4 and leave the pointer at 0, still inside the arena.
  constexpr uint32_t kOffsets[][2] = {{32, 64}, {64, 32}, {40, 41}, {41, 40}, {48, 48}, {33, 70}};
  for (uint32_t op = 0; op < 5; ++op)
    for (uint32_t w : kWidths)
      for (uint32_t rep = 0; rep < 3; ++rep) {
        if (rep == 2 && op < 3) continue;  // REPNE is defined only for SCAS and CMPS
        for (uint32_t df = 0; df < 2; ++df)
          for (uint32_t count : {0u, 1u, 2u, 3u, 5u, 8u})
            for (const auto& off : kOffsets)
              for (int s = 0; s < 3; ++s) {
                const uint32_t seed = rng()();
                const uint32_t eax = (seed & 1u) ? rng()() & 0x03030303u : rng()();
                OracleCase k = make_case(kOracleString, op, w, off[0], off[1], count,
                                         random_flags() | (df ? kEflagsDF : 0u));
                // The string family borrows these fields: EAX travels in reserved, the repeat
                // prefix in control and the arena seed in x. model() reads them back from the same
                // places.
                k.reserved = eax;
                k.control = static_cast<uint16_t>(rep);
                std::memcpy(k.x, &seed, 4);
                str.cases.push_back(k);
              }
      }
  fams.push_back(std::move(str));

  Family cond{"condition", {}};
  // Every combination of the six arithmetic flags.
  for (uint32_t bits = 0; bits < 64; ++bits) {
    uint32_t e = kEflagsBase;
    const uint32_t flag_bits[6] = {kEflagsCF, kEflagsPF, kEflagsAF, kEflagsZF, kEflagsSF, kEflagsOF};
    for (int i = 0; i < 6; ++i)
      if (bits & (1u << i)) e |= flag_bits[i];
    cond.cases.push_back(make_case(kOracleCond, 0, 4, 0, 0, 0, e));
  }
  fams.push_back(std::move(cond));
  return fams;
}

// Prints both flag words after masking, so any difference that shows is one that counted.
std::string describe(const OracleCase& k, const Outcome& want, const Outcome& got, uint32_t mask) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "family %u op %u width %u a %08x b %08x c %08x flags-in %03x: native r0 %08x r1 %08x flags %03x "
                "fault %u; model r0 %08x r1 %08x flags %03x fault %u (flags compared %03x)",
                k.family, k.op, k.width, k.a, k.b, k.c, k.eflags_in, want.r0, want.r1, want.eflags & mask, want.fault,
                got.r0, got.r1, got.eflags & mask, got.fault, mask);
  return buf;
}

// What the model answers differently from the processor for case i, empty when they agree.
std::string model_differs(const Family& f, size_t i, const OracleResult& native) {
  const OracleCase& k = f.cases[i];
  std::string inconsistency;
  const Outcome got = model(k, &inconsistency);
  Outcome want;
  want.r0 = native.r0;
  want.r1 = native.r1;
  want.eflags = native.eflags;
  want.fault = native.fault;
  std::memcpy(&want.eax, native.x, 4);
  want.hash = native.i64;
  // String offsets and the sixteen condition bits are not operands of the tested width. Masking
  // them to a byte would hide most of the answer.
  const bool whole = k.family == kOracleCond || k.family == kOracleString;
  const uint32_t m = whole ? 0xFFFFFFFFu : x86p_width_mask(k.width);
  const uint32_t fmask = defined_flags(k);
  // CMP and TEST answer their value too; the processor stores nothing.
  if (k.family == kOracleAlu && (k.op == kAluCmp || k.op == kAluTest)) want.r0 = got.r0;
  bool same = got.fault == want.fault;
  if (same && !want.fault) {
    same = (got.r0 & m) == (want.r0 & m) && (got.r1 & m) == (want.r1 & m) &&
           (got.eflags & fmask) == (want.eflags & fmask);
    if (k.family == kOracleString) same = same && got.eax == want.eax && got.hash == want.hash;
  }
  // A disagreement within the model's own conditions is reported even when its results match the
  // processor.
  if (same && inconsistency.empty()) return "";
  return describe(k, want, got, fmask) + " " + inconsistency;
}

// The cases hold inputs only. The expected values come from running them natively, so there is no
// table of results to keep up to date.
TEST(IntegerOracle, EveryOperationMatchesTheProcessor) {
  oracle_check_families(build_families(), "integer", 13, 40, model_differs);
}

}  // namespace
