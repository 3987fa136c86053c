// The script trace and the spawn probe.
#include "game/script_trace.h"

#include <cstdlib>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "gpu/frame.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/modules.h"
#include "tarsel/log.h"

namespace vd::native {

namespace {

// Wraps chosen functions of Vordo.exe so that the game's own body still runs while the handler
// around it samples arguments, results and guest memory. Two static initialisers at the end
// register the handlers before main. The script and conversation handlers add to shared file-level
// counters, which script_trace_report reads out later; script_trace_live gates only their
// per-event lines, so counting goes on without it. The two spawn probes work as a pair through
// g_spawned_entity: the outer one clears it, the inner one fills it.
constexpr const char* kModule = "Vordo.exe";
constexpr int kNames = 256;
constexpr size_t kNameBytes = 96;

// launches includes the failed ones, and first_frame is sampled after the first launch's body has
// returned.
struct NameEntry {
  char name[kNameBytes];
  uint32_t launches, failures, first_frame;
};

int g_live = -1;
NameEntry g_names[kNames];
int g_nnames = 0;
// g_overflow counts launches, not names: a name that found no room adds one each time it runs, so
// the table's launches plus g_overflow make g_launches.
uint32_t g_overflow = 0, g_launches = 0, g_failures = 0, g_last_caller = 0;
char g_last[kNameBytes] = "";
uint32_t g_start_calls = 0, g_start_changes = 0, g_conv_requests = 0, g_conv_started = 0, g_conv_resets = 0,
         g_lock_calls = 0, g_spawns = 0, g_spawned_entity = 0;

// An unreadable address gives 0, so callers cannot tell it from a stored 0.
uint32_t word(uint32_t a) {
  uint32_t v = 0;
  return guest_memory_try_read(a, &v, 4) == 1 ? v : 0;
}
// Turns an address based on the linked base 0x400000 into the one in use: with the module at
// 0x500000, 0x717AAC becomes 0x817AAC. Gives 0 while the module has no base.
uint32_t exe(uint32_t linked) {
  const uint32_t base = x86_module_base(kModule);
  return base ? base + (linked - 0x400000) : 0;
}
unsigned long frame() { return (unsigned long)gpu_frames_presented(); }

// At most 95 characters; "(null)" for 0, "(empty)" for "".
void copy_name(uint32_t address, char out[kNameBytes]) {
  if (!address) {
    strcpy(out, "(null)");
    return;
  }
  size_t n = 0;
  // Goes one byte at a time, so a string that ends just before unreadable memory is still read
  // whole. The bound leaves the last byte for the terminator, and an unreadable first byte also
  // ends as "(empty)".
  for (; n < kNameBytes - 1; ++n) {
    uint8_t c = 0;
    if (guest_memory_try_read(address + uint32_t(n), &c, 1) != 1 || c == 0) break;
    out[n] = char(c);
  }
  out[n] = 0;
  if (n == 0) strcpy(out, "(empty)");
}

uint32_t conversation_player() { return word(exe(0x717AAC)); }
// 255 stands for no answer: the player pointer is 0 or the byte cannot be read.
uint8_t conversation_flags() {
  const uint32_t q = conversation_player();
  uint8_t f = 255;
  if (q && guest_memory_try_read(q + 0x21B24, &f, 1) != 1) f = 255;
  return q ? f : 255;
}

}  // namespace

// Only the first character decides: "1" or "yes" turns the lines on, while unset, empty or a
// leading 0 leaves them off.
bool script_trace_live() {
  if (g_live < 0) {
    const char* v = getenv("VD_SCRIPTS");
    g_live = v && v[0] != 0 && v[0] != '0' ? 1 : 0;
  }
  return g_live == 1;
}
void script_trace_set_live(bool live) { g_live = live ? 1 : 0; }

void seen_bitmap(uint32_t out[5]) {
  const uint32_t q = conversation_player();
  // Five words, at 0x21B48 to 0x21B58, 160 bits in all. The pointer is fetched once, so they all
  // come from the same player.
  for (uint32_t i = 0; i < 5; ++i) out[i] = q ? word(q + 0x21B48 + 4 * i) : 0;
}

void script_trace_report() {
  if (g_launches == 0) {
    // Two lines, each logged on its own so that both carry the log's prefix.
    tarsel_log_info("vd", "  scripts: NO script was launched in this run.\n");
    tarsel_log_info("vd",
                    "           The override is compiled in and registered, so this is the game not asking, not the "
                    "trace not looking.\n");
    return;
  }
  tarsel_log_info("vd",
                  "  scripts: %lu launch(es) over %d distinct name(s), %lu of which failed to launch; last was \"%s\" "
                  "from 0x%08x\n",
                  (unsigned long)g_launches, g_nnames, (unsigned long)g_failures, g_last, g_last_caller);
  for (int i = 0; i < g_nnames; ++i)
    tarsel_log_info("vd", "           %-52s %lu launch(es)%s, first at frame %lu\n", g_names[i].name,
                    (unsigned long)g_names[i].launches, g_names[i].failures ? " WITH FAILURES" : "",
                    (unsigned long)g_names[i].first_frame);
  if (g_overflow)
    tarsel_log_info("vd", "           ... and %lu launch(es) of names past the %d-name table, NOT listed above\n",
                    (unsigned long)g_overflow, kNames);
  tarsel_log_info("vd",
                  "           startConversation: %lu call(s), %lu of which changed the conversation manager's flags\n",
                  (unsigned long)g_start_calls, (unsigned long)g_start_changes);
  // Refused is derived from the other two: 5 requests with 3 started leave 2.
  tarsel_log_info("vd",
                  "           conversation start: %lu request(s), %lu started, %lu refused; the seen-line bitmap was "
                  "reset %lu time(s)\n",
                  (unsigned long)g_conv_requests, (unsigned long)g_conv_started,
                  (unsigned long)(g_conv_requests - g_conv_started), (unsigned long)g_conv_resets);
  tarsel_log_info("vd",
                  "           lockControls: %lu call(s) -- this is the CONTROL: the level locks controls at entry, so 0 "
                  "here means the command addresses are wrong, not that the game never asked\n",
                  (unsigned long)g_lock_calls);
  if (!script_trace_live()) tarsel_log_info("vd", "           set VD_SCRIPTS=1 to see each launch as it happens\n");
}

// Each address must be the one its handler passes to x86_guest_body, or the handler would run
// another function's body. The 1 returned only gives the static initialiser a value.
int vd_script_trace_register_overrides() {
  x86_register_override(kModule, 0x4A1320, vd_override_004a1320);
  x86_register_override(kModule, 0x4A5660, vd_override_004a5660);
  x86_register_override(kModule, 0x49F8C0, vd_override_0049f8c0);
  x86_register_override(kModule, 0x45C950, vd_override_0045c950);
  x86_register_override(kModule, 0x455AF0, vd_override_00455af0);
  x86_register_override(kModule, 0x48A7D0, vd_trace_0048a7d0);
  return 1;
}

int entity_spawn_probe_register() {
  x86_register_override(kModule, 0x4A4420, vd_spawn_probe_handler);
  x86_register_override(kModule, 0x4612E0, vd_spawn_probe_entity);
  return 1;
}

}  // namespace vd::native

