// Fatal-signal handlers, the fault report and the interrupt waiter (see fault.h).
#include "guest/fault.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "diagnostics/run_log.h"
#include "guest/engine_glue.h"
#include "guest/guest_stacks.h"
#include "guest/services.h"
#include "guest/host_thread.h"
#include "guest/thunks.h"
#include "tarsel/log.h"

namespace vd::fault {

// Turns fatal signals into a report and a fixed exit status, and console stops into an orderly
// end. The installed handler first lets code_write_resumes settle writes to translated pages;
// other signals go through fault_from_signal to fault_report, which ends the process. Interrupts
// and SIGUSR1 take another path: they are blocked, and a waiter thread collects them with sigwait,
// so their handling may use the log and sleep. Each thread needs its own alternate stack for
// overflow reports. trigger raises sample faults, and only the illegal opcode has a real
// instruction behind it.
const FaultCase kCases[kCaseCount] = {
    {kFaultIll, true, "a real illegal opcode instruction"},
    {kFaultFpe, false, "a raised arithmetic fault"},
    {kFaultBus, false, "a raised bus/alignment fault"},
    {kFaultTrap, false, "a raised trap"},
    {kFaultSegv, false, "a raised access fault"},
};

const char kInterruptedMessage[] =
    "\n*** vdnative was INTERRUPTED -- it did not stop on its own.\n"
    "    Nothing below is a failure the run reported; this is where it\n"
    "    HAPPENED TO BE. A run that has to be killed is usually spinning:\n"
    "    read the ring below for a repeating pair of bodies.\n";
// Leaves out the terminating NUL, which sizeof counts.
const size_t kInterruptedMessageLength = sizeof(kInterruptedMessage) - 1;

namespace {

// The signals fault_from_signal can describe; one added here without a case there would be
// reported as unexpected.
constexpr int kFatalSignals[] = {SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGTRAP};
// These have to be blocked in every thread, because an unblocked one would take the default action
// and end the process without a report.
constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Taken by the same waiter, but only noted: it asks the frame table to list the next frame.
constexpr int kFrameTableSignal = SIGUSR1;
// Feeds the count in the log line; the request itself travels through the separate flag.
std::atomic<uint32_t> g_frame_table_signals{0};
constexpr size_t kReportLineLimit = 1024;
// Limits how long the diagnostic dump may hold up the end of a faulting process.
constexpr unsigned kDumpAlarmSeconds = 2;
// Time the waiter gives a running heartbeat to act on the interrupt before it ends the process
// itself.
constexpr unsigned kInterruptGraceSeconds = 10;
// Page-fault error bits of the x86-64 exception frame.
constexpr uint64_t kPageFaultWrite = 0x2;
constexpr uint64_t kPageFaultFetch = 0x10;
// A fault this close below the stack pointer is taken as running off the stack.
constexpr uint64_t kStackOverflowReach = 64 * 1024;

const char kTrapHint[] =
    "    For a guest body this usually means control reached something that is not code:\n"
    "    a jump through a stale or wrong function pointer, or a guest RET onto a corrupted stack.\n"
    "    The guest registers and the ring below say where the run was; the address is the host address it tried to "
    "execute.\n";

// Nonzero once a report has begun. A later fault, nested or from another thread, ends the process
// instead of starting a second report.
std::atomic<int> g_reporting{0};
std::atomic<bool> g_waiter_started{false};
// The calling thread's alternate signal stack, released when the thread ends.
struct AltStack {
  // Set only after sigaltstack has accepted the mapping; null means there is nothing to release.
  void* memory = nullptr;
  // The stack is disabled before it is unmapped, so that the kernel cannot deliver a signal onto
  // memory that is gone.
  ~AltStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory, kAltStackSize);
  }
};
thread_local AltStack t_altstack;

