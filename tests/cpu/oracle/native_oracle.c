/* Native 32-bit oracle: runs each OracleCase on the real processor and answers the result
 * (integer result, EFLAGS, divide fault, x87 registers and status). Test-only; built with
 * gcc -m32 and driven through its standard input and output. */
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdint.h>
#include <string.h>

#include "oracle_protocol.h"

/* Reads OracleCase records from standard input one at a time, hands each to the runner for its
   family and writes back one OracleResult. Integer runners that take flags load EFLAGS from the
   case just before the tested instruction, and most store them just after it. The x87 runners work
   between x87_begin and x87_end and must read the status word before the latter resets it. This
   jump buffer links on_fpe to run_div, so a divide fault becomes an answer instead of ending the
   process. */
static sigjmp_buf g_fault_jump;

/* Returning normally would resume at the faulting divide and raise the signal again, so control
   leaves through the jump buffer, which run_div must have armed first. */
static void on_fpe(int sig) {
  (void)sig;
  siglongjmp(g_fault_jump, 1);
}

/* Loading the flags inside the same asm block as the tested instruction keeps compiled code from
   changing them in between; ADC, SBB, RCL and RCR take their carry from here. */
#define FLAGS_IN "pushl %[fi]\n\tpopfl\n\t"
/* PUSHF and POP leave the status flags alone, so fo holds what the tested instruction left. */
#define FLAGS_OUT "\n\tpushfl\n\tpopl %[fo]"

/* Two-operand ALU forms: "insn b, a" with b in a register (or CL for shifts). */
#define BIN(insn, m, mb, cb)                                                      \
  __asm__ volatile(FLAGS_IN insn " %" mb "[b], %" m "[a]" FLAGS_OUT               \
                   : [a] "+q"(a), [fo] "=&r"(fo)                                  \
                   : [b] cb(b), [fi] "r"(fi)                                      \
                   : "cc")
/* Width picks both the mnemonic suffix and the register part. Widths 1 and 2 change just the low
   part of a: adding 1 to 0x123456FF at width 1 gives 0x12345600, upper bits kept. */
#define BIN3(mn, cb)                                  \
  do {                                                \
    if (w == 1) BIN(mn "b", "b", "b", cb);            \
    else if (w == 2) BIN(mn "w", "w", "w", cb);       \
    else BIN(mn "l", "k", "k", cb);                   \
  } while (0)
/* The count sits in CL at each width, hence the fixed "b" modifier. The processor masks it to five
   bits, so a count of 32 acts as 0 and leaves operand and flags as they came in. */
#define SH3(mn)                                       \
  do {                                                \
    if (w == 1) BIN(mn "b", "b", "b", "c");           \
    else if (w == 2) BIN(mn "w", "w", "b", "c");      \
    else BIN(mn "l", "k", "b", "c");                  \
  } while (0)

/* Incoming flags matter here too: NOT changes none of them, and INC and DEC keep the carry. */
#define UN(insn, m) \
  __asm__ volatile(FLAGS_IN insn " %" m "[a]" FLAGS_OUT : [a] "+q"(a), [fo] "=&r"(fo) : [fi] "r"(fi) : "cc")
#define UN3(mn)                    \
  do {                             \
    if (w == 1) UN(mn "b", "b");   \
    else if (w == 2) UN(mn "w", "w"); \
    else UN(mn "l", "k");          \
  } while (0)

/* AT&T operand order puts the destination last, so op 5 computes a - b. CMP and TEST write no
   register, so r0 then returns a unchanged and the answer lies in eflags. */
static void run_alu(const OracleCase* c, OracleResult* r) {
  uint32_t a = c->a, b = c->b, fo = 0, fi = c->eflags_in;
  const uint32_t w = c->width;
  switch (c->op) {
    case 0: BIN3("add", "q"); break;
    case 1: BIN3("or", "q"); break;
    case 2: BIN3("adc", "q"); break;
    case 3: BIN3("sbb", "q"); break;
    case 4: BIN3("and", "q"); break;
    case 5: BIN3("sub", "q"); break;
    case 6: BIN3("xor", "q"); break;
    case 7: BIN3("cmp", "q"); break;
    case 8: BIN3("test", "q"); break;
    case 9: SH3("shl"); break;
    case 10: SH3("shr"); break;
    case 11: SH3("sar"); break;
    case 12: SH3("rol"); break;
    case 13: SH3("ror"); break;
    case 14: SH3("rcl"); break;
    case 15: SH3("rcr"); break;
  }
  r->r0 = a;
  r->eflags = fo;
}

