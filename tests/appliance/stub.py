#!/usr/bin/python3 -IS
"""Stand-in for a program of the appliance.

Records each call in $STATE/calls/NNNNNN/ (files "path", "argv" and "env",
the last two NUL-separated), then behaves as $STATE/stubs/<name>/ says:
"stdout" and "stderr" are written out, "exit" holds the status (default 0),
and an executable "run", when present, is executed with the same arguments
and environment instead.
"""
import os
import signal
import sys

STATE = "/run/appliance"


def record(path):
    calls = STATE + "/calls"
    seq = len(os.listdir(calls))
    while True:
        seq += 1
        d = "%s/%06d" % (calls, seq)
        try:
            os.mkdir(d + ".new")
            break
        except FileExistsError:
            continue
    for name, data in (("path", path.encode()),
                       ("argv", b"".join(os.fsencode(a) + b"\0" for a in sys.argv)),
                       ("env", b"".join(k + b"=" + v + b"\0" for k, v in os.environb.items()))):
        with open(d + ".new/" + name, "wb") as f:
            f.write(data)
    os.rename(d + ".new", d)


def main():
    # As a real program has it: Python ignores SIGPIPE for itself, and an
    # ignored signal would stay ignored in the run script too.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    path = sys.argv[0]
    record(path)
    conf = STATE + "/stubs/" + os.path.basename(path)
    run = conf + "/run"
    if os.access(run, os.X_OK):
        os.execve(run, [path] + sys.argv[1:], os.environ)
    for name, fd in (("stdout", 1), ("stderr", 2)):
        try:
            with open(conf + "/" + name, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            continue
        while data:
            data = data[os.write(fd, data):]
    try:
        with open(conf + "/exit") as f:
            status = int(f.read().strip() or 0)
    except FileNotFoundError:
        status = 0
    sys.exit(status)


main()
