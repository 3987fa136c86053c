// Differential test of calls and returns: programs whose RETs go back to one call site, to
// two in turn (tree recursion), to four in turn, to two often and a third now and then,
// past a stack a thousand frames deep, through RET imm16 and indirect calls, after a flag
// producer whose flags the routine overwrites or reads first, flag producers before RETs
// whose return sites read or overwrite the flags, Fibonacci's function as a
// compiler emits it (RETs into the block that returns, linked past its loads), a memory
// fault in such a block, a RET into a block whose cache registers past the first three hold
// other registers than the returning block's, pushes and pops between register writes, and
// return sites that read the EAX the routine returns (looping in place, also reached by a
// JMP, faulting), programs
// that return twice to one address, rewrite a return address or leave a deep recursion by
// resetting ESP (longjmp), a push or pop between register writes that faults, branches into
// short tails ending in a RET, near the branch and far from it (faulting, reading or
// overwriting the branch producer's flags, RET 4, a frame left, four pops and moves), calls
// the caller's block runs on through into callees that fault, pop their own return address or
// lie far behind it, return sites that jump back to their loop's test and on to the RET
// (reading the flags from before the JMP, faulting there), runs of stack operations whose
// accesses take ESP's lag behind its cache register (registers, memory and ESP read between
// them, branches, calls, RETs, ADD and SUB of ESP, loops in place, runs deeper than the lag
// reaches, a fault), natively on the real processor in 32-bit mode (the jit_oracle32
// runner) and through the recompiler. The engine is kept from run to run, so each run meets
// the links (a RET's own slot among them) that the runs before it left: runs with the
// whole budget, runs of one, three and seven blocks at a time, and runs after a flush, on
// the bounded view and on the full one.
#include <gtest/gtest.h>

#include <csignal>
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

struct Oracle : SnippetRunner<jit_oracle_request, jit_oracle_reply, JIT_ORACLE_MAGIC> {
  bool start() { return SnippetRunner::start("jit_oracle32"); }
};

constexpr uint8_t kHlt = 0xF4;
// Where the longjmp program keeps the ESP it goes back to.
constexpr uint32_t kSavedEsp = JIT_ORACLE_DATA + 0x100;

// Guest code with labels: rel32 calls and jumps to labels placed before or after them.
struct Code {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<size_t, int>> fixups;  // rel32 field, label
  std::vector<long> labels = std::vector<long>(16, -1);
  Code& b(std::initializer_list<uint8_t> v) {
    bytes.insert(bytes.end(), v);
    return *this;
  }
  Code& d32(uint32_t v) {
    for (int k = 0; k < 4; k++) bytes.push_back(uint8_t(v >> (8 * k)));
    return *this;
  }
  Code& at(int label) {
    labels[label] = long(bytes.size());
    return *this;
  }
  Code& rel(std::initializer_list<uint8_t> op, int label) {
    b(op);
    fixups.push_back({bytes.size(), label});
    return d32(0);
  }
  Code& pad(size_t n) {  // INT3 bytes nothing runs
    bytes.insert(bytes.end(), n, 0xCC);
    return *this;
  }
  Code& call(int label) { return rel({0xE8}, label); }
  Code& jmp(int label) { return rel({0xE9}, label); }
  Code& jcc(uint8_t cc, int label) { return rel({0x0F, uint8_t(0x80 + cc)}, label); }
  uint32_t addr(int label) const { return JIT_ORACLE_CODE + uint32_t(labels[label]); }
  std::vector<uint8_t> done() const {
    std::vector<uint8_t> out = bytes;
    for (auto [field, label] : fixups) {
      int32_t r = int32_t(labels[label]) - int32_t(field + 4);
      memcpy(&out[field], &r, 4);
    }
    return out;
  }
};

enum { kMain, kF, kG, kOut, kBottom, kLand, kLeaf, kSkip };
constexpr uint8_t kCcE = 4, kCcNE = 5, kCcAE = 3;

// t(ECX): nothing at 0, else t(ECX - 1) twice with EDI mixed between (two call sites, so
// that returns alternate between them); ECX kept.
Code tree_recursion() {
  Code c;
  c.at(kMain).call(kF).b({kHlt});
  c.at(kF).b({0x85, 0xC9}).jcc(kCcE, kOut);    // test ecx, ecx; jz out
  c.b({0x51, 0x49}).call(kF);                  // push ecx; dec ecx; call t
  c.b({0x6B, 0xFF, 0x03}).call(kF);            // imul edi, edi, 3; call t
  c.b({0x01, 0xCF, 0x59, 0x01, 0xCF, 0x47});   // add edi, ecx; pop ecx; add edi, ecx; inc edi
  c.at(kOut).b({0xC3});
  return c;
}

// d(ECX): a chain of ECX calls with EDI changed on the way down and back up (one call site).
Code deep_chain() {
  Code c;
  c.at(kMain).call(kF).b({kHlt});
  c.at(kF).b({0x8D, 0x7C, 0x3F, 0x01});        // lea edi, [edi + edi + 1]
  c.b({0x49}).jcc(kCcE, kOut);                 // dec ecx; jz out
  c.call(kF);
  c.b({0x83, 0xF7, 0x5A});                     // xor edi, 0x5A
  c.at(kOut).b({0xC3});
  return c;
}

// One routine called from four places in a loop: its RET goes back to each in turn.
Code four_sites() {
  Code c;
  c.at(kMain).call(kF).b({0x47}).call(kF).b({0x4F}).call(kF).b({0xF7, 0xD7}).call(kF);  // inc edi, dec edi, not edi
  c.b({0x49}).jcc(kCcNE, kMain).b({kHlt});     // dec ecx; jnz loop
  c.at(kF).b({0xC1, 0xC7, 0x03, 0x01, 0xCF, 0xC3});  // rol edi, 3; add edi, ecx; ret
  return c;
}

// One routine called from two places each round and from a third every fourth round: its
// RET's two slots keep the first two, the third goes through the front table.
Code two_hot_sites() {
  Code c;
  c.at(kMain).call(kF).b({0x83, 0xC7, 0x07}).call(kF);  // call f; add edi, 7; call f
  c.b({0xF6, 0xC1, 0x03}).jcc(kCcNE, kSkip);           // test cl, 3; jnz skip
  c.b({0xF7, 0xD7}).call(kF);                          // not edi; call f
  c.at(kSkip).b({0x49}).jcc(kCcNE, kMain).b({kHlt});   // dec ecx; jnz loop
  c.at(kF).b({0xC1, 0xC7, 0x05, 0x01, 0xCF, 0xC3});    // rol edi, 5; add edi, ecx; ret
  return c;
}

// Ackermann's function A(2, ECX) as a compiler emits it (m in EAX, n in EDX): a DEC right
// before the recursive call, whose routine overwrites every flag first.
Code ackermann() {
  Code c;
  c.at(kMain).b({0xB8, 0x02, 0x00, 0x00, 0x00, 0x89, 0xCA}).call(kF).b({kHlt});  // mov eax, 2; mov edx, ecx
  c.at(kF).b({0x85, 0xC0}).jcc(kCcE, kOut);                  // test eax, eax; jz out
  c.b({0x53, 0x89, 0xC3, 0x83, 0xEC, 0x08});                  // push ebx; mov ebx, eax; sub esp, 8
  c.at(kLand).b({0x89, 0xD8, 0x4B, 0x85, 0xD2}).jcc(kCcNE, kG);  // mov eax, ebx; dec ebx; test edx, edx; jnz g
  c.b({0xBA, 0x01, 0x00, 0x00, 0x00});                        // mov edx, 1
  c.at(kSkip).b({0x85, 0xDB}).jcc(kCcNE, kLand);              // test ebx, ebx; jnz land
  c.b({0x83, 0xC4, 0x08, 0x8D, 0x42, 0x01, 0x5B, 0xC3});      // add esp, 8; lea eax, [edx+1]; pop ebx; ret
  c.at(kG).b({0x4A}).call(kF).b({0x89, 0xC2}).jmp(kSkip);     // dec edx; call f; mov edx, eax; jmp skip
  c.at(kOut).b({0x8D, 0x42, 0x01, 0xC3});                     // lea eax, [edx+1]; ret
  return c;
}

// A DEC right before a call whose routine reads the carry the DEC kept (from a CMP).
Code carry_into_call() {
  Code c;
  c.at(kMain).b({0x83, 0xF9, 0x14, 0x4B}).call(kF);           // loop: cmp ecx, 20; dec ebx; call f
  c.b({0x49}).jcc(kCcNE, kMain).b({kHlt});                    // dec ecx; jnz loop
  c.at(kF).b({0x11, 0xDF, 0xC3});                             // adc edi, ebx; ret
  return c;
}

// A CMP right before a call whose routine reads its carry, at a return site that overwrites
// every flag: the flags die past the return, not in the callee the block runs on into.
Code carry_read_past_the_call() {
  Code c;
  c.at(kMain).b({0x83, 0xF9, 0x14}).call(kF);                 // loop: cmp ecx, 20; call f
  c.b({0x83, 0xC7, 0x03, 0x49}).jcc(kCcNE, kMain).b({kHlt});  // add edi, 3; dec ecx; jnz loop
  c.at(kF).b({0x11, 0xDF, 0xC3});                             // adc edi, ebx; ret
  return c;
}

