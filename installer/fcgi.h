/*
 * fcgi - the replies the installer writes to the web server.
 *
 * A status reply is fixed JSON text: "message" only when msg is given, then
 * "status".  msg is inserted unescaped, so it must be a fixed text.
 */
#pragma once

void fcgi_status(const char *status, const char *msg);
void fcgi_ok(const char *msg);
void fcgi_fail(const char *msg);
/* Sends what the reply holds so far to the web server: 0 or -1. */
int fcgi_fflush(void);
