// Host socket layer: IPv4 text rules, socket table limits, option translation, address
// conversion, loopback traffic, select and resolution. Traffic only on 127.0.0.1.
#include "win32/ws2_32/host_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace vd::native;

namespace {

uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return htonl(uint32_t(a) << 24 | b << 16 | c << 8 | d); }

// Port 0 makes the host choose a free port at bind, so tests pass 0 here, bind, and then read the
// chosen number back instead of relying on a fixed port.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Socket number 0 counts as a failure as well as -1, because the table tests treat 0 as a number
// that is never open. The check does not stop the test, so a failed open still hands -1 to the
// caller.
int open_socket(int type) {
  int error = 0;
  int s = winsock_socket_open(AF_INET, type, 0, &error);
  EXPECT_GT(s, 0) << "error " << error;
  return s;
}

// Tests have to give back what they open: the full-table test ends by expecting an open count of
// exactly 0, so a socket left over from an earlier test in the same process would make it fail.
void close_socket(int s) {
  int error = 0;
  EXPECT_EQ(winsock_close(static_cast<uint32_t>(s), &error), 0) << error;
}

// A bound socket's port in host order.
uint16_t bound_port(int s) {
  // Cleared first, so a failed query yields port 0 and not stack garbage.
  sockaddr_in a{};
  int error = 0;
  EXPECT_EQ(winsock_getsockname(static_cast<uint32_t>(s), &a, &error), 0);
  return ntohs(a.sin_port);
}

// Two datagram sockets, each bound to a free loopback port.
void open_bound_datagram_pair(int* a, int* b) {
  *a = open_socket(kWinsockDatagram);
  *b = open_socket(kWinsockDatagram);
  int error = 0;
  // One address serves both binds, since port 0 lets the host give each socket a port of its own.
  sockaddr_in any = loopback(0);
  // A failed ASSERT returns from this helper alone, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(winsock_bind(*a, &any, &error), 0);
  ASSERT_EQ(winsock_bind(*b, &any, &error), 0);
}

// The monotonic clock is unaffected by changes to the wall clock. Its start point is arbitrary, so
// just the difference of two readings means something.
double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The address is in network order and is compared only for texts marked valid.
struct Ipv4Case {
  const char* text;
  bool valid;
  uint32_t address;
};

const Ipv4Case kIpv4Cases[] = {
    {"127.0.0.1", true, ip(127, 0, 0, 1)},
    {"127.1", true, ip(127, 0, 0, 1)},
    {"0x7f.1", true, ip(127, 0, 0, 1)},
    {"0X7F.0.0.1", true, ip(127, 0, 0, 1)},
    {"010.0.0.1", true, ip(8, 0, 0, 1)},
    {"1.2.3.4 and more", true, ip(1, 2, 3, 4)},
    {"1.2.3.4\tx", true, ip(1, 2, 3, 4)},
    {"1.2.3.4\n", true, ip(1, 2, 3, 4)},
    {"255.255.255.255", true, 0xFFFFFFFFu},
    {"0", true, 0},
    {"4294967295", true, 0xFFFFFFFFu},
    {"1.65535", true, ip(1, 0, 255, 255)},
    {"1.0xffffff", true, ip(1, 255, 255, 255)},
    {"1.2.65535", true, ip(1, 2, 255, 255)},
    {"1.2.3.256", false, 0},
    {"08.1.1.1", false, 0},
    {"09", false, 0},
    {"1.2.3.4.5", false, 0},
    {"0x", false, 0},
    {"0x.1", false, 0},
    {"", false, 0},
    {".1", false, 0},
    {"1..2", false, 0},
    {"1.2.3.", false, 0},
    {"256.1", false, 0},
    {"1.16777216", false, 0},
    {"1.2.65536", false, 0},
    {"4294967296", false, 0},
    {"1.2.3.4x", false, 0},
    {"-1", false, 0},
    {" 1.2.3.4", false, 0},
};

}  // namespace

