// The conversation manager port.
#include "game/conversation.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/boundary.h"
#include "guest/guest_calls.h"
#include "guest/modules.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace vd::native {

namespace {

using vd::guest::GuestCall;

// Answers the game's conversation routines natively: launching scripts, picking the next line,
// applying a chosen response, two flag tests and the update. The state lives in the guest's
// conversation object, reached by the offsets below, so game code and these overrides work on the
// same fields. No override runs the game's body; each pops its own return address and stack
// arguments, and steps that are not ported are called at their guest addresses. The host keeps
// counters and a table of callers, which conversation_report prints.
constexpr uint32_t kPlayerGlobal = 0x717AAC, kCreatePlayer = 0x458380, kNoVoice = 0x69D05C;
constexpr uint32_t kScriptManager = 0x4A1670, kTargetTest = 0x4654D0;
constexpr uint32_t kLaunchScript = 0x455600, kResponseScripts = 0x45A100, kInvertSet = 0x4559E0,
                   kLineStart = 0x458700, kLineLookup = 0x4573F0, kApplyResponse = 0x45CDE0,
                   kAfterChoice = 0x458410, kEndConversation = 0x4585F0, kPanelReset = 0x5EF1A0,
                   kBeginInput = 0x619BD0, kNameLookup = 0x456440, kSoundManager = 0x592480, kNoLine = 0x4556B0,
                   kSpeaker = 0x455A80, kSpeakerText = 0x4572D0, kSpeakerShow = 0x41D8E0, kInputObject = 0x5D8920,
                   kTimer = 0x46DCE0, kUi = 0x551ED0, kPromptPlayer = 0x4583F0, kLayoutPoint = 0x67F9C4,
                   kColour = 0x67F9AC, kPack = 0x40BE00, kDrawText = 0x5EF270, kPromptText = 0x68603C;

// Byte offsets into the conversation object. The flag byte holds speaking in bit 0, visible in bit
// 1, ending in bit 3 and enabled in bit 4; selected, shown and repeat are signed 16-bit values.
constexpr uint32_t kFlags = 0x21B24, kSelected = 0x21B26, kShown = 0x21B28, kRepeat = 0x21B2A, kOwner = 0x21B30,
                   kTarget = 0x21B34, kPanels = 0x21B38, kDebounce = 0x21B5C, kVoice = 0x21B80,
                   kPendingResponse = 0x239A0, kVoiceFlags = 0x239A4, kLayout = 0x239B0, kLayoutFloat = 0x239BC,
                   kEligible = 0x239C0;

constexpr int kAskers = 8;
constexpr uint32_t kPrintedChanges = 64;

// One call site of the visible predicate, keyed by return address. last_poll is the global poll
// number at its latest call, which lets the report tell who stopped asking.
struct Asker {
  uint32_t address = 0, count = 0, last_poll = 0;
};

ConversationCounters g_conv;
std::string g_last_launched;
uint32_t g_last_flags = 0;
bool g_have_flags = false;
bool g_null_reported = false;
Asker g_askers[kAskers];
int g_asker_count = 0;
uint32_t g_askers_lost = 0;

// Turns a linked address into the loaded one: 0x458380 is passed on as image offset 0x58380.
uint32_t E(uint32_t linked) { return GuestCall::exe_address(linked - 0x400000); }
uint32_t word(uint32_t a) {
  uint32_t v = 0;
  // An unreadable address reads as 0, so a chain of reads through a null pointer ends in 0 instead
  // of faulting.
  return guest_memory_try_read(a, &v, 4) == 1 ? v : 0;
}
uint8_t byte(uint32_t a) {
  uint8_t v = 0;
  return guest_memory_try_read(a, &v, 1) == 1 ? v : 0;
}
int16_t half(uint32_t a) {
  int16_t v = 0;
  return guest_memory_try_read(a, &v, 2) == 1 ? v : 0;
}
float real(uint32_t a) {
  float f = 0;
  guest_memory_try_read(a, &f, 4);
  return f;
}
uint32_t bits(float f) {
  uint32_t v;
  memcpy(&v, &f, 4);
  return v;
}
uint32_t call(const X86pCpu* cpu, uint32_t linked, uint32_t self, std::initializer_list<uint32_t> args) {
  return GuestCall::thiscall(cpu, E(linked), self, args);
}
uint32_t cdecl(const X86pCpu* cpu, uint32_t linked, std::initializer_list<uint32_t> args = {}) {
  return GuestCall::cdecl_call(cpu, E(linked), uint32_t(args.size()), args.begin());
}
// A virtual method of an object by its vtable offset; 0 without the call when either is 0.
uint32_t vcall(const X86pCpu* cpu, uint32_t object, uint32_t offset, std::initializer_list<uint32_t> args) {
  const uint32_t vtable = object ? word(object) : 0, method = vtable ? word(vtable + offset) : 0;
  return method ? GuestCall::thiscall(cpu, method, object, args) : 0;
}
// The game returns a bool in al; the upper 24 bits of eax are kept as they were.
void set_low_byte(X86pCpu* cpu, uint32_t v) { cpu->eax = (cpu->eax & 0xFFFFFF00u) | (v & 0xFF); }

// 0 and "" are both empty; 0 is reported once per run.
bool empty_name(uint32_t name, const char* field) {
  if (name == 0) {
    if (!g_null_reported) {
      g_null_reported = true;
      tarsel_log_warn("vd",
                      "conversation: a record's %s pointer is NULL, not the empty string -- the parser never filled "
                      "this field. Treated as empty. Reported once.\n",
                      field);
    }
    return true;
  }
  return byte(name) == 0;
}

std::string guest_string(uint32_t a, size_t limit) {
  std::string s;
  for (size_t i = 0; i < limit; ++i) {
    // An unreadable byte reads as 0 and so ends the string like a terminator.
    const uint8_t c = byte(a + uint32_t(i));
    if (!c) break;
    s.push_back(char(c));
  }
  return s;
}

uint32_t launch_script(const X86pCpu* cpu, uint32_t q, uint32_t name, uint32_t flag) {
  ++g_conv.launches;
  // An empty name is only counted; the launch still goes to the script manager.
  if (empty_name(name, "script name")) ++g_conv.launch_empty;
  const uint32_t owner = word(q + kOwner);
  // The owner and the target are handed to the script manager before the launch in slot 60, and
  // slots 28 and 32 are called afterwards whether or not it succeeded.
  vcall(cpu, cdecl(cpu, kScriptManager), 20, {owner ? word(owner + 28) : 0});
  uint32_t target = 0;
  if (const uint32_t t = word(q + kTarget)) {
    // A stored target is passed on only if the game's test accepts it; otherwise the script gets
    // 0.
    if (call(cpu, kTargetTest, q + kTarget, {}) & 0xFF) target = t;
  }
  vcall(cpu, cdecl(cpu, kScriptManager), 24, {target});
  const uint32_t launched = vcall(cpu, cdecl(cpu, kScriptManager), 60, {name, flag}) & 0xFF;
  if (launched) {
    ++g_conv.launched;
    g_last_launched = guest_string(name, 127);
  }
  vcall(cpu, cdecl(cpu, kScriptManager), 28, {});
  vcall(cpu, cdecl(cpu, kScriptManager), 32, {});
  return launched;
}

void stop_voice(const X86pCpu* cpu, uint32_t q) {
  // The "no voice" value is read from the game's data rather than assumed, and a handle equal to
  // it means there is nothing to stop.
  const uint32_t none = word(E(kNoVoice)), voice = word(q + kVoice);
  if (voice == none) return;
  vcall(cpu, cdecl(cpu, kSoundManager), 116, {voice});
  win_store8(q + kVoiceFlags, uint8_t(byte(q + kVoiceFlags) & ~1u), "the conversation's voice flags");
  win_store32(q + kVoice, none, "the conversation's voice handle");
}

}  // namespace

