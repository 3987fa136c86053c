// The movie audio ring: open, queue with growth, play and pause, resampled mixing, the
// movie clock through underruns, close and the report.
#include <gtest/gtest.h>

#include <vector>

#include "audio/movie_audio.h"
#include "win32/kernel32/kernel32_test_support.h"

namespace {

using vd::audio::movie_audio_counters;

// Feeds the movie ring known stereo frames, mixes them at chosen output rates and checks the
// samples, the ring's counters and the clock. An open makes the ring active but paused, play
// starts it, queue appends frames at the movie's own rate, and mix takes them out and adds them to
// the output. The clock advances with the output frames mixed while playing, whether or not data
// was there. This state is shared by the whole process, so it is reset around each test.
class MovieAudio : public ::testing::Test {
 protected:
  void SetUp() override { vd::audio::movie_audio_reset_for_tests(); }
  void TearDown() override { vd::audio::movie_audio_reset_for_tests(); }

  // Stereo frames whose left sample is first + index and right sample its negative.
  static std::vector<float> ramp(size_t count, float first) {
    std::vector<float> f;
    for (size_t i = 0; i < count; ++i) {
      // The values run far past full scale, which works because the mix does not clamp. Whole
      // numbers of this size are exact in a float, so frames can be compared with ==.
      f.push_back(first + float(i));
      // The opposite sign on the right makes swapped or merged channels show up.
      f.push_back(-(first + float(i)));
    }
    return f;
  }
  static void playing(int rate) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(vd::audio::movie_audio_open(rate));
    vd::audio::movie_audio_play();
  }
};

TEST_F(MovieAudio, OpenRefusesNoRateAndStartsPausedWithOneSecondOfRoom) {
  EXPECT_FALSE(vd::audio::movie_audio_open(0));
  EXPECT_FALSE(vd::audio::movie_audio_open(-5));
  EXPECT_FALSE(vd::audio::movie_audio_active());
  EXPECT_EQ(movie_audio_counters().opens, 0u) << "a refused rate changes nothing";
  struct Case {
    int rate;
    size_t capacity;
  };
  // The room is at least one second, rounded up to a power of two and not below 4096: a rate of
  // 1000 would fit in 1024 but gets 4096, and 44100 gets 65536. Each open here replaces the one
  // before without a close.
  for (Case c : {Case{1000, 4096}, Case{44100, 65536}, Case{48000, 65536}}) {
    ASSERT_TRUE(vd::audio::movie_audio_open(c.rate));
    EXPECT_TRUE(vd::audio::movie_audio_active());
    EXPECT_EQ(movie_audio_counters().capacity, c.capacity) << "rate " << c.rate;
  }
  std::vector<float> out(8, 0.0f);
  ASSERT_TRUE(vd::audio::movie_audio_queue(ramp(4, 1).data(), 4));
  vd::audio::movie_audio_mix(out.data(), 4, 48000);
  EXPECT_EQ(out, std::vector<float>(8, 0.0f)) << "paused until played";
  EXPECT_EQ(vd::audio::movie_audio_played_seconds(), 0.0);
}

TEST_F(MovieAudio, QueueRefusals) {
  EXPECT_FALSE(vd::audio::movie_audio_queue(ramp(1, 0).data(), 1)) << "not active";
  ASSERT_TRUE(vd::audio::movie_audio_open(100));
  EXPECT_FALSE(vd::audio::movie_audio_queue(nullptr, 3));
  // A null pointer is accepted as long as no frames are asked for.
  EXPECT_TRUE(vd::audio::movie_audio_queue(nullptr, 0));
  EXPECT_EQ(movie_audio_counters().queued, 0u);
}

TEST_F(MovieAudio, QueueingPastTheCapacityDoublesItAndKeepsTheOrder) {
  playing(1000);
  ASSERT_EQ(movie_audio_counters().capacity, 4096u);
  // Move the head so the old frames wrap when the ring grows.
  ASSERT_TRUE(vd::audio::movie_audio_queue(ramp(4000, 0).data(), 4000));
  // A null output still consumes frames: 1000 of the 4000 stay queued, with the head at 3000.
  vd::audio::movie_audio_mix(nullptr, 3000, 1000);
  ASSERT_EQ(movie_audio_counters().head, 3000u);
  // The 4000 frames now queued still fit. 96 of the new ones go in at the end of the ring and 2904
  // at its start.
  ASSERT_TRUE(vd::audio::movie_audio_queue(ramp(3000, 4000).data(), 3000));  // wraps at 4096
  // 4000 + 5000 = 9000 frames need more than 8192, hence two doublings. The wrapped frames must be
  // laid out in order in the new ring, which is why the head is back at 0.
  ASSERT_TRUE(vd::audio::movie_audio_queue(ramp(5000, 7000).data(), 5000));
  auto c = movie_audio_counters();
  EXPECT_EQ(c.capacity, 16384u) << "9000 queued frames after 4096 doubled twice";
  EXPECT_EQ(c.head, 0u);
  EXPECT_EQ(c.queued, 9000u);
  // The total counts the frames ever queued, 4000 + 3000 + 5000, including the 3000 already
  // consumed.
  EXPECT_EQ(c.queued_total, 12000u);
  std::vector<float> out(2 * 9000, 0.0f);
  vd::audio::movie_audio_mix(out.data(), 9000, 1000);
  for (int i = 0; i < 9000; ++i) {
    // Frames 0 to 2999 were consumed earlier, so the output starts at 3000.
    ASSERT_EQ(out[2 * i], float(3000 + i)) << "frame " << i;
    ASSERT_EQ(out[2 * i + 1], -float(3000 + i)) << "frame " << i;
  }
}

