// A load on the console started in this process, shared by its load test and its benchmark:
// idle connections that never send, slow ones that send a byte every 100 ms and never the
// last one (so the server's close at 2 s is all that ends them), clients asking
// /status and clients asking /performance/reset while a stand-in guest thread runs the
// control pump every millisecond. Everything goes to 127.0.0.1 and stops by itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpu/timing.h"
#include "input/input_services.h"
#include "net/control.h"
#include "net/mailbox.h"
#include "tests/net/loopback.h"

namespace netload {

using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A loopback port nothing listens on just now.
inline int free_port() { return nettest::free_port(); }

inline int connect_to(int port) { return nettest::connect_loopback(uint16_t(port), 60); }

// One whole request: the status code of its reply, 0 when none came.
inline int request(int port, const char* path) {
  const int s = connect_to(port);
  if (s < 0) return 0;
  char text[256];
  const int n = snprintf(text, sizeof text, "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", path, port);
  if (send(s, text, size_t(n), MSG_NOSIGNAL) != n) {
    close(s);
    return 0;
  }
  std::string reply;
  char chunk[8192];
  for (;;) {
    const ssize_t got = read(s, chunk, sizeof chunk);
    if (got <= 0) break;
    reply.append(chunk, size_t(got));
  }
  close(s);
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.find("\r\n\r\n") == std::string::npos) return 0;
  return std::atoi(reply.c_str() + 9);
}

struct Plan {
  int idle = 32, slow = 8;
  int status_clients = 8, status_total = 4000;
  int reset_clients = 4, reset_total = 400;
  bool frames = false;  // a full timing ring and an interval every 16.7 ms
};

struct Result {
  double seconds = 0;
  double status_seconds = 0, reset_seconds = 0;  // until each kind's last reply
  int status_ok = 0, status_lost = 0, resets_ok = 0, resets_lost = 0, other = 0;
  uint32_t resets_done = 0;
  std::vector<double> status_ms;
  std::vector<double> idle_closed_s;  // per idle connection, -1 while still open
  int slow_closed = 0, slow_answered = 0;
  std::vector<double> slow_closed_s;  // per slow connection the server closed, from the start
  double p99_ms() const {
    if (status_ms.empty()) return 0;
    std::vector<double> v = status_ms;
    std::sort(v.begin(), v.end());
    return v[(v.size() * 99 + 99) / 100 - 1];
  }
};

inline Result run(int port, const Plan& plan) {
  Result result;
  std::atomic<bool> stop{false};
  uint64_t now_ns = vd::gpu::gpu_monotonic_ns();
  if (plan.frames) {
    vd::gpu::gpu_frame_timing_reset();
    vd::gpu::gpu_frame_timing_note(now_ns - vd::gpu::kGpuTimingRing * 16700000ull, 0);
    for (uint32_t i = 1; i <= vd::gpu::kGpuTimingRing; ++i)
      vd::gpu::gpu_frame_timing_note(now_ns - (vd::gpu::kGpuTimingRing - i) * 16700000ull, i);
  }
  // The guest thread: the control pump at every "keyboard read", a frame every 16.7 ms.
  std::thread guest([&] {
    const Clock::time_point start = Clock::now();
    double next_frame = 0.0167;
    uint32_t frame = vd::gpu::kGpuTimingRing;
    while (!stop) {
      control_pump(nullptr, since(start));
      if (plan.frames && since(start) >= next_frame) {
        vd::gpu::gpu_frame_timing_note(vd::gpu::gpu_monotonic_ns(), ++frame);
        next_frame += 0.0167;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  const uint32_t resets_before = vd::native::control_counters().resets;
  const Clock::time_point start = Clock::now();
  std::vector<int> idle;
  for (int i = 0; i < plan.idle; ++i) idle.push_back(connect_to(port));
  result.idle_closed_s.assign(size_t(plan.idle), -1);
  std::thread idle_watch([&] {
    const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      bool open = false;
      for (size_t i = 0; i < idle.size(); ++i) {
        if (idle[i] < 0 || result.idle_closed_s[i] >= 0) continue;
        open = true;
        pollfd p{idle[i], POLLIN, 0};
        char byte;
        if (poll(&p, 1, 0) > 0 && recv(idle[i], &byte, 1, MSG_DONTWAIT) <= 0) result.idle_closed_s[i] = since(start);
      }
      if (!open) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::mutex lock;
  std::vector<std::thread> clients;
  for (int i = 0; i < plan.slow; ++i)
    clients.emplace_back([&] {
      const int s = connect_to(port);
      if (s < 0) return;
      const char text[] = "GET /status HTTP/1.1\r\n\r\n";
      bool closed = false, answered = false;
      // Every byte but the last, one per 100 ms, then a wait (a minute at most) for the close.
      for (size_t at = 0; at < sizeof text - 1 && !closed; ++at) {
        const bool last = at + 2 == sizeof text;
        if (!last && send(s, text + at, 1, MSG_NOSIGNAL) != 1) closed = true;
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, last ? 60000 : 100) > 0) {
          char buffer[512];
          const ssize_t got = recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
          if (got > 0) answered = true;
          closed = true;
        }
      }
      close(s);
      std::lock_guard<std::mutex> held(lock);
      if (closed) result.slow_closed_s.push_back(since(start));
      result.slow_closed += closed;
      result.slow_answered += answered;
    });
  auto client = [&](const char* path, int count, bool timed) {
    for (int i = 0; i < count; ++i) {
      const Clock::time_point t = Clock::now();
      const int status = request(port, path);
      const double ms = since(t) * 1000;
      std::lock_guard<std::mutex> held(lock);
      const bool reset = !timed;
      if (status == 200) (reset ? result.resets_ok : result.status_ok)++;
      else if (status == 0) (reset ? result.resets_lost : result.status_lost)++;
      else ++result.other;
      if (timed) result.status_ms.push_back(ms);
    }
    std::lock_guard<std::mutex> held(lock);
    double& until = timed ? result.status_seconds : result.reset_seconds;
    until = std::max(until, since(start));
  };
  for (int i = 0; i < plan.status_clients; ++i)
    clients.emplace_back(client, "/status", plan.status_total / plan.status_clients, true);
  for (int i = 0; i < plan.reset_clients; ++i)
    clients.emplace_back(client, "/performance/reset", plan.reset_total / plan.reset_clients, false);
  for (std::thread& c : clients) c.join();
  result.seconds = since(start);
  idle_watch.join();
  for (int s : idle)
    if (s >= 0) close(s);
  stop = true;
  guest.join();
  result.resets_done = vd::native::control_counters().resets - resets_before;
  return result;
}

}  // namespace netload
