// Differential test: seeded random snippets run through the recompiler and, natively, on
// the real processor in 32-bit mode (the jit_oracle32 runner). Registers, the flags each
// snippet leaves defined, the direction flag and the data and stack windows must match,
// and so must the way each run ends (the closing HLT, or a divide error at the same EIP).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/decoder.h"
#include "cpu/guest_memory.h"
#include "cpu/jit/jit_engine.h"
#include "cpu/jit/jit_translate.h"
#include "cpu/mem_view.h"
#include "cpu/full_view.h"
#include "jit_oracle32.h"
#include "jit_oracle_side.h"
#include "cpu/snippet_runner.h"

namespace {

constexpr uint32_t CF = 0x1, PF = 0x4, AF = 0x10, ZF = 0x40, SF = 0x80, OF = 0x800;
constexpr uint32_t ALL = CF | PF | AF | ZF | SF | OF;
constexpr uint32_t kCondReads[16] = {OF, OF, CF, CF, ZF, ZF, CF | ZF, CF | ZF, SF, SF, PF, PF,
                                     SF | OF, SF | OF, SF | OF | ZF, SF | OF | ZF};
constexpr uint8_t kDst32[] = {0, 1, 2, 5, 6, 7};
constexpr uint8_t kSrc32[] = {0, 1, 2, 3, 5, 6, 7};
constexpr uint8_t kDst8[] = {0, 1, 2, 4, 5, 6};
constexpr uint8_t kSrc8[] = {0, 1, 2, 3, 4, 5, 6, 7};
constexpr uint8_t kHlt = 0xF4;

// ---- the native side ----

struct Oracle : SnippetRunner<jit_oracle_request, jit_oracle_reply, JIT_ORACLE_MAGIC> {
  bool start() { return SnippetRunner::start("jit_oracle32"); }
};

// ---- snippet generator ----

struct Gen {
  std::mt19937 rng;
  std::vector<uint8_t> code;
  uint32_t defined = ALL;
  std::map<uint32_t, uint32_t> div_masks;  // EIP of a DIV -> flags defined before it
  bool in_loop = false;
  bool in_sub = false;

  explicit Gen(uint32_t seed) : rng(seed) {}
  uint32_t r(uint32_t n) { return uint32_t(rng() % n); }
  template <size_t N>
  uint8_t pick(const uint8_t (&a)[N]) { return a[r(N)]; }
  void b(std::initializer_list<uint8_t> v) { code.insert(code.end(), v); }
  void imm(uint32_t v, int w) {
    for (int i = 0; i < w; i++) code.push_back(uint8_t(v >> (8 * i)));
  }
  uint32_t here() const { return JIT_ORACLE_CODE + uint32_t(code.size()); }
  int width() {
    uint32_t k = r(10);
    return k < 6 ? 4 : k < 8 ? 1 : 2;
  }
  void prefix(int w) {
    if (w == 2) code.push_back(0x66);
  }
  uint8_t dst(int w) {
    for (;;) {
      uint8_t d = w == 1 ? pick(kDst8) : pick(kDst32);
      if (!in_loop || (d != 1 && !(w == 1 && d == 5))) return d;  // a loop body keeps ECX
    }
  }
  uint8_t src(int w) { return w == 1 ? pick(kSrc8) : pick(kSrc32); }
  // ModRM for a register or [ebx+disp8] operand ([ebx] where the displacement is 0).
  void rm(uint8_t reg_field, bool mem, uint8_t rmreg, int w) {
    if (mem) {
      uint8_t disp = uint8_t(r(32) * 4 + (w == 4 ? 0 : r(4)));
      if (disp == 0) b({uint8_t((reg_field << 3) | 3)});
      else b({uint8_t(0x40 | (reg_field << 3) | 3), disp});
    } else {
      b({uint8_t(0xC0 | (reg_field << 3) | rmreg)});
    }
  }
  bool consume_ok(uint32_t reads) { return (defined & reads) == reads && !in_loop; }

  void alu() {
    int w = width();
    uint32_t op = r(8);
    if ((op == 2 || op == 3) && !consume_ok(CF)) op = 0;
    bool mem = r(4) == 0;
    uint32_t form = r(3);
    prefix(w);
    if (form == 0) {  // r/m, r
      b({uint8_t(op * 8 + (w == 1 ? 0 : 1))});
      rm(src(w), mem, dst(w), w);
    } else if (form == 1) {  // r, r/m
      b({uint8_t(op * 8 + (w == 1 ? 2 : 3))});
      rm(dst(w), mem, src(w), w);
    } else {  // r/m, imm
      uint32_t v = rng();
      if (w == 1) {
        b({0x80});
        rm(uint8_t(op), mem, dst(w), w);
        imm(v, 1);
      } else if (r(2)) {
        b({0x83});
        rm(uint8_t(op), mem, dst(w), w);
        imm(v, 1);
      } else {
        b({0x81});
        rm(uint8_t(op), mem, dst(w), w);
        imm(v, w);
      }
    }
    defined = (op == 1 || op == 4 || op == 6) ? ALL & ~AF : ALL;
  }
  void test() {
    int w = width();
    prefix(w);
    if (r(2)) {
      b({uint8_t(w == 1 ? 0x84 : 0x85)});
      rm(src(w), r(4) == 0, dst(w), w);
    } else {
      b({uint8_t(w == 1 ? 0xF6 : 0xF7)});
      rm(0, r(4) == 0, dst(w), w);
      imm(rng(), w);
    }
    defined = ALL & ~AF;
  }
  void shift() {
    int w = width();
    static const uint8_t kOps[] = {0, 1, 2, 3, 4, 5, 7};
    uint8_t op = pick(kOps);
    if (op == 2 || op == 3) {
      if (!consume_ok(CF)) op = 4;
    }
    uint32_t count;
    bool by_cl = r(3) == 0 && !in_loop;
    bool mem = r(4) == 0;
    if (by_cl) {
      count = r(40);
      b({0xB1, uint8_t(count)});  // mov cl, count
      count &= 31;
    } else {
      count = r(3) == 0 ? 1 : r(34);
    }
    uint8_t d = dst(w);
    if (by_cl && (d == 1 || (w == 1 && d == 1))) d = 0;  // keep CL
    prefix(w);
    if (by_cl) {
      b({uint8_t(w == 1 ? 0xD2 : 0xD3)});
      rm(op, mem, d, w);
    } else if (count == 1 && r(2)) {
      b({uint8_t(w == 1 ? 0xD0 : 0xD1)});
      rm(op, mem, d, w);
    } else {
      b({uint8_t(w == 1 ? 0xC0 : 0xC1)});
      rm(op, mem, d, w);
      imm(count, 1);
    }
    uint32_t c = count & 31;
    if (c == 0) return;
    uint32_t bits = 8 * uint32_t(w);
    if (op <= 3) {  // rotates touch CF and OF only
      uint32_t eff = op >= 2 ? c % (bits + 1) : c;
      uint32_t m = defined | CF;
      if (c != 1 || (op <= 1 && eff % bits == 0 && c != 1)) m &= ~OF;
      if (op >= 2 && eff == 0) m = defined;  // RCL/RCR by a multiple of width+1 change nothing
      defined = m;
      if (c != 1) defined &= ~OF;
      return;
    }
    uint32_t m = ALL & ~AF;
    if (c != 1) m &= ~OF;
    if (c >= bits && op != 7) m &= ~CF;
    if (w < 4 && c >= bits) m &= ~OF;
    defined = m;
  }
  void unary() {
    int w = width();
    uint32_t op = r(4);  // NOT NEG INC DEC
    bool mem = r(4) == 0;
    if (w == 4 && op >= 2 && !mem && r(2)) {
      b({uint8_t((op == 2 ? 0x40 : 0x48) + dst(4))});
    } else {
      prefix(w);
      if (op <= 1) {
        b({uint8_t(w == 1 ? 0xF6 : 0xF7)});
        rm(uint8_t(op == 0 ? 2 : 3), mem, dst(w), w);
      } else {
        b({uint8_t(w == 1 ? 0xFE : 0xFF)});
        rm(uint8_t(op == 2 ? 0 : 1), mem, dst(w), w);
      }
    }
    if (op == 1) defined = ALL;
    else if (op >= 2) defined = (defined & CF) | (ALL & ~CF);
  }
  void mov() {
    int w = width();
    uint32_t form = r(4);
    bool mem = r(3) == 0;
    prefix(w);
    if (form == 0) {
      b({uint8_t(w == 1 ? 0x88 : 0x89)});
      rm(src(w), mem, dst(w), w);
    } else if (form == 1) {
      b({uint8_t(w == 1 ? 0x8A : 0x8B)});
      rm(dst(w), mem, src(w), w);
    } else if (form == 2) {
      b({uint8_t(w == 1 ? 0xC6 : 0xC7)});
      rm(0, mem, dst(w), w);
      imm(rng(), w);
    } else {
      b({uint8_t((w == 1 ? 0xB0 : 0xB8) + dst(w))});
      imm(rng(), w);
    }
  }
  void movx() {
    bool sign = r(2);
    bool word = r(2);
    int dw = (word || r(2)) ? 4 : 2;
    prefix(dw);
    b({0x0F, uint8_t((sign ? 0xBE : 0xB6) + (word ? 1 : 0))});
    rm(dst(4), r(3) == 0, word ? pick(kSrc32) : pick(kSrc8), word ? 2 : 1);
  }
  void lea() {
    b({0x8D, uint8_t(0x44 | (dst(4) << 3)), uint8_t((r(4) << 6) | (pick(kSrc32) << 3) | pick(kSrc32)),
       uint8_t(rng())});
  }
  void imul() {
    int w = r(3) ? 4 : 2;
    bool mem = r(4) == 0;
    uint32_t form = r(3);
    prefix(w);
    if (form == 0) {
      b({0x0F, 0xAF});
      rm(dst(w), mem, src(w), w);
    } else if (form == 1) {
      b({0x6B});
      rm(dst(w), mem, src(w), w);
      imm(rng(), 1);
    } else {
      b({0x69});
      rm(dst(w), mem, src(w), w);
      imm(rng(), w);
    }
    defined = CF | OF;
  }
  void mul1() {
    int w = width();
    prefix(w);
    b({uint8_t(w == 1 ? 0xF6 : 0xF7)});
    rm(uint8_t(4 + r(2)), r(4) == 0, src(w), w);
    defined = CF | OF;
  }
  void div() {
    if (r(2)) b({0xBA, 0, 0, 0, 0});  // mov edx, 0
    uint8_t d = pick(kSrc32);
    if (d == 2 || d == 0) d = 1;
    div_masks[here()] = defined;
    b({0xF7});
    rm(uint8_t(6 + r(2)), r(4) == 0, d, 4);
    defined = 0;
  }
  void xchg() {
    b({0x87});
    rm(dst(4), r(3) == 0, dst(4), 4);
  }
  // One 16-bit PUSH or POP operand (66 prefix): a word register, [ebx+d8] (odd
  // displacements too) or [esp+d8]. A POP's [esp+d8] is addressed after ESP moved.
  void stack16_rm(uint8_t op, uint8_t reg_field, uint8_t short_base) {
    b({0x66});
    uint32_t k = r(4);
    if (k == 0) {
      b({op});
      rm(reg_field, true, 0, 2);
    } else if (k == 1 && !(op == 0x8F && in_sub)) {  // a POP there could hit the return address
      b({op, uint8_t(0x44 | (reg_field << 3)), 0x24, uint8_t(r(64))});
    } else {
      b({uint8_t(short_base + (short_base == 0x50 && r(8) == 0 ? 4 : dst(2)))});  // PUSH SP too
    }
  }
  void push16() {
    uint32_t k = r(4);
    if (k == 0) {
      b({0x66, 0x68});
      imm(rng(), 2);
    } else if (k == 1) {
      b({0x66, 0x6A, uint8_t(rng())});
    } else {
      stack16_rm(0xFF, 6, 0x50);
    }
  }
  void pop16() { stack16_rm(0x8F, 0, 0x58); }
  // 16-bit pushes and pops, mixed with 32-bit ones so that ESP ends up off a 4-byte
  // boundary between them.
  void stack16() {
    if (r(16) == 0 && !in_sub) {
      // POP SP: SP takes the word popped, over ESP moved by 2 (ESP stays in the span; not
      // inside a subroutine, whose RET would take its address from the new stack).
      push16();
      b({0x66, 0x5C});
      return;
    }
    switch (r(4)) {
      case 0: push16(); pop16(); break;
      case 1: push16(); push16(); b({uint8_t(0x58 + dst(4))}); break;
      case 2: b({uint8_t(0x50 + pick(kSrc32))}); pop16(); pop16(); break;
      default:
        push16();
        b({0x6A, uint8_t(rng())});
        if (r(2)) mov();
        b({uint8_t(0x58 + dst(4))});
        pop16();
        break;
    }
  }
  void stack() {
    uint32_t k = r(6);
    if (k >= 4) {
      stack16();
      return;
    }
    if (k == 0) {
      b({uint8_t(0x50 + pick(kSrc32)), uint8_t(0x58 + dst(4))});
    } else if (k == 1) {
      b({0x6A, uint8_t(rng()), uint8_t(0x58 + dst(4))});
    } else if (k == 2) {
      b({0xFF, uint8_t(0x73), uint8_t(r(32) * 4)});  // push [ebx+d8]
      b({0x8F, uint8_t(0x43), uint8_t(r(32) * 4)});  // pop [ebx+d8]
    } else if (consume_ok(ALL)) {
      b({0x9C, uint8_t(0x58 + dst(4))});  // pushfd; pop r
    }
  }
  void setcc() {
    uint32_t cc = r(16);
    if (!consume_ok(kCondReads[cc])) return;
    b({0x0F, uint8_t(0x90 + cc)});
    rm(0, r(3) == 0, pick(kDst8), 1);
  }
  void cdq() { b({0x99}); }
  // A load or store outside guest memory: faults at this instruction on both sides.
  void fault() {
    if (r(2)) b({0x8B, uint8_t(0x83 | (dst(4) << 3))});  // mov r32, [ebx+disp32]
    else b({0x89, uint8_t(0x83 | (src(4) << 3))});       // mov [ebx+disp32], r32
    imm(JIT_ORACLE_SPAN + r(0x10000), 4);
  }
  void shld() {
    bool right = r(2);
    uint32_t c = r(32);
    bool mem = r(4) == 0;
    b({0x0F, uint8_t(right ? 0xAC : 0xA4)});
    rm(src(4), mem, dst(4), 4);
    imm(c, 1);
    if (c == 0) return;
    defined = c == 1 ? ALL & ~AF : ALL & ~(AF | OF);
  }
  void lahf_sahf() {
    if (r(2)) {
      if (consume_ok(CF | PF | AF | ZF | SF)) b({0x9F});
    } else {
      b({0x9E});
      defined |= CF | PF | AF | ZF | SF;
    }
  }
  void string() {
    uint32_t a = r(0x400), d = 0x400 + r(0x400), n = r(40);
    b({0xBE});
    imm(JIT_ORACLE_DATA + a, 4);
    b({0xBF});
    imm(JIT_ORACLE_DATA + d, 4);
    b({0xB9});
    imm(n, 4);
    static const std::vector<std::vector<uint8_t>> kForms = {
        {0xF3, 0xA4}, {0xF3, 0xA5}, {0xF3, 0xAA}, {0xF3, 0xAB}, {0xA4}, {0xAD}, {0xAA}, {0xF3, 0xA6}, {0xF2, 0xAE}};
    const auto& f = kForms[r(uint32_t(kForms.size()))];
    code.insert(code.end(), f.begin(), f.end());
    if (f.back() == 0xA6 || f.back() == 0xAE) {
      if (n) defined = ALL;
    }
  }

