// The peek report: guest words and strings named by the runtime variable "peek" (comma-
// separated targets ADDRESS[:FORMAT] or MODULE+OFFSET[:FORMAT]), read through the guarded
// peek so an unmapped address is reported, never faulted on. Printed by the heartbeat and
// the diagnostic dump.
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/guest_memory.h"
#include "guest/modules.h"
#include "guest/probes.h"
#include "tarsel/cvar.h"
#include "tarsel/log.h"

namespace {

constexpr size_t kPeekTextLimit = 2047;
constexpr size_t kTargetLimit = 127;
constexpr size_t kFormatLimit = 23;
constexpr uint32_t kDefaultStringLimit = 48;
constexpr uint32_t kStringCap = 128;

bool g_peek_announced = false;

// A fragment of the report, at the level of the report under way (the dump's, or the
// heartbeat's).
__attribute__((format(printf, 1, 2))) void peek_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vd_log_message(g_x86_dump_level, format, args);
  va_end(args);
}

// The module whose name equals `name` or begins with it followed by its first ".".
X86Module* module_named(const char* name) {
  size_t n = strlen(name);
  for (X86Module* m = x86_modules(); m; m = m->next) {
    if (!m->name) continue;
    if (strcasecmp(m->name, name) == 0) return m;
    const char* dot = strchr(m->name, '.');
    if (dot && static_cast<size_t>(dot - m->name) == n && strncasecmp(m->name, name, n) == 0) return m;
  }
  return nullptr;
}

void peek_string(uint32_t address, uint32_t limit) {
  if (limit > kStringCap) limit = kStringCap;
  char text[kStringCap + 1];
  uint32_t n = 0;
  bool truncated = false;
  for (;; ++n) {
    if (n == limit) {
      truncated = true;
      break;
    }
    uint8_t byte = 0;
    if (!x86_peek(address + n, &byte, 1)) {
      if (n == 0) {
        peek_line("UNREADABLE (not mapped)\n");
        return;
      }
      break;
    }
    if (byte == 0) break;
    text[n] = (byte >= 0x20 && byte <= 0x7E) ? static_cast<char>(byte) : '.';
  }
  text[n] = 0;
  if (n == 0 && !truncated) {
    peek_line("\"\" (empty: first byte is NUL)\n");
    return;
  }
  peek_line("\"%s\"%s\n", text, truncated ? " (truncated)" : "");
}

void peek_values(uint32_t address, uint32_t size, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const char* prefix = i == 0 ? "" : " ";
    uint32_t value = 0;
    if (!x86_peek(address + i * size, &value, size)) {
      peek_line("%sUNREADABLE (not mapped)", prefix);
      break;
    }
    if (size == 1) peek_line("%s0x%02x", prefix, value);
    else if (size == 2) peek_line("%s0x%04x", prefix, value);
    else peek_line("%s0x%08x", prefix, value);
  }
  peek_line("\n");
}

// The count after a "d" or "s" format letter; `fallback` when none is given.
uint32_t format_count(const char* rest, uint32_t fallback) {
  if (!rest[0]) return fallback;
  unsigned long n = strtoul(rest, nullptr, 10);
  return n ? static_cast<uint32_t>(n) : fallback;
}

bool format_known(const char* f) {
  if (!strcmp(f, "1") || !strcmp(f, "2") || !strcmp(f, "4")) return true;
  const char* rest = f[0] == '*' ? f + 1 : f;
  if (f[0] == '*') return true;
  if (rest[0] != 'd' && rest[0] != 's') return false;
  for (const char* p = rest + 1; *p; ++p)
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

void peek_target(const char* target) {
  char spec[kTargetLimit + 1];
  snprintf(spec, sizeof spec, "%s", target);
  char format[kFormatLimit + 1] = "4";
  if (char* colon = strrchr(spec, ':')) {
    *colon = 0;
    snprintf(format, sizeof format, "%s", colon + 1);
  }
  if (!format_known(format)) {
    vd_log_warn("[PEEK]   %s: '%s' is not a size (1,2,4), a string (s/sN/*s) or a dword run (dN) -- NOT read\n", spec,
                format);
    return;
  }
  uint32_t address = 0;
  if (char* plus = strchr(spec, '+')) {
    *plus = 0;
    X86Module* m = module_named(spec);
    uint32_t base = m && m->base ? *m->base : 0;
    if (!base) {
      vd_log_warn("[PEEK]   %s+%s: NO module of that name is registered -- nothing was read\n", spec, plus + 1);
      return;
    }
    address = base + static_cast<uint32_t>(strtoul(plus + 1, nullptr, 0));
    peek_line("[PEEK]   %s+%s -> mapped 0x%08x: ", spec, plus + 1, address);
  } else {
    address = static_cast<uint32_t>(strtoul(spec, nullptr, 0));
    peek_line("[PEEK]   0x%08x: ", address);
  }
  const char* f = format;
  if (f[0] == '*') {
    uint32_t pointer = 0;
    if (!x86_peek32(address, &pointer)) {
      peek_line("UNREADABLE (not mapped)\n");
      return;
    }
    peek_line("-> 0x%08x ", pointer);
    if (pointer == 0) {
      peek_line("(NULL, so no string to read)\n");
      return;
    }
    address = pointer;
    ++f;
    if (f[0] != 'd' && f[0] != 's') {
      peek_string(address, kDefaultStringLimit);
      return;
    }
  }
  if (f[0] == 's') peek_string(address, format_count(f + 1, kDefaultStringLimit));
  else if (f[0] == 'd') peek_values(address, 4, format_count(f + 1, 1));
  else peek_values(address, static_cast<uint32_t>(f[0] - '0'), 1);
}

}  // namespace

// Linked from probes.cpp, so this file's report replaces the engine glue's stand-in.
void probes_peek_forget() { g_peek_announced = false; }

void x86_peek_report_at(int level) {
  const int was = g_x86_dump_level;
  g_x86_dump_level = level;
  x86_peek_report();
  g_x86_dump_level = was;
}

void x86_peek_report() {
  // The diagnostic dump may run before the runtime variables exist (an early fault).
  if (!tarsel::cvar::find("peek")) return;
  const char* list = tarsel_cvar_text("peek");
  if (!list || !list[0]) return;
  char text[kPeekTextLimit + 1];
  snprintf(text, sizeof text, "%s", list);
  if (!g_peek_announced) {
    g_peek_announced = true;
    tarsel_log(g_x86_dump_level, "vd", "[PEEK] peek=%s", text);
  }
  char* save = nullptr;
  for (char* t = strtok_r(text, ",", &save); t; t = strtok_r(nullptr, ",", &save)) peek_target(t);
}
