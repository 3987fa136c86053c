// Instruction decoder on Zydis: byte-level decoding by the library, then the mapping from
// its mnemonics, attributes and operands to the core's instruction kinds and operands. That
// mapping decides which guest instructions the core supports at all.
#include "cpu/decoder.h"

#include <Zydis/Zydis.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// Turns raw guest bytes into an X86pInsn in three stages: a per-thread memo lookup, a Zydis
// decode, and a translation through tables indexed by mnemonic. The tables are built once, on
// first use, from upper-case names, and are read without locking after g_ready is set. Each decode
// picks a kind from the table, refines it for far branches and SIMD, then converts the visible
// operands under that final kind. A length of 0 means the bytes could not be decoded, whereas an
// unsupported instruction still reports its length.
constexpr uint32_t kMnemonicTextBytes = 32;  // at most 31 characters kept
// The largest mnemonic value is itself a valid index, hence the extra slot.
constexpr uint32_t kMnemonicSlots = uint32_t(ZYDIS_MNEMONIC_MAX_VALUE) + 1;
constexpr uint32_t kDecoderIdBytes = 64;

// What a mnemonic maps to: its kind and the one or two sub-fields that kind needs.
struct KindRow {
  // A default-built row therefore means the mnemonic is not in the fixed table.
  uint8_t kind = kX86pKindUnsupported;
  uint8_t operation = 0;   // alu / alu-unary operation, string / bcd / bit operation, far segment,
                           // x87 operation
  uint8_t condition = 0;   // jcc, setcc, cmovcc, FCMOVcc
  // 0 add, 1 subtract, 2 multiply, 3 divide, as the FADD to FDIVR rows in build_fixed_table use
  // it.
  uint8_t x87_arith = 0;
  uint8_t x87_func = 0;
  // How many x87 stack entries the instruction pops: FCOM 0, FCOMP 1, FCOMPP 2.
  uint8_t x87_pops = 0;
  // 1 for the forms with swapped operands, such as FSUBR and FDIVR.
  uint8_t x87_reversed = 0;
  // 1 when the operand is an integer, as in FIADD or FICOM.
  uint8_t x87_int = 0;
  uint8_t width = 0;  // string element size
};

struct NamedRow {
  const char* name;
  KindRow row;
};

// The base builder: the others start from it, directly or through x87, and add fields, so whatever
// a builder does not set stays 0.
KindRow k(uint8_t kind, uint8_t operation = 0) {
  KindRow r;
  r.kind = kind;
  r.operation = operation;
  return r;
}
KindRow x87(uint8_t op, uint8_t pops = 0) {
  KindRow r = k(kX86pKindX87, op);
  r.x87_pops = pops;
  return r;
}
// FISUBR, for example, is farith(1, 0, 1, 1): subtract, no pop, reversed, integer operand.
KindRow farith(uint8_t arith, uint8_t pops, uint8_t reversed, uint8_t integer) {
  KindRow r = x87(kX86pFarith, pops);
  r.x87_arith = arith;
  r.x87_reversed = reversed;
  r.x87_int = integer;
  return r;
}
KindRow fcom(uint8_t pops, uint8_t integer) {
  KindRow r = x87(kX86pFcom, pops);
  r.x87_int = integer;
  return r;
}
KindRow ffunc(uint8_t func) {
  KindRow r = x87(kX86pFfunc);
  r.x87_func = func;
  return r;
}
// Takes the same condition codes as kConditionSuffixes, so FCMOVB passes 2 like JB, and FCMOVU
// passes 10, the parity code.
KindRow fcmov(uint8_t condition) {
  KindRow r = x87(kX86pFcmov);
  r.condition = condition;
  return r;
}
KindRow str(uint8_t op, uint8_t width) {
  KindRow r = k(kX86pKindString, op);
  r.width = width;
  return r;
}

// The position of a name is the operation number stored in the decoded instruction, so reordering
// this list changes what consumers see. ADD is 0 and CMP is 7.
const char* const kAluNames[16] = {"ADD", "OR",  "ADC", "SBB", "AND", "SUB", "XOR", "CMP",
                                   "TEST", "SHL", "SHR", "SAR", "ROL", "ROR", "RCL", "RCR"};
