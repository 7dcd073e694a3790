/*
 * libfetch's HTTP request over libcurl's multi interface.  The answer body
 * is pulled from the network only as the caller reads the stream: a caller
 * that dislikes the announced length closes the stream and the body is never
 * read.  Every setting that libcurl would otherwise take from its own
 * defaults or the environment is set here explicitly, so that only the
 * variables libfetch reads have a say.
 */
#include "platform/fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

char fetchLastErrString[MAXERRSTRING];

namespace {

/* Body bytes held between the network and the reader before libcurl is paused. */
constexpr size_t FETCH_BUFFER_MAX = 65536;
constexpr long FETCH_MAX_REDIRECTS = 8;
constexpr int FETCH_POLL_MS = 1000;
constexpr int FETCH_PROXY_PORT = 3128;
constexpr size_t FETCH_NO_LENGTH = static_cast<size_t>(-1);

using fetch_clock = std::chrono::steady_clock;
using fetch_ms = std::chrono::milliseconds;

struct fetch_limits {
	fetch_ms connect{ std::chrono::seconds(FETCH_CONNECT_TIMEOUT) };
	fetch_ms idle{ std::chrono::seconds(FETCH_IDLE_TIMEOUT) };
};

fetch_limits fetch_limits_get()
{
	fetch_limits l;
#ifdef KX_FETCH_TEST_LIMITS
	/* Test builds only, so that a stalled service costs seconds: "connect,idle" in ms. */
	long connect = 0, idle = 0;
	const char *v = getenv("KX_TEST_FETCH_LIMITS");
	if (v != nullptr && sscanf(v, "%ld,%ld", &connect, &idle) == 2 && connect > 0 && idle > 0) {
		l.connect = fetch_ms(connect);
		l.idle = fetch_ms(idle);
	}
#endif
	return l;
}

struct fetch_scheme {
	const char *name;
	int port;
};

const fetch_scheme fetch_schemes[] = {
	{ "http", 80 },
	{ "https", 443 },
};

struct fetch_error {
	CURLcode code;
	int err;
};

const fetch_error fetch_errors[] = {
	{ CURLE_UNSUPPORTED_PROTOCOL, EPROTONOSUPPORT },
	{ CURLE_URL_MALFORMAT, EINVAL },
	{ CURLE_COULDNT_RESOLVE_PROXY, EHOSTUNREACH },
	{ CURLE_COULDNT_RESOLVE_HOST, EHOSTUNREACH },
	{ CURLE_COULDNT_CONNECT, ECONNREFUSED },
	{ CURLE_OPERATION_TIMEDOUT, ETIMEDOUT },
	{ CURLE_OUT_OF_MEMORY, ENOMEM },
	{ CURLE_TOO_MANY_REDIRECTS, ELOOP },
	{ CURLE_PEER_FAILED_VERIFICATION, EACCES },
};

struct fetch_url_free {
	void operator()(url *u) const { fetchFreeURL(u); }
};
using url_ptr = std::unique_ptr<url, fetch_url_free>;

/* One transfer, from the request until the caller closes the stream. */
struct fetch_conn {
	CURL *easy = nullptr;
	CURLM *multi = nullptr;
	bool added = false;		/* easy is in multi */
	curl_slist *headers = nullptr;
	char error[CURL_ERROR_SIZE] = "";
	fetch_ms idle{};		/* the longest wait for a byte, once connected */
	bool connected = false;
	size_t received = 0;		/* header and body bytes so far */

	bool follow = false;		/* libcurl follows this request's redirects */
	int status = 0;			/* of the answer whose headers are arriving */
	size_t length = FETCH_NO_LENGTH;
	bool chunked = false;
	bool has_location = false;
	bool headers_done = false;	/* those of the final answer */

	std::vector<char> body;		/* received, not yet read; from off on */
	size_t off = 0;
	bool paused = false;
	bool done = false;
	CURLcode result = CURLE_OK;

