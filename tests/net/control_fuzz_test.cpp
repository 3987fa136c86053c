// Seeded mutations of valid requests through the request judge and the query helpers, and a
// sample of them through a live server: no fault, and every decision keeps its promises.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "net/control.h"
#include "net/control_client.h"
#include "net/control_request.h"
#include "net/control_server.h"

namespace {

using namespace vd::native;
using namespace vd::native::testing;

constexpr int kMutations = 200000;
constexpr int kLiveEvery = 100;  // one mutation in this many also goes through a socket
constexpr uint16_t kPort = 8420;

const char* const kSeeds[] = {
    "GET /status HTTP/1.1\r\nHost: 127.0.0.1:8420\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n",
    "GET /key?name=Return&hold=0.5 HTTP/1.1\r\nHost: localhost:8420\r\n\r\n",
    "POST /pad?axis=leftx&value=-1 HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
    "GET /touch?x=0.5&y=0.9&phase=down HTTP/1.1\r\nOrigin: http://127.0.0.1:8420\r\n"
    "Sec-Fetch-Site: same-origin\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n\r\n",
    "GET /console?command=openmenu+online HTTP/1.1\r\nSec-Fetch-Site: none\r\n\r\n",
    "GET /script?text=print%28%22hi%22%29 HTTP/1.1\n\n",
    "GET /entities?match=%zz%4 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n",
    "GET /nope?x=1\r\n\r\n",
    "GET /performance/probe?n=4096 HTTP/1.1\r\nHost: 127.0.0.1:8420\r\nX-A: b\r\nX-C: d\r\n\r\n",
};

const char kInteresting[] = " \r\n?&=%+:/\t\0";

std::string mutate(std::mt19937& rng, std::string s) {
  auto pick = [&](size_t n) { return n == 0 ? size_t(0) : size_t(rng() % n); };
  int steps = 1 + int(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 9) {
      case 0:  // flip a byte
        if (!s.empty()) s[pick(s.size())] = char(rng());
        break;
      case 1:  // insert a byte that matters to the parser
        s.insert(pick(s.size() + 1), 1, kInteresting[pick(sizeof kInteresting - 1)]);
        break;
      case 2:  // delete a run
        if (!s.empty()) {
          size_t at = pick(s.size());
          s.erase(at, 1 + pick(16));
        }
        break;
      case 3:  // duplicate a run
        if (!s.empty()) {
          size_t at = pick(s.size());
          s.insert(at, s.substr(at, 1 + pick(32)));
        }
        break;
      case 4:  // cut short
        s.resize(pick(s.size() + 1));
        break;
      case 5:  // a header line of a kind the judge reads
      {
        static const char* const kLines[] = {"Host: rebind.example:8420\r\n", "Origin: null\r\n",
                                             "Sec-Fetch-Site: cross-site\r\n", "User-Agent: Mozilla/4.0\r\n",
                                             "Host: 127.0.0.1:8420\r\n", "Sec-Fetch-Site: none\r\n", "\r\n"};
        size_t line = s.find('\n');
        s.insert(line == std::string::npos ? s.size() : line + 1, kLines[pick(7)]);
        break;
      }
      case 6:  // a long run, sometimes past the header limit
        s.insert(pick(s.size() + 1), 1 + pick(rng() % 8 == 0 ? 12000 : 300), char('a' + pick(26)));
        break;
      case 7:  // percent escapes in the query
        s.insert(pick(s.size() + 1), rng() % 2 ? "%4" : "%41");
        break;
      default:  // random bytes
        for (size_t n = 1 + pick(8); n > 0; --n) s.insert(pick(s.size() + 1), 1, char(rng()));
        break;
    }
  }
  return s;
}

