// Differential test of indirect transfers: a loop that dispatches through a jump table
// (JMP [table + EAX*4]) to a set of cases, natively on the real processor in 32-bit mode
// (the jit_oracle32 runner) and through the recompiler, whose table sites cache the targets
// by index. The engine is kept from run to run, so what an earlier run left in the sites
// meets a table, code or cache that changed: a table rewritten between runs and by the
// guest itself, case code rewritten after translation, a flush between runs, indexes past
// the site's entries, a target that is not mapped, and runs cut short by their budget.
// Also a direct exit whose lazy flags were left to its ways out, whose target changes, and
// returns: deep recursion and a routine that rewrites its own return address. And CALL and
// JMP sites through memory whose targets change as the guest runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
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

// The jump table: at the start of the data window, 128 entries.
constexpr uint32_t kTable = JIT_ORACLE_DATA;
constexpr uint32_t kTableEntries = 128;
constexpr uint8_t kHlt = 0xF4;

void put32(std::vector<uint8_t>& code, uint32_t v) {
  for (int k = 0; k < 4; k++) code.push_back(uint8_t(v >> (8 * k)));
}

// The program: loop: mov eax, ecx; and eax, 0x7F; jmp [kTable + eax*4]. Each case changes
// EDI its own way, then dec ecx; jnz loop; hlt. Case kSwapCase also swaps the first two
// table entries (the guest rewrites its table while the sites cache it).
struct Program {
  static constexpr int kCases = 9;
  static constexpr int kSwapCase = 8;
  std::vector<uint8_t> code;
  uint32_t case_at[kCases];
  uint32_t imm_at[kCases];  // the offset of each case's add immediate

  Program() {
    code = {0x89, 0xC8, 0x83, 0xE0, 0x7F, 0xFF, 0x24, 0x85};  // mov eax, ecx; and eax, 0x7F; jmp [..]
    put32(code, kTable);
    for (int k = 0; k < kCases; k++) {
      case_at[k] = JIT_ORACLE_CODE + uint32_t(code.size());
      if (k == kSwapCase) {
        code.insert(code.end(), {0x8B, 0x15});  // mov edx, [kTable]
        put32(code, kTable);
        code.insert(code.end(), {0x87, 0x15});  // xchg edx, [kTable + 4]
        put32(code, kTable + 4);
        code.insert(code.end(), {0x89, 0x15});  // mov [kTable], edx
        put32(code, kTable);
      } else {
        code.insert(code.end(), {0x6B, 0xFF, uint8_t(3 + 2 * k)});  // imul edi, edi, 3 + 2k
      }
      code.insert(code.end(), {0x81, 0xC7});  // add edi, imm32
      imm_at[k] = uint32_t(code.size());
      put32(code, 0x1000u * uint32_t(k + 1) + 7);
      code.push_back(0x49);                  // dec ecx
      code.insert(code.end(), {0x0F, 0x85});  // jnz loop
      int32_t back = -int32_t(code.size() + 4);
      put32(code, uint32_t(back));
      code.push_back(kHlt);
    }
  }
};

// Table layouts: entry i leads to case pick(i).
std::vector<uint32_t> table_of(const Program& p, uint32_t salt, bool with_swap) {
  std::vector<uint32_t> t(kTableEntries);
  const int plain = Program::kSwapCase;
  for (uint32_t i = 0; i < kTableEntries; i++) t[i] = p.case_at[(i * 5 + salt + i / 7) % plain];
  if (with_swap)
    for (uint32_t i = 3; i < kTableEntries; i += 11) t[i] = p.case_at[Program::kSwapCase];
  return t;
}

void make_request(const Program& p, const std::vector<uint32_t>& table, uint32_t trips, jit_oracle_request* req) {
  memset(req, 0, sizeof *req);
  req->magic = JIT_ORACLE_MAGIC;
  const uint32_t r[8] = {0, trips, 0x33, JIT_ORACLE_DATA + 0x800, JIT_ORACLE_STACK + 0x800, 0x55, 0x66, 1};
  memcpy(req->regs.r, r, sizeof r);
  req->regs.eflags = 0x202;
  req->regs.eip = JIT_ORACLE_CODE;
  memcpy(req->code, p.code.data(), p.code.size());
  memcpy(req->data, table.data(), table.size() * 4);
}

// Runs the request on the recompiler's side `budget` blocks at a time until the run ends
// otherwise: the final status.
int run_to_end(JitSide& jit, const jit_oracle_request& req, X86pCpu* cpu, uint64_t budget = 1000000) {
  jit.load(req, cpu);
  int st = 0;
  for (int turn = 0; turn < 100000; turn++) {
    st = x86p_jit_engine_run(jit.engine, cpu, nullptr, budget, jit.msg, sizeof jit.msg);
    if (st != kRunBudget) break;
  }
  return st;
}

std::string regs_text(const uint32_t r[8], uint32_t eip) {
  char buf[160];
  snprintf(buf, sizeof buf, "eax=%08x ecx=%08x edx=%08x ebx=%08x esp=%08x ebp=%08x esi=%08x edi=%08x eip=%08x", r[0],
           r[1], r[2], r[3], r[4], r[5], r[6], r[7], eip);
  return buf;
}

