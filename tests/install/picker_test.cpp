// The install picker and the first-run setup: a chosen executable, folder or ZIP becomes an
// installation folder or a reason; the remembered folder; the setup screen driven off-screen
// by synthetic events, with its worker, its walk bound and its cancel.
#include <gtest/gtest.h>

#include <SDL2/SDL_image.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "config/config_dir.h"
#include "config/overrides.h"
#include "install/install_fixture.h"
#include "install/picker.h"
#include "install/setup.h"

namespace {

namespace fs = std::filesystem;
using namespace vd::native;
using setup_ui::Region;
using setup_ui::Status;

// Every test runs with its own configuration folder (set before any thread starts).
class InstallPicker : public ::testing::Test {
 protected:
  // The environment is written once, before the tests open a screen with its worker thread,
  // because setenv must not race with reads of the environment on another thread. SDL's dummy
  // video driver lets the screen tests run without a display.
  static void SetUpTestSuite() {
    config_home = new installfix::TempDir();
    setenv("XDG_CONFIG_HOME", config_home->path().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
  }
  static void TearDownTestSuite() {
    delete config_home;
    config_home = nullptr;
  }
  // The configuration folder is shared by the whole suite, so what an earlier test remembered or
  // unpacked there is removed first. `dir` needs no such care: gtest builds a new fixture object,
  // and so a new temporary folder, for each test.
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(config_home->path() / "vordo", ec);
    installfix::write_installation(dir / "game", installfix::installation_files());
  }
  static fs::path config_folder() { return config_home->path() / "vordo"; }
  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite. Tests only
  // borrow it through config_folder().
  static installfix::TempDir* config_home;
  installfix::TempDir dir;
};
installfix::TempDir* InstallPicker::config_home = nullptr;

// Owning copies of what the C interface wrote into its buffers, so a result can outlive the call.
struct Resolved {
  int ok;
  std::string folder;
  std::string message;
};

Resolved resolve(const fs::path& selection, const PickerControl* control = nullptr, const char* target = nullptr) {
  // Both buffers start as "x" rather than empty. A row that expects "" therefore proves that the
  // call wrote an empty string, not that it left the buffer alone.
  char out[4096] = "x", message[512] = "x";
  int ok = install_picker_resolve_selection(selection.c_str(), target, out, sizeof out, message, sizeof message,
                                            control);
  return {ok, out, message};
}

TEST_F(InstallPicker, SelectionsAndTheirAnswers) {
  const auto files = installfix::installation_files();
  installfix::write_installation(dir / "nested/a/b", files);
  installfix::write_installation(dir / "twice/one", files);
  installfix::write_installation(dir / "twice/two", files);
  fs::create_directories(dir / "empty");
  installfix::write(dir / "game.zip.bak", "x");
  // A byte-for-byte copy of the accepted program under another name, so its refusal can only come
  // from the name.
  fs::copy_file(dir / "game/Vordo.exe", dir / "game/Other.exe");
  // Upper-case extension and an extra top folder at once: the ZIP must still be recognised, and
  // the answer must be the inner folder, not the folder it was unpacked into.
  installfix::write_zip(dir / "game.ZIP", installfix::zip_of(installfix::below(files, "inner/")));
  auto two = files;
  // The data is taken by position, so this line depends on the order of installation_files().
  // ScreenPadThroughTheListToATwoCopyZip uses the same index.
  two.push_back({"copy/Vordo.exe", files[19].data});
  installfix::write_zip(dir / "two.zip", installfix::zip_of(two));
  struct Case {
    fs::path selection;
    int ok;
    std::string folder;   // exact, or empty
    std::string message;  // exact
  };
  // The "twice" row expects a refusal with an empty message: the resolver has no sentence of its
  // own for two installations, and the validator made by ask() fills in a general one. The
  // game.ZIP row leaves its unpacked files in the configuration folder, which the checks after the
  // loop rely on.
  const std::vector<Case> cases = {
      {dir / "game/Vordo.exe", 1, (dir / "game").string(), ""},
      {dir / "game", 1, (dir / "game").string(), ""},
      {dir / "nested", 1, (dir / "nested/a/b").string(), ""},
      {dir / "twice", 0, "", ""},
      {dir / "empty", 0, "", "That folder must contain exactly one Vordo.exe, including in its subfolders."},
      {dir / "game/Other.exe", 0, "", "That file is not Vordo.exe."},
      {dir / "game.zip.bak", 0, "", "That file is not Vordo.exe."},
      {"", 0, "", "No Vordo.exe or ZIP was selected."},
      {dir / "game.ZIP", 1, (config_folder() / "vordo-install/inner").string(), ""},
  };
  for (const Case& c : cases) {
    Resolved r = resolve(c.selection);
    EXPECT_EQ(r.ok, c.ok) << c.selection;
    EXPECT_EQ(r.folder, c.folder) << c.selection;
    EXPECT_EQ(r.message, c.message) << c.selection;
  }
  // Must come after the table: the last row unpacked game.ZIP, and a refused ZIP must not disturb
  // that result. Only the start of the message is compared, since the rest is the archive's own
  // reason.
  Resolved refused = resolve(dir / "two.zip");
  EXPECT_EQ(refused.ok, 0);
  EXPECT_TRUE(refused.message.starts_with("That ZIP could not be used: ")) << refused.message;
  // The earlier ZIP installation stays.
  EXPECT_TRUE(fs::exists(config_folder() / "vordo-install/inner/Vordo.exe"));
}

TEST_F(InstallPicker, AskAnswersForTheStagedFiles) {
  std::string out = "stale";
  // ask() wraps a resolver and an output string into the validator a session calls. The validator
  // returns "" to accept and a sentence to refuse; the folder travels through `out`, which must
  // therefore outlive the validator.
  auto validator = ask(
      [](const std::string& path, std::string& folder, std::string& message) {
        char f[4096], m[512];
        int ok = install_picker_resolve_selection(path.c_str(), nullptr, f, sizeof f, m, sizeof m);
        folder = f;
        message = m;
        return ok;
      },
      out);
  setup_ui::StagedFile game{"install", "", "PC installation", dir / "game", 0, false};
  EXPECT_EQ(validator({game}), "");
  EXPECT_EQ(out, (dir / "game").string());
  installfix::write_installation(dir / "twice/one", installfix::installation_files());
  installfix::write_installation(dir / "twice/two", installfix::installation_files());
  setup_ui::StagedFile twice{"install", "", "PC installation", dir / "twice", 0, false};
  // The resolver refused without a message, so the general sentence takes its place. An empty
  // string here would read as acceptance.
  EXPECT_EQ(validator({twice}), "That is not a usable Vordo Saga II install.");
  // The refusal also clears the folder left by the accepted call before it, so a caller can't pick
  // up an old answer.
  EXPECT_EQ(out, "");
  EXPECT_EQ(validator({}), "Choose one Vordo.exe, folder or ZIP.");
  EXPECT_EQ(validator({game, game}), "Choose one Vordo.exe, folder or ZIP.");
}

// The same tree is searched with two limits: 30 subfolders exceed 10 but not 1000. As nothing else
// changes, the different sentence shows which rule stopped the walk: the limit in the first case,
// the missing program in the second.
TEST_F(InstallPicker, TheWalkIsBoundedAndCancellable) {
  for (int i = 0; i < 30; ++i) fs::create_directories(dir / "wide" / ("d" + std::to_string(i)));
  PickerControl small;
  small.walk_limit = 10;
  Resolved r = resolve(dir / "wide", &small);
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.message, "That folder is too large to search; choose the folder that holds Vordo.exe.");
  small.walk_limit = 1000;
  EXPECT_EQ(resolve(dir / "wide", &small).message,
            "That folder must contain exactly one Vordo.exe, including in its subfolders.");
  // The flag is set before the walk starts, which makes the outcome independent of timing. The
  // control holds only a pointer, so the flag has to live as long as the call.
  std::atomic<bool> cancel{true};
  PickerControl cancelled;
  cancelled.cancel = &cancel;
  EXPECT_EQ(resolve(dir / "wide", &cancelled).ok, 0);
}