// A DEC whose carry comes from a shift (worked out at run time) right before a call whose
// routine overwrites every flag, in a block that keeps every cache register busy.
Code carry_from_shift_into_call() {
  Code c;
  c.at(kMain).b({0xC1, 0xE3, 0x01, 0x8D, 0x34, 0x1E});        // loop: shl ebx, 1; lea esi, [esi+ebx]
  c.b({0x8D, 0x3C, 0x77, 0x8D, 0x14, 0x3A, 0x48}).call(kF);   // lea edi, [edi+esi*2]; lea edx, [edx+edi]; dec eax; call f
  c.b({0x49}).jcc(kCcNE, kMain).b({kHlt});                    // dec ecx; jnz loop
  c.at(kF).b({0x01, 0xC7, 0x31, 0xCA, 0x83, 0xC3, 0x05, 0xC3});  // add edi, eax; xor edx, ecx; add ebx, 5; ret
  return c;
}

// Two stdcall routines taking one argument each (RET 4), called in turn from a loop.
Code ret_imm() {
  Code c;
  c.at(kMain).b({0x51}).call(kF);              // loop: push ecx; call f
  c.b({0x51}).call(kG);                        // push ecx; call g
  c.b({0x49}).jcc(kCcNE, kMain).b({kHlt});     // dec ecx; jnz loop
  c.at(kF).b({0x03, 0x7C, 0x24, 0x04, 0xC2, 0x04, 0x00});  // add edi, [esp+4]; ret 4
  c.at(kG).b({0x2B, 0x7C, 0x24, 0x04, 0xD1, 0xC7, 0xC2, 0x04, 0x00});  // sub edi, [esp+4]; rol edi, 1; ret 4
  return c;
}

// Indirect calls through a register to two routines in turn (EBP and ESI hold them).
Code indirect_calls() {
  Code c;
  c.at(kMain).b({0xFF, 0xD5});                 // loop: call ebp
  c.b({0xFF, 0xD6});                           // call esi
  c.b({0x49}).jcc(kCcNE, kMain).b({kHlt});     // dec ecx; jnz loop
  c.at(kF).b({0x8D, 0x7C, 0x0F, 0x03, 0xC3});  // lea edi, [edi + ecx + 3]; ret
  c.at(kG).b({0x6B, 0xFF, 0x05, 0xC3});        // imul edi, edi, 5; ret
  return c;
}

// f returns twice to the same address: it copies its return address, and the code there
// returns once more, through the copy.
Code returns_twice() {
  Code c;
  c.at(kMain).b({0x31, 0xDB}).call(kF);        // xor ebx, ebx; call f
  c.at(kLand).b({0x43, 0x83, 0xFB, 0x02}).jcc(kCcAE, kOut);  // inc ebx; cmp ebx, 2; jae out
  c.b({0xC3});                                 // ret (to the copy: here again)
  c.at(kOut).b({0x49}).jcc(kCcNE, kMain).b({kHlt});  // dec ecx; jnz main
  c.at(kF).b({0xFF, 0x34, 0x24, 0x83, 0xC7, 0x05, 0xC3});  // push dword [esp]; add edi, 5; ret
  return c;
}

// f moves its return address past the two bytes after the call (which would add 2 to EDI).
Code rewritten_return() {
  Code c;
  c.at(kMain).call(kF).b({0x47, 0x47});        // call f; inc edi; inc edi (skipped)
  c.b({0x83, 0xC7, 0x09});                     // add edi, 9
  c.call(kG);                                  // call g (an ordinary one)
  c.b({0x49}).jcc(kCcNE, kMain).b({kHlt});     // dec ecx; jnz main
  c.at(kF).b({0x83, 0x04, 0x24, 0x02, 0xC3});  // add dword [esp], 2; ret
  c.at(kG).b({0xD1, 0xCF, 0xC3});              // ror edi, 1; ret
  return c;
}

// A recursion ECX deep is left from its bottom by putting back the ESP saved before it
// (longjmp), then ordinary calls and returns go on from there; EBX rounds.
Code longjmp_out() {
  Code c;
  c.at(kMain).b({0x89, 0x25}).d32(kSavedEsp);  // mov [saved], esp
  c.b({0x51}).call(kF);                        // push ecx; call deep
  c.at(kLand).b({0x59, 0x83, 0xC7, 0x01});     // land: pop ecx; add edi, 1
  c.call(kLeaf).call(kLeaf);                   // call leaf; call leaf
  c.b({0x4B}).jcc(kCcNE, kMain).b({kHlt});     // dec ebx; jnz main
  c.at(kF).b({0x49}).jcc(kCcE, kBottom);       // deep: dec ecx; jz bottom
  c.call(kF).b({0x83, 0xC7, 0x03, 0xC3});      // call deep; add edi, 3 (never); ret
  c.at(kBottom).b({0x8B, 0x25}).d32(kSavedEsp);  // mov esp, [saved]
  c.b({0x83, 0xEC, 0x04}).jmp(kLand);          // sub esp, 4 (the pushed ECX); jmp land
  c.at(kLeaf).b({0x8D, 0x3C, 0x7F, 0xC3});     // leaf: lea edi, [edi + edi*2]; ret
  return c;
}

// Fibonacci's function as a compiler emits it (n in EAX, the loop over n-1, n-3, ... in EBX),
// at kF, its fib(1) tail at kOut.
void fib_routine(Code& c) {
  c.at(kF).b({0x83, 0xF8, 0x01}).jcc(kCcE, kOut);                 // cmp eax, 1; je out
  c.b({0x57, 0x31, 0xFF, 0x56, 0x89, 0xC6, 0x53, 0x89, 0xC3});      // push edi; xor edi, edi; push esi; mov esi, eax; push ebx; mov ebx, eax
  c.at(kLand).b({0x8D, 0x43, 0xFF, 0x83, 0xEB, 0x02}).call(kF);     // land: lea eax, [ebx-1]; sub ebx, 2; call fib
  c.b({0x01, 0xC7, 0x83, 0xFB, 0x01}).jcc(0x7, kLand);              // add edi, eax; cmp ebx, 1; ja land
  c.b({0x83, 0xE6, 0x01, 0x5B, 0x8D, 0x04, 0x3E, 0x5E, 0x5F, 0xC3});  // and esi, 1; pop ebx; lea eax, [esi+edi]; pop esi; pop edi; ret
  c.at(kOut).b({0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3});             // out: mov eax, 1; ret
}

// Fibonacci's function as a compiler emits it (n in EAX, the loop over n-1, n-3, ... in EBX):
// the block after the call ends in the routine's RET, which mostly goes back to that very
// block (the same register plan on both sides of the transfer), now and then from the
// one-instruction routine tail of fib(1) (another plan).
Code fibonacci() {
  Code c;
  c.at(kMain).b({0x89, 0xC8}).call(kF).b({kHlt});                  // mov eax, ecx; call fib
  fib_routine(c);
  return c;
}

// A chain ECX deep whose return site reads [ESI] after adding EBP (0x10000) to ESI and
// ends in the routine's RET, so every return goes back to the same block: ESI leaves guest
// memory on the fifteenth return, and the read there faults in the block it was handed to.
Code fault_after_return() {
  Code c;
  c.at(kMain).b({0xBE}).d32(JIT_ORACLE_DATA).call(kF).b({kHlt});  // mov esi, data; call f
  c.at(kF).b({0x8D, 0x7C, 0x3F, 0x01, 0x49}).jcc(kCcE, kOut);     // lea edi, [edi + edi + 1]; dec ecx; jz out
  c.call(kF);
  c.b({0x01, 0xEE, 0x8B, 0x06, 0x31, 0xC7, 0xD1, 0xC7});            // add esi, ebp; mov eax, [esi]; xor edi, eax; rol edi, 1
  c.at(kOut).b({0xC3});
  return c;
}

// f's RET goes back to the rest of g, whose cache plan has f's first three registers (ESI,
// EDI and ESP) but EAX and EBX the other way round in the two cache registers past them: a
// return linked past the target's loads may skip the first three only, never those of EAX
// and EBX.
Code extras_swapped() {
  Code c;
  c.at(kMain).call(kG).b({0x49}).jcc(kCcNE, kMain).b({kHlt});  // loop: call g; dec ecx; jnz loop
  c.at(kF).b({0x83, 0xC6, 0x01, 0x83, 0xC6, 0x02, 0x01, 0xF7});  // add esi, 1; add esi, 2; add edi, esi
  c.b({0x83, 0xC7, 0x03, 0x83, 0xC0, 0x05, 0x8D, 0x58, 0x01, 0xC3});  // add edi, 3; add eax, 5; lea ebx, [eax+1]; ret
  c.at(kG).call(kF);                                              // g: call f
  c.b({0x01, 0xDE, 0x83, 0xC6, 0x01, 0x01, 0xF7, 0x01, 0xDF});     // add esi, ebx; add esi, 1; add edi, esi; add edi, ebx
  c.b({0x01, 0xC3, 0xC3});                                        // add ebx, eax; ret
  return c;
}