TEST_F(MovieAudio, AFullRingGivenMoreBecomesTwiceAsLarge) {
  playing(4000);
  ASSERT_EQ(movie_audio_counters().capacity, 4096u);
  // 5000 frames exceed 4096 but fit in 8192, so one doubling is enough.
  ASSERT_TRUE(vd::audio::movie_audio_queue(ramp(5000, 0).data(), 5000));
  EXPECT_EQ(movie_audio_counters().capacity, 8192u);
}

TEST_F(MovieAudio, MixingResamplesAndAdds) {
  struct Case {
    int source_rate, output_rate;
    std::vector<float> lefts;  // of the first output frames, source frames 1, 2, 3, ...
  };
  // The step is the source rate over the output rate. 50 into 100 gives 0.5, so every second
  // output frame lies midway between two source frames; 200 into 100 gives 2 and skips every other
  // one.
  const Case cases[] = {
      {100, 100, {1, 2, 3, 4}},
      {50, 100, {1, 1.5f, 2, 2.5f}},
      {200, 100, {1, 3, 5, 7}},
  };
  for (const Case& c : cases) {
    vd::audio::movie_audio_reset_for_tests();
    playing(c.source_rate);
    ASSERT_TRUE(vd::audio::movie_audio_queue(ramp(16, 1).data(), 16));
    // The filling of 10 shows that the mix adds to what is there instead of overwriting it, as it
    // must to share a buffer with the voices.
    std::vector<float> out(2 * c.lefts.size(), 10.0f);
    vd::audio::movie_audio_mix(out.data(), int(c.lefts.size()), c.output_rate);
    for (size_t i = 0; i < c.lefts.size(); ++i) {
      EXPECT_FLOAT_EQ(out[2 * i], 10.0f + c.lefts[i]) << c.source_rate << " -> " << c.output_rate << " frame " << i;
      EXPECT_FLOAT_EQ(out[2 * i + 1], 10.0f - c.lefts[i]) << c.source_rate << " -> " << c.output_rate;
    }
  }
}

TEST_F(MovieAudio, TheLastQueuedFrameIsItsOwnPartner) {
  playing(50);
  ASSERT_TRUE(vd::audio::movie_audio_queue(ramp(1, 4).data(), 1));
  std::vector<float> out(4, 0.0f);
  // The step is 0.5, so the second output frame reads position 0.5, where the only queued frame
  // has no successor.
  vd::audio::movie_audio_mix(out.data(), 2, 100);
  EXPECT_EQ(out[0], 4.0f);
  EXPECT_EQ(out[2], 4.0f) << "halfway past the only frame: no next frame to lean towards";
}

TEST_F(MovieAudio, AnEmptyPlayingRingCountsUnderrunsAndTheClockStillRuns) {
  playing(22050);
  std::vector<float> out(2 * 441, 0.0f);
  vd::audio::movie_audio_mix(out.data(), 441, 44100);
  // Underruns count output frames: 441, although at half the rate they stand for only about 220
  // source frames.
  EXPECT_EQ(movie_audio_counters().underruns, 441u);
  // 441 frames at 44100 Hz are 0.01 s.
  EXPECT_NEAR(vd::audio::movie_audio_played_seconds(), 0.01, 1e-12);
  EXPECT_EQ(out, std::vector<float>(2 * 441, 0.0f));
  ASSERT_TRUE(vd::audio::movie_audio_queue(ramp(2, 1).data(), 2));
  vd::audio::movie_audio_mix(out.data(), 6, 22050);
  // Two of the six frames had data, so four more are added: 441 + 4.
  EXPECT_EQ(movie_audio_counters().underruns, 445u) << "two frames played, then starved again";
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[2], 2.0f);
  EXPECT_EQ(movie_audio_counters().queued, 0u);
}

