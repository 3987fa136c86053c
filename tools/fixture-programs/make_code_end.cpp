// Writes a Vordo.exe stand-in whose code ends a given number of bytes before the end of its
// image: its last section holds a loop whose last instruction, a JMP back into .text, ends
// GAP bytes before the image's last byte (0: the JMP's last byte is the image's last byte).
// Nothing is mapped after the image, so a fetch of 15 bytes at that JMP runs off mapped
// memory. The program computes 3 * (10 + 9 + ... + 1) = 165, stores it, reads it back and
// ends with ExitProcess(165), as the same code does on a processor.
//
// Usage: make_code_end OUTPUT GAP
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pe_writer.h"

namespace {

constexpr uint32_t kBase = 0x400000;
constexpr uint32_t kText = 0x1000;
// As large as the installation's own Vordo.exe, so that the host's overrides inside the
// executable resolve: zero-filled data up to the last page, which holds the loop.
constexpr uint32_t kImageSize = 0x300000;
constexpr uint32_t kPad = 0x2000;
constexpr uint32_t kLast = kImageSize - 0x1000;
constexpr uint32_t kImports = 0x1800;
constexpr uint32_t kResult = 0x1F00;  // the word the loop stores and .text reads back

class Code {
 public:
  Code(fixture::PeWriter& w, uint32_t rva) : w_(w), at_(rva) {}
  Code& bytes(std::initializer_list<uint8_t> b) {
    for (uint8_t v : b) w_.put8(at_++, v);
    return *this;
  }
  Code& word(uint32_t v) {
    w_.put32(at_, v);
    at_ += 4;
    return *this;
  }
  // A rel32 to `rva`, measured from the end of the 4-byte field.
  Code& rel32_to(uint32_t rva) { return word(rva - (at_ + 4)); }
  uint32_t at() const { return at_; }

 private:
  fixture::PeWriter& w_;
  uint32_t at_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: make_code_end OUTPUT GAP\n");
    return 2;
  }
  uint32_t gap = uint32_t(strtoul(argv[2], nullptr, 0));
  if (gap > 0x100) {
    fprintf(stderr, "make_code_end: a gap of %u bytes leaves the last page\n", gap);
    return 2;
  }
  fixture::PeWriter w(kBase, kImageSize, false);
  std::vector<uint32_t> slots = w.imports(kImports, {{"KERNEL32.dll", {{"ExitProcess", 0}}}});

  // The loop in the last section: add eax, ecx; dec ecx; jnz loop; imul eax, eax, 3;
  // mov [result], eax; jmp back -- 18 bytes that end `gap` bytes before the image's end.
  constexpr uint32_t kLoopBytes = 18;
  uint32_t loop = kImageSize - gap - kLoopBytes;
  uint32_t back = kText + 12;

  Code entry(w, kText);
  entry.bytes({0xB9}).word(10);    // mov ecx, 10
  entry.bytes({0x31, 0xC0});       // xor eax, eax
  entry.bytes({0xE9}).rel32_to(loop);  // jmp loop
  if (entry.at() != back) return 1;
  entry.bytes({0xA1}).word(kBase + kResult);        // mov eax, [result]
  entry.bytes({0x50});                              // push eax
  entry.bytes({0xFF, 0x15}).word(kBase + slots[0]);  // call [ExitProcess]
  entry.bytes({0xCC});

  Code tail(w, loop);
  tail.bytes({0x01, 0xC8});        // add eax, ecx
  tail.bytes({0x49});              // dec ecx
  tail.bytes({0x75, 0xFB});        // jnz loop
  tail.bytes({0x6B, 0xC0, 0x03});  // imul eax, eax, 3
  tail.bytes({0xA3}).word(kBase + kResult);  // mov [result], eax
  tail.bytes({0xE9}).rel32_to(back);          // jmp back
  if (tail.at() != kImageSize - gap) return 1;

  w.entry_rva = kText;
  w.section(kText, 0x1000, 0x1000);
  w.section(kPad, kLast - kPad, 0);
  w.section(kLast, 0x1000, 0x1000);
  std::vector<uint8_t> file = w.build();
  FILE* f = fopen(argv[1], "wb");
  if (!f || fwrite(file.data(), 1, file.size(), f) != file.size() || fclose(f) != 0) {
    perror(argv[1]);
    return 1;
  }
  return 0;
}
