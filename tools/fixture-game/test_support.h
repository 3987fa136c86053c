// Helpers shared by the loader's tests: the built look-alike installation, temporary image
// files, and a log capture.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/guest_memory.h"
#include "tarsel/log.h"

namespace fixture {

// The installation the build makes (tests get VD_BINARY_DIR).
inline std::string game_dir() { return std::string(VD_BINARY_DIR) + "/fixture-game"; }
inline std::string game_file(const std::string& name) { return game_dir() + "/" + name; }

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return bytes;
  uint8_t buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  fclose(f);
  return bytes;
}

// A guest word that must be readable (a failed read fails the test and answers 0).
inline uint32_t readable_word(uint32_t address) {
  uint32_t v = 0;
  EXPECT_EQ(guest_memory_try_read(address, &v, 4), 1) << std::hex << address;
  return v;
}

// A new private directory "/tmp/<prefix>-XXXXXX"; empty where none could be made.
inline std::string make_temp_dir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  return mkdtemp(dir.data()) ? std::string(dir.data()) : std::string();
}

// A file in a private temporary directory, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes, const std::string& name = "image.dll") {
    dir_ = make_temp_dir("vd-loader");
    if (dir_.empty()) dir_ = "/tmp";
    path_ = dir_ + "/" + name;
    write(bytes);
  }
  ~TempFile() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  void write(const std::vector<uint8_t>& bytes) const {
    FILE* f = fopen(path_.c_str(), "wb");
    if (!f) return;
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  const std::string& path() const { return path_; }
  const char* c_str() const { return path_.c_str(); }

 private:
  std::string dir_;
  std::string path_;
};

// Captures every log line while it lives.
class LogCapture {
 public:
  LogCapture() {
    tarsel::set_sink([this](tarsel::Level, std::string_view line) {
      std::lock_guard<std::mutex> hold(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { tarsel::set_sink({}); }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  std::string text() const {
    std::string all;
    for (const std::string& l : lines()) all += l + "\n";
    return all;
  }
  bool has(std::string_view fragment) const { return text().find(fragment) != std::string::npos; }
  // How many lines hold the fragment.
  int count(std::string_view fragment) const {
    int n = 0;
    for (const std::string& l : lines()) n += l.find(fragment) != std::string::npos;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace fixture