TEST_F(InstallPicker, RememberedFolder) {
  char out[4096];
  // With no file written yet the answer is 0, not an error.
  EXPECT_EQ(install_picker_saved_directory(out, sizeof out), 0);
  install_picker_remember_directory((dir / "game").c_str());
  EXPECT_EQ(installfix::read(config_folder() / "install-path.txt"), (dir / "game").string() + "\n");
  // No temporary file may be left beside the finished one.
  EXPECT_FALSE(fs::exists(config_folder() / "install-path.txt.tmp"));
  ASSERT_EQ(install_picker_saved_directory(out, sizeof out), 1);
  EXPECT_EQ(std::string(out), (dir / "game").string());
  // Only the first line counts, up to its carriage return.
  installfix::write(config_folder() / "install-path.txt", (dir / "game").string() + "\r\nother\n");
  EXPECT_EQ(install_picker_saved_directory(out, sizeof out), 1);
  // A folder whose executable went, or fails validation, is ignored.
  fs::remove(dir / "game/symrd80.dll");
  EXPECT_EQ(install_picker_saved_directory(out, sizeof out), 0);
  // An empty first line means that nothing is remembered.
  installfix::write(config_folder() / "install-path.txt", "\n");
  EXPECT_EQ(install_picker_saved_directory(out, sizeof out), 0);
}

