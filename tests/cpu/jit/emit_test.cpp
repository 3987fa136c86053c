// Encodings of the x64 emitter, its overflow flag and its jump-site bookkeeping.
#include "cpu/jit/emit.h"

#include <Zydis/Zydis.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Runs emitter calls on small buffers and checks the bytes left behind, either against literal
// encodings or by reading them back with the Zydis decoder. This helper serves the tests that need
// only the output: it gives the callback a fresh buffer and returns the bytes up to the final
// length, without looking at the overflow flag, so a failed emission shows up as a short or empty
// vector. Tests of the flag, of jump sites and of the epoch keep their own X86pEmitBuffer, because
// that state is lost here. Calling init again clears a failure and starts over at length 0.
std::vector<uint8_t> emit(const std::function<void(X86pEmitBuffer*)>& f, uint64_t cap = 64) {
  std::vector<uint8_t> buf(cap, 0xCC);
  X86pEmitBuffer b;
  x86p_emit_init(&b, buf.data(), cap);
  f(&b);
  buf.resize(b.length);
  return buf;
}

struct Case {
  const char* name;
  std::function<void(X86pEmitBuffer*)> f;
  std::vector<uint8_t> bytes;
};

TEST(Emit, Encodings) {
  // Many rows sit on an encoding edge. A base of rbp or r13 needs a displacement byte even for 0
  // (8B 45 00), and rsp or r12 needs a SIB byte (24 in 89 4C 24 08). An immediate shrinks to one
  // byte only if sign extension restores it: 127 and -128 do (83 F8 7F, 83 F8 80), while 128 would
  // come back as 0xFFFFFF80 and so takes the 81 form with four bytes.
  const Case cases[] = {
      {"load32 eax,[rbp]", [](X86pEmitBuffer* b) { x86p_emit_load32(b, kRax, kRbp, 0); }, {0x8B, 0x45, 0x00}},
      {"load32 eax,[r13]", [](X86pEmitBuffer* b) { x86p_emit_load32(b, kRax, kR13, 0); }, {0x41, 0x8B, 0x45, 0x00}},
      {"store32 [rsp+8],ecx", [](X86pEmitBuffer* b) { x86p_emit_store32(b, kRsp, 8, kRcx); }, {0x89, 0x4C, 0x24, 0x08}},
      {"store32 [r12+8],ecx", [](X86pEmitBuffer* b) { x86p_emit_store32(b, kR12, 8, kRcx); }, {0x41, 0x89, 0x4C, 0x24, 0x08}},
      {"mov eax,ecx", [](X86pEmitBuffer* b) { x86p_emit_mov_r32_r32(b, kRax, kRcx); }, {0x89, 0xC8}},
      {"add [rbx+8],r13d", [](X86pEmitBuffer* b) { x86p_emit_alu_m32_r32(b, kX64Add, kRbx, 8, kR13); },
       {0x44, 0x01, 0x6B, 0x08}},
      {"sub [rbx+8],5", [](X86pEmitBuffer* b) { x86p_emit_alu_m32_imm32(b, kX64Sub, kRbx, 8, 5); },
       {0x83, 0x6B, 0x08, 0x05}},
      {"xor [rbx+0x1c],0x12345678",
       [](X86pEmitBuffer* b) { x86p_emit_alu_m32_imm32(b, kX64Xor, kRbx, 0x1C, 0x12345678); },
       {0x81, 0x73, 0x1C, 0x78, 0x56, 0x34, 0x12}},
      {"mov r12d,eax", [](X86pEmitBuffer* b) { x86p_emit_mov_r32_r32(b, kR12, kRax); }, {0x41, 0x89, 0xC4}},
      {"cmp eax,127", [](X86pEmitBuffer* b) { x86p_emit_alu_r32_imm32(b, kX64Cmp, kRax, 127); }, {0x83, 0xF8, 0x7F}},
      {"cmp eax,128", [](X86pEmitBuffer* b) { x86p_emit_alu_r32_imm32(b, kX64Cmp, kRax, 128); },
       {0x81, 0xF8, 0x80, 0x00, 0x00, 0x00}},
      {"cmp eax,-128", [](X86pEmitBuffer* b) { x86p_emit_alu_r32_imm32(b, kX64Cmp, kRax, uint32_t(-128)); },
       {0x83, 0xF8, 0x80}},
      {"mov rax,imm64 small", [](X86pEmitBuffer* b) { x86p_emit_mov_r64_imm64(b, kRax, 1); },
       {0x48, 0xB8, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"mov r11,imm64", [](X86pEmitBuffer* b) { x86p_emit_mov_r64_imm64(b, kR11, 0x1122334455667788ull); },
       {0x49, 0xBB, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {"mov rbx,rdi", [](X86pEmitBuffer* b) { x86p_emit_mov_r64_r64(b, kRbx, kRdi); }, {0x48, 0x89, 0xFB}},
      {"lea r11,[rax+0x1000]", [](X86pEmitBuffer* b) { x86p_emit_lea64(b, kR11, kRax, 0x1000); },
       {0x4C, 0x8D, 0x98, 0x00, 0x10, 0x00, 0x00}},
      {"store8 [r11],cl", [](X86pEmitBuffer* b) { x86p_emit_store8_reg(b, kR11, 0, kRcx); }, {0x41, 0x88, 0x0B}},
      {"store8 [rbx+4],bpl", [](X86pEmitBuffer* b) { x86p_emit_store8_low(b, kRbx, 4, kRbp); },
       {0x40, 0x88, 0x6B, 0x04}},
      {"store8 [r14+rax],r8b",
       [](X86pEmitBuffer* b) {
         // The index is set on the buffer first and the store that follows picks it up. In 45 88
         // 04 06 the REX bits extend r8 and r14, and SIB 06 is index rax with base r14.
         x86p_emit_set_index(b, kRax);
         x86p_emit_store8_low(b, kR14, 0, kR8);
       },
       {0x45, 0x88, 0x04, 0x06}},
      {"store8 [r14+r12+8],r13b",
       [](X86pEmitBuffer* b) {
         // The low three bits of r12 are 100, which in a SIB index field mean "no index" unless
         // REX.X is set. Hence 47 (R, X and B) where the rax row has 45.
         x86p_emit_set_index(b, kR12);
         x86p_emit_store8_low(b, kR14, 8, kR13);
       },
       {0x47, 0x88, 0x6C, 0x26, 0x08}},
      {"load8 bpl,[rbx+4]", [](X86pEmitBuffer* b) { x86p_emit_load8_low(b, kRbp, kRbx, 4); }, {0x40, 0x8A, 0x6B, 0x04}},
      {"load8 r13b,[r14+r12+0x18]",
       [](X86pEmitBuffer* b) {
         x86p_emit_set_index(b, kR12);
         x86p_emit_load8_low(b, kR13, kR14, 0x18);
       },
       {0x47, 0x8A, 0x6C, 0x26, 0x18}},
      {"load16 r10w,[r14+rax]",
       [](X86pEmitBuffer* b) {
         // The 66 operand-size prefix has to come before REX, since a REX byte counts only
         // directly ahead of the opcode.
         x86p_emit_set_index(b, kRax);
         x86p_emit_load16_low(b, kR10, kR14, 0);
       },
       {0x66, 0x45, 0x8B, 0x14, 0x06}},
      {"store16 [r11],ax", [](X86pEmitBuffer* b) { x86p_emit_store16_reg(b, kR11, 0, kRax); }, {0x66, 0x41, 0x89, 0x03}},
      {"store16 imm", [](X86pEmitBuffer* b) { x86p_emit_store16_imm(b, kRbx, 0x30, 0x0102); },
       {0x66, 0xC7, 0x43, 0x30, 0x02, 0x01}},
      {"movzx eax,byte[r11]", [](X86pEmitBuffer* b) { x86p_emit_load8_zx(b, kRax, kR11, 0); }, {0x41, 0x0F, 0xB6, 0x03}},
      {"movzx r9d,word[rbx+1]", [](X86pEmitBuffer* b) { x86p_emit_load16_zx(b, kR9, kRbx, 1); },
       {0x44, 0x0F, 0xB7, 0x4B, 0x01}},
      {"imul rax,rdx", [](X86pEmitBuffer* b) { x86p_emit_imul_r64_r64(b, kRax, kRdx); }, {0x48, 0x0F, 0xAF, 0xC2}},
      {"imul eax,edx", [](X86pEmitBuffer* b) { x86p_emit_imul_r32_r32(b, kRax, kRdx); }, {0x0F, 0xAF, 0xC2}},
      {"cmp dword [rcx+8],0x8049a20", [](X86pEmitBuffer* b) { x86p_emit_alu_m32_imm32(b, kX64Cmp, kRcx, 8, 0x8049a20); },
       {0x81, 0x79, 0x08, 0x20, 0x9A, 0x04, 0x08}},
      {"movsx edx,byte [r11]", [](X86pEmitBuffer* b) { x86p_emit_load8_sx(b, kRdx, kR11, 0); }, {0x41, 0x0F, 0xBE, 0x13}},
      {"movsx eax,word [rbx+8]", [](X86pEmitBuffer* b) { x86p_emit_load16_sx(b, kRax, kRbx, 8); }, {0x0F, 0xBF, 0x43, 0x08}},
      {"mov eax,[r14+rax]",
       [](X86pEmitBuffer* b) {
         x86p_emit_set_index(b, kRax);
         x86p_emit_load32(b, kRax, kR14, 0);
         // An index of -1 returns the buffer to plain operands. Rows that leave it out lose
         // nothing, as their buffer is dropped after the row.
         x86p_emit_set_index(b, -1);
       },
       {0x41, 0x8B, 0x04, 0x06}},
      {"mov [r14+rax],r13d",
       [](X86pEmitBuffer* b) {
         x86p_emit_set_index(b, kRax);
         x86p_emit_store32(b, kR14, 0, kR13);
         x86p_emit_set_index(b, -1);
       },
       {0x45, 0x89, 0x2C, 0x06}},
      {"mov eax,[r14+r10+0x18]",
       [](X86pEmitBuffer* b) {
         x86p_emit_set_index(b, kR10);
         x86p_emit_load32(b, kRax, kR14, 0x18);
         x86p_emit_set_index(b, -1);
       },
       {0x43, 0x8B, 0x44, 0x16, 0x18}},
      {"mov [r13+rax+0x200],edx",
       [](X86pEmitBuffer* b) {
         // 0x200 is outside the signed byte range, so ModRM 94 selects a four-byte displacement,
         // stored low byte first.
         x86p_emit_set_index(b, kRax);
         x86p_emit_store32(b, kR13, 0x200, kRdx);
         x86p_emit_set_index(b, -1);
       },
       {0x41, 0x89, 0x94, 0x05, 0x00, 0x02, 0x00, 0x00}},
      {"movzx ecx,byte [r13+r9]",
       [](X86pEmitBuffer* b) {
         // With r13 as the SIB base and no displacement the encoding would mean "no base", so a
         // zero byte is still expected at the end.
         x86p_emit_set_index(b, kR9);
         x86p_emit_load8_zx(b, kRcx, kR13, 0);
         x86p_emit_set_index(b, -1);
       },
       {0x43, 0x0F, 0xB6, 0x4C, 0x0D, 0x00}},
      {"imul r12d,r9d", [](X86pEmitBuffer* b) { x86p_emit_imul_r32_r32(b, kR12, kR9); }, {0x45, 0x0F, 0xAF, 0xE1}},
      {"test eax,0x10", [](X86pEmitBuffer* b) { x86p_emit_test_r32_imm32(b, kRax, 0x10); },
       {0xF7, 0xC0, 0x10, 0, 0, 0}},
      {"setne al", [](X86pEmitBuffer* b) { x86p_emit_setcc_r8(b, kCcNE, kRax); }, {0x0F, 0x95, 0xC0}},
      {"setne r13b", [](X86pEmitBuffer* b) { x86p_emit_setcc_r8_rex(b, kCcNE, kR13); }, {0x41, 0x0F, 0x95, 0xC5}},
      {"sete bpl", [](X86pEmitBuffer* b) { x86p_emit_setcc_r8_rex(b, kCcE, kRbp); }, {0x40, 0x0F, 0x94, 0xC5}},
      {"test r12b,bpl", [](X86pEmitBuffer* b) { x86p_emit_test_r8_r8(b, kR12, kRbp); }, {0x41, 0x84, 0xEC}},
      {"test r13w,r10w", [](X86pEmitBuffer* b) { x86p_emit_test_r16_r16(b, kR13, kR10); }, {0x66, 0x45, 0x85, 0xD5}},
      {"test bpl,0x80", [](X86pEmitBuffer* b) { x86p_emit_test_r8_imm8(b, kRbp, 0x80); }, {0x40, 0xF6, 0xC5, 0x80}},
      {"test r8w,0x1234", [](X86pEmitBuffer* b) { x86p_emit_test_r16_imm16(b, kR8, 0x1234); },
       {0x66, 0x41, 0xF7, 0xC0, 0x34, 0x12}},
      {"shl r13d,3", [](X86pEmitBuffer* b) { x86p_emit_shift_r32_imm8(b, kShShl, kR13, 3); }, {0x41, 0xC1, 0xE5, 0x03}},
      {"sar eax,cl", [](X86pEmitBuffer* b) { x86p_emit_shift_r32_cl(b, kShSar, kRax); }, {0xD3, 0xF8}},
      {"push r14", [](X86pEmitBuffer* b) { x86p_emit_push_r64(b, kR14); }, {0x41, 0x56}},
      {"pop rbp", [](X86pEmitBuffer* b) { x86p_emit_pop_r64(b, kRbp); }, {0x5D}},
      {"call r11", [](X86pEmitBuffer* b) { x86p_emit_call_r64(b, kR11); }, {0x41, 0xFF, 0xD3}},
      {"jmp [rcx+0x40]", [](X86pEmitBuffer* b) { x86p_emit_jmp_m64(b, kRcx, 0x40); }, {0xFF, 0x61, 0x40}},
      {"cmp rax,[rcx+0x200]", [](X86pEmitBuffer* b) { x86p_emit_alu_r64_mem(b, kX64Cmp, kRax, kRcx, 0x200); },
       {0x48, 0x3B, 0x81, 0x00, 0x02, 0x00, 0x00}},
      {"sub rsp,24", [](X86pEmitBuffer* b) { x86p_emit_alu_r64_imm8(b, kX64Sub, kRsp, 24); }, {0x48, 0x83, 0xEC, 0x18}},
      {"movups xmm1,[rbx+0x80]", [](X86pEmitBuffer* b) { x86p_emit_movups_load(b, 1, kRbx, 0x80); },
       {0x0F, 0x10, 0x8B, 0x80, 0x00, 0x00, 0x00}},
      {"movss xmm0,xmm1", [](X86pEmitBuffer* b) { x86p_emit_movss_rr(b, 0, 1); }, {0xF3, 0x0F, 0x10, 0xC1}},
      {"shufps xmm0,xmm1,0x1b", [](X86pEmitBuffer* b) { x86p_emit_shufps(b, 0, 1, 0x1B); }, {0x0F, 0xC6, 0xC1, 0x1B}},
      {"fld qword [r11]", [](X86pEmitBuffer* b) { x86p_emit_x87_m(b, 0xDD, 0, kR11, 0); }, {0x41, 0xDD, 0x03}},
      {"fisttp dword [r14+r12]",
       [](X86pEmitBuffer* b) {
         x86p_emit_set_index(b, kR12);
         // The opcode byte and the ModRM reg field are passed as numbers: DB with field 1 is
         // fisttp on a dword, and the field shows up as the 001 in ModRM 0C.
         x86p_emit_x87_m(b, 0xDB, 1, kR14, 0);
         x86p_emit_set_index(b, -1);
       },
       {0x43, 0xDB, 0x0C, 0x26}},
      {"cmovl eax,edx", [](X86pEmitBuffer* b) { x86p_emit_cmovcc_r32_r32(b, kCcL, kRax, kRdx); }, {0x0F, 0x4C, 0xC2}},
      {"or word [rbx+2],0x300", [](X86pEmitBuffer* b) { x86p_emit_or_m16_imm16(b, kRbx, 2, 0x300); },
       {0x66, 0x81, 0x4B, 0x02, 0x00, 0x03}},
      {"cmp byte [rbx+0x2c],0", [](X86pEmitBuffer* b) { x86p_emit_cmp_mem_zero(b, 1, kRbx, 0x2C); },
       {0x80, 0x7B, 0x2C, 0x00}},
      {"cmp word [rbx+0x2c],0", [](X86pEmitBuffer* b) { x86p_emit_cmp_mem_zero(b, 2, kRbx, 0x2C); },
       {0x66, 0x83, 0x7B, 0x2C, 0x00}},
      {"cmp dword [r12+0x2c],0", [](X86pEmitBuffer* b) { x86p_emit_cmp_mem_zero(b, 4, kR12, 0x2C); },
       {0x41, 0x83, 0x7C, 0x24, 0x2C, 0x00}},
      {"lea eax,[r12+rdi*4+8]", [](X86pEmitBuffer* b) { x86p_emit_lea32_sib(b, kRax, kR12, kRdi, 2, 8); },
       {0x41, 0x8D, 0x44, 0xBC, 0x08}},
      {"lea eax,[rdi*8+0x1000]", [](X86pEmitBuffer* b) { x86p_emit_lea32_sib(b, kRax, -1, kRdi, 3, 0x1000); },
       {0x8D, 0x04, 0xFD, 0x00, 0x10, 0x00, 0x00}},
      {"lea eax,[rbp+r13]", [](X86pEmitBuffer* b) { x86p_emit_lea32_sib(b, kRax, kRbp, kR13, 0, 0); },
       {0x42, 0x8D, 0x44, 0x2D, 0x00}},
      {"lea eax,[r13-200]", [](X86pEmitBuffer* b) { x86p_emit_lea32_sib(b, kRax, kR13, -1, 0, -200); },
       {0x41, 0x8D, 0x84, 0x25, 0x38, 0xFF, 0xFF, 0xFF}},
  };
  // EXPECT rather than ASSERT, so one run reports every row that differs, by its name.
  for (const Case& c : cases) EXPECT_EQ(emit(c.f), c.bytes) << c.name;
}

TEST(Emit, ByteRegisterFormsRefuseHighRegisters) {
  X86pEmitBuffer b;
  uint8_t buf[16];
  x86p_emit_init(&b, buf, sizeof buf);
  // Without a REX prefix code 4 names ah, not the low byte of rsp, so this form must refuse it
  // instead of writing a different register. The setcc_r8_rex form in the table above is the one
  // that reaches bpl and r13b.
  x86p_emit_setcc_r8(&b, kCcE, 4);
  EXPECT_EQ(b.length, 0u);
  EXPECT_EQ(x86p_emit_ok(&b), 0);
  // The failure flag is sticky, so a new init is needed before the next refusal can be told apart
  // from this one.
  x86p_emit_init(&b, buf, sizeof buf);
  // Code 6 is refused in the same way; store8_low is the form that takes such registers.
  x86p_emit_store8_reg(&b, kR11, 0, kRsi);
  EXPECT_EQ(x86p_emit_ok(&b), 0);
  x86p_emit_ret(&b);
  EXPECT_EQ(b.length, 0u) << "nothing is written once the flag is set";
}

TEST(Emit, OverflowKeepsPrefix) {
  uint8_t buf[3] = {0, 0, 0};
  X86pEmitBuffer b;
  x86p_emit_init(&b, buf, 3);
  // The instruction is six bytes long, C7 03 and a four-byte immediate, so it runs out of room
  // after the first immediate byte. The length must stop at the capacity and not count the bytes
  // that were dropped.
  x86p_emit_store32_imm(&b, kRbx, 0, 7);
  EXPECT_EQ(b.length, 3u);
  EXPECT_EQ(x86p_emit_ok(&b), 0);
  // Null storage fails at init, whatever capacity is claimed, so a caller whose allocation failed
  // can go on emitting and test the flag once at the end.
  x86p_emit_init(&b, nullptr, 100);
  EXPECT_EQ(x86p_emit_ok(&b), 0);
  // Nothing can be asserted on a null buffer object; the check is that the call returns.
  x86p_emit_init(nullptr, buf, 3);  // ignored
}

TEST(Emit, JumpSites) {
  std::vector<uint8_t> buf(64, 0);
  X86pEmitBuffer b;
  x86p_emit_init(&b, buf.data(), buf.size());
  // Ten filler bytes put the jcc at 10: opcode 0F 84 at 10 and 11, displacement at 12 to 15, end
  // at 16. A mix-up of position and displacement would show.
  for (int i = 0; i < 10; i++) x86p_emit_byte(&b, 0x90);
  X86pJumpSite s = x86p_emit_jcc_rel32(&b, kCcE);
  EXPECT_EQ(s.disp_pos, 12u);
  EXPECT_EQ(s.end_pos, 16u);
  X86pJumpSite back = x86p_emit_jmp_rel32(&b);  // 16..21
  // Two sites are open here. The function returns 1 only once every emitted site has been bound.
  EXPECT_EQ(x86p_emit_sites_bound(&b), 0);
  while (b.length < 40) x86p_emit_byte(&b, 0x90);
  // Binds to the current position, 40. Displacements count from the end of the jump: 40 - 16 = 24
  // = 0x18.
  x86p_emit_bind(&b, s);
  EXPECT_EQ(buf[12], 0x18);
  EXPECT_EQ(buf[13], 0x00);
  EXPECT_EQ(x86p_emit_sites_bound(&b), 0);
  x86p_emit_bind_to(&b, back, 0);
  EXPECT_EQ(buf[17], 0xEB);  // 0 - 21 = -21
  EXPECT_EQ(buf[20], 0xFF);
  EXPECT_EQ(x86p_emit_sites_bound(&b), 1);
  // Each of the two binds moved the epoch on by one.
  EXPECT_EQ(x86p_emit_epoch(&b), 2u);
}

// A jump back takes two bytes while a rel8 reaches its target (down to -128 from its end),
// else six; either way it counts as one bound site (one epoch step, as a bound rel32 jump).
TEST(Emit, JumpBackFormByDistance) {
  struct Row {
    uint64_t pad;  // bytes between the target (0) and the jump
    std::vector<uint8_t> jump;
  };
  // The reach is measured from the end of the jump. With 126 bytes of padding the short form ends
  // at 128 and -128 still fits. With 127 it would end at 129, so the long form is used, which ends
  // at 133 and stores -133 (7B FF FF FF).
  const Row rows[] = {
      {0, {0x75, 0xFE}},
      {126, {0x75, 0x80}},                          // 0 - 128
      {127, {0x0F, 0x85, 0x7B, 0xFF, 0xFF, 0xFF}},  // 0 - 133: out of rel8 reach
      {200, {0x0F, 0x85, 0x32, 0xFF, 0xFF, 0xFF}},
  };
  for (const Row& r : rows) {
    std::vector<uint8_t> buf(256, 0xCC);
    X86pEmitBuffer b;
    x86p_emit_init(&b, buf.data(), buf.size());
    for (uint64_t i = 0; i < r.pad; i++) x86p_emit_byte(&b, 0x90);
    // Read after the padding, so that the difference checked below comes from the jump alone.
    uint32_t epoch = x86p_emit_epoch(&b);
    // The target is already known, so this call emits and binds at once and hands back no site.
    x86p_emit_jcc_back(&b, kCcNE, 0);
    // Comparing from the jump's start up to the length also pins its size, so a needlessly long
    // form fails.
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + r.pad, buf.begin() + b.length), r.jump) << "pad " << r.pad;
    EXPECT_EQ(x86p_emit_sites_bound(&b), 1) << "pad " << r.pad;
    EXPECT_EQ(x86p_emit_epoch(&b), epoch + 1) << "pad " << r.pad;
  }
}

TEST(Emit, BindToEarlierPositionAndAfterOverflow) {
  std::vector<uint8_t> buf(16, 0);
  X86pEmitBuffer b;
  x86p_emit_init(&b, buf.data(), buf.size());
  for (int i = 0; i < 11; i++) x86p_emit_byte(&b, 0x90);
  // Five bytes from 11 fill the 16-byte buffer exactly, which must still count as fitting. Bound
  // to 0, the displacement is 0 - 16 = -16 (F0 FF FF FF).
  X86pJumpSite s = x86p_emit_jmp_rel32(&b);  // E9 at 11, disp 12..16
  x86p_emit_bind_to(&b, s, 0);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 12, buf.end()), (std::vector<uint8_t>{0xF0, 0xFF, 0xFF, 0xFF}));
  X86pJumpSite t = x86p_emit_jmp_rel32(&b);  // does not fit
  EXPECT_EQ(x86p_emit_ok(&b), 0);
  // The returned site belongs to a jump that was not fully written. Binding it must be harmless,
  // so that generating code need not test the flag between emitting a jump and binding it.
  x86p_emit_bind(&b, t);
  EXPECT_EQ(x86p_emit_sites_bound(&b), 1) << "the failure path stays balanced";
}

