// Differential test of memory operands: every addressing form (base, index, scale and
// displacement, each present or not) through each kind of instruction that reads or writes
// memory, with register values that make the guest's 32-bit address sum wrap past 4 GiB in
// each of its parts (the index times its scale, a displacement below zero, a base near the
// top), natively and through the recompiler on the bounded view and on the full one (where
// the address is one host operand). Registers, the data window and the way the run ends
// must match.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/jit/jit_engine.h"
#include "cpu/snippet_runner.h"
#include "jit_oracle32.h"
#include "jit_oracle_side.h"

namespace {

constexpr uint8_t kHlt = 0xF4;
constexpr uint32_t kTarget = JIT_ORACLE_DATA + 0x800;  // where every operand lands
enum : uint8_t { kEax = 0, kEcx, kEdx, kEbx, kEsp, kEbp, kEsi, kEdi, kNone = 0xFF };

struct Oracle : SnippetRunner<jit_oracle_request, jit_oracle_reply, JIT_ORACLE_MAGIC> {
  bool start() { return SnippetRunner::start("jit_oracle32"); }
};

// One addressing form and the register values that make it name kTarget.
struct Form {
  const char* name;
  uint8_t base, index, scale;
  int32_t disp;
  uint32_t index_value;
};

// ModRM (and SIB and displacement) of `f` with `reg` in the reg field: disp32 forms where a
// register is named (disp8 where it fits and mod 00 where it is 0, as compilers emit them).
std::vector<uint8_t> modrm(const Form& f, uint8_t reg) {
  std::vector<uint8_t> out;
  if (f.base == kNone && f.index == kNone) {
    out = {uint8_t((reg << 3) | 5)};
  } else {
    int mod = f.base == kNone ? 0 : f.disp == 0 && f.base != kEbp ? 0 : f.disp >= -128 && f.disp <= 127 ? 1 : 2;
    bool sib = f.index != kNone || f.base == kEsp || f.base == kNone;
    out.push_back(uint8_t((mod << 6) | (reg << 3) | (sib ? 4 : f.base)));
    if (sib) {
      uint8_t ss = f.scale == 8 ? 3 : f.scale == 4 ? 2 : f.scale == 2 ? 1 : 0;
      out.push_back(uint8_t((ss << 6) | ((f.index == kNone ? 4 : f.index) << 3) | (f.base == kNone ? 5 : f.base)));
    }
    if (mod == 1) {
      out.push_back(uint8_t(int8_t(f.disp)));
      return out;
    }
    if (mod == 0 && f.base != kNone) return out;
  }
  for (int k = 0; k < 4; k++) out.push_back(uint8_t(uint32_t(f.disp) >> (8 * k)));
  return out;
}

// The forms: their registers are EBX, EBP, ESI, EDI and ESP (EAX, ECX and EDX are the
// instructions' own operands).
const Form kForms[] = {
    {"[abs]", kNone, kNone, 1, int32_t(kTarget), 0},
    {"[ebx]", kEbx, kNone, 1, 0, 0},
    {"[ebp]", kEbp, kNone, 1, 0, 0},
    {"[esi+8]", kEsi, kNone, 1, 8, 0},
    {"[edi-0x1e0]", kEdi, kNone, 1, -0x1E0, 0},
    {"[esp+0x10]", kEsp, kNone, 1, 0x10, 0},
    {"[ebx+0x7fffff00]: base wraps", kEbx, kNone, 1, 0x7FFFFF00, 0},
    {"[ebx-0x7fffff00]: sum wraps up", kEbx, kNone, 1, -0x7FFFFF00, 0},
    {"[esi+edi]", kEsi, kEdi, 1, 0, 16},
    {"[esi+edi*4+0xb405a0]", kEsi, kEdi, 4, 0xB405A0, 5},
    {"[ebp+esi*2-4]", kEbp, kEsi, 2, -4, 3},
    {"[esp+ebp*8+0x40]", kEsp, kEbp, 8, 0x40, 2},
    {"[ebx+esi*4+8], index -1", kEbx, kEsi, 4, 8, 0xFFFFFFFFu},
    {"[edi+ebx*8-16], index times scale wraps", kEdi, kEbx, 8, -16, 0x30000001u},
    {"[esi*4+disp]", kNone, kEsi, 4, int32_t(kTarget - 4 * 7), 7},
    {"[edi*4+disp], index times scale wraps", kNone, kEdi, 4, int32_t(kTarget - 4 * 9), 0x40000009u},
    {"[ebp*2+0x7fffff00], sum wraps", kNone, kEbp, 2, 0x7FFFFF00, (kTarget - 0x7FFFFF00u) / 2 + 0x80000000u},
};

// An instruction over a memory operand, as bytes around its ModRM: `pre` the opcode, `post`
// an immediate; `reg` the ModRM reg field.
struct Access {
  const char* name;
  std::vector<uint8_t> pre;
  uint8_t reg;
  std::vector<uint8_t> post;
};

const Access kAccesses[] = {
    {"mov eax, m", {0x8B}, kEax, {}},
    {"mov m, ecx", {0x89}, kEcx, {}},
    {"mov m, dx", {0x66, 0x89}, kEdx, {}},
    {"mov byte m, 0x5a", {0xC6}, 0, {0x5A}},
    {"mov dword m, imm", {0xC7}, 0, {0x78, 0x56, 0x34, 0x12}},
    {"mov al, m", {0x8A}, kEax, {}},
    {"mov cx, m", {0x66, 0x8B}, kEcx, {}},
    {"movzx edx, word m", {0x0F, 0xB7}, kEdx, {}},
    {"movsx eax, byte m", {0x0F, 0xBE}, kEax, {}},
    {"add eax, m", {0x03}, kEax, {}},
    {"xor ecx, m", {0x33}, kEcx, {}},
    {"sub m, ecx", {0x29}, kEcx, {}},
    {"add byte m, dl", {0x00}, kEdx, {}},
    {"cmp m, ecx", {0x39}, kEcx, {}},
    {"cmp byte m, 0x40", {0x80}, 7, {0x40}},
    {"test m, eax", {0x85}, kEax, {}},
    {"imul edx, m", {0x0F, 0xAF}, kEdx, {}},
    {"imul eax, m, 7", {0x69}, kEax, {7, 0, 0, 0}},
    {"mul dword m", {0xF7}, 4, {}},
    {"inc dword m", {0xFF}, 0, {}},
    {"push m; pop edx", {0xFF}, 6, {0x5A}},
};

// The request: EAX, ECX and EDX as given, the form's registers set so that it names kTarget
// (ESP as its base or, where the form does not name it, the stack window), data words around
// kTarget.
void form_request(jit_oracle_request* req, const Form& f, const uint32_t (&abc)[3]) {
  memset(req, 0, sizeof *req);
  req->magic = JIT_ORACLE_MAGIC;
  const uint32_t r[8] = {abc[0], abc[1], abc[2], 0x33, JIT_ORACLE_STACK + 0x800, 0x55, 0x66, 0x77};
  memcpy(req->regs.r, r, sizeof r);
  if (f.index != kNone) req->regs.r[f.index] = f.index_value;
  if (f.base != kNone)
    req->regs.r[f.base] = kTarget - uint32_t(f.disp) - f.index_value * (f.index != kNone ? f.scale : 0);
  req->regs.eflags = 0x202;
  req->regs.eip = JIT_ORACLE_CODE;
  for (uint32_t k = 0; k < JIT_ORACLE_WINDOW; k++) req->data[k] = uint8_t(k * 7 + 3);
}

std::string hexregs(const jit_oracle_regs& r) {
  char buf[256];
  snprintf(buf, sizeof buf, "eax=%08x ecx=%08x edx=%08x ebx=%08x esp=%08x ebp=%08x esi=%08x edi=%08x eip=%08x", r.r[0],
           r.r[1], r.r[2], r.r[3], r.r[4], r.r[5], r.r[6], r.r[7], r.eip);
  return buf;
}

// Runs `req` natively and through `jit` (twice: the second run over the translations and
// links the first made); a failure message, or "" where both agree.
std::string compare(Oracle& oracle, JitSide& jit, const jit_oracle_request& req, uint64_t budget = 100000) {
  static jit_oracle_reply want;
  if (!oracle.ask(req, &want)) return "the oracle died";
  if (want.signal != SIGSEGV || req.code[want.regs.eip - JIT_ORACLE_CODE] != kHlt)
    return "the native run did not reach its HLT (signal " + std::to_string(want.signal) + ")";
  x86p_jit_engine_invalidate(jit.engine, JIT_ORACLE_CODE, JIT_ORACLE_CODE + JIT_ORACLE_WINDOW);
  for (int pass = 0; pass < 2; pass++) {
    X86pCpu cpu;
    jit.load(req, &cpu);
    int st = kRunBudget;
    for (int k = 0; k < 100000 && st == kRunBudget; k++)
      st = x86p_jit_engine_run(jit.engine, &cpu, nullptr, budget, jit.msg, sizeof jit.msg);
    jit_oracle_regs got{};
    for (int k = 0; k < 8; k++) got.r[k] = cpu.regs[k];
    got.eip = cpu.eip;
    bool data_ok = memcmp(jit.at(JIT_ORACLE_DATA), want.data, JIT_ORACLE_WINDOW) == 0;
    bool stack_ok = memcmp(jit.at(JIT_ORACLE_STACK), want.stack, JIT_ORACLE_WINDOW) == 0;
    if (st != kRunUnsupported || hexregs(got) != hexregs(want.regs) || !data_ok || !stack_ok)
      return "pass " + std::to_string(pass) + ": status " + std::to_string(st) + " (" + jit.msg + ")" +
             (data_ok ? "" : " [data]") + (stack_ok ? "" : " [stack]") + "\n  want " + hexregs(want.regs) +
             "\n  got  " + hexregs(got);
  }
  return "";
}

// Each form through each access, alone and after code that gives EAX, ECX and EDX the
// cache registers (so that the form's registers are read from the record); the flags of
// the compares and the arithmetic show in ESI through a branch after the access.
TEST(JitAddressDiff, EveryFormThroughEveryAccess) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  std::vector<uint8_t> busy;
  for (int k = 0; k < 4; k++) busy.insert(busy.end(), {0x01, 0xD1, 0x01, 0xC2, 0x01, 0xC8});  // add ecx,edx; add edx,eax; add eax,ecx
  const uint32_t values[][3] = {{1, 2, 3}, {0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu}};
  for (bool full : {false, true}) {
    JitSide jit(full);
    ASSERT_NE(jit.engine, nullptr) << jit.msg;
    int mismatches = 0;
    for (const Form& f : kForms)
      for (const Access& a : kAccesses)
        for (bool with_busy : {false, true})
          for (const auto& v : values) {
            static jit_oracle_request req;
            form_request(&req, f, v);
            std::vector<uint8_t> code = with_busy ? busy : std::vector<uint8_t>{};
            code.insert(code.end(), a.pre.begin(), a.pre.end());
            std::vector<uint8_t> m = modrm(f, a.reg);
            code.insert(code.end(), m.begin(), m.end());
            code.insert(code.end(), a.post.begin(), a.post.end());
            // jbe over mov esi, 1; hlt (the branch reads CF and ZF: the access's flags or,
            // after a MOV, those of the start)
            bool mul = a.pre[0] == 0xF7 || a.pre[0] == 0x69 || (a.pre.size() > 1 && a.pre[1] == 0xAF);
            if (!mul) code.insert(code.end(), {0x76, 0x05, 0xBE, 0x01, 0x00, 0x00, 0x00});
            code.push_back(kHlt);
            memcpy(req.code, code.data(), code.size());
            std::string fail = compare(oracle, jit, req);
            if (!fail.empty() && ++mismatches <= 5)
              ADD_FAILURE() << (full ? "full view" : "bounded view") << ": " << a.name << " with " << f.name
                            << (with_busy ? ", registers busy" : "") << ": " << fail;
          }
    EXPECT_EQ(mismatches, 0) << (full ? "full view" : "bounded view");
  }
}

