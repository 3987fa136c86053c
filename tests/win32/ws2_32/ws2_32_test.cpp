// WS2_32 entry points driven the way guest code reaches them: a CPU record whose ESP points
// at a return address with the argument words above it, structures and buffers in guest
// memory. Checks what the guest observes: EAX, the ESP delta, WSAGetLastError, guest memory
// written. Traffic only on 127.0.0.1.
#include "win32/ws2_32/ws2_32.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "win32/kernel32/kernel32_test_support.h"
#include "guest/guest_heap.h"
#include "win32/ws2_32/host_socket.h"

using namespace vd::native;

namespace {

using k32test::GuestCall;

constexpr uint32_t kScratch = k32test::kScratchBase;
constexpr uint32_t kScratchSize = k32test::kScratchSize;
// Gives tests an address the guest can read but not write, to tell output checks from input
// checks.
constexpr uint32_t kReadOnly = 0x00520000;  // one page, read only
constexpr uint32_t kUnmapped = 0x00530000;  // never mapped
constexpr uint32_t kHeap = 0x00600000;
constexpr uint32_t kHeapSize = 0x10000;
// The same word answers a failed call, a failed socket open and, in the address tests, refused
// text.
constexpr uint32_t kSocketError = 0xFFFFFFFFu;

// Does no checking, so the address must be mapped before the pointer is used. Guest address 0 does
// not become a null host pointer.
uint8_t* host(uint32_t guest) { return g_guest_memory_base + guest; }
// These helpers need no GuestCall object, so the aliases let tests use them like plain functions.
constexpr auto put32 = &GuestCall::put32;
constexpr auto get32 = &GuestCall::get32;
constexpr auto get16 = &GuestCall::get16;
// memcpy allows unaligned addresses. The value is stored in the host's byte order, so
// network-order fields must be swapped by the caller.
void put16(uint32_t a, uint16_t v) { memcpy(host(a), &v, 2); }

// Each helper goes through call(), which runs an entry point on g_ and leaves its EAX and ESP
// delta there. A later call replaces both, and that includes the ones hidden in last_error(),
// port_of() and close_socket().
class Ws2 : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the read-only page is shared by all its tests, and a test
  // that changes its protection has to restore it.
  static void SetUpTestSuite() {
    k32test::map_once();
    ASSERT_EQ(guest_memory_map_fixed(kReadOnly, kGuestPageSize, kGuestProtRead), 0);
    ASSERT_EQ(guest_heap_init(kHeap, kHeapSize), 0);
  }

  // Calls the entry point with the argument words; answers EAX.
  uint32_t call(HostImportFn fn, std::initializer_list<uint32_t> args) {
    g_.call(fn, args);
    return g_.eax();
  }
  // Describes the latest call, so it must be read before last_error(), which makes a call of its
  // own.
  uint32_t esp_delta() const { return g_.esp_delta(); }
  uint32_t last_error() { return call(imp_WS2_32__111, {}); }

