/* A stack-machine bytecode interpreter dispatched by a switch: a program that counts the
 * primes below a bound by trial division and sums a Collatz walk, run many times. */
#include "bench.h"

/* Set-up assembles two programs into one shared array, and bench_work interprets them from their
   entry indexes with fresh locals for each run. Results come back through those locals, not
   through the return value of run. bench_setup has to come first, because it fills the array and
   both entry points. The prime count of the first round is kept aside for bench_check. */
const char bench_name[] = "interp";

enum {
  /* PUSH, LOAD, STORE, JZ, JMP and INC are followed by one operand word; the others stand alone.
     The assembler and run must agree on this, or operands would be read as opcodes. */
  OP_PUSH, OP_LOAD, OP_STORE, OP_ADD, OP_SUB, OP_MUL, OP_DIVMOD, OP_LT, OP_EQ, OP_JZ, OP_JMP,
  OP_DUP, OP_DROP, OP_INC, OP_SHR, OP_AND, OP_HALT
};

/* The bytecode, assembled at set-up: code[] with labels patched in. */
static int code[256];
static int code_size;
static int prime_entry, walk_entry;

static void emit(int word) { code[code_size++] = word; }
static int here(void) { return code_size; }
/* Emits a jump with a placeholder; answers where to patch. */
static int emit_jump(int op) {
  /* The operand slot directly follows the opcode, so its index is code_size - 1 once both words
     are out. */
  emit(op);
  emit(0);
  return code_size - 1;
}
static void patch(int at, int to) { code[at] = to; }

/* Locals: 0 n, 1 d, 2 count, 3 bound, 4 x, 5 steps. */
static void assemble(void) {
  prime_entry = here();
  emit(OP_PUSH), emit(0), emit(OP_STORE), emit(2);
  emit(OP_PUSH), emit(2), emit(OP_STORE), emit(0);
  int outer = here();
  emit(OP_LOAD), emit(0), emit(OP_LOAD), emit(3), emit(OP_LT);
  int to_done = emit_jump(OP_JZ);
  emit(OP_PUSH), emit(2), emit(OP_STORE), emit(1);
  int inner = here();
  /* while !(n < d*d) */
  emit(OP_LOAD), emit(0), emit(OP_LOAD), emit(1), emit(OP_DUP), emit(OP_MUL), emit(OP_LT);
  /* JZ jumps when n < d*d is false, so the divisor test runs while d*d <= n. For n = 9, d = 2
     leaves remainder 1, then d = 3 leaves 0 and 9 is skipped uncounted; for n = 5, d = 3 gives 5 <
     9 and it counts as prime. */
  int to_test = emit_jump(OP_JZ);
  int to_prime = emit_jump(OP_JMP);
  patch(to_test, here());
  emit(OP_LOAD), emit(0), emit(OP_LOAD), emit(1), emit(OP_DIVMOD), emit(OP_PUSH), emit(0), emit(OP_EQ);
  int to_next_d = emit_jump(OP_JZ);
  int to_next_n = emit_jump(OP_JMP);
  patch(to_next_d, here());
  emit(OP_INC), emit(1);
  patch(emit_jump(OP_JMP), inner);
  patch(to_prime, here());
  emit(OP_INC), emit(2);
  patch(to_next_n, here());
  emit(OP_INC), emit(0);
  patch(emit_jump(OP_JMP), outer);
  patch(to_done, here());
  emit(OP_HALT);

  walk_entry = here();
  emit(OP_PUSH), emit(0), emit(OP_STORE), emit(5);
  int loop = here();
  /* The walk ends only at 1, so x must start at 1 or more; 0 would halve to 0 for ever. From 6 it
     takes 8 steps: 3, 10, 5, 16, 8, 4, 2, 1. */
  emit(OP_LOAD), emit(4), emit(OP_PUSH), emit(1), emit(OP_EQ);
  int to_step = emit_jump(OP_JZ);
  emit(OP_HALT);
  patch(to_step, here());
  emit(OP_LOAD), emit(4), emit(OP_PUSH), emit(1), emit(OP_AND);
  int to_even = emit_jump(OP_JZ);
  emit(OP_LOAD), emit(4), emit(OP_PUSH), emit(3), emit(OP_MUL), emit(OP_PUSH), emit(1), emit(OP_ADD);
  emit(OP_STORE), emit(4), emit(OP_INC), emit(5);
  patch(emit_jump(OP_JMP), loop);
  patch(to_even, here());
  emit(OP_LOAD), emit(4), emit(OP_SHR), emit(OP_STORE), emit(4), emit(OP_INC), emit(5);
  patch(emit_jump(OP_JMP), loop);
}

static int run(int pc, int* locals) {
  int stack[64];
  int sp = 0;
  for (;;) {
    int op = code[pc++];
    switch (op) {
      case OP_PUSH: stack[sp++] = code[pc++]; break;
      case OP_LOAD: stack[sp++] = locals[code[pc++]]; break;
      case OP_STORE: locals[code[pc++]] = stack[--sp]; break;
      /* Binary operators pop the right operand and overwrite the left one, which was pushed first. */
      case OP_ADD: --sp; stack[sp - 1] += stack[sp]; break;
      case OP_SUB: --sp; stack[sp - 1] -= stack[sp]; break;
      case OP_MUL: --sp; stack[sp - 1] *= stack[sp]; break;
      case OP_DIVMOD: --sp; stack[sp - 1] = stack[sp - 1] % stack[sp]; break;
      case OP_LT: --sp; stack[sp - 1] = stack[sp - 1] < stack[sp]; break;
      case OP_EQ: --sp; stack[sp - 1] = stack[sp - 1] == stack[sp]; break;
      case OP_JZ: {
        /* The operand is consumed before the test, so a non-zero value falls through to the next
           instruction. */
        int to = code[pc++];
        if (!stack[--sp]) pc = to;
        break;
      }
      case OP_JMP: pc = code[pc]; break;
      case OP_DUP: stack[sp] = stack[sp - 1]; ++sp; break;
      case OP_DROP: --sp; break;
      case OP_INC: ++locals[code[pc++]]; break;
      case OP_SHR: stack[sp - 1] = (int)((unsigned)stack[sp - 1] >> 1); break;
      case OP_AND: --sp; stack[sp - 1] &= stack[sp]; break;
      case OP_HALT: return sp;
      default: return -1;
    }
  }
}

static int primes_below_bound;

void bench_setup(void) { assemble(); }

u32 bench_work(void) {
  u32 sum = 0;
  for (int round = 0; round < 25; ++round) {
    /* Rounds cycle through bounds 20000 to 20003; round 0 uses exactly 20000, the bound
       bench_check knows the answer for. */
    int locals[8] = {0, 0, 0, 20000 + (round & 3), 0, 0, 0, 0};
    run(prime_entry, locals);
    if (round == 0) primes_below_bound = locals[2];
    sum = sum * 31u + (u32)locals[2];
    for (int x = 1; x < 2000; ++x) {
      int walk[8] = {0, 0, 0, 0, x + round, 0, 0, 0};
      run(walk_entry, walk);
      sum += (u32)walk[5];
    }
  }
  return sum;
}

/* There are 2262 primes below 20000. */
int bench_check(u32 sum) {
  (void)sum;
  return primes_below_bound == 2262 ? 0 : 1;
}
