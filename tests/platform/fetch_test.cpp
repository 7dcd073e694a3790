/*
 * The HTTP client against a scripted HTTPS server and a recording proxy on
 * the loopback (tests/appliance/https_server.py), with the test
 * certificates made at build time.
 */
#include "platform/fetch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string pki = KX_TEST_PKI_DIR;

/* The environment as it was, put back whatever the test changed. */
class saved_env {
public:
	saved_env()
	{
		for (char **e = environ; *e != nullptr; e++)
			vars_.emplace_back(*e);
	}
	~saved_env()
	{
		clearenv();
		for (const auto &v : vars_) {
			size_t eq = v.find('=');
			setenv(v.substr(0, eq).c_str(), v.substr(eq + 1).c_str(), 1);
		}
	}

private:
	std::vector<std::string> vars_;
};

std::string slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

/* One https_server.py process; its log is one JSON object a line. */
class server {
public:
	server(const std::string &dir, const std::string &name, std::vector<std::string> args)
	    : log_(dir + "/" + name + ".log")
	{
		std::string port_file = dir + "/" + name + ".port";
		args.insert(args.begin(), { "python3", "-B", KX_HTTPS_SERVER, "--port-file", port_file,
		    "--log", log_ });
		std::vector<char *> argv;
		for (auto &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);

		pid_ = fork();
		if (pid_ == 0) {
			execvp(argv[0], argv.data());
			_exit(127);
		}
		for (int i = 0; i < 500 && port_ == 0; i++) {
			if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
				pid_ = -1;
				break;
			}
			std::this_thread::sleep_for(20ms);
			port_ = atoi(slurp(port_file).c_str());
		}
		EXPECT_NE(port_, 0) << "https_server.py " << name << " did not start";
	}
	server(const server &) = delete;
	server &operator=(const server &) = delete;
	~server() { stop(); }

	void stop()
	{
		if (pid_ > 0) {
			kill(pid_, SIGTERM);
			waitpid(pid_, nullptr, 0);
			pid_ = -1;
		}
	}

	int port() const { return port_; }

	std::string url(const std::string &path = "/", const std::string &host = "localhost",
	    const std::string &scheme = "https") const
	{
		return scheme + "://" + host + ":" + std::to_string(port_) + path;
	}

	/* The logged events holding every one of the given texts. */
	std::vector<std::string> events(std::initializer_list<std::string> with) const
	{
		std::vector<std::string> out;
		std::istringstream in(slurp(log_));
		for (std::string line; std::getline(in, line);) {
			bool all = true;
			for (const auto &w : with)
				all = all && line.find(w) != std::string::npos;
			if (all)
				out.push_back(line);
		}
		return out;
	}

	std::vector<std::string> requests() const { return events({ R"("event":"request")" }); }

	/* Waits for an event the server writes after answering. */
	bool wait_for(std::initializer_list<std::string> with, std::chrono::seconds limit) const
	{
		for (auto end = std::chrono::steady_clock::now() + limit;
		     std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms))
			if (!events(with).empty())
				return true;
		return false;
	}

private:
	std::string log_;
	pid_t pid_ = -1;
	int port_ = 0;
};

struct answer {
	bool ok = false;	/* a stream came back */
	int err = 0;		/* errno when it did not */
	size_t length = 0;
	std::string body;
	bool read_error = false;
	int read_errno = 0;
	std::string why;	/* fetchLastErrString */
};

answer fetch(const std::string &u, const char *method = "GET", const char *ctype = nullptr,
    const char *body = nullptr)
{
	answer a;
	url *pu = fetchParseURL(u.c_str());
	if (pu == nullptr) {
		ADD_FAILURE() << "cannot parse " << u;
		return a;
	}
	errno = 0;
	FILE *f = fetchReqHTTP(pu, method, nullptr, ctype, body);
	a.err = errno;
	a.why = fetchLastErrString;
	a.length = pu->length;
	fetchFreeURL(pu);
	if (f == nullptr)
		return a;
	a.ok = true;
	char buf[4096];
	for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;)
		a.body.append(buf, n);
	a.read_error = ferror(f) != 0;
	a.read_errno = errno;
	fclose(f);
	return a;
}

