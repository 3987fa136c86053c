// Host socket layer: the guest socket table over Linux sockets, address and option
// translation, select on poll, local addresses, host name and resolution.
#include "win32/ws2_32/host_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tarsel/log.h"

namespace vd::native {
namespace {

// Each guest socket number indexes a table entry holding a host descriptor and its state bits. A
// typical call looks up the descriptor, makes the Linux call and turns a failing errno into a
// WinSock number for the caller. Opening stores the descriptor before the open bit, and lookups
// depend on that order. Send and receive share the code of their addressed forms, and select turns
// the guest's sets into one poll list and writes the ready sockets back. Name resolution answers
// for this machine itself before it asks the system resolver.
constexpr uint32_t kEntryOpen = 1;
constexpr uint32_t kEntryNonBlocking = 2;
constexpr uint32_t kEntryDatagram = 4;

// Handles and flags are whole words that threads outside the guest lock read.
struct SocketEntry {
  // The host descriptor widened to 64 bits; winsock_close leaves -1 here.
  std::atomic<uint64_t> handle;
  std::atomic<uint32_t> flags;
};

// Static storage starts zeroed, so every entry begins without the open bit and is free.
SocketEntry g_sockets[kWinsockSocketMax];
int g_open = 0;

std::once_flag g_host_start;
bool g_host_started = false;

// The functions here report through their error parameter and do not set this; it changes only
// through winsock_set_last_error.
thread_local int t_winsock_error = 0;

struct SockoptRow {
  int guest_level, guest_option, host_level, host_option;
};

// WinSock's level and option numbers and the Linux pair each stands for.
constexpr SockoptRow kSockopts[] = {
    {0xFFFF, 0x0004, SOL_SOCKET, SO_REUSEADDR},
    {0xFFFF, 0x0008, SOL_SOCKET, SO_KEEPALIVE},
    {0xFFFF, 0x0020, SOL_SOCKET, SO_BROADCAST},
    {0xFFFF, 0x1001, SOL_SOCKET, SO_SNDBUF},
    {0xFFFF, 0x1002, SOL_SOCKET, SO_RCVBUF},
    {6, 0x0001, IPPROTO_TCP, TCP_NODELAY},
    {0, 4, IPPROTO_IP, IP_TTL},
    {0, 10, IPPROTO_IP, IP_MULTICAST_TTL},
    {0, 11, IPPROTO_IP, IP_MULTICAST_LOOP},
};

// Lookup takes the first row whose host value matches, and several host values may share one
// WinSock number.
struct ErrnoRow {
  int host, winsock;
};

constexpr ErrnoRow kErrnoToWinsock[] = {
    {EINTR, kWsaEintr},
    {EBADF, kWsaEbadf},
    {EACCES, kWsaEacces},
    {EPERM, kWsaEacces},
    {EFAULT, kWsaEfault},
    {EINVAL, kWsaEinval},
    {EMFILE, kWsaEmfile},
    {ENFILE, kWsaEmfile},
    {EAGAIN, kWsaEwouldblock},
    {EINPROGRESS, kWsaEinprogress},
    {EALREADY, kWsaEalready},
    {ENOTSOCK, kWsaEnotsock},
    {EDESTADDRREQ, kWsaEdestaddrreq},
    {EMSGSIZE, kWsaEmsgsize},
    {EPROTOTYPE, kWsaEprototype},
    {ENOPROTOOPT, kWsaEnoprotoopt},
    {EPROTONOSUPPORT, kWsaEprotonosupport},
    {ESOCKTNOSUPPORT, kWsaEsocktnosupport},
    {EOPNOTSUPP, kWsaEopnotsupp},
    {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, kWsaEafnosupport},
    {EADDRINUSE, kWsaEaddrinuse},
    {EADDRNOTAVAIL, kWsaEaddrnotavail},
    {ENETDOWN, kWsaEnetdown},
    {ENETUNREACH, kWsaEnetunreach},
    {ENETRESET, 10052},
    {ECONNABORTED, kWsaEconnaborted},
    {ECONNRESET, kWsaEconnreset},
    // A send after the peer hung up: WinSock reports the reset connection.
    {EPIPE, kWsaEconnreset},
    {ENOBUFS, kWsaEnobufs},
    {ENOMEM, kWsaEnobufs},
    {EISCONN, kWsaEisconn},
    {ENOTCONN, kWsaEnotconn},
    {ESHUTDOWN, kWsaEshutdown},
    {ETOOMANYREFS, 10059},
    {ETIMEDOUT, kWsaEtimedout},
    {ECONNREFUSED, kWsaEconnrefused},
    {ELOOP, 10062},
    {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},
    {EHOSTUNREACH, kWsaEhostunreach},
};

// Callers may pass a null pointer when they don't need the number.
void set_error(int* error, int value) {
  if (error) *error = value;
}

// Must directly follow the failed host call, before anything else can change errno. The constant
// -1 lets callers return its result as their own.
int host_error(int* error) {
  set_error(error, winsock_error_from_errno(errno));
  return -1;
}

// The host descriptor of an open entry, or -1 (10038).
int entry_fd(uint32_t s, int* error) {
  if (!winsock_is_socket(s)) {
    set_error(error, kWsaEnotsock);
    return -1;
  }
  // A relaxed load is enough: winsock_is_socket read the flags with acquire, which pairs with the
  // release store in winsock_socket_open, so a thread that sees the open bit also sees the handle
  // stored before it.
  return static_cast<int>(g_sockets[s].handle.load(std::memory_order_relaxed));
}

bool entry_is_datagram(uint32_t s) {
  return (g_sockets[s].flags.load(std::memory_order_relaxed) & kEntryDatagram) != 0;
}

// These three bits have the same values in WinSock and Linux. Other bits may mean something else
// to Linux and are dropped, so 0x102 becomes 2.
int host_flags(int flags) { return flags & (MSG_OOB | MSG_PEEK | MSG_DONTROUTE); }

}  // namespace

int winsock_error_from_errno(int e) {
  // EWOULDBLOCK and EAGAIN are one number on Linux, so the usual non-blocking answer skips the
  // table walk.
  if (e == EWOULDBLOCK) return kWsaEwouldblock;
  for (const ErrnoRow& row : kErrnoToWinsock)
    if (row.host == e) return row.winsock;
  static std::atomic<int> reported{0};
  // fetch_add returns the old count, so calls that see 0 to 3 log and the following ones stay
  // quiet.
  if (reported.fetch_add(1) < 4)
    vd_log_warn("ws2_32: host socket error %d (%s) has no WinSock number; answering 10022\n", e, strerror(e));
  return kWsaEinval;
}

void winsock_set_last_error(int n) { t_winsock_error = n; }
int winsock_last_error() { return t_winsock_error; }

int winsock_host_ready() {
  // Linux sockets need no library start-up; the once-flag keeps the one start that the
  // rest of the layer relies on (and the point where a host refusal would be seen).
  std::call_once(g_host_start, [] { g_host_started = true; });
  return g_host_started ? 1 : 0;
}

// --- Socket table ---

int winsock_socket_open(int family, int type, int protocol, int* error) {
  if (!winsock_host_ready()) {
    set_error(error, kWsaEnetdown);
    return -1;
  }
  if (family != AF_INET) {
    set_error(error, kWsaEafnosupport);
    return -1;
  }
  // 0 stands for "none found", which works because the search starts at entry 1. The lowest free
  // number is taken, so a closed number is soon handed out again.
  int slot = 0;
  for (int i = 1; i < kWinsockSocketMax; ++i) {
    if (!(g_sockets[i].flags.load(std::memory_order_relaxed) & kEntryOpen)) {
      slot = i;
      break;
    }
  }
  if (slot == 0) {
    set_error(error, kWsaEmfile);
    return -1;
  }
  // Only stream and datagram sockets exist here; WinSock answers any other type as not
  // supported (Linux would say EINVAL, which reads as a different fault).
  if (type != kWinsockStream && type != kWinsockDatagram) {
    set_error(error, kWsaEsocktnosupport);
    return -1;
  }
  int host_type = type == kWinsockStream ? SOCK_STREAM : SOCK_DGRAM;
  // Close-on-exec keeps the descriptor from leaking into a program the process may start.
  int fd = socket(AF_INET, host_type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return host_error(error);
  // The handle goes first and the open bit second, with release order; the other way round,
  // another thread could see an open entry with an old handle.
  g_sockets[slot].handle.store(static_cast<uint64_t>(fd), std::memory_order_relaxed);
  // A plain store wipes bits left from an earlier socket. The non-blocking bit is absent, which
  // matches a new Linux socket.
  g_sockets[slot].flags.store(kEntryOpen | (type == kWinsockDatagram ? kEntryDatagram : 0),
                              std::memory_order_release);
  ++g_open;
  return slot;
}

int winsock_is_socket(uint32_t s) {
  // The range tests run first and keep the index inside the table. As s is unsigned, WinSock's
  // invalid socket value 0xFFFFFFFF fails the upper bound.
  return s >= 1 && s < static_cast<uint32_t>(kWinsockSocketMax) &&
         (g_sockets[s].flags.load(std::memory_order_acquire) & kEntryOpen) != 0;
}

int winsock_blocking(uint32_t s) {
  // 0 has two meanings: the socket is non-blocking, or s is not an open socket.
  return winsock_is_socket(s) && !(g_sockets[s].flags.load(std::memory_order_relaxed) & kEntryNonBlocking);
}

int winsock_set_blocking(uint32_t s, int blocking, int* error) {
  int fd = entry_fd(s, error);
  if (fd < 0) return -1;
  // FIONBIO wants 1 for non-blocking, the reverse of the parameter.
  int non_blocking = blocking ? 0 : 1;
  if (ioctl(fd, FIONBIO, &non_blocking) != 0) return host_error(error);
  // The bit changes only after the host call has succeeded, so it keeps agreeing with the
  // descriptor's real mode. Load and store are separate steps, so two threads must not run this
  // for the same entry at once.
  uint32_t flags = g_sockets[s].flags.load(std::memory_order_relaxed);
  flags = blocking ? (flags & ~kEntryNonBlocking) : (flags | kEntryNonBlocking);
  g_sockets[s].flags.store(flags, std::memory_order_relaxed);
  return 0;
}

int winsock_close(uint32_t s, int* error) {
  int fd = entry_fd(s, error);
  if (fd < 0) return -1;
  // The entry is given up before close(), because the host may reuse the descriptor number at once
  // and the table must not still point at it.
  g_sockets[s].handle.store(static_cast<uint64_t>(-1), std::memory_order_relaxed);
  g_sockets[s].flags.store(0, std::memory_order_release);
  --g_open;
  // On failure the guest number is gone all the same. Linux normally frees the descriptor even
  // when close reports an error, so there is nothing to retry.
  if (close(fd) != 0) return host_error(error);
  return 0;
}

int winsock_open_count() { return g_open; }

// --- Connections and options ---

int winsock_bind(uint32_t s, const sockaddr_in* address, int* error) {
  int fd = entry_fd(s, error);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(address), sizeof *address) != 0) return host_error(error);
  return 0;
}

