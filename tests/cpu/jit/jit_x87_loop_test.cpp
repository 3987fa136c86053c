// x87 loops against the hardware: a block whose branch back to its own start loops in
// place keeps guest x87 values in host registers from one trip round to the next. Each
// case runs through the recompiler and natively (the jit_x87_oracle32 runner) and must end
// with the same registers, x87 state and data window: loops whose body leaves the stack as
// it found it, bodies that call integer or x87 routines with a value on the stack, bodies
// that push or pop each time round (the shape at the branch back differs from the one at
// the loop head), control-word changes inside the loop, and a memory fault in a later trip
// with values still carried.
#include "cpu/jit/jit_x87_diff.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kEcx = 1, kEsi = 6;
constexpr uint32_t kPointers = 0xC00;  // a table of guest addresses, one per trip
constexpr uint32_t kBig = 0x5E0;       // 1e300: out of FSIN's and FCOS's range
const Bytes kFldz = {0xD9, 0xEE}, kFld1 = {0xD9, 0xE8}, kFaddp1 = {0xDE, 0xC1};

Bytes fldcw(int k) { return m(0xD9, 5, kCw + 2 * uint32_t(k)); }  // 0 0x37F, 2 0x27F, 6 0xF7F

// The dot product as a compiler lays it out: the sum stays in ST(0), the counter is
// compared between the multiply and the add.
Bytes dot_counted_up(uint32_t n) {
  Bytes body = join({mi(0xDD, 0, kEsi, 3, kF64), mi(0xDC, 1, kEsi, 3, kF64 + 0x100), {0x46},
                     {0x83, 0xFE, uint8_t(n)}, kFaddp1});
  Bytes out = join({{0x31, 0xF6}, kFldz, body});
  out.push_back(0x75);
  out.push_back(uint8_t(-int(body.size() + 2)));
  return join({out, m(0xDD, 3, kOut)});
}

// A loop that starts its own block (the code before it jumps back to it): jmp S; L: body;
// dec ecx; jnz L; tail; jmp E; S: mov ecx, n; head; jmp L; E:.
Bytes block_loop(uint32_t n, const Bytes& head, const Bytes& body, const Bytes& tail) {
  Bytes l = join({body, {0x49, 0x75, uint8_t(-int(body.size() + 3))}, tail});
  Bytes start = join({{0xB9, uint8_t(n), uint8_t(n >> 8), 0, 0}, head});
  uint8_t back = uint8_t(-int(l.size() + 2 + start.size() + 2));
  return join({{0xEB, uint8_t(l.size() + 2)}, l, {0xEB, uint8_t(start.size() + 2)}, start, {0xEB, back}});
}

// A row update of an LU factorisation as a compiler lays it out, the factor in ST(0):
// fld st0; fmul [source + esi*8]; fsubr [target + esi*8]; fstp [target + esi*8]; inc esi;
// cmp esi, n; jnz. `moves` MOVs to EAX first shift where the translated loop head and its
// branch back fall in the host code.
Bytes row_update(uint32_t n, int moves) {
  Bytes out;
  for (int i = 0; i < moves; i++) out = join({out, {0xB8, uint8_t(i), 0, 0, 0}});
  Bytes body = join({{0xD9, 0xC0}, mi(0xDC, 1, kEsi, 3, kF64), mi(0xDC, 5, kEsi, 3, kOut), mi(0xDD, 3, kEsi, 3, kOut),
                     {0x46}, {0x83, 0xFE, uint8_t(n)}});
  out = join({out, {0x31, 0xF6}, m(0xDD, 0, kF64 + 0x80), body});
  out.push_back(0x75);
  out.push_back(uint8_t(-int(body.size() + 2)));
  return join({out, {0xDD, 0xD8}});
}

