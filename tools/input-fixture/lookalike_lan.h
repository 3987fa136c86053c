// The look-alike's routines that make a captured campaign the hosted save of a LAN lobby, at
// their linked addresses, each logging its calls into the look-alike's call log:
// - the host session 0x48FED0 (no arguments; answers its object, whose table's slots 6 and 8
//   pop 4), the net manager's save and title setters 0x608260 (pops 8) and 0x608330 (pops 4;
//   keeps a copy of the title text it was given), the invite slots 0x60C7E0 (no arguments;
//   answers its object) with their opener 0x60B9B0 (pops 4), and the apply routine 0x4D17E0;
// - the game object's (0x46DCE0) slots 131 (pops 8), 160 (pops 4) and 154 (answers the mode).
// Its own code and data lie at 0xA98000-0xA9FFFF. Included at the end of lookalike.h.
#pragma once

namespace inputfixture {

// Stub ids of this block: 0xB0-0xBF.
enum LanStub : uint32_t {
  kLanSessionStub = 0xB0, kLanSessionModeStub, kLanSessionOpenStub, kLanHostSaveStub, kLanHostTitleStub,
  kLanSlotsStub, kLanSlotsOpenStub, kLanApplyStub, kLanGameSaveStub, kLanGameSlotsStub, kLanGameModeStub,
  kLanStubEnd
};
static_assert(kLanStubEnd <= 0xC0, "the LAN block's stub ids are 0xB0-0xBF");

inline constexpr uint32_t kLanSessionRoutine = 0x48FED0, kLanHostSaveRoutine = 0x608260,
                          kLanHostTitleRoutine = 0x608330, kLanSlotsRoutine = 0x60C7E0,
                          kLanSlotsOpenRoutine = 0x60B9B0, kLanApplyRoutine = 0x4D17E0;
inline constexpr uint32_t kLanHostedFlag = 0x70B70D;
// The block's own code and data.
inline constexpr uint32_t kLanCode = 0xA98000;  // methods, 0x100 apart
inline constexpr uint32_t kLanSessionObject = 0xA9C000, kLanSessionVtable = 0xA9C100;
inline constexpr uint32_t kLanSlotsObject = 0xA9D000;
inline constexpr uint32_t kLanTitleSeen = 0xA9E000;  // the last title text given, 64 bytes

inline void LookAlike::build_lan(Emit& e) {
  uint32_t m = kLanCode;
  auto method = [&](uint32_t id, int args, bool answers) {
    const uint32_t at = m;
    m += 0x100;
    e.org(at).log(id, args);
    if (answers) e.answer(id);
    e.ret(uint16_t(4 * args));
    return at;
  };
  e.org(kLanSessionRoutine).log(kLanSessionStub, 0).b({0xB8}).abs(kLanSessionObject).ret();
  e.org(kLanSessionObject).abs(kLanSessionVtable);
  const uint32_t mode = method(kLanSessionModeStub, 1, false), open = method(kLanSessionOpenStub, 1, false);
  e.org(kLanSessionVtable + 0x18).abs(mode);
  e.org(kLanSessionVtable + 0x20).abs(open);
  e.org(kLanHostSaveRoutine).log(kLanHostSaveStub, 2).ret(8);
  e.org(kLanHostTitleRoutine).log(kLanHostTitleStub, 1).copy_text(0, kLanTitleSeen).ret(4);
  e.org(kLanSlotsRoutine).log(kLanSlotsStub, 0).b({0xB8}).abs(kLanSlotsObject).ret();
  e.org(kLanSlotsOpenRoutine).log(kLanSlotsOpenStub, 1).ret(4);
  e.org(kLanApplyRoutine).log(kLanApplyStub, 0).ret();
  const uint32_t save = method(kLanGameSaveStub, 2, false), slots = method(kLanGameSlotsStub, 1, false),
                 game_mode = method(kLanGameModeStub, 0, true);
  e.org(kGameObjectVtable + 4 * 131).abs(save);
  e.org(kGameObjectVtable + 4 * 160).abs(slots);
  e.org(kGameObjectVtable + 4 * 154).abs(game_mode);
}

}  // namespace inputfixture