  uint32_t alloc(uint32_t size) { return g_.alloc(size); }
  uint32_t text(const std::string& s) { return g_.str(s); }
  // A guest sockaddr_in for 127.0.0.1 and the port (host order).
  uint32_t sockaddr_loopback(uint16_t port) {
    uint32_t a = alloc(16);
    put16(a, 2);
    put16(a + 2, htons(port));
    put32(a + 4, htonl(INADDR_LOOPBACK));
    return a;
  }
  uint32_t open_socket(uint32_t type) {
    // Family 2 is AF_INET and protocol 0 takes the default for the type. The error is fetched only
    // when the check fails.
    uint32_t s = call(imp_WS2_32__23, {2, type, 0});
    EXPECT_NE(s, kSocketError) << last_error();
    return s;
  }
  void close_socket(uint32_t s) { EXPECT_EQ(call(imp_WS2_32__3, {s}), 0u); }
  uint16_t port_of(uint32_t s) {
    uint32_t name = alloc(16), len = alloc(4);
    // The length is read as well as written: it must hold the room available, 16 bytes, before the
    // call.
    put32(len, 16);
    EXPECT_EQ(call(imp_WS2_32__6, {s, name, len}), 0u);
    return ntohs(get16(name + 2));
  }
  // Answers the port the host chose for port 0, in host order. Callers narrow it to 16 bits before
  // building an address from it.
  uint32_t bind_loopback(uint32_t s) {
    uint32_t name = sockaddr_loopback(0);
    EXPECT_EQ(call(imp_WS2_32__2, {s, name, 16}), 0u);
    return port_of(s);
  }
  uint32_t fd_set_of(std::initializer_list<uint32_t> sockets) {
    // Room for the whole structure is taken even for a short list, because select may treat the
    // full set as guest memory it can access.
    uint32_t a = alloc(sizeof(WinsockFdSet));
    put32(a, static_cast<uint32_t>(sockets.size()));
    uint32_t i = 0;
    // The count word comes first, so socket i lies at offset 4 + 4 * i: the first at 4, the second
    // at 8.
    for (uint32_t s : sockets) put32(a + 4 + 4 * i++, s);
    return a;
  }

  GuestCall g_;  // a fresh scratch area for every test
};

// words is the number of 32-bit arguments the entry point removes from the stack.
struct TableRow {
  uint32_t ordinal;
  HostImportFn fn;
  int words;
};

// The rows must stay in the same order as the real table, because the test below compares the two
// by position.
const TableRow kTable[] = {
    {2, imp_WS2_32__2, 3},     {3, imp_WS2_32__3, 1},     {4, imp_WS2_32__4, 3},     {6, imp_WS2_32__6, 3},
    {8, imp_WS2_32__8, 1},     {9, imp_WS2_32__9, 1},     {10, imp_WS2_32__10, 3},   {11, imp_WS2_32__11, 1},
    {12, imp_WS2_32__12, 1},   {14, imp_WS2_32__14, 1},   {15, imp_WS2_32__15, 1},   {16, imp_WS2_32__16, 4},
    {17, imp_WS2_32__17, 6},   {18, imp_WS2_32__18, 5},   {19, imp_WS2_32__19, 4},   {20, imp_WS2_32__20, 6},
    {21, imp_WS2_32__21, 5},   {22, imp_WS2_32__22, 2},   {23, imp_WS2_32__23, 3},   {52, imp_WS2_32__52, 1},
    {57, imp_WS2_32__57, 2},   {111, imp_WS2_32__111, 0}, {115, imp_WS2_32__115, 2}, {116, imp_WS2_32__116, 0},
    {151, imp_WS2_32__151, 2},
};

}  // namespace

TEST_F(Ws2, ImportTableByOrdinalAndStackPops) {
  size_t count = 0;
  const HostImport* table = ws2_32_import_table(&count);
  ASSERT_EQ(count, 25u);
  // Both lengths are asserted before the loop, since the same index is used for both tables.
  ASSERT_EQ(sizeof kTable / sizeof kTable[0], 25u);
  for (size_t i = 0; i < count; ++i) {
    const TableRow& row = kTable[i];
    EXPECT_EQ(table[i].ordinal, row.ordinal);
    EXPECT_EQ(std::string(table[i].name), "#" + std::to_string(row.ordinal));
    EXPECT_EQ(table[i].fn, row.fn) << row.ordinal;
    // Zero arguments: every entry answers (mostly a refusal) and pops its own words.
    call(row.fn, {0, 0, 0, 0, 0, 0});
    // The callee removes its return address and its own arguments: 4 bytes for #111, which has
    // none, and 4 + 6 * 4 = 28 for #20. A wrong count would leave the guest's stack shifted after
    // the call.
    EXPECT_EQ(esp_delta(), 4u + 4u * static_cast<uint32_t>(row.words)) << "#" << row.ordinal;
  }
}