// One step of the sequence the engine meets, run after the ones before it.
struct Step {
  const char* what;
  uint32_t salt;        // picks the table layout
  bool swap;            // the swapping case is in the table
  uint32_t trips;       // ECX at the start: indexes ECX & 0x7F, past the 64 entries too
  int rewrite_case;     // >= 0: that case's add immediate changes (and its code is dropped)
  bool flush;           // the whole cache is flushed first
  uint32_t unmapped;    // != 0: entry (trips & 0x7F) leads there, a page nobody mapped
  uint64_t budget;      // blocks per engine run
};

const Step kSteps[] = {
    {"the first run translates and fills the site", 0, false, 40, -1, false, 0, 1000000},
    {"the same table again, from the filled site", 0, false, 40, -1, false, 0, 1000000},
    {"indexes past the site's entries", 0, false, 300, -1, false, 0, 1000000},
    {"the table rewritten between runs", 3, false, 300, -1, false, 0, 1000000},
    {"the guest swapping table entries as it runs", 3, true, 300, -1, false, 0, 1000000},
    {"a case's code rewritten after translation", 3, true, 300, 2, false, 0, 1000000},
    {"another case rewritten, table as before", 1, false, 200, 5, false, 0, 1000000},
    {"runs of one block at a time", 1, false, 120, -1, false, 0, 1},
    {"runs of three blocks at a time", 2, true, 120, -1, false, 0, 3},
    {"a flush between runs", 2, true, 200, -1, true, 0, 1000000},
    {"a target on a page nobody mapped", 2, false, 90, -1, false, 0x00003000, 1000000},
    {"the run after that fault", 2, false, 90, -1, false, 0, 1000000},
    {"a flush, then an unmapped target at once", 4, false, 70, -1, true, 0x00005000, 1000000},
};

TEST(JitDiffIndirect, JumpTablesWhoseTablesCodeAndCacheChange) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  for (bool full : {false, true}) {
    JitSide jit(full);
    ASSERT_NE(jit.engine, nullptr) << jit.msg;
    Program p;
    int mismatches = 0;
    for (const Step& s : kSteps) {
      if (s.rewrite_case >= 0) {
        // New code in a case the sites lead to: dropped as the code watch drops it.
        uint32_t at = p.imm_at[s.rewrite_case];
        p.code[at] ^= 0x5A;
        p.code[at + 2] ^= 0x11;
        x86p_jit_engine_invalidate(jit.engine, JIT_ORACLE_CODE + at, JIT_ORACLE_CODE + at + 4);
      }
      if (s.flush) {
        ASSERT_TRUE(x86p_jit_engine_invalidate_all(jit.engine, jit.msg, sizeof jit.msg)) << jit.msg;
      }
      std::vector<uint32_t> table = table_of(p, s.salt, s.swap);
      if (s.unmapped) table[s.trips & 0x7F] = s.unmapped;
      static jit_oracle_request req;
      static jit_oracle_reply want;
      make_request(p, table, s.trips, &req);
      ASSERT_TRUE(oracle.ask(req, &want)) << s.what;
      ASSERT_EQ(want.signal, uint32_t(SIGSEGV)) << s.what;
      // The native run ends at a case's HLT, or at the unmapped target.
      const bool ends_unmapped = s.unmapped != 0;
      ASSERT_EQ(ends_unmapped, want.regs.eip == s.unmapped) << s.what << ": native end " << std::hex << want.regs.eip;
      X86pCpu cpu;
      int st = run_to_end(jit, req, &cpu, s.budget);
      const int want_status = ends_unmapped ? kRunFetchFault : kRunUnsupported;
      bool data_ok = memcmp(jit.at(JIT_ORACLE_DATA), want.data, JIT_ORACLE_WINDOW) == 0;
      std::string got = regs_text(cpu.regs, cpu.eip), expected = regs_text(want.regs.r, want.regs.eip);
      if (st != want_status || got != expected || !data_ok) {
        mismatches++;
        ADD_FAILURE() << (full ? "full view" : "bounded view") << ", " << s.what << ": status " << st << " ("
                      << jit.msg << "), want " << want_status << (data_ok ? "" : " [table]") << "\n  want " << expected
                      << "\n  got  " << got;
      }
    }
    EXPECT_EQ(mismatches, 0) << (full ? "full view" : "bounded view");
    X86pJitEngineStats stats;
    x86p_jit_engine_stats(jit.engine, &stats);
    EXPECT_GT(stats.chained_transfers, 0u) << "nothing ran chained: the sites were never asked";
  }
}

