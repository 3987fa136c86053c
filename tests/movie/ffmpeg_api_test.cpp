// FFmpeg is opened by the first movie, not at start-up: before a movie is opened the process
// maps none of its libraries; the first open (even of a movie that then fails) maps them
// and fills every entry of the table.
#include "movie/ffmpeg_api.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "movie/fmv_player.h"

namespace {

bool mapped(const char* library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(library) != std::string::npos) return true;
  return false;
}

TEST(MovieFfmpeg, TheFirstMovieOpensTheLibraries) {
  for (const char* library : {"libavformat.so", "libavcodec.so", "libswscale.so", "libswresample.so"})
    EXPECT_FALSE(mapped(library)) << library << " is mapped before any movie";
  char error[256];
  EXPECT_EQ(vd::media::fmv_open("/nonexistent/movie.sfd", nullptr, error, sizeof error), nullptr);
  EXPECT_NE(std::string(error).find("cannot open SFD"), std::string::npos) << error;
  for (const char* library : {"libavformat.so", "libavcodec.so", "libswscale.so", "libswresample.so"})
    EXPECT_TRUE(mapped(library)) << library;
  char why[256] = "";
  ASSERT_EQ(vd::media::ffmpeg_load(why, sizeof why), 1) << why;
  const vd::media::FfmpegApi& api = vd::media::ffmpeg();
  const void* const* slot = reinterpret_cast<const void* const*>(&api);
  for (size_t i = 0; i < sizeof api / sizeof(void*); ++i) EXPECT_NE(slot[i], nullptr) << "entry " << i;
  EXPECT_STREQ(api.avcodec_get_name(AV_CODEC_ID_MPEG1VIDEO), "mpeg1video");
}

}  // namespace