// One report message: formatted into a fixed buffer, its leading line ends dropped and its
// inner ones made blanks (one log line per message, as the log does), written to stderr, the
// run log and the crash report with plain writes and the log's prefix.
__attribute__((format(printf, 1, 2))) void emit(const char* format, ...) {
  char line[kReportLineLimit];
  va_list args;
  va_start(args, format);
  // vsnprintf gets 1023 bytes and so stores at most 1022 characters, which leaves room for the
  // line end added below.
  int n = vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the untruncated length, so it is cut to what was stored: a message of 3000
  // characters gives 1022, the newline goes to index 1022 and 1023 bytes are ready to write.
  size_t length = static_cast<size_t>(n) < sizeof line - 2 ? static_cast<size_t>(n) : sizeof line - 2;
  while (length > 0 && line[length - 1] == '\n') --length;
  size_t first = 0;
  while (first < length && line[first] == '\n') ++first;
  for (size_t i = first; i < length; ++i)
    if (line[i] == '\n') line[i] = ' ';
  line[length++] = '\n';
  vd::diagnostics::RunLog::write_fatal(line + first, length - first);
}

// _exit may be called from a signal handler, whereas exit would run handlers and flush streams
// that the interrupted code may have been using.
[[noreturn]] void dump_alarm(int) { _exit(kFaultExitStatus); }

// The register file of the last CPU record that crossed the host boundary, written the
// signal-safe way.
void regs_dump_safe() {
  const X86pCpu* cpu = g_cpu_current;
  if (!cpu) {
    emit("[REGS] no CPU has crossed the host boundary yet, so there is no register file to show.\n");
    return;
  }
  emit("[REGS] eax %08x  ecx %08x  edx %08x  ebx %08x\n[REGS] esp %08x  ebp %08x  esi %08x  edi %08x\n", cpu->eax,
       cpu->ecx, cpu->edx, cpu->ebx, cpu->esp, cpu->ebp, cpu->esi, cpu->edi);
  const char* owner = nullptr;
  // Owner and name may each be null; the format below then leaves that part out.
  const char* name = x86_thunk_name(g_sample_ep, &owner);
  emit("[REGS] current dispatched body 0x%08x%s%s%s%s\n", g_sample_ep, owner ? " in " : "", owner ? owner : "",
       name ? ": " : "", name ? name : "");
  emit(
      "[REGS] (the register file of the last body to cross the boundary; guest-to-guest calls share it, so these are "
      "live -- but a body that saved a register to its own C locals is not reflected here)\n");
}

[[noreturn]] void on_fatal_signal(int signal_number, siginfo_t* info, void* context) {
  // fetch_add returns the old value, so just the first caller sees 0 and goes on.
  if (g_reporting.fetch_add(1) != 0) {
    static const char kAgain[] = "\n*** a second fault while the fault report was being written; ending now.\n";
    // A fixed text written directly, because formatting might be what faulted.
    vd::diagnostics::RunLog::write_fatal(kAgain, sizeof kAgain - 1);
    _exit(kFaultExitStatus);
  }
  Fault fault{};
  if (!fault_from_signal(signal_number, info, context, &fault)) {
    // No enumerator has this value, so fault_name falls past its switch and yields "signal".
    fault.kind = static_cast<FaultKind>(-1);
    fault.description = "an unexpected signal";
    fault.signal_number = signal_number;
  }
  fault_report(fault);
}

// A write to a guest page that holds translated code: the page's blocks are dropped, the
// page is open again and the store runs again on return.
bool code_write_resumes(int signal_number, const siginfo_t* info, const void* context) {
  // SEGV_ACCERR means the page is mapped but its protection forbids the access. An unmapped
  // address or a signal sent by a process carries another code and goes on to the report.
  if (signal_number != SIGSEGV || !info || info->si_code != SEGV_ACCERR || !context) return false;
  const auto* uc = static_cast<const ucontext_t*>(context);
  // Reads and instruction fetches do not set the write bit, so they are not taken for code writes.
  if (!(static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]) & kPageFaultWrite)) return false;
  // Only a result of 1 resumes. Returning from the handler then runs the same store again, which
  // would fault endlessly if the page were still protected.
  return guest_memory_code_write_fault(info->si_addr) == 1;
}

