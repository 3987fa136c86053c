// The setup screen off-screen, driven by synthetic SDL events: its size rule, its font
// refusal, the progress bar, the chooser's list and focus, and the requests it raises.
#include <gtest/gtest.h>

#include <SDL2/SDL_image.h>

#include <cstdlib>

#include "install/install_fixture.h"
#include "install/setup_view.h"

namespace {

namespace fs = std::filesystem;
using setup_ui::Region;
using setup_ui::Request;
using setup_ui::Session;
using setup_ui::Status;
using setup_ui::View;
using setup_ui::ViewOptions;

class SetupViewTest : public ::testing::Test {
 protected:
  // Set before any view opens, so that SDL needs no display.
  static void SetUpTestSuite() { setenv("SDL_VIDEODRIVER", "dummy", 1); }
  // The common starting point: one entry that takes any path where it lies, and a 960 by 540
  // picture. Tests change `options` before building their View.
  void SetUp() override {
    config.title = "Vordo Saga II";
    config.heading = "Choose your PC installation of Vordo Saga II.";
    config.footer = "footer";
    config.files = {{"install", "", "PC installation"}};
    config.adopt_in_place = true;
    options.title = "setup";
    options.offscreen = true;
    options.width = 960;
    options.height = 540;
  }
  setup_ui::Config config;
  ViewOptions options;
  installfix::TempDir dir;
};

void push(const SDL_Event& e) {
  // SDL_PushEvent takes a non-const pointer, hence the copy.
  SDL_Event copy = e;
  ASSERT_EQ(SDL_PushEvent(&copy), 1) << SDL_GetError();
}
void key(SDL_Keycode code, Uint16 mod = 0) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.sym = code;
  e.key.keysym.mod = mod;
  push(e);
}
void pad(Uint8 button) {
  SDL_Event e{};
  e.type = SDL_CONTROLLERBUTTONDOWN;
  e.cbutton.button = button;
  push(e);
}
void type(const std::string& text) {
  // Sixteen bytes at a time, to fit the 32-byte text buffer of an SDL event with its terminator.
  for (std::size_t at = 0; at < text.size(); at += 16) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::snprintf(e.text.text, sizeof e.text.text, "%s", text.substr(at, 16).c_str());
    push(e);
  }
}

TEST_F(SetupViewTest, SmallSizesGrowToTheMinimum) {
  Session session(config, {}, nullptr);
  options.width = 200;
  options.height = 100;
  View view(session, options);
  ASSERT_TRUE(view.open()) << view.last_error();
  std::vector<std::uint32_t> pixels;
  int w = 0, h = 0;
  ASSERT_TRUE(view.capture(pixels, w, h));
  // Each side is raised to its own minimum: 200 to 320 and 100 to 240. The pixel count confirms
  // that the picture really has that size, not just the reported numbers.
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_EQ(pixels.size(), 320u * 240u);
  view.close();
  view.close();  // twice is fine
  EXPECT_FALSE(view.running());
}

TEST_F(SetupViewTest, FontRefusals) {
  Session session(config, {}, nullptr);
  // font_candidates() returns a reference to a list shared by all views, so the test has to put
  // the old value back. The checks in between are EXPECT, not ASSERT, because a failed ASSERT
  // would leave the function before the list is restored.
  auto saved = setup_ui::font_candidates();
  setup_ui::font_candidates() = {(dir / "none.ttf").string()};
  {
    View view(session, options);
    EXPECT_FALSE(view.open());
    EXPECT_EQ(view.last_error(), "no usable UI font was found; name one in ViewOptions::font_path");
    EXPECT_FALSE(view.running());
  }
  setup_ui::font_candidates() = saved;
  installfix::write(dir / "empty.ttf", "");
  installfix::write(dir / "junk.ttf", "this is not a font at all");
  // Two stages fail separately: an empty file already counts as unreadable, while the junk file is
  // read and then turned down as a font.
  for (auto [name, sentence] : {std::pair{"empty.ttf", "the UI font could not be read: "},
                                std::pair{"junk.ttf", "the UI font could not be loaded: "}}) {
    options.font_path = (dir / name).string();
    View view(session, options);
    EXPECT_FALSE(view.open());
    EXPECT_EQ(view.last_error(), sentence + options.font_path);
  }
}

TEST_F(SetupViewTest, ProgressBarWidthIsTheWholePercent) {
  Session session(config, {}, nullptr);
  View view(session, options);
  ASSERT_TRUE(view.open()) << view.last_error();
  session.set_progress(0.457);
  view.frame();
  SDL_Rect bar = view.region(Region::progress), fill = view.region(Region::progress_fill);
  // The percentage is cut, not rounded: 0.457 gives 45. A bar 800 pixels wide would be filled for
  // 360.
  EXPECT_EQ(fill.w, int(float(bar.w) * 45 / 100));
  std::vector<std::uint32_t> pixels;
  int w = 0, h = 0;
  ASSERT_TRUE(view.capture(pixels, w, h));
  // One sample just inside the fill and one four pixels beyond its end, so both the colour and the
  // place where the fill stops are checked. These values include the alpha byte.
  EXPECT_EQ(pixels[std::size_t(bar.y + 4) * std::size_t(w) + std::size_t(fill.x + 2)], 0xFF5AA2FFu);
  EXPECT_EQ(pixels[std::size_t(bar.y + 4) * std::size_t(w) + std::size_t(fill.x + fill.w + 4)], 0xFF232B3Eu);
}