TEST_F(InstallPicker, ChooseUsesTheRememberedFolder) {
  install_picker_remember_directory((dir / "game").c_str());
  // Cleared first so that the value read below can only come from install_setup_choose(), and
  // cleared again at the end because the override would otherwise reach later tests in this
  // process.
  vd::config::config_override_unset(vd::config::ConfigOverride::GAME_PC_DIR);
  // Here 0 stands for success, unlike the picker functions above, which return 1. The test sends
  // no events, so the remembered folder alone has to settle the choice.
  EXPECT_EQ(install_setup_choose(), 0);
  EXPECT_STREQ(vd::config::config_override_get(vd::config::ConfigOverride::GAME_PC_DIR), (dir / "game").c_str());
  vd::config::config_override_unset(vd::config::ConfigOverride::GAME_PC_DIR);
}

TEST(InstallPickerBundle, MacosBundleRoot) {
  char out[64];
  struct Case {
    const char* path;
    int ok;
    const char* root;
  };
  // The root is what precedes /Contents/MacOS/ and one final name, and it must end in .app with
  // something before it. So "x.app" passes even as a relative path, a bare ".app" does not, and
  // "x/y" after MacOS is one level too deep.
  for (Case c : {Case{"/Applications/Vordo.app/Contents/MacOS/vdnative", 1, "/Applications/Vordo.app"},
                 Case{"/Applications/Vordo/Contents/MacOS/vdnative", 0, ""},
                 Case{"/Contents/MacOS/vdnative", 0, ""}, Case{"/a.app/Contents/MacOS/x/y", 0, ""},
                 Case{".app/Contents/MacOS/v", 0, ""}, Case{"x.app/Contents/MacOS/v", 1, "x.app"}}) {
    out[0] = 0;
    EXPECT_EQ(macos_bundle_root(c.path, out, sizeof out), c.ok) << c.path;
    if (c.ok) {
      EXPECT_STREQ(out, c.root);
    }
  }
  // The root "/Applications/Vordo.app" needs 23 characters and a terminator. Eight bytes can't
  // hold it, and the call must refuse rather than return a cut path that names another place.
  char tiny[8];
  EXPECT_EQ(macos_bundle_root("/Applications/Vordo.app/Contents/MacOS/v", tiny, sizeof tiny), 0);
}

