// What the OS layer's own waits need of the interrupts (os.h has the
// interrupts themselves): the wake handles a wait polls beside its own, and
// whether an interrupt ends waits now. Only common/os includes this.
//
// A wait of this thread ends for the process's interrupt (a signal) and for
// the wake attached to the thread (a session's cancel, os_wake_attach).
//   interrupt_wake_handles  fills `into` with the read ends of those wakes
//                           that have one (events POLLIN), at most
//                           INTERRUPT_WAKE_HANDLES; their count
//   interrupt_waking        whether one of them ends waits now
//   interrupt_drop_stale    empties the pipe of each that no longer ends
//                           waits (a byte of a raise already acknowledged)
#pragma once

#include <poll.h>

constexpr int INTERRUPT_WAKE_HANDLES = 2;

int interrupt_wake_handles(pollfd* into);
bool interrupt_waking();
void interrupt_drop_stale();
