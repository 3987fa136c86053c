// Extraction speed of the ZIP preparation against unzip(1) on a generated valid installation
// of 256 MiB: medians of five alternating runs (a benchmark, not a test; build the target
// bench_install, which runs it).
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "install/archive.h"
#include "install/install_fixture.h"

namespace fs = std::filesystem;

namespace {

// Text-like bytes that deflate about as well as game data does.
std::string payload(std::size_t bytes, unsigned seed) {
  // Starts with a quarter of the size in noise and then appends copies of itself: 2 MiB grows to 4
  // and then 8. The min() trims the last copy to fit, and the start must not be empty or the loop
  // would not end.
  std::string out = zipfix::noise(bytes / 4, seed);
  while (out.size() < bytes) out += out.substr(0, std::min(out.size(), bytes - out.size()));
  return out;
}

// Sorts its own copy. With five runs the middle is index 2, and an empty list is not allowed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  installfix::TempDir dir;
  auto files = installfix::installation_files("bench");
  std::uint64_t total = 0;
  // 32 files of 8 MiB make the 256 MiB.
  for (int i = 0; i < 32; ++i) files.push_back({"Data/bulk" + std::to_string(i) + ".bin", payload(8u << 20, unsigned(i))});
  for (const auto& f : files) total += f.data.size();
  const fs::path zip = dir / "bench.zip";
  {
    auto spec = installfix::zip_of(files);
    // Frees the plain contents before the archive is built, to keep memory use down.
    files.clear();
    installfix::write_zip(zip, spec);
  }
  std::vector<double> ours, theirs;
  for (int run = 0; run < 5; ++run) {
    // Both folders are removed outside the timed spans, so neither side pays for deletion.
    fs::remove_all(dir / "ours");
    fs::remove_all(dir / "theirs");
    char exe[4096], message[512];
    auto begin = std::chrono::steady_clock::now();
    if (!vd::native::install_archive_prepare_to(zip.c_str(), (dir / "ours").c_str(), exe, sizeof exe, message,
                                                sizeof message)) {
      std::fprintf(stderr, "install extraction failed: %s\n", message);
      return 1;
    }
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    const std::string command = "unzip -q '" + zip.string() + "' -d '" + (dir / "theirs").string() + "'";
    // This span also includes starting the shell and unzip.
    begin = std::chrono::steady_clock::now();
    int status = std::system(command.c_str());
    theirs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (status != 0) {
      std::fprintf(stderr, "unzip failed (status %d)\n", status);
      return 1;
    }
  }
  const double mb = double(total) / 1e6;
  const double a = mb / median(ours), b = mb / median(theirs);
  // A ratio above 1 means that the preparation is faster than unzip.
  std::printf("install extraction: %.1f MB/s; unzip: %.1f MB/s; ratio %.2f\n", a, b, a / b);
  return 0;
}
