#include "shared/exec.h"
#include "shared/exec_mask.h"

#include "platform/procdesc.h"

#include <sys/ioctl.h>
#include <sys/wait.h>

#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

extern char **environ;

namespace {

/* One chunk buffer per call; a chunk is at most one byte less, for the NUL. */
constexpr size_t EXEC_BUFSIZE = 4096;
/* The whole system's exit status for exhausted memory. */
constexpr int EXEC_EXIT_NOMEM = 51;
/* Opens of "." that push the pipes above descriptor 3. */
constexpr int EXEC_PLACEHOLDERS = 5;
#ifdef EXEC_CONFIG_INSTALLER
/* The most passwords a program holds at once. */
constexpr size_t EXEC_SECRETS_MAX = 8;
#endif
/* The longest label of a line of a child's output, "exec output [2]" and the like. */
constexpr size_t EXEC_LABEL_SIZE = 64;

struct exec_free {
	void operator()(void *p) const { free(p); }
};
using exec_text = std::unique_ptr<char, exec_free>;

/* A descriptor closed when it goes out of scope, or earlier with reset(). */
struct exec_fd {
	int fd = -1;

	exec_fd() = default;
	exec_fd(const exec_fd &) = delete;
	exec_fd &operator=(const exec_fd &) = delete;
	~exec_fd() { reset(); }

	void reset()
	{
		if (fd != -1)
			close(fd);
		fd = -1;
	}
};

struct exec_pipe {
	exec_fd rd;
	exec_fd wr;

	bool open()
	{
		int p[2];
		if (pipe2(p, O_CLOEXEC) == -1)
			return false;
		rd.fd = p[0];
		wr.fd = p[1];
		return true;
	}

	void reset()
	{
		rd.reset();
		wr.reset();
	}
};

/*
 * Descriptors on "." held while the pipes are made, so that no pipe end can
 * land on 0 to 3 even when the process was started with some of them closed;
 * the child's dup2 onto 0 to 2 then never meets one of its own pipes.
 */
struct exec_placeholders {
	exec_fd fd[EXEC_PLACEHOLDERS];

	exec_placeholders()
	{
		for (auto &p : fd) {
			p.fd = open(".", O_RDONLY | O_CLOEXEC);
			if (p.fd > 3)
				break;
		}
	}