int winsock_connect(uint32_t s, const sockaddr_in* address, int* error) {
  int fd = entry_fd(s, error);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(address), sizeof *address) != 0) {
    // WinSock answers a non-blocking connect that has started with would-block.
    if (errno == EINPROGRESS) {
      // The errno table would turn EINPROGRESS into 10036, so this case has to be caught before
      // host_error.
      set_error(error, kWsaEwouldblock);
      return -1;
    }
    return host_error(error);
  }
  return 0;
}

int winsock_getsockname(uint32_t s, sockaddr_in* address, int* error) {
  int fd = entry_fd(s, error);
  if (fd < 0) return -1;
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return host_error(error);
  memset(address, 0, sizeof *address);
  // length now holds the size the host reported; copying the smaller of the two keeps the write
  // inside the caller's record.
  memcpy(address, &storage, length < sizeof *address ? length : sizeof *address);
  address->sin_family = AF_INET;
  return 0;
}

int winsock_shutdown(uint32_t s, int how, int* error) {
  int fd = entry_fd(s, error);
  if (fd < 0) return -1;
  // how passes unchanged, since 0, 1 and 2 mean receive, send and both on either side.
  if (shutdown(fd, how) != 0) return host_error(error);
  return 0;
}

int winsock_pending(uint32_t s, uint32_t* bytes, int* error) {
  int fd = entry_fd(s, error);
  if (fd < 0) return -1;
  // FIONREAD fills an int, so the count is taken here first and *bytes is written only on success.
  int count = 0;
  if (ioctl(fd, FIONREAD, &count) != 0) return host_error(error);
  *bytes = static_cast<uint32_t>(count);
  return 0;
}

