#!/usr/bin/env python3
"""The repository service, locally, for tests and the main job.

An HTTPS server on the appliance's port 443 for the service hosts
repo.kestrix.test, staging.kestrix.test and test.kestrix.test (the
appliance's /etc/hosts puts them on the loopback), with the test server
certificate; the client trusts the test CA through SSL_CA_CERT_FILE (see
client_env).  It answers POST /v2/repo with an answer signed by the test
signing key, built by repo_answer from the project's own JSON emitter, and
records every request: method, path, Host, Content-Type, User-Agent, body.

    with RepoService() as svc:
        svc.reply("valid")                  # or another mode of MODES, or an answer of its own
        ... run Kestrix-drosk-static with client_env() ...
        svc.requests()[-1]["body"]

From the command line (on the appliance, as root):

    repo_service.py [--mode MODE] [--answer FILE] [--port N] [--log FILE]

--answer names a JSON file with an answer of its own in place of ANSWER.
"""

import argparse
import base64
import json
import os
import signal
import ssl
import subprocess
import sys
import tempfile

import https_server

BUILD_DIR = os.environ.get("KX_BUILD_DIR", "")
PKI = os.path.join(BUILD_DIR, "pki")
TOOL = os.path.join(BUILD_DIR, "tests/appliance/repo_answer")
LIMIT = 262144
DRIP_BYTES = 8

# A small answer: the release repository, which is the default, and one
# that only the GX switch of the installer lists.
ANSWER = {
    "count": 2,
    "messages": ["Welcome to <b>Kestrix</b>."],
    "messages_text": ["Welcome to Kestrix."],
    "repos": {"repo": [
        {
            "abi": "FreeBSD:14:amd64",
            "altabi": "freebsd:14:x86:64",
            # url: "pkg+https://pkg.kestrix.test/vexa/${ABI}"\n
            "conf": "dXJsOiAicGtnK2h0dHBzOi8vcGtnLmtlc3RyaXgudGVzdC92ZXhhLyR7QUJJfSIK",
            "descr": "Kestrix Vexa 24.1",
            "name": "vexa",
            "fingerprint": "function: \"sha256\"\nfingerprint: \"9f2c0a\"\n",
            "osversion": "1402000",
            "product": "Kestrix Vexa",
            "default": "yes",
            "is_release": "yes",
        },
        {
            "abi": "FreeBSD:14:amd64",
            "altabi": "freebsd:14:x86:64",
            # url: "pkg+https://pkg.kestrix.test/gx/${ABI}"\n
            "conf": "dXJsOiAicGtnK2h0dHBzOi8vcGtnLmtlc3RyaXgudGVzdC9neC8ke0FCSX0iCg==",
            "descr": "Kestrix GX development",
            "name": "gx",
            "help": "Development snapshots.",
            "product": "Kestrix GX",
        },
    ]},
}


def sign(answer, pubkey="signing.pub"):
    """The answer as the service sends it: compact, with its key and signature."""
    r = subprocess.run([TOOL, os.path.join(PKI, "signing.key"), os.path.join(PKI, pubkey)],
                       input=json.dumps(answer).encode(), stdout=subprocess.PIPE, check=True)
    return r.stdout


def padded(body, size):
    """The answer grown to exactly `size` bytes by a member the client ignores."""
    fill = size - len(body) - len(b',"padding":""')
    if fill < 0:
        raise ValueError("the answer is already longer than %d bytes" % size)
    return body[:-1] + b',"padding":"' + b"x" * fill + b'"}'


def _tampered(body):
    # One byte of the signed part changed after signing.
    i = body.index(b'"descr":"') + len(b'"descr":"')
    return body[:i] + bytes([body[i] ^ 0x01]) + body[i + 1:]


def _blanks(body):
    # Same value and signature, but not in the compact form the client looks for.
    return body.replace(b'"repo":[', b'"repo":[ ', 1).replace(b'"repo":{', b'"repo":{ ', 1)