// The setup screen, off-screen, by synthetic events.
void push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError(); }
void key(SDL_Keycode code) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.sym = code;
  push(e);
}
void pad(Uint8 button) {
  SDL_Event e{};
  e.type = SDL_CONTROLLERBUTTONDOWN;
  e.cbutton.button = button;
  push(e);
}
// An SDL text event carries a fixed 32-byte buffer, so longer text is sent in pieces of 16 bytes,
// which leave room for the terminator. A 40-byte path becomes events of 16, 16 and 8 bytes, and
// the view joins them in its field.
void type(const std::string& text) {
  for (std::size_t at = 0; at < text.size(); at += 16) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::snprintf(e.text.text, sizeof e.text.text, "%s", text.substr(at, 16).c_str());
    push(e);
  }
}
// Aims at the middle of the rectangle: x 100 with width 50 gives 125. The rectangle has to come
// from the view's current layout.
void click(const SDL_Rect& r) {
  SDL_Event e{};
  e.type = SDL_MOUSEBUTTONDOWN;
  e.button.button = SDL_BUTTON_LEFT;
  e.button.x = r.x + r.w / 2;
  e.button.y = r.y + r.h / 2;
  push(e);
}

// Starts from the options the real setup uses, so the tests cover its size and texts. With an
// empty font path the view looks through its own font candidates.
setup_ui::ViewOptions offscreen() {
  setup_ui::ViewOptions o = install_setup_view_options();
  o.offscreen = true;
  o.font_path.clear();
  return o;
}

// Steps until `done` holds (or the screen ends); false when it did not within the deadline.
bool run_until(SetupScreen& screen, const std::function<bool()>& done, bool* ended = nullptr) {
  // A generous bound that only keeps a hanging screen from blocking the test run; no test expects
  // to reach it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // Asked before each step, so a condition that already holds costs no step and leaves `ended`
    // untouched. Callers therefore start `ended` as false.
    if (done()) return true;
    if (!screen.step()) {
      if (ended) *ended = true;
      // The last step may be the one that fulfils the condition, so it is asked once more after
      // the screen has ended.
      return done();
    }
  }
  return false;
}

struct Shot {
  std::vector<std::uint32_t> pixels;
  int w = 0, h = 0;
  std::uint32_t at(int x, int y) const {
    // Outside the picture, or in a Shot never filled, the result has its top byte set. Real pixels
    // lose their alpha below, so this value can't equal an expected colour.
    if (x < 0 || y < 0 || x >= w || y >= h) return 0xFFFFFFFF;
    return pixels[std::size_t(y) * std::size_t(w) + std::size_t(x)] & 0xFFFFFF; }
  // How many pixels of the region are the colour (within a small distance per channel).
  int count(const SDL_Rect& r, std::uint32_t colour) const {
    int n = 0;
    for (int y = r.y; y < r.y + r.h && y < h; ++y)
      for (int x = r.x; x < r.x + r.w && x < w; ++x) {
        std::uint32_t p = at(x, y);
        bool near = true;
        // Text edges are blended with the background, so an exact match would miss most of a
        // letter. Each channel may differ by up to 39: a green of 0xc9 (201) accepts 162 to 240.
        for (int s = 0; s < 24; s += 8) near = near && std::abs(int((p >> s) & 0xFF) - int((colour >> s) & 0xFF)) < 40;
        n += near;
      }
    return n;
  }
};