uint32_t conv_singleton(const X86pCpu* cpu) {
  const uint32_t global = E(kPlayerGlobal);
  // The object is created on first use. The global is read again afterwards, so the result can
  // still be 0 if the creation left it empty.
  if (const uint32_t q = word(global)) return q;
  cdecl(cpu, kCreatePlayer);
  return word(global);
}

ConversationCounters conversation_counters() { return g_conv; }

}  // namespace vd::native

using namespace vd::native;

void vd_override_00455600(X86pCpu* cpu) {
  const uint32_t launched = launch_script(cpu, cpu->ecx, win_arg(cpu, 1), win_arg(cpu, 2));
  set_low_byte(cpu, launched);
  // Return address plus two stack arguments: 4 + 8 bytes.
  cpu->esp += 12;
}

void vd_override_0045a100(X86pCpu* cpu) {
  const uint32_t record = cpu->ecx;
  ++g_conv.response_records;
  const struct {
    uint32_t offset;
    const char* field;
  } fields[] = {{0x24, "scriptCommand"}, {0x14, "scriptFile"}};
  // scriptCommand runs before scriptFile, and an empty field is skipped without a launch.
  for (const auto& f : fields) {
    const uint32_t name = word(record + f.offset);
    if (!empty_name(name, f.field)) call(cpu, kLaunchScript, conv_singleton(cpu), {name, 1});
  }
  cpu->esp += 4;
}

