"""The installer's request loop behind nginx, on the appliance.

A responder built from the loop with rows of its own (responder.cpp) stands in
for the endpoints; its handlers record what they received and return the
results a test scripts.
"""
import ctypes
import json
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import time
import unittest

import kx_appliance as ap
import kx_web

RESPONDER = ap.program("tests/installer/installer_test_responder")
DIR = "/run/kx-responder"
HEADER = b"Content-type: text/plain\r\n\r\n"
FAIL = b'{\n\t"status":"fail"\n}'


def ok(msg):
    return b'{\n\t"message":"%s",\n\t"status":"ok"\n}' % msg.encode()


def fail(msg):
    return b'{\n\t"message":"%s",\n\t"status":"fail"\n}' % msg.encode()


class Created:
    """Names created in a directory from now on, seen by inotify: nginx
    unlinks a body's temporary file as soon as it opens it, so a look at
    the directory would find nothing."""

    IN_CREATE = 0x100

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, path.encode(), self.IN_CREATE) < 0:
            raise OSError(ctypes.get_errno(), "inotify: " + path)

    def names(self):
        data = b""
        try:
            while True:
                data += os.read(self.fd, 65536)
        except BlockingIOError:
            pass
        out = []
        while data:
            _, _, _, n = struct.unpack("iIII", data[:16])
            out.append(data[16:16 + n].rstrip(b"\0").decode())
            data = data[16 + n:]
        return out

    def close(self):
        os.close(self.fd)


def raw_request(data):
    """A connection to nginx on which data went as given; read the reply from it."""
    s = socket.create_connection(("127.0.0.1", kx_web.PORT), timeout=30)
    s.sendall(data)
    return s


def reply_status(s):
    """The status of the reply on a connection nginx closes after it (0:
    none came)."""
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return int(data.split(b" ", 2)[1]) if data else 0


def first_status(s, timeout=5):
    """The status of the first reply on a connection, once its status line
    is in; None when none came within the time."""
    s.settimeout(timeout)
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                return None
            data += chunk
    except socket.timeout:
        return None
    return int(data.split(b" ", 2)[1])


def http(line, *headers, body=b""):
    """A request as sent: its line, the Host and the other headers, the body."""
    return b"\r\n".join((line, b"Host: appliance") + headers) + b"\r\n\r\n" + body


def params(method="GET", uri="/installer/copyright", **more):
    p = {"REQUEST_METHOD": method, "REQUEST_URI": uri}
    p.update(more)
    return {k: v for k, v in p.items() if v is not None}


