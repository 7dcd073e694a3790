/*
 * Process descriptors: ready in poll exactly when the child has ended, the
 * child still reaped with waitpid.
 */
#include "platform/procdesc.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool
ended(int fd, int timeout)
{
	struct pollfd p = {fd, POLLIN, 0};
	// Any event counts, not just POLLIN; a timeout or a failed poll gives false.
	return poll(&p, 1, timeout) == 1 && p.revents != 0;
}

} // namespace

TEST(Procdesc, ReadyOnceTheChildHasEnded)
{
	int gate[2];
	ASSERT_EQ(pipe(gate), 0);
	int fd = -1;
	pid_t pid = pdfork(&fd, PD_CLOEXEC);
	ASSERT_NE(pid, -1);
	if (pid == 0) {
		char c;
		// The child's own copy of the write end must go, or its read would never reach end of
		// file.
		close(gate[1]);
		_exit(read(gate[0], &c, 1) == 0 ? 7 : 1);
	}
	close(gate[0]);
	EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
	// The child is still blocked in read, so the descriptor must not be ready yet.
	EXPECT_FALSE(ended(fd, 0));

	close(gate[1]); /* the child's end of file: it exits */
	EXPECT_TRUE(ended(fd, 10000));
	int status = 0;
	EXPECT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 7);
	close(fd);
}

TEST(Procdesc, ReadyWhenTheChildWasReapedBehindOurBack)
{
	// With SIGCHLD ignored the kernel reaps the child itself, so waitpid finds none, but the
	// descriptor must still become ready.
	signal(SIGCHLD, SIG_IGN);
	int fd = -1;
	pid_t pid = pdfork(&fd, 0);
	ASSERT_NE(pid, -1);
	if (pid == 0)
		_exit(0);
	EXPECT_TRUE(ended(fd, 10000));
	EXPECT_EQ(waitpid(pid, nullptr, 0), -1);
	EXPECT_EQ(errno, ECHILD);
	close(fd);
	signal(SIGCHLD, SIG_DFL);
}

TEST(Procdesc, UnknownFlagsMakeNoChild)
{
	int fd = -1;
	errno = 0;
	EXPECT_EQ(pdfork(&fd, 0x100), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(fd, -1);
	// ECHILD means no child exists at all, running or ended.
	EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
	EXPECT_EQ(errno, ECHILD);
}
