// The extraction-pad revive: prices, offers, the poll and the get-up end override.
#include "game/extraction_revive.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "game/autosave.h"
#include "game/services.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/guest_calls.h"
#include "guest/guest_heap.h"
#include "guest/modules.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace vd::extraction {

namespace {

// The largest value an int32_t holds, so a price clamped to it survives the cast back from 64-bit
// arithmetic.
constexpr int64_t kPriceMax = 2147483647;
constexpr const char* kPadPrefix = "xtraction_point";
// Has to equal the length of kPadPrefix: the pad search compares exactly this many leading
// characters with the whole prefix, so a different number would match nothing.
constexpr size_t kPadPrefixLength = 15;
// In the same unit as the `now` that is handed to the poll.
constexpr double kPollInterval = 0.25;
constexpr int kGateActive = 3;
// Also the number of 4-byte handles that fit in front of the count in the party list block: 5 * 4
// = 20 = 0x14.
constexpr uint32_t kMaxParty = 5;

// Game routines and slots (image offsets; slot n at vtable + 4n).
constexpr uint32_t kPartyObject = 0x6DCE0, kEntityOfHandle = 0x1FB10, kActorOfEntity = 0x1D5A0,
                   kLevelOfActor = 0xB87C0, kMoneyObject = 0x80A00, kReviveArgument = 0x29D058;
// Slot numbers, not byte offsets: method() multiplies them by 4, so slot 135 is read at vtable +
// 540.
constexpr uint32_t kPartyListSlot = 72, kFallenSlot = 10, kBringBackSlot = 7, kRestoreFirstSlot = 105,
                   kRestoreSecondSlot = 106, kCompleteReviveSlot = 135, kMoneyGetSlot = 9, kMoneySetSlot = 27;
// Byte offsets inside actors and entities, added to the object's address as they are.
constexpr uint32_t kCharacterOfActor = 0xC0, kRestoreFirstArg = 0x284, kRestoreSecondArg = 0x314,
                   kGettingUpWord = 0x60C;
// Unlike the routines above, this address is handed to the override calls as it stands, without
// adding image_.
constexpr uint32_t kGetUpEnd = 0x4220D0;

// `ok` lets a caller tell an unreadable address from a word that really holds zero.
uint32_t word(uint32_t address, bool* ok = nullptr) {
  uint32_t v = 0;
  bool r = guest_memory_try_read(address, &v, 4) == 1;
  if (ok) *ok = r;
  return v;
}
uint32_t float_bits(float f) {
  uint32_t v;
  memcpy(&v, &f, 4);
  return v;
}
// Gives 0 for a null object or a null table, and callers treat 0 as "no such method" and make no
// call.
uint32_t method(uint32_t object, uint32_t slot) {
  uint32_t vtable = object ? word(object) : 0;
  return vtable ? word(vtable + 4 * slot) : 0;
}

}  // namespace

// Twice the square of the level, never below 200: level 10 and level 5 both cost 200, level 11
// costs 242, level 20 costs 800. The product is taken in 64 bits because level -32768, which a
// 16-bit level can hold, gives 2147483648, one more than int32_t can store.
int32_t revive_cost(int32_t level) {
  const int64_t c = 2 * int64_t(level) * int64_t(level);
  return int32_t(std::min(c >= 201 ? c : 200, kPriceMax));
}

// Levels 5 and 20 cost 200 + 800 = 1000, which is affordable with exactly 1000 money and too dear
// with 999. An empty list stays kPlanNone at cost 0.
RevivePlan plan_revive(const std::vector<int32_t>& levels, int32_t money) {
  RevivePlan plan{kPlanNone, int32_t(levels.size()), 0, money};
  int64_t sum = 0;
  for (int32_t level : levels) sum += revive_cost(level);
  plan.cost = int32_t(std::min(sum, kPriceMax));
  // Compares the unclamped sum: a party whose true price is above the clamp is too dear even for a
  // purse holding the int32_t maximum.
  if (!levels.empty()) plan.status = sum <= int64_t(money) ? kPlanAffordable : kPlanTooDear;
  return plan;
}