  void one(bool allow_branches) {
    uint32_t k = r(allow_branches ? 24 : 20);
    switch (k) {
      case 0: case 1: case 2: case 3: alu(); break;
      case 4: test(); break;
      case 5: case 6: shift(); break;
      case 7: unary(); break;
      case 8: case 9: mov(); break;
      case 10: movx(); break;
      case 11: lea(); break;
      case 12: imul(); break;
      case 99: break;
      case 13: mul1(); break;
      case 14: (!in_loop && r(4) == 0) ? div() : alu(); break;
      case 15: xchg(); break;
      case 16: stack(); break;
      case 17: setcc(); break;
      case 18: r(2) ? cdq() : (r(40) == 0 && !in_loop) ? fault() : shld(); break;
      case 19: (r(3) || in_loop) ? lahf_sahf() : string(); break;
      case 20: branch_skip(); break;
      case 21: r(2) ? compare_branch() : branch_skip(); break;
      case 22: r(2) ? call_sub() : loop(); break;
      case 23: indirect_jmp(); break;
    }
  }
  // A compare right before a jcc over the next instruction, so that its flags are held
  // back to the branch; the skipped instruction and the join often read them.
  void compare_branch() {
    int w = width();
    bool test = r(3) == 0;
    prefix(w);
    uint8_t d = dst(w);
    bool mem = r(5) == 0;
    if (test) {
      b({uint8_t(w == 1 ? 0x84 : 0x85)});
      rm(r(2) ? d : src(w), false, d, w);  // often TEST r, r
    } else if (uint32_t form = r(3); form == 0) {
      b({uint8_t(w == 1 ? 0x38 : 0x39)});
      rm(src(w), mem, d, w);
    } else if (form == 1) {
      b({uint8_t(w == 1 ? 0x3A : 0x3B)});
      rm(d, mem, src(w), w);
    } else {
      b({uint8_t(w == 1 ? 0x80 : 0x83)});
      rm(7, mem, d, w);
      imm(r(2) ? rng() : r(3), 1);
    }
    defined = test ? ALL & ~AF : ALL;
    size_t at = code.size();
    b({uint8_t(0x70 + r(16)), 0});
    uint32_t before = defined;
    if (r(2)) setcc();
    else one(false);
    code[at + 1] = uint8_t(code.size() - at - 2);
    defined &= before;
    if (r(2)) setcc();
  }
  // jcc over the next instruction.
  void branch_skip() {
    uint32_t cc = r(16);
    if (!consume_ok(kCondReads[cc])) return;
    size_t at = code.size();
    b({uint8_t(0x70 + cc), 0});
    uint32_t before = defined;
    one(false);
    code[at + 1] = uint8_t(code.size() - at - 2);
    defined &= before;
  }
  void call_sub() {
    b({0xE8, 2, 0, 0, 0});
    size_t at = code.size();
    b({0xEB, 0});
    size_t sub = code.size();
    in_sub = true;
    one(false);
    in_sub = false;
    b({0xC3});
    code[at + 1] = uint8_t(code.size() - sub);
  }
  void loop() {
    bool use_loop = r(2);
    b({0xB9});
    imm(1 + r(5), 4);
    uint32_t entry = defined;
    size_t top = code.size();
    in_loop = true;
    uint32_t n = 1 + r(3);
    for (uint32_t i = 0; i < n; i++) one(false);
    in_loop = false;
    if (use_loop) {
      b({0xE2, uint8_t(top - code.size() - 2)});
      defined &= entry;
    } else {
      b({0x49, 0x75, uint8_t(top - code.size() - 3)});  // dec ecx; jnz top
      defined = ((defined & entry) & CF) | (ALL & ~CF);
    }
  }
  void indirect_jmp() {
    b({0xBA});
    size_t at = code.size();
    imm(0, 4);
    b({0xFF, 0xE2});  // jmp edx
    uint32_t target = here();
    memcpy(&code[at], &target, 4);
  }
};

struct Case {
  jit_oracle_request req;
  std::map<uint32_t, uint32_t> div_masks;
  uint32_t final_defined;
};

void make_case(uint32_t seed, bool branches, Case* c, uint32_t max_len = 30) {
  Gen g(seed);
  memset(&c->req, 0, sizeof c->req);
  c->req.magic = JIT_ORACLE_MAGIC;
  for (int i = 0; i < 8; i++) c->req.regs.r[i] = g.rng();
  c->req.regs.r[3] = JIT_ORACLE_DATA + 0x800;  // EBX: the data pointer, never written
  c->req.regs.r[4] = JIT_ORACLE_STACK + 0x800;
  c->req.regs.eflags = 0x202 | (g.rng() & ALL);
  c->req.regs.eip = JIT_ORACLE_CODE;
  for (auto& x : c->req.data) x = uint8_t(g.rng());
  uint32_t n = 1 + g.r(max_len);
  while (g.code.size() < JIT_ORACLE_WINDOW - 200 && n--) g.one(branches);
  g.code.push_back(kHlt);
  memcpy(c->req.code, g.code.data(), g.code.size());
  c->div_masks = g.div_masks;
  c->final_defined = g.defined;
}

// The general registers and EIP of `cpu` in the oracle's form, with `eflags`.
jit_oracle_regs regs_of(const X86pCpu& cpu, uint32_t eflags) {
  jit_oracle_regs r{};
  for (int k = 0; k < 8; k++) r.r[k] = cpu.regs[k];
  r.eip = cpu.eip;
  r.eflags = eflags;
  return r;
}

std::string hexregs(const jit_oracle_regs& r) {
  char buf[256];
  snprintf(buf, sizeof buf, "eax=%08x ecx=%08x edx=%08x ebx=%08x esp=%08x ebp=%08x esi=%08x edi=%08x eip=%08x fl=%03x",
           r.r[0], r.r[1], r.r[2], r.r[3], r.r[4], r.r[5], r.r[6], r.r[7], r.eip, r.eflags & 0xFFF);
  return buf;
}

// Runs `count` seeded snippets both ways; returns the number of mismatches.
int run_cases(uint32_t first_seed, int count, bool branches, uint32_t max_len = 30, bool full_view = false,
              uint64_t code_bytes = 8 << 20) {
  // VD_JIT_DIFF_SCALE multiplies the number of snippets for a longer soak run.
  if (const char* scale = getenv("VD_JIT_DIFF_SCALE")) count *= std::max(1, atoi(scale));
  Oracle oracle;
  if (!oracle.start()) {
    ADD_FAILURE() << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
    return 1;
  }
  JitSide jit(full_view, code_bytes);
  if (!jit.engine) {
    ADD_FAILURE() << "no engine: " << jit.msg;
    return 1;
  }
  uint64_t retries_before = x86p_jit_write_through_retries();
  int mismatches = 0;
  int ends[3] = {0, 0, 0};  // closing HLT, divide error, memory fault
  static Case c;
  static jit_oracle_reply want;
  for (int i = 0; i < count; i++) {
    uint32_t seed = first_seed + uint32_t(i);
    make_case(seed, branches, &c, max_len);
    if (!oracle.ask(c.req, &want)) {
      ADD_FAILURE() << "oracle died at seed " << seed;
      return mismatches + 1;
    }
    // The recompiler side: same memory, same registers. Code changes between cases, so
    // the translated blocks over it are dropped the way a remap drops them.
    if (want.regs.eip - JIT_ORACLE_CODE >= JIT_ORACLE_WINDOW) {
      ADD_FAILURE() << "seed " << seed << ": the native run left the code window at " << std::hex << want.regs.eip;
      mismatches++;
      continue;
    }
    bool faults = want.signal == SIGSEGV && c.req.code[want.regs.eip - JIT_ORACLE_CODE] != kHlt;
    if (full_view && faults) {
      ends[2]++;
      continue;
    }
    // Each snippet runs twice over the same translations: the second run takes the chain
    // links the first one made.
    x86p_jit_engine_invalidate(jit.engine, JIT_ORACLE_CODE, JIT_ORACLE_CODE + JIT_ORACLE_WINDOW);
    for (int pass = 0; pass < 2; pass++) {
      X86pCpu cpu;
      int st = jit.run(c.req, &cpu);
      jit_oracle_regs got = regs_of(cpu, x86p_eflags(&cpu.flags) | (cpu.df ? 0x400 : 0));
      uint32_t mask = c.final_defined;
      bool end_ok;
      if (want.signal == SIGFPE) {
        end_ok = st == kRunDivideError;
        auto it = c.div_masks.find(want.regs.eip);
        mask = it != c.div_masks.end() ? it->second : 0;
      } else if (want.signal == SIGSEGV && c.req.code[want.regs.eip - JIT_ORACLE_CODE] == kHlt) {
        end_ok = st == kRunUnsupported;
      } else {
        end_ok = want.signal == SIGSEGV && st == kRunMemoryFault;
        mask = c.final_defined = 0;  // flags at a fault are checked by the unit tests
      }
      if (pass == 0) ends[want.signal == SIGFPE ? 1 : mask == 0 && st == kRunMemoryFault ? 2 : 0]++;
      bool regs_ok = memcmp(got.r, want.regs.r, sizeof got.r) == 0 && got.eip == want.regs.eip;
      bool flags_ok = ((got.eflags ^ want.regs.eflags) & (mask | 0x400)) == 0;
      bool data_ok = memcmp(jit.at(JIT_ORACLE_DATA), want.data, JIT_ORACLE_WINDOW) == 0;
      bool stack_ok = memcmp(jit.at(JIT_ORACLE_STACK), want.stack, JIT_ORACLE_WINDOW) == 0;
      if (!(end_ok && regs_ok && flags_ok && data_ok && stack_ok)) {
        if (++mismatches <= 5) {
          std::string bytes;
          for (size_t k = 0; k < 64 && k < JIT_ORACLE_WINDOW; k++) {
            char h[4];
            snprintf(h, sizeof h, "%02x ", c.req.code[k]);
            bytes += h;
          }
          ADD_FAILURE() << "seed " << seed << " pass " << pass << " status " << st << " (" << jit.msg << ") signal "
                        << want.signal
                        << (end_ok ? "" : " [end]") << (regs_ok ? "" : " [regs]") << (flags_ok ? "" : " [flags]")
                        << (data_ok ? "" : " [data]") << (stack_ok ? "" : " [stack]") << " mask " << std::hex << mask
                        << "\n  in   " << hexregs(c.req.regs) << "\n  want " << hexregs(want.regs) << "\n  got  "
                        << hexregs(got) << "\n  code " << bytes;
        }
      }
    }
  }
  printf("%d snippets: %d ran to the closing HLT, %d ended in a divide error, %d in a memory fault; %d mismatch(es)\n",
         count, ends[0], ends[1], ends[2], mismatches);
  EXPECT_EQ(x86p_jit_write_through_retries() - retries_before, 0u) << "a translation gave up a register kept back";
  return mismatches;
}

// DIV and IDIV at their edges, natively and through the recompiler: the quick forms (a
// dividend CDQ made, EDX below the divisor), the wide dividends, divisors 0, 1 and -1,
// quotients just inside and just outside 32 bits, and divisors that are EAX, EDX or
// memory. The instructions after the divide read both results, so the register cache on
// the way out is checked too. Registers, EIP and the way each run ends must match.
TEST(JitDiff, DivideEdges) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  JitSide jit(false);
  ASSERT_NE(jit.engine, nullptr) << jit.msg;
  struct Row {
    const char* name;
    std::vector<uint8_t> divide;  // the instruction (with a CDQ before it where the row wants one)
    uint32_t edx, eax, ecx, memory;
  };
  const std::vector<uint8_t> idiv_ecx = {0xF7, 0xF9}, cdq_idiv_ecx = {0x99, 0xF7, 0xF9}, div_ecx = {0xF7, 0xF1};
  const Row rows[] = {
      {"cdq; idiv ecx", cdq_idiv_ecx, 0, 100, 7, 0},
      {"cdq; idiv ecx, negative dividend", cdq_idiv_ecx, 0, uint32_t(-100), 7, 0},
      {"cdq; idiv ecx, negative divisor", cdq_idiv_ecx, 0, 100, uint32_t(-7), 0},
      {"cdq; idiv ecx, least dividend by -1", cdq_idiv_ecx, 0, 0x80000000u, 0xFFFFFFFFu, 0},
      {"cdq; idiv ecx, least dividend by 1", cdq_idiv_ecx, 0, 0x80000000u, 1, 0},
      {"cdq; idiv ecx by 0", cdq_idiv_ecx, 0, 5, 0, 0},
      {"cdq; idiv ecx by -1", cdq_idiv_ecx, 0, 5, 0xFFFFFFFFu, 0},
      {"idiv ecx, wide dividend that fits", idiv_ecx, 1, 0, 4, 0},
      {"idiv ecx, wide dividend one past", idiv_ecx, 1, 0, 2, 0},
      {"idiv ecx, negative wide dividend at the least quotient", idiv_ecx, 0xFFFFFFFFu, 0, 2, 0},
      {"idiv ecx, negative wide dividend one past", idiv_ecx, 0xFFFFFFFFu, 0, 1, 0},
      {"idiv ecx, -2^32 by -1", idiv_ecx, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0},
      {"idiv ecx, least 64-bit dividend by -1", idiv_ecx, 0x80000000u, 0, 0xFFFFFFFFu, 0},
      {"idiv ecx, 2^31 by -1", idiv_ecx, 0, 0x80000000u, 0xFFFFFFFFu, 0},
      {"idiv ecx, 2^31 by 1", idiv_ecx, 0, 0x80000000u, 1, 0},
      {"idiv ecx, wide by 0", idiv_ecx, 3, 9, 0, 0},
      {"idiv ecx, wide with a remainder", idiv_ecx, 0xFFFFFFF0u, 0x12345678u, 0x7FFFFFFFu, 0},
      {"idiv dword [ebx]", {0x99, 0xF7, 0x3B}, 0, uint32_t(-1000), 0, uint32_t(-3)},
      {"idiv dword [ebx] by 0", {0x99, 0xF7, 0x3B}, 0, 1000, 0, 0},
      {"idiv eax", {0x99, 0xF7, 0xF8}, 0, uint32_t(-9), 0, 0},
      {"idiv edx", {0xF7, 0xFA}, 2, 0, 0, 0},
      {"div ecx", div_ecx, 0, 100, 7, 0},
      {"div ecx, EDX just below the divisor", div_ecx, 6, 0xFFFFFFFFu, 7, 0},
      {"div ecx, EDX at the divisor", div_ecx, 7, 0, 7, 0},
      {"div ecx by 0", div_ecx, 0, 1, 0, 0},
      {"div dword [ebx]", {0xF7, 0x33}, 3, 0x9ABCDEF0u, 0, 0xFFFFFFF1u},
      {"div eax", {0xF7, 0xF0}, 0, 12345, 0, 0},
      {"div edx", {0xF7, 0xF2}, 5, 1, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    static jit_oracle_request req;
    static jit_oracle_reply want;
    memset(&req, 0, sizeof req);
    req.magic = JIT_ORACLE_MAGIC;
    uint32_t r[8] = {row.eax, row.ecx, row.edx, JIT_ORACLE_DATA + 0x800, JIT_ORACLE_STACK + 0x800, 0x11, 0x22, 0x33};
    memcpy(req.regs.r, r, sizeof r);
    req.regs.eflags = 0x202;
    req.regs.eip = JIT_ORACLE_CODE;
    memcpy(&req.data[0x800], &row.memory, 4);
    // The divide; add esi, eax; add edi, edx; hlt
    std::vector<uint8_t> code = row.divide;
    code.insert(code.end(), {0x01, 0xC6, 0x01, 0xD7, kHlt});
    memcpy(req.code, code.data(), code.size());
    ASSERT_TRUE(oracle.ask(req, &want));
    ASSERT_TRUE(want.signal == SIGFPE || want.signal == SIGSEGV) << "signal " << want.signal;
    for (int pass = 0; pass < 2; pass++) {
      x86p_jit_engine_invalidate(jit.engine, JIT_ORACLE_CODE, JIT_ORACLE_CODE + JIT_ORACLE_WINDOW);
      X86pCpu cpu;
      int st = jit.run(req, &cpu);
      jit_oracle_regs got = regs_of(cpu, want.regs.eflags);
      EXPECT_EQ(st, want.signal == SIGFPE ? kRunDivideError : kRunUnsupported) << jit.msg;
      EXPECT_EQ(hexregs(got), hexregs(want.regs)) << "pass " << pass;
    }
  }
}

// The request of the flag-producer tests: EAX and ECX the two values, EBX at a data word
// holding the second (and the first after it), ESI and EDI as given, code to be added.
void pair_request(jit_oracle_request* req, const uint32_t (&v)[2], uint32_t esi, uint32_t edi, uint32_t eflags) {
  memset(req, 0, sizeof *req);
  req->magic = JIT_ORACLE_MAGIC;
  const uint32_t r[8] = {v[0], v[1], 0x44, JIT_ORACLE_DATA + 0x800, JIT_ORACLE_STACK + 0x800, 0x55, esi, edi};
  memcpy(req->regs.r, r, sizeof r);
  req->regs.eflags = eflags;
  req->regs.eip = JIT_ORACLE_CODE;
  memcpy(&req->data[0x800], &v[1], 4);
  memcpy(&req->data[0x804], &v[0], 4);
}

// A flag producer, then moves, loads, stores, address computations or stack operations,
// then a conditional branch: each of the 16 conditions after each producer and each
// instruction between, natively and through the recompiler, on the bounded view (whose
// accesses are bounds-checked) and on the full one; also with an INC before the branch
// (which keeps the producer's carry). The branch's way shows in ESI.
TEST(JitDiff, BranchesPastMovesAfterTheirProducer) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  const std::vector<std::vector<uint8_t>> producers = {
      {0x39, 0xC8},              // cmp eax, ecx
      {0x38, 0xC8},              // cmp al, cl
      {0x66, 0x39, 0xC8},        // cmp ax, cx
      {0x85, 0xC8},              // test eax, ecx
      {0x01, 0xC8},              // add eax, ecx
      {0x29, 0xC8},              // sub eax, ecx
      {0x3B, 0x03},              // cmp eax, [ebx]
      {0x39, 0x4B, 0x04},        // cmp [ebx+4], ecx
      {0x83, 0xF8, 0x05},        // cmp eax, 5
      {0xFE, 0xC1},              // inc cl
      {0xFE, 0x4B, 0x04},        // dec byte [ebx+4]
      {0x84, 0xC8},              // test al, cl
      {0xA8, 0x81},              // test al, 0x81
      {0x66, 0x85, 0xC8},        // test ax, cx
      {0x66, 0xA9, 0x01, 0x80},  // test ax, 0x8001
  };
  const std::vector<std::vector<uint8_t>> between = {
      {0x8B, 0x53, 0x08},                    // mov edx, [ebx+8]
      {0x89, 0x7B, 0x0C},                    // mov [ebx+12], edi
      {0x8D, 0x54, 0x48, 0x03},              // lea edx, [eax+ecx*2+3]
      {0x57, 0x5A},                          // push edi; pop edx
      {0x0F, 0xB6, 0x53, 0x01},              // movzx edx, byte [ebx+1]
      {0x89, 0xFA, 0x8B, 0x7B, 0x10},        // mov edx, edi; mov edi, [ebx+16]
      {0xC7, 0x43, 0x14, 0x78, 0x56, 0x34, 0x12},  // mov dword [ebx+20], 0x12345678
      {0x89, 0xFA},                          // mov edx, edi
      {0x89, 0xC2},                          // mov edx, eax
      {0x89, 0xD0},                          // mov eax, edx
      {0x89, 0xD1},                          // mov ecx, edx
      {0x8A, 0x53, 0x01},                    // mov dl, [ebx+1]
      {0x0F, 0xBF, 0x53, 0x02},              // movsx edx, word [ebx+2]
      {0x8B, 0x4B, 0x08},                    // mov ecx, [ebx+8] (the compare's second)
      {0x8A, 0x43, 0x05},                    // mov al, [ebx+5] (the compare's first)
      {0x0F, 0xB6, 0x3C, 0x13},              // movzx edi, byte [ebx+edx]
      {0x8B, 0x14, 0x6B},                    // mov edx, [ebx+ebp*2]
  };
  const uint32_t values[][2] = {{1, 2}, {2, 1}, {5, 5}, {0x80000000u, 1}, {0x7FFFFFFFu, 0xFFFFFFFFu}, {0x100, 0x1FF}};
  for (bool full : {false, true}) {
    JitSide jit(full);
    ASSERT_NE(jit.engine, nullptr) << jit.msg;
    int mismatches = 0;
    for (size_t p = 0; p < producers.size(); p++)
      for (size_t m = 0; m < between.size(); m++)
        for (int inc : {0, 1})
        for (uint8_t cc = 0; cc < 16; cc++)
          for (const auto& v : values) {
            static jit_oracle_request req;
            static jit_oracle_reply want;
            pair_request(&req, v, 0, 0x77, 0x202);
            // producer; between; jcc over mov esi, 1; hlt
            std::vector<uint8_t> code = producers[p];
            code.insert(code.end(), between[m].begin(), between[m].end());
            if (inc) code.push_back(0x45);  // inc ebp
            code.insert(code.end(), {uint8_t(0x70 + cc), 0x05, 0xBE, 0x01, 0x00, 0x00, 0x00, kHlt});
            memcpy(req.code, code.data(), code.size());
            ASSERT_TRUE(oracle.ask(req, &want));
            x86p_jit_engine_invalidate(jit.engine, JIT_ORACLE_CODE, JIT_ORACLE_CODE + JIT_ORACLE_WINDOW);
            X86pCpu cpu;
            int st = jit.run(req, &cpu);
            jit_oracle_regs got = regs_of(cpu, want.regs.eflags);
            bool data_ok = memcmp(jit.at(JIT_ORACLE_DATA), want.data, JIT_ORACLE_WINDOW) == 0;
            if (st != kRunUnsupported || hexregs(got) != hexregs(want.regs) || !data_ok) {
              if (++mismatches <= 5)
                ADD_FAILURE() << (full ? "full view" : "bounded view") << ": producer " << p << ", between " << m
                              << (inc ? ", inc ebp" : "") << ", condition " << int(cc) << ", values " << std::hex << v[0] << " " << v[1]
                              << ": status " << std::dec << st << "\n  want " << hexregs(want.regs) << "\n  got  "
                              << hexregs(got);
            }
          }
    EXPECT_EQ(mismatches, 0) << (full ? "full view" : "bounded view");
  }
}

