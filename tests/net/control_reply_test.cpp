// The console's reply writers and query helpers: the bytes a client receives, argument
// decoding and number bounds.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <cwchar>
#include <thread>
#include <string>

#include "net/control.h"

namespace {

using namespace vd::native;

// What the peer of a reply writer receives, the writer's socket closed after it wrote.
template <typename Write>
std::string reply_bytes(Write write) {
  int pair[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  write(pair[0]);
  close(pair[0]);
  std::string got;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pair[1], buffer, sizeof buffer)) > 0) got.append(buffer, size_t(n));
  close(pair[1]);
  return got;
}

TEST(NetConsole, RepliesAreCompleteWithLengthTypeAndConnectionClose) {
  struct Case {
    const char* what;
    std::string expected;
    std::string got;
  };
  const std::string png("\x89PNG\r\n\x1a\n\0\0", 10);
  Case cases[] = {
      {"text", "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 25\r\n"
               "Connection: close\r\n\r\nno such endpoint: /nope\n\n",
       reply_bytes([](int s) { control_reply_text(s, 404, "Not Found", "no such endpoint: %s\n\n", "/nope"); })},
      {"empty text", "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
                     "Connection: close\r\n\r\n",
       reply_bytes([](int s) { control_reply_text(s, 200, "OK", "%s", ""); })},
      {"json", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 8\r\n"
               "Connection: close\r\n\r\n{\"a\":1}\n",
       reply_bytes([](int s) { control_reply_json(s, 200, "OK", "{\"a\":1}\n", 8); })},
      {"empty json", "HTTP/1.1 409 Conflict\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
                     "Connection: close\r\n\r\n",
       reply_bytes([](int s) { control_reply_json(s, 409, "Conflict", nullptr, 0); })},
      {"bytes with zero bytes",
       "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 10\r\nConnection: close\r\n\r\n" + png,
       reply_bytes([&](int s) { control_reply_bytes(s, 200, "OK", "image/png", png.data(), png.size()); })},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(NetConsole, LargeBodyArrivesWhole) {
  std::string body(3 << 20, 'x');
  for (size_t i = 0; i < body.size(); i += 4096) body[i] = char('a' + (i / 4096) % 26);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::string got;
  // The reader drains while the writer is blocked on a full socket buffer.
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = read(pair[1], buffer, sizeof buffer)) > 0) got.append(buffer, size_t(n));
  });
  control_reply_bytes(pair[0], 200, "OK", "application/octet-stream", body.data(), body.size());
  close(pair[0]);
  reader.join();
  close(pair[1]);
  size_t header_end = got.find("\r\n\r\n");
  ASSERT_NE(header_end, std::string::npos);
  EXPECT_NE(got.find("Content-Length: 3145728\r\n"), std::string::npos);
  EXPECT_TRUE(got.compare(header_end + 4, std::string::npos, body) == 0);
}

TEST(NetConsole, PeerThatClosedCutsTheReplyShortWithoutHarm) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  close(pair[1]);
  std::string body(1 << 20, 'y');
  // No SIGPIPE, no hang: the writer gives up at the first failed send.
  control_reply_bytes(pair[0], 200, "OK", "text/plain; charset=utf-8", body.data(), body.size());
  control_reply_text(pair[0], 200, "OK", "%s", "after");
  close(pair[0]);
}

TEST(NetConsole, BodyThatCannotBeFormattedBecomesA500) {
  // A wide character with no narrow form in the C locale makes the formatting fail.
  std::string got = reply_bytes([](int s) { control_reply_text(s, 200, "OK", "%ls", L"\u00e9"); });
  EXPECT_EQ(got,
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 24\r\nConnection: close\r\n\r\nreply formatting failed\n");
}

TEST(NetConsole, QueryArgumentsDecode) {
  struct Case {
    const char* query;
    const char* name;
    size_t size;
    int present;
    const char* value;
  };
  const Case cases[] = {
      {"name=a%2Bb+c", "name", 32, 1, "a+b c"},
      {"x=%41", "x", 32, 1, "A"},
      {"x=%61%4a", "x", 32, 1, "aJ"},
      {"x=ab%4", "x", 32, 1, "ab%4"},
      {"x=%4&y=1", "x", 32, 1, "%4"},  // the second digit lies outside the value
      {"x=%zz", "x", 32, 1, "%zz"},
      {"x=%%41", "x", 32, 1, "%A"},
      {"x=%00z", "x", 32, 1, ""},  // a decoded zero byte ends the text
      {"x=", "x", 32, 1, ""},
      {"x=&y=2", "y", 32, 1, "2"},
      {"x=abcdef", "x", 4, 1, "abc"},
      {"x=abcdef", "x", 1, 1, ""},
      {"xx=1", "x", 32, 0, nullptr},
      {"ax=1", "x", 32, 0, nullptr},
      {"x", "x", 32, 0, nullptr},
      {"x&x=7", "x", 32, 1, "7"},
      {"hold=2&name=Return&name=Escape", "name", 32, 1, "Return"},
      {"&&name=F1&", "name", 32, 1, "F1"},
      {"", "name", 32, 0, nullptr},
      {"name=a", "", 32, 0, nullptr},
      {"=a", "", 32, 1, "a"},
  };
  for (const Case& c : cases) {
    char out[32];
    memset(out, '#', sizeof out);
    int got = control_query_arg(c.query, c.name, out, c.size);
    EXPECT_EQ(got, c.present) << c.query << " / " << c.name;
    if (c.present && got) {
      EXPECT_STREQ(out, c.value) << c.query << " / " << c.name;
    }
  }
  char out[8] = "keep";
  EXPECT_EQ(control_query_arg(nullptr, "x", out, sizeof out), 0);
  EXPECT_EQ(control_query_arg("x=1", nullptr, out, sizeof out), 0);
  EXPECT_EQ(control_query_arg("x=1", "x", nullptr, sizeof out), 0);
  EXPECT_EQ(control_query_arg("x=1", "x", out, 0), 0);
  EXPECT_STREQ(out, "keep");
}

TEST(NetConsole, BoundedNumbers) {
  struct Case {
    const char* text;
    int low, high;
    int ok;
    int value;
  };
  const Case cases[] = {
      {"3", 1, 4, 1, 3},
      {" 3", 1, 4, 1, 3},
      {"+3", 1, 4, 1, 3},
      {"1", 1, 4, 1, 1},
      {"4", 1, 4, 1, 4},
      {"-2", -5, 5, 1, -2},
      {"0", 1, 4, 0, 0},
      {"5", 1, 4, 0, 0},
      {"", 1, 4, 0, 0},
      {"3x", 1, 4, 0, 0},
      {"3 ", 1, 4, 0, 0},
      {"+", 1, 4, 0, 0},
      {" ", 1, 4, 0, 0},
      {"0x3", 0, 100, 0, 0},
      {"99999999999999999999", 0, 2147483647, 0, 0},
      {"4294967299", 0, 4, 0, 0},  // beyond 32 bits, not taken modulo
      {"2147483647", 0, 2147483647, 1, 2147483647},
  };
  for (const Case& c : cases) {
    int out = -77;
    EXPECT_EQ(bounded_number(c.text, c.low, c.high, &out), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(out, c.ok ? c.value : -77) << '"' << c.text << '"';
  }
  int out = -77;
  EXPECT_EQ(bounded_number(nullptr, 0, 4, &out), 0);
  EXPECT_EQ(out, -77);
}

TEST(NetConsole, OffUntilStarted) { EXPECT_EQ(control_port(), 0); }

}  // namespace
