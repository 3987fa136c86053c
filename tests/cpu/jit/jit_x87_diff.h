// Differential harness of the x87 translation tests: the native 32-bit runner, the
// recompiler run of the same snippet from a reset CPU, the compared state and snippet
// building (a pool of operands in the data window, seeded random sequences, loops).
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/decoder.h"
#include "cpu/jit/jit_engine.h"
#include "cpu/jit/jit_translate.h"
#include "cpu/mem_view.h"
#include "cpu/x87.h"
#include "cpu/full_view.h"
#include "jit_x87_oracle32.h"
#include "cpu/snippet_runner.h"

namespace {

constexpr uint8_t kHlt = 0xF4;
constexpr uint32_t kDataOff = X87_ORACLE_DATA - X87_ORACLE_BASE;
constexpr uint32_t kCodeOff = X87_ORACLE_CODE - X87_ORACLE_BASE;
// Data window layout (EBX points at its start in every snippet).
constexpr uint32_t kF32 = 0x000, kF64 = 0x100, kI16 = 0x300, kI32 = 0x380, kI64 = 0x480, kCw = 0x580,
                   kNaN = 0x5C0, kZero = 0x5D0, kOut = 0x800;
// Status bits compared: C0 C2 C3, TOP, ZE, SF; cases that expect IE add it.
constexpr uint16_t kStatusCompared = 0x4500 | 0x3800 | kX87StatusZE | kX87StatusSF;

// ---- the native side ----

struct Oracle : SnippetRunner<x87_oracle_request, x87_oracle_reply, X87_ORACLE_MAGIC> {
  bool start() { return SnippetRunner::start("jit_x87_oracle32"); }
};

Oracle& oracle() {
  static Oracle o;
  static bool started = o.start();
  (void)started;
  return o;
}

// ---- what both sides are compared on ----

struct State {
  bool fault = false;  // ended by a memory fault (else by the closing HLT)
  bool host_stack_left = false;  // the recompiler's run left values on the host x87 stack
  uint32_t r[8] = {};
  uint32_t eip = 0;
  uint16_t control = 0, status = 0;
  uint8_t empty = 0;           // bit p: physical register p empty
  uint8_t st[8][10] = {};      // stack order; only the non-empty ones are compared
  std::vector<uint8_t> data;
};

std::string hex10(const uint8_t* v) {
  char b[32];
  snprintf(b, sizeof b, "%02x%02x:%02x%02x%02x%02x%02x%02x%02x%02x", v[9], v[8], v[7], v[6], v[5], v[4], v[3], v[2],
           v[1], v[0]);
  return b;
}

std::string diff(const State& a, const State& b, uint16_t status_mask) {
  std::string out;
  char buf[160];
  if (a.host_stack_left) out += " values left on the host x87 stack;";
  if (a.fault != b.fault) out += a.fault ? " jit faulted, native did not;" : " native faulted, jit did not;";
  for (int i = 0; i < 8; i++)
    if (a.r[i] != b.r[i]) {
      snprintf(buf, sizeof buf, " r%d %08x/%08x;", i, a.r[i], b.r[i]);
      out += buf;
    }
  if (a.eip != b.eip) {
    snprintf(buf, sizeof buf, " eip %08x/%08x;", a.eip, b.eip);
    out += buf;
  }
  if (a.control != b.control) {
    snprintf(buf, sizeof buf, " control %04x/%04x;", a.control, b.control);
    out += buf;
  }
  if ((a.status ^ b.status) & status_mask) {
    snprintf(buf, sizeof buf, " status %04x/%04x;", a.status, b.status);
    out += buf;
  }
  if (a.empty != b.empty) {
    snprintf(buf, sizeof buf, " empty %02x/%02x;", a.empty, b.empty);
    out += buf;
  }
  uint32_t top = (b.status >> 11) & 7;
  for (int i = 0; i < 8; i++) {
    if (b.empty & (1u << ((top + i) & 7))) continue;
    if (memcmp(a.st[i], b.st[i], 10) != 0) out += " st" + std::to_string(i) + " " + hex10(a.st[i]) + "/" + hex10(b.st[i]) + ";";
  }
  for (size_t k = 0; k < a.data.size() && k < b.data.size(); k++)
    if (a.data[k] != b.data[k]) {
      snprintf(buf, sizeof buf, " data+%03zx %02x/%02x;", k, a.data[k], b.data[k]);
      out += buf;
      break;
    }
  return out;
}

struct Snippet {
  std::vector<uint8_t> code;  // ends with HLT
  std::vector<uint8_t> data = std::vector<uint8_t>(X87_ORACLE_WINDOW, 0);
};

bool run_native(const Snippet& s, State* out) {
  static x87_oracle_request q;
  static x87_oracle_reply r;
  memset(&q, 0, sizeof q);
  q.magic = X87_ORACLE_MAGIC;
  q.regs.r[3] = X87_ORACLE_DATA;
  q.regs.r[4] = X87_ORACLE_STACK + 0x800;
  q.regs.eip = X87_ORACLE_CODE;
  q.regs.eflags = 0x202;
  memcpy(q.code, s.code.data(), s.code.size());
  memcpy(q.data, s.data.data(), X87_ORACLE_WINDOW);
  if (!oracle().ask(q, &r)) return false;
  out->fault = !(r.signal == SIGSEGV && r.regs.eip >= X87_ORACLE_CODE &&
                 r.regs.eip - X87_ORACLE_CODE < s.code.size() && s.code[r.regs.eip - X87_ORACLE_CODE] == kHlt);
  memcpy(out->r, r.regs.r, sizeof out->r);
  out->eip = r.regs.eip;
  out->control = r.unit.control;
  out->status = r.unit.status;
  out->empty = 0;
  for (int p = 0; p < 8; p++)
    if (((r.unit.tags >> (2 * p)) & 3) == 3) out->empty |= uint8_t(1u << p);
  memcpy(out->st, r.unit.st, sizeof out->st);
  out->data.assign(r.data, r.data + X87_ORACLE_WINDOW);
  return true;
}

// ---- the recompiler side ----

// Two engines: one that enters every block from the host, and one with a run stop (never
// reached: the snippets end in HLT or a fault), so that blocks chain into each other, run
// on past their conditional branches and loop in place with x87 values carried.
// With `full_view` the recompiler runs over the view the game has (the whole guest arena,
// no bounds checks) instead of one bounded to the runner's span.
struct Jit {
  std::vector<uint8_t> ram = std::vector<uint8_t>(X87_ORACLE_SPAN, 0);
  uint8_t* span = ram.data();  // the runner's span as the recompiler sees it
  X86pMem mem{};
  X86pJitEngine* engine = nullptr;
  X86pJitEngine* linked_engine = nullptr;
  X86pCpu cpu{};
  X86pX87Census census{};
  char msg[512] = "";
  // `code_bytes`: the engine's code storage (under 16 least regions, every block gets
  // exactly the least region a block is promised).
  explicit Jit(bool full_view = false, uint64_t code_bytes = 4 << 20) {
    mem.host_base = ram.data();
    mem.guest_base = X87_ORACLE_BASE;
    mem.size = X87_ORACLE_SPAN;
    if (full_view) {
      if (!full_guest_view(X87_ORACLE_BASE, X87_ORACLE_SPAN, &mem)) return;
      span = static_cast<uint8_t*>(mem.host_base) + X87_ORACLE_BASE;
    }
    engine = x86p_jit_engine_create(&mem, code_bytes, 4096, msg, sizeof msg);
    linked_engine = x86p_jit_engine_create(&mem, code_bytes, 4096, msg, sizeof msg);
    x86p_jit_engine_set_run_stop(linked_engine, [](void*) -> uint32_t { return 0xFFFFFFF0u; }, msg, sizeof msg);
  }
  ~Jit() {
    x86p_jit_engine_destroy(engine);
    x86p_jit_engine_destroy(linked_engine);
  }