// Reads "Revive 2 fallen heroes: 1000", with the money added only when it falls short. kPlanNone
// gives an empty text.
std::string offer_text(const RevivePlan& plan) {
  if (plan.status == kPlanNone) return {};
  std::string text = "Revive " + std::to_string(plan.count) +
                     (plan.count == 1 ? " fallen hero: " : " fallen heroes: ") + std::to_string(plan.cost);
  if (plan.status == kPlanTooDear) text += " (not enough money, you have " + std::to_string(plan.money) + ")";
  return text;
}

// The footprint is a square, not a circle, so a hero in its corner counts although farther than
// kPadReach from the centre. The edges are included, and a NaN coordinate fails every comparison
// and so is never on a pad.
bool stands_on_pad(float x, float y, float z, const PadPosition& pad) {
  return std::fabs(x - pad.x) <= kPadReach && std::fabs(y - pad.y) <= kPadReach && z >= pad.z - kPadHeight &&
         z <= pad.z + kPadHeight;
}

// Matches the start of the definition name, case-sensitively, so pads with different endings are
// all found. An entity whose name could not be read has an empty definition and fails the length
// test.
std::vector<PadPosition> extraction_pad_positions(const vd::native::GuestMemoryView& view) {
  std::vector<PadPosition> pads;
  for (const vd::native::EntityView& e : vd::native::all_entities(view, vd::native::live_entity_tables()))
    if (e.definition.size() >= kPadPrefixLength && e.definition.compare(0, kPadPrefixLength, kPadPrefix) == 0)
      pads.push_back({e.x, e.y, e.z});
  return pads;
}

// --- The game's methods ---

GuestReviveGame::GuestReviveGame(const X86pCpu* cpu) : cpu_(cpu), image_(x86_module_base("Vordo.exe")) {}

// Asks the game to fill a guest block with party handles, then resolves each handle to entity,
// actor and character. A member for whom any step fails is left out, so an index into the result
// need not be the member's place in the game's list.
std::vector<ReviveHero> GuestReviveGame::party() {
  using vd::guest::GuestCall;
  std::vector<ReviveHero> heroes;
  if (!image_) return heroes;
  const uint32_t block = guest_malloc(64);
  if (!block) return heroes;
  // Cleared first so that the count at +0x14 reads 0 if the list method is missing and nothing
  // fills the block.
  win_clear(block, 64, "the party list block");
  const uint32_t party = GuestCall::cdecl_call(cpu_, image_ + kPartyObject, 0, nullptr);
  if (uint32_t list = method(party, kPartyListSlot))
    GuestCall::thiscall(cpu_, list, party, {block, 0xFFFFFFFFu, 0});
  // Bounds the loop to the handles in front of the count; a larger number would make it read the
  // count itself as a handle.
  const uint32_t count = std::min(word(block + 0x14), kMaxParty);
  for (uint32_t i = 0; i < count; ++i) {
    ReviveHero h;
    uint32_t handle = word(block + 4 * i);
    h.entity = GuestCall::cdecl_call(cpu_, image_ + kEntityOfHandle, 1, &handle);
    if (!h.entity) continue;
    h.actor = GuestCall::thiscall(cpu_, image_ + kActorOfEntity, h.entity, {});
    if (!h.actor) continue;
    bool ok = false;
    h.character = word(h.actor + kCharacterOfActor, &ok);
    if (!ok || !h.character) continue;
    float position[3];
    if (guest_memory_try_read(h.entity + 0x20, position, 12) != 1) continue;
    h.x = position[0];
    h.y = position[1];
    h.z = position[2];
    const uint32_t fallen = method(h.character, kFallenSlot);
    // Only the low byte of the result is the answer; the rest of the returned register is masked
    // off.
    h.fallen = fallen && (GuestCall::thiscall(cpu_, fallen, h.character, {}) & 0xFF) != 0;
    // The level is the signed low half of the result: 0x0001000C gives 12 and 0xFFFF gives -1.
    h.level = int32_t(int16_t(GuestCall::thiscall(cpu_, image_ + kLevelOfActor, h.actor, {}) & 0xFFFF));
    heroes.push_back(h);
  }
  // Every `continue` above stays inside the loop, so this one call frees the block on all paths
  // after the allocation.
  guest_free(block);
  return heroes;
}