TEST_F(Ws2, StartupFillsWsaDataAndCleanupCounts) {
  uint32_t data = alloc(kWsaDataSize);
  // Filled with 0xEE so that the zero fields checked below must have been written by the call.
  memset(host(data), 0xEE, kWsaDataSize);
  Ws2Counters before = ws2_counters();
  EXPECT_EQ(call(imp_WS2_32__115, {0x0101, data}), 0u);
  // The first word repeats the version the guest asked for, and the second gives the highest one
  // supported, 2.2.
  EXPECT_EQ(get16(data), 0x0101);
  EXPECT_EQ(get16(data + 2), 0x0202);
  EXPECT_STREQ(reinterpret_cast<const char*>(host(data + 4)), "WinSock 2.0 over host sockets");
  // The description takes 257 bytes from offset 4, which puts the status text at 261; its 129
  // bytes in turn end at 390.
  EXPECT_STREQ(reinterpret_cast<const char*>(host(data + 261)), "Running");
  EXPECT_EQ(get16(data + 390), 0);  // maximum sockets
  EXPECT_EQ(get32(data + 396), 0u);  // vendor information
  // A null data pointer is accepted, while an address that cannot be written is refused.
  EXPECT_EQ(call(imp_WS2_32__115, {0x0202, 0}), 0u);
  // Startup answers the error number itself in EAX and not the general failure word.
  EXPECT_EQ(call(imp_WS2_32__115, {0x0202, kReadOnly}), 10014u);
  EXPECT_EQ(call(imp_WS2_32__116, {}), 0u);
  Ws2Counters after = ws2_counters();
  // The counter includes the refused call: two successes and one refusal make 3.
  EXPECT_EQ(after.startups - before.startups, 3u);
  EXPECT_EQ(after.cleanups - before.cleanups, 1u);
}

TEST_F(Ws2, SocketRefusalsSetTheThreadsError) {
  EXPECT_EQ(call(imp_WS2_32__23, {23, 1, 0}), kSocketError);
  EXPECT_EQ(last_error(), 10047u);
  EXPECT_EQ(call(imp_WS2_32__3, {77}), kSocketError);
  EXPECT_EQ(last_error(), 10038u);
  uint32_t name = sockaddr_loopback(0);
  // The address is valid here, so the closed socket number is the one thing to refuse.
  EXPECT_EQ(call(imp_WS2_32__2, {1023, name, 16}), kSocketError);
  EXPECT_EQ(last_error(), 10038u);

  // From here on the socket is open, so the refusals come from the address or the connection
  // state.
  uint32_t s = open_socket(2);
  EXPECT_EQ(call(imp_WS2_32__2, {s, name, 15}), kSocketError);
  EXPECT_EQ(last_error(), 10014u);
  EXPECT_EQ(call(imp_WS2_32__2, {s, 0, 16}), kSocketError);
  EXPECT_EQ(last_error(), 10014u);
  EXPECT_EQ(call(imp_WS2_32__2, {s, kUnmapped, 16}), kSocketError);
  EXPECT_EQ(last_error(), 10014u);
  EXPECT_EQ(call(imp_WS2_32__22, {s, 1}), kSocketError);  // shutdown of an unconnected socket
  EXPECT_EQ(last_error(), 10057u);
  // Spoils the family of the shared address, so it follows the calls that need it intact.
  put16(name, 23);
  EXPECT_EQ(call(imp_WS2_32__4, {s, name, 16}), kSocketError);
  EXPECT_EQ(last_error(), 10047u);
  close_socket(s);
}

