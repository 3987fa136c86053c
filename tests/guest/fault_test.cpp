// Fatal faults: how a delivered signal is described, each kind reported by name with the
// host PC and status 3 (in death-test children), real memory faults naming their access
// kind, the interrupt banner and status 4, and the self-test child numbers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cpu/guest_memory.h"
#include "guest/fault.h"
#include "guest/thunks.h"

namespace {

using vd::fault::Fault;
using vd::fault::FaultKind;

// Checks fault reporting at two levels. The FaultDescribe tests hand fault_from_signal made-up
// signal and context records and compare the Fault it fills in, without raising a signal. The
// death tests install the real handlers in a child process, cause the fault or interrupt there,
// and match the exit status and stderr text, so the test process itself survives. SignalCase rows
// drive the first level, each a combination of signal, si_code and error bits with the result
// expected for it.
struct SignalCase {
  int signo;
  int code;
  uint64_t addr;
  // The x86 page-fault error code, placed in REG_ERR. Bit 0x2 marks a write and bit 0x10 an
  // instruction fetch, so 0x6 is a write, 0x15 a fetch and 0x4, with neither bit, a read.
  uint64_t error_bits;
  FaultKind kind;
  const char* description;
  // The access kind for memory faults: 0 for a read, 1 for a write, 8 for an instruction fetch.
  // The other rows expect 0.
  int32_t fault_code;
  bool data_address;  // the Fault's address is si_addr rather than the PC
};

// Two SIGSEGV rows share SEGV_ACCERR and 0x5000 and differ only in their error bits. The SI_TKILL
// row is a signal sent by a thread, which carries no faulting address, so the PC and a general
// description are expected. FPE_FLTUND likewise checks the fallback text for an arithmetic code
// without its own wording.
const SignalCase kSignalCases[] = {
    {SIGSEGV, SEGV_MAPERR, 0x10, 0x4, vd::fault::kFaultSegv, "a read of an address that is not mapped or not readable",
     0, true},
    {SIGSEGV, SEGV_ACCERR, 0x5000, 0x6, vd::fault::kFaultSegv,
     "a write to an address that is not mapped or not writable", 1, true},
    {SIGSEGV, SEGV_ACCERR, 0x5000, 0x15, vd::fault::kFaultSegv,
     "an instruction fetch from memory that is not executable", 8, true},
    {SIGSEGV, SI_TKILL, 0, 0, vd::fault::kFaultSegv, "a memory access fault", 0, false},
    {SIGILL, ILL_ILLOPC, 0, 0, vd::fault::kFaultIll,
     "illegal OPCODE -- the instruction at this address is not an instruction", 0, false},
    {SIGILL, ILL_PRVOPC, 0, 0, vd::fault::kFaultIll, "privileged opcode", 0, false},
    {SIGFPE, FPE_INTDIV, 0, 0, vd::fault::kFaultFpe, "integer divide by zero", 0, false},
    {SIGFPE, FPE_INTOVF, 0, 0, vd::fault::kFaultFpe, "integer overflow", 0, false},
    {SIGFPE, FPE_FLTDIV, 0, 0, vd::fault::kFaultFpe, "floating-point divide by zero", 0, false},
    {SIGFPE, FPE_FLTINV, 0, 0, vd::fault::kFaultFpe, "invalid floating-point operation", 0, false},
    {SIGFPE, FPE_FLTUND, 0, 0, vd::fault::kFaultFpe, "an arithmetic fault", 0, false},
    {SIGBUS, BUS_ADRALN, 0, 0, vd::fault::kFaultBus, "misaligned address", 0, false},
    {SIGBUS, BUS_ADRERR, 0x7000, 0, vd::fault::kFaultBus, "the page could not be read in", 0, true},
    {SIGTRAP, TRAP_BRKPT, 0, 0, vd::fault::kFaultTrap,
     "a trap instruction (INT3/INT1) executed with no debugger to take it", 0, false},
};

TEST(FaultDescribe, SignalsBecomeNamedFaults) {
  // The stack pointer is far from every address in the table, so no row can be taken for a stack
  // overflow.
  constexpr uint64_t kPc = 0x401234, kSp = 0x7fff0000;
  for (const SignalCase& c : kSignalCases) {
    siginfo_t info{};
    info.si_signo = c.signo;
    info.si_code = c.code;
    info.si_addr = reinterpret_cast<void*>(c.addr);
    ucontext_t uc{};
    uc.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(kPc);
    uc.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(kSp);
    uc.uc_mcontext.gregs[REG_ERR] = static_cast<greg_t>(c.error_bits);
    Fault f{};
    ASSERT_TRUE(vd::fault::fault_from_signal(c.signo, &info, &uc, &f)) << c.description;
    EXPECT_EQ(f.kind, c.kind) << c.description;
    EXPECT_STREQ(f.description, c.description);
    EXPECT_EQ(f.code, c.fault_code) << c.description;
    // Only rows with a meaningful si_addr report it; for the rest the faulting instruction is the
    // useful location.
    EXPECT_EQ(f.address, c.data_address ? c.addr : kPc) << c.description;
    EXPECT_EQ(f.host_pc, kPc);
    EXPECT_EQ(f.signal_number, c.signo);
  }
}

TEST(FaultDescribe, AFaultJustBelowTheStackIsAnOverflow) {
  siginfo_t info{};
  info.si_code = SEGV_MAPERR;
  // Eight bytes under RSP is where a 64-bit push writes. The error bits say write, yet the
  // nearness to RSP must win and give the overflow text.
  info.si_addr = reinterpret_cast<void*>(0x7fff0000 - 8);
  ucontext_t uc{};
  uc.uc_mcontext.gregs[REG_RSP] = 0x7fff0000;
  uc.uc_mcontext.gregs[REG_ERR] = 0x6;
  Fault f{};
  ASSERT_TRUE(vd::fault::fault_from_signal(SIGSEGV, &info, &uc, &f));
  EXPECT_STREQ(f.description, "stack overflow");
}

TEST(FaultDescribe, NamesAndUnreportedSignals) {
  EXPECT_STREQ(vd::fault::fault_name(vd::fault::kFaultBus), "SIGBUS");
  // 9 is not a named kind here and must give the generic word instead of a null or stray pointer.
  EXPECT_STREQ(vd::fault::fault_name(static_cast<FaultKind>(9)), "signal");
  Fault f{};
  // Null info and context are passed on purpose: a signal that isn't reported has to be turned
  // down before either is read.
  EXPECT_FALSE(vd::fault::fault_from_signal(SIGUSR1, nullptr, nullptr, &f));
  EXPECT_EQ(vd::fault::kInterruptedMessageLength, 252u);
  char line[256];
  // A PC of 0 stands for an unknown one, so no symbolizer command is offered.
  vd::fault::format_host_pc_line(line, sizeof line, 0);
  EXPECT_STREQ(line, "[HOST PC] unavailable for this CPU/context\n");
  // The address of a real function lies in a loaded object, which the symbolizer command needs for
  // its --obj argument.
  vd::fault::format_host_pc_line(line, sizeof line, reinterpret_cast<uint64_t>(&vd::fault::fault_name));
  EXPECT_NE(strstr(line, "llvm-symbolizer --relative-address --obj "), nullptr) << line;
}

// Each self-test case, raised in a child: named, with the host PC, status 3.
TEST(FaultDeathTest, EachKindIsReportedByNameWithStatus3) {
  // Threadsafe style starts the test binary again for each child and reruns the test up to its
  // death statement, so code ahead of EXPECT_EXIT runs in the child too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const vd::fault::FaultCase& c : vd::fault::kCases) {
    std::string pattern = std::string("\\*\\*\\* ") + vd::fault::fault_name(c.kind) + " at .*\\[HOST PC\\]";
    EXPECT_EXIT(
        {
          vd::fault::install_fatal_handlers();
          vd::fault::trigger(c.kind, c.real);
        },
        ::testing::ExitedWithCode(3), pattern)
        << c.how;
  }
}