// Works as a filter too: a pair outside the table gives 0 and leaves both outputs untouched. Guest
// pair 0xFFFF, 0x0004 gives SOL_SOCKET, SO_REUSEADDR.
int winsock_sockopt_to_host(int guest_level, int guest_option, int* host_level, int* host_option) {
  for (const SockoptRow& row : kSockopts) {
    if (row.guest_level == guest_level && row.guest_option == guest_option) {
      *host_level = row.host_level;
      *host_option = row.host_option;
      return 1;
    }
  }
  return 0;
}

// Expects Linux numbers, so a guest pair must go through winsock_sockopt_to_host first. The value
// is handed over as an int.
int winsock_set_option(uint32_t s, int host_level, int host_option, uint32_t value, int* error) {
  int fd = entry_fd(s, error);
  if (fd < 0) return -1;
  int v = static_cast<int>(value);
  if (setsockopt(fd, host_level, host_option, &v, sizeof v) != 0) return host_error(error);
  return 0;
}

// --- Data ---

int winsock_send(uint32_t s, const void* buffer, int length, int flags, int* error) {
  // A null address makes sendto act as a plain send on a connected socket.
  return winsock_sendto(s, buffer, length, flags, nullptr, error);
}

int winsock_recv(uint32_t s, void* buffer, int length, int flags, int* error) {
  return winsock_recvfrom(s, buffer, length, flags, nullptr, error);
}

