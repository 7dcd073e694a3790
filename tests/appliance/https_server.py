#!/usr/bin/env python3
"""A scripted HTTP(S) server and a recording forward proxy, for tests.

The server answers each request from a script and records what it was sent;
the proxy records which hosts it was asked to reach and relays the traffic.
Both write one JSON object per line to their log and flush it at once, so a
test can read the log while the process runs.

Command line:

    https_server.py [--cert PEM --key PEM [--client-ca PEM]]
                    [--script FILE | --response JSON]
                    [--listen ADDR] [--port N] [--port-file FILE] [--log FILE]
    https_server.py --proxy [--listen ADDR] [--port N] [--port-file FILE] [--log FILE]

Without --cert the server speaks plain HTTP.  --port 0 (the default) takes a
free port; the port is written to --port-file once the socket listens (the
file appears whole, by rename), or printed on standard output when no file is
given.  SIGTERM ends the process.

From Python:

    with ScriptedServer(script=[{"status": 200, "body": "ok"}], log=path,
                        certfile=..., keyfile=...) as srv:
        url = "https://localhost:%d/" % srv.port
    with RecordingProxy(log=path) as proxy: ...

Script: one response object used for every request, or a list used in order
whose last entry repeats.  A response holds:

    status      int, default 200; "reason" the reason phrase
    headers     {"Name": "value"} or [["Name", "value"], ...]
    body        text (UTF-8); or "body_b64" (base64), or "body_file" (path)
    length      "auto" (default): Content-Length of the body;
                an int N: announce N, send at most N bytes of the body, so a
                shorter body makes the server close early;
                null: no Content-Length, the body ends with the connection
    chunked     true: Transfer-Encoding: chunked, "chunk_size" bytes a chunk
    delay       seconds to wait before answering
    body_delay  seconds between the headers and the body; a client that
                closes meanwhile is logged and gets no body
    drip        seconds between the bytes of the body, sent one at a time;
                "drip_bytes" N drips only the last N bytes, the rest goes at once
    stall       int N: the head and the first N bytes of the body, then
                nothing more until the client closes (0: the head only)
    silent      true: read the request and send nothing until the client closes
    raw         text sent verbatim instead of a composed answer

Every answer carries Connection: close and the server closes after it.  A
stalled or silent answer waits at most STALL_MAX seconds for the client.

Log events (key "event"):

    request     method, path, version, headers [[name, value], ...], body
                (the bytes as Latin-1 text), tls, client_cert (its CN or null)
    response    status, sent (body bytes written), complete (bool)
    client-closed  the client went away during body_delay, or closed a
                stalled or silent answer; "after" the seconds it took
    tls-error   error: the handshake failed (e.g. the client refused the
                certificate, or sent none when one is required)
    connect     (proxy) target "host:port", headers
    proxy-request  (proxy) method, target (the absolute URL), headers
"""

import argparse
import base64
import json
import os
import select
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse

MAX_HEAD = 65536
IO_TIMEOUT = 30
STALL_MAX = 300


class Recorder:
    """Appends JSON lines to a file, one whole line per write."""

    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8") if path else None
        self._lock = threading.Lock()

    def __call__(self, **entry):
        if self._file is None:
            return
        entry["time"] = time.time()
        line = json.dumps(entry, separators=(",", ":")) + "\n"
        with self._lock:
            self._file.write(line)
            self._file.flush()

    def close(self):
        if self._file is not None:
            self._file.close()


class Script:
    """Responses handed out in order; the last one repeats."""

    def __init__(self, responses):
        if isinstance(responses, dict):
            responses = [responses]
        if not responses:
            responses = [{}]
        self._responses = list(responses)
        self._next = 0
        self._lock = threading.Lock()

    @classmethod
    def load(cls, path):
        with open(path, encoding="utf-8") as f:
            return cls(json.load(f))

    def next(self):
        with self._lock:
            r = self._responses[min(self._next, len(self._responses) - 1)]
            self._next += 1
            return r


def read_head(rfile):
    """Request or status line and headers; None at end of stream."""
    line = rfile.readline(MAX_HEAD)
    if not line:
        return None
    start = line.decode("latin-1").rstrip("\r\n")
    headers = []
    total = len(line)
    while True:
        line = rfile.readline(MAX_HEAD)
        total += len(line)
        if not line or total > MAX_HEAD:
            return None
        if line in (b"\r\n", b"\n"):
            break
        name, _, value = line.decode("latin-1").partition(":")
        headers.append([name.strip(), value.strip()])
    return start, headers


