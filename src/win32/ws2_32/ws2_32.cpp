// WS2_32 entry points: guest arguments checked and copied, the host socket layer called, the
// answer given the WinSock way.
#include "win32/ws2_32/ws2_32.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/guest_heap.h"
#include "win32/ws2_32/host_socket.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

// The guest thread layer's bracket around a host call that may block.
void guest_blocking_begin();
void guest_blocking_end();

using namespace vd::native;

namespace {

// The bit pattern of -1, which the guest sees in EAX as SOCKET_ERROR or, from socket(), as
// INVALID_SOCKET.
constexpr uint32_t kSocketError = 0xFFFFFFFFu;
constexpr uint32_t kFionread = 0x4004667F;
constexpr uint32_t kFionbio = 0x8004667E;
// The sets are copied to and from the guest as raw bytes of this size, so WinsockFdSet has to keep
// the guest's fd_set layout exactly.
constexpr uint32_t kFdSetBytes = sizeof(WinsockFdSet);
constexpr uint32_t kSockaddrBytes = 16;
// inet_addr reads at most this many characters, gethostbyname this many.
constexpr size_t kInetAddrTextMax = 63;
// Both text limits leave out the terminator, so the buffers that receive the copies are declared
// one byte larger.
constexpr size_t kHostNameTextMax = 255;

// Offsets in the shared answer block (hostent, its name, aliases, address list, addresses
// and the inet_ntoa text).
constexpr uint32_t kAnswerName = 16;
constexpr uint32_t kAnswerAliases = 272;
constexpr uint32_t kAnswerAddressList = 276;
constexpr uint32_t kAnswerAddresses = 312;
constexpr uint32_t kAnswerNtoa = 344;

// g_refused counts just the ioctlsocket commands and setsockopt options that have no translation;
// ordinary failures such as a bad handle or pointer leave it alone.
std::atomic<uint64_t> g_startups{0}, g_cleanups{0}, g_sent{0}, g_received{0}, g_refused{0};
// Guest address of the shared answer block, 0 until the first successful allocation.
std::atomic<uint32_t> g_answer{0};
std::atomic<bool> g_startup_logged{false};

// Tests the whole range, not just its first byte. Callers skip this test for a length of zero, so
// a null buffer with length 0 is accepted by send and recv.
bool span_readable(uint32_t address, uint64_t length) {
  return guest_memory_span(address, length) && guest_memory_is_readable(address, length);
}

bool span_writable(uint32_t address, uint64_t length) {
  return guest_memory_span(address, length) && guest_memory_is_writable(address, length);
}

// `words` is the number of 32-bit arguments the entry point pops, and it has to match the guest's
// prototype on every path: bind passes 3, sendto 6. A wrong number would leave the guest's stack
// pointer off after the return. Entry points that signal failure with a null pointer set the error
// and call win_ret themselves.
void answer_fail(X86pCpu* cpu, int error, int words) {
  winsock_set_last_error(error);
  win_ret(cpu, kSocketError, words);
}

// Answers the layer's 0 / -1 with its error.
void answer_status(X86pCpu* cpu, int status, int error, int words) {
  // Only a negative status is a failure. Zero, a byte count or a new socket number goes to the
  // guest unchanged, and `error` is then ignored.
  if (status < 0) {
    answer_fail(cpu, error, words);
    return;
  }
  win_ret(cpu, static_cast<uint32_t>(status), words);
}

// Runs the host call with the guest lock given up when the socket blocks.
template <class Call>
int maybe_blocking(uint32_t s, Call call) {
  // A non-blocking socket cannot wait, so its call keeps the guest lock. Otherwise other guest
  // threads may run between begin and end, and whatever was checked in guest memory before the
  // call may have changed once it returns.
  if (!winsock_blocking(s)) return call();
  guest_blocking_begin();
  int result = call();
  guest_blocking_end();
  return result;
}

// A guest string copied with page-tested reads, cut after `max` characters. False when a
// byte before the end could not be read (or the pointer is 0).
bool copy_guest_text(uint32_t address, char* out, size_t max) {
  // `out` needs room for max + 1 bytes. Reading one byte at a time lets a short string that ends
  // just before an unreadable page succeed, where a single read of `max` bytes would fail.
  if (address == 0) return false;
  for (size_t i = 0; i < max; ++i) {
    char c;
    if (!guest_memory_try_read(address + static_cast<uint32_t>(i), &c, 1)) return false;
    out[i] = c;
    if (c == '\0') return true;
  }
  // Text with no terminator in its first `max` bytes is cut and still counts as success, so
  // callers cannot tell a cut string from a complete one.
  out[max] = '\0';
  return true;
}

// The guest's sockaddr_in at `name` (namelen bytes) as a host record.
int guest_sockaddr(uint32_t name, int32_t namelen, sockaddr_in* out, int* error) {
  // The 16 bytes are copied first, so the conversion works on a private record the guest can no
  // longer change. A null name or a namelen below 16 is not refused here: the converter gets a
  // null record with the original length and chooses the error.
  uint8_t bytes[kSockaddrBytes];
  const uint8_t* guest = nullptr;
  if (name != 0 && namelen >= 16) {
    if (!guest_memory_try_read(name, bytes, sizeof bytes)) {
      *error = kWsaEfault;
      return -1;
    }
    guest = bytes;
  }
  return winsock_sockaddr_to_host(guest, namelen, out, error);
}

// *lenp readable and at least 16, the address a writable 16-byte span.
bool sockaddr_out_ok(uint32_t address, uint32_t lenp) {
  // The length is compared as signed, so 0xFFFFFFFF counts as -1 and is refused. The length word
  // must be writable as well as readable because store_sockaddr writes the final size back into
  // it.
  uint32_t length = 0;
  if (!guest_memory_span(lenp, 4) || !guest_memory_try_read(lenp, &length, 4)) return false;
  if (static_cast<int32_t>(length) < 16) return false;
  return span_writable(lenp, 4) && span_writable(address, kSockaddrBytes);
}

// Callers run sockaddr_out_ok on the same two addresses first. The length word goes in as the
// buffer's capacity and comes out as the bytes used: a guest that passed 64 reads back 16.
void store_sockaddr(uint32_t address, uint32_t lenp, const sockaddr_in* host, const char* what) {
  uint8_t bytes[kSockaddrBytes];
  winsock_sockaddr_from_host(host, bytes);
  win_copy_out(address, bytes, sizeof bytes, what);
  win_store32(lenp, kSockaddrBytes, what);
}

// The shared answer block of gethostbyname and inet_ntoa, allocated on first use; 0 when
// guest memory cannot give it.
uint32_t answer_block() {
  // One block serves the whole process and is not freed here, so a pointer handed to the guest
  // stays valid, but the next call of the same function overwrites what it points to. A failed
  // allocation is not remembered, so the next call tries again.
  uint32_t block = g_answer.load();
  if (block) return block;
  block = guest_malloc(kWinsockAnswerSize);
  if (block) g_answer.store(block);
  return block;
}

// bind and connect: the socket (argument 1) and the address it names (arguments 2 and 3),
// or false with the failure answered.
bool socket_and_address(X86pCpu* cpu, uint32_t* s, sockaddr_in* address, int* error) {
  *s = win_arg(cpu, 1);
  // The handle is tested before the address, so a call with both wrong answers kWsaEnotsock. After
  // a false return the guest has its answer already, and the caller must return without calling
  // win_ret again.
  if (!winsock_is_socket(*s)) {
    answer_fail(cpu, kWsaEnotsock, 3);
    return false;
  }
  if (guest_sockaddr(win_arg(cpu, 2), static_cast<int32_t>(win_arg(cpu, 3)), address, error) != 0) {
    answer_fail(cpu, *error, 3);
    return false;
  }
  return true;
}

}  // namespace