static void run_unary(const OracleCase* c, OracleResult* r) {
  uint32_t a = c->a, fo = 0, fi = c->eflags_in;
  const uint32_t w = c->width;
  switch (c->op) {
    case 0: UN3("not"); break;
    case 1: UN3("neg"); break;
    case 2: UN3("inc"); break;
    case 3: UN3("dec"); break;
  }
  r->r0 = a;
  r->eflags = fo;
}

/* The one-operand forms use the accumulator implicitly, which is why eax and edx are bound to
   fixed registers and b is kept in ECX, out of their way. */
static void run_mul(const OracleCase* c, OracleResult* r) {
  uint32_t eax = c->a, edx = 0, b = c->b, fo = 0, fi = c->eflags_in;
  const int sign = c->op == 1;
#define MUL(insn, m) \
  __asm__ volatile(FLAGS_IN insn " %" m "[b]" FLAGS_OUT : "+a"(eax), "+d"(edx), [fo] "=&r"(fo) : [b] "c"(b), [fi] "r"(fi) : "cc")
  if (c->width == 1) {
    if (sign) MUL("imulb", "b"); else MUL("mulb", "b");
    r->r0 = eax & 0xFF;
    /* A byte multiply leaves its whole product in AX and does not touch EDX: 0x10 * 0x20 = 0x0200
       gives r0 = 0 and r1 = 2. */
    r->r1 = (eax >> 8) & 0xFF;
  } else if (c->width == 2) {
    if (sign) MUL("imulw", "w"); else MUL("mulw", "w");
    r->r0 = eax & 0xFFFF;
    r->r1 = edx & 0xFFFF;
  } else {
    if (sign) MUL("imull", "k"); else MUL("mull", "k");
    r->r0 = eax;
    r->r1 = edx;
  }
  r->eflags = fo;
}

static void run_imul2(const OracleCase* c, OracleResult* r) {
  uint32_t a = c->a, b = c->b, fo = 0, fi = c->eflags_in;
  if (c->width == 2)
    __asm__ volatile(FLAGS_IN "imulw %w[b], %w[a]" FLAGS_OUT : [a] "+r"(a), [fo] "=&r"(fo) : [b] "r"(b), [fi] "r"(fi) : "cc");
  else
    __asm__ volatile(FLAGS_IN "imull %k[b], %k[a]" FLAGS_OUT : [a] "+r"(a), [fo] "=&r"(fo) : [b] "r"(b), [fi] "r"(fi) : "cc");
  r->r0 = a;
  r->eflags = fo;
}

/* Answers the quotient in r0 and the remainder in r1. No flags are reported, since a divide leaves
   them undefined. After a fault r0 and r1 keep the zeros main put there. */
static void run_div(const OracleCase* c, OracleResult* r) {
  volatile uint32_t eax = 0, edx = 0;
  uint32_t b = c->b;
  /* Returns 0 when armed and 1 when on_fpe jumps back, for a zero divisor or a quotient too wide
     for its register. It is armed on each call because the buffer is valid only while this frame
     lives. */
  if (sigsetjmp(g_fault_jump, 1)) {
    r->fault = 1;
    return;
  }
  uint32_t ra, rd;
  const int sign = c->op == 1;
#define DIV(insn, m) __asm__ volatile(insn " %" m "[b]" : "+a"(ra), "+d"(rd) : [b] "c"(b) : "cc")
  if (c->width == 1) {
    /* The byte form divides AX, built from the high and low halves: c = 1, a = 5, b = 2 gives
       0x105 / 2, quotient 0x82 and remainder 1. IDIV faults on the same input, as 130 exceeds 127. */
    ra = ((c->c & 0xFF) << 8) | (c->a & 0xFF);
    rd = 0;
    if (sign) DIV("idivb", "b"); else DIV("divb", "b");
    eax = ra & 0xFF;
    edx = (ra >> 8) & 0xFF;
  } else if (c->width == 2) {
    ra = c->a & 0xFFFF;
    rd = c->c & 0xFFFF;
    if (sign) DIV("idivw", "w"); else DIV("divw", "w");
    eax = ra & 0xFFFF;
    edx = rd & 0xFFFF;
  } else {
    ra = c->a;
    rd = c->c;
    if (sign) DIV("idivl", "k"); else DIV("divl", "k");
    eax = ra;
    edx = rd;
  }
  r->r0 = eax;
  r->r1 = edx;
}

