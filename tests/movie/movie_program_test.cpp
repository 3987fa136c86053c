// The movie fixture program (tools/fixture-programs/movie.c) under vdnative with sound: on
// SDL's disk driver the recorded output must hold the movie's 2 s of sound without a
// silent hole anywhere between its first and last sound, and the movie audio ring must
// never have been starved while the movie played.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::string kVdnative = std::string(VD_BINARY_DIR) + "/vdnative";
const std::string kInstallation = std::string(VD_BINARY_DIR) + "/startup-cases/program_movie";
constexpr double kRate = 22050;

class MovieProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st;
    ASSERT_EQ(stat(kVdnative.c_str(), &st), 0) << kVdnative << " is not built";
    ASSERT_EQ(stat((kInstallation + "/movie.sfd").c_str(), &st), 0) << kInstallation << " is not built";
    char dir[] = "/tmp/vd-movie-sound-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    scratch = dir;
  }
  void TearDown() override {
    if (!scratch.empty()) std::system(("rm -rf '" + scratch + "'").c_str());
  }
  std::string scratch;
};

struct Sound {
  size_t first = 0, last = 0;  // frames holding the first and the last sound
  size_t longest_hole = 0;     // the longest run of silent frames between them
  size_t hole_at = 0;
  bool any = false;
};

// Float stereo frames: where the sound begins and ends, and its longest silent hole.
Sound measure(const std::vector<float>& samples) {
  Sound s;
  const size_t frames = samples.size() / 2;
  auto silent = [&](size_t i) { return samples[2 * i] == 0.0f && samples[2 * i + 1] == 0.0f; };
  size_t run = 0;
  for (size_t i = 0; i < frames; ++i) {
    if (silent(i)) {
      run++;
      continue;
    }
    if (!s.any) {
      s.any = true;
      s.first = i;
    } else if (run > s.longest_hole) {
      s.longest_hole = run;
      s.hole_at = i - run;
    }
    s.last = i;
    run = 0;
  }
  return s;
}

TEST_F(MovieProgram, TheDiskDriverRecordsTheMovieSoundWithoutAHole) {
  const std::string raw = scratch + "/out.raw", log_path = scratch + "/run.log";
  const std::string command = "env -u GAME_PC_DIR -u TARSEL_LOG_FILE -u TARSEL_DEBUG -u DISPLAY -u WAYLAND_DISPLAY "
                              "HOME='" + scratch + "' VD_LOG_DIR='" + scratch +
                              "/logs' SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='" + raw +
                              "' timeout 90 '" + kVdnative + "' --run '" + kInstallation + "' >'" + log_path +
                              "' 2>&1";
  int raw_status = std::system(command.c_str());
  int status = WIFEXITED(raw_status) ? WEXITSTATUS(raw_status) : -1;
  std::ifstream log_in(log_path);
  const std::string log((std::istreambuf_iterator<char>(log_in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(status, 0) << "80..90 name the failing step of the program\n" << log;
  ASSERT_NE(log.find("playback opened at 22050 Hz"), std::string::npos) << log;

  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(movie audio: 1 open\(s\), (\d+) frame\(s\) queued, (\d+) underrun)")))
      << log;
  EXPECT_EQ(std::stoul(m[2].str()), 0u) << "the ring ran dry while the movie played\n" << m[0].str();
  const double queued_s = std::stod(m[1].str()) / kRate;
  EXPECT_GE(queued_s, 1.9) << "the movie's 2 s of sound were not all queued";

  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  Sound s = measure(samples);
  ASSERT_TRUE(s.any) << "the recording is silent";
  EXPECT_GE(double(s.last - s.first) / kRate, 1.9) << "the sound does not last the movie's 2 s";
  EXPECT_LE(double(s.longest_hole) / kRate, 0.010)
      << s.longest_hole << " silent frame(s) at " << double(s.hole_at - s.first) / kRate << " s into the sound";
}

}  // namespace