	fetch_conn() = default;
	fetch_conn(const fetch_conn &) = delete;
	fetch_conn &operator=(const fetch_conn &) = delete;
	~fetch_conn()
	{
		/* Closes the connection if the answer has not been read to its end. */
		if (added)
			curl_multi_remove_handle(multi, easy);
		curl_multi_cleanup(multi);
		curl_easy_cleanup(easy);
		curl_slist_free_all(headers);
	}
};

void fetch_seterr(const char *what)
{
	snprintf(fetchLastErrString, sizeof(fetchLastErrString), "%s", what);
}

bool fetch_init()
{
	static bool ready;

	if (ready)
		return true;
	/*
	 * libcurl opens the file named by SSLKEYLOGFILE, and writes the session
	 * keys into it, when it starts; libfetch has no such variable.
	 */
	const char *keylog = getenv("SSLKEYLOGFILE");
	std::string saved = keylog != nullptr ? keylog : "";
	if (keylog != nullptr)
		unsetenv("SSLKEYLOGFILE");
	ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
	if (keylog != nullptr)
		setenv("SSLKEYLOGFILE", saved.c_str(), 1);
	return ready;
}

int fetch_errno(CURLcode code)
{
	for (const auto &e : fetch_errors)
		if (e.code == code)
			return e.err;
	return EIO;
}

bool fetch_iequal(std::string_view a, std::string_view b)
{
	return a.size() == b.size() &&
	    std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
		    return tolower(static_cast<unsigned char>(x)) ==
			tolower(static_cast<unsigned char>(y));
	    });
}

/* Trims the blanks and the line end around a header value. */
std::string_view fetch_trim(std::string_view s)
{
	while (!s.empty() && strchr(" \t\r\n", s.front()) != nullptr)
		s.remove_prefix(1);
	while (!s.empty() && strchr(" \t\r\n", s.back()) != nullptr)
		s.remove_suffix(1);
	return s;
}

/* Text that goes into a request line or header must not end it early. */
bool fetch_header_safe(std::string_view s)
{
	return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool fetch_token(std::string_view s)
{
	return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
		return isalnum(static_cast<unsigned char>(c)) ||
		    strchr("!#$%&'*+-.^_`|~", c) != nullptr;
	});
}

int fetch_hex(char c)
{
	return isdigit(static_cast<unsigned char>(c)) ? c - '0'
	    : isxdigit(static_cast<unsigned char>(c)) ? tolower(static_cast<unsigned char>(c)) - 'a' + 10
	    : -1;
}

/* Copies a URL part into its fixed field; false when it does not fit. */
bool fetch_copy(char *dst, size_t size, std::string_view src, bool decode)
{
	std::string out;

	for (size_t i = 0; i < src.size(); i++) {
		if (decode && src[i] == '%' && i + 2 < src.size() && fetch_hex(src[i + 1]) >= 0 &&
		    fetch_hex(src[i + 2]) >= 0) {
			out += static_cast<char>(fetch_hex(src[i + 1]) * 16 + fetch_hex(src[i + 2]));
			i += 2;
		} else {
			out += src[i];
		}
	}
	if (out.size() >= size || out.find('\0') != std::string::npos)
		return false;
	memcpy(dst, out.data(), out.size());
	dst[out.size()] = '\0';
	return true;
}

