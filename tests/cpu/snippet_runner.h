// The host side of a 32-bit snippet runner (jit_oracle32, jit_x87_oracle32): starts the
// runner built beside the tests as a child on two pipes and trades one fixed-size request
// for one reply.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

template <class Request, class Reply, uint32_t kMagic>
struct SnippetRunner {
  pid_t pid = -1;
  int to = -1, from = -1;

  // runner: the executable's file name in the build directory. False when it is missing.
  bool start(const char* runner) {
    std::string path = std::string(VD_BINARY_DIR) + "/" + runner;
    if (access(path.c_str(), X_OK) != 0) return false;
    int a[2], b[2];
    if (pipe(a) || pipe(b)) return false;
    pid = fork();
    if (pid == 0) {
      dup2(a[0], 0);
      dup2(b[1], 1);
      close(a[1]);
      close(b[0]);
      execl(path.c_str(), path.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(a[0]);
    close(b[1]);
    to = a[1];
    from = b[0];
    signal(SIGPIPE, SIG_IGN);
    return pid > 0;
  }

  bool ask(const Request& q, Reply* r) {
    const char* p = reinterpret_cast<const char*>(&q);
    for (size_t n = sizeof q; n;) {
      ssize_t k = write(to, p, n);
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    char* o = reinterpret_cast<char*>(r);
    for (size_t n = sizeof *r; n;) {
      ssize_t k = read(from, o, n);
      if (k <= 0) return false;
      o += k;
      n -= size_t(k);
    }
    return r->magic == kMagic;
  }

  ~SnippetRunner() {
    if (to >= 0) close(to);
    if (from >= 0) close(from);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};
