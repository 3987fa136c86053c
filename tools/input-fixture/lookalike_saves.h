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
//   that copies a test's image (anywhere in guest memory) into the buffer it is given.
// Its own code and data lie at 0x9F0000-0x9FFFFF.
#pragma once

namespace inputfixture {

// Stub ids of this block: 0xC0 and up, clear of the main enumeration.
enum SaveStub : uint32_t {
  kTraceMenuBuild = 0xC0, kTraceLoadNamed, kTraceLoadManager, kTraceLoadBuffer, kTraceLoadState,
  kTraceSaveRequest, kTraceModeCycle, kTraceSaveState, kTraceSlotWrite, kTraceFinish, kTraceLockCombat,
  kTraceExtractionEntry, kTraceExtractionQueue, kMapLoad, kScriptedSerialise,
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
inline uint32_t save_calls(SaveStub id) { return LookAlike::calls(Stub(uint32_t(id))); }
inline void save_answer(SaveStub id, uint32_t eax) { LookAlike::answer(Stub(uint32_t(id)), eax); }

}  // namespace inputfixture