/* fetchParseURL, telling also whether the URL named its port. */
url *fetch_parse(const char *URL, bool *has_port)
{
	*has_port = false;
	if (URL == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	std::string_view s(URL);
	errno = EINVAL;
	if (std::any_of(s.begin(), s.end(), [](char c) {
		    return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
	    }))
		return nullptr;

	size_t sep = s.find("://");
	if (sep == std::string_view::npos || sep == 0 || sep > URL_SCHEMELEN ||
	    !isalpha(static_cast<unsigned char>(s[0])))
		return nullptr;
	std::string_view scheme = s.substr(0, sep);
	if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
		    return isalnum(static_cast<unsigned char>(c)) || strchr("+-.", c) != nullptr;
	    }))
		return nullptr;

	std::string_view rest = s.substr(sep + 3);
	size_t end = rest.find_first_of("/?#");
	std::string_view authority = rest.substr(0, end);
	std::string_view doc = end == std::string_view::npos ? "" : rest.substr(end);
	doc = doc.substr(0, doc.find('#'));

	url_ptr u(static_cast<url *>(calloc(1, sizeof(url))));
	if (!u) {
		errno = ENOMEM;
		return nullptr;
	}
	for (size_t i = 0; i < scheme.size(); i++)
		u->scheme[i] = static_cast<char>(tolower(static_cast<unsigned char>(scheme[i])));

	size_t at = authority.rfind('@');
	if (at != std::string_view::npos) {
		std::string_view userinfo = authority.substr(0, at);
		size_t colon = userinfo.find(':');
		if (!fetch_copy(u->user, sizeof(u->user), userinfo.substr(0, colon), true))
			return nullptr;
		if (colon != std::string_view::npos &&
		    !fetch_copy(u->pwd, sizeof(u->pwd), userinfo.substr(colon + 1), true))
			return nullptr;
		authority.remove_prefix(at + 1);
	}

	std::string_view host, port;
	if (!authority.empty() && authority.front() == '[') {
		size_t close = authority.find(']');
		if (close == std::string_view::npos)
			return nullptr;
		host = authority.substr(1, close - 1);
		std::string_view after = authority.substr(close + 1);
		if (!after.empty() && after.front() != ':')
			return nullptr;
		if (!after.empty())
			port = after.substr(1);
	} else {
		size_t colon = authority.find(':');
		host = authority.substr(0, colon);
		if (colon != std::string_view::npos)
			port = authority.substr(colon + 1);
	}
	if (host.empty() || host.find_first_of("[]") != std::string_view::npos ||
	    !fetch_copy(u->host, sizeof(u->host), host, false))
		return nullptr;

	if (!port.empty()) {
		if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
			    return isdigit(static_cast<unsigned char>(c));
		    }))
			return nullptr;
		u->port = atoi(std::string(port).c_str());
		if (u->port < 1 || u->port > 65535)
			return nullptr;
		*has_port = true;
	} else {
		for (const auto &sc : fetch_schemes)
			if (strcmp(u->scheme, sc.name) == 0)
				u->port = sc.port;
	}

	std::string d(doc.empty() || doc.front() == '?' ? "/" : "");
	d += doc;
	u->doc = strdup(d.c_str());
	if (u->doc == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	u->length = FETCH_NO_LENGTH;
	errno = 0;
	return u.release();
}

/* The URL again, as libcurl wants it. */
std::string fetch_url_text(const url *u)
{
	std::string s = u->scheme;
	s += "://";
	if (strchr(u->host, ':') != nullptr)
		s = s + "[" + u->host + "]";
	else
		s += u->host;
	if (u->port != 0)
		s += ":" + std::to_string(u->port);
	return s + u->doc;
}

/* Header lines of every answer, redirects and interim answers included. */
size_t fetch_header_cb(char *data, size_t size, size_t n, void *arg)
{
	auto *c = static_cast<fetch_conn *>(arg);
	std::string_view line(data, size * n);

	c->received += line.size();
	if (c->headers_done)
		return line.size();	/* trailers of a chunked body */
	if (line.substr(0, 5) == "HTTP/") {
		size_t sp = line.find(' ');
		std::string_view code = sp == std::string_view::npos ? "" : line.substr(sp + 1, 3);
		int status = 0;
		for (char ch : code) {
			if (!isdigit(static_cast<unsigned char>(ch))) {
				status = 0;
				break;
			}
			status = status * 10 + (ch - '0');
		}
		c->status = code.size() == 3 ? status : 0;
		c->length = FETCH_NO_LENGTH;
		c->chunked = false;
		c->has_location = false;
		return line.size();
	}
	if (fetch_trim(line).empty()) {
		/* The end of one answer's headers: is it the last answer? */
		if (c->status >= 100 && c->status < 200)
			return line.size();
		if (c->follow && c->status >= 300 && c->status < 400 && c->has_location)
			return line.size();
		c->headers_done = true;
		if (c->chunked)
			c->length = FETCH_NO_LENGTH;
		return line.size();
	}

	size_t colon = line.find(':');
	if (colon == std::string_view::npos)
		return line.size();
	std::string_view name = fetch_trim(line.substr(0, colon));
	std::string_view value = fetch_trim(line.substr(colon + 1));
	if (fetch_iequal(name, "Content-Length")) {
		size_t len = 0;
		bool valid = !value.empty();
		for (char ch : value) {
			int d = ch - '0';
			if (d < 0 || d > 9 || len > (FETCH_NO_LENGTH - 1 - d) / 10) {
				valid = false;
				break;
			}
			len = len * 10 + d;
		}
		if (valid)
			c->length = len;
	} else if (fetch_iequal(name, "Transfer-Encoding")) {
		std::string_view chunked = "chunked";
		c->chunked = std::search(value.begin(), value.end(), chunked.begin(), chunked.end(),
		    [](char x, char y) {
			    return tolower(static_cast<unsigned char>(x)) == y;
		    }) != value.end();
	} else if (fetch_iequal(name, "Location")) {
		c->has_location = true;
	}
	return line.size();
}

