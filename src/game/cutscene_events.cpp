// The cutscene event player, its insertion watch and the ownership window.
#include "game/cutscene_events.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/guest_calls.h"
#include "guest/modules.h"
#include "guest/win_entry.h"

namespace vd::native {

namespace {

using vd::guest::GuestCall;

// Runs the guest's timed cutscene events natively and records which scheduled events a window
// owns. Each operation first validates the guest's heap, counts and bitmaps into a snapshot and
// gives up if they disagree. The insertion override compares snapshots from before and after the
// guest body to find the new event, and the watched predicate decides its ownership. The step
// functions can then run owned events ahead of the normal update. Windows are tied to the last
// captured player, and the state is shared through file globals.
constexpr const char* kModule = "Vordo.exe";

bool read32(uint32_t address, uint32_t* v) { return guest_memory_try_read(address, v, 4) == 1; }
uint32_t exe(uint32_t linked) {
  const uint32_t base = x86_module_base(kModule);
  return base ? base + (linked - 0x400000) : 0;
}
// Event e lives in word e / 32 at bit e % 32, so event 37 is bit 5 of word 1.
bool has(const uint32_t* bits, uint32_t e) { return bits[e / 32] >> (e % 32) & 1; }
void put(uint32_t* bits, uint32_t e, bool on) {
  if (on)
    bits[e / 32] |= 1u << (e % 32);
  else
    bits[e / 32] &= ~(1u << (e % 32));
}

// An executing event has left the heap but is still marked in the guest's bitmaps, so validation
// needs its slot to make the two agree.
uint32_t g_causal_depth = 0;
uint32_t g_causal_inflight_slot = kEventNone;
uint32_t g_captured_owner = 0;
CutsceneEventOwnershipWindow* g_watched_window = nullptr;
CutscenePredicate g_watched_owner = nullptr;
void* g_watched_opaque = nullptr;
uint32_t g_owned_execution_depth = 0;
std::atomic<uint32_t> g_insertion_faults{0};

uint32_t current_inflight() { return g_causal_depth ? g_causal_inflight_slot : kEventNone; }

std::optional<ValidatedEvents> validate_now(uint32_t player) {
  return validate_events_with_inflight(player, current_inflight());
}

void open_window(CutsceneEventOwnershipWindow* window, const ValidatedEvents& events) {
  *window = CutsceneEventOwnershipWindow{};
  window->player = events.player;
  // Whatever is already scheduled when the window opens counts as unowned; only later insertions
  // can become owned.
  memcpy(window->unowned, events.scheduled, sizeof window->unowned);
  window->active = true;
}

// Closes the watched window, because its bitmaps can no longer be matched to the heap. Later calls
// on it then return -1.
void insertion_fault() {
  g_insertion_faults.fetch_add(1);
  if (g_watched_window) g_watched_window->active = false;
}

// The earliest entry whose event the window owns (the first in heap order among equal times).
int earliest_owned(const CutsceneEventOwnershipWindow& window, const ValidatedEvents& events) {
  int best = -1;
  // The heap only orders parents before children, so an owned event can sit anywhere and the whole
  // array is scanned.
  for (uint32_t i = 0; i < events.count; ++i) {
    if (!has(window.owned, events.entries[i].id)) continue;
    if (best < 0 || events.entries[i].time < events.entries[best].time) best = int(i);
  }
  return best;
}

}  // namespace

std::optional<ValidatedEvents> validate_events_with_inflight(uint32_t player, uint32_t inflight) {
  // Besides null, rejects addresses so high that adding an offset up to 0x9F70 would wrap past 32
  // bits.
  if (player == 0 || player > 0xFFFFFFFFu - 0x9F70) return std::nullopt;
  ValidatedEvents v;
  v.player = player;
  if (!read32(player + kEventCount, &v.count) || v.count > kEventSlots) return std::nullopt;
  uint32_t seen[kEventBitmapWords] = {};
  for (uint32_t i = 0; i < v.count; ++i) {
    uint32_t bits = 0, e = 0;
    // Each heap entry is 8 bytes: the float's bits, then the event id.
    if (!read32(player + kEventEntries + 8 * i, &bits) || !read32(player + kEventEntries + 8 * i + 4, &e))
      return std::nullopt;
    float time;
    memcpy(&time, &bits, 4);
    // NaN must be refused explicitly, since it compares false with everything and would pass the
    // order check below.
    if (e >= kEventSlots || has(seen, e) || std::isnan(time)) return std::nullopt;
    // Min-heap rule: a child may not be earlier than its parent, so entry 5 is compared with entry
    // 2.
    if (i > 0 && time < v.entries[(i - 1) / 2].time) return std::nullopt;
    if (!guest_memory_is_readable(player + kEventRecordSize * e, kEventRecordSize)) return std::nullopt;
    put(seen, e, true);
    v.entries.push_back({time, e});
  }
  uint32_t count_inflight = 0;
  const bool executing = inflight < kEventSlots;
  // The guest's count includes the running event: three queued and one executing must read 4. An
  // inflight value of kEventSlots or more means none is executing.
  if (!read32(player + kEventInflight, &count_inflight) || count_inflight != v.count + (executing ? 1 : 0))
    return std::nullopt;
  if (executing) {
    if (has(seen, inflight)) return std::nullopt;
    put(seen, inflight, true);
  }
  uint32_t total = 0;
  for (uint32_t w = 0; w < kEventBitmapWords; ++w) {
    uint32_t a = 0, b = 0;
    if (!read32(player + kEventBitmap + 4 * w, &a) || !read32(player + kEventMirror + 4 * w, &b)) return std::nullopt;
    // Both guest bitmaps must equal the set rebuilt from the heap plus the executing event; a
    // stray or missing bit fails the whole snapshot.
    if (a != seen[w] || b != seen[w]) return std::nullopt;
    total += uint32_t(std::popcount(seen[w]));
  }
  if (total != count_inflight) return std::nullopt;
  memcpy(v.scheduled, seen, sizeof seen);
  return v;
}

void execute_entry(X86pCpu* cpu, const ValidatedEvents& events, uint32_t i) {
  if (i >= events.count) return;
  const uint32_t e = events.entries[i].id;
  std::vector<TimedEntry> after = events.entries;
  timed_heap_remove(after, i);
  // The entry leaves the guest heap before its event runs, so insertions made by the event work on
  // a heap without it.
  timed_heap_store(events.player + kEventEntries, events.player + kEventCount, events.entries, after,
                   "the cutscene event heap");
  const uint32_t saved_slot = g_causal_inflight_slot;
  ++g_causal_depth;
  g_causal_inflight_slot = e;
  // Ownership is sampled before the call, because the event may change or close the window; the
  // same answer then balances the depth afterwards.
  const bool owned = g_watched_window && g_watched_window->active && g_watched_window->player == events.player &&
                     has(g_watched_window->owned, e);
  if (owned) ++g_owned_execution_depth;
  GuestCall::thiscall(cpu, exe(kRunEvent), events.player + kEventRecordSize * e, {});
  if (owned) --g_owned_execution_depth;
  --g_causal_depth;
  // Restores the outer event's slot, which matters when one event's execution runs inside
  // another's.
  g_causal_inflight_slot = saved_slot;
  GuestCall::thiscall(cpu, exe(kEventDone), events.player, {e});
}

uint32_t cutscene_event_player_captured_owner() { return g_captured_owner; }

int cutscene_event_player_window_begin(CutsceneEventOwnershipWindow* window) {
  if (!window) return -1;
  // Returns 0 when no player has been captured yet, which callers can tell from -1 for a null
  // window or failed validation.
  if (g_captured_owner == 0) return 0;
  std::optional<ValidatedEvents> events = validate_now(g_captured_owner);
  if (!events) return -1;
  open_window(window, *events);
  return 1;
}

int cutscene_event_player_window_claim_new(CutsceneEventOwnershipWindow* window) {
  if (!window || !window->active || window->player != g_captured_owner) return -1;
  std::optional<ValidatedEvents> events = validate_now(window->player);
  if (!events) return -1;
  int newly = 0;
  for (uint32_t w = 0; w < kEventBitmapWords; ++w) {
    const uint32_t scheduled = events->scheduled[w];
    // Drops events that are no longer scheduled, then counts owned ones not yet claimed. With
    // scheduled 1110, owned 0111 and claimed 0010, owned becomes 0110, one is new, claimed becomes
    // 0110 and unowned 1000.
    const uint32_t owned = window->owned[w] & scheduled;
    newly += std::popcount(owned & ~(window->claimed[w] & scheduled));
    window->owned[w] = owned;
    window->claimed[w] = (window->claimed[w] & scheduled) | owned;
    window->unowned[w] = scheduled ^ owned;
  }
  return newly;
}

// An active window keeps its ownership if its player still validates; otherwise it is opened on
// the captured player. With no player yet it stays inactive until the first insertion opens it.
// The window pointer is kept, so it must stay alive until it is unwatched.
int cutscene_event_player_watch_insertions(CutsceneEventOwnershipWindow* window, CutscenePredicate predicate,
                                           void* opaque) {
  if (!window) return -1;
  if (window->active) {
    if (window->player != g_captured_owner || !validate_now(window->player)) return -1;
  } else if (g_captured_owner) {
    if (cutscene_event_player_window_begin(window) != 1) return -1;
  } else {
    *window = CutsceneEventOwnershipWindow{};
  }
  g_watched_window = window;
  g_watched_owner = predicate;
  g_watched_opaque = opaque;
  return 1;
}

void cutscene_event_player_unwatch_insertions(CutsceneEventOwnershipWindow* window) {
  // Only the window being watched can end the watch, so a stale unwatch doesn't disturb a newer
  // one.
  if (window != g_watched_window) return;
  g_watched_window = nullptr;
  g_watched_owner = nullptr;
  g_watched_opaque = nullptr;
}

uint32_t cutscene_event_player_insertion_faults() { return g_insertion_faults.load(); }
bool cutscene_event_player_executing_owned() { return g_owned_execution_depth > 0; }

int cutscene_event_player_next_owned(CutsceneEventOwnershipWindow* window, uint32_t* out_event) {
  if (!window || !out_event || !window->active || window->player != g_captured_owner) return -1;
  std::optional<ValidatedEvents> events = validate_now(window->player);
  if (!events) return -1;
  const int best = earliest_owned(*window, *events);
  if (best < 0) return 0;
  *out_event = events->entries[best].id;
  return 1;
}

// Returns -1 if refused, 0 if the event is no longer in the heap, 1 if it ran and the window was
// refreshed, and 2 if it ran but the refresh failed, which closes the window.
int cutscene_event_player_step_owned_slot(X86pCpu* cpu, CutsceneEventOwnershipWindow* window, uint32_t event) {
  if (!cpu || !window || event >= kEventSlots || !window->active || !has(window->owned, event) ||
      window->player != g_captured_owner)
    return -1;
  std::optional<ValidatedEvents> events = validate_now(window->player);
  if (!events) return -1;
  for (uint32_t i = 0; i < events->count; ++i) {
    if (events->entries[i].id != event) continue;
    execute_entry(cpu, *events, i);
    if (cutscene_event_player_window_claim_new(window) >= 0) return 1;
    window->active = false;
    return 2;
  }
  return 0;
}

int cutscene_event_player_step_owned(X86pCpu* cpu, CutsceneEventOwnershipWindow* window) {
  uint32_t event = 0;
  const int found = cutscene_event_player_next_owned(window, &event);
  if (found <= 0) return found;
  return cutscene_event_player_step_owned_slot(cpu, window, event);
}

void override_004b2d70(X86pCpu* cpu) {
  const uint32_t player = cpu->ecx;
  uint32_t limit_bits = 0;
  if (read32(cpu->esp + 4, &limit_bits)) {
    float limit;
    memcpy(&limit, &limit_bits, 4);
    if (validate_now(player)) g_captured_owner = player;
    for (;;) {
      // Validated afresh on each pass, because the event just run may have changed the heap.
      std::optional<ValidatedEvents> events = validate_now(player);
      // The comparison is strict: with a limit of 2.0 an event at 1.5 runs and one at 2.0 waits. A
      // NaN limit runs nothing.
      if (!events || events->count == 0 || !(limit > events->entries[0].time)) break;
      execute_entry(cpu, *events, 0);
    }
  }
  // Drops the return address and the one float argument, even when the limit could not be read.
  cpu->esp += 8;
}

void override_004b2b40(X86pCpu* cpu) {
  const uint32_t player = cpu->ecx;
  std::optional<ValidatedEvents> before = validate_now(player);
  if (!before) {
    insertion_fault();
    // The guest body is skipped here, so its return address and two arguments are dropped by hand.
    cpu->esp += 12;
    return;
  }
  g_captured_owner = player;
  CutsceneEventOwnershipWindow* window = g_watched_window;
  bool owned = false;
  if (window && g_watched_owner) {
    bool ask = true;
    if (!window->active) {
      // Opened from the snapshot taken before the insertion, so the events already there are
      // unowned and only the new one is up for a claim.
      open_window(window, *before);
    } else if (window->player != player) {
      insertion_fault();
      ask = false;
    }
    // Asked before the guest body runs; the answer is recorded only once the insertion has been
    // verified.
    if (ask) owned = g_watched_owner(g_watched_opaque, kavelt_current_context()) != 0;
  }

  x86_guest_body(cpu, kModule, kEventInsert);

  std::optional<ValidatedEvents> after = validate_now(player);
  bool accepted = after && after->count == before->count + 1;
  int entered = -1;
  if (accepted) {
    for (const TimedEntry& b : before->entries) {
      bool present = false;
      for (const TimedEntry& a : after->entries)
        if (a.id == b.id && memcmp(&a.time, &b.time, 4) == 0) present = true;
      if (!present) accepted = false;
    }
    for (uint32_t w = 0; w < kEventBitmapWords && accepted; ++w) {
      if (before->scheduled[w] & ~after->scheduled[w]) accepted = false;
      const uint32_t added = after->scheduled[w] & ~before->scheduled[w];
      if (added == 0) continue;
      // Exactly one bit may be new across all words. If bit 3 of word 1 was added, the event is
      // 35; a second new bit anywhere rejects the insertion.
      if (entered >= 0 || std::popcount(added) != 1) accepted = false;
      entered = int(32 * w + uint32_t(std::countr_zero(added)));
    }
    if (entered < 0 || uint32_t(entered) >= kEventSlots) accepted = false;
  }
  if (!accepted) {
    insertion_fault();
    return;
  }
  // Read again because the watch may have changed while the guest body ran.
  window = g_watched_window;
  if (window && window->active && window->player == player) {
    put(window->owned, uint32_t(entered), owned);
    put(window->unowned, uint32_t(entered), !owned);
  }
}

}  // namespace vd::native

// Registered before main runs; resolved once the game is mapped.
static const int kEventInsertRegistered =
    x86_register_override("Vordo.exe", vd::native::kEventInsert, vd::native::override_004b2b40);
static const int kEventPlayerRegistered =
    x86_register_override("Vordo.exe", vd::native::kEventPlayerUpdate, vd::native::override_004b2d70);