// Each counter is loaded separately, so the five values need not belong to the same instant while
// guest threads are running.
Ws2Counters vd::native::ws2_counters() {
  return Ws2Counters{g_startups.load(), g_cleanups.load(), g_sent.load(), g_received.load(), g_refused.load()};
}

// --- Start-up and errors ---

void imp_WS2_32__115(X86pCpu* cpu) {  // WSAStartup(version, data)
  // The requested version sits in the low word with the major number in its low byte: 0x0101 is
  // logged as 1.1 and 0x0002 as 2.0.
  uint32_t version = win_arg(cpu, 1) & 0xFFFF;
  uint32_t data = win_arg(cpu, 2);
  ++g_startups;
  // WSAStartup gives its error code as the return value itself, so neither failure path goes
  // through answer_fail or sets the thread's WinSock error.
  uint32_t answer = winsock_host_ready() ? 0 : kWsaSysnotready;
  // exchange returns the previous value, so only the first call of the run writes this line, even
  // if two threads start up together.
  if (!g_startup_logged.exchange(true))
    tarsel_log_info("net", "WSAStartup(%u.%u) -> %u", version & 0xFF, version >> 8, answer);
  if (answer == 0 && data != 0) {
    if (!span_writable(data, kWsaDataSize)) {
      win_ret(cpu, kWsaEfault, 2);
      return;
    }
    // Clearing the full structure first leaves the fields not written below as zero.
    win_clear(data, kWsaDataSize, "WSAStartup(data)");
    win_store16(data, static_cast<uint16_t>(version), "WSAStartup(data.wVersion)");
    // The version echoed above is whatever the guest asked for; this field reports 2.2 as the
    // highest supported, whatever the request.
    win_store16(data + 2, 0x0202, "WSAStartup(data.wHighVersion)");
    static const char kDescription[] = "WinSock 2.0 over host sockets";
    static const char kStatus[] = "Running";
    // The description starts at 4 and the status at 261, which leaves 257 bytes for the first
    // text. sizeof includes the terminator in both copies.
    win_copy_out(data + 4, kDescription, sizeof kDescription, "WSAStartup(data.szDescription)");
    win_copy_out(data + 261, kStatus, sizeof kStatus, "WSAStartup(data.szSystemStatus)");
  }
  win_ret(cpu, answer, 2);
}