// A row update whose rows are read by other registers: the source by ECX (counted down
// beside ESI), the target off EDI behind negative displacements (none folded into the host
// access), so that consecutive operands share an address only where they name the same
// registers and displacement.
Bytes row_update_two_indexes(uint32_t n) {
  // ... fsubr qword [edi + esi*8 - 16]; fstp qword [edi + esi*8 - 16]; fld qword [edi + esi*8 - 8];
  // fadd qword [edi + esi*8 - 16]; fstp qword [edi + esi*8 - 8] ...
  Bytes body = join({{0xD9, 0xC0}, mi(0xDC, 1, kEcx, 3, kF64), {0xDC, 0x6C, 0xF7, 0xF0}, {0xDD, 0x5C, 0xF7, 0xF0},
                     {0xDD, 0x44, 0xF7, 0xF8}, {0xDC, 0x44, 0xF7, 0xF0}, {0xDD, 0x5C, 0xF7, 0xF8},
                     mi(0xDD, 0, kEsi, 3, kF64 + 0x80), mi(0xDC, 0, kEcx, 3, kF64 + 0x80),
                     mi(0xDD, 3, kEsi, 3, kOut + 0x100), {0x46, 0x49}, {0x83, 0xFE, uint8_t(n)}});
  // lea edi, [ebx + kOut + 0x10]; mov ecx, n; xor esi, esi; fld qword [ebx + kF64 + 0x80]
  Bytes out = join({{0x8D, 0xBB}, {uint8_t(kOut + 0x10), uint8_t((kOut + 0x10) >> 8), 0, 0},
                    {0xB9, uint8_t(n), 0, 0, 0}, {0x31, 0xF6}, m(0xDD, 0, kF64 + 0x80), body});
  out.push_back(0x75);
  out.push_back(uint8_t(-int(body.size() + 2)));
  return join({out, {0xDD, 0xD8}});
}

struct LoopCase {
  const char* name;
  Bytes code;
  uint16_t status_mask;
  uint32_t fault_trip;  // 0: none; k: the trip with ECX = k reads address 0x10
};

// Loops whose body calls a routine with a value on the x87 stack: jmp main; f: add edi,
// ecx; ret (integer code between the caller's x87 code and its return site); g: fmul qword
// [ebx + c]; ret (x87 code on both sides of the RET); main: mov ecx, n; fldz; L: fld qword
// [ebx + c]; call f or g (each twice where `twice`); faddp st1; dec ecx; jnz L; fstp [out].
Bytes loop_calling(bool x87_routine, bool twice) {
  const Bytes routines = join({{0x01, 0xCF, 0xC3}, m(0xDC, 1, kF64 + 0x108), {0xC3}});
  const uint32_t f = 2, g = 5;
  Bytes out = join({{0xEB, uint8_t(routines.size())}, routines});
  Bytes body = m(0xDD, 0, kF64 + 8);
  const uint32_t body_at = uint32_t(out.size()) + 5 + 2;  // past mov ecx, n and fldz
  for (int k = 0; k < (twice ? 2 : 1); k++) {
    const uint32_t call_at = body_at + uint32_t(body.size());
    const int32_t rel = int32_t(x87_routine ? g : f) - int32_t(call_at + 5);
    body.push_back(0xE8);
    for (int i = 0; i < 4; i++) body.push_back(uint8_t(uint32_t(rel) >> (8 * i)));
  }
  body = join({body, kFaddp1});
  return join({out, loop(9, kFldz, body), m(0xDD, 3, kOut)});
}

