"""The real installer behind nginx on the emulated appliance, as the browser
drives it: every endpoint on the way from the start-up to the reboot with its
state gates and masks, the endpoints' edge cases, and what must never leak
from a request or into a reply."""
import concurrent.futures
import grp
import json
import os
import pwd
import re
import stat
import socket
import subprocess
import time
import unittest
import urllib.parse
from dataclasses import dataclass, field

import kx_appliance as ap
import kx_installer as ki
import kx_web
from repo_service import ANSWER as RepoAnswer

OK, FAIL = ki.OK, ki.FAIL
INVALID_STATE = ki.fail("Invalid state")

# The state names in the order the information reply lists them.
ORDER = ["INIT", "READY", "COMMIT-PRE-CHECK", "CONFIG-SELECTED", "CONNECTIVITY-CHECK", "COPYRIGHT",
         "DISK-COMMITTED", "DISK-MOUNTED", "DISK-SCAN", "REPO-FETCH-DONE", "REPO-SETUP-DONE",
         "INSTALL-DONE", "LAN-ASSIGNED", "WAN-ASSIGNED"]

C, DS, CPC, DC, DM = "COPYRIGHT", "DISK-SCAN", "COMMIT-PRE-CHECK", "DISK-COMMITTED", "DISK-MOUNTED"
CC, WAN, RFD, RSD = "CONNECTIVITY-CHECK", "WAN-ASSIGNED", "REPO-FETCH-DONE", "REPO-SETUP-DONE"
INSTALL = {CC, C, DC, DM, DS, RFD, RSD}

# The rows that would change the disks or their choices: refused while the
# disks are mounted.
FROZEN = {DM}
# The endpoint table: method, path, the bits a request needs, the bits that
# refuse it.
ROWS = [
    ("GET", "/installer/copyright", set(), set()),
    ("GET", "/installer/info", set(), set()),
    ("GET", "/installer/reset", set(), set()),
    ("GET", "/installer/connectivity-check", {C, WAN}, set()),
    ("GET", "/installer/config-scan", {C}, set()),
    ("GET", "/installer/disk-commit-pre-check", {C, DS}, set()),
    ("GET", "/installer/disk-scan", {C}, set()),
    ("GET", "/installer/disk-umount", {C, DM, DS}, set()),
    ("GET", "/installer/fetch-repos", {CC, C, DC, DM, WAN}, set()),
    ("GET", "/installer/install", INSTALL, set()),
    ("GET", "/installer/nic-assign-reset", {C}, set()),
    ("GET", "/installer/reset-repos", {C}, set()),
    ("POST", "/installer/gx-repositories", {C}, set()),
    ("POST", "/installer/config-password-set", {C}, set()),
    ("POST", "/installer/config-select", {C}, set()),
    ("POST", "/installer/console-serial", {C}, set()),
    ("POST", "/installer/console-type", {C}, set()),
    ("POST", "/installer/copyright", set(), set()),
    ("POST", "/installer/disk-add", {C, DS}, FROZEN),
    ("POST", "/installer/disk-commit", {CPC, C, DS}, FROZEN),
    ("POST", "/installer/disk-fs-type", {C, DS}, FROZEN),
    ("POST", "/installer/disk-part-scheme", {C, DS}, FROZEN),
    ("POST", "/installer/disk-pslc", {C, DS}, FROZEN),
    ("POST", "/installer/disk-wipe", {C, DS}, FROZEN),
    ("POST", "/installer/disk-zfs-pool-name", {C, DS}, FROZEN),
    ("POST", "/installer/disk-zfs-voltype", {C, DS}, FROZEN),
    ("POST", "/installer/export-config", {C}, set()),
    ("POST", "/installer/install", INSTALL, set()),
    ("POST", "/installer/low-capacity", {C, DS}, FROZEN),
    ("POST", "/installer/nic-addr", {C}, set()),
    ("POST", "/installer/nic-assign", {C}, set()),
    ("POST", "/installer/nic-dhcpd", {C}, set()),
    ("POST", "/installer/nic-mode", {C}, set()),
    ("POST", "/installer/nic-vlan", {C}, set()),
    ("POST", "/installer/nic-unbound-local", {C}, set()),
    ("POST", "/installer/pppoe-null-service", {C}, set()),
    ("POST", "/installer/pppoe-password", {C}, set()),
    ("POST", "/installer/pppoe-service-name", {C}, set()),
    ("POST", "/installer/pppoe-user", {C}, set()),
    ("POST", "/installer/reboot", {C}, set()),
    ("POST", "/installer/setup-repo", {CC, C, DC, DM, DS, RFD}, set()),
    ("POST", "/installer/swap-size", {C}, FROZEN),
]
# A body that every gated handler would act on, had it run.
PROBE_BODY = "accept=1&confirm=1&no-umount=1&disk=ada0&enable=yes&if=wan&repo=0000&wan=igb0"

DISKS = [ki.Disk("ada%d" % i, 256060514304, config=[("descr", "SSD %d" % i)]) for i in range(5)]
MMCSD0 = ki.Disk("mmcsd0", 7818182656, 524288)   # an eMMC with emmc_stubs
MEDIA = "/tmp/recovered_config/install-media/site/"
# Each install script says what it does, on the browser's stream.
STREAMED = [("Kestrix-install", "Installing the base system\n"),
            ("Kestrix-post-install", "Post-installation\n"),
            ("Kestrix-config-recover", "Restoring the configuration\n"),
            ("Kestrix-vexa-post-install", "Vexa post-installation\n")]


def walk_stubs():
    """The default stubs; the copy script leaves an encrypted configuration on
    the medium, which decrypts with the password "right" only; the install
    scripts talk."""
    ki.default_stubs()
    ap.stub("Kestrix-copy-configxml", run="mkdir -p %s && echo '<kestrix/>' > %sconfig.xml && "
                                          "echo x > %sconfig.xml.enc\n" % (MEDIA, MEDIA, MEDIA))
    ap.stub("Kestrix-config-decrypt", run='[ "$(cat "$6")" = right ] || exit 2\n')
    for name, text in STREAMED:
        ap.stub(name, stdout=text)


def ordered(bits):
    return [s for s in ORDER if s in bits]


def calls_since(n):
    """Script calls after the first n, the random part of temporary names masked."""
    return [re.sub(r"(/tmp/[a-z-]+\.)[0-9A-Za-z]{7}", r"\1XXXXXXX", c) for c in ki.call_lines(n)]


class Walker:
    """Requests through nginx, each checked for its reply, the state bits it
    leaves, the back-end scripts it ran, and whether the loop logged a failure."""

    def __init__(self, test, inst, state):
        self.t, self.inst, self.state = test, inst, set(state)
        self.served = set()     # rows whose handler ran
        self.refused = set()    # rows seen answering "Invalid state"

    def request(self, method, path, body=None):
        if method == "GET":
            return self.inst.get(path)
        return self.inst.post(path, body=body or "")

    def step(self, method, path, body=None, reply=OK, add=(), drop=(), scripts=None, rc=0, state=None):
        """reply: the body's bytes, or a function that checks it.  add, drop:
        the bits it sets and clears, or state: all the bits afterwards.
        scripts: the exact calls, or a function that checks them.  rc: the
        handler's result."""
        before = len(ap.calls())
        ap.syslog_clear()
        r = self.request(method, path, body)
        self.t.assertEqual(r.status, 200)
        if callable(reply):
            reply(r.body)
        else:
            self.t.assertEqual(r.body, reply, "%s %s" % (method, path))
        log = ap.syslog_messages()
        calls = calls_since(before)
        self.state = set(state) if state is not None else (self.state | set(add)) - set(drop)
        self.t.assertEqual(self.inst.states(), ordered(self.state), "%s %s" % (method, path))
        if callable(scripts):
            scripts(calls)
        elif scripts is not None:
            self.t.assertEqual(calls, scripts, "%s %s" % (method, path))
        failed = [m for m in log if m.startswith("main: ")]
        self.t.assertEqual(failed, ["main: %s error: %d" % (path, rc)] if rc else [], "%s %s" % (method, path))
        self.served.add((method, path))
        return r

    def probe(self):
        """Every row whose bits are not all set, or that a set bit refuses,
        answers "Invalid state" and does nothing: no script, no state change,
        nothing logged beyond the request itself."""
        before = len(ap.calls())
        ap.syslog_clear()
        expect_log = []
        for method, path, needs, refused_by in ROWS:
            if needs <= self.state and not refused_by & self.state:
                continue
            r = self.request(method, path, PROBE_BODY)
            self.t.assertEqual(r.body, INVALID_STATE, "%s %s in %s" % (method, path, ordered(self.state)))
            expect_log.append("uri: [%s] %s" % (method, path))
            if method == "POST":
                expect_log.append("POST: %d: [%s]" % (len(PROBE_BODY), PROBE_BODY))
            self.refused.add((method, path))
        self.t.assertEqual(ap.syslog_messages(), expect_log)
        self.t.assertEqual(ki.call_lines(before), [])
        self.t.assertEqual(self.inst.states(), ordered(self.state))


def notice(body):
    obj = json.loads(body)
    assert list(obj) == ["text", "html"], list(obj)
    assert body.startswith(b'{\n    "text": "'), body[:20]


def names(*expected):
    """A check of the calls by script name alone."""
    def check(calls):
        assert [c.split()[0] for c in calls] == list(expected), calls
    return check


