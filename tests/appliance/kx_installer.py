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
import re
import shutil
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
    # Restorable configurations, paths under /tmp/recovered_config (a name
    # that is not UTF-8 as os.fsdecode gives it).
    configs: list = field(default_factory=list)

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
        shutil.rmtree("/tmp/recovered_config", ignore_errors=True)
        for path in self.configs:
            full = "/tmp/recovered_config/" + path
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write("<kestrix/>\n")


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
        self.web = self.make_web()
        try:
            self.web.start()
        except BaseException:
            self.web.stop()
            self.repo.__exit__(None, None, None)
            raise
        return self

    def make_web(self):
        """nginx and the installer, not yet started."""
        return kx_web.Web(PROGRAM)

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
        """The information reply, parsed; it must be UTF-8 through and through."""
        r = self.get("/installer/info")
        return json.loads(r.body.decode("utf-8"))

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


# --- what the install sequence hands its scripts --------------------------------

BACKEND = "/usr/local/libexec/installer/backend/"
# The network-settings file post-installation gets with -E.
SETTINGS_FILE = re.compile(r"/tmp/installer-config\.[0-9A-Za-z]{7}")


def request_params():
    """Names of the request's FastCGI parameters: those the installer's nginx
    configuration passes and the role the FastCGI kit adds."""
    with open(kx_web.CONF) as f:
        names = re.findall(r"^\s*fastcgi_param\s+(\S+)", f.read(), re.M)
    return set(names) | {"FCGI_ROLE"}


def installer_env(call):
    """What the installer itself put into a script's environment: the call's
    environment less the request's parameters (the kit makes them the
    installer's environment, which every child inherits) and the LC_CTYPE that
    the stub's own Python sets for itself."""
    params = request_params()
    return {k: v for k, v in call.env.items() if k not in params and k != "LC_CTYPE"}


def script_calls(name=None):
    """The recorded back-end script calls as (base name, arguments, installer_env),
    the settings file after -E written as SETTINGS."""
    out = []
    for c in ap.calls(name):
        if not c.path.startswith(BACKEND):
            continue
        args = ["SETTINGS" if SETTINGS_FILE.fullmatch(a) else a for a in c.argv[1:]]
        out.append((os.path.basename(c.path), args, installer_env(c)))
    return out


def vexa_marker():
    """The paid-edition marker the build was configured with."""
    with open(os.path.join(ap.BUILD_DIR, "CMakeCache.txt")) as f:
        return re.search(r"^KESTRIX_VEXA_MARKER:STRING=(.*)$", f.read(), re.M).group(1)


def geom_more_disks(*names):
    """Makes the machine's GEOM tree the appliance's (geom_fixture("appliance.xml"))
    with more disks like its ada0, under the names given."""
    with open(os.path.join(ap.GEOM_FIXTURES, "appliance.xml")) as f:
        tree = f.read()
    start = tree.index('    <geom id="0xfffff80003512a00">')
    end = tree.index("    </geom>\n", start) + len("    </geom>\n")
    ada0 = tree[start:end]
    more = ""
    for i, name in enumerate(names):
        more += (ada0.replace("0xfffff80003512a00", "0xfffff8000f%06x" % (2 * i))
                 .replace("0xfffff80003512800", "0xfffff8000f%06x" % (2 * i + 1))
                 .replace("<name>ada0</name>", "<name>%s</name>" % name))
    ap.describe("sysctl/kern.geom.confxml", tree[:end] + more + tree[end:])


# --- machines described disk by disk ----------------------------------------------

@dataclass
class Disk:
    """A disk of the GEOM class DISK: its provider's sizes and configuration pairs."""
    name: str
    mediasize: int
    stripesize: int = 0
    stripeoffset: int = 0
    config: list = field(default_factory=list)  # (name, value) pairs, in order


# The memory stick that carries the install medium: its disk is never offered.
MEDIUM = Disk("da0", 15376318464, config=[("descr", "SanDisk Cruzer Blade")])