// Only counts the call: it answers 0 whether or not a WSAStartup came before, and closes no
// sockets.
void imp_WS2_32__116(X86pCpu* cpu) {  // WSACleanup()
  ++g_cleanups;
  win_ret(cpu, 0, 0);
}

void imp_WS2_32__111(X86pCpu* cpu) {  // WSAGetLastError()
  win_ret(cpu, static_cast<uint32_t>(winsock_last_error()), 0);
}

// --- Sockets ---

void imp_WS2_32__23(X86pCpu* cpu) {  // socket(af, type, protocol)
  int error = 0;
  int s = winsock_socket_open(static_cast<int>(win_arg(cpu, 1)), static_cast<int>(win_arg(cpu, 2)),
                              static_cast<int>(win_arg(cpu, 3)), &error);
  answer_status(cpu, s, error, 3);
}

void imp_WS2_32__3(X86pCpu* cpu) {  // closesocket(s)
  int error = 0;
  // No handle test is made here, nor in shutdown below; a bad handle is reported by the socket
  // layer through `error`.
  int status = winsock_close(win_arg(cpu, 1), &error);
  answer_status(cpu, status, error, 1);
}

void imp_WS2_32__2(X86pCpu* cpu) {  // bind(s, name, namelen)
  uint32_t s = 0;
  int error = 0;
  sockaddr_in address;
  if (!socket_and_address(cpu, &s, &address, &error)) return;
  int status = winsock_bind(s, &address, &error);
  // sin_port is in network byte order, so ntohs gives the number a reader expects, such as 80.
  vd_log_info("ws2_32: bind(%u, port %u) -> %s", s, ntohs(address.sin_port), status == 0 ? "bound" : "refused");
  answer_status(cpu, status, error, 3);
}

void imp_WS2_32__4(X86pCpu* cpu) {  // connect(s, name, namelen)
  uint32_t s = 0;
  int error = 0;
  sockaddr_in address;
  if (!socket_and_address(cpu, &s, &address, &error)) return;
  // `s` and `address` are host-side copies by now, so guest threads that run during the wait
  // cannot alter the target.
  int status = maybe_blocking(s, [&] { return winsock_connect(s, &address, &error); });
  answer_status(cpu, status, error, 3);
}