TEST_F(Ws2, SetsockoptTranslatesOrRefuses) {
  uint32_t s = open_socket(1);
  uint32_t one = alloc(4);
  put32(one, 1);
  // Taken right before the refusal, so the difference below belongs to that one call.
  Ws2Counters before = ws2_counters();
  EXPECT_EQ(call(imp_WS2_32__21, {s, 0xFFFF, 0x0080, one, 4}), kSocketError);  // linger
  EXPECT_EQ(last_error(), 10042u);
  EXPECT_EQ(ws2_counters().refused - before.refused, 1u);

  EXPECT_EQ(call(imp_WS2_32__21, {s, 0xFFFF, 4, one, 4}), 0u);  // reuse address
  // A one-byte value is enough: the guest's 1 is little-endian, so its first byte already holds
  // it.
  EXPECT_EQ(call(imp_WS2_32__21, {s, 6, 1, one, 1}), 0u);       // no delay, one byte
  // Just outside the accepted range on both sides, plus 0xFFFFFFFF, which is -1 as a signed
  // length.
  for (uint32_t bad_length : {0u, 5u, 0xFFFFFFFFu}) {
    EXPECT_EQ(call(imp_WS2_32__21, {s, 6, 1, one, bad_length}), kSocketError) << bad_length;
    EXPECT_EQ(last_error(), 10014u);
  }
  EXPECT_EQ(call(imp_WS2_32__21, {s, 6, 1, kUnmapped, 4}), kSocketError);
  EXPECT_EQ(last_error(), 10014u);
  close_socket(s);
}

TEST_F(Ws2, IoctlsocketNonBlockingReceiveGives10035) {
  uint32_t s = open_socket(2);
  bind_loopback(s);
  uint32_t arg = alloc(4);
  put32(arg, 1);
  EXPECT_EQ(call(imp_WS2_32__10, {s, 0x8004667E, arg}), 0u);  // FIONBIO on
  // Looks past the entry point into the host layer to show that the mode really changed. Otherwise
  // the receive below would hang.
  EXPECT_FALSE(winsock_blocking(s));
  uint32_t buf = alloc(64);
  EXPECT_EQ(call(imp_WS2_32__16, {s, buf, 64, 0}), kSocketError);
  EXPECT_EQ(esp_delta(), 20u);
  EXPECT_EQ(last_error(), 10035u);

  // A non-zero filler, so the 0 expected below has to be stored by the call.
  put32(arg, 0xAAAA);
  EXPECT_EQ(call(imp_WS2_32__10, {s, 0x4004667F, arg}), 0u);  // FIONREAD
  EXPECT_EQ(get32(arg), 0u);

  Ws2Counters before = ws2_counters();
  // A command the entry point does not know is refused with 10022 and also counted, unlike the bad
  // pointers below, which give 10014.
  EXPECT_EQ(call(imp_WS2_32__10, {s, 0x8004667D, arg}), kSocketError);
  EXPECT_EQ(last_error(), 10022u);
  EXPECT_EQ(ws2_counters().refused - before.refused, 1u);
  EXPECT_EQ(call(imp_WS2_32__10, {s, 0x8004667E, kUnmapped}), kSocketError);
  EXPECT_EQ(last_error(), 10014u);
  EXPECT_EQ(call(imp_WS2_32__10, {s, 0x4004667F, kReadOnly}), kSocketError);  // cannot store the count
  EXPECT_EQ(last_error(), 10014u);
  close_socket(s);
}

