/*
 * Looking for changes.  FreeBSD answers every sysctl and interface request
 * afresh; here the machine description and the host's interface list are
 * kept as last read, and read again only once a kernel descriptor said
 * something changed: an inotify instance watching the description's
 * directories, a netlink socket subscribed to the links' and addresses'
 * notices.  A call of this layer looks at them all in one poll.
 *
 * A watch_view makes the calls made while it lives see one state of the
 * machine: the first call looks, the others do not, until a child is started
 * through pdfork (its changes, made by the time it is waited for, are seen by
 * the next call).  A server holds one for each request; outside any view
 * every call looks.  On FreeBSD a view does nothing.
 */
#pragma once

class watch_view {
public:
	watch_view();
	~watch_view();
	watch_view(const watch_view &) = delete;
	watch_view &operator=(const watch_view &) = delete;
};

/* ---- for this layer's modules ---- */

/*
 * A kernel descriptor that says something changed, and its owner's hooks.
 * The descriptor is opened at the owner's first use, non-blocking and
 * close-on-exec.  One error policy: a descriptor that cannot be opened holds
 * nothing, so its owner reads at every call and the next use tries again;
 * one that fails, or lost notices its owner cannot do without, is closed and
 * everything its owner kept is forgotten.  A copy of the process made by
 * fork(2) starts over with descriptors of its own at its first look: the
 * parent's would take the parent's notices.
 */
struct watch {
	int (*open)(void);	/* a new descriptor, or -1 */
	/* Reads every pending notice, dropping what they make stale; false: the descriptor failed. */
	bool (*drain)(int fd);
	void (*forget)(void);	/* the descriptor is gone: everything kept on its word goes */
	int fd = -1;
	bool inherited = false;	/* a forked copy's: the parent's descriptor */
	bool listed = false;	/* looked at by every look */
};

/* The descriptor, opened now when there is none; -1 when none can be had. */
int watch_fd(watch *w);

/*
 * Every call of this layer that uses what is kept starts with one: a view of
 * its own (or the one held) and the look.
 */
class watch_call {
public:
	watch_call();

private:
	watch_view view_;
};

/* The hook of pdfork, in the parent: the next call looks again. */
void watch_child_started(void);
