// The vdnative executable: everything lives in the area libraries.
#include "tarsel/platform.h"

int vdnative_main(int argc, char** argv);

int main(int argc, char** argv) {
  const int status = vdnative_main(argc, argv);
  vd_before_exit_run();
  return status;
}
