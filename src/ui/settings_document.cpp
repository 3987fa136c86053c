// The settings overlay: its state, the dispatch of its controls, the key capture and the
// drawing.
#include "ui/settings_document.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <functional>

#include "config/settings.h"
#include "gpu/services.h"
#include "input/dinput_device.h"
#include "input/host_pads.h"
#include "input/players.h"
#include "tarsel/log.h"
#include "touch/display.h"
#include "ui/focus.h"
#include "ui/qvb_texture.h"
#include "ui/ui_host.h"
#include "win32/user32/window_services.h"

namespace vd::ui {

namespace {

using Kind = PageItem::Kind;

// Runs the overlay from one state, g_doc, in a loop of build, draw and dispatch. rebuild() turns
// the settings into a page of items, update() draws that page, and an activated control leaves its
// id in pending. Once drawing is over, dispatch() acts on that id: it changes the settings or the
// view and usually builds the page again. Key capture takes another path: a "kb-" id sets
// capture_row, and handle_event() then consumes events until a key is bound. load() must come
// first, since most steps do nothing until it has set the loaded flag.
constexpr SettingsDisplayServices kRealDisplay = {vd::presentation::window_settings_apply,
                                                  vd::presentation::live_resolution_select_next,
                                                  vd::presentation::live_resolution_apply};
// The resolution and window-mode branches of dispatch() call through this table, so a test can
// replace the functions that touch the real window.
SettingsDisplayServices g_display = kRealDisplay;

constexpr std::size_t kMessageBytes = 256;
constexpr const char* kTabIds[3] = {"tab-general", "tab-video", "tab-input"};
constexpr const char* kTabLabels[3] = {"General", "Video", "Input"};

// load() and shutdown() reset the overlay by assigning a fresh State, so the default of each field
// here is also its starting value.
struct State {
  SettingsDocumentView view;
  SDL_Window* host_window = nullptr;
  bool close_requested = false;
  // The pad generation the page was last checked against; update() compares it with the current
  // one to notice that controllers changed.
  uint64_t observed_pad_generation = 0;
  bool observed_game_bindings = false;
  bool sync_tab = false;           // ImGui's tab bar still has to take active_tab
  // Acting on an id while drawing would let rebuild() replace the list of panes that draw() is
  // still walking.
  std::string pending;             // the control activated while drawing, dispatched after
  vd::gpu::GpuLayerTexture* assign_on = nullptr;
  vd::gpu::GpuLayerTexture* assign_off = nullptr;
  // Set before the attempt, so a failed load is not repeated, and logged again, on each frame.
  bool icons_tried = false;
};

State g_doc;

vd::config::Settings& settings() { return vd::config::settings_store(); }

// The exact text "Saved" doubles as the success value: callers compare against it to decide
// whether to put the old settings back. Any other text is a failure message for the status line,
// so changing this word means changing those comparisons too.
std::string save_settings() {
  char message[kMessageBytes] = "";
  if (vd::config::settings_store_save(message, sizeof message)) return "Saved";
  return message[0] ? message : "settings could not be saved";
}

// rebuild() clears the status, so a message has to be set after it, never before.
void set_status(const std::string& text) {
  if (g_doc.view.loaded) g_doc.view.status = text;
}

// Makes room when a player is given a saved device while holding a session-only pad. The pad is
// offered to the device's previous owner, and is cleared when there was none, when it was the same
// player, or when the move is refused. If Keyboard 2 goes from P3 to P2, player is 1 and
// previous_owner is 2, so P2's session pad is offered to P3.
void relocate_session_pad(unsigned player, int previous_owner) {
  using namespace vd::input;
  if (!transient_controller_has_assignment(player)) return;
  if (previous_owner >= 0 && unsigned(previous_owner) != player &&
      transient_controller_move(player, unsigned(previous_owner)))
    return;
  transient_controller_clear_player(player);
}

PageItem item_of(Kind kind, std::string caption = {}) {
  PageItem item{};
  item.kind = kind;
  item.caption = std::move(caption);
  return item;
}

PageItem select_of(const char* id, const char* caption, std::string value) {
  PageItem item = item_of(Kind::select, caption);
  item.id = id;
  item.value = std::move(value);
  return item;
}

PageItem status_of() {
  PageItem item = item_of(Kind::status);
  item.id = "status";
  item.klass = "status";
  return item;
}

// A row of five column buttons: Off, P1..P4.
PageItem assign_row(const char* kind, unsigned row, std::string label, const std::array<bool, 5>& marks) {
  PageItem item = item_of(Kind::assign_row, std::move(label));
  item.klass = "assignment-row";
  // The ids carry the row and column numbers, and dispatch() reads them back with read_pair:
  // "assign-pad-2-3" is the third controller row, column P3.
  for (unsigned c = 0; c < 5; ++c)
    item.columns[c] = std::string("assign-") + kind + "-" + std::to_string(row) + "-" + std::to_string(c);
  item.marks = marks;
  return item;
}

Page input_page() {
  using namespace vd::input;
  const vd::config::Settings& s = settings();
  Pane devices;
  devices.items.push_back(item_of(Kind::heading, "Device assignments"));
  devices.items.push_back(select_of("touch-controls", "Touch controls", vd::config::touch_controls_label(s.touch_controls)));
  devices.items.push_back(item_of(
      Kind::help,
      "Automatic shows the on-screen pad and the mobile HUD placement while the player is using touch, and puts both "
      "away at the next key, mouse or controller input. Player 1 may use keyboard and controller together. Players "
      "2\xE2\x80\x93"
      "4 use one device each and press Start to join. Session-only rows are not saved and temporarily override the "
      "saved device until cleared."));
  PageItem head = item_of(Kind::assign_head, "Device");
  head.klass = "assignment-row assignment-head";
  devices.items.push_back(head);
  for (unsigned k = 0; k < vd::config::kKeyboardCount; ++k) {
    const int owner = s.keyboard_owner[k];
    std::array<bool, 5> marks{};
    marks[0] = owner == -1;
    marks[1] = owner == 0;
    // A session pad overrides the saved keyboard of players 2 to 4, so the keyboard's row then
    // shows no mark at all. Player 1 may use both together, which is why marks[1] has no such
    // test.
    for (unsigned p = 1; p < 4; ++p) marks[p + 1] = owner == int(p) && !transient_controller_has_assignment(p);
    devices.items.push_back(assign_row("kb", k, "Keyboard " + std::to_string(k + 1), marks));
  }
  // Kept in the same order as the rows built below, because assign_pad() uses the row number from
  // a control's id as an index into this list.
  g_doc.view.visible_controllers = controller_assignment_rows(s);
  unsigned r = 0;
  for (const ControllerAssignmentRow& row : g_doc.view.visible_controllers) {
    std::array<bool, 5> marks{};
    marks[0] = row.owner == -1;
    for (int p = 0; p < 4; ++p) marks[size_t(p) + 1] = row.owner == p;
    devices.items.push_back(assign_row("pad", r++, row.label, marks));
  }
  devices.items.push_back(status_of());
  devices.items.push_back(item_of(Kind::spacer));

  Pane bindings;
  bindings.items.push_back(
      select_of("profile", "Edit bindings", "Keyboard " + std::to_string(g_doc.view.selected_profile + 1)));
  bindings.items.push_back(item_of(Kind::hint,
                                   "Select a binding and press its replacement key. Delete clears it; Escape cancels. "
                                   "Reset returns a binding to the game's own key."));
  for (PageItem& item : keyboard_bindings_document_rml(s.profiles[g_doc.view.selected_profile]))
    bindings.items.push_back(std::move(item));
  bindings.items.push_back(status_of());
  bindings.items.push_back(item_of(Kind::spacer));

  Page page;
  page.panes.push_back(std::move(devices));
  page.panes.push_back(std::move(bindings));
  return page;
}

Page general_page() {
  const vd::config::Settings& s = settings();
  Pane startup;
  startup.items.push_back(item_of(Kind::heading, "Startup"));
  startup.items.push_back(select_of("boot-mode", "Boot", vd::config::boot_mode_label(s.boot_mode)));
  startup.items.push_back(status_of());
  startup.items.push_back(item_of(Kind::spacer));
  Pane behaviour;
  behaviour.items.push_back(item_of(Kind::heading, "Boot behavior"));
  behaviour.items.push_back(item_of(Kind::help,
                                    "Normal plays the retail introduction. Menu skips the introduction and opens the "
                                    "retail main menu. Continue loads the newest save; if none exists it opens the main "
                                    "menu instead."));
  behaviour.items.push_back(item_of(Kind::spacer));
  Page page;
  page.panes.push_back(std::move(startup));
  page.panes.push_back(std::move(behaviour));
  page.panes.push_back(gameplay_settings_document_rml(s));
  return page;
}

// Builds the active tab's page afresh from the settings instead of patching it. This replaces the
// items, so a pointer from find_item() must not be kept across the call, and it also wipes the
// status text and any "Press a control..." prompt.
void rebuild() {
  if (!g_doc.view.loaded) return;
  vd::input::dinput_pad_refresh();
  // Recorded together with the page, so that update() does not build it a second time for a change
  // it already shows.
  g_doc.observed_pad_generation = vd::input::dinput_pad_generation();
  g_doc.observed_game_bindings = keyboard_bindings_game_known();
  switch (g_doc.view.active_tab) {
    case 0: g_doc.view.content = general_page(); break;
    case 1: g_doc.view.content = display_settings_document_rml(settings()); break;
    default: g_doc.view.content = input_page(); break;
  }
  g_doc.view.status.clear();
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// "<a>-<b>" after the prefix, two decimal numbers and nothing else.
bool read_pair(const std::string& id, std::size_t from, unsigned* a, unsigned* b) {
  // Results are collected here and copied out only on success, so a and b stay untouched when the
  // id is malformed. After the prefix, "1-3" gives 1 and 3, while "1-", "-3" and "1-3x" are
  // refused.
  unsigned values[2] = {0, 0};
  std::size_t i = from;
  for (int n = 0; n < 2; ++n) {
    // At most six digits are taken per number, which keeps the value far from overflow; a seventh
    // digit then fails the check for the dash or for the end.
    const std::size_t start = i;
    while (i < id.size() && id[i] >= '0' && id[i] <= '9' && i - start < 6) values[n] = values[n] * 10 + unsigned(id[i++] - '0');
    if (i == start) return false;
    if (n == 0) {
      if (i >= id.size() || id[i] != '-') return false;
      ++i;
    }
  }
  if (i != id.size()) return false;
  *a = values[0];
  *b = values[1];
  return true;
}

// Changes the whole record, saves, and puts the copy back unless it saved.
template <typename Change>
void change_saved(Change change) {
  vd::config::Settings& s = settings();
  const vd::config::Settings copy = s;
  change(s);
  const std::string result = save_settings();
  // s refers to the live settings, so this undoes the change in place. It has to come before
  // rebuild(), which reads the settings to make the page.
  if (result != "Saved") s = copy;
  rebuild();
  set_status(result);
}

// Column 0 is Off and becomes owner -1; columns 1 to 4 become owners 0 to 3.
void assign_keyboard(unsigned k, unsigned c) {
  vd::config::Settings& s = settings();
  // Read before the assignment overwrites it, since relocate_session_pad needs the old owner.
  const int previous = s.keyboard_owner[k];
  if (!vd::config::settings_assign_keyboard(&s, k, int(c) - 1)) return;
  // Only players 2 to 4 are limited to one device. Column 1 is Player 1, who may keep a pad next
  // to the keyboard, so nothing is relocated for it.
  if (c >= 2) relocate_session_pad(c - 1, previous);
  const std::string result = save_settings();
  rebuild();
  set_status(result);
}

void assign_pad(unsigned r, unsigned c) {
  // The row number comes from an id, and the list can be shorter than the id assumes.
  if (r >= g_doc.view.visible_controllers.size()) return;
  const ControllerAssignmentRow row = g_doc.view.visible_controllers[r];
  // Session rows, and rows without a saved entry, change only the temporary assignment. They
  // return from this block without touching the settings or writing them out.
  if (row.session || !row.saved) {
    std::string status;
    if (c == 0) {
      // Clearing works by player and not by pad, so the owner must be a valid player index before
      // it is converted to unsigned.
      if (row.owner >= 0 && row.owner < int(vd::input::kPlayers)) vd::input::transient_controller_clear_player(unsigned(row.owner));
      status = "Cleared session assignment";
    } else if (row.pad < 0) {
      status = "Not assigned: that controller is not connected.";
    } else if (!vd::input::transient_controller_assign(row.pad, c - 1)) {
      status = "Not assigned: the controller could not be given to that player.";
    } else {
      status = "Assigned for this session only; not saved";
    }
    rebuild();
    set_status(status);
    return;
  }
  vd::config::Settings& s = settings();
  if (!vd::config::settings_assign_controller(&s, row.id.c_str(), int(c) - 1)) return;
  // Unlike a keyboard, a pad given to Player 1 also displaces that player's session pad: column 1
  // passes player 0 here.
  if (c != 0) relocate_session_pad(c - 1, row.owner);
  const std::string result = save_settings();
  rebuild();
  set_status(result);
}

void select_tab(int tab) {
  g_doc.view.active_tab = tab;
  // Makes draw() push the choice into ImGui's tab bar. Without it, ImGui's still open old tab
  // would look like a fresh click and switch the page back.
  g_doc.sync_tab = true;
  rebuild();
}

// Finds an item by its own id, its Reset id or one of its column ids, so the returned item's id
// can differ from the one asked for. The first match in pane order wins, which matters for
// "status", an id that several items share. The pointer holds until the next rebuild().
PageItem* find_item(const std::string& id) {
  for (Pane& pane : g_doc.view.content.panes)
    for (PageItem& item : pane.items)
      if (item.id == id || item.restore_id == id ||
          std::find(item.columns.begin(), item.columns.end(), id) != item.columns.end())
        return &item;
  return nullptr;
}

// Carries out one control by its id. An empty id is the ordinary case of a frame in which nothing
// was activated, and unknown or malformed ids fall through or return without a change. Branches
// that edit settings directly first copy what they may change, so a failed step can restore it.
void dispatch(const std::string& id) {
  if (!g_doc.view.loaded || id.empty()) return;
  if (id == "dynamic-shadows" || id == "shadow-resolution") {
    vd::config::Settings& s = settings();
    const vd::config::Settings copy = s;
    // The resolution doubles up to 4096 and then wraps: 512, 1024, 2048, 4096, 512.
    if (id == "dynamic-shadows") s.dynamic_shadows = s.dynamic_shadows ? 0 : 1;
    else s.shadow_resolution = s.shadow_resolution == 4096 ? 512 : uint16_t(s.shadow_resolution * 2);
    const std::string result = save_settings();
    if (result != "Saved") s = copy;
    // Runs after the possible restore, so the renderer gets the values that are really in effect,
    // whether or not the save worked.
    gpu_shadow_configure(s.dynamic_shadows, s.shadow_resolution);
    rebuild();
    set_status(result);
  } else if (id == "boot-mode") {
    // Steps through three values in a circle: 0, 1, 2 and back to 0.
    change_saved([](vd::config::Settings& s) { s.boot_mode = vd::config::BootMode((unsigned(s.boot_mode) + 1) % 3); });
  } else if (starts_with(id, "gameplay-")) {
    vd::config::Settings& s = settings();
    const vd::config::Settings copy = s;
    // A refused id returns before the save, so the page and its status stay as they were.
    if (!gameplay_settings_document_change(s, id)) return;
    const std::string result = save_settings();
    if (result != "Saved") s = copy;
    rebuild();
    set_status(result);
  } else if (starts_with(id, "hud-")) {
    VDHudSettings& hud = settings().hud;
    // Only the HUD part is copied, because the change function is handed nothing else.
    const VDHudSettings kept = hud;
    if (!hud_settings_document_change(hud, id)) return;
    const std::string result = save_settings();
    if (result != "Saved") hud = kept;
    rebuild();
    set_status(result);
  } else if (id == "resolution") {
    vd::config::Settings& s = settings();
    const vd::config::Settings copy = s;
    g_display.live_resolution_select_next(s);
    char message[kMessageBytes] = "";
    // Receives both the new and the previous record. This branch does not save or restore by
    // itself; whatever text the call leaves in message becomes the status.
    g_display.live_resolution_apply(g_doc.host_window, s, copy, message, sizeof message);
    rebuild();
    set_status(message);
  } else if (id == "window-mode") {
    vd::config::Settings& s = settings();
    const vd::config::Settings copy = s;
    s.window_mode = vd::config::WindowMode((unsigned(s.window_mode) + 1) % 3);
    char message[kMessageBytes] = "";
    // The window is switched before the save, so a mode that could not be applied is never written
    // out.
    if (g_display.window_settings_apply(g_doc.host_window, s, message, sizeof message)) {
      const std::string result = save_settings();
      rebuild();
      set_status(result);
      return;
    }
    // The old record must be back in place before the second apply, which reads the mode from s.
    // That call has its own buffer, so the status still shows why the first one failed.
    s = copy;
    char again[kMessageBytes] = "";
    if (!g_display.window_settings_apply(g_doc.host_window, s, again, sizeof again))
      vd_log_error("UI: display rollback also failed: %s\n", again);
    set_status(message);
  } else if (id == "close") {
    // Only raises a flag; the overlay stays up until its host collects the request with
    // take_close_request() and acts on it.
    g_doc.close_requested = true;
  } else if (starts_with(id, "tab-")) {
    select_tab(id == "tab-general" ? 0 : id == "tab-video" ? 1 : 2);
  } else if (starts_with(id, "assign-kb-")) {
    unsigned k = 0, c = 0;
    // k is checked here because assign_keyboard() indexes keyboard_owner with it directly; the
    // controller row below is checked inside assign_pad() instead.
    if (!read_pair(id, std::strlen("assign-kb-"), &k, &c) || k >= vd::config::kKeyboardCount || c > 4) return;
    assign_keyboard(k, c);
  } else if (starts_with(id, "assign-pad-")) {
    unsigned r = 0, c = 0;
    if (!read_pair(id, std::strlen("assign-pad-"), &r, &c) || c > 4) return;
    assign_pad(r, c);
  } else if (id == "touch-controls") {
    change_saved([](vd::config::Settings& s) { s.touch_controls = uint8_t((s.touch_controls + 1) % 3); });
  } else if (id == "profile") {
    // The profile choice is part of the view and not of the settings, so it is not saved and
    // returns to its default with a new load().
    g_doc.view.selected_profile = (g_doc.view.selected_profile + 1) % 4;
    rebuild();
  } else if (starts_with(id, kRestorePrefix)) {
    vd::config::KeyboardProfile& profile = settings().profiles[g_doc.view.selected_profile];
    const vd::config::KeyboardProfile copy = profile;
    if (!keyboard_bindings_document_restore(profile, id)) return;
    const std::string result = save_settings();
    if (result != "Saved") profile = copy;
    rebuild();
    set_status(result);
  } else if (starts_with(id, "kb-")) {
    unsigned row = 0;
    const std::size_t from = 3;
    // Accepts one or two digits, so row is at most 99 before it is compared with the number of
    // rows.
    if (id.size() <= from || id.size() > from + 2) return;
    for (std::size_t i = from; i < id.size(); ++i) {
      if (id[i] < '0' || id[i] > '9') return;
      row = row * 10 + unsigned(id[i] - '0');
    }
    if (row >= vd::config::kKeyboardProfileRows) return;
    // Only starts the capture. The binding itself changes later, in handle_event(), and until then
    // the settings are untouched.
    g_doc.view.capture_row = int(row);
    // The prompt is written straight into the built page; the next rebuild() replaces it with the
    // bound key's name. find_item() can also match on a Reset or column id, hence the second
    // comparison.
    if (PageItem* item = find_item(id); item && item->id == id) item->value = "Press a control...";
  }
}

// --- Drawing ---

ImU32 rgba(int r, int g, int b, float a = 1.0f) { return IM_COL32(r, g, b, int(a * 255.0f + 0.5f)); }

// Alpha is given as a fraction and rounded to a byte: 0.96 becomes int(244.8 + 0.5) = 245.
const ImU32 kText = rgba(244, 249, 255, 0.96f);
const ImU32 kMuted = rgba(200, 220, 240, 0.85f);
const ImU32 kControl = rgba(26, 40, 60, 0.95f);
const ImU32 kControlHover = rgba(40, 62, 92, 0.95f);
const ImU32 kControlActive = rgba(56, 86, 126, 0.95f);
const ImU32 kAssigned = rgba(60, 52, 24, 0.95f);
const ImU32 kStatus = rgba(242, 193, 78, 1.0f);

// The scale for the pixel lengths below, taken from the first loaded font with 20 as the base: a
// font of size 30 gives 1.5. It is 1 while no font is loaded.
float density() {
  const ImGuiIO& io = ImGui::GetIO();
  return io.Fonts->Fonts.empty() ? 1.0f : io.Fonts->Fonts[0]->FontSize / 20.0f;
}

// The bold face is expected as the second loaded font. With null, draw_text() and text_size() fall
// back to the current font.
ImFont* bold_font() {
  const ImGuiIO& io = ImGui::GetIO();
  return io.Fonts->Fonts.Size > 1 ? io.Fonts->Fonts[1] : nullptr;
}

// Turns a string id into the number used for focus. Setting the lowest bit keeps the result from
// ever being zero. Registration and lookup both have to go through this function to agree.
ImGuiID control_id(const std::string& id) { return ImGuiID(std::hash<std::string>{}(id) & 0xFFFFFFFFu) | 1u; }

// Text drawn as it stands (no format, no "##" cut), clipped to the box; wrapped at spaces
// to a width when one is given.
void draw_text(ImVec2 pos, ImU32 colour, const std::string& text, const ImVec4& clip, ImFont* font = nullptr,
               float wrap = 0.0f) {
  ImFont* f = font ? font : ImGui::GetFont();
  ImGui::GetWindowDrawList()->AddText(f, ImGui::GetFontSize(), pos, colour, text.data(), text.data() + text.size(), wrap,
                                      &clip);
}

// Gives the size draw_text() will need, provided both get the same font and wrap width; a wrap of
// 0 means a single unwrapped line.
ImVec2 text_size(const std::string& text, ImFont* font = nullptr, float wrap = 0.0f) {
  ImFont* f = font ? font : ImGui::GetFont();
  return f->CalcTextSizeA(ImGui::GetFontSize(), FLT_MAX, wrap, text.data(), text.data() + text.size());
}

// A control box at the cursor: activated by a click or the host's focus; its box is recorded.
bool control(const std::string& id, ImVec2 size, bool marked = false) {
  // The pushed id is what tells the buttons apart, since all of them use the label "control".
  ImGui::PushID(id.c_str());
  const bool clicked = ImGui::InvisibleButton("control", size);
  ImGui::PopID();
  // These calls describe the last submitted item, so they must directly follow the button.
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  // The order decides which colour wins: pressed, then hovered, then marked. A marked box
  // therefore loses its own colour while the pointer is over it.
  const ImU32 fill = ImGui::IsItemActive() ? kControlActive : ImGui::IsItemHovered() ? kControlHover : marked ? kAssigned : kControl;
  ImGui::GetWindowDrawList()->AddRectFilled(lo, hi, fill, 6.0f * density());
  g_doc.view.boxes.push_back({id, lo.x, lo.y, hi.x, hi.y});
  // Called on its own line and not inside the || below, where a click would skip it and leave the
  // control unregistered with the focus for that frame.
  const bool activated = ui_focus().control(control_id(id));
  return clicked || activated;
}

void activate(const std::string& id) {
  // The first activation in a frame wins; later ones are dropped, so one frame dispatches at most
  // one action.
  if (g_doc.pending.empty()) g_doc.pending = id;
}

void load_icons() {
  if (g_doc.icons_tried) return;
  g_doc.icons_tried = true;
  QvbTextureRenderInterface* renderer = qvb_texture_interface();
  if (!renderer) return;
  int w = 0, h = 0;
  const std::string on = ui_resource_path("assign_on.svg");
  g_doc.assign_on = renderer->LoadTexture(&w, &h, on);
  const std::string off = ui_resource_path("assign_off.svg");
  g_doc.assign_off = renderer->LoadTexture(&w, &h, off);
  if (!g_doc.assign_on || !g_doc.assign_off) vd_log_warn("UI: the assignment icons could not be loaded from %s\n", on.c_str());
}

void draw_wrapped(const std::string& text, ImU32 colour, float scale = 1.0f) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  // The scale is set back to 1 and not to its former value, so this must not be used inside
  // another scaled section.
  ImGui::SetWindowFontScale(scale);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopStyleColor();
}

void draw_select(const PageItem& item, float width) {
  const float d = density(), pad = 12.0f * d, line = ImGui::GetFontSize();
  // One line needs both texts plus three paddings. At density 1, a caption of 120 and a value of
  // 90 need 246: in a width of 240 the value moves to a second line and the box grows from 38 to
  // 62.
  const ImVec2 caption = text_size(item.caption), value = text_size(item.value, bold_font());
  // Caption and value on one line when they fit, else the value on a line of its own.
  const bool one_line = caption.x + value.x + 3.0f * pad <= width;
  // Read before control(), because submitting the button moves the cursor.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 size(width, one_line ? 38.0f * d : 38.0f * d + line + 4.0f * d);
  if (control(item.id, size)) activate(item.id);
  const ImVec4 clip(pos.x + 4.0f * d, pos.y, pos.x + size.x - 4.0f * d, pos.y + size.y);
  const float y = one_line ? pos.y + (size.y - line) * 0.5f : pos.y + (38.0f * d - line) * 0.5f;
  draw_text(ImVec2(pos.x + pad, y), kMuted, item.caption, clip);
  const float vy = one_line ? y : y + line + 4.0f * d;
  // The value is right-aligned but never starts left of the caption's edge, so a value that is too
  // long loses its end and not its beginning.
  draw_text(ImVec2(std::max(pos.x + pad, pos.x + size.x - value.x - pad), vy), kText, item.value, clip, bold_font());
}

void draw_button(const std::string& id, const std::string& text, float width, float height, bool centred = true) {
  const float d = density();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  if (control(id, ImVec2(width, height))) activate(id);
  const ImVec2 ts = text_size(text);
  const ImVec4 clip(pos.x + 4.0f * d, pos.y, pos.x + width - 4.0f * d, pos.y + height);
  // Text wider than the button starts 6 scaled pixels from the left and is cut by the clip box on
  // the right.
  const float x = centred ? pos.x + std::max(6.0f * d, (width - ts.x) * 0.5f) : pos.x + 10.0f * d;
  draw_text(ImVec2(x, pos.y + (height - ImGui::GetFontSize()) * 0.5f), kText, text, clip);
}

void draw_assign(const PageItem& item, float width) {
  const float d = density();
  // At density 1 and width 400, a cell is min(44, 40) = 40 wide, leaving 400 - 5 x 44 = 180 for
  // the label, which wraps at 174.
  const float cell = std::min(44.0f * d, width * 0.1f), row = 32.0f * d;
  const float label_width = width - 5.0f * (cell + 4.0f * d), wrap = label_width - 6.0f * d;
  // A device label that does not fit wraps, and its row grows with it.
  const float label_height = item.kind == Kind::assign_row ? text_size(item.caption, nullptr, wrap).y : 0.0f;
  const float height = std::max(row, label_height + 8.0f * d);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec4 clip(pos.x, pos.y, pos.x + wrap, pos.y + height);
  const float y = pos.y + (row - ImGui::GetFontSize()) * 0.5f;
  if (item.kind == Kind::assign_head) {
    draw_text(ImVec2(pos.x, y), kMuted, item.caption, clip, bold_font());
    const char* columns[5] = {"Off", "P1", "P2", "P3", "P4"};
    for (int c = 0; c < 5; ++c) {
      const float x = pos.x + label_width + float(c) * (cell + 4.0f * d);
      const std::string text = columns[c];
      const ImVec2 ts = text_size(text, bold_font());
      draw_text(ImVec2(x + (cell - ts.x) * 0.5f, y), kMuted, text, ImVec4(x, pos.y, x + cell, pos.y + height), bold_font());
    }
    // Text put in the draw list does not move the layout cursor, so this empty item reserves the
    // row's space.
    ImGui::Dummy(ImVec2(width, height));
    return;
  }
  draw_text(ImVec2(pos.x, pos.y + (height - label_height) * 0.5f), kText, item.caption, clip, nullptr, wrap);
  // The label has no id of its own, so its box is recorded under the id of the row's Off column.
  g_doc.view.labels.push_back({item.columns[0], pos.x, pos.y, clip.z, clip.w});
  for (int c = 0; c < 5; ++c) {
    // Buttons keep the base height and are centred in a taller row: with a label of two 20-pixel
    // lines the row is 48 high, and the buttons sit 8 below its top.
    ImGui::SetCursorScreenPos(ImVec2(pos.x + label_width + float(c) * (cell + 4.0f * d), pos.y + (height - row) * 0.5f));
    const ImVec2 lo = ImGui::GetCursorScreenPos();
    if (control(item.columns[size_t(c)], ImVec2(cell, row), item.marks[size_t(c)])) activate(item.columns[size_t(c)]);
    // With the icons missing, the mark is still visible through the fill colour that control()
    // drew.
    vd::gpu::GpuLayerTexture* icon = item.marks[size_t(c)] ? g_doc.assign_on : g_doc.assign_off;
    const float s = std::min(cell, row) - 8.0f * d;
    const ImVec2 at(lo.x + (cell - s) * 0.5f, lo.y + (row - s) * 0.5f);
    if (icon) ImGui::GetWindowDrawList()->AddImage(static_cast<ImTextureID>(icon), at, ImVec2(at.x + s, at.y + s));
  }
  // Back to the row's start, so that one item spans the whole row and the next row begins below it
  // and not after the last button.
  ImGui::SetCursorScreenPos(pos);
  ImGui::Dummy(ImVec2(width, height));
}

void draw_binding(const PageItem& item, float width) {
  const float d = density();
  const float height = 32.0f * d;
  // Reset takes what is left: at density 1 and width 400 the parts are 180 for the caption, 132
  // for the key, a gap of 8 and 80 for Reset.
  const float key_width = width * 0.45f, button_width = width * 0.33f, reset_width = width - key_width - button_width - 8.0f * d;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  draw_text(ImVec2(pos.x, pos.y + (height - ImGui::GetFontSize()) * 0.5f), kText, item.caption,
            ImVec4(pos.x, pos.y, pos.x + key_width - 6.0f * d, pos.y + height));
  ImGui::SetCursorScreenPos(ImVec2(pos.x + key_width, pos.y));
  draw_button(item.id, item.value, button_width, height);
  // A row without a restore id leaves the Reset space empty, so the key buttons stay aligned
  // across rows.
  if (!item.restore_id.empty()) {
    ImGui::SetCursorScreenPos(ImVec2(pos.x + key_width + button_width + 8.0f * d, pos.y));
    draw_button(item.restore_id, "Reset", reset_width, height);
  }
  ImGui::SetCursorScreenPos(pos);
  ImGui::Dummy(ImVec2(width, height));
}

void draw_heading(const std::string& text) {
  if (ImFont* bold = bold_font()) ImGui::PushFont(bold);
  ImGui::PushStyleColor(ImGuiCol_Text, kText);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  // Must give the same answer as the test at the top, or ImGui's font stack would be left
  // unbalanced.
  if (bold_font()) ImGui::PopFont();
  ImGui::Spacing();
}

// Draws items from index from up to, but not including, to. status_drawn belongs to draw() and is
// passed through each pane, so the message appears once per frame although a page can hold several
// status items.
void draw_items(const std::vector<PageItem>& items, size_t from, size_t to, bool* status_drawn) {
  const float d = density();
  for (size_t i = from; i < to; ++i) {
    const PageItem& item = items[i];
    const float width = ImGui::GetContentRegionAvail().x;
    switch (item.kind) {
      case Kind::heading: draw_heading(item.caption); break;
      case Kind::select: draw_select(item, width); break;
      case Kind::button: draw_button(item.id, item.caption, width, 34.0f * d); break;
      case Kind::help: draw_wrapped(item.caption, kMuted); break;
      case Kind::hint: draw_wrapped(item.caption, kMuted, 0.9f); break;
      case Kind::status:
        // The status line is the first one; the others stay empty.
        if (!*status_drawn && !g_doc.view.status.empty()) draw_wrapped(g_doc.view.status, kStatus);
        *status_drawn = true;
        break;
      case Kind::spacer: break;
      case Kind::assign_head:
      case Kind::assign_row: draw_assign(item, width); break;
      case Kind::binding: draw_binding(item, width); break;
    }
  }
}

void draw_pane(const Pane& pane, size_t index, float width, float height, bool* status_drawn) {
  const float d = density();
  ImGui::PushStyleColor(ImGuiCol_ChildBg, rgba(14, 24, 38, 0.85f));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 10.0f * d);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12.0f * d, 10.0f * d));
  // A child window without a border ignores the pushed padding unless this flag is given. Panes
  // have no name, so the index makes their ids distinct.
  ImGui::BeginChild(ImGuiID(0x5E770000u + index), ImVec2(width, height), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  // The binding rows scroll in a list of their own that fills the rest of the pane.
  size_t first_binding = pane.items.size(), last_binding = pane.items.size();
  // Finds the span from the first to the last binding; headings in between fall inside it and
  // scroll along. For heading, hint, binding, binding, status the span is 2 to 4. A first_binding
  // equal to the size means there is none.
  for (size_t i = 0; i < pane.items.size(); ++i)
    if (pane.items[i].kind == Kind::binding) {
      if (first_binding == pane.items.size()) first_binding = i;
      last_binding = i + 1;
    }
  if (first_binding == pane.items.size()) {
    draw_items(pane.items, 0, pane.items.size(), status_drawn);
  } else {
    draw_items(pane.items, 0, first_binding, status_drawn);
    // The list keeps at least 120 scaled pixels, so it stays usable when the items above it have
    // used up a short pane.
    const float rest = std::max(120.0f * d, ImGui::GetContentRegionAvail().y - 8.0f * d);
    ImGui::BeginChild("bindings", ImVec2(0, rest), false);
    const ImVec2 lo = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    g_doc.view.bindings = {"bindings", lo.x, lo.y, lo.x + size.x, lo.y + size.y};
    draw_items(pane.items, first_binding, last_binding, status_drawn);
    g_doc.view.bindings_scroll = ImGui::GetScrollY();
    ImGui::EndChild();
    draw_items(pane.items, last_binding, pane.items.size(), status_drawn);
  }
  // ImGui requires EndChild after each BeginChild, whatever BeginChild returned, so its result is
  // not tested.
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
}

