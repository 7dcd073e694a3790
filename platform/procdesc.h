/*
 * Process descriptors: a child made together with a descriptor that poll(2)
 * reports ready once the child has ended, so that a parent can watch for the
 * end in the same poll as the child's pipes.  On Linux the descriptor is a
 * pidfd.
 */
#pragma once

#include <sys/types.h>

constexpr int PD_DAEMON = 0x01;
constexpr int PD_CLOEXEC = 0x02;

/*
 * fork(2) that also stores a descriptor for the child in *fdp, in the parent
 * only.  poll reports the descriptor ready once the child has ended (POLLIN
 * here, POLLHUP on FreeBSD: test revents for any bit); the child is still
 * reaped with waitpid.  Here the descriptor is always close-on-exec and
 * closing it never ends the child, as with PD_DAEMON: a caller that counts
 * on either sets the flag and waits for the child before closing.  Flags
 * other than PD_DAEMON and PD_CLOEXEC fail with EINVAL.
 *
 * The child is a raw copy: no pthread_atfork handler runs in it, so nothing
 * that counts on one knows it is a copy.  Until it execs it may touch only
 * its descriptors (dup2, closefrom), execve, _exit and the log to report a
 * failure, not this layer's kept state (the machine description, the
 * interface list and their watches), which stays the parent's.  In the
 * parent the next call of this layer looks for changes again, also within a
 * watch_view, so that what the child changed is seen.
 */
pid_t pdfork(int *fdp, int flags);
