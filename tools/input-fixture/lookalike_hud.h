// The look-alike's HUD, text and pacing routines, at their linked addresses, each logging its
// calls into the look-alike's call log:
// - the submission routines: the sprite submit 0x59A140 (cdecl: position, size, a word, a
//   flag; keeps the five floats it was pointed at and the flag in a ring of 16 records), the
//   text submit 0x5F11B0 (cdecl, six words, logged) and the scene matrix 0x570970 (cdecl:
//   matrix; keeps its 16 floats in a ring of 4);
// - the HUD groups' routines: the party draw 0x5A43D0 (thiscall), the vitals draw 0x5A3320
//   (cdecl, two arguments; the party draw calls it first when a test asks), the inventory draw 0x5A5170 and the portrait draw 0x5A1AB0
//   (thiscall on the portrait object: it first asks the portrait position 0x5A1650 into the
//   hero slot's entry of the game's position table 0xA0A0CC), each submitting one sprite,
//   one text and one matrix from its own block of arguments; the mouse menu buttons draw
//   0x5FC100 and the input-map update 0x5A6C60 only log;
// - the portrait position 0x5A1650 with the game's x87 sequence (thiscall: result pointer,
//   ret 4), and the portrait mode the host asks: slot 1 of the participation manager's table
//   (the object 0x48DE40 answers) answers from its stub;
// - the power probe's routines: image+0x2B60 (the lead hero, answers), image+0xB8420 (slot i
//   -> i + 0x10), image+0x1B120 (stores its argument into the word ECX points at),
//   image+0x27CA0 (the power object of that key's slot, from a table of four) and a power
//   object's table whose slot at +0xE0 answers the descriptor the object holds at +0x140;
//   the hero's power record is the saves block's 0x41D5A0 (the word at ECX + 0x7F0);
// - the font loader 0x596AF0 (thiscall, pops 8, answers), the font tier question 0x5F5FD0
//   (answers), the dialogue selection's transform builder 0x5707D0 (cdecl, five arguments
//   logged) with a caller whose call returns at 0x5EAD9B and one from elsewhere, the texture
//   lookup 0x5972A0 with 40 callers of their own;
// - the clock accessor 0x55B610 (answers), a frame loop whose call of the accessor returns
//   at image+0x1FF5 and waits on the limiter at image+0x2F3AC4 as the game does (its time
//   comes from a timer routine a test or bench overrides), and a loop of clock reads.
// Its own code and data lie at 0xA78000-0xA8FFFF (the button size 0xA83FFC is the game's).
// Included at the end of lookalike.h.
#pragma once

