// Fatal faults and interrupts. Every fatal signal of the process (SIGSEGV, SIGILL, SIGFPE,
// SIGBUS, SIGTRAP) becomes a named report -- the crash line, a sentence saying what kind of
// fault it was, the host instruction pointer ready for a symbolizer, the guest registers and
// the boundary ring -- and the process ends with status 3. SIGINT, SIGTERM and SIGHUP are
// blocked in every thread from the top of main and taken by one waiting thread, which
// writes the interrupt banner and ends the run with status 4 (through the heartbeat's
// end-of-run reports when it runs). The same thread takes SIGUSR1, the frame table's
// arming request. The fault self-test proves, in child processes of this
// program, that each kind is reported by name.
//
// The report runs on the faulting thread on its alternate signal stack: it formats into
// fixed buffers and writes with plain descriptor writes, never allocating and never taking
// the log mutex. Only the diagnostic dump at its end goes through the log, under a two-second
// alarm that ends the process with status 3 should the log be wedged.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vd::fault {

enum FaultKind : int32_t {
  kFaultSegv = 0,
  kFaultIll = 1,
  kFaultFpe = 2,
  kFaultBus = 3,
  kFaultTrap = 4,
};

struct Fault {
  FaultKind kind;
  const char* description;
  int32_t signal_number;
  int32_t code;      // memory faults: 0 read, 1 write, 8 instruction fetch; else 0
  uint64_t address;  // memory faults: the data address; else the faulting instruction
  uint64_t host_pc;
};

struct ChildResult {
  uint64_t captured;
  bool started;
  int32_t exit_code;
};

struct FaultCase {
  FaultKind kind;
  bool real;
  const char* how;
};

inline constexpr int kCaseCount = 5;
inline constexpr int kControlChild = 5;
extern const FaultCase kCases[kCaseCount];
extern const char kInterruptedMessage[];
extern const size_t kInterruptedMessageLength;  // 252

inline constexpr int kFaultExitStatus = 3;
inline constexpr int kInterruptExitStatus = 4;
inline constexpr size_t kAltStackSize = 64 * 1024;
inline constexpr size_t kChildOutputSize = 8192;
inline constexpr int kChildTimeLimitSeconds = 20;

const char* fault_name(FaultKind kind);

// Describes a delivered signal as a Fault; false for a signal this layer does not report.
bool fault_from_signal(int signal_number, const siginfo_t* info, const void* context, Fault* out);

// The fatal-signal handlers and this thread's alternate stack; the interrupt waiter.
bool install_handlers();
// The fatal-signal handlers only (the self-test child).
bool install_fatal_handlers();
// Gives the calling thread its own alternate signal stack (kept for the thread's life).
// Every host thread that may fault calls it; a failure only logs.
bool thread_altstack_init();

// Blocks SIGINT, SIGTERM, SIGHUP and SIGUSR1 in the calling thread, so every thread created
// after it inherits the mask; main calls it before any thread exists.
void block_interrupts();
// SIGUSR1, taken by the interrupt waiter, only sets the frame table's arming flag and logs
// that it came; the frame table takes the flag (true once per request) when a frame begins.
void note_frame_table_signal();
std::atomic<bool>& frame_table_signal_flag();
bool frame_table_signal_take();
// Starts the one thread that waits for those signals (once; later calls do nothing).
bool start_interrupt_waiter();
// What the waiter does for one interrupt: the banner on stderr, then the heartbeat's
// end-of-run reports (status 4 within 10 s) or the diagnostic dump and status 4.
[[noreturn]] void on_console_stop();

[[noreturn]] void fault_report(const Fault& fault);
void fault_host_pc_report(uint64_t host_pc);

void trigger(FaultKind kind, bool real);
bool run_child(int child, char* output, size_t output_size, ChildResult* result);
int selftest_child(int child);
int fault_selftest();

// Formats a report line the way the handler writes it (tests).
size_t format_host_pc_line(char* out, size_t size, uint64_t host_pc);

}  // namespace vd::fault

namespace vd::native {

// The end-of-run request: set by the interrupt waiter (interrupted) or the heartbeat (the
// renderer's frame limit), read by the heartbeat and the sampling profiler.
inline constexpr int kReportNone = 0;
inline constexpr int kReportInterrupted = 1;
inline constexpr int kReportFrameLimit = 2;

// 0 none, 1 interrupted, 2 frame limit; it never goes back to 0.
extern std::atomic<int32_t> report_now;

}  // namespace vd::native
