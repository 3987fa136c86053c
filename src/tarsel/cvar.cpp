// The runtime-variable registry (see cvar.h). Lock order: the registry mutex may be held
// while the environment cache (tarsel::config) or the log is used, never the reverse.
#include "tarsel/cvar.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <unordered_map>

#include "tarsel/config.h"
#include "tarsel/log.h"
#include "tarsel/platform.h"

namespace tarsel::cvar {
namespace {

// Keeps named variables in one registry and feeds them text from a configuration file, the
// environment and explicit arguments. Text for a name not yet registered waits in a pending map;
// register_var applies the file text first, then the environment, then the argument, so the later
// source wins. Once a name is registered, load_file and set_arg apply to it directly. save_file
// writes the variables' file values together with file lines that matched no variable. The
// registry holds bare pointers, so a variable has to outlive its registration. One mutex guards
// everything here, and apply runs with it held.
struct Registry {
  std::mutex mutex;
  std::string prefix;
  std::unordered_map<std::string, VarBase*> vars;
  std::unordered_map<std::string, std::string> pending_file;
  std::unordered_map<std::string, std::string> pending_override;
  std::map<std::string, std::string> unmatched_file;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed
  return *r;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// While a file is read, its complaints are counted here and only the first few written.
struct FileComplaints {
  unsigned written = 0;
  unsigned held_back = 0;
};
// Set only while load_file goes through its text; when null, complaints are neither counted nor
// limited.
FileComplaints* g_file_complaints = nullptr;  // guarded by the registry mutex
constexpr unsigned kFileComplaintsShown = 20;
constexpr size_t kFileBytesRead = size_t(4) << 20;

// Writes one complaint (something the user may want to fix) to standard error, or into the
// log while a sink (the run log) is installed, so that the run log records it too (the sink
// also writes standard error).
void complain(const std::string& text) {
  // The count is compared before it grows: complaints 1 to 20 see 0 to 19 and are written, the
  // 21st sees 20 and is held back.
  if (g_file_complaints && g_file_complaints->written++ >= kFileComplaintsShown) {
    ++g_file_complaints->held_back;
    return;
  }
  if (tarsel::has_sink()) {
    std::string line = text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    tarsel::log(tarsel::Level::warn, "config", line);
  } else {
    fputs(text.c_str(), stderr);
  }
}

}  // namespace

namespace detail {

// Stricter than tarsel::config::flag: an unknown word such as "2" is refused and leaves `out`
// alone, where flag takes it as true. Empty text means false here.
bool parse(std::string_view text, bool& out) {
  std::string t = lower(trim(text));
  if (t == "1" || t == "on" || t == "yes" || t == "true") {
    out = true;
    return true;
  }
  if (t.empty() || t == "0" || t == "no" || t == "off" || t == "false") {
    out = false;
    return true;
  }
  return false;
}

bool parse(std::string_view text, long& out) {
  bool clamped = false;
  return parse(text, out, clamped);
}

bool parse(std::string_view text, long& out, bool& clamped) {
  std::string t(trim(text));
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long n = strtol(t.c_str(), &end, 0);
  // The whole text has to be a number, so "12abc" is refused. Base 0 reads "0x10" as 16 and "010"
  // as 8.
  if (end != t.c_str() + t.size()) return false;
  // Taken before the clamping below hides it: 3000000000 yields 2147483647 with `clamped` true.
  // ERANGE covers numbers too big for long itself.
  clamped = errno == ERANGE || n > INT32_MAX || n < INT32_MIN;
  if (n > INT32_MAX) n = INT32_MAX;
  if (n < INT32_MIN) n = INT32_MIN;
  out = n;
  return true;
}

bool parse(std::string_view text, double& out) {
  std::string t(trim(text));
  if (t.empty()) return false;
  char* end = nullptr;
  double d = strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return false;
  out = d;
  return true;
}

bool parse(std::string_view text, std::string& out) {
  out.assign(trim(text));
  return true;
}

std::string format(bool value) { return value ? "true" : "false"; }
std::string format(long value) { return std::to_string(value); }
std::string format(const std::string& value) { return value; }

std::string format(double value) {
  // Room for the largest double, which has 309 digits before the point.
  char buf[512];
  snprintf(buf, sizeof buf, "%.6f", value);
  std::string s(buf);
  // Trailing zeros go only after a point: 2.500000 becomes "2.5" and 3.000000 becomes "3", while
  // "inf" and "nan" pass unchanged.
  if (s.find('.') != std::string::npos) {
    while (s.size() > 1 && s.back() == '0') s.pop_back();
    if (s.size() > 1 && s.back() == '.') s.pop_back();
  }
  return s;
}

void report_parse_failure(std::string_view name, std::string_view rejected) {
  char buf[1024];
  snprintf(buf, sizeof buf, "tarsel::cvar: '%.*s' is not a valid value for '%.*s'; keeping the previous one\n",
           static_cast<int>(rejected.size()), rejected.data(), static_cast<int>(name.size()), name.data());
  complain(buf);
}

void report_range_failure(std::string_view name, std::string_view rejected, long lowest, long highest) {
  char buf[1024];
  snprintf(buf, sizeof buf,
           "tarsel::cvar: '%.*s' is out of the range of '%.*s' (%ld to %ld); keeping the previous one\n",
           static_cast<int>(rejected.size()), rejected.data(), static_cast<int>(name.size()), name.data(), lowest,
           highest);
  complain(buf);
}

}  // namespace detail

std::string environment_name(std::string_view name) {
  Registry& r = registry();
  std::string out;
  {
    std::lock_guard lock(r.mutex);
    out = r.prefix;
  }
  // With an empty prefix, "audio.buffer-size" becomes "AUDIO_BUFFER_SIZE". Names that differ only
  // in "." and "-" share one environment variable.
  for (char c : name) out.push_back(c == '.' || c == '-' ? '_' : static_cast<char>(toupper(static_cast<unsigned char>(c))));
  return out;
}

// Affects only registrations made afterwards; variables already registered have read their
// environment.
void set_prefix(std::string_view prefix) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.prefix.assign(prefix);
}

std::string prefix() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.prefix;
}