void vd_override_004559e0(X86pCpu* cpu) {
  const uint32_t set = cpu->ecx;
  // Flips the six child bits and clears the rest: 0 becomes 0x3F, and 0x05 becomes 0x3A.
  win_store32(set, ~word(set) & 0x3F, "a conversation record's child set");
  cpu->esp += 4;
}

void vd_override_0045b6d0(X86pCpu* cpu) {
  const uint32_t record = cpu->ecx;
  ++g_conv.next_line;
  cpu->esp += 4;
  // The count is signed, so a negative one is treated as childless too.
  const int32_t children = int32_t(word(record + 0xAC));
  if (children <= 0) {
    ++g_conv.childless;
    cpu->eax = 0;
    return;
  }
  const uint32_t q = conv_singleton(cpu);
  // Cleared and then inverted, the set starts as 0x3F with all six children eligible. It is done
  // before the condition script runs, so the script works on a fresh set.
  win_store32(q + kEligible, 0, "a conversation record's child set");
  call(cpu, kInvertSet, q + kEligible, {});
  const uint32_t condition = word(record + 0x2C);
  if (!empty_name(condition, "conditionScript")) call(cpu, kLaunchScript, q, {condition, 1});
  // Read only after the condition script, which may have changed the set.
  const uint32_t eligible = word(q + kEligible);
  // The first eligible child in order wins. With the set at 0x3A and three children, bit 0 is
  // clear and bit 1 is set, so the result is the pointer at record + 0x90. The limit of 6 matches
  // the width of the set.
  for (int32_t i = 0; i < children && i < 6; ++i) {
    if (!(eligible >> i & 1)) continue;
    // The record's response scripts run only once a child is found, not on the childless or
    // no-eligible paths.
    call(cpu, kResponseScripts, record, {});
    ++g_conv.lines_found;
    cpu->eax = word(record + 0x8C + 4 * uint32_t(i));
    return;
  }
  ++g_conv.no_eligible;
  cpu->eax = 0;
}

