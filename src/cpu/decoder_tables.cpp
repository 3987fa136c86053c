// SIMD and 3DNow! opcode tables: the mnemonics the decoder classifies as kind simd, their
// operation numbers and names.
#include <cctype>
#include <string_view>
#include <unordered_map>

#include "cpu/decoder.h"

namespace {

// Converts between instruction mnemonics and the small operation numbers the core works with, in
// both directions. Each parse function builds a hash map from its table on the first call and
// reuses it afterwards, while the name functions read the tables directly. The map keys are views
// of string literals, so they stay valid for the whole run. Several SIMD mnemonics can share one
// number, so the trip is not always reversible: MOVUPS parses to 2, and 2 is named MOVAPS.
struct SimdRow {
  const char* name;
  uint8_t op;
};

// Looked up by exact upper-case match, first match wins; a number's first row names it.
const SimdRow kSimdRows[] = {
    {"MOVQ", 0},        {"MOVD", 1},        {"MOVAPS", 2},      {"MOVUPS", 2},      {"MOVDQA", 2},
    {"MOVDQU", 2},      {"MOVAPD", 2},      {"MOVUPD", 2},      {"MOVSS", 3},       {"MOVLPS", 4},
    {"MOVLPD", 4},      {"MOVHPS", 5},      {"MOVHPD", 5},      {"MOVHLPS", 6},     {"MOVLHPS", 7},
    {"MOVMSKPS", 8},    {"PMOVMSKB", 9},    {"PAND", 10},       {"PANDN", 11},      {"POR", 12},
    {"PXOR", 13},       {"PADDB", 14},      {"PADDW", 15},      {"PADDD", 16},      {"PADDQ", 17},
    {"PADDSB", 18},     {"PADDSW", 19},     {"PADDUSB", 20},    {"PADDUSW", 21},    {"PSUBB", 22},
    {"PSUBW", 23},      {"PSUBD", 24},      {"PSUBQ", 25},      {"PSUBSB", 26},     {"PSUBSW", 27},
    {"PSUBUSB", 28},    {"PSUBUSW", 29},    {"PCMPEQB", 30},    {"PCMPEQW", 31},    {"PCMPEQD", 32},
    {"PCMPGTB", 33},    {"PCMPGTW", 34},    {"PCMPGTD", 35},    {"PUNPCKLBW", 36},  {"PUNPCKLWD", 37},
    {"PUNPCKLDQ", 38},  {"PUNPCKHBW", 39},  {"PUNPCKHWD", 40},  {"PUNPCKHDQ", 41},  {"PACKUSWB", 42},
    {"PACKSSWB", 43},   {"PACKSSDW", 44},   {"PSLLW", 45},      {"PSLLD", 46},      {"PSLLQ", 47},
    {"PSRLW", 48},      {"PSRLD", 49},      {"PSRLQ", 50},      {"PSRAW", 51},      {"PSRAD", 52},
    {"PMULLW", 53},     {"PMULHW", 54},     {"PMULHUW", 55},    {"PMADDWD", 56},    {"PAVGB", 57},
    {"PAVGW", 58},      {"PMINUB", 59},     {"PMAXUB", 60},     {"PMINSW", 61},     {"PMAXSW", 62},
    {"PSADBW", 63},     {"PEXTRW", 64},     {"PINSRW", 65},     {"PSHUFW", 66},     {"PSHUFD", 67},
    {"ADDPS", 68},      {"SUBPS", 69},      {"MULPS", 70},      {"DIVPS", 71},      {"MINPS", 72},
    {"MAXPS", 73},      {"SQRTPS", 74},     {"ADDSS", 75},      {"SUBSS", 76},      {"MULSS", 77},
    {"DIVSS", 78},      {"MINSS", 79},      {"MAXSS", 80},      {"SQRTSS", 81},     {"ANDPS", 82},
    {"ANDNPS", 83},     {"ORPS", 84},       {"XORPS", 85},      {"CMPPS", 86},      {"CMPSS", 87},
    {"COMISS", 88},     {"UCOMISS", 89},    {"SHUFPS", 90},     {"UNPCKLPS", 91},   {"UNPCKHPS", 92},
    {"CVTSI2SS", 93},   {"CVTSS2SI", 94},   {"CVTTSS2SI", 95},  {"CVTPI2PS", 96},   {"CVTPS2PI", 97},
    {"CVTTPS2PI", 98},  {"EMMS", 100},      {"FEMMS", 100},     {"LDMXCSR", 101},   {"STMXCSR", 102},
    {"SFENCE", 103},    {"LFENCE", 103},    {"MFENCE", 103},    {"PREFETCH", 104},  {"PREFETCHNTA", 104},
    {"PREFETCHT0", 104}, {"PREFETCHT1", 104}, {"PREFETCHT2", 104}, {"PREFETCHW", 104}, {"RCPPS", 105},
    {"RCPSS", 106},     {"RSQRTPS", 107},   {"RSQRTSS", 108},
};
// Adding or dropping a row must change this count too. There are more rows than numbers because
// spellings such as SFENCE, LFENCE and MFENCE share one.
static_assert(sizeof(kSimdRows) / sizeof(kSimdRows[0]) == 123);

// The position in the array is the operation number, so the order is fixed: PFADD is 0 and PFRCP
// is 19. Entries before kX86p3dnowImplementedCount are reported as implemented, and the numbers in
// k3dnowAliases also rely on these positions.
const char* const k3dnowNames[kX86p3dnowOpCount] = {
    "PFADD",   "PFSUB",    "PFSUBR",  "PFMUL",    "PFACC",    "PFNACC",   "PFPNACC",  "PFMAX",
    "PFMIN",   "PFCMPEQ",  "PFCMPGE", "PFCMPGT",  "PI2FD",    "PF2ID",    "PI2FW",    "PF2IW",
    "PSWAPD",  "PAVGUSB",  "PMULHRW", "PFRCP",    "PFRSQRT",  "PFRCPIT1", "PFRCPIT2", "PFRSQIT1",
};

// Spellings the byte decoder gives for two of the operations.
const SimdRow k3dnowAliases[] = {{"PFSQRT", 20}, {"PFCPIT1", 21}};

}  // namespace