size_t fetch_body_cb(char *data, size_t size, size_t n, void *arg)
{
	auto *c = static_cast<fetch_conn *>(arg);
	size_t len = size * n;

	c->received += len;
	if (!c->headers_done)
		return len;	/* the body of a redirect that is followed */
	if (c->off > 0) {
		c->body.erase(c->body.begin(), c->body.begin() + static_cast<ptrdiff_t>(c->off));
		c->off = 0;
	}
	if (!c->body.empty() && c->body.size() + len > FETCH_BUFFER_MAX) {
		c->paused = true;
		return CURL_WRITEFUNC_PAUSE;
	}
	try {
		c->body.insert(c->body.end(), data, data + len);
	} catch (const std::bad_alloc &) {
		return 0;	/* libcurl ends the transfer with a write error */
	}
	return len;
}

/* The connection is made (TLS and proxy included); the request goes out next. */
int fetch_prereq_cb(void *arg, char *, char *, int, int)
{
	static_cast<fetch_conn *>(arg)->connected = true;
	return CURL_PREREQFUNC_OK;
}

/*
 * Drives the transfer until ready() holds or it ends.  libcurl keeps the
 * connection limit; the idle limit is kept here, counted from the call or
 * the last byte received, so that a caller that reads slowly never counts
 * against the service.
 */
template <typename Ready> void fetch_wait(fetch_conn *c, Ready ready)
{
	auto last = fetch_clock::now();
	size_t seen = c->received;
	for (;;) {
		int running = 0;
		CURLMcode mc = curl_multi_perform(c->multi, &running);
		if (mc != CURLM_OK) {
			c->done = true;
			c->result = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_RECV_ERROR;
			fetch_seterr(curl_multi_strerror(mc));
			return;
		}
		int left = 0;
		while (CURLMsg *m = curl_multi_info_read(c->multi, &left)) {
			if (m->msg == CURLMSG_DONE) {
				c->done = true;
				c->result = m->data.result;
			}
		}
		if (c->done || ready())
			return;
		auto now = fetch_clock::now();
		if (!c->connected || c->received != seen) {
			seen = c->received;
			last = now;
		}
		auto wait = std::chrono::duration_cast<fetch_ms>(last + c->idle - now);
		if (wait.count() <= 0) {
			c->done = true;
			c->result = CURLE_OPERATION_TIMEDOUT;
			snprintf(c->error, sizeof(c->error), "nothing received for %lld ms",
			    static_cast<long long>(c->idle.count()));
			return;
		}
		curl_multi_poll(c->multi, nullptr, 0,
		    static_cast<int>(std::min<long long>(wait.count() + 1, FETCH_POLL_MS)), nullptr);
	}
}

ssize_t fetch_read(void *cookie, char *buf, size_t size)
{
	auto *c = static_cast<fetch_conn *>(cookie);

	if (c->off == c->body.size() && !c->done) {
		if (c->paused) {
			c->paused = false;
			curl_easy_pause(c->easy, CURLPAUSE_CONT);
		}
		fetch_wait(c, [c] { return c->off < c->body.size(); });
	}
	size_t avail = c->body.size() - c->off;
	if (avail == 0) {
		if (c->result == CURLE_OK)
			return 0;
		fetch_seterr(c->error[0] != '\0' ? c->error : curl_easy_strerror(c->result));
		errno = c->result == CURLE_OPERATION_TIMEDOUT ? ETIMEDOUT : EIO;
		return -1;
	}
	size_t len = std::min(avail, size);
	memcpy(buf, c->body.data() + c->off, len);
	c->off += len;
	if (c->off == c->body.size()) {
		c->body.clear();
		c->off = 0;
	}
	return static_cast<ssize_t>(len);
}

int fetch_close(void *cookie)
{
	delete static_cast<fetch_conn *>(cookie);
	return 0;
}

const char *fetch_env(const char *name)
{
	const char *v = getenv(name);
	return v != nullptr && *v != '\0' ? v : nullptr;
}