// A flag producer, its conditional branch, then a SETcc on the way on: where the flags die
// right after the SETcc (an AND, OR or SUB), the SETcc takes them from the host and the
// record never gets them on that way; where they do not (a MOV follows), they must reach the
// end whole. Branches that join the path again (past the SETcc's follower or at it) and a
// branch out of the block (back over the JMP the code starts with, to a HLT); SETcc into
// registers with and without cache registers and into AH and BH; each branch condition
// against four SETcc conditions, on both views. The record at the end must hold what the
// processor's flags are.
TEST(JitDiff, SetccRightAfterItsProducersBranch) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  const std::vector<std::vector<uint8_t>> producers = {
      {0x39, 0xC8},              // cmp eax, ecx
      {0x38, 0xC8},              // cmp al, cl
      {0x66, 0x39, 0xC8},        // cmp ax, cx
      {0x85, 0xC8},              // test eax, ecx
      {0x29, 0xC8},              // sub eax, ecx
      {0x83, 0xF8, 0x05},        // cmp eax, 5
      {0x39, 0x4B, 0x04},        // cmp [ebx+4], ecx
      {0xFE, 0xC1},              // inc cl
  };
  const std::vector<uint8_t> setcc_regs = {0xC0, 0xC2, 0xC7, 0xC4};  // al, dl, bh, ah
  const std::vector<std::vector<uint8_t>> followers = {
      {0x25, 0xFF, 0x00, 0x00, 0x00},  // and eax, 0xff (flags dead)
      {0x09, 0xCA},                    // or edx, ecx (flags dead)
      {0x83, 0xEB, 0x03},              // sub ebx, 3 (flags dead)
      {0x89, 0xCA},                    // mov edx, ecx (flags live to the end)
  };
  const uint32_t values[][2] = {{1, 2}, {2, 1}, {5, 5}, {0x80000000u, 1}, {0x7FFFFFFFu, 0xFFFFFFFFu}, {0x100, 0x1FF}};
  const uint8_t setcc_conds[] = {0x2, 0x4, 0xC, 0xF};  // b, e, l, g
  for (bool full : {false, true}) {
    JitSide jit(full);
    ASSERT_NE(jit.engine, nullptr) << jit.msg;
    int mismatches = 0;
    for (size_t p = 0; p < producers.size(); p++)
      for (size_t f = 0; f < followers.size(); f++)
        for (int shape = 0; shape < 3; shape++)
          for (uint8_t cc = 0; cc < 16; cc++)
            for (size_t k = 0; k < 4; k++)
              for (const auto& v : values) {
                static jit_oracle_request req;
                static jit_oracle_reply want;
                pair_request(&req, v, 0, 0x77, 0x202);
                const std::vector<uint8_t>& follow = followers[f];
                const uint8_t setcc[3] = {0x0F, uint8_t(0x90 + setcc_conds[k]), setcc_regs[(p + k + f) % 4]};
                std::vector<uint8_t> code;
                if (shape == 2) code = {0xEB, 0x01, kHlt};  // jmp over a HLT the branch leaves for
                code.insert(code.end(), producers[p].begin(), producers[p].end());
                if (shape == 0) {
                  // jcc L; setcc; follower; L: hlt
                  code.push_back(uint8_t(0x70 + cc));
                  code.push_back(uint8_t(3 + follow.size()));
                } else if (shape == 1) {
                  // jcc L; setcc; L: follower; hlt
                  code.insert(code.end(), {uint8_t(0x70 + cc), 3});
                } else {
                  // jcc back to the HLT before the block; setcc; follower; hlt
                  code.insert(code.end(), {uint8_t(0x70 + cc), uint8_t(2 - int(code.size() + 2))});
                }
                code.insert(code.end(), setcc, setcc + 3);
                code.insert(code.end(), follow.begin(), follow.end());
                code.push_back(kHlt);
                memcpy(req.code, code.data(), code.size());
                ASSERT_TRUE(oracle.ask(req, &want));
                x86p_jit_engine_invalidate(jit.engine, JIT_ORACLE_CODE, JIT_ORACLE_CODE + JIT_ORACLE_WINDOW);
                X86pCpu cpu;
                int st = jit.run(req, &cpu);
                // CF, PF, ZF, SF and OF (AF is left undefined by TEST).
                constexpr uint32_t kChecked = 0x8C5;
                jit_oracle_regs got = regs_of(cpu, (x86p_eflags(&cpu.flags) & kChecked) | (want.regs.eflags & ~kChecked));
                bool data_ok = memcmp(jit.at(JIT_ORACLE_DATA), want.data, JIT_ORACLE_WINDOW) == 0;
                if (st != kRunUnsupported || hexregs(got) != hexregs(want.regs) || !data_ok) {
                  if (++mismatches <= 5)
                    ADD_FAILURE() << (full ? "full view" : "bounded view") << ": producer " << p << ", follower "
                                  << f << ", shape " << shape << ", condition " << int(cc) << ", setcc "
                                  << int(setcc_conds[k]) << ", values " << std::hex << v[0] << " " << v[1]
                                  << ": status " << std::dec << st << "\n  want " << hexregs(want.regs)
                                  << "\n  got  " << hexregs(got);
                }
              }
    EXPECT_EQ(mismatches, 0) << (full ? "full view" : "bounded view");
  }
}

// A compare whose second register has no cache register (ECX, EDX, ESI, EDI and EBX are
// named far more often before it), held back past a load to its branch: the second value
// waits in edx while the load runs (and is the first too in TEST or CMP of EBP with itself). Each of the 16 conditions, on both views; the flags the
// record holds at the end must be the compare's.
TEST(JitDiff, BranchesPastALoadWithTheSecondValueInTheRecord) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  // add ecx, edx; add edx, esi; add esi, edi; add edi, ecx (three times): the plan's weight.
  std::vector<uint8_t> busy;
  for (int k = 0; k < 3; k++) busy.insert(busy.end(), {0x01, 0xD1, 0x01, 0xF2, 0x01, 0xFE, 0x01, 0xCF});
  const std::vector<std::vector<uint8_t>> producers = {
      {0x39, 0xE8},        // cmp eax, ebp
      {0x85, 0xE8},        // test eax, ebp
      {0x39, 0x6B, 0x04},  // cmp [ebx+4], ebp
      {0x85, 0xED},        // test ebp, ebp (one register without a cache register)
      {0x39, 0xED},        // cmp ebp, ebp
  };
  const std::vector<std::vector<uint8_t>> loads = {
      {0x8A, 0x4B, 0x01},        // mov cl, [ebx+1]
      {0x0F, 0xB6, 0x4B, 0x02},  // movzx ecx, byte [ebx+2]
      {0x8B, 0x7B, 0x08},        // mov edi, [ebx+8]
      {0x8B, 0x6B, 0x08},        // mov ebp, [ebx+8] (the compare's second)
      {0x8B, 0x43, 0x08},        // mov eax, [ebx+8] (the compare's first)
      {0x8A, 0x43, 0x05},        // mov al, [ebx+5]
  };
  const uint32_t values[][2] = {{1, 2}, {2, 1}, {5, 5}, {0x80000000u, 1}, {0x7FFFFFFFu, 0xFFFFFFFFu}};
  for (bool full : {false, true}) {
    JitSide jit(full);
    ASSERT_NE(jit.engine, nullptr) << jit.msg;
    int mismatches = 0;
    for (size_t p = 0; p < producers.size(); p++)
      for (size_t m = 0; m < loads.size(); m++)
        for (uint8_t cc = 0; cc < 16; cc++)
          for (const auto& v : values) {
            static jit_oracle_request req;
            static jit_oracle_reply want;
            pair_request(&req, v, 3, 7, 0x202);
            req.regs.r[5] = v[1];  // EBP, the compare's second
            // busy; producer; load; jcc over mov esi, 1; hlt
            std::vector<uint8_t> code = busy;
            code.insert(code.end(), producers[p].begin(), producers[p].end());
            code.insert(code.end(), loads[m].begin(), loads[m].end());
            code.insert(code.end(), {uint8_t(0x70 + cc), 0x05, 0xBE, 0x01, 0x00, 0x00, 0x00, kHlt});
            memcpy(req.code, code.data(), code.size());
            ASSERT_TRUE(oracle.ask(req, &want));
            x86p_jit_engine_invalidate(jit.engine, JIT_ORACLE_CODE, JIT_ORACLE_CODE + JIT_ORACLE_WINDOW);
            X86pCpu cpu;
            int st = jit.run(req, &cpu);
            // The compare's flags as the record has them at the end (TEST leaves AF undefined).
            const uint32_t defined = (p == 1 || p == 3) ? 0x8C5u : 0x8D5u;
            uint32_t flags = (x86p_eflags(&cpu.flags) & defined) | (want.regs.eflags & ~defined);
            jit_oracle_regs got = regs_of(cpu, flags);
            bool data_ok = memcmp(jit.at(JIT_ORACLE_DATA), want.data, JIT_ORACLE_WINDOW) == 0;
            if (st != kRunUnsupported || hexregs(got) != hexregs(want.regs) || !data_ok) {
              if (++mismatches <= 5)
                ADD_FAILURE() << (full ? "full view" : "bounded view") << ": producer " << p << ", load " << m
                              << ", condition " << int(cc) << ", values " << std::hex << v[0] << " " << v[1]
                              << ": status " << std::dec << st << "\n  want " << hexregs(want.regs) << "\n  got  "
                              << hexregs(got);
            }
          }
    EXPECT_EQ(mismatches, 0) << (full ? "full view" : "bounded view");
  }
}

// A byte or word CMP of memory right before its branch: each of the 16 conditions on both
// views; the branch's way shows in ESI, and the flags the record holds at the end must be
// the compare's.
TEST(JitDiff, NarrowCompareOfMemoryBeforeItsBranch) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  const std::vector<std::vector<uint8_t>> producers = {
      {0x38, 0x4B, 0x04},                    // cmp [ebx+4], cl
      {0x38, 0x43, 0x05},                    // cmp [ebx+5], al
      {0x80, 0x7B, 0x04, 0x80},              // cmp byte [ebx+4], 0x80
      {0x66, 0x39, 0x4B, 0x04},              // cmp [ebx+4], cx
      {0x66, 0x81, 0x7B, 0x04, 0x34, 0x12},  // cmp word [ebx+4], 0x1234
      {0x38, 0x63, 0x04},                    // cmp [ebx+4], ah
  };
  const uint32_t values[][2] = {{1, 2}, {2, 1}, {5, 5}, {0x80, 0x7F}, {0x7F, 0x80}, {0xFF, 0}, {0x1234, 0x1234}};
  for (bool full : {false, true}) {
    JitSide jit(full);
    ASSERT_NE(jit.engine, nullptr) << jit.msg;
    int mismatches = 0;
    for (size_t p = 0; p < producers.size(); p++)
      for (uint8_t cc = 0; cc < 16; cc++)
        for (const auto& v : values) {
          static jit_oracle_request req;
          static jit_oracle_reply want;
          pair_request(&req, v, 0, 0x77, 0x202);
          std::vector<uint8_t> code = producers[p];
          code.insert(code.end(), {uint8_t(0x70 + cc), 0x05, 0xBE, 0x01, 0x00, 0x00, 0x00, kHlt});
          memcpy(req.code, code.data(), code.size());
          ASSERT_TRUE(oracle.ask(req, &want));
          x86p_jit_engine_invalidate(jit.engine, JIT_ORACLE_CODE, JIT_ORACLE_CODE + JIT_ORACLE_WINDOW);
          X86pCpu cpu;
          int st = jit.run(req, &cpu);
          const uint32_t defined = 0x8D5u;
          uint32_t flags = (x86p_eflags(&cpu.flags) & defined) | (want.regs.eflags & ~defined);
          jit_oracle_regs got = regs_of(cpu, flags);
          bool data_ok = memcmp(jit.at(JIT_ORACLE_DATA), want.data, JIT_ORACLE_WINDOW) == 0;
          if (st != kRunUnsupported || hexregs(got) != hexregs(want.regs) || !data_ok) {
            if (++mismatches <= 5)
              ADD_FAILURE() << (full ? "full view" : "bounded view") << ": producer " << p << ", condition "
                            << int(cc) << ", values " << std::hex << v[0] << " " << v[1] << ": status " << std::dec
                            << st << "\n  want " << hexregs(want.regs) << "\n  got  " << hexregs(got);
          }
        }
    EXPECT_EQ(mismatches, 0) << (full ? "full view" : "bounded view");
  }
}