// A block ends with add eax, ecx; inc ecx; jmp back to a target that overwrites every flag
// (cmp edx, esi; setb al): its exit leaves the INC's flags to its ways out to the engine
// and sets up the target's cache registers before its jump. Then the target is rewritten to
// read the flags (setb al; sete ah) and only its bytes are dropped: the source block, still
// the same, leaves through its unlinked jump, after setting up the old target's registers,
// and the new target must see the INC's flags (and the ADD's carry through it).
TEST(JitDiffIndirect, ExitWhoseTargetStartsReadingTheFlags) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  const std::vector<uint8_t> overwrites = {0x39, 0xF2, 0x0F, 0x92, 0xC0, kHlt};    // cmp edx, esi; setb al
  const std::vector<uint8_t> reads = {0x0F, 0x92, 0xC0, 0x0F, 0x94, 0xC4, kHlt};  // setb al; sete ah
  const uint32_t kSource = 16;
  auto layout = [&](const std::vector<uint8_t>& target) {
    std::vector<uint8_t> code(kSource, kHlt);
    std::copy(target.begin(), target.end(), code.begin());
    code.insert(code.end(), {0x01, 0xC8, 0x41, 0xE9});  // add eax, ecx; inc ecx; jmp 0
    put32(code, uint32_t(-int32_t(code.size() + 4)));
    return code;
  };
  const uint32_t values[][2] = {{1, 0xFFFFFFFFu}, {5, 7}, {0x80000000u, 0x80000000u}, {0, 0}};
  for (bool full : {false, true}) {
    JitSide jit(full);
    ASSERT_NE(jit.engine, nullptr) << jit.msg;
    for (const auto& v : values) {
      int mismatches = 0;
      for (int step = 0; step < 2; step++) {
        std::vector<uint8_t> code = layout(step == 0 ? overwrites : reads);
        // The target's bytes changed (back, for the later values): only they are dropped.
        x86p_jit_engine_invalidate(jit.engine, JIT_ORACLE_CODE, JIT_ORACLE_CODE + kSource);
        static jit_oracle_request req;
        static jit_oracle_reply want;
        memset(&req, 0, sizeof req);
        req.magic = JIT_ORACLE_MAGIC;
        const uint32_t r[8] = {v[0], v[1], 0x44, JIT_ORACLE_DATA + 0x800, JIT_ORACLE_STACK + 0x800, 0x55, 0x66, 0x77};
        memcpy(req.regs.r, r, sizeof r);
        req.regs.eflags = 0x202;
        req.regs.eip = JIT_ORACLE_CODE + kSource;
        memcpy(req.code, code.data(), code.size());
        ASSERT_TRUE(oracle.ask(req, &want));
        // Each step twice: through the engine, then over what the first run linked.
        for (int pass = 0; pass < 2; pass++) {
          X86pCpu cpu;
          int st = run_to_end(jit, req, &cpu);
          std::string got = regs_text(cpu.regs, cpu.eip), expected = regs_text(want.regs.r, want.regs.eip);
          if (st != kRunUnsupported || got != expected) {
            mismatches++;
            ADD_FAILURE() << (full ? "full view" : "bounded view") << ", values " << std::hex << v[0] << " " << v[1]
                          << ", step " << step << " pass " << pass << ": status " << std::dec << st << "\n  want "
                          << expected << "\n  got  " << got;
          }
        }
      }
      EXPECT_EQ(mismatches, 0);
    }
  }
}