void vd_override_0045d5d0(X86pCpu* cpu) {
  const uint32_t q = cpu->ecx, k = win_arg(cpu, 1);
  ++g_conv.choose;
  const int32_t count = int32_t(word(q + 0x4E0));
  uint32_t value = 0;
  bool found = false;
  // The index is unsigned, so a negative one from the game becomes huge and fails this test.
  if (count > 0 && k < uint32_t(count)) {
    for (uint32_t i = 0, seen = 0; i < 8 && !found; ++i) {
      const uint32_t v = word(q + 0x4C0 + 4 * i);
      // The eight slots may have gaps marked 0xFFFFFFFF, which the index does not count: with
      // slots -1, 7, -1, 9 and k = 1 the value is 9.
      if (v == 0xFFFFFFFFu) continue;
      if (seen++ == k) {
        value = v;
        found = true;
      }
    }
  }
  if (!found) {
    ++g_conv.past_count;
  } else if (call(cpu, kLineStart, q, {value}) & 0xFF) {
    ++g_conv.refused;
  } else {
    if (const uint32_t line = call(cpu, kLineLookup, q, {word(q + 0x4BC)})) {
      const int32_t next = int32_t(half(q + kSelected)) + 1;
      // Stores the following option on the line, wrapping at the end: selected 2 of 3 shown gives
      // 3, which is not below 3, so 0 is stored.
      win_store32(line + 132, next >= half(q + kShown) ? 0 : uint32_t(next), "a conversation line's selection");
    }
    ++g_conv.applied;
    call(cpu, kApplyResponse, q, {value});
  }
  // Called on all three outcomes: past the count, refused and applied.
  call(cpu, kAfterChoice, q, {});
  cpu->esp += 8;
}

void vd_override_00458010(X86pCpu* cpu) {
  const uint32_t q = cpu->ecx;
  const uint32_t poll = ++g_conv.polls;
  const uint8_t flags = byte(q + kFlags);
  if (!g_have_flags || flags != g_last_flags) {
    // Changes past the first 64 are counted but not printed, which keeps a flickering flag from
    // flooding the log.
    if (++g_conv.flag_changes <= kPrintedChanges)
      tarsel_log_info("vd",
                      "conversation: flags 0x%02x -> 0x%02x  [speaking=%d visible=%d ending=%d enabled=%d]  (poll "
                      "%lu)\n",
                      g_have_flags ? g_last_flags : 0u, flags, flags & 1, flags >> 1 & 1, flags >> 3 & 1,
                      flags >> 4 & 1, (unsigned long)poll);
    else
      ++g_conv.changes_unprinted;
    g_last_flags = flags;
    g_have_flags = true;
  }
  // At entry the top of the stack is the return address, which identifies the call site.
  const uint32_t caller = word(cpu->esp);
  int at = -1;
  for (int i = 0; i < g_asker_count; ++i)
    if (g_askers[i].address == caller) at = i;
  // A new caller takes the next free entry; once all eight are used, further callers are only
  // added up in g_askers_lost.
  if (at < 0 && g_asker_count < kAskers) {
    at = g_asker_count++;
    g_askers[at].address = caller;
  }
  if (at < 0) {
    ++g_askers_lost;
  } else {
    ++g_askers[at].count;
    g_askers[at].last_poll = poll;
  }
  set_low_byte(cpu, flags >> 1 & 1);
  cpu->esp += 4;
}

void vd_override_00458020(X86pCpu* cpu) {
  set_low_byte(cpu, byte(cpu->ecx + kFlags) >> 2 & 1);
  cpu->esp += 4;
}