// A bit reader's refill: forward branches that rejoin the path past the block's inner loop's
// branch back, from before the loop's head (taken where enough bits are left) and from inside
// the loop (taken once enough bytes are in), one with the block looping to its start round
// it, one with a load that faults right at the join. Every mix of bits needed and bits left,
// both views (the faulting one on the bounded view), run whole and then a few blocks at a
// time (the budget ends the run in the loop, at the join and past it); registers and memory
// must match.
TEST(JitDiff, BranchesIntoAndOutOfAnInnerLoopRejoinPastIt) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  struct Row {
    const char* name;
    std::vector<uint8_t> code;  // ends in HLT
    bool faults;                // ends in a memory fault instead (the bounded view only)
  };
  const Row rows[] = {
      {"a branch over the whole loop",
       {
           0x39, 0xD7,        // cmp edi, edx (bits left, bits needed)
           0x73, 0x15,        // jae skip
           0x89, 0xF9,        // mov ecx, edi
           0x31, 0xC0,        // loop: xor eax, eax
           0x43,              // inc ebx
           0x8A, 0x43, 0xFF,  // mov al, [ebx-1]
           0xD3, 0xE0,        // shl eax, cl
           0x09, 0xC6,        // or esi, eax
           0x83, 0xC1, 0x08,  // add ecx, 8
           0x39, 0xD1,        // cmp ecx, edx
           0x72, 0xEF,        // jb loop
           0x89, 0xCF,        // mov edi, ecx
           0x29, 0xD7,        // skip: sub edi, edx
           0x89, 0xF0,        // mov eax, esi
           0x88, 0xD1,        // mov cl, dl
           0xD3, 0xEE,        // shr esi, cl
           0x89, 0x43, 0x08,  // mov [ebx+8], eax
           kHlt,
       },
       false},
      {"a branch out of the loop's body past its branch back",
       {
           0x89, 0xF9,        // mov ecx, edi
           0x31, 0xC0,        // loop: xor eax, eax
           0x43,              // inc ebx
           0x8A, 0x43, 0xFF,  // mov al, [ebx-1]
           0xD3, 0xE0,        // shl eax, cl
           0x09, 0xC6,        // or esi, eax
           0x83, 0xC1, 0x08,  // add ecx, 8
           0x39, 0xD1,        // cmp ecx, edx
           0x73, 0x07,        // jae done
           0x83, 0xF9, 0x18,  // cmp ecx, 24
           0x72, 0xEA,        // jb loop
           0x31, 0xFE,        // xor esi, edi (the loop's own way out only)
           0x89, 0xCF,        // done: mov edi, ecx
           0x29, 0xD7,        // sub edi, edx
           0x89, 0xF0,        // mov eax, esi
           0x88, 0xD1,        // mov cl, dl
           0xD3, 0xEE,        // shr esi, cl
           0x89, 0x43, 0x08,  // mov [ebx+8], eax
           kHlt,
       },
       false},
      {"both branches, the block looping to its start round them",
       {
           0x39, 0xD7,        // top: cmp edi, edx
           0x73, 0x1C,        // jae skip
           0x89, 0xF9,        // mov ecx, edi
           0x31, 0xC0,        // loop: xor eax, eax
           0x43,              // inc ebx
           0x8A, 0x43, 0xFF,  // mov al, [ebx-1]
           0xD3, 0xE0,        // shl eax, cl
           0x09, 0xC6,        // or esi, eax
           0x83, 0xC1, 0x08,  // add ecx, 8
           0x39, 0xD1,        // cmp ecx, edx
           0x73, 0x07,        // jae done
           0x83, 0xF9, 0x18,  // cmp ecx, 24
           0x72, 0xEA,        // jb loop
           0x31, 0xFE,        // xor esi, edi
           0x89, 0xCF,        // done: mov edi, ecx
           0x29, 0xD7,        // skip: sub edi, edx
           0x89, 0xF0,        // mov eax, esi
           0x88, 0xD1,        // mov cl, dl
           0xD3, 0xEE,        // shr esi, cl
           0x01, 0x43, 0x08,  // add [ebx+8], eax
           0x83, 0xE7, 0x07,  // and edi, 7
           0x4D,              // dec ebp
           0x75, 0xCF,        // jnz top
           kHlt,
       },
       false},
      {"a branch from before the head into the loop's body (a side exit) and one out of it past its branch back",
       {
           0x8D, 0x14, 0x13,                    // lea edx, [ebx+edx] (the end of the input)
           0x89, 0xF9,                          // mov ecx, edi
           0x39, 0xD3,                          // cmp ebx, edx
           0x73, 0x0A,                          // jae test
           0x31, 0xC0,                          // loop: xor eax, eax
           0x43,                                // inc ebx
           0x8A, 0x43, 0xFF,                    // mov al, [ebx-1]
           0xD3, 0xE0,                          // shl eax, cl
           0x09, 0xC6,                          // or esi, eax
           0x85, 0xC9,                          // test: test ecx, ecx
           0x75, 0x09,                          // jne out
           0xB9, 0x08, 0x00, 0x00, 0x00,        // mov ecx, 8
           0x39, 0xD3,                          // cmp ebx, edx
           0x72, 0xE9,                          // jb loop
           0x89, 0xF0,                          // out: mov eax, esi
           0x29, 0xCF,                          // sub edi, ecx
           0x89, 0x43, 0x08,                    // mov [ebx+8], eax
           kHlt,
       },
       false},
      {"a branch out of the loop's body to a load that faults",
       {
           0x89, 0xF9,                          // mov ecx, edi
           0x31, 0xC0,                          // loop: xor eax, eax
           0x43,                                // inc ebx
           0x8A, 0x43, 0xFF,                    // mov al, [ebx-1]
           0xD3, 0xE0,                          // shl eax, cl
           0x09, 0xC6,                          // or esi, eax
           0x83, 0xC1, 0x08,                    // add ecx, 8
           0x39, 0xD1,                          // cmp ecx, edx
           0x73, 0x07,                          // jae done
           0x83, 0xF9, 0x18,                    // cmp ecx, 24
           0x72, 0xEA,                          // jb loop
           0x31, 0xFE,                          // xor esi, edi
           0x8B, 0x83, 0x00, 0x00, 0x10, 0x00,  // done: mov eax, [ebx+0x100000]
           kHlt,
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (bool full : {false, true}) {
      if (full && row.faults) continue;  // the full view has no fault handler here
      JitSide jit(full);
      ASSERT_NE(jit.engine, nullptr) << jit.msg;
      int mismatches = 0;
      for (uint32_t need : {1u, 5u, 9u, 13u, 24u})
        for (uint32_t left : {0u, 3u, 8u, 12u, 24u})
          for (uint32_t bits : {0u, 0x1234567u, 0xFFFFFFFFu}) {
            static jit_oracle_request req;
            static jit_oracle_reply want;
            const uint32_t v[2] = {0x11, 0x22};
            pair_request(&req, v, bits & (left ? (left >= 32 ? ~0u : (1u << left) - 1) : 0u), left, 0x202);
            req.regs.r[2] = need;  // EDX
            req.regs.r[5] = 6;     // EBP: the trips round the block
            for (uint32_t k = 0; k < 64; k++) req.data[0x800 + k] = uint8_t(k * 37 + 1);
            memcpy(req.code, row.code.data(), row.code.size());
            ASSERT_TRUE(oracle.ask(req, &want));
            ASSERT_EQ(want.signal, SIGSEGV);
            bool at_hlt = want.regs.eip - JIT_ORACLE_CODE == row.code.size() - 1;
            ASSERT_EQ(at_hlt, !row.faults) << std::hex << want.regs.eip;
            // Whole (twice: the second run takes the links the first made), then a few
            // blocks at a time.
            for (uint64_t budget : {uint64_t(100000), uint64_t(100000), uint64_t(1), uint64_t(2), uint64_t(3)}) {
              X86pCpu cpu;
              jit.load(req, &cpu);
              int st = kRunBudget;
              for (int runs = 0; runs < 1000 && st == kRunBudget; runs++)
                st = x86p_jit_engine_run(jit.engine, &cpu, nullptr, budget, jit.msg, sizeof jit.msg);
              jit_oracle_regs got = regs_of(cpu, want.regs.eflags);
              bool data_ok = memcmp(jit.at(JIT_ORACLE_DATA), want.data, JIT_ORACLE_WINDOW) == 0;
              if (st != (row.faults ? kRunMemoryFault : kRunUnsupported) || hexregs(got) != hexregs(want.regs) ||
                  !data_ok) {
                if (++mismatches <= 5)
                  ADD_FAILURE() << (full ? "full view" : "bounded view") << ": need " << need << ", left " << left
                                << ", bits " << std::hex << bits << ", budget " << std::dec << budget
                                << ": status " << st << (data_ok ? "" : " [data]") << "\n  want "
                                << hexregs(want.regs) << "\n  got  " << hexregs(got);
              }
            }
          }
      EXPECT_EQ(mismatches, 0) << (full ? "full view" : "bounded view");
    }
  }
}

// A flag producer right before a JMP that ends its block: to a block that overwrites every
// flag first (the producer's stores are left to the jump's ways out to the engine) and to
// one that reads them. Each runs twice, through the engine and then through the linked
// jump; registers, memory and the flags the snippet leaves defined must match.
// jmp to the producer; the target's code; hlt; eight HLTs; the producer; jmp back to the
// target's code (a jump back, which ends the block the producer is in).
std::vector<uint8_t> jump_back_layout(const std::vector<uint8_t>& producer, const std::vector<uint8_t>& target) {
  std::vector<uint8_t> code = {0xE9, 0, 0, 0, 0};
  code.insert(code.end(), target.begin(), target.end());
  code.push_back(kHlt);
  code.insert(code.end(), 8, kHlt);
  uint32_t at = uint32_t(code.size());
  uint32_t there = at - 5;
  memcpy(&code[1], &there, 4);
  code.insert(code.end(), producer.begin(), producer.end());
  code.push_back(0xE9);
  int32_t back = 5 - int32_t(code.size() + 4);
  for (int k = 0; k < 4; k++) code.push_back(uint8_t(uint32_t(back) >> (8 * k)));
  return code;
}

TEST(JitDiff, ProducersBeforeAJumpOutOfTheBlock) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  const std::vector<std::vector<uint8_t>> producers = {
      {0x41},                    // inc ecx
      {0x4A},                    // dec edx
      {0xFE, 0xC1},              // inc cl
      {0xFF, 0x4B, 0x04},        // dec dword [ebx+4]
      {0x01, 0xC8},              // add eax, ecx
      {0x83, 0xC0, 0x02},        // add eax, 2
      {0x39, 0xC8},              // cmp eax, ecx
      {0x38, 0xC8},              // cmp al, cl
      {0x21, 0xC8},              // and eax, ecx
      {0x3B, 0x03},              // cmp eax, [ebx]
      {0x01, 0xC8, 0x41},        // add eax, ecx; inc ecx (the INC's carry is the ADD's)
      {0x29, 0xC8, 0x4A},        // sub eax, ecx; dec edx
  };
  struct Target {
    const char* name;
    std::vector<uint8_t> code;
    uint32_t defined;
  };
  const Target targets[] = {
      {"overwrites every flag", {0x39, 0xF2, 0x0F, 0x92, 0xC0}, ALL},                 // cmp edx, esi; setb al
      {"reads the carry", {0x83, 0xD7, 0x00}, ALL},                                   // adc edi, 0
      {"reads ZF and SF", {0x0F, 0x94, 0xC0, 0x0F, 0x98, 0xC4}, ALL},                 // sete al; sets ah
      {"keeps the carry through INC", {0x47, 0x0F, 0x92, 0xC0}, ALL & ~(PF | AF)},    // inc edi; setb al
  };
  const uint32_t values[][2] = {{1, 2}, {0xFFFFFFFFu, 1}, {5, 5}, {0x7FFFFFFFu, 1}, {0x80, 0x80}};
  for (bool full : {false, true}) {
    JitSide jit(full);
    ASSERT_NE(jit.engine, nullptr) << jit.msg;
    int mismatches = 0;
    for (size_t p = 0; p < producers.size(); p++)
      for (const Target& t : targets)
        for (const auto& v : values) {
          static jit_oracle_request req;
          static jit_oracle_reply want;
          pair_request(&req, v, 0x66, 0x77, 0x202 | CF);
          std::vector<uint8_t> code = jump_back_layout(producers[p], t.code);
          memcpy(req.code, code.data(), code.size());
          ASSERT_TRUE(oracle.ask(req, &want));
          x86p_jit_engine_invalidate(jit.engine, JIT_ORACLE_CODE, JIT_ORACLE_CODE + JIT_ORACLE_WINDOW);
          for (int pass = 0; pass < 2; pass++) {
            X86pCpu cpu;
            int st = jit.run(req, &cpu);
            jit_oracle_regs got = regs_of(cpu, x86p_eflags(&cpu.flags));
            bool flags_ok = ((got.eflags ^ want.regs.eflags) & t.defined) == 0;
            got.eflags = want.regs.eflags;
            bool data_ok = memcmp(jit.at(JIT_ORACLE_DATA), want.data, JIT_ORACLE_WINDOW) == 0;
            if (st != kRunUnsupported || hexregs(got) != hexregs(want.regs) || !data_ok || !flags_ok) {
              if (++mismatches <= 5)
                ADD_FAILURE() << (full ? "full view" : "bounded view") << ": producer " << p << ", target "
                              << t.name << ", values " << std::hex << v[0] << " " << v[1] << ", pass " << pass
                              << ": status " << std::dec << st << (flags_ok ? "" : " [flags]")
                              << (data_ok ? "" : " [data]") << "\n  want " << hexregs(want.regs) << "\n  got  "
                              << hexregs(got);
            }
          }
        }
    // The run stopped by its budget right at the jump: the producer's flags reach the
    // record on that way out, as the producer alone leaves them natively.
    for (size_t p = 0; p < producers.size(); p++)
      for (const auto& v : values) {
        static jit_oracle_request req;
        static jit_oracle_reply want;
        pair_request(&req, v, 0x66, 0x77, 0x202 | CF);
        std::vector<uint8_t> code = producers[p];
        code.push_back(kHlt);
        memcpy(req.code, code.data(), code.size());
        ASSERT_TRUE(oracle.ask(req, &want));
        // The recompiler runs the same with a jump back to cmp edx, esi; hlt, and a
        // budget of one block.
        code = jump_back_layout(producers[p], {0x39, 0xF2});
        const uint32_t target = JIT_ORACLE_CODE + 5;
        memcpy(req.code, code.data(), code.size());
        x86p_jit_engine_invalidate(jit.engine, JIT_ORACLE_CODE, JIT_ORACLE_CODE + JIT_ORACLE_WINDOW);
        for (int pass = 0; pass < 2; pass++) {
          X86pCpu cpu;
          int st = jit.run(req, &cpu, 1);
          jit_oracle_regs got = regs_of(cpu, x86p_eflags(&cpu.flags));
          got.eip = cpu.eip == target ? want.regs.eip : cpu.eip;
          bool flags_ok = ((got.eflags ^ want.regs.eflags) & (ALL & ~AF)) == 0;
          got.eflags = want.regs.eflags;
          if (st != kRunBudget || hexregs(got) != hexregs(want.regs) || !flags_ok) {
            if (++mismatches <= 5)
              ADD_FAILURE() << (full ? "full view" : "bounded view") << ": producer " << p << " stopped at the jump, values "
                            << std::hex << v[0] << " " << v[1] << ", pass " << pass << ": status " << std::dec << st
                            << (flags_ok ? "" : " [flags]") << "\n  want " << hexregs(want.regs) << "\n  got  "
                            << hexregs(got) << " eflags " << std::hex << x86p_eflags(&cpu.flags);
          }
        }
      }
    EXPECT_EQ(mismatches, 0) << (full ? "full view" : "bounded view");
  }
}

// A flag producer, a conditional branch whose taken side leaves the block for code past
// the block's own path, and the way on: the target reads the producer's flags first
// (PUSHFD, ADC, SETcc, Jcc, LAHF) or overwrites them first, with the code watch off, on
// pages the guest does not write and on pages it writes. Each runs twice (through the
// engine, then through the linked exit); then the target is rewritten from one that
// overwrites the flags to one that reads them, after the block that leaves for it was
// translated and linked, and runs twice again.
// producer; jcc rel32 T; mov esi, 1; hlt; eight HLTs; T: the target's code; hlt.
std::vector<uint8_t> side_exit_layout(const std::vector<uint8_t>& producer, uint8_t cc,
                                      const std::vector<uint8_t>& target, uint32_t* target_at) {
  std::vector<uint8_t> code = producer;
  code.insert(code.end(), {0x0F, uint8_t(0x80 + cc), 0, 0, 0, 0});
  size_t rel = code.size() - 4;
  code.insert(code.end(), {0xBE, 0x01, 0x00, 0x00, 0x00, kHlt});
  code.insert(code.end(), 8, kHlt);
  int32_t d = int32_t(code.size() - (rel + 4));
  memcpy(&code[rel], &d, 4);
  *target_at = JIT_ORACLE_CODE + uint32_t(code.size());
  code.insert(code.end(), target.begin(), target.end());
  code.push_back(kHlt);
  return code;
}

struct SideWatch {
  int mode;  // 0: no code watch, 1: pages the guest does not write, 2: pages it writes
};

void arm_side_watch(X86pJitEngine* engine, SideWatch* w) {
  if (!w->mode) return;
  const X86pJitCodeWatch watch{
      [](void* user, uint32_t, uint32_t) -> int { return static_cast<SideWatch*>(user)->mode == 2; },
      [](void*, uint32_t, uint32_t) {}, w, nullptr};
  x86p_jit_engine_set_code_watch(engine, &watch);
}

TEST(JitDiff, SideExitsToCodeThatReadsOrOverwritesTheFlags) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  const std::vector<std::vector<uint8_t>> producers = {
      {0x39, 0xC8},        // cmp eax, ecx
      {0x01, 0xC8},        // add eax, ecx
      {0x21, 0xC8},        // and eax, ecx
      {0x38, 0xC8},        // cmp al, cl
      {0x3B, 0x03},        // cmp eax, [ebx]
      {0x29, 0xC8},        // sub eax, ecx
  };
  const uint8_t conditions[] = {0x2, 0x5, 0xC};
  struct Target {
    const char* name;
    std::vector<uint8_t> code;
    uint32_t defined;
  };
  const Target readers[] = {
      // pushfd; pop edx; and edx, CF|PF|ZF|SF|OF
      {"pushfd", {0x9C, 0x5A, 0x81, 0xE2, 0xC5, 0x08, 0x00, 0x00}, ALL & ~AF},
      {"adc", {0x83, 0xD7, 0x00}, ALL},                                          // adc edi, 0
      {"setcc", {0x0F, 0x94, 0xC0, 0x0F, 0x98, 0xC4, 0x0F, 0x90, 0xC2}, ALL & ~AF},  // sete al; sets ah; seto dl
      // jp +5; mov esi, 2; jo +5; mov edi, 3
      {"jcc", {0x7A, 0x05, 0xBE, 0x02, 0x00, 0x00, 0x00, 0x70, 0x05, 0xBF, 0x03, 0x00, 0x00, 0x00}, ALL & ~AF},
      {"lahf", {0x9F, 0x25, 0xFF, 0xC5, 0xFF, 0xFF}, ALL & ~AF},  // lahf; and eax, 0xFFFFC5FF
      {"inc then setb", {0x47, 0x0F, 0x92, 0xC0}, ALL & ~(PF | AF)},  // inc edi; setb al
  };
  const Target writers[] = {
      {"cmp first", {0x39, 0xF2, 0x0F, 0x92, 0xC0}, ALL},                     // cmp edx, esi; setb al
      {"moves, then sub", {0x89, 0xC7, 0x8D, 0x73, 0x04, 0x29, 0xF2}, ALL},   // mov edi, eax; lea esi, [ebx+4]; sub edx, esi
      {"a store, then cmp", {0x89, 0x43, 0x08, 0x39, 0xF2, 0x0F, 0x92, 0xC0}, ALL},  // mov [ebx+8], eax; cmp edx, esi; setb al
      {"a load, then xor", {0x8B, 0x13, 0x31, 0xF2}, ALL & ~AF},                    // mov edx, [ebx]; xor edx, esi
  };
  const uint32_t values[][2] = {{1, 2}, {5, 5}, {0xFFFFFFFFu, 0x7FFFFFFFu}};
  for (bool full : {false, true})
    for (int mode : {0, 1, 2}) {
      const char* where = mode == 0 ? "no code watch" : mode == 1 ? "pages not written" : "pages written";
      JitSide jit(full);
      ASSERT_NE(jit.engine, nullptr) << jit.msg;
      SideWatch watch{mode};
      arm_side_watch(jit.engine, &watch);
      int mismatches = 0;
      // One run of `code` twice, against the oracle.
      auto check = [&](const std::vector<uint8_t>& code, const uint32_t (&v)[2], uint32_t defined, const char* name,
                       size_t p, uint8_t cc) {
        static jit_oracle_request req;
        static jit_oracle_reply want;
        pair_request(&req, v, 0x66, 0x77, 0x202 | CF);
        memcpy(req.code, code.data(), code.size());
        if (!oracle.ask(req, &want)) {
          ADD_FAILURE() << "the oracle did not answer";
          return;
        }
        for (int pass = 0; pass < 2; pass++) {
          X86pCpu cpu;
          int st = jit.run(req, &cpu);
          jit_oracle_regs got = regs_of(cpu, x86p_eflags(&cpu.flags));
          bool flags_ok = ((got.eflags ^ want.regs.eflags) & defined) == 0;
          got.eflags = want.regs.eflags;
          bool data_ok = memcmp(jit.at(JIT_ORACLE_DATA), want.data, JIT_ORACLE_WINDOW) == 0;
          if (st != kRunUnsupported || hexregs(got) != hexregs(want.regs) || !data_ok || !flags_ok) {
            if (++mismatches <= 5)
              ADD_FAILURE() << (full ? "full view" : "bounded view") << ", " << where << ": producer " << p
                            << ", condition " << int(cc) << ", target " << name << ", values " << std::hex << v[0]
                            << " " << v[1] << ", pass " << pass << ": status " << std::dec << st
                            << (flags_ok ? "" : " [flags]") << (data_ok ? "" : " [data]") << "\n  want "
                            << hexregs(want.regs) << "\n  got  " << hexregs(got);
          }
        }
      };
      for (size_t p = 0; p < producers.size(); p++)
        for (uint8_t cc : conditions)
          for (const auto& v : values) {
            uint32_t t_at = 0;
            for (const Target& t : readers) {
              x86p_jit_engine_invalidate(jit.engine, JIT_ORACLE_CODE, JIT_ORACLE_CODE + JIT_ORACLE_WINDOW);
              check(side_exit_layout(producers[p], cc, t.code, &t_at), v, t.defined, t.name, p, cc);
            }
            for (const Target& t : writers) {
              x86p_jit_engine_invalidate(jit.engine, JIT_ORACLE_CODE, JIT_ORACLE_CODE + JIT_ORACLE_WINDOW);
              check(side_exit_layout(producers[p], cc, t.code, &t_at), v, t.defined, t.name, p, cc);
              if (&t != &writers[0]) continue;
              // The target rewritten (and its blocks dropped, as the code watch does) while the
              // block that leaves for it stays translated and linked.
              for (const Target& r : readers) {
                std::vector<uint8_t> code = side_exit_layout(producers[p], cc, r.code, &t_at);
                x86p_jit_engine_invalidate(jit.engine, t_at, t_at + 16);
                check(code, v, r.defined, r.name, p, cc);
                code = side_exit_layout(producers[p], cc, t.code, &t_at);
                x86p_jit_engine_invalidate(jit.engine, t_at, t_at + 16);
                check(code, v, t.defined, t.name, p, cc);
              }
            }
          }
      EXPECT_EQ(mismatches, 0) << (full ? "full view" : "bounded view") << ", " << where;
    }
}

