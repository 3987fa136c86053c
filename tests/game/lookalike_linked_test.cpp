// The look-alike game placed at its linked base, as the tests of code that uses the game's
// fixed guest addresses place it: the image and every stub sit at their linked addresses.
#include "game_test_support.h"
#include "guest/guest_calls.h"

using namespace gametest;
namespace fx = inputfixture;

namespace {

struct GameLookAlikeLinked : GameTest {
  inputfixture::Placement placement() const override { return inputfixture::Placement::kAtLinkedBase; }
};

TEST_F(GameLookAlikeLinked, TheImageAndItsRoutinesAreAtTheirLinkedAddresses) {
  EXPECT_EQ(LookAlike::image(), 0x400000u);
  EXPECT_EQ(at(fx::kSingletonRoutine), 0x5D8920u);
  LookAlike::clear_log();
  EXPECT_EQ(vd::guest::GuestCall::thiscall(&cpu, 0x5D8920, 0, {}), fx::kInputSingleton)
      << "the singleton's answer is its object's linked address";
  EXPECT_EQ(get32(fx::kInputSingleton), fx::kInputSingletonVtable) << "pointers are not moved";
  EXPECT_EQ(LookAlike::calls(fx::kSingleton), 1u);
}

}  // namespace
