/*
 * Kestrix-installer: the installation back end, a FastCGI responder behind
 * the web server under "/installer/".
 */
#include "installer/Kestrix.h"
#include "installer/config-restore.h"
#include "installer/disk.h"
#include "installer/ep.h"
#include "installer/installer-cgi.h"
#include "installer/nic.h"
#include "installer/repo.h"
#include "installer/state.h"
#include "installer/system.h"
#include "installer/util.h"
#include "shared/exec.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

namespace {

constexpr const char *backend_init = "/usr/local/libexec/installer/backend/Kestrix-init";
constexpr const char *backend_ready = "/usr/local/libexec/installer/backend/Kestrix-ready";

/*
 * A descriptor 0 to 2 that the process was started without would be the next
 * file or socket opened, and descriptor 2 would then take in a child's
 * warnings: hold each closed one on /dev/null.
 */
void
stdio_hold(void)
{
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
		if (fcntl(fd, F_GETFD) == -1 && errno == EBADF &&
		    open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) == -1)
			exit(1);
	}
}

/*
 * A core file holds what the process held: the passwords of a request, the
 * PPPoE one the settings keep.  None is written, by us or by the programs we
 * run, which inherit the limits; lowering them cannot fail.
 */
void
core_off(void)
{
	const rlimit none = {0, 0};
	setrlimit(RLIMIT_CORE, &none);
}

/* A back-end script of the start-up, with the model when there is one; its status is only logged. */
void
startup_script(const char *name, const char *path)
{
	const char *model = system_get_model();
	const char *argv[4] = {path, nullptr, nullptr, nullptr};
	if (*model != '\0') {
		argv[1] = "-M";
		argv[2] = model;
	}
	syslog(LOG_INFO, "%s: error: %d", name, exec(argv, exec_syslog_cb, nullptr));
}

inline void
init(void)
{
	startup_script("init", backend_init);
}

inline void
ready(void)
{
	startup_script("ready", backend_ready);
}

/* The passwords the installer holds now: what the runner masks in the lines it logs. */
size_t
held_passwords(const char *out[], size_t max)
{
	size_t n = nic_pppoe_passwords(out, max);
	if (const char *cfg = cfg_password_in_use(); cfg != nullptr && n < max)
		out[n++] = cfg;
	return n;
}

[[noreturn]] void
fatal(const char *msg)
{
	syslog(LOG_INFO, "%s", msg);
	exit(1);
}

} // namespace

int
main(void)
{
	core_off();
	stdio_hold();
	std::set_new_handler(util_nomem);
	openlog("Kestrix-installer", LOG_PID | LOG_NDELAY, LOG_DAEMON);
	syslog(LOG_INFO, "Starting");
	syslog(LOG_INFO, "Version: %s", INSTALLER_VERSION);
	exec_set_secrets(held_passwords);
	/* A run killed half-way leaves passwords in /tmp: gone before anything writes one. */
	for (const char *tmpl : {NIC_DUMP_TEMPLATE, CFG_PASS_TEMPLATE})
		file_tmp_clean(tmpl);
	eps = {};
	state_init();
	if (system_init() == -1)
		fatal("failed to load the system settings");
	Kestrix_init();
	ep_register();
	init();
	if (disk_rescan() != 0)
		fatal("failed to search for system disks");
	if (nic_init() == -1)
		fatal("failed to identify the system NICs");
	repo_init();
	cfg_init();
	ready();
	state_set(STATE_READY);
	return installer_loop(eps);
}