# mode: (how the body is made from the signed answer, response fields of
# https_server.py (a callable one is computed from the body), certificate)
MODES = {
    "valid": (lambda b: b, {}, "server"),
    "tampered": (_tampered, {}, "server"),
    "blanks": (_blanks, {}, "server"),
    "unknown-key": (None, {}, "server"),           # signed, but names a key not built in
    "chunked": (lambda b: b, {"chunked": True, "chunk_size": 512}, "server"),
    "empty": (lambda b: b"", {}, "server"),
    "limit": (lambda b: padded(b, LIMIT), {}, "server"),
    "over-limit": (lambda b: padded(b, LIMIT + 1), {}, "server"),
    "short": (lambda b: b, {"length": lambda b: len(b) + 100}, "server"),  # 100 bytes missing
    "error": (lambda b: b, {"status": 500, "reason": "Internal Server Error"}, "server"),
    "other-host": (lambda b: b, {}, "other-host"),  # a certificate for other.kestrix.test
    # Services that stop: after the request, after the head, half way through the body.
    "silent": (lambda b: b, {"silent": True}, "server"),
    "head-only": (lambda b: b, {"stall": 0}, "server"),
    "half-body": (lambda b: b, {"stall": lambda b: len(b) // 2}, "server"),
    # Slow but moving: the last bytes of the answer one a second.
    "drip": (lambda b: b, {"drip": 1, "drip_bytes": DRIP_BYTES}, "server"),
}


class RepoService(https_server.ScriptedServer):
    def __init__(self, address="127.0.0.1", port=443, log=None):
        self._own_log = log is None
        if log is None:
            fd, log = tempfile.mkstemp(prefix="repo-service-", suffix=".log")
            os.close(fd)
        self._logfile = log
        super().__init__(script={}, log=self._logfile, address=address, port=port)
        self._contexts = {}
        for cert in ("server", "other-host"):
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(os.path.join(PKI, cert + ".pem"), os.path.join(PKI, cert + ".key"))
            self._contexts[cert] = ctx
        self._cert = "server"
        self.reply("valid")

    def reply(self, mode="valid", answer=None):
        """What every following request gets: `mode` over `answer` (default ANSWER).
        Returns the body the service sends."""
        make, fields, cert = MODES[mode]
        answer = ANSWER if answer is None else answer
        if make is None:
            body = sign(answer, pubkey="other.pub")
        else:
            body = make(sign(answer))
        resp = {k: v(body) if callable(v) else v for k, v in fields.items()}
        resp["body_b64"] = base64.b64encode(body).decode()
        self.script = https_server.Script(resp)
        self._cert = cert
        return body

    def reply_raw(self, body, **fields):
        """Every following request gets exactly these bytes, with the test certificate."""
        resp = dict(fields, body_b64=base64.b64encode(body).decode())
        self.script = https_server.Script(resp)
        self._cert = "server"

    def handle(self, conn):
        self._tls = self._contexts[self._cert]
        super().handle(conn)

    def request(self, conn, head, body, client_cert):
        start = head[0]
        method, _, rest = start.partition(" ")
        path = rest.rpartition(" ")[0]
        if method == "POST" and path == "/v2/repo":
            super().request(conn, head, body, client_cert)
            return
        self.record(event="request", method=method, path=path, headers=head[1],
                    body=body.decode("latin-1"), tls=True, client_cert=client_cert)
        self.answer(conn, {"status": 404, "reason": "Not Found", "body": "not found\n"})

    def requests(self):
        """The requests received so far, oldest first."""
        out = []
        with open(self._logfile, encoding="utf-8") as f:
            for line in f:
                e = json.loads(line)
                if e["event"] != "request":
                    continue
                h = e["headers"]
                out.append({
                    "method": e["method"],
                    "path": e["path"],
                    "host": https_server.header(h, "Host"),
                    "content_type": https_server.header(h, "Content-Type"),
                    "user_agent": https_server.header(h, "User-Agent"),
                    "body": e["body"],
                })
        return out

    def clear(self):
        os.truncate(self._logfile, 0)

    def stop(self):
        super().stop()
        if self._own_log:
            os.unlink(self._logfile)


def client_env(env=None, **more):
    """An environment in which the client trusts the service's certificate."""
    e = dict(os.environ if env is None else env)
    e["SSL_CA_CERT_FILE"] = os.path.join(PKI, "ca.pem")
    e.update(more)
    return e


def main(argv=None):
    p = argparse.ArgumentParser(description="The local repository service.")
    p.add_argument("--mode", default="valid", choices=sorted(MODES))
    p.add_argument("--port", type=int, default=443)
    p.add_argument("--answer", help="JSON file of the answer to sign (default: ANSWER)")
    p.add_argument("--log", help="JSON-lines record of the requests")
    a = p.parse_args(argv)
    svc = RepoService(port=a.port, log=a.log)
    answer = None
    if a.answer:
        with open(a.answer) as f:
            answer = json.load(f)
    svc.reply(a.mode, answer)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("repository service on port %d, answering %s" % (svc.port, a.mode), flush=True)
    svc.serve_forever()


if __name__ == "__main__":
    main()
