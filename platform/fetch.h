/*
 * The part of libfetch the repository client uses, over libcurl.  It reads
 * the environment variables libfetch reads, and only those:
 *   HTTP_USER_AGENT        User-Agent header; set but empty sends none
 *   HTTP_PROXY, http_proxy proxy for http and https URLs
 *   NO_PROXY, no_proxy     hosts reached directly
 *   SSL_CA_CERT_FILE, SSL_CA_CERT_PATH       trust anchors (default: system store)
 *   SSL_NO_VERIFY_PEER, SSL_NO_VERIFY_HOSTNAME  switch the checks off when set
 *   SSL_CLIENT_CERT_FILE, SSL_CLIENT_KEY_FILE   client certificate and key
 */
#pragma once

#include <sys/types.h>
#include <cstdio>

constexpr int URL_SCHEMELEN = 16;
constexpr int URL_USERLEN = 256;
constexpr int URL_PWDLEN = 256;
constexpr int URL_HOSTLEN = 255;

struct url {
	char scheme[URL_SCHEMELEN + 1];
	char user[URL_USERLEN + 1];
	char pwd[URL_PWDLEN + 1];
	char host[URL_HOSTLEN + 1];
	int port;
	char *doc;
	off_t offset;
	size_t length;		/* announced length of the answer, or (size_t)-1 */
	time_t ims_time;
};

/* Parses an absolute URL; nullptr when it is not one. */
struct url *fetchParseURL(const char *URL);
void fetchFreeURL(struct url *u);

/*
 * One HTTP request.  Returns a stream of the answer body once the status
 * line and the headers of a successful (2xx) answer have arrived, with
 * u->length set from Content-Length or to (size_t)-1 when there is none;
 * the body is read only as the stream is read.  nullptr when the connection,
 * the TLS handshake or the exchange fails, or the status is not 2xx.
 * Redirects are followed for GET and HEAD only.
 */
FILE *fetchReqHTTP(struct url *u, const char *method, const char *flags,
                   const char *content_type, const char *body);