using namespace vd::native;

void vd_override_004a1320(X86pCpu* cpu) {
  char name[kNameBytes];
  // At entry esp points at the return address and esp + 4 at the first argument. Both are read
  // before the body runs, since it may move esp and reuse the stack.
  copy_name(word(cpu->esp + 4), name);
  const uint32_t caller = word(cpu->esp);
  x86_guest_body(cpu, kModule, 0x4A1320);
  // Only the low byte of eax carries the answer, so 0x12345600 counts as a failure.
  const bool failed = (cpu->eax & 0xFF) == 0;
  ++g_launches;
  if (failed) ++g_failures;
  memcpy(g_last, name, sizeof g_last);
  g_last_caller = caller;
  int at = -1;
  // Names longer than 95 characters were cut by copy_name, so two that match up to there share an
  // entry.
  for (int i = 0; i < g_nnames && at < 0; ++i)
    if (strcmp(g_names[i].name, name) == 0) at = i;
  if (at < 0 && g_nnames < kNames) {
    at = g_nnames++;
    memcpy(g_names[at].name, name, kNameBytes);
    g_names[at].launches = g_names[at].failures = 0;
    g_names[at].first_frame = gpu_frames_presented();
  }
  if (at < 0) {
    ++g_overflow;
  } else {
    ++g_names[at].launches;
    if (failed) ++g_names[at].failures;
  }
  if (script_trace_live())
    tarsel_log_info("vd", "SCRIPT: %-6s \"%s\" at frame %lu, caller 0x%08x\n", failed ? "FAILED" : "launch", name,
                    frame(), caller);
}

