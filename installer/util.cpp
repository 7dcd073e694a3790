/*
 * Gives the installer allocation that exits on failure, small-file reading and writing, strict
 * number parsing, exact formatting and argument lists for running programs. The two writers open
 * their file in different ways, then both hand the descriptor to file_fill, which sizes, writes
 * and syncs it. Making and cleaning temporary files share tmp_x_start and tmp_chars, so the
 * cleaner matches the names the creator can produce. Many log lines end in %m, so errno has to
 * survive from the failing call to the syslog call.
 */
#include "installer/util.h"

#include <bsd/stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

/* What replaces each trailing "X" of a template. */
constexpr char tmp_chars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int tmp_tries = 1000;

/* Where a template's trailing "X" characters begin: its length when it has none. */
size_t
tmp_x_start(std::string_view tmpl)
{
	size_t first = tmpl.size();
	// For "/tmp/a.XXX" the size is 10 and the scan stops at 7, just after the dot.
	while (first > 0 && tmpl[first - 1] == 'X')
		first--;
	return first;
}

/*
 * mkostemp as BSD has it: every trailing "X" is replaced, where glibc's
 * replaces only six and refuses the installer's seven.
 */
int
tmp_create(char *tmpl, int flags)
{
	size_t len = strlen(tmpl);
	size_t first = tmp_x_start(tmpl);
	// With no "X" there would be a single possible name and nothing to vary between tries.
	if (first == len) {
		errno = EINVAL;
		return -1;
	}
	for (int i = 0; i < tmp_tries; i++) {
		// Each try redraws the whole tail from the saved offsets, because after the first try the
		// template no longer shows where its "X" characters were. The "- 1" keeps the alphabet's
		// closing NUL from being drawn.
		for (size_t j = first; j < len; j++)
			tmpl[j] = tmp_chars[arc4random_uniform(sizeof(tmp_chars) - 1)];
		// O_EXCL makes an existing name, even a symbolic link, fail with EEXIST instead of being
		// opened.
		int fd = open(tmpl, O_RDWR | O_CREAT | O_EXCL | flags, 0600);
		// Only a name already taken is worth another try; other errors go back with open's errno.
		if (fd != -1 || errno != EEXIST)
			return fd;
	}
	errno = EEXIST;
	return -1;
}

int
write_all(int fd, const char *buf, size_t len)
{
	while (len > 0) {
		ssize_t n = write(fd, buf, len);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1)
			return -1;
		// A write that makes no progress would loop forever; errno is set so that the caller's %m
		// has a reason to print.
		if (n == 0) {
			errno = ENOSPC;
			return -1;
		}
		buf += n;
		len -= static_cast<size_t>(n);
	}
	return 0;
}

/*
 * Gives an open file its size and contents, for the two writers.  The data
 * is written, never copied through a mapping, which a full file system
 * would answer with SIGBUS.
 */
int
file_fill(int fd, const char *label, const char *name, const char *buf, size_t len)
{
	// file_write opens without O_TRUNC, so this is what drops the tail of a longer old file: 100
	// bytes replaced by 40 leave exactly 40. The file offset stays at 0 for the write that
	// follows.
	if (ftruncate(fd, static_cast<off_t>(len)) == -1 || fsync(fd) == -1) {
		syslog(LOG_INFO, "%s: Cannot adjust the file size: %s: %m", label, name);
		return -1;
	}
	if (len == 0) {
		/* An empty file is refused as it always was: a mapping of nothing. */
		errno = EINVAL;
		syslog(LOG_INFO, "cannot mmap file: %s: %m", name);
		return -1;
	}
	// The second fsync turns an error that shows up only when the data reaches the disk into a
	// failure here.
	if (write_all(fd, buf, len) == -1 || fsync(fd) == -1) {
		syslog(LOG_INFO, "%s: Cannot write file: %s: %m", label, name);
		return -1;
	}
	return 0;
}

} // namespace

// exit runs no destructors of local objects, so cleanup held by callers on the stack does not
// happen.
void
util_nomem(void)
{
	exit(UTIL_EXIT_NOMEM);
}

void *
util_calloc(size_t nmemb, size_t size)
{
	void *p = calloc(nmemb, size);
	if (p == nullptr)
		util_nomem();
	return p;
}

void *
util_reallocarray(void *ptr, size_t nmemb, size_t size)
{
	// A product that overflows also yields null, so it ends the program instead of giving a block
	// that is too small.
	void *p = reallocarray(ptr, nmemb, size);
	if (p == nullptr)
		util_nomem();
	return p;
}

char *
util_strdup(const char *s)
{
	char *p = strdup(s);
	if (p == nullptr)
		util_nomem();
	return p;
}

util_fd::~util_fd()
{
	if (fd_ != -1)
		close(fd_);
}