/* With a register destination the processor takes the bit number modulo 32, so b = 35 acts on bit
   3. The old bit is returned in the carry flag; BT leaves a as it was. */
static void run_bit(const OracleCase* c, OracleResult* r) {
  uint32_t a = c->a, b = c->b, fo = 0, fi = c->eflags_in;
#define BT(insn) \
  __asm__ volatile(FLAGS_IN insn " %k[b], %k[a]" FLAGS_OUT : [a] "+r"(a), [fo] "=&r"(fo) : [b] "r"(b), [fi] "r"(fi) : "cc")
  switch (c->op) {
    case 0: BT("btl"); break;
    case 1: BT("btsl"); break;
    case 2: BT("btrl"); break;
    case 3: BT("btcl"); break;
  }
  r->r0 = a;
  r->eflags = fo;
}

static void run_double_shift(const OracleCase* c, OracleResult* r) {
  uint32_t a = c->a, b = c->b, n = c->c, fo = 0, fi = c->eflags_in;
/* The instruction text names CL literally, so n has to be bound to ECX. */
#define DSH(insn, m)                                                                \
  __asm__ volatile(FLAGS_IN insn " %%cl, %" m "[b], %" m "[a]" FLAGS_OUT            \
                   : [a] "+r"(a), [fo] "=&r"(fo) : [b] "r"(b), "c"(n), [fi] "r"(fi) : "cc")
  if (c->width == 2) {
    if (c->op == 0) DSH("shldw", "w"); else DSH("shrdw", "w");
  } else {
    if (c->op == 0) DSH("shldl", "k"); else DSH("shrdl", "k");
  }
  r->r0 = a;
  r->eflags = fo;
}

static void run_cond(const OracleCase* c, OracleResult* r) {
  uint32_t fi = c->eflags_in, mask = 0;
  uint8_t v[16];
  /* SETcc reads flags without changing them, so one POPF serves all sixteen. Their order follows
     the processor's condition codes 0 to 15, which makes the index in v the code itself. */
  __asm__ volatile("pushl %[fi]\n\tpopfl\n\t"
                   "seto %[v0]\n\tsetno %[v1]\n\tsetb %[v2]\n\tsetae %[v3]\n\t"
                   "sete %[v4]\n\tsetne %[v5]\n\tsetbe %[v6]\n\tseta %[v7]\n\t"
                   "sets %[v8]\n\tsetns %[v9]\n\tsetp %[v10]\n\tsetnp %[v11]\n\t"
                   "setl %[v12]\n\tsetge %[v13]\n\tsetle %[v14]\n\tsetg %[v15]"
                   : [v0] "=m"(v[0]), [v1] "=m"(v[1]), [v2] "=m"(v[2]), [v3] "=m"(v[3]), [v4] "=m"(v[4]),
                     [v5] "=m"(v[5]), [v6] "=m"(v[6]), [v7] "=m"(v[7]), [v8] "=m"(v[8]), [v9] "=m"(v[9]),
                     [v10] "=m"(v[10]), [v11] "=m"(v[11]), [v12] "=m"(v[12]), [v13] "=m"(v[13]),
                     [v14] "=m"(v[14]), [v15] "=m"(v[15])
                   : [fi] "r"(fi)
                   : "cc");
  /* With just ZF set (0x40), the conditions NO, AE, E, BE, NS, NP, GE and LE hold, giving 0x6A5A. */
  for (int i = 0; i < 16; ++i) mask |= (uint32_t)(v[i] & 1) << i;
  r->r0 = mask;
}

/* The arena is refilled from the seed for each case, so no case sees another's writes. Offsets,
   count and direction must keep the accesses within its 128 bytes. */