const char *const fetch_variables[] = {
	"HTTP_USER_AGENT", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
	"all_proxy", "NO_PROXY", "no_proxy", "SSL_CA_CERT_FILE", "SSL_CA_CERT_PATH",
	"SSL_NO_VERIFY_PEER", "SSL_NO_VERIFY_HOSTNAME", "SSL_CLIENT_CERT_FILE", "SSL_CLIENT_KEY_FILE",
	"SSLKEYLOGFILE", "KX_TEST_FETCH_LIMITS",
};

/* A descriptor, closed at the end of its scope. */
struct fd_owner {
	int fd;
	explicit fd_owner(int f) : fd(f) {}
	fd_owner(const fd_owner &) = delete;
	fd_owner &operator=(const fd_owner &) = delete;
	~fd_owner()
	{
		if (fd >= 0)
			close(fd);
	}
};

class Fetch : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (const char *v : fetch_variables)
			unsetenv(v);
		setenv("SSL_CA_CERT_FILE", (pki + "/ca.pem").c_str(), 1);
		char tmpl[] = "/tmp/fetch_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
	}

	void TearDown() override
	{
		servers_.clear();
		fs::remove_all(dir_);
	}

	/* An HTTPS server (plain HTTP with no cert) answering from a JSON script. */
	server &serve(const std::string &script, const std::string &cert = "server",
	    std::vector<std::string> more = {})
	{
		std::string file = dir_ + "/script" + std::to_string(servers_.size()) + ".json";
		std::ofstream(file) << script;
		std::vector<std::string> args = { "--script", file };
		if (!cert.empty())
			args.insert(args.end(), { "--cert", pki + "/" + cert + ".pem", "--key",
			    pki + "/" + cert + ".key" });
		args.insert(args.end(), more.begin(), more.end());
		return start("server" + std::to_string(servers_.size()), args);
	}

	server &proxy() { return start("proxy" + std::to_string(servers_.size()), { "--proxy" }); }

	server &start(const std::string &name, const std::vector<std::string> &args)
	{
		return *servers_.emplace_back(std::make_unique<server>(dir_, name, args));
	}

	std::string dir_;
	std::list<std::unique_ptr<server>> servers_;

private:
	saved_env env_;
};

TEST(FetchParseURL, Parts)
{
	struct row {
		const char *text;
		const char *scheme, *user, *pwd, *host;
		int port;
		const char *doc;
	} rows[] = {
		{ "https://repo.kestrix.test/api/v1?x=1#top", "https", "", "", "repo.kestrix.test", 443,
		    "/api/v1?x=1" },
		{ "http://us%65r:p%40ss@localhost:8080", "http", "user", "p@ss", "localhost", 8080, "/" },
		{ "HTTPS://Repo?q=1", "https", "", "", "Repo", 443, "/?q=1" },
		{ "https://[::1]:8443/x", "https", "", "", "::1", 8443, "/x" },
		{ "ftp://host/f", "ftp", "", "", "host", 0, "/f" },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.text);
		url *u = fetchParseURL(r.text);
		ASSERT_NE(u, nullptr);
		EXPECT_STREQ(u->scheme, r.scheme);
		EXPECT_STREQ(u->user, r.user);
		EXPECT_STREQ(u->pwd, r.pwd);
		EXPECT_STREQ(u->host, r.host);
		EXPECT_EQ(u->port, r.port);
		EXPECT_STREQ(u->doc, r.doc);
		EXPECT_EQ(u->length, static_cast<size_t>(-1));
		fetchFreeURL(u);
	}
}

TEST(FetchParseURL, Refused)
{
	const std::string long_host = "https://" + std::string(URL_HOSTLEN + 1, 'a') + "/";
	for (const char *text : { "repo.kestrix.test/x", "https://", "https:///x", "://host/",
		 "https://host:0/", "https://host:65536/", "https://host:8a/", "https://ho st/",
		 "https://host/x\r\nX-Injected: 1", "https://[::1/", "https://[::1]x/",
		 long_host.c_str() }) {
		SCOPED_TRACE(text);
		errno = 0;
		EXPECT_EQ(fetchParseURL(text), nullptr);
		EXPECT_EQ(errno, EINVAL);
	}
}