def header(headers, name):
    for k, v in headers:
        if k.lower() == name.lower():
            return v
    return None


def read_body(rfile, headers):
    if (header(headers, "Transfer-Encoding") or "").lower() == "chunked":
        body = b""
        while True:
            size = int(rfile.readline(MAX_HEAD).split(b";")[0], 16)
            if size == 0:
                while rfile.readline(MAX_HEAD) not in (b"\r\n", b"\n", b""):
                    pass
                return body
            body += rfile.read(size)
            rfile.readline(MAX_HEAD)
    length = int(header(headers, "Content-Length") or 0)
    return rfile.read(length) if length else b""


def response_body(resp):
    if "body_b64" in resp:
        return base64.b64decode(resp["body_b64"])
    if "body_file" in resp:
        with open(resp["body_file"], "rb") as f:
            return f.read()
    return resp.get("body", "").encode("utf-8")


def response_headers(resp):
    h = resp.get("headers", [])
    return list(h.items()) if isinstance(h, dict) else [list(p) for p in h]


def peer_closed(conn, seconds):
    """Waits up to `seconds`; True when the peer closed the connection."""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return False
        readable, _, _ = select.select([conn], [], [], left)
        if not readable:
            return False
        try:
            if not conn.recv(4096):
                return True
        except (OSError, ssl.SSLError):
            return True