void register_var(VarBase& var) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto [it, inserted] = r.vars.emplace(var.name(), &var);
  // Registering the same object again is let through; only a different object under a taken name
  // aborts.
  if (!inserted && it->second != &var) {
    fprintf(stderr, "tarsel::cvar: two CVars are both named '%s'\n", var.name().c_str());
    abort();
  }
  var.registered_ = true;
  if (auto f = r.pending_file.find(var.name()); f != r.pending_file.end()) {
    // The text is moved out and its entry erased, so a pending value is used up by one
    // registration.
    std::string text = std::move(f->second);
    r.pending_file.erase(f);
    var.apply(text, Layer::file);
  }
  r.unmatched_file.erase(var.name());
  // Built here rather than through environment_name, which would lock the mutex this function
  // already holds.
  std::string env = r.prefix;
  for (char c : var.name())
    env.push_back(c == '.' || c == '-' ? '_' : static_cast<char>(toupper(static_cast<unsigned char>(c))));
  // Presence is asked first because text gives "" for an unset variable, and applying that would
  // override a bool with false or a string with nothing.
  if (tarsel::config::present(env)) var.apply(tarsel::config::text(env), Layer::override_value);
  if (auto o = r.pending_override.find(var.name()); o != r.pending_override.end()) {
    std::string text = std::move(o->second);
    r.pending_override.erase(o);
    var.apply(text, Layer::override_value);
  }
}

void unregister_var(VarBase& var) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Parks the file value, not the override, so that a later registration under this name gets it
  // back.
  if (var.layer() != Layer::default_value) r.pending_file[var.name()] = var.dump_persistable();
  r.vars.erase(var.name());
  var.registered_ = false;
}

// The lock is gone once this returns, so the pointer is good only while the variable itself lives.
VarBase* find(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.vars.find(std::string(name));
  return it == r.vars.end() ? nullptr : it->second;
}

void enumerate(const std::function<void(VarBase&)>& fn) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& [name, var] : r.vars) fn(*var);
}

