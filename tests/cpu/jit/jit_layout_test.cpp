// Host code layout of translated loops: where the branch back of a loop lands.
#include <gtest/gtest.h>

#include <Zydis/Zydis.h>

#include <vector>

#include "cpu/jit/jit_conventions.h"
#include "cpu/jit/jit_harness.h"

namespace {

struct Translation {
  uint32_t eip;
  std::vector<uint8_t> bytes;
  uint64_t host;
};

struct Decoded {
  uint64_t at, length;
  ZydisMnemonic mnemonic;
  int64_t rel;  // a relative branch's displacement (0: none)
  bool counts_r9;  // sub r9, 1
};

std::vector<Decoded> decode(const Translation& t) {
  ZydisDecoder dec;
  ZydisDecoderInit(&dec, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  std::vector<Decoded> out;
  for (uint64_t at = 0; at < t.bytes.size();) {
    ZydisDecodedInstruction in;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&dec, t.bytes.data() + at, t.bytes.size() - at, &in, ops))) break;
    bool rel = (in.meta.category == ZYDIS_CATEGORY_COND_BR || in.meta.category == ZYDIS_CATEGORY_UNCOND_BR) &&
               ops[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE;
    bool counts = in.mnemonic == ZYDIS_MNEMONIC_SUB && ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                  ops[0].reg.value == ZYDIS_REGISTER_R9 && ops[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE &&
                  ops[1].imm.value.u == 1;
    out.push_back({t.host + at, in.length, in.mnemonic, rel ? ops[0].imm.value.s : 0, counts});
    at += in.length;
  }
  return out;
}

// Host addresses the loop branches back to: a `jnz` right after `sub r9, 1` (the transfer
// count of a loop in place or of an inner loop) whose target lies before it.
std::vector<uint64_t> loop_heads(const std::vector<Decoded>& code) {
  std::vector<uint64_t> heads;
  for (size_t i = 1; i < code.size(); i++)
    if (code[i - 1].counts_r9 && code[i].mnemonic == ZYDIS_MNEMONIC_JNZ && code[i].rel < 0)
      heads.push_back(code[i].at + code[i].length + uint64_t(code[i].rel));
  return heads;
}

// The NOP bytes the way in runs through right before `head` (those a jump skips not counted).
uint64_t nops_run_into(const std::vector<Decoded>& code, uint64_t head) {
  size_t i = 0;
  while (i < code.size() && code[i].at < head) i++;
  uint64_t bytes = 0;
  while (i > 0 && code[i - 1].mnemonic == ZYDIS_MNEMONIC_NOP) bytes += code[--i].length;
  if (i > 0 && code[i - 1].mnemonic == ZYDIS_MNEMONIC_JMP &&
      code[i - 1].at + code[i - 1].length + uint64_t(code[i - 1].rel) == head)
    return 0;
  return bytes;
}

}  // namespace

// Blocks that loop in place at their start and again at an inner loop head, with a growing
// run of NOPs before the inner head and one block after another in the code storage: every
// branch back lands on the start of a line, whatever the block's own host address, and the
// way in runs through two NOPs at most (longer padding is jumped over).
TEST(JitLayout, LoopHeadsStartALine) {
  JitGuest g;
  constexpr uint32_t kBlocks = 24, kStride = 0x100;
  for (uint32_t k = 0; k < kBlocks; k++) {
    uint32_t a = JitGuest::kCode + k * kStride;
    std::vector<uint8_t> code = {0x83, 0xE9, 1, 0x75, 0xFB, 0xB9, 3, 0, 0, 0};  // A: sub ecx, 1; jnz A; mov ecx, 3
    code.insert(code.end(), k, 0x90);
    // L: add eax, 1; sub ecx, 1; jnz L; mov ecx, 2; jmp to the next block (the last: hlt)
    for (uint8_t b : {0x83, 0xC0, 1, 0x83, 0xE9, 1, 0x75, 0xF8, 0xB9, 2, 0, 0, 0}) code.push_back(b);
    uint32_t next = a + kStride, after = a + uint32_t(code.size()) + 5;
    code.push_back(0xE9);
    for (int i = 0; i < 4; i++) code.push_back(uint8_t((next - after) >> (8 * i)));
    g.put(a, code);
  }
  g.put(JitGuest::kCode + kBlocks * kStride, {0xF4});
  std::vector<Translation> made;
  x86p_jit_engine_set_translate_watch(
      g.engine,
      [](void* user, uint32_t eip, const void* host, uint64_t size) {
        auto* out = static_cast<std::vector<Translation>*>(user);
        const uint8_t* p = static_cast<const uint8_t*>(host);
        out->push_back({eip, std::vector<uint8_t>(p, p + size), reinterpret_cast<uint64_t>(host)});
      },
      &made);
  g.cpu.ecx = 2;
  g.run();
  EXPECT_EQ(g.cpu.eip, JitGuest::kCode + kBlocks * kStride) << g.msg;
  EXPECT_EQ(g.cpu.eax, 3 * kBlocks);
  uint32_t blocks = 0, starts_off_line = 0;
  for (const Translation& t : made) {
    if ((t.eip - JitGuest::kCode) % kStride != 0) continue;
    blocks++;
    if (t.host % kLoopHeadAlign) starts_off_line++;
    std::vector<Decoded> code = decode(t);
    std::vector<uint64_t> heads = loop_heads(code);
    EXPECT_EQ(heads.size(), 2u) << std::hex << "block " << t.eip;
    for (uint64_t h : heads) {
      EXPECT_EQ(h % kLoopHeadAlign, 0u) << std::hex << "block " << t.eip << " head " << h;
      EXPECT_LE(nops_run_into(code, h), 2u * 9) << std::hex << "block " << t.eip << " head " << h;
    }
  }
  EXPECT_EQ(blocks, kBlocks);
  EXPECT_GT(starts_off_line, 0u) << "every block started on a line: the layout was not tried";
}

