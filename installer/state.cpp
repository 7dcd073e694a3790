/*
 * Keeps the progress in one int where each bit stands on its own: setting ORs bits in, clearing
 * masks them out, and the report walks a table that pairs bits with names, so a bit without a row
 * there would be held but not reported.
 */
#include "installer/state.h"

#include "installer/ucl.h"

namespace {

struct _states {
	int state;
	const char *str_state;
};

/* The order is the order of the names in the information reply. */
const _states states[] = {
	{STATE_INIT, "INIT"},
	{STATE_READY, "READY"},
	{STATE_COMMIT_PRE_CHECK, "COMMIT-PRE-CHECK"},
	{STATE_CONFIG_SELECTED, "CONFIG-SELECTED"},
	{STATE_CONNECTIVITY_CHECK, "CONNECTIVITY-CHECK"},
	{STATE_COPYRIGHT, "COPYRIGHT"},
	{STATE_DISK_COMMITTED, "DISK-COMMITTED"},
	{STATE_DISK_MOUNTED, "DISK-MOUNTED"},
	{STATE_DISK_SCAN, "DISK-SCAN"},
	{STATE_REPO_FETCH_DONE, "REPO-FETCH-DONE"},
	{STATE_REPO_SETUP_DONE, "REPO-SETUP-DONE"},
	{STATE_INSTALL_DONE, "INSTALL-DONE"},
	{STATE_LAN_ASSIGNED, "LAN-ASSIGNED"},
	{STATE_WAN_ASSIGNED, "WAN-ASSIGNED"},
};

int state;

} // namespace

void
state_init(void)
{
	state = STATE_INIT;
}

int
state_clear(int s)
{
	state &= ~s;
	return state;
}

int
state_get(void)
{
	return state;
}

int
state_set(int s)
{
	state |= s;
	return state;
}

int
state_info(ucl_object_t *top)
{
	// With INIT and DISK-MOUNTED set, state is 0x81 and two names are added, INIT first.
	for (const _states &s : states) {
		if ((state & s.state) != 0 && ucl_string_add(top, "state", s.str_state) != 0)
			return -1;
	}
	return 0;
}