// Nothing unmaps the page: the callers run in death-test children, and it goes away when they
// exit.
void* map_page(int protection) {
  void* p = mmap(nullptr, 4096, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

TEST(FaultDeathTest, RealMemoryFaultsNameTheirAccess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        vd::fault::install_fatal_handlers();
        volatile uint8_t* p = static_cast<uint8_t*>(map_page(PROT_NONE));
        (void)*p;
      },
      ::testing::ExitedWithCode(3), "code=0 .*a read of an address that is not mapped or not readable");
  EXPECT_EXIT(
      {
        vd::fault::install_fatal_handlers();
        volatile uint8_t* p = static_cast<uint8_t*>(map_page(PROT_READ));
        *p = 1;
      },
      ::testing::ExitedWithCode(3), "code=1 .*a write to an address that is not mapped or not writable");
  EXPECT_EXIT(
      {
        vd::fault::install_fatal_handlers();
        auto* p = static_cast<uint8_t*>(map_page(PROT_READ | PROT_WRITE));
        p[0] = 0xC3;  // ret, on a page that is not executable
        mprotect(p, 4096, PROT_READ);
        reinterpret_cast<void (*)()>(p)();
      },
      ::testing::ExitedWithCode(3), "code=8 .*an instruction fetch from memory that is not executable");
}

TEST(FaultDeathTest, AThunkAddressReadAsDataIsNamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(guest_memory_init(), 0);
  // The callback body does nothing because it is never called; only its address and the two names
  // matter to the report.
  uint32_t thunk = x86_native_callback([](X86pCpu*) {}, "TEST.DLL", "DataNotCode", nullptr);
  ASSERT_NE(thunk, 0u);
  EXPECT_EXIT(
      {
        vd::fault::install_fatal_handlers();
        volatile uint8_t* p = g_guest_memory_base + thunk;
        (void)*p;
      },
      ::testing::ExitedWithCode(3), "the synthetic address 0x000c[0-9a-f]{4} was ACCESSED, not called: TEST.DLL!DataNotCode");
}

TEST(FaultDeathTest, InterruptWritesTheBannerAndEndsWithStatus4) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          vd::fault::block_interrupts();
          vd::fault::start_interrupt_waiter();
          kill(getpid(), signo);
          sleep(10);
          _exit(0);
        },
        ::testing::ExitedWithCode(4), "vdnative was INTERRUPTED -- it did not stop on its own")
        << strsignal(signo);
  }
}

TEST(FaultSelftest, ChildNumbersOutsideTheCasesAreRefused) {
  // Called in the test process without a child, so a refused number must return 2 and raise
  // nothing.
  EXPECT_EQ(vd::fault::selftest_child(6), 2);
  EXPECT_EQ(vd::fault::selftest_child(-1), 2);
}

}  // namespace