TEST_F(Ws2, InetAddrAndNtoaTable) {
  const struct {
    const char* text;
    uint32_t address;  // as the guest sees EAX (network order in memory)
  } kCases[] = {
      {"127.0.0.1", 0x0100007F}, {"127.1", 0x0100007F},       {"0x7f.1", 0x0100007F},
      {"010.0.0.1", 0x01000008}, {"192.168.1.20", 0x1401A8C0}, {"1.2.3.4 trailing", 0x04030201},
      {"255.255.255.255", 0xFFFFFFFF}, {"1.2.3.256", 0xFFFFFFFF}, {"08.1.1.1", 0xFFFFFFFF},
      {"1.2.3.4.5", 0xFFFFFFFF}, {"0x", 0xFFFFFFFF},          {"", 0xFFFFFFFF},
  };
  for (auto c : kCases) {
    EXPECT_EQ(call(imp_WS2_32__11, {text(c.text)}), c.address) << c.text;
    EXPECT_EQ(esp_delta(), 8u);
  }
  EXPECT_EQ(call(imp_WS2_32__11, {0}), 0xFFFFFFFFu);
  EXPECT_EQ(call(imp_WS2_32__11, {kUnmapped}), 0xFFFFFFFFu);
  // Text running into an unmapped page before its end is unreadable: refused.
  uint32_t edge = kReadOnly + kGuestPageSize - 3;
  // The page is opened for writing only while the text is stored. It must be read-only again
  // afterwards, because other tests expect stores to it to fail.
  ASSERT_EQ(guest_memory_protect(kReadOnly, kGuestPageSize, kGuestProtRead | kGuestProtWrite), 0);
  memcpy(host(edge), "1.2", 3);
  ASSERT_EQ(guest_memory_protect(kReadOnly, kGuestPageSize, kGuestProtRead), 0);
  EXPECT_EQ(call(imp_WS2_32__11, {edge}), 0xFFFFFFFFu);

  const struct {
    uint32_t in;
    const char* text;
  } kNtoa[] = {{0x0100007F, "127.0.0.1"}, {0xFFFFFFFF, "255.255.255.255"}, {0, "0.0.0.0"}, {0x1401A8C0, "192.168.1.20"}};
  uint32_t first = 0;
  for (auto c : kNtoa) {
    uint32_t answer = call(imp_WS2_32__12, {c.in});
    ASSERT_NE(answer, 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(host(answer)), c.text);
    if (!first) first = answer;
    // Each call overwrites the text of the one before, so a guest must copy an answer it wants to
    // keep.
    EXPECT_EQ(answer, first);  // one shared answer block
  }
}

TEST_F(Ws2, ByteOrder) {
  // Host-to-network and network-to-host are the same swap on a little-endian guest, so #8 and #14
  // give equal answers.
  EXPECT_EQ(call(imp_WS2_32__8, {0x11223344}), 0x44332211u);
  EXPECT_EQ(call(imp_WS2_32__14, {0x11223344}), 0x44332211u);
  // The 16-bit forms use the low half of the argument word: 0xAABB1234 is cut to 0x1234 and
  // becomes 0x3412, with the upper half of EAX zero.
  EXPECT_EQ(call(imp_WS2_32__9, {0xAABB1234}), 0x3412u);
  EXPECT_EQ(call(imp_WS2_32__15, {0x0000FF01}), 0x01FFu);
}

TEST_F(Ws2, UdpLoopbackRoundTrip) {
  uint32_t a = open_socket(2);
  uint32_t b = open_socket(2);
  bind_loopback(a);
  uint16_t port_b = static_cast<uint16_t>(bind_loopback(b));
  Ws2Counters before = ws2_counters();

  uint32_t payload = text("over the loopback");
  uint32_t to = sockaddr_loopback(port_b);
  EXPECT_EQ(call(imp_WS2_32__20, {a, payload, 17, 0, to, 16}), 17u);
  EXPECT_EQ(esp_delta(), 28u);

  uint32_t read_set = fd_set_of({a, b});
  uint32_t timeout = alloc(8);
  // Seconds come first and microseconds second, so this waits at most one second. The select
  // returns sooner, once the datagram is there.
  put32(timeout, 1);
  put32(timeout + 4, 0);
  EXPECT_EQ(call(imp_WS2_32__18, {0, read_set, 0, 0, timeout}), 1u);
  // The set is rewritten in guest memory: the count drops from 2 to 1 and b moves to the first
  // place, which is what #151 then searches.
  EXPECT_EQ(get32(read_set), 1u);
  EXPECT_EQ(get32(read_set + 4), b);
  EXPECT_EQ(call(imp_WS2_32__151, {b, read_set}), 1u);
  EXPECT_EQ(call(imp_WS2_32__151, {a, read_set}), 0u);

  uint32_t buf = alloc(64), from = alloc(16), fromlen = alloc(4);
  // On entry this is the room for the sender's address, and on return the size stored.
  put32(fromlen, 16);
  EXPECT_EQ(call(imp_WS2_32__17, {b, buf, 64, 0, from, fromlen}), 17u);
  EXPECT_EQ(esp_delta(), 28u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(host(buf)), 17), "over the loopback");
  EXPECT_EQ(get16(from), 2);
  // a was bound before sending, so its port is known and can be compared.
  EXPECT_EQ(ntohs(get16(from + 2)), port_of(a));
  EXPECT_EQ(get32(from + 4), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(get32(fromlen), 16u);

  Ws2Counters after = ws2_counters();
  // The counters count calls and not bytes: 17 bytes in one datagram add 1.
  EXPECT_EQ(after.sent - before.sent, 1u);
  EXPECT_EQ(after.received - before.received, 1u);

  // A fromlen below 16 is refused before anything is read.
  put32(fromlen, 8);
  // b has nothing left to read and is still blocking, so this returns at once only because the
  // length is checked before the receive.
  EXPECT_EQ(call(imp_WS2_32__17, {b, buf, 64, 0, from, fromlen}), kSocketError);
  EXPECT_EQ(last_error(), 10014u);
  close_socket(a);
  close_socket(b);
}

