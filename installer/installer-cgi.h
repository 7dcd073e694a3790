/*
 * installer-cgi - the endpoint registry and the request loop.
 *
 * Endpoints are rows: a path, the state bits the row requires and the bits
 * any of which refuse it, the bits it clears and then sets when its handler
 * returns 0, and one handler per method it serves.  The loop takes one
 * FastCGI request at a time, picks the first row whose path equals the whole
 * URI (ignoring case) and that serves the method, checks the state bits and
 * calls the handler, which writes the reply body.  Every reply starts with a
 * plain-text header; failures are told only in the body.
 */
#pragma once

#include <sys/types.h>

#include <cstddef>

typedef int (*ep_get_fn)(void);
/* The body is followed by a zero byte, so it may be read as a text. */
typedef int (*ep_post_fn)(char *body, ssize_t len);

/*
 * A row, written with designated initialisers: what a row leaves out is 0,
 * no bit and no handler.
 */
struct _ep {
	const char *path;	/* the row's own copy */
	int state = 0;		/* all of these bits must be set */
	int state_refuse = 0;	/* and none of these */
	int state_clear = 0;	/* cleared after the handler returned 0 */
	int state_set = 0;	/* then set */
	ep_get_fn get_ep = nullptr;
	ep_post_fn post_ep = nullptr;
};

struct _eps {
	_ep **ep;
	size_t size;
};

/* The registry: filled at start-up, in dispatch order. */
extern _eps eps;

/* Appends a row to eps; a null handler leaves that method unserved.  0. */
int register_ep(const char *path, int state, int state_refuse, int state_clear, int state_set,
    ep_get_fn get_ep, ep_post_fn post_ep);

/*
 * Serves requests with the rows of `reg` until the FastCGI layer accepts no
 * further request; then 0, the program's exit status.  FastCGI replaces the
 * environment with each request's parameters: read the start-up environment
 * before calling it.
 */
int installer_loop(const _eps &reg);