int winsock_sendto(uint32_t s, const void* buffer, int length, int flags, const sockaddr_in* to, int* error) {
  int fd = entry_fd(s, error);
  if (fd < 0) return -1;
  // Refused before the cast below, which would turn -1 into an enormous size.
  if (length < 0) {
    set_error(error, kWsaEfault);
    return -1;
  }
  // Without MSG_NOSIGNAL, sending after the peer has hung up would raise SIGPIPE, which ends the
  // process by default. With it the call fails with EPIPE, which the table maps to 10054.
  ssize_t n = sendto(fd, buffer, static_cast<size_t>(length), host_flags(flags) | MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(to), to ? sizeof *to : 0);
  if (n < 0) return host_error(error);
  return static_cast<int>(n);
}

int winsock_recvfrom(uint32_t s, void* buffer, int length, int flags, sockaddr_in* from, int* error) {
  int fd = entry_fd(s, error);
  if (fd < 0) return -1;
  if (length < 0) {
    set_error(error, kWsaEfault);
    return -1;
  }
  // The socket kind matters because on a Linux TCP socket MSG_TRUNC discards the received bytes
  // instead of storing them.
  bool datagram = entry_is_datagram(s);
  sockaddr_storage storage{};
  socklen_t source_length = sizeof storage;
  // MSG_TRUNC on a datagram socket gives the datagram's real size, so that one too large
  // for the buffer fails as WinSock fails it instead of being cut without a word.
  int host = host_flags(flags) | (datagram ? MSG_TRUNC : 0);
  ssize_t n = recvfrom(fd, buffer, static_cast<size_t>(length), host, reinterpret_cast<sockaddr*>(&storage),
                       &source_length);
  if (n < 0) return host_error(error);
  // Filled in before the size check, so the caller learns the sender even when the datagram was
  // too large. A stream receive may supply no source; the record then holds just the family.
  if (from) {
    memset(from, 0, sizeof *from);
    if (storage.ss_family == AF_INET) memcpy(from, &storage, sizeof *from);
    from->sin_family = AF_INET;
  }
  // A 1500-byte datagram read into 512 bytes gives n = 1500: the buffer holds the first 512 and
  // the call answers 10040.
  if (datagram && n > length) {
    set_error(error, kWsaEmsgsize);
    return -1;
  }
  return static_cast<int>(n);
}

