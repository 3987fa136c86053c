// The console's observing routes: /status from counters, the PNG writer's layout, screenshots
// captured on a headless device, the report and reset routes through the mailbox, the probe
// route, and what /status reads beside the frame thread (percentiles, the driver name, the
// probe's cap).
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gpu/renderer_test_support.h"
#include "gpu/timing.h"
#include "guest/probes.h"
#include "tarsel/log.h"
#include "net/control.h"
#include "net/control_routes.h"
#include "net/mailbox.h"
#include "net/screenshot.h"
#include "net/status.h"
#include "net_test_support.h"

using namespace vd::native;
using nettest::call_route;
using nettest::Reply;
using Clock = std::chrono::steady_clock;

namespace {

// PNG stores its integers with the high byte first. The casts come before the shifts because a
// byte promotes to a signed int, and 0x80 or more shifted by 24 would not fit in it.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The PNG's IDAT stream walked block by block: each stored block's length and last flag.
struct Blocks {
  std::vector<uint32_t> lengths;
  std::vector<int> last;
  uint32_t adler = 0;
  // The length of IDAT's data, with the two-byte zlib header and the Adler-32 included.
  size_t stream = 0;
};
// Relies on a fixed layout: the 8-byte signature, then the 25 bytes of IHDR (length, type, 13 data
// bytes, CRC), then a single IDAT at offset 33. The checks are expectations that do not stop the
// walk, so a wrong length still moves the pointer on.
Blocks idat_blocks(const uint8_t* png, size_t size) {
  Blocks b;
  const uint8_t* idat = png + 8 + 25;
  EXPECT_EQ(std::memcmp(idat + 4, "IDAT", 4), 0);
  b.stream = be32(idat);
  const uint8_t* d = idat + 8;
  EXPECT_EQ(d[0], 0x78);
  EXPECT_EQ(d[1], 0x01);
  const uint8_t* p = d + 2;
  // The last four bytes of the stream are the Adler-32 and not a block, so the walk ends before
  // them.
  while (p < d + b.stream - 4) {
    // A stored block starts with a flag byte, then its length with the low byte first, then the
    // complement of that length. A length of 4 is written 04 00 FB FF.
    const uint32_t n = p[1] | uint32_t(p[2]) << 8;
    EXPECT_EQ(uint16_t(~n), uint16_t(p[3] | uint32_t(p[4]) << 8));
    b.lengths.push_back(n);
    b.last.push_back(p[0]);
    p += 5 + n;
  }
  b.adler = be32(p);
  // From the Adler-32, 4 bytes lead to IDAT's CRC, 4 more pass it and 12 pass IEND. For one pixel
  // p stands at 52, and 52 + 4 + 4 + 12 = 72.
  EXPECT_EQ(size_t(p + 4 - png) + 4 + 12, size) << "IDAT's CRC and IEND end the file";
  return b;
}

std::vector<uint8_t> pattern_bgra(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  // The i / 13 term keeps the bytes from simply repeating every 256, so shifted rows or swapped
  // channels show. Alpha varies too, though it must not reach the PNG.
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 7 + i / 13);
  return px;
}