bool inside(std::string_view part, const std::string& whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// How often each decision was taken, so the mutations are seen to reach all of them.
int g_verdicts[5];
int g_waited;

void check_judge(const std::string& bytes) {
  ControlRequest waiting = control_request_judge(bytes, false, kPort);
  ControlRequest final = control_request_judge(bytes, true, kPort);
  ++g_verdicts[int(final.verdict)];
  g_waited += waiting.verdict == ControlVerdict::incomplete;
  ASSERT_NE(final.verdict, ControlVerdict::incomplete);
  if (waiting.verdict != ControlVerdict::incomplete) {
    // Deciding early never decides differently from waiting for the end.
    ASSERT_EQ(waiting.verdict, final.verdict);
    ASSERT_EQ(waiting.path, final.path);
    ASSERT_EQ(waiting.query, final.query);
  } else {
    ASSERT_LE(bytes.size(), kControlHeaderLimit);
  }
  if (final.verdict == ControlVerdict::header_too_large) {
    ASSERT_GT(bytes.size(), kControlHeaderLimit);
  }
  if (final.verdict != ControlVerdict::route) return;
  ASSERT_TRUE(inside(final.path, bytes));
  ASSERT_TRUE(inside(final.query, bytes));
  ASSERT_EQ(final.path.find_first_of(" ?\n"), std::string_view::npos);
  ASSERT_EQ(final.query.find_first_of(" \n"), std::string_view::npos);
  ASSERT_LE(final.path.size() + final.query.size(), kControlHeaderLimit);

  // The query helpers on whatever the query became.
  std::string query(final.query);
  for (const char* name : {"name", "x", "n", "", "hold"}) {
    for (size_t size : {size_t(1), size_t(4), size_t(32)}) {
      char out[33];
      memset(out, 0x55, sizeof out);
      int present = control_query_arg(query.c_str(), name, out, size);
      ASSERT_TRUE(present == 0 || present == 1);
      if (present) {
        ASSERT_LT(strnlen(out, size), size);
      }
      ASSERT_EQ(static_cast<unsigned char>(out[32]), 0x55);
      int number = -12345;
      if (present && bounded_number(out, -4096, 4096, &number)) {
        ASSERT_GE(number, -4096);
        ASSERT_LE(number, 4096);
      } else if (present) {
        ASSERT_EQ(number, -12345);
      }
    }
  }
}

// Live: a route's own work stays out of it (several wait for a guest thread that the test has
// not got); everything else is the console's own answer.
void answer_or_route(int sock, const ControlRequestBytes& request) {
  ControlRequest judged = control_request_judge(std::string_view(request.bytes, request.length), true, request.port);
  if (judged.verdict == ControlVerdict::route && control_route_find(judged.path)) {
    control_reply_text(sock, 200, "OK", "routed\n");
    return;
  }
  serve(sock, request);
}

void check_reply(const std::string& reply) {
  ASSERT_EQ(reply.rfind("HTTP/1.1 ", 0), 0u) << reply.substr(0, 80);
  size_t header_end = reply.find("\r\n\r\n");
  ASSERT_NE(header_end, std::string::npos);
  size_t length_at = reply.find("\r\nContent-Length: ");
  ASSERT_LT(length_at, header_end);
  size_t length = strtoul(reply.c_str() + length_at + 18, nullptr, 10);
  ASSERT_EQ(reply.size() - header_end - 4, length);
  int status = status_of(reply);
  ASSERT_TRUE(status == 200 || status == 400 || status == 403 || status == 404) << status;
}

TEST(NetConsoleFuzz, SeededMutationsOfValidRequests) {
  ControlServerOptions options;
  options.handler = answer_or_route;
  TestServer server(options);
  std::mt19937 rng(0x5eed2026u);
  int live = 0;
  for (int i = 0; i < kMutations; ++i) {
    std::string request = mutate(rng, kSeeds[i % (sizeof kSeeds / sizeof kSeeds[0])]);
    ASSERT_NO_FATAL_FAILURE(check_judge(request)) << "mutation " << i;
    if (i % kLiveEvery != 0 || request.empty()) continue;
    // The live server judges on its own port; the client shuts its side, so nothing waits.
    std::string reply = ask(server.port(), request, true);
    ASSERT_NO_FATAL_FAILURE(check_reply(reply)) << "mutation " << i;
    ++live;
  }
  EXPECT_GT(live, kMutations / kLiveEvery / 2);
  for (ControlVerdict v : {ControlVerdict::unparseable, ControlVerdict::header_too_large, ControlVerdict::cross_site,
                           ControlVerdict::route})
    EXPECT_GT(g_verdicts[int(v)], 100) << int(v);
  EXPECT_GT(g_waited, 1000);
  // Still serving after all of it.
  std::string reply = ask(server.port(), "GET /nope HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_of(reply), 404);
}

}  // namespace
