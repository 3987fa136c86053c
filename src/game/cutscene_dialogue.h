// The game's conversation player seen from a cutscene skip: its state, the one response a
// deterministic conversation offers, the line-start and response overrides that swallow
// dialogue while a skip runs, the voice stop and the advance that chooses the one response.
#pragma once

#include <cstddef>
#include <cstdint>

struct X86pCpu;

namespace vd::native {

inline constexpr uint32_t kConversationPlayerGlobal = 0x717AAC, kNoVoiceHandle = 0x69D05C;
inline constexpr uint32_t kLineStart = 0x458700, kResponseStart = 0x45A170, kLineLookup = 0x4573F0,
                          kSoundManager = 0x592480;
inline constexpr uint32_t kConvLookupWord = 0x4BC, kConvOptions = 0x4C0, kConvOptionCount = 0x4E0,
                          kConvState = 0x21B24, kConvResponse = 0x21B26, kConvVoice = 0x21B80,
                          kConvLinePending = 0x239A0, kConvVoiceFlags = 0x239A4;

enum ConversationState : int {
  kConversationInactive = 0,
  kConversationWaiting = 1,
  kConversationDeterministic = 2,
  kConversationChoice = 3,
  kConversationUnreadable = 4,
};
const char* conversation_state_name(int state);

struct ConversationPlayerSelection {
  uint32_t player = 0, method = 0;
  uint16_t response = 0;
  uint32_t presenter = 0;
};

struct CutsceneDialogueSnapshot {
  uint32_t advances = 0, voices_stopped = 0, ordinary_line_starts = 0, ordinary_responses = 0,
           suppressed_line_starts = 0, suppressed_responses = 0, leaked_voices = 0;
  uint32_t last_player = 0, last_stopped_handle = 0, last_presenter = 0;
};

struct CutsceneSkipPublicationBank {
  bool readable = false, escape = false, start = false;
};
struct CutsceneSkipPublication {
  uint32_t readable = 0, escape = 0, start = 0;
};

// The conversation player (the dword at 0x717AAC), 0 when none.
uint32_t conversation_player();
int conversation_player_state();
int conversation_player_selection(const X86pCpu* cpu, ConversationPlayerSelection* out);
void cutscene_dialogue_skip_begin();
int cutscene_dialogue_skip_end(const X86pCpu* cpu);
int stop_active_voice(const X86pCpu* cpu, uint32_t player);
int cutscene_dialogue_advance(const X86pCpu* cpu);
bool cutscene_dialogue_payload_active();
void cutscene_dialogue_snapshot(CutsceneDialogueSnapshot* out);
void cutscene_skip_publication_classify(CutsceneSkipPublication* out, const CutsceneSkipPublicationBank* banks);

void vd_override_00458700(X86pCpu* cpu);
void vd_override_0045a170(X86pCpu* cpu);

}  // namespace vd::native
