// The autosave policy as a state machine, and its runtime and the map-load override on the
// look-alike game writing into a real folder.
#include "game/autosave.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>
#include <fstream>
#include <iterator>

#include "game/autosave_notice.h"
#include "game/campaign_snapshot.h"
#include "game/save_catalog.h"
#include "game/save_trace.h"
#include "game/services.h"
#include "game_test_support.h"
#include "guest/boundary.h"

using namespace gametest;
using namespace vd::save;
using namespace vd::native;
namespace fs = std::filesystem;
namespace fx = inputfixture;

namespace {

// Polls with the manager idle and the player in control until the policy answers something
// else than "waiting": that answer and the polls it took.
std::pair<int, int> poll_until_decided(AutosavePolicy* p, AutosaveCheckpoint* out, int limit = 200) {
  // Counting starts at 1 so that the deciding poll is included: an answer on the 64th call gives
  // 64. If every poll answers waiting, the result is kPollWaiting with the limit itself.
  for (int i = 1; i <= limit; ++i) {
    int r = autosave_policy_poll(p, 0, true, out);
    if (r != kPollWaiting) return {r, i};
  }
  return {kPollWaiting, limit};
}

TEST(GameAutosave, PolicyArmsAndTakesAfter64QualifyingPolls) {
  AutosavePolicy p;
  autosave_policy_init(&p);
  AutosaveCheckpoint c{};
  EXPECT_EQ(autosave_policy_poll(&p, 0, true, &c), kPollIdle);
  autosave_policy_map_return(&p, false);  // a failed load arms nothing
  EXPECT_EQ(p.map_returns, 1u);
  EXPECT_EQ(p.map_successes, 0u);
  EXPECT_EQ(autosave_policy_poll(&p, 0, true, &c), kPollIdle);

  autosave_policy_map_return(&p, true);
  // The 64th poll in a row is the one that answers due. The 63 before it answer waiting, and they
  // are what the deferred count of 63 below holds.
  auto [answer, polls] = poll_until_decided(&p, &c);
  EXPECT_EQ(answer, kPollDue);
  EXPECT_EQ(polls, 64);
  EXPECT_EQ(c.id, 1u);
  EXPECT_EQ(c.kind, uint32_t(kCheckpointMapLoad));
  EXPECT_EQ(p.deferred, 63u);
  EXPECT_EQ(p.attempts, 1u);
  // Once a checkpoint has been handed out, polling reports it as active instead of handing out
  // another, until finish is called with its id.
  EXPECT_EQ(autosave_policy_poll(&p, 0, true, &c), kPollActive);
  EXPECT_FALSE(autosave_policy_finish(&p, 7, true));  // a stale id leaves it active
  EXPECT_TRUE(p.is_active);
  // The return value says whether the id matched the active checkpoint, not whether the save
  // worked. A failed save with the right id therefore gives true and is counted under failures.
  EXPECT_TRUE(autosave_policy_finish(&p, 1, false));
  EXPECT_EQ(p.failures, 1u);
  EXPECT_FALSE(autosave_policy_finish(&p, 1, true));  // nothing active any more
  EXPECT_EQ(autosave_policy_poll(&p, 0, true, &c), kPollIdle);
}

// Each row stops the count one poll short of due, interrupts it, then polls 64 more times. A count
// that was paused rather than restarted would answer due on the first of those polls.
TEST(GameAutosave, PolicyRestartsItsCount) {
  struct Case {
    const char* what;
    uint32_t mode;
    bool in_control;
    bool menu;  // a menu shows instead of the interrupting poll
    uint64_t control_deferred;
    int answer_after;  // the answer of 64 more qualifying polls
  } cases[] = {
      {"the manager is busy", 5, true, false, 0, kPollDue},
      {"the player is not in control", 0, false, false, 1, kPollDue},
      {"a menu shows", 0, true, true, 0, kPollIdle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AutosavePolicy p;
    autosave_policy_init(&p);
    autosave_policy_extraction_pad(&p);
    AutosaveCheckpoint out{};
    // 63 polls leave the checkpoint one short, so the interrupting poll takes the place of the one
    // that would have answered due.
    for (int i = 0; i < 63; ++i) ASSERT_EQ(autosave_policy_poll(&p, 0, true, &out), kPollWaiting);
    if (c.menu) {
      // A menu drops the pending checkpoint altogether, which is why this row ends idle after 64
      // more polls, where the other two rows end due.
      autosave_policy_menu_show(&p);
      EXPECT_EQ(p.cancelled_menu, 1u);
    } else {
      EXPECT_EQ(autosave_policy_poll(&p, c.mode, c.in_control, &out), kPollWaiting);
    }
    EXPECT_EQ(p.idle_polls, 0u);
    // Only the row without player control raises this counter. A busy manager restarts the count
    // as well but leaves this at 0.
    EXPECT_EQ(p.control_deferred, c.control_deferred);
    // These answers go unchecked because they differ by row: waiting where the checkpoint
    // survived, idle where the menu cancelled it.
    for (int i = 0; i < 63; ++i) autosave_policy_poll(&p, 0, true, &out);
    EXPECT_EQ(autosave_policy_poll(&p, 0, true, &out), c.answer_after);
    if (c.answer_after == kPollDue) {
      EXPECT_EQ(out.kind, uint32_t(kCheckpointExtractionPad));
    }
  }
  autosave_policy_menu_show(nullptr);  // null policies are ignored
  autosave_policy_map_return(nullptr, true);
  EXPECT_EQ(autosave_policy_poll(nullptr, 0, true, nullptr), kPollIdle);
}

TEST(GameAutosave, ACheckpointArmedDuringASaveWaitsForIt) {
  AutosavePolicy p;
  autosave_policy_init(&p);
  AutosaveCheckpoint c{};
  autosave_policy_map_return(&p, true);
  ASSERT_EQ(poll_until_decided(&p, &c).first, kPollDue);
  autosave_policy_map_return(&p, true);  // while the first is being saved
  EXPECT_TRUE(p.is_pending);
  // Polls made during a save do not count towards the next checkpoint. After these 100, the second
  // one still needs its full 64 once the first is finished.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(autosave_policy_poll(&p, 0, true, &c), kPollActive);
  EXPECT_EQ(c.id, 1u);
  ASSERT_TRUE(autosave_policy_finish(&p, 1, true));
  auto [answer, polls] = poll_until_decided(&p, &c);
  EXPECT_EQ(answer, kPollDue);
  EXPECT_EQ(polls, 64);
  EXPECT_EQ(c.id, 2u);
}

// The control state that the runtime sees through gate(). A test can change it between polls: 3
// lets saves through and is reported as "active", 1 holds them back as "hud-stale".
int g_gate = 3;
int gate(double) { return g_gate; }

// Gives each test its own temporary folder, a reset runtime, a gate that reports control, and a
// guest buffer for the campaign image. The folder and gate overrides are global, so TearDown has
// to clear them before the next test.
struct GameAutosaveGuest : GameTest {
  fs::path dir;
  uint32_t image = 0;
  void SetUp() override {
    GameTest::SetUp();
    ASSERT_GE(autosave_registered(), 0);
    // mkdtemp replaces the X's in place, so the template must be a writable array, and dir can be
    // set only after the call.
    char tmpl[] = "/tmp/vd_autosave_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    autosave_runtime_directory_set_for_tests(dir.c_str());
    autosave_runtime_reset_for_tests();
    g_gate = 3;
    vd::game::gameplay_control_source_set_for_tests(gate);
    // This is a guest address, not a host pointer. The host reaches the bytes at
    // g_guest_memory_base + image.
    image = guest_malloc(kCampaignImageBytes);
    ASSERT_NE(image, 0u);
    fx::clear_save_log();
  }
  void TearDown() override {
    vd::game::gameplay_control_source_set_for_tests(nullptr);
    autosave_runtime_directory_set_for_tests(nullptr);
    guest_free(image);
    fs::remove_all(dir);
  }
  // The campaign the game's serialiser writes next.
  void campaign(const std::string& name, uint8_t fill) {
    // The fill goes in first and the head then overwrites the start, so the last byte still holds
    // the fill value and shows that the image's tail reached the file.
    memset(g_guest_memory_base + image, fill, kCampaignImageBytes);
    std::string head = "\n[SAVEGAMEBEGIN: " + name + "]";
    memcpy(g_guest_memory_base + image, head.data(), head.size());
    fx::script_campaign(image, kCampaignImageBytes);
  }
  // A due save: a map return, then 64 polls in control.
  void save_due() {
    // The save happens inside the 64th poll, and only if nothing holds it back. A busy manager or
    // lost control leaves the checkpoint pending after this returns.
    autosave_runtime_map_return(true);
    for (int i = 0; i < 64; ++i) autosave_runtime_poll(&cpu);
  }
  std::string read(const std::string& name) const {
    // A file that is missing reads as an empty string, so the size and content checks fail on it
    // without a separate test for existence.
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string report() {
    char line[1024];
    EXPECT_GT(autosave_runtime_report(line, sizeof line), 0u);
    return line;
  }
};

TEST_F(GameAutosaveGuest, ADueSaveWritesTheNextAutosave) {
  campaign("Kestrum Gate", 0x11);
  autosave_runtime_map_return(true);
  for (int i = 0; i < 63; ++i) autosave_runtime_poll(&cpu);
  EXPECT_FALSE(fs::exists(dir / "autosave0.save"));
  autosave_runtime_poll(&cpu);
  std::string bytes = read("autosave0.save");
  ASSERT_EQ(bytes.size(), 195716u);
  // The explicit length keeps the terminating zero in the comparison: 12 characters of name plus
  // 1. The campaign's own head follows at byte 132.
  EXPECT_EQ(bytes.substr(0, 13), std::string("Kestrum Gate\0", 13));
  EXPECT_EQ(bytes.substr(132, 30), std::string("\n[SAVEGAMEBEGIN: Kestrum Gate]"));
  EXPECT_EQ(uint8_t(bytes.back()), 0x11);
  EXPECT_EQ(fx::save_calls(fx::kScriptedSerialise), 1u);
  EXPECT_EQ(std::as_const(autosave_notice()).text(), "Autosaved");
  EXPECT_TRUE(log.has("[autosave] succeeded autosave0.save (map load), errno 0")) << log.text();
  EXPECT_EQ(report(),
            "autosave map-success=1/1 scheduled=1 cancelled-menu=0 idle-polls=64 manager-mode=0 control=active "
            "deferred=63 control-deferred=0 attempts=1/1 success=1/1 fail=0/1 pending=0 active=0 last=succeeded "
            "leaf=autosave0.save errno=0 notice=\"Autosaved\"\n");

  campaign("Second", 0x22);
  // The runtime is not reset in between, so this save moves on to the next slot and must leave the
  // first file as it was.
  save_due();
  EXPECT_EQ(read("autosave1.save").substr(0, 7), std::string("Second\0", 7));
  EXPECT_EQ(read("autosave0.save").substr(0, 13), std::string("Kestrum Gate\0", 13));
}

TEST_F(GameAutosaveGuest, HeldBackWhileTheManagerIsBusyOrThePlayerOutOfControl) {
  campaign("Held", 0x33);
  // The runtime reads its manager mode from this guest word, as the view's value of 4 confirms
  // below. Any poll that finds it busy restarts the count.
  put32(img(0x35CC94), 4);
  save_due();
  EXPECT_FALSE(fs::exists(dir / "autosave0.save"));
  EXPECT_EQ(autosave_runtime_view().manager_mode, 4u);
  put32(img(0x35CC94), 0);
  g_gate = 1;
  for (int i = 0; i < 64; ++i) autosave_runtime_poll(&cpu);
  EXPECT_FALSE(fs::exists(dir / "autosave0.save"));
  // Both holds add to deferred, 64 busy polls and 64 without control, making 128. Only the second
  // group counts as control-deferred.
  EXPECT_NE(report().find("control=hud-stale deferred=128 control-deferred=64 "), std::string::npos) << report();
  g_gate = 3;
  // No new map return is needed, because the checkpoint armed at the start outlives both holds and
  // only its count begins again.
  for (int i = 0; i < 64; ++i) autosave_runtime_poll(&cpu);
  EXPECT_TRUE(fs::exists(dir / "autosave0.save"));
  autosave_runtime_poll(nullptr);  // no CPU: nothing at all
}

// Each row breaks one stage of the save and checks the result code, the log line and the notice.
// The log says "none" where the save failed before it had a file name.
TEST_F(GameAutosaveGuest, FailuresAreNamedShownAndLetTheNextCheckpointTry) {
  struct Case {
    const char* what;
    uint32_t result;
    const char* line;
  } cases[] = {
      {"the serialiser is missing", kResultSerializerFailed, "[autosave:error] serializer-failed none (map load), errno 0"},
      {"the campaign names no save", kResultHeaderFailed, "[autosave:error] header-failed none (map load), errno 0"},
      {"the folder is a file", kResultDirectoryFailed, "[autosave:error] directory-failed none (map load), errno 20"},
      {"the slot is a folder", kResultPublishFailed, "[autosave:error] publish-failed autosave0.save (map load), errno 5"},
  };
  const fs::path plain = dir / "plain";
  std::ofstream(plain) << "x";
  // Named strings keep the pointers passed to the directory override valid for the whole test,
  // which a temporary's c_str() would not.
  const std::string folder = dir.string(), file = plain.string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes what the previous row broke, the game object's answer here and the folder just below,
    // so that each row fails for its own reason alone.
    LookAlike::answer(fx::kGameObject, at(fx::kGameObjectAddress));
    autosave_runtime_reset_for_tests();
    autosave_runtime_directory_set_for_tests(folder.c_str());
    campaign("Fine", 0x44);
    if (c.result == kResultSerializerFailed) LookAlike::answer(fx::kGameObject, 0);
    // Overwrites the newline that opens the head, so the save marker no longer matches and no name
    // can be taken from it.
    if (c.result == kResultHeaderFailed) g_guest_memory_base[image] = 'X';
    if (c.result == kResultDirectoryFailed) autosave_runtime_directory_set_for_tests(file.c_str());
    if (c.result == kResultPublishFailed) fs::create_directory(dir / "autosave0.save");
    log.clear();
    save_due();
    AutosaveRuntimeView v = autosave_runtime_view();
    EXPECT_EQ(v.result, c.result);
    EXPECT_EQ(v.policy.failures, 1u);
    EXPECT_FALSE(v.policy.is_active);
    EXPECT_EQ(std::as_const(autosave_notice()).text(), "Autosave failed");
    EXPECT_TRUE(log.has(c.line)) << log.text();
    if (c.result == kResultPublishFailed) fs::remove(dir / "autosave0.save");
  }
  // The next checkpoint saves again.
  autosave_runtime_directory_set_for_tests(folder.c_str());
  LookAlike::answer(fx::kGameObject, at(fx::kGameObjectAddress));
  campaign("Fine", 0x44);
  save_due();
  // The runtime still carries the last row's failure, since it is not reset after the loop. One
  // success here shows that a failed save does not block later checkpoints.
  EXPECT_EQ(autosave_runtime_view().result, uint32_t(kResultSucceeded));
  EXPECT_EQ(autosave_runtime_view().policy.successes, 1u);
}

// Only the low byte of the game's answer decides: 0x101 and 0x1 end in 01 and arm a checkpoint,
// while 0x100 ends in 00 and does not, although the whole register is nonzero.
TEST_F(GameAutosaveGuest, TheMapLoadOverrideArmsOnSuccessOnly) {
  struct Case {
    uint32_t answer;
    bool armed;
    uint32_t trace_answer;
  } cases[] = {{0x101, true, kAnswerYes}, {0x100, false, kAnswerNo}, {0x1, true, kAnswerYes}};
  const uint32_t loader = alloc(0x200);
  for (const Case& c : cases) {
    autosave_runtime_reset_for_tests();
    fx::save_answer(fx::kMapLoad, c.answer);
    // The call runs on a copy, so the untouched cpu.esp can show that the override leaves the
    // guest stack balanced.
    X86pCpu copy = cpu;
    copy.ecx = loader;
    x86_guest_call(&copy, at(fx::kMapLoadRoutine));
    EXPECT_EQ(copy.eax, c.answer) << "the game's result stands";
    EXPECT_EQ(copy.esp, cpu.esp);
    AutosaveRuntimeView v = autosave_runtime_view();
    EXPECT_EQ(v.policy.map_returns, 1u);
    EXPECT_EQ(bool(v.policy.is_pending), c.armed);
    SaveTraceEvent e{};
    // The newest event sits at count - 1, which is the one this row's call has just recorded.
    ASSERT_TRUE(save_trace_event_at(save_trace(), save_trace_event_count(save_trace()) - 1, &e));
    EXPECT_EQ(e.point, uint32_t(kPointMap00484ce0));
    EXPECT_EQ(e.answer, c.trace_answer);
    char label[32];
    snprintf(label, sizeof label, "map=0x%08x", loader);
    EXPECT_STREQ(e.label, label);
  }
  // One call per row reaches the game's own loader, so the override wraps the routine instead of
  // replacing it.
  EXPECT_EQ(fx::save_calls(fx::kMapLoad), 3u);
}

TEST_F(GameAutosaveGuest, TheSaveTraceReportCarriesTheAutosaveLine) {
  char buffer[16384];
  size_t n = save_trace_runtime_report(buffer, sizeof buffer);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(strlen(buffer), n);
  std::string text = buffer;
  EXPECT_EQ(text.rfind("save-trace enabled=1 ", 0), 0u);
  EXPECT_NE(text.find("\nautosave map-success=0/0 "), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  size_t trace_only = 0;
  // With no buffer, this call serves to get the length of the trace part through its last
  // argument.
  save_trace_report(save_trace(), nullptr, 0, &trace_only);
  // Ten bytes more than the trace needs cannot hold the autosave line, and the report then returns
  // 0 instead of a cut-off text.
  EXPECT_EQ(save_trace_runtime_report(buffer, trace_only + 10), 0u) << "the autosave line does not fit";
}

}  // namespace