// Case matters here: "movq" is not found. On a return of 0, *out keeps its old value.
int x86p_simd_parse(const char* mnemonic, int32_t* out) {
  if (!mnemonic || !out) return 0;
  // The decoder asks for every mnemonic it knows once: a hash look-up, not a walk of the rows.
  static const std::unordered_map<std::string_view, uint8_t> by_name = [] {
    std::unordered_map<std::string_view, uint8_t> m;
    for (const SimdRow& row : kSimdRows) m.emplace(row.name, row.op);  // the first row wins
    return m;
  }();
  auto it = by_name.find(mnemonic);
  if (it == by_name.end()) return 0;
  *out = it->second;
  return 1;
}

// The walk runs in table order, so 100 gives EMMS rather than FEMMS; 99 has no row and gives "?".
const char* x86p_simd_op_name(uint32_t op) {
  for (const SimdRow& row : kSimdRows)
    if (row.op == op) return row.name;
  return "?";
}

// One comparison is enough because the operations without semantics, RCPPS (105) to RSQRTSS (108),
// are numbered last.
int x86p_simd_is_implemented(uint32_t op) { return op < kX86pSimdImplementedCount ? 1 : 0; }

int x86p_3dnow_parse(const char* mnemonic, int32_t* out) {
  if (!mnemonic || !out || mnemonic[0] == 0) return 0;
  static const std::unordered_map<std::string_view, uint8_t> by_name = [] {
    std::unordered_map<std::string_view, uint8_t> m;
    for (uint32_t i = 0; i < kX86p3dnowOpCount; i++) m.emplace(k3dnowNames[i], uint8_t(i));
    // Aliases only add keys: PFSQRT parses to 20, which x86p_3dnow_name still reports as PFRSQRT.
    for (const SimdRow& row : k3dnowAliases) m.emplace(row.name, row.op);
    return m;
  }();
  // Any case matches: the names are kept in upper case.
  char upper[16];
  size_t n = 0;
  for (; mnemonic[n]; n++) {
    // Checked before the write, so 16 characters fill the buffer and a 17th ends the search
    // without overrunning it.
    if (n == sizeof upper) return 0;  // longer than any name
    // The cast matters: toupper is undefined for most negative values, which a plain char above
    // 0x7F can have.
    upper[n] = char(toupper(static_cast<unsigned char>(mnemonic[n])));
  }
  // The buffer has no terminating zero, so the view needs the explicit length.
  auto it = by_name.find(std::string_view(upper, n));
  if (it == by_name.end()) return 0;
  *out = it->second;
  return 1;
}

const char* x86p_3dnow_name(uint32_t op) { return op < kX86p3dnowOpCount ? k3dnowNames[op] : "unknown"; }

int x86p_3dnow_implemented(uint32_t op) { return op < kX86p3dnowImplementedCount ? 1 : 0; }