def geom_tree(disks, medium=MEDIUM):
    """kern.geom.confxml of a machine with these disks, and the install medium
    labelled ufs/Kestrix_Install on the medium's disk."""
    ids = iter(range(0xfffff80003500000, 0xfffff80004000000, 0x100))
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<mesh>"]
    disk_class, providers = next(ids), {}
    out += ['  <class id="%#x">' % disk_class, "    <name>DISK</name>"]
    for d in list(disks) + ([medium] if medium else []):
        geom, prov = next(ids), next(ids)
        providers[d.name] = prov
        out += ['    <geom id="%#x">' % geom, '      <class ref="%#x"/>' % disk_class,
                "      <name>%s</name>" % d.name, "      <rank>1</rank>", "      <config/>",
                '      <provider id="%#x">' % prov, '        <geom ref="%#x"/>' % geom,
                "        <mode>r0w0e0</mode>", "        <name>%s</name>" % d.name,
                "        <mediasize>%d</mediasize>" % d.mediasize, "        <sectorsize>512</sectorsize>",
                "        <stripesize>%d</stripesize>" % d.stripesize,
                "        <stripeoffset>%d</stripeoffset>" % d.stripeoffset, "        <config>"]
        out += ["          <%s>%s</%s>" % (k, _xml_text(v), k) for k, v in d.config]
        out += ["        </config>", "      </provider>", "    </geom>"]
    out.append("  </class>")
    if medium:
        label_class, geom, cons, prov = next(ids), next(ids), next(ids), next(ids)
        out += ['  <class id="%#x">' % label_class, "    <name>LABEL</name>",
                '    <geom id="%#x">' % geom, '      <class ref="%#x"/>' % label_class,
                "      <name>%s</name>" % medium.name, "      <rank>2</rank>", "      <config/>",
                '      <consumer id="%#x">' % cons, '        <geom ref="%#x"/>' % geom,
                '        <provider ref="%#x"/>' % providers[medium.name], "        <mode>r1w0e1</mode>",
                "      </consumer>",
                '      <provider id="%#x">' % prov, '        <geom ref="%#x"/>' % geom,
                "        <mode>r1w0e1</mode>", "        <name>ufs/Kestrix_Install</name>",
                "        <mediasize>%d</mediasize>" % medium.mediasize, "        <sectorsize>512</sectorsize>",
                "        <stripesize>0</stripesize>", "        <stripeoffset>0</stripeoffset>",
                "      </provider>", "    </geom>", "  </class>"]
    out.append("</mesh>")
    return "\n".join(out) + "\n"


def _xml_text(v):
    return v.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


@dataclass
class DiskMachine(Machine):
    """A Machine whose GEOM tree is made from its disks (and the install medium)."""
    disks: list = field(default_factory=list)

    def apply(self):
        super().apply()
        ap.describe("sysctl/kern.geom.confxml", geom_tree(self.disks))


def call_lines(since=0):
    """The recorded back-end script and tool calls from the index `since` on,
    each as its path's base name followed by its arguments, one text."""
    return [" ".join([os.path.basename(c.path)] + c.argv[1:]) for c in ap.calls()[since:]]


class ShellInstaller(Installer):
    """The installer started by a shell command line, in which "$0" is its
    path: ShellInstaller(machine, shell='exec "$0" 2>&-') starts it with its
    standard error closed."""

    def __init__(self, machine=None, shell='exec "$0"', **kw):
        super().__init__(machine, **kw)
        self.shell = shell

    def make_web(self):
        return kx_web.Web("/bin/sh", args=["-c", self.shell, PROGRAM])


def wait_ready(timeout=60.0):
    """Waits until the installer's start-up has run its ready script, the
    last step before it serves requests."""
    import time
    deadline = time.monotonic() + timeout
    while not any(m.startswith("ready: error: ") for m in ap.syslog_messages("Kestrix-installer")):
        if time.monotonic() > deadline:
            raise TimeoutError("the installer did not finish its start-up")
        time.sleep(0.05)