const char* const kUnaryNames[4] = {"NOT", "NEG", "INC", "DEC"};
// Condition suffixes as Zydis spells them, by condition code.
const char* const kConditionSuffixes[16] = {"O", "NO", "B", "NB", "Z", "NZ", "BE", "NBE",
                                            "S", "NS", "P", "NP", "L", "NL", "LE", "NLE"};
// The index becomes string_op: MOVS 0 through CMPS 4.
const char* const kStringStems[5] = {"MOVS", "STOS", "LODS", "SCAS", "CMPS"};

// Indexed directly by kind, so the order must follow the kind enumeration. With too few names the
// tail would be null pointers, which x86p_insn_op_name would then return.
const char* const kKindNames[kX86pInsnKindCount] = {
    "unsupported", "alu",     "alu-unary", "mov",    "movzx",   "movsx",  "lea",    "push",   "pop",
    "xchg",        "jmp",     "jcc",       "setcc",  "cmovcc",  "call",   "ret",    "call-far",
    "jmp-far",     "retf",    "leave",     "nop",    "cdq",     "cwde",   "mul",    "imul",   "div",
    "idiv",        "pushfd",  "popfd",     "x87",    "string",  "simd",   "cld",    "std",    "bcd",
    "bit",         "shld",    "shrd",      "sahf",   "lahf",    "stc",    "clc",    "cmc",    "salc",
    "xlat",        "pushad",  "popad",     "enter",  "loop",    "loope",  "loopne", "jecxz",  "int3",
    "int1",        "int",     "into",      "iretd",  "bound",   "arpl",   "sldt",   "lfp",    "hlt",
    "wbinvd",      "cli",     "sti",       "port-io", "cpuid",  "rdtsc",
};