namespace {

// Whether `in` is mov r32, [rbx + disp]: a load of a cache register from the CPU record.
bool loads_from_record(const ZydisDecodedInstruction& in, const ZydisDecodedOperand* ops) {
  return in.mnemonic == ZYDIS_MNEMONIC_MOV && ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
         ops[1].type == ZYDIS_OPERAND_TYPE_MEMORY && ops[1].mem.base == ZYDIS_REGISTER_RBX &&
         ops[1].mem.index == ZYDIS_REGISTER_NONE;
}

}  // namespace

// The entry a linked direct exit takes (past the loads of the plan's registers) runs into
// the block's code with no jump and no NOP on the way, whatever the padding before the
// block's head: a block run once (no loads there) and blocks looping in place whose cache
// registers past the plan's are loaded at the head (one, two), each translated at every
// offset from a 64-byte line.
TEST(JitLayout, LinkedEntriesRunNoPadding) {
  struct Shape {
    const char* what;
    std::vector<uint8_t> code;
  };
  const Shape kShapes[] = {
      // lea eax, [ebx-1]; sub ebx, 2; add ebx, [esp]; hlt
      {"run once", {0x8D, 0x43, 0xFF, 0x83, 0xEB, 0x02, 0x03, 0x1C, 0x24, 0xF4}},
      // L: add eax, ebx; add ecx, edx; add ebx, ecx; dec edx; jnz L; hlt
      {"a loop, one register past the plan", {0x01, 0xD8, 0x01, 0xD1, 0x01, 0xCB, 0x4A, 0x75, 0xF7, 0xF4}},
      // L: add eax, ebx; add ecx, edx; add esi, eax; add ebx, esi; dec edx; jnz L; hlt
      {"a loop, two registers past the plan",
       {0x01, 0xD8, 0x01, 0xD1, 0x01, 0xC6, 0x01, 0xF3, 0x4A, 0x75, 0xF5, 0xF4}},
  };
  JitGuest g;
  std::vector<uint8_t> buf((64 << 10) + 128);
  const uint64_t line = reinterpret_cast<uintptr_t>(buf.data()) % kLoopHeadAlign;
  ZydisDecoder dec;
  ZydisDecoderInit(&dec, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  for (const Shape& s : kShapes) {
    g.put(JitGuest::kCode, s.code);
    uint32_t loads_seen = 0;
    for (uint64_t off = 0; off < kLoopHeadAlign; off++) {
      uint8_t* at = buf.data() + (kLoopHeadAlign - line) + off;
      X86pJitTranslation t;
      char m[256];
      X86pJitLeafContext lc{};
      ASSERT_EQ(x86p_jit_translate_bounded(&g.mem, JitGuest::kCode, at, 64 << 10, &lc, &t, m, sizeof m), 0)
          << s.what << ": " << m;
      ASSERT_NE(t.loaded_entry_offset, 0u) << s.what;
      uint64_t pc = t.loaded_entry_offset;
      for (;;) {
        ZydisDecodedInstruction in;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
        ASSERT_TRUE(ZYAN_SUCCESS(ZydisDecoderDecodeFull(&dec, at + pc, t.host_size - pc, &in, ops))) << s.what;
        if (!loads_from_record(in, ops)) {
          EXPECT_NE(in.mnemonic, ZYDIS_MNEMONIC_JMP) << s.what << ", offset " << off;
          EXPECT_NE(in.mnemonic, ZYDIS_MNEMONIC_NOP) << s.what << ", offset " << off;
          break;
        }
        loads_seen++;
        pc += in.length;
      }
    }
    EXPECT_EQ(loads_seen > 0, s.what[0] == 'a') << s.what << ": the loads past the plan's were not met";
  }
}
