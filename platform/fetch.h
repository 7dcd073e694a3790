/*
 * The part of libfetch the repository client uses, over libcurl.  It reads
 * the environment variables libfetch reads, and only those:
 *   HTTP_USER_AGENT        User-Agent header; set but empty sends none,
 *                          unset sends FETCH_DEFAULT_AGENT
 *   HTTP_PROXY, http_proxy HTTP proxy ("host[:port]" or "http://[user:pwd@]
 *                          host[:port]", port 3128 by default) for http and
 *                          https URLs; https goes through CONNECT
 *   NO_PROXY, no_proxy     hosts reached directly: names, domains (a host
 *                          matches its own name and every name under it),
 *                          separated by commas or blanks; "*" for all
 *   SSL_CA_CERT_FILE, SSL_CA_CERT_PATH       trust anchors (default: system store)
 *   SSL_NO_VERIFY_PEER, SSL_NO_VERIFY_HOSTNAME  switch the checks off when set
 *   SSL_CLIENT_CERT_FILE, SSL_CLIENT_KEY_FILE   client certificate and key
 * Nothing else: no other proxy variable, no netrc, no cookies, no key log.
 * (A test build also reads KX_TEST_FETCH_LIMITS, see fetch.cpp.)
 */
#pragma once

#include <sys/types.h>
#include <cstdio>

constexpr int URL_SCHEMELEN = 16;
constexpr int URL_USERLEN = 256;
constexpr int URL_PWDLEN = 256;
constexpr int URL_HOSTLEN = 255;
constexpr int MAXERRSTRING = 256;

#define FETCH_DEFAULT_AGENT "libfetch/2.0"

/*
 * libfetch's own defaults wait for ever on a service that accepts the
 * connection and then says nothing.  Ours do not: the installer runs the
 * client on its only thread, and an installed system runs it periodically,
 * so one stalled service would stop the installer or pile the runs up.  A
 * connection (TLS and proxy included) not made within the first limit, and
 * an exchange that receives nothing for the second, fail with ETIMEDOUT.
 */
constexpr int FETCH_CONNECT_TIMEOUT = 30;	/* seconds */
constexpr int FETCH_IDLE_TIMEOUT = 60;		/* seconds without a header line or a body byte */

struct url {
	char scheme[URL_SCHEMELEN + 1];	/* lower case */
	char user[URL_USERLEN + 1];	/* percent-decoded */
	char pwd[URL_PWDLEN + 1];	/* percent-decoded */
	char host[URL_HOSTLEN + 1];	/* an IPv6 address without brackets */
	int port;			/* the scheme's port when the URL names none */
	char *doc;			/* path and query, at least "/" */
	off_t offset;
	size_t length;		/* announced length of the answer, or (size_t)-1 */
	time_t ims_time;
};

/* Why the last call failed, in words. */
extern char fetchLastErrString[MAXERRSTRING];

/*
 * Parses an absolute URL, scheme://[user[:pwd]@]host[:port][/doc]; nullptr
 * (errno EINVAL) when it is not one, when a part is too long or when it
 * holds blanks or control characters.  The fragment is dropped.
 */
struct url *fetchParseURL(const char *URL);
void fetchFreeURL(struct url *u);

/*
 * One HTTP request.  Returns a stream of the answer body once the status
 * line and the headers of a successful (2xx) answer have arrived, with
 * u->length set from Content-Length or to (size_t)-1 when there is none;
 * the body is read only as the stream is read, and fclose ends the transfer.
 * A body that ends before its announced length is a read error (EIO), and so
 * is one that stops arriving for FETCH_IDLE_TIMEOUT (ETIMEDOUT).
 *
 * nullptr when the connection, the TLS handshake or the exchange fails, or
 * the status is not 2xx; errno then tells which: ECONNREFUSED, EHOSTUNREACH,
 * ETIMEDOUT (one of the two limits above), EACCES (the peer's certificate or
 * name was refused), ELOOP (too many redirects), EINVAL (a bad argument or
 * proxy setting), otherwise EIO.
 * Redirects are followed for GET and HEAD only.  flags are not used; offset
 * and ims_time are not sent.
 */
FILE *fetchReqHTTP(struct url *u, const char *method, const char *flags,
                   const char *content_type, const char *body);