	void release()
	{
		for (auto &p : fd)
			p.reset();
	}
};

/* The child's standard input, output and error, in the order they are made. */
enum { EXEC_STDIN, EXEC_STDOUT, EXEC_STDERR, EXEC_NPIPES };
const char *const exec_pipe_names[EXEC_NPIPES] = {"stdin", "stdout", "stderr"};

#ifdef EXEC_CONFIG_INSTALLER
char *(*exec_user_agent_provider)(void);
size_t (*exec_secrets_provider)(const char *out[], size_t max);
#endif

/* A message followed by the error text: system log or standard error. */
[[gnu::format(printf, 1, 2)]] void
exec_warn(const char *fmt, ...)
{
	int saved = errno;
	va_list ap;
	va_start(ap, fmt);
#ifdef EXEC_CONFIG_INSTALLER
	char msg[EXEC_BUFSIZE];
	vsnprintf(msg, sizeof(msg), fmt, ap);
	errno = saved;
	syslog(LOG_INFO, "%s: %m", msg);
#else
	errno = saved;
	vwarn(fmt, ap);
#endif
	va_end(ap);
}

/* A message without the error text. */
[[gnu::format(printf, 1, 2)]] void
exec_warnx(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
#ifdef EXEC_CONFIG_INSTALLER
	vsyslog(LOG_INFO, fmt, ap);
#else
	vwarnx(fmt, ap);
#endif
	va_end(ap);
}

/* Logs "label: text". */
void
exec_log_line(const char *label, const char *text)
{
	syslog(LOG_INFO, "%s: %s", label, text);
}

#ifdef EXEC_CONFIG_INSTALLER
/* The passwords the program holds now. */
std::vector<std::string_view>
exec_held_passwords()
{
	std::vector<std::string_view> held;
	if (exec_secrets_provider == nullptr)
		return held;
	const char *out[EXEC_SECRETS_MAX];
	size_t n = std::min(exec_secrets_provider(out, EXEC_SECRETS_MAX), EXEC_SECRETS_MAX);
	for (size_t i = 0; i < n; i++)
		if (out[i] != nullptr)
			held.emplace_back(out[i]);
	return held;
}

/* The masker of the run whose output is being read, if any. */
exec_masker *exec_run_masker;

/* Makes a run's masker the one its callbacks log through, while it reads. */
class exec_masking {
public:
	explicit exec_masking(exec_masker &m) : prev_(exec_run_masker) { exec_run_masker = &m; }
	exec_masking(const exec_masking &) = delete;
	exec_masking &operator=(const exec_masking &) = delete;
	~exec_masking() { exec_run_masker = prev_; }

private:
	exec_masker *prev_;
};

bool
exec_is_secret(const int secret[], int index)
{
	for (; secret != nullptr && *secret != -1; secret++)
		if (*secret == index)
			return true;
	return false;
}

/* Each argument whole, but those the caller names as passwords. */
void
exec_log_args(const char *const argv[], const int secret[])
{
	for (int i = 0; argv[i] != nullptr; i++)
		syslog(LOG_INFO, "%s: argv[%d]: %s", "exec", i, exec_is_secret(secret, i) ? EXEC_MASK : argv[i]);
}
#endif

/* Logs "label: text", a chunk of a child's output; masked in the installer. */
void
exec_log_chunk(const char *label, [[maybe_unused]] int fd, const char *text)
{
#ifdef EXEC_CONFIG_INSTALLER
	if (exec_run_masker != nullptr && !exec_run_masker->empty()) {
		exec_run_masker->chunk(label, fd, text);
		return;
	}
#endif
	exec_log_line(label, text);
}

/*
 * The child's environment, made in the parent so that the child has nothing
 * to allocate, change or free before execve: ours, with HTTP_USER_AGENT
 * replaced by the provider's text in the installer.  Empty (null) when the
 * child simply inherits ours.
 */
class exec_env {
public:
	exec_env()
	{
#ifdef EXEC_CONFIG_INSTALLER
		if (exec_user_agent_provider == nullptr)
			return;
		exec_text text(exec_user_agent_provider());
		if (text == nullptr)
			return;
		static constexpr char var[] = "HTTP_USER_AGENT=";
		constexpr size_t varlen = sizeof(var) - 1;
		size_t len = varlen + strlen(text.get()) + 1;
		entry_.reset(static_cast<char *>(malloc(len)));
		if (entry_ == nullptr)
			exit(EXEC_EXIT_NOMEM);
		memcpy(entry_.get(), var, varlen);
		memcpy(entry_.get() + varlen, text.get(), len - varlen);

		size_t n = 0;
		for (char **e = environ; e != nullptr && *e != nullptr; e++)
			n++;
		envp_.reset(static_cast<char **>(calloc(n + 2, sizeof(char *))));
		if (envp_ == nullptr)
			exit(EXEC_EXIT_NOMEM);
		size_t k = 0;
		for (char **e = environ; e != nullptr && *e != nullptr; e++)
			if (strncmp(*e, var, varlen) != 0)
				envp_.get()[k++] = *e;
		envp_.get()[k] = entry_.get();
#endif
	}

