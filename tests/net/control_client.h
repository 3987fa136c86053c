// A console server on a port of the system's choosing, run on a thread of the test, and a
// plain client for it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "net/control_server.h"
#include "tests/net/loopback.h"

namespace vd::native::testing {

class TestServer {
 public:
  explicit TestServer(ControlServerOptions options = {}) {
    listen_ = control_listen_socket(0);
    sockaddr_in own{};
    socklen_t length = sizeof own;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&own), &length);
    port_ = ntohs(own.sin_port);
    options.stop = &stop_;
    thread_ = std::thread([this, options] {
      server_thread(listen_, options);
      ended_ = true;
    });
  }
  ~TestServer() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  uint16_t port() const { return port_; }
  bool ended() const { return ended_; }
  // Waits for the server thread to end by itself (not stopped); false after 60 s.
  bool wait_ended() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ended_;
  }

 private:
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

inline int connect_to(uint16_t port) { return nettest::connect_loopback(port, 60); }

inline void send_text(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += size_t(n);
  }
}

// Everything the server sends until it closes (or 60 s pass).
inline std::string read_all(int fd) {
  std::string got;
  char buffer[4096];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      got.append(buffer, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return got;
  }
}

// Whether the server has closed the connection (EOF or reset) within `ms`.
inline bool closed_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char c;
  ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n <= 0;
}

// Sends one request and reads the whole reply; with `shut` the client shuts its side after it.
inline std::string ask(uint16_t port, const std::string& request, bool shut = false) {
  int fd = connect_to(port);
  if (fd < 0) return "(no connection)";
  send_text(fd, request);
  if (shut) shutdown(fd, SHUT_WR);
  std::string reply = read_all(fd);
  close(fd);
  return reply;
}

inline int status_of(const std::string& reply) {
  if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || reply.size() < 12) return 0;
  return atoi(reply.c_str() + 9);
}

inline std::string body_of(const std::string& reply) {
  size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

}  // namespace vd::native::testing
