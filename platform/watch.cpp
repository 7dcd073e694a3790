#include "platform/watch.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cstddef>

namespace {

/* The layer has two: the machine description's and the interface list's. */
constexpr size_t WATCH_MAX = 4;

struct watches {
	watch *listed[WATCH_MAX];
	size_t count = 0;
	int views = 0;		/* watch_views alive */
	bool looked = false;	/* within them: the look was made */
};

watches all;

/* Runs in the child of fork(2), not in one of pdfork: see procdesc.h. */
void
watch_forked(void)
{
	for (size_t i = 0; i < all.count; i++)
		all.listed[i]->inherited = true;
	all.looked = false;
}

void
watch_close(watch *w)
{
	close(w->fd);
	w->fd = -1;
	w->forget();
}

/* A forked copy lets go of the parent's descriptor without reading it. */
void
watch_disown(watch *w)
{
	if (!w->inherited)
		return;
	w->inherited = false;
	if (w->fd != -1)
		watch_close(w);
}

void
watch_look(void)
{
	if (all.views > 0 && all.looked)
		return;
	all.looked = all.views > 0;
	pollfd fds[WATCH_MAX];
	watch *polled[WATCH_MAX];
	nfds_t n = 0;
	for (size_t i = 0; i < all.count; i++) {
		watch *w = all.listed[i];
		watch_disown(w);
		if (w->fd != -1) {
			fds[n] = {w->fd, POLLIN, 0};
			polled[n++] = w;
		}
	}
	if (n == 0)
		return;
	if (poll(fds, n, 0) == -1) {
		/* Nothing known: every one is read, and says whether it spoke. */
		for (nfds_t i = 0; i < n; i++)
			fds[i].revents = POLLIN;
	}
	for (nfds_t i = 0; i < n; i++) {
		if (fds[i].revents != 0 && !polled[i]->drain(fds[i].fd))
			watch_close(polled[i]);
	}
}

} // namespace

watch_view::watch_view()
{
	all.views++;
}

watch_view::~watch_view()
{
	if (--all.views == 0)
		all.looked = false;
}

watch_call::watch_call()
{
	watch_look();
}

int
watch_fd(watch *w)
{
	/* Without the handler a forked copy could not know itself: no descriptor, then. */
	static const bool fork_handled = pthread_atfork(nullptr, nullptr, watch_forked) == 0;
	if (!fork_handled)
		return -1;
	watch_disown(w);
	if (!w->listed) {
		if (all.count == WATCH_MAX)
			return -1;
		all.listed[all.count++] = w;
		w->listed = true;
	}
	if (w->fd == -1)
		w->fd = w->open();
	return w->fd;
}

void
watch_child_started(void)
{
	all.looked = false;
}