std::vector<PadPosition> GuestReviveGame::pads() {
  vd::native::LiveGuestMemory view;
  return extraction_pad_positions(view);
}

// The money object is asked for again on each call and not kept, so no stale guest pointer is
// used. Without the image or the method the answer is 0.
int32_t GuestReviveGame::money() {
  if (!image_) return 0;
  const uint32_t object = vd::guest::GuestCall::cdecl_call(cpu_, image_ + kMoneyObject, 0, nullptr);
  const uint32_t get = method(object, kMoneyGetSlot);
  return get ? int32_t(vd::guest::GuestCall::thiscall(cpu_, get, object, {})) : 0;
}

void GuestReviveGame::set_money(int32_t money) {
  if (!image_) return;
  const uint32_t object = vd::guest::GuestCall::cdecl_call(cpu_, image_ + kMoneyObject, 0, nullptr);
  if (uint32_t set = method(object, kMoneySetSlot)) vd::guest::GuestCall::thiscall(cpu_, set, object, {uint32_t(money)});
}

// Takes the character, whereas the restore and completion methods below take the entity; both are
// plain uint32_t, so the compiler will not catch a mix-up.
void GuestReviveGame::bring_back(uint32_t character) {
  if (uint32_t m = method(character, kBringBackSlot)) vd::guest::GuestCall::thiscall(cpu_, m, character, {});
}

void GuestReviveGame::restore_first(uint32_t entity) {
  if (uint32_t m = method(entity, kRestoreFirstSlot))
    vd::guest::GuestCall::thiscall(cpu_, m, entity, {word(entity + kRestoreFirstArg)});
}

void GuestReviveGame::restore_second(uint32_t entity) {
  if (uint32_t m = method(entity, kRestoreSecondSlot))
    vd::guest::GuestCall::thiscall(cpu_, m, entity, {word(entity + kRestoreSecondArg)});
}

// `fraction` is the third of five guest arguments and goes in as float bits; a plain conversion to
// uint32_t would turn 0.5 into 0.
void GuestReviveGame::complete_revive(uint32_t entity, float fraction) {
  if (uint32_t m = method(entity, kCompleteReviveSlot))
    vd::guest::GuestCall::thiscall(cpu_, m, entity, {0, word(image_ + kReviveArgument), float_bits(fraction), 1, 0});
}

// On false, `heroes` still holds the records read before the failure, and failed_at, which may be
// null, receives the address the reader stopped at.
bool GuestReviveGame::roster(std::vector<vd::native::HeroRecord>* heroes, uint32_t* failed_at) {
  vd::native::LiveGuestMemory view;
  vd::native::GuestImageReader reader(view, image_);
  vd::native::RetailHeroTable table(reader);
  bool ok = table.read(heroes);
  if (failed_at) *failed_at = reader.failed_at;
  return ok;
}

// --- The controller ---

void ExtractionRevive::set_getting_up(uint32_t entity, bool on) {
  // lock_ guards only getting_up_. It is a plain std::mutex, so these helpers must not call one
  // another while holding it.
  std::lock_guard<std::mutex> guard(lock_);
  auto it = std::find(getting_up_.begin(), getting_up_.end(), entity);
  // An entity is added only when absent, so the single erase below removes it completely.
  if (on && it == getting_up_.end()) getting_up_.push_back(entity);
  if (!on && it != getting_up_.end()) getting_up_.erase(it);
}

bool ExtractionRevive::is_getting_up(uint32_t entity) {
  std::lock_guard<std::mutex> guard(lock_);
  return std::find(getting_up_.begin(), getting_up_.end(), entity) != getting_up_.end();
}

void ExtractionRevive::forget_getting_up() {
  std::lock_guard<std::mutex> guard(lock_);
  getting_up_.clear();
}

size_t ExtractionRevive::getting_up_count() {
  std::lock_guard<std::mutex> guard(lock_);
  return getting_up_.size();
}

// The one sequence both modes use for a fallen hero: free mode passes fraction 1.0, paid mode 0.5.
void ExtractionRevive::revive(ReviveGame& game, const ReviveHero& hero, float fraction) {
  game.bring_back(hero.character);
  game.restore_first(hero.entity);
  game.complete_revive(hero.entity, fraction);
}