TEST(Emit, AlignAndData) {
  auto out = emit([](X86pEmitBuffer* b) {
    const uint8_t d[13] = {};
    x86p_emit_data(b, d, 13);
    // From 13 the next multiple of 16 takes three NOPs. The second call is already on the boundary
    // and adds nothing, and neither does an alignment of 0, hence the final size of 16.
    x86p_emit_align(b, 16);
    x86p_emit_align(b, 16);
    x86p_emit_align(b, 0);
  });
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(out[13], 0x90);
  EXPECT_EQ(out[15], 0x90);
}

// Padding that is run: from every start within two lines it must decode as NOPs only,
// end on the line, and leave a start past `max_pad` untouched.
TEST(Emit, CodeAlignmentPadsWithNopsOnly) {
  // The 64-byte alignment makes offsets and addresses agree modulo 32. The furthest start, 63,
  // pads to 64, well inside the array.
  alignas(64) uint8_t buf[160];
  ZydisDecoder dec;
  ASSERT_TRUE(ZYAN_SUCCESS(ZydisDecoderInit(&dec, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64)));
  for (uint64_t start = 0; start < 64; start++) {
    X86pEmitBuffer b;
    x86p_emit_init(&b, buf, sizeof buf);
    // The filler is int3, not a NOP, so a decode that began too early would fail the mnemonic
    // check.
    for (uint64_t i = 0; i < start; i++) x86p_emit_byte(&b, 0xCC);
    // A limit of 31 is the most a 32-byte line can need (start 1 or 33), so no start in this loop
    // is left unpadded.
    x86p_emit_align_code(&b, 32, 31);
    ASSERT_EQ(x86p_emit_ok(&b), 1);
    EXPECT_EQ(b.length % 32, 0u) << start;
    EXPECT_LT(b.length - start, 32u) << start;
    uint64_t at = start;
    while (at < b.length) {
      ZydisDecodedInstruction in;
      // Only the bytes left before the line are offered to the decoder, so a NOP cut off at the
      // boundary fails to decode. Multi-byte NOPs report the same mnemonic as 90.
      ASSERT_TRUE(ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&dec, nullptr, buf + at, b.length - at, &in)))
          << "start " << start << " at " << at;
      EXPECT_EQ(in.mnemonic, ZYDIS_MNEMONIC_NOP) << "start " << start << " at " << at;
      at += in.length;
    }
    EXPECT_EQ(at, b.length) << "the last NOP ends on the line, start " << start;
  }
  X86pEmitBuffer b;
  x86p_emit_init(&b, buf, sizeof buf);
  x86p_emit_byte(&b, 0xCC);
  x86p_emit_align_code(&b, 32, 15);
  EXPECT_EQ(b.length, 1u) << "31 bytes of padding is past the limit of 15";
  x86p_emit_align_code(&b, 24, 31);
  EXPECT_EQ(b.length, 1u) << "not a power of two";
}