// Every mnemonic with a fixed meaning except the families generated in build_fixed_table.
std::unordered_map<std::string, KindRow> build_fixed_table() {
  std::unordered_map<std::string, KindRow> t;
  for (uint8_t i = 0; i < 16; i++) t[kAluNames[i]] = k(kX86pKindAlu, i);
  for (uint8_t i = 0; i < 4; i++) t[kUnaryNames[i]] = k(kX86pKindAluUnary, i);
  // The loop index is the x86 condition code, so one suffix list serves three families: c = 4
  // creates JZ, SETZ and CMOVZ.
  for (uint8_t c = 0; c < 16; c++) {
    KindRow jcc = k(kX86pKindJcc), setcc = k(kX86pKindSetcc), cmov = k(kX86pKindCmovcc);
    jcc.condition = setcc.condition = cmov.condition = c;
    t[std::string("J") + kConditionSuffixes[c]] = jcc;
    t[std::string("SET") + kConditionSuffixes[c]] = setcc;
    t[std::string("CMOV") + kConditionSuffixes[c]] = cmov;
  }
  const char widths[3] = {'B', 'W', 'D'};
  // The element size is 1 << w: B gives 1, W gives 2 and D gives 4, so SCASW becomes operation 3
  // with width 2.
  for (uint8_t op = 0; op < 5; op++)
    for (uint8_t w = 0; w < 3; w++) t[std::string(kStringStems[op]) + widths[w]] = str(op, uint8_t(1u << w));

  // Keys must be upper case and spelled as Zydis spells them, because init_state looks up its
  // upper-cased names here; a misspelled key would simply never match. In the far-pointer loads
  // the operation is the segment register number, with ES 0, SS 2, DS 3, FS 4 and GS 5. All port
  // instructions share one kind with no sub-field, so IN and OUT can be told apart afterwards only
  // by the mnemonic text or operands.
  const NamedRow fixed[] = {
      {"MOV", k(kX86pKindMov)},         {"MOVZX", k(kX86pKindMovzx)},     {"MOVSX", k(kX86pKindMovsx)},
      {"LEA", k(kX86pKindLea)},         {"PUSH", k(kX86pKindPush)},       {"POP", k(kX86pKindPop)},
      {"XCHG", k(kX86pKindXchg)},       {"JMP", k(kX86pKindJmp)},         {"CALL", k(kX86pKindCall)},
      {"RET", k(kX86pKindRet)},         {"LEAVE", k(kX86pKindLeave)},     {"NOP", k(kX86pKindNop)},
      {"CDQ", k(kX86pKindCdq)},         {"CWDE", k(kX86pKindCwde)},       {"MUL", k(kX86pKindMul)},
      {"IMUL", k(kX86pKindImul)},       {"DIV", k(kX86pKindDiv)},         {"IDIV", k(kX86pKindIdiv)},
      {"PUSHFD", k(kX86pKindPushfd)},   {"POPFD", k(kX86pKindPopfd)},     {"CLD", k(kX86pKindCld)},
      {"STD", k(kX86pKindStd)},         {"DAA", k(kX86pKindBcd, 0)},      {"DAS", k(kX86pKindBcd, 1)},
      {"AAA", k(kX86pKindBcd, 2)},      {"AAS", k(kX86pKindBcd, 3)},      {"AAM", k(kX86pKindBcd, 4)},
      {"AAD", k(kX86pKindBcd, 5)},      {"BT", k(kX86pKindBit, 0)},       {"BTS", k(kX86pKindBit, 1)},
      {"BTR", k(kX86pKindBit, 2)},      {"BTC", k(kX86pKindBit, 3)},      {"SHLD", k(kX86pKindShld)},
      {"SHRD", k(kX86pKindShrd)},       {"SAHF", k(kX86pKindSahf)},       {"LAHF", k(kX86pKindLahf)},
      {"STC", k(kX86pKindStc)},         {"CLC", k(kX86pKindClc)},         {"CMC", k(kX86pKindCmc)},
      {"SALC", k(kX86pKindSalc)},       {"XLAT", k(kX86pKindXlat)},       {"PUSHAD", k(kX86pKindPushad)},
      {"POPAD", k(kX86pKindPopad)},     {"ENTER", k(kX86pKindEnter)},     {"LOOP", k(kX86pKindLoop)},
      {"LOOPE", k(kX86pKindLoope)},     {"LOOPNE", k(kX86pKindLoopne)},   {"JECXZ", k(kX86pKindJecxz)},
      {"INT3", k(kX86pKindInt3)},       {"INT1", k(kX86pKindInt1)},       {"INT", k(kX86pKindInt)},
      {"INTO", k(kX86pKindInto)},       {"IRETD", k(kX86pKindIretd)},     {"BOUND", k(kX86pKindBound)},
      {"ARPL", k(kX86pKindArpl)},       {"SLDT", k(kX86pKindSldt)},       {"LES", k(kX86pKindLfp, 0)},
      {"LSS", k(kX86pKindLfp, 2)},      {"LDS", k(kX86pKindLfp, 3)},      {"LFS", k(kX86pKindLfp, 4)},
      {"LGS", k(kX86pKindLfp, 5)},      {"HLT", k(kX86pKindHlt)},         {"WBINVD", k(kX86pKindWbinvd)},
      {"CLI", k(kX86pKindCli)},         {"STI", k(kX86pKindSti)},         {"IN", k(kX86pKindPortIo)},
      {"INSB", k(kX86pKindPortIo)},     {"INSW", k(kX86pKindPortIo)},     {"INSD", k(kX86pKindPortIo)},
      {"OUT", k(kX86pKindPortIo)},      {"OUTSB", k(kX86pKindPortIo)},    {"OUTSW", k(kX86pKindPortIo)},
      {"OUTSD", k(kX86pKindPortIo)},    {"CPUID", k(kX86pKindCpuid)},     {"RDTSC", k(kX86pKindRdtsc)},
      // x87
      {"FLD", x87(kX86pFld)},           {"FILD", x87(kX86pFild)},         {"FST", x87(kX86pFst, 0)},
      {"FSTP", x87(kX86pFst, 1)},       {"FIST", x87(kX86pFist, 0)},      {"FISTP", x87(kX86pFist, 1)},
      {"FADD", farith(0, 0, 0, 0)},     {"FADDP", farith(0, 1, 0, 0)},    {"FIADD", farith(0, 0, 0, 1)},
      {"FSUB", farith(1, 0, 0, 0)},     {"FSUBP", farith(1, 1, 0, 0)},    {"FSUBR", farith(1, 0, 1, 0)},
      {"FSUBRP", farith(1, 1, 1, 0)},   {"FISUB", farith(1, 0, 0, 1)},    {"FISUBR", farith(1, 0, 1, 1)},
      {"FMUL", farith(2, 0, 0, 0)},     {"FMULP", farith(2, 1, 0, 0)},    {"FIMUL", farith(2, 0, 0, 1)},
      {"FDIV", farith(3, 0, 0, 0)},     {"FDIVP", farith(3, 1, 0, 0)},    {"FDIVR", farith(3, 0, 1, 0)},
      {"FDIVRP", farith(3, 1, 1, 0)},   {"FIDIV", farith(3, 0, 0, 1)},    {"FIDIVR", farith(3, 0, 1, 1)},
      {"FCOM", fcom(0, 0)},             {"FUCOM", fcom(0, 0)},            {"FICOM", fcom(0, 1)},
      {"FCOMP", fcom(1, 0)},            {"FUCOMP", fcom(1, 0)},           {"FICOMP", fcom(1, 1)},
      {"FCOMPP", fcom(2, 0)},           {"FUCOMPP", fcom(2, 0)},          {"FXCH", x87(kX86pFxch)},
      {"FCHS", x87(kX86pFchs)},         {"FABS", x87(kX86pFabs)},         {"FLDZ", x87(kX86pFldz)},
      {"FLD1", x87(kX86pFld1)},         {"FLDPI", x87(kX86pFldpi)},       {"FNSTSW", x87(kX86pFnstsw)},
      {"FLDCW", x87(kX86pFldcw)},       {"FNSTCW", x87(kX86pFnstcw)},     {"FFREE", x87(kX86pFfree)},
      {"FNINIT", x87(kX86pFninit)},     {"FSQRT", ffunc(kX86pFsqrt)},     {"FSIN", ffunc(kX86pFsin)},
      {"FCOS", ffunc(kX86pFcos)},       {"FSINCOS", ffunc(kX86pFsincos)}, {"FPTAN", ffunc(kX86pFptan)},
      {"FPATAN", ffunc(kX86pFpatan)},   {"FYL2X", ffunc(kX86pFyl2x)},     {"FYL2XP1", ffunc(kX86pFyl2xp1)},
      {"F2XM1", ffunc(kX86pF2xm1)},     {"FSCALE", ffunc(kX86pFscale)},   {"FRNDINT", ffunc(kX86pFrndint)},
      {"FXTRACT", ffunc(kX86pFxtract)}, {"FPREM", ffunc(kX86pFprem)},     {"FPREM1", ffunc(kX86pFprem1)},
      {"FWAIT", x87(kX86pFwait)},       {"FNCLEX", x87(kX86pFnclex)},     {"FTST", x87(kX86pFtst)},
      {"FCOMI", x87(kX86pFcomi, 0)},    {"FUCOMI", x87(kX86pFcomi, 0)},   {"FCOMIP", x87(kX86pFcomi, 1)},
      {"FUCOMIP", x87(kX86pFcomi, 1)},  {"FLDL2E", x87(kX86pFldl2e)},     {"FLDL2T", x87(kX86pFldl2t)},
      {"FLDLN2", x87(kX86pFldln2)},     {"FLDLG2", x87(kX86pFldlg2)},     {"FCMOVB", fcmov(2)},
      {"FCMOVNB", fcmov(3)},            {"FCMOVE", fcmov(4)},             {"FCMOVNE", fcmov(5)},
      {"FCMOVBE", fcmov(6)},            {"FCMOVNBE", fcmov(7)},           {"FCMOVU", fcmov(10)},
      {"FCMOVNU", fcmov(11)},           {"FNSAVE", x87(kX86pFnsave)},     {"FRSTOR", x87(kX86pFrstor)},
  };
  // Runs after the generated families, so a name listed in both places would take the row from
  // this list.
  for (const NamedRow& r : fixed) t[r.name] = r.row;
  return t;
}