static void run_string(const OracleCase* c, OracleResult* r) {
  static uint8_t arena[ORACLE_ARENA_SIZE];
  uint32_t seed;
  memcpy(&seed, c->x, 4);
  oracle_arena_fill(arena, seed);
  uint32_t esi = (uint32_t)(uintptr_t)arena + c->a, edi = (uint32_t)(uintptr_t)arena + c->b;
  uint32_t ecx = c->c, eax = c->reserved, fo = 0, fi = c->eflags_in;
  const uint32_t w = c->width, rep = c->control;
/* DF may come in set from the case, while compiled code expects it clear, so CLD follows; it comes
   after PUSHF so that fo still shows the case's DF. */
#define STR(pfx, insn)                                                                       \
  __asm__ volatile("pushl %[fi]\n\tpopfl\n\t" pfx insn "\n\tpushfl\n\tpopl %[fo]\n\tcld"      \
                   : "+S"(esi), "+D"(edi), "+c"(ecx), "+a"(eax), [fo] "=&r"(fo)               \
                   : [fi] "r"(fi)                                                            \
                   : "memory", "cc")
#define STRW(pfx, base)                  \
  do {                                   \
    if (w == 1) STR(pfx, base "b");      \
    else if (w == 2) STR(pfx, base "w"); \
    else STR(pfx, base "l");             \
  } while (0)
#define STROP(pfx_plain, pfx_rep, pfx_repne, base) \
  do {                                             \
    if (rep == 0) STRW(pfx_plain, base);           \
    else if (rep == 1) STRW(pfx_rep, base);        \
    else STRW(pfx_repne, base);                    \
  } while (0)
  switch (c->op) {
    case 0: STROP("", "rep ", "rep ", "movs"); break;
    case 1: STROP("", "rep ", "rep ", "stos"); break;
    case 2: STROP("", "rep ", "rep ", "lods"); break;
    case 3: STROP("", "repe ", "repne ", "scas"); break;
    default: STROP("", "repe ", "repne ", "cmps"); break;
  }
  /* Addresses go back as offsets, so the answer does not depend on where the arena lies. A forward
     REP MOVS of two dwords from offset 0 to 64 gives r0 = 8, r1 = 72 and a remaining count of 0. */
  r->r0 = esi - (uint32_t)(uintptr_t)arena;
  r->r1 = edi - (uint32_t)(uintptr_t)arena;
  r->fault = ecx;
  r->eflags = fo;
  memcpy(r->x, &eax, 4);
  r->i64 = oracle_arena_hash(arena);
}

/* --- x87 --- */

static void x87_begin(uint16_t cw) { __asm__ volatile("fninit\n\tfldcw %0" : : "m"(cw) : "memory"); }
/* FNINIT empties the register stack and clears the status; the default control word keeps a case's
   rounding and precision out of later compiled code. */
static void x87_end(void) {
  const uint16_t cw = 0x37F;
  __asm__ volatile("fninit\n\tfldcw %0" : : "m"(cw) : "memory");
}
static uint16_t x87_status(void) {
  uint16_t sw;
  __asm__ volatile("fnstsw %0" : "=m"(sw) : : "memory");
  return sw;
}

static void run_x87_arith(const OracleCase* c, OracleResult* r) {
  /* Volatile makes the compiler load, compute and store at run time, under the case's control
     word, rather than fold or move the operation. */
  volatile long double x, y, z;
  memcpy((void*)&x, c->x, 10);
  memcpy((void*)&y, c->y, 10);
  x87_begin(c->control);
  switch (c->op) {
    case 0: z = x + y; break;
    case 1: z = x - y; break;
    case 2: z = x * y; break;
    default: z = x / y; break;
  }
  r->status = x87_status();
  x87_end();
  memcpy(r->x, (const void*)&z, 10);
}

static void run_x87_arith_m64(const OracleCase* c, OracleResult* r) {
  uint8_t out[16] = {0};
  /* The low half comes first, as in memory: 1.5 is b = 0, c = 0x3FF80000. */
  uint32_t d[2] = {c->b, c->c};
  x87_begin(c->control);
#define ARM(insn) __asm__ volatile("fldt %[x]\n\t" insn " %[d]\n\tfstpt %[o]" : [o] "=m"(out) : [x] "m"(c->x), [d] "m"(d) : "st")
  /* Reversed forms compute y - x and y / x; addition and multiplication commute, so they use the
     same instruction in both branches. */
  if (c->width == 1) {
    switch (c->op) {
      case 0: ARM("faddl"); break;
      case 1: ARM("fsubrl"); break;
      case 2: ARM("fmull"); break;
      default: ARM("fdivrl"); break;
    }
  } else {
    switch (c->op) {
      case 0: ARM("faddl"); break;
      case 1: ARM("fsubl"); break;
      case 2: ARM("fmull"); break;
      default: ARM("fdivl"); break;
    }
  }
  r->status = x87_status();
  x87_end();
  memcpy(r->x, out, 10);
}