void load_file(const std::string& path, bool every_name_registered) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  FILE* in = vd_fopen_regular(path.c_str());
  if (!in) {
    // A missing file is normal; anything else in its place is not read.
    if (errno != ENOENT && errno != ENOTDIR)
      complain("tarsel::cvar: " + path + ": not read (" + vd_open_regular_error(errno) + ")\n");
    return;
  }
  // Only the first few MiB are read, so that a huge file cannot take the memory.
  size_t want = kFileBytesRead + 1;
  // A file known to be below the limit gets a buffer of its size plus one byte; otherwise the
  // limit plus one is asked for, and that extra byte reveals a larger file.
  struct stat st;
  if (fstat(fileno(in), &st) == 0 && st.st_size >= 0 && uint64_t(st.st_size) < kFileBytesRead)
    want = size_t(st.st_size) + 1;
  std::string text(want, '\0');
  size_t got = fread(text.data(), 1, text.size(), in);
  fclose(in);
  text.resize(got);
  FileComplaints complaints;
  // From here on, values refused by apply count towards the limit too, since their reports also go
  // through complain.
  g_file_complaints = &complaints;
  if (got > kFileBytesRead) {
    text.resize(kFileBytesRead);
    // Cuts back to the last complete line; otherwise "volume = 100" could be read as "volume =
    // 10". With no newline at all, nothing is kept.
    text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    char msg[1024];
    snprintf(msg, sizeof msg, "tarsel::cvar: %s: larger than %zu MiB; only the lines in its first %zu MiB are read\n",
             path.c_str(), kFileBytesRead >> 20, kFileBytesRead >> 20);
    complain(msg);
  }
  std::string_view rest(text);
  unsigned line_number = 0;
  while (!rest.empty()) {
    ++line_number;
    size_t end = rest.find('\n');
    std::string_view raw = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    // The first "=" splits the line, so "a = b=c" gives the value "b=c". A "#" later in a line
    // belongs to the value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      char msg[1024];
      snprintf(msg, sizeof msg, "tarsel::cvar: %s: ignoring line without '=': %.*s\n", path.c_str(),
               static_cast<int>(line.size()), line.data());
      complain(msg);
      continue;
    }
    std::string name(trim(line.substr(0, eq)));
    std::string value(trim(line.substr(eq + 1)));
    if (name.empty()) continue;
    if (auto it = r.vars.find(name); it != r.vars.end()) {
      it->second->apply(value, Layer::file);
    } else {
      if (every_name_registered) {
        char msg[1024];
        snprintf(msg, sizeof msg, "tarsel::cvar: %s: line %u: there is no variable named '%s'; the line is ignored\n",
                 path.c_str(), line_number, name.c_str());
        complain(msg);
      }
      // Two copies with different lives: the pending one is consumed at registration or dropped,
      // the unmatched one lets save_file write the line back.
      r.pending_file[name] = value;
      r.unmatched_file[name] = value;
    }
  }
  // Cleared before the summary, which would otherwise be held back itself, and before `complaints`
  // goes out of scope.
  g_file_complaints = nullptr;
  if (complaints.held_back > 0) {
    char msg[1024];
    snprintf(msg, sizeof msg, "tarsel::cvar: %s: %u more complaint(s) about this file not shown\n", path.c_str(),
             complaints.held_back);
    complain(msg);
  }
}

bool save_file(const std::string& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::string tmp = path + ".tmp";
  FILE* out = fopen(tmp.c_str(), "w");
  if (!out) return false;
  bool ok = fputs("# tarsel::cvar runtime configuration. Layers: default < this file < environment < --set.\n", out) >= 0;
  std::map<std::string, std::string> entries;
  for (auto& [name, var] : r.vars) entries.emplace(name, var->dump_persistable());
  // emplace keeps the first entry, so a registered variable wins over an unmatched line of the
  // same name. The map also sorts the output by name.
  for (auto& [name, value] : r.unmatched_file) entries.emplace(name, value);
  for (auto& [name, value] : entries) ok = ok && fprintf(out, "%s = %s\n", name.c_str(), value.c_str()) >= 0;
  // fclose stands first so that it runs even after a failed write; it can also report an error in
  // flushing buffered text.
  ok = fclose(out) == 0 && ok;
  if (!ok) return false;
  return vd_replace_file(tmp.c_str(), path.c_str()) == 0;
}

void set_arg(std::string_view name, std::string_view value) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.vars.find(std::string(name)); it != r.vars.end())
    it->second->apply(value, Layer::override_value);
  else
    r.pending_override[std::string(name)] = std::string(value);
}

// Drops the pointers without touching the variables, which keep their values and their
// registered() state.
void reset_for_test() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.prefix.clear();
  r.vars.clear();
  r.pending_file.clear();
  r.pending_override.clear();
  r.unmatched_file.clear();
}

}  // namespace tarsel::cvar

namespace {

// A null name is looked up as "". The reference points into the variable, so its text changes when
// the value is next set.
const std::string& effective_or_abort(const char* name) {
  tarsel::cvar::VarBase* var = tarsel::cvar::find(name ? name : "");
  if (!var) {
    fprintf(stderr, "tarsel_cvar: '%s' is not a registered CVar\n", name ? name : "(null)");
    abort();
  }
  return var->effective_string();
}

}  // namespace

// The fallback serves text that is no bool, such as "maybe" in a string variable; it does not
// cover an unregistered name.
extern "C" int tarsel_cvar_flag(const char* name, int fallback) {
  bool value = false;
  if (tarsel::cvar::detail::parse(effective_or_abort(name), value)) return value ? 1 : 0;
  return fallback ? 1 : 0;
}

extern "C" int32_t tarsel_cvar_number(const char* name, int32_t fallback) {
  long value = 0;
  // The cast loses nothing, as parse has already clamped the number to 32 bits.
  if (tarsel::cvar::detail::parse(effective_or_abort(name), value)) return static_cast<int32_t>(value);
  return fallback;
}

extern "C" const char* tarsel_cvar_text(const char* name) { return effective_or_abort(name).c_str(); }