// Filled by init_state under g_init_lock and only read once g_ready is 1, which lets threads
// decode concurrently without a lock.
struct DecoderState {
  ZydisDecoder decoder;
  // Decoded instructions hold pointers into these strings. The storage is static and does not
  // change after initialisation, so the pointers stay valid, including those kept in the memo.
  char upper[kMnemonicSlots][kMnemonicTextBytes];
  KindRow rows[kMnemonicSlots];
  uint8_t simd_op[kMnemonicSlots];     // 0xFF: not a SIMD mnemonic
  uint8_t amd3dnow_op[kMnemonicSlots];  // 0xFF: not a 3DNow! mnemonic
};

DecoderState g_state;
// Set to 1 only after the whole of g_state is filled. x86p_decode also reads it to tell a failed
// initialisation from bytes that do not decode.
std::atomic<int> g_ready{0};
std::mutex g_init_lock;

// Fills the decoder and the mnemonic tables once; a failed library initialisation is tried
// again on the next call.
bool init_state() {
  // The usual path, without the mutex. The acquire load pairs with the release store at the end,
  // so a thread that sees 1 also sees the finished tables.
  if (g_ready.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> hold(g_init_lock);
  // Another thread may have finished while this one waited for the mutex; without the second check
  // it would rewrite tables that others are already reading.
  if (g_ready.load(std::memory_order_acquire)) return true;
  if (!ZYAN_SUCCESS(ZydisDecoderInit(&g_state.decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32)))
    return false;
  std::unordered_map<std::string, KindRow> fixed = build_fixed_table();
  for (uint32_t m = 0; m < kMnemonicSlots; m++) {
    const char* text = ZydisMnemonicGetString(ZydisMnemonic(m));
    char* out = g_state.upper[m];
    if (!text) text = "unknown";
    size_t n = 0;
    // Stops one short of the buffer to leave room for the terminator. The unsigned char cast keeps
    // the argument within the range toupper accepts.
    for (; text[n] && n < kMnemonicTextBytes - 1; n++) out[n] = char(toupper((unsigned char)text[n]));
    out[n] = 0;
    auto it = fixed.find(out);
    g_state.rows[m] = it == fixed.end() ? KindRow{} : it->second;
    int32_t op = 0;
    // The result is narrowed to a byte and 0xFF marks no match, so operation numbers must stay
    // below 0xFF.
    g_state.simd_op[m] = x86p_simd_parse(out, &op) ? uint8_t(op) : 0xFF;
    g_state.amd3dnow_op[m] = x86p_3dnow_parse(out, &op) ? uint8_t(op) : 0xFF;
  }
  // Must stay the last step, as it publishes everything written above to the lock-free readers.
  g_ready.store(1, std::memory_order_release);
  return true;
}

// Any other register returns false and leaves the output as it was.
bool segment_number(ZydisRegister reg, uint8_t* out) {
  switch (reg) {
    case ZYDIS_REGISTER_ES: *out = kX86pSegEs; return true;
    case ZYDIS_REGISTER_CS: *out = kX86pSegCs; return true;
    case ZYDIS_REGISTER_SS: *out = kX86pSegSs; return true;
    case ZYDIS_REGISTER_DS: *out = kX86pSegDs; return true;
    case ZYDIS_REGISTER_FS: *out = kX86pSegFs; return true;
    case ZYDIS_REGISTER_GS: *out = kX86pSegGs; return true;
    default: return false;
  }
}

// An address register: none gives 0xFF; else a 16- or 32-bit general register 0-7.
bool address_register(ZydisRegister reg, uint8_t* number, int* bits) {
  // The bits output is not written for an absent register, so callers preset it to 0 and read 0 as
  // no register.
  if (reg == ZYDIS_REGISTER_NONE) {
    *number = kX86pNoReg;
    return true;
  }
  ZydisRegisterClass cls = ZydisRegisterGetClass(reg);
  int8_t id = ZydisRegisterGetId(reg);
  // Rejects anything but the eight general registers in their 16- or 32-bit form.
  if ((cls != ZYDIS_REGCLASS_GPR16 && cls != ZYDIS_REGCLASS_GPR32) || id < 0 || id > 7) return false;
  *number = uint8_t(id);
  *bits = cls == ZYDIS_REGCLASS_GPR16 ? 16 : 32;
  return true;
}

// The kinds that may have memory operands wider than 4 bytes. It must be asked with the final
// kind: a far call has become kX86pKindCallFar by then, while a near CALL is refused.
bool wide_memory_allowed(uint8_t kind) {
  return kind == kX86pKindCallFar || kind == kX86pKindJmpFar || kind == kX86pKindX87 || kind == kX86pKindSimd ||
         kind == kX86pKindBound || kind == kX86pKindLfp;
}

bool fill_register(const ZydisDecodedOperand& z, X86pOperand* o) {
  ZydisRegister reg = z.reg.value;
  ZydisRegisterClass cls = ZydisRegisterGetClass(reg);
  int8_t id = ZydisRegisterGetId(reg);
  // The core has eight registers in each class, so a larger or missing number makes the operand
  // unsupported.
  if (id < 0 || id > 7) return false;
  switch (cls) {
    case ZYDIS_REGCLASS_X87: o->type = kX86pOpSt; o->size = 10; break;
    case ZYDIS_REGCLASS_MMX: o->type = kX86pOpMmx; o->size = 8; break;
    case ZYDIS_REGCLASS_XMM: o->type = kX86pOpXmm; o->size = 16; break;
    case ZYDIS_REGCLASS_SEGMENT: {
      o->type = kX86pOpSeg;
      o->size = 2;
      // Returns here because segment_number has already stored the register by explicit mapping;
      // falling through would overwrite it with the Zydis id.
      return segment_number(reg, &o->reg);
    }
    case ZYDIS_REGCLASS_GPR8: o->type = kX86pOpReg; o->size = 1; break;
    case ZYDIS_REGCLASS_GPR16: o->type = kX86pOpReg; o->size = 2; break;
    case ZYDIS_REGCLASS_GPR32: o->type = kX86pOpReg; o->size = 4; break;
    default: return false;
  }
  o->reg = uint8_t(id);
  return true;
}

bool fill_memory(const ZydisDecodedInstruction& ins, const ZydisDecodedOperand& z, uint8_t kind, X86pOperand* o) {
  o->type = kX86pOpMem;
  o->segment = kX86pSegDs;
  // DS stays unless Zydis reports a segment attribute on the instruction; only then is the
  // operand's own segment used.
  if ((ins.attributes & ZYDIS_ATTRIB_HAS_SEGMENT) && !segment_number(z.mem.segment, &o->segment)) return false;
  int base_bits = 0, index_bits = 0;
  if (!address_register(z.mem.base, &o->base, &base_bits)) return false;
  if (!address_register(z.mem.index, &o->index, &index_bits)) return false;
  // Base and index must agree in width because a single addr16 flag describes both. A missing one
  // has width 0 and does not conflict.
  if (base_bits && index_bits && base_bits != index_bits) return false;
  o->addr16 = (base_bits == 16 || index_bits == 16) ? 1 : 0;
  // Zydis gives scale 0 when there is no index; storing 1 keeps the factor usable in a plain
  // multiplication.
  o->scale = z.mem.scale == 0 ? 1 : z.mem.scale;
  // Keeps the low 32 bits of the 64-bit displacement, so -8 stays -8 and the address sum can wrap
  // modulo 2^32.
  if (z.mem.disp.has_displacement) o->displacement = int32_t(uint32_t(uint64_t(z.mem.disp.value)));
  // Zydis gives operand sizes in bits.
  uint32_t bytes = z.size / 8;
  o->size = uint8_t(bytes);
  if (bytes == 1 || bytes == 2 || bytes == 4) return true;
  bool wide = bytes == 6 || bytes == 8 || bytes == 10 || bytes == 16 || bytes == 28 || bytes == 108;
  // Other sizes fail, and the listed wide ones pass only for certain kinds: an 8-byte operand is
  // accepted for FLD but refused for MOV.
  return wide && wide_memory_allowed(kind);
}

bool fill_operand(const ZydisDecodedInstruction& ins, const ZydisDecodedOperand& z, uint8_t kind, X86pOperand* o) {
  // The caller zeroed the operand, and 0 would name a real register, so the absent value is set
  // explicitly before any branch fills in what applies.
  o->reg = o->base = o->index = kX86pNoReg;
  o->scale = 1;
  switch (z.type) {
    case ZYDIS_OPERAND_TYPE_REGISTER: return fill_register(z, o);
    case ZYDIS_OPERAND_TYPE_MEMORY: return fill_memory(ins, z, kind, o);
    case ZYDIS_OPERAND_TYPE_POINTER:
      o->type = kX86pOpFarPtr;
      o->size = 6;
      o->immediate = z.ptr.offset;
      o->far_selector = z.ptr.segment;
      return true;
    case ZYDIS_OPERAND_TYPE_IMMEDIATE: {
      o->type = kX86pOpImm;
      // Truncation keeps the two's complement pattern: an immediate of -1 is stored as 0xFFFFFFFF,
      // with imm_signed recording how Zydis classed it.
      o->immediate = uint32_t(z.imm.value.u);
      o->imm_signed = z.imm.is_signed ? 1 : 0;
      uint32_t bytes = z.size / 8;
      // A width outside 1 to 4 bytes is recorded as 4, the size of the stored field.
      o->size = uint8_t(bytes >= 1 && bytes <= 4 ? bytes : 4);
      return true;
    }
    default: return false;
  }
}

}  // namespace