TEST_F(SetupViewTest, KeysMoveTheFocusAndTheListFollowsTheField) {
  installfix::write(dir / "b-folder/x", "x");
  installfix::write(dir / "a-folder/x", "x");
  installfix::write(dir / "game.zip", "z");
  installfix::write(dir / "VORDO.EXE", "v");
  installfix::write(dir / "notes.txt", "t");
  Session session(config, {}, nullptr);
  View view(session, options);
  ASSERT_TRUE(view.open()) << view.last_error();
  type(dir.path().string());
  view.frame();
  EXPECT_EQ(view.listed_folder(), dir.path().string());
  // The parent comes first, then folders in order of name with a trailing slash, then files that
  // can be chosen. notes.txt is left out, and the program is recognised in upper case.
  EXPECT_EQ(view.list_lines(), (std::vector<std::string>{"../", "a-folder/", "b-folder/", "VORDO.EXE", "game.zip"}));
  EXPECT_EQ(view.focus(), 0);
  // Focus 0 is the field. Tab moves to the list, Down goes from "../" to a-folder, and Return
  // opens it.
  key(SDLK_TAB);
  key(SDLK_DOWN);
  key(SDLK_RETURN);  // enters a-folder
  view.frame();
  EXPECT_EQ(view.field(), (dir / "a-folder").string());
  // Opening a folder is navigation inside the view and raises no request; only choosing a file
  // does.
  EXPECT_TRUE(view.poll().empty());
  pad(SDL_CONTROLLER_BUTTON_A);  // ".." is selected again: back up
  view.frame();
  EXPECT_EQ(view.listed_folder(), dir.path().string());
  // Back in the parent the selection is on "../" again, so four presses reach index 4, game.zip.
  for (int i = 0; i < 4; ++i) pad(SDL_CONTROLLER_BUTTON_DPAD_DOWN);
  pad(SDL_CONTROLLER_BUTTON_A);
  view.frame();
  EXPECT_EQ(view.chosen(), (dir / "game.zip").string());
  // poll() hands over the waiting requests and empties the queue, which is why the last check of
  // this test sees only the three quits.
  EXPECT_EQ(view.poll(), std::vector<Request>{Request::browse});
  // One stop forward from the list, then two back with Shift+Tab, ends at the field.
  pad(SDL_CONTROLLER_BUTTON_DPAD_RIGHT);
  key(SDLK_TAB, KMOD_SHIFT);
  key(SDLK_TAB, KMOD_SHIFT);
  view.frame();
  EXPECT_EQ(view.focus(), 0);
  key(SDLK_ESCAPE);
  pad(SDL_CONTROLLER_BUTTON_B);
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  push(quit);
  view.frame();
  // Escape, the pad's B button and closing the window each raise their own request; they are not
  // merged into one.
  EXPECT_EQ(view.poll(), (std::vector<Request>{Request::quit, Request::quit, Request::quit}));
}

TEST_F(SetupViewTest, LongFoldersAreCutWithACount) {
  for (int i = 0; i < 2003; ++i) fs::create_directory(dir / ("d" + std::to_string(i)));
  Session session(config, {}, nullptr);
  View view(session, options);
  ASSERT_TRUE(view.open()) << view.last_error();
  type(dir.path().string());
  view.frame();
  // The parent line, 2000 folders and one line for the remainder make 2002. With 2003 folders that
  // remainder is 3. The escaped bytes in the expected text are an ellipsis in UTF-8.
  ASSERT_EQ(view.list_lines().size(), 2002u);
  EXPECT_EQ(view.list_lines().back(), "\xE2\x80\xA6 and 3 more");
}

TEST_F(SetupViewTest, DroppedPathAndReturnWhenReady) {
  Session session(config, {}, nullptr);
  View view(session, options);
  ASSERT_TRUE(view.open()) << view.last_error();
  SDL_Event drop{};
  drop.type = SDL_DROPFILE;
  std::string path = dir.path().string();
  // The handler of a drop event frees the name with SDL_free, so it must be allocated by SDL.
  drop.drop.file = static_cast<char*>(SDL_malloc(path.size() + 1));
  std::memcpy(drop.drop.file, path.c_str(), path.size() + 1);
  push(drop);
  view.frame();
  EXPECT_EQ(view.chosen(), path);
  EXPECT_EQ(view.poll(), std::vector<Request>{Request::browse});
  std::string message;
  // The view only raises a request and does not fill the session itself. The test plays the
  // caller's part here, which makes the session ready and gives Return its meaning.
  session.add_selected({path}, message);
  ASSERT_EQ(session.status(), Status::ready);
  key(SDLK_RETURN);  // no focus: Start once ready
  view.frame();
  EXPECT_EQ(view.poll(), std::vector<Request>{Request::start});
}

TEST(SetupViewEscape, MarkupCharacters) {
  // The ampersand must not be escaped after the other characters, or "&lt;" would turn into
  // "&amp;lt;". Percent signs have no meaning in markup and stay as they are.
  EXPECT_EQ(setup_ui::escape("<b>\"a\" & c</b>"), "&lt;b&gt;&quot;a&quot; &amp; c&lt;/b&gt;");
  EXPECT_EQ(setup_ui::escape("plain %s"), "plain %s");
}

}  // namespace