void vd_override_0045d1a0(X86pCpu* cpu) {
  // esp is saved at entry so that every exit can set it to entry + 8, the return address and one
  // argument.
  const uint32_t q = cpu->ecx, entry = cpu->esp;
  ++g_conv.updates;
  auto done = [&] { cpu->esp = entry + 8; };
  if (!(byte(q + kFlags) & 0x10)) {
    ++g_conv.disabled;
    return done();
  }
  // Both panels are reset before the visibility test, so a conversation that has just been hidden
  // leaves no old panel content behind.
  for (uint32_t panel : {word(q + kPanels), word(q + kPanels + 4)}) {
    if (!panel) continue;
    win_store32(panel + 0x400, 0, "a conversation panel");
    win_store32(panel + 0x404, 0, "a conversation panel");
    call(cpu, kPanelReset, panel + 0x43C, {});
  }
  if (!(vcall(cpu, q, 32, {}) & 0xFF)) {
    ++g_conv.not_visible;
    return done();
  }
  // The guest calls below work on a copy of the registers whose esp is 32 bytes lower. That leaves
  // w to w + 31 as scratch memory on the guest stack: calls push below it, and the caller's
  // registers stay unchanged.
  X86pCpu c = *cpu;
  c.esp = entry - 32;
  const uint32_t w = c.esp;
  cdecl(&c, kBeginInput, {1});
  uint32_t finish = 0;
  // The three reasons to finish are tested in order: a failed lookup (0x3FFFFFFF), a pending
  // response, then the ending flag. The first match decides which routine closes this update.
  if (call(&c, kNameLookup, q + 4, {word(q + 0x4B0), word(q + 8)}) == 0x3FFFFFFF) {
    ++g_conv.ended;
    finish = kEndConversation;
  } else if (const uint32_t pending = word(q + kPendingResponse)) {
    const uint32_t sound = cdecl(&c, kSoundManager), voice = word(q + kVoice);
    // The voice goes to slot 116 only if slot 96 answers true for it; the handle is then reset in
    // either case, so the old line's voice is forgotten before the response is applied.
    if (vcall(&c, sound, 96, {voice}) & 0xFF) vcall(&c, sound, 116, {voice});
    win_store32(q + kVoice, word(E(kNoVoice)), "the conversation's voice handle");
    ++g_conv.response_applied;
    call(&c, kApplyResponse, q, {pending});
    finish = kAfterChoice;
  } else if (byte(q + kFlags) & 0x08) {
    ++g_conv.ended;
    finish = kEndConversation;
  }
  if (finish) {
    call(&c, finish, q, {});
    return done();
  }

  win_store32(q + kLayoutFloat, 0, "the conversation's layout");
  // The option count starts from zero on every update that gets this far, before the current line
  // is looked up and called.
  win_store32(q + 0x4E0, 0, "the conversation's option count");
  const uint32_t line = call(&c, kLineLookup, q, {word(q + 0x4BC)});
  if (!line) {
    ++g_conv.no_line;
    call(&c, kNoLine, q, {0});
    return done();
  }
  long double unused = 0;
  // The line's first virtual method is called for its effect; the float it returns is dropped.
  if (const uint32_t first = word(word(line))) GuestCall::call_float(&unused, &c, first, line, 0xFFFFFFFFu);
  if (call(&c, kSpeaker, q, {})) {
    call(&c, kSpeakerText, q + 4, {w, word(q + 0x4B0)});
    // The call above left an index at w and a base pointer at w + 4. An index of 3 selects the
    // pointer at base + 12 + 808.
    const uint32_t object = word(word(w + 4) + 4 * word(w) + 808);
    if (object && byte(object + 265)) call(&c, kSpeakerShow, call(&c, kSpeaker, q, {}), {});
  }

  // The accept gate.
  uint32_t input = cdecl(&c, kInputObject);
  ++g_conv.accept_evaluations;
  if (vcall(&c, input, 312, {4}) & 0xFF) {
    const uint32_t timer = cdecl(&c, kTimer);
    // Without a timer the time stays 0, so a positive debounce time is never passed.
    long double t = 0;
    const uint32_t now = timer ? word(word(timer) + 352) : 0;
    if (now) GuestCall::call_float(&t, &c, now, timer);
    ++g_conv.button_down;
    // Input counts only once the timer is past the debounce time stored in the object. The voice
    // is stopped before the selected option is handed to the object's own method.
    if (t > real(q + kDebounce)) {
      ++g_conv.advanced;
      vcall(&c, input, 232, {6});
      stop_voice(&c, q);
      vcall(&c, q, 24, {uint32_t(int32_t(half(q + kSelected)))});
    } else {
      ++g_conv.debounced;
    }
  }

  // The selection.
  uint32_t ui = cdecl(&c, kUi);
  const uint32_t previous_focus = vcall(&c, ui, 96, {});
  // Slot 104 is given -1 just for the read below and then gets the earlier value back, so the two
  // calls must stay paired.
  vcall(&c, cdecl(&c, kUi), 104, {0xFFFFFFFFu});
  win_store8(w + 18, uint8_t(byte(w + 18) & ~3u), "the conversation's input scratch");
  // The scratch is cleared first, so a query that writes nothing reads back as no movement.
  win_store8(w + 16, 0, "the conversation's input scratch");
  win_store8(w + 17, 0, "the conversation's input scratch");
  input = cdecl(&c, kInputObject);
  vcall(&c, input, 504, {w + 16, 0});
  vcall(&c, cdecl(&c, kUi), 104, {previous_focus});
  const int8_t d = int8_t(byte(w + 17));
  if (d != 0) {
    const int16_t shown = half(q + kShown), before = half(q + kSelected);
    int16_t selected = before, repeat = half(q + kRepeat);
    if (d > 0) {
      // The selection wraps while the repeat value stays within 0 to 2. With 4 shown, moving on
      // from 3 gives 0 and moving back from 0 gives 3.
      selected = int16_t(selected + 1 >= shown ? 0 : selected + 1);
      repeat = int16_t(repeat + 1 > 2 ? 2 : repeat + 1);
    } else {
      repeat = int16_t(repeat - 1 < 0 ? 0 : repeat - 1);
      selected = int16_t(selected - 1 < 0 ? shown - 1 : selected - 1);
    }
    win_store16(q + kSelected, uint16_t(selected), "the conversation's selection");
    win_store16(q + kRepeat, uint16_t(repeat), "the conversation's selection");
    // Runs for any movement, even when a single option wraps onto itself; the input call after it
    // is made only if the selection really changed.
    call(&c, kAfterChoice, q, {});
    if (selected != before) vcall(&c, input, 232, {0});
  }

  // The prompt.
  if (byte(q + kFlags) & 0x02) {
    const uint32_t panel = word(cdecl(&c, kPromptPlayer) + kPanels);
    const uint32_t point = word(E(kLayoutPoint));
    // The layout routine is reached through a pointer in the game's data, hence the extra read of
    // its address.
    const uint32_t a2 = GuestCall::thiscall(&c, point, cdecl(&c, kPromptPlayer) + kLayout, {2});
    const uint32_t a0 = GuestCall::thiscall(&c, point, cdecl(&c, kPromptPlayer) + kLayout, {0});
    const uint32_t one = bits(1.0f);
    // The colour takes 16 bytes at w + 16, exactly the rest of the scratch area, whose input bytes
    // are no longer needed.
    const uint32_t colour = GuestCall::thiscall(&c, word(E(kColour)), w + 16, {one, one, one, one});
    const uint32_t packed = cdecl(&c, kPack, {colour});
    // The prompt is placed relative to the two layout values: 400 and 300 give x = 364 and y =
    // 316, with a size of 32 by 32.
    const uint32_t x = GuestCall::call_ftol(&c, (long double)real(a0) - 36.0L);
    const uint32_t y = GuestCall::call_ftol(&c, (long double)real(a2) + 16.0L);
    cdecl(&c, kDrawText, {panel + 0x43C, x, y, 32, 32, one, 10, packed, E(kPromptText)});
  }
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t view = vcall(&c, cdecl(&c, kUi), 76, {bits(0.0f)});
    vcall(&c, view, 44, {i, bits(0.0f)});
  }
  done();
}

