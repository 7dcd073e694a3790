"""The installer's request loop behind nginx, on the appliance.

A responder built from the loop with rows of its own (responder.cpp) stands in
for the endpoints; its handlers record what they received and return the
results a test scripts.
"""
import json
import os
import select
import shutil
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
        # The install's stream is the one reply nginx passes on unbuffered.
        go = DIR + "/go"
        if os.path.exists(go):
            os.unlink(go)
        curl = self.web.stream("GET", "/installer/install")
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

    def test_the_access_log_keeps_no_query(self):
        access = kx_web.RUN + "/access.log"
        os.truncate(access, 0)
        requests = [("GET", "/installer/copyright?id=0&pass=s3cret"),
                    ("POST", "/installer/echo?password=s3cret"),
                    ("GET", "/installer/INSTALL?pass=s3cret"),   # the streaming location
                    ("GET", "/installer/copyright")]
        ap.syslog_clear()
        for method, uri in requests:
            r = self.web.request(method, uri, body=b"a=1" if method == "POST" else None)
            self.assertEqual(r.status, 200)
        # Every request reached the installer, which logged the query's length.
        self.assertEqual([m for m in self.log() if m.startswith("uri: ")], [
            "uri: [GET] /installer/copyright?(16 bytes not shown)",
            "uri: [POST] /installer/echo?(15 bytes not shown)",
            "uri: [GET] /installer/INSTALL?(11 bytes not shown)",
            "uri: [GET] /installer/copyright"])
        # nginx writes its line once the reply is out: wait for the last one.
        deadline = time.monotonic() + 20
        while True:
            with open(access) as f:
                lines = f.read().splitlines()
            if any("GET /installer/copyright HTTP" in line for line in lines):
                break
            self.assertLess(time.monotonic(), deadline, "nginx logged no request")
            time.sleep(0.05)
        self.assertEqual(len(lines), 1, lines)
        self.assertIn('"GET /installer/copyright HTTP/1.1" 200', lines[0])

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