// A flag producer right before a direct CALL: the routine called reads the producer's
// flags first (as the side-exit targets above do) or overwrites them first (a compare, moves
// then a SUB, a frame set up by PUSH EBP, MOV EBP, ESP, SUB ESP). Producers that keep CF (INC,
// DEC) and ones that name ESP (which the call's push moves) among them. Each program runs
// through the engine, again over its links, and one block at a time; then the routine is
// rewritten from one that overwrites the flags to one that reads them while the call stays
// translated and linked, and back. Both views, with the code watch off and on.
// producer; call T; hlt; eight HLTs; T: the routine's code; ret.
std::vector<uint8_t> call_layout(const std::vector<uint8_t>& producer, const std::vector<uint8_t>& routine,
                                 uint32_t* routine_at) {
  std::vector<uint8_t> code = producer;
  code.insert(code.end(), {0xE8, 0, 0, 0, 0, kHlt});
  code.insert(code.end(), 8, kHlt);
  int32_t d = int32_t(code.size() - (producer.size() + 5));
  memcpy(&code[producer.size() + 1], &d, 4);
  *routine_at = JIT_ORACLE_CODE + uint32_t(code.size());
  code.insert(code.end(), routine.begin(), routine.end());
  code.push_back(0xC3);
  return code;
}

TEST(JitDiff, CallsRightAfterAFlagProducer) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  const std::vector<std::vector<uint8_t>> producers = {
      {0x39, 0xC8},        // cmp eax, ecx
      {0x01, 0xC8},        // add eax, ecx
      {0x29, 0xC8},        // sub eax, ecx
      {0x49},              // dec ecx
      {0x40},              // inc eax
      {0x21, 0xC8},        // and eax, ecx
      {0x38, 0xC8},        // cmp al, cl
      {0x83, 0xEC, 0x08},  // sub esp, 8
      {0x39, 0xE1},        // cmp ecx, esp
      {0x3B, 0x0C, 0x24},  // cmp ecx, [esp]
  };
  struct Routine {
    const char* name;
    std::vector<uint8_t> code;
    uint32_t defined;
  };
  const Routine readers[] = {
      // pushfd; pop edx; and edx, CF|PF|ZF|SF|OF
      {"pushfd", {0x9C, 0x5A, 0x81, 0xE2, 0xC5, 0x08, 0x00, 0x00}, ALL & ~AF},
      {"adc", {0x83, 0xD7, 0x00}, ALL},                                              // adc edi, 0
      {"setcc", {0x0F, 0x94, 0xC0, 0x0F, 0x98, 0xC4, 0x0F, 0x90, 0xC2}, ALL & ~AF},  // sete al; sets ah; seto dl
      // jp +5; mov esi, 2; jo +5; mov edi, 3
      {"jcc", {0x7A, 0x05, 0xBE, 0x02, 0x00, 0x00, 0x00, 0x70, 0x05, 0xBF, 0x03, 0x00, 0x00, 0x00}, ALL & ~AF},
      {"inc then setb", {0x47, 0x0F, 0x92, 0xC0}, ALL & ~(PF | AF)},  // inc edi; setb al
  };
  const Routine writers[] = {
      {"cmp first", {0x39, 0xF2, 0x0F, 0x92, 0xC0}, ALL},                    // cmp edx, esi; setb al
      {"moves, then sub", {0x89, 0xC7, 0x8D, 0x73, 0x04, 0x29, 0xF2}, ALL},  // mov edi, eax; lea esi, [ebx+4]; sub edx, esi
      // push ebp; mov ebp, esp; sub esp, 8; mov [ebp-4], eax; mov esp, ebp; pop ebp
      {"a frame", {0x55, 0x89, 0xE5, 0x83, 0xEC, 0x08, 0x89, 0x45, 0xFC, 0x89, 0xEC, 0x5D}, ALL},
  };
  const uint32_t values[][2] = {{1, 2}, {5, 5}, {0xFFFFFFFFu, 0x7FFFFFFFu}, {0, 1}};
  for (bool full : {false, true})
    for (int mode : {0, 1, 2}) {
      const char* where = mode == 0 ? "no code watch" : mode == 1 ? "pages not written" : "pages written";
      JitSide jit(full);
      ASSERT_NE(jit.engine, nullptr) << jit.msg;
      SideWatch watch{mode};
      arm_side_watch(jit.engine, &watch);
      int mismatches = 0;
      auto check = [&](const std::vector<uint8_t>& code, const uint32_t (&v)[2], uint32_t defined, const char* name,
                       size_t p) {
        static jit_oracle_request req;
        static jit_oracle_reply want;
        pair_request(&req, v, 0x66, 0x77, 0x202 | CF);
        memcpy(req.code, code.data(), code.size());
        if (!oracle.ask(req, &want)) {
          ADD_FAILURE() << "the oracle did not answer";
          return;
        }
        // Through the engine, over the links that run left, then one block at a time.
        for (uint64_t budget : {uint64_t(100000), uint64_t(100000), uint64_t(1)}) {
          X86pCpu cpu;
          jit.load(req, &cpu);
          int st = kRunBudget;
          for (int runs = 0; runs < 1000 && st == kRunBudget; runs++)
            st = x86p_jit_engine_run(jit.engine, &cpu, nullptr, budget, jit.msg, sizeof jit.msg);
          jit_oracle_regs got = regs_of(cpu, x86p_eflags(&cpu.flags));
          bool flags_ok = ((got.eflags ^ want.regs.eflags) & defined) == 0;
          got.eflags = want.regs.eflags;
          bool data_ok = memcmp(jit.at(JIT_ORACLE_DATA), want.data, JIT_ORACLE_WINDOW) == 0;
          bool stack_ok = memcmp(jit.at(JIT_ORACLE_STACK), want.stack, JIT_ORACLE_WINDOW) == 0;
          if (st != kRunUnsupported || hexregs(got) != hexregs(want.regs) || !data_ok || !stack_ok || !flags_ok) {
            if (++mismatches <= 5)
              ADD_FAILURE() << (full ? "full view" : "bounded view") << ", " << where << ": producer " << p
                            << ", routine " << name << ", values " << std::hex << v[0] << " " << v[1]
                            << ", budget " << std::dec << budget << ": status " << st << (flags_ok ? "" : " [flags]")
                            << (data_ok ? "" : " [data]") << (stack_ok ? "" : " [stack]") << "\n  want "
                            << hexregs(want.regs) << "\n  got  " << hexregs(got);
          }
        }
      };
      for (size_t p = 0; p < producers.size(); p++)
        for (const auto& v : values) {
          uint32_t at = 0;
          for (const Routine& r : readers) {
            x86p_jit_engine_invalidate(jit.engine, JIT_ORACLE_CODE, JIT_ORACLE_CODE + JIT_ORACLE_WINDOW);
            check(call_layout(producers[p], r.code, &at), v, r.defined, r.name, p);
          }
          for (const Routine& w : writers) {
            x86p_jit_engine_invalidate(jit.engine, JIT_ORACLE_CODE, JIT_ORACLE_CODE + JIT_ORACLE_WINDOW);
            check(call_layout(producers[p], w.code, &at), v, w.defined, w.name, p);
            if (&w != &writers[0]) continue;
            // The routine rewritten (its blocks dropped, as the code watch does) while the
            // block that calls it stays translated and linked.
            for (const Routine& r : readers) {
              std::vector<uint8_t> code = call_layout(producers[p], r.code, &at);
              x86p_jit_engine_invalidate(jit.engine, at, at + 16);
              check(code, v, r.defined, r.name, p);
              code = call_layout(producers[p], w.code, &at);
              x86p_jit_engine_invalidate(jit.engine, at, at + 16);
              check(code, v, w.defined, w.name, p);
            }
          }
        }
      EXPECT_EQ(mismatches, 0) << (full ? "full view" : "bounded view") << ", " << where;
    }
}

// A block that starts with a conditional branch (or SETcc) reads the flags of the block
// before it: entered after a compare, then after an ADD, a logic operation, a narrow
// compare and a shift, over the same translation (made on the first way in), each
// natively and through the recompiler; also with an INC first (which takes the carry of
// the block before). EDI picks the producer.
TEST(JitDiff, BlocksThatStartByReadingTheFlags) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  const std::vector<std::vector<uint8_t>> producers = {
      {0x39, 0xC8},        // cmp eax, ecx
      {0x01, 0xC8},        // add eax, ecx
      {0x21, 0xC8},        // and eax, ecx
      {0x38, 0xC8},        // cmp al, cl
      {0xD1, 0xE8},        // shr eax, 1 (OF is defined for a count of 1)
  };
  const uint32_t values[][2] = {{1, 2}, {2, 1}, {5, 5}, {0x80000000u, 1}, {0xFFFFFFFFu, 0x7FFFFFFFu}};
  for (bool full : {false, true}) {
    JitSide jit(full);
    ASSERT_NE(jit.engine, nullptr) << jit.msg;
    int mismatches = 0;
    for (int inc : {0, 1})
    for (uint8_t cc = 0; cc < 16; cc++) {
      // jmp start; L: [inc ebp;] jcc M; mov esi, 1; M: setcc dl; hlt;
      // start: producer EDI; jmp L (back, so L is a block of its own)
      std::vector<uint8_t> code = {0xE9, 0, 0, 0, 0};
      if (inc) code.push_back(0x45);
      code.insert(code.end(), {uint8_t(0x70 + cc), 0x05, 0xBE, 0x01, 0x00, 0x00, 0x00, 0x0F, uint8_t(0x90 + cc),
                               0xC2, kHlt});
      uint32_t start = uint32_t(code.size());
      uint32_t to_start = start - 5;
      memcpy(&code[1], &to_start, 4);
      // A chain of cmp edi, k; jne next; <producer k>; jmp L
      for (size_t p = 0; p < producers.size(); p++) {
        code.insert(code.end(), {0x83, 0xFF, uint8_t(p)});  // cmp edi, p
        size_t skip_at = code.size();
        code.insert(code.end(), {0x75, 0x00});               // jne over
        size_t from = code.size();
        code.insert(code.end(), producers[p].begin(), producers[p].end());
        code.push_back(0xE9);
        int32_t back = 5 - int32_t(code.size() + 4);
        for (int k = 0; k < 4; k++) code.push_back(uint8_t(uint32_t(back) >> (8 * k)));
        code[skip_at + 1] = uint8_t(code.size() - from);
      }
      code.push_back(kHlt);
      x86p_jit_engine_invalidate(jit.engine, JIT_ORACLE_CODE, JIT_ORACLE_CODE + JIT_ORACLE_WINDOW);
      for (size_t p = 0; p < producers.size(); p++)
        for (const auto& v : values) {
          static jit_oracle_request req;
          static jit_oracle_reply want;
          memset(&req, 0, sizeof req);
          req.magic = JIT_ORACLE_MAGIC;
          uint32_t r[8] = {v[0], v[1], 0x44, JIT_ORACLE_DATA + 0x800, JIT_ORACLE_STACK + 0x800, 0x55, 0, uint32_t(p)};
          memcpy(req.regs.r, r, sizeof r);
          req.regs.eflags = 0x202;
          req.regs.eip = JIT_ORACLE_CODE;
          memcpy(req.code, code.data(), code.size());
          ASSERT_TRUE(oracle.ask(req, &want));
          memcpy(jit.at(JIT_ORACLE_CODE), req.code, JIT_ORACLE_WINDOW);
          X86pCpu cpu;
          JitSide::start(req, &cpu);
          int st = x86p_jit_engine_run(jit.engine, &cpu, nullptr, 100000, jit.msg, sizeof jit.msg);
          jit_oracle_regs got = regs_of(cpu, want.regs.eflags);
          if (st != kRunUnsupported || hexregs(got) != hexregs(want.regs)) {
            if (++mismatches <= 5)
              ADD_FAILURE() << (full ? "full view" : "bounded view") << (inc ? ", inc ebp" : "") << ": condition "
                            << int(cc) << ", producer " << p
                            << ", values " << std::hex << v[0] << " " << v[1] << ": status " << std::dec << st
                            << "\n  want " << hexregs(want.regs) << "\n  got  " << hexregs(got);
          }
        }
    }
    EXPECT_EQ(mismatches, 0) << (full ? "full view" : "bounded view");
  }
}

// PUSH and POP with an operand-size prefix are translated (the random sequences above check
// that they move ESP by 2); those of a segment register are not, at either size.
TEST(JitDiff, OperandSizePushAndPopForms) {
  struct Form {
    const char* name;
    std::vector<uint8_t> bytes;
    int translated;
  };
  const Form forms[] = {
      {"push imm16", {0x66, 0x68, 0x34, 0x12}, 1},  {"push imm8 as a word", {0x66, 0x6A, 0x80}, 1},
      {"push r16", {0x66, 0x50}, 1},                {"push m16", {0x66, 0xFF, 0x33}, 1},
      {"pop r16", {0x66, 0x58}, 1},                 {"pop m16", {0x66, 0x8F, 0x03}, 1},
      {"push fs as a word", {0x66, 0x0F, 0xA0}, 0}, {"push gs as a word", {0x66, 0x0F, 0xA8}, 0},
      {"pop fs as a word", {0x66, 0x0F, 0xA1}, 0},  {"pop gs as a word", {0x66, 0x0F, 0xA9}, 0},
      {"push fs", {0x0F, 0xA0}, 0},                 {"push m16 addr16", {0x67, 0x66, 0xFF, 0x37}, 0},
  };
  for (const Form& f : forms) {
    uint8_t buf[16] = {};
    memcpy(buf, f.bytes.data(), f.bytes.size());
    X86pInsn in;
    ASSERT_EQ(x86p_decode(buf, sizeof buf, &in), f.bytes.size()) << f.name;
    EXPECT_EQ(x86p_jit_can_translate(&in), f.translated) << f.name;
  }
}

