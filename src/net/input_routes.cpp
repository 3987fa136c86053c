// The console routes that drive the game the way a player would (/key, /pad, /touch,
// /assignment: through the mailbox, so each arrives at a guest input poll), press keys and
// click at the host's own UI (/ui/key, /ui/click: SDL events pushed into the host's queue,
// drained by the guest thread's event pump), and describe the touch overlay (/controls: from
// the copy the touch runtime publishes under its lock, so it never waits for the guest).
#include <SDL2/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpu/frame.h"
#include "guest/guest_clock.h"
#include "net/control.h"
#include "net/control_routes.h"
#include "net/input_routes.h"
#include "touch/gameplay_gate.h"
#include "touch/touch_pad.h"
#include "touch/touch_runtime.h"

namespace vd::native {
namespace {

// Argument buffers: names, numbers, player and pad, phase (a longer value is cut).
constexpr size_t kNameBuffer = 32, kNumberBuffer = 16, kSmallNumberBuffer = 8, kPhaseBuffer = 16;
// Room for the text a post writes back. The routes start their buffer as an empty string, so a
// post that writes nothing still leaves something printable.
constexpr size_t kResultBuffer = 192;
// Used only in the reply to /key. The post receives the hold as parsed, 0 when the argument is
// absent, and this figure stands in for a hold of 0 or less when the press is reported.
constexpr double kDefaultKeyHold = 0.3;
constexpr size_t kControlsLimit = 2047;
// Highest pad index that /assignment accepts, so pads run 0..7. The error reply prints this
// constant, so the two stay in step.
constexpr int kLastPad = 7;

constexpr const char* kKeyUsage =
    "no key named. Use /key?name=Return[&hold=0.3].\nNames are SDL scancode names: Return, Escape, Up, Down,\n"
    "Left, Right, Space, A, 1, F1 ...\n";
constexpr const char* kPadUsage =
    "no button or axis named.\n  /pad?button=a[&hold=0.3]\n  /pad?axis=leftx&value=-1[&hold=0.5]\n"
    "Buttons: a b x y back start leftstick rightstick leftshoulder rightshoulder\n"
    "D-pad: up down left right, held like a button\nAxes: leftx lefty rightx righty lefttrigger righttrigger, "
    "value -1..1\n";
constexpr const char* kTouchUsage =
    "no contact position.\n  /touch?x=0.5&y=0.9[&phase=down|motion|up|cancel]\n"
    "x and y are fractions of the window, 0..1. The default is a whole tap: press then release.\n";
constexpr const char* kAssignmentUsage = "use /assignment?player=1..4&pad=N or &clear=1\n";
constexpr const char* kUiKeyUsage =
    "no key named. Use /ui/key?name=F2.\nNames are SDL key names: F2, Tab, Return, Escape,\n"
    "Up, Down, Left, Right, Space ...\n";
constexpr const char* kUiClickUsage =
    "no point given. Use /ui/click?x=279&y=97.\nCoordinates are window pixels, the same frame a /screenshot is "
    "in.\n";

// The order matters: the index of a word is the phase number handed to the touch post, so "up"
// travels as 2. These numbers have to agree with the vd::input touch phases, which the whole tap
// uses by name.
constexpr const char* kPhaseWords[4] = {"down", "motion", "up", "cancel"};

unsigned long frame_now() { return gpu_frames_presented(); }

// The text goes in as an argument to "%s" and not as the format, so a percent sign in a usage text
// would print as itself.
void usage(int sock, const char* text) { control_reply_text(sock, 400, "Bad Request", "%s", text); }

// A number argument: absent gives `absent`, text that is no number 0; false for NaN,
// infinities and text that overflows the double range.
bool read_number(const char* query, const char* name, double absent, double* out) {
  char buffer[kNumberBuffer];
  if (!control_query_arg(query, name, buffer, sizeof buffer)) {
    *out = absent;
    return true;
  }
  return parse_number(buffer, out);
}

// Bounds the upper end only. NaN cannot get this far, because read_number has already refused it.
bool hold_allowed(double hold) { return hold <= kLongestHold; }

constexpr ControlPosts kMailboxPosts = {control_command_key, control_command_pad, control_command_touch,
                                       control_command_assignment, control_command_guest_read};
// Never null: it starts at the mailbox table and the setter turns null back into that table, so
// control_posts dereferences it without a check. It is a plain pointer with no lock, so swap
// tables only while no route is running.
const ControlPosts* g_posts = &kMailboxPosts;

}  // namespace

const ControlPosts& control_posts() { return *g_posts; }
// Keeps the pointer and makes no copy, so a test's table must stay alive until another call
// replaces it.
void control_posts_set_for_tests(const ControlPosts* posts) { g_posts = posts ? posts : &kMailboxPosts; }

bool parse_number(const char* text, double* out) {
  char* end = nullptr;
  // strtod takes the longest leading number and ignores what follows, so "0.5s" gives 0.5. With no
  // number at all it leaves `end` at `text`, which selects the 0 below.
  double v = strtod(text, &end);
  if (end == text) v = 0;
  // *out is left untouched on this path, so a caller must test the result before it uses the
  // value.
  if (!std::isfinite(v)) return false;
  *out = v;
  return true;
}

// Sets the pattern for the pad, touch and assignment routes: a post result below zero means no
// poll came in time (504), 1 means it was done (200), and anything else is a refusal whose reason
// is in `why` (409).
void control_route_key(int sock, const char* query) {
  char name[kNameBuffer];
  // A name that is present but empty is refused as well, so the post is never asked for a key with
  // no name.
  if (!control_query_arg(query, "name", name, sizeof name) || !name[0]) return usage(sock, kKeyUsage);
  double hold = 0;
  if (!read_number(query, "hold", 0, &hold) || !hold_allowed(hold)) return usage(sock, kKeyUsage);
  char why[kResultBuffer] = "";
  int r = control_posts().key(name, hold, why, sizeof why);
  if (r < 0) {
    control_reply_text(sock, 504, "Gateway Timeout",
                       "the guest did not poll its keyboard within 5s, so the key was NOT pressed.\nThat is a "
                       "statement about the RUN, not about this channel: the game is stuck, still loading, or has "
                       "not reached its input loop.\n");
  } else if (r == 1) {
    // For /key?name=Return without a hold the post got 0, and this line says: pressed "Return" for
    // 0.30s.
    control_reply_text(sock, 200, "OK", "pressed \"%s\" for %.2fs at frame %lu\n", name,
                       hold > 0 ? hold : kDefaultKeyHold, frame_now());
  } else {
    control_reply_text(sock, 409, "Conflict", "%s\n", why);
  }
}

// Buttons and axes go through one post that sees just a name and numbers. /pad?button=a becomes
// "a", value 1, hold 0; /pad?axis=leftx&value=-1 becomes "leftx", value -1, hold 0.
void control_route_pad(int sock, const char* query) {
  char name[kNameBuffer];
  // The axis is looked up only when there is no button argument, so the button wins if a request
  // carries both.
  if (!control_query_arg(query, "button", name, sizeof name) && !control_query_arg(query, "axis", name, sizeof name))
    return usage(sock, kPadUsage);
  double value = 1, hold = 0;
  if (!read_number(query, "value", 1, &value) || !read_number(query, "hold", 0, &hold) || !hold_allowed(hold))
    return usage(sock, kPadUsage);
  char why[kResultBuffer] = "";
  int r = control_posts().pad(name, value, hold, why, sizeof why);
  if (r < 0) {
    control_reply_text(sock, 504, "Gateway Timeout", "the guest did not poll within 5s, so the pad was NOT set.\n");
  } else if (r == 1) {
    // The post fills `why` on success too, and that text ends the reply.
    control_reply_text(sock, 200, "OK", "pad \"%s\" set at frame %lu -- %s\n", name, frame_now(), why);
  } else {
    control_reply_text(sock, 409, "Conflict", "%s\n", why);
  }
}

// Without a phase this makes a whole tap out of two posts. With a phase it sends exactly that one,
// and the sender must finish the gesture: a "down" needs a later "up" or "cancel".
void control_route_touch(int sock, const char* query) {
  // The raw texts are kept beside the parsed numbers because the replies quote the position as it
  // was given.
  char xs[kNumberBuffer], ys[kNumberBuffer];
  if (!control_query_arg(query, "x", xs, sizeof xs) || !control_query_arg(query, "y", ys, sizeof ys))
    return usage(sock, kTouchUsage);
  double x = 0, y = 0;
  if (!parse_number(xs, &x) || !parse_number(ys, &y)) return usage(sock, kTouchUsage);
  // Both edges count as inside, so exactly 0 and exactly 1 are accepted.
  if (x < 0 || x > 1 || y < 0 || y > 1)
    return control_reply_text(sock, 400, "Bad Request", "x=%s y=%s is outside the window; both are fractions of it, 0..1\n",
                              xs, ys);
  char phase_text[kPhaseBuffer];
  char why[kResultBuffer] = "";
  if (control_query_arg(query, "phase", phase_text, sizeof phase_text)) {
    int phase = -1;
    // The match is exact and case-sensitive. "Up" or an empty phase finds nothing, leaves -1 and
    // is refused below instead of falling back to a tap.
    for (int k = 0; k < 4; ++k)
      if (strcmp(phase_text, kPhaseWords[k]) == 0) phase = k;
    if (phase < 0)
      return control_reply_text(sock, 400, "Bad Request", "no such phase \"%s\"; use down, motion, up or cancel\n",
                                phase_text);
    int r = control_posts().touch(x, y, phase, why, sizeof why);
    if (r < 0)
      return control_reply_text(sock, 504, "Gateway Timeout",
                                "the guest did not pump within 5s, so the contact was NOT delivered\n");
    if (r == 1)
      return control_reply_text(sock, 200, "OK", "%s at %s,%s, frame %lu -- %s\n", kPhaseWords[phase], xs, ys,
                                frame_now(), why);
    return control_reply_text(sock, 409, "Conflict", "%s\n", why);
  }
  // The release is posted only after the press has answered 1. A press that timed out or was
  // refused ends the route here, with no release to undo.
  int r = control_posts().touch(x, y, vd::input::kTouchDown, why, sizeof why);
  if (r < 0)
    return control_reply_text(sock, 504, "Gateway Timeout",
                              "the guest did not pump within 5s, so the press was NOT delivered\n");
  if (r != 1) return control_reply_text(sock, 409, "Conflict", "%s\n", why);
  // The release is taken at a later input poll than the press.
  r = control_posts().touch(x, y, vd::input::kTouchUp, why, sizeof why);
  // A timeout and a refusal share one 409 here, unlike elsewhere, because the press has already
  // gone through: the sender must learn that a contact is still held.
  if (r != 1)
    return control_reply_text(sock, 409, "Conflict",
                              "the press was routed but the RELEASE was not, so a finger is still down: %s\n",
                              r < 0 ? "the guest stopped pumping" : why);
  control_reply_text(sock, 200, "OK", "tapped %s,%s at frame %lu -- press and release routed\n", xs, ys, frame_now());
}

// Players are 1..4 in the request and 0..3 in the post. player=2&pad=3 posts (1, 3), and
// player=2&clear=1 posts (1, -1).
void control_route_assignment(int sock, const char* query) {
  char text[kSmallNumberBuffer];
  int player = 0;
  if (!control_query_arg(query, "player", text, sizeof text) || !bounded_number(text, 1, 4, &player))
    return usage(sock, kAssignmentUsage);
  int clear = 0, pad = 0;
  // Stays -1 when clearing. It cannot collide with a real pad, as those start at 0.
  double pad_value = -1;
  // A nonzero clear wins and `pad` is then not read at all. If clear is absent, out of bounds or
  // 0, the pad argument becomes compulsory. `text` can be reused because each value is parsed
  // before the next one is fetched.
  if (!control_query_arg(query, "clear", text, sizeof text) || !bounded_number(text, INT32_MIN, INT32_MAX, &clear) ||
      clear == 0) {
    if (!control_query_arg(query, "pad", text, sizeof text) || !bounded_number(text, 0, kLastPad, &pad))
      return control_reply_text(sock, 400, "Bad Request", "name a live pad with &pad=0..%d, or &clear=1\n", kLastPad);
    pad_value = pad;
  }
  char why[kResultBuffer] = "";
  int r = control_posts().assignment(uint32_t(player - 1), pad_value, why, sizeof why);
  if (r < 0)
    return control_reply_text(sock, 504, "Gateway Timeout",
                              "the guest did not poll within 5s, so the assignment was NOT applied\n");
  if (r == 1) return control_reply_text(sock, 200, "OK", "player %d: %s\n", player, why);
  control_reply_text(sock, 409, "Conflict", "%s\n", why);
}

// Nothing here waits for the guest: a 200 means that both events were queued, not that the UI has
// acted on them.
void control_ui_key_route(int sock, const char* query) {
  char name[kNameBuffer];
  if (!control_query_arg(query, "name", name, sizeof name) || !name[0]) return usage(sock, kUiKeyUsage);
  const SDL_Keycode key = SDL_GetKeyFromName(name);
  if (key == SDLK_UNKNOWN)
    return control_reply_text(sock, 400, "Bad Request", "SDL does not know a key named \"%s\".\n", name);
  // F2 shows the fallback below: its key code is 0x4000003B, and clearing the mask bit 0x40000000
  // leaves 0x3B, scancode 59, which is F2.
  SDL_Scancode scancode = SDL_GetScancodeFromKey(key);
  // Without a keyboard layout (no video) the scancode of a non-character key is in its code.
  if (scancode == SDL_SCANCODE_UNKNOWN && (key & SDLK_SCANCODE_MASK))
    scancode = SDL_Scancode(key & ~SDLK_SCANCODE_MASK);
  // One struct serves both pushes. SDL_PushEvent copies the event into the queue, so it can be
  // changed and pushed again at once.
  SDL_Event event;
  memset(&event, 0, sizeof event);
  event.type = SDL_KEYDOWN;
  event.key.windowID = 0;
  event.key.state = SDL_PRESSED;
  event.key.repeat = 0;
  event.key.keysym.sym = key;
  event.key.keysym.scancode = scancode;
  event.key.keysym.mod = KMOD_NONE;
  // SDL_PushEvent returns 1 when the event is queued, 0 when an event filter dropped it and a
  // negative value on error, so this test catches both ways to fail.
  if (SDL_PushEvent(&event) <= 0)
    return control_reply_text(sock, 503, "Service Unavailable", "SDL refused the press: %s\n", SDL_GetError());
  // Only the type and state change. Key, scancode and modifiers must stay those of the press, so
  // that the same key is released.
  event.type = SDL_KEYUP;
  event.key.state = SDL_RELEASED;
  if (SDL_PushEvent(&event) <= 0)
    return control_reply_text(sock, 503, "Service Unavailable",
                              "the press was delivered but SDL refused the release: %s\n", SDL_GetError());
  control_reply_text(sock, 200, "OK", "pushed host \"%s\" (down and up) at frame %lu\n", name, frame_now());
}

// Queues a move, a press and a release, in that order. The move comes first so that UI code which
// tracks hovering already has the point when the button goes down.
void control_ui_click_route(int sock, const char* query) {
  char xs[kNumberBuffer], ys[kNumberBuffer];
  if (!control_query_arg(query, "x", xs, sizeof xs) || !control_query_arg(query, "y", ys, sizeof ys))
    return usage(sock, kUiClickUsage);
  double xd = 0, yd = 0;
  // SDL2 carries window coordinates as integers.
  if (!parse_number(xs, &xd) || !parse_number(ys, &yd) || std::fabs(xd) > kLargestClickCoordinate ||
      std::fabs(yd) > kLargestClickCoordinate)
    return usage(sock, kUiClickUsage);
  const float x = float(xd), y = float(yd);
  // lround takes halves away from zero: 279.5 becomes 280 and -0.5 becomes -1. The limit tested
  // above keeps the result well inside Sint32.
  const Sint32 xi = Sint32(std::lround(x)), yi = Sint32(std::lround(y));
  SDL_Event event;
  memset(&event, 0, sizeof event);
  event.type = SDL_MOUSEMOTION;
  event.motion.windowID = 0;
  event.motion.which = 0;
  event.motion.state = 0;
  event.motion.x = xi;
  event.motion.y = yi;
  if (SDL_PushEvent(&event) <= 0)
    return control_reply_text(sock, 503, "Service Unavailable", "SDL refused the pointer move: %s\n", SDL_GetError());
  // SDL_Event is a union, so the motion fields are cleared before the same bytes are filled in as
  // a button event.
  memset(&event, 0, sizeof event);
  event.type = SDL_MOUSEBUTTONDOWN;
  event.button.windowID = 0;
  event.button.which = 0;
  event.button.button = SDL_BUTTON_LEFT;
  event.button.state = SDL_PRESSED;
  event.button.clicks = 1;
  event.button.x = xi;
  event.button.y = yi;
  if (SDL_PushEvent(&event) <= 0)
    return control_reply_text(sock, 503, "Service Unavailable", "SDL refused the press: %s\n", SDL_GetError());
  // Position, button and click count carry over from the press, so the pair makes one single click
  // at one point.
  event.type = SDL_MOUSEBUTTONUP;
  event.button.state = SDL_RELEASED;
  if (SDL_PushEvent(&event) <= 0)
    return control_reply_text(sock, 503, "Service Unavailable",
                              "the press was delivered but SDL refused the release: %s\n", SDL_GetError());
  // The point the events carry.
  control_reply_text(sock, 200, "OK", "clicked host (%.0f, %.0f) at frame %lu\n", double(xi), double(yi), frame_now());
}

// Chooses one of three texts: published zones come first, then the Skip button, and failing both
// an explanation of why nothing is drawn. It works from its arguments, so a test can feed it a
// made-up snapshot.
std::string controls_text(const vd::input::TouchRuntimeSnapshot& s, const char* gate_name) {
  std::string out;
  char line[256];
  if (!s.visuals.empty()) {
    if (s.window) {
      snprintf(line, sizeof line, "viewport %gx%g\n", double(s.viewport.width), double(s.viewport.height));
      out += line;
    }
    const size_t count = s.visuals.size() < vd::input::kSnapshotVisuals ? s.visuals.size() : vd::input::kSnapshotVisuals;
    for (size_t k = 0; k < count; ++k) {
      const vd::input::TouchVisual& v = s.visuals[k];
      // Edges are printed as a position and a size: left 10, top 20, right 70, bottom 60 gives
      // "10,20 60x40".
      snprintf(line, sizeof line, "%u %s %g,%g %gx%g %s", unsigned(v.zone), v.stick ? "stick" : "button",
               double(v.left), double(v.top), double(v.right - v.left), double(v.bottom - v.top),
               vd::input::touch_runtime_action_name(int(v.action)));
      out += line;
      if (v.stick) {
        snprintf(line, sizeof line, " deflect %.3f,%.3f", double(v.deflect_x), double(v.deflect_y));
        out += line;
      }
      // The line ends here and not in the format above, because a stick still has its deflection
      // to add.
      out += '\n';
    }
  } else if (s.skip_shown) {
    snprintf(line, sizeof line, "skip button %g,%g %gx%g%s\n", double(s.skip_rect.left), double(s.skip_rect.top),
             double(s.skip_rect.right - s.skip_rect.left), double(s.skip_rect.bottom - s.skip_rect.top),
             s.skip_pressed ? " held" : "");
    out += line;
  } else {
    out += "the overlay is drawing no control at this moment.\n  touch play: ";
    out += s.active ? "ACTIVE" : "NOT active";
    out += "\n  gameplay controls: ";
    out += gate_name;
    out += "\n  overlay: ";
    out += s.overlay_visible ? "visible, but it published no zone" : "NOT visible";
    out +=
        "\nGameplay draws its controls and every other screen the menu pad, both only in touch play; a cinematic "
        "draws only its Skip button.\n";
  }
  // The cut counts bytes, so a long list can end in the middle of a line.
  if (out.size() > kControlsLimit) out.resize(kControlsLimit);
  return out;
}

void control_route_controls(int sock, const char*) {
  // Taken once, so the text describes a single published state even if the touch runtime publishes
  // again meanwhile.
  const vd::input::TouchRuntimeSnapshot s = vd::input::touch_runtime_snapshot();
  const std::string text =
      controls_text(s, vd_gameplay_control_name(vd_gameplay_control_state(guest_clock_now_s())));
  control_reply_bytes(sock, 200, "OK", "text/plain; charset=utf-8", text.data(), text.size());
}

}  // namespace vd::native
