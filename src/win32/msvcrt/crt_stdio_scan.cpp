// The scanf walker: matches host text (a copy of the guest's input) against the guest's
// format and stores each field through the next guest pointer argument.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "win32/msvcrt/crt_stdio.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

// Parses host text under a guest scanf format and writes each matched field into guest memory.
// guest_vsscanf copies guest input to the host and hands it to guest_vsscanf_host, which also
// serves callers that already hold host text. That walker moves one cursor through the format and
// one through the input. Its helper lambdas share the input cursor, the guest argument cursor and
// the assigned count. The first mismatch returns the count so far, while a conversion the walker
// does not know is logged and stops the run through refuse.
[[noreturn]] void refuse(char c, const std::string& format) {
  vd_log_error("crt: scanf walker met %%%c in format \"%s\", which it does not implement -- refusing rather than "
               "reporting a match it did not make\n",
               c ? c : '?', format.c_str());
  crt_unimpl("sscanf", "unimplemented scanf conversion");
}

// The cast keeps bytes above 0x7F from reaching isspace as negative values, which is undefined.
// NUL is not a space, so loops that skip spaces stop at the end of the input.
bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

int guest_vsscanf_host(const char* input, uint32_t format, uint32_t first_arg) {
  if (!input || format == 0) crt_unimpl("sscanf", "the input or format pointer is NULL");
  std::string f = win_string(format, "sscanf format");
  const char* in = input;
  uint32_t arg = first_arg;
  // Argument slots are 4 bytes wide and are read only once a field has matched and is to be
  // stored. Suppressed and unmatched fields therefore consume none.
  auto next_pointer = [&] {
    uint32_t p = win_load32(arg, "sscanf argument");
    arg += 4;
    return p;
  };
  int assigned = 0;
  // A number through the host's sscanf (conversion `host`, at most `width` characters when
  // not 0): true with the input moved past it, false when nothing matched.
  auto scan_number = [&](int width, const std::string& host, auto* value) {
    // Width 3 with conversion "lld" builds "%3lld%n". On "  12345" that reads 123 and sets used to
    // 5, because %n also counts the leading spaces the host skipped.
    std::string spec = "%";
    if (width) spec += std::to_string(width);
    spec += host;
    spec += "%n";
    int used = 0;
    // %n is not counted in the host's return value, so one converted number gives exactly 1.
    if (sscanf(in, spec.c_str(), value, &used) != 1) return false;
    in += used;
    return true;
  };
  // %s and %[: the run of input characters `accept` takes, at most `width` of them (0: any
  // number), stored with its terminator; false when the run is empty.
  auto take_run = [&](auto accept, int width, bool suppress, const char* what) {
    const char* start = in;
    while (*in && accept(*in) && (width == 0 || in - start < width)) ++in;
    if (in == start) return false;
    if (!suppress) {
      uint32_t p = next_pointer();
      size_t n = static_cast<size_t>(in - start);
      win_copy_out(p, start, n, what);
      // The terminator goes after the n copied characters, so the guest buffer needs n + 1 bytes:
      // "%3s" can write four.
      win_store8(p + static_cast<uint32_t>(n), 0, what);
      ++assigned;
    }
    return true;
  };
  size_t i = 0;
  while (i < f.size()) {
    char fc = f[i];
    // One whitespace character in the format matches any amount of input whitespace, including
    // none.
    if (is_space(fc)) {
      while (is_space(*in)) ++in;
      ++i;
      continue;
    }
    if (fc != '%') {
      if (*in != fc) return assigned;
      ++in;
      ++i;
      continue;
    }
    ++i;
    if (i < f.size() && f[i] == '%') {
      if (*in != '%') return assigned;
      ++in;
      ++i;
      continue;
    }
    bool suppress = false;
    if (i < f.size() && f[i] == '*') {
      suppress = true;
      ++i;
    }
    int width = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      width = width * 10 + (f[i++] - '0');
      // Clamping after each digit keeps the next step inside int: 134217727 * 10 + 9 is
      // 1342177279.
      if (width > 0x7FFFFFF) width = 0x7FFFFFF;
    }
    char length = 0;  // 'h', 'l', 'q' (ll) or 'L'
    // i never exceeds f.size() here, and compare accepts a position equal to the size, so a format
    // ending after '%' does not throw. "ll" has to be tested before the single 'l'.
    if (f.compare(i, 2, "ll") == 0) {
      length = 'q';
      i += 2;
    } else if (i < f.size() && (f[i] == 'h' || f[i] == 'l' || f[i] == 'L')) {
      length = f[i++];
    }
    // The format ended inside a conversion, as in "%" or "%5l"; refuse shows the missing letter as
    // '?'.
    if (i >= f.size()) refuse('\0', f);
    char c = f[i++];
    switch (c) {
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        unsigned long long value = 0;
        // The host always parses at 64 bits, whatever the guest's length prefix; only the store
        // below narrows the value.
        if (!scan_number(width, std::string("ll") + c, &value)) return assigned;
        if (!suppress) {
          uint32_t p = next_pointer();
          // Storing just the width the guest asked for protects the memory next to its variable.
          // "%hd" on 70000 keeps the low 16 bits, 4464.
          if (length == 'h') win_store16(p, static_cast<uint16_t>(value), "sscanf integer");
          else if (length == 'q') win_store64(p, value, "sscanf integer");
          else win_store32(p, static_cast<uint32_t>(value), "sscanf integer");
          ++assigned;
        }
        break;
      }
      case 'e':
      case 'f':
      case 'g':
      case 'E':
      case 'G': {
        double value = 0;
        if (!scan_number(width, "lf", &value)) return assigned;
        if (!suppress) {
          uint32_t p = next_pointer();
          if (length == 'l' || length == 'L' || length == 'h') {
            uint64_t bits;
            memcpy(&bits, &value, 8);
            win_store64(p, bits, "sscanf double");
          } else {
            // Without a length prefix the guest's target is a 4-byte float, so the parsed double
            // is rounded first: 0.1 is stored as 0x3DCCCCCD.
            float narrow = static_cast<float>(value);
            uint32_t bits;
            memcpy(&bits, &narrow, 4);
            win_store32(p, bits, "sscanf float");
          }
          ++assigned;
        }
        break;
      }
      case 's': {
        while (is_space(*in)) ++in;
        if (!take_run([](char ch) { return !is_space(ch); }, width, suppress, "sscanf string")) return assigned;
        break;
      }
      case '[': {
        bool negate = false;
        if (i < f.size() && f[i] == '^') {
          negate = true;
          ++i;
        }
        size_t set_start = i;
        // A ']' directly after '[' or '[^' belongs to the set, so "%[^]x]" gives the set "]x",
        // negated.
        if (i < f.size() && f[i] == ']') ++i;
        while (i < f.size() && f[i] != ']') ++i;
        if (i >= f.size()) {
          vd_log_error("crt: scanf walker met an unterminated %%[ scanset in format \"%s\" -- refusing\n", f.c_str());
          crt_unimpl("sscanf", "unterminated scanset");
        }
        std::string set = f.substr(set_start, i - set_start);
        ++i;  // past ']'
        // Ranges "a-z" as the Microsoft runtime reads them; a '-' first or last is itself.
        auto in_set = [&](char ch) {
          unsigned char u = static_cast<unsigned char>(ch);
          bool found = false;
          for (size_t k = 0; k < set.size() && !found;) {
            // A range needs a character on both sides of the '-'. In "a-c-" the first three
            // characters form a range, and the last '-' is compared as itself.
            if (k + 2 < set.size() && set[k + 1] == '-') {
              found = u >= static_cast<unsigned char>(set[k]) && u <= static_cast<unsigned char>(set[k + 2]);
              k += 3;
            } else {
              found = static_cast<unsigned char>(set[k]) == u;
              k += 1;
            }
          }
          return found != negate;
        };
        if (!take_run(in_set, width, suppress, "sscanf scanset")) return assigned;
        break;
      }
      case 'c': {
        if (!*in) return assigned;
        // Unlike %s, this conversion neither skips leading whitespace nor writes a terminator.
        int want = width ? width : 1;
        const char* start = in;
        while (*in && in - start < want) ++in;
        if (!suppress) {
          win_copy_out(next_pointer(), start, static_cast<size_t>(in - start), "sscanf characters");
          ++assigned;
        }
        break;
      }
      default:
        refuse(c, f);
    }
  }
  return assigned;
}

int guest_vsscanf(uint32_t input, uint32_t format, uint32_t first_arg) {
  if (input == 0 || format == 0) crt_unimpl("sscanf", "the input or format pointer is NULL");
  // The copy separates parsing from the stores, so a field written over the guest's input buffer
  // cannot change what is still to be scanned.
  std::string text = win_string(input, "sscanf input");
  return guest_vsscanf_host(text.c_str(), format, first_arg);
}

}  // namespace vd::native
