// Shared pieces of the 32-bit snippet runners (jit_oracle32.c, jit_x87_oracle32.c): whole
// reads and writes on the request pipe, and the signal set-up through which a snippet's
// fault, divide error, bad instruction or time-out ends its run.
#pragma once

#include <signal.h>
#include <string.h>
#include <unistd.h>

static int read_all(void* p, size_t n) {
  char* c = (char*)p;
  while (n) {
    ssize_t r = read(0, c, n);
    if (r <= 0) return 0;
    c += r;
    n -= (size_t)r;
  }
  return 1;
}

static int write_all(const void* p, size_t n) {
  const char* c = (const char*)p;
  while (n) {
    ssize_t r = write(1, c, n);
    if (r <= 0) return 0;
    c += r;
    n -= (size_t)r;
  }
  return 1;
}

// Runs handler on an alternate stack for every signal that ends a snippet.
static void install_snippet_signals(void (*handler)(int, siginfo_t*, void*)) {
  static char altstack[65536];
  stack_t ss = {.ss_sp = altstack, .ss_size = sizeof altstack, .ss_flags = 0};
  sigaltstack(&ss, NULL);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigaction(SIGSEGV, &sa, NULL);
  sigaction(SIGFPE, &sa, NULL);
  sigaction(SIGILL, &sa, NULL);
  sigaction(SIGBUS, &sa, NULL);
  sigaction(SIGALRM, &sa, NULL);
}