// Pushes and pops between register writes (ESP and the popped registers ahead of the
// record until the next instruction of another kind), then a store through the popped
// register and a read of the stack by ESP, in a routine called in a loop.
Code stack_runs() {
  Code c;
  c.at(kMain).b({0x89, 0xF8}).call(kF);                          // loop: mov eax, edi; call f
  c.b({0x01, 0xC7, 0x49}).jcc(kCcNE, kMain).b({kHlt});            // add edi, eax; dec ecx; jnz loop
  c.at(kF).b({0x53, 0x31, 0xDB, 0x56, 0x8D, 0x70, 0x03, 0x57});    // push ebx; xor ebx, ebx; push esi; lea esi, [eax+3]; push edi
  c.b({0x89, 0xC7, 0x6A, 0x11, 0xC1, 0xC7, 0x02, 0x5B});           // mov edi, eax; push 0x11; rol edi, 2; pop ebx
  c.b({0x01, 0xDF, 0x5F, 0x8D, 0x04, 0x3E, 0x5E});                 // add edi, ebx; pop edi; lea eax, [esi+edi]; pop esi
  c.b({0x03, 0x44, 0x24, 0x00, 0x5B, 0xC3});                      // add eax, [esp]; pop ebx; ret
  return c;
}

// Routines that end in a flag producer, POPs and a RET (SUB with two POPs, AND with one,
// CMP then INC, CMP alone, SUB then a MOV, a LEA and POPs, SUB of a stack operand after an
// ADD to ESP, SUB in a routine that keeps every cache register busy), each called from a
// return site that overwrites every flag first and from one that reads them (CF or ZF): f, h,
// m, n and r return to the reading site first, g and k to the other first, so each RET's own
// slot meets a target of either kind first.
Code flags_into_returns() {
  Code c;
  c.at(kMain).call(kF).b({0x11, 0xC7}).call(kF).b({0x31, 0xC7});  // call f; adc edi, eax; call f; xor edi, eax
  c.call(kG).b({0x01, 0xC7}).call(kG).b({0x0F, 0x95, 0xC2, 0x01, 0xD7});  // call g; add edi, eax; call g; setne dl; add edi, edx
  c.call(kOut).b({0x19, 0xC7}).call(kOut).b({0x29, 0xC7});        // call h; sbb edi, eax; call h; sub edi, eax
  c.call(kLeaf).b({0x31, 0xC7}).call(kLeaf).b({0x11, 0xC7});      // call k; xor edi, eax; call k; adc edi, eax
  c.call(kBottom).b({0x11, 0xC7}).call(kBottom).b({0x01, 0xC7});  // call m; adc edi, eax; call m; add edi, eax
  c.call(kSkip).b({0x19, 0xC7}).call(kSkip).b({0x29, 0xC7});      // call n; sbb edi, eax; call n; sub edi, eax
  c.call(kLand).b({0x11, 0xC7}).call(kLand).b({0x01, 0xC7});      // call r; adc edi, eax; call r; add edi, eax
  c.b({0xD1, 0xC7, 0x49}).jcc(kCcNE, kMain).b({kHlt});            // rol edi, 1; dec ecx; jnz main
  // r: every register busy (a plan of seven cache registers), EDX and EAX changed, then SUB
  // eax, ebp; four POPs and the RET
  c.at(kLand).b({0x55, 0x56, 0x57, 0x53, 0x89, 0xC8, 0x01, 0xD0, 0x89, 0xC3, 0x31, 0xCB, 0x89, 0xDE, 0x01, 0xC6});
  for (int k = 0; k < 3; k++)
    c.b({0x89, 0xF7, 0x31, 0xD7, 0x89, 0xFD, 0x01, 0xDD, 0x01, 0xE8, 0x01, 0xF2, 0x31, 0xCA, 0x0F, 0xAF, 0xD6});
  c.b({0x29, 0xE8, 0x5B, 0x5F, 0x5E, 0x5D, 0xC3});
  // push ebx; push esi; mov eax, edi; and eax, 0x3f; sub eax, ecx; pop esi; pop ebx; ret (CF set on
  // about a third of the calls)
  c.at(kF).b({0x53, 0x56, 0x89, 0xF8, 0x83, 0xE0, 0x3F, 0x29, 0xC8, 0x5E, 0x5B, 0xC3});
  // push ebx; mov eax, edi; and eax, 3; pop ebx; ret (ZF set on about a quarter)
  c.at(kG).b({0x53, 0x89, 0xF8, 0x83, 0xE0, 0x03, 0x5B, 0xC3});
  c.at(kOut).b({0x89, 0xC8, 0x83, 0xF8, 0x07, 0x40, 0xC3});        // mov eax, ecx; cmp eax, 7; inc eax; ret
  c.at(kLeaf).b({0x89, 0xC8, 0x39, 0xF8, 0xC3});                   // mov eax, ecx; cmp eax, edi; ret
  // push esi; push ebx; mov esi, edi; and esi, 0x3f; sub esi, ecx; mov ebx, esi; lea eax, [esi+ebx*2];
  // pop ebx; pop esi; ret: a MOV, a LEA and POPs between the SUB and the RET, one POP over the
  // SUB's own register
  c.at(kBottom).b({0x56, 0x53, 0x89, 0xFE, 0x83, 0xE6, 0x3F, 0x29, 0xCE, 0x89, 0xF3, 0x8D, 0x04, 0x5E, 0x5B, 0x5E, 0xC3});
  // push edi; push edi; add esp, 4; mov eax, ecx; sub eax, [esp]; pop edx; ret: ESP moved by an
  // ADD amid the pushes, a SUB of a stack operand before the POP and the RET
  c.at(kSkip).b({0x57, 0x57, 0x83, 0xC4, 0x04, 0x89, 0xC8, 0x2B, 0x04, 0x24, 0x5A, 0xC3});
  return c;
}

// Return sites that read the EAX the routine returns first: one that loops in place at its
// start (the routine's last write of EAX a high byte), one also reached by a JMP from a block
// that sets EAX itself (the routine leaves EAX alone), and one whose read through ESI + EAX
// faults on the fifteenth return.
Code return_site_loops() {
  Code c;
  c.at(kMain).b({0xBB, 0x03, 0x00, 0x00, 0x00}).call(kF);       // loop: mov ebx, 3; call f
  c.at(kLand).b({0x01, 0xC7, 0xC1, 0xC0, 0x03, 0x4B}).jcc(kCcNE, kLand);  // site: add edi, eax; rol eax, 3; dec ebx; jnz site
  c.b({0x49}).jcc(kCcNE, kMain).b({kHlt});                      // dec ecx; jnz loop
  c.at(kF).b({0x8D, 0x44, 0x88, 0x01, 0x88, 0xCC, 0xC3});       // f: lea eax, [eax + ecx*4 + 1]; mov ah, cl; ret
  return c;
}

Code return_site_also_jumped_to() {
  Code c;
  c.at(kMain).b({0xF6, 0xC1, 0x01}).jcc(kCcNE, kG);              // loop: test cl, 1; jnz other
  c.call(kF);                                                   // call f
  c.at(kLand).b({0x01, 0xC7, 0xD1, 0xC7, 0x49}).jcc(kCcNE, kMain).b({kHlt});  // site: add edi, eax; rol edi, 1; dec ecx; jnz loop
  c.at(kG).b({0x8D, 0x04, 0x09}).jmp(kLand);                     // other: lea eax, [ecx + ecx]; jmp site
  c.at(kF).b({0x83, 0xC7, 0x05, 0xC3});                          // f: add edi, 5; ret
  return c;
}

Code fault_after_return_value() {
  Code c;
  c.at(kMain).b({0xBE}).d32(JIT_ORACLE_DATA);                    // mov esi, data
  c.at(kLand).call(kF);                                         // loop: call f
  c.b({0x01, 0xC6, 0x8B, 0x16, 0x31, 0xD7, 0x49}).jcc(kCcNE, kLand).b({kHlt});  // add esi, eax; mov edx, [esi]; xor edi, edx; dec ecx; jnz loop
  c.at(kF).b({0x89, 0xE8, 0x83, 0xC7, 0x03, 0xC3});              // f: mov eax, ebp; add edi, 3; ret
  return c;
}

// Pushes between register writes with the stack a few words above the bottom of guest
// memory (ESP from EBP): the fourth push faults, with EDI and ESI written just before it.
Code push_faults() {
  Code c;
  c.at(kMain).b({0x89, 0xEC});                                  // mov esp, ebp
  c.at(kLand).b({0x8D, 0x7C, 0x4F, 0x01, 0x31, 0xFE, 0x57});     // loop: lea edi, [edi + ecx*2 + 1]; xor esi, edi; push edi
  c.b({0x89, 0xF0, 0x50, 0x49}).jcc(kCcNE, kLand).b({kHlt});     // mov eax, esi; push eax; dec ecx; jnz loop
  return c;
}

