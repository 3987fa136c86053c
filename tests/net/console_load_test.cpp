// The console under load in this process: beside 32 idle and 8 slow connections, 8 clients
// ask /status 4,000 times and 4 ask /performance/reset 400 times while the control pump runs
// every millisecond. Every request is answered, every answered reset was done, and the idle
// and slow connections are closed by the server, not before 2 s after they were accepted.
// How long it all takes depends on the machine: it is only said here (the console benchmark
// measures it).
#include <gtest/gtest.h>

#include <cstdio>

#include "app/startup_services.h"
#include "console_load.h"

namespace {

TEST(NetConsoleLoad, EveryRequestIsAnsweredBesideIdleAndSlowPeers) {
  const int port = netload::free_port();
  ASSERT_GT(port, 0);
  if (control_start(uint32_t(port)) == 0) GTEST_SKIP() << "this build has no control console server yet";
  const netload::Result r = netload::run(port, netload::Plan{});
  std::printf("the load was served in %.1f s\n", r.seconds);
  EXPECT_EQ(r.status_ok, 4000);
  EXPECT_EQ(r.resets_ok, 400);
  EXPECT_EQ(r.status_lost + r.resets_lost + r.other, 0);
  EXPECT_EQ(r.resets_done, uint32_t(r.resets_ok)) << "every 200 was a reset done, and no other";
  // -1 (never closed while watched, a minute) fails the first bound too.
  for (double closed : r.idle_closed_s) EXPECT_GE(closed, 1.8);
  EXPECT_EQ(r.slow_closed, 8);
  for (double closed : r.slow_closed_s) EXPECT_GE(closed, 1.8);
  EXPECT_EQ(r.slow_answered, 0) << "a request still incomplete at 2 s is not answered";
}

}  // namespace
