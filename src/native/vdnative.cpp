// vdnative_main: the process entry (the start-up sequence grows here).
#include <stdio.h>

int vdnative_main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  fprintf(stderr, "vdnative: nothing to run yet.\n");
  return 77;
}
