/* Records exchanged with the native 32-bit oracle: the test writes OracleCase records to
 * the oracle's standard input, the oracle runs each on the real processor and writes one
 * OracleResult per case. Both sides are plain C with the same layout on -m32 and x86-64. */
#ifndef VD_TESTS_CPU_ORACLE_PROTOCOL_H
#define VD_TESTS_CPU_ORACLE_PROTOCOL_H
#include <stdint.h>

enum OracleFamily {
  kOracleAlu = 1,        /* op 0-15 (ADD..RCR), width, a, b (count for shifts), eflags_in */
  kOracleUnary = 2,      /* op 0-3 (NOT NEG INC DEC) */
  kOracleMul = 3,        /* op 0 MUL, 1 IMUL (one operand): a = accumulator, b = operand */
  kOracleImul2 = 4,      /* two-operand IMUL, widths 2 and 4 */
  kOracleDiv = 5,        /* op 0 DIV, 1 IDIV: c = high half, a = low half, b = divisor */
  kOracleBit = 6,        /* op 0-3 (BT BTS BTR BTC) on 32-bit registers */
  kOracleDoubleShift = 7, /* op 0 SHLD, 1 SHRD: a = destination, b = source, c = count */
  kOracleCond = 8,       /* eflags_in; r0 = bit mask of the 16 conditions that hold */
  kOracleString = 9,     /* op 0-4 (MOVS STOS LODS SCAS CMPS), width, control = repeat kind,
                            a = ESI and b = EDI as offsets into the arena, c = ECX,
                            reserved = EAX, eflags_in (DF included), arena seed in x[0..3];
                            answers r0 = ESI offset, r1 = EDI offset, fault = ECX,
                            eflags, x[0..3] = EAX, i64 = hash of the arena after */
  kOracleX87Arith = 20,  /* op 0-3: x op y, 80-bit both */
  kOracleX87ArithM64 = 21, /* op 0-3 with y as a binary64 in b:c (low:high); width 1 = reversed */
  kOracleX87Compare = 22, /* FCOM of x with y: status */
  kOracleX87Fcomi = 23,  /* FCOMI of x with y: eflags */
  kOracleX87Ftst = 24,   /* FTST of x: status */
  kOracleX87ToF32 = 25,  /* FSTP m32 of x under control: r0 */
  kOracleX87ToF64 = 26,  /* FSTP m64 of x under control: i64 */
  kOracleX87ToInt = 27,  /* FISTP of x, width 2/4/8, under control: i64 and status */
  kOracleX87FromF32 = 28, /* FLD m32 of a: x */
  kOracleX87FromF64 = 29, /* FLD m64 of b:c: x */
  kOracleX87FromInt = 30, /* FILD m64 of b:c: x */
  kOracleX87Fn = 31      /* function code op with ST(0) = x, ST(1) = y under control */
};

typedef struct OracleCase {
  uint32_t family, op, width, eflags_in;
  uint32_t a, b, c, reserved;
  uint16_t control, pad[3];
  uint8_t x[16];
  uint8_t y[16];
} OracleCase;

typedef struct OracleResult {
  uint32_t r0, r1, eflags, fault;
  uint16_t status, depth, pad[2];
  uint8_t x[16]; /* ST(0) after the operation */
  uint8_t y[16]; /* ST(1) after the operation, when the stack holds two */
  uint64_t i64;
} OracleResult;

/* The string cases' memory: 128 bytes filled from a seed, small values for odd seeds so
 * that comparisons often find equal elements. */
#define ORACLE_ARENA_SIZE 128u
static inline void oracle_arena_fill(uint8_t* arena, uint32_t seed) {
  uint32_t s = seed;
  for (uint32_t i = 0; i < ORACLE_ARENA_SIZE; ++i) {
    s = s * 1103515245u + 12345u;
    arena[i] = (uint8_t)((seed & 1u) ? (s >> 16) & 3u : (s >> 16) & 0xFFu);
  }
}
static inline uint64_t oracle_arena_hash(const uint8_t* arena) {
  uint64_t h = 14695981039346656037ull;
  for (uint32_t i = 0; i < ORACLE_ARENA_SIZE; ++i) h = (h ^ arena[i]) * 1099511628211ull;
  return h;
}

#ifdef __cplusplus
static_assert(sizeof(OracleCase) == 72, "OracleCase layout");
static_assert(sizeof(OracleResult) == 64, "OracleResult layout");
#else
_Static_assert(sizeof(OracleCase) == 72, "OracleCase layout");
_Static_assert(sizeof(OracleResult) == 64, "OracleResult layout");
#endif

#endif
