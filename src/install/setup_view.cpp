// The setup screen on SDL's 2D renderer with a private ImGui context (see setup_view.h).
// ImGui only builds the font atlas and the triangles: the layout, the focus and every input
// are the view's own, the same in a window and off-screen, so synthetic events drive it
// exactly as a user does. Outside text (paths, file names, messages) is drawn unformatted.
#include "install/setup_view.h"

#include <dirent.h>
#include <imgui.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "win32/user32/window_services.h"

namespace setup_ui {

// Draws a file chooser with status and start controls, and turns window, keyboard, pad, touch and
// drop events into requests for its owner. Each frame handles the waiting events, lays everything
// out into an ImGui draw list and sends the triangles to an SDL renderer. The layout records the
// rectangle of each control, and the next clicks are tested against those. A choice is stored in
// `chosen` and queued as a request, which the owner collects through poll(). open() must succeed
// before frame() does anything, and close() releases what open() made.
const char* const kCandidates[10] = {"/system/fonts/Roboto-Regular.ttf",
                                     "/usr/share/fonts/dejavu/DejaVuSans.ttf",
                                     "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                     "/usr/share/fonts/TTF/DejaVuSans.ttf",
                                     "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf",
                                     "/usr/share/fonts/liberation-sans-fonts/LiberationSans-Regular.ttf",
                                     "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
                                     "/usr/share/fonts/noto-sans/NotoSans-Regular.ttf",
                                     "/Library/Fonts/Arial.ttf",
                                     "/System/Library/Fonts/Helvetica.ttc"};

// Returns the list itself, so a caller can change it before open(). load_font takes the first
// entry it can open.
std::vector<std::string>& font_candidates() {
  static std::vector<std::string> list(std::begin(kCandidates), std::end(kCandidates));
  return list;
}

// Works on one input character at a time, so the "&" of an inserted entity is not escaped again:
// "a<b" becomes "a&lt;b".
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Caps the entries kept from one folder, so that a huge folder does not fill the list;
// refresh_list counts the rest.
constexpr std::size_t kListLimit = 2000;
constexpr Uint32 kDoubleClickMs = 400;

// Splits 0xRRGGBB into channels: 0x5aa2ff gives red 0x5a, green 0xa2 and blue 0xff.
ImU32 rgb(std::uint32_t hex, int alpha = 255) {
  return IM_COL32((hex >> 16) & 0xFF, (hex >> 8) & 0xFF, hex & 0xFF, alpha);
}

constexpr std::uint32_t kBackground = 0x0b0e14, kText = 0xe8ecf4, kMuted = 0x8b93a7, kPanel = 0x141926,
                        kBorder = 0x232b3e, kMark = 0x1b2233, kMarkBorder = 0x3a4560, kProvided = 0x4fc98a,
                        kBrowse = 0x1d2740, kStart = 0x5aa2ff, kStartDisabled = 0x2a3348, kDisabledText = 0x66708a,
                        kRejected = 0xff6b6b, kFooter = 0x66708a, kDarkText = 0x0b0e14, kFocus = 0xffd166;

// Compares the tail byte by byte. The casts matter because std::tolower is undefined for negative
// values, which bytes above 127 become where char is signed.
bool ends_with_ci(const std::string& text, const std::string& tail) {
  if (text.size() < tail.size()) return false;
  for (std::size_t i = 0; i < tail.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - tail.size() + i])) !=
        std::tolower(static_cast<unsigned char>(tail[i])))
      return false;
  return true;
}

// stat follows symbolic links, so a link to a folder counts as a folder. Empty and unreadable
// paths answer false.
bool is_directory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Pure text work, with no look at the disk: ".." cuts the last component, so "/home/a" gives
// "/home" and "/home" gives "/". The root is a special case, as a plain join would give "//name".
std::string join(const std::string& folder, const std::string& name) {
  if (name == "..") {
    std::size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return folder.substr(0, slash);
  }
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Left and top edges belong to the rectangle, right and bottom do not, so two touching controls
// cannot both claim a click. A region not laid out yet is 0 by 0 and holds no point.
bool contains(const SDL_Rect& r, float x, float y) { return x >= r.x && y >= r.y && x < r.x + r.w && y < r.y + r.h; }

}  // namespace

