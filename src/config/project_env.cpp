// The ".env" loader (see project_env.h). Every message goes through vd_log_error or
// vd_log_info; the loader runs before the run log exists, so they reach the ordinary log
// destination only.
#include "config/project_env.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/overrides.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

// Finds one ".env" and applies it to the registered overrides. load_project_env starts at the
// program's directory and falls back to the working directory; try_ancestors climbs each chain
// until a file opens, has trusted check it, and hands it to parse_file, which passes it line by
// line to parse_line. A result of 1 or -1 ends the search at once, so a refused file is not passed
// over for one higher up. Lines applied before a refused line stay in the process environment.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// The result is a view into the caller's text, so it lives only as long as that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Lexically absolute form of `path` against the working directory ("." and ".." folded).
bool make_absolute(const char* path, std::string& out) {
  std::string joined;
  if (path[0] == '/') {
    joined = path;
  } else {
    char cwd[kProjectEnvPathLimit];
    if (!getcwd(cwd, sizeof cwd)) return false;
    joined = std::string(cwd) + "/" + path;
  }
  std::string result;
  // Works on the text alone and does not resolve links: "/opt/app/../bin/x" becomes "/opt/bin/x".
  // Each kept part brings its own leading slash, so the result has no trailing one.
  size_t pos = 0;
  while (pos < joined.size()) {
    size_t slash = joined.find('/', pos);
    if (slash == std::string::npos) slash = joined.size();
    std::string_view part(joined.data() + pos, slash - pos);
    if (part == "..") {
      // At the root there is nothing left to cut, so a further ".." leaves the result empty and it
      // becomes "/" below.
      size_t cut = result.rfind('/');
      result.resize(cut == std::string::npos ? 0 : cut);
    } else if (!part.empty() && part != ".") {
      result += "/";
      result += part;
    }
    pos = slash + 1;
  }
  if (result.empty()) result = "/";
  if (result.size() >= kProjectEnvPathLimit) return false;
  out = result;
  return true;
}

// Blank lines and comments count in none of the three.
struct Counts {
  unsigned long loaded = 0, preserved = 0, ignored = 0;
};

// Applies one line; false refuses the file (the message is logged).
bool parse_line(const char* path, unsigned long number, std::string_view raw, Counts& counts) {
  std::string_view line = trim(raw);
  if (line.empty() || line.front() == '#') return true;
  // The blank after "export" is required, so "export=1" and "exportA=1" are read as ordinary
  // names. The size test keeps line[6] in range.
  if (line.size() > 6 && line.substr(0, 6) == "export" && is_blank(line[6])) line = trim(line.substr(6));
  // Splits at the first '=', so "A=b=c" gives A the value "b=c".
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    vd_log_error("vdnative: %s:%lu has no '='; refusing malformed .env input\n", path, number);
    return false;
  }
  std::string name(trim(line.substr(0, eq)));
  bool valid = !name.empty() && is_name_start(name[0]);
  for (char c : name) valid = valid && is_name_char(c);
  if (!valid) {
    vd_log_error("vdnative: %s:%lu has an invalid variable name; refusing malformed .env input\n", path, number);
    return false;
  }
  std::string_view rest = trim(line.substr(eq + 1));
  std::string value;
  if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
    // Takes the last matching quote, so quotes of the same kind inside stay in the value, and
    // backslashes have no special meaning. A position of 0 means the opening quote is the only
    // one. Just blanks may follow the closing quote: a line ending in "a" # note, with the quotes,
    // is refused.
    size_t close = rest.rfind(rest.front());
    if (close == 0 || !trim(rest.substr(close + 1)).empty()) {
      vd_log_error("vdnative: %s:%lu has an unterminated or trailed quoted value\n", path, number);
      return false;
    }
    value.assign(rest.substr(1, close - 1));
  } else if (!rest.empty() && rest.front() != '#') {
    size_t end = rest.size();
    // An unquoted '#' starts a comment only after a blank: "a#b" is kept whole, while "a #b" gives
    // "a". A '#' in first place was handled above and leaves the value empty.
    for (size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] == '#' && is_blank(rest[i - 1])) {
        end = i;
        break;
      }
    }
    value.assign(trim(rest.substr(0, end)));
  }
  vd::config::ConfigOverride which;
  // Comes after the syntax checks, so a malformed line refuses the file even when its name is not
  // registered.
  if (!vd::config::config_override_from_name(name.c_str(), &which)) {
    vd_log_info("vdnative: %s:%lu ignored unregistered configuration '%s'; it was not added to the process environment",
                path, number, name.c_str());
    ++counts.ignored;
    return true;
  }
  // What the launcher set wins. The same test makes the first of two lines for one name win, and
  // the second is then counted as preserved.
  if (vd::config::config_override_get(which)) {
    ++counts.preserved;
    return true;
  }
  // An empty value, as in "VD_SPIN=", leaves the name unset but still counts as loaded, so a later
  // line can still set it.
  if (vd::config::config_override_set(which, value.c_str(), 0) != 0) {
    vd_log_error("vdnative: cannot set %s from %s (%s)\n", name.c_str(), path, strerror(errno));
    return false;
  }
  ++counts.loaded;
  return true;
}