TEST(HostSocketParse, ClassicInetAddrRules) {
  for (const Ipv4Case& c : kIpv4Cases) {
    // A marker value, so a parse that reports success without storing an address shows up as a
    // mismatch.
    uint32_t address = 0xDEADBEEF;
    int ok = winsock_parse_ipv4(c.text, &address);
    EXPECT_EQ(ok, c.valid ? 1 : 0) << "'" << c.text << "'";
    if (c.valid && ok) {
      EXPECT_EQ(address, c.address) << "'" << c.text << "'";
    }
  }
}

TEST(HostSocketErrors, ErrnoTranslation) {
  // The host side uses the errno macros because their values differ between systems; the WinSock
  // side is a fixed number the guest compares against. ECONNRESET and EPIPE share 10054, so a
  // broken connection looks the same whichever the host reports.
  const struct {
    int host, winsock;
  } kCases[] = {{EAGAIN, 10035}, {EINPROGRESS, 10036}, {ECONNREFUSED, 10061}, {EADDRINUSE, 10048},
                {ECONNRESET, 10054}, {EPIPE, 10054},     {ENOTCONN, 10057},     {EMSGSIZE, 10040},
                {EAFNOSUPPORT, 10047}, {ETIMEDOUT, 10060}};
  for (auto c : kCases) EXPECT_EQ(winsock_error_from_errno(c.host), c.winsock) << c.host;
}

TEST(HostSocketErrors, LastErrorIsPerThread) {
  winsock_set_last_error(10035);
  int other = -1;
  // The second thread stores a different error after this one has stored 10035. With one shared
  // variable, the last check would read 10061.
  std::thread t([&] {
    winsock_set_last_error(10061);
    other = winsock_last_error();
  });
  // The join has to come before other is read, because the thread writes it.
  t.join();
  EXPECT_EQ(other, 10061);
  EXPECT_EQ(winsock_last_error(), 10035);
}

TEST(HostSocketTable, OpenCloseAndRefusals) {
  int error = 0;
  EXPECT_EQ(winsock_socket_open(23, 1, 0, &error), -1);
  EXPECT_EQ(error, 10047);
  // Reset so that the number checked next must come from this call and not from the one before.
  error = 0;
  EXPECT_EQ(winsock_socket_open(AF_INET, 3, 0, &error), -1);  // raw: not supported here
  EXPECT_EQ(error, 10044);
  EXPECT_EQ(winsock_socket_open(AF_INET, 1, 17, &error), -1);  // stream over UDP: the host refuses
  EXPECT_EQ(error, 10043);

  // Counted relative to the start, so this test does not depend on how many sockets are already
  // open.
  int before = winsock_open_count();
  int s = open_socket(kWinsockDatagram);
  EXPECT_TRUE(winsock_is_socket(s));
  EXPECT_TRUE(winsock_blocking(s));
  EXPECT_EQ(winsock_open_count(), before + 1);
  close_socket(s);
  EXPECT_FALSE(winsock_is_socket(s));
  EXPECT_EQ(winsock_open_count(), before);

  // The bad numbers are zero, the socket just closed, one above the table's 1023 entries, and -1
  // as a guest would pass it on after a failed open.
  for (uint32_t bad : {0u, static_cast<uint32_t>(s), 1024u, 0xFFFFFFFFu}) {
    error = 0;
    EXPECT_EQ(winsock_close(bad, &error), -1) << bad;
    EXPECT_EQ(error, 10038) << bad;
    error = 0;
    char byte;
    EXPECT_EQ(winsock_recv(bad, &byte, 1, 0, &error), -1) << bad;
    EXPECT_EQ(error, 10038) << bad;
  }
}

TEST(HostSocketTable, FullTableAnswers10024AndFreedSlotIsReused) {
  // 1023 entries need 1023 host descriptors.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // 1100 covers the table's 1023 sockets plus the descriptors the process already holds. A lower
  // soft limit is raised to 1200, or to the hard limit if that is smaller: a hard limit of 1024
  // gives 1024, and the test is skipped.
  if (limit.rlim_cur < 1100) {
    limit.rlim_cur = limit.rlim_max < 1200 ? limit.rlim_max : 1200;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 1100) GTEST_SKIP() << "descriptor limit too low";
  std::vector<int> opened;
  int error = 0;
  for (;;) {
    int s = winsock_socket_open(AF_INET, kWinsockDatagram, 0, &error);
    if (s < 0) break;
    opened.push_back(s);
  }
  // Shows that the loop ended because the table was full and not for another reason, such as the
  // host running out of descriptors.
  EXPECT_EQ(error, 10024);
  EXPECT_EQ(winsock_open_count(), 1023);
  // An entry from the middle is freed. It is then the one free slot, so the next open has to
  // answer the same number.
  close_socket(opened[16]);
  int again = open_socket(kWinsockDatagram);
  EXPECT_EQ(again, opened[16]);
  // Keeps the list in step with what is open even if the check above failed, so the clean-up
  // closes the right sockets.
  opened[16] = again;
  for (int s : opened) close_socket(s);
  EXPECT_EQ(winsock_open_count(), 0);
}

