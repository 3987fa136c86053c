// Calling a console route over a socket pair and taking its reply apart.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace routetest {

struct Reply {
  int status = 0;
  std::string reason, content_type, body;
};

// Runs the route on one end of a socket pair and parses the HTTP reply it wrote.
inline Reply call(const std::function<void(int)>& route) {
  int ends[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  route(ends[0]);
  shutdown(ends[0], SHUT_WR);
  std::string raw;
  char chunk[4096];
  for (ssize_t n; (n = read(ends[1], chunk, sizeof chunk)) > 0;) raw.append(chunk, size_t(n));
  close(ends[0]);
  close(ends[1]);
  Reply reply;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    ADD_FAILURE() << "no whole reply header in: " << raw;
    return reply;
  }
  const std::string header = raw.substr(0, end + 2);
  reply.body = raw.substr(end + 4);
  char reason[64] = "";
  if (sscanf(header.c_str(), "HTTP/1.1 %d %63[^\r]", &reply.status, reason) != 2) ADD_FAILURE() << header;
  reply.reason = reason;
  const char* type = strstr(header.c_str(), "Content-Type: ");
  if (type) reply.content_type = std::string(type + 14, strcspn(type + 14, "\r"));
  const char* length = strstr(header.c_str(), "Content-Length: ");
  EXPECT_TRUE(length && strtoul(length + 16, nullptr, 10) == reply.body.size()) << header;
  return reply;
}

}  // namespace routetest
