// The setup screen: a Session shown in a window of its own (or an off-screen surface) on
// SDL's 2D renderer, drawn with a private ImGui context. It shows the texts, one row per
// required file, a chooser (a path field and a list of the field's folder), a status line,
// a progress bar and the Start and "Choose different files" buttons, and turns keys, pads,
// clicks and dropped files into requests the caller collects each frame. Main thread only.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "install/setup_session.h"

struct ImDrawData;

namespace vd::ui {
class WindowIcon;
}

namespace setup_ui {

struct ViewOptions {
  std::string title;
  std::int32_t width = 960;
  std::int32_t height = 540;
  bool resizable = false;
  std::string font_path;  // empty: the first readable of kCandidates
  float scale = 0;        // density; 0 or less: the window's display scale
  vd::ui::WindowIcon* icon = nullptr;
  bool offscreen = false;
};

enum class Request : std::uint8_t { browse = 0, start = 1, quit = 2 };

// Fonts tried in order when ViewOptions::font_path is empty.
extern const char* const kCandidates[10];
// The list open() tries: kCandidates unless a test replaced it.
std::vector<std::string>& font_candidates();

// The screen's regions, by the names the view records their rectangles under.
enum class Region : std::uint8_t {
  title, message, hint, footer, browse, rows, status, start, again, chooser, progress, progress_fill,
  field, list, count
};

// Draws ImGui's triangles on an SDL renderer: straight colours, alpha blending, one clip
// rectangle per command; textures are SDL textures (the font atlas).
class SdlRmlRenderer {
 public:
  explicit SdlRmlRenderer(SDL_Renderer* renderer) : renderer_(renderer) {}
  void render(const ImDrawData* data);

 private:
  SDL_Renderer* renderer_;
};

class View {
 public:
  View(Session& session, ViewOptions options);
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  bool open();
  bool running() const;
  void finish();
  std::vector<Request> poll();
  void frame();
  const std::string& last_error() const;
  // The screen as ARGB8888 values, row after row.
  bool capture(std::vector<std::uint32_t>& pixels, int& width, int& height);
  void close();

  // The path the user chose last (what a Request::browse stands for); empty when none.
  const std::string& chosen() const;
  // A line shown in place of the session's message while the caller works (empty: none).
  void set_notice(std::string text);
  // The path field's text and the folder the list shows.
  const std::string& field() const;
  const std::string& listed_folder() const;
  // The list's lines as shown ("..", folders with a trailing '/', files, the overflow line).
  const std::vector<std::string>& list_lines() const;
  // A region's rectangle in the last frame (pixels), and the focused control's position in
  // the order field, list, browse, Start, again (-1 none).
  SDL_Rect region(Region r) const;
  int focus() const;
  float density() const;
  SDL_Window* window() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A copy with the double quote, ampersand and angle brackets as the entities of markup.
std::string escape(const std::string& text);

}  // namespace setup_ui
