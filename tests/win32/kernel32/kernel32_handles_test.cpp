// KERNEL32 handle table, CloseHandle, DuplicateHandle and the last error, as the guest
// sees them: answers, last error, ESP deltas and the stops on bad handles.
#include "win32/kernel32/kernel32_handles.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "win32/kernel32/kernel32_test_support.h"
#include "win32/kernel32/kernel32_files.h"
#include "win32/kernel32/kernel32_sync.h"
#include "guest/thread_layer.h"
#include "guest/threads.h"
#include "win32/kernel32/kernel32_process.h"
#include "guest/write_watch.h"

using namespace vd::native;
using k32test::GuestCall;

namespace {

// Each test starts from an emptied handle table and makes its calls through g, which puts the
// arguments on the guest stack, then reads the answer from EAX and how far ESP moved. An import
// pops its return address and its arguments, so the expected delta is 4 plus 4 for each argument
// word.
class Handles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests count on the numbers 1, 2, 3 coming out in order, so records left over from an earlier
    // test would shift them.
    k32_handles_reset_for_tests();
    // In this style a death test starts the binary afresh for its child instead of going on in a
    // forked copy, which would lack the other threads.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
  }
  GuestCall g;
};

TEST_F(Handles, LastErrorSurvivesSuccessAndSetLastErrorPopsEight) {
  g.call(imp_KERNEL32_SetLastError, {87});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(g.esp_delta(), 8u);
  // A successful call leaves the last error alone.
  g.call(imp_KERNEL32_CreateEventA, {0, 1, 0, 0});
  uint32_t event = g.eax();
  g.call(imp_KERNEL32_SetEvent, {event});
  EXPECT_EQ(g.eax(), 1u);
  // GetLastError takes no arguments, so only the 4 bytes of the return address are popped.
  g.call(imp_KERNEL32_GetLastError, {});
  EXPECT_EQ(g.eax(), 87u);
  EXPECT_EQ(g.esp_delta(), 4u);
}

TEST_F(Handles, AllocationTakesTheLowestFreeRecord) {
  // A handle is the index of its record in g_h plus one, which leaves 0 free to mean failure.
  for (int i = 1; i <= kHandleMax; ++i) ASSERT_EQ(k32_handle_alloc(kHandleEvent), i);
  g.call(imp_KERNEL32_CloseHandle, {17});
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_EQ(g.esp_delta(), 8u);
  EXPECT_EQ(k32_handle_alloc(kHandleSemaphore), 17);
  // Record 17 held an event before, so its fields must be back at their defaults. The descriptor
  // has to be -1, because 0 is a valid host descriptor.
  Handle* h = k32_handle_get(17, kHandleSemaphore);
  EXPECT_EQ(h->fd, -1);
  EXPECT_EQ(h->state, 0);
  k32test::LogCapture log;
  EXPECT_EQ(k32_handle_alloc(kHandleEvent), 0) << "a full table refuses, and the run goes on";
  EXPECT_EQ(g_last_error, kErrorTooManyOpenFiles);
  EXPECT_EQ(log.count("more than 256 handles open at once"), 1);
}

TEST_F(Handles, AFullTableFailsEveryCallThatMakesAHandleAndTheRunGoesOn) {
  for (int i = 1; i <= kHandleMax; ++i) ASSERT_EQ(k32_handle_alloc(kHandleEvent), i);
  uint32_t out = g.alloc(4);
  // Each row holds a call, its arguments and the answer it must give when no record is free: 0 for
  // most, but kInvalidHandleValue for GetStdHandle. The words field gives the ESP delta, so
  // DuplicateHandle with 7 words pops 4 + 28 = 32 bytes even when it fails.
  struct Case {
    const char* what;
    void (*fn)(X86pCpu*);
    std::vector<uint32_t> args;
    uint32_t failure;  // the call's failure answer
    int words;
  } const cases[] = {
      {"CreateEventA", imp_KERNEL32_CreateEventA, {0, 1, 0, 0}, 0, 4},
      {"CreateSemaphoreA", imp_KERNEL32_CreateSemaphoreA, {0, 0, 4, 0}, 0, 4},
      {"CreateMutexA", imp_KERNEL32_CreateMutexA, {0, 1, 0}, 0, 3},
      {"DuplicateHandle of an event", imp_KERNEL32_DuplicateHandle, {0xFFFFFFFF, 3, 0xFFFFFFFF, out, 0, 0, 0}, 0, 7},
      {"DuplicateHandle of the current thread", imp_KERNEL32_DuplicateHandle,
       {0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF, out, 0, 0, 0}, 0, 7},
      {"GetStdHandle", imp_KERNEL32_GetStdHandle, {0xFFFFFFF5}, kInvalidHandleValue, 1},
  };
  k32test::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The pattern is put back before each call, so a store made on the failing path of
    // DuplicateHandle would show.
    GuestCall::put32(out, 0xCCCCCCCC);
    g_last_error = 0;
    g.lay_out(c.args.data(), c.args.size());
    c.fn(&g.cpu);
    EXPECT_EQ(g.eax(), c.failure);
    EXPECT_EQ(g.esp_delta(), 4u + 4u * c.words);
    EXPECT_EQ(g_last_error, kErrorTooManyOpenFiles);
    EXPECT_EQ(GuestCall::get32(out), 0xCCCCCCCCu) << "no handle was stored";
  }
  // A guest thread cannot be made either: no slot or memory of it is kept.
  k32test::map_once_with_heap();
  EXPECT_EQ(guest_thread_create(0x401000, 0, 0, nullptr), 0u);
  EXPECT_EQ(log.count("threads:"), 0) << "refused for the handle, not for its stack or slot";
  EXPECT_EQ(log.count("more than 256 handles open at once"), 1) << "said once";
  // Six table rows and one thread creation make seven refusals. The counter rises with each, while
  // the log line appears only the first time.
  EXPECT_EQ(k32_handles_refused(), 7u);
  // Closing one lets the next call succeed.
  g.call(imp_KERNEL32_CloseHandle, {200});
  g.call(imp_KERNEL32_CreateEventA, {0, 1, 0, 0});
  EXPECT_EQ(g.eax(), 200u);
}