TEST_F(Fetch, TrustAndNameChecks)
{
	const server &good = serve(R"({"body":"ok"})");
	const server &other = serve(R"({"body":"ok"})", "other-host");
	const std::string ca = pki + "/ca.pem", other_ca = pki + "/other-ca.pem";
	struct row {
		const char *what;
		const server &srv;
		const char *host;
		std::vector<std::pair<const char *, std::string>> env;
		bool ok;
	} rows[] = {
		{ "CA file", good, "localhost", {}, true },
		{ "hashed CA directory", good, "localhost",
		    { { "SSL_CA_CERT_FILE", "" }, { "SSL_CA_CERT_PATH", pki + "/capath" } }, true },
		{ "system store", good, "localhost", { { "SSL_CA_CERT_FILE", "" } }, false },
		{ "CA of another", good, "localhost", { { "SSL_CA_CERT_FILE", other_ca } }, false },
		{ "name not in the certificate", good, "127.0.0.1", {}, false },
		{ "certificate of another host", other, "localhost", {}, false },
		{ "name check off", good, "127.0.0.1", { { "SSL_NO_VERIFY_HOSTNAME", "1" } }, true },
		{ "peer check off", good, "localhost",
		    { { "SSL_CA_CERT_FILE", other_ca }, { "SSL_NO_VERIFY_PEER", "1" } }, true },
		{ "peer check off, the name still checked", good, "127.0.0.1",
		    { { "SSL_CA_CERT_FILE", other_ca }, { "SSL_NO_VERIFY_PEER", "1" } }, false },
		{ "name check off, the peer still checked", good, "127.0.0.1",
		    { { "SSL_CA_CERT_FILE", other_ca }, { "SSL_NO_VERIFY_HOSTNAME", "1" } }, false },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		setenv("SSL_CA_CERT_FILE", ca.c_str(), 1);
		unsetenv("SSL_CA_CERT_PATH");
		unsetenv("SSL_NO_VERIFY_PEER");
		unsetenv("SSL_NO_VERIFY_HOSTNAME");
		for (const auto &[name, value] : r.env)
			value.empty() ? unsetenv(name) : setenv(name, value.c_str(), 1);

		size_t requests = r.srv.requests().size();
		answer a = fetch(r.srv.url("/", r.host));
		EXPECT_EQ(a.ok, r.ok) << a.why;
		if (r.ok) {
			EXPECT_EQ(a.body, "ok");
		} else {
			/* Refused for the certificate, and before a byte of the request went out. */
			EXPECT_EQ(a.err, EACCES) << a.why;
			EXPECT_EQ(r.srv.requests().size(), requests);
		}
	}
}

TEST_F(Fetch, AnnouncedLengthAndBody)
{
	struct row {
		const char *what;
		size_t length;
		const char *body;
	} rows[] = {
		{ "Content-Length", 5, "hello" },
		{ "chunked", static_cast<size_t>(-1), "in three chunks" },
		{ "ended by the close", static_cast<size_t>(-1), "until close" },
		{ "status line only", static_cast<size_t>(-1), "no headers" },
		{ "Content-Length 0", 0, "" },
		{ "chunked, with a Content-Length too", static_cast<size_t>(-1), "chunks win" },
		{ "after an interim answer", 2, "ok" },
	};
	const server &s = serve(R"([
		{"body": "hello"},
		{"body": "in three chunks", "chunked": true, "chunk_size": 6},
		{"body": "until close", "length": null},
		{"raw": "HTTP/1.1 200 OK\r\n\r\nno headers"},
		{"body": ""},
		{"body": "chunks win", "chunked": true, "headers": {"Content-Length": "3"}},
		{"raw": "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}])");
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		answer a = fetch(s.url());
		ASSERT_TRUE(a.ok) << a.why;
		EXPECT_EQ(a.length, r.length);
		EXPECT_EQ(a.body, r.body);
		EXPECT_FALSE(a.read_error);
	}
}

TEST_F(Fetch, BodyShorterThanAnnouncedIsReadError)
{
	const server &s = serve(R"({"body": "0123", "length": 10})");
	answer a = fetch(s.url());
	ASSERT_TRUE(a.ok) << a.why;
	EXPECT_EQ(a.length, 10u);
	EXPECT_EQ(a.body, "0123");
	EXPECT_TRUE(a.read_error);
	EXPECT_EQ(a.read_errno, EIO);
}