static void run_x87_compare(const OracleCase* c, OracleResult* r) {
  uint16_t sw = 0;
  uint32_t fo = 0;
  x87_begin(c->control);
  if (c->family == kOracleX87Compare) {
    /* Loading y first leaves x in ST(0), so the comparison reads as x against y. FCOMPP pops both. */
    __asm__ volatile("fldt %[y]\n\tfldt %[x]\n\tfcompp\n\tfnstsw %[sw]" : [sw] "=m"(sw) : [x] "m"(c->x), [y] "m"(c->y) : "st", "st(1)");
    r->status = sw;
  } else if (c->family == kOracleX87Fcomi) {
    /* FCOMIP pops one value and FSTP the other; FSTP does not touch EFLAGS, so PUSHF still sees
       the comparison's ZF, PF and CF. */
    __asm__ volatile("fldt %[y]\n\tfldt %[x]\n\tfcomip %%st(1), %%st\n\tfstp %%st(0)\n\tpushfl\n\tpopl %[fo]\n\tfnstsw %[sw]"
                     : [fo] "=r"(fo), [sw] "=m"(sw) : [x] "m"(c->x), [y] "m"(c->y) : "st", "st(1)", "cc");
    r->eflags = fo;
    r->status = sw;
  } else {
    __asm__ volatile("fldt %[x]\n\tftst\n\tfnstsw %[sw]\n\tfstp %%st(0)" : [sw] "=m"(sw) : [x] "m"(c->x) : "st");
    r->status = sw;
  }
  x87_end();
}

static void run_x87_convert(const OracleCase* c, OracleResult* r) {
  uint8_t out[16] = {0};
  uint32_t f = 0;
  uint64_t q = 0;
  uint16_t h = 0;
  uint32_t d[2] = {c->b, c->c};
  x87_begin(c->control);
  switch (c->family) {
    case kOracleX87ToF32:
      __asm__ volatile("fldt %[x]\n\tfstps %[o]" : [o] "=m"(f) : [x] "m"(c->x) : "st");
      r->r0 = f;
      break;
    case kOracleX87ToF64:
      __asm__ volatile("fldt %[x]\n\tfstpl %[o]" : [o] "=m"(q) : [x] "m"(c->x) : "st");
      r->i64 = q;
      break;
    case kOracleX87ToInt:
      if (c->width == 2) {
        __asm__ volatile("fldt %[x]\n\tfistps %[o]" : [o] "=m"(h) : [x] "m"(c->x) : "st");
        /* The unsigned temporary zero-extends: a stored -1 is answered as 0xFFFF here, and as
           0xFFFFFFFF at width 4. */
        r->i64 = h;
      } else if (c->width == 4) {
        __asm__ volatile("fldt %[x]\n\tfistpl %[o]" : [o] "=m"(f) : [x] "m"(c->x) : "st");
        r->i64 = f;
      } else {
        __asm__ volatile("fldt %[x]\n\tfistpll %[o]" : [o] "=m"(q) : [x] "m"(c->x) : "st");
        r->i64 = q;
      }
      break;
    case kOracleX87FromF32:
      /* Widening to 80 bits is exact, so the control word's rounding does not affect the value in
         the three load cases. */
      __asm__ volatile("flds %[a]\n\tfstpt %[o]" : [o] "=m"(out) : [a] "m"(c->a) : "st");
      break;
    case kOracleX87FromF64:
      __asm__ volatile("fldl %[a]\n\tfstpt %[o]" : [o] "=m"(out) : [a] "m"(d) : "st");
      break;
    default:
      __asm__ volatile("fildll %[a]\n\tfstpt %[o]" : [o] "=m"(out) : [a] "m"(d) : "st");
      break;
  }
  r->status = x87_status();
  x87_end();
  memcpy(r->x, out, 10);
}