TEST(HostSocketOptions, TranslationTable) {
  // The guest's level and option numbers are WinSock's and cannot be handed to the host unchanged:
  // on Linux, for example, SOL_SOCKET is 1 and not 0xFFFF, and SO_REUSEADDR is 2 and not 4.
  const struct {
    int level, option, host_level, host_option;
  } kRows[] = {{0xFFFF, 4, SOL_SOCKET, SO_REUSEADDR}, {0xFFFF, 8, SOL_SOCKET, SO_KEEPALIVE},
               {0xFFFF, 0x20, SOL_SOCKET, SO_BROADCAST}, {0xFFFF, 0x1001, SOL_SOCKET, SO_SNDBUF},
               {0xFFFF, 0x1002, SOL_SOCKET, SO_RCVBUF}, {6, 1, IPPROTO_TCP, TCP_NODELAY},
               {0, 4, IPPROTO_IP, IP_TTL},               {0, 10, IPPROTO_IP, IP_MULTICAST_TTL},
               {0, 11, IPPROTO_IP, IP_MULTICAST_LOOP}};
  for (auto r : kRows) {
    int level = -1, option = -1;
    ASSERT_EQ(winsock_sockopt_to_host(r.level, r.option, &level, &option), 1) << r.level << "/" << r.option;
    EXPECT_EQ(level, r.host_level);
    EXPECT_EQ(option, r.host_option);
  }
  int level, option;
  EXPECT_EQ(winsock_sockopt_to_host(0xFFFF, 0x80, &level, &option), 0);  // linger
  // Level 1 is no level in this table, although it is a real one on some hosts, so an unknown
  // number must not slip through untranslated.
  EXPECT_EQ(winsock_sockopt_to_host(1, 4, &level, &option), 0);

  // A translated option reaches the host socket.
  int s = open_socket(kWinsockStream);
  // Sets level and option for the call below, so a failure here has to stop the test.
  ASSERT_EQ(winsock_sockopt_to_host(6, 1, &level, &option), 1);
  int error = 0;
  EXPECT_EQ(winsock_set_option(s, level, option, 1, &error), 0);
  close_socket(s);
}