TEST_F(Fetch, LargeBodyArrivesWhole)
{
	std::string body;
	for (int i = 0; body.size() < 1000000; i++)
		body += std::to_string(i) + ",";
	const server &s = serve(R"({"body": ")" + body + R"("})");
	answer a = fetch(s.url());
	ASSERT_TRUE(a.ok) << a.why;
	EXPECT_EQ(a.length, body.size());
	EXPECT_TRUE(a.body == body);
	EXPECT_FALSE(a.read_error);
}

TEST_F(Fetch, AnswerClosedUnreadIsNeverSent)
{
	/* The body follows the headers only after a pause: the client must be gone by then. */
	const server &s = serve(R"({"body": "x", "length": 300000, "body_delay": 20})");
	url *u = fetchParseURL(s.url().c_str());
	ASSERT_NE(u, nullptr);
	FILE *f = fetchReqHTTP(u, "POST", nullptr, "application/x-www-form-urlencoded", "a=1");
	ASSERT_NE(f, nullptr) << fetchLastErrString;
	EXPECT_EQ(u->length, 300000u);
	fetchFreeURL(u);
	fclose(f);
	EXPECT_TRUE(s.wait_for({ R"("event":"client-closed")" }, 15s));
	EXPECT_TRUE(s.events({ R"("event":"response")" }).empty());
}

TEST_F(Fetch, FailedExchangeGivesNoStream)
{
	const server &s = serve(R"([{"status": 404, "body": "missing"},
		{"status": 500, "body": "broken"}, {"status": 403}])");
	for (int status : { 404, 500, 403 }) {
		SCOPED_TRACE(status);
		answer a = fetch(s.url());
		EXPECT_FALSE(a.ok);
		EXPECT_EQ(a.err, EIO);
		EXPECT_EQ(a.why, "HTTP status " + std::to_string(status));
	}

	server &gone = serve(R"({})");
	std::string u = gone.url();
	gone.stop();
	answer a = fetch(u);
	EXPECT_FALSE(a.ok);
	EXPECT_EQ(a.err, ECONNREFUSED) << a.why;
}

TEST_F(Fetch, UserAgent)
{
	struct row {
		const char *what;
		const char *value;	/* nullptr: unset */
		const char *sent;	/* nullptr: no header */
	} rows[] = {
		{ "set", "kx-test-agent/1.0 (amd64)", "kx-test-agent/1.0 (amd64)" },
		{ "empty", "", nullptr },
		{ "unset", nullptr, FETCH_DEFAULT_AGENT },
	};
	const server &s = serve(R"({"body": "ok"})");
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		r.value != nullptr ? setenv("HTTP_USER_AGENT", r.value, 1) : unsetenv("HTTP_USER_AGENT");
		ASSERT_TRUE(fetch(s.url()).ok);
		std::string req = s.requests().back();
		if (r.sent != nullptr)
			EXPECT_NE(req.find(std::string(R"(["User-Agent",")") + r.sent + R"("])"),
			    std::string::npos) << req;
		else
			EXPECT_EQ(req.find("User-Agent"), std::string::npos) << req;
	}
}

TEST_F(Fetch, PostSendsBodyAndContentTypeExactly)
{
	std::string body;
	for (int i = 0; i < 300; i++)
		body += "k" + std::to_string(i) + "=v%20" + std::to_string(i) + "&";
	const server &s = serve(R"({"body": "ok"})");
	answer a = fetch(s.url("/api/v1/repos"), "POST", "application/x-www-form-urlencoded",
	    body.c_str());
	ASSERT_TRUE(a.ok) << a.why;
	ASSERT_EQ(s.requests().size(), 1u);
	std::string req = s.requests()[0];
	EXPECT_NE(req.find(R"("method":"POST","path":"/api/v1/repos")"), std::string::npos) << req;
	EXPECT_NE(req.find(R"(["Content-Type","application/x-www-form-urlencoded"])"), std::string::npos);
	EXPECT_NE(req.find(R"("body":")" + body + R"(")"), std::string::npos);
	EXPECT_EQ(req.find("Expect"), std::string::npos) << req;
}

