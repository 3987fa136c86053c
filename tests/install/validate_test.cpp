// The installation check: each broken variant of the stand-in installation is refused with
// its own sentence, and the PE32 header test on damaged images.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "install/archive.h"
#include "install/install_fixture.h"

namespace {

namespace fs = std::filesystem;
using installfix::File;
using vd::native::install_validate_executable;
using vd::native::pe32_validate_file;

std::string validate(const fs::path& exe) {
  // A refusal that wrote no message would come back as "unchanged" and fail the comparison.
  char message[256] = "unchanged";
  int ok = install_validate_executable(exe.c_str(), message, sizeof message);
  return ok ? std::string("accepted") : std::string(message);
}

// The executable's bytes after `edit`.
std::string program_with(const std::function<void(std::vector<std::uint8_t>&)>& edit) {
  // Every call starts from a freshly built valid image, so an edit can't leak into another case.
  auto bytes = installfix::pe32_program();
  edit(bytes);
  return std::string(bytes.begin(), bytes.end());
}

// Low byte first, as PE files store their numbers: 0x8664 is written as 64 86.
void set16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = std::uint8_t(v);
  b[at + 1] = std::uint8_t(v >> 8);
}

// Where the "PE" signature starts in the built image. Counted from here, the machine type is at 4,
// the optional header's size at 20 and its magic number at 24.
constexpr std::size_t kPe = fixture::PeWriter::kPeOffset;

// Takes the list by value, so the caller's complete installation stays intact for the other rows.
std::vector<File> with_program(std::vector<File> files, const std::string& program) {
  for (File& f : files)
    if (f.path == "Vordo.exe") f.data = program;
  return files;
}

TEST(InstallValidate, VariantsOfTheInstallation) {
  const auto full = installfix::installation_files();
  struct Case {
    const char* name;
    std::vector<File> files;
    std::string exe;  // the path checked, relative to the folder
    std::string expected;
  };
  // Each row damages one thing, so its sentence names the check that stopped it. A DOS header has
  // 64 bytes, which makes 63 the largest size that is too small. Offset 60 holds the position of
  // the PE header, and 0xFFF0 points beyond this image.
  const std::vector<Case> cases = {
      {"complete", full, "Vordo.exe", "accepted"},
      {"name in other case", installfix::below(full, ""), "vordo.EXE", "accepted"},
      {"no symrd80.dll", installfix::without(full, "symrd80.dll"), "Vordo.exe",
       "Install is incomplete: missing symrd80.dll beside Vordo.exe."},
      {"a content file missing", installfix::without(full, "Maps/Act0/tutorial/tutorial1.QVB"), "Vordo.exe",
       "Install is incomplete: missing game file Maps/Act0/tutorial/tutorial1.QVB."},
      {"63-byte program", with_program(full, std::string(63, 'M')), "Vordo.exe",
       "Executable is too small for a DOS header."},
      {"PE32+ for x64", with_program(full, program_with([](auto& b) {
         // Both fields are changed as in a real 64-bit program, and the machine type is reported
         // first. The next row keeps the i386 machine type and changes only the magic number, to
         // reach the later check.
         set16(b, kPe + 4, 0x8664);
         set16(b, kPe + 24, 0x20B);
       })),
       "Vordo.exe", "Executable is not an x86 PE image."},
      {"i386 with the PE32+ magic", with_program(full, program_with([](auto& b) { set16(b, kPe + 24, 0x20B); })),
       "Vordo.exe", "Executable is not a PE32 image."},
      {"no MZ", with_program(full, program_with([](auto& b) { b[0] = 'X'; })), "Vordo.exe",
       "Executable has no DOS signature."},
      {"PE offset past the end", with_program(full, program_with([](auto& b) { set16(b, 60, 0xFFF0); })),
       "Vordo.exe", "Executable has no PE header."},
      {"no PE signature", with_program(full, program_with([](auto& b) { b[kPe] = 'Q'; })), "Vordo.exe",
       "Executable has no PE signature."},
      {"optional header too small", with_program(full, program_with([](auto& b) { set16(b, kPe + 20, 1); })),
       "Vordo.exe", "Executable has an incomplete PE32 header."},
      {"another file name", full, "libQVCore.dll", "That file is not Vordo.exe."},
      {"missing program", installfix::without(full, "Vordo.exe"), "Vordo.exe", "Cannot read the selected Vordo.exe."},
  };
  for (const Case& c : cases) {
    // A new folder for each row, so files from one variant can't complete the next.
    installfix::TempDir dir;
    installfix::write_installation(dir.path(), c.files);
    fs::path exe = dir / c.exe;
    // The fixture writes the program as Vordo.exe, so the row for the other spelling renames it on
    // disk before the check.
    if (c.exe == "vordo.EXE" && fs::exists(dir / "Vordo.exe")) fs::rename(dir / "Vordo.exe", exe);
    EXPECT_EQ(validate(exe), c.expected) << c.name;
  }
}

