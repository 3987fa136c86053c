// Which user owns the other end of a loopback connection: the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag) looked up by the connection's address pair.
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "net/control_server.h"

namespace vd::native {

int control_peer_uid(const sockaddr_in& peer, const sockaddr_in& local, uint32_t* uid) {
  int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return -1;
  timeval timeout{1, 0};
  setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The peer's own socket: its source is our peer address, its destination our address.
  message.request.id.idiag_sport = peer.sin_port;
  message.request.id.idiag_dport = local.sin_port;
  memcpy(message.request.id.idiag_src, &peer.sin_addr, sizeof peer.sin_addr);
  memcpy(message.request.id.idiag_dst, &local.sin_addr, sizeof local.sin_addr);
  message.request.id.idiag_if = 0;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    close(nl);
    return -1;
  }
  alignas(nlmsghdr) char reply[8192];
  ssize_t n;
  do {
    n = recv(nl, reply, sizeof reply, 0);
  } while (n < 0 && errno == EINTR);
  close(nl);
  if (n < 0) return -1;
  int answer = -1;
  for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // No such socket: the peer is gone (or was never a local TCP socket).
      if (h->nlmsg_len >= NLMSG_LENGTH(sizeof *error) && error->error == -ENOENT) return 0;
      return -1;
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      *uid = found->idiag_uid;
      return 1;
    }
    if (h->nlmsg_type == NLMSG_DONE) break;
  }
  return answer;
}

}  // namespace vd::native