// Replays ImGui's draw commands through SDL_RenderGeometryRaw. ImGui's coordinates are already
// renderer pixels, because draw() sets DisplaySize to the output size, so no scaling is applied.
void SdlRmlRenderer::render(const ImDrawData* data) {
  if (!renderer_ || !data) return;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    const ImDrawVert* vertices = list->VtxBuffer.Data;
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback || cmd.ElemCount == 0) continue;
      // ImGui gives the clip as two corners, SDL wants a size: corners (10, 20) and (110, 70)
      // become 100 by 50.
      SDL_Rect clip{int(cmd.ClipRect.x), int(cmd.ClipRect.y), int(cmd.ClipRect.z - cmd.ClipRect.x),
                    int(cmd.ClipRect.w - cmd.ClipRect.y)};
      // An empty clip would show nothing, so the command is skipped.
      if (clip.w <= 0 || clip.h <= 0) continue;
      SDL_RenderSetClipRect(renderer_, &clip);
      // A command's indices count from its own vertex offset, so the base pointer moves and the
      // vertex count passed below shrinks by the same amount.
      const ImDrawVert* base = vertices + cmd.VtxOffset;
      // SDL reads position, colour and texture coordinates straight from ImGui's interleaved
      // vertices, which is why each stride is the size of a whole ImDrawVert.
      SDL_RenderGeometryRaw(renderer_, static_cast<SDL_Texture*>(cmd.TextureId), &base->pos.x, sizeof(ImDrawVert),
                            reinterpret_cast<const SDL_Color*>(&base->col), sizeof(ImDrawVert), &base->uv.x,
                            sizeof(ImDrawVert), list->VtxBuffer.Size - int(cmd.VtxOffset),
                            list->IdxBuffer.Data + cmd.IdxOffset, int(cmd.ElemCount), sizeof(ImDrawIdx));
    }
  }
  // Drops the last command's clip, so it does not limit whatever is drawn next.
  SDL_RenderSetClipRect(renderer_, nullptr);
}

// Everything behind View: the SDL and ImGui objects, the chooser's state and the rectangles of the
// last layout. The raw pointers are owned here and released in close().
struct View::Impl {
  Session& session;
  ViewOptions options;
  SDL_Window* window = nullptr;
  SDL_Surface* surface = nullptr;
  SDL_Renderer* renderer = nullptr;
  std::unique_ptr<SdlRmlRenderer> drawer;
  ImGuiContext* context = nullptr;
  ImFontAtlas* atlas = nullptr;
  SDL_Texture* font_texture = nullptr;
  ImFont* font = nullptr;
  // The atlas reads these bytes without owning them, so they must stay unchanged while it exists.
  std::vector<unsigned char> font_bytes;
  // Filled while events are handled and emptied by poll().
  std::vector<Request> requests;
  std::vector<SDL_GameController*> pads;
  std::string last_error;
  bool video_started = false;
  bool running = false;
  float density = 1;
  int width = 0, height = 0;
  Uint64 last_ticks = 0;

  // Chooser state.
  std::string field;
  std::string listed;  // the folder the list holds
  std::vector<std::string> lines;
  // How many wanted entries did not fit; when it is not zero, the last line of the list is a note
  // and not a path.
  std::size_t overflow = 0;
  int selected = 0;  // the list's highlighted line
  int scroll = 0;    // first line shown
  int visible_lines = 1;
  int focus = -1;    // 0 field, 1 list, 2 browse, 3 start, 4 again
  std::string chosen;
  // While set, it is shown in place of the session's message.
  std::string notice;
  Uint32 last_click = 0;
  int last_click_line = -1;
  // Rewritten by each layout in renderer pixels, then read by click() and region().
  SDL_Rect regions[int(Region::count)] = {};
  float line_height = 24;

  Impl(Session& s, ViewOptions o) : session(s), options(std::move(o)) {}

  // Stores the reason and releases whatever open() had made so far. It answers false, so callers
  // can return its result directly.
  bool fail(std::string text) {
    last_error = std::move(text);
    close();
    return false;
  }

