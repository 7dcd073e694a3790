#include "repo-client/util.h"

#include <sys/stat.h>

#include <dirent.h>
#include <err.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "repo-client/b64.h"

namespace {

struct dir_closer {
	void operator()(DIR *d) const { closedir(d); }
};

class unique_fd {
public:
	explicit unique_fd(int fd) : fd_(fd) {}
	~unique_fd() { if (fd_ >= 0) close(fd_); }
	unique_fd(const unique_fd &) = delete;
	unique_fd &operator=(const unique_fd &) = delete;
	int get() const { return fd_; }
private:
	int fd_;
};

[[noreturn]] void
xalloc_failed()
{
	exit(XALLOC_EXIT);
}

constexpr size_t PEM_LINE = 64;

} // namespace

void *
xmalloc(size_t size)
{
	void *p = malloc(size != 0 ? size : 1);
	if (p == nullptr)
		xalloc_failed();
	return p;
}

void *
xcalloc(size_t n, size_t size)
{
	/* Checked here: a wrapped product would hand back a short block. */
	if (size != 0 && n > SIZE_MAX / size)
		xalloc_failed();
	void *p = calloc(n != 0 ? n : 1, size != 0 ? size : 1);
	if (p == nullptr)
		xalloc_failed();
	return p;
}

void *
xrealloc(void *ptr, size_t size)
{
	void *p = realloc(ptr, size != 0 ? size : 1);
	if (p == nullptr)
		xalloc_failed();
	return p;
}

char *
xstrdup(const char *s)
{
	char *p = strdup(s);
	if (p == nullptr)
		xalloc_failed();
	return p;
}

void
ptr_list_add(ptr_list *list, void *item)
{
	size_t n = static_cast<size_t>(list->count);
	list->items = static_cast<void **>(xrealloc(list->items, (n + 2) * sizeof(void *)));
	list->items[n] = item;
	list->items[n + 1] = nullptr;
	list->count++;
}

void
ptr_list_clear(ptr_list *list, void (*free_item)(void *))
{
	if (free_item != nullptr) {
		for (int32_t i = 0; i < list->count; i++)
			free_item(list->items[i]);
	}
	free(list->items);
	list->items = nullptr;
	list->count = 0;
}