// The same with pops, the stack a few words below the top of guest memory: the fifth pop
// faults, with EDI and ESI written just before it.
Code pop_faults() {
  Code c;
  c.at(kMain).b({0x89, 0xEC});                                  // mov esp, ebp
  c.at(kLand).b({0x8D, 0x7C, 0x4F, 0x01, 0x31, 0xFE, 0x5A});     // loop: lea edi, [edi + ecx*2 + 1]; xor esi, edi; pop edx
  c.b({0x89, 0xF3, 0x58, 0x01, 0xD7, 0x49}).jcc(kCcNE, kLand).b({kHlt});  // mov ebx, esi; pop eax; add edi, edx; dec ecx; jnz loop
  return c;
}

// Return tails: routines whose conditional branch leads to a short run of instructions ending
// in a RET, either near the branch (the block's join arm that never joins) or far past it (a
// side exit out of line). `far` pads the tail out of a join's reach.
//
// The tail reads [ESI], which leaves guest memory on the seventeenth call (ESI moves on by
// EBP, 0x10000, at every return): it faults at its load, with EDI written by the block
// before the branch.
Code tail_faults(bool far) {
  Code c;
  c.at(kMain).b({0xBE}).d32(JIT_ORACLE_DATA);                    // mov esi, data
  c.at(kLand).call(kF).b({0x01, 0xEE, 0x49}).jcc(kCcNE, kLand).b({kHlt});  // loop: call f; add esi, ebp; dec ecx; jnz loop
  c.at(kF).b({0x8D, 0x7C, 0x4F, 0x01, 0xF6, 0xC1, 0x03}).jcc(kCcE, kOut);  // lea edi, [edi + ecx*2 + 1]; test cl, 3; jz out
  c.b({0x8D, 0x41, 0x01, 0xC3});                                 // lea eax, [ecx+1]; ret
  if (far) c.pad(200);
  c.at(kOut).b({0x8B, 0x06, 0x31, 0xC7, 0xC3});                   // out: mov eax, [esi]; xor edi, eax; ret
  return c;
}
Code tail_faults_near() { return tail_faults(false); }
Code tail_faults_far() { return tail_faults(true); }

// Tails that read the flags of the branch's producer (SBB and SETZ after CMP), that overwrite
// them for a return site that reads them (ADD, then ADC at the site), and that leave them to
// the site (a MOV, then ADC at the site): f near its branch, g far.
Code tail_flags() {
  Code c;
  c.at(kMain).b({0x89, 0xF8, 0x83, 0xE0, 0x0F}).call(kF);          // loop: mov eax, edi; and eax, 15; call f
  c.b({0x01, 0xD7, 0x31, 0xDF, 0xD1, 0xC7});                      // add edi, edx; xor edi, ebx; rol edi, 1
  c.b({0x89, 0xF8, 0x83, 0xE0, 0x0F}).call(kG);                    // mov eax, edi; and eax, 15; call g
  c.b({0x11, 0xC7, 0x49}).jcc(kCcNE, kMain).b({kHlt});            // adc edi, eax; dec ecx; jnz loop
  c.at(kF).b({0x83, 0xF8, 0x07}).jcc(0x6, kOut);                  // f: cmp eax, 7; jbe out
  c.b({0x89, 0xC2, 0xC3});                                        // mov edx, eax; ret
  c.at(kOut).b({0x19, 0xD2, 0x0F, 0x94, 0xC3, 0xC3});             // out: sbb edx, edx; setz bl; ret
  c.at(kG).b({0x83, 0xF8, 0x09}).jcc(kCcAE, kSkip);               // g: cmp eax, 9; jae skip
  c.b({0x83, 0xF8, 0x03}).jcc(0x2, kLeaf);                        // cmp eax, 3; jb leaf
  c.b({0xC1, 0xE0, 0x02, 0xC3});                                  // shl eax, 2; ret
  c.pad(200);
  c.at(kSkip).b({0x01, 0xC8, 0xC3});                              // skip: add eax, ecx; ret
  c.at(kLeaf).b({0xB8, 0x05, 0x00, 0x00, 0x00, 0xC3});           // leaf: mov eax, 5; ret
  return c;
}

// A tail ending in RET 4 (near) and one that pops and leaves a frame (far).
Code tail_frames() {
  Code c;
  c.at(kMain).b({0x51}).call(kF).b({0x01, 0xC7});                 // loop: push ecx; call f; add edi, eax
  c.call(kG).b({0x31, 0xC7, 0x49}).jcc(kCcNE, kMain).b({kHlt});   // call g; xor edi, eax; dec ecx; jnz loop
  c.at(kF).b({0xF6, 0xC1, 0x01}).jcc(kCcNE, kOut);                // f: test cl, 1; jnz out
  c.b({0x8B, 0x44, 0x24, 0x04, 0xC2, 0x04, 0x00});                // mov eax, [esp+4]; ret 4
  c.at(kOut).b({0x8D, 0x04, 0x09, 0xC2, 0x04, 0x00});             // out: lea eax, [ecx+ecx]; ret 4
  c.at(kG).b({0x55, 0x89, 0xE5, 0x53, 0x8D, 0x59, 0x07});         // g: push ebp; mov ebp, esp; push ebx; lea ebx, [ecx+7]
  c.b({0xF6, 0xC3, 0x02}).jcc(kCcNE, kSkip);                      // test bl, 2; jnz skip
  c.b({0x89, 0xD8, 0x5B, 0x5D, 0xC3});                            // mov eax, ebx; pop ebx; pop ebp; ret
  c.pad(200);
  c.at(kSkip).b({0x8D, 0x43, 0x03, 0x5B, 0xC9, 0xC3});            // skip: lea eax, [ebx+3]; pop ebx; leave; ret
  return c;
}

// Long tails on the bounded view (every access checked): a load
// through a scaled index with a wide displacement and two pops from a branch near it; an
// ADC and a SETB after a CMP and a pop from a branch far from it.
Code long_tails() {
  Code c;
  c.at(kMain).b({0x89, 0xC8, 0x83, 0xE0, 0x07}).call(kF);         // loop: mov eax, ecx; and eax, 7; call f
  c.b({0x01, 0xC2, 0x89, 0xC8, 0x83, 0xE0, 0x07}).call(kG);       // add edx, eax; mov eax, ecx; and eax, 7; call g
  c.b({0x01, 0xC2, 0x01, 0xDF, 0x49}).jcc(kCcNE, kMain).b({kHlt});  // add edx, eax; add edi, ebx; dec ecx; jnz loop
  c.at(kF).b({0x56, 0x57, 0x89, 0xCE, 0x83, 0xF8, 0x02}).jcc(0x2, kOut);  // f: push esi; push edi; mov esi, ecx; cmp eax, 2; jb out
  c.b({0x8D, 0x04, 0x30, 0x5F, 0x5E, 0xC3});                      // lea eax, [eax+esi]; pop edi; pop esi; ret
  c.at(kOut).b({0x8B, 0x84, 0x85}).d32(JIT_ORACLE_DATA - 0x55);   // out: mov eax, [ebp + eax*4 + data - 0x55]
  c.b({0x5F, 0x5E, 0xC3});                                        // pop edi; pop esi; ret
  c.at(kG).b({0x57, 0x83, 0xF8, 0x04}).jcc(0x6, kSkip);           // g: push edi; cmp eax, 4; jbe skip
  c.b({0x8D, 0x40, 0x03, 0x5F, 0xC3});                            // lea eax, [eax+3]; pop edi; ret
  c.pad(200);
  c.at(kSkip).b({0x83, 0xD0, 0x07, 0x0F, 0x92, 0xC3, 0x5F, 0xC3});  // skip: adc eax, 7; setb bl; pop edi; ret
  return c;
}

// A tail of four before its RET, as a compiler closes a routine that saved three registers:
// pop ebx; mov eax, esi; pop esi; pop edi; ret.
Code tail_of_four() {
  Code c;
  c.at(kMain).b({0x89, 0xC8}).call(kF).b({0x01, 0xC7, 0x49}).jcc(kCcNE, kMain).b({kHlt});  // loop: mov eax, ecx; call f; add edi, eax; dec ecx; jnz loop
  c.at(kF).b({0x57, 0x56, 0x53, 0x8D, 0x34, 0x40, 0x8D, 0x1C, 0x07});  // f: push edi; push esi; push ebx; lea esi, [eax+eax*2]; lea ebx, [edi+eax]
  c.b({0xF6, 0xC1, 0x01}).jcc(kCcNE, kOut);                       // test cl, 1; jnz out
  c.b({0x89, 0xD8, 0x5B, 0x5E, 0x5F, 0xC3});                      // mov eax, ebx; pop ebx; pop esi; pop edi; ret
  c.at(kOut).b({0x5B, 0x89, 0xF0, 0x5E, 0x5F, 0xC3});             // out: pop ebx; mov eax, esi; pop esi; pop edi; ret
  return c;
}