// Guest operands: GS:[base + index << shift + disp] in 32-bit address arithmetic, for every
// kind of base (none, the two that need a displacement byte even of 0, the two that need a
// SIB byte, an extended one) with and without an index, read back by the host's decoder
// from each instruction form that takes them; the next operand after the form is plain.
TEST(Emit, GuestOperands) {
  ZydisDecoder dec;
  ZydisDecoderInit(&dec, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  struct Form {
    const char* name;
    // Only base and displacement are parameters; index and shift reach the form through the
    // buffer, set just before the call.
    void (*f)(X86pEmitBuffer*, int base, int32_t disp);
    ZydisMnemonic mnemonic;
    int mem_operand;  // index of the memory operand
  };
  const Form forms[] = {
      {"load32 r13d", [](X86pEmitBuffer* b, int base, int32_t d) { x86p_emit_load32(b, kR13, base, d); },
       ZYDIS_MNEMONIC_MOV, 1},
      {"store32 ecx", [](X86pEmitBuffer* b, int base, int32_t d) { x86p_emit_store32(b, base, d, kRcx); },
       ZYDIS_MNEMONIC_MOV, 0},
      {"store8 r8b", [](X86pEmitBuffer* b, int base, int32_t d) { x86p_emit_store8_low(b, base, d, kR8); },
       ZYDIS_MNEMONIC_MOV, 0},
      {"load8 low bpl", [](X86pEmitBuffer* b, int base, int32_t d) { x86p_emit_load8_low(b, kRbp, base, d); },
       ZYDIS_MNEMONIC_MOV, 1},
      {"movsx word", [](X86pEmitBuffer* b, int base, int32_t d) { x86p_emit_load16_sx(b, kRdx, base, d); },
       ZYDIS_MNEMONIC_MOVSX, 1},
      {"store16 imm", [](X86pEmitBuffer* b, int base, int32_t d) { x86p_emit_store16_imm(b, base, d, 0x1234); },
       ZYDIS_MNEMONIC_MOV, 0},
      {"imul r10d", [](X86pEmitBuffer* b, int base, int32_t d) { x86p_emit_imul_r32_mem(b, kR10, base, d); },
       ZYDIS_MNEMONIC_IMUL, 1},
      {"sub eax", [](X86pEmitBuffer* b, int base, int32_t d) { x86p_emit_alu_r32_mem(b, kX64Sub, kRax, base, d); },
       ZYDIS_MNEMONIC_SUB, 1},
  };
  const int bases[] = {-1, kRax, kRbp, kR13, kRsp, kR12, kR10, kR15};
  // r12 is the telling index: it shares its low bits with rsp, and only REX.X keeps it from being
  // read as no index.
  const int indexes[] = {-1, kRdi, kR12, kR8, kRbp};
  // Covers no displacement, one that fits a byte, and wider ones of both signs. The last is -16
  // written as a guest's unsigned 32-bit value.
  const int32_t disps[] = {0, 0x7F, -0x1E0, 0x00B405A0, int32_t(0xFFFFFFF0)};
  // Relies on the emitter's register numbers running in the same order as Zydis's 32-bit registers
  // from EAX. The 32-bit names are right because the address is computed in 32 bits.
  auto reg32 = [](int r) { return r < 0 ? ZYDIS_REGISTER_NONE : ZydisRegister(ZYDIS_REGISTER_EAX + r); };
  // Without an index the shift has no meaning, so its step of 4 ends that loop after one pass.
  // That leaves 1 + 4 * 4 = 17 index and shift pairs, and 8 * 8 * 17 * 5 = 5440 combinations in
  // all.
  for (const Form& form : forms)
    for (int base : bases)
      for (int index : indexes)
        for (int shift = 0; shift < 4; shift += (index < 0 ? 4 : 1))
          for (int32_t disp : disps) {
            // Two instructions go into one buffer: the form under test with the guest operand,
            // then a load after the operand has been cleared. The second shows whether GS, the
            // address-size prefix or the index leaks into later code.
            std::vector<uint8_t> code = emit([&](X86pEmitBuffer* b) {
              x86p_emit_set_guest_operand(b, index, shift);
              form.f(b, base, disp);
              x86p_emit_set_index(b, -1);
              x86p_emit_load32(b, kRax, kR14, 8);
            });
            ZydisDecodedInstruction ins;
            ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
            std::string what = std::string(form.name) + " base " + std::to_string(base) + " index " +
                               std::to_string(index) + " shift " + std::to_string(shift) + " disp " +
                               std::to_string(disp);
            // Decodes only the first instruction; its length is then used to find where the second
            // begins.
            ASSERT_TRUE(ZYAN_SUCCESS(ZydisDecoderDecodeFull(&dec, code.data(), code.size(), &ins, ops))) << what;
            EXPECT_EQ(ins.mnemonic, form.mnemonic) << what;
            const ZydisDecodedOperand& m = ops[form.mem_operand];
            ASSERT_EQ(m.type, ZYDIS_OPERAND_TYPE_MEMORY) << what;
            // A 32-bit address width makes the sum wrap at 4 GiB before the GS base is added, as
            // the guest's own arithmetic does.
            EXPECT_EQ(ins.address_width, 32) << what;
            EXPECT_EQ(m.mem.segment, ZYDIS_REGISTER_GS) << what;
            EXPECT_EQ(m.mem.base, reg32(base)) << what;
            EXPECT_EQ(m.mem.index, reg32(index)) << what;
            if (index >= 0) {
              EXPECT_EQ(m.mem.scale, 1 << shift) << what;
            }
            // A missing displacement counts as 0, so the test accepts either way of encoding zero,
            // with or without a displacement byte.
            EXPECT_EQ(m.mem.disp.has_displacement ? int32_t(m.mem.disp.value) : 0, disp) << what;
            // The next instruction is the plain [r14 + 8] again.
            std::vector<uint8_t> rest(code.begin() + ins.length, code.end());
            EXPECT_EQ(rest, (std::vector<uint8_t>{0x41, 0x8B, 0x46, 0x08})) << what;
          }
  // An index of rsp does not exist, and forms that do not take a guest operand refuse it.
  X86pEmitBuffer b;
  uint8_t buf[32];
  x86p_emit_init(&b, buf, sizeof buf);
  x86p_emit_set_guest_operand(&b, kRsp, 0);
  // The flag is read only after a load has tried to use the operand, so the test does not fix
  // which of the two calls refuses rsp.
  x86p_emit_load32(&b, kRax, kRcx, 0);
  EXPECT_EQ(x86p_emit_ok(&b), 0);
  x86p_emit_init(&b, buf, sizeof buf);
  x86p_emit_set_guest_operand(&b, kRdi, 2);
  // The operand itself is valid here, unlike the one before; it is the x87 form that does not
  // accept it. Failing matters because a plain [rcx] would quietly access a different address.
  x86p_emit_x87_m(&b, 0xDD, 0, kRcx, 0);
  EXPECT_EQ(x86p_emit_ok(&b), 0);
}

TEST(Emit, RipRelativeLea) {
  // The instruction is seven bytes long and starts at 0. Its displacement counts from its end, so
  // target 0 gives 0 - 7 = -7 (F9 FF FF FF), and rax receives the address of the lea itself.
  auto out = emit([](X86pEmitBuffer* b) { x86p_emit_lea_rip(b, kRax, 0); });
  EXPECT_EQ(out, (std::vector<uint8_t>{0x48, 0x8D, 0x05, 0xF9, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