TEST_F(Fetch, HeaderInjectionRefused)
{
	struct row {
		const char *what;
		const char *method, *ctype, *agent;
	} rows[] = {
		{ "content type", "POST", "text/plain\r\nX-Injected: 1", nullptr },
		{ "method", "GET / HTTP/1.0\r\n", nullptr, nullptr },
		{ "user agent", "GET", nullptr, "kx\r\nX-Injected: 1" },
		{ "user agent, bare line feed", "GET", nullptr, "kx\nX-Injected: 1" },
	};
	const server &s = serve(R"({"body": "ok"})");
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		r.agent != nullptr ? setenv("HTTP_USER_AGENT", r.agent, 1) : unsetenv("HTTP_USER_AGENT");
		answer a = fetch(s.url(), r.method, r.ctype, r.ctype != nullptr ? "a=1" : nullptr);
		EXPECT_FALSE(a.ok);
		EXPECT_EQ(a.err, EINVAL);
	}
	EXPECT_TRUE(s.requests().empty());
}

TEST_F(Fetch, RedirectFollowedForGetNotForPost)
{
	const char *script = R"([{"status": 302, "headers": {"Location": "/moved"}},
		{"body": "moved here"}])";
	const server &post = serve(script);
	answer a = fetch(post.url("/start"), "POST", "application/x-www-form-urlencoded", "a=1");
	EXPECT_FALSE(a.ok);
	EXPECT_EQ(post.requests().size(), 1u);

	const server &get = serve(script);
	a = fetch(get.url("/start"));
	ASSERT_TRUE(a.ok) << a.why;
	EXPECT_EQ(a.body, "moved here");
	ASSERT_EQ(get.requests().size(), 2u);
	EXPECT_NE(get.requests()[1].find(R"("method":"GET","path":"/moved")"), std::string::npos);
}

TEST_F(Fetch, RedirectsStayOnTheWebAndEnd)
{
	/* A followed redirect may not make the client read a local file. */
	const std::string secret = dir_ + "/secret";
	std::ofstream(secret) << "local file";
	const server &to_file = serve(R"({"status": 302, "headers": {"Location": "file://)" + secret +
	    R"("}})");
	answer a = fetch(to_file.url());
	EXPECT_FALSE(a.ok);
	EXPECT_EQ(a.err, EPROTONOSUPPORT) << a.why;
	EXPECT_EQ(a.body, "");

	const server &loop = serve(R"({"status": 302, "headers": {"Location": "/again"}})");
	a = fetch(loop.url());
	EXPECT_FALSE(a.ok);
	EXPECT_EQ(a.err, ELOOP) << a.why;
	EXPECT_EQ(loop.requests().size(), 9u);	/* the first and eight redirects */
}

TEST_F(Fetch, ProxyVariables)
{
	const server &tls = serve(R"({"body": "ok"})");
	const server &plain = serve(R"({"body": "ok"})", "");
	const server &px = proxy();
	const std::string at = "127.0.0.1:" + std::to_string(px.port());
	const std::string connect = R"("event":"connect","target":"localhost:)" +
	    std::to_string(tls.port()) + "\"";
	const std::string plain_url = plain.url("/", "localhost", "http");
	struct row {
		const char *what;
		std::vector<std::pair<const char *, std::string>> env;
		std::string url;
		std::vector<std::string> seen;	/* in what the proxy records; empty: not asked */
	} rows[] = {
		{ "HTTP_PROXY, https", { { "HTTP_PROXY", "http://" + at } }, tls.url(), { connect } },
		{ "http_proxy, http", { { "http_proxy", at } }, plain_url,
		    { R"("event":"proxy-request","method":"GET","target":")" + plain_url + "\"" } },
		{ "credentials in the proxy URL", { { "HTTP_PROXY", "http://us%65r:p%40ss@" + at } },
		    tls.url(), { connect, R"(["Proxy-Authorization","Basic dXNlcjpwQHNz"])" } },
		{ "NO_PROXY list", { { "HTTP_PROXY", at }, { "NO_PROXY", "example.org localhost" } },
		    tls.url(), {} },
		{ "no_proxy all", { { "HTTP_PROXY", at }, { "no_proxy", "*" } }, plain_url, {} },
		/* libcurl on its own would take the lower-case one first. */
		{ "NO_PROXY before no_proxy",
		    { { "HTTP_PROXY", at }, { "NO_PROXY", "example.org" }, { "no_proxy", "localhost" } },
		    tls.url(), { connect } },
		{ "variables libfetch does not read",
		    { { "https_proxy", at }, { "HTTPS_PROXY", at }, { "ALL_PROXY", at },
			{ "all_proxy", at } },
		    tls.url(), {} },
		{ "the same, http",
		    { { "ALL_PROXY", at }, { "all_proxy", at } }, plain_url, {} },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		for (const char *v : fetch_variables)
			if (std::string(v).find("PROXY") != std::string::npos ||
			    std::string(v).find("proxy") != std::string::npos)
				unsetenv(v);
		for (const auto &[name, value] : r.env)
			setenv(name, value.c_str(), 1);
		size_t before = px.events({}).size();
		answer a = fetch(r.url);
		EXPECT_TRUE(a.ok) << a.why;
		/* The origin's answer, not the proxy's reply to CONNECT. */
		EXPECT_EQ(a.length, 2u);
		EXPECT_EQ(a.body, "ok");
		std::vector<std::string> seen = px.events({});
		if (r.seen.empty()) {
			EXPECT_EQ(seen.size(), before);
		} else {
			ASSERT_EQ(seen.size(), before + 1);
			for (const auto &text : r.seen)
				EXPECT_NE(seen.back().find(text), std::string::npos) << seen.back();
		}
	}
}

