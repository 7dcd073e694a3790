"""The installer behind a real web server, on the emulated appliance.

nginx (with the installer's own configuration, installer/nginx/) on the
loopback, and a FastCGI responder started through spawn-fcgi on the socket
that configuration names:

    with kx_web.Web(ap.program("installer/Kestrix-installer")) as web:
        r = web.request("GET", "/installer/info")       # through nginx, with curl
        r.status, r.headers["content-type"], r.body
        f = web.fcgi({"REQUEST_METHOD": "GET", "REQUEST_URI": "/installer/info"})
        f.stdout                                         # the raw FastCGI stream
        p = web.stream("GET", "/installer/install")      # curl, reply body as it comes
    web.status                                           # the responder's exit status

fcgi() talks to the responder directly, for what nginx would never send (a
role other than RESPONDER, missing parameters, a body shorter than announced).
"""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
from dataclasses import dataclass, field

import kx_appliance as ap

CONF = os.path.join(ap.SOURCE_DIR, "installer", "nginx", "kestrix-installer.conf")
RUN = "/run/kx-web"
PORT = 80
# A path outside the installer's locations, which the server block answers
# (204) and logs.
LOG_MARKER = "/kx-log-marker"
# The web server's user and group, which alone may connect to the socket (as
# README's spawn-fcgi line has it; FreeBSD's nginx runs as www, Debian's as
# www-data).
WEB_USER = "www-data"

FCGI_BEGIN_REQUEST, FCGI_END_REQUEST = 1, 3
FCGI_PARAMS, FCGI_STDIN, FCGI_STDOUT, FCGI_STDERR = 4, 5, 6, 7
RESPONDER, AUTHORIZER, FILTER = 1, 2, 3


def installer_socket(conf=CONF):
    """The FastCGI socket the web server configuration passes requests to."""
    with open(conf) as f:
        m = re.search(r"fastcgi_pass\s+unix:([^;\s]+);", f.read())
    if m is None:
        raise ValueError("%s: no fastcgi_pass to a Unix socket" % conf)
    return m.group(1)


@dataclass
class Reply:
    status: int
    headers: dict  # lower-case names
    body: bytes


@dataclass
class FcgiReply:
    stdout: bytes
    stderr: bytes
    app_status: int
    protocol_status: int


