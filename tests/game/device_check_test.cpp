// The storage device check without its settle spin: the stack image and registers the game's
// code finds at its resume point are those of its own entry sequence (compared with the
// look-alike's unregistered copy, which spins), the call completes as the routine would, and
// only the first check logs.
#include "game/device_check.h"

#include <gtest/gtest.h>

#include "tests/game/game_test_support.h"

using namespace gametest;

namespace {

struct GameDeviceCheck : GameTest {
  struct Seen {
    uint32_t esi, saved_edi, saved_esi, saved_ecx, return_address, calls, spins, eax, esi_after, edi_after, esp_delta;
  };
  Seen check(uint32_t routine, uint32_t device) {
    x86p_cpu_reset(&cpu);
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
    const uint32_t before = cpu.esp;
    cpu.ecx = device;
    cpu.esi = 0x51515151;
    cpu.edi = 0xD1D1D1D1;
    x86_guest_call(&cpu, at(routine));
    const uint32_t r = inputfixture::kDeviceCheckRecord;
    return {LookAlike::word(r),      LookAlike::word(r + 4),  LookAlike::word(r + 8),
            LookAlike::word(r + 12), LookAlike::word(r + 16), LookAlike::word(r + 20),
            LookAlike::word(inputfixture::kDeviceCheckSpins), cpu.eax, cpu.esi, cpu.edi, before - cpu.esp};
  }
};

TEST_F(GameDeviceCheck, TheGameCodeAfterTheSpinFindsItsOwnEntryStackImage) {
  vd::native::device_check_reset_for_tests();
  const uint32_t device = alloc(64);
  const Seen guest = check(inputfixture::kDeviceCheckCopy, device);
  EXPECT_EQ(guest.spins, 1u) << "the game's own entry spins";
  const Seen live = check(inputfixture::kDeviceCheckRoutine, device);
  EXPECT_EQ(live.spins, 1u) << "the override skips the spin";
  EXPECT_EQ(live.calls, 2u);
  for (const Seen* s : {&guest, &live}) {
    EXPECT_EQ(s->esi, device) << "ESI = ECX";
    EXPECT_EQ(s->saved_edi, 0xD1D1D1D1u);
    EXPECT_EQ(s->saved_esi, 0x51515151u);
    EXPECT_EQ(s->saved_ecx, device);
    EXPECT_EQ(s->eax, 1u);
    EXPECT_EQ(s->esi_after, 0x51515151u);
    EXPECT_EQ(s->edi_after, 0xD1D1D1D1u);
    EXPECT_EQ(s->esp_delta, 0u);
  }
  EXPECT_EQ(live.return_address, guest.return_address);
}

TEST_F(GameDeviceCheck, OnlyTheFirstCheckLogs) {
  vd::native::device_check_reset_for_tests();
  const uint32_t device = alloc(64);
  for (int i = 0; i < 3; ++i) check(inputfixture::kDeviceCheckRoutine, device);
  EXPECT_EQ(log.count("storage: device checks skip the retail 0.7 s Xbox settle spin (FUN_004aee50); the PC device "
                      "manager's answers do not depend on it"),
            1);
  EXPECT_EQ(vd::native::device_check_count(), 3u);
}

}  // namespace