TEST(HostSocketAddress, GuestSockaddrConversion) {
  // The family is little-endian (2, 0) while the port is in network order: 0x1F90 is 8080. The
  // eight trailing 9s are padding that must not affect the conversion.
  uint8_t guest[16] = {2, 0, 0x1F, 0x90, 127, 0, 0, 1, 9, 9, 9, 9, 9, 9, 9, 9};
  sockaddr_in host;
  int error = 0;
  ASSERT_EQ(winsock_sockaddr_to_host(guest, 16, &host, &error), 0);
  EXPECT_EQ(host.sin_family, AF_INET);
  EXPECT_EQ(ntohs(host.sin_port), 8080);
  EXPECT_EQ(host.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  uint8_t back[16];
  // Filled with 0xCC so that the eight zero padding bytes expected below must have been written by
  // the conversion.
  memset(back, 0xCC, sizeof back);
  winsock_sockaddr_from_host(&host, back);
  const uint8_t expected[16] = {2, 0, 0x1F, 0x90, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(back, expected, 16), 0);

  // One byte short of a whole sockaddr_in.
  EXPECT_EQ(winsock_sockaddr_to_host(guest, 15, &host, &error), -1);
  EXPECT_EQ(error, 10014);
  EXPECT_EQ(winsock_sockaddr_to_host(nullptr, 16, &host, &error), -1);
  EXPECT_EQ(error, 10014);
  // Changes the family in place, so it comes after the checks that need a valid address.
  guest[0] = 23;
  EXPECT_EQ(winsock_sockaddr_to_host(guest, 16, &host, &error), -1);
  EXPECT_EQ(error, 10047);
}

TEST(HostSocketTraffic, UdpRoundTripAndOversizedDatagram) {
  int a = 0, b = 0;
  ASSERT_NO_FATAL_FAILURE(open_bound_datagram_pair(&a, &b));
  int error = 0;
  sockaddr_in to_b = loopback(bound_port(b));
  ASSERT_EQ(winsock_sendto(a, "datagram", 8, 0, &to_b, &error), 8);

  uint32_t pending = 0;
  // Asking for the waiting byte count must not consume the datagram, since the receive below still
  // expects all 8 bytes.
  ASSERT_EQ(winsock_pending(b, &pending, &error), 0);
  EXPECT_EQ(pending, 8u);
  char buffer[32] = {};
  sockaddr_in from{};
  ASSERT_EQ(winsock_recvfrom(b, buffer, sizeof buffer, 0, &from, &error), 8);
  EXPECT_EQ(std::string(buffer, 8), "datagram");
  // The sender is recognised by its port, which is known because a was bound as well.
  EXPECT_EQ(ntohs(from.sin_port), bound_port(a));
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  // A datagram that does not fit fills the buffer and fails as too long.
  ASSERT_EQ(winsock_sendto(a, "0123456789", 10, 0, &to_b, &error), 10);
  char small[4] = {};
  // POSIX recv would return 4 here and drop the remaining six bytes without an error, so the layer
  // has to notice the cut itself.
  EXPECT_EQ(winsock_recv(b, small, sizeof small, 0, &error), -1);
  EXPECT_EQ(error, 10040);
  EXPECT_EQ(std::string(small, 4), "0123");
  close_socket(a);
  close_socket(b);
}

TEST(HostSocketTraffic, TcpStreamWithHostPeerAndHangUp) {
  // A listening host socket outside the table stands in for the peer.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any = loopback(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof any;
  // Overwrites the port 0 in any with the port the host chose, which the connect below needs.
  getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length);

  int s = open_socket(kWinsockStream);
  int error = 0;
  // The host completes the connection into the listener's backlog, so a blocking connect returns
  // before accept is called and one thread can play both sides.
  ASSERT_EQ(winsock_connect(s, &any, &error), 0) << error;
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(winsock_send(s, "hello", 5, 0, &error), 5);
  char buffer[8] = {};
  EXPECT_EQ(read(peer, buffer, sizeof buffer), 5);
  EXPECT_EQ(write(peer, "back", 4), 4);
  // The peek leaves the four bytes queued. If it took them, the next receive would wait forever,
  // as this socket is blocking.
  EXPECT_EQ(winsock_recv(s, buffer, sizeof buffer, 2 /* peek */, &error), 4);
  EXPECT_EQ(winsock_recv(s, buffer, sizeof buffer, 0, &error), 4);
  EXPECT_EQ(std::string(buffer, 4), "back");

  // The peer hangs up: an orderly end reads as 0, then sends fail with a WinSock error
  // (never SIGPIPE, which would end this test process).
  close(peer);
  EXPECT_EQ(winsock_recv(s, buffer, sizeof buffer, 0, &error), 0);
  int result = 0;
  // The first sends after the hang-up may still succeed, because the host learns of the broken
  // connection a little later; hence up to 50 tries.
  for (int i = 0; i < 50 && result >= 0; ++i) result = winsock_send(s, "x", 1, 0, &error);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(error == 10054 || error == 10053 || error == 10058) << error;
  close_socket(s);
  close(listener);
}