// Once the movie has queued its last frame, an empty ring is the end of its sound, not
// an underrun; the clock runs on. A new open forgets it.
TEST_F(MovieAudio, AfterTheLastFrameAnEmptyRingIsNoUnderrun) {
  vd::audio::movie_audio_complete();  // not active: nothing
  playing(100);
  ASSERT_TRUE(vd::audio::movie_audio_queue(ramp(3, 1).data(), 3));
  vd::audio::movie_audio_complete();
  std::vector<float> out(2 * 8, 0.0f);
  vd::audio::movie_audio_mix(out.data(), 8, 100);
  EXPECT_EQ(out[4], 3.0f);
  EXPECT_EQ(out[6], 0.0f);
  EXPECT_EQ(movie_audio_counters().underruns, 0u);
  // All eight output frames count towards the clock, the three with sound and the five after the
  // end: 8 / 100 s.
  EXPECT_NEAR(vd::audio::movie_audio_played_seconds(), 0.08, 1e-12);
  // Opened again without a close; the mark left by movie_audio_complete must not carry over.
  playing(100);
  vd::audio::movie_audio_mix(nullptr, 5, 100);
  EXPECT_EQ(movie_audio_counters().underruns, 5u) << "the next movie starts without its last frame queued";
}

TEST_F(MovieAudio, PauseHoldsTheClockAndCloseKeepsItReadable) {
  playing(1000);
  ASSERT_TRUE(vd::audio::movie_audio_queue(ramp(1000, 0).data(), 1000));
  EXPECT_DOUBLE_EQ(vd::audio::movie_audio_queued_seconds(), 1.0);
  vd::audio::movie_audio_mix(nullptr, 250, 1000);
  vd::audio::movie_audio_pause(1);
  // While paused, a mix moves neither the clock nor the queue, so both checks below show the state
  // after the first 250 frames.
  vd::audio::movie_audio_mix(nullptr, 250, 1000);
  EXPECT_NEAR(vd::audio::movie_audio_played_seconds(), 0.25, 1e-12);
  EXPECT_DOUBLE_EQ(vd::audio::movie_audio_queued_seconds(), 0.75);
  vd::audio::movie_audio_pause(0);
  vd::audio::movie_audio_mix(nullptr, 250, 1000);
  EXPECT_NEAR(vd::audio::movie_audio_played_seconds(), 0.5, 1e-12);
  vd::audio::movie_audio_close();
  EXPECT_FALSE(vd::audio::movie_audio_active());
  EXPECT_NEAR(vd::audio::movie_audio_played_seconds(), 0.5, 1e-12);
  // Half a second was still queued; closing drops it but leaves the clock's last value.
  EXPECT_EQ(vd::audio::movie_audio_queued_seconds(), 0.0);
  vd::audio::movie_audio_play();  // not active: nothing
  vd::audio::movie_audio_mix(nullptr, 250, 1000);
  EXPECT_NEAR(vd::audio::movie_audio_played_seconds(), 0.5, 1e-12);
  EXPECT_FALSE(vd::audio::movie_audio_queue(ramp(1, 0).data(), 1));
  ASSERT_TRUE(vd::audio::movie_audio_open(1000));
  EXPECT_EQ(vd::audio::movie_audio_played_seconds(), 0.0) << "a new movie starts its clock at 0";
}

TEST_F(MovieAudio, MixWithoutARateOrFramesDoesNothing) {
  playing(1000);
  // A rate of 0 gives neither a step nor a length of time, so the call must return before it works
  // out either.
  vd::audio::movie_audio_mix(nullptr, 10, 0);
  vd::audio::movie_audio_mix(nullptr, 0, 1000);
  vd::audio::movie_audio_mix(nullptr, -4, 1000);
  EXPECT_EQ(vd::audio::movie_audio_played_seconds(), 0.0);
  EXPECT_EQ(movie_audio_counters().underruns, 0u);
}

TEST_F(MovieAudio, Report) {
  playing(1000);
  ASSERT_TRUE(vd::audio::movie_audio_queue(ramp(3, 0).data(), 3));
  // Three of the five output frames have data, which leaves the two underruns in the report.
  vd::audio::movie_audio_mix(nullptr, 5, 1000);
  k32test::LogCapture log;
  vd::audio::movie_audio_report();
  EXPECT_TRUE(log.has("          movie audio: 1 open(s), 3 frame(s) queued, 2 underrun output frame(s) -- ACTIVE"))
      << log.text();
  vd::audio::movie_audio_close();
  // Cleared so that the checks below see only the second report, which still gives the totals but
  // no longer says ACTIVE.
  log.clear();
  vd::audio::movie_audio_report();
  EXPECT_TRUE(log.has("underrun output frame(s)")) << log.text();
  EXPECT_FALSE(log.has("ACTIVE")) << log.text();
}

}  // namespace
