// The host script's first steps on the look-alike Vordo.exe with the director's own game
// bridges: the game's serialiser captures a scripted campaign, which is written as the next
// autosave before the script leaves the campaign through the game's console; a publish that
// cannot replace its file stops the script before it leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "game/game_test_support.h"
#include "net/session_director.h"

namespace {

namespace fs = std::filesystem;
namespace fx = inputfixture;
using gametest::LookAlike;
using vd::lan::SessionDirector;

// Gives each test a campaign image in guest memory for the game's serialiser to return, and a
// temporary directory in place of the real autosave directory. TearDown undoes both.
struct NetLanDirectorGuest : gametest::GameTest {
  fs::path dir;
  uint32_t image = 0;

  void SetUp() override {
    GameTest::SetUp();
    LookAlike::clear_log();
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/vd-lan-director-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    vd::lan::lan_autosave_directory_set_for_tests(dir.c_str());
    image = guest_malloc(vd::save::kCampaignImageBytes);
    ASSERT_NE(image, 0u);
    // The filler shows up again as the last byte of the written file, which proves the image was
    // copied to its end.
    memset(g_guest_memory_base + image, 0x22, vd::save::kCampaignImageBytes);
    // Overwrites the start of the filler. The name between the colon and the bracket is what the
    // autosave must begin with.
    const std::string head = "\n[SAVEGAMEBEGIN: Kestrum Gate]";
    memcpy(g_guest_memory_base + image, head.data(), head.size());
    fx::script_campaign(image, vd::save::kCampaignImageBytes);
    LookAlike::answer(fx::kActiveMenu, 0);  // in the campaign: no front-end menu
    LookAlike::answer(fx::kQueueCommand, 1);
  }
  void TearDown() override {
    // The override points into `dir`, so it is taken back before the directory goes.
    vd::lan::lan_autosave_directory_set_for_tests(nullptr);
    guest_free(image);
    fs::remove_all(dir);
  }
};

TEST_F(NetLanDirectorGuest, TheCampaignIsSavedBeforeTheScriptLeavesIt) {
  SessionDirector director;
  ASSERT_TRUE(director.request(SessionDirector::kHost, 2));
  // One poll carries the script through saving and queueing the exit command; it then waits at
  // step 3 for the main menu.
  director.poll(&cpu, 1.0);
  EXPECT_EQ(director.status(), "await main (step 3 of 11)") << log.text();
  std::ifstream in(dir / "autosave0.save", std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  ASSERT_EQ(bytes.size(), 195716u);
  // The length is given so that the terminating zero after the 12 letters is compared too.
  EXPECT_EQ(bytes.substr(0, 13), std::string("Kestrum Gate\0", 13));
  EXPECT_EQ(uint8_t(bytes.back()), 0x22);
  EXPECT_EQ(LookAlike::text(fx::kCommandText), "mainmenuexit 1");
  EXPECT_EQ(LookAlike::calls(fx::kQueueCommand), 1u);
}

TEST_F(NetLanDirectorGuest, AFailedPublishStopsTheScriptInTheCampaign) {
  // Each slot's file name is taken by a directory that is not empty, which a file cannot replace.
  // All five are blocked, so it does not matter which slot is next.
  for (int slot = 0; slot < 5; ++slot) fs::create_directories(dir / ("autosave" + std::to_string(slot) + ".save") / "x");
  SessionDirector director;
  ASSERT_TRUE(director.request(SessionDirector::kHost, 2));
  director.poll(&cpu, 1.0);
  EXPECT_EQ(director.status(), "failed: the running campaign could not be saved before re-forming it");
  EXPECT_EQ(LookAlike::calls(fx::kQueueCommand), 0u) << "\"mainmenuexit 1\" is never queued";
  EXPECT_TRUE(log.has("lan: the session script stopped: the running campaign could not be saved"));

  // Without the game's serialiser answering there is nothing to save at all.
  LookAlike::answer(fx::kGameObject, 0);
  // A new director, since the first has already ended in its failed state.
  SessionDirector again;
  ASSERT_TRUE(again.request(SessionDirector::kHost, 2));
  again.poll(&cpu, 2.0);
  EXPECT_EQ(again.status(), "failed: the running campaign could not be serialized");
}

}  // namespace

namespace {

TEST_F(NetLanDirectorGuest, TheInstallRunsTheGamesRoutinesInOrder) {
  std::unique_ptr<vd::lan::SessionGame> game = vd::lan::retail_session_game();
  const uint32_t online = fx::at(fx::kOnlineObject);
  LookAlike::answer(fx::kOnline, online);
  // The online answer comes from this byte of the object; 1 makes it true.
  gametest::put8(online, 1);
  EXPECT_TRUE(game->online(&cpu));
  const uint32_t title = game->allocate_title("LAN game in progress");
  ASSERT_NE(title, 0u);
  // Of 0x1205 only 0x05 counts, so 5 is what install returns and what ends up in the session.
  LookAlike::answer(fx::Stub(fx::kLanGameModeStub), 0x1205);  // the mode is its low byte
  const uint32_t snapshot = 0x00450000;
  // Drops the calls made while preparing, so the log holds only those of install.
  LookAlike::clear_log();
  const X86pCpu before = cpu;

  EXPECT_EQ(game->install(&cpu, snapshot, title), 5);
  EXPECT_EQ(memcmp(before.regs, cpu.regs, sizeof cpu.regs), 0) << "the guest calls ran on copies";
  const uint32_t session = fx::at(fx::kLanSessionObject), slots = fx::at(fx::kLanSlotsObject),
                 game_object = fx::at(fx::kGameObjectAddress);
  struct Want {
    // `ecx` is the object the routine is called on; 0 means the test does not check it. Only the
    // arguments listed are compared.
    uint32_t id, ecx;
    std::vector<uint32_t> args;
  } want[] = {
      {fx::kLanSessionStub, 0, {}},
      {fx::kLanSessionModeStub, session, {3}},
      {fx::kLanHostSaveStub, online, {snapshot, 0}},
      {fx::kLanHostTitleStub, online, {title}},
      {fx::kLanSlotsStub, 0, {}},
      {fx::kLanSlotsOpenStub, slots, {1}},
      {fx::kGameObject, 0, {}},
      {fx::kLanGameSaveStub, game_object, {snapshot, 3}},
      {fx::kLanGameSlotsStub, game_object, {0}},
      {fx::kLanApplyStub, 0, {}},
      {fx::kLanGameModeStub, game_object, {}},
      {fx::kLanSessionOpenStub, session, {1}},
  };
  std::vector<inputfixture::Call> calls;
  for (const inputfixture::Call& c : LookAlike::log())
    if (c.id != fx::kOnline) calls.push_back(c);  // the net session asks for its object
  // Has to be an ASSERT: the loop below indexes both lists by the same position.
  ASSERT_EQ(calls.size(), std::size(want));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].id, want[i].id) << "call " << i;
    if (want[i].ecx) {
      EXPECT_EQ(calls[i].ecx, want[i].ecx) << "call " << i;
    }
    for (size_t a = 0; a < want[i].args.size(); ++a) EXPECT_EQ(calls[i].arg[a], want[i].args[a]) << "call " << i;
  }
  EXPECT_EQ(LookAlike::text(fx::kLanTitleSeen), "LAN game in progress");
  EXPECT_EQ(LookAlike::byte(fx::kLanHostedFlag), 1);
  EXPECT_EQ(gametest::get8(gametest::img(0x653437)), 5) << "the game mode written into the session";
  // The title was allocated for the test, which frees it after the text has been checked.
  game->free_title(title);
}

}  // namespace