bool install_signal(int signal_number) {
  struct sigaction action {};
  action.sa_sigaction = [](int s, siginfo_t* i, void* c) {
    // Comes before the report path touches g_reporting, since such a write is part of normal
    // running and may happen many times.
    if (code_write_resumes(s, i, c)) return;
    on_fatal_signal(s, i, c);
  };
  // SA_ONSTACK lets the handler run when the normal stack is exhausted. SA_NODEFER keeps the same
  // signal deliverable inside the handler, so a second fault reaches the g_reporting check;
  // blocked, it would make the kernel kill the process at once.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  return sigaction(signal_number, &action, nullptr) == 0;
}

void* interrupt_waiter(void*) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kInterruptSignals) sigaddset(&set, s);
  sigaddset(&set, kFrameTableSignal);
  for (;;) {
    int taken = 0;
    // sigwait reports failure through its return value and then leaves no signal to handle, so the
    // loop waits again.
    if (sigwait(&set, &taken) != 0) continue;
    if (taken == kFrameTableSignal)
      note_frame_table_signal();
    else
      on_console_stop();
  }
}

// Sends this thread a signal carrying a kernel fault code, as a fault would arrive.
void raise_with_code(int signal_number, int code, uintptr_t address) {
  // A plain raise carries a code of zero or less, which fault_from_signal treats as sent by a
  // process. Queueing the siginfo directly keeps the positive kernel code, which Linux permits
  // when a process signals itself.
  siginfo_t info{};
  info.si_signo = signal_number;
  info.si_code = code;
  info.si_addr = reinterpret_cast<void*>(address);
  syscall(SYS_rt_tgsigqueueinfo, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), signal_number, &info);
}

}  // namespace

const char* fault_name(FaultKind kind) {
  switch (kind) {
    case kFaultSegv: return "SIGSEGV";
    case kFaultIll: return "SIGILL";
    case kFaultFpe: return "SIGFPE";
    case kFaultBus: return "SIGBUS";
    case kFaultTrap: return "SIGTRAP";
  }
  return "signal";
}

// Null info or context is allowed and reads as zeros. `out` is reset and partly filled even when
// the result is false, so the return value must be checked.
bool fault_from_signal(int signal_number, const siginfo_t* info, const void* context, Fault* out) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  uint64_t pc = uc ? static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]) : 0;
  uint64_t sp = uc ? static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]) : 0;
  uint64_t error_bits = uc ? static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]) : 0;
  uint64_t data = info ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
  int code = info ? info->si_code : 0;
  *out = Fault{};
  out->signal_number = signal_number;
  out->host_pc = pc;
  // The default is the instruction address; only SIGSEGV and SIGBUS cases replace it with the data
  // address.
  out->address = pc;
  switch (signal_number) {
    case SIGSEGV:
      out->kind = kFaultSegv;
      if (code <= 0) {  // sent by a process, not a fault: no access to describe
        out->description = "a memory access fault";
        break;
      }
      // The window runs from 64 KiB below the stack pointer to just under 4096 bytes above it.
      // With sp 0x20000, addresses 0x10000 to 0x20fff match and 0xffff does not. Adding to data
      // instead of subtracting from sp avoids a wrap for a small sp. The reported address stays
      // the instruction.
      if (sp != 0 && data < sp + 4096 && data + kStackOverflowReach >= sp) {
        out->description = "stack overflow";
        break;
      }
      out->address = data;
      // Code 8 marks a fetch and 1 a write; a read leaves the code as the reset set it.
      if (error_bits & kPageFaultFetch) {
        out->code = 8;
        out->description = "an instruction fetch from memory that is not executable";
      } else if (error_bits & kPageFaultWrite) {
        out->code = 1;
        out->description = "a write to an address that is not mapped or not writable";
      } else {
        out->description = "a read of an address that is not mapped or not readable";
      }
      break;
    case SIGILL:
      out->kind = kFaultIll;
      out->description = (code == ILL_PRVOPC || code == ILL_PRVREG)
                             ? "privileged opcode"
                             : "illegal OPCODE -- the instruction at this address is not an instruction";
      break;
    case SIGFPE:
      out->kind = kFaultFpe;
      switch (code) {
        case FPE_FLTDIV: out->description = "floating-point divide by zero"; break;
        case FPE_FLTINV: out->description = "invalid floating-point operation"; break;
        case FPE_INTDIV: out->description = "integer divide by zero"; break;
        case FPE_INTOVF: out->description = "integer overflow"; break;
        default: out->description = "an arithmetic fault"; break;
      }
      break;
    case SIGBUS:
      out->kind = kFaultBus;
      if (code == BUS_ADRALN) {
        out->description = "misaligned address";
      } else {
        out->description = "the page could not be read in";
        // A positive code comes from the kernel and brings a data address; otherwise the
        // instruction address stays.
        if (code > 0) out->address = data;
      }
      break;
    case SIGTRAP:
      out->kind = kFaultTrap;
      out->description = "a trap instruction (INT3/INT1) executed with no debugger to take it";
      break;
    default:
      return false;
  }
  return true;
}

