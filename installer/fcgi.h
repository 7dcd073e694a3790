/*
 * fcgi - the replies the installer writes to the web server.
 *
 * A status reply is fixed JSON text: "message" only when msg is given, then
 * "status".  msg is inserted unescaped, so it must be a fixed text.
 */
#pragma once

#include <sys/types.h>

void fcgi_status(const char *status, const char *msg);
void fcgi_ok(const char *msg);
void fcgi_fail(const char *msg);
/* Sends what the reply holds so far to the web server: 0 or -1. */
int fcgi_fflush(void);

/*
 * An install's stream to the browser.  Once a write fails (the browser went
 * away) the rest of the output is read and discarded: the scripts still run
 * to their end, and the outcome shows in the state bits.
 */
struct fcgi_stream {
	bool gone;
};

/*
 * exec_cb of the install's scripts: writes the chunk (up to its NUL) to the
 * reply as data, never as a format, and sends it to the web server at once.
 * arg is the install's fcgi_stream.  Always 0, so no script is cut off.
 */
int fcgi_exec_cb(char *buf, ssize_t buflen, int fd, void *arg);
