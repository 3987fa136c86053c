// Host socket layer under the guest's WinSock: one process-wide table of guest socket
// numbers (1..1023) over Linux BSD sockets, IPv4 only.
//
// Owns every host socket call: start-up, socket creation, conversion between the guest's
// 16-byte sockaddr_in and the host's, an inet_addr-compatible IPv4 parser, socket options
// through a translation table (WinSock level/option numbers to Linux ones), select on one
// poll, this machine's IPv4 addresses (getifaddrs), its host name and name resolution.
//
// Every function that can fail writes a WinSock error number (10035 would-block, ...) into
// its error out-parameter, and only on failure; host errno values are translated to their
// WinSock numbers (winsock_error_from_errno). Sends never raise SIGPIPE.
//
// Concurrency: entries are opened, closed and switched between blocking modes only by the
// thread holding the guest lock; send, receive, connect, select and resolve may run with it
// released, reading an entry's handle and flags as whole words.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace vd::native {

// WinSock error numbers this host answers with.
inline constexpr int kWsaEintr = 10004;
inline constexpr int kWsaEbadf = 10009;
inline constexpr int kWsaEacces = 10013;
inline constexpr int kWsaEfault = 10014;
inline constexpr int kWsaEinval = 10022;
inline constexpr int kWsaEmfile = 10024;
inline constexpr int kWsaEwouldblock = 10035;
inline constexpr int kWsaEinprogress = 10036;
inline constexpr int kWsaEalready = 10037;
inline constexpr int kWsaEnotsock = 10038;
inline constexpr int kWsaEdestaddrreq = 10039;
inline constexpr int kWsaEmsgsize = 10040;
inline constexpr int kWsaEprototype = 10041;
inline constexpr int kWsaEnoprotoopt = 10042;
inline constexpr int kWsaEprotonosupport = 10043;
inline constexpr int kWsaEsocktnosupport = 10044;
inline constexpr int kWsaEopnotsupp = 10045;
inline constexpr int kWsaEafnosupport = 10047;
inline constexpr int kWsaEaddrinuse = 10048;
inline constexpr int kWsaEaddrnotavail = 10049;
inline constexpr int kWsaEnetdown = 10050;
inline constexpr int kWsaEnetunreach = 10051;
inline constexpr int kWsaEconnaborted = 10053;
inline constexpr int kWsaEconnreset = 10054;
inline constexpr int kWsaEnobufs = 10055;
inline constexpr int kWsaEisconn = 10056;
inline constexpr int kWsaEnotconn = 10057;
inline constexpr int kWsaEshutdown = 10058;
inline constexpr int kWsaEtimedout = 10060;
inline constexpr int kWsaEconnrefused = 10061;
inline constexpr int kWsaEhostunreach = 10065;
inline constexpr int kWsaSysnotready = 10091;
inline constexpr int kWsaHostNotFound = 11001;

// Guest socket numbers run 1..kWinsockSocketMax-1; entry 0 is never used.
inline constexpr int kWinsockSocketMax = 1024;
// An fd_set holds at most this many sockets.
inline constexpr uint32_t kWinsockFdSetMax = 64;
// A resolution answers at most this many addresses.
inline constexpr int kWinsockHostAddressMax = 8;
inline constexpr size_t kWinsockHostNameMax = 256;

// Guest socket types.
inline constexpr int kWinsockStream = 1;
inline constexpr int kWinsockDatagram = 2;

// The guest fd_set as the guest lays it out: count, then 64 socket numbers (260 bytes).
struct WinsockFdSet {
  uint32_t count;
  uint32_t sockets[kWinsockFdSetMax];
};
static_assert(sizeof(WinsockFdSet) == 260);

// A resolution result. Addresses are in network byte order.
struct WinsockHost {
  char name[kWinsockHostNameMax];
  uint32_t addresses[kWinsockHostAddressMax];
  int count;
};

// Starts the host side once (concurrent first callers wait for the one start); 1 when up.
int winsock_host_ready();

// Socket table.
int winsock_socket_open(int family, int type, int protocol, int* error);
int winsock_is_socket(uint32_t s);
int winsock_blocking(uint32_t s);
int winsock_set_blocking(uint32_t s, int blocking, int* error);
int winsock_close(uint32_t s, int* error);
int winsock_open_count();

// 0 on success, -1 with the error.
int winsock_bind(uint32_t s, const sockaddr_in* address, int* error);
int winsock_connect(uint32_t s, const sockaddr_in* address, int* error);
int winsock_getsockname(uint32_t s, sockaddr_in* address, int* error);
int winsock_shutdown(uint32_t s, int how, int* error);
int winsock_pending(uint32_t s, uint32_t* bytes, int* error);
int winsock_set_option(uint32_t s, int host_level, int host_option, uint32_t value, int* error);
// 1 with the Linux level and option for a WinSock pair in the translation table, else 0.
int winsock_sockopt_to_host(int guest_level, int guest_option, int* host_level, int* host_option);

// Byte counts or -1 with the error. flags: WinSock out-of-band 1, peek 2, don't route 4.
// A datagram larger than the receive buffer fills the buffer and fails with 10040.
int winsock_send(uint32_t s, const void* buffer, int length, int flags, int* error);
int winsock_recv(uint32_t s, void* buffer, int length, int flags, int* error);
int winsock_sendto(uint32_t s, const void* buffer, int length, int flags, const sockaddr_in* to, int* error);
int winsock_recvfrom(uint32_t s, void* buffer, int length, int flags, sockaddr_in* from, int* error);

// Sets (null when absent) are rewritten in place; timeout in microseconds, -1 for none.
// The number of ready entries (one socket ready in two sets counts twice), or -1.
int winsock_select(WinsockFdSet* read_set, WinsockFdSet* write_set, WinsockFdSet* except_set,
                   int64_t timeout_us, int* error);

// The guest's 16 sockaddr_in bytes <-> the host record. 0 / -1 with 10014 or 10047.
int winsock_sockaddr_to_host(const uint8_t* guest, int length, sockaddr_in* host, int* error);
void winsock_sockaddr_from_host(const sockaddr_in* host, uint8_t guest[16]);

// The classic inet_addr rules; 1 with the address in network byte order, or 0.
int winsock_parse_ipv4(const char* text, uint32_t* address);

// This machine's non-loopback IPv4 addresses (network order), primary first; the count.
int winsock_local_addresses(uint32_t* addresses, int capacity);
int winsock_host_name(char* buffer, size_t size);
int winsock_resolve(const char* name, WinsockHost* result, int* error);

// The calling thread's WinSock error (one per thread, apart from the Win32 last error).
void winsock_set_last_error(int n);
int winsock_last_error();

// The WinSock number for a Linux errno value.
int winsock_error_from_errno(int e);

}  // namespace vd::native