/* The proxy settings; false when HTTP_PROXY names no HTTP proxy. */
bool fetch_proxy(CURL *e)
{
	const char *p = fetch_env("HTTP_PROXY");
	if (p == nullptr)
		p = fetch_env("http_proxy");

	const char *np = fetch_env("NO_PROXY");
	if (np == nullptr)
		np = fetch_env("no_proxy");

	/* An empty list rather than none keeps libcurl from reading NO_PROXY itself. */
	std::string noproxy;
	if (np != nullptr) {
		std::string_view list(np);
		while (!list.empty()) {
			size_t skip = list.find_first_not_of(", \t");
			if (skip == std::string_view::npos)
				break;
			list.remove_prefix(skip);
			size_t end = list.find_first_of(", \t");
			std::string_view host = list.substr(0, end);
			if (host == "*") {
				noproxy = "*";
				break;
			}
			noproxy += (noproxy.empty() ? "" : ",") + std::string(host);
			list.remove_prefix(host.size());
		}
	}
	curl_easy_setopt(e, CURLOPT_NOPROXY, noproxy.c_str());

	/* Set even when empty: otherwise libcurl reads https_proxy, ALL_PROXY and the like. */
	if (p == nullptr) {
		curl_easy_setopt(e, CURLOPT_PROXY, "");
		return true;
	}
	std::string text(p);
	if (text.find("://") == std::string::npos)
		text = "http://" + text;
	bool has_port = false;
	url_ptr pu(fetch_parse(text.c_str(), &has_port));
	if (!pu || strcmp(pu->scheme, "http") != 0) {
		fetch_seterr("HTTP_PROXY names no HTTP proxy");
		return false;
	}
	if (!has_port)
		pu->port = FETCH_PROXY_PORT;
	pu->doc[0] = '\0';
	curl_easy_setopt(e, CURLOPT_PROXY, fetch_url_text(pu.get()).c_str());
	curl_easy_setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
	if (pu->user[0] != '\0') {
		curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, pu->user);
		curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, pu->pwd);
	}
	return true;
}

void fetch_tls(CURL *e)
{
	const char *ca_file = fetch_env("SSL_CA_CERT_FILE");
	const char *ca_path = fetch_env("SSL_CA_CERT_PATH");

	/* Either variable replaces the system store, as a whole. */
	if (ca_file != nullptr || ca_path != nullptr) {
		curl_easy_setopt(e, CURLOPT_CAINFO, ca_file);
		curl_easy_setopt(e, CURLOPT_CAPATH, ca_path);
	}
	curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, getenv("SSL_NO_VERIFY_PEER") != nullptr ? 0L : 1L);
	curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST,
	    getenv("SSL_NO_VERIFY_HOSTNAME") != nullptr ? 0L : 2L);
	if (const char *cert = fetch_env("SSL_CLIENT_CERT_FILE")) {
		curl_easy_setopt(e, CURLOPT_SSLCERT, cert);
		curl_easy_setopt(e, CURLOPT_SSLKEY, fetch_env("SSL_CLIENT_KEY_FILE"));
	}
}