NIC_SETUP = {
    "lan": "Kestrix-lan-setup -i igb1 -T STATIC -I 192.168.1.1 -M 255.255.255.0 -B 24 -U "
           "-N 192.168.1.0 -D -S 192.168.1.100 -E 192.168.1.199",
    "wan": "Kestrix-wan-setup -i igb0 -d -T STATIC -I 198.51.100.2 -M 255.255.255.0 "
           "-G 198.51.100.1 -D 198.51.100.53",
}
PF = "Kestrix-pf -w igb0 -l igb1 -N -e"
UMOUNT = "Kestrix-umount -F ZFS -D /mnt -P tank"
COMMIT = ["Kestrix-disk-part -F ZFS -S GPT -s 2G -P tank -m /mnt -Z stripe -d ada0",
          "Kestrix-mount ZFS GPT /mnt"]
INSTALL_NAMES = ("Kestrix-install", "Kestrix-post-install", "Kestrix-config-recover",
                 "Kestrix-vexa-post-install", "Kestrix-entropy", "Kestrix-installed")
STREAM = "".join(text for _, text in STREAMED).encode()


@dataclass
class RavaMachine(ki.DiskMachine):
    """A model without a default assignment of its ports; the repository
    client reads its serial number from the EEPROM."""
    model: str = "RAVA"
    desc: str = "Halvorn RAVA appliance"

    def apply(self):
        super().apply()
        with open("/dev/icee0", "wb") as f:
            f.write(b"\0" * 16 + b"KX24A0001729" + b"\0" * 4)


class Walk(unittest.TestCase):
    def test_every_row_from_the_start_up_to_the_reboot(self):
        machine = RavaMachine(disks=DISKS[:2])
        with ki.Installer(machine, stubs=walk_stubs) as inst:
            w = Walker(self, inst, {"INIT", "READY", DS})
            self.assertEqual(inst.states(), ["INIT", "READY", DS])
            w.probe()

            # The notice, accepted only with exactly "1".
            w.step("GET", "/installer/info", reply=lambda b: self.assertEqual(json.loads(b)["model"], "RAVA"))
            w.step("GET", "/installer/copyright", reply=notice, scripts=[])
            w.step("POST", "/installer/copyright", "accept=yes", reply=FAIL, rc=-1)
            w.step("POST", "/installer/copyright", "accept=1", add={C})
            w.probe()

            # Settings that only change the install settings (switching the
            # low-capacity settings off sets the swap size back to 1G).
            for path, body in (("gx-repositories", "enable=yes"), ("export-config", "enable=no"),
                               ("console-serial", "enable=no"), ("console-type", "type=video"),
                               ("low-capacity", "enable=no"), ("swap-size", "size=2G")):
                w.step("POST", "/installer/" + path, body, scripts=[])
            settings = inst.info()["install_settings"]
            self.assertEqual({k: settings[k] for k in ("GX_repositories", "export_config", "console_type",
                                                       "serial_console_enabled", "swap_size", "low_capacity")},
                             {"GX_repositories": True, "export_config": False, "console_type": "video",
                              "serial_console_enabled": False, "swap_size": "2G", "low_capacity": False})

            # Scans, and the configuration on the medium: the wrong password,
            # the right one, then its selection.
            w.step("GET", "/installer/disk-scan", scripts=["Kestrix-mmc-read -d ada0", "Kestrix-mmc-read -d ada1"])
            w.step("GET", "/installer/config-scan", scripts=["Kestrix-copy-configxml -d ada0 -d ada1"])
            decrypt = ("Kestrix-config-decrypt -i %sconfig.xml -o %sconfig.xml.dec "
                       "-p /tmp/config-pass.XXXXXXX" % (MEDIA, MEDIA))
            w.step("POST", "/installer/config-password-set", "id=0&pass=wrong",
                   reply=ki.fail("Invalid password"), scripts=[decrypt], rc=-1)
            w.step("POST", "/installer/config-password-set", "id=0&pass=right", scripts=[decrypt])
            w.step("POST", "/installer/config-select", "id=0", add={"CONFIG-SELECTED"}, scripts=[])

            # The disks: every setting clears the pre-check (adding a disk twice
            # is no error); pSLC is refused on a disk that is no eMMC, which
            # leaves the pre-check standing.
            w.step("POST", "/installer/disk-add", "disk=ada0", scripts=[])
            for path, body in (("disk-fs-type", "fstype=ZFS"), ("disk-part-scheme", "scheme=GPT"),
                               ("disk-zfs-pool-name", "zfs-pool-name=tank"),
                               ("disk-zfs-voltype", "voltype=stripe"), ("disk-add", "disk=ada0"),
                               ("disk-wipe", "disk=ada1")):
                w.step("GET", "/installer/disk-commit-pre-check", add={CPC}, scripts=[])
                w.step("POST", "/installer/" + path, body, drop={CPC},
                       scripts=["Kestrix-disk-wipe -d ada1"] if path == "disk-wipe" else [])
            w.step("GET", "/installer/disk-commit-pre-check", add={CPC})
            w.step("POST", "/installer/disk-pslc", "disk=ada0&enable=yes", reply=FAIL, scripts=[], rc=-1)
            w.step("POST", "/installer/disk-commit", "accept=1", add={DC, DM}, scripts=COMMIT)
            w.probe()

            # The network: the WAN static, the LAN's server, PPPoE set and left.
            for path, body in (("nic-mode", "mode=static&if=wan"),
                               ("nic-addr", "if=wan&addr=198.51.100.2&dns=198.51.100.53&gw=198.51.100.1"),
                               ("nic-vlan", "if=lan&pcp=0&vlan=0"),
                               ("nic-dhcpd", "if=lan&start=192.168.1.100&end=192.168.1.199&enable=yes"),
                               ("nic-unbound-local", "enable=yes&if=wan"),
                               ("nic-mode", "mode=pppoe&if=wan"), ("pppoe-user", "user=kx&if=wan"),
                               ("pppoe-password", "password=s3cret&if=wan"),
                               ("pppoe-service-name", "service-name=isp&if=wan"),
                               ("pppoe-null-service", "enable=no&if=wan"),
                               ("nic-mode", "mode=static&if=wan"),
                               ("nic-addr", "if=wan&addr=198.51.100.2/24")):
                w.step("POST", "/installer/" + path, body, scripts=[])
            # The LAN first, while there is no WAN: assigned, but the request
            # fails and its WAN field is never looked at.
            w.step("POST", "/installer/nic-assign", "lan=igb1&wan=igb0", reply=FAIL,
                   add={"LAN-ASSIGNED"}, scripts=[NIC_SETUP["lan"]], rc=-1)
            w.step("POST", "/installer/nic-assign", "wan=igb0", add={WAN}, scripts=[NIC_SETUP["wan"], PF])
            w.probe()
            w.step("GET", "/installer/connectivity-check", add={CC}, scripts=["Kestrix-connectivity-check"])
            w.probe()

            # The repositories, fetched by the real client; a reset forgets them.
            w.step("GET", "/installer/fetch-repos", add={RFD}, scripts=[])
            w.probe()
            setup = "Kestrix-repo-setup -C /mnt -D /usr/local/etc/Kestrix -r 0000 -n Kestrix_Installer"
            w.step("POST", "/installer/setup-repo", "repo=0000", add={RSD}, scripts=[setup])
            w.step("GET", "/installer/reset-repos", drop={RFD, RSD}, scripts=[])
            w.probe()
            w.step("GET", "/installer/fetch-repos", add={RFD})
            w.step("POST", "/installer/setup-repo", "repo=0000", add={RSD}, scripts=[setup])

            # The assignment reset of a model without defaults leaves no side.
            w.step("GET", "/installer/nic-assign-reset", drop={"LAN-ASSIGNED", WAN}, scripts=[
                "Kestrix-lan-shutdown -i igb1 -T STATIC -I 192.168.1.1 -M 255.255.255.0",
                "Kestrix-wan-shutdown -i igb0 -T STATIC -I 198.51.100.2 -M 255.255.255.0",
                "Kestrix-pf -d"])
            w.probe()
            # The LAN is looked at first, whatever the order of the fields.
            w.step("POST", "/installer/nic-assign", "wan=igb0&lan=igb1", reply=FAIL,
                   add={"LAN-ASSIGNED"}, scripts=[NIC_SETUP["lan"]], rc=-1)
            w.step("POST", "/installer/nic-assign", "wan=igb0", add={WAN}, scripts=[NIC_SETUP["wan"], PF])

            # Unmounted, nothing installs until the disks are committed again.
            w.step("GET", "/installer/disk-umount", drop={DM}, scripts=[UMOUNT])
            w.probe()
            w.step("GET", "/installer/disk-commit-pre-check", add={CPC})
            w.step("POST", "/installer/disk-commit", "accept=1", add={DC, DM}, scripts=COMMIT)

            # The install: its reply is the scripts' output, then it unmounts.
            w.step("GET", "/installer/install", reply=STREAM, add={"INSTALL-DONE"}, drop={DM},
                   scripts=names(*INSTALL_NAMES, "Kestrix-umount"))
            w.step("POST", "/installer/disk-commit", "accept=1", add={DC, DM}, scripts=COMMIT)
            w.step("POST", "/installer/install", "no-umount=1", reply=STREAM, scripts=names(*INSTALL_NAMES))
            w.step("POST", "/installer/install", "no-umount", reply=STREAM, drop={DM},
                   scripts=names(*INSTALL_NAMES, "Kestrix-umount"))
            w.step("POST", "/installer/disk-commit", "accept=1", add={DC, DM}, scripts=COMMIT)
            w.step("POST", "/installer/install", "umount=1", reply=b"", scripts=[], rc=-1)

            # The reboot unmounts first and answers before it goes down.
            w.step("POST", "/installer/reboot", "confirm=1&how=halt", drop={DM}, scripts=[UMOUNT, "shutdown -h now"])

            # The reset: back to the start, but not READY again.
            w.step("GET", "/installer/reset", state={"INIT", DS},
                   scripts=names("Kestrix-umount", "Kestrix-mmc-read", "Kestrix-mmc-read", "Kestrix-if-up",
                                 "Kestrix-if-up", "Kestrix-lan-shutdown", "Kestrix-wan-shutdown", "Kestrix-pf"))
            w.probe()
            self.assertEqual(ap.script_problems(), [])
        self.assertEqual(inst.web.status, 0)
        self.assertEqual(w.served | w.refused, {(m, p) for m, p, _, _ in ROWS})
        self.assertEqual(w.served, {(m, p) for m, p, _, _ in ROWS})
        self.assertEqual(w.refused, {(m, p) for m, p, needs, refused_by in ROWS if needs or refused_by})


