// The look-alike's save and load routines, for the save trace, the autosave and the
// continue and load-game bridges. Part of the one look-alike of lookalike.h (included at its
// end; `build_saves` runs at the end of its build). What lies here:
// - logging bodies at the game's traced save and load routines (0x5C9970, 0x55FCD0,
//   0x4AED10, 0x46E2B0, 0x49F140, 0x4AEB80 which stores its argument as the manager's mode,
//   0x4AE990 which advances the mode, 0x4B15B0, 0x46BAF0, 0x55FE70, 0x49F860, 0x4A6B50,
//   0x5604F0) and callers whose calls return at the game's own return sites 0x4B174C,
//   0x4B177D and 0x4A6D01;
// - the map loader 0x484CE0 (its answer's AL is the load's success);
// - a scripted campaign: `script_campaign` points the game object's slot 130 at a method
//   that copies a test's image (anywhere in guest memory) into the buffer it is given;
// - the party and money of the extraction revive: the game object's slot 72 (the party's
//   member handles and count from kPartyHandles/kPartyCount), the entity of a handle
//   0x41FB10 (cdecl, from kHandleEntities), the actor of an entity 0x41D5A0 (the word at
//   entity + 0x7F0), the level of an actor 0x4B87C0 (its word at +0x10), the money object
//   0x480A00 (slot 9 reads and slot 27 writes its word at +8), a character class (slot 10:
//   its fallen byte at +8; slot 7 clears it) and an entity class (slots 105 and 106 log and
//   pop 4 bytes, slot 135 logs and pops 20); the get-up end 0x4220D0 (thiscall, pops 8)
//   stores kGetUpNext into the entity's word at +0x60C;
// - the boot: logging bodies at the presence check 0x617480, the console's command
//   execution 0x55BEB0 (pops 4), the splash tick 0x402BA0, the main-menu opener 0x49FB00, the
//   command executor 0x55C410 (thiscall, pops 4) and the options routine 0x5F4900; the
//   new-game initializer 0x4A7B10, which (while kInitializerAsks is not 0) executes the
//   command "runscript menus/new_game" through 0x55BEB0; and the console's slot 4 (register
//   command: name, callback; pops 8), answering its fixed answer;
// - the main menu and the save manager: logging bodies at the main-menu build 0x5C9260, the
//   label setter 0x5ADCF0 (cdecl: menu, name, text), the offered-state setter 0x5ADE70
//   (pops 8), the display text 0x629BF0 (cdecl), the string table 0x602200, the interning
//   0x41A460 (pops 12), the continue preparation 0x5BB920, the Continue handler 0x5F2B70, the
//   after-continue routine 0x49F140 (traced above), the save manager getter 0x4B2880, the
//   selection reset 0x4AECE0 (pops 4), the load dispatch 0x4AE850 (pops 4; stores
//   kDispatchState as the manager's state while its mode is 3), the file reader getter
//   0x55E9A0, the header read 0x55F580 (pops 12: copies the file name into the record),
//   the slot file load 0x55FF00 (pops 8) and the acknowledgement 0x4B1280; and the pad
//   manager's primary-player setter (slot 26: stores its argument at +0x34);
// - the load-game menu: logging bodies at the load-list sizing 0x4B0800 and build 0x4B0D20,
//   the popup navigation step 0x5E9D30, the script function 0x49F010 (cdecl), the popup
//   redraw 0x5E9C90 and the script argument getter 0x8D5830 (pops 4); the front end's slot
//   126 (pops 8: writes the signed byte kNavStep at its first argument + 1) and slot 58
//   (pops 4); and an argument class whose slot 4 answers the word at +8.
// Its own code and data lie at 0x9F0000-0x9FFFFF.
#pragma once

