// The printf walker: reads the guest's format and variable arguments from guest memory and
// renders one conversion at a time through a host format rebuilt from the parsed parts.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "cpu/guest_memory.h"
#include "win32/msvcrt/crt_stdio.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

// Flags beyond this many stay in the format. A leftover '0' is then read as a width digit, and any
// other leftover flag ends up as the conversion character and is refused.
inline constexpr int kFlagMax = 39;
// Characters that may appear inside a conversion specification; one of them left over as
// the conversion character is refused, anything else is printed as it stands.
inline constexpr const char* kSpecChars = "%.*0123456789 #+-FILNhlwBCEGSXZcdefginopsux";

// Where walk sends its output. A sink may drop what does not fit without reporting it, because
// walk counts the full length itself.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void put(const char* bytes, size_t length) = 0;
};

// Guest memory at `output`, capacity - 1 characters at most.
class GuestSink : public Sink {
 public:
  GuestSink(uint32_t output, uint32_t capacity) : output_(output), capacity_(capacity) {}
  void put(const char* bytes, size_t length) override {
    // The capacity test keeps 0 - 1 from wrapping to a huge room. stored_ stays at or below
    // capacity - 1, so the subtraction cannot wrap either: capacity 8 with 5 stored leaves 2.
    uint64_t room = capacity_ ? capacity_ - 1 - stored_ : 0;
    size_t n = length < room ? length : static_cast<size_t>(room);
    if (n) win_copy_out(output_ + static_cast<uint32_t>(stored_), bytes, n, "printf output buffer");
    stored_ += n;
  }
  // Called after walk even when it returned -1, so the text stored before the failure is still
  // terminated. With capacity 0 the guest's memory is not touched.
  void finish() {
    if (capacity_) win_store8(output_ + static_cast<uint32_t>(stored_), 0, "printf output buffer");
  }

 private:
  uint32_t output_;
  uint64_t capacity_;
  uint64_t stored_ = 0;
};

class HostSink : public Sink {
 public:
  HostSink(char* output, size_t capacity) : output_(output), capacity_(capacity) {}
  void put(const char* bytes, size_t length) override {
    size_t room = capacity_ ? capacity_ - 1 - stored_ : 0;
    size_t n = length < room ? length : room;
    memcpy(output_ + stored_, bytes, n);
    stored_ += n;
  }
  void finish() {
    if (capacity_) output_[stored_] = '\0';
  }

 private:
  char* output_;
  size_t capacity_;
  size_t stored_ = 0;
};

class StringSink : public Sink {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  void put(const char* bytes, size_t length) override { out_->append(bytes, length); }

 private:
  std::string* out_;
};

// The variable arguments: 4-byte guest words from the first one on.
struct Args {
  // Guest address of the next unread argument. Each read moves it on, so reads must follow the
  // order in which the guest pushed the values: width, precision, then the value.
  uint32_t at;
  uint32_t word() {
    uint32_t v = win_load32(at, "printf argument");
    at += 4;
    return v;
  }
  // The low word comes first, at the lower address, with no alignment gap before it. The words
  // 0x00000000 and 0x3FF00000 make the bits of the double 1.0.
  uint64_t quad() {
    uint64_t lo = word();
    uint64_t hi = word();
    return lo | (hi << 32);
  }
};

// A guest string of at most `max` bytes (to its NUL), each page tested before it is read.
std::string guest_text(uint32_t address, size_t max) {
  std::string s;
  // Kept in 64 bits so that running past the top of guest memory gives 0x100000000 and faults,
  // where a 32-bit address would wrap to 0.
  uint64_t at = address;
  while (s.size() < max) {
    if (at >= 0x100000000ull || !guest_memory_is_readable(static_cast<uint32_t>(at), 1))
      win_guest_fault("printf %s argument", address, s.size() + 1, false);
    // Setting the low bits and adding 1 gives the start of the next page. A chunk never crosses
    // that boundary, so testing one byte covers it.
    uint64_t page_end = (at | (kGuestPageSize - 1)) + 1;
    const char* p = reinterpret_cast<const char*>(g_guest_memory_base + at);
    size_t chunk = static_cast<size_t>(page_end - at);
    // Keeps "%.3s" from looking at more than three bytes, so such an argument needs no NUL. With a
    // max of 0 the loop does not run and even a bad pointer is not read.
    if (chunk > max - s.size()) chunk = max - s.size();
    const void* nul = memchr(p, 0, chunk);
    if (nul) {
      s.append(p, static_cast<const char*>(nul) - p);
      return s;
    }
    s.append(p, chunk);
    at += chunk;
  }
  return s;
}

// walk relies on this not returning: it goes on to use the format character or the piece without
// another check. A 0 stands for a format that ended inside a conversion and is logged as '?'.
[[noreturn]] void refuse(char c) {
  vd_log_error("crt: format walker met %%%c, which it does not implement -- refusing rather than inventing output "
               "for it\n",
               c ? c : '?');
  crt_unimpl("_vsnprintf", "unimplemented printf conversion");
}

