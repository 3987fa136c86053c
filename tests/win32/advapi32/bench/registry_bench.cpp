// Registry bulk write: 2000 RegSetValueExA calls of distinct values, called as the guest
// calls them, into a store on the disk the build lives on (each call's record flushed to
// it before the call returns). Prints "registry: 2000 writes in N s", then the time of the
// exit's fold into registry.txt and of the next run's load, and checks that the next run
// finds every value (exit status 1 when it does not).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "win32/advapi32/advapi32.h"
#include "win32/advapi32/registry_store.h"
#include "win32/kernel32/kernel32_test_support.h"

using namespace vd::native;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWrites = 2000;
constexpr uint32_t kHkcu = 0x80000001;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void remove_dir(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlink((dir + "/" + e->d_name).c_str());
    closedir(d);
  }
  rmdir(dir.c_str());
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string dir = std::string(VD_BINARY_DIR) + "/registry-bench";
  remove_dir(dir);
  if (mkdir(dir.c_str(), 0700) != 0) {
    perror(dir.c_str());
    return 1;
  }
  std::string path = dir + "/registry.txt";
  advapi32_store_reset_for_tests(path.c_str());
  advapi32_keys_reset_for_tests();

  k32test::GuestCall c;
  uint32_t out = c.alloc(8);
  c.call(imp_ADVAPI32_RegCreateKeyExA, {kHkcu, c.str("Software\\Vordo\\Bench"), 0, 0, 0, 0xF003F, 0, out, out + 4});
  if (c.eax() != 0) {
    fprintf(stderr, "registry: RegCreateKeyExA failed with %u\n", c.eax());
    return 1;
  }
  const uint32_t key = k32test::GuestCall::get32(out);
  const uint32_t data = c.alloc(64);
  const uint32_t scratch = c.next;

  Clock::time_point start = Clock::now();
  for (int i = 0; i < kWrites; ++i) {
    c.next = scratch;  // the same scratch for every call's name
    k32test::GuestCall::put32(data, static_cast<uint32_t>(i));
    memset(g_guest_memory_base + data + 4, i & 0xFF, 60);
    // Sizes from 4 to 64 bytes, as settings, key bindings and small blobs are.
    const uint32_t size = 4 + static_cast<uint32_t>(i % 16) * 4;
    c.call(imp_ADVAPI32_RegSetValueExA, {key, c.str("Value" + std::to_string(i)), 0, 3, data, size});
    if (c.eax() != 0) {
      fprintf(stderr, "registry: write %d failed with %u\n", i, c.eax());
      return 1;
    }
  }
  const double writes = seconds_since(start);
  printf("registry: %d writes in %.2f s\n", kWrites, writes);

  start = Clock::now();
  advapi32_store_save();
  advapi32_store_close();
  const double fold = seconds_since(start);

  advapi32_store_reset_for_tests(path.c_str());
  advapi32_keys_reset_for_tests();
  start = Clock::now();
  advapi32_store_load();
  const double load = seconds_since(start);
  int found = 0;
  for (int i = 0; i < kWrites; ++i) {
    const RegValue* v = advapi32_store_find("HKEY_CURRENT_USER\\Software\\Vordo\\Bench", ("Value" + std::to_string(i)).c_str());
    uint32_t word = 0;
    if (v) memcpy(&word, v->data, 4);
    found += v && word == static_cast<uint32_t>(i) && v->length == 4 + static_cast<uint32_t>(i % 16) * 4;
  }
  printf("registry: fold into registry.txt at exit %.3f s, next run's load %.3f s, %d of %d values found\n", fold,
         load, found, kWrites);
  remove_dir(dir);
  return found == kWrites ? 0 : 1;
}