// JMP and CALL through each form: the word at kTarget is the address of code that marks
// ESI and stops; a CALL's return address lands on the stack (or where ESP names).
TEST(JitAddressDiff, IndirectTransfersThroughEveryForm) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  constexpr uint32_t kLanding = 0x200;  // offset in the code window
  for (bool full : {false, true}) {
    JitSide jit(full);
    ASSERT_NE(jit.engine, nullptr) << jit.msg;
    int mismatches = 0;
    for (const Form& f : kForms)
      for (uint8_t reg : {uint8_t(4), uint8_t(2)}) {  // jmp m, call m
        static jit_oracle_request req;
        const uint32_t abc[3] = {1, 2, 3};
        form_request(&req, f, abc);
        const uint32_t landing = JIT_ORACLE_CODE + kLanding;
        memcpy(&req.data[kTarget - JIT_ORACLE_DATA], &landing, 4);
        std::vector<uint8_t> code = {0xFF};
        std::vector<uint8_t> m = modrm(f, reg);
        code.insert(code.end(), m.begin(), m.end());
        code.push_back(kHlt);  // not reached
        memcpy(req.code, code.data(), code.size());
        const uint8_t land[] = {0xBE, 0x01, 0x00, 0x00, 0x00, kHlt};  // mov esi, 1; hlt
        memcpy(&req.code[kLanding], land, sizeof land);
        std::string fail = compare(oracle, jit, req);
        if (!fail.empty() && ++mismatches <= 5)
          ADD_FAILURE() << (full ? "full view" : "bounded view") << ": " << (reg == 4 ? "jmp" : "call") << " through "
                        << f.name << ": " << fail;
      }
    EXPECT_EQ(mismatches, 0) << (full ? "full view" : "bounded view");
  }
}