@dataclass
class Case:
    """One request after a reset and the notice: reply, result and bits."""
    what: str
    request: tuple                          # method, path, body
    reply: object = OK                      # bytes, or a check of the body
    before: list = field(default_factory=list)   # requests that answer ok first
    add: set = field(default_factory=set)   # bits the request sets
    drop: set = field(default_factory=set)  # and clears
    rc: int = 0                             # the handler's result
    check: object = None                    # of the information reply afterwards
    log: list = field(default_factory=list)  # lines the request logs, among others
    scripts: object = None                  # exact calls, or a check of them
    stubs: dict = field(default_factory=dict)    # stub settings for the request
    setup: object = None                    # a function run just before the request


GET, POST = "GET", "POST"
ASSIGNED = [(POST, "/installer/nic-assign", "wan=igb0")]
COMMITTED = [(POST, "/installer/disk-add", "disk=ada0"), (GET, "/installer/disk-commit-pre-check", None),
             (POST, "/installer/disk-commit", "accept=1")]
FETCHED = COMMITTED + ASSIGNED + [(GET, "/installer/connectivity-check", None),
                                  (GET, "/installer/fetch-repos", None)]
SET_UP = FETCHED + [(POST, "/installer/setup-repo", "repo=0000")]
PRE_CHECKED = [(POST, "/installer/disk-add", "disk=ada0"), (GET, "/installer/disk-commit-pre-check", None)]
PPPOE = [(POST, "/installer/nic-mode", "mode=pppoe&if=wan")]
EMMC = ("Partition setting completed: 0\nEnhanced start: 0\nEnhanced size: 0\nEnhanced max: 1d2\n"
        "Erase size: 1\nWP size: 8\n")


def emmc_stubs():
    """The walk's stubs, and mmcsd0 an eMMC."""
    walk_stubs()
    ap.stub("Kestrix-mmc-read", run='[ "$2" = mmcsd0 ] || exit 99\nprintf "%s"\n' % EMMC)


def member(*path, value):
    """A check that the information reply holds value under path."""
    def check(info):
        got = info
        for key in path:
            got = got[key]
        assert got == value, "%s: %r != %r" % ("/".join(map(str, path)), got, value)
    return check


def breaks_disk_scans():
    ap.describe("fail/sysctl/kern.geom.confxml", "EIO")