/* Everything the request sends; false with errno set when it cannot be made. */
bool fetch_setup(fetch_conn *c, const url *u, const char *method, const char *content_type,
    const char *body)
{
	CURL *e = c->easy;
	const char *agent = getenv("HTTP_USER_AGENT");

	if (agent == nullptr)
		agent = FETCH_DEFAULT_AGENT;
	if (!fetch_token(method) || (content_type != nullptr && !fetch_header_safe(content_type)) ||
	    !fetch_header_safe(agent)) {
		fetch_seterr("method, content type or user agent not fit for a header");
		errno = EINVAL;
		return false;
	}

	curl_easy_setopt(e, CURLOPT_URL, fetch_url_text(u).c_str());
	curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
	curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
	curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
	curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
	curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
	curl_easy_setopt(e, CURLOPT_ERRORBUFFER, c->error);
	curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, fetch_header_cb);
	curl_easy_setopt(e, CURLOPT_HEADERDATA, c);
	curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, fetch_body_cb);
	curl_easy_setopt(e, CURLOPT_WRITEDATA, c);
	curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
	fetch_limits limits = fetch_limits_get();
	curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
	c->idle = limits.idle;
	curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, fetch_prereq_cb);
	curl_easy_setopt(e, CURLOPT_PREREQDATA, c);
	if (*agent != '\0')
		curl_easy_setopt(e, CURLOPT_USERAGENT, agent);
	if (u->user[0] != '\0') {
		curl_easy_setopt(e, CURLOPT_USERNAME, u->user);
		curl_easy_setopt(e, CURLOPT_PASSWORD, u->pwd);
	}

	std::string_view m(method);
	if (body != nullptr || m == "POST") {
		curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
		    static_cast<curl_off_t>(body != nullptr ? strlen(body) : 0));
		curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body != nullptr ? body : "");
		if (m != "POST")
			curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method);
	} else if (m == "HEAD") {
		curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
	} else if (m == "GET") {
		curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
	} else {
		curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method);
	}
	/* A POST turned into a GET by a redirect would lose its body unnoticed. */
	c->follow = body == nullptr && (m == "GET" || m == "HEAD");
	if (c->follow) {
		curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
		curl_easy_setopt(e, CURLOPT_MAXREDIRS, FETCH_MAX_REDIRECTS);
	}

	/* libcurl's own defaults would add a form content type and Expect: 100-continue. */
	std::string ctype = "Content-Type:";
	if (content_type != nullptr)
		ctype = ctype + " " + content_type;
	for (const std::string &h : { ctype, std::string("Expect:") }) {
		curl_slist *l = curl_slist_append(c->headers, h.c_str());
		if (l == nullptr) {
			errno = ENOMEM;
			return false;
		}
		c->headers = l;
	}
	curl_easy_setopt(e, CURLOPT_HTTPHEADER, c->headers);

	if (!fetch_proxy(e)) {
		errno = EINVAL;
		return false;
	}
	fetch_tls(e);
	return true;
}

} // namespace

url *fetchParseURL(const char *URL)
{
	bool has_port;
	return fetch_parse(URL, &has_port);
}

void fetchFreeURL(url *u)
{
	if (u == nullptr)
		return;
	free(u->doc);
	free(u);
}

FILE *fetchReqHTTP(url *u, const char *method, const char *flags, const char *content_type,
    const char *body)
{
	(void)flags;
	fetchLastErrString[0] = '\0';
	if (u == nullptr || method == nullptr || u->doc == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	u->length = FETCH_NO_LENGTH;
	if (strcmp(u->scheme, "http") != 0 && strcmp(u->scheme, "https") != 0) {
		fetch_seterr("not an HTTP URL");
		errno = EPROTONOSUPPORT;
		return nullptr;
	}

	std::unique_ptr<fetch_conn> c;
	/* errno is set once the transfer is torn down, which may change it. */
	auto fail = [&c](int err) -> FILE * {
		c.reset();
		errno = err;
		return nullptr;
	};
	try {
		if (!fetch_init()) {
			fetch_seterr("libcurl cannot start");
			return fail(EIO);
		}
		c = std::make_unique<fetch_conn>();
		c->easy = curl_easy_init();
		c->multi = curl_multi_init();
		if (c->easy == nullptr || c->multi == nullptr)
			return fail(ENOMEM);
		if (!fetch_setup(c.get(), u, method, content_type, body))
			return fail(errno);
	} catch (const std::bad_alloc &) {
		return fail(ENOMEM);
	}
	if (curl_multi_add_handle(c->multi, c->easy) != CURLM_OK)
		return fail(ENOMEM);
	c->added = true;

	fetch_conn *cp = c.get();
	fetch_wait(cp, [cp] { return cp->headers_done; });
	if (!c->headers_done) {
		CURLcode r = c->result != CURLE_OK ? c->result : CURLE_GOT_NOTHING;
		fetch_seterr(c->error[0] != '\0' ? c->error : curl_easy_strerror(r));
		return fail(fetch_errno(r));
	}
	if (c->status < 200 || c->status > 299) {
		snprintf(fetchLastErrString, sizeof(fetchLastErrString), "HTTP status %d", c->status);
		return fail(EIO);
	}

	static const cookie_io_functions_t fetch_io = { fetch_read, nullptr, nullptr, fetch_close };
	FILE *f = fopencookie(c.get(), "r", fetch_io);
	if (f == nullptr)
		return fail(ENOMEM);
	u->length = c->length;
	c.release();
	return f;
}