TEST(InstallValidate, ContentIsMatchedWithoutRegardToCaseAndMustBeAFile) {
  installfix::TempDir dir;
  installfix::write_installation(dir.path(), installfix::installation_files());
  // Both a folder and a file inside it change case, so each part of the path has to be matched
  // this way, not only the last.
  fs::rename(dir / "Maps", dir / "MAPS");
  fs::rename(dir / "MAPS/Act0/tutorial/tutorial1.QVB", dir / "MAPS/Act0/tutorial/TUTORIAL1.qvb");
  EXPECT_EQ(validate(dir / "Vordo.exe"), "accepted");

  // A folder where a game file belongs, and a module that is a folder.
  fs::remove(dir / "Sounds/badaudio.wav");
  // The name exists but is a folder, so a test for mere existence would wrongly pass.
  fs::create_directory(dir / "Sounds/badaudio.wav");
  EXPECT_EQ(validate(dir / "Vordo.exe"), "Install is incomplete: missing game file Sounds/badaudio.wav.");
  // badaudio.wav is still a folder at this point, yet the message now names sx.dll: modules beside
  // the program are checked before the game files.
  fs::remove(dir / "sx.dll");
  fs::create_directory(dir / "sx.dll");
  EXPECT_EQ(validate(dir / "Vordo.exe"), "Install is incomplete: missing sx.dll beside Vordo.exe.");
}

TEST(InstallValidate, EmptyArgumentsAndShortMessageBuffers) {
  char message[8];
  EXPECT_EQ(install_validate_executable(nullptr, message, sizeof message), 0);
  // Eight bytes hold seven characters and the terminator. A null path and an empty one are both
  // refused.
  EXPECT_STREQ(message, "No Vord");  // cut to the buffer, always terminated
  // A caller that wants no message may pass a null buffer of size 0.
  EXPECT_EQ(install_validate_executable("", nullptr, 0), 0);
  // With a single byte there is room only for the terminator, so the message becomes an empty
  // string.
  EXPECT_EQ(pe32_validate_file("", message, 1), 0);
  EXPECT_STREQ(message, "");
  char full[64];
  EXPECT_EQ(pe32_validate_file("/nonexistent/Vordo.exe", full, sizeof full), 0);
  EXPECT_STREQ(full, "Executable cannot be opened.");
}

TEST(InstallValidate, LinksToFilesAreFollowed) {
  installfix::TempDir dir;
  installfix::write_installation(dir / "real", installfix::installation_files());
  // Only the top-level entries are linked, some of them folders. The check must therefore follow a
  // link to the program and also find game files through linked folders.
  fs::create_directory(dir / "linked");
  for (const auto& entry : fs::directory_iterator(dir / "real"))
    fs::create_symlink(entry.path(), dir / "linked" / entry.path().filename());
  EXPECT_EQ(validate(dir / "linked/Vordo.exe"), "accepted");
}

}  // namespace