CASES = [
    Case("the notice needs exactly 1", (POST, "/installer/copyright", "accept=01"), FAIL, rc=-1),
    Case("the notice without the field", (POST, "/installer/copyright", "x=1"), FAIL, rc=-1),
    # Disks.
    Case("a disk named twice is added once", (POST, "/installer/disk-add", "disk=ada0,ada0"),
         check=member("install_settings", "disks", value="ada0")),
    Case("the disks before an unknown one stay", (POST, "/installer/disk-add", "disk=ada0,nosuch,ada1"),
         ki.fail("Invalid disk"), rc=-1, check=member("install_settings", "disks", value="ada0"),
         log=["Kestrix_install_disk_add: not a valid disk: nosuch"]),
    Case("an empty disk list", (POST, "/installer/disk-add", "disk="), FAIL, rc=-1,
         log=["ep_post_disk_add: Invalid disk: (null)"]),
    Case("an empty piece of the list", (POST, "/installer/disk-add", "disk=ada0,,ada1"), ki.fail("Invalid disk"),
         rc=-1, check=member("install_settings", "disks", value="ada0")),
    Case("a refused setting leaves the pre-check", (POST, "/installer/disk-fs-type", "fstype=XFS"), FAIL,
         before=PRE_CHECKED, rc=-1),
    Case("a refused pool name leaves the pre-check", (POST, "/installer/disk-zfs-pool-name", "zfs-pool-name=log"),
         FAIL, before=PRE_CHECKED, rc=-1),
    Case("too few disks for the layout", (GET, "/installer/disk-commit-pre-check", None),
         ki.fail("not enough disks for the selected volume type"),
         before=[(POST, "/installer/disk-zfs-voltype", "voltype=mirror"), (POST, "/installer/disk-add", "disk=ada0")],
         rc=-1),
    Case("UFS on two disks", (GET, "/installer/disk-commit-pre-check", None),
         ki.fail("only one disk is supported with UFS"),
         before=[(POST, "/installer/disk-fs-type", "fstype=ufs"), (POST, "/installer/disk-add", "disk=ada0,ada1")],
         rc=-1),
    Case("raid10 on five disks", (GET, "/installer/disk-commit-pre-check", None),
         ki.fail("ZFS RAID10 requires an even number of disks."),
         before=[(POST, "/installer/disk-zfs-voltype", "voltype=raid10"),
                 (POST, "/installer/disk-add", "disk=ada0,ada1,ada2,ada3,ada4")], rc=-1),
    Case("the commit needs exactly 1", (POST, "/installer/disk-commit", "accept=yes"),
         ki.fail("Cannot commit the disk changes"), before=PRE_CHECKED, rc=-1, scripts=[]),
    Case("the commit without the field", (POST, "/installer/disk-commit", "x=1"), FAIL, before=PRE_CHECKED,
         rc=-1, scripts=[]),
    Case("the partitioning fails", (POST, "/installer/disk-commit", "accept=1"),
         ki.fail("Cannot commit the disk changes"), before=PRE_CHECKED, rc=-1,
         stubs={"Kestrix-disk-part": dict(exit=1)}, scripts=names("Kestrix-disk-part")),
    Case("the mount fails after the commit", (POST, "/installer/disk-commit", "accept=1"),
         ki.fail("Cannot mount the disk"), before=PRE_CHECKED, rc=-1,
         stubs={"Kestrix-mount": dict(exit=1)}, scripts=names("Kestrix-disk-part", "Kestrix-mount")),
    Case("pSLC switched off", (POST, "/installer/disk-pslc", "disk=mmcsd0&enable=no"), FAIL, rc=-1,
         log=["ep_post_disk_pslc: pSLC mode called but not enabled ?"], scripts=[]),
    Case("pSLC of an unknown disk", (POST, "/installer/disk-pslc", "disk=nosuch&enable=yes"), FAIL, rc=-1,
         log=["ep_post_disk_pslc: disk does not exist: nosuch"], scripts=[]),
    Case("pSLC of an eMMC", (POST, "/installer/disk-pslc", "disk=mmcsd0&enable=TRUE"), before=PRE_CHECKED,
         drop={CPC}, log=["ep_post_disk_pslc: WARNING: enable pSLC mode: mmcsd0"],
         scripts=["Kestrix-disk-pslc -e -d mmcsd0 -s 1908736"]),
    Case("pSLC whose script fails still ends the pre-check", (POST, "/installer/disk-pslc", "disk=mmcsd0&enable=yes"),
         FAIL, before=PRE_CHECKED, drop={CPC}, stubs={"Kestrix-disk-pslc": dict(exit=1)},
         scripts=["Kestrix-disk-pslc -e -d mmcsd0 -s 1908736"]),
    Case("a wipe without a disk", (POST, "/installer/disk-wipe", "disk="), FAIL, rc=-1,
         log=["ep_post_disk_wipe: Invalid disk: (null)"], scripts=[]),
    Case("a wipe of an unknown disk", (POST, "/installer/disk-wipe", "disk=da0"), FAIL, rc=-1,
         log=["ep_post_disk_wipe: disk does not exist: da0"], scripts=[]),
    Case("a wipe whose script fails still ends the pre-check", (POST, "/installer/disk-wipe", "disk=ada1"), FAIL,
         before=PRE_CHECKED, drop={CPC}, stubs={"Kestrix-disk-wipe": dict(exit=1)},
         log=["ep_post_disk_wipe: WARNING: wipe the disk: ada1"], scripts=["Kestrix-disk-wipe -d ada1"]),
    # Settings.
    Case("the console type left alone", (POST, "/installer/console-type", "x=1"),
         check=member("install_settings", "console_type", value="video")),
    Case("an empty console type", (POST, "/installer/console-type", "type="), FAIL, rc=-1),
    Case("an unknown console type", (POST, "/installer/console-type", "type=vga"), FAIL, rc=-1),
    Case("the serial console left alone", (POST, "/installer/console-serial", "x=1"),
         check=member("install_settings", "serial_console_enabled", value=False)),
    Case("an empty GX switch", (POST, "/installer/gx-repositories", "enable="), FAIL, rc=-1),
    Case("a swap size too large", (POST, "/installer/swap-size", "size=10000M"), FAIL, rc=-1),
    Case("a selection out of the list", (POST, "/installer/config-select", "id=7"), FAIL, rc=-1),
    Case("a password without its id", (POST, "/installer/config-password-set", "pass=right"), FAIL, rc=-1,
         scripts=[]),
    # The network.
    Case("an address with the default prefix", (POST, "/installer/nic-addr", "if=lan&addr=10.0.0.1"),
         check=member("lan", "ip", value="10.0.0.1/24")),
    Case("an address with its prefix", (POST, "/installer/nic-addr", "if=lan&addr=10.0.0.1/16"),
         check=member("lan", "ip", value="10.0.0.1/16")),
    Case("an IPv6 address, which no setup can take", (POST, "/installer/nic-addr", "if=lan&addr=fd00::1/64"),
         FAIL, rc=-1, log=["nic_addr_set: Invalid address: fd00::1, not an IPv4 address"],
         check=member("lan", "ip", value="192.168.1.1/24")),
    # Only the form inet_pton reads: the old forms of libc would store another address.
    *[Case("the address typed as %s" % a, (POST, "/installer/nic-addr", "if=lan&addr=" + a), FAIL, rc=-1,
           log=["Invalid address: " + a], check=member("lan", "ip", value="192.168.1.1/24"))
      for a in ("10.9.8.010", "10.1", "167772161", "0x0A090801")],
    *[Case("an address no interface can have: " + a, (POST, "/installer/nic-addr", "if=lan&addr=" + a), FAIL,
           rc=-1, log=["nic_addr_set: Invalid address: %s, not an interface address" % a],
           check=member("lan", "ip", value="192.168.1.1/24"))
      for a in ("0.0.0.0", "127.0.0.1", "224.0.0.1", "255.255.255.255")],
    Case("a gateway in an old form", (POST, "/installer/nic-addr", "if=wan&gw=10.9.8.010"), FAIL,
         before=[(POST, "/installer/nic-addr", "if=wan&addr=10.9.8.2")], rc=-1,
         log=["nic_gw_set: Invalid address: 10.9.8.010"], check=member("wan", "default_gateway", value="")),
    Case("a DNS server in an old form", (POST, "/installer/nic-addr", "if=wan&dns=0x0A090801"), FAIL, rc=-1,
         log=["nic_dns_set: Invalid address: 0x0A090801"], check=member("wan", "DNS_server", value="")),
    Case("a DHCP range in an old form", (POST, "/installer/nic-dhcpd", "if=lan&start=192.168.1.010&end=192.168.1.20"),
         ki.fail("Cannot set the DHCPD Range Addresses"), rc=-1, log=["nic_dhcpd_set: Invalid address: 192.168.1.010"],
         check=member("lan", "dhcpd_range_start", value="192.168.1.100")),
    Case("the side alone changes nothing", (POST, "/installer/nic-addr", "if=lan"),
         check=member("lan", "ip", value="192.168.1.1/24")),
    Case("an empty side", (POST, "/installer/nic-addr", "if=&addr=10.0.0.1"), FAIL, rc=-1,
         check=member("lan", "ip", value="192.168.1.1/24")),
    Case("a refused gateway after a taken address", (POST, "/installer/nic-addr", "if=wan&addr=10.1.0.2&gw=10.9.0.1"),
         FAIL, rc=-1, check=member("wan", "ip", value="10.1.0.2/24")),
    Case("an assignment without a side", (POST, "/installer/nic-assign", "x=igb0"), FAIL, rc=-1, scripts=[]),
    Case("both sides once the WAN is assigned", (POST, "/installer/nic-assign", "lan=igb1&wan=igb0"),
         before=ASSIGNED, add={"LAN-ASSIGNED"},
         scripts=names("Kestrix-lan-setup", "Kestrix-pf", "Kestrix-wan-shutdown", "Kestrix-wan-setup",
                       "Kestrix-pf")),
    Case("a DHCP range without the switch", (POST, "/installer/nic-dhcpd", "if=lan&start=192.168.1.10&end=192.168.1.20"),
         check=member("lan", "dhcpd_range_start", value="192.168.1.10")),
    Case("a range's start alone", (POST, "/installer/nic-dhcpd", "if=lan&start=192.168.1.10"),
         check=member("lan", "dhcpd_range_start", value="192.168.1.100")),
    Case("a range outside the network", (POST, "/installer/nic-dhcpd", "if=lan&start=10.0.0.1&end=10.0.0.9&enable=no"),
         ki.fail("Cannot set the DHCPD Range Addresses"), rc=-1, check=member("lan", "dhcpd_enabled", value=True)),
    Case("an empty DHCP switch", (POST, "/installer/nic-dhcpd", "if=lan&enable="),
         ki.fail("Cannot set the DHCPD state"), rc=-1),
    Case("a VLAN out of range", (POST, "/installer/nic-vlan", "if=lan&pcp=0&vlan=4096"), FAIL, rc=-1),
    Case("PPPoE on the LAN", (POST, "/installer/nic-mode", "mode=pppoe&if=lan"), FAIL, rc=-1),
    Case("a PPPoE user outside PPPoE", (POST, "/installer/pppoe-user", "user=kx&if=wan"), FAIL, rc=-1),
    Case("a PPPoE user", (POST, "/installer/pppoe-user", "user=kx&if=wan"), before=PPPOE,
         check=member("wan", "PPPoE_User", value="kx")),
    # Texts the replies carry: UTF-8 only, so that the reply stays JSON.
    Case("a PPPoE user that is no UTF-8", (POST, "/installer/pppoe-user", "user=%FF%FE&if=wan"), FAIL,
         before=PPPOE + [(POST, "/installer/pppoe-user", "user=kx&if=wan")], rc=-1,
         check=member("wan", "PPPoE_User", value="kx")),
    Case("a PPPoE service name cut inside a character", (POST, "/installer/pppoe-service-name",
                                                        "service-name=isp%C3&if=wan"), FAIL,
         before=PPPOE + [(POST, "/installer/pppoe-service-name", "service-name=isp&if=wan")], rc=-1,
         check=member("wan", "PPPoE_Service_Name", value="isp")),
    Case("a PPPoE password in an overlong form", (POST, "/installer/pppoe-password", "password=%C0%AF&if=wan"), FAIL,
         before=PPPOE, rc=-1),
    Case("a PPPoE user in UTF-8", (POST, "/installer/pppoe-user", "user=j%C3%B6rg&if=wan"), before=PPPOE,
         check=lambda info: (member("wan", "PPPoE_User", value="j\u00f6rg")(info),
                             member("wan", "PPPoE_User", value="j\u00f6rg")(
                                 {"wan": json.loads(info["network_settings"])["wan"]}))),
    Case("a PPPoE service name ends the null service", (POST, "/installer/pppoe-service-name", "service-name=isp&if=WAN"),
         before=PPPOE, check=member("wan", "PPPoE_NULL_Service", value=False)),
    # Refusals of the setters behind the switches fail the request.
    Case("the local resolver of the LAN", (POST, "/installer/nic-unbound-local", "enable=yes&if=lan"), FAIL, rc=-1),
    Case("the null service of no side", (POST, "/installer/pppoe-null-service", "enable=yes&if=dmz"), FAIL, rc=-1),
    Case("the local resolver of no side", (POST, "/installer/nic-unbound-local", "enable=yes&if=dmz"), FAIL, rc=-1),
    # Repositories, install, reboot, reset.
    Case("a failed fetch drops the bits and the selection", (GET, "/installer/fetch-repos", None), FAIL,
         before=SET_UP, drop={RFD, RSD}, rc=-1, stubs={"repo": "error"},
         check=lambda info: (member("repo_count", value=0)(info), member("repos", value=[])(info),
                             member("selected_repo", value="none")(info))),
    Case("an unknown repository", (POST, "/installer/setup-repo", "repo=0007"), FAIL, before=FETCHED, rc=-1,
         scripts=[]),
    # The script may have written part of the files: nothing counts as set up.
    Case("a failed second set-up leaves nothing set up", (POST, "/installer/setup-repo", "repo=0001"), FAIL,
         before=[(POST, "/installer/gx-repositories", "enable=yes")] + SET_UP, drop={RSD}, rc=-1,
         stubs={"Kestrix-repo-setup": dict(exit=1)}, check=member("selected_repo", value="none"),
         scripts=["Kestrix-repo-setup -C /mnt -D /usr/local/etc/Kestrix -r 0001 -n Kestrix_Installer"]),
    Case("a failed install streams its output, fails and changes nothing",
         (GET, "/installer/install", None), b"Installing the base system\n", before=SET_UP, rc=-1,
         stubs={"Kestrix-install": dict(exit=1, stdout="Installing the base system\n")},
         scripts=names("Kestrix-install")),
    Case("a reboot needs exactly 1", (POST, "/installer/reboot", "confirm=yes&how=halt"), FAIL, rc=-1, scripts=[]),
    Case("a power-off", (POST, "/installer/reboot", "confirm=1&how=PowerOff"), scripts=["shutdown -p now"]),
    Case("a restart when asked", (POST, "/installer/reboot", "confirm=1&how=reboot"), scripts=["shutdown -r now"]),
    Case("a restart by default", (POST, "/installer/reboot", "confirm=1"), scripts=["shutdown -r now"]),
    Case("a halt in capitals", (POST, "/installer/reboot", "confirm=1&how=HALT"), scripts=["shutdown -h now"]),
    Case("a refused shutdown still answers ok", (POST, "/installer/reboot", "confirm=1&how="),
         stubs={"shutdown": dict(exit=1)}, log=["system_reboot: Failed to reboot the system."],
         scripts=["shutdown -r now"]),
    # The machine goes on running: nothing may install into the unmounted disks.
    Case("a refused shutdown after the unmount", (POST, "/installer/reboot", "confirm=1"), before=COMMITTED,
         drop={DM}, stubs={"shutdown": dict(exit=1)}, scripts=["Kestrix-umount -F ZFS -D /mnt -P Kestrix",
                                                              "shutdown -r now"]),
    Case("a refused shutdown after a failed unmount", (POST, "/installer/reboot", "confirm=1"), before=COMMITTED,
         stubs={"shutdown": dict(exit=1), "Kestrix-umount": dict(exit=1)},
         scripts=["Kestrix-umount -F ZFS -D /mnt -P Kestrix", "shutdown -r now"]),
    Case("a reset whose scans fail", (GET, "/installer/reset", None), before=COMMITTED,
         drop={C, DC, DM, CPC, DS}, setup=breaks_disk_scans, log=["geom_disk_scan: cannot get the geom tree"]),
    # The disks stay mounted, committed and protected; the rest is reset.
    Case("a reset whose unmount and scans fail", (GET, "/installer/reset", None), FAIL, before=COMMITTED,
         drop={C, CPC, DS}, rc=-1, stubs={"Kestrix-umount": dict(exit=1)}, setup=breaks_disk_scans,
         log=["geom_disk_scan: cannot get the geom tree"]),
]


