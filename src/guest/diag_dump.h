// The engine diagnostic dump written by every fatal report of the guest runtime before it
// aborts.
#pragma once

void x86_diag_dump();
// The same dump at a log level of its own (1 info: an interrupt's dump, which reports no
// failure).
void x86_diag_dump_at(int level);