void imp_WS2_32__6(X86pCpu* cpu) {  // getsockname(s, name, namelen)
  uint32_t s = win_arg(cpu, 1);
  uint32_t name = win_arg(cpu, 2);
  uint32_t lenp = win_arg(cpu, 3);
  if (!winsock_is_socket(s)) return answer_fail(cpu, kWsaEnotsock, 3);
  // The output is checked before the host is asked. The guest lock is not given up in between, so
  // unlike recvfrom no second check follows.
  if (!sockaddr_out_ok(name, lenp)) return answer_fail(cpu, kWsaEfault, 3);
  int error = 0;
  sockaddr_in address;
  if (winsock_getsockname(s, &address, &error) != 0) return answer_fail(cpu, error, 3);
  store_sockaddr(name, lenp, &address, "getsockname(name)");
  win_ret(cpu, 0, 3);
}

void imp_WS2_32__22(X86pCpu* cpu) {  // shutdown(s, how)
  int error = 0;
  int status = winsock_shutdown(win_arg(cpu, 1), static_cast<int>(win_arg(cpu, 2)), &error);
  answer_status(cpu, status, error, 2);
}

void imp_WS2_32__10(X86pCpu* cpu) {  // ioctlsocket(s, cmd, argp)
  uint32_t s = win_arg(cpu, 1);
  uint32_t command = win_arg(cpu, 2);
  uint32_t argp = win_arg(cpu, 3);
  if (!winsock_is_socket(s)) return answer_fail(cpu, kWsaEnotsock, 3);
  uint32_t value = 0;
  // The argument is read before the command is looked at, so an unreadable argp answers kWsaEfault
  // for every command, including an unknown one.
  if (!guest_memory_span(argp, 4) || !guest_memory_try_read(argp, &value, 4)) return answer_fail(cpu, kWsaEfault, 3);
  int error = 0;
  if (command == kFionread) {
    if (!span_writable(argp, 4)) return answer_fail(cpu, kWsaEfault, 3);
    uint32_t bytes = 0;
    if (winsock_pending(s, &bytes, &error) != 0) return answer_fail(cpu, error, 3);
    win_store32(argp, bytes, "ioctlsocket(FIONREAD)");
    return win_ret(cpu, 0, 3);
  }
  if (command == kFionbio) {
    // The guest's value means "non-blocking", the layer's parameter means "blocking", hence the
    // inversion: 0 gives true, 1 gives false. This mode is what maybe_blocking consults later.
    int status = winsock_set_blocking(s, value == 0, &error);
    return answer_status(cpu, status, error, 3);
  }
  ++g_refused;
  vd_log_warn("ws2_32: ioctlsocket command 0x%08x is not translated", command);
  answer_fail(cpu, kWsaEinval, 3);
}

void imp_WS2_32__21(X86pCpu* cpu) {  // setsockopt(s, level, optname, optval, optlen)
  uint32_t s = win_arg(cpu, 1);
  int level = static_cast<int>(win_arg(cpu, 2));
  int option = static_cast<int>(win_arg(cpu, 3));
  uint32_t optval = win_arg(cpu, 4);
  int32_t optlen = static_cast<int32_t>(win_arg(cpu, 5));
  if (!winsock_is_socket(s)) return answer_fail(cpu, kWsaEnotsock, 5);
  int host_level = 0, host_option = 0;
  // The option is translated before its value is read, so an unknown option answers
  // kWsaEnoprotoopt even when optval is a bad pointer.
  if (!winsock_sockopt_to_host(level, option, &host_level, &host_option)) {
    ++g_refused;
    vd_log_warn("ws2_32: setsockopt level 0x%x option 0x%x is not translated", static_cast<unsigned>(level),
                static_cast<unsigned>(option));
    return answer_fail(cpu, kWsaEnoprotoopt, 5);
  }
  // Bytes the guest does not supply stay zero, so a shorter value is widened without sign.
  uint8_t bytes[4] = {0, 0, 0, 0};
  if (optlen < 1 || optlen > 4 || !guest_memory_span(optval, static_cast<uint64_t>(optlen)) ||
      !guest_memory_try_read(optval, bytes, static_cast<uint64_t>(optlen)))
    return answer_fail(cpu, kWsaEfault, 5);
  // Assembled low byte first, the guest's order: the bytes 10 27 with optlen 2 give 0x2710, or
  // 10000.
  uint32_t value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  int error = 0;
  int status = winsock_set_option(s, host_level, host_option, value, &error);
  answer_status(cpu, status, error, 5);
}

