// The running campaign serialised by the game's own save routine into one guest-heap block
// that the holder owns and reuses: 195,584 bytes of campaign image followed by the game's
// trailer (the block's own address at +0x2FC00). Used by the autosave and by LAN hosting.
#pragma once

#include <cstdint>

struct X86pCpu;

namespace vd::save {

inline constexpr uint32_t kCampaignBufferBytes = 195704;
inline constexpr uint32_t kCampaignImageBytes = 0x2FC00;

class CampaignSnapshot {
 public:
  CampaignSnapshot() = default;
  ~CampaignSnapshot();
  CampaignSnapshot(const CampaignSnapshot&) = delete;
  CampaignSnapshot& operator=(const CampaignSnapshot&) = delete;

  // Serialises the campaign into the block (allocated on first use): whether the game did.
  bool capture(const X86pCpu* cpu);

  uint32_t buffer = 0;
  bool captured = false;
};

}  // namespace vd::save

namespace vd::native {

using CampaignSnapshot = vd::save::CampaignSnapshot;

CampaignSnapshot* campaign_snapshot_create();
// False when either pointer is null.
bool campaign_snapshot_capture(CampaignSnapshot* snapshot, const X86pCpu* cpu);
// The buffer when the last capture succeeded, else 0 (also for a null handle).
uint32_t campaign_snapshot_address(const CampaignSnapshot* snapshot);

}  // namespace vd::native