// The shape of a benchmark's work routine: the block of the outer loop calls a routine far
// behind it, whose block calls Fibonacci's function further behind.
Code calls_far_back() {
  Code c;
  c.jmp(kMain);
  fib_routine(c);
  for (int k = 0; k < 300; k++) c.b({0x90});
  c.at(kG).b({0x55, 0x31, 0xED, 0x57, 0x56, 0x89, 0xEE, 0x53, 0x31, 0xDB, 0x83, 0xEC, 0x3C});  // push ebp; xor ebp, ebp; push edi; push esi; mov esi, ebp; push ebx; xor ebx, ebx; sub esp, 0x3c
  c.b({0x89, 0xD8, 0xC1, 0xE0, 0x05, 0x29, 0xD8, 0x89, 0xC2, 0x8D, 0x41, 0x0A}).call(kF);  // mov eax, ebx; shl eax, 5; sub eax, ebx; mov edx, eax; lea eax, [ecx+10]; call fib
  c.b({0x01, 0xD0, 0x83, 0xC4, 0x3C, 0x5B, 0x5E, 0x5F, 0x5D, 0xC3});  // add eax, edx; add esp, 0x3c; pop ebx; pop esi; pop edi; pop ebp; ret
  for (int k = 0; k < 900; k++) c.b({0x90});
  c.at(kMain).b({0x51, 0x89, 0xC8}).call(kG);                      // push ecx; mov eax, ecx; call work
  c.b({0x59, 0x01, 0xC7, 0x49}).jcc(kCcNE, kMain).b({kHlt});       // pop ecx; add edi, eax; dec ecx; jnz main
  return c;
}

// A loop's call whose routine, run on in the caller's block, reads [ESI] after adding EBP
// (0x10000) to ESI: the read leaves guest memory on the fifteenth call, in the callee, with
// its return address pushed and the loop's registers written before the call.
Code callee_faults() {
  Code c;
  c.at(kMain).b({0xBE}).d32(JIT_ORACLE_DATA);                    // mov esi, data
  c.at(kLand).b({0x8D, 0x7C, 0x4F, 0x01}).call(kF);             // loop: lea edi, [edi + ecx*2 + 1]; call f
  c.b({0x49}).jcc(kCcNE, kLand).b({kHlt});                      // dec ecx; jnz loop
  c.at(kF).b({0x01, 0xEE, 0x8B, 0x06, 0x31, 0xC7, 0xC3});        // f: add esi, ebp; mov eax, [esi]; xor edi, eax; ret
  return c;
}

// Routines run on in their caller's block that move ESP round their own locals and pop their
// return address to go back through it (JMP EDX), one before the caller and one after it.
Code callee_pops_its_return() {
  Code c;
  c.jmp(kMain);
  // g: sub esp, 8; mov [esp+4], ecx; add edi, [esp+4]; add esp, 8; pop edx; xor edi, edx; jmp edx
  c.at(kG).b({0x83, 0xEC, 0x08, 0x89, 0x4C, 0x24, 0x04, 0x03, 0x7C, 0x24, 0x04, 0x83, 0xC4, 0x08});
  c.b({0x5A, 0x31, 0xD7, 0xFF, 0xE2});
  c.at(kMain).call(kG).b({0xD1, 0xC7}).call(kF);                // loop: call g; rol edi, 1; call f
  c.b({0x49}).jcc(kCcNE, kMain).b({kHlt});                      // dec ecx; jnz loop
  // f: pop edx; push ecx; add esp, 4; lea edi, [edi + edx*2]; jmp edx
  c.at(kF).b({0x5A, 0x51, 0x83, 0xC4, 0x04, 0x8D, 0x3C, 0x57, 0xFF, 0xE2});
  return c;
}

// A loop whose call's return site jumps back to the loop's test, before it, and from there
// to the routine's RET (the return site's block runs on through that JMP): f(ECX) runs
// ECX trips of dec ebx; call g; add edi, ebx; jmp test, where the test reads the ADD's
// carry (SBB), branches back to the loop's top below it while EBX is not 0, and pops and
// returns. With `faults`, the test also reads [ESI] after adding EBP (0x10000) to ESI, and
// ESI leaves guest memory on the fifteenth trip, in the code jumped back to.
Code jump_back_to_return(bool faults) {
  Code c;
  c.at(kMain).b({0xBE}).d32(JIT_ORACLE_DATA).call(kF).b({kHlt});  // mov esi, data; call f
  c.at(kF).b({0x53, 0x89, 0xCB});                                  // push ebx; mov ebx, ecx
  c.at(kLand).b({0x4B}).jmp(kBottom);                              // top: dec ebx; jmp body
  c.at(kSkip).b({0x19, 0xC0, 0x83, 0xE0, 0x03, 0x01, 0xC7});       // test: sbb eax, eax; and eax, 3; add edi, eax
  if (faults) c.b({0x01, 0xEE, 0x33, 0x3E});                       // add esi, ebp; xor edi, [esi]
  c.b({0x85, 0xDB}).jcc(kCcNE, kLand);                             // test ebx, ebx; jnz top
  c.b({0x5B, 0xC3});                                               // pop ebx; ret
  c.at(kBottom).call(kLeaf);                                       // body: call g
  c.b({0x01, 0xDF}).jmp(kSkip);                                    // add edi, ebx; jmp test
  c.at(kLeaf).b({0x8D, 0x7C, 0x7F, 0x01, 0xC3});                   // g: lea edi, [edi + edi*2 + 1]; ret
  return c;
}
Code jump_back_to_return_flags() { return jump_back_to_return(false); }
Code jump_back_to_return_faults() { return jump_back_to_return(true); }

// Runs of stack operations in place, whose accesses take ESP's lag behind its cache register
// as their displacement, with register instructions between them that read and write the
// registers pushed and popped: a MOV, a LEA, ALU operations, a push of a constant.
Code lag_reads_and_writes() {
  Code c;
  c.at(kMain).b({0x57, 0x51, 0x8D, 0x7C, 0x4F, 0x01});           // loop: push edi; push ecx; lea edi, [edi + ecx*2 + 1]
  c.b({0x68}).d32(0x1234).b({0x89, 0xF8, 0x5A, 0x31, 0xD7});     // push 0x1234; mov eax, edi; pop edx; xor edi, edx
  c.b({0x5B, 0x01, 0xDF, 0x50, 0x53, 0x5E, 0x58, 0x29, 0xF0});   // pop ebx; add edi, ebx; push eax; push ebx; pop esi; pop eax; sub eax, esi
  c.b({0x5A, 0x01, 0xD7, 0x01, 0xC7, 0x49}).jcc(kCcNE, kMain);   // pop edx; add edi, edx; add edi, eax; dec ecx; jnz loop
  c.b({kHlt});
  return c;
}

// Runs ended by instructions that name ESP: MOV from ESP, a LEA and a load of [ESP + k], a
// store to [ESP + 4], ADD ESP, PUSH ESP.
Code lag_meets_esp() {
  Code c;
  c.at(kMain).b({0x57, 0x51, 0x89, 0xE0, 0x01, 0xC7});           // loop: push edi; push ecx; mov eax, esp; add edi, eax
  c.b({0x52, 0x8D, 0x44, 0x24, 0x08, 0x01, 0xC7});               // push edx; lea eax, [esp+8]; add edi, eax
  c.b({0x8B, 0x44, 0x24, 0x04, 0x31, 0xC7});                     // mov eax, [esp+4]; xor edi, eax
  c.b({0x6A, 0x77, 0x83, 0xC4, 0x08, 0x5A, 0x01, 0xD7});         // push 0x77; add esp, 8; pop edx; add edi, edx
  c.b({0x50, 0x89, 0x7C, 0x24, 0x04, 0x58, 0x5A, 0x01, 0xD7});   // push eax; mov [esp+4], edi; pop eax; pop edx; add edi, edx
  c.b({0x54, 0x58, 0x29, 0xC7, 0x49}).jcc(kCcNE, kMain);         // push esp; pop eax; sub edi, eax; dec ecx; jnz loop
  c.b({kHlt});
  return c;
}

// A frame round pushes and pops: MOV EBP, ESP after a push, a load through EBP, a LEA of
// ESP, PUSHFD and POPFD, a pop into memory and LEAVE between them, in a routine the loop
// calls with two words pushed.
Code lag_frames() {
  Code c;
  c.at(kMain).b({0x51, 0x57}).call(kF);                          // loop: push ecx; push edi; call f
  c.b({0x01, 0xC7, 0x5A, 0x59, 0x31, 0xD7, 0x49}).jcc(kCcNE, kMain);  // add edi, eax; pop edx; pop ecx; xor edi, edx; dec ecx; jnz loop
  c.b({kHlt});
  c.at(kF).b({0x55, 0x89, 0xE5, 0x56, 0x57, 0x53});              // f: push ebp; mov ebp, esp; push esi; push edi; push ebx
  c.b({0x8B, 0x45, 0x08, 0x8D, 0x7C, 0x24, 0x04});               // mov eax, [ebp+8]; lea edi, [esp+4]
  c.b({0x9C, 0x01, 0xC8, 0x9D, 0x50, 0x8F, 0x45, 0xFC});         // pushfd; add eax, ecx; popfd; push eax; pop dword [ebp-4]
  c.b({0x5B, 0x5F, 0x5E, 0x01, 0xF0, 0xC9, 0xC3});               // pop ebx; pop edi; pop esi; add eax, esi; leave; ret
  return c;
}

