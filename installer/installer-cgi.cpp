#include "installer/installer-cgi.h"

#include "installer/cgi.h"
#include "installer/fcgi.h"
#include "installer/state.h"
#include "installer/util.h"

#include "platform/watch.h"

#include <strings.h>
#include <syslog.h>

#define NO_FCGI_DEFINES
#include <fcgi_stdio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

extern char **environ;

_eps eps;

namespace {

/* In place of a password in the log. */
constexpr const char *secret_mask = "********";

inline bool
check_env(const char *env, const char *result)
{
	const char *v = getenv(env);
	return v != nullptr && strcmp(v, result) == 0;
}

/* The request's parameters the loop reads. */
const char *const env_read[] = {"FCGI_ROLE", "REQUEST_METHOD", "REQUEST_URI", "CONTENT_LENGTH"};

/*
 * The kit makes the request's parameters our environment, and every program
 * we run inherits it, the scripts as root: whatever a peer of the socket
 * sends (LD_PRELOAD, BASH_ENV, a proxy or SSL_NO_VERIFY_PEER for the
 * repository client, a request header) would become a setting of theirs.
 * Only the parameters we read stay, the first of each name, as getenv finds
 * it; the user agent the children get is set by the runner.  The kit keeps
 * its own list of the parameters, so ours can be a filtered copy.
 */
void
env_keep_read(void)
{
	/* Never released at exit: libraries still read the environment then. */
	static char **kept;
	auto **next = static_cast<char **>(util_calloc(std::size(env_read) + 1, sizeof(char *)));
	size_t k = 0;
	for (const char *name : env_read) {
		size_t len = strlen(name);
		for (char **e = environ; e != nullptr && *e != nullptr; e++) {
			if (strncmp(*e, name, len) == 0 && (*e)[len] == '=') {
				next[k++] = *e;
				break;
			}
		}
	}
	environ = next;
	free(kept);
	kept = next;
}

/* The bytes of a row's path; any other could begin a password (";pass=", "%3F"). */
constexpr const char *path_chars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/-_.";

/*
 * The request line as logged: the URI as far as a row's path could go, then
 * the length of the rest.  No row reads a query, and a form sent without
 * method=post puts its password there: a query is never shown.
 */
void
log_uri(const char *method, const char *uri)
{
	size_t shown = strspn(uri, path_chars);
	if (uri[shown] == '\0') {
		syslog(LOG_INFO, "uri: [%s] %s", method, uri);
		return;
	}
	if (uri[shown] == '?')
		shown++;
	std::string path(uri, shown);
	syslog(LOG_INFO, "uri: [%s] %s(%zu bytes not shown)", method, path.c_str(), strlen(uri + shown));
}

const char *
or_null(const char *s)
{
	return s != nullptr ? s : "(null)";
}

const _ep *
find_row(const _eps &reg, const char *uri, bool post)
{
	for (size_t i = 0; i < reg.size; i++) {
		const _ep *row = reg.ep[i];
		if ((post ? row->post_ep != nullptr : row->get_ep != nullptr) &&
		    strcasecmp(row->path, uri) == 0)
			return row;
	}
	return nullptr;
}

/* body is null for GET. */
void
dispatch(const _eps &reg, const std::string &uri, char *body, ssize_t len)
{
	const _ep *row = find_row(reg, uri.c_str(), body != nullptr);
	if (row == nullptr) {
		fcgi_fail(nullptr);
		return;
	}
	int now = state_get();
	if ((now & row->state) != row->state || (now & row->state_refuse) != 0) {
		fcgi_fail("Invalid state");
		return;
	}
	int rc = body != nullptr ? row->post_ep(body, len) : row->get_ep();
	/* The reply reaches the browser now, whatever comes next. */
	fcgi_fflush();
	if (rc != 0) {
		syslog(LOG_INFO, "%s: %s error: %d", "main", uri.c_str(), rc);
		return;
	}
	state_clear(row->state_clear);
	state_set(row->state_set);
}

void
serve_post(const _eps &reg, const std::string &uri)
{
	const char *content_length = getenv("CONTENT_LENGTH");
	if (content_length == nullptr) {
		syslog(LOG_INFO, "Invalid request: no content length.\n");
		fcgi_fail(nullptr);
		return;
	}
	errno = 0;
	long len = strtol(content_length, nullptr, 10);
	if (errno != 0 || len < 1 || len > static_cast<long>(CGI_MAX)) {
		syslog(LOG_INFO, "Invalid request: invalid content length: %zd\n",
		    static_cast<ssize_t>(len));
		fcgi_fail(nullptr);
		return;
	}
	util_text body(static_cast<char *>(util_calloc(CGI_MAX + 1, 1)));
	if (FCGI_fread(body.get(), 1, len, FCGI_stdin) != static_cast<size_t>(len)) {
		syslog(LOG_INFO, "Invalid request: cannot read the POST data.");
		fcgi_fail(nullptr);
		return;
	}
	std::optional<std::string> logged = cgi_log_form(body.get(), static_cast<size_t>(len), secret_mask);
	if (logged)
		syslog(LOG_INFO, "POST: %zd: [%s]", static_cast<ssize_t>(len), logged->c_str());
	else
		syslog(LOG_INFO, "POST: %zd: (not shown)", static_cast<ssize_t>(len));
	dispatch(reg, uri, body.get(), len);
}

} // namespace

int
register_ep(const char *path, int state, int state_refuse, int state_clear, int state_set,
    ep_get_fn get_ep, ep_post_fn post_ep)
{
	_ep *row = static_cast<_ep *>(util_calloc(1, sizeof(*row)));
	row->path = util_strdup(path);
	row->state = state;
	row->state_refuse = state_refuse;
	row->state_clear = state_clear;
	row->state_set = state_set;
	row->get_ep = get_ep;
	row->post_ep = post_ep;
	eps.ep = static_cast<_ep **>(util_reallocarray(eps.ep, eps.size + 1, sizeof(*eps.ep)));
	eps.ep[eps.size++] = row;
	return 0;
}

int
installer_loop(const _eps &reg)
{
	while (FCGI_Accept() >= 0) {
		/* A request sees one state of the machine, and what its own scripts changed. */
		watch_view request;
		env_keep_read();
		/* Before any test: every request gets the header. */
		FCGI_printf("Content-type: text/plain\r\n\r\n");

		const char *method = getenv("REQUEST_METHOD");
		if (!check_env("FCGI_ROLE", "RESPONDER")) {
			syslog(LOG_INFO, "Invalid request: %s - %s", or_null(getenv("FCGI_ROLE")),
			    or_null(method));
			fcgi_fail(nullptr);
			continue;
		}
		const char *uri_env = getenv("REQUEST_URI");
		if (uri_env == nullptr) {
			syslog(LOG_INFO, "Invalid request: no request URI");
			fcgi_fail(nullptr);
			continue;
		}
		if (method == nullptr) {
			syslog(LOG_INFO, "Invalid request: no request METHOD");
			fcgi_fail(nullptr);
			continue;
		}
		log_uri(method, uri_env);
		/* A handler may change the environment; the URI is logged after it. */
		std::string uri(uri_env);
		if (check_env("REQUEST_METHOD", "GET"))
			dispatch(reg, uri, nullptr, 0);
		else if (check_env("REQUEST_METHOD", "POST"))
			serve_post(reg, uri);
		else
			fcgi_fail(nullptr);
	}
	return 0;
}
