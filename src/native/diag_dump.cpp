// Engine diagnostic dump.
#include "native/diag_dump.h"

// Stub until the engine glue and its reports are built: there is nothing to dump yet.
void x86_diag_dump() {}