// A conditional branch between pushes and pops: its taken side reads the words pushed before
// it; on the way on, a CMP before two pops whose branch comes after them.
Code lag_side_exits() {
  Code c;
  c.at(kMain).b({0x57, 0x51, 0xF6, 0xC1, 0x01}).jcc(kCcNE, kOut);  // loop: push edi; push ecx; test cl, 1; jnz odd
  c.b({0x6A, 0x05, 0x58});                                       // push 5; pop eax
  c.at(kLand).b({0x83, 0xF9, 0x07, 0x5A, 0x5B}).jcc(0x6, kSkip);  // join: cmp ecx, 7; pop edx; pop ebx; jbe skip
  c.b({0x83, 0xC7, 0x03});                                       // add edi, 3
  c.at(kSkip).b({0x01, 0xD7, 0x01, 0xC7, 0x31, 0xDF, 0x49}).jcc(kCcNE, kMain);  // skip: add edi, edx; add edi, eax; xor edi, ebx; dec ecx; jnz loop
  c.b({kHlt});
  c.at(kOut).b({0x8B, 0x04, 0x24, 0x03, 0x44, 0x24, 0x04}).jmp(kLand);  // odd: mov eax, [esp]; add eax, [esp+4]; jmp join
  return c;
}

// RET and RET 4 after pops, in routines the loop's block runs on into (their CALLs' pushes in
// the runs).
Code lag_returns() {
  Code c;
  c.at(kMain).b({0x51, 0x6A, 0x21}).call(kG).b({0x01, 0xC7});    // loop: push ecx; push 0x21; call g; add edi, eax
  c.call(kF).b({0x01, 0xC7, 0x59, 0x49}).jcc(kCcNE, kMain);      // call f; add edi, eax; pop ecx; dec ecx; jnz loop
  c.b({kHlt});
  // g: push ebx; push esi; mov eax, [esp+12]; mov ebx, ecx; lea esi, [eax+ebx]; push esi; pop eax; pop esi;
  // pop ebx; ret 4
  c.at(kG).b({0x53, 0x56, 0x8B, 0x44, 0x24, 0x0C, 0x89, 0xCB, 0x8D, 0x34, 0x18, 0x56, 0x58, 0x5E, 0x5B});
  c.b({0xC2, 0x04, 0x00});
  // f: push edi; push ebx; push esi; mov esi, ecx; xor ebx, ebx; lea eax, [esi+edi]; pop esi; pop ebx; pop edi; ret
  c.at(kF).b({0x57, 0x53, 0x56, 0x89, 0xCE, 0x31, 0xDB, 0x8D, 0x04, 0x3E, 0x5E, 0x5B, 0x5F, 0xC3});
  return c;
}

// Runs deeper than the lag's reach: 40 pushes of registers and constants, then 40 pops, each
// folded into EDI in its order.
Code lag_deep() {
  Code c;
  c.at(kMain);
  const uint8_t pushes[7] = {0x50, 0x51, 0x52, 0x53, 0x55, 0x56, 0x57};  // push eax .. edi but esp
  for (int k = 0; k < 40; k++) {
    if (k % 3 == 2) c.b({0x6A, uint8_t(k)});                      // push k
    else c.b({pushes[k % 7]});
    if (k % 5 == 4) c.b({0x8D, 0x44, 0x08, 0x01});                // lea eax, [eax + ecx + 1]
  }
  for (int k = 0; k < 40; k++) c.b({0x5A, 0x8D, 0x3C, 0x7F, 0x01, 0xD7});  // pop edx; lea edi, [edi + edi*2]; add edi, edx
  c.b({0x49}).jcc(kCcNE, kMain).b({kHlt});                       // dec ecx; jnz loop
  return c;
}

// Loops in place whose branch back comes right after a run: a JNZ after pushes, a pop and a
// LEA (the stack grows by a word each trip), and a JMP back after a pop.
Code lag_loop_back() {
  Code c;
  c.at(kMain).b({0x49, 0x57, 0x51, 0x58, 0x8D, 0x7C, 0x87, 0x03}).jcc(kCcNE, kMain);  // loop: dec ecx; push edi; push ecx; pop eax; lea edi, [edi + eax*4 + 3]; jnz loop
  c.b({0xB9, 0x14, 0x00, 0x00, 0x00});                           // mov ecx, 20
  c.at(kLand).b({0x57, 0x6A, 0x03, 0x58, 0x5A, 0x01, 0xC7, 0x31, 0xD7});  // again: push edi; push 3; pop eax; pop edx; add edi, eax; xor edi, edx
  c.b({0x49}).jcc(kCcE, kOut);                                   // dec ecx; jz out
  c.b({0x51, 0x58, 0x01, 0xC7}).jmp(kLand);                      // push ecx; pop eax; add edi, eax; jmp again
  c.at(kOut).b({kHlt});
  return c;
}

// A load after pushes that leaves guest memory (EBP goes down by 0x10 a trip from just above
// its bottom): it faults with the pushes made and ESP moved.
Code lag_load_faults() {
  Code c;
  c.at(kMain).b({0x57, 0x51, 0x8B, 0x45, 0x00, 0x83, 0xED, 0x10});  // loop: push edi; push ecx; mov eax, [ebp]; sub ebp, 0x10
  c.b({0x01, 0xC7, 0x59, 0x5A, 0x31, 0xD7, 0x49}).jcc(kCcNE, kMain);  // add edi, eax; pop ecx; pop edx; xor edi, edx; dec ecx; jnz loop
  c.b({kHlt});
  return c;
}

// Arguments pushed at a lag before each of five calls in a row to a routine too far for a
// block to run on into (each call ends its block, the last with pops before it): the callee
// reads them through ESP and returns with RET 8.
Code lag_many_calls() {
  Code c;
  c.at(kMain).b({0x51, 0x57}).call(kF);                          // loop: push ecx; push edi; call f
  c.b({0x01, 0xC7, 0x6A, 0x05, 0x51}).call(kF);                  // add edi, eax; push 5; push ecx; call f
  c.b({0x31, 0xC7, 0x50, 0x53}).call(kF);                        // xor edi, eax; push eax; push ebx; call f
  c.b({0x01, 0xC7, 0x56, 0x6A, 0x03}).call(kF);                  // add edi, eax; push esi; push 3; call f
  c.b({0x01, 0xC7, 0x51, 0x57, 0x53, 0x50, 0x5A, 0x58}).call(kF);  // add edi, eax; push ecx; push edi; push ebx; push eax; pop edx; pop eax; call f
  c.b({0x31, 0xD7});                                             // xor edi, edx
  c.b({0x29, 0xC7, 0x49}).jcc(kCcNE, kMain).b({kHlt});           // sub edi, eax; dec ecx; jnz loop
  c.pad(2200);  // past the reach of the calls a block runs on through
  // f: mov eax, [esp+4]; add eax, [esp+8]; lea eax, [eax + eax*2]; ret 8
  c.at(kF).b({0x8B, 0x44, 0x24, 0x04, 0x03, 0x44, 0x24, 0x08, 0x8D, 0x04, 0x40, 0xC2, 0x08, 0x00});
  return c;
}

// ADD and SUB of constants to ESP amid runs at a lag: whose flags nobody reads (moving the lag
// alone, down past the register and back), whose CF an ADC reads, a SUB deeper than the lag
// reaches, and a routine's locals left by an ADD before its pops and RET.
Code lag_esp_steps() {
  Code c;
  c.at(kMain).b({0x53, 0x83, 0xEC, 0x08, 0x51, 0x31, 0xCF});     // loop: push ebx; sub esp, 8; push ecx; xor edi, ecx
  c.b({0x83, 0xC4, 0x04, 0x8B, 0x44, 0x24, 0x08, 0x01, 0xC7});   // add esp, 4; mov eax, [esp+8]; add edi, eax
  c.b({0x83, 0xC4, 0xFC, 0x57, 0x81, 0xEC}).d32(0x90);           // add esp, -4; push edi; sub esp, 0x90
  c.b({0x6A, 0x07, 0x81, 0xC4}).d32(0x94);                       // push 7; add esp, 0x94
  c.b({0x5A, 0x11, 0xD7, 0x83, 0xC4, 0x0C, 0x5B, 0x31, 0xDF});   // pop edx; adc edi, edx; add esp, 12; pop ebx; xor edi, ebx
  c.call(kF).b({0x01, 0xC7, 0x49}).jcc(kCcNE, kMain).b({kHlt});  // call f; add edi, eax; dec ecx; jnz loop
  // f: push ebx; push esi; sub esp, 12; mov ebx, ecx; lea esi, [ebx+1]; add esp, 12; xor eax, eax;
  // add eax, esi; pop esi; pop ebx; ret
  c.at(kF).b({0x53, 0x56, 0x83, 0xEC, 0x0C, 0x89, 0xCB, 0x8D, 0x73, 0x01, 0x83, 0xC4, 0x0C});
  c.b({0x31, 0xC0, 0x01, 0xF0, 0x5E, 0x5B, 0xC3});
  return c;
}