// --- Data ---

namespace {

// send/sendto (to = 0 for send). words: arguments popped.
void send_common(X86pCpu* cpu, bool with_destination) {
  int words = with_destination ? 6 : 4;
  uint32_t s = win_arg(cpu, 1);
  uint32_t buf = win_arg(cpu, 2);
  int32_t len = static_cast<int32_t>(win_arg(cpu, 3));
  // Only the low three flag bits are passed on; any others are dropped without an error.
  int flags = static_cast<int>(win_arg(cpu, 4) & 7);
  if (!winsock_is_socket(s)) return answer_fail(cpu, kWsaEnotsock, words);
  if (len < 0 || (len != 0 && !span_readable(buf, static_cast<uint64_t>(len))))
    return answer_fail(cpu, kWsaEfault, words);
  // This points into guest memory itself, not at a copy. A length of zero passes a null pointer,
  // and the guest's buffer address is then not examined.
  const void* host = len ? guest_memory_span(buf, static_cast<uint64_t>(len)) : nullptr;
  int error = 0;
  int n;
  if (with_destination) {
    sockaddr_in to;
    // The code answered if the address is refused, unless guest_sockaddr replaces it.
    error = kWsaEfault;
    if (guest_sockaddr(win_arg(cpu, 5), static_cast<int32_t>(win_arg(cpu, 6)), &to, &error) != 0)
      return answer_fail(cpu, error, words);
    n = maybe_blocking(s, [&] { return winsock_sendto(s, host, len, flags, &to, &error); });
    // A datagram may be empty, so a sendto that returns 0 still counts as one send, while plain
    // send counts only when bytes went out.
    if (n >= 0) g_sent += 1;
  } else {
    n = maybe_blocking(s, [&] { return winsock_send(s, host, len, flags, &error); });
    if (n > 0) g_sent += 1;
  }
  answer_status(cpu, n, error, words);
}

void recv_common(X86pCpu* cpu, bool with_source) {
  int words = with_source ? 6 : 4;
  uint32_t s = win_arg(cpu, 1);
  uint32_t buf = win_arg(cpu, 2);
  int32_t len = static_cast<int32_t>(win_arg(cpu, 3));
  int flags = static_cast<int>(win_arg(cpu, 4) & 7);
  uint32_t from = with_source ? win_arg(cpu, 5) : 0;
  uint32_t fromlen = with_source ? win_arg(cpu, 6) : 0;
  if (!winsock_is_socket(s)) return answer_fail(cpu, kWsaEnotsock, words);
  if (len < 0 || (len != 0 && !span_writable(buf, static_cast<uint64_t>(len))))
    return answer_fail(cpu, kWsaEfault, words);
  // `fromlen` matters only when `from` is given; with a null `from` it is neither read nor
  // written.
  if (from != 0 && !sockaddr_out_ok(from, fromlen)) return answer_fail(cpu, kWsaEfault, words);
  // The host writes straight into guest memory; a page the guest unmaps meanwhile makes the
  // host call fail with EFAULT instead of faulting.
  void* host = len ? guest_memory_span(buf, static_cast<uint64_t>(len)) : nullptr;
  int error = 0;
  sockaddr_in source;
  int n = maybe_blocking(s, [&] { return winsock_recvfrom(s, host, len, flags, from ? &source : nullptr, &error); });
  if (with_source) {
    // Counts as sendto does: an empty datagram is a receive. For plain recv a result of 0 adds
    // nothing.
    if (n >= 0) {
      g_received += 1;
      if (from != 0) {
        // Checked again because the guest lock may have been given up during the wait, when
        // another guest thread could unmap the page or shrink the length. If this fails the call
        // answers kWsaEfault, although the data is already in the buffer and the receive is
        // counted.
        if (!sockaddr_out_ok(from, fromlen)) return answer_fail(cpu, kWsaEfault, words);
        store_sockaddr(from, fromlen, &source, "recvfrom(from)");
      }
    }
  } else if (n > 0) {
    g_received += 1;
  }
  answer_status(cpu, n, error, words);
}

}  // namespace