namespace {

uint32_t decode_bytes(const uint8_t* bytes, uint64_t n, X86pInsn* out);

// What decoding gives is a function of the bytes offered alone (at most 15), and the
// translator's walks along a block's path decode the same instructions many times over:
// each thread keeps its last results, keyed by those bytes and their count.
struct DecodeMemo {
  uint8_t count;  // 0: empty
  // Only the first count bytes are meaningful.
  uint8_t bytes[kX86pMaxInsnBytes];
  // 0 records that these bytes do not decode; insn is not updated then and must not be read.
  uint32_t length;
  X86pInsn insn;
};
// Tied to memo_index: the shift by 55 leaves 9 bits, values 0 to 511, and the mask needs a power
// of two. A larger table would need a smaller shift to reach its extra slots.
constexpr uint32_t kDecodeMemoEntries = 512;
// One table per thread, so lookups and replacements need no locking. Static storage starts zeroed,
// which makes every entry empty.
thread_local DecodeMemo t_decode_memo[kDecodeMemoEntries];

// Hashes the first eight bytes, or fewer if fewer were offered, together with the count. Later
// bytes do not affect the slot; the full comparison in x86p_decode tells such inputs apart.
uint32_t memo_index(const uint8_t* bytes, uint64_t n) {
  uint64_t head = 0;
  memcpy(&head, bytes, n < 8 ? n : 8);
  return uint32_t(((head ^ n) * 0x9E3779B97F4A7C15ull) >> 55) & (kDecodeMemoEntries - 1);
}

}  // namespace

