// The movie generator vd_make_sfd, run as the build made it: what it writes is a movie the
// player opens with the size, rate and length asked for, and bad command lines are refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "movie/fmv_player.h"

using namespace vd::media;

namespace {

std::string generator() { return std::string(VD_BINARY_DIR) + "/vd_make_sfd"; }

// Each test builds its own Scratch, so files from two tests never share a name; the destructor
// removes the directory with all it holds.
struct Scratch {
  std::string dir;
  Scratch() {
    // mkdtemp overwrites the X's in place, so this must be a writable array, and t holds the final
    // name afterwards.
    char t[] = "/tmp/vd-movie-fixture-XXXXXX";
    dir = mkdtemp(t) ? t : "/tmp";
  }
  ~Scratch() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

// The arguments reach the shell unquoted, which splits one string into separate words.
int run(const std::string& arguments) {
  int status = std::system((generator() + " " + arguments + " 2>/dev/null").c_str());
  // Without a normal exit the result is -1, which matches none of the statuses 0, 1 and 2 expected
  // below.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(MovieFixture, WritesTheMovieAskedFor) {
  Scratch s;
  // The first case leaves rate and fps to the generator: 60 frames in 2 s means 30 fps.
  struct Case {
    std::string options;
    int width, height, rate;
    uint32_t frames;
    double audio_seconds;
  } cases[] = {
      {"--size 320x240 --seconds 2", 320, 240, 22050, 60, 2.0},
      {"--size 96x64 --seconds 1 --fps 25 --rate 11025 --channels 2", 96, 64, 11025, 25, 1.0},
  };
  for (const Case& c : cases) {
    std::string out = s.dir + "/t.sfd";
    ASSERT_EQ(run(out + " " + c.options), 0) << c.options;
    struct stat st{};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 1000);
    char error[256] = "";
    VDFmvAudioSink sink{0, nullptr, nullptr};
    FmvPlayer* p = fmv_open(out.c_str(), &sink, error, sizeof error);
    ASSERT_NE(p, nullptr) << c.options << ": " << error;
    EXPECT_EQ(fmv_width(p), c.width);
    EXPECT_EQ(fmv_height(p), c.height);
    EXPECT_EQ(fmv_sample_rate(p), c.rate);
    double t = 0;
    // The clock advances 0.02 s per update; 10000 rounds, or 200 s, bound a movie that never
    // finishes, and the state check then fails.
    for (int i = 0; i < 10000 && fmv_state(p) != kFmvFinished && fmv_state(p) != kFmvFailed; ++i, t += 0.02)
      fmv_update(p, t);
    EXPECT_EQ(fmv_state(p), kFmvFinished) << c.options;
    EXPECT_EQ(fmv_decoded_frames(p), c.frames) << c.options;
    // Counted per channel pair, not per sample: the stereo case expects 11025, not 22050.
    EXPECT_NEAR(fmv_decoded_audio_frames(p), c.audio_seconds * c.rate, 1024) << c.options;
    fmv_close(p);
  }
}

TEST(MovieFixture, RefusesBadCommandLines) {
  Scratch s;
  const char* bad[] = {"",
                       "OUT",
                       "OUT --size 320 --seconds 2",
                       "OUT --size 320x240",
                       "OUT --size 321x240 --seconds 1",
                       "OUT --size 320x240 --seconds 1 --fps 29",
                       "OUT --size 320x240 --seconds 1 --channels 3",
                       "OUT --size 320x240 --seconds 1 --rate 100",
                       "OUT --size 320x240 --seconds 1 --loud",
                       "OUT --size 64x48 --seconds 1 --jump 1",
                       "OUT --size 64x48 --seconds 1 --jump 1:0",
                       "OUT --size 64x48 --seconds 1 --jump -1:5",
                       "OUT --size 64x48 --seconds 1 --jump 0.5:1e9"};
  for (const char* args : bad) {
    std::string a = args;
    // Only a leading OUT is replaced, so "OUT --size 320" becomes the scratch path plus " --size
    // 320"; the empty string still runs without arguments.
    if (a.rfind("OUT", 0) == 0) a = s.dir + "/bad.sfd" + a.substr(3);
    EXPECT_EQ(run(a), 2) << args;
  }
  // A well-formed command line whose output cannot be created exits with 1, distinct from 2 for a
  // refused one.
  EXPECT_EQ(run("/nonexistent-dir/x.sfd --size 64x48 --seconds 1"), 1);
}
