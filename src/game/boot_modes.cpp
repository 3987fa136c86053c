// Boot modes, the boot splash refusal, `boot_map` and the added console commands.
#include "game/boot_modes.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "config/overrides.h"
#include "game/continue_menu.h"
#include "game/services.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/guest_calls.h"
#include "guest/guest_heap.h"
#include "guest/modules.h"
#include "guest/pe_loader.h"
#include "guest/thunks.h"
#include "guest/win_entry.h"
#include "tarsel/cvar.h"
#include "tarsel/log.h"

namespace vd::native {

namespace {

using vd::config::BootMode;

constexpr const char* kModule = "Vordo.exe";
constexpr uint32_t kGameLinkedBase = 0x400000;
constexpr char kIntroCommand[] = "runscript menus/intro_normal";
constexpr char kNewGameScript[] = "runscript menus/new_game";  // its first 24 characters
constexpr char kLoadingMenu[] = "openmenu loading";
// Offsets from the image base, added to wherever the exe is mapped: 0x400000 + 0x9FB00 is the
// linked address 0x49FB00.
constexpr uint32_t kMenuOpen = 0x9FB00, kNewGameInitializer = 0xA7B10, kCommandExecutor = 0x15C410,
                   kCommandRegistry = 0x15C890;
constexpr uint32_t kConsoleObject = 0x7AC290;  // a fixed guest address of the game
// The loadmap text needs a guest address, because the game's command executor takes a pointer to
// it. kCommandMax includes the terminator.
constexpr uint32_t kCommandPage = 0x110000, kCommandMax = 128;
constexpr uint32_t kSplashStampOffset = 0x24, kSplashStampBits = 0xCE6E6B28;  // -1e9 as f32
// A byte offset into the registry's vtable: 0x10 is the fifth 4-byte entry.
constexpr uint32_t kRegisterCommandSlot = 0x10;

// What boot_mode_runtime_prepare settled on its first call. candidate has meaning only when the
// catalogue found a save; continue_pending starts true for an effective continue and drops once
// that load has started.
struct Runtime {
  bool prepared = false;
  BootDecision decision{};
  bool catalog_failed = false;
  vd::save::SaveCandidate candidate{};
  bool continue_pending = false;
};
Runtime g_boot;

// The refusal window is open while armed is true, and remaining is then at least 1. traced and
// tick_said just limit the logging.
struct Splash {
  bool armed = false;
  uint32_t remaining = 0;
  uint32_t traced = 0;
  bool tick_said = false;
};
Splash g_splash;

// State of the boot_map path. mode becomes 1 and cmd true together, after the command text is on
// its guest page; exe_base stays 0 until the exe is found.
struct Command {
  int mode = -1;  // boot_map: -1 undecided, 0 off, 1 on
  uint32_t exe_base = 0;
  bool cmd = false;
  int phase = 0;  // 0 idle, 1 initializer running, 2 script intercepted, 3 map load issued
};
Command g_command;

bool g_presence_said = false;
bool g_commands_registered = false;
const char* (*g_boot_map_source)() = nullptr;

// Reads byte by byte, so a string that ends just before an unreadable page still comes back whole.
// It stops at the terminator, at a failed read or after maximum characters; address 0 gives an
// empty string.
std::string guest_text(uint32_t address, size_t maximum = 256) {
  std::string out;
  if (!address) return out;
  for (size_t i = 0; i < maximum; ++i) {
    char c = 0;
    if (guest_memory_try_read(address + uint32_t(i), &c, 1) != 1 || c == 0) break;
    out.push_back(c);
  }
  return out;
}

uint32_t find_exe() { return x86_module_base_linked_at(kGameLinkedBase); }

BootMode settings_mode() { return vd::config::settings_store().boot_mode; }
const char* mode_name(BootMode m) { return vd::config::boot_mode_name(m); }

const char* boot_map_text() { return g_boot_map_source ? g_boot_map_source() : tarsel_cvar_text("boot_map"); }

// Consumes the command: EAX = 1 and the return address and the argument popped.
void answer_consumed(X86pCpu* cpu) {
  // This takes the place of the game's own return, so a path that calls it must not also run the
  // game's body for the same command.
  cpu->eax = 1;
  cpu->esp += 8;
}

// Runs while mode is -1. mode drops to 0 before anything can fail, so each early return settles on
// a normal boot and the variable is not asked again.
void decide_boot_map() {
  const char* value = boot_map_text();
  // The empty text and exactly "0" mean off; "00" or "01" would be taken as a map name.
  bool on = value && value[0] && !(value[0] == '0' && value[1] == '\0');
  g_command.mode = 0;
  if (!on) return;
  g_command.exe_base = g_command.exe_base ? g_command.exe_base : find_exe();
  if (!g_command.exe_base) {
    vd_log_warn("VD_BOOT_MAP: the exe is not mapped, so the loadmap command could not be built. Booting normally.\n");
    return;
  }
  if (!guest_memory_is_readable(kCommandPage, 1) && pe_map_anon_low(kCommandPage, 4096) != 0) {
    vd_log_warn("VD_BOOT_MAP: could not map a guest page for the loadmap command. Booting normally.\n");
    return;
  }
  char text[512];
  int n = snprintf(text, sizeof text, "loadmap %s 0 0", value);
  // snprintf returns the full length even when it had to cut the text, so this also catches names
  // beyond the 512-byte buffer. "loadmap " and " 0 0" take 12 characters: a name of 115 gives 127
  // and fits with its terminator, one of 116 gives 128 and is refused.
  if (n < 0 || size_t(n) >= kCommandMax) {
    vd_log_warn("VD_BOOT_MAP: the requested map name is too long for the game's 128-byte command buffer. Booting "
                "normally.\n");
    return;
  }
  guest_memory_try_write(kCommandPage, text, size_t(n) + 1);
  g_command.cmd = true;
  g_command.mode = 1;
  vd_log_info("VD_BOOT_MAP: the boot's intro script is replaced by the retail startFirstMission initializer, then a "
              "direct load of \"%s\". Unset or 0 to boot normally.\n",
              value);
}

// The boot modes at the intro command: whether the command was consumed.
bool boot_mode_dispatch(X86pCpu* cpu) {
  // The mode passed here counts on the first call only; a setting changed later does not alter the
  // stored decision.
  const BootDecision d = boot_mode_runtime_prepare(settings_mode(), vd::save::retail_save_directory());
  if (d.effective == BootMode::normal) return false;
  // The caller has already looked for the exe. Without its base the menu's address cannot be
  // formed, so the intro command is left to the game.
  if (!g_command.exe_base) {
    vd_log_warn("BOOT MODE: the executable is not mapped; preserving the normal retail boot.\n");
    return false;
  }
  bool fallback = true;
  const char* message;
  if (d.fell_back) {
    message = g_boot.catalog_failed
                  ? "BOOT MODE: Continue was requested but the save directory could not be read; opening the retail "
                    "main menu.\n"
                  : "BOOT MODE: Continue was requested but no valid save exists; opening the retail main menu.\n";
  } else if (d.effective == BootMode::continue_) {
    vd_log_info("BOOT MODE: skipping the introduction, splash wait and menu; dispatching the retail save chain for "
                "%s directly.\n",
                g_boot.candidate.leaf);
    // A refused continue is not the end of the dispatch: it falls through to the main menu below,
    // with a warning as its message.
    if (continue_boot_dispatch(cpu)) return true;
    message = "BOOT MODE: the retail manager refused the direct dispatch; opening the retail main menu instead.\n";
  } else {
    message = "BOOT MODE: skipping the introduction and opening the retail main menu.\n";
    fallback = false;
  }
  if (fallback) vd_log_warn("%s", message);
  else vd_log_info("%s", message);
  // The CPU record and the base are both nonnull here, so this answers true and the intro command
  // counts as consumed.
  return boot_menu_open(cpu, g_command.exe_base);
}

void finish_dispatch(X86pCpu* cpu) {
  answer_consumed(cpu);
  // The window opens after the dispatch has returned, so commands run during the dispatch itself
  // neither use it up nor get refused.
  boot_splash_arm();
  vd::presentation::boot_blackout_arm(mode_name(settings_mode()));
}

// Copies the name to the guest heap, finds the register method through the object's vtable and
// calls it with the registry as this. Each failure is logged and ends the process, so a return
// means that the command is registered.
void register_command(X86pCpu* cpu, uint32_t registry, const char* name, HostImportFn handler, const char* owner,
                      const char* callback_name) {
  auto fail = [&](const char* why) {
    vd_log_error("options menu: cannot register `%s`: %s\n", name, why);
    abort();
  };
  // One guest callback for each handler, made once and reused. Slot 1 takes every handler other
  // than port_settings_command, so a third handler would need a slot of its own.
  static uint32_t callbacks[2] = {0, 0};
  uint32_t& callback = callbacks[handler == port_settings_command ? 0 : 1];
  if (!callback) callback = x86_native_callback(handler, owner, callback_name, nullptr);
  // Both names have 13 characters, 14 bytes with the terminator; a longer name needs a larger
  // block.
  const uint32_t block = guest_malloc(14);
  if (!block) fail("guest heap could not hold the command name");
  guest_memory_try_write(block, name, strlen(name) + 1);
  uint32_t vtable = 0, method = 0;
  if (guest_memory_try_read(registry, &vtable, 4) != 1 || !vtable ||
      guest_memory_try_read(vtable + kRegisterCommandSlot, &method, 4) != 1 || !method) {
    guest_free(block);
    fail("the retail register-command method is absent");
  }
  const uint32_t result = vd::guest::GuestCall::thiscall(cpu, method, registry, {block, callback});
  guest_free(block);
  // The answer is read from the low byte of EAX, and the upper bytes are ignored.
  if ((result & 0xFF) == 0) fail("the retail registry rejected the new command");
}

}  // namespace

// Pure rule without stored state: requested keeps what was asked for, effective is what the boot
// will do. Continue without a save gives effective menu and fell_back true.
BootDecision boot_mode_decide(BootMode mode, bool has_continue_save) {
  // A value outside the three known modes acts as normal: 7 would stay in requested while
  // effective becomes normal.
  BootDecision d{mode, uint32_t(mode) < 3 ? mode : BootMode::normal, false};
  if (d.effective == BootMode::continue_ && !has_continue_save) {
    d.effective = BootMode::menu;
    d.fell_back = true;
  }
  return d;
}

bool boot_mode_is_intro_command(const char* text) { return text && strcmp(text, kIntroCommand) == 0; }

BootDecision boot_mode_runtime_prepare(BootMode mode, const char* save_directory) {
  if (g_boot.prepared) return g_boot.decision;
  bool has_save = false;
  if (mode == BootMode::continue_) {
    // 1 means a save was found, a negative answer that the directory could not be read, and 0 that
    // it holds no usable save. A null directory counts as unreadable. The last two cases share the
    // menu fallback but differ in the log.
    int r = save_directory ? vd::save::save_catalog_latest(save_directory, &g_boot.candidate) : -1;
    has_save = r == 1;
    g_boot.catalog_failed = r < 0;
  }
  g_boot.decision = boot_mode_decide(mode, has_save);
  g_boot.continue_pending = g_boot.decision.effective == BootMode::continue_;
  g_boot.prepared = true;
  return g_boot.decision;
}

bool boot_mode_runtime_catalog_failed() { return g_boot.catalog_failed; }
const char* boot_mode_runtime_continue_leaf() { return g_boot.continue_pending ? g_boot.candidate.leaf : nullptr; }
void boot_mode_runtime_continue_started() { g_boot.continue_pending = false; }

// True says that the call was made; the game's own result is not looked at.
bool boot_menu_open(const X86pCpu* cpu, uint32_t image_base) {
  if (!cpu || !image_base) return false;
  vd::guest::GuestCall::cdecl_call(cpu, image_base + kMenuOpen, 0, nullptr);
  return true;
}

void boot_splash_trace(uint32_t text_address) {
  if (!vd::config::config_override_get(vd::config::ConfigOverride::VD_BOOT_CMD_TRACE) || !text_address ||
      g_splash.traced >= kBootCommandTraceMax)
    return;
  ++g_splash.traced;
  vd_log_info("BOOT CMD %lu: \"%s\"\n", (unsigned long)g_splash.traced, guest_text(text_address).c_str());
  // Equality holds once, right after the last traced command, so the closing line appears a single
  // time.
  if (g_splash.traced == kBootCommandTraceMax)
    vd_log_info("BOOT CMD: trace window closed at %u command(s); further commands untraced.\n", kBootCommandTraceMax);
}

void boot_splash_arm() {
  g_splash.armed = true;
  g_splash.remaining = kBootSplashWindow;
}

// Either way out clears armed, so one arming refuses at most one command. Commands seen while the
// window is closed are not counted.
bool boot_splash_refuse(uint32_t text_address) {
  if (!g_splash.armed) return false;
  if (guest_text(text_address) == kLoadingMenu) {
    g_splash.armed = false;
    vd_log_info("BOOT SPLASH: refused \"openmenu loading\" after the boot-mode dispatch, so the boot splash never "
                "renders; the menu map load shows nothing instead.\n");
    return true;
  }
  // With a window of 16, fifteen other commands leave remaining at 1 and a loading menu as the
  // sixteenth is still refused; a sixteenth other command brings it to 0 and closes the window.
  if (--g_splash.remaining == 0) {
    g_splash.armed = false;
    vd_log_info("BOOT SPLASH: no \"openmenu loading\" arrived within %u command(s) of the boot-mode dispatch; refusal "
                "window expired and later loading screens are untouched.\n",
                kBootSplashWindow);
  }
  return false;
}

void port_settings_command(X86pCpu* cpu) {
  vd::ui::settings_overlay_show();
  // Pops the return address alone, unlike answer_consumed, which also pops an argument.
  cpu->esp += 4;
}

void boot_map_source_set_for_tests(const char* (*source)()) { g_boot_map_source = source; }

// The test's boot_map source and the guest callbacks already made are not reset here.
void boot_modes_reset_for_tests() {
  g_boot = Runtime{};
  g_splash = Splash{};
  g_command = Command{};
  g_presence_said = false;
  g_commands_registered = false;
}

// The game's routine runs in full on every call; the registration comes after it, on the first
// call only. A missing exe or registry ends the process.
void override_005f4900(X86pCpu* cpu) {
  x86_guest_body(cpu, kModule, 0x5F4900);
  if (g_commands_registered) return;
  const uint32_t base = find_exe();
  const char* names[2] = {"port_settings", "port_lan_join"};
  if (!base)
    for (const char* n : names) {
      vd_log_error("options menu: cannot register `%s`: %s\n", n, "Vordo.exe is not mapped");
      abort();
    }
  const uint32_t registry = vd::guest::GuestCall::cdecl_call(cpu, base + kCommandRegistry, 0, nullptr);
  if (!registry) {
    vd_log_error("options menu: cannot register `%s`: %s\n", names[0], "the retail command registry is absent");
    abort();
  }
  register_command(cpu, registry, "port_settings", port_settings_command, "options_menu", "port_settings");
  register_command(cpu, registry, "port_lan_join", lan_join_command, "lan_session", "port_lan_join");
  // Set after both commands are in. A failure in between ends the process, so a half-done
  // registration cannot be met on a later call.
  g_commands_registered = true;
  vd_log_info("options menu: registered the console commands `port_settings` and `port_lan_join`\n");
}

// Returns how many of the three registrations succeeded, since each comparison adds 0 or 1;
// vd_options_menu_register_override instead passes on the raw result of its one registration.
int vd_startup_register_overrides() {
  int ok = x86_register_override(kModule, 0x617480, vd_override_00617480) >= 0;
  ok += x86_register_override(kModule, 0x55BEB0, vd_override_0055beb0) >= 0;
  ok += x86_register_override(kModule, 0x402BA0, vd_override_00402ba0) >= 0;
  return ok;
}

int vd_options_menu_register_override() { return x86_register_override(kModule, 0x5F4900, override_005f4900); }

}  // namespace vd::native