TEST_F(Handles, BadHandlesStopTheRun) {
  // Handle 257 is one past the table, and 0xFFFFFFFF shows that the message prints the handle as
  // unsigned decimal.
  struct Case {
    uint32_t handle;
    const char* message;
  } const cases[] = {
      {0, "handle 0 is not open"},
      {257, "handle 257 is not open"},
      {0xFFFFFFFFu, "handle 4294967295 is not open"},
      {5, "handle 5 is not open"},  // a free record
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    // The call dies in a child process, so the loop and the parent's handle table carry on
    // unchanged.
    EXPECT_DEATH(g.call(imp_KERNEL32_CloseHandle, {c.handle}), c.message);
  }
}

TEST_F(Handles, WrongKindNamesHandleAndBothKinds) {
  ASSERT_EQ(k32_handle_alloc(kHandleFile), 1);
  ASSERT_EQ(k32_handle_alloc(kHandleFile), 2);
  ASSERT_EQ(k32_handle_alloc(kHandleFile), 3);
  // The message gives the kind found first and the kind wanted second, both as numbers. Its
  // parentheses are escaped because EXPECT_DEATH matches a regular expression.
  EXPECT_DEATH(g.call(imp_KERNEL32_SetEvent, {3}), "handle 3 is the wrong kind \\(1, wanted 5\\)");
}

TEST_F(Handles, CloseReleasesTheHostDescriptor) {
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  int h = k32_handle_alloc(kHandleFile);
  // The descriptor is planted straight in the record, so closing the handle is what has to close
  // it.
  g_h[h - 1].fd = fd;
  g.call(imp_KERNEL32_CloseHandle, {static_cast<uint32_t>(h)});
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed
  EXPECT_EQ(g_h[h - 1].kind, kHandleFree);
}

TEST_F(Handles, DuplicatedEventIsAnObjectOfItsOwn) {
  // The event is manual-reset and starts unsignalled. Setting the copy must leave the source
  // unsignalled, so a zero wait on the source times out with 258 while the copy answers 0.
  g.call(imp_KERNEL32_CreateEventA, {0, 1, 0, 0});
  uint32_t source = g.eax();
  uint32_t out = g.alloc(4);
  g.call(imp_KERNEL32_DuplicateHandle, {0xFFFFFFFF, source, 0xFFFFFFFF, out, 0, 0, 0});
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_EQ(g.esp_delta(), 32u);
  uint32_t copy = GuestCall::get32(out);
  EXPECT_NE(copy, source);
  g.call(imp_KERNEL32_SetEvent, {copy});
  g.call(imp_KERNEL32_WaitForSingleObject, {source, 0});
  EXPECT_EQ(g.eax(), 258u);
  g.call(imp_KERNEL32_WaitForSingleObject, {copy, 0});
  EXPECT_EQ(g.eax(), 0u);
}

