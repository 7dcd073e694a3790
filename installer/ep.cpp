#include "installer/ep.h"

#include "installer/installer-cgi.h"

#include <array>

namespace {

/* Table order is dispatch order; every row has exactly one handler. */
const std::array<_ep, 0> eps_register = {};

} // namespace

int
ep_register(void)
{
	for (const _ep &r : eps_register) {
		if (register_ep(r.path, r.state, r.state_clear, r.state_set, r.get_ep, r.post_ep) != 0)
			return -1;
	}
	return 0;
}