	char *const *get() const { return envp_.get(); }

private:
	exec_text entry_;
	std::unique_ptr<char *, exec_free> envp_;
};

/*
 * The child, in a process of its own (pdfork copies like fork): with vfork
 * the failure message would run the log or stdio code in the parent's memory.
 */
[[noreturn]] void
exec_child(const char *const argv[], const exec_pipe pipes[EXEC_NPIPES], char *const envp[])
{
	if (dup2(pipes[EXEC_STDIN].rd.fd, STDIN_FILENO) == -1 ||
	    dup2(pipes[EXEC_STDOUT].wr.fd, STDOUT_FILENO) == -1 ||
	    dup2(pipes[EXEC_STDERR].wr.fd, STDERR_FILENO) == -1)
		_exit(1);
	closefrom(3);
	if (envp != nullptr)
		execve(argv[0], const_cast<char *const *>(argv), envp);
	else
		execv(argv[0], const_cast<char *const *>(argv));
	/* In the client this lands on our stderr pipe, so the caller sees it. */
	exec_warn("%s: failed to run %s", "exec", argv[0]);
	_exit(1);
}

/*
 * Reads one chunk of at most `max` bytes and hands it to the callback.
 * Returns the bytes delivered, 0 when there is nothing more (end of file, or
 * nothing left in a non-blocking pipe), -1 when the reading ends.
 */
ssize_t
exec_chunk(int fd, size_t max, int stream, char *buf, exec_cb cb, void *arg)
{
	memset(buf, 0, EXEC_BUFSIZE);
	ssize_t n = read(fd, buf, std::min(max, EXEC_BUFSIZE - 1));
	if (n == -1 && errno == EAGAIN)
		return 0;
	if (n == -1) {
		exec_warn("%s: reading error", "exec");
		return -1;
	}
	if (n > 0) {
		int rc = cb(buf, n, stream, arg);
		if (rc != 0) {
			exec_warnx("%s: callback failed: %d", "exec", rc);
			return -1;
		}
	}
	return n;
}

/* The pipes of the child's output, then its process descriptor. */
enum { EXEC_POLL_OUT, EXEC_POLL_ERR, EXEC_POLL_CHILD, EXEC_NPOLL };
const int exec_streams[2] = {STDOUT_FILENO, STDERR_FILENO};

/*
 * The child has ended, so everything it wrote is in the pipes by now.  Hand
 * on what they hold at this moment, and no more: a process that inherited a
 * pipe may keep it open, and writing, for ever.  The reads are non-blocking
 * in case the pipe holds less than it said.
 */
void
exec_drain(const struct pollfd pfd[EXEC_NPOLL], char *buf, exec_cb cb, void *arg)
{
	size_t left[2] = {0, 0};
	for (int i = 0; i < 2; i++) {
		int n = 0;
		if (pfd[i].fd == -1)
			continue;
		if (ioctl(pfd[i].fd, FIONREAD, &n) == -1 ||
		    fcntl(pfd[i].fd, F_SETFL, fcntl(pfd[i].fd, F_GETFL) | O_NONBLOCK) == -1) {
			exec_warn("%s: reading error", "exec");
			return;
		}
		left[i] = static_cast<size_t>(std::max(n, 0));
	}
	while (left[0] > 0 || left[1] > 0) {
		for (int i = 0; i < 2; i++) {
			if (left[i] == 0)
				continue;
			ssize_t n = exec_chunk(pfd[i].fd, left[i], exec_streams[i], buf, cb, arg);
			if (n == -1)
				return;
			left[i] = n == 0 ? 0 : left[i] - static_cast<size_t>(n);
		}
	}
}

/*
 * While the child runs: one chunk per stream per pass, each pipe read to its
 * end of file, so that a pipe that hangs up first does not cut off the other.
 * Once the child has ended, what is still in the pipes is drained and the
 * reading ends, whether or not anyone else still holds a pipe open.
 */
void
exec_read(int out, int err, int child, char *buf, exec_cb cb, void *arg)
{
	struct pollfd pfd[EXEC_NPOLL] = {
	    {out, POLLIN, 0}, {err, POLLIN, 0}, {child, POLLIN | POLLHUP, 0}};

	while (pfd[EXEC_POLL_OUT].fd != -1 || pfd[EXEC_POLL_ERR].fd != -1) {
		if (poll(pfd, EXEC_NPOLL, -1) <= 0)
			return;
		for (int i = 0; i < 2; i++) {
			/* A hang-up or error alone still gets its read: end of file or the error. */
			if (pfd[i].fd == -1 || pfd[i].revents == 0)
				continue;
			ssize_t n = exec_chunk(pfd[i].fd, EXEC_BUFSIZE - 1, exec_streams[i], buf, cb, arg);
			if (n == -1)
				return;
			if (n == 0)
				pfd[i].fd = -1; /* poll skips it from now on */
		}
		if (pfd[EXEC_POLL_CHILD].revents != 0) {
			exec_drain(pfd, buf, cb, arg);
			return;
		}
	}
}

int
exec_wait(pid_t pid, [[maybe_unused]] const char *path)
{
	int status;
	if (waitpid(pid, &status, 0) == -1) {
		exec_warn("waitpid error");
		return -1;
	}
	if (WIFSIGNALED(status)) {
		exec_warnx("%s: received signal %d.  exiting.", "exec", WTERMSIG(status));
		return -1;
	}
	if (!WIFEXITED(status))
		return -1;
#ifdef EXEC_CONFIG_INSTALLER
	syslog(LOG_INFO, "%s: %s exited with status: %d", "exec", path, WEXITSTATUS(status));
#endif
	return WEXITSTATUS(status);
}

} // namespace