class _Listener:
    """A listening socket whose connections are handled on threads."""

    def __init__(self, address, port, log):
        self.record = Recorder(log)
        self._sock = socket.create_server((address, port))
        self.port = self._sock.getsockname()[1]
        self._thread = None

    def serve_forever(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            conn.settimeout(IO_TIMEOUT)
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self.handle(conn)
        except (OSError, ValueError, ssl.SSLError):
            pass
        finally:
            conn.close()

    def start(self):
        self._thread = threading.Thread(target=self.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        if self._thread is not None:
            self._thread.join()
        self.record.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class ScriptedServer(_Listener):
    def __init__(self, script=None, log=None, address="127.0.0.1", port=0,
                 certfile=None, keyfile=None, client_ca=None):
        super().__init__(address, port, log)
        self.script = script if isinstance(script, Script) else Script(script or {})
        self._tls = None
        if certfile:
            self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls.load_cert_chain(certfile, keyfile)
            if client_ca:
                self._tls.verify_mode = ssl.CERT_REQUIRED
                self._tls.load_verify_locations(client_ca)

    def handle(self, conn):
        client_cert = None
        if self._tls is not None:
            try:
                conn = self._tls.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.record(event="tls-error", error=str(e))
                return
            cert = conn.getpeercert()
            if cert:
                client_cert = next((v for rdn in cert["subject"] for k, v in rdn
                                    if k == "commonName"), None)
        # The socket closes when the answer is out: that ends a body sent
        # without a length.
        with conn, conn.makefile("rb") as rfile:
            head = read_head(rfile)
            if head is None:
                return
            body = read_body(rfile, head[1])
            self.request(conn, head, body, client_cert)

    def request(self, conn, head, body, client_cert):
        start, headers = head
        method, _, rest = start.partition(" ")
        path, _, version = rest.rpartition(" ")
        self.record(event="request", method=method, path=path, version=version,
                    headers=headers, body=body.decode("latin-1"),
                    tls=self._tls is not None, client_cert=client_cert)
        self.answer(conn, self.script.next())

    def hang(self, conn, status):
        """Sends nothing more and logs when the client gives up."""
        start = time.monotonic()
        if peer_closed(conn, STALL_MAX):
            self.record(event="client-closed", status=status,
                        after=time.monotonic() - start)

    def answer(self, conn, resp):
        time.sleep(resp.get("delay", 0))
        if resp.get("silent"):
            self.hang(conn, None)
            return
        if "raw" in resp:
            conn.sendall(resp["raw"].encode("latin-1"))
            self.record(event="response", status=None, sent=len(resp["raw"]),
                        complete=True)
            return
        status = resp.get("status", 200)
        body = response_body(resp)
        headers = response_headers(resp)
        length = resp.get("length", "auto")
        chunked = resp.get("chunked", False)
        if chunked:
            headers.append(["Transfer-Encoding", "chunked"])
        elif length == "auto":
            headers.append(["Content-Length", str(len(body))])
        elif length is not None:
            headers.append(["Content-Length", str(length)])
            body = body[:length]
        headers.append(["Connection", "close"])
        head = "HTTP/1.1 %d %s\r\n" % (status, resp.get("reason", "Scripted"))
        head += "".join("%s: %s\r\n" % (k, v) for k, v in headers) + "\r\n"
        conn.sendall(head.encode("latin-1"))

        if peer_closed(conn, resp.get("body_delay", 0)):
            self.record(event="client-closed", status=status)
            return
        stall = resp.get("stall")
        if stall is not None:
            body = body[:stall]
        sent = 0
        try:
            if chunked:
                size = resp.get("chunk_size", 1024)
                for i in range(0, len(body), size):
                    piece = body[i:i + size]
                    conn.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
                    sent += len(piece)
                conn.sendall(b"0\r\n\r\n")
            elif "drip" in resp:
                at_once = max(0, len(body) - resp.get("drip_bytes", len(body)))
                conn.sendall(body[:at_once])
                sent = at_once
                for i in range(at_once, len(body)):
                    time.sleep(resp["drip"])
                    conn.sendall(body[i:i + 1])
                    sent += 1
            else:
                conn.sendall(body)
                sent = len(body)
        except OSError:
            self.record(event="response", status=status, sent=sent, complete=False)
            raise
        if stall is not None:
            self.hang(conn, status)
            return
        self.record(event="response", status=status, sent=sent, complete=True)


def relay(a, b):
    """Copies both ways until one side closes."""
    socks = [a, b]
    while True:
        readable, _, _ = select.select(socks, [], [], IO_TIMEOUT)
        if not readable:
            return
        for s in readable:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


class RecordingProxy(_Listener):
    def __init__(self, log=None, address="127.0.0.1", port=0):
        super().__init__(address, port, log)

    def handle(self, conn):
        with conn.makefile("rb") as rfile:
            head = read_head(rfile)
            if head is None:
                return
            body = b"" if head[0].startswith("CONNECT ") else read_body(rfile, head[1])
        start, headers = head
        method, target, _ = start.split(" ", 2)
        if method == "CONNECT":
            self.record(event="connect", target=target, headers=headers)
            host, _, port = target.rpartition(":")
            try:
                upstream = socket.create_connection((host.strip("[]"), int(port)),
                                                    timeout=IO_TIMEOUT)
            except OSError:
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            with upstream:
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                relay(conn, upstream)
            return

        self.record(event="proxy-request", method=method, target=target,
                    headers=headers)
        u = urllib.parse.urlsplit(target)
        path = (u.path or "/") + ("?" + u.query if u.query else "")
        kept = [[k, v] for k, v in headers
                if not k.lower().startswith("proxy-")
                and k.lower() not in ("connection", "transfer-encoding", "content-length")]
        kept.append(["Connection", "close"])
        if body or header(headers, "Content-Length") is not None:
            kept.append(["Content-Length", str(len(body))])
        try:
            upstream = socket.create_connection((u.hostname, u.port or 80),
                                                timeout=IO_TIMEOUT)
        except OSError:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        with upstream:
            req = "%s %s HTTP/1.1\r\n" % (method, path)
            req += "".join("%s: %s\r\n" % (k, v) for k, v in kept) + "\r\n"
            upstream.sendall(req.encode("latin-1") + body)
            relay(conn, upstream)


def write_port_file(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write("%d\n" % port)
    os.replace(tmp, path)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--proxy", action="store_true", help="run the forward proxy")
    p.add_argument("--listen", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--log", help="JSON-lines record of what arrived")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--client-ca", help="require a client certificate from this CA")
    p.add_argument("--script", help="JSON file: a response or a list of them")
    p.add_argument("--response", help="the script as a JSON text")
    a = p.parse_args(argv)

    if a.proxy:
        listener = RecordingProxy(log=a.log, address=a.listen, port=a.port)
    else:
        if a.script:
            script = Script.load(a.script)
        else:
            script = Script(json.loads(a.response) if a.response else {})
        listener = ScriptedServer(script=script, log=a.log, address=a.listen,
                                  port=a.port, certfile=a.cert,
                                  keyfile=a.key or a.cert, client_ca=a.client_ca)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if a.port_file:
        write_port_file(a.port_file, listener.port)
    else:
        print(listener.port, flush=True)
    listener.serve_forever()


if __name__ == "__main__":
    main()