Shot capture(SetupScreen& screen, const std::string& name) {
  Shot s;
  EXPECT_TRUE(screen.view().capture(s.pixels, s.w, s.h));
  EXPECT_EQ(s.w, 960);
  EXPECT_EQ(s.h, 540);
  const fs::path shots = fs::path(VD_BINARY_DIR) / "ui-shots";
  fs::create_directories(shots);
  // The surface borrows the pixels of `s` instead of copying them, so `s` must stay alive and
  // unresized until the surface is freed. The pitch is in bytes: 960 pixels of 4 bytes make 3840.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(s.pixels.data(), s.w, s.h, 32, s.w * 4,
                                                            SDL_PIXELFORMAT_ARGB8888);
  EXPECT_NE(surface, nullptr);
  if (surface) {
    EXPECT_EQ(IMG_SavePNG(surface, (shots / name).c_str()), 0) << IMG_GetError();
    SDL_FreeSurface(surface);
  }
  return s;
}

TEST_F(InstallPicker, ScreenTypedFolderAndReturnIsAccepted) {
  SetupScreen screen(offscreen());
  ASSERT_TRUE(screen.open()) << screen.view().last_error();
  // One step before the first picture, so that a frame has been drawn and the regions are laid
  // out.
  ASSERT_TRUE(screen.step());
  Shot collecting = capture(screen, "setup-collecting.png");
  SDL_Rect start = screen.view().region(Region::start);
  // Three pixels in from the corner lies on the button's fill, clear of its label. The same spot
  // is read again after acceptance, when the fill has changed colour.
  EXPECT_EQ(collecting.at(start.x + 3, start.y + 3), 0x2a3348u);
  Shot accepted;
  // The picture is taken in the callback because the screen has already ended when run_until
  // returns.
  screen.on_accepted([&] { accepted = capture(screen, "setup-accepted.png"); });
  type((dir / "game").string());
  key(SDLK_RETURN);
  bool ended = false;
  ASSERT_TRUE(run_until(screen, [&] { return screen.session().status() == Status::accepted; }, &ended));
  // run_until sets this only when a step returns false before the condition was seen to hold. So
  // it also checks that acceptance ends the screen within the same step, without waiting for
  // another key.
  EXPECT_TRUE(ended);
  EXPECT_EQ(screen.session().message(), "Installation accepted.");
  EXPECT_EQ(screen.folder(), (dir / "game").string());
  // A Shot that was never filled has width 0, so this proves that the callback ran before its
  // pixels are examined.
  ASSERT_EQ(accepted.w, 960);
  start = screen.view().region(Region::start);
  EXPECT_EQ(accepted.at(start.x + 3, start.y + 3), 0x5aa2ffu);
  SDL_Rect rows = screen.view().region(Region::rows);
  EXPECT_EQ(accepted.at(rows.x + 5, rows.y + 22), 0x4fc98au);
  EXPECT_GT(accepted.count(screen.view().region(Region::status), 0x4fc98a), 20);
  // An ended screen stays ended: further steps keep returning false.
  EXPECT_FALSE(screen.step());
}