void conversation_report() {
  const ConversationCounters& n = g_conv;
  auto ul = [](uint32_t v) { return (unsigned long)v; };
  tarsel_log_info("vd",
                  "  conversation (ported: launchScript, nextLine, chooseResponse, responseScripts, the two flag "
                  "predicates):\n");
  tarsel_log_info("vd", "        script launches: %lu asked, %lu had an empty name, %lu reached the script manager%s%s\n",
                  ul(n.launches), ul(n.launch_empty), ul(n.launched),
                  n.launched ? "; last was " : " -- none, so no conversation ever ran a script",
                  n.launched ? g_last_launched.c_str() : "");
  tarsel_log_info("vd",
                  "        nextLine: %lu call(s) -- %lu found a line, %lu found the record childless, %lu found no "
                  "ELIGIBLE child\n",
                  ul(n.next_line), ul(n.lines_found), ul(n.childless), ul(n.no_eligible));
  tarsel_log_info("vd",
                  "        chooseResponse: %lu call(s) -- %lu applied, %lu refused by the engine, %lu with the index "
                  "past the offered count\n",
                  ul(n.choose), ul(n.applied), ul(n.refused), ul(n.past_count));
  tarsel_log_info("vd", "        responseScripts: %lu record(s) walked for scriptCommand and scriptFile\n",
                  ul(n.response_records));
  tarsel_log_info("vd",
                  "        update: %lu call(s) -- %lu with the subsystem disabled, %lu not visible, %lu applied a "
                  "response, %lu ended it, %lu found no current line\n",
                  ul(n.updates), ul(n.disabled), ul(n.not_visible), ul(n.response_applied), ul(n.ended), ul(n.no_line));
  tarsel_log_info("vd",
                  "        accept gate: %lu evaluation(s), %lu with the button down, %lu of those inside the debounce, "
                  "%lu advanced the conversation\n",
                  ul(n.accept_evaluations), ul(n.button_down), ul(n.debounced), ul(n.advanced));
  tarsel_log_info("vd", "        flags: %lu poll(s) of the visible predicate, %lu change(s)%s; last value 0x%02x%s\n",
                  ul(n.polls), ul(n.flag_changes), n.changes_unprinted ? " (some past the print cap, counted here)" : "",
                  g_last_flags, n.polls ? "" : " -- the predicate was NEVER asked, so this port did not run at all");
  if (g_asker_count == 0) tarsel_log_info("vd", "        nobody asked whether the conversation is visible in this run.\n");
  for (int i = 0; i < g_asker_count; ++i) {
    const Asker& a = g_askers[i];
    std::string name;
    // This return address marks a call made by the host itself, so it has no module to look up.
    if (a.address == 0xDEADBEEF) {
      name = "a native override, through x86_guest_call (this port's own update)";
    } else {
      const char* module = nullptr;
      uint32_t linked = 0;
      // A caller that belongs to no known module keeps an empty name and is printed by its address
      // alone.
      if (x86_guest_addr_of(a.address, &module, &linked) && module) {
        char text[96];
        snprintf(text, sizeof text, "%s 0x%08x", module, linked);
        name = text;
      }
    }
    // Polls made since this caller last asked. More than a twentieth of the total is reported as
    // stopped: with 1000 polls and a last one at 940, 60 exceeds 50. Below 20 polls the limit is
    // 0, so only the latest caller escapes the mark.
    const uint32_t since = n.polls - a.last_poll;
    tarsel_log_info("vd", "        asked from 0x%08x%s%s: %lu time(s), last at poll %lu of %lu (%lu poll(s) before the end)%s\n",
                    a.address, name.empty() ? "" : " -- ", name.c_str(), ul(a.count), ul(a.last_poll), ul(n.polls),
                    ul(since), since > n.polls / 20 ? "  <- STOPPED, and the run went on without it" : "");
  }
  if (g_askers_lost) tarsel_log_info("vd", "        ... and %d poll(s) from call sites past the table.\n", int(g_askers_lost));
}

// Registered before main runs; resolved once the game is mapped.
static const int kConversationRegistered = [] {
  // Keyed by linked address; the first three are also kLaunchScript, kResponseScripts and
  // kInvertSet, which the code above calls by address.
  x86_register_override("Vordo.exe", 0x455600, vd_override_00455600);
  x86_register_override("Vordo.exe", 0x45A100, vd_override_0045a100);
  x86_register_override("Vordo.exe", 0x4559E0, vd_override_004559e0);
  x86_register_override("Vordo.exe", 0x45B6D0, vd_override_0045b6d0);
  x86_register_override("Vordo.exe", 0x45D5D0, vd_override_0045d5d0);
  x86_register_override("Vordo.exe", 0x458010, vd_override_00458010);
  x86_register_override("Vordo.exe", 0x458020, vd_override_00458020);
  x86_register_override("Vordo.exe", 0x45D1A0, vd_override_0045d1a0);
  return 1;
}();