class EdgeCases(unittest.TestCase):
    def tearDown(self):
        subprocess.run(["rm", "-rf", ap.DESCRIPTION + "/fail"], check=True)

    def test_requests_and_their_replies_and_bits(self):
        disks = DISKS + [MMCSD0]
        with ki.Installer(RavaMachine(disks=disks), stubs=emmc_stubs) as inst:
            for case in CASES:
                with self.subTest(case.what):
                    self.run_case(inst, case, emmc_stubs)
            self.assertEqual(ap.script_problems(), [])
        self.assertEqual(inst.web.status, 0)

    def run_case(self, inst, case, stubs):
        stubs()
        inst.repo.reply("valid")
        subprocess.run(["rm", "-rf", ap.DESCRIPTION + "/fail"], check=True)
        inst.must(inst.get("/installer/reset"))
        inst.must(inst.post("/installer/copyright", accept="1"))
        for method, path, body in case.before:
            inst.must(inst.get(path) if method == GET else inst.post(path, body=body))
        for name, how in case.stubs.items():
            if name == "repo":
                inst.repo.reply(how)
            else:
                ap.stub(name, **how)
        if case.setup:
            case.setup()
        w = Walker(self, inst, inst.states())
        w.step(case.request[0], case.request[1], case.request[2], reply=case.reply, add=case.add,
               drop=case.drop, scripts=case.scripts, rc=case.rc)
        log = ap.syslog_messages()
        for line in case.log:
            self.assertIn(line, log)
        if case.check:
            case.check(inst.info())
        if case.request[1] == "/installer/reset":
            w.probe()


# Requests that would change the disks or their choices, and are taken when
# the disks are not mounted: in this order, they end with a new commit.
DISK_CHANGES = [("disk-add", "disk=ada2"), ("low-capacity", "enable=no"), ("disk-fs-type", "fstype=ZFS"),
                ("disk-part-scheme", "scheme=GPT"), ("disk-zfs-voltype", "voltype=stripe"),
                ("disk-zfs-pool-name", "zfs-pool-name=other"), ("swap-size", "size=4G"),
                ("disk-pslc", "disk=mmcsd0&enable=yes"), ("disk-wipe", "disk=ada2")]


def argv_of(calls, name):
    return [c.split()[1:] for c in calls if c.split()[0] == name]


