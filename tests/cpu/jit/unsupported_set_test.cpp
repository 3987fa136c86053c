// The instructions that stop a run, as README.md lists them: every opcode of the one-byte
// and 0F maps is decoded with every ModRM byte, plain and with each prefix that changes
// what it is (66, F2, F3), and each form the decoder leaves unsupported or the translator
// refuses is collected. The collection must equal the README's list line for line, so the
// README cannot drift from the code. 16-bit addressing (prefix 67) and the three-byte maps
// (0F 38, 0F 3A) stop the run whole; the README says so in one line each, and the test
// checks those rules over every form instead of listing them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cpu/decoder.h"
#include "cpu/jit/jit_translate.h"

namespace {

bool stops(const std::vector<uint8_t>& bytes, std::string* mnemonic) {
  std::vector<uint8_t> b = bytes;
  b.resize(kX86pMaxInsnBytes, 0);
  X86pInsn in;
  if (x86p_decode(b.data(), b.size(), &in) == 0) return false;  // not an instruction at all
  if (mnemonic) *mnemonic = in.mnemonic ? in.mnemonic : "?";
  return in.kind == kX86pKindUnsupported || !x86p_jit_can_translate(&in);
}

// Whether a form that stops a run stops it as the guest's deliberate trap.
bool is_trap(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> b = bytes;
  b.resize(kX86pMaxInsnBytes, 0);
  X86pInsn in;
  if (x86p_decode(b.data(), b.size(), &in) == 0) return false;
  return x86p_jit_is_deliberate_trap(&in, b.data(), uint32_t(b.size())) != 0;
}

bool is_prefix(int op) {
  switch (op) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65: case 0x66: case 0x67:
    case 0xF0: case 0xF2: case 0xF3: case 0x0F: return true;
    default: return false;
  }
}

const char* const kPrefixNames[] = {"plain", "66", "f2", "f3"};
const uint8_t kPrefixBytes[] = {0, 0x66, 0xF2, 0xF3};

// What one encoding is: its mnemonic, and whether it stops a run.
struct Form {
  std::string mnemonic;
  bool stop;
};

// The forms of one opcode and ModRM part, by mnemonic: for each prefix (plain, 66, F2, F3)
// and ModRM kind (0 register, 1 memory), whether it decodes and whether it stops.
struct Forms {
  bool decoded[4][2] = {};
  bool stop[4][2] = {};
  bool operator==(const Forms& o) const {
    return memcmp(decoded, o.decoded, sizeof decoded) == 0 && memcmp(stop, o.stop, sizeof stop) == 0;
  }
  bool any_stop() const {
    for (auto& p : stop)
      for (bool b : p)
        if (b) return true;
    return false;
  }
  // "" when every decoded form stops; else the prefixes (and ModRM kinds) that stop.
  std::string text() const {
    bool all = true;
    for (int p = 0; p < 4; ++p)
      for (int k = 0; k < 2; ++k) all = all && decoded[p][k] == stop[p][k];
    if (all) return "";
    std::string out;
    for (int p = 0; p < 4; ++p) {
      bool r = stop[p][0], m = stop[p][1];
      if (!r && !m) continue;
      out += std::string(out.empty() ? "" : ", ") + kPrefixNames[p];
      if (r && !m) out += " reg";
      if (m && !r) out += " mem";
    }
    return out;
  }
};

using PartMap = std::map<std::string, Forms>;  // mnemonic -> forms

// The list being collected: the forms that stop as deliberate traps, or the others.
enum class Kind { kGap, kTrap };

// The forms of an opcode with one ModRM byte of each kind for the ModRM part.
void probe(int map, int op, int m, Kind kind, PartMap* out) {
  for (int p = 0; p < 4; ++p) {
    std::vector<uint8_t> b;
    if (kPrefixBytes[p]) b.push_back(kPrefixBytes[p]);
    if (map) b.push_back(0x0F);
    b.push_back(uint8_t(op));
    b.push_back(uint8_t(m));
    std::string mnemonic;
    std::vector<uint8_t> padded = b;
    padded.resize(kX86pMaxInsnBytes, 0);
    X86pInsn in;
    if (x86p_decode(padded.data(), padded.size(), &in) == 0) continue;
    bool stop = stops(b, &mnemonic) && is_trap(b) == (kind == Kind::kTrap);
    int k = (m >> 6) == 3 ? 0 : 1;
    Forms& f = (*out)[mnemonic];
    f.decoded[p][k] = true;
    f.stop[p][k] = f.stop[p][k] || stop;
  }
}

std::string line_of(const std::string& opcode, const std::string& mnemonic, const Forms& f) {
  std::string t = f.text();
  return opcode + " " + mnemonic + (t.empty() ? "" : " (" + t + ")");
}