// Returns the characters stored without the NUL. Longer text is cut: with size 10 and a line of
// 30, the result is 9. The size must be at least 1, or size - 1 would wrap.
size_t format_host_pc_line(char* out, size_t size, uint64_t host_pc) {
  int n;
  vd::diagnostics::HostCodeLocation where{};
  if (host_pc == 0) {
    n = snprintf(out, size, "[HOST PC] unavailable for this CPU/context\n");
  } else if (vd::diagnostics::host_code_location(reinterpret_cast<const void*>(host_pc), &where) && where.module) {
    n = snprintf(out, size, "[HOST PC] %s %s 0x%llx\n", "llvm-symbolizer --relative-address --obj", where.module,
                 static_cast<unsigned long long>(where.offset));
  } else {
    n = snprintf(out, size, "[HOST PC] 0x%llx (no loaded image holds it)\n",
                 static_cast<unsigned long long>(host_pc));
  }
  if (n < 0) return 0;
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

void fault_host_pc_report(uint64_t host_pc) {
  char line[kReportLineLimit];
  size_t length = format_host_pc_line(line, sizeof line, host_pc);
  vd::diagnostics::RunLog::write_fatal(line, length);
}

// Does not return: each path ends in _exit, which on_fatal_signal relies on as a noreturn
// function.
void fault_report(const Fault& fault) {
  const char* name = fault_name(fault.kind);
  vd::diagnostics::CrashReport::begin(name, fault.signal_number, fault.code, fault.address, fault.host_pc);
  // Starts as the low 32 bits of the address and is replaced by the true guest address when the
  // host address lies in guest memory.
  uint32_t guest = static_cast<uint32_t>(fault.address);
  uint32_t inside_address = 0;
  bool inside = guest_memory_host_address(reinterpret_cast<const void*>(fault.address), &inside_address);
  if (inside) guest = inside_address;

  if (fault.kind == kFaultSegv) {
    const char* owner = nullptr;
    // The most specific explanation is tried first: synthetic import address, unbound import,
    // stack guard page, other guest address, then a plain host address.
    const char* entry = x86_is_thunk_addr(guest) ? x86_thunk_name(guest, &owner) : nullptr;
    const char* poison_dll = nullptr;
    const char* poison = entry ? nullptr : x86_poison_name(guest, &poison_dll);
    if (entry) {
      emit(
          "\n*** the synthetic address 0x%08x was ACCESSED, not called: %s!%s\n    That range is deliberately "
          "unmapped, so any read, write or jump into it faults here.\n    Either the guest wants this symbol's VALUE "
          "(an import that is data, not a function -- see\n    x86_native_data_export), or a call reached it by a "
          "path that bypasses the dispatcher.\n",
          guest, owner ? owner : "?", entry);
    } else if (poison) {
      emit(
          "\n*** unbound import used: %s!%s\n    The guest read or called import slot 0x%08x, which nothing could "
          "resolve.\n    That module is either not linked into this binary or does not export that symbol.\n",
          poison_dll ? poison_dll : "?", poison, guest);
      // An unbound import ends here, without the host PC line, the registers or the dump.
      _exit(kFaultExitStatus);
    } else if (vd::native::GuestStackOwner owner{};
               inside && vd::native::guest_stack_guard_hit(guest, &owner)) {
      if (owner.is_main)
        emit("\n*** stack overflow: the MAIN guest thread (tid %u) ran off its stack 0x%08x-0x%08x -- the access at "
             "0x%08x hit the guard page below it\n",
             owner.tid, owner.low, owner.high, guest);
      else
        emit("\n*** stack overflow: guest thread tid %u ran off its stack 0x%08x-0x%08x -- the access at 0x%08x hit "
             "the guard page below it\n",
             owner.tid, owner.low, owner.high, guest);
    } else if (inside) {
      emit("\n*** SIGSEGV at guest address 0x%08x (host %p, not an import slot) -- %s\n", guest,
           reinterpret_cast<void*>(fault.address), fault.description);
    } else {
      emit("\n*** SIGSEGV at %p (not an import slot) -- %s\n", reinterpret_cast<void*>(fault.address),
           fault.description);
    }
  } else {
    emit("\n*** %s at %p -- %s\n", name, reinterpret_cast<void*>(fault.address), fault.description);
    if (fault.kind == kFaultTrap || fault.kind == kFaultIll)
      vd::diagnostics::RunLog::write_fatal(kTrapHint, sizeof kTrapHint - 1);
  }

  // Host PC and registers are written before the dump, so they are out even if the dump hangs.
  fault_host_pc_report(fault.host_pc);
  regs_dump_safe();
  // The diagnostic dump goes through the log; should its mutex be held (by this very thread,
  // perhaps), the alarm still ends the run with the fault's status.
  signal(SIGALRM, dump_alarm);
  // The faulting thread may have SIGALRM blocked, and the alarm could then stay pending;
  // unblocking it here makes sure it can arrive.
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
  alarm(kDumpAlarmSeconds);
  x86_diag_dump();
  // Reached when the dump finishes in time; the status is the same as from dump_alarm.
  _exit(kFaultExitStatus);
}

// An alternate stack belongs to the calling thread alone, so each thread that should survive an
// overflow long enough to report it must call this itself. Repeated calls keep the first mapping.
bool thread_altstack_init() {
  if (t_altstack.memory) return true;
  void* stack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) {
    vd_log_error("vdnative: no signal stack for this thread; a stack overflow here will die silently\n");
    return false;
  }
  stack_t ss{};
  ss.ss_sp = stack;
  ss.ss_size = kAltStackSize;
  if (sigaltstack(&ss, nullptr) != 0) {
    // t_altstack stays null here, so the destructor has nothing to free and a later call can try
    // again.
    munmap(stack, kAltStackSize);
    vd_log_error("vdnative: no signal stack for this thread; a stack overflow here will die silently\n");
    return false;
  }
  t_altstack.memory = stack;
  return true;
}