class Loop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(DIR, ignore_errors=True)
        os.makedirs(DIR + "/rc")
        cls.web = kx_web.Web(RESPONDER)
        cls.web.start()

    @classmethod
    def tearDownClass(cls):
        # Still serving when stopped (SIGTERM: the kit accepts no further
        # request, and the loop ends with 0): it never crashed along the way.
        status = cls.web.stop()
        if status != 0:
            raise AssertionError("the responder ended with status %d" % status)

    def setUp(self):
        self.get("/installer/reset")
        for name in os.listdir(DIR + "/rc"):
            os.unlink(DIR + "/rc/" + name)
        if os.path.exists(DIR + "/calls"):
            os.unlink(DIR + "/calls")
        ap.syslog_clear()

    # --- scene helpers ----------------------------------------------------------

    def get(self, path, **kw):
        return self.web.request("GET", path, **kw)

    def post(self, path, body, **kw):
        return self.web.request("POST", path, body=body, **kw)

    def direct(self, p, stdin=b"", role=kx_web.RESPONDER):
        """The raw reply of a request made straight to the responder's socket."""
        r = self.web.fcgi(p, stdin, role)
        self.assertEqual(r.app_status, 0)
        return r.stdout

    def script(self, handler, rc):
        with open(DIR + "/rc/" + handler, "w") as f:
            f.write(str(rc))

    def calls(self):
        """(handler, method, len, body, zero byte after body, HTTP_PROXY) per call."""
        if not os.path.exists(DIR + "/calls"):
            return []
        out = []
        with open(DIR + "/calls") as f:
            for line in f.read().splitlines():
                name, method, length, body, zero, proxy = line.split("\t")
                out.append((name, method, int(length), bytes.fromhex(body), zero == "1",
                            None if proxy == "-" else bytes.fromhex(proxy)))
        return out

    def handlers(self):
        return [c[0] for c in self.calls()]

    def log(self):
        """The messages logged, each checked to be the installer's, at LOG_INFO."""
        entries = ap.syslog()
        for e in entries:
            self.assertEqual((e.facility, e.severity, e.ident), ("daemon", 6, "Kestrix-installer"), e.msg)
        return [e.msg for e in entries]

    def nginx_logs_clear(self):
        for name in ("access.log", "error.log"):
            os.truncate(kx_web.RUN + "/" + name, 0)

    def nginx_logs(self):
        """nginx's access-log lines and error log so far.  nginx writes a
        request's line once its reply is out: a last request, which the
        server block logs, is waited for and its line left out."""
        self.get(kx_web.LOG_MARKER)
        deadline = time.monotonic() + 20
        while True:
            with open(kx_web.RUN + "/access.log", "rb") as f:
                access = f.read().splitlines()
            if access and b"GET %s HTTP" % kx_web.LOG_MARKER.encode() in access[-1]:
                break
            self.assertLess(time.monotonic(), deadline, "nginx logged no request")
            time.sleep(0.05)
        with open(kx_web.RUN + "/error.log", "rb") as f:
            return access[:-1], f.read()

    def info(self):
        return json.loads(self.get("/installer/info").body)

    def states(self):
        s = self.info().get("state", [])
        return [s] if isinstance(s, str) else s

    # --- replies ----------------------------------------------------------------

    def test_reply_is_plain_text_with_the_handlers_body(self):
        r = self.get("/installer/copyright")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["content-type"], "text/plain")
        self.assertEqual(r.body, ok("copyright"))
        self.assertEqual(self.direct(params()), HEADER + ok("copyright"))
        self.assertEqual(self.log(), ["uri: [GET] /installer/copyright"] * 2)

    def test_log_lines_are_daemon_info_with_ident_and_pid(self):
        self.get("/installer/copyright")
        entries = ap.syslog()
        self.assertEqual(len(entries), 1)
        e = entries[0]
        self.assertEqual((e.facility, e.severity, e.ident, e.pid),
                         ("daemon", 6, "Kestrix-installer", self.web.responder.pid))

    def test_the_path_and_method_pick_the_row(self):
        cases = [
            # method, uri, reply body, handlers run
            ("GET", "/installer/copyright", ok("copyright"), ["copyright"]),
            ("GET", "/installer/COPYRIGHT", ok("copyright"), ["copyright"]),
            ("GET", "/INSTALLER/Copyright", ok("copyright"), ["copyright"]),
            ("POST", "/installer/copyright", ok("accept-copyright"), ["accept-copyright"]),
            ("GET", "/installer/copyright?x=1", FAIL, []),
            ("GET", "/installer/copyright/", FAIL, []),
            ("GET", "/other/installer/copyright", FAIL, []),
            ("GET", "/installer/unknown", FAIL, []),
            ("GET", "/installer/twice", ok("first"), ["first"]),
            ("POST", "/installer/info", FAIL, []),       # a GET-only path
            ("GET", "/installer/echo", FAIL, []),        # a POST-only path
            ("get", "/installer/copyright", FAIL, []),
            ("PUT", "/installer/copyright", FAIL, []),
            ("HEAD", "/installer/copyright", FAIL, []),
        ]
        for method, uri, body, run in cases:
            with self.subTest(method=method, uri=uri):
                os.unlink(DIR + "/calls") if os.path.exists(DIR + "/calls") else None
                ap.syslog_clear()
                extra = {"CONTENT_LENGTH": "3"} if method == "POST" else {}
                out = self.direct(params(method, uri, **extra), b"a=1" if extra else b"")
                self.assertEqual(out, HEADER + body)
                self.assertEqual(self.handlers(), run)
                expect = ["uri: [%s] %s" % (method, uri.replace("?x=1", "?(3 bytes not shown)"))]
                if method == "POST":
                    expect.append("POST: 3: [a=1]")
                self.assertEqual(self.log(), expect)

    def test_through_nginx_case_query_slash_and_put(self):
        self.assertEqual(self.get("/installer/COPYRIGHT").body, ok("copyright"))
        self.assertEqual(self.get("/installer/copyright?x=1").body, FAIL)
        self.assertEqual(self.get("/installer/copyright/").body, FAIL)
        r = self.web.request("PUT", "/installer/copyright", body=b"a=1")
        self.assertEqual((r.status, r.body), (200, FAIL))
        self.assertEqual(self.handlers(), ["copyright"])
        self.assertEqual(self.log()[-1], "uri: [PUT] /installer/copyright")

    def test_a_flushed_reply_flows_through_at_once(self):
        # The install's stream is the one reply nginx passes on unbuffered,
        # whatever the case of its path.
        go = DIR + "/go"
        for path in ("/installer/install", "/INSTALLER/Install"):
            with self.subTest(path=path):
                if os.path.exists(go):
                    os.unlink(go)
                curl = self.web.stream("GET", path)
                try:
                    ready, _, _ = select.select([curl.stdout], [], [], 5)
                    self.assertTrue(ready, "the first part did not come before the handler ended")
                    self.assertEqual(os.read(curl.stdout.fileno(), 100), b"part one\n")
                    open(go, "w").close()
                    self.assertEqual(curl.stdout.read(), b"part two\n")
                finally:
                    curl.wait(timeout=20)
                    os.unlink(go) if os.path.exists(go) else None

    # --- malformed requests -------------------------------------------------------

    def test_requests_the_loop_refuses(self):
        cases = [
            # params, role, log line
            (params(), kx_web.AUTHORIZER, "Invalid request: AUTHORIZER - GET"),
            # The role is checked first, then the URI, then the method.
            ({}, kx_web.FILTER, "Invalid request: FILTER - (null)"),
            ({}, kx_web.RESPONDER, "Invalid request: no request URI"),
            (params(uri=None), kx_web.RESPONDER, "Invalid request: no request URI"),
            (params(method=None), kx_web.RESPONDER, "Invalid request: no request METHOD"),
        ]
        for p, role, line in cases:
            with self.subTest(line=line):
                ap.syslog_clear()
                self.assertEqual(self.direct(p, role=role), HEADER + FAIL)
                self.assertEqual(self.log(), [line])
        self.assertEqual(self.handlers(), [])

    def test_one_plain_cgi_request_then_exit_0(self):
        # Outside FastCGI (a plain CGI run) the kit serves the environment's
        # request and then accepts no further one.  There is no FCGI_ROLE
        # unless the environment has one.
        cases = [
            ({}, b"", HEADER + FAIL, ["Invalid request: (null) - POST"], []),
            ({"FCGI_ROLE": "RESPONDER"}, b"id=1&pass=x", HEADER + ok("echo"),
             ["uri: [POST] /installer/echo", "POST: 11: [id=1&pass=********]"], ["echo"]),
        ]
        for env, body, reply, log, run in cases:
            with self.subTest(env=env):
                ap.syslog_clear()
                os.unlink(DIR + "/calls") if os.path.exists(DIR + "/calls") else None
                env.update({"REQUEST_METHOD": "POST", "REQUEST_URI": "/installer/echo",
                            "CONTENT_LENGTH": str(len(body)), "KX_RESPONDER_DIR": DIR})
                for keep in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
                    if keep in os.environ:
                        env[keep] = os.environ[keep]
                r = subprocess.run([RESPONDER], env=env, input=body, capture_output=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, reply)
                self.assertEqual(self.log(), log)
                self.assertEqual(self.handlers(), run)

    def test_content_length(self):
        cases = [
            # CONTENT_LENGTH, log line
            (None, "Invalid request: no content length.\n"),
            ("0", "Invalid request: invalid content length: 0\n"),
            ("4097", "Invalid request: invalid content length: 4097\n"),
            ("-5", "Invalid request: invalid content length: -5\n"),
            ("abc", "Invalid request: invalid content length: 0\n"),
            ("", "Invalid request: invalid content length: 0\n"),
            ("99999999999999999999", "Invalid request: invalid content length: 9223372036854775807\n"),
        ]
        for length, line in cases:
            with self.subTest(length=length):
                ap.syslog_clear()
                out = self.direct(params("POST", "/installer/echo", CONTENT_LENGTH=length), b"a=1")
                self.assertEqual(out, HEADER + FAIL)
                self.assertEqual(self.log(), ["uri: [POST] /installer/echo", line])
        self.assertEqual(self.handlers(), [])

    def test_length_is_read_as_strtol_reads_it(self):
        # Leading blanks and a sign are taken; the digits end at the first other character.
        for length in ("12abc", " \t+12 34"):
            with self.subTest(length=length):
                os.unlink(DIR + "/calls") if os.path.exists(DIR + "/calls") else None
                out = self.direct(params("POST", "/installer/echo", CONTENT_LENGTH=length),
                                  b"id=1&name=ab and more")
                self.assertEqual(out, HEADER + ok("echo"))
                self.assertEqual(self.calls(), [("echo", "POST", 12, b"id=1&name=ab", True, None)])

    def test_largest_body_is_accepted_whole(self):
        body = b"x=" + b"%2F" * 1364 + b"bb"
        self.assertEqual(len(body), 4096)
        r = self.post("/installer/echo", body)
        self.assertEqual((r.status, r.headers["content-type"], r.body), (200, "text/plain", ok("echo")))
        self.assertEqual(self.calls()[0][1:5], ("POST", 4096, body, True))
        self.assertEqual(self.log()[-1], "POST: 4096: [%s]" % body.decode())

    def test_short_body_is_refused(self):
        out = self.direct(params("POST", "/installer/echo", CONTENT_LENGTH="10"), b"a=1&bc")
        self.assertEqual(out, HEADER + FAIL)
        self.assertEqual(self.log(), ["uri: [POST] /installer/echo",
                                      "Invalid request: cannot read the POST data."])
        self.assertEqual(self.handlers(), [])

    def test_passwords_never_reach_the_log(self):
        self.post("/installer/copyright", b"accept=1")
        PW = "/installer/config-password-set"
        multipart = (b'--kx\r\nContent-Disposition: form-data; name="id"\r\n\r\n0\r\n'
                     b'--kx\r\nContent-Disposition: form-data; name="pass"\r\n\r\ns3cret\r\n--kx--\r\n')
        bodies = [
            # body, what the log shows of it (None: its length only)
            (b"id=2&pass=s3cr%65t", "id=2&pass=********"),
            (b"PASSWORD=x&Pass=&password=s3cret", "PASSWORD=********&Pass=********&password=********"),
            (b"passwd=s3cret&a=1", "passwd=********&a=1"),
            (b"a=pass&user=admin", "a=pass&user=admin"),
            # What encodeURIComponent leaves as typed.
            (b"if=wan&user=o'brien&name=(x)!", "if=wan&user=o'brien&name=(x)!"),
            # Keys that run into the next field: "pass&id", "&password".
            (b"id=1&pass", None),
            (b"pass&id=1&pass=s3cret", None),
            (b"if=wan&&password=s3cret", None),
            (b"&password=s3cret&if=wan", None),
            # Keys that are not plain words, values that are not plain.
            (b'{"id": "0", "pass": "s3cret"}', None),
            (multipart, None),
            (b"id=0&pa%73s=s3cret", None),
            (b"id=0& pass=s3cret", None),
            (b"id=0&pass[]=s3cret", None),
            (b"id=0;pass=s3cret", None),
            (b'{"id":"0","p\\u0061ss":"s3cret"}', None),
            (b"id=0;%70ass=s3cret", None),
            (b"id=0;p&#97;ss=s3cret", None),
            (b"a=b=p%61ss=s3cret", None),
            (b"id=0%26p%61ss%3Ds3cret", None),
            (b'id=0&note="p\\u0061ss":"s3cret"', None),
            (b"id=0&note=p\xc1\xa1ss:s3cret", None),      # an overlong "a"
            (b"id=0\r\n%70ass:\ts3cret", None),
        ]
        uris = [
            # URI, as logged: no query is shown, nor a path past its plain characters
            (PW + "?id=0&pass=s3cret", "uri: [GET] %s?(16 bytes not shown)" % PW),
            (PW + "?id=0&pa%73s=s3cret", "uri: [GET] %s?(18 bytes not shown)" % PW),
            (PW + "?", "uri: [GET] %s?(0 bytes not shown)" % PW),
            (PW + "?id=0;%70ass=s3cret", "uri: [GET] %s?(18 bytes not shown)" % PW),
            (PW + '?{"id":"0","p\\u0061ss":"s3cret"}', "uri: [GET] %s?(31 bytes not shown)" % PW),
            (PW + "?a=b=p%61ss=s3cret", "uri: [GET] %s?(17 bytes not shown)" % PW),
            (PW + ";pass=s3cret", "uri: [GET] %s(12 bytes not shown)" % PW),
            ("/installer/x%3Fpass=s3cret", "uri: [GET] /installer/x(14 bytes not shown)"),
            ("/installer/echo&pass=s3cret", "uri: [GET] /installer/echo(12 bytes not shown)"),
        ]
        for body, shown in bodies:
            with self.subTest(body=body):
                ap.syslog_clear()
                os.unlink(DIR + "/calls") if os.path.exists(DIR + "/calls") else None
                r = self.post(PW, body)
                self.assertEqual(self.log(), ["uri: [POST] %s" % PW, "POST: %d: %s" % (
                    len(body), "(not shown)" if shown is None else "[%s]" % shown)])
                # The handler reads the body as it came.
                self.assertEqual(r.body, ok("config-password-set"))
                self.assertEqual(self.calls()[0][3], body)
        for uri, line in uris:
            with self.subTest(uri=uri):
                ap.syslog_clear()
                os.unlink(DIR + "/calls") if os.path.exists(DIR + "/calls") else None
                r = self.get(uri)
                self.assertEqual(self.log(), [line])
                self.assertEqual((r.body, self.calls()), (FAIL, []))
        # A query's length, a body as a plain form.
        ap.syslog_clear()
        self.post("/installer/pppoe-password?if=wan&password=s3cret", b"if=wan")
        self.assertEqual(self.log(), ["uri: [POST] /installer/pppoe-password?(22 bytes not shown)",
                                      "POST: 6: [if=wan]"])

    def test_the_access_log_holds_nothing_of_a_request_to_the_installer(self):
        # The installer logs every request it gets, a password in none; the
        # access log would write the request line whole and the Referer.
        # Each shape has a mark of its own.
        PW = b"/installer/config-password-set"
        close = b"Connection: close"
        requests = [
            # request line, more headers, body, status
            (b"GET %s;id=0;pass=s3cret-semicolon HTTP/1.1" % PW, (), b"", 200),
            (b"GET %s%%3Fid=0%%26pass=s3cret-escaped HTTP/1.1" % PW, (), b"", 200),
            (b"GET %s&id=0&pass=s3cret-ampersand HTTP/1.1" % PW, (), b"", 200),
            (b"GET %s#id=0&pass=s3cret-fragment HTTP/1.1" % PW, (), b"", 200),
            (b"GET %s/id=0/pass=s3cret-slash HTTP/1.1" % PW, (), b"", 200),
            (b"GET %s?id=0&pass=s3cret-query HTTP/1.1" % PW, (), b"", 200),
            (b"POST /installer/pppoe-password;password=s3cret-post HTTP/1.1", (b"Content-Length: 6",),
             b"if=wan", 200),
            (b"GET /installer/info HTTP/1.1", (b"Referer: http://appliance/setup?password=s3cret-referer",),
             b"", 200),
            # The streaming location, in any case.
            (b"GET /INSTALLER/Install;pass=s3cret-install HTTP/1.1", (), b"", 200),
            # Refused by nginx itself.
            (b"POST /installer/echo?password=s3cret-large HTTP/1.1", (b"Content-Length: 4097",),
             b"a=" + b"x" * 4095, 413),
            (b"POST /installer/Install;pass=s3cret-chunked HTTP/1.1", (b"Transfer-Encoding: chunked",),
             b"3\r\na=1\r\n0\r\n\r\n", 411),
        ]
        self.nginx_logs_clear()
        for line, headers, body, status in requests:
            with self.subTest(line=line):
                self.assertEqual(reply_status(raw_request(http(line, close, *headers, body=body))), status)
        access, _ = self.nginx_logs()
        log = self.log()
        marks = [m.decode() for m in re.findall(rb"s3cret-[a-z]+", b"".join(r[0] + b"".join(r[1]) for r in requests))]
        self.assertEqual(len(set(marks)), len(requests))
        self.assertEqual([m for m in marks if m.encode() in b"\n".join(access) or m in "\n".join(log)], [])
        self.assertEqual(access, [])
        # The installer logged each request nginx passed on.
        self.assertEqual(len([m for m in log if m.startswith("uri: ")]), len([r for r in requests if r[3] == 200]))

    def test_a_body_without_its_length_or_past_the_limit_is_refused_at_once_and_none_goes_to_a_file(self):
        # While the installer is busy, nginx holds what it took for it: a body
        # with a password must wait in memory, not in a temporary file.
        go = DIR + "/go"
        if os.path.exists(go):
            os.unlink(go)
        created = Created(kx_web.RUN + "/body")
        self.addCleanup(created.close)
        form = b"id=0&pass=s3cret&pad=" + b"x" * 4075
        chunked = [
            # what, the body in chunks
            ("4096 bytes in 1-byte chunks", b"".join(b"1\r\n%c\r\n" % c for c in form) + b"0\r\n\r\n"),
            ("5000 bytes in 1-byte chunks",
             b"".join(b"1\r\n%c\r\n" % c for c in form + b"y" * 904) + b"0\r\n\r\n"),
            ("a chunk size with 20,000 leading zeros",
             b"10\r\nid=0&pass=s3cret\r\n" + b"0" * 20000 + b"5\r\n&a=12\r\n0\r\n\r\n"),
        ]
        busy = self.web.stream("GET", "/installer/install")
        try:
            ready, _, _ = select.select([busy.stdout], [], [], 5)
            self.assertTrue(ready, "the installer did not start its stream")
            for size in (4097, 20000):
                with self.subTest(size=size):
                    start = time.monotonic()
                    r = self.post("/installer/echo", (form + b"x" * size)[:size])
                    self.assertEqual(r.status, 413)
                    self.assertLess(time.monotonic() - start, 5)
            # Refused on its header, before a byte of the body is sent.
            for path in (b"/installer/echo", b"/INSTALLER/Install"):
                for what, body in chunked:
                    with self.subTest(path=path, body=what):
                        s = raw_request(http(b"POST %s HTTP/1.1" % path, b"Transfer-Encoding: chunked"))
                        self.assertEqual(first_status(s), 411)
                        try:
                            s.sendall(body)
                        except OSError:
                            pass
                        s.close()
            # The largest body, with its length, waits for the installer:
            # sent by curl, and at once with its header.
            with_length = self.web.stream("POST", "/installer/echo", body=form)
            at_once = raw_request(http(b"POST /installer/echo HTTP/1.1", b"Content-Length: 4096",
                                       b"Connection: close", body=form))
        finally:
            open(go, "w").close()
            busy.stdout.read()
            busy.wait(timeout=20)
            os.unlink(go)
        self.assertEqual(with_length.stdout.read(), ok("echo"))
        with_length.wait(timeout=20)
        self.assertEqual(reply_status(at_once), 200)
        self.assertEqual([c[:4] for c in self.calls()], [("echo", "POST", 4096, form)] * 2)
        self.assertEqual(created.names(), [])

    def test_where_nginx_still_writes_a_request(self):
        # Its error log's lines about a request carry the request line and
        # the Referer.  A request nginx fails before a location applies is
        # the server block's: written to its access log, and to its error
        # log at level info.
        ref = b"http://appliance/setup?password=r3f"
        referer = b"Referer: " + ref
        close = b"Connection: close"
        get = b"GET /installer/info?pass=s3cret HTTP/1.1"
        post = b"POST /installer/echo?pass=s3cret HTTP/1.1"
        post_10 = b"POST /installer/echo?pass=s3cret HTTP/1.0"
        chunked = b"Transfer-Encoding: chunked"
        bad_line = get + b" x"
        lower = b"get /installer/info?pass=s3cret HTTP/1.1"
        trace = b"TRACE /installer/info?pass=s3cret HTTP/1.1"
        outside = b"GET /installer/../x?pass=s3cret HTTP/1.1"
        long_line = b"GET /installer/info?pass=s3cret&x=" + b"a" * 9000 + b" HTTP/1.1"
        body = b"id=0&pass=s3cret"
        cases = [
            # what, request, "cut" (the client ends its side after it) or "gone" (the
            # installer's socket), access-log line (request, status, Referer) or
            # None, error-log line (level, message, request (None: cut), Referer) or None
            ("a body too large", http(post, referer, b"Content-Length: 5000"), "", None,
             (b"error", b"client intended to send too large body: 5000 bytes", post, ref)),
            # Refused (411), and read on to its end to be thrown away.
            ("a chunked body's framing broken", http(post, referer, chunked, body=b"zz\r\n"),
             "cut", None, (b"error", b"client sent invalid chunked body", post, ref)),
            # Answered 502 with nginx's own page, whatever error pages the server block has.
            ("the installer's socket gone", http(get, referer, close), "gone", None,
             (b"crit", b"connect() to unix:%s failed (2: " % self.web.fcgi_socket.encode(), get, ref)),
            ("the installer's socket there, nobody listening", http(get, referer, close), "refused", None,
             (b"error", b"connect() to unix:%s failed (111: " % self.web.fcgi_socket.encode(), get, ref)),
            ("a malformed request line", http(bad_line, referer), "", (bad_line, 400, b"-"),
             (b"info", b"client sent invalid request", bad_line, None)),
            ("a lower-case method", http(lower, referer), "", (lower, 400, b"-"),
             (b"info", b"client sent invalid method", lower, None)),
            ("a malformed header", http(get, referer, b"Bad Header"), "", (get, 400, ref),
             (b"info", b"client sent invalid header line", get, ref)),
            ("a length twice", http(post, referer, b"Content-Length: 3", b"Content-Length: 3"), "",
             (post, 400, ref), (b"info", b"client sent duplicate header line", post, ref)),
            ("Transfer-Encoding twice", http(post, referer, chunked, chunked), "", (post, 400, ref),
             (b"info", b"client sent duplicate header line", post, ref)),
            ("a length and Transfer-Encoding", http(post, referer, b"Content-Length: 3", chunked), "cut",
             (post, 400, ref), (b"info", b'client sent "Content-Length" and "Transfer-Encoding" headers', post, ref)),
            ("a length that is no number", http(post, referer, b"Content-Length: x"), "", (post, 400, ref),
             (b"info", b'client sent invalid "Content-Length" header', post, ref)),
            ("Transfer-Encoding in HTTP/1.0", http(post_10, referer, chunked), "", (post_10, 400, ref),
             (b"info", b'client sent HTTP/1.0 request with "Transfer-Encoding" header', post_10, ref)),
            ("no Host in HTTP/1.1", get + b"\r\n" + referer + b"\r\n\r\n", "", (get, 400, ref),
             (b"info", b'client sent HTTP/1.1 request without "Host" header', get, ref)),
            ("a request cut short", http(get, referer)[:-2], "cut", (get, 400, ref),
             (b"info", b"client prematurely closed connection", get, ref)),
            ("TRACE", http(trace, referer), "", (trace, 405, ref),
             (b"info", b"client sent TRACE method", trace, ref)),
            ("an unknown Transfer-Encoding", http(post, referer, b"Transfer-Encoding: gzip"), "", (post, 501, ref),
             (b"info", b'client sent unknown "Transfer-Encoding"', post, ref)),
            # As far as nginx's large header buffer holds it, 8k; the error
            # log cuts its lines at 2048 bytes.
            ("a request line too long", http(long_line, referer), "", (long_line[:8192], 414, b"-"),
             (b"info", b"client sent too long URI", None, None)),
            ("a path outside the installer's location", http(outside, referer, close), "", (outside, 404, ref), None),
        ]
        sock = self.web.fcgi_socket
        for what, request, how, access_line, error_line in cases:
            with self.subTest(what):
                self.nginx_logs_clear()
                if how in ("gone", "refused"):
                    os.rename(sock, sock + ".away")
                if how == "refused":
                    # Bound, as the web server's user may reach it, and never listened on.
                    unbound = socket.socket(socket.AF_UNIX)
                    unbound.bind(sock)
                    shutil.chown(sock, kx_web.WEB_USER, kx_web.WEB_USER)
                    os.chmod(sock, 0o660)
                try:
                    s = raw_request(request)
                    if how == "cut":
                        s.shutdown(socket.SHUT_WR)
                    status = reply_status(s)
                finally:
                    if how == "refused":
                        unbound.close()
                        os.unlink(sock)
                    if how in ("gone", "refused"):
                        os.rename(sock + ".away", sock)
                if how in ("gone", "refused"):
                    self.assertEqual(status, 502)
                access, error = self.nginx_logs()
                if access_line is None:
                    self.assertEqual(access, [])
                else:
                    self.assertEqual(len(access), 1, access)
                    m = re.fullmatch(rb'\S+ - - \[[^]]*\] "(.*)" (\d+) \d+ "(.*)" "-"', access[0])
                    self.assertEqual((m[1], int(m[2]), m[3]), access_line)
                if error_line is None:
                    continue
                level, message, line, ref_shown = error_line
                lines = [e for e in error.splitlines() if b"s3cret" in e]
                self.assertEqual(len(lines), 1, error)
                m = re.match(rb"\S+ \S+ \[(\w+)\] \d+#\d+: \*\d+ (.*)", lines[0])
                self.assertEqual(m[1], level)
                self.assertTrue(m[2].startswith(message), m[2])
                logged = re.search(rb', request: "([^"]*)', lines[0])[1]
                if line is None:
                    self.assertEqual(len(lines[0] + b"\n"), 2048)
                    self.assertTrue(long_line.startswith(logged))
                else:
                    self.assertEqual(logged, line)
                shown = re.search(rb', referrer: "([^"]*)"', lines[0])
                self.assertEqual(shown and shown[1], ref_shown)

    def test_a_body_without_its_length_ends_the_connection(self):
        # A body sent without its length is no part of the request: the
        # installer answers without it, and nginx then closes the connection
        # rather than read the body as the next request, which its logs
        # would write whole.  Browsers don't pipeline: nothing is lost.
        form = b"if=wan&password=s3cret"
        referer = b"Referer: http://appliance/setup?password=r3f"
        shapes = [
            # what, request line, more headers, what follows the header
            ("a form", b"POST /installer/echo HTTP/1.1", (), form),
            ("a request's line and header", b"POST /installer/echo HTTP/1.1", (),
             form + b" HTTP/1.1\r\nHost: appliance\r\n\r\n"),
            ("with a Referer", b"POST /installer/echo HTTP/1.1", (referer,), form + b" HTTP/1.1\r\n\r\n"),
            ("after an empty line", b"POST /installer/echo HTTP/1.1", (), b"\r\n" + form),
            ("kept alive", b"POST /installer/echo HTTP/1.1", (b"Connection: keep-alive",), form),
            ("HTTP/1.0 kept alive", b"POST /installer/echo HTTP/1.0", (b"Connection: keep-alive",), form),
            ("a GET", b"GET /installer/info HTTP/1.1", (), form),
            ("a PUT", b"PUT /installer/echo HTTP/1.1", (), form),
            ("continue expected", b"POST /installer/echo HTTP/1.1", (b"Expect: 100-continue",), form),
            ("the streaming location", b"POST /INSTALLER/Install HTTP/1.1", (), form),
            ("sent after the reply", b"POST /installer/echo HTTP/1.1", (), None),
        ]
        for what, line, headers, after in shapes:
            with self.subTest(what):
                self.nginx_logs_clear()
                s = raw_request(http(line, *headers, body=after or b""))
                s.settimeout(10)
                data = b""
                while True:
                    try:
                        chunk = s.recv(65536)
                    except ConnectionResetError:
                        # What came after the connection's end was refused.
                        break
                    if not chunk:
                        break
                    data += chunk
                    if after is None and b"\r\n\r\n" in data:
                        try:
                            s.sendall(form)
                        except OSError:
                            pass
                        after = b""
                s.close()
                # One reply, the installer's, and the connection's end.
                data = data.removeprefix(b"HTTP/1.1 100 Continue\r\n\r\n")
                self.assertEqual(data.count(b"HTTP/1."), 1, data)
                self.assertTrue(data.startswith(b"HTTP/1.1 200 "), data)
                access, error = self.nginx_logs()
                self.assertEqual(access, [])
                self.assertNotIn(b"s3cret", error)

    # --- state bits -----------------------------------------------------------------

    def test_a_gated_row_answers_invalid_state_and_does_not_run(self):
        self.assertEqual(self.info(), {"state": "INIT"})
        self.assertEqual(self.get("/installer/disk-scan").body, fail("Invalid state"))
        self.assertEqual(self.post("/installer/copyright", b"accept=1").body, ok("accept-copyright"))
        # COPYRIGHT alone is not enough for a row that also requires DISK-SCAN.
        ap.syslog_clear()
        self.assertEqual(self.post("/installer/disk-commit", b"disk=ada0").body, fail("Invalid state"))
        self.assertEqual(self.log(), ["uri: [POST] /installer/disk-commit", "POST: 9: [disk=ada0]"])
        self.assertEqual(self.get("/installer/disk-scan").body, ok("disk-scan"))
        self.assertEqual(self.post("/installer/disk-commit", b"disk=ada0").body, ok("disk-commit"))
        # A bit the row refuses: while DISK-MOUNTED stands, no second commit.
        self.assertEqual(self.post("/installer/disk-commit", b"disk=ada0").body, fail("Invalid state"))
        self.assertEqual(self.handlers(), ["accept-copyright", "disk-scan", "disk-commit"])
        self.assertEqual(self.info(), {"state": ["INIT", "COPYRIGHT", "DISK-COMMITTED",
                                                 "DISK-MOUNTED", "DISK-SCAN"]})

    def test_masks_apply_only_when_the_handler_succeeds(self):
        self.post("/installer/copyright", b"accept=1")
        scanned = ["INIT", "COPYRIGHT", "DISK-SCAN"]
        mounted = ["INIT", "COPYRIGHT", "DISK-COMMITTED", "DISK-MOUNTED", "DISK-SCAN"]
        steps = [
            # method, URI as sent, handler, its result, the bits afterwards
            ("GET", "/installer/disk-scan", "disk-scan", -1, ["INIT", "COPYRIGHT"]),
            ("GET", "/installer/disk-scan", "disk-scan", 3, ["INIT", "COPYRIGHT"]),
            ("GET", "/installer/disk-scan", "disk-scan", 0, scanned),
            ("POST", "/installer/DISK-commit", "disk-commit", -1, scanned),
            ("POST", "/installer/disk-commit", "disk-commit", 0, mounted),
            ("GET", "/installer/Disk-Umount", "disk-umount", -1, mounted),     # a clearing row
            ("GET", "/installer/disk-umount", "disk-umount", 0,
             ["INIT", "COPYRIGHT", "DISK-COMMITTED", "DISK-SCAN"]),
            ("POST", "/installer/disk-commit", "disk-commit", 0, mounted),    # no longer refused
        ]
        for method, uri, handler, rc, after in steps:
            with self.subTest(uri=uri, rc=rc):
                self.script(handler, rc)
                ap.syslog_clear()
                r = self.web.request(method, uri, body=b"disk=ada0" if method == "POST" else None)
                self.assertEqual(r.body, ok(handler) if rc == 0 else fail(handler))
                expect = ["uri: [%s] %s" % (method, uri)]
                if method == "POST":
                    expect.append("POST: 9: [disk=ada0]")
                if rc != 0:
                    # The URI as received, not the row's path.
                    expect.append("main: %s error: %d" % (uri, rc))
                self.assertEqual(self.log(), expect)
                self.assertEqual(self.states(), after)

    def test_clear_comes_before_set(self):
        self.post("/installer/copyright", b"accept=1")
        # The remount row clears and sets DISK-MOUNTED: it ends set.
        self.get("/installer/remount")
        self.assertIn("DISK-MOUNTED", self.states())
        self.get("/installer/remount")
        self.assertIn("DISK-MOUNTED", self.states())
        self.assertEqual(self.get("/installer/disk-umount").body, ok("disk-umount"))
        self.assertNotIn("DISK-MOUNTED", self.states())

    def test_a_proxy_header_never_becomes_a_proxy_setting(self):
        # Without the installer's fastcgi_param, nginx passes the header on as
        # HTTP_PROXY, and every program the installer runs inherits it.
        self.get("/installer/copyright", headers=["Proxy: http://192.0.2.1:3128"])
        self.assertIn(self.calls()[0][5], (None, b""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