class StateTellsTheTruth(unittest.TestCase):
    """Whatever the browser asks in whatever order, the scripts are told what
    the machine is."""

    def test_mounted_disks_and_their_choices_stay_until_unmounted(self):
        machine = ki.DiskMachine(disks=DISKS[:3] + [MMCSD0])
        with ki.Installer(machine, stubs=emmc_stubs) as inst:
            inst.must(inst.post("/installer/copyright", accept="1"))
            for path, body in (("disk-zfs-voltype", "voltype=mirror"), ("disk-zfs-pool-name", "zfs-pool-name=tank"),
                               ("disk-part-scheme", "scheme=MBR"), ("swap-size", "size=2G"),
                               ("disk-add", "disk=ada0,ada1")):
                inst.must(inst.post("/installer/" + path, body=body))
            inst.must(inst.get("/installer/disk-commit-pre-check"))
            inst.must(inst.post("/installer/disk-commit", accept="1"))
            committed = inst.info()["install_settings"]
            self.assertEqual((committed["ZFS_pool_name"], committed["ZFS_volume_type"], committed["disks"]),
                             ("tank", "mirror", ["ada0", "ada1"]))

            # Mounted: every change of the disks is refused and runs nothing.
            w = Walker(self, inst, inst.states())
            for path, body in DISK_CHANGES + [("disk-commit", "accept=1")]:
                w.step("POST", "/installer/" + path, body, reply=INVALID_STATE, scripts=[])
            self.assertEqual(inst.info()["install_settings"], committed)

            # What was committed is what the install, its post-installation and
            # its unmount are told.
            inst.must(inst.get("/installer/connectivity-check"))
            inst.must(inst.get("/installer/fetch-repos"))
            inst.must(inst.post("/installer/setup-repo", repo="0000"))
            before = len(ap.calls())
            self.assertTrue(inst.get("/installer/install").body.startswith(b"Installing the base system\n"))
            calls = calls_since(before)
            install = " ".join(argv_of(calls, "Kestrix-install")[0])
            self.assertIn("-F ZFS -P tank -S MBR", install)
            post = " ".join(argv_of(calls, "Kestrix-post-install")[0])
            self.assertTrue(post.startswith("-D /mnt -F ZFS -S MBR "), post)
            self.assertTrue(post.endswith(" -d ada0 -d ada1"), post)
            self.assertEqual(calls[-1], "Kestrix-umount -F ZFS -D /mnt -P tank")

            # Unmounted, the same requests are taken again.
            w = Walker(self, inst, inst.states())
            for path, body in DISK_CHANGES:
                w.step("POST", "/installer/" + path, body, drop={CPC}, scripts=lambda calls: None)
            w.step("GET", "/installer/disk-commit-pre-check", add={CPC})
            w.step("POST", "/installer/disk-commit", "accept=1", add={DM}, scripts=[
                "Kestrix-disk-part -F ZFS -S GPT -s 4G -P other -m /mnt -Z stripe -d ada0 -d ada1 -d ada2",
                "Kestrix-mount ZFS GPT /mnt"])

            # A reset whose unmount fails keeps the disks mounted, committed and
            # described; the rest is reset, and the unmount can be retried.
            mounted = inst.info()["install_settings"]
            ap.stub("Kestrix-umount", exit=1)
            w.step("GET", "/installer/reset", reply=FAIL, rc=-1, state={"INIT", DC, DM, DS, "LAN-ASSIGNED", WAN},
                   scripts=lambda calls: self.assertEqual(calls[0], "Kestrix-umount -F ZFS -D /mnt -P other"))
            w.probe()
            self.assertEqual(inst.info()["install_settings"], mounted)
            ap.stub("Kestrix-umount")
            w.step("POST", "/installer/copyright", "accept=1", add={C})
            w.probe()
            w.step("GET", "/installer/disk-umount", drop={DM}, scripts=["Kestrix-umount -F ZFS -D /mnt -P other"])
            w.step("GET", "/installer/reset", state={"INIT", DS, "LAN-ASSIGNED", WAN}, scripts=lambda calls: None)
            self.assertEqual(inst.info()["install_settings"]["ZFS_pool_name"], "Kestrix")
            self.assertEqual(ap.script_problems(), [])

    def test_a_new_catalogue_drops_the_selection(self):
        reordered = dict(RepoAnswer, repos={"repo": RepoAnswer["repos"]["repo"][::-1]})
        with ki.Installer(ki.DiskMachine(disks=DISKS[:1]), stubs=walk_stubs) as inst:
            inst.walk_to_install(before_disks=[("/installer/gx-repositories", {"enable": "yes"})])
            self.assertEqual(inst.info()["repos"][0]["type"], "Vexa")
            for mode, answer, reply, listed in (("valid", reordered, OK, ["GX", "Vexa"]), ("error", None, FAIL, [])):
                with self.subTest(mode):
                    inst.must(inst.post("/installer/setup-repo", repo="0000"))
                    inst.repo.reply(mode, answer)
                    self.assertEqual(inst.get("/installer/fetch-repos").body, reply)
                    info = inst.info()
                    self.assertEqual([r["type"] for r in info["repos"]], listed)
                    self.assertEqual(info["selected_repo"], "none")
                    self.assertNotIn(RSD, inst.states())
                    before = len(ap.calls())
                    self.assertEqual(inst.get("/installer/install").body, INVALID_STATE)
                    self.assertEqual(inst.post("/installer/install", body="no-umount=1").body, INVALID_STATE)
                    self.assertEqual(ki.call_lines(before), [])
                    inst.repo.reply("valid", reordered)
                    inst.must(inst.get("/installer/fetch-repos"))
            # Set up again, the install is the edition now listed first.
            inst.must(inst.post("/installer/setup-repo", repo="0000"))
            before = len(ap.calls())
            self.assertTrue(inst.get("/installer/install").body.startswith(b"Installing the base system\n"))
            install = argv_of(calls_since(before), "Kestrix-install")[0]
            self.assertEqual(install[install.index("-V") + 1:install.index("-V") + 4],
                             ["Kestrix", "GX", "development"])
            self.assertEqual(ap.script_problems(), [])

    def test_a_shutdown_is_given_what_was_set_up(self):
        with ki.Installer(ki.DiskMachine(disks=DISKS[:1]), stubs=walk_stubs) as inst:
            inst.must(inst.post("/installer/copyright", accept="1"))
            w = Walker(self, inst, inst.states())
            # The LAN, up by default, goes down with its new VLAN, and only then.
            w.step("POST", "/installer/nic-vlan", "if=lan&vlan=20&pcp=3",
                   scripts=["Kestrix-lan-shutdown -i igb1 -T STATIC -I 192.168.1.1 -M 255.255.255.0"])
            w.step("POST", "/installer/nic-addr", "if=lan&addr=10.0.0.1/24", scripts=[])
            w.step("POST", "/installer/nic-assign", "lan=igb1", scripts=[
                "Kestrix-lan-setup -i igb1 -V 20 -p 3 -T STATIC -I 10.0.0.1 -M 255.255.255.0 -B 24 -U "
                "-N 10.0.0.0 -D -S 192.168.1.100 -E 192.168.1.199", "Kestrix-pf -w igb0 -l igb1 -v 20 -N -e"])
            # Settings that wait for the next setup, and the WAN down with its new VLAN.
            w.step("POST", "/installer/nic-addr", "if=lan&addr=10.0.0.9/24", scripts=[])
            w.step("POST", "/installer/nic-vlan", "if=wan&vlan=30&pcp=0", scripts=["Kestrix-wan-shutdown -i igb0 -T DHCP"])
            w.step("GET", "/installer/reset", state={"INIT", DS, "LAN-ASSIGNED", WAN}, scripts=[
                "Kestrix-umount -F ZFS -D /mnt -P Kestrix", "Kestrix-mmc-read -d ada0",
                "Kestrix-if-up -i igb0", "Kestrix-if-up -i igb1",
                # Down as set up; the WAN, down already, not again.
                "Kestrix-lan-shutdown -i igb1 -V 20 -T STATIC -I 10.0.0.1 -M 255.255.255.0", "Kestrix-pf -d",
                # Then up again with the defaults.
                NIC_SETUP["lan"], "Kestrix-wan-setup -i igb0 -T DHCP", PF])
            self.assertEqual(ap.script_problems(), [])

    def test_a_scan_changes_no_choice_of_mounted_disks(self):
        small = [ki.Disk("ada%d" % i, 3 << 30) for i in range(2)]
        with ki.Installer(ki.DiskMachine(disks=small)) as inst:
            # Only small disks: the start-up switched the low-capacity settings on.
            self.assertTrue(inst.info()["install_settings"]["low_capacity"])
            inst.must(inst.post("/installer/copyright", accept="1"))
            inst.must(inst.post("/installer/low-capacity", enable="no"))
            inst.must(inst.post("/installer/disk-add", disk="ada0"))
            inst.must(inst.get("/installer/disk-commit-pre-check"))
            w = Walker(self, inst, inst.states())
            w.step("POST", "/installer/disk-commit", "accept=1", add={DC, DM}, scripts=[
                "Kestrix-disk-part -F ZFS -S GPT -s 1G -P Kestrix -m /mnt -Z stripe -d ada0",
                "Kestrix-mount ZFS GPT /mnt"])
            committed = inst.info()["install_settings"]

            # Scans while mounted, also the reset's after a failed unmount:
            # the inventory is new, the choices are those committed.
            w.step("GET", "/installer/disk-scan", scripts=[])
            self.assertIn("disk_init: Only small disks were found, but the disks are mounted: "
                          "the low capacity settings stay off.", ap.syslog_messages())
            self.assertEqual(inst.info()["disks"], [])
            self.assertEqual(inst.info()["install_settings"], committed)
            ap.stub("Kestrix-umount", exit=1)
            w.step("GET", "/installer/reset", reply=FAIL, rc=-1, state={"INIT", DC, DM, DS, "LAN-ASSIGNED", WAN},
                   scripts=lambda calls: None)
            self.assertEqual(inst.info()["install_settings"], committed)
            ap.stub("Kestrix-umount")
            w.step("POST", "/installer/copyright", "accept=1", add={C})
            w.step("GET", "/installer/disk-umount", drop={DM}, scripts=["Kestrix-umount -F ZFS -D /mnt -P Kestrix"])

            # Unmounted, the scan switches them on again.
            w.step("GET", "/installer/disk-scan", scripts=["Kestrix-mmc-read -d ada0", "Kestrix-mmc-read -d ada1"])
            settings = inst.info()["install_settings"]
            self.assertEqual((settings["low_capacity"], settings["file_system_type"], settings["partition_type"]),
                             (True, "UFS", "MBR"))
            self.assertEqual(ap.script_problems(), [])


class WhatReachesAScript(unittest.TestCase):
    """Words of the browser reach the scripts only when plain; texts reach
    the replies only as UTF-8."""

    def test_only_plain_words_reach_the_partitioning(self):
        words = [
            ("swap-size", "size", "swap_size", ["$(reboot)7", "`reboot`7", "1'G", '1"G', "1;G", "1*G", "1\u00e9G"],
             ["1.5G", "G", "12ab7", "512M"]),
            ("disk-zfs-pool-name", "zfs-pool-name", "ZFS_pool_name",
             ["mirror-1", "raidz9", "draid", "spares", "c0t0d0", "c9", "tank;reboot", "log", "t\u00e4nk"],
             ["Mirror", "cache1", "c", "tank"]),
        ]
        with ki.Installer(ki.DiskMachine(disks=DISKS[:1])) as inst:
            inst.must(inst.post("/installer/copyright", accept="1"))
            for path, key, member_name, refused, taken in words:
                for word in refused + taken:
                    with self.subTest(path=path, word=word):
                        was = inst.info()["install_settings"][member_name]
                        r = inst.post("/installer/" + path, **{key: word})
                        self.assertEqual(r.body, FAIL if word in refused else OK)
                        self.assertEqual(inst.info()["install_settings"][member_name],
                                         was if word in refused else word)
            inst.must(inst.post("/installer/disk-add", disk="ada0"))
            inst.must(inst.get("/installer/disk-commit-pre-check"))
            before = len(ap.calls())
            inst.must(inst.post("/installer/disk-commit", accept="1"))
            self.assertEqual(ki.call_lines(before)[0],
                             "Kestrix-disk-part -F ZFS -S GPT -s 512M -P tank -m /mnt -Z stripe -d ada0")
            self.assertEqual(ap.script_problems(), [])


# A FastCGI responder that records the names of the parameters nginx passes
# with each request and answers "ok".
RECORDER = r"""
import json, socket, struct, sys

def length(data, i):
    if data[i] < 128:
        return data[i], i + 1
    return struct.unpack("!I", data[i:i + 4])[0] & 0x7fffffff, i + 4

listener = socket.socket(fileno=0)
while True:
    conn, _ = listener.accept()
    params, rid = b"", 1
    while True:
        head = conn.recv(8, socket.MSG_WAITALL)
        if len(head) < 8:  # a mere connection test
            break
        _, rtype, rid, clen, pad = struct.unpack("!BBHHBx", head)
        content = conn.recv(clen + pad, socket.MSG_WAITALL)[:clen] if clen + pad else b""
        if rtype == 4:
            params += content
        if rtype == 5 and clen == 0:
            break
    if not params:
        conn.close()
        continue
    names, i = [], 0
    while i < len(params):
        n, i = length(params, i)
        v, i = length(params, i)
        names.append(params[i:i + n].decode())
        i += n + v
    with open(sys.argv[1], "a") as f:
        f.write(json.dumps(names) + "\n")
    body = b"Content-type: text/plain\r\n\r\nok"
    out = struct.pack("!BBHHBx", 1, 6, rid, len(body), 0) + body
    out += struct.pack("!BBHHBx", 1, 6, rid, 0, 0)
    out += struct.pack("!BBHHBx", 1, 3, rid, 8, 0) + struct.pack("!IB3x", 0, 0)
    conn.sendall(out)
    conn.close()
"""

# A set-up script that writes a password given it after -P, half on standard
# output and half on standard error ("half"), or a line that holds it one
# byte at a time, the streams in turn ("bytes").  Each write waits until the
# installer has read the one before, so the reads come in the order written.
INTERLEAVE = r"""
import fcntl, os, struct, sys, termios, time

mode, args = sys.argv[1], sys.argv[2:]
password = os.fsencode(args[args.index("-P") + 1])

def put(fd, data):
    os.write(fd, data)
    while struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0] > 0:
        time.sleep(0.001)

if mode == "half":
    put(1, b"pass=" + password[:7])
    put(2, password[7:] + b"Echo\n")
else:
    for i, c in enumerate(b"pw: " + password + b"\n"):
        put(1 + i % 2, bytes([c]))
"""