int
file_exists(const char *file, int quiet)
{
	struct stat st;
	// stat follows symbolic links, so a link to a regular, non-empty file passes.
	if (stat(file, &st) == -1) {
		if (!quiet)
			syslog(LOG_INFO, "%s: cannot read file: %m", "file_exists");
		return -1;
	}
	if (!S_ISREG(st.st_mode)) {
		if (!quiet)
			syslog(LOG_INFO, "%s: not a file", "file_exists");
		return -1;
	}
	if (st.st_size == 0) {
		if (!quiet)
			syslog(LOG_INFO, "%s: truncated file", "file_exists");
		return -1;
	}
	return 1;
}

int
file_load(const char *file, char **buf, size_t *len)
{
	if (buf == nullptr)
		return -1;
	if (len != nullptr)
		*len = 0;
	*buf = nullptr;

	util_fd fd(open(file, O_RDONLY | O_CLOEXEC));
	if (fd.get() == -1) {
		syslog(LOG_INFO, "cannot open file: %s: %m", file);
		return -1;
	}
	struct stat st;
	if (fstat(fd.get(), &st) == -1) {
		syslog(LOG_INFO, "cannot get file stat: %s: %m", file);
		return -1;
	}
	if (len != nullptr)
		*len = static_cast<size_t>(st.st_size);
	if (st.st_size > static_cast<off_t>(FILE_SIZE_MAX)) {
		syslog(LOG_INFO, "file too big: %s: size: %jd", file, static_cast<intmax_t>(st.st_size));
		return -1;
	}
	if (st.st_size <= 0) {
		/* An empty file is refused as it always was: a mapping of nothing. */
		errno = EINVAL;
		syslog(LOG_INFO, "cannot mmap file: %s: %m", file);
		return -1;
	}

	/* Exactly the size seen: a file that shrinks in between fails here. */
	size_t size = static_cast<size_t>(st.st_size);
	// The extra byte is zeroed by the allocation and never read into, which makes it the closing
	// NUL.
	util_text data(static_cast<char *>(util_calloc(size + 1, 1)));
	for (size_t got = 0; got < size;) {
		ssize_t n = read(fd.get(), data.get() + got, size - got);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1) {
			syslog(LOG_INFO, "cannot read file: %s: %m", file);
			return -1;
		}
		if (n == 0) {
			syslog(LOG_INFO, "cannot read file: %s: read %jd of %jd bytes", file,
			    static_cast<intmax_t>(got), static_cast<intmax_t>(size));
			return -1;
		}
		got += static_cast<size_t>(n);
	}
	*buf = data.release();
	return 0;
}

int
file_tmp_write(char *tmpl, const char *buf, size_t len)
{
	if (len > FILE_SIZE_MAX) {
		syslog(LOG_INFO, "%s: File too big: %jd (max: %d)", "file_tmp_write",
		    static_cast<intmax_t>(len), static_cast<int>(FILE_SIZE_MAX));
		return -1;
	}
	// From here tmpl holds the generated name, so the log lines and the unlink below refer to the
	// real file.
	util_fd fd(tmp_create(tmpl, O_CLOEXEC));
	if (fd.get() == -1) {
		syslog(LOG_INFO, "%s: Cannot create file: %s: %m", "file_tmp_write", tmpl);
		return -1;
	}
	if (file_fill(fd.get(), "file_tmp_write", tmpl, buf, len) == -1) {
		/* Half a file is no use to anybody. */
		unlink(tmpl);
		return -1;
	}
	return 0;
}

void
file_tmp_clean(const char *tmpl)
{
	std::string_view t(tmpl);
	size_t slash = t.rfind('/');
	size_t first = tmp_x_start(t);
	// For "/tmp/a.XXXXXXX" slash is 4, first is 7 and the size 14: the prefix is "a." and a
	// matching name has 2 + 7 = 9 characters. A template without a directory or without a trailing
	// "X" cleans nothing.
	if (slash == std::string_view::npos || first <= slash || first == t.size())
		return;
	std::string dir(t.substr(0, slash));
	std::string_view prefix = t.substr(slash + 1, first - slash - 1);
	size_t len = prefix.size() + (t.size() - first);

	// An empty dir means that the only slash was the leading one, hence the root directory.
	util_dir d(opendir(dir.empty() ? "/" : dir.c_str()));
	if (!d) {
		syslog(LOG_INFO, "%s: cannot open %s/: %m", "file_tmp_clean", dir.c_str());
		return;
	}
	while (const dirent *e = readdir(d.get())) {
		std::string_view name(e->d_name);
		if (name.size() != len || !name.starts_with(prefix) ||
		    name.find_first_not_of(tmp_chars, prefix.size()) != std::string_view::npos)
			continue;
		/* Only a file of ours: no link is followed, no directory touched. */
		struct stat st;
		if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == -1 ||
		    !S_ISREG(st.st_mode))
			continue;
		if (unlinkat(dirfd(d.get()), e->d_name, 0) == -1)
			syslog(LOG_INFO, "%s: cannot remove %s/%s: %m", "file_tmp_clean", dir.c_str(),
			    e->d_name);
		else
			syslog(LOG_INFO, "%s: removed %s/%s", "file_tmp_clean", dir.c_str(), e->d_name);
	}
}