void vd_override_004a5660(X86pCpu* cpu) {
  const uint8_t before = conversation_flags();
  x86_guest_body(cpu, kModule, 0x4A5660);
  const uint8_t after = conversation_flags();
  ++g_start_calls;
  // Without a player both samples are 255, which counts as no change.
  if (after != before) ++g_start_changes;
  if (script_trace_live())
    tarsel_log_info("vd", "SCRIPT: startConversation at frame %lu -- conversation flags 0x%02x -> 0x%02x%s\n", frame(),
                    before, after,
                    after == before ? "  (NO CHANGE: the command ran and the conversation did not start)" : "");
}

void vd_override_0049f8c0(X86pCpu* cpu) {
  // Counted and logged before the body, so the line comes ahead of anything logged while the body
  // runs.
  ++g_lock_calls;
  if (script_trace_live())
    tarsel_log_info("vd", "SCRIPT: lockControls at frame %lu (call #%lu)\n", frame(), (unsigned long)g_lock_calls);
  x86_guest_body(cpu, kModule, 0x49F8C0);
}

void vd_trace_0048a7d0(X86pCpu* cpu) {
  if (script_trace_live())
    tarsel_log_info("vd",
                    "SCRIPT: spawner callback 0048a7d0 caller 0x%08x, self 0x%08x, args 0x%08x/0x%08x at frame %lu\n",
                    word(cpu->esp), cpu->ecx, word(cpu->esp + 4), word(cpu->esp + 8), frame());
  x86_guest_body(cpu, kModule, 0x48A7D0);
}

void vd_override_00455af0(X86pCpu* cpu) {
  ++g_conv_resets;
  if (script_trace_live())
    tarsel_log_info("vd", "SCRIPT: conversation reset (vt+0x04) #%lu at frame %lu\n", (unsigned long)g_conv_resets,
                    frame());
  x86_guest_body(cpu, kModule, 0x455AF0);
}

void vd_override_0045c950(X86pCpu* cpu) {
  char name[kNameBytes];
  copy_name(word(cpu->esp + 4), name);
  const uint32_t q = conversation_player();
  const uint8_t flags_before = conversation_flags();
  const uint32_t line_before = q ? word(q + 0x4BC) : 0;
  uint32_t seen_before[5], seen_after[5];
  seen_bitmap(seen_before);
  x86_guest_body(cpu, kModule, 0x45C950);
  // Looked up again because the body may have changed the player pointer; the line and flags after
  // the call then belong to the current player.
  const uint32_t q_after = conversation_player();
  const uint8_t flags_after = conversation_flags();
  const uint32_t line_after = q_after ? word(q_after + 0x4BC) : 0;
  seen_bitmap(seen_after);
  const bool started = (cpu->eax & 0xFF) != 0;
  ++g_conv_requests;
  if (started) ++g_conv_started;
  if (script_trace_live()) {
    tarsel_log_info("vd",
                    "SCRIPT: conversation start \"%s\" -> %s at frame %lu (flags 0x%02x -> 0x%02x, line 0x%08x -> "
                    "0x%08x)\n",
                    name, started ? "STARTED" : "REFUSED", frame(), flags_before, flags_after, line_before, line_after);
    tarsel_log_info("vd", "        seen bitmap %08x %08x %08x %08x %08x -> %08x %08x %08x %08x %08x\n", seen_before[0],
                    seen_before[1], seen_before[2], seen_before[3], seen_before[4], seen_after[0], seen_after[1],
                    seen_after[2], seen_after[3], seen_after[4]);
  }
}

void vd_spawn_probe_handler(X86pCpu* cpu) {
  // Cleared so that an entity left over from an earlier call is not reported for this spawn; 0
  // afterwards means that no creation returned one while the body ran.
  g_spawned_entity = 0;
  x86_guest_body(cpu, kModule, 0x4A4420);
  ++g_spawns;
  tarsel_log_info("vd", "spawn: Kavelt spawn #%lu, entity 0x%08x handle %u\n", (unsigned long)g_spawns,
                  g_spawned_entity, g_spawned_entity ? word(g_spawned_entity + 28) : 0u);
}

void vd_spawn_probe_entity(X86pCpu* cpu) {
  x86_guest_body(cpu, kModule, 0x4612E0);
  // A zero result keeps the earlier entity, so with several creations in one spawn the last
  // nonzero one is reported.
  if (cpu->eax) g_spawned_entity = cpu->eax;
}

// Registered before main runs; resolved once the game is mapped.
static const int kScriptTraceRegistered = vd::native::vd_script_trace_register_overrides();
static const int kSpawnProbeRegistered = vd::native::entity_spawn_probe_register();