namespace inputfixture {

// Stub ids of this block: 0x48-0x5F.
enum HudStub : uint32_t {
  kHudSpriteStub = 0x48, kHudTextStub, kHudMatrixStub, kHudPartyStub, kHudVitalsStub, kHudInventoryStub,
  kHudPortraitStub, kHudMenuButtonsStub, kHudInputMapStub, kHudPortraitPositionStub, kHudPortraitModeStub,
  kPowerLeadHeroStub, kPowerSlotIdStub, kPowerKeyStub, kPowerObjectStub, kPowerDescriptorStub,
  kFontLoaderStub, kFontTierStub, kSelectionBuilderStub, kGetTextureStub, kClockAccessorStub,
  kHudStubEnd
};
static_assert(kHudStubEnd <= 0x60, "the HUD block's stub ids are 0x48-0x5F");

inline constexpr uint32_t kHudSpriteRoutine = 0x59A140, kHudTextRoutine = 0x5F11B0, kHudMatrixRoutine = 0x570970,
                          kHudPartyRoutine = 0x5A43D0, kHudVitalsRoutine = 0x5A3320,
                          kHudInventoryRoutine = 0x5A5170, kHudPortraitRoutine = 0x5A1AB0,
                          kHudMenuButtonsRoutine = 0x5FC100, kHudInputMapRoutine = 0x5A6C60,
                          kHudPortraitPositionRoutine = 0x5A1650;
inline constexpr uint32_t kHudPortraitTable = 0xA0A0CC;
inline constexpr uint32_t kPowerLeadHeroRoutine = 0x402B60, kPowerSlotIdRoutine = 0x4B8420,
                          kPowerKeyRoutine = 0x41B120, kPowerObjectRoutine = 0x427CA0;
inline constexpr uint32_t kFontLoaderRoutine = 0x596AF0, kFontTierRoutine = 0x5F5FD0,
                          kSelectionBuilderRoutine = 0x5707D0, kSelectionCallSite = 0x5EAD96,
                          kGetTextureRoutine = 0x5972A0, kClockAccessorRoutine = 0x55B610,
                          kLimiterCallSite = 0x401FF0;  // its call returns at 0x401FF5
inline constexpr uint32_t kClockFlag = 0x7AC288, kClockObjectAddress = 0x7AC248, kLimiterObject = 0x6F3AC4;

// The block's own code and data.
inline constexpr uint32_t kHudCode = 0xA78000;
inline constexpr uint32_t kHudPowerCode = 0xA79000;  // the power routines' bodies, 0x80 apart
inline constexpr uint32_t kPowerObjectVtable = 0xA79800;
inline constexpr uint32_t kSelectionCaller = 0xA7A000, kOtherSelectionCaller = 0xA7A100;
inline constexpr uint32_t kTextureCallers = 0xA7A200, kTextureCallerCount = 40;  // 8 bytes each
inline constexpr uint32_t kFrameLoop = 0xA7B000;      // cdecl (frames)
inline constexpr uint32_t kClockReadLoop = 0xA7B200;  // cdecl (reads)
inline constexpr uint32_t kFrameTimer = 0xA7B300;     // a plain ret: the timer override's address
inline constexpr uint32_t kFrameNow = 0xA80000;       // f32 the timer writes (seconds)
inline constexpr uint32_t kPowerObjects = 0xA80010;   // four power objects, by slot key & 3
// Non-zero: the party draw first calls the vitals draw with the anchor pointer in the next
// word, so that one group's routine runs inside another's.
inline constexpr uint32_t kPartyNestsVitals = 0xA80020;
// Per HUD group (party, vitals, inventory, portraits) a block of submission arguments:
// position x, y, z (+0), size w, h (+12), flag (+20), text x, y, w, h (+24), text scale
// (+40), matrix (+48, 16 floats).
inline constexpr uint32_t kHudBlocks = 0xA81000, kHudBlockStride = 0x100;
inline constexpr uint32_t kSpriteSeen = 0xA82000;  // 16 records of 32 bytes: x, y, z, w, h, flag
inline constexpr uint32_t kMatrixSeen = 0xA82200;  // 4 records of 64 bytes
// The portrait position's last add of its z (fadd dword [edx+0x10]): a test turns it into a
// subtraction (0x62) to make the body differ.
inline uint32_t g_portrait_z_add = 0;

inline uint32_t hud_block(uint32_t group) { return kHudBlocks + kHudBlockStride * group; }

inline void LookAlike::build_hud(Emit& e) {
  auto rel_call = [&](uint32_t target) {
    e.b({0xE8});
    e.d(target - (e.pc + 4));
  };
  // The sprite submit: log, then the record of what it was pointed at.
  e.org(kHudSpriteRoutine).log(kHudSpriteStub, 4);
  e.b({0xA1}).abs(kCalls + 4 * kHudSpriteStub);       // mov eax, [calls]
  e.b({0x48, 0x83, 0xE0, 0x0F, 0xC1, 0xE0, 0x05});      // dec eax; and eax, 15; shl eax, 5
  e.b({0x05}).abs(kSpriteSeen);                         // add eax, records
  e.b({0x8B, 0x54, 0x24, 0x04, 0x51});                  // mov edx, [esp+4]; push ecx
  for (uint8_t k = 0; k < 3; ++k) e.b({0x8B, 0x4A, uint8_t(4 * k), 0x89, 0x48, uint8_t(4 * k)});
  e.b({0x8B, 0x54, 0x24, 0x0C});                        // mov edx, [esp+12] (size)
  for (uint8_t k = 0; k < 2; ++k) e.b({0x8B, 0x4A, uint8_t(4 * k), 0x89, 0x48, uint8_t(12 + 4 * k)});
  e.b({0x8B, 0x4C, 0x24, 0x14, 0x89, 0x48, 0x14});     // mov ecx, [esp+20]; mov [eax+20], ecx
  e.b({0x59}).ret();                                    // pop ecx
  e.org(kHudTextRoutine).log(kHudTextStub, 6).ret();
  e.org(kHudMatrixRoutine).log(kHudMatrixStub, 1);
  e.b({0xA1}).abs(kCalls + 4 * kHudMatrixStub);
  e.b({0x48, 0x83, 0xE0, 0x03, 0xC1, 0xE0, 0x06});      // dec eax; and eax, 3; shl eax, 6
  e.b({0x05}).abs(kMatrixSeen);
  e.b({0x8B, 0x54, 0x24, 0x04, 0x51});
  for (uint8_t k = 0; k < 16; ++k) e.b({0x8B, 0x4A, uint8_t(4 * k), 0x89, 0x48, uint8_t(4 * k)});
  e.b({0x59}).ret();

  // One sprite, one text and one matrix from the group's block.
  auto submissions = [&](uint32_t group) {
    const uint32_t b = hud_block(group);
    e.b({0xFF, 0x35}).abs(b + 20);                      // push [flag]
    e.b({0x6A, 0x00});                                  // push 0
    e.b({0x68}).abs(b + 12);                            // push size
    e.b({0x68}).abs(b);                                 // push position
    rel_call(kHudSpriteRoutine);
    e.b({0x83, 0xC4, 0x10});
    for (uint32_t off : {40u, 36u, 32u, 28u, 24u}) e.b({0xFF, 0x35}).abs(b + off);
    e.b({0x6A, 0x00});
    rel_call(kHudTextRoutine);
    e.b({0x83, 0xC4, 0x18});
    e.b({0x68}).abs(b + 48);
    rel_call(kHudMatrixRoutine);
    e.b({0x83, 0xC4, 0x04});
  };
  e.org(kHudPartyRoutine).log(kHudPartyStub, 0);
  e.b({0xA1}).abs(kPartyNestsVitals);              // mov eax, [nest]
  e.b({0x85, 0xC0, 0x74, 0x12, 0x51});             // test eax, eax; jz past; push ecx
  e.b({0xFF, 0x35}).abs(kPartyNestsVitals + 4);    // push [anchor]
  e.b({0x6A, 0x00});                               // push 0
  rel_call(kHudVitalsRoutine);
  e.b({0x83, 0xC4, 0x08, 0x59});                   // add esp, 8; pop ecx
  submissions(0);
  e.ret();
  e.org(kHudVitalsRoutine).log(kHudVitalsStub, 2);
  submissions(1);
  e.ret();
  e.org(kHudInventoryRoutine).log(kHudInventoryStub, 0);
  submissions(2);
  e.ret();
  e.org(kHudPortraitRoutine).log(kHudPortraitStub, 0);
  e.b({0x51, 0x0F, 0xB6, 0x41, 0x4C, 0x6B, 0xC0, 0x0C});  // push ecx; movzx eax, [ecx+0x4C]; imul eax, 12
  e.b({0x05}).abs(kHudPortraitTable);                      // add eax, table
  e.b({0x50});                                             // push eax (result)
  rel_call(kHudPortraitPositionRoutine);
  e.b({0x59});                                             // pop ecx
  submissions(3);
  e.ret();
  e.org(kHudMenuButtonsRoutine).log(kHudMenuButtonsStub, 0).ret();
  e.org(kHudInputMapRoutine).log(kHudInputMapStub, 0).ret();

  // The portrait position: c = child scale, d = parent scale (parent at ECX+0x2C).
  e.org(kHudPortraitPositionRoutine).log(kHudPortraitPositionStub, 1);
  e.b({0x8B, 0x51, 0x2C, 0x8B, 0x44, 0x24, 0x04});        // mov edx, [ecx+0x2C]; mov eax, [esp+4]
  e.b({0xD9, 0x41, 0x14, 0xD8, 0x49, 0x08, 0xD8, 0x4A, 0x14});  // fld c; fmul child.x; fmul d
  e.b({0xD9, 0x18, 0xD9, 0x00, 0xD8, 0x42, 0x08, 0xD9, 0x18});  // fstp [r]; fld [r]; fadd parent.x; fstp [r]
  e.b({0xD9, 0x41, 0x0C, 0xD8, 0x49, 0x14, 0xD9, 0x58, 0x04});  // fld child.y; fmul c; fstp [r+4]
  e.b({0xD9, 0x40, 0x04, 0xD8, 0x4A, 0x14, 0xD9, 0x58, 0x04});  // fld [r+4]; fmul d; fstp [r+4]
  e.b({0xD9, 0x40, 0x04, 0xD8, 0x42, 0x0C, 0xD9, 0x58, 0x04});  // fld [r+4]; fadd parent.y; fstp [r+4]
  e.b({0xD9, 0x41, 0x14, 0xD8, 0x49, 0x10, 0xD9, 0x58, 0x08});  // fld c; fmul child.z; fstp [r+8]
  e.b({0xD9, 0x42, 0x14, 0xD8, 0x48, 0x08});                    // fld d; fmul [r+8]
  g_portrait_z_add = e.pc + 1;
  e.b({0xD8, 0x42, 0x10, 0xD9, 0x58, 0x08});                    // fadd parent.z; fstp [r+8]
  e.ret(4);
  // The portrait mode: slot 1 of the participation manager's table.
  e.org(kHudCode).log(kHudPortraitModeStub, 0).answer(kHudPortraitModeStub).ret();
  e.org(kParticipationVtable + 4).abs(kHudCode);

  // The power probe's routines.
  uint32_t body = kHudPowerCode;
  auto power = [&](uint32_t routine) {
    e.org(routine).jmp(body).org(body);
    body += 0x80;
  };
  power(kPowerLeadHeroRoutine);
  e.log(kPowerLeadHeroStub, 1).answer(kPowerLeadHeroStub).ret();
  power(kPowerSlotIdRoutine);
  e.log(kPowerSlotIdStub, 1).b({0x8B, 0x44, 0x24, 0x04, 0x83, 0xC0, 0x10}).ret(4);  // eax = argument + 0x10
  power(kPowerKeyRoutine);
  e.log(kPowerKeyStub, 1).b({0x8B, 0x44, 0x24, 0x04, 0x89, 0x01}).ret(4);  // [ecx] = argument
  power(kPowerObjectRoutine);
  e.log(kPowerObjectStub, 1).b({0x8B, 0x44, 0x24, 0x04, 0x8B, 0x00, 0x83, 0xE0, 0x03});  // eax = [arg] & 3
  e.b({0x8B, 0x04, 0x85}).abs(kPowerObjects).ret(4);                                 // eax = objects[eax]
  e.org(body).log(kPowerDescriptorStub, 0).b({0x8B, 0x81}).d(0x140).ret();          // eax = [ecx+0x140]
  e.org(kPowerObjectVtable + 0xE0).abs(body);

  // Text.
  e.org(kFontLoaderRoutine).log(kFontLoaderStub, 2).answer(kFontLoaderStub).ret(8);
  e.org(kAnswers + 4 * kFontLoaderStub).d(1);
  e.org(kFontTierRoutine).log(kFontTierStub, 0).answer(kFontTierStub).ret();
  e.org(kSelectionBuilderRoutine).log(kSelectionBuilderStub, 5).answer(kSelectionBuilderStub).ret();
  e.org(kSelectionCaller);
  for (int i = 0; i < 5; ++i) e.b({0xFF, 0x74, 0x24, 0x14});  // push [esp+20], five times
  e.jmp(kSelectionCallSite).org(kSelectionCallSite);
  rel_call(kSelectionBuilderRoutine);
  e.b({0x83, 0xC4, 0x14}).ret();  // add esp, 20
  e.org(kOtherSelectionCaller);
  for (int i = 0; i < 5; ++i) e.b({0xFF, 0x74, 0x24, 0x14});
  rel_call(kSelectionBuilderRoutine);
  e.b({0x83, 0xC4, 0x14}).ret();
  e.org(kGetTextureRoutine).log(kGetTextureStub, 0).ret();
  for (uint32_t k = 0; k < kTextureCallerCount; ++k) {
    e.org(kTextureCallers + 8 * k);
    rel_call(kGetTextureRoutine);
    e.ret();
  }

  // Pacing: the accessor, the frame loop and the clock reads.
  e.org(kClockAccessorRoutine).log(kClockAccessorStub, 0).answer(kClockAccessorStub).ret();
  e.org(kFrameTimer).ret();
  e.org(kFrameLoop);
  e.b({0x53, 0x83, 0xEC, 0x20});              // push ebx; sub esp, 32 (now at [esp+20])
  e.b({0x8B, 0x5C, 0x24, 0x28});              // mov ebx, [esp+40] (frames)
  const uint32_t frame = e.pc;
  rel_call(kFrameTimer);
  e.b({0xA1}).abs(kFrameNow);                 // mov eax, [now]
  e.b({0x89, 0x44, 0x24, 0x14});              // mov [esp+20], eax
  e.jmp(kLimiterCallSite);
  const uint32_t after_call = e.pc;
  const uint32_t spin = e.pc;
  rel_call(kFrameTimer);
  e.b({0xD9, 0x05}).abs(kFrameNow);           // fld [now]
  e.b({0xD8, 0x25}).abs(kLimiterObject + 28); // fsub [last]
  e.b({0xD8, 0x1D}).abs(kLimiterObject + 24); // fcomp [cap]
  e.b({0xDF, 0xE0, 0x9E});                    // fnstsw ax; sahf
  e.b({0x0F, 0x82}).d(spin - (e.pc + 4));     // jb spin
  e.b({0xA1}).abs(kFrameNow);
  e.b({0xA3}).abs(kLimiterObject + 28);       // last = now
  e.b({0x4B, 0x0F, 0x85}).d(frame - (e.pc + 4));  // dec ebx; jnz frame
  e.b({0x83, 0xC4, 0x20, 0x5B}).ret();        // add esp, 32; pop ebx
  e.org(kLimiterCallSite);
  rel_call(kClockAccessorRoutine);
  e.jmp(after_call);
  e.org(kClockReadLoop);
  e.b({0x53, 0x8B, 0x5C, 0x24, 0x08});        // push ebx; mov ebx, [esp+8]
  const uint32_t read = e.pc;
  rel_call(kClockAccessorRoutine);
  e.b({0x4B, 0x75, uint8_t(read - (e.pc + 3))});  // dec ebx; jnz read
  e.b({0x5B}).ret();
}

// The log emptied and the counts of this block's stubs too.
inline void clear_hud_log() {
  LookAlike::clear_log();
  for (uint32_t id = kHudSpriteStub; id < kHudStubEnd; ++id) LookAlike::set(kCalls + 4 * id, 0);
}
inline std::vector<Call> hud_log(HudStub id) { return LookAlike::log(Stub(uint32_t(id))); }
inline uint32_t hud_calls(HudStub id) { return LookAlike::calls(Stub(uint32_t(id))); }
inline void hud_answer(HudStub id, uint32_t eax) { LookAlike::answer(Stub(uint32_t(id)), eax); }
inline void hud_answer_queue(HudStub id, std::initializer_list<uint32_t> answers) {
  LookAlike::answer_queue(Stub(uint32_t(id)), answers);
}

}  // namespace inputfixture
