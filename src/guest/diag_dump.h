// The engine diagnostic dump written by every fatal report of the guest runtime before it
// aborts.
#pragma once

void x86_diag_dump();
