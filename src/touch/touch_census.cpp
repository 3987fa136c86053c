// The touch census and its report.
#include "touch/touch_census.h"

#include "config/settings.h"
#include "guest/guest_clock.h"
#include "tarsel/log.h"
#include "touch/gameplay_gate.h"
#include "touch/touch_pad.h"

namespace vd::input {

namespace {

TouchCensus g_census;

// Widens the 32-bit count to match the %lu formats below, which would be given the wrong argument
// type where long is 64 bits wide.
unsigned long ul(const TouchCounter& c) { return c.load(); }

// Any stored value other than 0 and 2 prints as AUTO, so an unexpected setting still gets a name.
const char* mode_name() {
  switch (vd::config::settings_store().touch_controls) {
    case 2: return "ALWAYS";
    case 0: return "OFF";
    default: return "AUTO";
  }
}

}  // namespace

TouchCensus* touch_census() { return &g_census; }

// Each counter is loaded by itself, so while the guest thread is counting, the copied fields can
// come from slightly different moments.
void touch_census_read(TouchCensus* out) {
  if (out) *out = g_census;
}

// Assigns field by field into the same object, so pointers already handed out by touch_census()
// stay valid.
void touch_census_reset_for_tests() { g_census = TouchCensus{}; }

// Ends after one line when no contact event was counted. Otherwise the lines follow a contact's
// path: arrival, drops, pointer, menu, zones, pad, player one. window and capable are read as
// yes/no flags, devices as a number.
void touch_census_report(const char* prefix, int window, int devices, int capable) {
  const char* p = prefix ? prefix : "";
  // One copy feeds the whole report, so a count that is used on several lines has the same value
  // on each.
  const TouchCensus c = g_census;
  // Moves are included, so this counts events, not fingers: one down, five moves and one up give
  // 7.
  const unsigned long total = ul(c.down_events) + ul(c.motion_events) + ul(c.up_events) + ul(c.cancel_events);
  const char* mode = mode_name();
  const char* source = touch_source_is_touch() ? "touch" : "not touch";
  const char* gate = vd_gameplay_control_name(vd_gameplay_control_state(guest_clock_now_s()));
  const char* T = "touch";
  // With no arrivals the stage counts cannot explain anything, so this line gives the mode,
  // source, gate and host facts instead.
  if (total == 0) {
    tarsel_log_info(T,
                    "%sno contact reached the port this run -- touch_controls=%s, source says %s, gate %s, %s, and "
                    "this host reports %d touch device(s) and %s produce touch. Nothing was dropped; nothing arrived",
                    p, mode, source, gate, window ? "a window was present" : "there was NO window", devices,
                    capable ? "CAN" : "cannot");
    return;
  }
  tarsel_log_info(T, "%s%lu contact event(s): %lu down, %lu moved, %lu up, %lu canceled", p, total, ul(c.down_events),
                  ul(c.motion_events), ul(c.up_events), ul(c.cancel_events));
  // A zero drop count is settled first; only when something was dropped does the window flag pick
  // between the two explanations.
  const char* reason = ul(c.dropped_no_window) == 0 ? "nothing was dropped"
                       : window ? "a window was present, so the no-window cause does not explain them"
                                : "there was no window to route them into";
  tarsel_log_info(T, "%s%lu of %lu contact(s) were dropped before routing: %s (touch_controls=%s, source says %s, gate %s)",
                  p, ul(c.dropped_no_window), total, reason, mode, source, gate);
  tarsel_log_info(T,
                  "%s%lu contact(s) became the retail GUI pointer because no control was drawn (gate %s); %lu refused, "
                  "held by another finger",
                  p, ul(c.pointer_contacts), gate, ul(c.pointer_refused));
  tarsel_log_info(T, "%s%lu contact event(s) went to the touch menu; it delivered %lu retail click(s) and %lu menu pad tap(s)",
                  p, ul(c.menu_events), ul(c.menu_clicks), ul(c.menu_taps));
  // Sums the four causes printed after it, so the total and its breakdown match.
  const unsigned long let_go =
      ul(c.cancel_handover) + ul(c.cancel_window_lost) + ul(c.cancel_source_changed) + ul(c.cancel_explicit);
  tarsel_log_info(T,
                  "%s%lu zone action(s) routed; held zones let go %lu time(s): %lu with the overlay hidden, %lu with the "
                  "window gone, %lu because the input source stopped being touch, %lu on a window or layout change",
                  p, ul(c.zone_actions), let_go, ul(c.cancel_handover), ul(c.cancel_window_lost),
                  ul(c.cancel_source_changed), ul(c.cancel_explicit));
  // pad_missing is tested first because pad_attached can be 0 both when requests failed and when
  // none was made.
  if (ul(c.pad_missing) != 0)
    tarsel_log_info(T,
                    "%sTHERE IS NO PAD: the overlay asked for a synthetic gamepad %lu time(s) and did not get one, so "
                    "every press below reached nothing",
                    p, ul(c.pad_missing));
  else if (ul(c.pad_attached) == 0)
    tarsel_log_info(T, "%sthe overlay has not asked for a pad yet -- nothing has been routed to one", p);
  tarsel_log_info(T, "%spublished to the pad: %lu button change(s) (%lu refused), %lu axis change(s) (%lu refused)", p,
                  ul(c.button_changes), ul(c.button_refused), ul(c.axis_changes), ul(c.axis_refused));
  // Only the first matching outcome is printed, so the order ranks them: a real claim or refusal,
  // a chosen controller, a stored reservation, a missing slot. If both claims and refusals were
  // counted, the line says claimed.
  if (ul(c.player_one_claimed) || ul(c.player_one_refused))
    tarsel_log_info(T, "%sthe touch pad was %s for player one", p,
                    ul(c.player_one_claimed) ? "claimed" : "REFUSED -- touch cannot reach gameplay in this run");
  else if (ul(c.player_one_held_by_chosen))
    tarsel_log_info(T,
                    "%sa controller chosen in this run already holds player one (%lu time(s) asked), so the touch pad "
                    "was not claimed for it -- if nothing moves, THAT controller is what the guest is reading",
                    p, ul(c.player_one_held_by_chosen));
  else if (ul(c.player_one_reserved))
    tarsel_log_info(T,
                    "%sa stored controller reservation holds player one (%lu time(s) asked), so the touch pad was not "
                    "claimed for it -- clear it in the settings to play by touch",
                    p, ul(c.player_one_reserved));
  else if (ul(c.player_one_no_slot))
    tarsel_log_info(T,
                    "%sthe touch pad had no inventory slot when player one was asked for (%lu time(s)), so nothing was "
                    "claimed and touch cannot reach gameplay",
                    p, ul(c.player_one_no_slot));
  else
    tarsel_log_info(T,
                    "%splayer one was never asked for -- no contact reached the publish path, so this says nothing "
                    "about who owns the player",
                    p);
}

}  // namespace vd::input