// Returns: rec calls itself DEPTH deep (each level folds EDI so that the order of the returns
// shows), then a routine overwrites its return address with another place to go on at.
// Run at several depths with one engine, twice each, and once after a flush.
TEST(JitDiffIndirect, DeepRecursionAndAChangedReturnAddress) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  std::vector<uint8_t> code;
  auto rel32_at = [&](size_t at, size_t to) {
    int32_t rel = int32_t(to) - int32_t(at + 4);
    memcpy(&code[at], &rel, 4);
  };
  code.insert(code.end(), {0xE8, 0, 0, 0, 0});  // call rec
  size_t call_rec = 1;
  code.insert(code.end(), {0x81, 0xC7});  // add edi, 0x100
  put32(code, 0x100);
  code.insert(code.end(), {0xE8, 0, 0, 0, 0});  // call patch
  size_t call_patch = code.size() - 4;
  code.insert(code.end(), {0x83, 0xC7, 0x01, kHlt});  // add edi, 1 (skipped); hlt
  size_t alt = code.size();
  code.insert(code.end(), {0x81, 0xC7});  // alt: add edi, 0x10000; hlt
  put32(code, 0x10000);
  code.push_back(kHlt);
  size_t rec = code.size();
  code.insert(code.end(), {0x47, 0x49, 0x74, 0x05, 0xE8, 0, 0, 0, 0});  // inc edi; dec ecx; jz +5; call rec
  rel32_at(code.size() - 4, rec);
  code.insert(code.end(), {0x8D, 0x7C, 0x7F, 0x01, 0xC3});  // lea edi, [edi + edi*2 + 1]; ret
  size_t patch = code.size();
  code.insert(code.end(), {0xC7, 0x04, 0x24});  // mov dword [esp], alt; ret
  put32(code, JIT_ORACLE_CODE + uint32_t(alt));
  code.push_back(0xC3);
  rel32_at(call_rec, rec);
  rel32_at(call_patch, patch);
  JitSide jit(false);
  ASSERT_NE(jit.engine, nullptr) << jit.msg;
  const uint32_t depths[] = {1, 3, 70, 300, 3, 300};
  int mismatches = 0;
  for (size_t k = 0; k < sizeof depths / sizeof depths[0]; k++) {
    if (k == 4) {
      ASSERT_TRUE(x86p_jit_engine_invalidate_all(jit.engine, jit.msg, sizeof jit.msg)) << jit.msg;
    }
    static jit_oracle_request req;
    static jit_oracle_reply want;
    memset(&req, 0, sizeof req);
    req.magic = JIT_ORACLE_MAGIC;
    const uint32_t r[8] = {0, depths[k], 0x33, JIT_ORACLE_DATA + 0x800, JIT_ORACLE_STACK + 0x800, 0x55, 0x66, 7};
    memcpy(req.regs.r, r, sizeof r);
    req.regs.eflags = 0x202;
    req.regs.eip = JIT_ORACLE_CODE;
    memcpy(req.code, code.data(), code.size());
    ASSERT_TRUE(oracle.ask(req, &want));
    ASSERT_EQ(want.regs.eip, JIT_ORACLE_CODE + uint32_t(alt) + 6) << "the native run did not end at alt's HLT";
    for (int pass = 0; pass < 2; pass++) {
      X86pCpu cpu;
      int st = run_to_end(jit, req, &cpu);
      std::string got = regs_text(cpu.regs, cpu.eip), expected = regs_text(want.regs.r, want.regs.eip);
      bool stack_ok = memcmp(jit.at(JIT_ORACLE_STACK), want.stack, JIT_ORACLE_WINDOW) == 0;
      if (st != kRunUnsupported || got != expected || !stack_ok) {
        mismatches++;
        ADD_FAILURE() << "depth " << depths[k] << " pass " << pass << ": status " << st << (stack_ok ? "" : " [stack]")
                      << "\n  want " << expected << "\n  got  " << got;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Call sites whose target changes: every 16 trips the guest picks another of four routines
// for its CALL [EBX] and another of four places for its JMP [EBX + 8] to go on at, from
// tables in memory (so each site meets each target again and again, with the others in
// between). Run with one engine, both views: translated, over what the first run linked,
// with a routine's code rewritten (only its bytes dropped), after a flush, with other
// tables, and a block or three at a time.
struct CallSites {
  std::vector<uint8_t> code;
  uint32_t routine_at[4], place_at[4], imm_at;

  CallSites() {
    auto rel8_to = [&](size_t at, size_t to) { code[at] = uint8_t(int8_t(int32_t(to) - int32_t(at + 1))); };
    const size_t loop = code.size();
    code.insert(code.end(), {0xF6, 0xC1, 0x0F, 0x75, 0});  // test cl, 15; jnz skip
    const size_t to_skip = code.size() - 1;
    code.insert(code.end(), {0x8B, 0x43, 0x04, 0x40, 0x89, 0x43, 0x04});  // mov eax, [ebx+4]; inc eax; mov [ebx+4], eax
    code.insert(code.end(), {0x83, 0xE0, 0x03, 0x8B, 0x54, 0x83, 0x10, 0x89, 0x13});  // and eax, 3; mov edx, [ebx+eax*4+16]; mov [ebx], edx
    code.insert(code.end(), {0x8B, 0x54, 0x83, 0x20, 0x89, 0x53, 0x08});  // mov edx, [ebx+eax*4+32]; mov [ebx+8], edx
    rel8_to(to_skip, code.size());
    code.insert(code.end(), {0xFF, 0x13, 0xFF, 0x63, 0x08});  // skip: call [ebx]; jmp [ebx+8]
    const size_t back = code.size();
    code.insert(code.end(), {0x49, 0x75, 0});  // back: dec ecx; jnz loop
    rel8_to(code.size() - 1, loop);
    code.push_back(kHlt);
    const std::vector<std::vector<uint8_t>> places = {
        {0x83, 0xC6, 0x01},                    // add esi, 1
        {0x8D, 0x74, 0x76, 0x03},              // lea esi, [esi + esi*2 + 3]
        {0x81, 0xF6, 0x67, 0x45, 0x23, 0x01},  // xor esi, 0x01234567
        {0xC1, 0xCE, 0x05},                    // ror esi, 5
    };
    for (int k = 0; k < 4; k++) {
      place_at[k] = JIT_ORACLE_CODE + uint32_t(code.size());
      code.insert(code.end(), places[k].begin(), places[k].end());
      code.insert(code.end(), {0xEB, 0});  // jmp back
      rel8_to(code.size() - 1, back);
    }
    const std::vector<std::vector<uint8_t>> routines = {
        {0x83, 0xC7, 0x01, 0xC3},                    // add edi, 1; ret
        {0x8D, 0x7C, 0x7F, 0x01, 0xC3},              // lea edi, [edi + edi*2 + 1]; ret
        {0x81, 0xF7, 0x5A, 0x5A, 0x00, 0x00, 0xC3},  // xor edi, 0x5A5A; ret
        {0xC1, 0xC7, 0x07, 0x01, 0xF7, 0xC3},        // rol edi, 7; add edi, esi; ret
    };
    for (int k = 0; k < 4; k++) {
      routine_at[k] = JIT_ORACLE_CODE + uint32_t(code.size());
      if (k == 2) imm_at = uint32_t(code.size()) + 2;
      code.insert(code.end(), routines[k].begin(), routines[k].end());
    }
  }

  // The tables in the order `salt` gives: [EBX] the first routine, [EBX + 8] the first
  // place, the four routines at [EBX + 16], the four places at [EBX + 32].
  std::vector<uint32_t> data(uint32_t salt) const {
    std::vector<uint32_t> d(12, 0);
    for (uint32_t k = 0; k < 4; k++) {
      d[4 + k] = routine_at[(k + salt) % 4];
      d[8 + k] = place_at[(3 * k + salt) % 4];
    }
    d[0] = d[4];
    d[2] = d[8];
    return d;
  }
};

TEST(JitDiffIndirect, CallAndJumpSitesWhoseTargetsChange) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  struct Turn {
    const char* what;
    uint32_t salt, trips;
    bool rewrite, flush;
    uint64_t budget;
  };
  const Turn turns[] = {
      {"the first run", 0, 200, false, false, 1000000},
      {"over what the first run linked", 0, 200, false, false, 1000000},
      {"a routine's code rewritten", 0, 200, true, false, 1000000},
      {"other tables", 1, 300, false, false, 1000000},
      {"a flush between runs", 1, 300, false, true, 1000000},
      {"a block at a time", 2, 100, false, false, 1},
      {"three blocks at a time", 3, 100, false, false, 3},
      {"the routine rewritten back", 3, 200, true, false, 1000000},
  };
  for (bool full : {false, true}) {
    JitSide jit(full);
    ASSERT_NE(jit.engine, nullptr) << jit.msg;
    CallSites p;
    int mismatches = 0;
    for (const Turn& t : turns) {
      if (t.rewrite) {
        p.code[p.imm_at] ^= 0x3C;
        p.code[p.imm_at + 1] ^= 0x81;
        x86p_jit_engine_invalidate(jit.engine, JIT_ORACLE_CODE + p.imm_at, JIT_ORACLE_CODE + p.imm_at + 4);
      }
      if (t.flush) {
        ASSERT_TRUE(x86p_jit_engine_invalidate_all(jit.engine, jit.msg, sizeof jit.msg)) << jit.msg;
      }
      static jit_oracle_request req;
      static jit_oracle_reply want;
      memset(&req, 0, sizeof req);
      req.magic = JIT_ORACLE_MAGIC;
      const uint32_t r[8] = {0, t.trips, 0x33, JIT_ORACLE_DATA, JIT_ORACLE_STACK + 0x800, 0x55, 0x66, 7};
      memcpy(req.regs.r, r, sizeof r);
      req.regs.eflags = 0x202;
      req.regs.eip = JIT_ORACLE_CODE;
      memcpy(req.code, p.code.data(), p.code.size());
      std::vector<uint32_t> data = p.data(t.salt);
      memcpy(req.data, data.data(), data.size() * 4);
      ASSERT_TRUE(oracle.ask(req, &want)) << t.what;
      X86pCpu cpu;
      int st = run_to_end(jit, req, &cpu, t.budget);
      std::string got = regs_text(cpu.regs, cpu.eip), expected = regs_text(want.regs.r, want.regs.eip);
      bool data_ok = memcmp(jit.at(JIT_ORACLE_DATA), want.data, JIT_ORACLE_WINDOW) == 0;
      if (st != kRunUnsupported || got != expected || !data_ok) {
        mismatches++;
        ADD_FAILURE() << (full ? "full view" : "bounded view") << ", " << t.what << ": status " << st << " ("
                      << jit.msg << ")" << (data_ok ? "" : " [data]") << "\n  want " << expected << "\n  got  " << got;
      }
    }
    EXPECT_EQ(mismatches, 0) << (full ? "full view" : "bounded view");
  }
}

}  // namespace

// A bytecode interpreter: dispatch code at the start and seven cases after it, each ending
// in a JMP back to the dispatch, so that each case's block runs on through the dispatch code
// before it. The dispatch has a head of its own, then one of three forms: mov eax, [esi +
// edx*4]; lea edx, [edx + 1]; cmp eax, 6; ja to a HLT; jmp [table + eax*4], or cmp dword
// [esi + edx*4], 6; lea edx, [edx + 1]; ja to the HLT; mov eax, [esi + edx*4 - 4]; jmp [table
// + eax*4] (the compare's flags held past the LEA, and past the load to the table jump), or
// mov eax, [esi + edx*4]; add eax, 16; cmp eax, 22 before the LEA and the branch, then the
// second form's load, which writes the compared register. The
// heads read the flags a case's last operation left (across that JMP) or overwrite them;
// case 6 reads the dispatch compare's carry. The bytecode: operations 0-4 and 6 change EDI,
// 5 jumps forward to the word after it, 7 ends at the HLT. Each form and head runs in a
// fresh engine, both views: translated, linked, a block at a time, three at a time, with
// the dispatch's compare rewritten (only the dispatch bytes dropped, so the cases' copies
// of it must go with them), rewritten back, and with a case's code rewritten.
TEST(JitDiffIndirect, CasesThatJumpBackToTheirDispatch) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  struct Form {
    const char* what;
    std::vector<uint8_t> before_ja, after_ja;
    size_t compare;     // the offset of the compare's immediate in before_ja
    uint8_t bias = 0;   // what the form adds to the operation before its compare
  };
  const Form forms[] = {
      {"load, lea, cmp eax", {0x8B, 0x04, 0x96, 0x8D, 0x52, 0x01, 0x83, 0xF8, 0x06}, {}, 8},
      {"cmp memory, lea, load", {0x83, 0x3C, 0x96, 0x06, 0x8D, 0x52, 0x01}, {0x8B, 0x44, 0x96, 0xFC}, 3},
      {"load, add 16, cmp eax, lea, load into eax",
       {0x8B, 0x04, 0x96, 0x83, 0xC0, 0x10, 0x83, 0xF8, 0x16, 0x8D, 0x52, 0x01},
       {0x8B, 0x44, 0x96, 0xFC},
       8,
       16},
  };
  struct Head {
    const char* what;
    std::vector<uint8_t> code;
  };
  const Head heads[] = {
      {"nothing before the dispatch", {}},
      {"adc edi, 0 reads the case's carry", {0x83, 0xD7, 0x00}},
      {"inc ebx keeps the carry for adc edi, ebx", {0x43, 0x11, 0xDF}},
      {"setbe bl reads carry and zero", {0x0F, 0x96, 0xC3}},
      {"shl edi, 0 keeps every flag for sbb edi, ebx", {0xC1, 0xE7, 0x00, 0x19, 0xDF}},
  };
  const std::vector<std::vector<uint8_t>> cases = {
      {0x83, 0xC7, 0x03},  // add edi, 3
      {0x6B, 0xFF, 0x05},  // imul edi, edi, 5
      {0x83, 0xF7, 0x55},  // xor edi, 0x55
      {0xD1, 0xEF},        // shr edi, 1
      {0x29, 0xDF},        // sub edi, ebx
      {0x8B, 0x14, 0x96},  // mov edx, [esi + edx*4] (the bytecode jump)
      {0x11, 0xDF},        // adc edi, ebx (the dispatch compare's carry)
  };
  // The bytecode, in the data window after the table.
  const uint32_t kCode = JIT_ORACLE_DATA + 0x400;
  std::vector<uint32_t> bytecode = {0, 1, 2, 3, 4, 6, 3, 1, 0};  // each case before the first jump
  uint32_t seed = 0x2545F491u;
  while (bytecode.size() < 200) {
    seed = seed * 1103515245u + 12345u;
    uint32_t op = (seed >> 16) % 7;
    bytecode.push_back(op);
    if (op == 5) bytecode.push_back(uint32_t(bytecode.size() + 1 + (seed >> 8) % 3));
  }
  bytecode.resize(bytecode.size() + 4, 7);
  for (const Form& f : forms) {
    for (const Head& h : heads) {
      std::vector<uint8_t> code = h.code;
      const size_t compare = code.size() + f.compare;
      code.insert(code.end(), f.before_ja.begin(), f.before_ja.end());
      code.insert(code.end(), {0x0F, 0x87});  // ja to the HLT
      const size_t to_halt = code.size();
      put32(code, 0);
      code.insert(code.end(), f.after_ja.begin(), f.after_ja.end());
      code.insert(code.end(), {0xFF, 0x24, 0x85});  // jmp [kTable + eax*4]
      put32(code, kTable);
      const size_t dispatch_end = code.size();
      const size_t case_add = code.size() + 2;  // the immediate of case 0's add edi, 3
      std::vector<uint32_t> table;
      for (size_t k = 0; k < cases.size(); k++) {
        table.push_back(JIT_ORACLE_CODE + uint32_t(code.size()));
        code.insert(code.end(), cases[k].begin(), cases[k].end());
        if (k % 2) {
          code.insert(code.end(), {0xEB, uint8_t(-int8_t(code.size() + 2))});  // jmp short to the head
        } else {
          code.push_back(0xE9);
          put32(code, uint32_t(-int32_t(code.size() + 4)));
        }
      }
      int32_t halt = int32_t(code.size()) - int32_t(to_halt + 4);
      memcpy(&code[to_halt], &halt, 4);
      code.push_back(kHlt);
      for (bool full : {false, true}) {
        JitSide jit(full);
        ASSERT_NE(jit.engine, nullptr) << jit.msg;
        struct Run {
          const char* what;
          uint8_t compare;
          uint8_t add;  // case 0's immediate
          uint64_t budget;
        };
        const Run runs[] = {{"translated", 6, 3, 1000000},        {"linked", 6, 3, 1000000},
                            {"a block at a time", 6, 3, 1},       {"three at a time", 6, 3, 3},
                            {"compare rewritten", 4, 3, 1000000}, {"rewritten back", 6, 3, 1000000},
                            {"a case rewritten", 6, 9, 1000000}};
        int mismatches = 0;
        for (const Run& r : runs) {
          if (code[compare] != uint8_t(r.compare + f.bias)) {
            code[compare] = uint8_t(r.compare + f.bias);
            x86p_jit_engine_invalidate(jit.engine, JIT_ORACLE_CODE, JIT_ORACLE_CODE + uint32_t(dispatch_end));
          }
          if (code[case_add] != r.add) {
            code[case_add] = r.add;
            x86p_jit_engine_invalidate(jit.engine, JIT_ORACLE_CODE + uint32_t(case_add),
                                       JIT_ORACLE_CODE + uint32_t(case_add) + 1);
          }
          static jit_oracle_request req;
          static jit_oracle_reply want;
          memset(&req, 0, sizeof req);
          req.magic = JIT_ORACLE_MAGIC;
          const uint32_t regs[8] = {0, 0x11, 0, 7, JIT_ORACLE_STACK + 0x800, 0x55, kCode, 0x1234};
          memcpy(req.regs.r, regs, sizeof regs);
          req.regs.eflags = 0x203;
          req.regs.eip = JIT_ORACLE_CODE;
          memcpy(req.code, code.data(), code.size());
          memcpy(req.data, table.data(), table.size() * 4);
          memcpy(req.data + (kCode - JIT_ORACLE_DATA), bytecode.data(), bytecode.size() * 4);
          ASSERT_TRUE(oracle.ask(req, &want));
          ASSERT_EQ(want.signal, uint32_t(SIGSEGV)) << f.what << ", " << h.what;
          X86pCpu cpu;
          int st = run_to_end(jit, req, &cpu, r.budget);
          std::string got = regs_text(cpu.regs, cpu.eip), expected = regs_text(want.regs.r, want.regs.eip);
          const uint32_t kStatus = 0x8D5;  // CF PF AF ZF SF OF
          uint32_t flags = x86p_eflags(&cpu.flags);
          if (st != kRunUnsupported || got != expected || ((flags ^ want.regs.eflags) & kStatus)) {
            mismatches++;
            ADD_FAILURE() << (full ? "full view" : "bounded view") << ", " << f.what << ", " << h.what << ", "
                          << r.what << ": status " << st << " (" << jit.msg << ")\n  want " << expected << " flags "
                          << std::hex << (want.regs.eflags & kStatus) << "\n  got  " << got << " flags "
                          << (flags & kStatus);
          }
        }
        EXPECT_EQ(mismatches, 0) << f.what << ", " << h.what;
      }
    }
  }
}

