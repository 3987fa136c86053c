// The look-alike's routines of the game's script scheduler and cutscene event player, at
// their linked addresses, each logging its calls into the look-alike's call log:
// - the script manager 0x4D8770 (answers the manager a test lays out), the variable-map
//   search 0x4D59E0 and the name look-up 0x456440 (answers from their queues; each also
//   keeps the dword its first argument points at, in a ring of 64), the pooled result free
//   0x4D5FF0, the context finish 0x4D8EA0, the context slot release 0x4D7C10 and the call
//   after a heap step 0x4D5D00;
// - a node handler (cdecl) that fills a 256-byte frame of its own before it copies the
//   argument block it is given (seven arguments and the count) into a ring of 16 records,
//   then answers from its queue;
// - the event run 0x4199F0, the event done 0x4B2EA0 (clears the event from both scheduled
//   bitmaps and lowers the in-flight count, as the game does) and the event insertion's
//   body 0x4B2B40, which copies a staged image (source, offset into the player, length,
//   set by the test) over the event player, so that a test decides what one insertion did.
// - the conversation player's line lookup 0x4573F0 and sound manager 0x592480 (answers),
//   the line start's body 0x458700 (answers) and the response's body 0x45A170, which
//   starts the voice a test sets (stores it as the player's voice handle).
// - the bodies of the control lock 0x469130, the context allocation 0x4D8700 (answers the
//   new context), the control poll 0x4A00D0 and the script sound command 0x4A7130, and the
//   input object's FMV action mask at its vtable +0x12C (answers; the cinematic mask at
//   +0x140 is the pad-button method of lookalike.h).
// - the conversation manager's game functions (each logging, answering where it returns
//   something): 0x458380, 0x4A1670, 0x45CDE0, 0x458410, 0x4585F0, 0x5EF1A0,
//   0x619BD0, 0x4556B0, 0x455A80, 0x4572D0, 0x41D8E0, 0x4583F0, 0x40BE00, 0x5EF270, the
//   float-to-integer conversion 0x67217C (rounds ST(0); the host answers the game's own
//   conversion natively, so this body runs only where that is not registered), the layout and colour functions
//   whose addresses 0x67F9C4 and 0x67F9AC hold, the input object's slots 58 and 126 (which
//   reports the move byte a test sets), the timer's slot 88 (a float) and the pad manager's
//   slots 24 and 26. The target test 0x4654D0 is not among them: it lies inside the hero
//   actor look-up's stub at 0x4654B0.
// - the script commands the trace wraps: the script launch 0x4A1320 (cdecl, answers),
//   startConversation 0x4A5660 (stores the flags byte a test sets into the conversation
//   player's flags, when both are nonzero), lockControls 0x49F8C0, the conversation start
//   0x45C950 (thiscall, one argument, answers), the conversation reset 0x455AF0, the spawner
//   callback 0x48A7D0 (thiscall, two arguments), the spawn command 0x4A4420 (calls the
//   entity creation 0x4612E0, which answers the new entity).
// Its code and data lie at 0x9E1000-0x9E9FFF. Included at the end of lookalike.h.
#pragma once