uint32_t x86p_decode(const void* bytes, uint64_t available, X86pInsn* out) {
  if (!bytes || available == 0 || !out) return 0;
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  // Caps the window at the longest instruction, which also guarantees that the bytes fit the memo
  // entry.
  uint64_t n = available < kX86pMaxInsnBytes ? available : kX86pMaxInsnBytes;
  DecodeMemo& m = t_decode_memo[memo_index(b, n)];
  // n is at least 1 here, so an empty entry never matches. The whole window is compared, not just
  // the instruction's own bytes, so the same instruction followed by different bytes is decoded
  // again.
  if (m.count == n && memcmp(m.bytes, b, n) == 0) {
    // A remembered failure leaves the output untouched, just as a fresh failure in decode_bytes
    // does.
    if (m.length) *out = m.insn;
    return m.length;
  }
  uint32_t length = decode_bytes(b, n, out);
  if (!length && !g_ready.load(std::memory_order_acquire)) return 0;  // no decoder yet: nothing to keep
  // Replaces whatever shared the slot; a collision costs only a repeated decode.
  m.count = uint8_t(n);
  memcpy(m.bytes, b, n);
  m.length = length;
  if (length) m.insn = *out;
  return length;
}

namespace {

uint32_t decode_bytes(const uint8_t* bytes, uint64_t n, X86pInsn* out) {
  if (!init_state()) return 0;
  ZydisDecodedInstruction ins;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
  // Fails before the output is cleared. Bytes that end in the middle of an instruction also land
  // here.
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&g_state.decoder, bytes, n, &ins, ops)) || ins.length == 0) return 0;

  // Everything starts at zero, so sub-fields that do not belong to the chosen kind read as 0.
  memset(out, 0, sizeof *out);
  out->length = ins.length;
  // Any width other than 16 is recorded as 32, for addresses and operands alike.
  out->address_size = ins.address_width == 16 ? 16 : 32;
  out->operand_size = ins.operand_width == 16 ? 16 : 32;
  // A value beyond the tables borrows slot 0, the Zydis invalid mnemonic, whose row is
  // unsupported.
  uint32_t m = uint32_t(ins.mnemonic) < kMnemonicSlots ? uint32_t(ins.mnemonic) : 0;
  out->mnemonic = uint32_t(ins.mnemonic) < kMnemonicSlots ? g_state.upper[m] : "UNKNOWN";
  // Counts only the operands written in the assembly form. Zydis places hidden ones, such as the
  // stack memory of PUSH, after these in ops, so the loop below never reaches them.
  out->operand_count = ins.operand_count_visible;

  const KindRow& row = g_state.rows[m];
  uint8_t kind = row.kind;
  // Once the kind is reset, the switch below looks the same mnemonic up in the SIMD tables
  // instead.
  if (kind == kX86pKindString && ins.opcode_map != ZYDIS_OPCODE_MAP_DEFAULT) {
    // MOVSD and CMPSD are also the SSE2 scalar-double forms (0F 10, 0F C2), which the core
    // does not support; only the one-byte string opcodes are string instructions.
    kind = kX86pKindUnsupported;
  }
  // Near and far forms share one mnemonic, so the table alone cannot separate them; the branch
  // type does, and RET becomes kX86pKindRetf here.
  bool far = ins.meta.branch_type == ZYDIS_BRANCH_TYPE_FAR;
  if (far && kind == kX86pKindCall) kind = kX86pKindCallFar;
  if (far && kind == kX86pKindJmp) kind = kX86pKindJmpFar;
  if (far && kind == kX86pKindRet) kind = kX86pKindRetf;
  switch (kind) {
    case kX86pKindAlu:
    case kX86pKindAluUnary: out->operation = row.operation; break;
    case kX86pKindJcc:
    case kX86pKindSetcc:
    case kX86pKindCmovcc: out->condition = row.condition; break;
    case kX86pKindX87:
      out->x87_op = row.operation;
      out->condition = row.condition;
      out->x87_arith = row.x87_arith;
      out->x87_func = row.x87_func;
      out->x87_pops = row.x87_pops;
      out->x87_reversed = row.x87_reversed;
      out->x87_int_operand = row.x87_int;
      break;
    case kX86pKindString:
      out->string_op = row.operation;
      out->string_width = row.width;
      // 1 stands for REP or REPE and 2 for REPNE; without a prefix the field keeps 0.
      if (ins.attributes & (ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE))
        out->repeat = 1;
      else if (ins.attributes & ZYDIS_ATTRIB_HAS_REPNE)
        out->repeat = 2;
      break;
    case kX86pKindBcd: out->bcd_op = row.operation; break;
    case kX86pKindBit: out->bit_op = row.operation; break;
    case kX86pKindLfp: out->far_segment = row.operation; break;
    case kX86pKindUnsupported:
      // Reached only by mnemonics with no usable fixed row. The SIMD table takes precedence over
      // the 3DNow! one, and a match in neither leaves the kind unsupported.
      if (g_state.simd_op[m] != 0xFF) {
        kind = kX86pKindSimd;
        out->simd_op = g_state.simd_op[m];
      } else if (g_state.amd3dnow_op[m] != 0xFF) {
        kind = kX86pKindSimd;
        out->simd_op = kX86pSimd3dnow;
        out->amd3dnow_op = g_state.amd3dnow_op[m];
      }
      break;
    default: break;
  }
  // Checked before the loop so that it cannot write past the operands array. The kind is
  // unsupported, but operand_count keeps the larger number, so readers must look at the kind
  // first.
  if (out->operand_count > kX86pMaxOperands) {
    out->kind = kX86pKindUnsupported;
    return out->length;
  }
  out->kind = kind;
  for (uint32_t i = 0; i < out->operand_count; i++) {
    // One operand the core cannot express makes the whole instruction unsupported. Operands
    // already filled remain, and the length is still returned so a caller can find the next
    // instruction.
    if (!fill_operand(ins, ops[i], kind, &out->operands[i])) {
      out->kind = kX86pKindUnsupported;
      break;
    }
  }
  return out->length;
}

}  // namespace

const char* x86p_insn_op_name(uint32_t kind) { return kind < kX86pInsnKindCount ? kKindNames[kind] : "unknown"; }

const char* x86p_decoder_id() {
  static char text[kDecoderIdBytes];
  // Initialising a function-local static runs the lambda exactly once, even with concurrent first
  // calls, so the text is complete before any caller receives the pointer. Every call returns the
  // same buffer, which callers must not free.
  static const bool filled = [] {
    snprintf(text, sizeof text, "zydis %d.%d.%d", int(ZYDIS_VERSION_MAJOR(ZYDIS_VERSION)),
             int(ZYDIS_VERSION_MINOR(ZYDIS_VERSION)), int(ZYDIS_VERSION_PATCH(ZYDIS_VERSION)));
    return true;
  }();
  (void)filled;
  return text;
}