  // Releases in order of dependence: the context before the font atlas it uses, the texture before
  // its renderer, the renderer before its window or surface, and the video subsystem last. Each
  // handle is reset, so a second call, or one after a half-finished open(), does no harm.
  void close() {
    for (SDL_GameController* pad : pads) SDL_GameControllerClose(pad);
    pads.clear();
    if (context) {
      ImGuiContext* previous = ImGui::GetCurrentContext();
      ImGui::DestroyContext(context);
      // Puts the caller's context back, unless that was the one just destroyed.
      if (previous != context) ImGui::SetCurrentContext(previous);
      context = nullptr;
    }
    if (atlas) {
      IM_DELETE(atlas);
      atlas = nullptr;
    }
    font = nullptr;
    if (font_texture) SDL_DestroyTexture(font_texture);
    font_texture = nullptr;
    drawer.reset();
    if (renderer) SDL_DestroyRenderer(renderer);
    renderer = nullptr;
    if (window) SDL_DestroyWindow(window);
    window = nullptr;
    if (surface) SDL_FreeSurface(surface);
    surface = nullptr;
    if (video_started) SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER);
    video_started = false;
    running = false;
  }

  // Width and height are in output pixels, which can outnumber the window's own units: a 960-unit
  // window with 1920 pixels gives density 2. A positive options.scale replaces that ratio, and the
  // result does not go below 1.
  void apply_dimensions() {
    if (window) {
      SDL_GetRendererOutputSize(renderer, &width, &height);
      int ww = 0, wh = 0;
      SDL_GetWindowSize(window, &ww, &wh);
      float display = ww > 0 ? float(width) / float(ww) : 1.0f;
      density = std::max(1.0f, options.scale > 0 ? options.scale : display);
    } else if (surface) {
      width = surface->w;
      height = surface->h;
      density = std::max(1.0f, options.scale > 0 ? options.scale : 1.0f);
    }
  }

  // Converts window units, in which mouse events arrive, to the pixels of the regions. It differs
  // from density, which a configured scale or the minimum of 1 may change.
  float window_pixel_ratio() const {
    if (!window) return 1;
    int ww = 0, wh = 0;
    SDL_GetWindowSize(window, &ww, &wh);
    return ww > 0 ? float(width) / float(ww) : 1.0f;
  }

  // Reads the font, bakes its glyphs into an atlas and uploads that as a texture. It needs the
  // renderer and the density, so open() calls it after both are known. A named font that fails is
  // an error; the candidates are tried only when no name was given.
  bool load_font() {
    std::string path = options.font_path;
    if (path.empty()) {
      for (const std::string& candidate : font_candidates()) {
        if (std::FILE* f = std::fopen(candidate.c_str(), "rb")) {
          std::fclose(f);
          path = candidate;
          break;
        }
      }
      if (path.empty()) return fail("no usable UI font was found; name one in ViewOptions::font_path");
    }
    std::ifstream in(path, std::ios::binary);
    font_bytes.assign(std::istreambuf_iterator<char>(in), {});
    // A stream that failed before reaching the end may have left partial data, which is dropped
    // and then reported as unreadable.
    if (!in.good() && !in.eof()) font_bytes.clear();
    if (font_bytes.empty()) return fail("the UI font could not be read: " + path);
    // A file that is not a font must not reach the rasteriser's assertions.
    const unsigned char* b = font_bytes.data();
    // The length test comes first, so the four signature bytes can be read even from a tiny file.
    bool known = font_bytes.size() >= 12 && ((b[0] == 0 && b[1] == 1 && b[2] == 0 && b[3] == 0) ||
                                             std::equal(b, b + 4, "true") || std::equal(b, b + 4, "OTTO") ||
                                             std::equal(b, b + 4, "ttcf"));
    atlas = IM_NEW(ImFontAtlas)();
    ImFontConfig config;
    // Otherwise the atlas would free memory that belongs to the vector.
    config.FontDataOwnedByAtlas = false;
    // Glyphs are baked at the body text size, 19 pixels at density 1 and 38 at density 2. Other
    // sizes are stretched from these.
    font = known ? atlas->AddFontFromMemoryTTF(font_bytes.data(), int(font_bytes.size()), 19.0f * density, &config)
                 : nullptr;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    if (!font || !atlas->Build()) return fail("the UI font could not be loaded: " + path);
    atlas->GetTexDataAsRGBA32(&pixels, &w, &h);
    font_texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, w, h);
    if (!font_texture) return fail("the UI font could not be loaded: " + path);
    // Four bytes per pixel, so one row takes w * 4 bytes.
    SDL_UpdateTexture(font_texture, nullptr, pixels, w * 4);
    SDL_SetTextureBlendMode(font_texture, SDL_BLENDMODE_BLEND);
    // Title and footer are drawn at other sizes than the baked one, so the glyphs need smooth
    // scaling.
    SDL_SetTextureScaleMode(font_texture, SDL_ScaleModeLinear);
    // ImGui copies this value into its draw commands, and render() casts it back to a texture.
    atlas->SetTexID(font_texture);
    return true;
  }

  // Builds things in the order they depend on each other: video, window or surface, renderer,
  // dimensions, font, ImGui context. Each failure goes through fail(), which undoes the earlier
  // steps. `running` is set near the end, so frame() ignores a view that did not open.
  bool open() {
    // Makes reopening possible, and frees an old atlas before its font bytes are replaced.
    close();
    last_error.clear();
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return fail(std::string("SDL video is unavailable: ") + SDL_GetError());
    video_started = true;
    SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER);  // pads are optional
    int w = std::max(options.width, 320), h = std::max(options.height, 240);
    if (options.offscreen) {
      // Off-screen, a software renderer draws into this surface, so no window is needed.
      surface = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
      if (!surface) return fail(std::string("the offscreen setup surface could not be created: ") + SDL_GetError());
      renderer = SDL_CreateSoftwareRenderer(surface);
      if (!renderer) return fail(std::string("the offscreen setup renderer could not be created: ") + SDL_GetError());
    } else {
      SDL_Rect usable{};
      if (SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0) {
        // Shrinks the window to the display's usable area; if that is unknown, the requested size
        // stays.
        w = std::min(w, usable.w);
        h = std::min(h, usable.h);
      }
      // Hidden until its renderer exists: making a renderer may replace the window with one
      // of another kind, and a close asked of the first would be lost with it.
      Uint32 flags = SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN | (options.resizable ? SDL_WINDOW_RESIZABLE : 0);
      window = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, flags);
      if (!window) return fail(std::string("the setup window could not be created: ") + SDL_GetError());
      if (options.icon) options.icon->apply(window);
      renderer = SDL_CreateRenderer(window, -1, 0);
      // The default renderer may be unavailable, so a software one is tried before giving up.
      if (!renderer) {
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
        renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
      }
      if (!renderer) return fail(std::string("the setup surface could not be created: ") + SDL_GetError());
      SDL_ShowWindow(window);
      SDL_StartTextInput();
    }
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
    drawer = std::make_unique<SdlRmlRenderer>(renderer);
    apply_dimensions();
    if (!load_font()) return false;
    ImGuiContext* previous = ImGui::GetCurrentContext();
    context = ImGui::CreateContext(atlas);
    // Creating a context can make it current, so the caller's own is put back.
    ImGui::SetCurrentContext(previous);
    if (!context) return fail("the setup context could not be created");
    {
      ImGuiContext* outer = enter();
      // Without file names ImGui does not write its settings or log files to the working folder.
      ImGui::GetIO().IniFilename = nullptr;
      ImGui::GetIO().LogFilename = nullptr;
      leave(outer);
    }
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
      if (SDL_IsGameController(i))
        if (SDL_GameController* pad = SDL_GameControllerOpen(i)) pads.push_back(pad);
    running = true;
    last_ticks = SDL_GetTicks64();
    // Fills the list before the first frame, starting from the home folder if the field is empty.
    refresh_list();
    return true;
  }

  // Makes the private context current and returns the earlier one. Each call is paired with
  // leave(), so a host program that uses ImGui itself keeps its context.
  ImGuiContext* enter() {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context);
    return previous;
  }
  void leave(ImGuiContext* previous) { ImGui::SetCurrentContext(previous); }

  // The list follows the field: its folder, or the home folder while it is empty.
  void refresh_list() {
    std::string folder = field;
    if (folder.empty()) {
      const char* home = std::getenv("HOME");
      folder = home && home[0] ? home : "/";
    }
    // A file or a half-typed name lists the folder around it: "/home/a/Vor" shows "/home/a". Text
    // without any slash leaves no folder, and the list stays empty.
    if (!is_directory(folder)) {
      std::size_t slash = folder.find_last_of('/');
      folder = slash == std::string::npos ? std::string() : slash == 0 ? "/" : folder.substr(0, slash);
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Typing within the same folder keeps the list, its highlight and its scroll position, and
    // avoids reading the folder again.
    if (folder == listed && !lines.empty()) return;
    listed = folder;
    lines.clear();
    overflow = 0;
    selected = 0;
    scroll = 0;
    if (folder.empty()) return;
    std::vector<std::string> folders, files;
    std::size_t total = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool directory = is_directory(join(folder, name));
        // The added "/" makes the comparison cover the whole name: "Vordo.exe" matches,
        // "MyVordo.exe" does not.
        bool wanted = directory || ends_with_ci(name, ".zip") || ends_with_ci(name, "/vordo.exe") ||
                      ends_with_ci("/" + name, "/vordo.exe");
        if (!wanted) continue;
        // Entries past the limit are still counted for the closing note. The ones kept are the
        // first that readdir returns, since sorting comes later.
        if (++total > kListLimit) continue;
        (directory ? folders : files).push_back(directory ? name + "/" : name);
      }
      ::closedir(dir);
    }
    std::sort(folders.begin(), folders.end());
    std::sort(files.begin(), files.end());
    // The root has no parent to offer.
    if (folder != "/") lines.push_back("../");
    lines.insert(lines.end(), folders.begin(), folders.end());
    lines.insert(lines.end(), files.begin(), files.end());
    if (total > kListLimit) {
      // With 2005 wanted entries, 2000 are kept and the note says "and 5 more".
      overflow = total - kListLimit;
      lines.push_back("\xE2\x80\xA6 and " + std::to_string(overflow) + " more");
    }
  }

  // The note is the last line and exists only when something was left out.
  bool line_is_overflow(int i) const { return overflow && i == int(lines.size()) - 1; }

  // Just records the path and queues a request; the owner does the work after poll(). Two choices
  // before one poll leave two requests but a single path, the later one.
  void choose(const std::string& path) {
    if (path.empty()) return;
    chosen = path;
    requests.push_back(Request::browse);
  }

  void set_field(std::string text) {
    field = std::move(text);
    refresh_list();
  }

  // A list line: a folder is entered (the field follows), a file chosen.
  void activate_line(int i) {
    // The range test also covers an empty list, where `selected` is 0 but no line exists.
    if (i < 0 || i >= int(lines.size()) || line_is_overflow(i)) return;
    const std::string& line = lines[std::size_t(i)];
    if (line.back() == '/') {
      // refresh_list marks folders with a trailing "/", which is removed here. "../" becomes "..",
      // which join turns into the parent folder.
      set_field(join(listed, line.substr(0, line.size() - 1)));
      return;
    }
    // Built before set_field, which may rebuild the lines and leave `line` referring to freed
    // text.
    std::string path = join(listed, line);
    set_field(path);
    choose(path);
  }

  bool ready() const { return session.status() == Status::ready || session.status() == Status::accepted; }

  // Runs the control with the given focus number. With no focus (-1) the default case applies:
  // Start when the set is ready, otherwise the text in the field is chosen.
  void activate(int control) {
    switch (control) {
      case 0: choose(field); break;
      case 1: activate_line(selected); break;
      case 2: choose(field); break;
      case 3:
        if (ready()) requests.push_back(Request::start);
        break;
      case 4:
        session.reset();
        chosen.clear();
        notice.clear();
        // An empty field also brings the list back to the home folder.
        set_field("");
        break;
      default:
        if (ready())
          requests.push_back(Request::start);
        else
          choose(field);
    }
  }

  // Steps through the five controls in a ring; adding 5 keeps the remainder from going negative.
  // Forward from 4 gives 10 % 5 = 0, back from 0 gives 4. Without a focus, forward starts at 0 and
  // backward at 4.
  void move_focus(int step) { focus = focus < 0 ? (step > 0 ? 0 : 4) : (focus + step + 5) % 5; }

  void move_selection(int step) {
    if (lines.empty()) return;
    focus = 1;
    selected = std::clamp(selected + step, 0, int(lines.size()) - 1);
    if (selected < scroll) scroll = selected;
    if (selected >= scroll + visible_lines) scroll = selected - visible_lines + 1;
  }

  void click(float x, float y) {
    // In the order of the focus numbers, so the index serves as both the focus and the argument of
    // activate().
    static const Region order[5] = {Region::field, Region::list, Region::browse, Region::start, Region::again};
    for (int i = 0; i < 5; ++i) {
      if (!contains(regions[int(order[i])], x, y)) continue;
      // The layout records this button's rectangle even while it is not drawn, so a click there
      // has to be ignored.
      if (i == 4 && session.status() == Status::collecting) return;  // hidden
      focus = i;
      if (i == 1) {
        // Distance from the top of the list in whole lines, plus the first line shown: 60 pixels
        // down with lines of 24.7 is the third visible line, scroll + 2.
        int line = scroll + int((y - regions[int(Region::list)].y) / line_height);
        // A click in the blank area below the last entry.
        if (line >= int(lines.size())) return;
        Uint32 now = SDL_GetTicks();
        // Unsigned subtraction stays right when the millisecond counter wraps around. Both clicks
        // must hit the same line.
        bool twice = line == last_click_line && now - last_click < kDoubleClickMs;
        last_click = now;
        last_click_line = line;
        selected = line;
        const std::string& text = lines[std::size_t(line)];
        // A single click chooses a file but only highlights a folder, which needs the second click
        // to be entered.
        if (text.back() != '/' || twice) activate_line(line);
        return;
      }
      // Clicking the field only focuses it; activate(0) would submit its text.
      if (i != 0) activate(i);
      return;
    }
  }

  // Translates one SDL event into a change of the chooser or a request. Quitting is queued as
  // well, so the owner can stop its own work before the view ends.
  void handle(const SDL_Event& e) {
    switch (e.type) {
      case SDL_QUIT: requests.push_back(Request::quit); break;
      case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE)
          requests.push_back(Request::quit);
        else if (e.window.event == SDL_WINDOWEVENT_RESIZED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
          apply_dimensions();
        break;
      case SDL_KEYDOWN:
        switch (e.key.keysym.sym) {
          case SDLK_ESCAPE: requests.push_back(Request::quit); break;
          case SDLK_RETURN:
          // With the list focused this opens the highlighted line, elsewhere it works the focused
          // control.
          case SDLK_KP_ENTER: activate(focus); break;
          case SDLK_TAB: move_focus((e.key.keysym.mod & KMOD_SHIFT) ? -1 : 1); break;
          case SDLK_UP: move_selection(-1); break;
          case SDLK_DOWN: move_selection(1); break;
          case SDLK_PAGEUP: move_selection(-visible_lines); break;
          case SDLK_PAGEDOWN: move_selection(visible_lines); break;
          case SDLK_BACKSPACE:
            if (!field.empty()) {
              focus = 0;
              std::string text = field;
              do text.pop_back();
              while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80);
              set_field(text);
            }
            break;
          default: break;
        }
        break;
      case SDL_TEXTINPUT:
        focus = 0;
        // SDL delivers typed text as UTF-8, which is appended as it comes.
        set_field(field + e.text.text);
        break;
      case SDL_DROPFILE:
        if (e.drop.file) {
          set_field(e.drop.file);
          choose(e.drop.file);
          // SDL hands over ownership of the dropped path, so it is freed once the field and the
          // choice have copied it.
          SDL_free(e.drop.file);
        }
        break;
      case SDL_CONTROLLERBUTTONDOWN:
        switch (e.cbutton.button) {
          case SDL_CONTROLLER_BUTTON_A: activate(focus); break;
          case SDL_CONTROLLER_BUTTON_B: requests.push_back(Request::quit); break;
          case SDL_CONTROLLER_BUTTON_DPAD_LEFT: move_focus(-1); break;
          case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: move_focus(1); break;
          case SDL_CONTROLLER_BUTTON_DPAD_UP: move_selection(-1); break;
          case SDL_CONTROLLER_BUTTON_DPAD_DOWN: move_selection(1); break;
          default: break;
        }
        break;
      case SDL_CONTROLLERDEVICEADDED:
        // For this event `which` is a device index, as SDL_GameControllerOpen expects. SDL counts
        // openings, so a pad listed twice is also closed twice.
        if (SDL_GameController* pad = SDL_GameControllerOpen(e.cdevice.which)) pads.push_back(pad);
        break;
      case SDL_MOUSEBUTTONDOWN: {
        float ratio = window_pixel_ratio();
        click(float(e.button.x) * ratio, float(e.button.y) * ratio);
        break;
      }
      // Finger positions run from 0 to 1 across the window, so they are multiplied by the pixel
      // size and not by the window ratio: 0.5 of 1920 is 960.
      case SDL_FINGERDOWN: click(e.tfinger.x * float(width), e.tfinger.y * float(height)); break;
      default: break;
    }
  }

  // Draws one frame into ImGui's lists, recording every region.
  void layout_and_draw(ImDrawList* d) {
    const float k = density;
    const float W = float(width), H = float(height);
    const float pad_x = std::max(W * 0.04f, 8 * k), pad_y = std::max(H * 0.03f, 6 * k);
    // The content is a centred column of at most 640 scaled pixels. At 960 wide and density 1 the
    // margin is 38.4, the column 640 and x0 160.
    const float cw = std::min(640 * k, W - 2 * pad_x);
    const float x0 = (W - cw) / 2;
    const float text_size = 19 * k;
    auto rect = [&](Region r, float x, float y, float w, float h) {
      regions[int(r)] = SDL_Rect{int(x), int(y), int(w), int(h)};
    };
    // Draws the text and returns its height after wrapping, which callers use to place the next
    // part. A wrap of 0 keeps it on one line.
    auto text = [&](float size, float x, float y, std::uint32_t colour, const std::string& s, float wrap) {
      d->AddText(font, size, ImVec2(x, y), rgb(colour), s.data(), s.data() + s.size(), wrap);
      return font->CalcTextSizeA(size, 1e9f, wrap, s.data(), s.data() + s.size()).y;
    };
    auto button = [&](Region r, float x, float y, float w, float h, std::uint32_t fill, std::uint32_t ink,
                      const std::string& label, bool outlined, bool focused) {
      rect(r, x, y, w, h);
      if (outlined)
        d->AddRect(ImVec2(x, y), ImVec2(x + w, y + h), rgb(kMarkBorder), 0, 0, 2 * k);
      else
        d->AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + h), rgb(fill));
      if (focused) d->AddRect(ImVec2(x - 2 * k, y - 2 * k), ImVec2(x + w + 2 * k, y + h + 2 * k), rgb(kFocus), 0, 0, 2 * k);
      ImVec2 size = font->CalcTextSizeA(text_size, w, 0, label.data(), label.data() + label.size());
      // A label too wide for its button is cut at the edge; the minimum margin below keeps its
      // beginning visible.
      d->PushClipRect(ImVec2(x, y), ImVec2(x + w, y + h), true);
      text(text_size, x + std::max(4 * k, (w - size.x) / 2), y + (h - size.y) / 2, ink, label, 0);
      d->PopClipRect();
    };
    const Config& config = session.config();
    const Status status = session.status();
    d->AddRectFilled(ImVec2(0, 0), ImVec2(W, H), rgb(kBackground));

    float y = pad_y;
    float h = text(32 * k, x0, y, 0xffffff, config.title, cw);
    rect(Region::title, x0, y, cw, h);
    y += h + 6 * k;
    h = text(text_size, x0, y, kMuted, config.heading, cw);
    rect(Region::message, x0, y, cw, h);
    y += h + 10 * k;

    // The footer sits at the bottom; the panel takes the rest.
    const float footer_h = font->CalcTextSizeA(16 * k, 1e9f, cw, config.footer.data(),
                                               config.footer.data() + config.footer.size()).y;
    // Placed from the bottom up, with its wrapped height: at 540 high and density 1, a one-line
    // footer of 16 starts at 540 - 16.2 - 16 = 507.8, and the panel ends 8 above it.
    const float footer_y = H - pad_y - footer_h;
    text(16 * k, x0, footer_y, kFooter, config.footer, cw);
    rect(Region::footer, x0, footer_y, cw, footer_h);
    const float panel_bottom = footer_y - 8 * k;
    d->AddRectFilled(ImVec2(x0, y), ImVec2(x0 + cw, panel_bottom), rgb(kPanel));
    d->AddRect(ImVec2(x0, y), ImVec2(x0 + cw, panel_bottom), rgb(kBorder), 0, 0, 1 * k);
    const float ix = x0 + 14 * k, iw = cw - 28 * k;
    y += 10 * k;

    // Rows.
    const float rows_y = y;
    for (const Entry& e : session.entries()) {
      const float m = 30 * k;
      // Centres the 30-pixel mark in its 44-pixel row, leaving 7 above and below.
      const float my = y + (44 * k - m) / 2;
      d->AddRectFilled(ImVec2(ix, my), ImVec2(ix + m, my + m), rgb(e.present ? kProvided : kMark));
      if (!e.present) d->AddRect(ImVec2(ix, my), ImVec2(ix + m, my + m), rgb(kMarkBorder), 0, 0, 2 * k);
      text(text_size, ix + m + 12 * k, y + (44 * k - text_size) / 2, e.present ? kText : kMuted, e.label, 0);
      y += 44 * k;
    }
    rect(Region::rows, ix, rows_y, iw, y - rows_y);
    y += 6 * k;

    // Fixed parts below the chooser, measured first so the list takes what is left.
    const float button_h = 40 * k, bar_h = 10 * k;
    const std::string status_text = notice.empty() ? session.message() : notice;
    // Room for one line is kept even without a message, so the buttons do not jump when a short
    // one appears.
    const float status_h = std::max(text_size * 1.2f,
                                    font->CalcTextSizeA(text_size, 1e9f, iw, status_text.data(),
                                                        status_text.data() + status_text.size()).y);
    const float below = bar_h + 8 * k + status_h + 8 * k + button_h + 10 * k;

    // Chooser: field, list, browse button and hint (hidden once accepted).
    const bool chooser_visible = status != Status::accepted;
    const float chooser_y = y;
    line_height = text_size * 1.3f;
    const float field_h = text_size * 1.6f;
    const float browse_row = button_h + 8 * k;
    float list_h = panel_bottom - below - y - field_h - 6 * k - browse_row - 6 * k;
    list_h = std::max(list_h, line_height * 2);
    // Rounds down to whole lines, so no line is cut in half: 200 pixels with lines of 24.7 hold 8
    // lines, and the list becomes 197.6 high. move_selection pages and scrolls by this count.
    visible_lines = std::max(1, int(list_h / line_height));
    list_h = float(visible_lines) * line_height;
    if (chooser_visible) {
      d->AddRectFilled(ImVec2(ix, y), ImVec2(ix + iw, y + field_h), rgb(kMark));
      d->AddRect(ImVec2(ix, y), ImVec2(ix + iw, y + field_h), rgb(focus == 0 ? kFocus : kMarkBorder), 0, 0,
                 (focus == 0 ? 2 : 1) * k);
      d->PushClipRect(ImVec2(ix, y), ImVec2(ix + iw, y + field_h), true);
      const std::string shown = field + (focus == 0 ? "|" : "");
      const float tw = font->CalcTextSizeA(text_size, 1e9f, 0, shown.data(), shown.data() + shown.size()).x;
      // Text too long for the field is shifted left, so its end and the caret stay in sight. With
      // 600 pixels of room and 700 of text the shift is 100.
      text(text_size, ix + 6 * k - std::max(0.0f, tw - (iw - 12 * k)), y + (field_h - text_size) / 2, kText, shown, 0);
      d->PopClipRect();
    }
    rect(Region::field, ix, y, iw, field_h);
    y += field_h + 6 * k;
    if (chooser_visible) {
      d->AddRectFilled(ImVec2(ix, y), ImVec2(ix + iw, y + list_h), rgb(kBackground));
      d->AddRect(ImVec2(ix, y), ImVec2(ix + iw, y + list_h), rgb(focus == 1 ? kFocus : kBorder), 0, 0,
                 (focus == 1 ? 2 : 1) * k);
      d->PushClipRect(ImVec2(ix, y), ImVec2(ix + iw, y + list_h), true);
      // Draws the visible slice alone, so a long list costs no more than a short one.
      for (int i = scroll; i < int(lines.size()) && i < scroll + visible_lines; ++i) {
        float ly = y + float(i - scroll) * line_height;
        if (i == selected)
          d->AddRectFilled(ImVec2(ix, ly), ImVec2(ix + iw, ly + line_height), rgb(focus == 1 ? 0x253252 : kMark));
        const std::string& line = lines[std::size_t(i)];
        text(text_size, ix + 8 * k, ly + (line_height - text_size) / 2,
             line_is_overflow(i) ? kMuted : (line.back() == '/' ? kStart : kText), line, 0);
      }
      d->PopClipRect();
    }
    rect(Region::list, ix, y, iw, list_h);
    y += list_h + 6 * k;
    const float browse_w = std::min(iw / 2, 260 * k);
    if (chooser_visible) {
      button(Region::browse, ix, y, browse_w, button_h, kBrowse, kText, config.browse_label, false, focus == 2);
      d->PushClipRect(ImVec2(ix + browse_w + 12 * k, y), ImVec2(ix + iw, y + button_h), true);
      text(text_size * 0.8f, ix + browse_w + 12 * k, y + 2 * k, kMuted, config.hint, iw - browse_w - 12 * k);
      d->PopClipRect();
    } else {
      rect(Region::browse, ix, y, browse_w, button_h);
    }
    rect(Region::hint, ix + browse_w + 12 * k, y, iw - browse_w - 12 * k, button_h);
    y += browse_row;
    rect(Region::chooser, ix, chooser_y, iw, y - chooser_y);

    // Progress, status, actions.
    const double progress = session.progress();
    rect(Region::progress, ix, y, iw, bar_h);
    // Truncated to whole percents: 0.379 fills 37 of 100 parts of the bar.
    const int percent = int(progress * 100);
    rect(Region::progress_fill, ix, y, iw * float(percent) / 100.0f, bar_h);
    if (progress > 0) {
      d->AddRectFilled(ImVec2(ix, y), ImVec2(ix + iw, y + bar_h), rgb(kBorder));
      d->AddRectFilled(ImVec2(ix, y), ImVec2(ix + iw * float(percent) / 100.0f, y + bar_h), rgb(kStart));
    }
    y += bar_h + 8 * k;
    // The colour follows the text shown: a notice is muted even when the session behind it was
    // rejected.
    const std::uint32_t status_colour = !notice.empty()             ? kMuted
                                        : status == Status::rejected ? kRejected
                                        : status == Status::accepted ? kProvided
                                                                     : kMuted;
    text(text_size, ix, y, status_colour, status_text, iw);
    rect(Region::status, ix, y, iw, status_h);
    y += status_h + 8 * k;
    const bool can_start = status == Status::ready || status == Status::accepted;
    const float start_w = 160 * k;
    button(Region::start, ix, y, start_w, button_h, can_start ? kStart : kStartDisabled,
           can_start ? kDarkText : kDisabledText, "Start", false, focus == 3);
    const float again_x = ix + start_w + 12 * k;
    // Drawn once there is a choice to undo; until then just its rectangle is recorded, and click()
    // skips it.
    if (status != Status::collecting)
      button(Region::again, again_x, y, std::min(iw - start_w - 12 * k, 300 * k), button_h, 0, kText,
             "Choose different files", true, focus == 4);
    else
      rect(Region::again, again_x, y, std::min(iw - start_w - 12 * k, 300 * k), button_h);
  }

  void draw() {
    ImGuiContext* previous = enter();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(float(width), float(height));
    Uint64 now = SDL_GetTicks64();
    // Two frames within one millisecond would give a step of 0, and ImGui requires a positive one.
    io.DeltaTime = std::max(1e-4f, float(now - last_ticks) / 1000.0f);
    last_ticks = now;
    ImGui::NewFrame();
    // The background list belongs to no ImGui window, so ImGui's own layout and input stay out of
    // the picture.
    layout_and_draw(ImGui::GetBackgroundDrawList());
    ImGui::Render();
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    drawer->render(ImGui::GetDrawData());
    SDL_RenderPresent(renderer);
    leave(previous);
  }

  // Events come first and are tested against the regions of the previous drawing. Validation
  // follows the drawing, so its outcome shows in the next frame.
  void frame() {
    if (!running) return;
    SDL_Event e;
    while (SDL_PollEvent(&e)) handle(e);
    draw();
    session.validate_if_ready();
  }
};