// Compiled-code loops that keep all seven registers busy, natively and through the
// recompiler, on the bounded view (checked accesses, fault exits) and the full one (direct
// accesses with the displacement kept in the access): locals at [esp+n], byte and word
// writes to low and high parts, helper calls inside the loop (a divide, a string store, a
// shift's carry), a memory fault half-way round, forward branches that split the loop
// into linked blocks, registers kept back past branches out of the block, displacements at and just past the guard page's reach, and shifts
// by CL whose count of 0 skips the shift (and the flags before them), IMUL in place,
// compares held back past a store. ESI
// points at the data window, whose bytes are small (words below 0x8000); a table at
// ESI+0x800 holds pointers into it but for one entry in page 0.
TEST(JitDiff, LoopsOverAllSevenRegisters) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  struct Row {
    const char* name;
    std::vector<uint8_t> code;  // ends in HLT
    bool faults;                // ends in a memory fault (on the bounded view only)
  };
  const Row rows[] = {
      // cmp [esp+8], eax; sete bl; and ebx, 0xff; cmp eax, edx; setl dl; ...; setg ah: SETcc
      // into cached registers right after their compares, and into AH.
      {"SETcc after compares of memory and of registers",
       {0xb9, 0x10, 0x00, 0x00, 0x00, 0x8b, 0x44, 0x24, 0x04, 0x01, 0xc8, 0x89, 0x44, 0x24, 0x04, 0x39, 0x44, 0x24,
        0x08, 0x0f, 0x94, 0xc3, 0x81, 0xe3, 0xff, 0x00, 0x00, 0x00, 0x39, 0xd0, 0x0f, 0x9c, 0xc2, 0x01, 0xdf, 0x83,
        0xf9, 0x08, 0x0f, 0x9f, 0xc4, 0x01, 0xc6, 0x89, 0x74, 0x24, 0x08, 0x49, 0x75, 0xd3, 0xf4},
       false},
      // cmp eax, edx; setl bl; add edi, ebx; test eax, 0x40; setne dl; sub ebp, edx; ...; sub eax,
      // edi; setb dl; adc ebp, 0; cmp edx, eax; sete bh; jne: SETcc whose flags the next
      // instruction overwrites (taken from the host, nothing stored) beside SETcc whose flags
      // an ADC or a branch reads after it; byte compares, INC, a compare of memory, SETcc into
      // AH, DH and BH, and into the register the compare read (cmp ecx, 7; setae cl).
      {"SETcc whose flags die at the next instruction, and SETcc whose flags are read after it",
       {0xc7, 0x44, 0x24, 0x14, 0x18, 0x00, 0x00, 0x00, 0x8b, 0x4c, 0x24, 0x14, 0x8b, 0x04, 0x8e, 0x8b, 0x94, 0x8e,
        0x00, 0x01, 0x00, 0x00, 0x39, 0xd0, 0x0f, 0x9c, 0xc3, 0x01, 0xdf, 0xa9, 0x40, 0x00, 0x00, 0x00, 0x0f, 0x95,
        0xc2, 0x29, 0xd5, 0x83, 0xfb, 0x03, 0x0f, 0x95, 0xc3, 0x84, 0xd3, 0x0f, 0x94, 0xc4, 0x31, 0xc5, 0x38, 0xd0,
        0x0f, 0x97, 0xc6, 0x09, 0xd7, 0x43, 0x0f, 0x9f, 0xc0, 0x01, 0xc5, 0x29, 0xf8, 0x0f, 0x92, 0xc2, 0x83, 0xd5,
        0x00, 0x39, 0xc2, 0x0f, 0x94, 0xc7, 0x75, 0x01, 0x47, 0x89, 0x6c, 0x24, 0x08, 0x3b, 0x44, 0x24, 0x08, 0x0f,
        0x96, 0xc0, 0xf7, 0xd8, 0x01, 0x44, 0x24, 0x0c, 0x83, 0xf9, 0x07, 0x0f, 0x93, 0xc1, 0x83, 0xe9, 0x00, 0x0f,
        0xb6, 0xc9, 0x8d, 0x0c, 0x49, 0x03, 0x4c, 0x24, 0x10, 0x89, 0x4c, 0x24, 0x10, 0x8b, 0x4c, 0x24, 0x14, 0x49,
        0x89, 0x4c, 0x24, 0x14, 0x75, 0x84, 0xf4},
       false},
      // A loop that names every register (all six cache registers its own, r15 among them,
      // holding values with bit 9 set) and leaves through its side exit or its end by a CALL
      // to x87 code, which must find r15 not current on the chained way in.
      {"every cache register, then x87 code reached by chained transfers",
       {0xeb, 0x54, 0xb9, 0x0c, 0x00, 0x00, 0x00, 0x8b, 0x04, 0x8e, 0x8d, 0x14, 0x48, 0x01, 0xd3, 0x31, 0xc7, 0x8d,
        0x6c, 0x9d, 0x01, 0x89, 0xac, 0x8e, 0x00, 0x01, 0x00, 0x00, 0x01, 0x7c, 0x24, 0x08, 0x81, 0xcf, 0x00, 0x02,
        0x00, 0x00, 0x81, 0xcd, 0x00, 0x02, 0x00, 0x00, 0x81, 0xcb, 0x00, 0x02, 0x00, 0x00, 0x81, 0xca, 0x00, 0x02,
        0x00, 0x00, 0x0d, 0x00, 0x02, 0x00, 0x00, 0x81, 0xfb, 0x00, 0x00, 0x00, 0x40, 0x77, 0x03, 0x49, 0x75, 0xbf,
        0xb8, 0x00, 0x02, 0x00, 0x00, 0x89, 0xc2, 0x89, 0xc3, 0x89, 0xc5, 0x89, 0xc7, 0xc3, 0xdb, 0x86, 0x00, 0x02,
        0x00, 0x00, 0xdb, 0x86, 0x04, 0x02, 0x00, 0x00, 0xe8, 0x9b, 0xff, 0xff, 0xff, 0xde, 0xe9, 0xdb, 0x9e, 0x08,
        0x02, 0x00, 0x00, 0xd9, 0xe8, 0xd8, 0xc0, 0xdd, 0x9e, 0x10, 0x02, 0x00, 0x00, 0xf4},
       false},
      // mov ecx, 10; ...; L: mov eax, [ebx+ecx*4]; lea edx, [eax+ebp*2]; add edi, edx; xor ebp, eax; mov
      // [esi+ecx*4+0x200], edi; add [esp+8], ebp; lea ebx, [ebx+4]; dec ecx; jnz L: an inner loop head
      // in a block whose plan takes every cache register, r15 among them.
      {"an inner loop over every cache register",
       {0xb9, 0x0a, 0x00, 0x00, 0x00, 0x31, 0xff, 0xbd, 0x03, 0x00, 0x00, 0x00, 0x8d, 0x5e, 0x40, 0x8b, 0x04, 0x8b,
        0x8d, 0x14, 0x68, 0x01, 0xd7, 0x31, 0xc5, 0x89, 0xbc, 0x8e, 0x00, 0x02, 0x00, 0x00, 0x01, 0x6c, 0x24, 0x08,
        0x8d, 0x5b, 0x04, 0x49, 0x75, 0xe5, 0xf4},
       false},
      // test eax, eax; mov [esp+eax*4+0x20], edx; setne bl; add edi, ebx; cmp edx, 0x40; mov dword
      // [esi+ecx*4+0x300], 7; setb bh; adc ebp, 0; ...: compares held back past a store to a SETcc
      // whose flags die at the next instruction, and to SETcc whose flags an ADC, a SUB's own
      // operands or a branch read after it.
      {"compares held back past a store to their SETcc",
       {0xc7, 0x44, 0x24, 0x14, 0x18, 0x00, 0x00, 0x00, 0x8b, 0x4c, 0x24, 0x14, 0x8b, 0x04, 0x8e, 0x8b, 0x94, 0x8e,
        0x00, 0x01, 0x00, 0x00, 0x83, 0xe0, 0x03, 0x85, 0xc0, 0x89, 0x54, 0x84, 0x20, 0x0f, 0x95, 0xc3, 0x01, 0xdf,
        0x83, 0xfa, 0x40, 0xc7, 0x84, 0x8e, 0x00, 0x03, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x0f, 0x92, 0xc7, 0x83,
        0xd5, 0x00, 0x3b, 0x44, 0x24, 0x08, 0x89, 0x7c, 0x24, 0x08, 0x0f, 0x9f, 0xc2, 0x29, 0xd5, 0x39, 0xcb, 0x88,
        0x5c, 0x24, 0x0c, 0x0f, 0x93, 0xc0, 0x72, 0x01, 0x47, 0x01, 0x44, 0x24, 0x10, 0xff, 0x4c, 0x24, 0x14, 0x75,
        0xad, 0xf4},
       false},
      {"locals, low and high byte writes, word writes",
       {0xb9, 0x18, 0x00, 0x00, 0x00, 0xc7, 0x44, 0x24, 0x08, 0x34, 0x12, 0x00, 0x00, 0xc7, 0x44, 0x24, 0x10, 0x07,
        0x00, 0x00, 0x00, 0x8b, 0x44, 0x24, 0x08, 0x01, 0xd8, 0x89, 0x44, 0x24, 0x08, 0x0f, 0xb6, 0x54, 0x0e, 0x01,
        0x8d, 0x6c, 0x55, 0x03, 0x31, 0xef, 0x88, 0xd0, 0x88, 0xdc, 0x66, 0x89, 0xfb, 0x01, 0xc3, 0x66, 0x89, 0x9c,
        0x4e, 0x00, 0x01, 0x00, 0x00, 0x8a, 0x54, 0x24, 0x10, 0x01, 0x54, 0x24, 0x10, 0x88, 0x84, 0x0e, 0x00, 0x02,
        0x00, 0x00, 0x88, 0xc9, 0x49, 0x75, 0xc6, 0xf4},
       false},
      {"helper calls inside the loop: div, rep stosb, a shift's carry",
       {0xb9, 0x10, 0x00, 0x00, 0x00, 0x8b, 0x44, 0x24, 0x04, 0x01, 0xc8, 0x89, 0x44, 0x24, 0x04, 0x83, 0xcd, 0x01,
        0x31, 0xd2, 0x89, 0xd8, 0xf7, 0xf5, 0x01, 0xd7, 0x01, 0xc3, 0x88, 0xc8, 0x57, 0x51, 0x8d, 0xbe, 0x00, 0x03,
        0x00, 0x00, 0xb9, 0x05, 0x00, 0x00, 0x00, 0xf3, 0xaa, 0x59, 0x5f, 0xd1, 0xe3, 0x11, 0xc5, 0x88, 0xde, 0x01,
        0xd7, 0x49, 0x75, 0xcb, 0xf4},
       false},
      {"a load through a pointer into page 0 on the eighth trip",
       {0xb9, 0x0c, 0x00, 0x00, 0x00, 0x01, 0xcb, 0x88, 0xd8, 0x8d, 0x6c, 0x9d, 0x00, 0x31, 0xef, 0x8b, 0x94, 0x8e,
        0x00, 0x08, 0x00, 0x00, 0x8b, 0x02, 0x01, 0x44, 0x24, 0x08, 0x88, 0xd4, 0x49, 0x75, 0xe4, 0xf4},
       true},
      // L: push ebx; push 0x1234; add ebx, ecx; pop edx; xor edx, ebx; push edx; push esi; lea esi,
      // [esi+4]; pop eax; pop edi; add [esp], edi; pop ebx; mov ebp, esp; push eax; sub ebp, esp; pop
      // eax; add eax, ebp; test cl, 3; jz S; push ecx; push edi; pop ecx; pop ecx; S: dec ecx; jnz L:
      // runs of PUSH and POP broken by other instructions, ESP read as a register and as an address
      // between them, pops into registers with and without cache registers, a branch over a run.
      {"runs of pushes and pops amid other instructions",
       {0xb9, 0x0c, 0x00, 0x00, 0x00, 0x53, 0x68, 0x34, 0x12, 0x00, 0x00, 0x01, 0xcb, 0x5a, 0x31, 0xda, 0x52, 0x56,
        0x8d, 0x76, 0x04, 0x58, 0x5f, 0x01, 0x3c, 0x24, 0x5b, 0x89, 0xe5, 0x50, 0x29, 0xe5, 0x58, 0x01, 0xe8, 0xf6,
        0xc1, 0x03, 0x74, 0x04, 0x51, 0x57, 0x59, 0x59, 0x49, 0x75, 0xd6, 0xf4},
       false},
      // mov ecx, 5; push ebx; I: push ecx; add ebx, ecx; pop edx; push edx; push edi; pop eax; add edi,
      // edx; pop edx; dec ecx; jnz I; pop ebx: pushes and pops in an inner loop's body.
      {"pushes and pops inside an inner loop",
       {0xb9, 0x05, 0x00, 0x00, 0x00, 0x53, 0x51, 0x01, 0xcb, 0x5a, 0x52, 0x57, 0x58, 0x01, 0xd7, 0x5a, 0x49, 0x75,
        0xf3, 0x5b, 0xf4},
       false},
      {"forward branches inside the loop, a push and a pop",
       {0xb9, 0x1e, 0x00, 0x00, 0x00, 0x8b, 0x44, 0x24, 0x0c, 0xf6, 0xc1, 0x01, 0x74, 0x06, 0x01, 0xd8, 0x88, 0xc2,
        0xeb, 0x04, 0x29, 0xf8, 0x88, 0xc6, 0x89, 0x44, 0x24, 0x0c, 0x8d, 0x6c, 0x15, 0x01, 0x31, 0xeb, 0x53, 0x5f,
        0x66, 0x89, 0xc7, 0x49, 0x75, 0xdb, 0xf4},
       false},
      {"displacements at and past the guard page's reach",
       {0xb9, 0x08, 0x00, 0x00, 0x00, 0x8b, 0x86, 0xfc, 0x0f, 0x00, 0x00, 0x8b, 0x96, 0xfd, 0x0f, 0x00, 0x00, 0x03,
        0x84, 0x8e, 0x00, 0x0f, 0x00, 0x00, 0x89, 0x84, 0x8e, 0x80, 0x0f, 0x00, 0x00, 0x66, 0x89, 0x96, 0xfc, 0x0f,
        0x00, 0x00, 0xc6, 0x86, 0xff, 0x0f, 0x00, 0x00, 0x5a, 0x0f, 0xbf, 0x6c, 0x4e, 0x7f, 0x0f, 0xb6, 0x9c, 0x2e,
        0x80, 0x00, 0x00, 0x00, 0x01, 0xdf, 0x29, 0x7c, 0x24, 0x7c, 0x49, 0x75, 0xc2, 0xf4},
       false},
      {"shifts by CL (DH among them), a count of 0 every fourth trip",
       {0xb9, 0x14, 0x00, 0x00, 0x00, 0x8b, 0x44, 0x24, 0x04, 0x89, 0xca, 0x83, 0xe2, 0x03, 0x51, 0x88, 0xd1, 0x89,
        0xdd, 0xd3, 0xe5, 0xd3, 0xef, 0xd3, 0xf8, 0x66, 0x89, 0xeb, 0x01, 0xfb, 0xd2, 0xe6, 0x59, 0x89, 0x44, 0x24,
        0x04, 0x31, 0xef, 0x01, 0x5c, 0x24, 0x08, 0x01, 0xd3, 0x49, 0x75, 0xd5, 0xf4},
       false},
      {"flags before shifts by CL (counts of 0 on some trips): read after them, overwritten after them",
       {0xbd, 0x18, 0x00, 0x00, 0x00, 0x8b, 0x44, 0x24, 0x04, 0x89, 0xe9, 0x83, 0xe1, 0x03, 0x09, 0xc2, 0xd3, 0xe3,
        0x74, 0x06, 0x81, 0xc3, 0x67, 0x45, 0x23, 0x01, 0x89, 0xe9, 0x83, 0xe1, 0x07, 0x01, 0xf8, 0xd3, 0xee, 0x83,
        0xd7, 0x00, 0x83, 0xca, 0xff, 0xd3, 0xe2, 0x83, 0xf2, 0xff, 0x21, 0xf2, 0x43, 0x8a, 0x0c, 0x2c, 0xd3, 0xf8,
        0x29, 0xd8, 0x89, 0x44, 0x24, 0x04, 0x29, 0xd7, 0x89, 0xe9, 0x83, 0xe1, 0x01, 0x42, 0xd3, 0xe7, 0x11, 0xd6,
        0x4d, 0x75, 0xba, 0xf4},
       false},
      {"registers kept back past forward branches that leave the block, read where they go",
       {0xb9, 0x28, 0x00, 0x00, 0x00, 0x8d, 0x44, 0x58, 0x01, 0x89, 0xc2, 0xc1, 0xea, 0x03, 0x8d, 0x3c, 0x0a, 0x81,
        0xfa, 0x00, 0x00, 0x00, 0x08, 0x77, 0x10, 0x01, 0xd3, 0x89, 0xfd, 0xf6, 0xc3, 0x02, 0x75, 0x02, 0x31, 0xdd,
        0x49, 0x75, 0xde, 0xeb, 0x09, 0x31, 0xc3, 0x29, 0xfb, 0xc1, 0xe8, 0x04, 0xeb, 0xd3, 0xf4},
       false},
      {"compares held back past a store to their branch: a byte-copy loop, flags read after it, a store over the "
       "compared word",
       {0xb9, 0x1e, 0x00, 0x00, 0x00, 0x8d, 0x7c, 0x24, 0x40, 0x8d, 0x44, 0x49, 0x01, 0x89, 0x44, 0x24, 0x04, 0x31,
        0xc0, 0x8d, 0x14, 0x38, 0x8a, 0x9c, 0x04, 0x00, 0x01, 0x00, 0x00, 0x40, 0x39, 0x44, 0x24, 0x04, 0x88, 0x1a,
        0x75, 0xed, 0x0f, 0x96, 0xc2, 0x01, 0xd5, 0x85, 0x4c, 0x24, 0x08, 0x89, 0x9c, 0x8c, 0x00, 0x02, 0x00, 0x00,
        0x74, 0x03, 0x83, 0xc3, 0x03, 0x83, 0xd3, 0x00, 0x39, 0xce, 0xc6, 0x84, 0x0c, 0x00, 0x03, 0x00, 0x00, 0x07,
        0x77, 0x01, 0x45, 0x83, 0xdd, 0x00, 0x39, 0x4c, 0x24, 0x0c, 0x89, 0x54, 0x24, 0x0c, 0x72, 0x03, 0x83, 0xc2,
        0x05, 0x11, 0xd2, 0x01, 0x54, 0x24, 0x08, 0x49, 0x75, 0xa5, 0xf4},
       false},
      {"IMUL of two and three operands with their flags dead, then one whose OF is read",
       {0xb9, 0x0e, 0x00, 0x00, 0x00, 0x8b, 0x44, 0x24, 0x10, 0x0f, 0xaf, 0xc3, 0x69, 0x54, 0x24, 0x14, 0x93, 0x01,
        0x00, 0x01, 0x6b, 0xef, 0xf9, 0x0f, 0xaf, 0x5c, 0x8e, 0x40, 0x01, 0xd0, 0x69, 0xf8, 0xb1, 0x79, 0x37, 0x9e,
        0x0f, 0xaf, 0xd5, 0x89, 0x44, 0x24, 0x10, 0x01, 0x54, 0x24, 0x14, 0x31, 0xfb, 0x49, 0x75, 0xd1, 0x6b, 0xc1,
        0x03, 0x70, 0x01, 0x40, 0xf4},
       false},
      {"short forward branches that rejoin: an absolute value, a clamp, a carry read past the join",
       {0xb9, 0x28, 0x00, 0x00, 0x00, 0x8b, 0x04, 0x8e, 0x89, 0xc2, 0x83, 0xea, 0x40, 0x79, 0x02, 0xf7, 0xda, 0x83,
        0xfa, 0x30, 0x7e, 0x05, 0xba, 0x30, 0x00, 0x00, 0x00, 0x01, 0xd3, 0x39, 0xf8, 0x72, 0x02, 0x31, 0xc5, 0x83,
        0xd5, 0x00, 0x89, 0x94, 0x8e, 0x00, 0x01, 0x00, 0x00, 0x49, 0x75, 0xd5, 0xf4},
       false},
      {"a filter's pixel: bytes extended into every register, two absolute values and a clamp that rejoin, a "
       "table look-up, a local stored narrow, bytes and words sign-extended",
       {0xb9, 0x28, 0x00, 0x00, 0x00, 0x0f, 0xb6, 0x04, 0x8e, 0x0f, 0xb6, 0x54, 0x8e, 0x01, 0x0f, 0xb6, 0x9c, 0x0e,
        0x00, 0x01, 0x00, 0x00, 0x8d, 0x2c, 0x50, 0x01, 0xdd, 0x89, 0xdf, 0x29, 0xc7, 0x89, 0x7c, 0x24, 0x08, 0x29,
        0xea, 0x79, 0x04, 0x29, 0xd8, 0x89, 0xc2, 0x85, 0xff, 0x79, 0x04, 0x89, 0xef, 0x29, 0xdf, 0x01, 0xd7, 0x81,
        0xe7, 0xff, 0x01, 0x00, 0x00, 0x81, 0xff, 0xff, 0x00, 0x00, 0x00, 0x7e, 0x05, 0xbf, 0xff, 0x00, 0x00, 0x00,
        0x0f, 0xb6, 0x84, 0x3e, 0x00, 0x02, 0x00, 0x00, 0x88, 0x84, 0x0e, 0x00, 0x03, 0x00, 0x00, 0x88, 0x44, 0x24,
        0x10, 0x0f, 0xbe, 0xac, 0x0c, 0x80, 0x00, 0x00, 0x00, 0x03, 0x6c, 0x24, 0x10, 0x0f, 0xbf, 0x5c, 0x4c, 0x40,
        0x01, 0x5c, 0x24, 0x0c, 0x01, 0x6c, 0x24, 0x14, 0x49, 0x75, 0x8e, 0xf4},
       false},
      {"compares held back past a register move to their branch: the move writes the compared register or "
       "another, the carry read after the join",
       {0xb9, 0x18, 0x00, 0x00, 0x00, 0x8b, 0x04, 0x8e, 0x0f, 0xb6, 0x9c, 0x0e, 0x00, 0x01, 0x00, 0x00, 0x8d, 0x14,
        0x58, 0x8b, 0x7c, 0x8c, 0x40, 0x8b, 0x9c, 0x8e, 0x00, 0x01, 0x00, 0x00, 0x01, 0x7c, 0x24, 0x08, 0x39, 0xdf,
        0x89, 0xc7, 0x72, 0x03, 0x83, 0xc5, 0x03, 0x83, 0xd5, 0x00, 0x83, 0xf8, 0x40, 0x89, 0xc3, 0x73, 0x02, 0x31,
        0xdd, 0x19, 0xdd, 0x83, 0xf9, 0x10, 0x89, 0xf2, 0x75, 0x03, 0x83, 0xcd, 0x01, 0x8b, 0x94, 0x8e, 0x00, 0x02,
        0x00, 0x00, 0x81, 0xfd, 0x00, 0x00, 0x00, 0x40, 0x89, 0xc5, 0x72, 0x04, 0x01, 0x44, 0x24, 0x0c, 0x11, 0xcd,
        0x49, 0x75, 0xa8, 0xf4},
       false},
      {"byte and word compares and subtractions before branches",
       {0xb9, 0x28, 0x00, 0x00, 0x00, 0x8b, 0x04, 0x8e, 0x8d, 0x14, 0x48, 0x01, 0xd3, 0x31, 0xdf, 0x8d, 0x6c, 0x3d,
        0x01, 0x38, 0xda, 0x72, 0x03, 0x83, 0xc7, 0x03, 0x28, 0xd8, 0x7c, 0x01, 0x45, 0x66, 0x39, 0xf8, 0x7f, 0x02,
        0x01, 0xeb, 0x80, 0xfb, 0x40, 0x76, 0x02, 0x31, 0xea, 0x01, 0x54, 0x24, 0x08, 0x49, 0x75, 0xd1, 0xf4},
       false},
      {"64-bit additions and subtractions: ADD/ADC and SUB/SBB pairs with moves, loads and stores between, "
       "immediate and memory forms, a carry read after the ADC, MUL's high half added in",
       {0xb9, 0x18, 0x00, 0x00, 0x00, 0x8b, 0x04, 0x8e, 0x8b, 0x94, 0x8e, 0x00, 0x01, 0x00, 0x00, 0x01, 0xc3, 0x11,
        0xd7, 0x8b, 0x6c, 0x24, 0x08, 0x29, 0xc5, 0x89, 0x6c, 0x24, 0x08, 0x8d, 0x44, 0x48, 0x03, 0x19, 0xfa, 0x0f,
        0xaf, 0xc3, 0x05, 0xff, 0xff, 0xff, 0x7f, 0x83, 0xd5, 0x12, 0x8d, 0x14, 0x2a, 0x29, 0xdf, 0x19, 0xdb, 0x83,
        0xd0, 0x00, 0xf7, 0xe7, 0x01, 0x44, 0x24, 0x0c, 0x11, 0x54, 0x24, 0x10, 0x01, 0xc5, 0x11, 0xd2, 0x0f, 0x92,
        0xc0, 0x01, 0xc3, 0x49, 0x75, 0xb7, 0xf4},
       false},
      {"an ADD and its ADC with a load between that faults on the eighth trip, then SUB/SBB and MUL",
       {0xb9, 0x0c, 0x00, 0x00, 0x00, 0x8b, 0x04, 0x8c, 0x01, 0xc3, 0x8b, 0x94, 0x8e, 0x00, 0x08, 0x00, 0x00, 0x8b,
        0x02, 0x11, 0xc7, 0x29, 0xcd, 0x89, 0x7c, 0x8c, 0x40, 0x19, 0xeb, 0xf7, 0xe3, 0x01, 0xd7, 0x49, 0x75, 0xe1,
        0xf4},
       true},
      {"ADD/ADC and SUB/SBB pairs whose ADC or SBB flags are dead: register, constant and mixed operands, "
       "registers with and without a cache register, the ADD's result read by its ADC",
       {0xb9, 0x18, 0x00, 0x00, 0x00, 0x8b, 0x04, 0x8e, 0x69, 0xc0, 0x07, 0xca, 0x9a, 0x3b, 0x8b, 0x94, 0x8c,
        0x00, 0x01, 0x00, 0x00, 0x01, 0xc3, 0x11, 0xd7, 0x89, 0xd8, 0xf7, 0xe1, 0x01, 0xe8, 0x81, 0xd2, 0xf0,
        0xff, 0xff, 0x7f, 0x0f, 0xac, 0xd0, 0x08, 0x29, 0xc5, 0x19, 0xfb, 0x83, 0xc5, 0xf8, 0x11, 0xef, 0x03,
        0x44, 0x24, 0x10, 0x11, 0xd2, 0x89, 0x44, 0x24, 0x10, 0x29, 0xca, 0x83, 0xd8, 0x00, 0x31, 0x54, 0x24,
        0x14, 0x01, 0xc7, 0x49, 0x75, 0xbb, 0xf4},
       false},
      // mov ecx, 24; L: adc edi, 0; ...; cmp eax, ebx; mov edi, edx; sbb edi, ebp; jb; ...; sub eax,
      // [esp+8]; sbb edx, 0x1234; setl bl; sbb ebp, edx; jo; ...; sbb edi, ebp; mov [...], edi; jae;
      // ...; add eax, ecx; adc edx, edi; adc ebp, 0x7ffffff0; pushfd; ...; cmp edx, eax; sbb eax, eax; sbb
      // edx, -1; seta bh; dec ecx; jnz L: ADC and SBB whose flags are read: 64-bit compares (CMP,
      // then SBB and its branch), a SETcc, an SBB or ADC taking the carry of the SBB or ADC before
      // it, a branch past a store, PUSHFD, and the carry kept through DEC into the next trip.
      {"ADC and SBB whose flags are read: 64-bit compares before their branches, SETcc, ADC and SBB chains, "
       "PUSHFD, the carry through DEC",
       {
        0xb9, 0x18, 0x00, 0x00, 0x00, 0x83, 0xd7, 0x00, 0x8b, 0x04, 0x8e, 0x8b, 0x94, 0x8e, 0x00, 0x01, 0x00, 0x00,
        0x39, 0xd8, 0x89, 0xd7, 0x19, 0xef, 0x72, 0x02, 0x01, 0xc3, 0x2b, 0x44, 0x24, 0x08, 0x81, 0xda, 0x34, 0x12,
        0x00, 0x00, 0x0f, 0x9c, 0xc3, 0x19, 0xd5, 0x70, 0x02, 0x11, 0xcf, 0x29, 0xcb, 0x19, 0xef, 0x89, 0xbc, 0x8e,
        0x00, 0x03, 0x00, 0x00, 0x73, 0x03, 0x83, 0xf5, 0x55, 0x01, 0xc8, 0x11, 0xfa, 0x81, 0xd5, 0xf0, 0xff, 0xff,
        0x7f, 0x9c, 0x5f, 0x81, 0xe7, 0xd5, 0x08, 0x00, 0x00, 0x01, 0xbc, 0x8e, 0x00, 0x02, 0x00, 0x00, 0x39, 0xc2,
        0x19, 0xc0, 0x83, 0xda, 0xff, 0x0f, 0x97, 0xc7, 0x49, 0x75, 0xa0, 0xf4},
       false},
      {"MUL, IMUL and DIV of memory: an index, a displacement, ESP and a bare register as the address, two and "
       "three operands, OF read after",
       {0xb9, 0x14, 0x00, 0x00, 0x00, 0x8b, 0x04, 0x8e, 0x8b, 0x5c, 0x8e, 0x40, 0xf7, 0xac, 0x8e, 0x80, 0x00, 0x00,
        0x00, 0x01, 0xc7, 0x11, 0xd5, 0x89, 0xd8, 0xf7, 0x64, 0x24, 0x10, 0x31, 0xd7, 0x0f, 0xaf, 0x5e, 0x24, 0x69,
        0x6c, 0x8c, 0x20, 0x67, 0x45, 0x23, 0x01, 0x8d, 0x14, 0xce, 0x8b, 0x02, 0xf7, 0x2a, 0x01, 0x44, 0x24, 0x14,
        0x89, 0xf8, 0x31, 0xd2, 0x8b, 0x9c, 0x8e, 0x00, 0x01, 0x00, 0x00, 0x83, 0xcb, 0x01, 0x89, 0x5c, 0x24, 0x18,
        0xf7, 0x74, 0x24, 0x18, 0x01, 0xd5, 0x01, 0xc7, 0xf7, 0x6e, 0x30, 0x0f, 0x90, 0xc0, 0x01, 0xc7, 0x49, 0x75,
        0xaa, 0xf4},
       false},
      // mov eax, [esi+ecx*4]; lea ebx, [ecx*8+0x9e37]; mul ebx; add edi, eax; adc ebp, edx; ...;
      // imul ebx; jo; ...; mul dword [esp+8]; seto cl; ...: MUL and IMUL of one operand whose
      // flags die (EDX:EAX kept back in their cache registers) beside ones whose OF is read.
      {"MUL and IMUL of one operand with their flags dead and read, registers kept back past them",
       {0xc7, 0x44, 0x24, 0x14, 0x14, 0x00, 0x00, 0x00, 0x8b, 0x4c, 0x24, 0x14, 0x8b, 0x04, 0x8e, 0x8d, 0x1c, 0xcd,
        0x37, 0x9e, 0x00, 0x00, 0xf7, 0xe3, 0x01, 0xc7, 0x11, 0xd5, 0x8b, 0x84, 0x8e, 0x00, 0x01, 0x00, 0x00, 0xf7,
        0xac, 0x8e, 0x00, 0x02, 0x00, 0x00, 0x31, 0xd7, 0x8d, 0x1c, 0x28, 0xf7, 0xeb, 0x70, 0x03, 0x83, 0xc5, 0x03,
        0x89, 0xf8, 0xf7, 0x64, 0x24, 0x08, 0x0f, 0x90, 0xc1, 0x0f, 0xb6, 0xc9, 0x01, 0xcd, 0x01, 0x44, 0x24, 0x0c,
        0x89, 0xe8, 0xf7, 0xef, 0x89, 0x54, 0x24, 0x10, 0x01, 0xc3, 0xff, 0x4c, 0x24, 0x14, 0x75, 0xb0, 0xf4},
       false},
      {"a one-operand IMUL of memory through a pointer into page 0 on the eighth trip",
       {0xb9, 0x0c, 0x00, 0x00, 0x00, 0x8b, 0x94, 0x8e, 0x00, 0x08, 0x00, 0x00, 0x8b, 0x04, 0x8e, 0xf7, 0x6a, 0x04,
        0x01, 0xc3, 0x11, 0xd7, 0x49, 0x75, 0xec, 0xf4},
       true},
      // lea eax, [eax+ebx*2+1]; add edx, eax; mov edi, edx; shr edi, 3; cmp ecx, 7; jb out; add ebx,
      // edi; xor ebp, eax; sub ecx, 1; jnz loop: the loop leaves through its side exit on a late trip,
      // with the registers it wrote before the branch held back in their cache registers.
      {"a loop at the block's start holding registers back past a branch out of it",
       {0xb9, 0x28, 0x00, 0x00, 0x00, 0x85, 0xc9, 0x75, 0x01, 0xf4, 0x8d, 0x44, 0x58, 0x01, 0x01, 0xc2, 0x89, 0xd7,
        0xc1, 0xef, 0x03, 0x83, 0xf9, 0x07, 0x72, 0x0b, 0x01, 0xfb, 0x31, 0xc5, 0x83, 0xe9, 0x01, 0x75, 0xe7, 0xeb,
        0x06, 0x29, 0xd8, 0x01, 0xd5, 0x31, 0xf8, 0xf4},
       false},
      {"an inner loop holding registers back past a branch out of it",
       {0xb9, 0x28, 0x00, 0x00, 0x00, 0x8d, 0x44, 0x58, 0x01, 0x01, 0xc2, 0x89, 0xd7, 0xc1, 0xef, 0x03, 0x83, 0xf9,
        0x07, 0x72, 0x0b, 0x01, 0xfb, 0x31, 0xc5, 0x83, 0xe9, 0x01, 0x75, 0xe7, 0xeb, 0x06, 0x29, 0xd8, 0x01, 0xd5,
        0x31, 0xf8, 0xf4},
       false},
      {"compares of memory and of a register with registers that have no cache register, held back to their "
       "branch and past a store (one of such a register too), read on both sides",
       {0xb9, 0x1e, 0x00, 0x00, 0x00, 0x8b, 0x04, 0x8e, 0x8b, 0x94, 0x8c, 0x00, 0x01, 0x00, 0x00, 0x8d, 0x3c,
        0x50, 0x01, 0x7c, 0x24, 0x10, 0x83, 0xc5, 0x1d, 0x01, 0xeb, 0x39, 0x5c, 0x24, 0x10, 0x89, 0x44, 0x24,
        0x14, 0x72, 0x02, 0x31, 0xc7, 0x83, 0xd7, 0x00, 0x39, 0x5c, 0x24, 0x14, 0x7f, 0x02, 0x01, 0xc2, 0x0f,
        0x9e, 0xc2, 0x01, 0xd7, 0x39, 0xd8, 0x89, 0x7c, 0x24, 0x18, 0x73, 0x03, 0x83, 0xc5, 0x11, 0x19, 0xc5,
        0x39, 0x5c, 0x24, 0x1c, 0x89, 0x4c, 0x24, 0x20, 0x75, 0x01, 0x45, 0x9c, 0x5a, 0x81, 0xe2, 0xd5, 0x08,
        0x00, 0x00, 0x31, 0xd7, 0x85, 0x4c, 0x24, 0x18, 0x78, 0x03, 0x83, 0xed, 0x40, 0x0f, 0x94, 0xc0, 0x01,
        0xc5, 0x01, 0x7c, 0x24, 0x08, 0x49, 0x75, 0x97, 0xf4},
       false},
      // EDX keeps the data pointer, EBP the trip count: cached registers a string
      // instruction leaves alone, read right after it; the registers it writes (ECX, ESI,
      // EDI, EAX for LODS) read after it too. The flags of each compare are read at once
      // (SETcc, Jcc, ADC, SBB); the repe cmpsb counts are 0 on some trips, after a TEST
      // and after a byte CMP, whose flags must come through.
      {"string scans, compares, loads, copies and stores in a loop, registers and flags read right after",
       {0x89, 0xf2, 0xbd, 0x14, 0x00, 0x00, 0x00, 0x8d, 0x3c, 0xea, 0x6b, 0xc5, 0x05, 0x83, 0xe0, 0x7f, 0xb9, 0x40,
        0x00, 0x00, 0x00, 0x01, 0xdb, 0xf2, 0xae, 0x0f, 0x94, 0xc3, 0x83, 0xd3, 0x00, 0x01, 0xcb, 0x01, 0xfb, 0x8d,
        0xb4, 0xaa, 0x00, 0x02, 0x00, 0x00, 0x8d, 0xbc, 0x6a, 0x00, 0x02, 0x00, 0x00, 0x89, 0xe9, 0x83, 0xe1, 0x03,
        0x85, 0xd8, 0xf3, 0xa6, 0x72, 0x01, 0x43, 0x0f, 0x97, 0xc0, 0x01, 0xc3, 0x01, 0xf3, 0x01, 0xfb, 0x89, 0xe9,
        0x83, 0xe1, 0x01, 0x38, 0xd8, 0xf3, 0xa6, 0x0f, 0x96, 0xc4, 0x19, 0xcb, 0xac, 0x01, 0xc3, 0x8d, 0xbc, 0xea,
        0x00, 0x04, 0x00, 0x00, 0x89, 0xe9, 0x83, 0xe1, 0x07, 0xf3, 0xa5, 0x01, 0xf3, 0x31, 0xfb, 0x01, 0xcb, 0x89,
        0xd8, 0xb9, 0x03, 0x00, 0x00, 0x00, 0x66, 0xf3, 0xab, 0x01, 0xfb, 0x89, 0xd6, 0x4d, 0x75, 0x8b, 0xf4},
       false},
      // std; repne scasb; setnz bl; cld ... std; repe cmpsw; cld; adc ebx, ecx.
      {"string scans and compares with the direction flag set, flags read right after",
       {0x89, 0xf2, 0xbd, 0x10, 0x00, 0x00, 0x00, 0x8d, 0xbc, 0xea, 0x00, 0x03, 0x00, 0x00, 0x6b, 0xc5, 0x03, 0x83,
        0xe0, 0x7f, 0xb9, 0x30, 0x00, 0x00, 0x00, 0xfd, 0xf2, 0xae, 0x0f, 0x95, 0xc3, 0xfc, 0x01, 0xcb, 0x29, 0xfb,
        0x8d, 0xb4, 0x6a, 0x00, 0x01, 0x00, 0x00, 0x8d, 0xbc, 0x6a, 0x00, 0x01, 0x00, 0x00, 0xb9, 0x05, 0x00, 0x00,
        0x00, 0xfd, 0x66, 0xf3, 0xa7, 0xfc, 0x11, 0xcb, 0x01, 0xf3, 0x4d, 0x75, 0xc4, 0xf4},
       false},
      // A scan that hits at its first byte (ZF read), then one that runs off the end of the
      // memory half-way: ECX and EDI as the element before the failing one leaves them.
      {"a repne scasb that runs off the end of memory half-way",
       {0x89, 0xf2, 0x8d, 0xba, 0x10, 0xff, 0x0e, 0x00, 0x31, 0xc0, 0xb9, 0x00, 0x01, 0x00, 0x00, 0xf2, 0xae, 0x0f,
        0x94, 0xc3, 0xb0, 0x20, 0xf2, 0xae, 0x43, 0xf4},
       true},
      // L: mov ebx, [esp]; xor ecx, ecx; xor edx, edx; mov cx, [ebx+eax*2]; mov ebx, [esp+8]; mov dx,
      // [ebx+eax*2]; mov ebx, [esp+4]; ...; mov [edi+eax*2+0x400], dh; add [esp+12], edx; push edx; pop
      // ecx; inc eax; cmp eax, 0x40; jne L: a blur's column, where ESP ranks below three registers the
      // plan caches and takes the plan's last slot from them.
      {"a loop whose pointers are locals: ESP ranked fourth takes a plan slot",
       {0x89, 0x34, 0x24, 0x8d, 0xbe, 0x00, 0x01, 0x00, 0x00, 0x89, 0x7c, 0x24, 0x04, 0x8d, 0xbe, 0x00, 0x02, 0x00,
        0x00, 0x89, 0x7c, 0x24, 0x08, 0x31, 0xc0, 0x89, 0xf5, 0x8d, 0xbe, 0x00, 0x03, 0x00, 0x00, 0x8b, 0x1c, 0x24,
        0x31, 0xc9, 0x31, 0xd2, 0x66, 0x8b, 0x0c, 0x43, 0x8b, 0x5c, 0x24, 0x08, 0x66, 0x8b, 0x14, 0x43, 0x8b, 0x5c,
        0x24, 0x04, 0x8d, 0x8c, 0x11, 0x80, 0x00, 0x00, 0x00, 0x31, 0xd2, 0x66, 0x8b, 0x54, 0x45, 0x40, 0x8d, 0x14,
        0x52, 0x8d, 0x0c, 0x51, 0x31, 0xd2, 0x66, 0x8b, 0x14, 0x43, 0x31, 0xdb, 0x66, 0x8b, 0x5c, 0x46, 0x20, 0x01,
        0xda, 0x8d, 0x14, 0x91, 0x88, 0xb4, 0x47, 0x00, 0x04, 0x00, 0x00, 0x01, 0x54, 0x24, 0x0c, 0x52, 0x59, 0x40,
        0x83, 0xf8, 0x40, 0x75, 0xb0, 0x8b, 0x4c, 0x24, 0x0c, 0xf4},
       false},
      // mov eax, [esi+ecx*4]; imul eax, [esi+ecx*4+0x100]; mov edx, esi; imul edx, [edx+ecx*8]; imul
      // edi, [ebx-0x40]; imul ebp, [ebx], 0x1234567; imul edx, [esp+8], -3; ...; imul eax, [esi+8];
      // seto cl; imul edx, [esi+12], 0x10001; adc ecx, 0: IMUL of memory with its flags dead, the load
      // folded into the multiply (a displacement folded and not, negative, ESP and the destination as
      // the address, two and three operands), then two whose OF and CF are read.
      {"IMUL of memory read by the multiply itself, beside ones whose flags are read",
       {0xb9, 0x0c, 0x00, 0x00, 0x00, 0x8d, 0x9e, 0x00, 0x03, 0x00, 0x00, 0x8b, 0x04, 0x8e, 0x0f, 0xaf, 0x84, 0x8e,
        0x00, 0x01, 0x00, 0x00, 0x89, 0xf2, 0x0f, 0xaf, 0x14, 0xca, 0x0f, 0xaf, 0x7b, 0xc0, 0x69, 0x2b, 0x67, 0x45,
        0x23, 0x01, 0x01, 0xef, 0x6b, 0x54, 0x24, 0x08, 0xfd, 0x01, 0xd0, 0x0f, 0xaf, 0xae, 0xf0, 0x07, 0x00, 0x00,
        0x31, 0xc5, 0x89, 0x84, 0x8e, 0x00, 0x04, 0x00, 0x00, 0x89, 0xbc, 0x8e, 0x40, 0x04, 0x00, 0x00, 0x01, 0x6c,
        0x24, 0x0c, 0x8d, 0x5b, 0x04, 0x49, 0x75, 0xbb, 0x0f, 0xaf, 0x46, 0x08, 0x0f, 0x90, 0xc1, 0x69, 0x56, 0x0c,
        0x01, 0x00, 0x01, 0x00, 0x83, 0xd1, 0x00, 0xf4},
       false},
      // shrd eax, edx, 8; shld edx, eax, 5; shrd ebx, ebx, 3; shrd edi, eax, 31; shld ebp, edx, 0; ...;
      // imul dword [esi+ecx*4+0x80]; add ebx, eax; adc ebp, edx; ...; sub eax, ecx; sbb edx, 0x1234;
      // shrd eax, edx, 16: seven registers (one without a cache register) kept back past double
      // shifts by constants (a count of 0, a register shifted with itself) and ADD/ADC and SUB/SBB
      // pairs with their flags dead, then a SHRD whose CF and a SHLD whose flags are read.
      {"SHRD and SHLD with their flags dead and ADC/SBB pairs amid registers kept back, then double shifts whose "
       "flags are read",
       {0xb9, 0x0b, 0x00, 0x00, 0x00, 0x8b, 0x04, 0x8e, 0x8b, 0x54, 0x8e, 0x40, 0x89, 0x4c, 0x24, 0x10, 0x0f, 0xac,
        0xd0, 0x08, 0x0f, 0xa4, 0xc2, 0x05, 0x89, 0xc3, 0x0f, 0xac, 0xdb, 0x03, 0x0f, 0xac, 0xc7, 0x1f, 0x0f, 0xa4,
        0xd5, 0x00, 0x01, 0xdf, 0xf7, 0xac, 0x8e, 0x80, 0x00, 0x00, 0x00, 0x01, 0xc3, 0x11, 0xd5, 0x8b, 0x4c, 0x24,
        0x10, 0x29, 0xc8, 0x81, 0xda, 0x34, 0x12, 0x00, 0x00, 0x0f, 0xac, 0xd0, 0x10, 0x01, 0x44, 0x24, 0x08, 0x89,
        0x9c, 0x8e, 0x00, 0x04, 0x00, 0x00, 0x89, 0xac, 0x8e, 0x40, 0x04, 0x00, 0x00, 0x89, 0xbc, 0x8e, 0x80, 0x04,
        0x00, 0x00, 0x49, 0x75, 0xa6, 0x0f, 0xac, 0xd0, 0x04, 0x0f, 0x92, 0xc1, 0x0f, 0xa4, 0xeb, 0x07, 0x11, 0xd9,
        0xf4},
       false},
      // The rows below keep a guest register in rdi (every slot taken) through code that needs
      // rdi for itself. mov ecx, 1; L: adc ebx, edi; setg al; ...; shl ecx, 1; jnz L: the ADC and
      // the SETG at the inner loop head read the flags of a shift, a producer known there only
      // at run time, the first time round flags from before the loop.
      {"flags of a shift read at the loop head while rdi holds a guest register",
       {0xb9, 0x01, 0x00, 0x00, 0x00, 0x11, 0xfb, 0x0f, 0x9f, 0xc0, 0x89, 0xca, 0x83, 0xe2, 0x3c, 0x03, 0x04, 0x16,
        0x8d, 0x14, 0x58, 0x01, 0xd7, 0x31, 0xc5, 0x01, 0xcb, 0x31, 0xda, 0x01, 0xd5, 0x8d, 0x7c, 0x6f, 0x01, 0x31,
        0xfb, 0x01, 0xda, 0x88, 0x54, 0x24, 0x0c, 0x01, 0x7c, 0x24, 0x08, 0x31, 0xdd, 0x01, 0xea, 0x31, 0xe8, 0x01,
        0xcd, 0x29, 0xc7, 0xd1, 0xe1, 0x75, 0xc8, 0xf4},
       false},
      // L: mov eax, [esi+0x40]; ...; add edx, ebp; mov [esi+0x80], edi; add [esi+0xc0], ebx; add ecx,
      // 0x10000000; jnz L: a block that loops to its own start, EDX named twice (rdi all the
      // same, loaded on the way in and kept round the loop).
      {"a register named twice in a block that loops to its start",
       {0x8b, 0x46, 0x40, 0x01, 0xc3, 0x31, 0xc8, 0x31, 0xdd, 0x01, 0xcb, 0x8d, 0x7c, 0x6f, 0x01, 0x29, 0xcd, 0x01,
        0xf8, 0x31, 0xc3, 0x01, 0xc5, 0x29, 0xdf, 0x01, 0xea, 0x89, 0xbe, 0x80, 0x00, 0x00, 0x00, 0x01, 0x9e, 0xc0,
        0x00, 0x00, 0x00, 0x81, 0xc1, 0x00, 0x00, 0x00, 0x10, 0x75, 0xd1, 0xf4},
       false},
      // mov ecx, 16; mov edx, 5; L: push ecx; push ebx; ...; add ebx, [esi+edx*4+0x100]; ...; pop
      // ecx; push eax; pop eax; ...; dec ecx; jnz L: pushes and pops give ESP a cache register,
      // so EDX, named once as an index, has none while every slot is taken.
      {"an index register without a cache register while every slot is taken, ESP among them",
       {0xb9, 0x10, 0x00, 0x00, 0x00, 0xba, 0x05, 0x00, 0x00, 0x00, 0x51, 0x53, 0x8b, 0x04, 0x8e, 0x01, 0xc7, 0x5b,
        0x57, 0x31, 0xc5, 0x01, 0xeb, 0x5f, 0x89, 0x9c, 0x8e, 0x00, 0x02, 0x00, 0x00, 0x55, 0x8d, 0x6c, 0x7d, 0x00,
        0x58, 0x03, 0x9c, 0x96, 0x00, 0x01, 0x00, 0x00, 0x31, 0xdf, 0x01, 0xc5, 0x59, 0x50, 0x58, 0x29, 0xfd, 0x49,
        0x75, 0xd2, 0xf4},
       false},
      // mov ecx, 12; L: ...; pushfd; add ebx, ebp; shrd edx, edi, cl; xor edx, ebx; popfd; adc ebp,
      // edx; ...; lahf; mov [esi+ecx+0x300], ah; mul ebx; adc edi, edx; adc byte [esi+ecx+0x380],
      // bl; ...; dec ecx; jnz L: helper calls in the loop's body (PUSHFD, a double shift by CL,
      // POPFD, LAHF, a MUL whose CF is read, a byte ADC to memory) with registers live across them.
      {"helper calls amid seven live registers: PUSHFD, SHRD by CL, POPFD, LAHF, MUL, a byte ADC to memory",
       {0xb9, 0x0c, 0x00, 0x00, 0x00, 0x8b, 0x04, 0x8e, 0x8d, 0x14, 0x58, 0x01, 0xd7, 0x31, 0xc5, 0x9c, 0x01, 0xeb,
        0x0f, 0xad, 0xfa, 0x31, 0xda, 0x9d, 0x11, 0xd5, 0x8d, 0x7c, 0x6f, 0x01, 0x01, 0xf8, 0x31, 0xd8, 0x01, 0xe8,
        0x31, 0xc2, 0x9f, 0x88, 0xa4, 0x0e, 0x00, 0x03, 0x00, 0x00, 0xf7, 0xe3, 0x11, 0xd7, 0x10, 0x9c, 0x0e, 0x80,
        0x03, 0x00, 0x00, 0x31, 0xfb, 0x01, 0xda, 0x89, 0xbc, 0x8e, 0x00, 0x02, 0x00, 0x00, 0x01, 0x7c, 0x24, 0x08,
        0x31, 0xdd, 0x01, 0xea, 0x49, 0x75, 0xb6, 0xf4},
       false},
  };
  const uint32_t starts[][8] = {
      {0x9e3779b9u, 0, 0x7f4a7c15u, 0x1234567u, 0, 0x2545f491u, 0, 0x6a09e667u},
      {0xffffffffu, 0, 0x80000000u, 0xfffffff0u, 0, 0x00000001u, 0, 0x7fffffffu},
  };
  for (const Row& row : rows) {
    for (const auto& start : starts) {
      SCOPED_TRACE(row.name);
      static jit_oracle_request req;
      static jit_oracle_reply want;
      memset(&req, 0, sizeof req);
      req.magic = JIT_ORACLE_MAGIC;
      memcpy(req.regs.r, start, sizeof start);
      req.regs.r[kRegEsp] = JIT_ORACLE_STACK + 0x800;
      req.regs.r[kRegEsi] = JIT_ORACLE_DATA;
      req.regs.eflags = 0x202;
      req.regs.eip = JIT_ORACLE_CODE;
      for (uint32_t k = 0; k < JIT_ORACLE_WINDOW; k++) req.data[k] = uint8_t((k * 37 + 11) & 0x7F);
      for (uint32_t k = 0; k < 16; k++) {
        uint32_t p = k == 5 ? 0x10u : JIT_ORACLE_DATA + 0x40 * k;
        memcpy(&req.data[0x800 + 4 * k], &p, 4);
      }
      for (uint32_t k = 0; k < JIT_ORACLE_WINDOW; k++) req.stack[k] = uint8_t(k * 13);
      memcpy(req.code, row.code.data(), row.code.size());
      ASSERT_TRUE(oracle.ask(req, &want));
      ASSERT_EQ(want.signal, SIGSEGV);
      bool at_hlt = want.regs.eip - JIT_ORACLE_CODE == row.code.size() - 1;
      ASSERT_EQ(at_hlt, !row.faults) << std::hex << want.regs.eip;
      for (bool full : {false, true}) {
        if (full && row.faults) continue;  // the full view has no fault handler here
        JitSide jit(full);
        ASSERT_NE(jit.engine, nullptr) << jit.msg;
        // The second run takes the chain links the first made.
        for (int pass = 0; pass < 2; pass++) {
          X86pCpu cpu;
          int st = jit.run(req, &cpu);
          EXPECT_EQ(st, row.faults ? kRunMemoryFault : kRunUnsupported) << jit.msg;
          uint32_t mask = row.faults ? 0 : 0x8D5;  // flags at a fault are the unit tests'
          jit_oracle_regs got = regs_of(cpu, x86p_eflags(&cpu.flags));
          EXPECT_EQ(hexregs(got), hexregs(want.regs)) << (full ? "full" : "bounded") << " view, pass " << pass;
          EXPECT_EQ((got.eflags ^ want.regs.eflags) & mask, 0u) << std::hex << got.eflags << " " << want.regs.eflags;
          EXPECT_EQ(memcmp(jit.at(JIT_ORACLE_DATA), want.data, JIT_ORACLE_WINDOW), 0) << "data";
          EXPECT_EQ(memcmp(jit.at(JIT_ORACLE_STACK), want.stack, JIT_ORACLE_WINDOW), 0) << "stack";
        }
      }
    }
  }
}