void imp_WS2_32__19(X86pCpu* cpu) { send_common(cpu, false); }  // send(s, buf, len, flags)
void imp_WS2_32__20(X86pCpu* cpu) { send_common(cpu, true); }   // sendto(..., to, tolen)
void imp_WS2_32__16(X86pCpu* cpu) { recv_common(cpu, false); }  // recv(s, buf, len, flags)
void imp_WS2_32__17(X86pCpu* cpu) { recv_common(cpu, true); }   // recvfrom(..., from, fromlen)

// --- select ---

void imp_WS2_32__18(X86pCpu* cpu) {  // select(nfds, readfds, writefds, exceptfds, timeout)
  // nfds, argument 1, is not used; each set carries its own count.
  uint32_t guest_sets[3] = {win_arg(cpu, 2), win_arg(cpu, 3), win_arg(cpu, 4)};
  uint32_t timeout = win_arg(cpu, 5);
  // The sets are worked on in host copies and written back after the wait, so that a guest
  // page changed while the guest lock is given up cannot fault the host.
  WinsockFdSet copies[3];
  WinsockFdSet* sets[3] = {nullptr, nullptr, nullptr};
  for (int k = 0; k < 3; ++k) {
    if (guest_sets[k] == 0) continue;
    // Each set must be writable from the start because the result goes back into it, so a bad set
    // is refused before any waiting. A null set keeps its null entry in `sets` and is skipped
    // afterwards.
    if (!span_writable(guest_sets[k], kFdSetBytes) ||
        !guest_memory_try_read(guest_sets[k], &copies[k], kFdSetBytes))
      return answer_fail(cpu, kWsaEfault, 5);
    sets[k] = &copies[k];
  }
  // -1 stands for no time limit and is kept when the guest passes a null timeout.
  int64_t timeout_us = -1;
  if (timeout != 0) {
    int32_t tv[2];
    if (!guest_memory_span(timeout, 8) || !guest_memory_try_read(timeout, tv, 8))
      return answer_fail(cpu, kWsaEfault, 5);
    // Seconds and microseconds are joined in 64 bits: {1, 500000} becomes 1500000, and large
    // second counts do not overflow. Negative parts are refused on the next line, so a computed
    // value can never pass for the -1 above.
    timeout_us = static_cast<int64_t>(tv[0]) * 1000000 + tv[1];
    if (tv[0] < 0 || tv[1] < 0) return answer_fail(cpu, kWsaEinval, 5);
  }
  int error = 0;
  int n;
  // A zero timeout only polls, so the guest lock is kept. In every other case it is given up
  // whatever the mode of the sockets, since select itself does the waiting.
  if (timeout_us == 0) {
    n = winsock_select(sets[0], sets[1], sets[2], 0, &error);
  } else {
    guest_blocking_begin();
    n = winsock_select(sets[0], sets[1], sets[2], timeout_us, &error);
    guest_blocking_end();
  }
  // Leaving before the write-back keeps the guest's sets as they were when select fails.
  if (n < 0) return answer_fail(cpu, error, 5);
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    if (!guest_memory_try_write(guest_sets[k], sets[k], kFdSetBytes)) return answer_fail(cpu, kWsaEfault, 5);
  }
  win_ret(cpu, static_cast<uint32_t>(n), 5);
}

void imp_WS2_32__151(X86pCpu* cpu) {  // __WSAFDIsSet(s, set)
  uint32_t s = win_arg(cpu, 1);
  uint32_t set = win_arg(cpu, 2);
  WinsockFdSet copy;
  // An unreadable set is answered as "not a member", since this function has no error result.
  if (!guest_memory_span(set, kFdSetBytes) || !guest_memory_try_read(set, &copy, kFdSetBytes))
    return win_ret(cpu, 0, 2);
  // The count comes from the guest, so it is limited to the array's size; otherwise a huge value
  // would send the loop past the end of `copy`.
  uint32_t count = copy.count < kWinsockFdSetMax ? copy.count : kWinsockFdSetMax;
  for (uint32_t i = 0; i < count; ++i)
    if (copy.sockets[i] == s) return win_ret(cpu, 1, 2);
  win_ret(cpu, 0, 2);
}

// --- Byte order and addresses ---

