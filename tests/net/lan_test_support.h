// The LAN tests' scripted game: a front end whose menus follow the director's console
// commands and presses (a press changes the menu at the next read of it, as a key reaches
// the game at its next keyboard read), players with Ready bits, and switches that make
// each of the game's answers fail.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net/session_director.h"

namespace lantest {

struct ScriptedGame : vd::lan::SessionGame {
  std::string menu;
  std::string pending;  // the menu a press or command opens at the next read
  bool has_pending = false;
  std::map<std::string, std::string> command_opens = {{"mainmenuexit 1", "main"}, {"openmenu online", "online"}};
  std::map<std::pair<std::string, std::string>, std::string> press_opens = {
      {{"online", "text_ready"}, "campaign_lobby"},
      {{"campaign_lobby", "text_hostgame"}, "game_options"},
      {{"game_options", "text_inviteslots"}, "host"},
      {{"campaign_lobby", "text_joingame"}, "player_game_options"},
      {{"player_game_options", "text_mapname"}, "games_list"},
      {{"games_list", "text_list"}, "join"},
  };
  std::set<std::string> hidden;  // items the menus do not show
  std::string focused;
  bool popup = false;  // an open popup with the main-menu exit option

  bool capture_ok = true, save_ok = true, online_ok = true, title_ok = true, console_ok = true, press_ok = true;
  uint32_t players = 0, joinable = 1;
  bool everyone_ready = false, local_ready = false, started = false;
  bool ready_works = true, start_works = true;  // whether those presses do what they say

  std::vector<std::string> commands, presses;
  int captures = 0, saves = 0, installs = 0, host_info_resets = 0, menu_refreshes = 0;
  uint32_t title_block = 0, freed_title = 0;
  std::string title_text;

  std::string active_menu(X86pCpu*) override {
    if (has_pending) menu = pending, has_pending = false;
    return menu;
  }
  void open(const std::string& next) { pending = next, has_pending = true; }
  bool queue_command(X86pCpu*, const std::string& text) override {
    commands.push_back(text);
    if (!console_ok) return false;
    auto it = command_opens.find(text);
    if (it != command_opens.end()) open(it->second);
    return true;
  }
  bool focus(X86pCpu*, const std::string& item) override {
    if (hidden.count(item)) return false;
    focused = item;
    return true;
  }
  bool focus_popup_option(X86pCpu*, const std::string& action) override {
    if (!popup || action != "mainMenuExit()") return false;
    focused = action;
    return true;
  }
  bool press_return(double, char* reason, size_t size) override {
    if (!press_ok) {
      snprintf(reason, size, "every hold slot is taken");
      return false;
    }
    presses.push_back(focused);
    if (focused == "mainMenuExit()") popup = false, open("main");
    else if (focused == "text_readygame") local_ready = local_ready || ready_works;
    else if (focused == "text_startgame") started = started || start_works;
    auto it = press_opens.find({menu, focused});
    if (it != press_opens.end()) open(it->second);
    return true;
  }
  bool capture(X86pCpu*, vd::save::CampaignSnapshot& snapshot) override {
    ++captures;
    snapshot.captured = capture_ok;
    snapshot.buffer = 0;  // the snapshot frees a guest block it holds: none here
    return capture_ok;
  }
  bool save_capture(const vd::save::CampaignSnapshot&) override { return ++saves, save_ok; }
  bool can_install(const vd::save::CampaignSnapshot& snapshot) override { return snapshot.captured; }
  bool online(X86pCpu*) override { return online_ok; }
  uint32_t allocate_title(const char* text) override {
    title_text = text;
    return title_block = title_ok ? 0x7000 : 0;
  }
  void free_title(uint32_t block) override { freed_title = block; }
  uint8_t install(X86pCpu*, uint32_t, uint32_t) override { return ++installs, 5; }
  void reset_host_info(X86pCpu*) override { ++host_info_resets; }
  uint32_t joinable_listed_games(X86pCpu*) override { return joinable; }
  bool local_player_ready(X86pCpu*) override { return local_ready; }
  bool game_started(X86pCpu*) override { return started; }
  bool all_ready(X86pCpu*, uint32_t minimum) override { return everyone_ready && players >= minimum; }
  uint32_t player_count(X86pCpu*) override { return players; }
  void refresh_main_menu(X86pCpu*) override { ++menu_refreshes; }
};

// A director over a scripted game the test keeps a pointer to.
struct ScriptedDirector {
  ScriptedGame* game = new ScriptedGame;
  vd::lan::SessionDirector director{std::unique_ptr<vd::lan::SessionGame>(game)};
};

}  // namespace lantest