namespace inputfixture {

// Stub ids of this block: 0xC0 and up, clear of the main enumeration.
enum SaveStub : uint32_t {
  kTraceMenuBuild = 0xC0, kTraceLoadNamed, kTraceLoadManager, kTraceLoadBuffer, kTraceLoadState,
  kTraceSaveRequest, kTraceModeCycle, kTraceSaveState, kTraceSlotWrite, kTraceFinish, kTraceLockCombat,
  kTraceExtractionEntry, kTraceExtractionQueue, kMapLoad, kScriptedSerialise,
  kPartyList, kEntityOfHandle, kActorOfEntity, kLevelOfActor, kMoneyGetter, kMoneyGet, kMoneySet, kFallen,
  kBringBack, kRestoreFirst, kRestoreSecond, kCompleteRevive, kGetUpEnd,
  kPresenceCheck, kExecuteCommand, kSplashTick, kMenuOpen, kCommandExecutor, kOptionsRoutine, kNewGame,
  kRegisterCommand,
  kMenuBuild, kSetLabel, kSetOffered, kDisplayText, kStringTable, kIntern, kPrepareContinue, kContinueHandler,
  kSaveManager, kClearSelection, kDispatchLoad, kFileReader, kReadHeader, kSlotFileLoad, kLoadAck, kSetPrimary,
  kListSizing, kListBuild, kPopupNavigation, kChooseFile, kPopupRedraw, kArgumentGetter, kNavigationStep, kNavigated,
  kArgumentInteger,
  kSaveStubEnd
};
static_assert(kSaveStubEnd <= 0x100, "the call, answer and queue tables hold 256 stubs");

// The traced routines (linked) and their stub ids, in one table.
struct SaveRoutine {
  uint32_t linked;
  SaveStub id;
  uint16_t pops;  // argument bytes the routine pops
};
inline constexpr SaveRoutine kSaveRoutines[] = {
    {0x5C9970, kTraceMenuBuild, 0},   {0x55FCD0, kTraceLoadNamed, 8},     {0x4AED10, kTraceLoadManager, 0},
    {0x46E2B0, kTraceLoadBuffer, 8},  {0x49F140, kTraceLoadState, 0},     {0x4AEB80, kTraceSaveRequest, 4},
    {0x4AE990, kTraceModeCycle, 0},   {0x4B15B0, kTraceSaveState, 0},     {0x46BAF0, kTraceSlotWrite, 0},
    {0x55FE70, kTraceFinish, 0},      {0x49F860, kTraceLockCombat, 0},    {0x4A6B50, kTraceExtractionEntry, 0},
    {0x5604F0, kTraceExtractionQueue, 4},
};
inline constexpr uint32_t kMapLoadRoutine = 0x484CE0;
// Callers whose call returns at the game's return sites.
inline constexpr uint32_t kSlotWriteCaller = 0x4B1747;      // calls 0x46BAF0, returns at 0x4B174C
inline constexpr uint32_t kFinishCaller = 0x4B1778;         // calls 0x55FE70, returns at 0x4B177D
inline constexpr uint32_t kExtractionQueueCaller = 0x4A6CFA;  // push 4; call 0x5604F0, returns at 0x4A6D01
// The block's own code and data.
inline constexpr uint32_t kScriptedSerialiseMethod = 0x9F0000;
inline constexpr uint32_t kCampaignSource = 0x9FF000, kCampaignLength = 0x9FF004;
inline constexpr uint32_t kReviveMethods = 0x9F1000;  // 0x100 bytes each
inline constexpr uint32_t kMoneyObjectAddress = 0x9F8000, kMoneyVtable = 0x9F8100;
inline constexpr uint32_t kCharacterVtable = 0x9F8200, kReviveEntityVtable = 0x9F8400;
inline constexpr uint32_t kPartyHandles = 0x9F8800, kPartyCount = 0x9F8814;  // five handles, then the count
inline constexpr uint32_t kHandleEntities = 0x9F8900;  // entity per handle 0-63
inline constexpr uint32_t kGetUpNext = 0x9F8A00;
inline constexpr uint32_t kReviveArgumentWord = 0x69D058;
inline constexpr uint32_t kGetUpEndRoutine = 0x4220D0;
inline constexpr uint32_t kExecuteCommandRoutine = 0x55BEB0, kSplashTickRoutine = 0x402BA0,
                          kPresenceCheckRoutine = 0x617480, kMenuOpenRoutine = 0x49FB00,
                          kNewGameRoutine = 0x4A7B10, kCommandExecutorRoutine = 0x55C410,
                          kOptionsRoutineAddress = 0x5F4900;
inline constexpr uint32_t kInitializerAsks = 0x9F8B00, kNewGameScriptText = 0x9F8B10;
inline constexpr uint32_t kDispatchState = 0x9F8C00;
inline constexpr uint32_t kNavStep = 0x9F8C10;
inline constexpr uint32_t kArgumentVtable = 0x9F8D00;
inline constexpr uint32_t kListSizingRoutine = 0x4B0800, kListBuildRoutine = 0x4B0D20,
                          kPopupNavigationRoutine = 0x5E9D30, kChooseFileRoutine = 0x49F010,
                          kPopupPointerWord = 0x8B13EC;
inline constexpr uint32_t kMenuBuildRoutine = 0x5C9260, kContinueHandlerRoutine = 0x5F2B70,
                          kLoadAckRoutine = 0x4B1280, kSlotFileLoadRoutine = 0x55FF00;

template <typename E>
void build_saves(E& e) {
  for (const SaveRoutine& r : kSaveRoutines) {
    e.org(r.linked).log(r.id, r.pops / 4);
    if (r.linked == 0x4AEB80) {
      e.b({0x8B, 0x44, 0x24, 0x04, 0x85, 0xC9, 0x74, 0x06});  // mov eax, [esp+4]; test ecx, ecx; jz +6
      e.b({0x89, 0x81}).d(0xD4);                              // mov [ecx+0xD4], eax
    } else if (r.linked == 0x4AE990) {
      e.b({0x85, 0xC9, 0x74, 0x06});                          // test ecx, ecx; jz +6
      e.b({0xFF, 0x81}).d(0xD4);                              // inc dword [ecx+0xD4]
    }
    e.answer(r.id).ret(r.pops);
  }
  auto call = [&](uint32_t target) {
    e.b({0xE8});
    e.d(target - (e.pc + 4));
  };
  e.org(kSlotWriteCaller);
  call(0x46BAF0);
  e.ret();
  e.org(kFinishCaller);
  call(0x55FE70);
  e.ret();
  e.org(kExtractionQueueCaller).b({0x6A, 0x04});
  call(0x5604F0);
  e.ret();

  e.org(kMapLoadRoutine).log(kMapLoad, 0).answer(kMapLoad).ret();

  // The scripted serialiser (thiscall, the buffer): copies the script's bytes.
  e.org(kScriptedSerialiseMethod).log(kScriptedSerialise, 1);
  e.b({0x56, 0x57});                        // push esi; push edi
  e.b({0x8B, 0x35}).abs(kCampaignSource);   // mov esi, [source]
  e.b({0x8B, 0x7C, 0x24, 0x0C});            // mov edi, [esp+12]
  e.b({0x8B, 0x0D}).abs(kCampaignLength);   // mov ecx, [length]
  e.b({0xF3, 0xA4});                        // rep movsb
  e.b({0x5F, 0x5E});                        // pop edi; pop esi
  e.answer(kScriptedSerialise).ret(4);

  // The party and money of the extraction revive.
  uint32_t m = kReviveMethods;
  auto method = [&]() {
    e.org(m);
    m += 0x100;
    return e.pc;
  };
  const uint32_t party_list = method();
  e.log(kPartyList, 3).b({0x8B, 0x54, 0x24, 0x04});  // mov edx, [esp+4] (block)
  for (uint8_t k = 0; k < 6; ++k) {
    e.b({0xA1}).abs(kPartyHandles + 4 * k);      // mov eax, [handles + 4k] (k = 5: the count word)
    e.b({0x89, 0x42, uint8_t(4 * k)});           // mov [edx+4k], eax (+0x14: the count)
  }
  e.ret(12);
  const uint32_t money_get = method();
  e.log(kMoneyGet, 0).b({0x8B, 0x41, 0x08}).ret();  // mov eax, [ecx+8]
  const uint32_t money_set = method();
  e.log(kMoneySet, 1).b({0x8B, 0x44, 0x24, 0x04, 0x89, 0x41, 0x08}).ret(4);  // [ecx+8] = argument
  const uint32_t fallen = method();
  e.log(kFallen, 0).b({0x0F, 0xB6, 0x41, 0x08}).ret();  // movzx eax, byte [ecx+8]
  const uint32_t bring_back = method();
  e.log(kBringBack, 0).b({0xC6, 0x41, 0x08, 0x00}).ret();  // mov byte [ecx+8], 0
  const uint32_t restore_first = method();
  e.log(kRestoreFirst, 1).ret(4);
  const uint32_t restore_second = method();
  e.log(kRestoreSecond, 1).ret(4);
  const uint32_t complete = method();
  e.log(kCompleteRevive, 5).ret(20);

  e.org(0x41FB10).log(kEntityOfHandle, 1);
  e.b({0x8B, 0x44, 0x24, 0x04, 0x83, 0xE0, 0x3F});      // mov eax, [esp+4]; and eax, 63
  e.b({0x8B, 0x04, 0x85}).abs(kHandleEntities).ret();  // mov eax, [table + eax*4]
  e.org(0x41D5A0).log(kActorOfEntity, 0).b({0x8B, 0x81}).d(0x7F0).ret();  // mov eax, [ecx+0x7F0]
  e.org(0x4B87C0).log(kLevelOfActor, 0).b({0x0F, 0xB7, 0x41, 0x10}).ret();  // movzx eax, word [ecx+0x10]
  e.org(0x480A00).log(kMoneyGetter, 0).b({0xB8}).abs(kMoneyObjectAddress).ret();
  e.org(kGetUpEndRoutine).log(kGetUpEnd, 2);
  e.b({0xA1}).abs(kGetUpNext).b({0x89, 0x81}).d(0x60C);  // mov eax, [next]; mov [ecx+0x60C], eax
  e.answer(kGetUpEnd).ret(8);

  // The boot.
  e.org(kPresenceCheckRoutine).log(kPresenceCheck, 0).answer(kPresenceCheck).ret();
  e.org(kExecuteCommandRoutine).log(kExecuteCommand, 1).answer(kExecuteCommand).ret(4);
  e.org(kSplashTickRoutine).log(kSplashTick, 0).answer(kSplashTick).ret();
  e.org(kMenuOpenRoutine).log(kMenuOpen, 0).answer(kMenuOpen).ret();
  e.org(kCommandExecutorRoutine).log(kCommandExecutor, 1).answer(kCommandExecutor).ret(4);
  e.org(kOptionsRoutineAddress).log(kOptionsRoutine, 0).answer(kOptionsRoutine).ret();
  e.org(kNewGameRoutine).log(kNewGame, 0);
  e.b({0xA1}).abs(kInitializerAsks).b({0x85, 0xC0, 0x74, 0x0A});  // mov eax, [asks]; test; jz +10
  e.b({0x68}).abs(kNewGameScriptText);                              // push text
  e.b({0xE8});
  e.d(kExecuteCommandRoutine - (e.pc + 4));                         // call 0x55BEB0 (pops 4)
  e.ret();
  e.org(kNewGameScriptText);
  for (char c : std::string("runscript menus/new_game_party")) e.b({uint8_t(c)});
  e.b({0});
  const uint32_t register_command = method();
  e.log(kRegisterCommand, 2).answer(kRegisterCommand).ret(8);
  e.org(kConsoleVtable + 0x10).abs(register_command);

  // The main menu and the save manager.
  e.org(kMenuBuildRoutine).log(kMenuBuild, 0).answer(kMenuBuild).ret();
  e.org(0x5ADCF0).log(kSetLabel, 3).answer(kSetLabel).ret();
  e.org(0x5ADE70).log(kSetOffered, 2).answer(kSetOffered).ret(8);
  // The display text 0x629BF0 is the main block's localised text lookup (kTextLookup).
  e.org(0x602200).log(kStringTable, 0).answer(kStringTable).ret();
  e.org(0x41A460).log(kIntern, 3).answer(kIntern).ret(12);
  e.org(0x5BB920).log(kPrepareContinue, 0).answer(kPrepareContinue).ret();
  e.org(kContinueHandlerRoutine).log(kContinueHandler, 1).answer(kContinueHandler).ret();
  e.org(0x4B2880).log(kSaveManager, 0).answer(kSaveManager).ret();
  // 0x4AECE0 lies 0x30 bytes before the traced 0x4AED10: its body sits elsewhere.
  const uint32_t clear_selection = method();
  e.log(kClearSelection, 1).answer(kClearSelection).ret(4);
  e.org(0x4AECE0).jmp(clear_selection);
  e.org(0x4AE850).log(kDispatchLoad, 1);
  e.b({0x83, 0xB9}).d(0xD4).b({0x03, 0x75, 0x0B});        // cmp dword [ecx+0xD4], 3; jne +11
  e.b({0xA1}).abs(kDispatchState).b({0x89, 0x81}).d(0xD8);  // mov eax, [state]; mov [ecx+0xD8], eax
  e.answer(kDispatchLoad).ret(4);
  e.org(0x55E9A0).log(kFileReader, 0).answer(kFileReader).ret();
  e.org(0x55F580).log(kReadHeader, 3);
  e.b({0x56, 0x57});                                      // push esi; push edi
  e.b({0x8B, 0x74, 0x24, 0x10, 0x8B, 0x7C, 0x24, 0x14});  // esi = name, edi = record
  e.b({0xB9}).d(16).b({0xF3, 0xA4});                      // mov ecx, 16; rep movsb
  e.b({0x5F, 0x5E});                                      // pop edi; pop esi
  e.answer(kReadHeader).ret(12);
  e.org(kSlotFileLoadRoutine).log(kSlotFileLoad, 2).answer(kSlotFileLoad).ret(8);
  e.org(kLoadAckRoutine).log(kLoadAck, 0).answer(kLoadAck).ret();
  const uint32_t set_primary = method();
  e.log(kSetPrimary, 1).b({0x8B, 0x44, 0x24, 0x04, 0x89, 0x41, 0x34}).answer(kSetPrimary).ret(4);
  e.org(kPadsVtable + 0x68).abs(set_primary);

  // The load-game menu.
  e.org(kListSizingRoutine).log(kListSizing, 0).answer(kListSizing).ret();
  e.org(kListBuildRoutine).log(kListBuild, 0).answer(kListBuild).ret();
  e.org(kPopupNavigationRoutine).log(kPopupNavigation, 0).answer(kPopupNavigation).ret();
  e.org(kChooseFileRoutine).log(kChooseFile, 1).answer(kChooseFile).ret();
  e.org(0x5E9C90).log(kPopupRedraw, 0).answer(kPopupRedraw).ret();
  e.org(0x8D5830).log(kArgumentGetter, 1).answer(kArgumentGetter).ret(4);
  const uint32_t navigation_step = method();
  e.log(kNavigationStep, 2).b({0x8B, 0x54, 0x24, 0x04});  // mov edx, [esp+4] (the slot)
  e.b({0xA0}).abs(kNavStep).b({0x88, 0x42, 0x01});        // mov al, [step]; mov [edx+1], al
  e.answer(kNavigationStep).ret(8);
  const uint32_t navigated = method();
  e.log(kNavigated, 1).answer(kNavigated).ret(4);
  e.org(kInputSingletonVtable + 0x1F8).abs(navigation_step);
  e.org(kInputSingletonVtable + 0xE8).abs(navigated);
  const uint32_t argument_integer = method();
  e.log(kArgumentInteger, 0).b({0x8B, 0x41, 0x08}).ret();  // mov eax, [ecx+8]
  e.org(kArgumentVtable + 0x10).abs(argument_integer);

  e.org(kMoneyObjectAddress).abs(kMoneyVtable);
  e.org(kMoneyVtable + 4 * 9).abs(money_get);
  e.org(kMoneyVtable + 4 * 27).abs(money_set);
  e.org(kCharacterVtable + 4 * 7).abs(bring_back);
  e.org(kCharacterVtable + 4 * 10).abs(fallen);
  e.org(kReviveEntityVtable + 4 * 105).abs(restore_first).abs(restore_second);
  e.org(kReviveEntityVtable + 4 * 135).abs(complete);
  e.org(kGameObjectVtable + 4 * 72).abs(party_list);
}

// The game object's slot 130 copies `length` bytes from the guest address `source` into the
// campaign buffer until the look-alike is reset.
inline void script_campaign(uint32_t source, uint32_t length) {
  LookAlike::set(kGameObjectVtable + 0x208, at(kScriptedSerialiseMethod));
  LookAlike::set(kCampaignSource, source);
  LookAlike::set(kCampaignLength, length);
}

// The log emptied and the counts of this block's stubs too (LookAlike::clear_log counts the
// main enumeration's only).
inline void clear_save_log() {
  LookAlike::clear_log();
  for (uint32_t id = kTraceMenuBuild; id < kSaveStubEnd; ++id) LookAlike::set(kCalls + 4 * id, 0);
}
// The party the game object's slot 72 lists (at most five handles are copied; `count` may
// say more).
inline void set_party(std::initializer_list<uint32_t> handles, uint32_t count) {
  uint32_t k = 0;
  for (uint32_t h : handles)
    if (k < 5) LookAlike::set(kPartyHandles + 4 * k++, h);
  LookAlike::set(kPartyCount, count);
}
inline std::vector<Call> save_log(SaveStub id) { return LookAlike::log(Stub(uint32_t(id))); }
inline uint32_t save_calls(SaveStub id) { return LookAlike::calls(Stub(uint32_t(id))); }
inline void save_answer(SaveStub id, uint32_t eax) { LookAlike::answer(Stub(uint32_t(id)), eax); }

}  // namespace inputfixture