using namespace vd::native;

void vd_override_00617480(X86pCpu* cpu) {
  if (!g_presence_said) {
    g_presence_said = true;
    vd_log_info("override: Vordo.exe 0x00617480, the DirectX 9.0c presence check, is REPLACED.\n  It was not passed "
                "-- it was retired. This port renders natively and does not load Microsoft's D3D,\n  so the question "
                "the check asks no longer decides anything. Declared in src/game/boot_modes.cpp.\n");
  }
  // The answer goes in the low byte only: an EAX of 0x12345600 becomes 0x12345601. The game's body
  // does not run, so the return address is popped here.
  cpu->eax = (cpu->eax & ~0xFFu) | 1u;
  cpu->esp += 4;
}

// Looks at the setting itself and not at the stored decision, so a continue that will fall back to
// the menu skips the wait too.
void vd_override_00402ba0(X86pCpu* cpu) {
  const vd::config::BootMode mode = settings_mode();
  const bool skip = mode == vd::config::BootMode::menu || mode == vd::config::BootMode::continue_;
  if (cpu->ecx && skip) {
    float old = 0;
    // The old stamp is read for the log line alone.
    guest_memory_try_read(cpu->ecx + kSplashStampOffset, &old, 4);
    win_store32(cpu->ecx + kSplashStampOffset, kSplashStampBits, "the splash phase's start stamp");
    if (!g_splash.tick_said)
      vd_log_info("BOOT SPLASH: intro phase start stamp %.3f -> %.1f, so the phase's own wait is already past on its "
                  "first tick and the intro command dispatches the %s boot path immediately.\n",
                  double(old), -1e9, mode_name(mode));
  } else if (!g_splash.tick_said) {
    vd_log_info("BOOT SPLASH: retail splash wait left intact (boot mode %s, phase %s).\n", mode_name(mode),
                cpu->ecx ? "present" : "NULL");
  }
  g_splash.tick_said = true;
  // The body has to run after the store, since it is the body that reads the changed stamp.
  x86_guest_body(cpu, kModule, 0x402BA0);
}

