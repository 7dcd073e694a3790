#include "platform/procdesc.h"

#include "platform/watch.h"

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

pid_t
pdfork(int *fdp, int flags)
{
	if ((flags & ~(PD_DAEMON | PD_CLOEXEC)) != 0) {
		errno = EINVAL;
		return -1;
	}
	/*
	 * clone with CLONE_PIDFD is fork that makes the pidfd along with the
	 * child.  pidfd_open after fork could come too late: a child reaped
	 * behind our back (SIGCHLD ignored) would leave no process to open,
	 * or another one under its number.  The pidfd lands in the third
	 * argument on every architecture the programs are built for.
	 */
	int fd = -1;
	long pid = syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, nullptr, &fd, nullptr, nullptr);
	if (pid > 0) {
		*fdp = fd;
		watch_child_started();
	}
	return static_cast<pid_t>(pid);
}
