// USER32's message loop: PeekMessageA and GetMessageA pump SDL and take from the guest
// queue, TranslateMessage posts nothing (keys never become messages), DispatchMessageA
// calls the window procedure as stdcall guest code.
#include "cpu/cpu.h"
#include "guest/boundary.h"
#include "guest/guest_clock.h"
#include "guest/thread_layer.h"
#include "guest/win_entry.h"
#include "win32/winmm/winmm.h"
#include "win32/user32/window_messages.h"

// The guest thread layer's blocking-call bracket: the guest lock is released inside.
void guest_blocking_begin();
void guest_blocking_end();

namespace {

using namespace vd::native;

void put_msg(uint32_t address, const Win32Message& m) {
  if (address == 0) return;
  const uint32_t words[7] = {m.hwnd, m.message, m.wparam, m.lparam, m.time, m.pt_x, m.pt_y};
  for (int i = 0; i < 7; ++i) win_store32(address + 4u * i, words[i], "USER32 message (lpMsg)");
}

// GetMessageA waits this long between polls.
constexpr uint32_t kGetMessagePollMs = 1;
// winmm_next_due_ms's cap, answered when no timer is live.
constexpr uint32_t kNoTimerDue = 0xFFFFFFFFu;

}  // namespace

void imp_USER32_PeekMessageA(X86pCpu* cpu) {
  uint32_t msg = win_arg(cpu, 1), hwnd = win_arg(cpu, 2), first = win_arg(cpu, 3), last = win_arg(cpu, 4);
  uint32_t remove = win_arg(cpu, 5) & 1;  // PM_REMOVE
  pump_sdl();
  Win32Message m{};
  int found = win32_message_take(&g_mouse, hwnd, first, last, static_cast<int>(remove), &m);
  if (found) put_msg(msg, m);
  win_ret(cpu, found ? 1u : 0u, 5);
}

// Waiting for input is a blocking host call: due multimedia timers run first (they run
// only at such points), then the guest lock is given up for the poll interval so other
// guest threads run meanwhile.
void imp_USER32_GetMessageA(X86pCpu* cpu) {
  uint32_t msg = win_arg(cpu, 1), hwnd = win_arg(cpu, 2), first = win_arg(cpu, 3), last = win_arg(cpu, 4);
  Win32Message m{};
  for (;;) {
    pump_sdl();
    if (win32_message_take(&g_mouse, hwnd, first, last, 1, &m)) break;
    winmm_timers_pump();
    // With a multimedia timer live, the wait for a message ends at the latest when it is
    // due: when no other guest thread can run meanwhile, that wait is idle.
    uint32_t due_ms = winmm_next_due_ms(kNoTimerDue);
    if (due_ms != kNoTimerDue && due_ms > 0 && guest_idle_skip_to(guest_clock_now_s() + due_ms / 1000.0)) continue;
    guest_blocking_begin();
    SDL_Delay(kGetMessagePollMs);
    guest_blocking_end();
  }
  put_msg(msg, m);
  win_ret(cpu, m.message == kWmQuit ? 0u : 1u, 4);
}

void imp_USER32_TranslateMessage(X86pCpu* cpu) { win_ret(cpu, 0, 1); }

void imp_USER32_DispatchMessageA(X86pCpu* cpu) {
  uint32_t msg = win_arg(cpu, 1);
  uint32_t wndproc = win32_events_wndproc();
  if (msg == 0 || wndproc == 0) {
    win_ret(cpu, 0, 1);
    return;
  }
  uint32_t words[4];
  for (int i = 0; i < 4; ++i) words[i] = win_load32(msg + 4u * i, "DispatchMessageA (lpMsg)");
  X86pCpu call = *cpu;
  call.esp -= 16;
  for (int i = 0; i < 4; ++i) win_store32(call.esp + 4u * i, words[i], "DispatchMessageA (guest stack)");
  x86_guest_call_args(&call, wndproc, 16);
  win_ret(cpu, call.eax, 1);
}
