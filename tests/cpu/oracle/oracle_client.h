// Test side of the native oracle: writes a batch of cases to a file, runs the -m32 oracle
// over it once and reads back one result per case; and the driver that holds a model to
// the oracle's answers family by family.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "oracle_protocol.h"

inline std::string oracle_path() { return std::string(VD_BINARY_DIR) + "/tests/cpu/oracle/x86_native_oracle"; }

// Empty on failure, with the reason in *error.
inline std::vector<OracleResult> oracle_run(const std::vector<OracleCase>& cases, std::string* error) {
  std::vector<OracleResult> results;
  const std::string bin = oracle_path();
  if (access(bin.c_str(), X_OK) != 0) {
    *error = "the native oracle is not built: " + bin + " (target cpu_native_oracle)";
    return results;
  }
  char in_name[] = "/tmp/vd_oracle_in_XXXXXX";
  char out_name[] = "/tmp/vd_oracle_out_XXXXXX";
  const int in_fd = mkstemp(in_name);
  const int out_fd = mkstemp(out_name);
  if (in_fd < 0 || out_fd < 0) {
    *error = "cannot create the oracle's exchange files";
    return results;
  }
  close(out_fd);
  FILE* in = fdopen(in_fd, "wb");
  const bool written = std::fwrite(cases.data(), sizeof(OracleCase), cases.size(), in) == cases.size();
  std::fclose(in);
  if (!written) {
    *error = "cannot write the oracle's cases";
  } else {
    const std::string cmd = "'" + bin + "' < '" + in_name + "' > '" + out_name + "'";
    if (std::system(cmd.c_str()) != 0) {
      *error = "the native oracle failed: " + cmd;
    } else {
      FILE* out = std::fopen(out_name, "rb");
      results.resize(cases.size());
      const size_t got = out ? std::fread(results.data(), sizeof(OracleResult), results.size(), out) : 0;
      if (out) std::fclose(out);
      if (got != cases.size()) {
        *error = "the native oracle answered " + std::to_string(got) + " of " + std::to_string(cases.size()) +
                 " cases";
        results.clear();
      }
    }
  }
  unlink(in_name);
  unlink(out_name);
  return results;
}

// Runs every family (a name and its cases) through the oracle at once and asks
// differs(family, i, native result) what the model answered differently for case i, empty
// when it agrees. The first `shown` differences of a family fail by name; each family
// prints its count (its name padded to name_width) and fails on any difference.
template <class Family, class Differs>
void oracle_check_families(const std::vector<Family>& families, const char* label, int name_width, size_t shown,
                           Differs differs) {
  size_t total = 0;
  for (const Family& f : families) {
    std::string error;
    const std::vector<OracleResult> native = oracle_run(f.cases, &error);
    ASSERT_EQ(native.size(), f.cases.size()) << error;
    size_t mismatches = 0;
    for (size_t i = 0; i < f.cases.size(); ++i) {
      const std::string difference = differs(f, i, native[i]);
      if (!difference.empty() && ++mismatches <= shown) ADD_FAILURE() << f.name << ": " << difference;
    }
    std::printf("[oracle] %-*s %7zu cases, %zu mismatches\n", name_width, f.name, f.cases.size(), mismatches);
    EXPECT_EQ(mismatches, 0u) << f.name;
    total += f.cases.size();
  }
  std::printf("[oracle] %s total %zu cases\n", label, total);
}