namespace inputfixture {

// Stub ids of this block (above the ids of lookalike.h's own enumeration).
enum CutsceneStub : uint32_t {
  kScriptManager = 0x60, kVariableSearch, kNameLookup, kFreeResult, kFinishContext, kReleaseContext,
  kAfterHeapStep, kRunEvent, kEventDone, kInsertEvent, kNodeHandler,
  // The conversation player's.
  kLineLookupStub, kSoundManagerStub, kLineStartBody, kResponseBody,
  // The cutscene player's.
  kControlLockBody, kContextAllocateBody, kControlPollBody, kSoundCommandBody, kFmvMask, kReleaseHandler,
  // The conversation manager's.
  kConvCreate, kConvScriptManager, kTargetTest, kApplyResponse, kAfterChoice, kEndConversation, kPanelReset,
  kBeginInput, kNoLine, kSpeaker, kSpeakerText, kSpeakerShow, kPromptPlayer, kPack, kDrawText, kFtol,
  kLayoutPoint, kColour, kTimerNow, kUiFocus, kClearEligible,
  // The script commands the trace wraps.
  kScriptLaunch, kStartConversation, kLockControls, kConversationStart, kConversationReset, kSpawnerCallback,
  kSpawnCommand, kEntityCreate,
  kCutsceneStubLast = kEntityCreate,
};

// The input object's feedback (+232) and selection move (+504) and the pad manager's focus
// setter (+104) are the save block's methods of those slots: one method a slot, logged under
// the save block's ids, and the move the save block's byte.
inline constexpr CutsceneStub kInputFeedback = CutsceneStub(uint32_t(kNavigated));
inline constexpr CutsceneStub kInputMove = CutsceneStub(uint32_t(kNavigationStep));
inline constexpr CutsceneStub kUiSetFocus = CutsceneStub(uint32_t(kSetPrimary));

inline constexpr uint32_t kCutsceneCode = 0x9E1000;
inline constexpr uint32_t kNodeHandlerRoutine = 0x9E1000;
// A node handler that authors a timed release: the control lock 0x469130 on the clock of
// argument 0 with the seconds of argument 1.
inline constexpr uint32_t kReleaseHandlerRoutine = 0x9E1500;
inline constexpr uint32_t kStageSource = 0x9E9000, kStageOffset = 0x9E9004, kStageLength = 0x9E9008;
inline constexpr uint32_t kSearchKeys = 0x9E9100;  // 64 dwords: [first argument] of each search
inline constexpr uint32_t kLookupNames = 0x9E9200;  // 64 dwords: [first argument] of each name look-up
inline constexpr uint32_t kNodeArgs = 0x9E9400;     // 16 records of 8 dwords
inline constexpr uint32_t kResponseVoice = 0x9E9600;  // the voice a response body starts (0: none)
inline constexpr uint32_t kClearEligibleRoutine = 0x9E1D00;
// Nine call sites of the visible predicate 0x458010, 16 bytes apart (thiscall, ECX passed on).
inline constexpr uint32_t kPredicateCallers = 0x9E1F00, kPredicateCallerCount = 9;
inline constexpr uint32_t kMoveByte = kNavStep;  // the selection move the input object reports (signed byte)
inline constexpr uint32_t kStartFlags = 0x9E9608;  // the flags startConversation gives the player (0: none)
static_assert(uint32_t(kCutsceneStubLast) < uint32_t(kTraceMenuBuild), "the ids stay below the save block's");

namespace cutscene {
inline uint32_t calls(CutsceneStub id) { return LookAlike::word(kCalls + 4 * id); }
inline void answer(CutsceneStub id, uint32_t eax) { LookAlike::set(kAnswers + 4 * id, eax); }
inline void answer_queue(CutsceneStub id, std::initializer_list<uint32_t> answers) {
  LookAlike::answer_queue(Stub(uint32_t(id)), answers);
}
inline std::vector<Call> log(CutsceneStub id) { return LookAlike::log(Stub(uint32_t(id))); }
// LookAlike::clear_log, and the call counts of this block's stubs too.
inline void clear_log() {
  LookAlike::clear_log();
  for (uint32_t id = kScriptManager; id <= kCutsceneStubLast; ++id) LookAlike::set(kCalls + 4 * id, 0);
}
// The search key of the n-th variable-map search (0 first) and the name address of the
// n-th name look-up.
inline uint32_t search_key(uint32_t n) { return LookAlike::word(kSearchKeys + 4 * (n & 63)); }
inline uint32_t lookup_name(uint32_t n) { return LookAlike::word(kLookupNames + 4 * (n & 63)); }
// The argument block the n-th node handler call found: seven arguments, then the count.
inline std::vector<uint32_t> node_args(uint32_t n) {
  std::vector<uint32_t> v;
  for (uint32_t k = 0; k < 8; ++k) v.push_back(LookAlike::word(kNodeArgs + 32 * (n & 15) + 4 * k));
  return v;
}
// What the next insertion body writes: `length` bytes from guest address `source` at
// `offset` into the event player (0 bytes: nothing).
inline void stage_insertion(uint32_t source, uint32_t offset, uint32_t length) {
  LookAlike::set(kStageSource, source);
  LookAlike::set(kStageOffset, offset);
  LookAlike::set(kStageLength, length);
}
}  // namespace cutscene

inline void LookAlike::build_cutscenes(Emit& e) {
  // Keeps [first argument] in a 64-entry ring indexed by the stub's call count − 1.
  auto keep_first = [&](uint32_t id, uint32_t ring) {
    e.b({0xA1}).abs(kCalls + 4 * id);       // mov eax, [calls]
    e.b({0x48, 0x83, 0xE0, 0x3F});          // dec eax; and eax, 63
    e.b({0x8B, 0x54, 0x24, 0x04});          // mov edx, [esp+4]
    e.b({0x8B, 0x12});                      // mov edx, [edx]
    e.b({0x89, 0x14, 0x85}).abs(ring);      // mov [ring + eax*4], edx
  };
  e.org(0x4D8770).log(kScriptManager, 0).answer(kScriptManager).ret();
  e.org(0x4D59E0).log(kVariableSearch, 2);
  keep_first(kVariableSearch, kSearchKeys);
  e.answer(kVariableSearch).ret(8);
  e.org(0x456440).log(kNameLookup, 2);
  keep_first(kNameLookup, kLookupNames);
  e.answer(kNameLookup).ret(8);
  e.org(0x4D5FF0).log(kFreeResult, 1).ret(4);
  e.org(0x4D8EA0).log(kFinishContext, 0).ret();
  e.org(0x4D7C10).log(kReleaseContext, 1).ret(4);
  e.org(0x4D5D00).log(kAfterHeapStep, 1).ret(4);
  e.org(0x4199F0).log(kRunEvent, 0).ret();

  // Event done (event), thiscall on the player.
  e.org(0x4B2EA0).log(kEventDone, 1);
  e.b({0x53, 0x51});                          // push ebx; push ecx
  e.b({0x8B, 0x44, 0x24, 0x0C});              // mov eax, [esp+12]
  e.b({0x89, 0xC1, 0x83, 0xE1, 0x1F});        // mov ecx, eax; and ecx, 31
  e.b({0xBB}).d(1);                           // mov ebx, 1
  e.b({0xD3, 0xE3, 0xF7, 0xD3});              // shl ebx, cl; not ebx
  e.b({0x59});                                // pop ecx
  e.b({0xC1, 0xE8, 0x05});                    // shr eax, 5
  e.b({0x21, 0x9C, 0x81}).d(27000);           // and [ecx+eax*4+27000], ebx
  e.b({0x21, 0x9C, 0x81}).d(31660);           // and [ecx+eax*4+31660], ebx
  e.b({0xFF, 0x89}).d(31804);                 // dec dword [ecx+31804]
  e.b({0x5B}).ret(4);                         // pop ebx

  // The insertion's body (two arguments), thiscall on the player: the staged image.
  e.org(0x4B2B40).log(kInsertEvent, 2);
  e.b({0x56, 0x57, 0x51});                    // push esi; push edi; push ecx
  e.b({0x8B, 0x35}).abs(kStageSource);        // mov esi, [source]
  e.b({0x8B, 0x3D}).abs(kStageOffset);        // mov edi, [offset]
  e.b({0x01, 0xCF});                          // add edi, ecx
  e.b({0x8B, 0x0D}).abs(kStageLength);        // mov ecx, [length]
  e.b({0xFC, 0xF3, 0xA4});                    // cld; rep movsb
  e.b({0x59, 0x5F, 0x5E}).ret(8);             // pop ecx; pop edi; pop esi

  // The node handler (cdecl, the block's address).
  e.org(kNodeHandlerRoutine).log(kNodeHandler, 1);
  e.b({0x56, 0x57});                          // push esi; push edi
  e.b({0x81, 0xEC}).d(256);                   // sub esp, 256
  e.b({0x89, 0xE7, 0xB9}).d(64);              // mov edi, esp; mov ecx, 64
  e.b({0xB8}).d(0xCCCCCCCC);                  // mov eax, 0xCCCCCCCC
  e.b({0xFC, 0xF3, 0xAB});                    // cld; rep stosd
  e.b({0x8B, 0xB4, 0x24}).d(256 + 12);        // mov esi, [esp+268] (the block)
  e.b({0xA1}).abs(kCalls + 4 * kNodeHandler); // mov eax, [calls]
  e.b({0x48, 0x83, 0xE0, 0x0F});              // dec eax; and eax, 15
  e.b({0xC1, 0xE0, 0x05});                    // shl eax, 5
  e.b({0x05}).abs(kNodeArgs);                 // add eax, records
  e.b({0x89, 0xC7, 0xB9}).d(8);               // mov edi, eax; mov ecx, 8
  e.b({0xF3, 0xA5});                          // rep movsd
  e.b({0x81, 0xC4}).d(256);                   // add esp, 256
  e.b({0x5F, 0x5E});                          // pop edi; pop esi
  e.answer(kNodeHandler).ret();

  // The conversation player's routines.
  e.org(0x4573F0).log(kLineLookupStub, 1).answer(kLineLookupStub).ret(4);
  e.org(0x592480).log(kSoundManagerStub, 0).answer(kSoundManagerStub).ret();
  e.org(0x458700).log(kLineStartBody, 1).answer(kLineStartBody).ret(4);
  e.org(0x45A170).log(kResponseBody, 1);
  e.b({0xA1}).abs(kResponseVoice);            // mov eax, [voice]
  e.b({0x85, 0xC0, 0x74, 0x06});              // test eax, eax; jz past the store
  e.b({0x89, 0x81}).d(0x21B80);               // mov [ecx+0x21B80], eax
  e.ret(4);

  // The cutscene player's routines.
  e.org(0x469130).log(kControlLockBody, 1).ret(4);
  e.org(0x4D8700).log(kContextAllocateBody, 0).answer(kContextAllocateBody).ret();
  e.org(0x4A00D0).log(kControlPollBody, 0).ret();
  e.org(0x4A7130).log(kSoundCommandBody, 0).answer(kSoundCommandBody).ret();
  e.org(kCutsceneCode + 0x400).log(kFmvMask, 0).answer(kFmvMask).ret();
  e.org(kInputSingletonVtable + 0x12C).abs(kCutsceneCode + 0x400);
  e.org(kReleaseHandlerRoutine).log(kReleaseHandler, 1);
  e.b({0x8B, 0x44, 0x24, 0x04});              // mov eax, [esp+4] (the block)
  e.b({0xFF, 0x70, 0x04});                    // push dword [eax+4] (seconds)
  e.b({0x8B, 0x08});                          // mov ecx, [eax] (clock)
  e.b({0xE8}).d(0x469130 - (e.pc + 4));       // call 0x469130
  e.b({0x31, 0xC0}).ret();                    // xor eax, eax

  // The conversation manager's game functions: address, id, logged arguments, popped bytes,
  // whether it answers.
  struct Plain {
    uint32_t address, id;
    int args;
    uint16_t pops;
    bool answers;
  } plain[] = {
      {0x458380, kConvCreate, 0, 0, true},    {0x4A1670, kConvScriptManager, 0, 0, true},
      {0x45CDE0, kApplyResponse, 1, 4, false},
      {0x458410, kAfterChoice, 0, 0, false},  {0x4585F0, kEndConversation, 0, 0, false},
      {0x5EF1A0, kPanelReset, 0, 0, false},   {0x619BD0, kBeginInput, 1, 0, false},
      {0x4556B0, kNoLine, 1, 4, false},       {0x455A80, kSpeaker, 0, 0, true},
      {0x4572D0, kSpeakerText, 2, 8, false},  {0x41D8E0, kSpeakerShow, 0, 0, false},
      {kCutsceneCode + 0xE00, kPromptPlayer, 0, 0, true}, {0x40BE00, kPack, 1, 0, true},
      {0x5EF270, kDrawText, 9, 0, false},
      {kCutsceneCode + 0x600, kLayoutPoint, 1, 4, true}, {kCutsceneCode + 0x700, kColour, 4, 16, true},
      {kCutsceneCode + 0xA00, kUiFocus, 0, 0, true},
  };
  for (const Plain& f : plain) {
    e.org(f.address).log(f.id, f.args);
    if (f.answers) e.answer(f.id);
    e.ret(f.pops);
  }
  // 0x4583F0 lies 0x20 below 0x458410: its body sits in this block's code.
  e.org(0x4583F0).jmp(kCutsceneCode + 0xE00);
  e.org(0x67217C).log(kFtol, 0);
  e.b({0x50, 0xDB, 0x1C, 0x24, 0x58}).ret();  // push eax; fistp dword [esp]; pop eax
  e.org(kCutsceneCode + 0xC00).log(kTimerNow, 0).fld(kTimerNow).ret();
  e.org(0x67F9C4).abs(kCutsceneCode + 0x600);
  e.org(0x67F9AC).abs(kCutsceneCode + 0x700);
  e.org(kGameObjectVtable + 352).abs(kCutsceneCode + 0xC00);
  e.org(kPadsVtable + 96).abs(kCutsceneCode + 0xA00);
  for (uint32_t i = 0; i < kPredicateCallerCount; ++i) {
    e.org(kPredicateCallers + 16 * i);
    e.b({0xE8}).d(0x458010 - (e.pc + 4)).ret();  // call 0x458010
  }
  // The script commands the trace wraps.
  e.org(0x4A1320).log(kScriptLaunch, 1).answer(kScriptLaunch).ret();
  e.org(0x4A5660).log(kStartConversation, 0);
  e.b({0xA1}).abs(0x717AAC);                  // mov eax, [player]
  e.b({0x8A, 0x15}).abs(kStartFlags);         // mov dl, [flags]
  e.b({0x85, 0xC0, 0x74, 0x0A});              // test eax, eax; jz done
  e.b({0x84, 0xD2, 0x74, 0x06});              // test dl, dl; jz done
  e.b({0x88, 0x90}).d(0x21B24);               // mov [eax+0x21B24], dl
  e.ret();
  e.org(0x49F8C0).log(kLockControls, 0).ret();
  e.org(0x45C950).log(kConversationStart, 1).answer(kConversationStart).ret(4);
  e.org(0x455AF0).log(kConversationReset, 0).ret();
  e.org(0x48A7D0).log(kSpawnerCallback, 2).ret(8);
  e.org(0x4A4420).log(kSpawnCommand, 0);
  e.b({0xE8}).d(0x4612E0 - (e.pc + 4)).ret();  // call 0x4612E0
  e.org(0x4612E0).log(kEntityCreate, 0).answer(kEntityCreate).ret();
  // A script manager's launch (name, flag) whose script clears every child bit of the
  // conversation player's eligibility set; answers 1.
  e.org(kClearEligibleRoutine).log(kClearEligible, 2);
  e.b({0xA1}).abs(0x717AAC);                  // mov eax, [player]
  e.b({0xC7, 0x80}).d(0x239C0).d(0);          // mov dword [eax+0x239C0], 0
  e.b({0xB8}).d(1).ret(8);                    // mov eax, 1
}

}  // namespace inputfixture