// The inner loop of a matrix product over 2-D arrays, as a compiler emits it:
//   xor ecx, ecx; xor eax, eax
//   L: mov edx, [esi + ecx*4 + d1]; imul edx, [edi + ecx*4 + d2]; inc ecx; add eax, edx;
//      cmp ecx, 24; jne L; hlt
// with ESI and EDI set so that one row's sums wrap past 4 GiB, and run whole and in short
// runs of blocks (each trip is one transfer: the loop leaves at any of them and goes on).
TEST(JitAddressDiff, IndexedLoopWithWrappingRows) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  struct Row {
    int32_t d1, d2;
  };
  const Row rows[] = {{0x00B405A0, 0x00B207A0}, {-0x1E0, 0x7FFFFF00}, {int32_t(0x90000000u), 0x10}};
  for (bool full : {false, true}) {
    JitSide jit(full);
    ASSERT_NE(jit.engine, nullptr) << jit.msg;
    for (const Row& row : rows)
      for (uint64_t budget : {uint64_t(100000), uint64_t(1), uint64_t(3), uint64_t(7)}) {
        static jit_oracle_request req;
        const uint32_t abc[3] = {0, 0, 0};
        form_request(&req, kForms[0], abc);
        req.regs.r[kEsi] = JIT_ORACLE_DATA + 0x100 - uint32_t(row.d1);
        req.regs.r[kEdi] = JIT_ORACLE_DATA + 0x400 - uint32_t(row.d2);
        std::vector<uint8_t> code = {0x31, 0xC9, 0x31, 0xC0};
        auto put32 = [&code](int32_t v) {
          for (int k = 0; k < 4; k++) code.push_back(uint8_t(uint32_t(v) >> (8 * k)));
        };
        code.insert(code.end(), {0x8B, 0x94, 0x8E});
        put32(row.d1);
        code.insert(code.end(), {0x0F, 0xAF, 0x94, 0x8F});
        put32(row.d2);
        code.insert(code.end(), {0x41, 0x01, 0xD0, 0x83, 0xF9, 24, 0x75});
        code.push_back(uint8_t(-int(code.size() - 4 + 1)));
        code.push_back(kHlt);
        memcpy(req.code, code.data(), code.size());
        std::string fail = compare(oracle, jit, req, budget);
        EXPECT_EQ(fail, "") << (full ? "full view" : "bounded view") << ", displacements " << std::hex << row.d1 << " "
                            << row.d2 << ", budget " << std::dec << budget;
      }
  }
}

}  // namespace