// Works from one party snapshot: fallen members are revived, and every member, fallen or not, gets
// both restore calls. Characters outside the party are then taken from the hero table and only
// brought back. Revived party entities are marked last, for get_up_end to find.
void ExtractionRevive::free_revive(ReviveGame& game) {
  const std::vector<ReviveHero> party = game.party();
  std::vector<uint32_t> revived;
  for (const ReviveHero& h : party) {
    if (h.fallen) {
      revive(game, h, 1.0f);
      revived.push_back(h.entity);
    }
    game.restore_first(h.entity);
    game.restore_second(h.entity);
  }
  std::vector<vd::native::HeroRecord> roster;
  uint32_t failed_at = 0;
  // A failed read is logged but does not stop the work: the records read before the failure are
  // still handled.
  if (!game.roster(&roster, &failed_at))
    tarsel_log_error("extraction", "free: the character table read failed at 0x%08x\n", failed_at);
  int others = 0;
  for (const vd::native::HeroRecord& r : roster) {
    // Matched by character pointer, the one identity that party heroes and table records share. A
    // record without a character is skipped because there is no object to call.
    bool in_party = std::any_of(party.begin(), party.end(), [&](const ReviveHero& h) { return h.character == r.character; });
    if (in_party || !r.fallen || !r.character) continue;
    game.bring_back(r.character);
    ++others;
  }
  tarsel_log_info("extraction", "free: restored %zu party heroes (%zu revived), revived %d of %zu other characters\n",
                  party.size(), revived.size(), others, roster.size());
  for (uint32_t e : revived) set_getting_up(e, true);
}

// One step of the controller: settle the prompt request, throttle, find out whether a hero is on a
// pad, act on stepping on or off, then run the paid offer. The game is reached through `game`,
// while mode, gate and time come in as arguments.
void ExtractionRevive::poll_with(ReviveGame& game, vd::config::ExtractionRevive mode, int gate, double now) {
  using vd::config::ExtractionRevive;
  bool request = false;
  if (mode == ExtractionRevive::paid && gate == kGateActive) {
    // Requests are taken only in paid mode with the gate active; every other state withdraws the
    // prompt instead.
    request = vd::game::revive_prompt_take_request();
  } else {
    vd::game::revive_prompt_withdraw();
    if (mode == ExtractionRevive::off) forget_getting_up();
    // Returns without touching on_pad, so a pause on the pad does not count as stepping onto it
    // again afterwards.
    if (gate != kGateActive) return;
  }
  // A request skips the wait because it has already been taken and would be lost by returning
  // here. Otherwise a poll at 10.00 puts the next one at 10.25.
  if (!request && now < next_poll) return;
  next_poll = now + kPollInterval;

  const std::vector<ReviveHero> party = game.party();
  const std::vector<PadPosition> pads = game.pads();
  int on_index = -1;
  // Stops at the first party member found on any pad; one hero is enough for the whole party.
  for (size_t i = 0; i < party.size() && on_index < 0; ++i)
    for (const PadPosition& pad : pads)
      if (stands_on_pad(party[i].x, party[i].y, party[i].z, pad)) {
        on_index = int(i);
        break;
      }
  const bool standing = on_index >= 0;
  // Acts on the change only. While somebody stays on a pad nothing repeats, so a hero who falls
  // there, or a switch to free mode there, brings no free revive until the pad is left and entered
  // again.
  if (standing != on_pad) {
    on_pad = standing;
    if (standing) {
      const ReviveHero& h = party[size_t(on_index)];
      tarsel_log_info("extraction", "hero %d steps onto a pad at (%.0f, %.0f, %.0f)\n", on_index + 1, h.x, h.y, h.z);
      // Runs in every mode, which is why `off` is not turned away before this point.
      vd::native::autosave_runtime_extraction_pad();
      if (mode == ExtractionRevive::free) free_revive(game);
    } else {
      tarsel_log_info("extraction", "hero %d left a pad at (%.0f, %.0f, %.0f)\n", 0, 0.0, 0.0, 0.0);
    }
  }
  if (mode == ExtractionRevive::free) {
    // Once nobody stands on a pad the marks are dropped, and get_up_end leaves the remaining
    // get-ups to the game's own progress.
    if (!standing) forget_getting_up();
    return;
  }
  if (mode != ExtractionRevive::paid) return;

  std::vector<int32_t> levels;
  for (const ReviveHero& h : party)
    if (h.fallen) levels.push_back(h.level);
  // A request that arrives after the party left the pad, or with nobody fallen, ends here without
  // a charge or a message.
  if (!standing || levels.empty()) {
    vd::game::revive_prompt_withdraw();
    return;
  }
  // Priced afresh even for a request, so the charge follows the current party and money, not the
  // offer shown earlier.
  const RevivePlan plan = plan_revive(levels, game.money());
  if (!request) {
    // An offer that is too dear is still shown, with false as its second argument.
    vd::game::revive_prompt_offer(offer_text(plan).c_str(), plan.status == kPlanAffordable);
    return;
  }
  if (plan.status == kPlanTooDear) {
    const std::string text = "Not enough money: reviving costs " + std::to_string(plan.cost) + ", you have " +
                             std::to_string(plan.money);
    vd::game::revive_prompt_announce(text.c_str());
    tarsel_log_info("extraction", "paid: refused, cost %d money %d\n", plan.cost, plan.money);
  } else if (plan.status == kPlanAffordable) {
    // Cannot go below zero: affordable means the full sum is at most the money. With 1500 money
    // and a cost of 1000, 500 is left.
    const int32_t left = plan.money - plan.cost;
    game.set_money(left);
    for (const ReviveHero& h : party)
      if (h.fallen) revive(game, h, 0.5f);
    const std::string text = "Revived " + std::to_string(plan.count) + " for " + std::to_string(plan.cost);
    vd::game::revive_prompt_announce(text.c_str());
    tarsel_log_info("extraction", "paid: revived %d for %d, money %d -> %d\n", plan.count, plan.cost, plan.money, left);
  }
}