// One line per opcode (with its ModRM digit or register byte where that tells instructions
// apart) and mnemonic: "<opcode> <mnemonic>", then in brackets the forms that stop when not
// every form does.
std::vector<std::string> collect(Kind kind) {
  std::vector<std::string> lines;
  for (int map = 0; map < 2; ++map) {
    std::vector<std::pair<int, std::vector<std::pair<std::string, PartMap>>>> ops;  // per opcode: parts
    for (int op = 0; op < 256; ++op) {
      if (map == 0 && is_prefix(op)) continue;
      if (map == 1 && (op == 0x38 || op == 0x3A)) continue;  // the three-byte maps: one rule
      bool x87 = map == 0 && op >= 0xD8 && op <= 0xDF;
      std::vector<std::pair<std::string, PartMap>> parts;
      // By ModRM digit: a register and a memory ModRM byte for each.
      std::vector<PartMap> digits(8);
      for (int d = 0; d < 8; ++d) {
        for (int rm : {0, 5}) probe(map, op, (d << 3) | rm, kind, &digits[d]);  // [eax], [disp32]
        if (!x87)
          for (int rm = 0; rm < 8; ++rm) probe(map, op, 0xC0 | (d << 3) | rm, kind, &digits[d]);
      }
      // One line for the opcode when every digit that decodes at all decodes alike.
      bool same = true;
      for (int d = 1; d < 8; ++d) same = same && (digits[d].empty() || digits[d] == digits[0]);
      // Mnemonics that differ with the register byte (0F 01 /1: MONITOR, MWAIT, ...) come
      // out as separate entries of the digit, which is what the line needs.
      for (int d = 0; d < (same ? 1 : 8); ++d) parts.push_back({same ? "" : "/" + std::to_string(d), digits[d]});
      if (x87) {
        // Each register form of an x87 opcode is its own instruction.
        for (int m = 0xC0; m < 0x100; ++m) {
          PartMap reg;
          probe(map, op, m, kind, &reg);
          char text[8];
          snprintf(text, sizeof text, "%02x", m);
          parts.push_back({text, reg});
        }
      }
      ops.push_back({op, parts});
    }
    // Lines, with eight consecutive alike entries folded: opcodes 50..57 as "50+r", x87
    // register bytes c0..c7 as "c0+i".
    std::vector<std::pair<std::string, std::string>> raw;  // (opcode text, line tail)
    for (size_t i = 0; i < ops.size(); ++i) {
      int op = ops[i].first;
      char opcode[8];
      snprintf(opcode, sizeof opcode, map ? "0f %02x" : "%02x", op);
      auto stopping = [](const PartMap& pm) {
        std::vector<std::string> v;
        for (auto& [mn, f] : pm)
          if (f.any_stop()) v.push_back(mn + "|" + f.text());
        return v;
      };
      // Register-numbered opcodes: the same stopping forms for op..op+7 with op % 8 == 0.
      if (op % 8 == 0 && i + 7 < ops.size() && ops[i + 7].first == op + 7 && ops[i].second.size() == 1) {
        bool fold = !stopping(ops[i].second[0].second).empty();
        for (size_t j = 1; j < 8 && fold; ++j)
          fold = ops[i + j].second.size() == 1 &&
                 stopping(ops[i + j].second[0].second) == stopping(ops[i].second[0].second);
        if (fold) {
          for (auto& [mn, f] : ops[i].second[0].second)
            if (f.any_stop()) lines.push_back(line_of(std::string(opcode) + "+r", mn, f));
          i += 7;
          continue;
        }
      }
      const auto& parts = ops[i].second;
      for (size_t k = 0; k < parts.size(); ++k) {
        const std::string& part = parts[k].first;
        std::string at = std::string(opcode) + (part.empty() ? "" : " " + part);
        bool reg_byte = part.size() == 2 && part[0] != '/';
        if (reg_byte && (std::stoi(part, nullptr, 16) & 7) == 0 && k + 7 < parts.size()) {
          bool fold = !stopping(parts[k].second).empty();
          for (size_t j = 1; j < 8 && fold; ++j) fold = stopping(parts[k + j].second) == stopping(parts[k].second);
          if (fold) {
            for (auto& [mn, f] : parts[k].second)
              if (f.any_stop()) lines.push_back(line_of(at + "+i", mn, f));
            k += 7;
            continue;
          }
        }
        for (auto& [mn, f] : parts[k].second)
          if (f.any_stop()) lines.push_back(line_of(at, mn, f));
      }
    }
  }
  return lines;
}

