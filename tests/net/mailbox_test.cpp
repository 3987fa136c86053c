// The one-slot mailbox: posts carried out at the guest thread's input poll, a post nobody
// takes withdrawn at its deadline and never carried out later, screenshots completed only by
// the frame observer, and the control pump with the console off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "game/extraction_revive.h"
#include "gpu/timing.h"
#include "input/input_services.h"
#include "input/key_injection.h"
#include "net/control.h"
#include "net/mailbox.h"

using namespace vd::native;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t kDikReturn = 0x1C;

// A stand-in guest thread: runs `step` about every millisecond until stopped.
class Poller {
 public:
  explicit Poller(std::function<void()> step) : step_(std::move(step)), thread_([this] { run(); }) {}
  ~Poller() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  std::thread::id id() const { return thread_.get_id(); }
  int steps() const { return steps_; }

 private:
  void run() {
    while (running_) {
      step_();
      ++steps_;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::function<void()> step_;
  std::atomic<bool> running_{true};
  std::atomic<int> steps_{0};
  std::thread thread_;
};

void service() { control_mailbox_service(nullptr, 1.0); }

// The keys the injection slots hold down at script time t.
std::vector<int> keys_down_at(double t) {
  X86pCpu* cpu = nullptr;
  uint8_t state[256] = {};
  vd::input::dinput_fifo_apply(cpu, state, sizeof state, t);
  std::vector<int> keys;
  for (int i = 0; i < 256; ++i)
    if (state[i] == 0x80) keys.push_back(i);
  return keys;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct NetMailbox : ::testing::Test {
  void SetUp() override { vd::input::key_injection_reset_for_tests(); }
  void TearDown() override { vd::input::key_injection_reset_for_tests(); }
};

TEST_F(NetMailbox, CommandsAreCarriedOutAtTheGuestPollWithTheirAnswers) {
  Poller guest(service);
  char why[192];
  struct Case {
    const char* what;
    std::function<int()> post;
    int ok;
    const char* text;  // the answer's beginning
  };
  const Case cases[] = {
      {"a known key", [&] { return control_command_key("Return", 0.5, why, sizeof why); }, 1, ""},
      {"an unknown key", [&] { return control_command_key("NoSuchKey", 0.5, why, sizeof why); }, 0, "\"NoSuchKey\" has no DirectInput mapping"},
      {"a pad without a synthetic pad", [&] { return control_command_pad("a", 1.0, 0.1, why, sizeof why); }, 0,
       "this run has no synthetic pad"},
      {"an assignment cleared", [&] { return control_command_assignment(2, -1, why, sizeof why); }, 1,
       "session assignment cleared"},
      {"a pad that does not exist", [&] { return control_command_assignment(1, 7, why, sizeof why); }, 0,
       "that live pad cannot be assigned to that player"},
      {"a touch without a window", [&] { return control_command_touch(0.5, 0.5, 0, why, sizeof why); }, 0,
       "NOTHING routed it"},
      {"a frame-time reset", [&] { return control_command_performance_reset(why, sizeof why); }, 1,
       "frame-time qualification window reset at the guest input boundary"},
  };
  for (const Case& c : cases) {
    std::strcpy(why, "untouched");
    const ControlCounters before = control_counters();
    EXPECT_EQ(c.post(), c.ok) << c.what;
    EXPECT_EQ(std::string(why).rfind(c.text, 0), 0u) << c.what << ": " << why;
    const ControlCounters after = control_counters();
    if (std::strstr(c.what, "key")) {
      EXPECT_EQ(after.keys_pressed - before.keys_pressed, c.ok ? 1u : 0u) << c.what;
      EXPECT_EQ(after.keys_refused - before.keys_refused, c.ok ? 0u : 1u) << c.what;
    }
    if (std::strstr(c.what, "pad without")) {
      EXPECT_EQ(after.pad_refused - before.pad_refused, 1u);
    }
  }
  // The pressed key reaches the next keyboard state and is held for its time.
  EXPECT_EQ(keys_down_at(1.2), std::vector<int>{kDikReturn});
  EXPECT_TRUE(keys_down_at(1.5).empty());
}

TEST_F(NetMailbox, AFrameTimeResetStartsAnEmptyWindow) {
  uint64_t ns = 1000000000;
  for (uint32_t frame = 1; frame <= 5; ++frame) vd::gpu::gpu_frame_timing_note(ns += 16700000, frame);
  uint64_t total = 0, lo = 0, hi = 0;
  uint32_t intervals = 0, histogram[vd::gpu::kGpuTimingBuckets];
  vd::gpu::gpu_frame_timing_perf(&total, &lo, &hi, &intervals, histogram);
  ASSERT_GT(intervals, 0u);
  Poller guest(service);
  char why[192];
  ASSERT_EQ(control_command_performance_reset(why, sizeof why), 1);
  vd::gpu::gpu_frame_timing_perf(&total, &lo, &hi, &intervals, histogram);
  EXPECT_EQ(intervals, 0u);
}

TEST_F(NetMailbox, GuestReadsRunOnThePollingThreadAndReportsShareOneBuffer) {
  Poller guest(service);
  std::thread::id ran_on;
  ASSERT_EQ(control_command_guest_read([](void* c) { *static_cast<std::thread::id*>(c) = std::this_thread::get_id(); },
                                       &ran_on),
            1);
  EXPECT_EQ(ran_on, guest.id());

  const char* first = nullptr;
  const char* second = nullptr;
  size_t length = 0;
  char why[192];
  ASSERT_EQ(control_command_save(&first, &length, why, sizeof why), 1) << why;
  EXPECT_GT(length, 0u);
  EXPECT_EQ(std::strlen(first), length);
  ASSERT_EQ(control_command_save(&second, &length, why, sizeof why), 1) << why;
  EXPECT_EQ(first, second) << "the report buffer is allocated once and reused";
  EXPECT_EQ(control_counters().save_probes >= 2, true);
}

// Nobody services the slot for the whole deadline (the pump runs with the console off, as
// the console is not started here): the post is withdrawn and a later poll presses nothing.
TEST_F(NetMailbox, AKeyNobodyTakesIsWithdrawnAndNeverPressedLater) {
  ASSERT_EQ(control_port(), 0);
  vd::extraction::extraction_revive_reset_for_tests();
  vd::config::settings_store().extraction_revive = vd::config::ExtractionRevive::off;
  vd::extraction::extraction_revive().set_getting_up(0x1234, true);
  Poller pump([] { control_pump(nullptr, 1.0); });
  char why[192] = "untouched";
  const ControlCounters before = control_counters();
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(control_command_key("Return", 0.5, why, sizeof why), -1);
  const double waited = seconds_since(start);
  // The wait ran to the key's deadline (however late a busy machine ended it).
  EXPECT_EQ(control_command_deadline_s(kControlKey), 5);
  EXPECT_GE(waited, 4.9);
  pump.stop();
  EXPECT_GT(pump.steps(), 0);
  EXPECT_STREQ(why, "untouched");
  // The revive poll ran at every read all the same: without a game it drops its getting-up list.
  EXPECT_EQ(vd::extraction::extraction_revive().getting_up_count(), 0u);

  service();
  EXPECT_TRUE(keys_down_at(1.1).empty());
  EXPECT_EQ(control_counters().keys_pressed, before.keys_pressed);
  EXPECT_EQ(control_counters().keys_refused, before.keys_refused);
}

// Without a GPU device no frame ever reaches the frame observer: the input poll answers a
// screenshot with the renderer's refusal instead.
TEST_F(NetMailbox, WithoutADeviceTheInputPollAnswersAScreenshot) {
  Poller guest(service);
  char why[192] = "";
  const uint8_t* png = reinterpret_cast<const uint8_t*>(why);
  size_t length = 7;
  const uint32_t shots = control_counters().shots;
  EXPECT_EQ(control_command_screenshot(&png, &length, why, sizeof why), 0);
  EXPECT_STREQ(why, "the GPU device does not exist yet, so there is no frame to capture");
  EXPECT_EQ(control_counters().shots, shots);
}

TEST_F(NetMailbox, AScreenshotWithoutFramesTimesOutAndTheNextStartsAfresh) {
  char why[192] = "untouched";
  const uint8_t* png = nullptr;
  size_t length = 0;
  const uint32_t shots = control_counters().shots;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(control_command_screenshot(&png, &length, why, sizeof why), -1);
  EXPECT_GE(seconds_since(start), 9.9);
  EXPECT_STREQ(why, "untouched");
  // The abandoned request leaves nothing for the next one: it is answered afresh.
  std::atomic<int> answer{99};
  std::thread route([&] { answer = control_command_screenshot(&png, &length, why, sizeof why); });
  const Clock::time_point again = Clock::now();
  while (answer.load() == 99 && seconds_since(again) < 60) {
    control_frame_pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  route.join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_EQ(control_counters().shots, shots);
}

}  // namespace