// The Microsoft runtime writes at least three exponent digits. Widens a two-digit exponent,
// taking the extra character out of the padding when there was padding.
void widen_exponent(std::string& piece, size_t natural_length, bool left, bool zero) {
  // natural_length is the size of the same number without width padding, before widening. For 1.5,
  // "%.2e" gives "1.50e+00" (8) and becomes "1.50e+000". "%12.2e" has four spaces in front and
  // loses one, so it stays 12 wide.
  size_t e = piece.find_first_of("eE");
  // "%g" often prints no exponent and leaves here.
  if (e == std::string::npos || e + 3 >= piece.size() + 0 || (piece[e + 1] != '+' && piece[e + 1] != '-')) return;
  size_t digits = 0;
  while (e + 2 + digits < piece.size() && piece[e + 2 + digits] >= '0' && piece[e + 2 + digits] <= '9') ++digits;
  if (digits != 2) return;
  piece.insert(e + 2, 1, '0');
  // size() - 1 is the length before the insertion.
  if (piece.size() - 1 <= natural_length) return;  // there was no padding
  // Tested before zero because '-' overrides '0' in printf, so the padding is then trailing
  // spaces.
  if (left) {
    piece.pop_back();
  } else if (zero) {
    // Zero padding sits after the sign, so the sign is skipped: "-0001.50e+00" ends as
    // "-001.50e+000".
    size_t first = piece.find_first_not_of("+- ");
    if (first != std::string::npos && piece[first] == '0') piece.erase(first, 1);
  } else {
    piece.erase(0, 1);
  }
}

template <typename T>
std::string render(const std::string& spec, T value, bool* failed) {
  // The first call only measures, so the size limit is applied before anything is allocated. T
  // must be the type the conversion in spec expects, since snprintf cannot check it.
  int n = snprintf(nullptr, 0, spec.c_str(), value);
  if (n < 0 || static_cast<size_t>(n) > kFormatPieceMax) {
    if (n >= 0)
      vd_log_error("crt: one printf conversion (\"%s\") would render %d characters, more than the %zu this host "
                   "renders; the call fails.\n",
                   spec.c_str(), n, kFormatPieceMax);
    *failed = true;
    return std::string();
  }
  std::string out(static_cast<size_t>(n) + 1, '\0');
  snprintf(&out[0], out.size(), spec.c_str(), value);
  out.resize(static_cast<size_t>(n));
  return out;
}

