// Byte and word register forms of the x64 emitter: each checked against its encoding.
#include <gtest/gtest.h>

#include <vector>

#include "cpu/jit/emit.h"

namespace {

// Checks the bytes that the 8-bit and 16-bit register forms write against expected encodings kept
// in a table. A row holds a captureless lambda that makes one emitter call on a fresh 16-byte
// buffer, and the bytes up to the buffer's length must equal the row's vector. A separate test
// gives the emitter less room than its instruction needs.
struct NarrowCase {
  const char* text;
  void (*emit)(X86pEmitBuffer*);
  std::vector<uint8_t> bytes;
};

TEST(EmitNarrow, Encodings) {
  // The bare 40 prefix decides which byte is named: with it code 5 is bpl and 6 is sil, without it
  // they are ch and dh. The table expects it on the al forms of sub and and as well.
  const NarrowCase cases[] = {
      {"mov r12b, al", [](X86pEmitBuffer* b) { x86p_emit_mov_r8_r8(b, kR12, kRax); }, {0x41, 0x88, 0xC4}},
      {"mov al, sil", [](X86pEmitBuffer* b) { x86p_emit_mov_r8_r8(b, kRax, kRsi); }, {0x40, 0x88, 0xF0}},
      {"mov bpl, dl", [](X86pEmitBuffer* b) { x86p_emit_mov_r8_r8(b, kRbp, kRdx); }, {0x40, 0x88, 0xD5}},
      {"mov r13w, ax", [](X86pEmitBuffer* b) { x86p_emit_mov_r16_r16(b, kR13, kRax); }, {0x66, 0x41, 0x89, 0xC5}},
      {"movzx esi, r12b", [](X86pEmitBuffer* b) { x86p_emit_movzx_r32_r8(b, kRsi, kR12); }, {0x41, 0x0F, 0xB6, 0xF4}},
      {"movzx eax, bpl", [](X86pEmitBuffer* b) { x86p_emit_movzx_r32_r8(b, kRax, kRbp); }, {0x40, 0x0F, 0xB6, 0xC5}},
      {"movzx eax, bp", [](X86pEmitBuffer* b) { x86p_emit_movzx_r32_r16(b, kRax, kRbp); }, {0x0F, 0xB7, 0xC5}},
      {"movzx edx, r13w", [](X86pEmitBuffer* b) { x86p_emit_movzx_r32_r16(b, kRdx, kR13); }, {0x41, 0x0F, 0xB7, 0xD5}},
      {"sub al, 0x69", [](X86pEmitBuffer* b) { x86p_emit_alu_r8_imm8(b, kX64Sub, kRax, 0x69); }, {0x40, 0x80, 0xE8, 0x69}},
      {"and al, dl", [](X86pEmitBuffer* b) { x86p_emit_alu_r8_r8(b, kX64And, kRax, kRdx); }, {0x40, 0x20, 0xD0}},
      {"cmp ax, 0x1234", [](X86pEmitBuffer* b) { x86p_emit_alu_r16_imm16(b, kX64Cmp, kRax, 0x1234); },
       {0x66, 0x81, 0xF8, 0x34, 0x12}},
      {"add ax, dx", [](X86pEmitBuffer* b) { x86p_emit_alu_r16_r16(b, kX64Add, kRax, kRdx); }, {0x66, 0x01, 0xD0}},
  };
  for (const NarrowCase& nc : cases) {
    SCOPED_TRACE(nc.text);
    uint8_t buf[16];
    X86pEmitBuffer b;
    x86p_emit_init(&b, buf, sizeof buf);
    nc.emit(&b);
    ASSERT_TRUE(x86p_emit_ok(&b));
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + b.length), nc.bytes);
  }
}

// A byte form that does not fit sets the sticky overflow and writes nothing past the end.
TEST(EmitNarrow, RoomIsChecked) {
  uint8_t buf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  X86pEmitBuffer b;
  // One byte less than exists: sub al, 1 takes four (40 80 E8 01), so its immediate would land on
  // the guard byte buf[3].
  x86p_emit_init(&b, buf, 3);
  x86p_emit_alu_r8_imm8(&b, kX64Sub, kRax, 1);
  EXPECT_FALSE(x86p_emit_ok(&b));
  EXPECT_EQ(buf[3], 0xAA);
}

}  // namespace