int
file_put_internal(const char *base, const char *suffix, const char *text, mode_t mode)
{
	const char *sfx = suffix != nullptr ? suffix : "";

	if (base == nullptr || text == nullptr)
		return -1;
	size_t pathlen = strlen(base) + strlen(sfx) + 1;
	if (pathlen >= FILE_PATH_MAX) {
		warnx("file path too long: %zu bytes (MAX: %d): %s%s\n", pathlen,
		    static_cast<int>(FILE_PATH_MAX), base, sfx);
		return -1;
	}
	size_t len = strlen(text);
	if (len >= FILE_DATA_MAX) {
		warnx("file too big: %zu bytes (MAX: %d KiB): %s%s", len,
		    static_cast<int>(FILE_DATA_MAX / 1024), base, sfx);
		return -1;
	}

	/* The one allocation whose failure is reported instead of fatal. */
	owned<char> path(static_cast<char *>(calloc(1, FILE_PATH_MAX)));
	if (!path) {
		warn("calloc");
		return -1;
	}
	int n = snprintf(path.get(), FILE_PATH_MAX, "%s%s", base, sfx);
	if (n < 0 || static_cast<size_t>(n) >= FILE_PATH_MAX) {
		warn("snprintf");
		return -1;
	}

	unique_fd fd(open(path.get(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
	if (fd.get() == -1) {
		warn("open");
		return -1;
	}
	for (size_t off = 0; off < len;) {
		ssize_t w = write(fd.get(), text + off, len - off);
		if (w == -1) {
			if (errno == EINTR)
				continue;
			warn("write");
			return -1;
		}
		off += static_cast<size_t>(w);
	}
	if (fsync(fd.get()) == -1) {
		warn("fsync");
		return -1;
	}
	return 0;
}

int
file_put(const char *base, const char *suffix, const char *text, int decode)
{
	if ((decode & 1) == 0)
		return file_put_internal(base, suffix, text);

	unsigned char *raw = nullptr;
	size_t rawlen = 0;
	if (text == nullptr || b64_decode(text, strlen(text), &raw, &rawlen) == -1)
		return -1;
	owned<unsigned char> decoded(raw);
	/* The block is zero-terminated: the file ends at the first zero byte. */
	return file_put_internal(base, suffix, reinterpret_cast<const char *>(decoded.get()));
}

int
pem_put(const char *base, const char *suffix, const char *text, const char *begin,
    const char *end, mode_t mode)
{
	size_t len = strlen(text);
	if (len > FILE_DATA_MAX) {
		warnx("key file too big: %zu bytes", len);
		return -1;
	}

	char buf[FILE_DATA_MAX];
	size_t used = 0;
	/* Each piece must fit together with the terminating zero byte. */
	auto append = [&](const char *s, size_t n) {
		if (used + n + 1 > sizeof(buf))
			return false;
		memcpy(buf + used, s, n);
		used += n;
		return true;
	};

	if (!append(begin, strlen(begin)))
		return -1;
	for (size_t off = 0; off < len; off += PEM_LINE) {
		size_t n = len - off < PEM_LINE ? len - off : PEM_LINE;
		if (!append(text + off, n) || !append("\n", 1))
			return -1;
	}
	if (!append(end, strlen(end)))
		return -1;
	buf[used] = '\0';
	return file_put_internal(base, suffix, buf, mode);
}

int
cert_put(const char *base, const char *suffix, const char *text)
{
	return pem_put(base, suffix, text, "-----BEGIN CERTIFICATE-----\n",
	    "-----END CERTIFICATE-----\n");
}

int
key_put(const char *base, const char *suffix, const char *text)
{
	return pem_put(base, suffix, text, "-----BEGIN RSA PRIVATE KEY-----\n",
	    "-----END RSA PRIVATE KEY-----\n", 0600);
}

int
rmdir_force(const char *path)
{
	struct stat st;
	if (lstat(path, &st) == -1)
		return errno == ENOENT ? 0 : -1;
	if (!S_ISDIR(st.st_mode))
		return -1;

	std::unique_ptr<DIR, dir_closer> dir(opendir(path));
	if (!dir)
		return -1;
	int dfd = dirfd(dir.get());
	if (dfd == -1)
		return -1;

	size_t pathlen = strlen(path);
	while (struct dirent *de = readdir(dir.get())) {
		const char *name = de->d_name;
		if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
			continue;
		if (fstatat(dfd, name, &st, 0) == -1)
			return -1;
		if (S_ISDIR(st.st_mode)) {
			/* A link to a directory stays; the tree is not left through it. */
			struct stat lst;
			if (fstatat(dfd, name, &lst, AT_SYMLINK_NOFOLLOW) == -1)
				return -1;
			if (!S_ISDIR(lst.st_mode))
				continue;
			size_t namelen = strlen(name);
			if (pathlen + namelen > FILE_PATH_MAX - 3)
				return -1;
			/* On the heap: deep trees must not eat the stack. */
			owned<char> sub(static_cast<char *>(xmalloc(pathlen + namelen + 2)));
			snprintf(sub.get(), pathlen + namelen + 2, "%s/%s", path, name);
			if (rmdir_force(sub.get()) == -1)
				return -1;
		} else if (S_ISREG(st.st_mode)) {
			if (unlinkat(dfd, name, 0) == -1)
				return -1;
		}
	}
	dir.reset();
	return rmdir(path);
}

int
mkdir_p(const char *path, mode_t mode)
{
	owned<char> buf(xstrdup(path));
	char *p = buf.get();

	for (size_t i = 1; p[0] != '\0' && p[i] != '\0'; i++) {
		if (p[i] != '/')
			continue;
		p[i] = '\0';
		struct stat st;
		if (stat(p, &st) == 0) {
			if (!S_ISDIR(st.st_mode))
				return -1;
		} else if (errno != ENOENT || mkdir(p, mode) == -1) {
			return -1;
		}
		p[i] = '/';
	}
	return mkdir(path, mode);
}

void
filename_escape(char *s)
{
	if (s == nullptr)
		return;
	for (; *s != '\0'; s++) {
		unsigned char c = static_cast<unsigned char>(*s);
		if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
			*s = '_';
	}
}
