/*
 * Child-process runner: runs a program without a shell, hands its standard
 * output and standard error to a callback chunk by chunk, and returns its
 * exit status.
 *
 * The module is built once per program.  With EXEC_CONFIG_INSTALLER defined
 * (the installer's build) its messages go to the system log at LOG_INFO, the
 * arguments and the exit status are logged, and every child gets
 * HTTP_USER_AGENT from the registered provider.  Without it (the repository
 * client's build) its messages go to standard error and the child's
 * environment is inherited unchanged.
 */
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Output callback.  buf holds buflen bytes (1 to 4095) followed by a NUL; it
 * belongs to exec and is valid during the call only.  fd is 1 for standard
 * output, 2 for standard error.  A non-zero result stops the reading.
 */
typedef int (*exec_cb)(char *buf, ssize_t buflen, int fd, void *arg);

/*
 * Collection buffers for exec_iobuf_cb, owned by the caller: both zero-filled,
 * lengths 0.  A length can exceed its size once output was discarded; the
 * stored text is the smaller of the length and size - 1.
 */
struct _exec_iobuf {
	char *out;
	char *err;
	ssize_t out_len;
	ssize_t err_len;
	ssize_t out_size;
	ssize_t err_size;
};

/*
 * Runs argv[0] (an absolute path) with argv as its arguments and blocks
 * until it has ended.  The child's descriptors 0 to 2 are three pipes and
 * nothing above 2 is open; its standard input stays open and empty while the
 * output is read.  Everything the child wrote before it ended reaches the
 * callback; a process it left behind with one of the pipes does not hold the
 * call, and what that one writes after the child's end is not delivered.
 * Returns the exit status (a program that cannot be run exits with 1), or -1
 * when the pipes or the child cannot be made, the wait fails, or the child
 * did not exit normally.
 */
int exec(const char *const argv[], exec_cb cb, void *arg);

/*
 * exec, with the positions in argv of arguments that carry a password
 * (a list ended by -1): the argument log shows a mask in their place.
 */
int exec_masked(const char *const argv[], const int secret[], exec_cb cb, void *arg);

/* Appends each chunk to the buffer of its stream; arg is a struct _exec_iobuf. */
int exec_iobuf_cb(char *buf, ssize_t buflen, int fd, void *arg);

/* Logs each chunk as "exec output [fd]: text". */
int exec_syslog_cb(char *buf, ssize_t buflen, int fd, void *arg);

/* Prints each chunk as "exec output [fd]: text" on standard output. */
int exec_stdout_cb(char *buf, ssize_t buflen, int fd, void *arg);

/*
 * Logs "label: text", where text is a child's output that a caller collected:
 * in the installer with each password the program holds masked, as exec
 * logs a child's output.
 */
void exec_log_output(const char *label, const char *text);

#ifdef EXEC_CONFIG_INSTALLER
/*
 * The passwords provider: puts the passwords the program holds now into out
 * (at most max of them) and returns how many.  Asked once a run, and by
 * exec_log_output: every line that logs the run's output shows the argument
 * log's mask in place of each one, and of each form in which a shell, a JSON
 * writer or a URL encoder writes it, also of one cut between two reads of
 * one stream or of both.  Registered once at start-up.
 */
void exec_set_secrets(size_t (*provider)(const char *out[], size_t max));

/*
 * The user-agent provider: returns a newly allocated text that exec sets as
 * HTTP_USER_AGENT in each child and then frees.  Registered once at start-up.
 */
void exec_set_user_agent(char *(*provider)(void));
#endif

#ifdef __cplusplus
}
#endif