/* Stack after a function: ST(0) into x, ST(1) into y when present; depth counts them.
 * FXAM tells an empty register (C3 and C0 set, C2 clear). */
static void read_stack(OracleResult* r) {
  uint16_t sw;
  r->depth = 0;
  __asm__ volatile("fxam\n\tfnstsw %0" : "=m"(sw));
  /* 0x4500 selects C3 (0x4000), C2 (0x400) and C0 (0x100); 0x4100 is C3 and C0 without C2. */
  if ((sw & 0x4500) == 0x4100) return;
  /* The store pops, so the next FXAM looks at the former ST(1). After FSINCOS, x gets the cosine
     and y the sine. */
  __asm__ volatile("fstpt %0" : "=m"(r->x) : : "st");
  r->depth = 1;
  __asm__ volatile("fxam\n\tfnstsw %0" : "=m"(sw));
  if ((sw & 0x4500) == 0x4100) return;
  __asm__ volatile("fstpt %0" : "=m"(r->y) : : "st");
  r->depth = 2;
}

static void run_x87_fn(const OracleCase* c, OracleResult* r) {
  uint16_t sw = 0;
  x87_begin(c->control);
/* The result stays on the register stack when the asm block ends, and read_stack must pop it
   before x87_end clears the stack. Status is taken here because FXAM overwrites the condition
   codes. */
#define F1(insn) __asm__ volatile("fldt %[x]\n\t" insn "\n\tfnstsw %[sw]" : [sw] "=m"(sw) : [x] "m"(c->x) : "memory")
#define F2(insn) __asm__ volatile("fldt %[y]\n\tfldt %[x]\n\t" insn "\n\tfnstsw %[sw]" : [sw] "=m"(sw) : [x] "m"(c->x), [y] "m"(c->y) : "memory")
  switch (c->op) {
    case 0: F1("fsqrt"); break;
    case 1: F1("fsin"); break;
    case 2: F1("fcos"); break;
    case 3: F1("fsincos"); break;
    case 4: F1("fptan"); break;
    case 5: F2("fpatan"); break;
    case 6: F2("fyl2x"); break;
    case 7: F2("fyl2xp1"); break;
    case 8: F1("f2xm1"); break;
    case 9: F2("fscale"); break;
    case 10: F1("frndint"); break;
    case 11: F1("fxtract"); break;
    /* One reduction step runs, not a loop; C2 in the status tells that the remainder is still
       partial. FPREM, FPREM1 and FSCALE leave y in place, so depth is 2. */
    case 12: F2("fprem"); break;
    case 13: F2("fprem1"); break;
    case 14: F1("fabs"); break;
    default: F1("fchs"); break;
  }
  r->status = sw;
  read_stack(r);
  x87_end();
}

int main(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_fpe;
  sigaction(SIGFPE, &sa, NULL);
  OracleCase c;
  while (fread(&c, sizeof(c), 1, stdin) == 1) {
    OracleResult r;
    /* Fields that a runner does not set are answered as zero, which also makes fault = 0 mean that
       a divide succeeded. */
    memset(&r, 0, sizeof(r));
    switch (c.family) {
      case kOracleAlu: run_alu(&c, &r); break;
      case kOracleUnary: run_unary(&c, &r); break;
      case kOracleMul: run_mul(&c, &r); break;
      case kOracleImul2: run_imul2(&c, &r); break;
      case kOracleDiv: run_div(&c, &r); break;
      case kOracleBit: run_bit(&c, &r); break;
      case kOracleDoubleShift: run_double_shift(&c, &r); break;
      case kOracleCond: run_cond(&c, &r); break;
      case kOracleString: run_string(&c, &r); break;
      case kOracleX87Arith: run_x87_arith(&c, &r); break;
      case kOracleX87ArithM64: run_x87_arith_m64(&c, &r); break;
      case kOracleX87Compare:
      case kOracleX87Fcomi:
      case kOracleX87Ftst: run_x87_compare(&c, &r); break;
      case kOracleX87Fn: run_x87_fn(&c, &r); break;
      default: run_x87_convert(&c, &r); break;
    }
    /* The nonzero exit code makes oracle_run report the batch as failed. */
    if (fwrite(&r, sizeof(r), 1, stdout) != 1) return 1;
  }
  return 0;
}