std::vector<LoopCase> cases() {
  constexpr uint16_t kWithIE = kStatusCompared | kX87StatusIE;
  const Bytes dot_body = join({mi(0xDD, 0, kEcx, 3, kF64), mi(0xDC, 1, kEcx, 3, kF64 + 0x100), kFaddp1});
  const Bytes pointer_body = join({{0x8B, 0xB4, 0x8B}, {uint8_t(kPointers), uint8_t(kPointers >> 8), 0, 0},
                                   {0xDD, 0x06}, m(0xDC, 1, kF64 + 8), kFaddp1});
  std::vector<LoopCase> out = {
      {"a dot product with the sum in ST(0)", cat({dot_counted_up(32)}), kStatusCompared, 0},
      {"a dot product counted down", cat({loop(20, kFldz, dot_body), m(0xDD, 3, kOut)}), kStatusCompared, 0},
      {"two sums and a product carried under the loaded value",
       cat({loop(12, join({kFldz, kFldz, kFld1}),
                 join({mi(0xDD, 0, kEcx, 3, kF64), {0xDC, 0xC2, 0xDC, 0xC9}, mi(0xD8, 4, kEcx, 2, kF32),
                       {0xDE, 0xC2}})),
            m(0xDD, 3, kOut), m(0xDD, 3, kOut + 8), m(0xDD, 3, kOut + 16)}),
       kStatusCompared, 0},
      {"a body that pushes one value each trip",
       cat({loop(6, kFldz, join({kFld1, {0xD8, 0xC1}, m(0xDC, 1, kF64 + 16)})), m(0xDD, 3, kOut)}), kStatusCompared,
       0},
      {"a body that pops one value each trip",
       cat({loop(5, join({kFld1, kFld1, m(0xDD, 0, kF64), m(0xDD, 0, kF64 + 8), kFld1, kFld1}), kFaddp1),
            m(0xDD, 3, kOut)}),
       kStatusCompared, 0},
      {"a body that exchanges its two values",
       cat({loop(7, join({kFld1, kFldz}), join({m(0xDC, 0, kF64 + 24), {0xD9, 0xC9}, m(0xDC, 1, kF64 + 32)})),
            m(0xDD, 3, kOut), m(0xDD, 3, kOut + 8)}),
       kStatusCompared, 0},
      // The loop head holds what the branch back proves (the control word the host's, the
      // value carried valid, room for the push): the way in proves it too and leaves at
      // the head where it does not hold.
      {"a loop entered in single precision",
       cat({loop(4, join({fldcw(3), kFldz}), join({kFld1, m(0xDA, 6, kI32 + 4), kFaddp1})), m(0xDD, 3, kOut),
            fldcw(0)}),
       kStatusCompared, 0},
      // mov ecx, 4; fldcw; fldz; mov eax, 5; L: fld1; faddp; lea eax, [eax+1]; lea ecx,
      // [ecx-1]; test ecx, ecx; jnz L: the loop keeps eax and ecx in cache registers round
      // it, and eax from the way in on; leaving at the head, the way in stores it.
      {"a loop keeping its registers back entered in single precision",
       cat({{0xB9, 4, 0, 0, 0}, fldcw(3), kFldz, {0xB8, 5, 0, 0, 0}, kFld1, kFaddp1,
            {0x8D, 0x40, 0x01, 0x8D, 0x49, 0xFF, 0x85, 0xC9, 0x75, 0xF2}, m(0xDD, 3, kOut), fldcw(0)}),
       kStatusCompared, 0},
      {"a loop at the start of its block entered in single precision",
       cat({block_loop(4, join({fldcw(3), kFldz}), join({kFld1, m(0xDA, 6, kI32 + 4), kFaddp1}),
                       join({m(0xDD, 3, kOut), fldcw(0)}))}),
       kStatusCompared, 0},
      {"the precision control switched inside the loop",
       cat({loop(9, kFldz,
                 join({mi(0xDD, 0, kEcx, 3, kF64), fldcw(2), mi(0xDC, 1, kEcx, 3, kF64 + 0x100), fldcw(0), kFaddp1})),
            m(0xDD, 3, kOut)}),
       kStatusCompared, 0},
      {"the control word left at truncation for a conversion each trip",
       cat({loop(10, kFldz,
                 join({mi(0xDD, 0, kEcx, 3, kF64), fldcw(6), mi(0xDB, 2, kEcx, 2, kOut + 0x40), fldcw(0), kFaddp1})),
            m(0xDD, 3, kOut)}),
       kWithIE, 0},
      {"a square root and a compare each trip",
       cat({loop(8, kFldz,
                 join({mi(0xDD, 0, kEcx, 3, kF64), {0xD9, 0xE1, 0xD9, 0xFA}, m(0xDC, 2, kF64 + 40), {0xDF, 0xE0},
                       {0x25, 0x00, 0x45, 0x00, 0x00}, {0x89, 0x84, 0x8B}, {uint8_t(kOut + 0x80), uint8_t((kOut + 0x80) >> 8), 0, 0}, kFaddp1})),
            m(0xDD, 3, kOut)}),
       kWithIE, 0},
      {"sines and cosines, one operand out of range",
       cat({loop(6, kFldz,
                 join({mi(0xDD, 0, kEcx, 3, kF64), {0xD9, 0xFE}, m(0xDD, 0, kBig), {0xD9, 0xFF, 0xDF, 0xE0},
                       {0x25, 0x00, 0x47, 0x00, 0x00}, {0x89, 0x84, 0x8B},
                       {uint8_t(kOut + 0xC0), uint8_t((kOut + 0xC0) >> 8), 0, 0}, kFaddp1, kFaddp1})),
            m(0xDD, 3, kOut)}),
       kStatusCompared, 0},
      {"integer work between x87 instructions that take their slow paths",
       cat({loop(9, join({fldcw(2), kFldz}),
                 join({mi(0xDD, 0, kEcx, 3, kF64), {0x01, 0xCE}, mi(0xDC, 1, kEcx, 3, kF64 + 0x100), {0x01, 0xF7},
                       kFaddp1, {0x83, 0xFE, 0x20}})),
            fldcw(0), m(0xDD, 3, kOut)}),
       kStatusCompared, 0},
      // fld x; fld s; mov eax, 11; L: fmul st, st1; fadd [ebx + eax*8 + c]; sub eax, 1; jae L;
      // fldz; fcom st1; fnstsw ax; test ah, 45h (x is 0, so that each step is exact and AX
      // shows no precision flag): EAX, written round the loop and kept back past it, gets
      // the status word in its low half with the count's high half.
      {"a polynomial evaluated at 0 in a counted loop, then compared into AX",
       cat({kFldz, m(0xDD, 0, kF64 + 8), {0xB8, 11, 0, 0, 0},
            join({{0xD8, 0xC9}, mi(0xDC, 0, 0, 3, kF64 + 0x100), {0x83, 0xE8, 0x01, 0x73, 0xF2}}),
            {0xD9, 0xEE, 0xD8, 0xD1, 0xDF, 0xE0, 0xF6, 0xC4, 0x45}, m(0xDD, 3, kOut), m(0xDD, 3, kOut + 8),
            m(0xDD, 3, kOut + 16)}),
       kStatusCompared, 0},
      {"a sum carried round a loop that calls integer code", cat({loop_calling(false, false)}), kStatusCompared, 0},
      {"a sum carried round a loop that calls integer code twice", cat({loop_calling(false, true)}), kStatusCompared,
       0},
      {"a sum carried round a loop that calls x87 code", cat({loop_calling(true, false)}), kStatusCompared, 0},
      {"a sum carried round a loop that calls x87 code twice", cat({loop_calling(true, true)}), kStatusCompared, 0},
      {"a memory fault in the fourth trip with the sum carried",
       cat({loop(7, kFldz, pointer_body), m(0xDD, 3, kOut)}), kStatusCompared, 4},
      {"a memory fault in the first trip", cat({loop(5, join({kFld1, kFldz}), pointer_body)}), kStatusCompared, 5},
  };
  static const char* const kRowNames[] = {"a row update", "a row update, one move first", "a row update, two moves first",
                                          "a row update, three moves first", "a row update, four moves first"};
  for (int moves = 0; moves < 5; moves++)
    out.push_back({kRowNames[moves], cat({row_update(16, moves)}), kStatusCompared, 0});
  out.push_back({"a row update reading its rows by two indexes", cat({row_update_two_indexes(12)}), kStatusCompared, 0});
  // Each arithmetic instruction takes its rounded way out of line, which rejoins before the
  // store to the same address.
  out.push_back({"the same row update in double precision", cat({fldcw(2), row_update_two_indexes(12), fldcw(0)}),
                 kStatusCompared, 0});
  return out;
}

