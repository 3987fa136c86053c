// Native 32-bit runner for the x87 translation's differential test: reads requests on
// stdin, runs each snippet on the real processor from a freshly reset x87 unit and writes
// the registers, the x87 state (from the signal frame) and the data window at the signal
// that ends it.
#define _GNU_SOURCE
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include "jit_x87_oracle32.h"
#include "snippet_runner32.h"

static sigjmp_buf g_jump;
static struct x87_oracle_reply g_reply;
struct x87_oracle_regs g_enter;
uint32_t g_target;

static void on_signal(int sig, siginfo_t* info, void* uc_void) {
  (void)info;
  ucontext_t* uc = (ucontext_t*)uc_void;
  greg_t* g = uc->uc_mcontext.gregs;
  g_reply.signal = (uint32_t)sig;
  static const int kRegs[8] = {REG_EAX, REG_ECX, REG_EDX, REG_EBX, REG_ESP, REG_EBP, REG_ESI, REG_EDI};
  for (int i = 0; i < 8; i++) g_reply.regs.r[i] = (uint32_t)g[kRegs[i]];
  g_reply.regs.eip = (uint32_t)g[REG_EIP];
  g_reply.regs.eflags = (uint32_t)g[REG_EFL];
  fpregset_t fp = uc->uc_mcontext.fpregs;
  if (fp) {
    g_reply.unit.control = (uint16_t)fp->cw;
    g_reply.unit.status = (uint16_t)fp->sw;
    g_reply.unit.tags = (uint16_t)fp->tag;
    for (int i = 0; i < 8; i++) memcpy(g_reply.unit.st[i], &fp->_st[i], 10);
  }
  siglongjmp(g_jump, 1);
}

// Resets the x87 unit, loads every register from g_enter and jumps to g_target; a signal
// ends it.
__attribute__((noinline, naked)) static void enter_guest(void) {
  __asm__ volatile(
      "fninit\n\t"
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
  void* base = mmap((void*)X87_ORACLE_BASE, X87_ORACLE_SPAN, PROT_READ | PROT_WRITE | PROT_EXEC,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (base != (void*)X87_ORACLE_BASE) {
    perror("x87 oracle: mmap");
    return 1;
  }
  install_snippet_signals(on_signal);
  static struct x87_oracle_request req;
  while (read_all(&req, sizeof req)) {
    if (req.magic != X87_ORACLE_MAGIC) return 2;
    memset(base, 0, X87_ORACLE_SPAN);
    memcpy((void*)X87_ORACLE_CODE, req.code, X87_ORACLE_WINDOW);
    memcpy((void*)X87_ORACLE_DATA, req.data, X87_ORACLE_WINDOW);
    __builtin___clear_cache((char*)X87_ORACLE_CODE, (char*)X87_ORACLE_CODE + X87_ORACLE_WINDOW);
    g_enter = req.regs;
    g_target = req.regs.eip;
    memset(&g_reply, 0, sizeof g_reply);
    alarm(30);  // a snippet that never ends is reported as SIGALRM (however busy the machine)
    if (sigsetjmp(g_jump, 1) == 0) enter_guest();
    alarm(0);
    __asm__ volatile("cld; fninit");
    g_reply.magic = X87_ORACLE_MAGIC;
    memcpy(g_reply.data, (void*)X87_ORACLE_DATA, X87_ORACLE_WINDOW);
    if (!write_all(&g_reply, sizeof g_reply)) return 3;
  }
  return 0;
}
