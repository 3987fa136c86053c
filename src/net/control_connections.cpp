// The console's server thread: accepts loopback connections, collects each one's request
// while it arrives (a poll over up to 64 connections, so a client that connects and says
// nothing, or dribbles, holds up no one), and hands whole requests to the handler one at a
// time, oldest first.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "net/control_request.h"
#include "net/control_server.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

constexpr int kConnectionLimit = 64;
// A connection without a whole request this long after it was accepted is closed unanswered.
constexpr int64_t kRequestDeadlineMs = 2000;
// A peer silent this long after its last byte has sent all it will: its bytes are judged.
constexpr int64_t kSilenceMs = 250;
// After an accept failure that may pass (a connection aborted, no descriptors or memory).
constexpr int kAcceptPauseMs = 100;
// With a stop flag, the poll wakes at least this often to see it.
constexpr int kStopCheckMs = 100;
// Reads of what an answered peer sent beyond its request, at most (4 KB each).
constexpr int kDrainReads = 64;
// Bytes kept per connection: one more than the header limit tells a block too large.
constexpr size_t kBufferSize = kControlHeaderLimit + 1;

int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int accept_nonblocking(int listen_sock, sockaddr* address, socklen_t* length) {
  return accept4(listen_sock, address, length, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

struct Connection {
  int fd = -1;
  uint64_t order = 0;  // accept order: the oldest is the lowest
  int64_t accepted_ms = 0;
  int64_t last_byte_ms = 0;
  size_t length = 0;
  bool ready = false;  // judged: to be handed to the handler
  char* buffer = nullptr;
};

class Server {
 public:
  Server(int listen_sock, const ControlServerOptions& options)
      : listen_(listen_sock), options_(options), storage_(new char[kConnectionLimit * kBufferSize]) {
    for (int i = 0; i < kConnectionLimit; ++i) slots_[i].buffer = storage_.get() + size_t(i) * kBufferSize;
    if (!options_.accept_connection) options_.accept_connection = accept_nonblocking;
    sockaddr_in own{};
    socklen_t length = sizeof own;
    if (getsockname(listen_, reinterpret_cast<sockaddr*>(&own), &length) == 0) port_ = ntohs(own.sin_port);
  }

  ~Server() {
    for (Connection& c : slots_)
      if (c.fd >= 0) close(c.fd);
  }

  void run() {
    while (!(options_.stop && options_.stop->load())) {
      pollfd fds[kConnectionLimit + 1];
      int map[kConnectionLimit + 1];
      nfds_t n = 0;
      fds[n] = {listen_, POLLIN, 0};
      map[n++] = -1;
      bool any_ready = false;
      for (int i = 0; i < kConnectionLimit; ++i) {
        if (slots_[i].fd < 0) continue;
        if (slots_[i].ready) {
          any_ready = true;
          continue;
        }
        fds[n] = {slots_[i].fd, POLLIN, 0};
        map[n++] = i;
      }
      int r = poll(fds, n, any_ready ? 0 : wait_ms());
      if (r < 0 && errno != EINTR) {
        vd_log_error("control: poll failed: %s; the console serves nothing more\n", strerror(errno));
        return;
      }
      if (r > 0) {
        for (nfds_t k = 1; k < n; ++k)
          if (fds[k].revents) receive(slots_[map[k]]);
        if (fds[0].revents & POLLIN) {
          if (!accept_waiting()) return;
        }
      }
      expire();
      serve_oldest_ready();
    }
  }

 private:
  // Until the earliest deadline of a connection still waiting for its request (-1: none);
  // with a stop flag, at most until it is next looked at.
  int wait_ms() const {
    int64_t now = monotonic_ms();
    int64_t wait = options_.stop ? kStopCheckMs : -1;
    auto sooner = [&](int64_t deadline) {
      int64_t left = std::max<int64_t>(deadline - now, 0) + 1;
      if (wait < 0 || left < wait) wait = left;
    };
    for (const Connection& c : slots_) {
      if (c.fd < 0 || c.ready) continue;
      sooner(c.accepted_ms + kRequestDeadlineMs);
      if (c.length > 0) sooner(c.last_byte_ms + kSilenceMs);
    }
    return int(wait);
  }

  void drop(Connection& c) {
    close(c.fd);
    c.fd = -1;
    c.length = 0;
    c.ready = false;
  }

  void judge(Connection& c, bool final) {
    if (c.length == 0) {
      // Nothing was sent: nothing to answer, nothing to count.
      if (final) drop(c);
      return;
    }
    ControlRequest request = control_request_judge(std::string_view(c.buffer, c.length), final, port_);
    if (request.verdict != ControlVerdict::incomplete) c.ready = true;
  }

  void receive(Connection& c) {
    for (;;) {
      if (c.length >= kBufferSize) {
        judge(c, true);
        return;
      }
      ssize_t got = recv(c.fd, c.buffer + c.length, kBufferSize - c.length, 0);
      if (got > 0) {
        c.length += size_t(got);
        c.last_byte_ms = monotonic_ms();
        continue;
      }
      if (got == 0) {
        judge(c, true);  // the peer shut its side: what it sent is all there is
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        judge(c, false);
        return;
      }
      drop(c);  // reset by the peer, or another read error: no reply
      return;
    }
  }

  // Whether the peer belongs to the user running the console. Without the lookup the
  // console cannot tell, says so once and serves.
  bool peer_allowed(int fd, const sockaddr_in& peer) {
    if (!options_.peer_uid) return true;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    uint32_t uid = 0;
    int found = options_.peer_uid(peer, local, &uid);
    if (found < 0) {
      if (!said_no_lookup_) {
        said_no_lookup_ = true;
        vd_log_warn("control: the system cannot say which user a connection comes from; the console serves "
                    "every local connection\n");
      }
      return true;
    }
    return found == 1 && uid == uint32_t(geteuid());
  }

  // Accepts every waiting connection; false when accepting failed for good.
  bool accept_waiting() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      int fd = options_.accept_connection(listen_, reinterpret_cast<sockaddr*>(&peer), &length);
      if (fd < 0) {
        int error = errno;
        switch (error) {
          case EAGAIN:
#if EWOULDBLOCK != EAGAIN
          case EWOULDBLOCK:
#endif
            return true;
          case EINTR:
            continue;
          case ECONNABORTED:
          case EMFILE:
          case ENFILE:
          case ENOBUFS:
          case ENOMEM:
            std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptPauseMs));
            return true;
          default:
            vd_log_error("control: accept failed: %s; the console serves nothing more\n", strerror(error));
            return false;
        }
      }
      if (peer.sin_family != AF_INET || !peer_allowed(fd, peer)) {
        close(fd);  // another user's socket: closed unanswered
        continue;
      }
      Connection* slot = free_slot();
      slot->fd = fd;
      slot->order = next_order_++;
      slot->accepted_ms = slot->last_byte_ms = monotonic_ms();
      slot->length = 0;
      slot->ready = false;
    }
  }

  // A free slot, or the oldest connection's, closed to make room: the oldest still waiting
  // for its request, or when every one holds a whole request, the oldest of all.
  Connection* free_slot() {
    Connection* oldest_waiting = nullptr;
    Connection* oldest = nullptr;
    for (Connection& c : slots_) {
      if (c.fd < 0) return &c;
      if (!oldest || c.order < oldest->order) oldest = &c;
      if (!c.ready && (!oldest_waiting || c.order < oldest_waiting->order)) oldest_waiting = &c;
    }
    Connection* victim = oldest_waiting ? oldest_waiting : oldest;
    drop(*victim);
    return victim;
  }

  void expire() {
    int64_t now = monotonic_ms();
    for (Connection& c : slots_) {
      if (c.fd < 0 || c.ready) continue;
      if (c.length > 0 && now - c.last_byte_ms >= kSilenceMs) {
        judge(c, true);
        if (c.ready) continue;
      }
      if (now - c.accepted_ms >= kRequestDeadlineMs) drop(c);
    }
  }

  void serve_oldest_ready() {
    Connection* oldest = nullptr;
    for (Connection& c : slots_)
      if (c.fd >= 0 && c.ready && (!oldest || c.order < oldest->order)) oldest = &c;
    if (!oldest) return;
    ControlRequestBytes request{oldest->buffer, oldest->length, port_};
    options_.handler(oldest->fd, request);
    finish(*oldest);
  }

  // Closes an answered connection. What the peer sent beyond its request is read away
  // first: closing with unread bytes would reset the connection and could cost the peer
  // the reply it has not read yet.
  void finish(Connection& c) {
    shutdown(c.fd, SHUT_WR);
    char discard[4096];
    for (int i = 0; i < kDrainReads; ++i) {
      ssize_t got = recv(c.fd, discard, sizeof discard, MSG_DONTWAIT);
      if (got > 0) continue;
      if (got < 0 && errno == EINTR) continue;
      break;
    }
    drop(c);
  }

  int listen_;
  ControlServerOptions options_;
  std::unique_ptr<char[]> storage_;
  Connection slots_[kConnectionLimit];
  uint16_t port_ = 0;
  uint64_t next_order_ = 0;
  bool said_no_lookup_ = false;
};

}  // namespace

void server_thread(int listen_sock, const ControlServerOptions& options) {
  int flags = fcntl(listen_sock, F_GETFL);
  if (flags >= 0) fcntl(listen_sock, F_SETFL, flags | O_NONBLOCK);
  Server server(listen_sock, options);
  server.run();
}

}  // namespace vd::native