// The lines of one of the README's lists: those between its two marker lines.
std::vector<std::string> readme_list(const std::string& marker) {
  std::ifstream in(std::string(VD_SOURCE_DIR) + "/README.md");
  std::vector<std::string> lines;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == "<!-- " + marker + ": begin -->") {
      inside = true;
      continue;
    }
    if (line == "<!-- " + marker + ": end -->") break;
    if (inside && !line.empty() && line.rfind("```", 0) != 0) lines.push_back(line);
  }
  return lines;
}

void expect_readme_lists(Kind kind, const char* marker, const char* env) {
  std::vector<std::string> actual = collect(kind);
  if (const char* out = getenv(env)) {
    std::ofstream f(out);
    for (const std::string& l : actual) f << l << "\n";
  }
  std::vector<std::string> listed = readme_list(marker);
  ASSERT_FALSE(listed.empty()) << "README.md has no list between its \"" << marker << "\" markers";
  std::set<std::string> a(actual.begin(), actual.end()), l(listed.begin(), listed.end());
  std::string missing, stale;
  for (const std::string& s : a)
    if (!l.count(s)) missing += "  " + s + "\n";
  for (const std::string& s : l)
    if (!a.count(s)) stale += "  " + s + "\n";
  EXPECT_EQ(missing, "") << "forms of \"" << marker << "\" not in README.md (" << env
                         << "=<file> writes the whole list)";
  EXPECT_EQ(stale, "") << "forms README.md lists under \"" << marker << "\" that are not";
  EXPECT_EQ(listed, actual) << "the list is in opcode order";
}

TEST(UnsupportedSet, TheReadmeListsExactlyTheFormsThatStopARun) {
  expect_readme_lists(Kind::kGap, "instructions that stop a run", "VD_WRITE_UNSUPPORTED_LIST");
}

TEST(UnsupportedSet, TheReadmeListsExactlyTheDeliberateTraps) {
  expect_readme_lists(Kind::kTrap, "deliberate traps", "VD_WRITE_TRAP_LIST");
}

TEST(UnsupportedSet, SixteenBitAddressingAndTheThreeByteMapsStopWhole) {
  int decoded = 0;
  for (int op = 0; op < 256; ++op) {
    if (is_prefix(op)) continue;
    for (int m = 0; m < 0xC0; ++m) {
      std::vector<uint8_t> b = {0x67, uint8_t(op), uint8_t(m)};
      std::string mnemonic;
      std::vector<uint8_t> padded = b;
      padded.resize(kX86pMaxInsnBytes, 0);
      X86pInsn in;
      if (x86p_decode(padded.data(), padded.size(), &in) != 0 && in.kind != kX86pKindUnsupported) {
        bool memory = false;
        // A 16-bit displacement alone ([disp16]) is a plain address; base and index
        // registers of 16 bits are what the translator refuses.
        for (uint32_t i = 0; i < in.operand_count; ++i)
          memory = memory || (in.operands[i].type == kX86pOpMem && in.operands[i].addr16);
        if (memory) {
          ++decoded;
          EXPECT_TRUE(stops(b, &mnemonic)) << mnemonic << " with 16-bit addressing runs";
        }
      }
    }
  }
  EXPECT_GT(decoded, 1000);
  for (int map : {0x38, 0x3A})
    for (int p = 0; p < 4; ++p)
      for (int op = 0; op < 256; ++op)
        for (int m : {0x00, 0xC0, 0xC9}) {
          std::vector<uint8_t> b;
          if (kPrefixBytes[p]) b.push_back(kPrefixBytes[p]);
          b.insert(b.end(), {0x0F, uint8_t(map), uint8_t(op), uint8_t(m)});
          std::string mnemonic = "(none)";
          std::vector<uint8_t> padded = b;
          padded.resize(kX86pMaxInsnBytes, 0);
          X86pInsn in;
          if (x86p_decode(padded.data(), padded.size(), &in) == 0) continue;
          EXPECT_TRUE(stops(b, &mnemonic)) << mnemonic << " of the 0F " << std::hex << map << " map runs";
        }
}

// The ones C compilers emit, named in the README's summary line, are in the list.
TEST(UnsupportedSet, TheInstructionsCompilersEmitStop) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"CWDE", {0x98}},
      {"CBW", {0x66, 0x98}},
      {"CWD", {0x66, 0x99}},
      {"FNINIT", {0xDB, 0xE3}},
      {"FLD", {0xDB, 0x28}},   // fld tbyte [eax]
      {"FSTP", {0xDB, 0x38}},  // fstp tbyte [eax]
      {"MOV", {0x67, 0x8B, 0x07}},  // mov eax, [bx]
  };
  for (const Case& c : cases) {
    std::string mnemonic;
    EXPECT_TRUE(stops(c.bytes, &mnemonic)) << c.name;
    EXPECT_EQ(mnemonic, c.name);
  }
}

}  // namespace
