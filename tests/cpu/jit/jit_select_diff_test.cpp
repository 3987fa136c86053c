// Differential test of selects: a conditional branch over one MOV between registers (what a
// compiler writes for a CPU without CMOV), run natively on the 32-bit oracle and through the
// recompiler, which turns the pair into a host CMOV. Every condition after several flag
// producers, cached and uncached registers, the flags read again past the select, and the
// branch both inside a loop and at the head of a block whose flags come from the block
// before it; a MOV of a constant, which stays a branch, beside them.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/full_view.h"
#include "cpu/jit/jit_engine.h"
#include "cpu/mem_view.h"
#include "cpu/snippet_runner.h"
#include "jit_oracle32.h"
#include "jit_oracle_side.h"

namespace {

struct Oracle : SnippetRunner<jit_oracle_request, jit_oracle_reply, JIT_ORACLE_MAGIC> {
  bool start() { return SnippetRunner::start("jit_oracle32"); }
};

constexpr uint8_t kHlt = 0xF4;
constexpr uint32_t kTrips = 12;

jit_oracle_regs regs_of(const X86pCpu& cpu, uint32_t eflags) {
  jit_oracle_regs r{};
  for (int k = 0; k < 8; k++) r.r[k] = cpu.regs[k];
  r.eip = cpu.eip;
  r.eflags = eflags;
  return r;
}

std::string hexregs(const jit_oracle_regs& r) {
  char buf[256];
  snprintf(buf, sizeof buf, "eax=%08x ecx=%08x edx=%08x ebx=%08x esp=%08x ebp=%08x esi=%08x edi=%08x eip=%08x",
           r.r[0], r.r[1], r.r[2], r.r[3], r.r[4], r.r[5], r.r[6], r.r[7], r.eip);
  return buf;
}

struct Producer {
  const char* name;
  std::vector<uint8_t> bytes;
};
struct Move {
  const char* name;
  std::vector<uint8_t> bytes;
};

// The loop's work past the select: the selected registers feed the next trip.
const std::vector<uint8_t> kBody = {0x01, 0xFB,              // add ebx, edi
                                    0x8D, 0x54, 0x6A, 0x01,  // lea edx, [edx + ebp*2 + 1]
                                    0x31, 0xC5};             // xor ebp, eax

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& what) { to.insert(to.end(), what.begin(), what.end()); }

// The select: jcc over the move, then (with `read_after`) SETcc AL of the same condition.
void append_select(std::vector<uint8_t>& code, uint8_t cc, const Move& m, bool read_after) {
  code.push_back(uint8_t(0x70 + cc));
  code.push_back(uint8_t(m.bytes.size()));
  append(code, m.bytes);
  if (read_after) append(code, {0x0F, uint8_t(0x90 + cc), 0xC0});
}

// In the loop: mov ecx, trips; L: mov eax, [esi + ecx*4]; producer; select; body;
// dec ecx; jnz L; hlt.
std::vector<uint8_t> in_loop(uint8_t cc, const Producer& p, const Move& m, bool read_after) {
  std::vector<uint8_t> code = {0xB9, uint8_t(kTrips), 0, 0, 0};
  size_t loop = code.size();
  append(code, {0x8B, 0x04, 0x8E});
  append(code, p.bytes);
  append_select(code, cc, m, read_after);
  append(code, kBody);
  code.push_back(0x49);
  code.push_back(0x75);
  code.push_back(uint8_t(int8_t(int(loop) - int(code.size() + 1))));
  code.push_back(kHlt);
  return code;
}

// At a block's head: mov ecx, trips; jmp P; L: select; body; dec ecx; jz H;
// P: mov eax, [esi + ecx*4]; producer; jmp L; H: hlt. The block at L reads the flags the
// block at P left.
std::vector<uint8_t> at_head(uint8_t cc, const Producer& p, const Move& m, bool read_after) {
  std::vector<uint8_t> code = {0xB9, uint8_t(kTrips), 0, 0, 0, 0xEB, 0x00};
  size_t jmp_p = code.size() - 1;
  size_t loop = code.size();
  append_select(code, cc, m, read_after);
  append(code, kBody);
  code.push_back(0x49);
  code.push_back(0x74);
  size_t jz_h = code.size();
  code.push_back(0);
  size_t producer_at = code.size();
  code[jmp_p] = uint8_t(producer_at - (jmp_p + 1));
  append(code, {0x8B, 0x04, 0x8E});
  append(code, p.bytes);
  code.push_back(0xEB);
  code.push_back(uint8_t(int8_t(int(loop) - int(code.size() + 1))));
  code[jz_h] = uint8_t(code.size() - (jz_h + 1));
  code.push_back(kHlt);
  return code;
}

