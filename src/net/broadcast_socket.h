// The non-blocking UDP broadcast socket of LAN presence: bound to any local address on one
// port, broadcasting each datagram to one destination (255.255.255.255 unless told
// otherwise) on that port. Datagrams are received without waiting; one from a source outside
// every up IPv4 interface's subnet (loopback included) is consumed and reported empty, so
// that nothing beyond the local network reaches the caller. Guest thread only.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vd::net {

// One up IPv4 interface: its address and netmask, host byte order.
struct Subnet {
  uint32_t address;
  uint32_t netmask;
};
// Where the socket learns the local subnets (getifaddrs unless a test sets its own).
typedef std::vector<Subnet> (*SubnetSource)();
std::vector<Subnet> local_subnets();
void subnet_source_set_for_tests(SubnetSource source);
// Whether a source address (host byte order) lies inside one of the subnets.
bool source_is_local(uint32_t address, const std::vector<Subnet>& subnets);

class BroadcastSocket {
 public:
  BroadcastSocket() = default;
  ~BroadcastSocket();
  BroadcastSocket(const BroadcastSocket&) = delete;
  BroadcastSocket& operator=(const BroadcastSocket&) = delete;

  // Opens the socket on the port, broadcasting to `destination` (host byte order). False
  // with the failed step's text in `error`.
  bool open(uint16_t port, uint32_t destination = INADDR_BROADCAST);
  // One datagram of all the bytes; false (the "sendto" error recorded) when not all went.
  bool broadcast(const uint8_t* bytes, size_t length);
  bool broadcast(const std::vector<uint8_t>& bytes) { return broadcast(bytes.data(), bytes.size()); }
  // One datagram without waiting: its length, size + 1 for one larger than the buffer, 0 for
  // one dropped for its source; none when nothing is pending (or on an error, recorded).
  std::optional<size_t> receive(uint8_t* buffer, size_t size);
  // Records "<step>: Winsock error <n>" for the current errno and closes the socket.
  void fail(const char* step);
  void close();

  bool is_open() const { return open_; }
  uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  bool open_ = false;
  uint16_t port_ = 0;
  uint32_t destination_ = INADDR_BROADCAST;
  std::string error_;
  std::vector<Subnet> subnets_;
  double subnets_read_at_ = -1e9;  // steady seconds
};

}  // namespace vd::net