TEST_F(Ws2, TcpConnectSendRecvWithHostListener) {
  // WS2_32's table has no listen or accept: the peer is a host socket.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof address;
  // Fetches the port the host chose for port 0.
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  uint32_t s = open_socket(1);
  // The address helper takes the port in host order, hence the ntohs. The connect finishes in the
  // listener's backlog, before accept is called.
  EXPECT_EQ(call(imp_WS2_32__4, {s, sockaddr_loopback(ntohs(address.sin_port)), 16}), 0u);
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  uint32_t out = text("ping");
  EXPECT_EQ(call(imp_WS2_32__19, {s, out, 4, 0}), 4u);
  EXPECT_EQ(esp_delta(), 20u);
  char buffer[8] = {};
  ASSERT_EQ(read(peer, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  ASSERT_EQ(write(peer, "pong!", 5), 5);
  uint32_t in = alloc(16);
  // A stream receive answers with what has arrived, here 5 bytes, and does not wait to fill the
  // 16.
  EXPECT_EQ(call(imp_WS2_32__16, {s, in, 16, 0}), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(host(in)), 5), "pong!");

  // Zero-length send is answered 0 and not counted.
  Ws2Counters before = ws2_counters();
  // The buffer is null, yet this is no error: with length 0 there is nothing to read from it.
  EXPECT_EQ(call(imp_WS2_32__19, {s, 0, 0, 0}), 0u);
  EXPECT_EQ(ws2_counters().sent, before.sent);

  // Buffers the guest cannot hand over: unmapped, read-only for a receive, negative length.
  EXPECT_EQ(call(imp_WS2_32__19, {s, kUnmapped, 4, 0}), kSocketError);
  EXPECT_EQ(last_error(), 10014u);
  // Sending from this page would be possible, but a receive has to write to it.
  EXPECT_EQ(call(imp_WS2_32__16, {s, kReadOnly, 4, 0}), kSocketError);
  EXPECT_EQ(last_error(), 10014u);
  // 0x80000000 is negative when taken as a signed length, so a good buffer does not help.
  EXPECT_EQ(call(imp_WS2_32__19, {s, out, 0x80000000u, 0}), kSocketError);
  EXPECT_EQ(last_error(), 10014u);
  // The buffer starts 8 bytes before the end of the scratch area but claims 16, so checking its
  // first address alone would not be enough.
  EXPECT_EQ(call(imp_WS2_32__16, {s, kScratch + kScratchSize - 8, 16, 0}), kSocketError);  // runs off the end
  EXPECT_EQ(last_error(), 10014u);

  // The peer hangs up: recv answers 0, sends end in a WinSock error, never SIGPIPE.
  close(peer);
  EXPECT_EQ(call(imp_WS2_32__16, {s, in, 16, 0}), 0u);
  uint32_t answer = 0;
  // The first sends may still be accepted before the host sees the broken connection, so the loop
  // goes on until one fails, for at most 50 tries.
  for (int i = 0; i < 50 && answer != kSocketError; ++i) answer = call(imp_WS2_32__19, {s, out, 4, 0});
  EXPECT_EQ(answer, kSocketError);
  uint32_t error = last_error();
  EXPECT_TRUE(error == 10054 || error == 10053 || error == 10058) << error;

  close_socket(s);
  close(listener);
}

TEST_F(Ws2, SelectReadAndWriteSets) {
  uint32_t a = open_socket(2);
  uint32_t b = open_socket(2);
  bind_loopback(a);
  uint16_t port_b = static_cast<uint16_t>(bind_loopback(b));
  // Both words are left as allocated, so the test counts on fresh scratch memory reading as zero.
  uint32_t zero = alloc(8);  // a zero timeout polls

  uint32_t read_set = fd_set_of({a, b});
  uint32_t write_set = fd_set_of({b, a});
  // No datagram is waiting, so the answer is 0 readable plus 2 writable.
  EXPECT_EQ(call(imp_WS2_32__18, {0, read_set, write_set, 0, zero}), 2u);
  EXPECT_EQ(get32(read_set), 0u);
  EXPECT_EQ(get32(write_set), 2u);
  EXPECT_EQ(get32(write_set + 4), b);
  EXPECT_EQ(get32(write_set + 8), a);

  EXPECT_EQ(call(imp_WS2_32__20, {a, text("x"), 1, 0, sockaddr_loopback(port_b), 16}), 1u);
  // The earlier call emptied the read set and rewrote the write set, so new ones are built.
  read_set = fd_set_of({b});
  write_set = fd_set_of({b});
  uint32_t except_set = fd_set_of({b});
  uint32_t timeout = alloc(8);
  // Sets the microseconds only, for a limit of half a second.
  put32(timeout + 4, 500000);
  // b counts once as readable and once as writable; the except set comes back empty and adds
  // nothing.
  EXPECT_EQ(call(imp_WS2_32__18, {0, read_set, write_set, except_set, timeout}), 2u);
  EXPECT_EQ(call(imp_WS2_32__151, {b, read_set}), 1u);
  EXPECT_EQ(call(imp_WS2_32__151, {b, write_set}), 1u);
  EXPECT_EQ(get32(except_set), 0u);

  // Refusals: a set that is not writable guest memory, an unreadable timeout, a stale socket.
  EXPECT_EQ(call(imp_WS2_32__18, {0, kReadOnly, 0, 0, zero}), kSocketError);
  EXPECT_EQ(last_error(), 10014u);
  EXPECT_EQ(call(imp_WS2_32__18, {0, fd_set_of({a}), 0, 0, kUnmapped}), kSocketError);
  EXPECT_EQ(last_error(), 10014u);
  // The set itself is good memory here, and 999 is simply not an open socket.
  EXPECT_EQ(call(imp_WS2_32__18, {0, fd_set_of({999}), 0, 0, zero}), kSocketError);
  EXPECT_EQ(last_error(), 10038u);
  close_socket(a);
  close_socket(b);
}

TEST_F(Ws2, FdIsSetLooksAtTheFirst64Only) {
  // The extra 64 bytes make room for a 65th entry behind the structure.
  uint32_t set = alloc(sizeof(WinsockFdSet) + 64);
  // Claims more entries than a set can hold, so a search that trusted the count would run past the
  // end.
  put32(set, 100);
  for (uint32_t i = 0; i < 64; ++i) put32(set + 4 + 4 * i, 10 + i);
  put32(set + 4 + 4 * 64, 500);  // beyond the set's 64 entries
  // 73 is 10 + 63, the last of the 64 entries that are searched.
  EXPECT_EQ(call(imp_WS2_32__151, {73, set}), 1u);
  EXPECT_EQ(call(imp_WS2_32__151, {500, set}), 0u);
  put32(set, 3);
  // With a count of 3 the entries are 10, 11 and 12. The 13 is still in memory behind them but no
  // longer belongs to the set.
  EXPECT_EQ(call(imp_WS2_32__151, {12, set}), 1u);
  EXPECT_EQ(call(imp_WS2_32__151, {13, set}), 0u);
  EXPECT_EQ(call(imp_WS2_32__151, {10, kUnmapped}), 0u);
}

TEST_F(Ws2, HostNameAndLocalhostLookup) {
  char own[256];
  ASSERT_EQ(gethostname(own, sizeof own), 0);
  size_t length = strlen(own);
  uint32_t name = alloc(256);
  EXPECT_EQ(call(imp_WS2_32__57, {name, 256}), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(host(name)), own);
  // A buffer of exactly the name's length is refused, whereas winsock_host_name in the layer below
  // cuts the name to fit.
  EXPECT_EQ(call(imp_WS2_32__57, {name, static_cast<uint32_t>(length)}), kSocketError);  // no room for the NUL
  EXPECT_EQ(last_error(), 10014u);
  EXPECT_EQ(call(imp_WS2_32__57, {kReadOnly, 256}), kSocketError);
  EXPECT_EQ(last_error(), 10014u);

  uint32_t answer = call(imp_WS2_32__52, {text("localhost")});
  ASSERT_NE(answer, 0u);
  // The answer starts with a 16-byte hostent: name pointer at 0, alias list at 4, family and
  // address length as 16-bit words at 8 and 10, address list at 12. The name text follows directly
  // at 16.
  EXPECT_EQ(get32(answer), answer + 16);
  EXPECT_STREQ(reinterpret_cast<const char*>(host(answer + 16)), own);
  EXPECT_EQ(get32(get32(answer + 4)), 0u);  // no aliases
  EXPECT_EQ(get16(answer + 8), 2);
  EXPECT_EQ(get16(answer + 10), 4);
  uint32_t list = get32(answer + 12);
  // Two steps: the list holds guest pointers, and the first one leads to the address bytes. A zero
  // pointer ends the list.
  EXPECT_EQ(get32(get32(list)), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(get32(list + 4), 0u);

  // This lookup fails with a null answer and not with the general failure word.
  EXPECT_EQ(call(imp_WS2_32__52, {0}), 0u);
  EXPECT_EQ(last_error(), 10014u);
  EXPECT_EQ(call(imp_WS2_32__52, {kUnmapped}), 0u);
  EXPECT_EQ(last_error(), 10014u);
  // (No lookup of an unknown name: that would send a query off this machine.)
}

TEST(Ws2Publish, TableIsFoundByOrdinal) {
  // The registry is shared by the whole process, so it is emptied first to make sure the rows
  // found come from the registration below.
  vd::native::host_imports_clear_for_tests();
  host_imports_register_ws2_32();
  const char* dll = nullptr;
  // With a null name the lookup goes by ordinal. The DLL name matches whatever its case, and dll
  // receives the registered spelling and not the one asked for.
  const HostImport* socket_row = host_import_find("ws2_32.DLL", nullptr, 23, &dll);
  ASSERT_NE(socket_row, nullptr);
  EXPECT_EQ(socket_row->fn, imp_WS2_32__23);
  EXPECT_STREQ(dll, "WS2_32.dll");
  // The last argument may be null when the caller does not need the DLL's name.
  const HostImport* fd_isset = host_import_find("WS2_32.dll", nullptr, 151, nullptr);
  ASSERT_NE(fd_isset, nullptr);
  EXPECT_EQ(fd_isset->fn, imp_WS2_32__151);
  EXPECT_EQ(host_import_find("WS2_32.dll", nullptr, 1, nullptr), nullptr);  // accept: not provided
  // Leaves no registrations behind for tests that run later in the same process.
  vd::native::host_imports_clear_for_tests();
}