  // Runs a snippet from a reset CPU; answers the run status.
  int run(const Snippet& s, bool with_census, State* out, bool linked = false) {
    X86pJitEngine* engine = linked ? linked_engine : this->engine;
    std::fill(span, span + X87_ORACLE_SPAN, 0);
    memcpy(&span[kCodeOff], s.code.data(), s.code.size());
    memcpy(&span[kDataOff], s.data.data(), X87_ORACLE_WINDOW);
    x86p_jit_engine_invalidate_all(engine, msg, sizeof msg);
    x86p_cpu_reset(&cpu);
    cpu.ebx = X87_ORACLE_DATA;
    cpu.esp = X87_ORACLE_STACK + 0x800;
    cpu.eip = X87_ORACLE_CODE;
    census = X86pX87Census{};
    if (with_census) x86p_x87_set_op_census(&cpu.x87, &census);
    int status = x86p_jit_engine_run(engine, &cpu, nullptr, 100000, msg, sizeof msg);
    // The host x87 stack must be empty again whichever way the run ended.
    uint16_t env[14];
    __asm__ volatile("fnstenv %0\n\tfldenv %0" : "+m"(env));
    out->host_stack_left = env[4] != 0xFFFF;
    if (out->host_stack_left) __asm__ volatile("fninit");
    out->fault = status == kRunMemoryFault;
    const uint32_t* regs = &cpu.eax;
    for (int i = 0; i < 8; i++) out->r[i] = regs[i];
    out->eip = cpu.eip;
    out->control = cpu.x87.control;
    out->status = x86p_x87_status(&cpu.x87);
    out->empty = 0;
    for (int p = 0; p < 8; p++)
      if (cpu.x87.tags[p] == kX87TagEmpty) out->empty |= uint8_t(1u << p);
    for (int i = 0; i < 8; i++) memcpy(out->st[i], &cpu.x87.regs[(cpu.x87.top + i) & 7], 10);
    out->data.assign(&span[kDataOff], &span[kDataOff] + X87_ORACLE_WINDOW);
    return status;
  }
};

// ---- snippet building ----

struct Asm {
  std::vector<uint8_t> code;
  void b(std::initializer_list<uint8_t> v) { code.insert(code.end(), v); }
  void d32(uint32_t v) {
    for (int i = 0; i < 4; i++) code.push_back(uint8_t(v >> (8 * i)));
  }
  // opcode /sub [ebx + disp32], or the absolute address ebx + disp32 comes to (see
  // g_absolute_operands)
  void m(uint8_t opcode, uint8_t sub, uint32_t disp);
  size_t last_modrm = 0;  // where the last m() put its ModRM byte
  void fnstsw_ax() { b({0xDF, 0xE0}); }
  void end() { code.push_back(kHlt); }
};

// How Asm::m addresses its operand: off ebx, by absolute address, through edx set to
// ebx + disp just before (a register with no displacement), or off ebx with edx an index
// scaled by the largest of 8, 4, 2 and 1 that divides disp (set to the quotient just before).
enum OperandForm { kOffEbx = 0, kAbsolute, kAtRegister, kIndexed };
inline thread_local OperandForm g_operand_form = kOffEbx;

void Asm::m(uint8_t opcode, uint8_t sub, uint32_t disp) {
  if (g_operand_form == kAbsolute) {
    b({opcode, uint8_t((sub << 3) | 5)});
    last_modrm = code.size() - 1;
    d32(X87_ORACLE_DATA + disp);
    return;
  }
  if (g_operand_form == kAtRegister) {
    b({0x8D, 0x93});  // lea edx, [ebx + disp32]
    d32(disp);
    b({opcode, uint8_t((sub << 3) | 2)});
    last_modrm = code.size() - 1;
    return;
  }
  if (g_operand_form == kIndexed) {
    uint8_t shift = disp % 8 == 0 ? 3 : disp % 4 == 0 ? 2 : disp % 2 == 0 ? 1 : 0;
    b({0xBA});  // mov edx, disp >> shift
    d32(disp >> shift);
    b({opcode, uint8_t((sub << 3) | 4), uint8_t((shift << 6) | (2 << 3) | 3)});  // [ebx + edx * scale]
    last_modrm = code.size() - 2;
    return;
  }
  b({opcode, uint8_t(0x80 | (sub << 3) | 3)});
  last_modrm = code.size() - 1;
  d32(disp);
}

void put_f32(Snippet& s, uint32_t off, float v) { memcpy(&s.data[off], &v, 4); }
void put_f64(Snippet& s, uint32_t off, double v) { memcpy(&s.data[off], &v, 8); }
void put_i16(Snippet& s, uint32_t off, int16_t v) { memcpy(&s.data[off], &v, 2); }
void put_i32(Snippet& s, uint32_t off, int32_t v) { memcpy(&s.data[off], &v, 4); }
void put_i64(Snippet& s, uint32_t off, int64_t v) { memcpy(&s.data[off], &v, 8); }

constexpr uint16_t kControlWords[8] = {0x37F, 0x37F, 0x27F, 0x07F, 0x77F, 0xB7F, 0xF7F, 0x37F};

// Operand pool: moderate values of every width, a zero of each, control words of every
// rounding and precision mode, a quiet NaN.
void fill_pool(Snippet& s, std::mt19937& rng) {
  std::uniform_real_distribution<double> mag(-3.0, 4.0);
  for (int i = 0; i < 64; i++) {
    double v = std::pow(10.0, mag(rng)) * ((rng() & 1) ? -1 : 1);
    if (i % 16 == 5) v = std::round(v) + 0.5;  // exact halves for the conversions
    if (i == 7) v = 0;
    put_f32(s, kF32 + 4 * i, float(v));
    put_f64(s, kF64 + 8 * i, v * (1 + 1e-9 * double(rng() % 1000)));
    put_i16(s, kI16 + 2 * i, i == 9 ? 0 : int16_t(int(rng() % 20001) - 10000));
    put_i32(s, kI32 + 4 * i, i == 9 ? 0 : int32_t(rng() % 2000001) - 1000000);
  }
  for (int i = 0; i < 32; i++) put_i64(s, kI64 + 8 * i, int64_t(uint64_t(rng()) << 20) - (int64_t(1) << 50));
  for (int i = 0; i < 8; i++) put_i16(s, kCw + 2 * i, int16_t(kControlWords[i]));
  put_f64(s, kNaN, std::nan(""));
  put_f32(s, kNaN + 8, std::nanf(""));
}

// Seeded random x87 sequences that keep the stack between empty and full and never read
// an empty register (stack faults have their own cases).
struct Gen {
  std::mt19937 rng;
  Asm a;
  int depth = 0;
  uint32_t out = kOut;
  bool rounding_nearest = true;
  explicit Gen(uint32_t seed) : rng(seed) {}
  uint32_t r(uint32_t n) { return uint32_t(rng() % n); }
  uint32_t next_out(uint32_t n) {
    uint32_t o = out;
    out += n;
    if (out > 0xFF0) out = kOut;
    return o;
  }
  void push() {
    switch (r(8)) {
      case 0: a.m(0xD9, 0, kF32 + 4 * r(64)); break;  // fld m32
      case 1: a.m(0xDD, 0, kF64 + 8 * r(64)); break;  // fld m64
      case 2: a.m(0xDF, 0, kI16 + 2 * r(64)); break;  // fild m16
      case 3: a.m(0xDB, 0, kI32 + 4 * r(64)); break;  // fild m32
      case 4: a.m(0xDF, 5, kI64 + 8 * r(32)); break;  // fild m64
      case 5: a.b({0xD9, uint8_t(r(2) ? 0xE8 : 0xEE)}); break;  // fld1, fldz
      case 6:  // fldpi, fldlg2: the model's constants ignore the rounding control
        if (rounding_nearest) a.b({0xD9, uint8_t(0xEB + r(2))});
        else a.b({0xD9, 0xEE});
        break;
      default:
        if (depth) a.b({0xD9, uint8_t(0xC0 + r(uint32_t(depth)))});  // fld st(i)
        else a.b({0xD9, 0xE8});
    }
    depth++;
  }
  void arith() {
    uint32_t op = r(8);  // add mul com comp sub subr div divr (the /digit)
    if (op == 2 || op == 3) op = 0;
    uint32_t form = r(5);
    if (form <= 1) {
      static const uint8_t kOpc[4] = {0xD8, 0xDC, 0xDA, 0xDE};
      static const uint32_t kBase[4] = {kF32, kF64, kI32, kI16};
      static const uint32_t kSize[4] = {4, 8, 4, 2};
      uint32_t w = r(4);
      a.m(kOpc[w], uint8_t(op), kBase[w] + kSize[w] * r(64));
    } else if (form == 2 || depth < 2) {
      a.b({0xD8, uint8_t(0xC0 + op * 8 + r(uint32_t(depth)))});  // st0 op st(i)
    } else if (form == 3) {
      a.b({0xDC, uint8_t(0xC0 + op * 8 + 1 + r(uint32_t(depth - 1)))});  // st(i) op st0
    } else {
      a.b({0xDE, uint8_t(0xC0 + op * 8 + 1 + r(uint32_t(depth - 1)))});  // ...p
      depth--;
    }
  }
  void store() {
    uint32_t k = r(9);
    bool pop = r(2) && depth > 0;
    if (k <= 2) {
      a.m(0xD9, uint8_t(pop ? 3 : 2), next_out(4));  // fst(p) m32
    } else if (k <= 4) {
      a.m(0xDD, uint8_t(pop ? 3 : 2), next_out(8));  // fst(p) m64
    } else if (k == 5) {
      a.m(0xDF, uint8_t(pop ? 3 : 2), next_out(2));  // fist(p) m16
    } else if (k == 6) {
      a.m(0xDB, uint8_t(pop ? 3 : 2), next_out(4));  // fist(p) m32
    } else if (k == 7) {
      a.m(0xDF, 7, next_out(8));  // fistp m64
      pop = true;
    } else {
      a.b({0xDD, uint8_t((pop ? 0xD8 : 0xD0) + r(uint32_t(depth)))});  // fst(p) st(i)
    }
    if (pop) depth--;
  }
  void compare() {
    uint32_t k = r(7);
    int pops = 0;
    if (k == 0) {
      a.m(0xD8, uint8_t(2 + r(2)), kF32 + 4 * r(64));  // fcom(p) m32
      pops = ((a.code[a.last_modrm] >> 3) & 7) - 2;
    } else if (k == 1) {
      a.m(0xDC, uint8_t(2 + r(2)), kF64 + 8 * r(64));
      pops = ((a.code[a.last_modrm] >> 3) & 7) - 2;
    } else if (k == 2) {
      a.m(0xDA, uint8_t(2 + r(2)), kI32 + 4 * r(64));  // ficom(p) m32
      pops = ((a.code[a.last_modrm] >> 3) & 7) - 2;
    } else if (k == 3 && depth >= 2) {
      a.b({0xDE, 0xD9});  // fcompp
      pops = 2;
    } else if (k == 4 && depth >= 2) {
      a.b({0xDA, 0xE9});  // fucompp
      pops = 2;
    } else {
      uint32_t i = depth > 1 ? 1 + r(uint32_t(depth - 1)) : 0;
      bool p = r(2);
      if (r(2)) a.b({0xD8, uint8_t((p ? 0xD8 : 0xD0) + i)});  // fcom(p) st(i)
      else a.b({0xDD, uint8_t((p ? 0xE8 : 0xE0) + i)});       // fucom(p) st(i)
      pops = p ? 1 : 0;
    }
    depth -= pops;
    switch (r(3)) {
      case 0:
        a.fnstsw_ax();
        a.b({0x25, 0x00, 0x45, 0x00, 0x00});  // and eax, 0x4500
        break;
      case 1:
        a.fnstsw_ax();
        a.b({0x9E, 0x0F, uint8_t(0x90 + (r(2) ? 2 : 4)), 0xC1});  // sahf; setb/sete cl
        a.b({0x0F, 0x9A, 0xC2});                                  // setp dl
        a.b({0x25, 0x00, 0x45, 0x00, 0x00});
        break;
      default:
        a.fnstsw_ax();
        a.b({0xF6, 0xC4, 0x45, 0x0F, 0x95, 0xC6});  // test ah, 0x45; setne dh
        a.b({0x25, 0x00, 0x45, 0x00, 0x00});
    }
  }
  void unary() {
    switch (r(8)) {
      case 0: a.b({0xD9, 0xE0}); break;  // fchs
      case 1: a.b({0xD9, 0xE1}); break;  // fabs
      case 2: a.b({0xD9, 0xE1, 0xD9, 0xFA}); break;  // fabs; fsqrt
      case 3: a.b({0xD9, 0xFE}); break;  // fsin
      case 4: a.b({0xD9, 0xFF}); break;  // fcos
      case 5: a.b({0xD9, 0xFC}); break;  // frndint
      case 6: a.b({0xD9, 0xE4, 0xDF, 0xE0, 0x25, 0x00, 0x45, 0x00, 0x00}); break;  // ftst; fnstsw; and
      default:
        if (depth >= 2) a.b({0xD9, uint8_t(0xC8 + r(uint32_t(depth)))});  // fxch st(i)
        else a.b({0xD9, 0xE0});
    }
  }
  void integer() {
    switch (r(9)) {
      case 0: a.b({0x8B, 0x83}); a.d32(kI32 + 4 * r(64)); break;  // mov eax, [ebx+..]
      case 8: a.b({0x85, 0xF6, 0x74, 0x01, 0x90}); break;          // test esi, esi; je over a nop
      case 6: a.b({0x46, 0x4F}); break;                            // inc esi; dec edi
      case 7: a.b({0x39, 0xC6, 0x11, 0xC7}); break;                // cmp esi, eax; adc edi, eax
      case 1: a.b({0x01, 0xC6, 0x8D, 0x7E, 0x04}); break;          // add esi, eax; lea edi, [esi+4]
      case 2: a.b({0x50, 0x5A}); break;                            // push eax; pop edx
      case 3: a.b({0xFC}); break;                                  // cld (writes the mirror back)
      case 4: a.b({0xEB, 0x00}); break;                            // jmp to the next block
      default: a.b({0x89, 0x83}); a.d32(next_out(4)); break;       // mov [ebx+..], eax
    }
  }
  Snippet make(int ops) {
    Snippet s;
    fill_pool(s, rng);
    for (int k = 0; k < ops; k++) {
      uint32_t pick = r(20);
      if (pick == 0) {
        uint32_t k = r(8);
        a.m(0xD9, 5, kCw + 2 * k);  // fldcw
        rounding_nearest = ((kControlWords[k] >> 10) & 3) == 0;
      } else if (pick == 1) {
        a.m(0xD9, 7, next_out(2));  // fnstcw
      } else if (pick <= 3) {
        integer();
      } else if (depth == 0 || (depth < 8 && pick <= 7)) {
        push();
      } else if (pick <= 11) {
        arith();
      } else if (pick <= 14) {
        store();
      } else if (pick <= 16) {
        compare();
      } else {
        unary();
      }
    }
    while (depth > 0 && r(2)) store();
    a.end();
    s.code = a.code;
    return s;
  }
  // The same run `trips` times round a loop (counted in memory, past the stores' area):
  // each trip leaves the stack empty and the control word at its default, so that every
  // trip starts as the first did; from the second trip on the blocks chain into each other
  // and loop in place.
  Snippet make_loop(int ops, uint32_t trips) {
    constexpr uint32_t kTrips = 0xFF8;
    a.m(0xC7, 0, kTrips);  // mov dword [ebx + trips], n
    a.d32(trips);
    size_t head = a.code.size();
    Snippet s = make(ops);
    a.code.pop_back();  // the HLT
    for (; depth > 0; depth--) a.b({0xDD, 0xD8});  // fstp st(0)
    a.m(0xD9, 5, kCw);                              // fldcw: the default
    rounding_nearest = true;
    a.m(0xFF, 1, kTrips);  // dec dword [ebx + trips]
    a.b({0x0F, 0x85});     // jnz head
    a.d32(uint32_t(int32_t(head) - int32_t(a.code.size() + 4)));
    a.end();
    s.code = a.code;
    return s;
  }
};

// Runs one snippet both ways; answers the difference ("" when equal).
// The snippet natively and through both engines; empty when all three agree.
std::string differ(Jit& jit, const Snippet& s, bool census, uint16_t status_mask, int* status = nullptr) {
  State n;
  if (!run_native(s, &n)) return "the native runner did not answer";
  std::string out;
  for (bool linked : {false, true}) {
    State j;
    int st = jit.run(s, census, &j, linked);
    if (status && !linked) *status = st;
    std::string d = st != kRunUnsupported && st != kRunMemoryFault
                        ? std::string("run status ") + std::to_string(st) + ": " + jit.msg
                        : diff(j, n, status_mask);
    if (!d.empty()) out += (linked ? " linked:" : " unlinked:") + d;
  }
  return out;
}

[[maybe_unused]] std::string dump(const Snippet& s) {
  std::string out;
  char b[4];
  for (uint8_t v : s.code) {
    snprintf(b, sizeof b, "%02x ", v);
    out += b;
  }
  return out;
}

struct Case {
  const char* name;
  std::vector<uint8_t> code;
  uint16_t status_mask;
};

[[maybe_unused]] std::vector<uint8_t> m(uint8_t opcode, uint8_t sub, uint32_t disp) {
  Asm a;
  a.m(opcode, sub, disp);
  return a.code;
}

// opcode /sub [ebx + index*scale + disp32] (SIB form)
[[maybe_unused]] std::vector<uint8_t> mi(uint8_t opcode, uint8_t sub, int index, int scale_log2, uint32_t disp) {
  std::vector<uint8_t> out = {opcode, uint8_t(0x84 | (sub << 3)), uint8_t((scale_log2 << 6) | (index << 3) | 3)};
  for (int i = 0; i < 4; i++) out.push_back(uint8_t(disp >> (8 * i)));
  return out;
}

[[maybe_unused]] std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

[[maybe_unused]] std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out = join(parts);
  out.push_back(kHlt);
  return out;
}

// A loop around a body: mov ecx, n; body; dec ecx; jnz body.
[[maybe_unused]] std::vector<uint8_t> loop(uint32_t n, std::vector<uint8_t> head, std::vector<uint8_t> body) {
  std::vector<uint8_t> out = {0xB9, uint8_t(n), uint8_t(n >> 8), 0, 0};
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  out.push_back(0x49);
  out.push_back(0x75);
  out.push_back(uint8_t(-int(body.size() + 3)));
  return out;
}

}  // namespace