TEST(JitDiff, StraightLineSequences) { EXPECT_EQ(run_cases(1000, 4000, false), 0); }

TEST(JitDiff, BranchingSequences) { EXPECT_EQ(run_cases(500000, 4000, true), 0); }

// Every block in the least code region a block is promised (4 KiB of storage: each
// translation gets a region of its own of that size), so that blocks end where the room
// runs out, often right after a forward branch kept in the block (the exit room of its
// arm still held) or one instruction in. Fixed sizes, unlike the regions the snippets above
// meet as the storage fills, so the cases are the same on every build.
TEST(JitDiff, BranchingSequencesInTheLeastRegions) {
  EXPECT_EQ(run_cases(500000, 1500, true, 30, false, 4096), 0);
  EXPECT_EQ(run_cases(900000, 200, true, 160, false, 4096), 0);
}

// Long snippets cross the 64-instruction block limit, so flag producers and register
// values have to survive block boundaries.
TEST(JitDiff, SequencesAcrossBlockLimits) { EXPECT_EQ(run_cases(900000, 600, true, 160), 0); }

// Integer blocks run on past 64 instructions: producers whose flags a later instruction of
// the long part overwrites, or reads, and snippets longer than the longest block, so that
// some block ends at its instruction or fault-site limit with a producer just before.
TEST(JitDiff, SequencesPastTheUsualBlockLimit) {
  EXPECT_EQ(run_cases(1200000, 300, false, 260), 0);
  EXPECT_EQ(run_cases(1300000, 300, true, 260), 0);
  EXPECT_EQ(run_cases(1400000, 150, false, 260, true), 0);
}

// The same generators over the full 4 GiB view, where memory operands carry no bounds
// check and flag stores may be left out across them.
TEST(JitDiff, SequencesOverTheFullView) {
  EXPECT_EQ(run_cases(1000, 2000, false, 30, true), 0);
  EXPECT_EQ(run_cases(500000, 2000, true, 30, true), 0);
  EXPECT_EQ(run_cases(900000, 300, true, 160, true), 0);
}

}  // namespace
