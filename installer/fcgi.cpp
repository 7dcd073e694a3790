/*
 * Writes JSON status replies and relays script output, both to FCGI_stdout, so the browser gets
 * them in call order.
 */
#include "installer/fcgi.h"

#include <syslog.h>

#define NO_FCGI_DEFINES
#include <fcgi_stdio.h>

#include <cstring>

void
fcgi_status(const char *status, const char *msg)
{
	FCGI_printf("{\n");
	if (msg != nullptr)
		FCGI_printf("\t\"message\":\"%s\",\n", msg);
	// The last member, hence no comma after it; the message line above brings its own.
	FCGI_printf("\t\"status\":\"%s\"\n", status);
	FCGI_printf("}");
}

void
fcgi_ok(const char *msg)
{
	fcgi_status("ok", msg);
}

void
fcgi_fail(const char *msg)
{
	fcgi_status("fail", msg);
}

int
fcgi_fflush(void)
{
	return FCGI_fflush(FCGI_stdout);
}

int
fcgi_exec_cb(char *buf, ssize_t /* buflen */, int /* fd */, void *arg)
{
	auto *stream = static_cast<fcgi_stream *>(arg);
	// Later chunks are dropped without another write or log entry.
	if (stream->gone)
		return 0;
	size_t len = strlen(buf);
	if (FCGI_fwrite(buf, 1, len, FCGI_stdout) != len || FCGI_fflush(FCGI_stdout) != 0) {
		/* Stopping here would kill the script half-way with SIGPIPE. */
		stream->gone = true;
		syslog(LOG_INFO, "%s: cannot write to the web server, the rest of the output is discarded",
		    "fcgi_exec_cb");
	}
	return 0;
}