// Sets up the fault reporter without the interrupt waiter, which install_handlers adds.
bool install_fatal_handlers() {
  thread_altstack_init();
  bool ok = true;
  // install_signal stands before ok, so the remaining signals are still tried after one has
  // failed.
  for (int s : kFatalSignals) ok = install_signal(s) && ok;
  if (!ok) vd_log_error("vdnative: could not install the fault reporter; a fault will die silently\n");
  return ok;
}

bool install_handlers() {
  if (!thread_altstack_init())
    vd_log_error("vdnative: no stack reserved for an overflow report; a stack overflow will die silently\n");
  bool ok = true;
  for (int s : kFatalSignals) ok = install_signal(s) && ok;
  if (!ok) vd_log_error("vdnative: could not install the fault reporter; a fault will die silently\n");
  if (!start_interrupt_waiter())
    vd_log_error("vdnative: no console stop handler; an interrupted run will not report where it was\n");
  // Covers the fatal handlers only; a waiter that could not start is logged but does not change
  // the result.
  return ok;
}

void note_frame_table_signal() {
  uint32_t n = g_frame_table_signals.fetch_add(1) + 1;
  // The release store pairs with the exchange in frame_table_signal_take.
  frame_table_signal_flag().store(true, std::memory_order_release);
  vd_log_info("vdnative: SIGUSR1 received (%lu so far); the frame table's arming flag is set for the next frame.\n",
              static_cast<unsigned long>(n));
}