// Each case on the bounded view and on the view the game runs on (no bounds checks, where
// memory operands are [r14 + address] and an address may stay in rax from one instruction
// to the next); over the full view a guest fault is the host's own, so the fault cases run
// on the bounded view only.
TEST(JitX87Loops, AgainstTheHardware) {
  for (bool full_view : {false, true}) {
    for (const LoopCase& c : cases()) {
      if (full_view && c.fault_trip) continue;
      Jit jit(full_view);  // its own engine: a loop head left at its way in is translated plainly after
      Snippet s;
      std::mt19937 rng(11);
      fill_pool(s, rng);
      put_f64(s, kBig, 1e300);
      for (uint32_t k = 0; k < 64; k++) {
        uint32_t address = k == c.fault_trip && k ? 0x10u : X87_ORACLE_DATA + kF64 + 8 * (k % 32);
        memcpy(&s.data[kPointers + 4 * k], &address, 4);
      }
      s.code = c.code;
      for (bool census : {false, true}) {
        int status = -1;
        EXPECT_EQ(differ(jit, s, census, c.status_mask, &status), "")
            << c.name << (census ? " (census)" : "") << (full_view ? " (full view)" : "");
        EXPECT_EQ(status == kRunMemoryFault, c.fault_trip != 0) << c.name;
      }
    }
  }
}

}  // namespace