void imp_WS2_32__8(X86pCpu* cpu) { win_ret(cpu, __builtin_bswap32(win_arg(cpu, 1)), 1); }  // htonl
// The same swap as htonl, since reversing four bytes undoes itself: 0x0100007F becomes 0x7F000001
// and back.
void imp_WS2_32__14(X86pCpu* cpu) { win_ret(cpu, __builtin_bswap32(win_arg(cpu, 1)), 1); }  // ntohl
void imp_WS2_32__9(X86pCpu* cpu) {  // htons
  // The cast drops the upper half of the stack slot, so 0xABCD0050 gives 0x5000 with the upper
  // half of EAX zero.
  win_ret(cpu, __builtin_bswap16(static_cast<uint16_t>(win_arg(cpu, 1))), 1);
}
void imp_WS2_32__15(X86pCpu* cpu) {  // ntohs
  win_ret(cpu, __builtin_bswap16(static_cast<uint16_t>(win_arg(cpu, 1))), 1);
}

void imp_WS2_32__11(X86pCpu* cpu) {  // inet_addr(cp)
  char text[kInetAddrTextMax + 1];
  uint32_t address = 0;
  // A null or unreadable pointer and text that does not parse all give the same 0xFFFFFFFF, and no
  // WinSock error is set here.
  if (!copy_guest_text(win_arg(cpu, 1), text, kInetAddrTextMax) || !winsock_parse_ipv4(text, &address))
    return win_ret(cpu, 0xFFFFFFFFu, 1);
  win_ret(cpu, address, 1);
}

void imp_WS2_32__12(X86pCpu* cpu) {  // inet_ntoa(in)
  uint32_t in = win_arg(cpu, 1);
  uint32_t block = answer_block();
  if (!block) {
    winsock_set_last_error(kWsaEnobufs);
    return win_ret(cpu, 0, 1);
  }
  char text[16];
  // The address is in network order, so its first octet is the lowest byte: 0x0100007F prints as
  // 127.0.0.1.
  snprintf(text, sizeof text, "%u.%u.%u.%u", in & 0xFF, (in >> 8) & 0xFF, (in >> 16) & 0xFF, in >> 24);
  win_copy_out(block + kAnswerNtoa, text, strlen(text) + 1, "inet_ntoa(answer)");
  win_ret(cpu, block + kAnswerNtoa, 1);
}

void imp_WS2_32__57(X86pCpu* cpu) {  // gethostname(name, namelen)
  uint32_t name = win_arg(cpu, 1);
  int32_t namelen = static_cast<int32_t>(win_arg(cpu, 2));
  char host[kWinsockHostNameMax];
  if (!winsock_host_name(host, sizeof host)) return answer_fail(cpu, kWsaEnetdown, 2);
  size_t length = strlen(host);
  // The terminator has to fit too: a host called "box" needs a namelen of at least 4. The name is
  // never cut short. The whole namelen range must be writable, though only length + 1 bytes are
  // written.
  if (namelen < 0 || static_cast<size_t>(namelen) < length + 1 ||
      !span_writable(name, static_cast<uint64_t>(namelen)))
    return answer_fail(cpu, kWsaEfault, 2);
  win_copy_out(name, host, length + 1, "gethostname(name)");
  win_ret(cpu, 0, 2);
}