TEST(HostSocketTraffic, NonBlockingReceiveAndConnect) {
  int s = open_socket(kWinsockDatagram);
  int error = 0;
  sockaddr_in any = loopback(0);
  ASSERT_EQ(winsock_bind(s, &any, &error), 0);
  ASSERT_EQ(winsock_set_blocking(s, 0, &error), 0);
  EXPECT_FALSE(winsock_blocking(s));
  char byte;
  // Nothing has been sent to this socket, so a blocking receive would hang here.
  EXPECT_EQ(winsock_recv(s, &byte, 1, 0, &error), -1);
  EXPECT_EQ(error, 10035);
  ASSERT_EQ(winsock_set_blocking(s, 1, &error), 0);
  EXPECT_TRUE(winsock_blocking(s));
  close_socket(s);

  // A refused connection on loopback, non-blocking: would-block first, then the select
  // sees the failure.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 and closing again yields a port number with no listener behind it.
  sockaddr_in free_port = loopback(0);
  bind(probe, reinterpret_cast<sockaddr*>(&free_port), sizeof free_port);
  socklen_t length = sizeof free_port;
  getsockname(probe, reinterpret_cast<sockaddr*>(&free_port), &length);
  close(probe);  // nobody listens there now
  int c = open_socket(kWinsockStream);
  ASSERT_EQ(winsock_set_blocking(c, 0, &error), 0);
  int status = winsock_connect(c, &free_port, &error);
  // Loopback can refuse a connection at once, so either would-block or refused is accepted, and
  // the select runs only for would-block.
  if (status != 0) {
    EXPECT_TRUE(error == 10035 || error == 10061) << error;
  }
  if (error == 10035) {
    // WinSock reports a failed connect in the except set, whereas POSIX select shows such a socket
    // as writable. The limit of 1000000 microseconds is one second, and the wait ends as soon as
    // the refusal is seen.
    WinsockFdSet except{1, {static_cast<uint32_t>(c)}};
    EXPECT_EQ(winsock_select(nullptr, nullptr, &except, 1000000, &error), 1);
  }
  close_socket(c);
}

TEST(HostSocketSelect, ReadWriteSetsAndCounts) {
  int a = 0, b = 0;
  ASSERT_NO_FATAL_FAILURE(open_bound_datagram_pair(&a, &b));
  int error = 0;
  uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);

  // Nothing to read yet: the read set empties; both are writable.
  WinsockFdSet read_set{2, {ua, ub}};
  WinsockFdSet write_set{2, {ub, ua}};
  // The answer is the sum over the sets: 0 readable plus 2 writable.
  EXPECT_EQ(winsock_select(&read_set, &write_set, nullptr, 0, &error), 2);
  EXPECT_EQ(read_set.count, 0u);
  EXPECT_EQ(write_set.count, 2u);
  EXPECT_EQ(write_set.sockets[0], ub);  // each set keeps its own order
  EXPECT_EQ(write_set.sockets[1], ua);

  sockaddr_in to_b = loopback(bound_port(b));
  ASSERT_EQ(winsock_sendto(a, "x", 1, 0, &to_b, &error), 1);
  // Select overwrites its sets with the ready sockets, so they must be filled again before each
  // call.
  read_set = WinsockFdSet{2, {ua, ub}};
  EXPECT_EQ(winsock_select(&read_set, nullptr, nullptr, 1000000, &error), 1);
  ASSERT_EQ(read_set.count, 1u);
  EXPECT_EQ(read_set.sockets[0], ub);

  // The same socket readable and writable counts in both sets.
  read_set = WinsockFdSet{1, {ub}};
  write_set = WinsockFdSet{1, {ub}};
  // The datagram has not been received yet, so b is still readable: one socket, counted twice.
  EXPECT_EQ(winsock_select(&read_set, &write_set, nullptr, 0, &error), 2);

  // Refusals: too many entries, a closed socket.
  WinsockFdSet big{65, {}};
  // One more than the 64 entries a set can hold.
  EXPECT_EQ(winsock_select(&big, nullptr, nullptr, 0, &error), -1);
  EXPECT_EQ(error, 10022);
  WinsockFdSet stale{1, {1000}};
  EXPECT_EQ(winsock_select(&stale, nullptr, nullptr, 0, &error), -1);
  EXPECT_EQ(error, 10038);
  close_socket(a);
  close_socket(b);
}