// Loads and stores through other registers amid runs at a lag, EBX pointing at the words the
// pushes write (a load of a word just pushed, a store over one about to be popped), through
// the data area with an index, and MOVZX of AH and of a word.
Code lag_memory() {
  Code c;
  c.at(kMain).b({0x8D, 0x5C, 0x24, 0xF8, 0x51, 0x57});           // loop: lea ebx, [esp-8]; push ecx; push edi
  c.b({0x8B, 0x43, 0x04, 0x01, 0xC7, 0x89, 0x3B});               // mov eax, [ebx+4]; add edi, eax; mov [ebx], edi
  c.b({0x89, 0xC8, 0x83, 0xE0, 0x0F, 0x56});                     // mov eax, ecx; and eax, 15; push esi
  c.b({0x8B, 0x94, 0x86}).d32(JIT_ORACLE_DATA - 0x66);           // mov edx, [esi + eax*4 + data - 0x66]
  c.b({0x01, 0xD7, 0x89, 0xBC, 0x86}).d32(JIT_ORACLE_DATA - 0x66);  // add edi, edx; mov [esi + eax*4 + data - 0x66], edi
  c.b({0x5E, 0x0F, 0xB6, 0xD4, 0x0F, 0xB7, 0xC7, 0x5A});         // pop esi; movzx edx, ah; movzx eax, di; pop edx
  c.b({0x01, 0xD7, 0x03, 0x03, 0x5A, 0x31, 0xD7, 0x31, 0xC7});   // add edi, edx; add eax, [ebx]; pop edx; xor edi, edx; xor edi, eax
  c.b({0x49}).jcc(kCcNE, kMain).b({kHlt});                       // dec ecx; jnz loop
  return c;
}

struct Case {
  const char* what;
  Code (*make)();
  uint32_t ecx, ebx;
  uint32_t ebp = 0;  // EBP at the start where not the address of f
  bool faults = false;  // ends in a memory fault (on the bounded view only)
};

const Case kCases[] = {
    {"tree recursion, returns to two sites in turn", tree_recursion, 9, 0},
    {"a call chain 1500 deep", deep_chain, 1500, 0},
    {"one routine called from four places in turn", four_sites, 50, 0},
    {"two call sites each round, a third now and then", two_hot_sites, 60, 0},
    {"RET 4 from two routines in turn", ret_imm, 40, 0},
    {"Ackermann's function, a DEC right before its call", ackermann, 12, 0},
    {"a DEC before a call whose routine reads the carry", carry_into_call, 40, 9},
    {"a CMP before a call whose routine reads the carry, the return site overwriting it", carry_read_past_the_call,
     40, 9},
    {"a DEC after a shift before a call, every cache register busy", carry_from_shift_into_call, 40, 9},
    {"indirect calls to two routines in turn", indirect_calls, 40, 0},
    {"a routine returning twice to one address", returns_twice, 12, 0},
    {"a rewritten return address", rewritten_return, 20, 0},
    {"a deep recursion left by longjmp", longjmp_out, 200, 6},
    {"Fibonacci's function, returns into the block that returns", fibonacci, 14, 0},
    {"a memory fault on a return into the block that returns", fault_after_return, 40, 0, 0x10000, true},
    {"a return into a block whose extra cache registers are the other way round", extras_swapped, 30, 0},
    {"pushes and pops between register writes", stack_runs, 30, 0},
    {"flag producers before RETs, return sites that read or overwrite the flags", flags_into_returns, 40, 0},
    {"a return site that reads EAX and loops in place, EAX's high byte returned", return_site_loops, 30, 0},
    {"a return site also reached by a JMP, EAX left alone by the routine", return_site_also_jumped_to, 30, 0},
    {"a memory fault through the EAX a RET handed to its return site", fault_after_return_value, 40, 0, 0x10000, true},
    {"a push that faults past register writes", push_faults, 40, 0, JIT_ORACLE_BASE + 0x0C, true},
    {"a pop that faults past register writes", pop_faults, 40, 0, JIT_ORACLE_BASE + JIT_ORACLE_SPAN - 0x10, true},
    {"a return tail near its branch that faults", tail_faults_near, 40, 0, 0x10000, true},
    {"a return tail far from its branch that faults", tail_faults_far, 40, 0, 0x10000, true},
    {"return tails that read, overwrite or leave the flags", tail_flags, 60, 0},
    {"return tails that end in RET 4 or leave a frame", tail_frames, 40, 0},
    {"long return tails", long_tails, 40, 0, 0x55},
    {"a return tail of four pops and moves", tail_of_four, 40, 0},
    {"a callee run on in its caller's block that faults, its return address pushed", callee_faults, 40, 0,
     0x10000, true},
    {"callees run on in their caller's block that pop their own return address", callee_pops_its_return, 30, 0},
    {"a loop's call to a routine far behind it, which calls Fibonacci's function further behind",
     calls_far_back, 6, 0},
    {"a return site that jumps back to its loop's test, which reads its carry and returns",
     jump_back_to_return_flags, 40, 0},
    {"a return site that jumps back to code that faults before the RET", jump_back_to_return_faults, 40, 0, 0x10000,
     true},
    {"runs of pushes and pops at a lag, registers read and written between them", lag_reads_and_writes, 30, 0},
    {"runs at a lag ended by instructions that name ESP", lag_meets_esp, 30, 0},
    {"runs at a lag round a frame, PUSHFD, a pop into memory and LEAVE", lag_frames, 30, 0},
    {"runs at a lag with conditional branches amid them", lag_side_exits, 30, 0},
    {"RET and RET 4 after pops at a lag, CALLs' pushes in the runs", lag_returns, 30, 0},
    {"runs deeper than the lag reaches", lag_deep, 12, 0},
    {"loops in place whose branch back ends a run at a lag", lag_loop_back, 30, 0},
    {"a load after pushes at a lag that faults", lag_load_faults, 40, 0, JIT_ORACLE_BASE + 0x30, true},
    {"arguments pushed at a lag before five calls in a row", lag_many_calls, 30, 0x4B},
    {"ADD and SUB of constants to ESP amid runs at a lag", lag_esp_steps, 30, 0x5C},
    {"loads and stores through other registers amid runs at a lag, over the words pushed", lag_memory, 30, 0},
};

std::string regs_text(const uint32_t r[8], uint32_t eip) {
  char buf[160];
  snprintf(buf, sizeof buf, "eax=%08x ecx=%08x edx=%08x ebx=%08x esp=%08x ebp=%08x esi=%08x edi=%08x eip=%08x", r[0],
           r[1], r[2], r[3], r[4], r[5], r[6], r[7], eip);
  return buf;
}

constexpr uint64_t kBlockCap = 4000000;

// One way of running the request on the engine as the earlier runs left it.
struct Way {
  const char* what;
  uint64_t budget;  // blocks per engine run
  bool flush;       // the whole cache flushed first
};
const Way kWays[] = {
    {"the first run", 1000000, false},  {"again, linked", 1000000, false},  {"one block at a time", 1, false},
    {"three at a time", 3, false},      {"seven at a time", 7, false},      {"after a flush", 1000000, true},
    {"again after the flush", 1000000, false},
};