int64_t walk(Sink& sink, uint32_t format, uint32_t first_arg) {
  if (format == 0) crt_unimpl("_vsnprintf", "the format string pointer is NULL");
  // The format is copied to the host before any output is stored, so output that overlaps it
  // cannot change what is parsed.
  std::string f = win_string(format, "printf format");
  Args args{first_arg};
  int64_t total = 0;
  size_t i = 0;
  auto emit = [&](const char* bytes, size_t n) {
    sink.put(bytes, n);
    // Counts what was produced, not what the sink kept; this is how callers can tell that a result
    // was cut.
    total += static_cast<int64_t>(n);
  };
  while (i < f.size()) {
    size_t next = f.find('%', i);
    if (next == std::string::npos) next = f.size();
    if (next > i) emit(f.data() + i, next - i);
    i = next;
    if (i >= f.size()) break;
    ++i;  // past '%'
    // Only an adjacent "%%" prints a percent sign; "%5%" reaches the switch and is refused.
    if (i < f.size() && f[i] == '%') {
      emit("%", 1);
      ++i;
      continue;
    }
    std::string flags;
    while (i < f.size() && strchr(" #+-0", f[i]) && flags.size() < kFlagMax) flags += f[i++];
    long long width = -1, precision = -1;
    if (i < f.size() && f[i] == '*') {
      width = static_cast<int32_t>(args.word());
      // A negative width argument means left-justified: -8 becomes the flag '-' and width 8. The
      // value is a long long, so negating the smallest 32-bit integer does not overflow.
      if (width < 0) {
        flags += '-';
        width = -width;
      }
      ++i;
    } else {
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        width = (width < 0 ? 0 : width) * 10 + (f[i++] - '0');
        // Holds the value just above the limit, so a long run of digits cannot overflow and the
        // check further down still fails the call.
        if (width > static_cast<long long>(kFormatPieceMax)) width = kFormatPieceMax + 1;
      }
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A '.' with no digits means precision 0, while a negative argument counts as no precision
      // given.
      precision = 0;
      if (i < f.size() && f[i] == '*') {
        precision = static_cast<int32_t>(args.word());
        if (precision < 0) precision = -1;
        ++i;
      } else {
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
          precision = precision * 10 + (f[i++] - '0');
          if (precision > static_cast<long long>(kFormatPieceMax)) precision = kFormatPieceMax + 1;
        }
      }
    }
    bool wide = false;   // a 64-bit integer argument
    bool narrow = false;  // "h": the integer is printed as 16 bits, as the Microsoft runtime does
    // Must come before the test for a lone 'I', which refuses every other form, such as "I32".
    if (f.compare(i, 3, "I64") == 0) {
      wide = true;
      i += 3;
    } else if (i < f.size() && f[i] == 'I') {
      refuse('I');
    } else if (f.compare(i, 2, "ll") == 0) {
      wide = true;
      i += 2;
    } else if (i < f.size() && (f[i] == 'l' || f[i] == 'h' || f[i] == 'L')) {
      // 'l' and 'L' change nothing, as the guest's long has 4 bytes and its long double 8, like a
      // double. One letter is taken, so the second 'h' of "hh" becomes the conversion character
      // and is refused.
      narrow = f[i] == 'h';
      ++i;
    }
    if (i >= f.size()) refuse('\0');
    char c = f[i++];
    // Flags and width are dropped here: "%5y" prints "y".
    if (!strchr(kSpecChars, c)) {
      emit(&c, 1);
      continue;
    }
    // Text emitted earlier stays in the sink when the call fails here.
    if (width > static_cast<long long>(kFormatPieceMax) || precision > static_cast<long long>(kFormatPieceMax)) {
      vd_log_error("crt: a printf width or precision above %zu was asked for; the call fails.\n", kFormatPieceMax);
      return -1;
    }
    // The guest's size prefix is left out and the host's own is added per case: "%-8I64d" becomes
    // "%-8lld".
    std::string spec = "%" + flags;
    if (width >= 0) spec += std::to_string(width);
    if (precision >= 0) spec += "." + std::to_string(precision);
    bool failed = false;
    std::string piece;
    switch (c) {
      case 'd':
      case 'i':
        if (wide) piece = render(spec + "ll" + c, static_cast<long long>(args.quad()), &failed);
        else if (narrow) piece = render(spec + c, static_cast<int>(static_cast<int16_t>(args.word())), &failed);
        else piece = render(spec + c, static_cast<int>(static_cast<int32_t>(args.word())), &failed);
        break;
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        if (wide) piece = render(spec + "ll" + c, static_cast<unsigned long long>(args.quad()), &failed);
        else if (narrow) piece = render(spec + c, static_cast<unsigned>(static_cast<uint16_t>(args.word())), &failed);
        else piece = render(spec + c, static_cast<unsigned>(args.word()), &failed);
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
        uint64_t bits = args.quad();
        double v;
        memcpy(&v, &bits, 8);
        piece = render(spec + c, v, &failed);
        if (!failed && c != 'f' && c != 'F' && std::isfinite(v)) {
          // Rendered again without width, '-' and '0', the parts that cause padding. The other
          // flags stay because they can add characters to the number itself.
          std::string natural_spec = "%";
          for (char fl : flags)
            if (fl != '-' && fl != '0') natural_spec += fl;
          if (precision >= 0) natural_spec += "." + std::to_string(precision);
          std::string natural = render(natural_spec + c, v, &failed);
          widen_exponent(piece, natural.size(), flags.find('-') != std::string::npos,
                         flags.find('0') != std::string::npos);
        }
        break;
      }
      case 'c':
        // A zero character is still emitted and counted, because the piece carries its own length.
        piece = render(spec + 'c', static_cast<int>(static_cast<unsigned char>(args.word())), &failed);
        break;
      case 's': {
        uint32_t s = args.word();
        // The precision is also in spec, so it cuts "(null)" too: "%.3s" with a null pointer
        // prints "(nu".
        std::string text = s ? guest_text(s, precision >= 0 ? static_cast<size_t>(precision) : SIZE_MAX)
                             : std::string("(null)");
        piece = render(spec + 's', text.c_str(), &failed);
        break;
      }
      case 'p': {
        uint32_t v = args.word();
        // The digits are rendered as a string, so only '-' and the width carry over; a precision
        // would cut them. "%12p" of 0x1234 gives four spaces and 00001234.
        std::string p_spec = "%";
        for (char fl : flags)
          if (fl == '-') p_spec += fl;
        if (width >= 0) p_spec += std::to_string(width);
        char digits[9];
        snprintf(digits, sizeof digits, "%08X", v);
        piece = render(p_spec + 's', digits, &failed);
        break;
      }
      default:
        // "%n" ends here as well, so a format cannot store a count into guest memory.
        refuse(c);
    }
    if (failed) return -1;
    if (!piece.empty()) emit(piece.data(), piece.size());
  }
  return total;
}

}  // namespace

int64_t guest_vformat(uint32_t output, uint32_t capacity, uint32_t format, uint32_t first_arg) {
  GuestSink sink(output, capacity);
  int64_t n = walk(sink, format, first_arg);
  sink.finish();
  return n;
}

int64_t guest_vformat_host(char* output, size_t capacity, uint32_t format, uint32_t first_arg) {
  HostSink sink(output, capacity);
  int64_t n = walk(sink, format, first_arg);
  sink.finish();
  return n;
}

int64_t guest_vformat_string(std::string* output, uint32_t format, uint32_t first_arg) {
  // Earlier content is dropped first; after a -1 the string holds the text produced before the
  // failure.
  output->clear();
  StringSink sink(output);
  return walk(sink, format, first_arg);
}

}  // namespace vd::native
