/*
 * util - helpers the installer's modules share: allocation that never
 * returns null, owners for what C hands out, and small file operations.
 *
 * The file operations report through the system log at LOG_INFO and never
 * end the program, except when memory runs out.
 */
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include "shared/exec.h"

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

/* A failed allocation ends the program at once, without a message. */
constexpr int UTIL_EXIT_NOMEM = 51;

[[noreturn]] void util_nomem(void);

/* calloc, reallocarray and strdup that end the program when memory runs out. */
void *util_calloc(size_t nmemb, size_t size);
void *util_reallocarray(void *ptr, size_t nmemb, size_t size);
char *util_strdup(const char *s);

/* Owns a block from malloc & co. */
struct util_free {
	void operator()(void *p) const { free(p); }
};
using util_text = std::unique_ptr<char, util_free>;

/* Owns a directory stream from opendir. */
struct util_closedir {
	void operator()(DIR *d) const { closedir(d); }
};
using util_dir = std::unique_ptr<DIR, util_closedir>;

/*
 * An argument vector for exec being built, the program's path first.  The
 * texts are copies that live as long as the vector.
 */
class util_argv {
public:
	explicit util_argv(const char *path) { add(path); }

	void add(const char *arg) { args_.emplace_back(arg); }
	void add(const std::string &arg) { args_.push_back(arg); }
	void add(int n) { args_.push_back(std::to_string(n)); }
	/* A flag and its value. */
	void add(const char *flag, const char *val);
	void add(const char *flag, const std::string &val);
	void add(const char *flag, int val);
	/* The next argument carries a password: the runner's log shows a mask in its place. */
	void add_secret(const char *arg);

	/* Runs it through exec with the callback: the program's status, or -1. */
	int run(exec_cb cb, void *cb_arg) const;

private:
	std::vector<std::string> args_;
	int secret_ = -1;
};

/* Owns a descriptor; -1 is none. */
class util_fd {
public:
	explicit util_fd(int fd = -1) : fd_(fd) {}
	util_fd(const util_fd &) = delete;
	util_fd &operator=(const util_fd &) = delete;
	~util_fd();
	int get() const { return fd_; }

private:
	int fd_;
};

/* Largest file the installer loads or writes, in bytes. */
constexpr size_t FILE_SIZE_MAX = 16384;

/* 1 for a regular, non-empty file; -1 otherwise, logged unless quiet. */
int file_exists(const char *file, int quiet);

/*
 * Loads a file of 1 to FILE_SIZE_MAX bytes whole: 0 with *buf a new copy
 * followed by a NUL (free it), or -1 with *buf null.  *len, when given,
 * receives the file's size as soon as it is known, also when the load then
 * fails.  A file that shrinks while it is read fails.
 */
int file_load(const char *file, char **buf, size_t *len);

/*
 * Creates a new file from tmpl, whose trailing "X" characters are all
 * replaced (tmpl then holds the name), mode 0600, and writes the 1 to
 * FILE_SIZE_MAX bytes of buf to it: 0, or -1.  A file that could not be
 * written whole is removed again.  The caller removes the file when done.
 */
int file_tmp_write(char *tmpl, const char *buf, size_t len);

/*
 * Removes the regular files that file_tmp_write could have made from tmpl
 * (its prefix, then one character of its alphabet per trailing "X"), each
 * logged: what a run killed before it removed its own leaves behind.
 */
void file_tmp_clean(const char *tmpl);

/*
 * Writes the 1 to FILE_SIZE_MAX bytes of buf to file, created when missing;
 * a non-zero mode is the creation mask while the file is opened: 0, or -1.
 */
int file_write(const char *file, const char *buf, size_t len, mode_t mode);

/* Ends the text at its last carriage return, then at its last line feed. */
void strip_crlf(char *buf);

/*
 * A decimal number written whole: an optional "-" and one or more digits,
 * nothing else (no blanks, no "+", no trailing text), between min and max.
 * 0 with *out set, or -1 with *out untouched.  For numbers that come from a
 * request, where strtol's leniency would read "abc" or "12x" as a choice the
 * user never made.
 */
int util_decimal(const char *text, long long min, long long max, long long *out);

/* What util_format made of a text. */
enum : int {
	UTIL_FORMAT_OK = 0,
	UTIL_FORMAT_ERROR = -1,		/* it cannot be formatted; errno says why */
	UTIL_FORMAT_TOO_LONG = -2,	/* longer than the limit */
	UTIL_FORMAT_DISAGREE = -3,	/* the second pass gave another length */
};

/*
 * Formats into *text, a new buffer of exactly the text's length and a NUL,
 * for paths and command lines that must never be cut: one of the results
 * above, *text null unless it is UTIL_FORMAT_OK.  *measured is the length the
 * first pass measured, *actual that of the second pass (-1 without one).
 */
int util_format(util_text *text, size_t max, int *measured, int *actual, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
