"""Scene-setting for tests that run inside the emulated appliance.

Stubs, recorded calls, the captured system log, the machine description and
network interfaces.  See the appliance script for what the appliance holds.
"""

import os
import shutil
import socket
import subprocess
import time
import uuid
from dataclasses import dataclass

STATE = os.environ.get("APPLIANCE_STATE", "/run/appliance")
DESCRIPTION = os.environ.get("MACHINE_DESCRIPTION", "/etc/machine-description")
SOURCE_DIR = os.environ.get("KX_SOURCE_DIR", "")
BUILD_DIR = os.environ.get("KX_BUILD_DIR", "")
# The GEOM trees the tests share, by what they show (see geom_fixture).
GEOM_FIXTURES = os.path.join(SOURCE_DIR, "tests", "platform", "data", "geom")

LOG_FACILITIES = {0: "kern", 1: "user", 3: "daemon", 4: "auth", 16: "local0"}


def _write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    os.chmod(path, mode)


# --- stubs -------------------------------------------------------------------

def stub(name, exit=0, stdout=b"", stderr=b"", run=None):
    """Script the stub program `name` (its base name): output and exit status,
    or a shell script `run` executed with the stub's arguments instead."""
    d = STATE + "/stubs/" + os.path.basename(name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    _write(d + "/exit", str(exit))
    _write(d + "/stdout", stdout)
    _write(d + "/stderr", stderr)
    if run is not None:
        _write(d + "/run", "#!/bin/sh\n" + run, 0o755)


def stub_reset(name=None):
    target = STATE + "/stubs"
    if name is not None:
        target += "/" + os.path.basename(name)
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(STATE + "/stubs", exist_ok=True)


@dataclass
class Call:
    path: str
    argv: list
    env: dict


def _nul_list(data):
    items = data.split(b"\0")
    return [i.decode(errors="surrogateescape") for i in items[:-1]]


def calls(name=None):
    """Recorded stub calls in order; only those of `name` (a base name or a path) if given."""
    d = STATE + "/calls"
    out = []
    for entry in sorted(e for e in os.listdir(d) if not e.endswith(".new")):
        with open("%s/%s/path" % (d, entry)) as f:
            path = f.read()
        if name is not None and name not in (path, os.path.basename(path)):
            continue
        with open("%s/%s/argv" % (d, entry), "rb") as f:
            argv = _nul_list(f.read())
        with open("%s/%s/env" % (d, entry), "rb") as f:
            env = dict(kv.split("=", 1) for kv in _nul_list(f.read()))
        out.append(Call(path, argv, env))
    return out


def calls_clear():
    d = STATE + "/calls"
    shutil.rmtree(d)
    os.makedirs(d)


# --- system log --------------------------------------------------------------

@dataclass
class LogEntry:
    facility: str
    severity: int
    ident: str
    pid: int
    msg: str


def _parse_syslog(data):
    text = data.decode(errors="surrogateescape")
    pri, rest = int(text[1:text.index(">")]), text[text.index(">") + 1:]
    rest = rest[16:]  # "Mmm dd hh:mm:ss "
    head, _, msg = rest.partition(": ")
    ident, pid = head, 0
    if head.endswith("]") and "[" in head:
        ident, pid = head[:-1].split("[", 1)
        pid = int(pid)
    return LogEntry(LOG_FACILITIES.get(pri >> 3, str(pri >> 3)), pri & 7, ident, pid, msg)


def syslog_sync(timeout=5.0):
    """Waits until every message sent before the call has been captured."""
    token = uuid.uuid4().hex
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.sendto(b"appliance-sync " + token.encode(), "/dev/log")
    s.close()
    marker = STATE + "/syslog/.sync-" + token
    deadline = time.monotonic() + timeout
    while not os.path.exists(marker):
        if time.monotonic() > deadline:
            raise TimeoutError("system log capture did not answer")
        time.sleep(0.005)
    os.unlink(marker)


def syslog():
    """Every captured message, oldest first."""
    syslog_sync()
    d = STATE + "/syslog"
    out = []
    for entry in sorted(e for e in os.listdir(d) if not e.startswith(".") and not e.endswith(".new")):
        with open(d + "/" + entry, "rb") as f:
            out.append(_parse_syslog(f.read()))
    return out


def syslog_messages(ident=None):
    return [e.msg for e in syslog() if ident is None or e.ident == ident]


def syslog_clear():
    syslog_sync()
    d = STATE + "/syslog"
    for entry in os.listdir(d):
        os.unlink(d + "/" + entry)


# --- machine description -------------------------------------------------------

def describe(key, value):
    """Sets a value of the machine description, e.g. describe("sysctl/dev.halvorn.model", "RAVF");
    None removes it."""
    path = DESCRIPTION + "/" + key
    if value is None:
        if os.path.lexists(path):
            os.unlink(path)
        return
    _write(path, value)


def sysctl(name, value):
    describe("sysctl/" + name, value)


def kenv(name, value):
    describe("kenv/" + name, value)


def iface(name, key, value):
    describe("interfaces/%s/%s" % (name, key), value)


def geom_fixture(name):
    """Installs a GEOM fixture of tests/platform/data/geom as the machine's
    kern.geom.confxml, by its file name: "appliance.xml" (the default: the
    memory stick, ufs/Kestrix_Install over da0s2a), "labels.xml" (both media,
    iso9660/Kestrix over cd0), "optical-upper-case.xml",
    "unattached-consumer.xml", "no-label-class.xml", "lowercase.xml",
    "failing-tree.xml", "disk-floors.xml" (disks at and around 4 GiB and
    2 GiB, a large flash/spi0, no medium), "medium-da10.xml" (the memory
    stick on da10 beside da1)."""
    with open(os.path.join(GEOM_FIXTURES, name), "rb") as f:
        describe("sysctl/kern.geom.confxml", f.read())


# --- network interfaces --------------------------------------------------------

def ip(*args):
    subprocess.run(("ip",) + args, check=True)


def veth(name, peer, mac=None, peer_mac=None, up=True):
    """A veth pair: both ends are Ethernet interfaces of driver "veth"."""
    ip("link", "add", name, "type", "veth", "peer", "name", peer)
    for n, m in ((name, mac), (peer, peer_mac)):
        if m:
            ip("link", "set", n, "address", m)
        if up:
            ip("link", "set", n, "up")


def tap(name, mac=None):
    ip("tuntap", "add", "dev", name, "mode", "tap")
    if mac:
        ip("link", "set", name, "address", mac)


def vxlan(name, vni, dev, mac=None):
    ip("link", "add", name, "type", "vxlan", "id", str(vni), "dstport", "4789", "dev", dev)
    if mac:
        ip("link", "set", name, "address", mac)


def link_delete(name):
    subprocess.run(["ip", "link", "del", name], check=False, stderr=subprocess.DEVNULL)


def program(rel):
    """Path of a program of the build tree."""
    return os.path.join(BUILD_DIR, rel)


# --- the back-end script contract ------------------------------------------------

def script_problems(name=None):
    """Problems of the recorded back-end script calls (of `name` when given)
    against backend-scripts.txt; [] when every call keeps it."""
    import kx_scripts
    return [p for c in calls(name) if c.path.startswith(kx_scripts.DIR)
            for p in kx_scripts.check(c)]
