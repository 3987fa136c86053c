// A small stand-in installation for the installation check and the ZIP preparation: a PE32
// "Vordo.exe", the other 19 modules (empty files: only the executable's header is read) and
// the 14 game files, in a folder or as ZIP entries, with knobs for the broken variants.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "install/archive.h"
#include "tarsel/zip_fixture.h"
#include "tools/fixture-game/pe_writer.h"

namespace installfix {

namespace fs = std::filesystem;

// A minimal PE32 i386 program.
inline std::vector<std::uint8_t> pe32_program() {
  fixture::PeWriter pe(0x400000, 0x2000, false);
  pe.section(0x1000, 0x1000, 0x200);
  pe.put8(0x1000, 0xC3);
  pe.entry_rva = 0x1000;
  return pe.build();
}

// One file of the installation: its path relative to the installation folder and bytes.
struct File {
  std::string path;
  std::string data;
};

// Every file of a complete installation; `marker` goes into "build.ini" so that two
// installations can be told apart.
inline std::vector<File> installation_files(const std::string& marker = "fixture") {
  std::vector<File> files;
  const auto exe = pe32_program();
  for (const char* image : vd::native::vd_install_required_images) {
    std::string name = image;
    files.push_back({name, name == "Vordo.exe" ? std::string(exe.begin(), exe.end()) : "module " + name});
  }
  for (const char* content : vd::native::vd_install_required_content)
    files.push_back({content, std::string(content) == "build.ini" ? "marker=" + marker + "\n" : "content"});
  return files;
}

inline void write(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline void write_installation(const fs::path& folder, const std::vector<File>& files) {
  for (const File& f : files) write(folder / f.path, f.data);
}

// The files without the one at `path`.
inline std::vector<File> without(std::vector<File> files, const std::string& path) {
  std::erase_if(files, [&](const File& f) { return f.path == path; });
  return files;
}

// The same files below `prefix` (a folder path ending in '/', or empty).
inline std::vector<File> below(std::vector<File> files, const std::string& prefix) {
  for (File& f : files) f.path = prefix + f.path;
  return files;
}

inline zipfix::ArchiveSpec zip_of(const std::vector<File>& files, std::uint16_t method = 8) {
  std::vector<zipfix::EntrySpec> entries;
  for (const File& f : files) entries.push_back(zipfix::file(f.path, f.data, method));
  return zipfix::archive(std::move(entries));
}

inline void write_zip(const fs::path& path, const zipfix::ArchiveSpec& spec) {
  zipfix::write_file(path, zipfix::build(spec));
}

inline std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A private folder removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vd-install-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

}  // namespace installfix
