// SDL's own messages in the host log: after the host set-up every message SDL logs is one
// line on channel "sdl" at the level its priority names.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/host_setup.h"
#include "tarsel/log.h"

namespace {

struct Captured {
  tarsel::Level level;
  std::string text;  // the line without its time stamp
};

TEST(SdlLog, MessagesArriveOnChannelSdlAtTheirOwnLevel) {
  ASSERT_EQ(vd::native::sdl_host_setup(0), 1);
  SDL_LogSetAllPriority(SDL_LOG_PRIORITY_VERBOSE);
  std::vector<Captured> lines;
  tarsel::set_sink([&lines](tarsel::Level level, std::string_view line) {
    lines.push_back({level, std::string(line.size() >= 27 ? line.substr(27) : line)});
  });
  struct Case {
    SDL_LogPriority priority;
    bool sdl_channel_on;
    const char* line;  // null: nothing is written
    tarsel::Level level;
  } cases[] = {
      {SDL_LOG_PRIORITY_VERBOSE, false, nullptr, tarsel::Level::debug},
      {SDL_LOG_PRIORITY_DEBUG, false, nullptr, tarsel::Level::debug},
      {SDL_LOG_PRIORITY_DEBUG, true, "[sdl] a message", tarsel::Level::debug},
      {SDL_LOG_PRIORITY_INFO, false, "[sdl] a message", tarsel::Level::info},
      {SDL_LOG_PRIORITY_WARN, false, "[sdl:warn] a message", tarsel::Level::warn},
      {SDL_LOG_PRIORITY_ERROR, false, "[sdl:error] a message", tarsel::Level::error},
      {SDL_LOG_PRIORITY_CRITICAL, false, "[sdl:error] a message", tarsel::Level::error},
  };
  for (const Case& c : cases) {
    tarsel::enable_channels(c.sdl_channel_on ? "sdl" : "");
    lines.clear();
    SDL_LogMessage(SDL_LOG_CATEGORY_VIDEO, c.priority, "a message");
    if (!c.line) {
      EXPECT_TRUE(lines.empty()) << "priority " << c.priority << ": " << lines[0].text;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << "priority " << c.priority;
    EXPECT_EQ(lines[0].text, c.line);
    EXPECT_EQ(lines[0].level, c.level) << "priority " << c.priority;
  }
  tarsel::set_sink(nullptr);
  SDL_LogResetPriorities();
}

}  // namespace