void draw() {
  const float d = density();
  const ImGuiIO& io = ImGui::GetIO();
  load_icons();
  // Boxes are collected anew on each draw, so readers of the view see the positions of the last
  // drawn frame.
  g_doc.view.boxes.clear();
  g_doc.view.labels.clear();
  g_doc.view.bindings = {};
  // Takes 92 percent of the display up to a scaled maximum: at 1280 x 720 and density 1, 1177.6 is
  // cut to 1040 and 662.4 to 660.
  const ImVec2 size(std::min(io.DisplaySize.x * 0.92f, 1040.0f * d), std::min(io.DisplaySize.y * 0.92f, 660.0f * d));
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(size, ImGuiCond_Always);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, rgba(8, 14, 24, 0.94f));
  ImGui::PushStyleColor(ImGuiCol_TitleBg, rgba(16, 28, 46, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_TitleBgActive, rgba(16, 28, 46, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_Tab, rgba(26, 40, 60, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_TabHovered, rgba(56, 86, 126, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_TabActive, rgba(70, 104, 150, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, kText);
  ImGui::Begin("Vordo Saga II Settings", nullptr,
               ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  const ImVec2 wpos = ImGui::GetWindowPos(), wsize = ImGui::GetWindowSize();
  g_doc.view.window = {"window", wpos.x, wpos.y, wpos.x + wsize.x, wpos.y + wsize.y};

  if (ImGui::BeginTabBar("tab-bar", ImGuiTabBarFlags_None)) {
    int selected = -1;
    for (int i = 0; i < 3; ++i) {
      const ImGuiTabItemFlags flags =
          (g_doc.sync_tab && i == g_doc.view.active_tab) ? ImGuiTabItemFlags_SetSelected : ImGuiTabItemFlags_None;
      const bool open = ImGui::BeginTabItem(kTabLabels[i], nullptr, flags | ImGuiTabItemFlags_NoTooltip);
      const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
      g_doc.view.boxes.push_back({kTabIds[i], lo.x, lo.y, hi.x, hi.y});
      // Lets the host's focus activate a tab; mouse clicks are noticed further down, through the
      // tab ImGui reports as open.
      if (ui_focus().control(control_id(kTabIds[i]))) activate(kTabIds[i]);
      if (open) {
        selected = i;
        ImGui::EndTabItem();
      }
    }
    // A tab item button can be clicked but never becomes the open tab, so it cannot disturb the
    // comparison of selected with active_tab.
    const bool close = ImGui::TabItemButton("\xC3\x97", ImGuiTabItemFlags_Trailing | ImGuiTabItemFlags_NoTooltip);
    const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
    g_doc.view.boxes.push_back({"close", lo.x, lo.y, hi.x, hi.y});
    if (close || ui_focus().control(control_id("close"))) activate("close");
    ImGui::EndTabBar();
    // While a switch made by code is pending, ImGui may still report the old tab, and that must
    // not count as a click. The flag drops once both agree; only after that does a difference mean
    // the player chose another tab.
    if (g_doc.sync_tab) {
      if (selected == g_doc.view.active_tab) g_doc.sync_tab = false;
    } else if (selected >= 0 && selected != g_doc.view.active_tab) {
      activate(kTabIds[selected]);  // the player clicked another tab
    }
  }

  const std::vector<Pane>& panes = g_doc.view.content.panes;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // The empty case avoids a division by zero and the wrap of size() - 1. Three panes in 1016
  // pixels with a spacing of 8 get (1016 - 16) / 3, about 333 each.
  const float pane_width = panes.empty() ? avail.x : (avail.x - spacing * float(panes.size() - 1)) / float(panes.size());
  bool status_drawn = false;
  for (size_t i = 0; i < panes.size(); ++i) {
    if (i) ImGui::SameLine();
    draw_pane(panes[i], i, pane_width, avail.y, &status_drawn);
  }
  ImGui::End();
  // The count must equal the number of colours pushed before Begin.
  ImGui::PopStyleColor(7);
}

}  // namespace

bool settings_overlay::load(SDL_Window* window) {
  // Forgets the icon textures without releasing them, which only shutdown() does, so shutdown()
  // must run before a second load().
  g_doc = State{};
  g_doc.host_window = window;
  g_doc.view.loaded = true;
  g_doc.sync_tab = true;
  rebuild();
  return true;
}

// Releases the icons through the renderer, so it has to run while qvb_texture_interface() still
// returns one.
void settings_overlay::shutdown() {
  QvbTextureRenderInterface* renderer = qvb_texture_interface();
  if (renderer) {
    if (g_doc.assign_on) renderer->ReleaseTexture(g_doc.assign_on);
    if (g_doc.assign_off) renderer->ReleaseTexture(g_doc.assign_off);
  }
  g_doc = State{};
}

void settings_overlay::set_visible(bool visible) {
  if (g_doc.view.loaded) g_doc.view.visible = visible;
}

// Called by the host for each frame, also while the overlay is hidden, when it only keeps track of
// the pads. The focus, the boxes and any action all come from the drawing at the end.
void settings_overlay::update() {
  vd::input::dinput_pad_refresh();
  const uint64_t generation = vd::input::dinput_pad_generation();
  const bool known = keyboard_bindings_game_known();
  if (generation != g_doc.observed_pad_generation || known != g_doc.observed_game_bindings) {
    g_doc.observed_pad_generation = generation;
    g_doc.observed_game_bindings = known;
    // Only the Input tab shows pads and bindings, and the other tabs are rebuilt when selected.
    // During a capture the rebuild is held back because it would erase the prompt; ending the
    // capture rebuilds the page anyway.
    if (g_doc.view.loaded && g_doc.view.active_tab == 2 && g_doc.view.capture_row < 0) rebuild();
  }
  if (!g_doc.view.loaded || !g_doc.view.visible || !ImGui::GetCurrentContext()) return;
  g_doc.pending.clear();
  draw();
  // Copied and cleared first, so no id is left over for a later frame.
  const std::string id = g_doc.pending;
  g_doc.pending.clear();
  dispatch(id);
}

// Returns true when the event was consumed. Escape gets no special treatment here: a caller that
// wants it to cancel must call cancel_capture() and not pass the event on, or it is bound like
// another key.
bool settings_overlay::handle_event(const SDL_Event* e) {
  if (g_doc.view.capture_row < 0) return false;
  // During a capture other events are swallowed too, so they cannot operate anything else. Repeats
  // are ignored, so a key still held from activating the control does not bind itself.
  if (!e || e->type != SDL_KEYDOWN || e->key.repeat) return true;
  vd::config::KeyboardProfile& profile = settings().profiles[g_doc.view.selected_profile];
  const unsigned row = unsigned(g_doc.view.capture_row);
  if (e->key.keysym.sym == SDLK_DELETE) {
    // Clearing stores an empty binding but still marks the row as overridden, so it counts as the
    // player's own choice.
    profile.binding[row] = 0;
    profile.overridden[row] = 1;
  } else {
    const uint32_t dik = vd::input::dinput_system_dik(int(e->key.keysym.scancode));
    // A key without a code leaves the capture running, so the player can press another one.
    if (dik == 0) return true;
    profile.binding[row] = uint16_t(dik & 0xFF);
    profile.overridden[row] = 1;
  }
  g_doc.view.capture_row = -1;
  const std::string result = save_settings();
  rebuild();
  set_status(result);
  return true;
}

bool settings_overlay::capturing() { return g_doc.view.capture_row >= 0; }

void settings_overlay::cancel_capture() {
  g_doc.view.capture_row = -1;
  // Needed to replace the prompt in the page with the key that is still bound.
  rebuild();
}

// Reading the request also clears it, so each close is reported once.
bool settings_overlay::take_close_request() {
  const bool requested = g_doc.close_requested;
  g_doc.close_requested = false;
  return requested;
}

void settings_document_display_services_set_for_tests(const SettingsDisplayServices* services) {
  // The table is copied, so the caller's struct need not outlive the call; null brings the real
  // functions back.
  g_display = services ? *services : kRealDisplay;
}

const SettingsDocumentView& settings_document_view() { return g_doc.view; }

// The focus holds only a hash, which cannot be turned back into an id, so the hash of each box
// from the last drawn frame is compared instead. The result is empty when nothing is focused or no
// box matches.
std::string settings_document_focused_id() {
  if (!ui_focus().has_focus()) return {};
  for (const SettingsBox& box : g_doc.view.boxes)
    if (control_id(box.id) == ui_focus().focused()) return box.id;
  return {};
}

// Performs a control's action at once, without a frame being drawn.
void settings_document_dispatch(const std::string& id) { dispatch(id); }

// The pointer refers into the current page and is valid only until the next rebuild; it is null
// when no item matches.
const PageItem* settings_document_item(const std::string& id) { return find_item(id); }

}  // namespace vd::ui
