"""How long a back-end script's output takes to reach the browser.

On the emulated appliance (it needs --trust-test-ca):

    tests/appliance/appliance --build-dir build --trust-test-ca -- \\
        python3 tests/installer/stream_delay.py [--samples N] [--interval MS]

The installer is walked to an installation whose installation script writes N
lines, one every MS milliseconds, each stamped with the monotonic clock just
before it is written.  A browser (a plain HTTP/1.0 client) reads the install
reply through nginx and stamps each line as it arrives.  Side by side, the
same writer is read straight from a pipe, the least any reader can see.  The
delays are printed, nothing is asserted about them; the run fails only when a
line is lost or garbled.
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import time

import kx_appliance as ap
import kx_installer as ki

WRITER = "/run/kx-stream-delay/writer.py"
WRITER_TEXT = """import os, sys, time
n, interval = int(sys.argv[1]), float(sys.argv[2]) / 1000
for i in range(n):
    os.write(1, b"%d %d\\n" % (i, time.clock_gettime_ns(time.CLOCK_MONOTONIC)))
    time.sleep(interval)
"""


def delays(chunks, samples):
    """Milliseconds from each line's stamp to the arrival of the chunk that
    completed it; chunks are (arrival ns, bytes)."""
    out, pending = [], b""
    for arrived, data in chunks:
        pending += data
        *lines, pending = pending.split(b"\n")
        for line in lines:
            i, stamp = line.split()
            if int(i) != len(out):
                raise AssertionError("line %d arrived as line %s" % (len(out), i))
            out.append((arrived - int(stamp)) / 1e6)
    if len(out) != samples or pending:
        raise AssertionError("%d of %d lines arrived" % (len(out), samples))
    return out


def through_pipe(samples, interval):
    p = subprocess.Popen([sys.executable, WRITER, str(samples), str(interval)], stdout=subprocess.PIPE)
    chunks = []
    while True:
        data = os.read(p.stdout.fileno(), 65536)
        if not data:
            break
        chunks.append((time.clock_gettime_ns(time.CLOCK_MONOTONIC), data))
    p.wait()
    p.stdout.close()
    return delays(chunks, samples)


def through_installer(inst, samples, interval):
    ap.stub("Kestrix-install", run="exec python3 %s %d %s\n" % (WRITER, samples, interval))
    s = socket.create_connection(("127.0.0.1", inst.web.port))
    s.sendall(b"GET /installer/install HTTP/1.0\r\nHost: appliance\r\n\r\n")
    head, chunks = None, []
    pending = b""
    while True:
        data = s.recv(65536)
        if not data:
            break
        now = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        if head is None:
            pending += data
            if b"\r\n\r\n" not in pending:
                continue
            head, _, data = pending.partition(b"\r\n\r\n")
        if data:
            chunks.append((now, data))
    s.close()
    if head is None or not head.startswith(b"HTTP/1.1 200"):
        raise AssertionError("the install answered %r" % head)
    return delays(chunks, samples)


def summary(name, ms):
    q = statistics.quantiles(ms, n=20)
    print("%-26s median %7.3f ms   p95 %7.3f ms   max %7.3f ms" % (name, statistics.median(ms), q[18], max(ms)))


def main():
    ap_ = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap_.add_argument("--samples", type=int, default=200)
    ap_.add_argument("--interval", type=float, default=20.0, help="milliseconds between lines")
    args = ap_.parse_args()
    os.makedirs(os.path.dirname(WRITER), exist_ok=True)
    with open(WRITER, "w") as f:
        f.write(WRITER_TEXT)

    with ki.Installer() as inst:
        inst.walk_to_install()
        pipe = through_pipe(args.samples, args.interval)
        web = through_installer(inst, args.samples, args.interval)
    print("%d lines, one every %g ms:" % (args.samples, args.interval))
    summary("pipe (reference)", pipe)
    summary("installer and nginx", web)
    print("median through the installer and nginx: %.1f times the pipe's, %.3f ms more"
          % (statistics.median(web) / statistics.median(pipe),
             statistics.median(web) - statistics.median(pipe)))


if __name__ == "__main__":
    main()
