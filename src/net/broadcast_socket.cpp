// The LAN presence socket (see broadcast_socket.h).
#include "net/broadcast_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "win32/ws2_32/host_socket.h"

namespace vd::net {
namespace {

// While null, local_subnets reads the real interface table. A set source also makes receive skip
// its cache, so a changed list applies to the next datagram.
SubnetSource g_subnet_source = nullptr;

// How long a read of the interface table is trusted before it is read again.
constexpr double kSubnetRefreshSeconds = 2.0;

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::vector<Subnet> local_subnets() {
  if (g_subnet_source) return g_subnet_source();
  std::vector<Subnet> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // ifa_addr can be null for an interface without an address, so it is tested before its family
    // is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) || !i->ifa_netmask) continue;
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
    out.push_back({ntohl(a->sin_addr.s_addr), ntohl(m->sin_addr.s_addr)});
  }
  freeifaddrs(list);
  return out;
}

void subnet_source_set_for_tests(SubnetSource source) { g_subnet_source = source; }

// With address 0x0A000207 and a subnet of 0x0A000105 under mask 0xFFFF0000, both sides give
// 0x0A000000 and match. An empty list matches nothing, so a failed interface read rejects every
// source.
bool source_is_local(uint32_t address, const std::vector<Subnet>& subnets) {
  for (const Subnet& s : subnets)
    if ((address & s.netmask) == (s.address & s.netmask)) return true;
  return false;
}

BroadcastSocket::~BroadcastSocket() { close(); }

void BroadcastSocket::close() {
  // The test and the reset to -1 make repeated calls harmless: open, fail and the destructor all
  // come through here.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  open_ = false;
}

void BroadcastSocket::fail(const char* step) {
  // errno is turned into text before close(), which may overwrite it. Callers must therefore call
  // this straight after the failing step.
  error_ = std::string(step) + ": Winsock error " + std::to_string(vd::native::winsock_error_from_errno(errno));
  close();
}

bool BroadcastSocket::open(uint16_t port, uint32_t destination) {
  close();
  port_ = port;
  destination_ = destination;
  error_.clear();
  // The host's BSD sockets need no start-up ("WSAStartup" cannot fail here).
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    fail("socket");
    return false;
  }
  const int on = 1;
  // This has to come before bind, which is where address reuse is decided.
  if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    fail("SO_REUSEADDR");
    return false;
  }
  // Without this option the system refuses a sendto to a broadcast address.
  if (setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    fail("SO_BROADCAST");
    return false;
  }
  const int flags = fcntl(fd_, F_GETFL, 0);
  if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    fail("O_NONBLOCK");
    return false;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    fail("bind");
    return false;
  }
  // Set only once every step has passed; broadcast and receive test this flag and not the
  // descriptor.
  open_ = true;
  return true;
}

bool BroadcastSocket::broadcast(const uint8_t* bytes, size_t length) {
  if (!open_) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(destination_);
  const ssize_t sent = sendto(fd_, bytes, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent < 0 || size_t(sent) != length) {
    // A short send sets no errno, so EMSGSIZE stands in for it.
    const int saved = sent < 0 ? errno : EMSGSIZE;
    error_ = "sendto: Winsock error " + std::to_string(vd::native::winsock_error_from_errno(saved));
    return false;
  }
  return true;
}

std::optional<size_t> BroadcastSocket::receive(uint8_t* buffer, size_t size) {
  if (!open_) return std::nullopt;
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  // MSG_TRUNC returns the datagram's full length even when the buffer is smaller: 1500 bytes into
  // a 1024-byte buffer gives 1500, which is reported below as 1025.
  const ssize_t got = recvfrom(fd_, buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_length);
  if (got < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      error_ = "recv: Winsock error " + std::to_string(vd::native::winsock_error_from_errno(errno));
    return std::nullopt;
  }
  const double now = steady_seconds();
  const uint32_t source = ntohl(from.sin_addr.s_addr);
  // The initial read time of -1e9 forces a read on the first datagram. After that, an interface
  // change can go unnoticed for up to two seconds.
  if (g_subnet_source || now - subnets_read_at_ > kSubnetRefreshSeconds) {
    subnets_ = local_subnets();
    subnets_read_at_ = now;
  }
  // The datagram has already left the queue, so 0 means consumed, while nullopt means nothing was
  // taken.
  if (from.sin_family != AF_INET || !source_is_local(source, subnets_)) return size_t(0);
  return size_t(got) > size ? size + 1 : size_t(got);
}

}  // namespace vd::net