// --- Select ---

int winsock_select(WinsockFdSet* read_set, WinsockFdSet* write_set, WinsockFdSet* except_set,
                   int64_t timeout_us, int* error) {
  // The order read, write, except is shared with kWant and kKeep below; all three must change
  // together.
  WinsockFdSet* sets[3] = {read_set, write_set, except_set};
  uint32_t counts[3] = {0, 0, 0};
  // Both checks cover all the sets before anything is rewritten, so a refused call leaves them as
  // the guest passed them.
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    counts[k] = sets[k]->count;
    // The count comes from the guest and must be bounded before the loop uses it to index the
    // 64-entry array.
    if (counts[k] > kWinsockFdSetMax) {
      set_error(error, kWsaEinval);
      return -1;
    }
    for (uint32_t i = 0; i < counts[k]; ++i) {
      if (!winsock_is_socket(sets[k]->sockets[i])) {
        set_error(error, kWsaEnotsock);
        return -1;
      }
    }
  }

  // One poll entry per distinct socket, in order of first appearance.
  pollfd fds[3 * kWinsockFdSetMax];
  uint32_t numbers[3 * kWinsockFdSetMax];
  int nfds = 0;
  // Finds the poll entry of a socket or appends one. A socket in both the read and write sets gets
  // one entry whose events are combined; after the poll the same lookup finds that entry again.
  auto entry_for = [&](uint32_t s) -> pollfd& {
    for (int i = 0; i < nfds; ++i)
      if (numbers[i] == s) return fds[i];
    numbers[nfds] = s;
    fds[nfds] = pollfd{static_cast<int>(g_sockets[s].handle.load(std::memory_order_relaxed)), 0, 0};
    return fds[nfds++];
  };
  // The except set asks for nothing, since poll reports POLLERR whether or not it was requested.
  static constexpr short kWant[3] = {POLLIN | POLLPRI, POLLOUT, 0};
  for (int k = 0; k < 3; ++k)
    for (uint32_t i = 0; i < counts[k]; ++i) entry_for(sets[k]->sockets[i]).events |= kWant[k];

  int timeout_ms = -1;
  if (timeout_us >= 0) {
    // Rounded up to whole milliseconds: 1500 us becomes 2 and 1 us becomes 1, while 0 stays an
    // immediate check. Rounding down would turn waits below a millisecond into no wait at all.
    int64_t ms = (timeout_us + 999) / 1000;
    timeout_ms = ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
  }

  if (nfds == 0) {
    // Nothing to wait on and no end to the wait would never return: refused as WinSock
    // refuses a select without sockets.
    if (timeout_ms < 0) {
      set_error(error, kWsaEinval);
      return -1;
    }
    timespec ts{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
    // nanosleep writes the time left back into ts, so a sleep cut short by a signal goes on for
    // the remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return 0;
  }

  int polled;
  do {
    polled = poll(fds, static_cast<nfds_t>(nfds), timeout_ms);
  } while (polled < 0 && errno == EINTR);
  if (polled < 0) return host_error(error);

  // A hang-up or error counts as readable, so the guest's next receive runs and finds out what
  // happened.
  static constexpr short kKeep[3] = {POLLIN | POLLPRI | POLLHUP | POLLERR, POLLOUT, POLLERR};
  int total = 0;
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    // Ready sockets move to the front in their old order: with 3, 5, 7 listed and 5, 7 ready, the
    // set becomes 5, 7 with count 2. kept does not pass i, so no unread number is overwritten.
    // After a timeout every set ends empty.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < counts[k]; ++i) {
      uint32_t s = sets[k]->sockets[i];
      if (entry_for(s).revents & kKeep[k]) sets[k]->sockets[kept++] = s;
    }
    sets[k]->count = kept;
    total += static_cast<int>(kept);
  }
  return total;
}