TEST(NetStatusRoutes, PngLayoutAtTheStoredBlockSplit) {
  struct Case {
    uint32_t w, h;
    std::vector<uint32_t> blocks;  // stored block lengths
  };
  // The sizes follow from h * (3w + 1) raw bytes: 15 * 4369 = 65535 fills one stored block
  // exactly, and 256 * 256 = 65536 spills one byte into a second. An empty list means that only
  // the number of blocks is checked.
  const Case cases[] = {
      {1, 1, {4}},                 // one row: filter byte and three colour bytes
      {1456, 15, {65535}},         // exactly one full block
      {85, 256, {65535, 1}},       // one byte more: a second block of one byte, marked last
      {640, 480, {}},              // many blocks
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bgra = pattern_bgra(c.w, c.h);
    uint64_t size = 0;
    uint8_t* png = control_png_from_bgra(bgra.data(), c.w, c.h, &size);
    ASSERT_NE(png, nullptr);
    const uint64_t raw = uint64_t(c.h) * (3 * c.w + 1);
    // Rounds up, as 65535 is the most a stored block can hold: 640x480 gives 922080 raw bytes and
    // so 15 blocks.
    const uint64_t nblocks = (raw + 65534) / 65535;
    // Each block adds 5 header bytes and zlib adds 6 (its header and the Adler-32). The other 57
    // are the signature's 8, IHDR's 25, IDAT's 12 bytes of framing and IEND's 12.
    EXPECT_EQ(size, raw + 5 * nblocks + 6 + 57) << c.w << "x" << c.h;
    const Blocks b = idat_blocks(png, size_t(size));
    if (!c.blocks.empty()) {
      EXPECT_EQ(b.lengths, c.blocks) << c.w << "x" << c.h;
    }
    EXPECT_EQ(b.lengths.size(), nblocks);
    for (size_t i = 0; i < b.last.size(); ++i) EXPECT_EQ(b.last[i], i + 1 == b.last.size() ? 1 : 0);

    // The raw rows, the Adler-32 of them, and the pixels as libpng reads them.
    std::vector<uint8_t> rows;
    // Builds the expected raw data: a filter byte of 0 before each row, then the pixels turned
    // from blue, green, red to red, green, blue with alpha dropped.
    for (uint32_t y = 0; y < c.h; ++y) {
      rows.push_back(0);
      for (uint32_t x = 0; x < c.w; ++x) {
        const uint8_t* s = &bgra[(size_t(y) * c.w + x) * 4];
        rows.insert(rows.end(), {s[2], s[1], s[0]});
      }
    }
    // The inner call with a null buffer returns zlib's starting value for the checksum.
    EXPECT_EQ(b.adler, uint32_t(adler32(adler32(0, nullptr, 0), rows.data(), uInt(rows.size()))));
    const nettest::Image image = nettest::decode_png(std::string(reinterpret_cast<char*>(png), size_t(size)));
    ASSERT_TRUE(image.error.empty()) << image.error;
    ASSERT_EQ(image.width, c.w);
    ASSERT_EQ(image.height, c.h);
    // The two buffers have different strides: libpng's rows are 3w bytes, while the expected ones
    // are 3w + 1, and the last + 1 steps over the filter byte.
    for (uint32_t y = 0; y < c.h; ++y)
      ASSERT_EQ(std::memcmp(&image.rgb[size_t(y) * c.w * 3], &rows[size_t(y) * (3 * c.w + 1) + 1], 3 * c.w), 0)
          << "row " << y;
    // The writer's buffer belongs to the caller and is released with free, not delete.
    std::free(png);
  }
}

TEST(NetStatusRoutes, OnePixelPngIsSeventyTwoBytesWithTheseChunks) {
  const uint8_t pixel[4] = {0x30, 0x20, 0x10, 0xFF};  // blue, green, red, alpha
  uint64_t size = 0;
  uint8_t* png = control_png_from_bgra(pixel, 1, 1, &size);
  ASSERT_NE(png, nullptr);
  ASSERT_EQ(size, 72u);
  const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  EXPECT_EQ(std::memcmp(png, signature, 8), 0);
  // After the length and type come width 1, height 1, 8 bits a channel and colour type 2, which is
  // RGB without alpha. The comparison stops before the chunk's CRC, which libpng checks in the
  // test above.
  const uint8_t ihdr[8 + 13] = {0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0};
  EXPECT_EQ(std::memcmp(png + 8, ihdr, sizeof ihdr), 0);
  // IDAT: 15 bytes of zlib: header, one last stored block of 4 bytes, the Adler-32.
  const uint8_t idat[8 + 11] = {0, 0, 0, 15, 'I', 'D', 'A', 'T', 0x78, 0x01, 1, 4, 0, 0xFB, 0xFF, 0, 0x10, 0x20, 0x30};
  EXPECT_EQ(std::memcmp(png + 33, idat, sizeof idat), 0);
  // IEND has no data, so its CRC is the same in every PNG and can be compared as a constant.
  const uint8_t iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  EXPECT_EQ(std::memcmp(png + 60, iend, 12), 0);
  std::free(png);

  EXPECT_EQ(control_png_from_bgra(pixel, 0, 1, &size), nullptr);
  EXPECT_EQ(control_png_from_bgra(pixel, 1, 0, &size), nullptr);
  // Too large for one PNG chunk: refused before anything is read or allocated.
  EXPECT_EQ(control_png_from_bgra(pixel, 0x10000, 0x10000, &size), nullptr);
  // The successful call left 72 here, so the refusals must have overwritten it.
  EXPECT_EQ(size, 0u);
}

