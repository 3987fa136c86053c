// The host's modal message box (MessageBoxA and the engine report box): SDL's message box,
// or, in a run with no screen, the default button answered without showing anything.
#include <string>

#include "cpu/cpu.h"
#include "guest/modules.h"
#include "win32/user32/user32.h"
#include "guest/win_entry.h"
#include "win32/user32/window_messages.h"
#include "tarsel/log.h"

namespace {

// Shows a modal box through SDL and returns the id of the chosen button. MessageBoxA picks a
// ButtonSet by the low four bits of its type argument, reads its strings from guest memory and
// goes through win32_sdl_dialog, which the report box uses as well. That function logs the text
// first, answers default_id when there is no screen or SDL fails, and otherwise passes the buttons
// on in the caller's order. The first count entries of labels and ids belong together.
struct ButtonSet {
  int count;
  const char* labels[2];
  int ids[2];
  int default_id;
};

// MessageBoxA's button sets by style (uType & 0xF); a count of 0 is refused.
constexpr ButtonSet kButtonSets[16] = {
    {1, {"OK"}, {1}, 1},                   // MB_OK
    {2, {"OK", "Cancel"}, {1, 2}, 2},      // MB_OKCANCEL
    {},                                    // MB_ABORTRETRYIGNORE
    {},                                    // MB_YESNOCANCEL
    {2, {"Yes", "No"}, {6, 7}, 7},         // MB_YESNO
    {2, {"Retry", "Cancel"}, {4, 2}, 2},   // MB_RETRYCANCEL
};

// Finds the label for the log line; an id without a match, or one whose label is null, leaves
// "(unnamed)".
const char* default_label(const char* const* labels, const int* ids, int count, int default_id) {
  const char* label = "(unnamed)";
  for (int i = 0; i < count; ++i)
    if (ids[i] == default_id && labels && labels[i]) label = labels[i];
  return label;
}

}  // namespace

int win32_sdl_dialog(const char* title, const char* text, const char* const* labels, const int* ids, int count,
                     int default_id) {
  // The count is also the bound of the fixed buttons array filled below, and labels and ids are
  // indexed there without another check.
  if (count < 1 || count > kDialogButtonMax || !labels || !ids) {
    vd_log_error("win32_sdl: a dialog with %d buttons is not something this layer can show; refusing rather than "
                 "dropping some\n",
                 count);
    win_stop();
  }
  // Logged before the decision to show the box, so the message can be read even in a run that
  // shows nothing.
  vd_log_error("\n*** %s\n%s\n", title ? title : "(no title)", text ? text : "(no text)");
  const char* reason = nullptr;
  // Asked first because the windows_hidden test below is true for both kinds of hiding.
  if (win32_sdl_windows_hidden_on_request())
    reason = "this run is --no-window";
  else if (win32_sdl_windows_hidden())
    reason = "this run has no display to show it on";
  else if (!SDL_GetCurrentVideoDriver())
    reason = "SDL has no video driver, so there is no screen to show it on";
  if (reason) {
    vd_log_warn("    NOT SHOWN: %s. Answering \"%s\" -- nobody chose that, this host did.\n", reason,
                default_label(labels, ids, count, default_id));
    return default_id;
  }
  SDL_MessageBoxButtonData buttons[kDialogButtonMax] = {};
  for (int i = 0; i < count; ++i) {
    buttons[i].buttonid = ids[i];
    buttons[i].text = labels[i] ? labels[i] : "";
    // Return and Escape both choose the default button: in an OK/Cancel box, either key answers 2
    // (Cancel).
    buttons[i].flags = ids[i] == default_id
                           ? (SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT)
                           : 0;
  }
  SDL_MessageBoxData data{};
  // SDL2 orders buttons by platform unless told; keep the caller's order.
  data.flags = SDL_MESSAGEBOX_WARNING | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
  data.window = win32_sdl_window();
  data.title = title ? title : "";
  data.message = text ? text : "";
  data.numbuttons = count;
  data.buttons = buttons;
  data.colorScheme = nullptr;
  int chosen = default_id;
  vd::native::win32_events_modal(1);
  int rc = SDL_ShowMessageBox(&data, &chosen);
  // Ends the modal state before the result is looked at, so the success and the failure return
  // both leave it cleared.
  vd::native::win32_events_modal(0);
  if (rc == 0) {
    vd_log_info("    -> answered %d\n", chosen);
    return chosen;
  }
  vd_log_error("    SDL could not show it (%s). Answering the fallback (%d) rather than blocking.\n", SDL_GetError(),
               default_id);
  return default_id;
}

void imp_USER32_MessageBoxA(X86pCpu* cpu) {
  uint32_t text = win_arg(cpu, 2), caption = win_arg(cpu, 3), type = win_arg(cpu, 4);
  uint32_t from = win_return_address(cpu);
  const char* name = x86_native_name_at(from);
  vd_log_error("    raised from 0x%08x%s%s -- that is the function that decided it, and\n    what it tested is the "
               "thing to look at, not the message.\n",
               from, name ? " " : "", name ? name : "");
  // The higher bits of the type play no part in the choice: type 0x34 gives index 4, the Yes/No
  // set.
  const ButtonSet& set = kButtonSets[type & 0xF];
  if (set.count == 0) {
    vd_log_error("win32_sdl: MessageBoxA button style 0x%x is not implemented -- the caller branches on which "
                 "button, so answering one it did not offer would be a decision this host invented\n",
                 type & 0xF);
    win_stop();
  }
  std::string t = text ? win_string(text, "MessageBoxA (lpText)") : std::string("(no text)");
  std::string c = caption ? win_string(caption, "MessageBoxA (lpCaption)") : std::string("Vordo Saga II");
  int answer = win32_sdl_dialog(c.c_str(), t.c_str(), set.labels, set.ids, set.count, set.default_id);
  win_ret(cpu, static_cast<uint32_t>(answer), 4);
}