// Order matters: the boot modes get the intro command first, then the splash refusal is asked,
// then the boot_map path, and whatever is left goes to the game's body. Each path either answers
// the command or runs the body, not both.
void vd_override_0055beb0(X86pCpu* cpu) {
  uint32_t t = 0;
  // At entry ESP points to the return address, so the one argument, the command's text, lies 4
  // bytes above it.
  guest_memory_try_read(cpu->esp + 4, &t, 4);
  boot_splash_trace(t);
  if (g_command.mode == -1) decide_boot_map();
  const std::string text = guest_text(t);

  // An active boot_map takes precedence over the boot mode. Phase 0 keeps commands from a running
  // initializer out of this branch.
  if (g_command.phase == 0 && g_command.mode != 1) {
    if (!g_command.exe_base) g_command.exe_base = find_exe();
    if (boot_mode_is_intro_command(text.c_str()) && boot_mode_dispatch(cpu)) {
      finish_dispatch(cpu);
      return;
    }
  }
  if (boot_splash_refuse(t)) {
    answer_consumed(cpu);
    return;
  }
  const bool map_on = t && g_command.mode == 1 && g_command.cmd && g_command.exe_base;
  if (map_on && g_command.phase == 0 && boot_mode_is_intro_command(text.c_str())) {
    // Set before the call, because the initializer requests its new-game script through this same
    // override; that nested call recognises the script by phase 1.
    g_command.phase = 1;
    vd::guest::GuestCall::cdecl_call(cpu, g_command.exe_base + kNewGameInitializer, 0, nullptr);
    // Phase 3 was left by the nested call: the map load has been issued, so the intro command that
    // started it all is consumed as well.
    if (g_command.phase == 3) {
      answer_consumed(cpu);
      return;
    }
    vd_log_warn("VD_BOOT_MAP: the retail startFirstMission function returned without requesting its new-game "
                "script. Refusing a bare map load because it would create a level with no party; continuing "
                "through the normal intro.\n");
    // Turns boot_map off for the rest of the run, then lets the game carry out the intro command
    // it was given.
    g_command.mode = 0;
    g_command.phase = 0;
    x86_guest_body(cpu, kModule, 0x55BEB0);
    return;
  }
  // A prefix match: sizeof counts the terminator, so 24 characters are compared and anything after
  // them is accepted. A shorter text does not match.
  if (map_on && g_command.phase == 1 && text.compare(0, sizeof kNewGameScript - 1, kNewGameScript) == 0) {
    g_command.phase = 2;
    // The nested call works on a copy, so the registers it changes do not reach the record from
    // which this command is answered. Phase 2 keeps the loadmap command from matching either map
    // branch if it passes through here.
    X86pCpu copy = *cpu;
    copy.ecx = kConsoleObject;
    vd::guest::GuestCall::thiscall(&copy, g_command.exe_base + kCommandExecutor, kConsoleObject, {kCommandPage});
    // Phase 3 stays set, so later intro and new-game commands go to the game's body.
    g_command.phase = 3;
    vd_log_info("VD_BOOT_MAP: startFirstMission installed the retail default party; loading the requested map now.\n");
    answer_consumed(cpu);
    return;
  }
  x86_guest_body(cpu, kModule, 0x55BEB0);
}

namespace {
// Before main runs; resolved once the game is mapped.
const int kStartupRegistered = vd::native::vd_startup_register_overrides();
// The value is not used; the constant exists so that its initializer makes the registration.
const int kOptionsRegistered = vd::native::vd_options_menu_register_override();
}  // namespace