// --- Addresses ---

int winsock_sockaddr_to_host(const uint8_t* guest, int length, sockaddr_in* host, int* error) {
  if (!guest || length < 16) {
    set_error(error, kWsaEfault);
    return -1;
  }
  uint16_t family;
  // Copied bytewise because the guest pointer may be unaligned. Port and address are in network
  // order on both sides and need no swap.
  memcpy(&family, guest, 2);
  if (family != AF_INET) {
    set_error(error, kWsaEafnosupport);
    return -1;
  }
  memset(host, 0, sizeof *host);
  host->sin_family = AF_INET;
  memcpy(&host->sin_port, guest + 2, 2);
  memcpy(&host->sin_addr.s_addr, guest + 4, 4);
  return 0;
}

void winsock_sockaddr_from_host(const sockaddr_in* host, uint8_t guest[16]) {
  // Clearing first leaves the 8 padding bytes at the end zero.
  memset(guest, 0, 16);
  uint16_t family = AF_INET;
  memcpy(guest, &family, 2);
  memcpy(guest + 2, &host->sin_port, 2);
  memcpy(guest + 4, &host->sin_addr.s_addr, 4);
}

int winsock_parse_ipv4(const char* text, uint32_t* address) {
  uint32_t parts[4];
  int count = 0;
  const char* p = text;
  for (;;) {
    uint64_t value = 0;
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      base = 16;
      p += 2;
      // A bare "0x" is refused here; the digit loop would otherwise read it as 0.
      if (!isxdigit(static_cast<unsigned char>(*p))) return 0;
    } else if (p[0] == '0') {
      // The leading 0 is not skipped but read as the first digit, so "0" alone is valid. "010"
      // gives 8, and "08" fails at the digit check.
      base = 8;
    } else if (!(*p >= '0' && *p <= '9')) {
      return 0;
    }
    for (;; ++p) {
      int digit;
      char c = *p;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
        if (base == 8 && digit > 7) return 0;
      } else if (base == 16 && c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (base == 16 && c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        break;
      }
      value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
      // Checked after each digit, so value stays within 32 bits between rounds and the 64-bit
      // multiplication cannot overflow.
      if (value > 0xFFFFFFFFull) return 0;
    }
    // Stops a fifth part before it is written past the end of parts.
    if (count == 4) return 0;
    parts[count++] = static_cast<uint32_t>(value);
    if (*p == '.') {
      // Another part must follow the dot, so "1.2.3.4." fails at the top of the loop.
      ++p;
      continue;
    }
    // White space ends the address and whatever comes after it is ignored.
    if (*p == '\0' || *p == ' ' || *p == '\t' || *p == '\n') break;
    return 0;
  }
  // Every part but the last is a single byte; the last one's limit depends on the count and is
  // checked below.
  for (int i = 0; i + 1 < count; ++i)
    if (parts[i] > 255) return 0;
  uint32_t host;
  switch (count) {
    case 1:
      host = parts[0];
      break;
    case 2:
      // With two parts the last covers 24 bits: "1.65536" gives 1.1.0.0.
      if (parts[1] > 0xFFFFFF) return 0;
      host = parts[0] << 24 | parts[1];
      break;
    case 3:
      if (parts[2] > 0xFFFF) return 0;
      host = parts[0] << 24 | parts[1] << 16 | parts[2];
      break;
    default:
      if (parts[3] > 255) return 0;
      host = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
      break;
  }
  *address = htonl(host);
  return 1;
}