TEST_F(Fetch, ProxyOtherThanHttpRefused)
{
	const server &s = serve(R"({"body": "ok"})");
	const server &px = proxy();
	setenv("HTTP_PROXY", ("socks5://127.0.0.1:" + std::to_string(px.port())).c_str(), 1);
	answer a = fetch(s.url());
	EXPECT_FALSE(a.ok);
	EXPECT_EQ(a.err, EINVAL);
	EXPECT_TRUE(s.requests().empty());
	EXPECT_TRUE(px.events({}).empty());
}

TEST_F(Fetch, ClientCertificate)
{
	const server &s = serve(R"({"body": "ok"})", "server", { "--client-ca", pki + "/ca.pem" });
	answer a = fetch(s.url());
	EXPECT_FALSE(a.ok);
	EXPECT_TRUE(s.requests().empty());

	setenv("SSL_CLIENT_CERT_FILE", (pki + "/client.pem").c_str(), 1);
	setenv("SSL_CLIENT_KEY_FILE", (pki + "/client.key").c_str(), 1);
	a = fetch(s.url());
	ASSERT_TRUE(a.ok) << a.why;
	ASSERT_EQ(s.requests().size(), 1u);
	EXPECT_NE(s.requests()[0].find(R"("client_cert":"kx-test-client")"), std::string::npos);
}

TEST_F(Fetch, ConnectionNotMadeInTimeFails)
{
	/* A connection limit of one second, the idle limit far beyond it. */
	setenv("KX_TEST_FETCH_LIMITS", "1000,60000", 1);
	struct row {
		const char *what;
		int backlog;
		bool fill;	/* one connection fills the queue: the next SYN is dropped */
	} rows[] = {
		{ "never accepted", 0, true },
		{ "accepted, TLS never answered", 8, false },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		fd_owner srv(socket(AF_INET, SOCK_STREAM, 0));
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(sa);
		ASSERT_EQ(bind(srv.fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
		ASSERT_EQ(listen(srv.fd, r.backlog), 0);
		ASSERT_EQ(getsockname(srv.fd, reinterpret_cast<sockaddr *>(&sa), &len), 0);
		fd_owner filler(socket(AF_INET, SOCK_STREAM, 0));
		if (r.fill) {
			ASSERT_EQ(connect(filler.fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
		}

		auto start = std::chrono::steady_clock::now();
		answer a = fetch("https://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/");
		auto took = std::chrono::steady_clock::now() - start;
		EXPECT_FALSE(a.ok);
		EXPECT_EQ(a.err, ETIMEDOUT) << a.why;
		EXPECT_GE(took, 1s);
		EXPECT_LT(took, 15s);	/* well short of the 30 s of a build without the setting */
	}
}

TEST_F(Fetch, SessionKeysNeverLogged)
{
	/* libcurl reads SSLKEYLOGFILE once, as it starts: so in a process of its own. */
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
	    {
		    const std::string keys = dir_ + "/keys";
		    setenv("SSLKEYLOGFILE", keys.c_str(), 1);
		    answer a = fetch(serve(R"({"body": "ok"})").url());
		    bool clean = a.ok && !fs::exists(keys);
		    TearDown();
		    _exit(clean ? 0 : 1);
	    },
	    ::testing::ExitedWithCode(0), "");
}

} // namespace
