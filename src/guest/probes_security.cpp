// The /GS cookie watch: overrides of the game executable's __security_check_cookie (0x672161,
// with a JIT leaf for the intact case) and of one function whose cookie slot is watched on
// request (0x46B750, VD_SECURITY_WATCH). With the right cookie the check only returns; a
// mismatch is reported with the stack around it before the game's own failure routine runs.
#include <cstdio>

#include "config/overrides.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/modules.h"
#include "guest/probes.h"
#include "guest/write_watch.h"
#include "tarsel/log.h"

namespace {

constexpr const char* kGame = "Vordo.exe";
constexpr uint32_t kCheckCookie = 0x672161;
constexpr uint32_t kCookieFailure = 0x672130;
constexpr uint32_t kWatchedFunction = 0x46B750;
constexpr uint32_t kStackWalkFloor = 0x700F0000;
constexpr int kStackWalkLines = 64;
constexpr uint32_t kDumpFirstRow = 0x700FFD80;
constexpr uint32_t kDumpLastRow = 0x700FFF40;

uint32_t process_cookie() {
  uint32_t cookie = 0;
  x86_peek32(kProcessCookieAddress, &cookie);
  return cookie;
}

// " name", " (module +offset)" or " (???)" for a guest address.
void describe(uint32_t address, char* out, size_t size) {
  if (const char* name = x86_native_name_at(address)) {
    snprintf(out, size, " %s", name);
    return;
  }
  const char* module = nullptr;
  if (x86_guest_addr_of(address, &module, nullptr))
    snprintf(out, size, " (%s +offset)", module);
  else
    snprintf(out, size, " (\?\?\?)");
}

}  // namespace

int cookie_intact_leaf(X86pCpu* cpu) {
  if (cpu->ecx != process_cookie()) return 0;
  cpu->esp += 4;
  return 1;
}

void vd_override_00672161(X86pCpu* cpu) {
  uint32_t cookie = process_cookie();
  if (cpu->ecx == cookie) {
    cpu->esp += 4;
    return;
  }
  uint32_t ret = 0;
  x86_peek32(cpu->esp, &ret);
  char where[160];
  describe(ret, where, sizeof where);
  vd_log_error(
      "SECURITY: __security_check_cookie MISMATCH in the /GS epilogue of caller 0x%08x%s (stored cookie 0x%08x != "
      "process 0x%08x). A function wrote past its own stack frame.\n",
      ret, where, cpu->ecx, cookie);
  vd_log_error("  guest esp=0x%08x ebp=0x%08x\n", cpu->esp, cpu->ebp);
  int lines = 0;
  for (uint32_t slot = cpu->esp; slot > kStackWalkFloor && lines < kStackWalkLines; slot -= 4) {
    uint32_t word = 0;
    if (!x86_peek32(slot, &word)) break;
    const char* name = x86_native_name_at(word);
    const char* module = nullptr;
    if (name) {
      vd_log_error("  [sp 0x%08x] 0x%08x %s\n", slot, word, name);
      ++lines;
    } else if (x86_guest_addr_of(word, &module, nullptr)) {
      vd_log_error("  [sp 0x%08x] 0x%08x in %s +offset\n", slot, word, module);
      ++lines;
    }
  }
  for (uint32_t row = kDumpFirstRow; row <= kDumpLastRow; row += 16) {
    uint32_t w[4];
    if (!x86_peek(row, w, sizeof w)) continue;
    vd_log_error("  [0x%08x] %08x %08x %08x %08x\n", row, w[0], w[1], w[2], w[3]);
  }
  x86_guest_body(cpu, kGame, kCookieFailure);
}

void vd_override_0046b750_watch(X86pCpu* cpu) {
  static int armed = -1;
  if (armed < 0) {
    const char* v = vd::config::config_override_get(vd::config::ConfigOverride::VD_SECURITY_WATCH);
    armed = (v && v[0] && v[0] != '0') ? 1 : 0;
  }
  if (!armed) {
    x86_guest_body(cpu, kGame, kWatchedFunction);
    return;
  }
  uint32_t entry = cpu->esp;
  vd_write_watch_addr = entry - 4;
  vd_log_info("SECURITY: FUN_0046b750 entry esp 0x%08x, cookie slot 0x%08x.\n", entry, entry - 4);
  x86_stackcheck_arm(1);
  x86_guest_body(cpu, kGame, kWatchedFunction);
  x86_stackcheck_arm(0);
  if (cpu->esp != entry + 4)
    vd_log_error(
        "SECURITY: FUN_0046b750 returned esp 0x%08x, expected 0x%08x -- the body is %d byte(s) out of balance, so its "
        "/GS epilogue reads a slot that is NOT the cookie it stored.\n",
        cpu->esp, entry + 4, static_cast<int>(cpu->esp - (entry + 4)));
  vd_write_watch_addr = 0;
}

int vd_security_register_overrides() {
  x86_register_override(kGame, kCheckCookie, vd_override_00672161);
  x86_register_override_leaf(kGame, kCheckCookie, cookie_intact_leaf);
  x86_register_override(kGame, kWatchedFunction, vd_override_0046b750_watch);
  return 1;
}

// Registered before main runs; resolved once the game executable is mapped.
[[maybe_unused]] static const int kSecurityRegistered = vd_security_register_overrides();
