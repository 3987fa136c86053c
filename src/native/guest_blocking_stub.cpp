// The blocking-call bracket of the guest thread layer, for host calls that may wait on the
// outside world (socket calls, name look-ups).
//
// Stand-in until the guest thread layer and its guest lock exist: with one guest thread
// and no lock there is nothing to release or retake. Weak, so that the thread layer's own
// definitions replace these without a link conflict.
__attribute__((weak)) void guest_blocking_begin() {}
__attribute__((weak)) void guest_blocking_end() {}
