// A block's host code room: blocks made of the instructions with the longest host code
// (memory operands with an index, string instructions, x87 loads, arithmetic and stores
// with an index, a conditional side exit in every few instructions), long enough to reach
// the block's instruction limit, translated into buffers of many sizes down to the least
// region a block is promised. Every translation must succeed and end inside its buffer
// (under AddressSanitizer the buffer has no byte to spare; otherwise guard bytes past it
// must stay untouched), and the code run through the engine in the least regions and in
// larger ones must end as it does on the processor.
#include <memory>

#include "cpu/jit/code_storage.h"
#include "cpu/jit/jit_x87_diff.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kGuard = 0;
#else
constexpr size_t kGuard = 64;
#endif

// `groups` times: add m32 with an index, imul with an index, a side exit never taken (in
// every `exit_every`-th group; the others test ESP all the same), fld m64 / fmul m32 /
// fstp m64 with an index, MOVSD, and REP STOSB between a push and a pop of its count; then
// HLT. The side exits go to a second HLT past the first. Few side exits leave the room a
// block counts for its tail closest to what the tail takes.
Snippet longest_code(int groups, int exit_every) {
  Asm a;
  a.b({0xB9, 3, 0, 0, 0});                 // mov ecx, 3
  a.b({0xBA, 5, 0, 0, 0});                 // mov edx, 5
  a.b({0x8D, 0xB3}); a.d32(0x400);         // lea esi, [ebx + 0x400]
  a.b({0x8D, 0xBB}); a.d32(0xA00);         // lea edi, [ebx + 0xA00]
  a.b({0xFC});                             // cld
  std::vector<size_t> exits;
  for (int g = 0; g < groups; g++) {
    a.b({0x81, 0x84, 0x8B}); a.d32(kF64); a.d32(0x01020304u + uint32_t(g));  // add dword [ebx+ecx*4+..], imm32
    a.b({0x0F, 0xAF, 0x84, 0xD3}); a.d32(kI32);                                // imul eax, [ebx+edx*8+..]
    a.b({0xF7, 0xC4}); a.d32(3);                                               // test esp, 3
    if (g % exit_every == 0) {
      a.b({0x0F, 0x85}); exits.push_back(a.code.size()); a.d32(0);            // jnz far
    } else {
      a.b({0x0F, 0x1F, 0x44, 0x00, 0x00, 0x90});                              // six bytes of NOP
    }
    a.b({0xDD, 0x84, 0xCB}); a.d32(kF64 + 8 * uint32_t(g % 8));               // fld qword [ebx+ecx*8+..]
    a.b({0xD8, 0x8C, 0x93}); a.d32(kF32);                                      // fmul dword [ebx+edx*4+..]
    a.b({0xDD, 0x9C, 0xCB}); a.d32(kOut + 8 * uint32_t(g % 16));              // fstp qword [ebx+ecx*8+..]
    a.b({0xA5});                                                               // movsd
    a.b({0x51, 0xB9, 2, 0, 0, 0, 0xF3, 0xAA, 0x59});                           // push ecx; mov ecx, 2; rep stosb; pop ecx
  }
  a.end();
  const size_t far = a.code.size();
  a.end();
  for (size_t at : exits) {
    const uint32_t rel = uint32_t(int32_t(far) - int32_t(at + 4));
    memcpy(&a.code[at], &rel, 4);
  }
  Snippet s;
  std::mt19937 rng(5);
  fill_pool(s, rng);
  s.code = a.code;
  return s;
}

// Translates the snippet at each of `starts` into buffers of every size in `sizes`; the
// failures (at most a few reported).
int translate_everywhere(const Snippet& s, const std::vector<uint32_t>& starts, const std::vector<uint64_t>& sizes) {
  Jit jit;
  std::fill(jit.span, jit.span + X87_ORACLE_SPAN, 0);
  memcpy(&jit.span[kCodeOff], s.code.data(), s.code.size());
  memcpy(&jit.span[kDataOff], s.data.data(), X87_ORACLE_WINDOW);
  int failures = 0;
  for (uint32_t eip : starts) {
    uint32_t longest = 0;
    for (uint64_t capacity : sizes) {
      std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity + kGuard]);
      memset(buffer.get() + capacity, 0xA5, kGuard);
      X86pJitTranslation t{};
      char msg[256] = "";
      const int st = x86p_jit_translate(&jit.mem, eip, buffer.get(), capacity, &t, msg, sizeof msg);
      bool guard_kept = true;
      for (size_t k = 0; k < kGuard; k++) guard_kept &= buffer[capacity + k] == 0xA5;
      if (st != 0 || t.host_size > capacity || !guard_kept) {
        if (++failures <= 5)
          ADD_FAILURE() << "block at +" << eip - X87_ORACLE_CODE << " in " << capacity << " bytes: status " << st << " ("
                        << msg << "), " << t.host_size << " bytes of code"
                        << (guard_kept ? "" : ", written past the buffer");
        continue;
      }
      if (t.instruction_count > longest) longest = t.instruction_count;
    }
    // The largest buffers take the block to its instruction limit.
    EXPECT_GE(longest, kBlockMaxInsns) << "block at +" << eip - X87_ORACLE_CODE;
  }
  return failures;
}

TEST(JitBlockRoom, LongestCodeBlocksEndInsideEveryBufferSize) {
  // Block starts: the snippet's start, the first groups' starts and their FLD (after the
  // side exit). The code before the groups takes 23 bytes, a group 62, its FLD at 31.
  std::vector<uint32_t> starts = {X87_ORACLE_CODE};
  for (uint32_t g = 0; g < 4; g++)
    for (uint32_t at : {0u, 31u}) starts.push_back(X87_ORACLE_CODE + 23 + 62 * g + at);
  // Every few bytes over the sizes where blocks stop for room (so that each stops after
  // each of its instructions in turn), then larger ones up to past the longest block.
  std::vector<uint64_t> sizes;
  for (uint64_t n = kStorageMinCapacity; n < 12000; n += 7) sizes.push_back(n);
  for (uint64_t n = 12000; n < (160u << 10); n = n * 5 / 4) sizes.push_back(n);
  for (int exit_every : {1, 8})
    EXPECT_EQ(translate_everywhere(longest_code(24, exit_every), starts, sizes), 0) << "a side exit in every "
                                                                                   << exit_every << " group(s)";
}

// The same code run through engines whose blocks get the least region, regions between
// that and four times it, and plenty: the way each run ends and the state it leaves are
// the processor's.
TEST(JitBlockRoom, LongestCodeBlocksRunAsOnTheProcessor) {
  for (int groups : {6, 24}) {
    const Snippet s = longest_code(groups, groups == 6 ? 1 : 3);
    for (uint64_t code_bytes : {uint64_t(4096), uint64_t(64) << 10, uint64_t(4) << 20})
      for (bool full_view : {false, true}) {
        Jit jit(full_view, code_bytes);
        ASSERT_NE(jit.engine, nullptr) << jit.msg;
        for (bool census : {false, true})
          EXPECT_EQ(differ(jit, s, census, kStatusCompared), "")
              << groups << " groups, " << code_bytes << " bytes of code storage" << (full_view ? " (full view)" : "")
              << (census ? " (census)" : "");
      }
  }
}

}  // namespace
