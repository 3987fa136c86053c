// The tone fixture program (tools/fixture-programs/tone.c) under vdnative: DirectSound from a
// real guest program, with a second guest thread locking the playing buffer. On SDL's disk
// driver the recorded output must be the program's 440 Hz tone at half scale on both
// channels; in a --no-window run the timed silent device must carry the play cursor.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kVdnative = std::string(VD_BINARY_DIR) + "/vdnative";
const std::string kInstallation = std::string(VD_BINARY_DIR) + "/startup-cases/program_tone";

struct ProgramRun {
  int status = -1;
  std::string log;
};

class DSoundToneProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st;
    ASSERT_EQ(stat(kVdnative.c_str(), &st), 0) << kVdnative << " is not built";
    ASSERT_EQ(stat((kInstallation + "/Vordo.exe").c_str(), &st), 0) << kInstallation << " is not built";
    char dir[] = "/tmp/vd-tone-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    scratch = dir;
  }
  void TearDown() override {
    if (!scratch.empty()) std::system(("rm -rf '" + scratch + "'").c_str());
  }

  // Runs vdnative on the installation with the environment given, at most `seconds`.
  ProgramRun run(const std::string& environment, const std::string& options, int seconds) {
    const std::string log = scratch + "/run.log";
    std::string command = "env -u GAME_PC_DIR -u TARSEL_LOG_FILE -u TARSEL_DEBUG -u SDL_AUDIODRIVER HOME='" +
                          scratch + "' VD_LOG_DIR='" + scratch + "/logs' " + environment + " timeout " +
                          std::to_string(seconds) + " '" + kVdnative + "' " + options + " --run '" +
                          kInstallation + "' >'" + log + "' 2>&1";
    ProgramRun r;
    int raw = std::system(command.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(log);
    r.log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
  }

  std::string scratch;
};

struct Channel {
  double seconds = 0;  // from the first sound to the end
  double frequency = 0;
  float peak = 0;
};

// Float stereo frames at 22050 Hz: per channel the length of the sounding part, its
// frequency by rising zero crossings and its peak.
Channel measure(const std::vector<float>& samples, int channel) {
  Channel c;
  size_t frames = samples.size() / 2, first = frames;
  for (size_t i = 0; i < frames && first == frames; ++i)
    if (samples[2 * i + channel] != 0.0f) first = i;
  if (first == frames) return c;
  int crossings = 0;
  for (size_t i = first; i < frames; ++i) {
    float x = samples[2 * i + channel];
    c.peak = std::max(c.peak, std::fabs(x));
    if (i > first && samples[2 * (i - 1) + channel] < 0.0f && x >= 0.0f) crossings++;
  }
  c.seconds = double(frames - first) / 22050.0;
  c.frequency = crossings / c.seconds;
  return c;
}

TEST_F(DSoundToneProgram, TheDiskDriverRecordsTheToneOnBothChannels) {
  const std::string raw = scratch + "/out.raw";
  ProgramRun r = run("SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='" + raw + "'", "", 60);
  ASSERT_EQ(r.status, 0) << "70..79 name the failing step (73: the cursor did not move for 5 s)\n" << r.log;
  EXPECT_NE(r.log.find("playback opened at 22050 Hz"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("the guest called ExitProcess(0)"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("21 Lock"), std::string::npos) << "the fill and the other thread's 20 locks\n" << r.log;
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  for (int channel : {0, 1}) {
    Channel c = measure(samples, channel);
    EXPECT_GE(c.seconds, 1.5) << "channel " << channel;
    EXPECT_NEAR(c.frequency, 440.0, 3.0) << "channel " << channel;
    EXPECT_NEAR(c.peak, 0.50, 0.02) << "channel " << channel;
  }
}

TEST_F(DSoundToneProgram, AHiddenRunPlaysOnTheTimedSilentDevice) {
  ProgramRun r = run("", "--no-window", 60);
  ASSERT_EQ(r.status, 0) << "70..79 name the failing step (73: the cursor did not move for 5 s; 124: over 60 s)\n"
                         << r.log;
  EXPECT_NE(r.log.find("using the timed SILENT device"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("-- NO HOST AUDIO DEVICE"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("the guest called ExitProcess(0)"), std::string::npos) << r.log;
}

}  // namespace