namespace {

bool address_qualifies(uint32_t network) {
  uint32_t host = ntohl(network);
  return host != 0 && (host >> 24) != 127;
}

bool listed(const uint32_t* addresses, int count, uint32_t a) {
  for (int i = 0; i < count; ++i)
    if (addresses[i] == a) return true;
  return false;
}

// The address the host would send from towards the outside world (no packet leaves).
uint32_t primary_address() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(9);
  probe.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1, a documentation address
  uint32_t answer = 0;
  // Connecting a datagram socket just makes the kernel choose a route and a source address, which
  // getsockname then reads. Without a route the connect fails and the answer stays 0.
  if (connect(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        address_qualifies(local.sin_addr.s_addr))
      answer = local.sin_addr.s_addr;
  }
  close(fd);
  return answer;
}

}  // namespace

int winsock_local_addresses(uint32_t* addresses, int capacity) {
  if (!winsock_host_ready() || capacity <= 0) return 0;
  int count = 0;
  uint32_t primary = primary_address();
  if (primary) addresses[count++] = primary;
  ifaddrs* list = nullptr;
  // If the interface list can't be read, the primary address alone is still a usable answer.
  if (getifaddrs(&list) != 0) return count;
  for (ifaddrs* a = list; a && count < capacity; a = a->ifa_next) {
    // ifa_addr is null for an interface without an address, so it is tested before the family.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP)) continue;
    uint32_t network = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    uint32_t host = ntohl(network);
    if (!address_qualifies(network) || (host >> 28) == 0xE) continue;  // multicast skipped
    // The primary address normally turns up again in the interface list and must not be listed
    // twice.
    if (listed(addresses, count, network)) continue;
    addresses[count++] = network;
  }
  freeifaddrs(list);
  return count;
}

int winsock_host_name(char* buffer, size_t size) {
  if (!winsock_host_ready() || !buffer || size == 0) return 0;
  // One byte longer than the size given to gethostname and zeroed, so the name is terminated even
  // if the host cuts it without a terminator.
  char name[kWinsockHostNameMax + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return 0;
  snprintf(buffer, size, "%s", name);  // cut at the buffer's last byte
  return 1;
}

// Three routes in order: "localhost" gives loopback, an empty name or the machine's own name gives
// the local addresses, and anything else goes to the system resolver. Names compare without regard
// to case.
int winsock_resolve(const char* name, WinsockHost* result, int* error) {
  memset(result, 0, sizeof *result);
  char own[kWinsockHostNameMax] = "";
  bool have_own = winsock_host_ready() && winsock_host_name(own, sizeof own) && own[0];
  const char* own_or_localhost = have_own ? own : "localhost";

  if (strcasecmp(name, "localhost") == 0) {
    snprintf(result->name, sizeof result->name, "%s", own_or_localhost);
    result->addresses[0] = htonl(INADDR_LOOPBACK);
    result->count = 1;
    return 1;
  }
  if (name[0] == '\0' || (have_own && strcasecmp(name, own) == 0)) {
    snprintf(result->name, sizeof result->name, "%s", own_or_localhost);
    result->count = winsock_local_addresses(result->addresses, kWinsockHostAddressMax);
    // A machine with no outside address still answers with loopback, so success always carries at
    // least one address.
    if (result->count == 0) {
      result->addresses[0] = htonl(INADDR_LOOPBACK);
      result->count = 1;
    }
    return 1;
  }
  // A name that would not fit result->name with its terminator skips the lookup and ends as not
  // found.
  if (strlen(name) < kWinsockHostNameMax && winsock_host_ready()) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) == 0) {
      for (addrinfo* a = found; a && result->count < kWinsockHostAddressMax; a = a->ai_next) {
        if (a->ai_family != AF_INET || !a->ai_addr) continue;
        uint32_t network = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        // The hints name no socket type, so getaddrinfo may return the same address once per type;
        // repeats are dropped here.
        if (!listed(result->addresses, result->count, network)) result->addresses[result->count++] = network;
      }
      freeaddrinfo(found);
    }
    if (result->count > 0) {
      snprintf(result->name, sizeof result->name, "%s", name);
      return 1;
    }
  }
  // Failed lookups end here whatever the resolver's reason, with an empty result and 11001.
  memset(result, 0, sizeof *result);
  set_error(error, kWsaHostNotFound);
  return 0;
}

}  // namespace vd::native
