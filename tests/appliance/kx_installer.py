"""Kestrix-installer on the emulated appliance, as a browser reaches it.

A machine described for it (machine type, model, ports, disks), the back-end
scripts as stubs, the local repository service, and the installer behind
nginx with its own configuration:

    machine = kx_installer.Machine(model="RAVN", ports=[("igb0", MAC0), ("igb1", MAC1)])
    with kx_installer.Installer(machine) as inst:
        inst.info()["state"]                            # the information reply, parsed
        inst.post("/installer/copyright", accept="1")   # a kx_web.Reply
        inst.walk_to_install()                          # every step up to the install
        p = inst.web.stream("GET", "/installer/install")

Needs the appliance's --trust-test-ca, so that the repository client the
installer runs trusts the local service as an installed system trusts the real
one (the installer passes no settings of its own to it).
"""

import json
import os
import subprocess
import urllib.parse
from dataclasses import dataclass, field

import kx_appliance as ap
import kx_web
from repo_service import RepoService

PROGRAM = "/usr/local/sbin/Kestrix-installer"
# The repository client's fingerprint directory, which the install image ships.
KEYS = "/usr/local/share/Kestrix/keys/pkg/trusted"
HEADER = b"Content-type: text/plain\r\n\r\n"
OK = b'{\n\t"status":"ok"\n}'
FAIL = b'{\n\t"status":"fail"\n}'


def fail(msg):
    return b'{\n\t"message":"%s",\n\t"status":"fail"\n}' % msg.encode()


@dataclass
class Machine:
    """What the installer finds when it starts."""
    arch: str = "amd64"
    model: str = "RAVN"             # "" for a machine without one
    desc: str = "Halvorn RAVN appliance"
    # Ethernet ports, (name, hardware address), in the order they are made.
    ports: list = field(default_factory=lambda: [("igb0", "00:0a:0b:0c:0d:10"),
                                                 ("igb1", "00:0a:0b:0c:0d:11")])
    # Link aggregations of the machine description, (name, hardware address).
    laggs: list = field(default_factory=list)
    geom: str = "appliance.xml"     # the GEOM tree, a fixture of tests/platform/data/geom
    bootmethod: str = "BIOS"

    def apply(self):
        for name in os.listdir("/sys/class/net"):
            if name != "lo":
                ap.link_delete(name)
        subprocess.run(["rm", "-rf", ap.DESCRIPTION + "/interfaces"], check=True)
        ap.sysctl("hw.machine", self.arch)
        ap.sysctl("dev.halvorn.model", self.model or None)
        ap.sysctl("dev.halvorn.desc", self.desc or None)
        ap.sysctl("machdep.bootmethod", self.bootmethod)
        ap.geom_fixture(self.geom)
        os.makedirs(KEYS, exist_ok=True)
        # Bridges are Ethernet interfaces whose address can be chosen.
        for name, mac in self.ports + self.laggs:
            ap.ip("link", "add", name, "address", mac, "type", "bridge")
            ap.ip("link", "set", name, "up")
        for name, mac in self.laggs:
            ap.iface(name, "type", "161")
            ap.iface(name, "hwaddr", mac)


def default_stubs():
    """Every back-end script succeeds silently; no disk is an eMMC."""
    ap.stub_reset()
    ap.stub("Kestrix-mmc-read", exit=99)


class Installer:
    def __init__(self, machine=None, repo_mode="valid", stubs=default_stubs):
        self.machine = machine or Machine()
        self.repo_mode = repo_mode
        self.stubs = stubs

    def __enter__(self):
        self.machine.apply()
        if self.stubs:
            self.stubs()
        ap.calls_clear()
        ap.syslog_clear()
        self.repo = RepoService()
        self.repo.__enter__()
        self.repo.reply(self.repo_mode)
        self.web = kx_web.Web(PROGRAM)
        self.web.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        self.repo.__exit__(*exc)

    def stop(self):
        """Stops nginx and the installer: its exit status."""
        if self.web.status is None:
            self.web.stop()
        return self.web.status

    # --- requests ---------------------------------------------------------------

    def get(self, path):
        return self.web.request("GET", path)

    def post(self, path, body=None, **fields):
        """A form-encoded POST: the body as given, or the fields encoded in order."""
        if body is None:
            body = urllib.parse.urlencode(fields)
        return self.web.request("POST", path, body=body)

    def info(self):
        r = self.get("/installer/info")
        return json.loads(r.body)

    def states(self):
        s = self.info().get("state", [])
        return [s] if isinstance(s, str) else s

    # --- the road to an installation ----------------------------------------------

    def must(self, reply):
        if reply.body != OK:
            raise AssertionError("expected ok, got %r" % reply.body)
        return reply

    def walk_to_install(self, disks=("ada0",), repo="0000", **settings):
        """Notice, settings, disks committed and mounted, connectivity, the
        repositories fetched and one set up: every bit the install needs.
        settings: (path, fields) pairs posted before the disks are added."""
        self.must(self.post("/installer/copyright", accept="1"))
        for path, fields in settings.get("before_disks", ()):
            self.must(self.post(path, **fields))
        self.must(self.post("/installer/disk-add", disk=",".join(disks)))
        self.must(self.get("/installer/disk-commit-pre-check"))
        self.must(self.post("/installer/disk-commit", accept="1"))
        self.must(self.get("/installer/connectivity-check"))
        self.must(self.get("/installer/fetch-repos"))
        self.must(self.post("/installer/setup-repo", repo=repo))