TEST(JitDiffSelects, BranchesOverOneMove) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  const Producer producers[] = {
      {"cmp eax, edx", {0x39, 0xD0}}, {"sub eax, ebx", {0x29, 0xD8}}, {"test eax, ebp", {0x85, 0xE8}},
      {"cmp al, dl", {0x38, 0xD0}},   {"add eax, edi", {0x01, 0xF8}}, {"inc edx", {0x42}},
      {"rcl eax, 1 (the flag helper)", {0xD1, 0xD0}}, {"adc eax, edx", {0x11, 0xD0}},
  };
  const Move moves[] = {
      {"mov edi, ebx", {0x89, 0xDF}},
      {"mov ebp, eax", {0x89, 0xC5}},
      {"mov edx, 0x01234567 (a branch still)", {0xBA, 0x67, 0x45, 0x23, 0x01}},
      {"mov eax, edi", {0x89, 0xF8}},
  };
  static jit_oracle_request req;
  static jit_oracle_reply want;
  memset(&req, 0, sizeof req);
  req.magic = JIT_ORACLE_MAGIC;
  const uint32_t start[8] = {0, 0, 0x7F4A7C15u, 0x9E3779B9u, JIT_ORACLE_STACK + 0x800, 0x2545F491u, JIT_ORACLE_DATA,
                             0x6A09E667u};
  memcpy(req.regs.r, start, sizeof start);
  req.regs.eflags = 0x202;
  req.regs.eip = JIT_ORACLE_CODE;
  // Words of every sign and size, equal neighbours among them.
  uint32_t x = 2463534242u;
  for (uint32_t k = 0; k <= kTrips; k++) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    uint32_t v = k % 5 == 0 ? start[2] : k % 3 == 0 ? x >> 20 : x;
    memcpy(&req.data[4 * k], &v, 4);
  }
  for (bool full : {false, true}) {
    JitSide jit(full);
    ASSERT_NE(jit.engine, nullptr) << jit.msg;
    int mismatches = 0;
    for (int layout = 0; layout < 2; layout++)
      for (const Producer& p : producers)
        for (const Move& m : moves)
          for (bool read_after : {false, true})
            for (uint8_t cc = 0; cc < 16; cc++) {
              std::vector<uint8_t> code = layout ? at_head(cc, p, m, read_after) : in_loop(cc, p, m, read_after);
              memset(req.code, 0, sizeof req.code);
              memcpy(req.code, code.data(), code.size());
              ASSERT_TRUE(oracle.ask(req, &want));
              ASSERT_EQ(want.signal, SIGSEGV);
              ASSERT_EQ(want.regs.eip - JIT_ORACLE_CODE, code.size() - 1);
              x86p_jit_engine_invalidate(jit.engine, JIT_ORACLE_CODE, JIT_ORACLE_CODE + JIT_ORACLE_WINDOW);
              // The second run takes the chain links the first made.
              for (int pass = 0; pass < 2; pass++) {
                X86pCpu cpu;
                int st = jit.run(req, &cpu);
                jit_oracle_regs got = regs_of(cpu, x86p_eflags(&cpu.flags));
                if (st != kRunUnsupported || hexregs(got) != hexregs(want.regs)) {
                  if (++mismatches <= 5)
                    ADD_FAILURE() << (full ? "full view, " : "bounded view, ") << (layout ? "at the head, " : "in the loop, ")
                                  << p.name << ", " << m.name << (read_after ? ", flags read after" : "")
                                  << ", condition " << int(cc) << ", pass " << pass << ": status " << st
                                  << "\n  want " << hexregs(want.regs) << "\n  got  " << hexregs(got);
                }
              }
            }
    EXPECT_EQ(mismatches, 0) << (full ? "full view" : "bounded view");
  }
}

// A string compare (a call out of the block's code) right before the select: the registers
// it moved are read from the record again, not from what the cache held before it.
TEST(JitDiffSelects, RightAfterAStringCompare) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  const Move moves[] = {
      {"mov esi, edx", {0x89, 0xD6}},
      {"mov edx, edi", {0x89, 0xFA}},
      {"mov edi, esi", {0x89, 0xF7}},
  };
  static jit_oracle_request req;
  static jit_oracle_reply want;
  for (bool full : {false, true}) {
    JitSide jit(full);
    ASSERT_NE(jit.engine, nullptr) << jit.msg;
    for (const Move& m : moves)
      for (uint8_t second : {0x05, 0x10, 0x90})
        for (uint8_t cc = 0; cc < 16; cc++) {
          // mov esi, data; mov edi, data + 0x40; add esi, 0; cmpsb; select; hlt
          std::vector<uint8_t> code = {0xBE};
          for (int k = 0; k < 4; k++) code.push_back(uint8_t(JIT_ORACLE_DATA >> (8 * k)));
          code.push_back(0xBF);
          for (int k = 0; k < 4; k++) code.push_back(uint8_t((JIT_ORACLE_DATA + 0x40) >> (8 * k)));
          append(code, {0x83, 0xC6, 0x00, 0xA6});
          append_select(code, cc, m, false);
          code.push_back(kHlt);
          memset(&req, 0, sizeof req);
          req.magic = JIT_ORACLE_MAGIC;
          req.regs.r[kRegEsp] = JIT_ORACLE_STACK + 0x800;
          req.regs.r[kRegEdx] = 0x5A5A5A5Au;
          req.regs.eflags = 0x202;
          req.regs.eip = JIT_ORACLE_CODE;
          req.data[0] = 0x10;
          req.data[0x40] = second;
          memcpy(req.code, code.data(), code.size());
          ASSERT_TRUE(oracle.ask(req, &want));
          ASSERT_EQ(want.signal, SIGSEGV);
          x86p_jit_engine_invalidate(jit.engine, JIT_ORACLE_CODE, JIT_ORACLE_CODE + JIT_ORACLE_WINDOW);
          X86pCpu cpu;
          int st = jit.run(req, &cpu);
          jit_oracle_regs got = regs_of(cpu, x86p_eflags(&cpu.flags));
          EXPECT_EQ(st, kRunUnsupported) << jit.msg;
          EXPECT_EQ(hexregs(got), hexregs(want.regs))
              << (full ? "full view, " : "bounded view, ") << m.name << ", condition " << int(cc) << ", bytes 10 and "
              << std::hex << int(second);
        }
  }
}

}  // namespace
