// Native 32-bit runner for the recompiler's differential test: reads requests on stdin,
// runs each snippet on the real processor and writes the state at the ending signal.
#define _GNU_SOURCE
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include "jit_oracle32.h"
#include "snippet_runner32.h"

static sigjmp_buf g_jump;
static struct jit_oracle_reply g_reply;
struct jit_oracle_regs g_enter;
uint32_t g_target;

static void on_signal(int sig, siginfo_t* info, void* uc_void) {
  (void)info;
  ucontext_t* uc = (ucontext_t*)uc_void;
  greg_t* g = uc->uc_mcontext.gregs;
  g_reply.signal = (uint32_t)sig;
  g_reply.regs.r[0] = (uint32_t)g[REG_EAX];
  g_reply.regs.r[1] = (uint32_t)g[REG_ECX];
  g_reply.regs.r[2] = (uint32_t)g[REG_EDX];
  g_reply.regs.r[3] = (uint32_t)g[REG_EBX];
  g_reply.regs.r[4] = (uint32_t)g[REG_ESP];
  g_reply.regs.r[5] = (uint32_t)g[REG_EBP];
  g_reply.regs.r[6] = (uint32_t)g[REG_ESI];
  g_reply.regs.r[7] = (uint32_t)g[REG_EDI];
  g_reply.regs.eip = (uint32_t)g[REG_EIP];
  g_reply.regs.eflags = (uint32_t)g[REG_EFL];
  siglongjmp(g_jump, 1);
}

// Loads every register from g_enter and jumps to g_target; never returns (a signal ends it).
__attribute__((noinline, naked)) static void enter_guest(void) {
  __asm__ volatile(
      "pushl g_enter+36\n\t"
      "popfl\n\t"
      "movl g_enter+4, %ecx\n\t"
      "movl g_enter+8, %edx\n\t"
      "movl g_enter+12, %ebx\n\t"
      "movl g_enter+16, %esp\n\t"
      "movl g_enter+20, %ebp\n\t"
      "movl g_enter+24, %esi\n\t"
      "movl g_enter+28, %edi\n\t"
      "movl g_enter+0, %eax\n\t"
      "jmp *g_target\n\t");
}

int main(void) {
  void* base = mmap((void*)JIT_ORACLE_BASE, JIT_ORACLE_SPAN, PROT_READ | PROT_WRITE | PROT_EXEC,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (base != (void*)JIT_ORACLE_BASE) {
    perror("jit oracle: mmap");
    return 1;
  }
  install_snippet_signals(on_signal);
  static struct jit_oracle_request req;
  while (read_all(&req, sizeof req)) {
    if (req.magic != JIT_ORACLE_MAGIC) return 2;
    memset(base, 0, JIT_ORACLE_SPAN);
    memcpy((void*)JIT_ORACLE_CODE, req.code, JIT_ORACLE_WINDOW);
    memcpy((void*)JIT_ORACLE_DATA, req.data, JIT_ORACLE_WINDOW);
    memcpy((void*)JIT_ORACLE_STACK, req.stack, JIT_ORACLE_WINDOW);
    __builtin___clear_cache((char*)JIT_ORACLE_CODE, (char*)JIT_ORACLE_CODE + JIT_ORACLE_WINDOW);
    g_enter = req.regs;
    g_target = req.regs.eip;
    memset(&g_reply, 0, sizeof g_reply);
    alarm(30);  // a snippet that never ends is reported as SIGALRM (however busy the machine)
    if (sigsetjmp(g_jump, 1) == 0) enter_guest();
    alarm(0);
    __asm__ volatile("cld");
    g_reply.magic = JIT_ORACLE_MAGIC;
    memcpy(g_reply.data, (void*)JIT_ORACLE_DATA, JIT_ORACLE_WINDOW);
    memcpy(g_reply.stack, (void*)JIT_ORACLE_STACK, JIT_ORACLE_WINDOW);
    if (!write_all(&g_reply, sizeof g_reply)) return 3;
  }
  return 0;
}