TEST(JitDiffCalls, ReturnsMatchTheProcessor) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  for (bool full : {false, true}) {
    int mismatches = 0;
    for (const Case& k : kCases) {
      JitSide jit(full);
      ASSERT_NE(jit.engine, nullptr) << jit.msg;
      Code code = k.make();
      std::vector<uint8_t> bytes = code.done();
      ASSERT_LE(bytes.size(), size_t(JIT_ORACLE_WINDOW));
      static jit_oracle_request req;
      static jit_oracle_reply want;
      memset(&req, 0, sizeof req);
      req.magic = JIT_ORACLE_MAGIC;
      const uint32_t ebp = k.ebp ? k.ebp : code.labels[kF] >= 0 ? code.addr(kF) : 0x55;
      const uint32_t esi = code.labels[kG] >= 0 ? code.addr(kG) : 0x66;
      const uint32_t r[8] = {0x11, k.ecx, 0x33, k.ebx, JIT_ORACLE_STACK + 0xF00, ebp, esi, 7};
      memcpy(req.regs.r, r, sizeof r);
      req.regs.eflags = 0x202;
      req.regs.eip = JIT_ORACLE_CODE;
      memcpy(req.code, bytes.data(), bytes.size());
      ASSERT_TRUE(oracle.ask(req, &want)) << k.what;
      const bool at_hlt = want.regs.eip - JIT_ORACLE_CODE < bytes.size() && bytes[want.regs.eip - JIT_ORACLE_CODE] == kHlt;
      ASSERT_EQ(want.signal == SIGSEGV && !at_hlt, k.faults) << k.what << std::hex << " at " << want.regs.eip;
      if (full && k.faults) continue;  // the full view has no fault handler here
      for (const Way& w : kWays) {
        if (w.flush) {
          ASSERT_TRUE(x86p_jit_engine_invalidate_all(jit.engine, jit.msg, sizeof jit.msg)) << jit.msg;
        }
        X86pCpu cpu;
        jit.load(req, &cpu);
        // Far more blocks than any of the programs runs: a run that loops ends as a mismatch.
        int st = kRunBudget;
        for (uint64_t spent = 0; spent < kBlockCap && st == kRunBudget; spent += w.budget)
          st = x86p_jit_engine_run(jit.engine, &cpu, nullptr, w.budget, jit.msg, sizeof jit.msg);
        std::string got = regs_text(cpu.regs, cpu.eip), expected = regs_text(want.regs.r, want.regs.eip);
        bool stack_ok = memcmp(jit.at(JIT_ORACLE_STACK), want.stack, JIT_ORACLE_WINDOW) == 0;
        bool data_ok = memcmp(jit.at(JIT_ORACLE_DATA), want.data, JIT_ORACLE_WINDOW) == 0;
        if (st != (k.faults ? kRunMemoryFault : kRunUnsupported) || got != expected || !stack_ok || !data_ok) {
          if (++mismatches <= 8) {
            ADD_FAILURE() << (full ? "full view: " : "bounded view: ") << k.what << ", " << w.what << ": status "
                          << st << (stack_ok ? "" : " [stack]") << (data_ok ? "" : " [data]") << "\n  want "
                          << expected << "\n  got  " << got;
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0) << (full ? "full view" : "bounded view");
  }
}

// A SUB right before a call into the block's own start, which overwrites every flag first:
// the block runs on into itself and loops in place, and the SUB's flags reach the record only
// on the loop's ways out (where ESP's cache register reaches the stack in place). Out of
// transfers at any trip the record holds them whole.
// L: add eax, 1; cmp eax, 6; jae out; sub ebx, 7; call L; out: hlt.
// The same with the SUB in a callee's prologue between PUSHes and MOVs, the last of which
// overwrites the SUB's result, that falls through into the block's start: P: push ebx;
// mov ecx, ebx; sub ecx, 7; push ecx; mov ebx, ecx; mov ecx, eax; L: add eax, 1; cmp eax, 6;
// jae out; call P; out: hlt (started at L).
TEST(JitDiffCalls, FlagsHeldBackToACallIntoTheBlocksStartReachTheRecord) {
  struct Row {
    const char* what;
    std::vector<uint8_t> code;
    uint32_t start;       // L's offset
    uint32_t per_trip;    // the bytes each trip pushes
  };
  const Row rows[] = {
      {"a call into the start",
       {0x83, 0xC0, 0x01, 0x83, 0xF8, 0x06, 0x73, 0x08, 0x83, 0xEB, 0x07, 0xE8, 0xF0, 0xFF, 0xFF, 0xFF, kHlt}, 0, 4},
      {"a prologue that falls into the start",
       {0x53, 0x89, 0xD9, 0x83, 0xE9, 0x07, 0x51, 0x89, 0xCB, 0x89, 0xC1, 0x83, 0xC0, 0x01, 0x83, 0xF8, 0x06, 0x73,
        0x05, 0xE8, 0xE8, 0xFF, 0xFF, 0xFF, kHlt},
       11, 12},
  };
  for (const Row& row : rows)
    for (bool full : {false, true}) {
      for (uint64_t budget = 1; budget <= 4; budget++) {
        SCOPED_TRACE(std::string(row.what) + (full ? ", full view, " : ", bounded view, ") + std::to_string(budget) +
                     " at a time");
        JitSide jit(full);
        ASSERT_NE(jit.engine, nullptr) << jit.msg;
        static jit_oracle_request req;
        memset(&req, 0, sizeof req);
        const uint32_t r[8] = {0, 0, 0, 20, JIT_ORACLE_STACK + 0xF00, 0, 0, 0};
        memcpy(req.regs.r, r, sizeof r);
        req.regs.eflags = 0x202;
        req.regs.eip = JIT_ORACLE_CODE + row.start;
        memcpy(req.code, row.code.data(), row.code.size());
        X86pCpu cpu;
        jit.load(req, &cpu);
        int st = kRunBudget, checked = 0;
        for (int k = 0; k < 100 && st == kRunBudget; k++) {
          st = x86p_jit_engine_run(jit.engine, &cpu, nullptr, budget, jit.msg, sizeof jit.msg);
          if (st != kRunBudget || cpu.eip != JIT_ORACLE_CODE + row.start || cpu.regs[0] == 0) continue;
          const uint32_t f = x86p_eflags(&cpu.flags), b = cpu.regs[3];
          EXPECT_EQ((f >> 0) & 1, uint32_t(b + 7 < 7)) << "CF at ebx " << int32_t(b);
          EXPECT_EQ((f >> 6) & 1, uint32_t(b == 0)) << "ZF at ebx " << int32_t(b);
          EXPECT_EQ((f >> 7) & 1, b >> 31) << "SF at ebx " << int32_t(b);
          checked++;
        }
        EXPECT_EQ(st, kRunUnsupported) << jit.msg;
        EXPECT_GT(checked, 0) << "no run ended at the block's start";
        EXPECT_EQ(cpu.regs[0], 6u);
        EXPECT_EQ(cpu.regs[3], uint32_t(20 - 5 * 7));
        EXPECT_EQ(cpu.regs[4], JIT_ORACLE_STACK + 0xF00 - 5 * row.per_trip);
      }
    }
}

// f is called from two sites each round, A then B where EBX is 0, B then A otherwise: with
// the links dropped between two runs (a new stop address), the RET's own slot is linked
// first to the one site and then to the other, and its jump straight into the target it is
// linked to must go there for that target only.
Code sites_in_either_order() {
  Code c;
  c.at(kMain).b({0x85, 0xDB}).jcc(kCcNE, kG);                 // loop: test ebx, ebx; jnz b
  c.at(kLand).call(kF).b({0x83, 0xC7, 0x09, 0x85, 0xDB});       // a: call f; add edi, 9; test ebx, ebx
  c.jcc(kCcNE, kOut);                                         // jnz end
  c.at(kG).call(kF).b({0x83, 0xF7, 0x35, 0x85, 0xDB});         // b: call f; xor edi, 0x35; test ebx, ebx
  c.jcc(kCcNE, kLand);                                        // jnz a
  c.at(kOut).b({0xD1, 0xC7, 0x49}).jcc(kCcNE, kMain).b({kHlt});  // end: rol edi, 1; dec ecx; jnz loop
  c.at(kF).b({0x8D, 0x7C, 0x4F, 0x01, 0xC3});                 // f: lea edi, [edi + ecx*2 + 1]; ret
  return c;
}

uint32_t g_stop = 0xDEADBEEF;

// Runs of the program with EBX 0, 1 and 0 again on one engine, its links dropped before each
// by a stop address of its own, whole and one, three or seven blocks at a time.
TEST(JitDiffCalls, ReturnSlotsLinkedAgainToAnotherSite) {
  Oracle oracle;
  ASSERT_TRUE(oracle.start()) << "the jit_oracle32 runner is missing from " << VD_BINARY_DIR;
  std::vector<uint8_t> bytes = sites_in_either_order().done();
  static jit_oracle_request req[2];
  static jit_oracle_reply want[2];
  for (uint32_t ebx = 0; ebx < 2; ebx++) {
    memset(&req[ebx], 0, sizeof req[ebx]);
    req[ebx].magic = JIT_ORACLE_MAGIC;
    const uint32_t r[8] = {0x11, 25, 0x33, ebx, JIT_ORACLE_STACK + 0xF00, 0x55, 0x66, 7};
    memcpy(req[ebx].regs.r, r, sizeof r);
    req[ebx].regs.eflags = 0x202;
    req[ebx].regs.eip = JIT_ORACLE_CODE;
    memcpy(req[ebx].code, bytes.data(), bytes.size());
    ASSERT_TRUE(oracle.ask(req[ebx], &want[ebx]));
    const uint32_t end = want[ebx].regs.eip - JIT_ORACLE_CODE;
    ASSERT_TRUE(end < bytes.size() && bytes[end] == kHlt) << std::hex << "ended at " << want[ebx].regs.eip;
  }
  for (bool full : {false, true}) {
    JitSide jit(full);
    ASSERT_NE(jit.engine, nullptr) << jit.msg;
    ASSERT_TRUE(
        x86p_jit_engine_set_run_stop(jit.engine, [](void*) -> uint32_t { return g_stop; }, jit.msg, sizeof jit.msg))
        << jit.msg;
    int mismatches = 0;
    for (uint64_t budget : {uint64_t(1000000), uint64_t(1), uint64_t(3), uint64_t(7)}) {
      for (uint32_t ebx : {0u, 1u, 0u}) {
        g_stop++;
        X86pCpu cpu;
        jit.load(req[ebx], &cpu);
        int st = kRunBudget;
        for (uint64_t spent = 0; spent < kBlockCap && st == kRunBudget; spent += budget)
          st = x86p_jit_engine_run(jit.engine, &cpu, nullptr, budget, jit.msg, sizeof jit.msg);
        std::string got = regs_text(cpu.regs, cpu.eip), expected = regs_text(want[ebx].regs.r, want[ebx].regs.eip);
        bool stack_ok = memcmp(jit.at(JIT_ORACLE_STACK), want[ebx].stack, JIT_ORACLE_WINDOW) == 0;
        if (st != kRunUnsupported || got != expected || !stack_ok)
          ADD_FAILURE() << (full ? "full view" : "bounded view") << ", EBX " << ebx << ", " << budget
                        << " blocks at a time: status " << st << (stack_ok ? "" : " [stack]") << "\n  want "
                        << expected << "\n  got  " << got << (++mismatches, "");
      }
    }
    EXPECT_EQ(mismatches, 0) << (full ? "full view" : "bounded view");
  }
}

}  // namespace