TEST_F(InstallPicker, ScreenPadThroughTheListToATwoCopyZip) {
  auto files = installfix::installation_files();
  files.push_back({"copy/Vordo.exe", files[19].data});
  installfix::write_zip(dir / "two.zip", installfix::zip_of(files));
  SetupScreen screen(offscreen(), (dir / "target").string());
  ASSERT_TRUE(screen.open()) << screen.view().last_error();
  type(dir.path().string());
  ASSERT_TRUE(screen.step());
  // A reference into the view, and `it` points into the same list. That holds because pad() only
  // queues events; nothing is handled, and the list is not rebuilt, until run_until steps the
  // screen.
  const auto& lines = screen.view().list_lines();
  auto it = std::find(lines.begin(), lines.end(), "two.zip");
  ASSERT_NE(it, lines.end());
  pad(SDL_CONTROLLER_BUTTON_DPAD_RIGHT);  // field to list
  // The selection starts on the first line, so the index of the entry is the number of presses: an
  // entry at index 3 takes three.
  for (long i = 0; i < it - lines.begin(); ++i) pad(SDL_CONTROLLER_BUTTON_DPAD_DOWN);
  pad(SDL_CONTROLLER_BUTTON_A);
  ASSERT_TRUE(run_until(screen, [&] { return screen.session().status() == Status::rejected; }));
  // The picker's prefix is followed by the reason from the archive code, which shows that the
  // inner cause reaches the user.
  EXPECT_TRUE(screen.session().message().starts_with("That ZIP could not be used: archive contains more than one"))
      << screen.session().message();
  Shot rejected = capture(screen, "setup-rejected.png");
  EXPECT_GT(rejected.count(screen.view().region(Region::status), 0xff6b6b), 20);
  // The folder used while unpacking must be gone after a refusal.
  EXPECT_FALSE(fs::exists(dir / "target.preparing"));
  // Then the browse button with the game folder in the field.
  for (int i = 0; i < int(std::string("two.zip").size()); ++i) key(SDLK_BACKSPACE);
  type("game");
  // The keys are only queued until a step handles them; the field is read after that.
  ASSERT_TRUE(screen.step());
  EXPECT_EQ(screen.view().field(), (dir / "game").string());
  click(screen.view().region(Region::browse));
  bool ended = false;
  ASSERT_TRUE(run_until(screen, [&] { return screen.session().status() == Status::accepted; }, &ended));
  EXPECT_TRUE(ended);
  EXPECT_EQ(screen.folder(), (dir / "game").string());
}

TEST_F(InstallPicker, ScreenEscapeQuitsWithNothing) {
  SetupScreen screen(offscreen());
  ASSERT_TRUE(screen.open()) << screen.view().last_error();
  key(SDLK_ESCAPE);
  bool ended = false;
  // The condition never holds, so the return value says nothing and only `ended` is checked.
  run_until(screen, [] { return false; }, &ended);
  EXPECT_TRUE(ended);
  EXPECT_EQ(screen.folder(), "");
}

TEST_F(InstallPicker, ScreenCancelStopsTheWorkerQuickly) {
  // A ZIP large enough to take a while, and a walk over a wide tree.
  auto files = installfix::installation_files();
  // Twelve blobs of 16 MiB add 192 MiB, so that unpacking is still under way when Escape arrives.
  for (int i = 0; i < 12; ++i) files.push_back({"Extra/blob" + std::to_string(i), std::string(16u << 20, char('a' + i))});
  installfix::write_zip(dir / "big.zip", installfix::zip_of(files, 0));
  SetupScreen screen(offscreen(), (dir / "target").string());
  ASSERT_TRUE(screen.open()) << screen.view().last_error();
  SDL_Event drop{};
  drop.type = SDL_DROPFILE;
  std::string path = (dir / "big.zip").string();
  // SDL hands ownership of the file name to whoever handles the event, who frees it with SDL_free.
  // The string therefore has to come from SDL_malloc, with one byte more for the terminator.
  drop.drop.file = static_cast<char*>(SDL_malloc(path.size() + 1));
  std::memcpy(drop.drop.file, path.c_str(), path.size() + 1);
  push(drop);
  // Escape must meet a running worker. Sent earlier, it would merely quit an idle screen, as in
  // ScreenEscapeQuitsWithNothing.
  ASSERT_TRUE(run_until(screen, [&] { return screen.working(); }));
  key(SDLK_ESCAPE);
  auto begin = std::chrono::steady_clock::now();
  bool ended = false;
  run_until(screen, [] { return false; }, &ended);
  EXPECT_TRUE(ended);
  // The cancel stopped the preparation before it published: no target, no staging. (How long
  // it took depends on the machine and is only said.)
  std::printf("cancel ended the screen in %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
  // The worker has finished by the time the screen ends, so the folder checks below can't race
  // with files still being written.
  EXPECT_FALSE(screen.working());
  EXPECT_FALSE(fs::exists(dir / "target.preparing"));
  EXPECT_FALSE(fs::exists(dir / "target.preparing.tarsel-stage"));
  EXPECT_FALSE(fs::exists(dir / "target"));
}

}  // namespace