TEST(NetStatusRoutes, StatusBeforeAnyFrame) {
  // The frame timing is shared by the whole process, so intervals noted by earlier tests have to
  // be cleared first.
  vd::gpu::gpu_frame_timing_reset();
  // The four counts all differ, so two of them swapped on their way into the control object would
  // show.
  const Reply r = call_route([](int s) { control_status_route(s, 7, 3, 2, 1); });
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  // The ordered variant keeps the keys as they stand in the text; the plain json type would sort
  // them and the order check below would mean nothing.
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {
      "frames_presented", "guest_time_s",  "unbounded",          "renderer_ready",  "renderer_backend",
      "presentation_width", "presentation_height", "frame_ms_avg", "frame_ms_min",   "frame_ms_max",
      "frame_ms_p50",     "frame_ms_p95",  "frame_ms_p99",       "frame_sample_count", "frame_intervals",
      "pid",              "input_recording", "control"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(j["frame_intervals"], 0);
  EXPECT_EQ(j["renderer_ready"], false);
  EXPECT_EQ(j["renderer_backend"], "unavailable");
  EXPECT_EQ(j["pid"], getpid());
  EXPECT_EQ(j["input_recording"], nlohmann::ordered_json::parse(R"({"path":"","events":0})"));
  EXPECT_EQ(j["control"], nlohmann::ordered_json::parse(
                              R"({"requests":7,"keys_pressed":3,"keys_refused":2,"screenshots":1})"));
  // Checked in the raw text because parsing loses the layout: 0.000 and 0 read as the same number.
  EXPECT_NE(r.body.find("\"frame_ms_avg\": 0.000,\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("  \"control\": { \"requests\": 7, "), std::string::npos) << r.body;
  EXPECT_EQ(r.body.back(), '\n');

  char small[64];
  // A buffer too small for the whole text gives 0 instead of a cut-off document, and a null buffer
  // gives 0 whatever size is claimed.
  EXPECT_EQ(control_status_format(small, sizeof small, 0, 0, 0, 0), 0);
  EXPECT_EQ(control_status_format(nullptr, 4096, 0, 0, 0, 0), 0);
}

TEST(NetStatusRoutes, ProbeRouteArmsWithTheCountItFindsAnywhere) {
  struct Case {
    const char* query;
    int status;
    const char* body;
    bool armed;
  };
  // The rows run in order and share the probe's state. The last two are refused yet expect it
  // armed, because a refusal leaves the 9999 set by the row before them. "xn=12" is accepted since
  // "n=" is found anywhere in the query, while "count=3" does not contain it.
  const Case cases[] = {
      {"n=64", 200,
       "hot-entry-point probe armed for 64 entry point(s); the next heartbeat prints the wall-time split.\n", true},
      {"n=0", 200, "hot-entry-point probe disarmed (0).\n", false},
      {"xn=12", 200,
       "hot-entry-point probe armed for 12 entry point(s); the next heartbeat prints the wall-time split.\n", true},
      {"n=9999", 200,
       "hot-entry-point probe armed for 9999 entry point(s); the next heartbeat prints the wall-time split.\n", true},
      {"count=3", 400, "give the number of entry points to track: /performance/probe?n=4096 (n=0 disarms)\n", true},
      {"", 400, "give the number of entry points to track: /performance/probe?n=4096 (n=0 disarms)\n", true},
  };
  for (const Case& c : cases) {
    const Reply r = call_route([&](int s) { control_performance_probe_route(s, c.query); });
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    EXPECT_EQ(x86_hotep_armed() != 0, c.armed) << c.query;
  }
  // The probe outlives the test, so it is disarmed for the tests that follow.
  x86_hotep_arm("0");
}

// The guest counts entry points while the server thread arms and disarms the probe: the cap
// it divides by is read once.
TEST(NetStatusRoutes, ArmingTheProbeBesideTheCountingThreadsIsSafe) {
  tarsel::set_sink([](tarsel::Level, std::string_view) {});  // each arming logs a line
  std::atomic<bool> run{true};
  std::vector<std::thread> guests;
  for (int t = 0; t < 4; ++t)
    guests.emplace_back([&, t] {
      // Each thread starts in its own address range and steps by 16, so the counters keep meeting
      // new entry points.
      uint32_t ep = 0x401000 + 0x100000 * t;
      while (run) x86_hotep_count(ep += 16, 5);
    });
  // Switches between a cap of 7 and disarmed while the threads count. Nothing is compared: the
  // test fails by crashing, as a division by a cap that had just become 0 would.
  for (int i = 0; i < 200000; ++i) x86_hotep_arm(i % 2 ? "0" : "7");
  run = false;
  for (std::thread& g : guests) g.join();
  x86_hotep_arm("0");
  tarsel::set_sink(nullptr);
}

// The heartbeat and /status read the percentiles at the same time over a full ring: both get
// the exact nearest-rank answers, and a new interval changes the answer.
TEST(NetStatusRoutes, FullRingPercentilesOnTwoThreadsAreExact) {
  vd::gpu::gpu_frame_timing_reset();
  // The fixed seed gives the same intervals on every run, so a failure can be repeated.
  std::mt19937_64 random(42);
  std::vector<uint64_t> intervals(vd::gpu::kGpuTimingRing);
  uint64_t now = 1000000000;
  // The first note only sets the starting time; an interval needs two notes, so a full ring takes
  // one note more than it has entries.
  vd::gpu::gpu_frame_timing_note(now, 0);
  for (uint64_t& v : intervals) {
    v = 1000000 + random() % 50000000;
    vd::gpu::gpu_frame_timing_note(now += v, 1);
  }
  std::vector<uint64_t> sorted = intervals;
  std::sort(sorted.begin(), sorted.end());
  // Nearest rank: n * p / 100 rounded up, less one for the index. With 200 entries, p95 gives
  // (19000 + 99) / 100 = 190 and so index 189.
  auto rank = [&](uint64_t p) { return sorted[(sorted.size() * p + 99) / 100 - 1]; };

  struct Answer {
    uint64_t p50 = 0, p95 = 0, p99 = 0;
    uint32_t count = 0;
  };
  // Each reader fills its own row, and the rows are compared only after both joins, so the answers
  // need no lock.
  Answer answers[2][3];
  std::thread readers[2];
  for (int t = 0; t < 2; ++t)
    readers[t] = std::thread([&, t] {
      for (Answer& a : answers[t]) gpu_device_frame_percentiles(&a.p50, &a.p95, &a.p99, &a.count);
    });
  for (std::thread& r : readers) r.join();
  for (int t = 0; t < 2; ++t)
    for (const Answer& a : answers[t]) {
      EXPECT_EQ(a.count, vd::gpu::kGpuTimingRing);
      EXPECT_EQ(a.p50, rank(50));
      EXPECT_EQ(a.p95, rank(95));
      EXPECT_EQ(a.p99, rank(99));
    }

  // A new interval far above the rest pushes out the oldest and moves the top rank.
  vd::gpu::gpu_frame_timing_note(now + 900000000, 2);
  // The first element is the oldest because intervals kept its order of arrival; only the copy was
  // sorted above.
  intervals.erase(intervals.begin());
  intervals.push_back(900000000);
  std::sort(intervals.begin(), intervals.end());
  Answer after;
  gpu_device_frame_percentiles(&after.p50, &after.p95, &after.p99, &after.count);
  EXPECT_EQ(after.p99, intervals[(intervals.size() * 99 + 99) / 100 - 1]);
  EXPECT_EQ(after.p50, intervals[(intervals.size() * 50 + 99) / 100 - 1]);
  // After a reset the call must report a count of 0 and clear the old percentile, not leave the
  // previous answer in place.
  vd::gpu::gpu_frame_timing_reset();
  gpu_device_frame_percentiles(&after.p50, &after.p95, &after.p99, &after.count);
  EXPECT_EQ(after.count, 0u);
  EXPECT_EQ(after.p99, 0u);
}

// A stand-in guest thread for the mailbox routes.
class GuestPoll {
 public:
  GuestPoll() : thread_([this] {
      while (run_) {
        control_mailbox_service(nullptr, 1.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }) {}
  // The flag has to fall before the join, or the loop would never end; a thread still joinable at
  // its destruction would terminate the process.
  ~GuestPoll() {
    run_ = false;
    thread_.join();
  }

 private:
  // Declared before the thread because members are initialised in that order, and the thread reads
  // the flag as soon as it starts.
  std::atomic<bool> run_{true};
  std::thread thread_;
};

TEST(NetStatusRoutes, MailboxRoutesAnswerFromTheGuestPoll) {
  // These routes wait for a poll to carry out their request, so the polling thread has to live
  // until the last reply is in.
  GuestPoll guest;
  const Reply reset = call_route([](int s) { control_performance_reset_route(s, ""); });
  EXPECT_EQ(reset.status, 200);
  EXPECT_EQ(reset.body, "frame-time qualification window reset at the guest input boundary\n");

  const Reply save = call_route([](int s) { control_save_route(s, ""); });
  EXPECT_EQ(save.status, 200);
  EXPECT_EQ(save.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(save.body.empty());
  EXPECT_EQ(save.header("Content-Length"), std::to_string(save.body.size()));

  const Reply input = call_route([](int s) { route_input(s, "controller=1"); });
  // Either status is accepted for the input report; what is required is that the reply has a body.
  EXPECT_TRUE(input.status == 200 || input.status == 409) << input.head;
  EXPECT_FALSE(input.body.empty());

  // No device exists in this test, so the poll itself answers with the refusal and the route does
  // not wait for a frame.
  const Reply shot = call_route([](int s) { route_shot(s, ""); });
  EXPECT_EQ(shot.status, 409);
  EXPECT_EQ(shot.body, "the GPU device does not exist yet, so there is no frame to capture\n");
}

TEST(NetStatusRoutes, AResetNobodyServicesTimesOutAndIsNeverDone) {
  uint64_t now = 5000000000;
  vd::gpu::gpu_frame_timing_reset();
  vd::gpu::gpu_frame_timing_note(now, 0);
  // Two notes 16 ms apart leave exactly one interval, which the final check looks for.
  vd::gpu::gpu_frame_timing_note(now + 16000000, 1);
  const Clock::time_point start = Clock::now();
  const Reply r = call_route([](int s) { control_performance_reset_route(s, ""); });
  // Only a lower bound, a little under the 10 s deadline: a busy machine may end the wait late.
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), 9.9);
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, "the guest did not reach an input poll within 10s; the frame-time window was NOT reset.\n");
  // A poll after the deadline: had the request stayed in the slot, this call would reset the
  // window and the count below would be 0.
  control_mailbox_service(nullptr, 1.0);
  uint32_t intervals = 0;
  vd::gpu::gpu_frame_timing_perf(nullptr, nullptr, nullptr, &intervals, nullptr);
  EXPECT_EQ(intervals, 1u) << "the withdrawn reset was not carried out later";
}

// Screenshots on a headless device: the frame observer completes the capture of a frame
// presented after the request, and the driver name survives the device.
using NetStatusRoutesRenderer = vd::gpu::test::RendererTest;

TEST_F(NetStatusRoutesRenderer, ScreenshotOfAHeadlessFrame) {
  start(32, 16);
  gpu_capture_set_frame_observer(control_frame_pump);
  GuestPoll guest;  // with a device, the input poll leaves the screenshot to the frame observer
  // call_route repeats this until the route has finished, so frames keep being presented after the
  // request arrives. A failed ASSERT leaves only this lambda, not the test.
  auto frame = [] {
    ASSERT_EQ(gpu_frame_begin(), 1);
    gpu_frame_clear(vd::gpu::kGpuClearColor, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f, 0);
    gpu_frame_end();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  const Reply r = call_route([](int s) { route_shot(s, ""); }, frame);
  // Cleared before the first ASSERT, which could otherwise leave the test with the observer still
  // installed.
  gpu_capture_set_frame_observer(nullptr);
  ASSERT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  const nettest::Image image = nettest::decode_png(r.body);
  ASSERT_TRUE(image.error.empty()) << image.error;
  ASSERT_EQ(image.width, 32u);
  ASSERT_EQ(image.height, 16u);
  // The pixel in row 8, column 16, three bytes each: offset (8 * 32 + 16) * 3 = 816.
  const uint8_t* centre = &image.rgb[(8 * 32 + 16) * 3];
  // The clear colour times 255 is 63.75, 127.5 and 191.25; the tolerance of 1 allows either
  // rounding. The unequal channels would also reveal red and blue swapped.
  EXPECT_NEAR(centre[0], 64, 1);
  EXPECT_NEAR(centre[1], 128, 1);
  EXPECT_NEAR(centre[2], 191, 1);

  const char* name = gpu_device_backend();
  // The text is copied while the device lives, and the kept pointer is read again after the
  // teardown to compare with it.
  const std::string before = name;
  EXPECT_NE(before, "unavailable");
  gpu_device_destroy();
  EXPECT_EQ(std::string(name), before) << "the name read before the teardown stays readable";
  EXPECT_STREQ(gpu_device_backend(), "unavailable");
}

}  // namespace
