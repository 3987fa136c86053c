// Write watch: arming from its text, and the report of one watched host store.
#include "guest/write_watch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/guest_memory.h"
#include "guest/modules.h"
#include "guest/thunks.h"
#include "tarsel/log.h"

// Turns the watch text into an address and an optional value, then logs host stores that the
// inline check hands to the hook. The address doubles as the on/off switch: while it is 0 that
// check skips the hook. The hook counts a hit before filtering, so hits can exceed the lines
// written.
uint32_t vd_write_watch_addr = 0;

namespace {
uint8_t g_ww_filter = 0;  // 1 in value mode
uint32_t g_ww_value = 0;
uint32_t g_ww_hits = 0;
uint32_t g_ww_reported = 0;

// Numbers with their usual prefixes: 0x hexadecimal, leading 0 octal, else decimal.
uint32_t parse_number(const char* text) { return static_cast<uint32_t>(strtoul(text, nullptr, 0)); }
}  // namespace

void x86_write_watch_arm(const char* text) {
  if (!text || !*text) return;
  const char* colon = strchr(text, ':');
  // Parsing stops at the first character that cannot belong to the number, so "0x1000:0x20" yields
  // 0x1000 here and the part after the colon is parsed separately.
  vd_write_watch_addr = parse_number(text);
  if (colon) {
    g_ww_filter = 1;
    g_ww_value = parse_number(colon + 1);
  }
  if (vd_write_watch_addr == 0) {
    vd_log_warn("write_watch=%s parsed to address 0; the watch is NOT armed and nothing will be reported.\n", text);
  } else if (colon) {
    vd_log_info("write_watch=0x%08x:0x%08x: every guest write of that value to that address is reported, all of "
                "them.\n",
                vd_write_watch_addr, g_ww_value);
  } else {
    vd_log_info("write_watch=0x%08x: the first %d guest write(s) to this address are reported, plus every /GS cookie "
                "store and every write of ZERO.\n",
                vd_write_watch_addr, static_cast<int>(kWriteWatchPlainReports));
  }
}

void vd_write_watch_fire(uint32_t address, uint32_t value) {
  g_ww_hits++;
  uint32_t cookie = 0;
  x86_peek32(kProcessCookieAddress, &cookie);
  if (g_ww_filter) {
    if (value != g_ww_value) return;
  } else if (value != 0 && g_ww_reported >= kWriteWatchPlainReports && value != cookie) {
    return;
  }
  // Names the thunk entered last, a hint at which host function is storing rather than a recorded
  // caller.
  uint32_t body = g_sample_ep;
  const char* export_name = x86_native_name_at(body);
  const char* module = nullptr;
  uint32_t offset = 0;
  if (!export_name) {
    if (X86Module* m = x86_module_for(body)) {
      module = m->name;
      // Relative to where the module is loaded, so the logged offset does not depend on its base.
      offset = body - *m->base;
    }
  }
  char where[32] = "";
  if (!export_name && module) snprintf(where, sizeof where, " +0x%x", offset);
  g_ww_reported++;
  vd_log_info("[WWATCH] write #%lu to 0x%08x = 0x%08x (process cookie 0x%08x); last dispatched body 0x%08x %s%s%s%s\n",
              static_cast<unsigned long>(g_ww_hits), address, value, cookie, body, export_name ? "" : "in ",
              export_name ? export_name : (module ? module : "???"), where,
              value == 0 ? "   <-- ZERO" : (value == cookie ? "   <-- /GS cookie stored" : ""));
}

uint32_t x86_write_watch_hits() { return g_ww_hits; }
uint32_t x86_write_watch_reported() { return g_ww_reported; }

void vd::native::write_watch_reset_for_tests() {
  vd_write_watch_addr = 0;
  g_ww_filter = 0;
  g_ww_value = 0;
  g_ww_hits = 0;
  g_ww_reported = 0;
}
