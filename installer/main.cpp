/*
 * Kestrix-installer: the installation back end, a FastCGI responder behind
 * the web server under "/installer/".
 */
#include "installer/ep.h"
#include "installer/installer-cgi.h"
#include "installer/state.h"
#include "installer/util.h"

#include <syslog.h>

#include <new>

namespace {

constexpr const char *installer_version = "v1.2-RELEASE";

} // namespace

int
main(void)
{
	std::set_new_handler(util_nomem);
	openlog("Kestrix-installer", LOG_PID | LOG_NDELAY, LOG_DAEMON);
	syslog(LOG_INFO, "Starting");
	syslog(LOG_INFO, "Version: %s", installer_version);
	eps = {};
	state_init();
	ep_register();
	return installer_loop(eps);
}
