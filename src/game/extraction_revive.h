// Reviving fallen heroes at the game's extraction points, following the player's setting
// "gameplay.extraction_revive":
// - off: nothing is revived; stepping onto a pad is still logged and arms an autosave;
// - free: stepping onto a pad revives every fallen party hero in full, restores the party
//   and brings back the fallen heroes of the roster outside it;
// - paid: while the party stands on a pad with fallen heroes the revive prompt offers a
//   revive at max(200, 2 * level * level) per hero; accepting takes the money and revives
//   the fallen party heroes at half strength.
// The poll runs on the guest thread at every keyboard read (at most every 0.25 s of guest
// time) and works through calls into the game; the get-up end override (Vordo.exe 0x4220D0)
// makes revived heroes stand up properly.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "config/settings.h"
#include "game/guest_readers.h"

struct X86pCpu;

namespace vd::extraction {

struct RevivePlan {
  int32_t status;  // 0 none, 1 not enough money, 2 affordable
  int32_t count;   // fallen heroes
  int32_t cost;    // the total price, at most 2,147,483,647
  int32_t money;   // the party's money when planned
};
inline constexpr int32_t kPlanNone = 0, kPlanTooDear = 1, kPlanAffordable = 2;

int32_t revive_cost(int32_t level);
// Sums the prices in 64 bits: affordable only when the true sum is at most the money.
RevivePlan plan_revive(const std::vector<int32_t>& levels, int32_t money);
std::string offer_text(const RevivePlan& plan);

struct PadPosition {
  float x, y, z;
};
inline constexpr float kPadReach = 120.0f, kPadHeight = 72.0f;
bool stands_on_pad(float x, float y, float z, const PadPosition& pad);

// One party hero as the poll reads it.
struct ReviveHero {
  uint32_t entity = 0, actor = 0, character = 0;
  bool fallen = false;
  int32_t level = 0;
  float x = 0, y = 0, z = 0;
};

// What the poll asks of the game (the running one: GuestReviveGame).
class ReviveGame {
 public:
  virtual ~ReviveGame() = default;
  virtual std::vector<ReviveHero> party() = 0;
  virtual std::vector<PadPosition> pads() = 0;
  virtual int32_t money() = 0;
  virtual void set_money(int32_t money) = 0;
  // Character slot 7: brings the character back.
  virtual void bring_back(uint32_t character) = 0;
  // Entity slot 105 with the word at +0x284.
  virtual void restore_first(uint32_t entity) = 0;
  // Entity slot 106 with the word at +0x314.
  virtual void restore_second(uint32_t entity) = 0;
  // Entity slot 135: completes a revive with the fraction.
  virtual void complete_revive(uint32_t entity, float fraction) = 0;
  // The roster; false with the failing address when the read stopped early.
  virtual bool roster(std::vector<vd::native::HeroRecord>* heroes, uint32_t* failed_at) = 0;
};

// The game's own methods reached through guest calls on copies of the poll's CPU record.
class GuestReviveGame final : public ReviveGame {
 public:
  explicit GuestReviveGame(const X86pCpu* cpu);
  std::vector<ReviveHero> party() override;
  std::vector<PadPosition> pads() override;
  int32_t money() override;
  void set_money(int32_t money) override;
  void bring_back(uint32_t character) override;
  void restore_first(uint32_t entity) override;
  void restore_second(uint32_t entity) override;
  void complete_revive(uint32_t entity, float fraction) override;
  bool roster(std::vector<vd::native::HeroRecord>* heroes, uint32_t* failed_at) override;

 private:
  const X86pCpu* cpu_;
  uint32_t image_;
};

// The pads among the entities: every definition name beginning with "xtraction_point".
std::vector<PadPosition> extraction_pad_positions(const vd::native::GuestMemoryView& view);

class ExtractionRevive {
 public:
  void poll(const X86pCpu* cpu, double now);
  // The poll over any game, with the setting and the gameplay-control state given.
  void poll_with(ReviveGame& game, vd::config::ExtractionRevive mode, int gate, double now);

  void set_getting_up(uint32_t entity, bool on);
  bool is_getting_up(uint32_t entity);
  void forget_getting_up();
  size_t getting_up_count();

  // The override of the game's get-up end (0x4220D0).
  static void get_up_end(X86pCpu* cpu);

  double next_poll = 0;
  bool on_pad = false;

 private:
  void revive(ReviveGame& game, const ReviveHero& hero, float fraction);
  void free_revive(ReviveGame& game);
  std::mutex lock_;
  std::vector<uint32_t> getting_up_;
};

ExtractionRevive& extraction_revive();

// Forgets the controller's state (tests).
void extraction_revive_reset_for_tests();
int extraction_revive_registered();

}  // namespace vd::extraction

void extraction_revive_poll(const X86pCpu* cpu, double now);