int
exec_masked(const char *const argv[], [[maybe_unused]] const int secret[], exec_cb cb, void *arg)
{
#ifdef EXEC_CONFIG_INSTALLER
	exec_log_args(argv, secret);
	exec_masker masker(exec_held_passwords(), exec_log_line);
#endif

	exec_placeholders placeholders;
	exec_pipe pipes[EXEC_NPIPES];
	for (int i = 0; i < EXEC_NPIPES; i++) {
		if (!pipes[i].open()) {
			/* Descriptors back first: the log may need one to reconnect. */
			int saved = errno;
			for (int j = 0; j < i; j++)
				pipes[j].reset();
			errno = saved;
			exec_warn("cannot create %s pipe", exec_pipe_names[i]);
			return -1;
		}
	}
	placeholders.release();

	exec_env env;
	exec_fd child;
	pid_t pid = pdfork(&child.fd, PD_CLOEXEC);
	if (pid == -1) {
		int saved = errno;
		for (auto &p : pipes)
			p.reset();
		errno = saved;
		exec_warn("cannot fork");
		return -1;
	}
	if (pid == 0)
		exec_child(argv, pipes, env.get());
	pipes[EXEC_STDIN].rd.reset();
	pipes[EXEC_STDOUT].wr.reset();
	pipes[EXEC_STDERR].wr.reset();

	exec_text buf(static_cast<char *>(malloc(EXEC_BUFSIZE)));
	if (buf == nullptr)
		exit(EXEC_EXIT_NOMEM);
	{
#ifdef EXEC_CONFIG_INSTALLER
		exec_masking masking(masker);
#endif
		exec_read(pipes[EXEC_STDOUT].rd.fd, pipes[EXEC_STDERR].rd.fd, child.fd, buf.get(), cb, arg);
#ifdef EXEC_CONFIG_INSTALLER
		masker.flush();
#endif
	}
	buf.reset();

	/*
	 * Standard input reaches its end only now; a child, or a process it left
	 * behind, that still writes gets SIGPIPE.
	 */
	pipes[EXEC_STDIN].wr.reset();
	pipes[EXEC_STDOUT].rd.reset();
	pipes[EXEC_STDERR].rd.reset();
	return exec_wait(pid, argv[0]);
}

int
exec(const char *const argv[], exec_cb cb, void *arg)
{
	return exec_masked(argv, nullptr, cb, arg);
}

int
exec_iobuf_cb(char *buf, ssize_t /* buflen */, int fd, void *arg)
{
	auto *io = static_cast<struct _exec_iobuf *>(arg);
	char label[EXEC_LABEL_SIZE];
	char *text;
	ssize_t *len, size;

	switch (fd) {
	case STDOUT_FILENO:
		text = io->out, len = &io->out_len, size = io->out_size;
		break;
	case STDERR_FILENO:
		text = io->err, len = &io->err_len, size = io->err_size;
		break;
	default:
		snprintf(label, sizeof(label), "%s: unknown fd: %d\nData", "exec_iobuf_cb", fd);
		exec_log_chunk(label, fd, buf);
		return 0;
	}
	/*
	 * What strlcat(text, buf, size) would do, without rescanning the text:
	 * the stored text is as long as the length kept so far, up to size - 1.
	 */
	size_t cap = size > 0 ? static_cast<size_t>(size) - 1 : 0;
	size_t have = std::min(static_cast<size_t>(std::max<ssize_t>(*len, 0)), cap);
	size_t add = strlen(buf);
	size_t kept = std::min(add, cap - have);
	if (size > 0) {
		memcpy(text + have, buf, kept);
		text[have + kept] = '\0';
	}
	*len = static_cast<ssize_t>(have + add);
	if (*len >= size) {
		snprintf(label, sizeof(label), "%s: too much data, fd: %d discarding", "exec_iobuf_cb", fd);
		exec_log_chunk(label, fd, buf);
	}
	return 0;
}

int
exec_syslog_cb(char *buf, ssize_t /* buflen */, int fd, void * /* arg */)
{
	char label[EXEC_LABEL_SIZE];
	snprintf(label, sizeof(label), "exec output [%d]", fd);
	exec_log_chunk(label, fd, buf);
	return 0;
}

void
exec_log_output(const char *label, const char *text)
{
#ifdef EXEC_CONFIG_INSTALLER
	exec_masker masker(exec_held_passwords(), exec_log_line);
	if (!masker.empty()) {
		exec_log_line(label, masker.mask(text).c_str());
		return;
	}
#endif
	exec_log_line(label, text);
}

int
exec_stdout_cb(char *buf, ssize_t /* buflen */, int fd, void * /* arg */)
{
	printf("exec output [%d]: %s\n", fd, buf);
	return 0;
}

#ifdef EXEC_CONFIG_INSTALLER
void
exec_set_secrets(size_t (*provider)(const char *out[], size_t max))
{
	exec_secrets_provider = provider;
}

void
exec_set_user_agent(char *(*provider)(void))
{
	exec_user_agent_provider = provider;
}
#endif