// Without a CPU record no guest call can be made, so only the prompt and, in `off`, the marks are
// cleared; on_pad and next_poll keep their values.
void ExtractionRevive::poll(const X86pCpu* cpu, double now) {
  const vd::config::ExtractionRevive mode = vd::config::settings_store().extraction_revive;
  if (!cpu) {
    vd::game::revive_prompt_withdraw();
    if (mode == vd::config::ExtractionRevive::off) forget_getting_up();
    return;
  }
  GuestReviveGame game(cpu);
  poll_with(game, mode, vd::game::gameplay_control_state(now), now);
}

// Override of the get-up end routine, a thiscall with the entity in ECX. For a marked entity it
// raises the progress argument to 1.0, then runs the game's own body in every case.
void ExtractionRevive::get_up_end(X86pCpu* cpu) {
  // Kept in a local because the body may change ECX before the entity is needed again below.
  const uint32_t entity = cpu->ecx;
  ExtractionRevive& r = extraction_revive();
  const bool ours = r.is_getting_up(entity);
  // On entry ESP points at the return address and the first argument is at +4, so +8 is the
  // second. The store must come before the body, which reads the argument.
  if (ours) win_store32(cpu->esp + 8, float_bits(1.0f), "the get-up end's progress argument");
  x86_guest_body(cpu, "Vordo.exe", kGetUpEnd);
  // The mark stays while the word is non-zero, so later calls for the same entity are raised to
  // 1.0 as well.
  if (ours && word(entity + kGettingUpWord) == 0) r.set_getting_up(entity, false);
}

ExtractionRevive& extraction_revive() {
  static ExtractionRevive controller;
  return controller;
}

// Puts the controller back to its first-poll state: no wait, and standing on a pad counts as a new
// step onto it.
void extraction_revive_reset_for_tests() {
  ExtractionRevive& r = extraction_revive();
  r.next_poll = 0;
  r.on_pad = false;
  r.forget_getting_up();
}

namespace {
// Before main runs; resolved once the game is mapped.
const int kGetUpEndRegistered = x86_register_override("Vordo.exe", kGetUpEnd, ExtractionRevive::get_up_end);
}  // namespace

int extraction_revive_registered() { return kGetUpEndRegistered; }

}  // namespace vd::extraction

void extraction_revive_poll(const X86pCpu* cpu, double now) { vd::extraction::extraction_revive().poll(cpu, now); }
