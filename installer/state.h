/*
 * state - the installation's progress as a set of named bits.  Endpoint rows
 * name the bits they require, clear and set; modules also change single bits.
 */
#pragma once

#include "ucl/ucl.h"

enum : int {
	STATE_INIT = 1 << 0,
	STATE_READY = 1 << 1,
	STATE_COMMIT_PRE_CHECK = 1 << 2,
	STATE_CONFIG_SELECTED = 1 << 3,
	STATE_CONNECTIVITY_CHECK = 1 << 4,
	STATE_COPYRIGHT = 1 << 5,
	STATE_DISK_COMMITTED = 1 << 6,
	STATE_DISK_MOUNTED = 1 << 7,
	STATE_DISK_SCAN = 1 << 8,
	STATE_REPO_FETCH_DONE = 1 << 9,
	STATE_REPO_SETUP_DONE = 1 << 10,
	STATE_INSTALL_DONE = 1 << 11,
	STATE_LAN_ASSIGNED = 1 << 12,
	STATE_WAN_ASSIGNED = 1 << 13,
};

/* INIT alone. */
void state_init(void);
/* Each returns the new set; a mask of 0 changes nothing. */
int state_clear(int s);
int state_set(int s);
int state_get(void);

/*
 * Adds "state" to top once per set bit, in table order (so a plain string for
 * one bit, an array for several): 0, or -1 when an addition fails.
 */
int state_info(ucl_object_t *top);