void imp_WS2_32__52(X86pCpu* cpu) {  // gethostbyname(name)
  char name[kHostNameTextMax + 1];
  if (!copy_guest_text(win_arg(cpu, 1), name, kHostNameTextMax)) {
    winsock_set_last_error(kWsaEfault);
    return win_ret(cpu, 0, 1);
  }
  WinsockHost host;
  int error = 0;
  // There is no socket whose mode could be asked, so the lock is given up for every lookup. The
  // name was copied beforehand, and the guest block is fetched and filled only after the lock is
  // back.
  guest_blocking_begin();
  int found = winsock_resolve(name, &host, &error);
  guest_blocking_end();
  if (!found) {
    winsock_set_last_error(error);
    return win_ret(cpu, 0, 1);
  }
  uint32_t block = answer_block();
  if (!block) {
    winsock_set_last_error(kWsaEnobufs);
    return win_ret(cpu, 0, 1);
  }
  const char* what = "gethostbyname(answer)";
  // Clears the hostent part but stops before the inet_ntoa text, so a text the guest got earlier
  // survives a lookup. The zeros also supply the terminator for the name, which is copied without
  // one.
  win_clear(block, kAnswerNtoa, what);
  size_t name_length = strnlen(host.name, kWinsockHostNameMax - 1);
  win_copy_out(block + kAnswerName, host.name, name_length, what);
  // The hostent is written field by field at 32-bit guest offsets because a host struct could have
  // wider pointers: name at 0, alias list at 4, address type at 8, address length at 10, address
  // list at 12. The pointers stored are guest addresses inside the same block.
  win_store32(block + 0, block + kAnswerName, what);
  win_store32(block + 4, block + kAnswerAliases, what);
  win_store16(block + 8, 2, what);
  win_store16(block + 10, 4, what);
  win_store32(block + 12, block + kAnswerAddressList, what);
  // An empty alias list: the pointer at 4 is valid and leads straight to a null entry.
  win_store32(block + kAnswerAliases, 0, what);
  int count = host.count < kWinsockHostAddressMax ? host.count : kWinsockHostAddressMax;
  for (int i = 0; i < count; ++i) {
    // Each address takes 4 bytes here and one pointer in the list. With two addresses the values
    // are at 312 and 316, their pointers at 276 and 280, and the closing null at 284.
    uint32_t slot = block + kAnswerAddresses + 4u * static_cast<uint32_t>(i);
    win_copy_out(slot, &host.addresses[i], 4, what);
    win_store32(block + kAnswerAddressList + 4u * static_cast<uint32_t>(i), slot, what);
  }
  win_store32(block + kAnswerAddressList + 4u * static_cast<uint32_t>(count), 0, what);
  win_ret(cpu, block, 1);
}

// --- Table and report ---

namespace {
// The array size is fixed by kWs2ImportCount in the header, so a new entry point needs a
// declaration, a row and a higher count. Too many rows do not compile, but too few would leave
// zeroed rows that are still registered.
constexpr HostImport kWs2Imports[kWs2ImportCount] = {
    {"#2", 2, imp_WS2_32__2},       {"#3", 3, imp_WS2_32__3},       {"#4", 4, imp_WS2_32__4},
    {"#6", 6, imp_WS2_32__6},       {"#8", 8, imp_WS2_32__8},       {"#9", 9, imp_WS2_32__9},
    {"#10", 10, imp_WS2_32__10},    {"#11", 11, imp_WS2_32__11},    {"#12", 12, imp_WS2_32__12},
    {"#14", 14, imp_WS2_32__14},    {"#15", 15, imp_WS2_32__15},    {"#16", 16, imp_WS2_32__16},
    {"#17", 17, imp_WS2_32__17},    {"#18", 18, imp_WS2_32__18},    {"#19", 19, imp_WS2_32__19},
    {"#20", 20, imp_WS2_32__20},    {"#21", 21, imp_WS2_32__21},    {"#22", 22, imp_WS2_32__22},
    {"#23", 23, imp_WS2_32__23},    {"#52", 52, imp_WS2_32__52},    {"#57", 57, imp_WS2_32__57},
    {"#111", 111, imp_WS2_32__111}, {"#115", 115, imp_WS2_32__115}, {"#116", 116, imp_WS2_32__116},
    {"#151", 151, imp_WS2_32__151},
};
}  // namespace

const HostImport* ws2_32_import_table(size_t* count) {
  if (count) *count = kWs2ImportCount;
  return kWs2Imports;
}

void ws2_report() {
  // The casts match the %lu and %u formats, since uint64_t is not unsigned long on every platform.
  vd_log_info(
      "  ws2_32: %lu WSAStartup call(s), %lu WSACleanup; %u socket(s) open; %lu send(s), %lu receive(s); %lu "
      "untranslated request(s) refused",
      static_cast<unsigned long>(g_startups.load()), static_cast<unsigned long>(g_cleanups.load()),
      static_cast<unsigned>(winsock_open_count()), static_cast<unsigned long>(g_sent.load()),
      static_cast<unsigned long>(g_received.load()), static_cast<unsigned long>(g_refused.load()));
}

// The publisher of WS2_32: the socket layer's table, when it has rows.
void host_imports_register_ws2_32() {
  size_t count = 0;
  const HostImport* table = ws2_32_import_table(&count);
  if (table && count != 0) host_imports_register("WS2_32.dll", table, count);
}