int
file_write(const char *file, const char *buf, size_t len, mode_t mode)
{
	if (len > FILE_SIZE_MAX) {
		syslog(LOG_INFO, "%s: File too big: %jd (max: %d)", "file_write",
		    static_cast<intmax_t>(len), static_cast<int>(FILE_SIZE_MAX));
		return -1;
	}
	mode_t old_mask = 0;
	// The value is a umask, not the file's permissions: 0077 turns the 0644 below into 0600, and a
	// file that already exists keeps its own. The mask belongs to the whole process, so it is put
	// back right after the open.
	if (mode != 0)
		old_mask = umask(mode);
	util_fd fd(open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
	// Saved before the mask is restored, so that the message gives the reason open failed.
	int open_errno = errno;
	if (mode != 0)
		umask(old_mask);
	if (fd.get() == -1) {
		errno = open_errno;
		syslog(LOG_INFO, "cannot open/create file: %s: %m", file);
		return -1;
	}
	return file_fill(fd.get(), "file_write", file, buf, len);
}

void
strip_crlf(char *buf)
{
	// The second search sees the text already cut: "a\nb\r\n" first becomes "a\nb", then "a". An
	// inner line feed therefore ends the text too.
	if (char *cr = strrchr(buf, '\r'); cr != nullptr)
		*cr = '\0';
	if (char *lf = strrchr(buf, '\n'); lf != nullptr)
		*lf = '\0';
}

int
util_decimal(const char *text, long long min, long long max, long long *out)
{
	if (text == nullptr)
		return -1;
	const char *digits = text[0] == '-' ? text + 1 : text;
	// Rejects "", "-" and "--5", and leaves strtoll no blanks or "+" to skip.
	if (*digits == '\0' || strspn(digits, "0123456789") != strlen(digits))
		return -1;
	// On overflow strtoll returns the nearest limit, which could lie within min and max; only
	// errno tells it apart, so it must start at 0.
	errno = 0;
	long long v = strtoll(text, nullptr, 10);
	if (errno != 0 || v < min || v > max)
		return -1;
	*out = v;
	return 0;
}

int
util_format(util_text *text, size_t max, int *measured, int *actual, const char *fmt, ...)
{
	text->reset();
	*actual = -1;
	va_list ap;
	va_start(ap, fmt);
	*measured = vsnprintf(nullptr, 0, fmt, ap);
	va_end(ap);
	if (*measured < 0)
		return UTIL_FORMAT_ERROR;
	// max does not count the NUL: a text of 10 with max 10 passes and gets 11 bytes.
	if (static_cast<size_t>(*measured) > max)
		return UTIL_FORMAT_TOO_LONG;

	size_t size = static_cast<size_t>(*measured) + 1;
	util_text buf(static_cast<char *>(util_calloc(size, 1)));
	// The first pass used up the argument list, so it is started again.
	va_start(ap, fmt);
	*actual = vsnprintf(buf.get(), size, fmt, ap);
	va_end(ap);
	// An argument whose text changed between the passes could leave a cut result, so the buffer is
	// dropped.
	if (*actual != *measured)
		return UTIL_FORMAT_DISAGREE;
	*text = std::move(buf);
	return UTIL_FORMAT_OK;
}

void
util_argv::add(const char *flag, const char *val)
{
	add(flag);
	add(val);
}

void
util_argv::add(const char *flag, const std::string &val)
{
	add(flag);
	add(val);
}

void
util_argv::add(const char *flag, int val)
{
	add(flag);
	add(val);
}

void
util_argv::add_secret(const char *arg)
{
	// The index is taken before the append: after the path and one flag it is 2. A later call
	// replaces it, so one argument at most is masked.
	secret_ = static_cast<int>(args_.size());
	add(arg);
}

int
util_argv::run(exec_cb cb, void *cb_arg) const
{
	// These pointers borrow from args_, so nothing may be added to this object until the run
	// returns.
	std::vector<const char *> argv;
	for (const std::string &a : args_)
		argv.push_back(a.c_str());
	argv.push_back(nullptr);
	// Without a secret argument both entries are -1.
	const int secret[] = {secret_, -1};
	return exec_masked(argv.data(), secret, cb, cb_arg);
}