TEST_F(Handles, DuplicateFileDupsTheDescriptorAndCanCloseTheSource) {
  int fd = open("/dev/null", O_RDONLY);
  int source = k32_handle_alloc(kHandleFile);
  g_h[source - 1].fd = fd;
  uint32_t out = g.alloc(4);
  g.call(imp_KERNEL32_DuplicateHandle, {0xFFFFFFFF, uint32_t(source), 0xFFFFFFFF, out, 0, 0, 1});
  EXPECT_EQ(g.eax(), 1u);
  Handle* copy = k32_handle_get(GuestCall::get32(out), kHandleFile);
  // The copy needs a descriptor of its own. If both records held the same number, closing the
  // source would close the copy's file too.
  EXPECT_NE(copy->fd, fd);
  EXPECT_NE(fcntl(copy->fd, F_GETFD), -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // DUPLICATE_CLOSE_SOURCE closed the original
  EXPECT_EQ(g_h[source - 1].kind, kHandleFree);
  close(copy->fd);
}

TEST_F(Handles, DuplicatingFindOrMappingStops) {
  int find = k32_handle_alloc(kHandleFind);
  int mapping = k32_handle_alloc(kHandleFileMapping);
  EXPECT_DEATH(g.call(imp_KERNEL32_DuplicateHandle, {0xFFFFFFFF, uint32_t(find), 0xFFFFFFFF, 0, 0, 0, 0}),
               "DuplicateHandle on a find handle is not implemented");
  EXPECT_DEATH(g.call(imp_KERNEL32_DuplicateHandle, {0xFFFFFFFF, uint32_t(mapping), 0xFFFFFFFF, 0, 0, 0, 0}),
               "DuplicateHandle on a file-mapping handle is not implemented");
}

TEST_F(Handles, CurrentThreadPseudoHandleBecomesAWaitableThreadHandle) {
  uint32_t out = g.alloc(4);
  // 0xFFFFFFFF names the current process and 0xFFFFFFFE the current thread. Duplicating the latter
  // gives a real table handle tied to the thread's record.
  g.call(imp_KERNEL32_DuplicateHandle, {0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF, out, 0, 0, 0});
  EXPECT_EQ(g.eax(), 1u);
  uint32_t h = GuestCall::get32(out);
  EXPECT_EQ(k32_thread_record(h), guest_thread_current_record());
  EXPECT_EQ(k32_thread_handle_count(guest_thread_current_record()), 1);
  g.call(imp_KERNEL32_WaitForSingleObject, {h, 0});
  EXPECT_EQ(g.eax(), 258u);
  // Marking the thread as done signals its handle. Thread handles are manual-reset, so a
  // successful wait does not use the signal up and the second wait answers 0 as well.
  k32_handle_thread_done(guest_thread_current_record());
  g.call(imp_KERNEL32_WaitForSingleObject, {h, 0});
  EXPECT_EQ(g.eax(), 0u);
  g.call(imp_KERNEL32_WaitForSingleObject, {h, 0});
  EXPECT_EQ(g.eax(), 0u);  // stays signalled
}

TEST_F(Handles, ThreadRecordOnlyForThreadHandles) {
  int ev = k32_handle_alloc(kHandleEvent);
  // A wrong kind, 0 and a number past the table all answer null here, whereas CloseHandle stops
  // the run on a handle that is not open.
  EXPECT_EQ(k32_thread_record(uint32_t(ev)), nullptr);
  EXPECT_EQ(k32_thread_record(0), nullptr);
  EXPECT_EQ(k32_thread_record(300), nullptr);
  int t = k32_handle_for_thread(guest_thread_current_record());
  EXPECT_STREQ(g_h[t - 1].name, "guest thread");
  EXPECT_EQ(g_h[t - 1].manual_reset, 1);
}

TEST_F(Handles, ThreadAliasSelftestPasses) {
  EXPECT_EQ(kernel32_thread_alias_selftest(), 0);
  // The selftest must give back the handles it takes, leaving no record in use.
  for (const Handle& h : g_h) EXPECT_EQ(h.kind, kHandleFree);
}

TEST_F(Handles, CreateFileWStopsByName) {
  EXPECT_DEATH(g.call(imp_KERNEL32_CreateFileW, {0, 0, 0, 0, 0, 0, 0}),
               "kernel32: CreateFileW is reached but not implemented");
}

TEST_F(Handles, StoresAtTheWatchedAddressFireTheWatchOnceWithTheValue) {
  vd::native::write_watch_reset_for_tests();
  uint32_t info = g.alloc(68);
  vd_write_watch_addr = info;  // the size word GetStartupInfoA stores
  g.call(imp_KERNEL32_GetStartupInfoA, {info});
  EXPECT_EQ(x86_write_watch_hits(), 1u);  // the clearing of the structure is a block store, unwatched
  EXPECT_EQ(GuestCall::get32(info), 68u);
  uint32_t out = g.alloc(4);
  // Moving the watch to another address does not clear the hit count, so the store of the new
  // handle brings it to 2.
  vd_write_watch_addr = out;
  g.call(imp_KERNEL32_DuplicateHandle, {0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF, out, 0, 0, 0});
  EXPECT_EQ(x86_write_watch_hits(), 2u);
  // The watch is global, so it is cleared here to keep stores in later tests from being counted.
  vd::native::write_watch_reset_for_tests();
}

TEST_F(Handles, UnreadableGuestPointerStopsInsteadOfFaulting) {
  g.call(imp_KERNEL32_CreateEventA, {0, 1, 0, 0});
  uint32_t ev = g.eax();
  // The source handle is valid, so the output pointer is the only thing that can stop this call.
  EXPECT_DEATH(g.call(imp_KERNEL32_DuplicateHandle, {0xFFFFFFFF, ev, 0xFFFFFFFF, 0x7FFF0000, 0, 0, 0}),
               "guest pointer 0x7fff0000 .* is not mapped writable");
}

}  // namespace
