// Starting a detached host thread: the host's own service threads (heartbeat, sampler,
// interrupt waiter) and the host threads that run guest threads.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace vd::native {

// Starts body(argument) on a detached thread with stack_bytes of stack (0: the system's
// default); pthread_create writes the thread's id to *thread when thread is not null.
// Answers pthread_create's result: 0, or the error number.
inline int host_thread_start_detached(void* (*body)(void*), void* argument, size_t stack_bytes,
                                      pthread_t* thread = nullptr) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_bytes) pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t unnamed;
  int rc = pthread_create(thread ? thread : &unnamed, &attr, body, argument);
  pthread_attr_destroy(&attr);
  return rc;
}

}  // namespace vd::native
