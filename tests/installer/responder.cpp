/*
 * A responder built from the installer's request loop with rows of its own,
 * for the system tests: the real endpoints come as later rows.
 *
 * Each handler appends one line to <dir>/calls:
 *   name <TAB> method <TAB> len <TAB> body in hex <TAB> zero byte after the body (1/0)
 *   <TAB> HTTP_PROXY in hex, or "-" when unset
 * and returns the number in <dir>/rc/<name> (0 when there is none), replying
 * ok with its name as the message on 0, fail with its name otherwise.  GET
 * /installer/info replies with the state member of the information reply;
 * GET /installer/install streams two lines, the second when <dir>/go appears.
 * <dir> is $KX_RESPONDER_DIR, read before the loop (default /run/kx-responder).
 */
#include "installer/fcgi.h"
#include "installer/installer-cgi.h"
#include "installer/state.h"
#include "installer/util.h"

#include <syslog.h>
#include <unistd.h>

#define NO_FCGI_DEFINES
#include <fcgi_stdio.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

namespace {

std::string dir;

std::string
hex(const char *p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (size_t i = 0; i < n; i++) {
		out += digits[static_cast<unsigned char>(p[i]) >> 4];
		out += digits[static_cast<unsigned char>(p[i]) & 0xf];
	}
	return out;
}

int
scripted_rc(const char *name)
{
	std::ifstream f(dir + "/rc/" + name);
	int rc = 0;
	f >> rc;
	return rc;
}

int
handle(const char *name, const char *method, const char *body, ssize_t len)
{
	const char *proxy = getenv("HTTP_PROXY");
	std::ofstream calls(dir + "/calls", std::ios::app);
	calls << name << '\t' << method << '\t' << len << '\t'
	      << (body != nullptr ? hex(body, len) : "") << '\t'
	      << (body != nullptr && body[len] == '\0' ? 1 : 0) << '\t'
	      << (proxy != nullptr ? hex(proxy, strlen(proxy)) : "-") << '\n';
	calls.close();
	int rc = scripted_rc(name);
	if (rc == 0)
		fcgi_ok(name);
	else
		fcgi_fail(name);
	return rc;
}

/* One function per row: a handler gets no context but its arguments. */
template <const char *Name>
int
get(void)
{
	return handle(Name, "GET", nullptr, 0);
}

template <const char *Name>
int
post(char *body, ssize_t len)
{
	return handle(Name, "POST", body, len);
}

constexpr char copyright[] = "copyright";
constexpr char accept_copyright[] = "accept-copyright";
constexpr char disk_scan[] = "disk-scan";
constexpr char disk_commit[] = "disk-commit";
constexpr char disk_umount[] = "disk-umount";
constexpr char remount[] = "remount";
constexpr char password_set[] = "config-password-set";
constexpr char echo[] = "echo";
constexpr char first[] = "first";
constexpr char second[] = "second";
constexpr char reset_name[] = "reset";

int
get_reset(void)
{
	state_init();
	return handle(reset_name, "GET", nullptr, 0);
}

/* The state member of the information reply, as the installer emits it. */
int
get_info(void)
{
	ucl_object_t *top = ucl_object_typed_new(UCL_OBJECT);
	if (top == nullptr)
		return -1;
	unsigned char *text = state_info(top) == 0 ? ucl_object_emit(top, UCL_EMIT_JSON) : nullptr;
	ucl_object_unref(top);
	if (text == nullptr)
		return -1;
	FCGI_printf("%s", reinterpret_cast<char *>(text));
	free(text);
	return 0;
}

/* Streams: one line now, the next once <dir>/go exists (10 s at most). */
int
get_stream(void)
{
	FCGI_printf("part one\n");
	fcgi_fflush();
	std::string go = dir + "/go";
	for (int i = 0; i < 1000 && access(go.c_str(), F_OK) != 0; i++)
		usleep(10000);
	FCGI_printf("part two\n");
	return 0;
}

constexpr int COMMITTED = STATE_DISK_COMMITTED | STATE_DISK_MOUNTED;

const _ep test_rows[] = {
	{.path = "/installer/info", .get_ep = get_info},
	{.path = "/installer/reset", .get_ep = get_reset},
	{.path = "/installer/copyright", .get_ep = get<copyright>},
	{.path = "/installer/copyright", .state_set = STATE_COPYRIGHT, .post_ep = post<accept_copyright>},
	{.path = "/installer/disk-scan", .state = STATE_COPYRIGHT, .state_set = STATE_DISK_SCAN,
	    .get_ep = get<disk_scan>},
	{.path = "/installer/disk-commit", .state = STATE_COPYRIGHT | STATE_DISK_SCAN,
	    .state_refuse = STATE_DISK_MOUNTED, .state_set = COMMITTED, .post_ep = post<disk_commit>},
	{.path = "/installer/disk-umount", .state = STATE_COPYRIGHT | STATE_DISK_MOUNTED,
	    .state_clear = STATE_DISK_MOUNTED, .get_ep = get<disk_umount>},
	{.path = "/installer/remount", .state_clear = STATE_DISK_MOUNTED, .state_set = STATE_DISK_MOUNTED,
	    .get_ep = get<remount>},
	{.path = "/installer/config-password-set", .state = STATE_COPYRIGHT, .post_ep = post<password_set>},
	{.path = "/installer/echo", .post_ep = post<echo>},
	{.path = "/installer/twice", .get_ep = get<first>},
	{.path = "/installer/twice", .get_ep = get<second>},
	{.path = "/installer/install", .get_ep = get_stream},
};

} // namespace

int
main(void)
{
	std::set_new_handler(util_nomem);
	const char *d = getenv("KX_RESPONDER_DIR");
	dir = d != nullptr ? d : "/run/kx-responder";
	openlog("Kestrix-installer", LOG_PID | LOG_NDELAY, LOG_DAEMON);
	eps = {};
	state_init();
	for (const _ep &r : test_rows)
		register_ep(r.path, r.state, r.state_refuse, r.state_clear, r.state_set, r.get_ep, r.post_ep);
	return installer_loop(eps);
}