std::atomic<bool>& frame_table_signal_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Reads and clears in one step, so a signal arriving in between is not lost. Several signals
// before one take count as a single request.
bool frame_table_signal_take() { return frame_table_signal_flag().exchange(false, std::memory_order_acq_rel); }

// Changes the mask of the calling thread and of threads it creates afterwards, so it has to run
// before others are started.
void block_interrupts() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kInterruptSignals) sigaddset(&set, s);
  sigaddset(&set, kFrameTableSignal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool start_interrupt_waiter() {
  // The exchange lets one caller start the waiter; later callers get true at once.
  if (g_waiter_started.exchange(true)) return true;
  block_interrupts();  // the waiter inherits the mask; sigwait needs the signals blocked
  int rc = vd::native::host_thread_start_detached(interrupt_waiter, nullptr, 256 * 1024);
  if (rc != 0) {
    // Cleared so that another call can try again.
    g_waiter_started = false;
    return false;
  }
  return true;
}

// Ends the process on both paths, so the waiter does not go back to sigwait after a stop.
void on_console_stop() {
  // The waiter is an ordinary thread, so the banner goes through the log, one warn line a
  // line: an interrupt is asked for, not a failure.
  for (const char* line = kInterruptedMessage; *line;) {
    const char* end = strchr(line, '\n');
    const size_t length = end ? static_cast<size_t>(end - line) : strlen(line);
    if (length) tarsel_log_warn("vd", "%.*s", static_cast<int>(length), line);
    // Steps past the line end if there is one. The leading newline gives length 0, is not logged
    // and moves the pointer by one; the final NUL ends the loop.
    line += length + (end ? 1 : 0);
  }
  if (vd::native::heartbeat_running()) {
    int32_t none = vd::native::kReportNone;  // a frame-limit end already under way keeps its status
    vd::native::report_now.compare_exchange_strong(none, vd::native::kReportInterrupted);
    // sleep returns the seconds left when a handler cuts it short, so the loop waits out the full
    // grace period.
    unsigned left = kInterruptGraceSeconds;
    while (left > 0) left = sleep(left);
    // _exit does not flush stdio, so buffered output would be lost without this.
    fflush(nullptr);
    _exit(kInterruptExitStatus);
  }
  x86_diag_dump_at(1);
  fflush(nullptr);
  _exit(kInterruptExitStatus);
}

// `real` matters for the illegal opcode only; the other kinds are sent as signals with a kernel
// code.
void trigger(FaultKind kind, bool real) {
  switch (kind) {
    case kFaultIll:
      // Executes an undefined instruction, so the signal comes from the processor with a true
      // fault context.
      if (real) __asm__ volatile("ud2");
      raise_with_code(SIGILL, ILL_ILLOPC, 0);
      break;
    case kFaultFpe: raise_with_code(SIGFPE, FPE_INTDIV, 0); break;
    case kFaultBus: raise_with_code(SIGBUS, BUS_ADRALN, 0); break;
    case kFaultTrap: raise_with_code(SIGTRAP, TRAP_BRKPT, 0); break;
    default: raise_with_code(SIGSEGV, SEGV_MAPERR, 0x10); break;
  }
}

}  // namespace vd::fault

// Moves from none to interrupted by compare-exchange in on_console_stop, so a reason already
// stored is kept.
std::atomic<int32_t> vd::native::report_now{vd::native::kReportNone};
