/* Launches a program with a signal already pending: the signal is blocked, sent to this
 * process, and the program is exec'd with it still blocked and pending, so the program's
 * interrupt waiter takes it whenever it starts and the delivery never races its start-up.
 *   fault_interrupt_launch SIGNO PROGRAM [ARGUMENT...] */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
int main(int argc, char** argv) {
  if (argc < 3) return 64;
  int signo = atoi(argv[1]);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  sigprocmask(SIG_BLOCK, &set, NULL);
  signal(signo, SIG_DFL);
  kill(getpid(), signo); // process-directed, so any thread of the new image may take it
  execv(argv[2], argv + 2);
  perror("execv");
  return 127;
}