// A stack-machine interpreter whose cases hand their registers on through their copies of
// the dispatch: cmp dword [esi + eax*4], 11; lea ebx, [eax + 1]; ja end; mov edx,
// [esi + eax*4]; jmp [kTable + edx*4]. EAX is the bytecode index, ECX the value stack's
// depth over EBP, EBX the next word's index, EDI an accumulator, and one case pushes and
// pops through ESP, so every cache register holds a guest register across the dispatch.
// Cases 0-8 jump back to the dispatch and share its register plan; case 9 has an inner
// loop and case 10 x87 code, so their blocks keep plans of their own, and the jumps from
// the shared plan into them must not take their entries past the loads. Case 5 loads
// through an address in the bytecode: where that is not mapped (bounded view), the fault
// comes after a run of linked cases and must see each register as the processor has it.
TEST(JitDiffIndirect, CasesHandTheirRegistersOnThroughTheDispatch) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  const std::vector<uint8_t> code = {
      0x83, 0x3C, 0x86, 0x0B, 0x8D, 0x58, 0x01, 0x0F, 0x87, 0x97, 0x00, 0x00, 0x00, 0x8B, 0x14, 0x86, 0xFF, 0x24,
      0x95, 0x00, 0x00, 0x01, 0x20, 0x8B, 0x14, 0x9E, 0x83, 0xC0, 0x02, 0x89, 0x54, 0x8D, 0x00, 0x41, 0xEB, 0xDC,
      0x49, 0x8B, 0x54, 0x8D, 0x00, 0x01, 0x54, 0x8D, 0xFC, 0x89, 0xD8, 0xEB, 0xCF, 0x8B, 0x54, 0x8D, 0xFC, 0x0F,
      0xAF, 0xFA, 0x83, 0xC7, 0x07, 0x89, 0xD8, 0xEB, 0xC1, 0x57, 0x5A, 0x31, 0x54, 0x8D, 0xFC, 0x89, 0xD8, 0xEB,
      0xB7, 0x49, 0x83, 0x7C, 0x8D, 0x00, 0x00, 0x74, 0x05, 0x8B, 0x04, 0x9E, 0xEB, 0xAA, 0x83, 0xC0, 0x02, 0xEB,
      0xA5, 0x8B, 0x14, 0x9E, 0x8B, 0x12, 0x89, 0x54, 0x8D, 0x00, 0x41, 0x83, 0xC0, 0x02, 0xEB, 0x96, 0x83, 0xD7,
      0x00, 0x89, 0xD8, 0xEB, 0x8F, 0x8B, 0x54, 0x8D, 0xFC, 0x89, 0x54, 0x8D, 0x00, 0x41, 0x89, 0xD8, 0xEB, 0x82,
      0x49, 0x89, 0xD8, 0xE9, 0x7A, 0xFF, 0xFF, 0xFF, 0xBA, 0x03, 0x00, 0x00, 0x00, 0x01, 0xD7, 0x4A, 0x75, 0xFB,
      0x89, 0xD8, 0xE9, 0x69, 0xFF, 0xFF, 0xFF, 0xD9, 0xEE, 0xDD, 0xD8, 0x01, 0xCF, 0x89, 0xD8, 0xE9, 0x5C, 0xFF,
      0xFF, 0xFF, 0xF4};
  // Where each case starts, then the HLT the end operation (11) reaches through the table.
  const uint32_t entries[12] = {0x17, 0x24, 0x31, 0x3F, 0x49, 0x5B, 0x6A, 0x71, 0x7E, 0x86, 0x97, 0xA4};
  const uint32_t kCode = JIT_ORACLE_DATA + 0x400, kValues = JIT_ORACLE_DATA + 0x800;
  const uint32_t kWords = JIT_ORACLE_DATA + 0x300;
  enum : uint32_t { kPush, kAdd, kMulAcc, kThroughEsp, kJnz, kLoadFar, kAdc, kDup, kDrop, kInner, kX87, kEnd };
  struct Run {
    const char* what;
    uint32_t trips;
    uint64_t budget;
    bool with_own_plans;  // the bytecode takes cases 9 and 10 too
    uint32_t far;         // the address case 5 loads from
    bool bounded_only;
  };
  const Run runs[] = {
      {"translated", 9, 1000000, true, kWords, false},
      {"linked", 60, 1000000, true, kWords, false},
      {"shared plans only", 60, 1000000, false, kWords, false},
      {"a block at a time", 9, 1, true, kWords, false},
      {"three at a time", 9, 3, true, kWords, false},
      {"one trip", 1, 1000000, true, kWords, false},
      {"linked again", 60, 1000000, true, kWords + 8, false},
      {"a fault after linked cases", 9, 1000000, true, 0x10, true},
      {"linked after the fault", 60, 1000000, true, kWords, false},
  };
  for (bool full : {false, true}) {
    JitSide jit(full);
    ASSERT_NE(jit.engine, nullptr) << jit.msg;
    int mismatches = 0;
    for (const Run& r : runs) {
      if (r.bounded_only && full) continue;
      std::vector<uint32_t> bytecode = {kPush, r.trips, kPush, 0xFFFFFFFFu, kAdd, kDup, kMulAcc, kThroughEsp, kAdc,
                                        kLoadFar, r.far, kAdd, kMulAcc};
      if (r.with_own_plans) bytecode.insert(bytecode.end(), {kInner, kX87});
      bytecode.insert(bytecode.end(), {kDrop, kDup, kJnz, 2, kEnd});
      static jit_oracle_request req;
      static jit_oracle_reply want;
      memset(&req, 0, sizeof req);
      req.magic = JIT_ORACLE_MAGIC;
      const uint32_t regs[8] = {0, 0, 0x77, 0x88, JIT_ORACLE_STACK + 0x800, kValues, kCode, 0x1234};
      memcpy(req.regs.r, regs, sizeof regs);
      req.regs.eflags = 0x202;
      req.regs.eip = JIT_ORACLE_CODE;
      memcpy(req.code, code.data(), code.size());
      uint32_t table[12];
      for (int k = 0; k < 12; k++) table[k] = JIT_ORACLE_CODE + entries[k];
      memcpy(req.data, table, sizeof table);
      memcpy(req.data + (kCode - JIT_ORACLE_DATA), bytecode.data(), bytecode.size() * 4);
      const uint32_t words[4] = {0x10203040, 0x0BADF00D, 0x13579BDF, 0x2468ACE0};
      memcpy(req.data + (kWords - JIT_ORACLE_DATA), words, sizeof words);
      ASSERT_TRUE(oracle.ask(req, &want)) << r.what;
      ASSERT_EQ(want.signal, uint32_t(SIGSEGV)) << r.what;
      const bool faults = r.far == 0x10;
      ASSERT_EQ(want.regs.eip, JIT_ORACLE_CODE + (faults ? entries[kLoadFar] + 3 : entries[kEnd])) << r.what;
      X86pCpu cpu;
      int st = run_to_end(jit, req, &cpu, r.budget);
      bool values_ok = memcmp(jit.at(kValues), want.data + (kValues - JIT_ORACLE_DATA), 0x100) == 0;
      bool stack_ok = memcmp(jit.at(JIT_ORACLE_STACK), want.stack, JIT_ORACLE_WINDOW) == 0;
      std::string got = regs_text(cpu.regs, cpu.eip), expected = regs_text(want.regs.r, want.regs.eip);
      const uint32_t kStatus = 0x8D5;  // CF PF AF ZF SF OF
      uint32_t flags = x86p_eflags(&cpu.flags);
      if (st != (faults ? kRunMemoryFault : kRunUnsupported) || got != expected || !values_ok || !stack_ok ||
          ((flags ^ want.regs.eflags) & kStatus)) {
        mismatches++;
        ADD_FAILURE() << (full ? "full view" : "bounded view") << ", " << r.what << ": status " << st << " ("
                      << jit.msg << ")" << (values_ok ? "" : " [values]") << (stack_ok ? "" : " [stack]")
                      << "\n  want " << expected << " flags " << std::hex << (want.regs.eflags & kStatus)
                      << "\n  got  " << got << " flags " << (flags & kStatus);
      }
    }
    EXPECT_EQ(mismatches, 0) << (full ? "full view" : "bounded view");
    X86pJitEngineStats stats;
    x86p_jit_engine_stats(jit.engine, &stats);
    EXPECT_GT(stats.chained_transfers, 0u) << "nothing ran chained: the sites were never asked";
  }
}