View::View(Session& session, ViewOptions options) : impl_(std::make_unique<Impl>(session, std::move(options))) {}
View::~View() { close(); }
bool View::open() { return impl_->open(); }
bool View::running() const { return impl_->running; }
// Ends the loop but keeps the window and renderer, which close() or the destructor releases.
void View::finish() { impl_->running = false; }
// The swap empties the queue, so each request is handed out once.
std::vector<Request> View::poll() {
  std::vector<Request> out;
  out.swap(impl_->requests);
  return out;
}
void View::frame() { impl_->frame(); }
const std::string& View::last_error() const { return impl_->last_error; }
void View::close() { impl_->close(); }
const std::string& View::chosen() const { return impl_->chosen; }
void View::set_notice(std::string text) { impl_->notice = std::move(text); }
const std::string& View::field() const { return impl_->field; }
const std::string& View::listed_folder() const { return impl_->listed; }
const std::vector<std::string>& View::list_lines() const { return impl_->lines; }
SDL_Rect View::region(Region r) const { return impl_->regions[int(r)]; }
int View::focus() const { return impl_->focus; }
float View::density() const { return impl_->density; }
SDL_Window* View::window() const { return impl_->window; }

// Draws a fresh frame without handling events or validating, then reads it back as one 32-bit ARGB
// value per pixel, rows of width * 4 bytes. It answers false before a successful open() or when
// the read fails.
bool View::capture(std::vector<std::uint32_t>& pixels, int& width, int& height) {
  Impl& v = *impl_;
  if (!v.renderer || !v.context) return false;
  v.draw();
  width = v.width;
  height = v.height;
  pixels.assign(std::size_t(width) * std::size_t(height), 0);
  return SDL_RenderReadPixels(v.renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, pixels.data(), width * 4) == 0;
}

}  // namespace setup_ui