TEST(HostSocketSelect, EmptySetsSleepForTheTimeout) {
  int error = 0;
  WinsockFdSet empty{0, {}};
  double start = now_ms();
  // The timeout is in microseconds. The bound below sits slightly under 2 ms to leave room for
  // clock granularity.
  EXPECT_EQ(winsock_select(&empty, nullptr, nullptr, 1500, &error), 0);
  EXPECT_GE(now_ms() - start, 1.9);  // 1.5 ms rounds up to 2 ms
  // No sockets and no limit would never return: refused.
  EXPECT_EQ(winsock_select(&empty, &empty, nullptr, -1, &error), -1);
  EXPECT_EQ(error, 10022);
}

TEST(HostSocketMachine, HostNameAddressesAndResolution) {
  char name[256];
  ASSERT_EQ(winsock_host_name(name, sizeof name), 1);
  EXPECT_GT(strlen(name), 0u);
  char tiny[3];
  ASSERT_EQ(winsock_host_name(tiny, sizeof tiny), 1);  // cut, not refused
  // Three bytes hold two characters and the NUL. Using substr also works for a host name of one
  // character.
  EXPECT_EQ(std::string(tiny), std::string(name).substr(0, 2));

  uint32_t addresses[8];
  int count = winsock_local_addresses(addresses, 8);
  // The count may be 0 on a machine without a network, and then nothing is checked here. The shift
  // extracts the first octet, so loopback addresses must not be listed, and neither may
  // duplicates.
  for (int i = 0; i < count; ++i) {
    EXPECT_NE(ntohl(addresses[i]) >> 24, 127u);
    EXPECT_NE(addresses[i], 0u);
    for (int j = 0; j < i; ++j) EXPECT_NE(addresses[i], addresses[j]);
  }

  WinsockHost host;
  int error = 0;
  // The match ignores case, and the answer carries the machine's own name and not the text that
  // was asked for.
  ASSERT_EQ(winsock_resolve("LOCALHOST", &host, &error), 1);
  EXPECT_EQ(host.count, 1);
  EXPECT_EQ(host.addresses[0], htonl(INADDR_LOOPBACK));
  EXPECT_STREQ(host.name, name);

  ASSERT_EQ(winsock_resolve(name, &host, &error), 1);
  EXPECT_STREQ(host.name, name);
  // The machine's own name leads to the same addresses as the list above, or to loopback when that
  // list is empty.
  if (count > 0) {
    ASSERT_EQ(host.count, count);
    EXPECT_EQ(host.addresses[0], addresses[0]);
  } else {
    EXPECT_EQ(host.count, 1);
    EXPECT_EQ(host.addresses[0], htonl(INADDR_LOOPBACK));
  }

  ASSERT_EQ(winsock_resolve("127.0.0.7", &host, &error), 1);  // numeric text needs no lookup
  EXPECT_EQ(host.addresses[0], ip(127, 0, 0, 7));

  // (No lookup of an unknown name: that would send a query off this machine.)
  std::string long_name(300, 'a');
  error = 0;
  EXPECT_EQ(winsock_resolve(long_name.c_str(), &host, &error), 0);
  EXPECT_EQ(error, 11001);
  EXPECT_EQ(host.count, 0);
}

TEST(HostSocketTraffic, BlockingReceiveOnOneThreadWhileAnotherSends) {
  int a = 0, b = 0;
  ASSERT_NO_FATAL_FAILURE(open_bound_datagram_pair(&a, &b));
  int error = 0;
  // The reader has an error variable of its own, because this thread writes error at the same
  // time.
  int received = 0, receive_error = 0;
  char buffer[16] = {};
  std::thread reader([&] { received = winsock_recv(b, buffer, sizeof buffer, 0, &receive_error); });
  // The reader waits inside the layer; this thread uses it meanwhile.
  int c = open_socket(kWinsockDatagram);
  // If the layer held a lock while the reader waits, this open and close would hang. Should the
  // reader start late, the datagram simply stays queued for it.
  close_socket(c);
  sockaddr_in to_b = loopback(bound_port(b));
  ASSERT_EQ(winsock_sendto(a, "wake", 4, 0, &to_b, &error), 4);
  // The results are written by the reader, so they may be read only after the join.
  reader.join();
  EXPECT_EQ(received, 4) << receive_error;
  EXPECT_EQ(std::string(buffer, 4), "wake");
  close_socket(a);
  close_socket(b);
}