HEADERS = ["Referer: http://198.51.100.7/", "Proxy: http://192.0.2.1:3128", "Auth: basic:*:kx:s3cret"]


DROSK = "/usr/local/sbin/Kestrix-drosk-static"


def proc_argv(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return [a.decode() for a in f.read().split(b"\0")[:-1]]


def proc_environ(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        return dict(kv.decode().split("=", 1) for kv in f.read().split(b"\0")[:-1])


def proc_uid(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^Uid:\s+(\d+)", f.read(), re.M).group(1))


def sockets(pid):
    """The sockets a process holds, by their inode texts.  A descriptor
    closed, or a process gone, while they are read holds nothing."""
    out = set()
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except FileNotFoundError:
        return out
    for fd in fds:
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except FileNotFoundError:
            continue
        if target.startswith("socket:"):
            out.add(target)
    return out


def descendants(pid, until=None, timeout=30.0):
    """The processes below pid; with `until`, once one of them runs that program."""
    deadline = time.monotonic() + timeout
    while True:
        parents = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
                except OSError:
                    pass
        below = [p for p in parents if _is_below(p, pid, parents)]
        if until is None or any(proc_argv(p)[:1] == [until] for p in below):
            return below
        if time.monotonic() > deadline:
            raise TimeoutError("%s never ran below %d" % (until, pid))
        time.sleep(0.05)


def _is_below(p, pid, parents):
    while p in parents and p != pid:
        p = parents[p]
        if p == pid:
            return True
    return False


class NothingLeaks(unittest.TestCase):
    """No request header reaches a program the installer runs, no password
    reaches a reply or the log, and a browser that stops reading holds
    nothing up."""

    def test_nginx_passes_no_request_header(self):
        with open("/run/kx-recorder.py", "w") as f:
            f.write(RECORDER)
        web = kx_web.Web("/usr/bin/python3", args=["/run/kx-recorder.py", "/run/kx-recorded"])
        with web:
            for method, path in (("GET", "/installer/info"), ("POST", "/installer/nic-addr"),
                                 ("GET", "/installer/install"), ("POST", "/installer/INSTALL")):
                r = web.request(method, path, body=b"if=lan" if method == "POST" else None, headers=HEADERS)
                self.assertEqual(r.body, b"ok", path)
        with open("/run/kx-recorded") as f:
            recorded = [json.loads(line) for line in f]
        # Exactly what the installer reads, also where the install streams.
        get, post = ["REQUEST_METHOD", "REQUEST_URI"], ["REQUEST_METHOD", "REQUEST_URI", "CONTENT_LENGTH"]
        self.assertEqual(recorded, [get, post, get, post])

    def test_no_parameter_or_socket_of_the_web_servers_reaches_a_program_the_installer_runs(self):
        bogus = {"HTTP_PROXY": "http://192.0.2.1:3128", "HTTP_AUTH": "basic:*:kx:s3cret",
                 "HTTP_REFERER": "http://198.51.100.7/", "HTTP_USER_AGENT": "Mozilla/5.0",
                 # What only a peer of the socket sends; the scripts run as root.
                 "LD_LIBRARY_PATH": "/run/kx-evil", "BASH_ENV": "/run/kx-evil.sh",
                 "SSL_NO_VERIFY_PEER": "1", "https_proxy": "http://192.0.2.1:3128", "FOO": "bar"}
        with ki.Installer(ki.DiskMachine(disks=DISKS[:1])) as inst:
            installer = inst.web.responder.pid
            agent = "Halvorn Installer/v1.2-RELEASE:amd64:" + inst.info()["hwk"]
            inst.must(inst.post("/installer/copyright", accept="1"))
            for method, path, body in COMMITTED:
                inst.must(inst.get(path) if method == GET else inst.post(path, body=body))
            # Through nginx, then straight to the installer's socket with the
            # headers as nginx would have passed them without its setting.
            before = len(ap.calls())
            inst.must(inst.web.request("GET", "/installer/connectivity-check", headers=HEADERS))
            direct = {"REQUEST_METHOD": "GET", "REQUEST_URI": "/installer/connectivity-check"}
            self.assertEqual(inst.web.fcgi(dict(direct, **bogus)).stdout, ki.HEADER + OK)
            checks = ap.calls("Kestrix-connectivity-check")[-2:]
            self.assertEqual(len(ap.calls()) - before, 2)
            for c in checks:
                self.assertEqual(ki.installer_env(c), {"HTTP_USER_AGENT": agent})
            # The repository client, looked at while it runs (the service
            # drips its answer): it would take that proxy, and skip the check
            # of the service's certificate.
            inst.repo.reply("drip")
            direct["REQUEST_URI"] = "/installer/fetch-repos"
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                reply = pool.submit(inst.web.fcgi, dict(direct, **bogus))
                children = descendants(installer, until=DROSK)
                client = [pid for pid in children if proc_argv(pid)[:1] == [DROSK]]
                env = proc_environ(client[0])
                held = {pid: sockets(pid) for pid in children}
                ours = sockets(installer)
                self.assertEqual(reply.result().stdout, ki.HEADER + OK)
            self.assertEqual({k: v for k, v in env.items() if k in bogus}, {"HTTP_USER_AGENT": agent})
            self.assertEqual(inst.repo.requests()[-1]["user_agent"], agent)
            # Neither the listening socket nor the request's connection.
            self.assertGreaterEqual(len(ours), 2)
            self.assertEqual({pid: s & ours for pid, s in held.items()}, {pid: set() for pid in held})
            self.assertEqual(ap.script_problems(), [])

    def test_no_password_in_a_reply_or_the_log(self):
        with ki.Installer(ki.DiskMachine(disks=DISKS[:1])) as inst:
            inst.must(inst.post("/installer/copyright", accept="1"))
            inst.must(inst.post("/installer/nic-mode", mode="pppoe", **{"if": "wan"}))
            inst.must(inst.post("/installer/pppoe-user", user="kx", **{"if": "wan"}))
            inst.must(inst.post("/installer/pppoe-password", password="s3cret", **{"if": "wan"}))
            inst.must(inst.post("/installer/nic-assign", wan="igb0"))
            body = inst.get("/installer/info").body
            info = json.loads(body)
            log = ap.syslog_messages()
            setup = ap.calls("Kestrix-wan-setup")[-1].argv
            self.assertEqual(ap.script_problems(), [])
        # The script gets it; nothing shows it.
        self.assertEqual(setup[setup.index("-P") + 1], "s3cret")
        self.assertNotIn(b"s3cret", body)
        self.assertEqual(info["wan"]["PPPoE_User"], "kx")
        self.assertEqual(info["wan"]["PPPoE_Password"], "")
        self.assertEqual(json.loads(info["network_settings"])["wan"]["PPPoE_Password"], "")
        self.assertEqual([m for m in log if "s3cret" in m], [])
        self.assertIn("POST: 22: [password=********&if=wan]", log)
        self.assertIn("exec: argv[8]: ********", log)

    def test_no_password_in_what_a_script_writes(self):
        # The log shows what a back-end script writes, with the mask wherever
        # it holds a password the installer holds, in whatever form a shell,
        # a JSON writer or a URL encoder writes it: in its arguments shown, a
        # trace, cut between two reads, also of the two streams, or read from
        # the decryption's file.
        mask = "********"

        def pppoe(password):
            return [(POST, "/installer/nic-mode", "mode=pppoe&if=wan"), (POST, "/installer/pppoe-user", "user=kx&if=wan"),
                    (POST, "/installer/pppoe-password", urllib.parse.urlencode({"password": password, "if": "wan"})),
                    (POST, "/installer/nic-assign", "wan=igb0")]

        def decrypt(password):
            return [(GET, "/installer/config-scan", None),
                    (POST, "/installer/config-password-set", urllib.parse.urlencode({"id": "0", "pass": password}))]

        def interleaved(text, at, password):
            # Byte i of text on standard output when i is even, else on
            # standard error; what each stream's lines show.
            shown = ["", ""]
            for i, c in enumerate(text):
                shown[i % 2] += "\1" if at <= i < at + len(password) else c
            return [re.sub("\1+", mask, t) for t in shown]

        with open("/run/kx-interleave.py", "w") as f:
            f.write(INTERLEAVE)
        args = "-i igb0 -T PPPoE -U kx -P %s -N true"
        # The password given to the set-up script, then a command of its.
        password_of = 'while [ "$1" != -P ]; do shift; done; p=$2\n'
        py = 'unset LC_CTYPE; exec python3 -c "import sys, json, urllib.parse as u; print(%s, file=sys.stderr)" "$p"\n'
        # 4064 bytes before the arguments: the runner reads 4095 at a time.
        before = "cannot bring up: ".rjust(4064, "x")
        quote, accented = "Ab'c1Zq9", "Ab\u00e9c1Zq"
        text = "pw: Pp0eScr1pt\n"
        rows = [
            # what, the script and how it behaves, the requests, the password,
            # what the script's standard output and standard error show,
            # and line by line where the reads are known
            ("arguments shown", "Kestrix-wan-setup", dict(run='echo "cannot bring up: $*" >&2; exit 1'),
             pppoe("s3cret"), "s3cret", "", "cannot bring up: %s\n" % (args % mask), None),
            ("traced", "Kestrix-wan-setup", dict(run='set -x\n: "$@"\n'), pppoe("s3cret"), "s3cret", "",
             "+ : %s\n" % (args % mask), None),
            ("cut between two reads", "Kestrix-wan-setup", dict(stderr=(before + args % "s3cret" + "\n").encode()),
             pppoe("s3cret"), "s3cret", "", before + args % mask + "\n",
             [before + "-i igb0 -T PPPoE -U kx -P ", mask + " -N true\n"]),
            ("another script, later", "Kestrix-connectivity-check", dict(run="echo 'pppoe: kx s3cret' >&2"),
             pppoe("s3cret") + [(GET, "/installer/connectivity-check", None)], "s3cret", "", "pppoe: kx %s\n" % mask,
             None),
            ("the decryption traced", "Kestrix-config-decrypt", dict(run='set -x\np=$(cat "$6")\n[ "$p" = c0nf-pw ]\n'),
             decrypt("c0nf-pw"), "c0nf-pw", "", "+ cat /tmp/config-pass.XXXXXXX\n+ p=%s\n+ [ %s = %s ]\n" % (mask, mask, mask),
             None),
            ("bash -x of a quote", "Kestrix-wan-setup", dict(run='exec bash -xc \': "$@"\' sh "$@"\n'), pppoe(quote),
             quote, "", "+ : %s\n" % (args % ("'%s'" % mask)), None),
            ("bash -x, no locale, of a letter beyond ASCII", "Kestrix-wan-setup",
             dict(run='unset LC_CTYPE; exec bash -xc \': "$@"\' sh "$@"\n'), pppoe(accented), accented, "",
             "+ : %s\n" % (args % ("$'%s'" % mask)), None),
            ("the decryption traced by bash", "Kestrix-config-decrypt",
             dict(run='exec bash -xc \'p=$(cat "$6"); : "$p"\' sh "$@"\n'), decrypt(quote), quote, "",
             "++ cat /tmp/config-pass.XXXXXXX\n+ p='%s'\n+ : '%s'\n" % (mask, mask), None),
        ] + [
            ("printf %%q of %r" % p, "Kestrix-wan-setup",
             dict(run=password_of + 'bash -c \'printf "cannot dial with %q\\n" "$1"\' sh "$p" >&2\n'), pppoe(p), p, "",
             "cannot dial with %s\n" % mask, None)
            for p in ("Ab c1Zq", "Ab'c1Zq", "Ab$c1Zq")
        ] + [
            ("JSON of %r" % p, "Kestrix-wan-setup",
             dict(run=password_of + py % 'json.dumps({\\"user\\": \\"kx\\", \\"password\\": sys.argv[1]})'), pppoe(p),
             p, "", '{"user": "kx", "password": "%s"}\n' % mask, None)
            for p in ('Ab"c1Zq', accented)
        ] + [
            ("URL encoding of %r, %s" % (p, how), "Kestrix-wan-setup",
             dict(run=password_of + py % ('\\"pass=\\" + u.%s(sys.argv[1])' % how)), pppoe(p), p, "",
             "pass=%s\n" % mask, None)
            for p, how in (("Ab c1Zq", "quote"), ("Ab c1Zq", "quote_plus"), ("Ab'c1Zq", "quote"))
        ] + [
            ("half on each stream", "Kestrix-wan-setup", dict(run='exec python3 /run/kx-interleave.py half "$@"\n'),
             pppoe("Pp0eScr1pt"), "Pp0eScr1pt", "pass=" + mask, mask + "Echo\n", None),
            ("one byte at a time, the streams in turn", "Kestrix-wan-setup",
             dict(run='exec python3 /run/kx-interleave.py bytes "$@"\n'), pppoe("Pp0eScr1pt"), "Pp0eScr1pt",
             *interleaved(text, text.index("Pp0e"), "Pp0eScr1pt"), None),
            ("a message without a password", "Kestrix-wan-setup",
             dict(stderr=b"cannot bring up igb0: it's \"down\", $'\\t' %27 \\u00e9\n"), pppoe("s3cret"), "s3cret", "",
             "cannot bring up igb0: it's \"down\", $'\\t' %27 \\u00e9\n", ["cannot bring up igb0: it's \"down\", $'\\t' %27 \\u00e9\n"]),
        ]
        for what, script, behaviour, requests, password, out, err, lines in rows:
            with self.subTest(what):
                def stubs():
                    walk_stubs()
                    ap.stub(script, **behaviour)
                with ki.Installer(ki.DiskMachine(disks=DISKS[:1]), stubs=stubs) as inst:
                    inst.must(inst.post("/installer/copyright", accept="1"))
                    # The start-up's own run of the script is not the row's.
                    ap.syslog_clear()
                    for method, path, body in requests:
                        inst.get(path) if method == GET else inst.post(path, body=body)
                    log = ap.syslog_messages()
                    call = ap.calls(script)[-1]
                    self.assertEqual(ap.script_problems(), [])
                if script == "Kestrix-wan-setup":
                    self.assertIn(password, call.argv)
                self.assertEqual([m for m in log if password in m], [])
                # The output lines of the script's last run.
                first = max(i for i, m in enumerate(log) if m == "exec: argv[0]: " + call.path)
                run = log[first:]
                run = run[:next(i for i, m in enumerate(run) if m.startswith("exec: " + call.path + " exited"))]
                shown = ["".join(m[len("exec output [%d]: " % fd):] for m in run if m.startswith("exec output [%d]: " % fd))
                         for fd in (1, 2)]
                temporary = r"(/tmp/config-pass\.)[0-9A-Za-z]{7}"
                self.assertEqual([re.sub(temporary, r"\1XXXXXXX", t) for t in shown], [out, err])
                if lines is not None:
                    self.assertEqual([m[len("exec output [2]: "):] for m in run if m.startswith("exec output [2]: ")],
                                     lines)

    def test_the_argument_log_masks_the_password_argument_only(self):
        # A password that stands inside other arguments, or is one of them,
        # shows nowhere else: a mask there would point at it.
        for password in ("e", "igb0"):
            with self.subTest(password):
                with ki.Installer(ki.DiskMachine(disks=DISKS[:1])) as inst:
                    inst.must(inst.post("/installer/copyright", accept="1"))
                    for path, body in (("nic-mode", "mode=pppoe&if=wan"), ("pppoe-user", "user=kx&if=wan"),
                                       ("pppoe-password", "password=%s&if=wan" % password), ("nic-assign", "wan=igb0")):
                        inst.must(inst.post("/installer/" + path, body=body))
                    log = ap.syslog_messages()
                    call = ap.calls("Kestrix-wan-setup")[-1]
                self.assertEqual(call.argv[7:9], ["-P", password])
                want = ["exec: argv[%d]: %s" % (i, "********" if i == 8 else a) for i, a in enumerate(call.argv)]
                first = max(i for i, m in enumerate(log) if m == want[0])
                self.assertEqual(log[first:first + len(want)], want)

    def test_only_the_web_server_reaches_the_installer(self):
        # A crafted parameter record aborts the installer inside the FastCGI
        # library: only nginx's workers may connect to its socket.
        connect = "import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])"
        with ki.Installer(ki.DiskMachine(disks=DISKS[:1])) as inst:
            path = inst.web.fcgi_socket
            st = os.stat(path)
            inst.must(inst.post("/installer/copyright", accept="1"))
            # Its one worker, which served that.
            workers = {proc_uid(p) for p in descendants(inst.web.nginx.pid)}
            other = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                    "python3", "-c", connect, path], capture_output=True)
            web = subprocess.run(["setpriv", "--reuid=www-data", "--regid=www-data", "--clear-groups",
                                  "python3", "-c", connect, path], capture_output=True)
        self.assertEqual((pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name,
                          stat.S_IMODE(st.st_mode)), ("www-data", "www-data", 0o660))
        self.assertEqual(workers, {pwd.getpwnam("www-data").pw_uid})
        self.assertIn(b"PermissionError", other.stderr)
        self.assertEqual(web.returncode, 0, web.stderr)

    def test_a_browser_that_stops_reading_holds_nothing_up(self):
        # An information reply larger than the sockets between the installer
        # and the browser hold (about 4 MB here): disks with long identities.
        disks = [ki.Disk("ada%d" % i, 256060514304,
                         config=[("attr%d" % k, "%04d" % k * 3000) for k in range(64)]) for i in range(8)]
        with ki.Installer(ki.DiskMachine(disks=disks)) as inst:
            size = len(inst.get("/installer/info").body)
            self.assertGreater(size, 6000000)
            stuck = socket.socket()
            stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stuck.connect(("127.0.0.1", inst.web.port))
            stuck.sendall(b"GET /installer/info HTTP/1.1\r\nHost: appliance\r\n\r\n")
            try:
                time.sleep(0.5)
                # The installer is free for the next request (unbuffered, it
                # would wait for the stuck browser for ever).
                r = subprocess.run(["curl", "-sS", "-m", "30", "http://127.0.0.1/installer/copyright"],
                                   capture_output=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                # And the slow browser still gets the whole reply.
                data = b""
                while b"\r\n0\r\n\r\n" not in data[-16:] and len(data) < size + 4096 * 1024:
                    chunk = stuck.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            finally:
                stuck.close()
            head, _, rest = data.partition(b"\r\n\r\n")
            self.assertIn(b"200 OK", head)
            self.assertGreater(len(rest), size)


if __name__ == "__main__":
    unittest.main(verbosity=2)