@dataclass
class Web:
    program: str
    args: list = field(default_factory=list)
    env: dict = None  # the responder's environment; the appliance's when None
    port: int = PORT
    fcgi_socket: str = field(default_factory=installer_socket)
    status: int = None  # the responder's exit status, once stopped

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    # --- starting and stopping ------------------------------------------------

    def start(self, timeout=20.0):
        shutil.rmtree(RUN, ignore_errors=True)
        for d in ("", "/body", "/fastcgi", "/proxy", "/uwsgi", "/scgi"):
            os.makedirs(RUN + d)
        with open(RUN + "/nginx.conf", "w") as f:
            f.write(self._nginx_conf())
        if os.path.lexists(self.fcgi_socket):
            os.unlink(self.fcgi_socket)
        env = dict(os.environ) if self.env is None else self.env
        # -n: spawn-fcgi binds the socket to descriptor 0 and becomes the responder.
        self.responder = subprocess.Popen(
            ["spawn-fcgi", "-n", "-s", self.fcgi_socket, "-U", WEB_USER, "-G", WEB_USER, "-M", "0660",
             "--", self.program] + list(self.args),
            env=env)
        self.nginx = subprocess.Popen(["nginx", "-c", RUN + "/nginx.conf", "-e", RUN + "/error.log"])
        self._wait(lambda: self._connects(socket.AF_UNIX, self.fcgi_socket), timeout, "the responder")
        self._wait(lambda: self._connects(socket.AF_INET, ("127.0.0.1", self.port)), timeout, "nginx")

    def stop(self):
        """Stops nginx, then the responder with SIGTERM (on which the FastCGI kit
        accepts no further request); the responder's exit status, also in .status."""
        if self.nginx.poll() is None:
            self.nginx.send_signal(signal.SIGQUIT)
        self.nginx.wait(timeout=20)
        if self.responder.poll() is None:
            self.responder.send_signal(signal.SIGTERM)
        self.status = self.responder.wait(timeout=20)
        return self.status

    def _nginx_conf(self):
        return """daemon off;
user {user};
worker_processes 1;
pid {run}/nginx.pid;
error_log {run}/error.log info;
events {{ worker_connections 64; }}
http {{
	access_log {run}/access.log;
	client_body_temp_path {run}/body;
	fastcgi_temp_path {run}/fastcgi;
	proxy_temp_path {run}/proxy;
	uwsgi_temp_path {run}/uwsgi;
	scgi_temp_path {run}/scgi;
	server {{
		listen 127.0.0.1:{port};
		server_name appliance;
		# The server block's own: the tests mark nginx's logs with a request here.
		location = {marker} {{ return 204; }}
		# What a deployment's server block may hold: nginx's stock error
		# pages, and its own for the refusals of a body.
		error_page 500 502 503 504 /50x.html;
		error_page 411 413 /50x.html;
		location = /50x.html {{ return 200 "error page\n"; }}
		include {conf};
	}}
}}
""".format(run=RUN, port=self.port, conf=CONF, user=WEB_USER, marker=LOG_MARKER)

    def _connects(self, family, address):
        if self.responder.poll() is not None:
            raise RuntimeError("the responder ended with status %d" % self.responder.returncode)
        if self.nginx.poll() is not None:
            raise RuntimeError("nginx ended with status %d" % self.nginx.returncode)
        s = socket.socket(family, socket.SOCK_STREAM)
        try:
            s.connect(address)
            return True
        except OSError:
            return False
        finally:
            s.close()

    @staticmethod
    def _wait(ready, timeout, what):
        deadline = time.monotonic() + timeout
        while not ready():
            if time.monotonic() > deadline:
                raise TimeoutError("%s did not answer" % what)
            time.sleep(0.02)

    # --- requests -------------------------------------------------------------

    def request(self, method, path, body=None, headers=()):
        """One HTTP request through nginx with curl; the path is sent as given."""
        with tempfile.TemporaryDirectory() as tmp:
            argv = ["curl", "-sS", "--globoff", "--path-as-is", "-X", method, "-D", tmp + "/head", "-o", tmp + "/body"]
            if body is not None:
                with open(tmp + "/req", "wb") as f:
                    f.write(body if isinstance(body, bytes) else body.encode())
                argv += ["--data-binary", "@" + tmp + "/req"]
            for h in headers:
                argv += ["-H", h]
            argv.append("http://127.0.0.1:%d%s" % (self.port, path))
            subprocess.run(argv, check=True, timeout=60)
            with open(tmp + "/head", "rb") as f:
                head = f.read().decode("latin-1").split("\r\n")
            with open(tmp + "/body", "rb") as f:
                data = f.read()
        status = int(head[0].split()[1])
        hdrs = {}
        for line in head[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                hdrs[k.strip().lower()] = v.strip()
        return Reply(status, hdrs, data)

    def stream(self, method, path, body=None):
        """A request through nginx whose body is read as it comes: curl's
        Popen, with the body on its stdout."""
        argv = ["curl", "-sSN", "--path-as-is", "-X", method]
        if body is not None:
            argv += ["--data-binary", "@-"]
        argv.append("http://127.0.0.1:%d%s" % (self.port, path))
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if body is not None:
            p.stdin.write(body if isinstance(body, bytes) else body.encode())
        p.stdin.close()
        return p

    def fcgi(self, params, stdin=b"", role=RESPONDER, timeout=30.0):
        """One request straight to the responder's socket.  params are sent as
        given (nothing is added); stdin is the whole body, then its end."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(self.fcgi_socket)
        try:
            out = _record(FCGI_BEGIN_REQUEST, struct.pack("!HB5x", role, 0))
            pairs = b"".join(_pair(k, v) for k, v in params.items())
            for i in range(0, len(pairs), 65535):
                out += _record(FCGI_PARAMS, pairs[i:i + 65535])
            out += _record(FCGI_PARAMS, b"")
            for i in range(0, len(stdin), 65535):
                out += _record(FCGI_STDIN, stdin[i:i + 65535])
            out += _record(FCGI_STDIN, b"")
            s.sendall(out)
            return _read_reply(s)
        finally:
            s.close()


def _record(rtype, content, request_id=1):
    pad = -len(content) % 8
    return struct.pack("!BBHHBx", 1, rtype, request_id, len(content), pad) + content + b"\0" * pad


def _length(n):
    return struct.pack("!B", n) if n < 128 else struct.pack("!I", n | 0x80000000)


def _pair(name, value):
    name = name.encode() if isinstance(name, str) else name
    value = value.encode() if isinstance(value, str) else value
    return _length(len(name)) + _length(len(value)) + name + value


def _recv_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError("the responder closed the connection mid-record")
        data += chunk
    return data


def _read_reply(s):
    stdout, stderr = b"", b""
    while True:
        _, rtype, _, clen, pad = struct.unpack("!BBHHBx", _recv_exactly(s, 8))
        content = _recv_exactly(s, clen + pad)[:clen]
        if rtype == FCGI_STDOUT:
            stdout += content
        elif rtype == FCGI_STDERR:
            stderr += content
        elif rtype == FCGI_END_REQUEST:
            app, proto = struct.unpack("!IB3x", content)
            return FcgiReply(stdout, stderr, app, proto)