// A ".env" is trusted only when it is a regular file of this user (or root) that neither
// group nor others may write: otherwise anyone who can plant one in an ancestor directory
// could point the Vulkan loader (VK_ICD_FILENAMES) at a library of their choosing.
bool trusted(const char* path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) {
    vd_log_error("vdnative: refusing %s: it is not a regular file\n", path);
    return false;
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    vd_log_error("vdnative: refusing %s: it is owned by uid %u, not by this user or root; a planted .env could set any override\n",
                 path, static_cast<unsigned>(st.st_uid));
    return false;
  }
  // Mode 0644 passes; 0664 is refused for its group write bit.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    vd_log_error("vdnative: refusing %s: it is writable by group or others; a planted .env could set any override\n", path);
    return false;
  }
  return true;
}

int parse_file(const char* path, FILE* in) {
  Counts counts;
  char buf[kProjectEnvLineBuffer];
  unsigned long number = 0;
  while (fgets(buf, sizeof buf, in)) {
    ++number;
    size_t len = strlen(buf);
    bool has_end = len > 0 && buf[len - 1] == '\n';
    // No line end means either the file's last line or a line too long for the buffer. Reading one
    // more byte tells them apart, and losing that byte does no harm because both cases stop
    // reading.
    if (!has_end) {
      int next = fgetc(in);
      if (next != EOF) {
        vd_log_error("vdnative: %s:%lu exceeds %zu bytes; refusing a partially parsed .env\n", path, number,
                     kProjectEnvLineBuffer - 1);
        return -1;
      }
    }
    if (!parse_line(path, number, std::string_view(buf, len), counts)) return -1;
  }
  // fgets returns null both at the end of the file and on a read error, so the two are told apart
  // here.
  if (ferror(in)) {
    vd_log_error("vdnative: failed while reading %s (%s)\n", path, strerror(errno));
    return -1;
  }
  vd_log_info("vdnative: loaded %lu registered variable(s) from %s; preserved %lu launcher value(s), ignored %lu unregistered key(s)",
              counts.loaded, path, counts.preserved, counts.ignored);
  return 1;
}

}  // namespace

// Expects an absolute directory without a trailing slash, except for "/" itself, and shortens it
// in place as it climbs.
int try_ancestors(std::string& directory) {
  for (;;) {
    std::string path = (directory == "/" ? std::string() : directory) + "/.env";
    // The 5 is the length of "/.env".
    if (directory.size() + 5 >= kProjectEnvPathLimit) {
      vd_log_error("vdnative: cannot inspect an overlong .env path below %s; refusing an ambiguous project environment\n",
                   directory.c_str());
      return -1;
    }
    // Non-blocking so that a FIFO named ".env" cannot stall start-up.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      // Only a missing file lets the climb go on. Any other error, such as a denied permission,
      // may hide a file that exists, so it stops the run.
      if (errno != ENOENT && errno != ENOTDIR) {
        vd_log_error("vdnative: cannot read %s (%s); refusing to run with an unknown environment\n", path.c_str(),
                     strerror(errno));
        return -1;
      }
      if (directory == "/") return 0;
      size_t cut = directory.rfind('/');
      if (cut == std::string::npos) return 0;
      // Goes from "/opt/app" to "/opt" and then to "/"; a cut at 0 keeps the slash, so the test
      // for "/" can end the loop.
      directory.resize(cut == 0 ? 1 : cut);
      continue;
    }
    struct stat st;
    // Asks the open descriptor and not the path, so the file checked is the one read, even if the
    // path is replaced in between.
    if (fstat(fd, &st) != 0) {
      vd_log_error("vdnative: cannot read %s (%s); refusing to run with an unknown environment\n", path.c_str(),
                   strerror(errno));
      close(fd);
      return -1;
    }
    if (!trusted(path.c_str(), st)) {
      close(fd);
      return -1;
    }
    // The file is known to be regular by now, so the flag needed for opening is taken off and the
    // others are kept.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // On success the stream owns the descriptor and fclose closes both; on failure it must still
    // be closed by hand.
    FILE* in = fdopen(fd, "r");
    if (!in) {
      vd_log_error("vdnative: cannot read %s (%s); refusing to run with an unknown environment\n", path.c_str(),
                   strerror(errno));
      close(fd);
      return -1;
    }
    int result = parse_file(path.c_str(), in);
    fclose(in);
    return result;
  }
}

int load_project_env(const char* program_path) {
  std::string absolute;
  // With a null, empty or unresolvable program path, only the working directory's chain is
  // searched.
  if (program_path && program_path[0] && make_absolute(program_path, absolute)) {
    size_t cut = absolute.rfind('/');
    if (cut != std::string::npos) {
      // "/opt/app/vordo" gives "/opt/app", and "/vordo" gives "/".
      std::string directory = absolute.substr(0, cut == 0 ? 1 : cut);
      int result = try_ancestors(directory);
      if (result != 0) return result;
    }
  }
  char cwd[kProjectEnvPathLimit];
  if (!getcwd(cwd, sizeof cwd)) {
    vd_log_error("vdnative: cannot resolve the working directory (%s); no project .env was found from the executable\n",
                 strerror(errno));
    return -1;
  }
  std::string directory = cwd;
  return try_ancestors(directory);
}

}  // namespace vd::native
