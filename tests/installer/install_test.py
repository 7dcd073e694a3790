"""The installation through nginx on the appliance, with the real installer.

Each scene starts the installer on a described machine, walks the endpoints
to an installation and reads what the back-end scripts received (arguments,
and what the installer added to their environment), what the browser got and
what the log says.  Every recorded script call is also checked against the
script contract (backend-scripts.txt).
"""
import contextlib
import json
import os
import select
import shutil
import time
import unittest

import kx_appliance as ap
import kx_installer as ki
from kx_installer import fail

RUN = "/run/kx-install"   # what the scenes' scripts leave for the test
MARKER = ki.vexa_marker()
PAID = "0000"             # the service's paid-edition repository
GX = "0001"               # its GX repository, listed with the GX switch on
GX_ON = ("/installer/gx-repositories", {"enable": "yes"})
# A machine without a model of its own has no interface assigned.
ASSIGN = [("/installer/nic-assign", {"wan": "igb1"}), ("/installer/nic-assign", {"lan": "igb0"})]
# The installation script's first part, then nothing until the test lets it go on.
FIRST_THEN_WAIT = """printf 'first part\\n'
n=0
while [ ! -e {run}/go ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n + 1)); done
""".format(run=RUN)
# Output in many chunks, over a second.
MANY_LINES = """i=0
while [ $i -lt 200 ]; do printf 'line %d\\n' $i; sleep 0.005; i=$((i + 1)); done
"""
STREAMED = ("Kestrix-install", "Kestrix-post-install", "Kestrix-config-recover",
            "Kestrix-vexa-post-install")


class Machine(ki.Machine):
    """A described machine whose model nodes may hold the empty text, with
    more disks like the appliance's ada0 when given."""

    def __init__(self, more_disks=(), **kw):
        super().__init__(**kw)
        self.more_disks = more_disks

    def apply(self):
        super().apply()
        ap.sysctl("dev.halvorn.model", self.model)
        ap.sysctl("dev.halvorn.desc", self.desc)
        if self.more_disks:
            ki.geom_more_disks(*self.more_disks)


def talking_stubs():
    """Every script succeeds; the streamed ones say who they are."""
    ki.default_stubs()
    for name in STREAMED:
        ap.stub(name, stdout=("%s done\n" % name).encode())


def ua(inst):
    info = inst.info()
    return "Halvorn Installer/v1.2-RELEASE:%s:%s" % (inst.machine.arch, info["hwk"])


class Install(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(RUN, ignore_errors=True)
        os.makedirs(RUN)

    @contextlib.contextmanager
    def scene(self, machine=None, stubs=talking_stubs):
        inst = ki.Installer(machine or Machine(), stubs=stubs)
        try:
            inst.__enter__()
        except BaseException:
            # A start-up that failed leaves the repository service running.
            if getattr(inst, "repo", None) is not None:
                inst.repo.__exit__(None, None, None)
            raise
        try:
            yield inst
            # Still serving (SIGTERM ends the loop with 0): nothing crashed it.
            self.assertEqual(inst.stop(), 0)
        finally:
            inst.__exit__(None, None, None)

    def install(self, inst, no_umount=None):
        """The install request after a fresh record: the body the browser got."""
        ap.calls_clear()
        ap.syslog_clear()
        if no_umount is None:
            r = inst.get("/installer/install")
        else:
            r = inst.post("/installer/install", **{"no-umount": no_umount})
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["content-type"], "text/plain")
        return r.body

    def assertKeepsContract(self):
        self.assertEqual(ap.script_problems(), [])

    def log(self):
        return ap.syslog_messages("Kestrix-installer")

    # --- the argument lists and environments ------------------------------------------

    def test_gx_edition_on_zfs_on_a_machine_without_a_model(self):
        with self.scene(Machine(model="", desc="")) as inst:
            inst.walk_to_install(repo=GX, before_disks=[GX_ON] + ASSIGN)
            agent = ua(inst)
            # The disk commit of the walk.
            self.assertEqual(ki.script_calls("Kestrix-disk-part") + ki.script_calls("Kestrix-mount"), [
                ("Kestrix-disk-part", ["-F", "ZFS", "-S", "GPT", "-s", "1G", "-P", "Kestrix",
                                       "-m", "/mnt", "-Z", "stripe", "-d", "ada0"], {"HTTP_USER_AGENT": agent}),
                ("Kestrix-mount", ["ZFS", "GPT", "/mnt"], {"HTTP_USER_AGENT": agent}),
            ])
            self.assertKeepsContract()
            body = self.install(inst)
            self.assertEqual(body, b"Kestrix-install done\nKestrix-post-install done\n")
            self.assertEqual(ki.script_calls(), [
                ("Kestrix-install", ["-V", "Kestrix GX development", "-E", "-F", "ZFS", "-P", "Kestrix",
                                     "-S", "GPT", "-D", "/mnt", "-v", "v1.2-RELEASE"],
                 {"HTTP_USER_AGENT": agent, "META_PACKAGES": "Kestrix-gx"}),
                ("Kestrix-post-install", ["-D", "/mnt", "-F", "ZFS", "-S", "GPT", "-B", "BIOS",
                                          "-E", "SETTINGS", "-d", "ada0"], {"HTTP_USER_AGENT": agent}),
                ("Kestrix-entropy", ["/mnt"], {"HTTP_USER_AGENT": agent}),
                ("Kestrix-installed", [], {"HTTP_USER_AGENT": agent}),
                ("Kestrix-umount", ["-F", "ZFS", "-D", "/mnt", "-P", "Kestrix"], {"HTTP_USER_AGENT": agent}),
            ])
            self.assertKeepsContract()
            states = inst.states()
            self.assertIn("INSTALL-DONE", states)
            self.assertNotIn("DISK-MOUNTED", states)
            self.assertNotIn("main: /installer/install error: -1", self.log())

    def test_paid_edition_on_ufs_on_an_amd64_appliance(self):
        with self.scene(Machine()) as inst:  # RAVN: BIOS, serial console only
            inst.walk_to_install(repo=PAID, before_disks=[("/installer/disk-fs-type", {"fstype": "UFS"})])
            agent = {"HTTP_USER_AGENT": ua(inst)}
            self.assertEqual(ki.script_calls("Kestrix-disk-part") + ki.script_calls("Kestrix-mount"), [
                ("Kestrix-disk-part", ["-F", "UFS", "-S", "GPT", "-s", "1G", "-P", "Kestrix", "-d", "ada0"], agent),
                ("Kestrix-mount", ["UFS", "GPT", "/mnt", "ada0"], agent),
            ])
            body = self.install(inst)
            self.assertEqual(body, b"Kestrix-install done\nKestrix-post-install done\n"
                                   b"Kestrix-vexa-post-install done\n")
            self.assertEqual(ki.script_calls(), [
                ("Kestrix-install", ["-M", "RAVN", "-d", "Halvorn RAVN appliance", "-V", "Kestrix Vexa 24.1",
                                     "-E", "-F", "UFS", "-S", "GPT", "-s", "serial-only",
                                     "-D", "/mnt", "-v", "v1.2-RELEASE"],
                 dict(agent, META_PACKAGES="Kestrix-vexa")),
                ("Kestrix-post-install", ["-D", "/mnt", "-F", "UFS", "-S", "GPT", "-B", "BIOS", "-E", "SETTINGS",
                                          "-M", "RAVN", "-p", MARKER, "-s", "serial-only", "-d", "ada0"], agent),
                ("Kestrix-vexa-post-install", ["-M", "RAVN", "/mnt"], agent),
                ("Kestrix-entropy", ["/mnt"], agent),
                ("Kestrix-installed", ["-M", "RAVN"], agent),
                ("Kestrix-umount", ["-F", "UFS", "-D", "/mnt", "-P", "Kestrix"], agent),
            ])
            self.assertKeepsContract()

    def test_paid_edition_on_an_arm64_board_stays_mounted_when_asked(self):
        with self.scene(Machine(arch="arm64", model="RAVB", desc="Halvorn RAVB board",
                                  ports=[("mvneta0", "00:0a:0b:0c:0d:20"), ("mvneta1", "00:0a:0b:0c:0d:21")])) as inst:
            inst.walk_to_install(repo=PAID, before_disks=[("/installer/nic-assign", {"wan": "mvneta1"}),
                                                          ("/installer/nic-assign", {"lan": "mvneta0"})])
            agent = {"HTTP_USER_AGENT": ua(inst)}
            self.assertEqual(ki.script_calls("Kestrix-disk-part"), [
                ("Kestrix-disk-part", ["-F", "ZFS", "-S", "MBR", "-s", "0", "-P", "Kestrix",
                                       "-m", "/mnt", "-Z", "stripe", "-d", "ada0"], agent)])
            self.install(inst, no_umount="1")
            self.assertEqual(ki.script_calls(), [
                ("Kestrix-install", ["-M", "RAVB", "-d", "Halvorn RAVB board", "-V", "Kestrix Vexa 24.1",
                                     "-E", "-F", "ZFS", "-P", "Kestrix", "-S", "MBR", "-s", "efi",
                                     "-D", "/mnt", "-v", "v1.2-RELEASE"],
                 dict(agent, META_PACKAGES="Kestrix-vexa",
                      ADDITIONAL_PACKAGES="Kestrix-u-boot-RAVB Kestrix-u-boot-RAVC")),
                ("Kestrix-post-install", ["-D", "/mnt", "-F", "ZFS", "-S", "MBR", "-B", "UEFI", "-E", "SETTINGS",
                                          "-M", "RAVB", "-w", "-p", MARKER, "-s", "efi", "-d", "ada0"], agent),
                ("Kestrix-vexa-post-install", ["-M", "RAVB", "/mnt"], agent),
                ("Kestrix-entropy", ["/mnt"], agent),
                ("Kestrix-installed", ["-M", "RAVB"], agent),
            ])
            self.assertKeepsContract()
            self.assertLessEqual({"INSTALL-DONE", "DISK-MOUNTED"}, set(inst.states()))

    def test_a_wan_without_a_lan(self):
        with self.scene(Machine(model="", desc="")) as inst:
            inst.walk_to_install(repo=PAID, before_disks=ASSIGN[:1])
            self.install(inst)
            self.assertEqual(ki.script_calls("Kestrix-post-install")[0][1], [
                "-D", "/mnt", "-F", "ZFS", "-S", "GPT", "-B", "BIOS", "-E", "SETTINGS", "-W", "-p", MARKER,
                "-d", "ada0"])
            self.assertKeepsContract()

    def test_raid10_on_four_disks_in_low_capacity_mode(self):
        disks = ("ada0", "ada1", "ada2", "ada3")
        with self.scene(Machine(more_disks=disks[1:])) as inst:
            inst.walk_to_install(disks=disks, repo=PAID, before_disks=[
                ("/installer/low-capacity", {"enable": "yes"}),
                ("/installer/disk-fs-type", {"fstype": "ZFS"}),
                ("/installer/disk-zfs-voltype", {"voltype": "RAID10"})])
            pairs = [a for d in disks for a in ("-d", d)]
            self.assertEqual([c[:2] for c in ki.script_calls("Kestrix-disk-part") + ki.script_calls("Kestrix-mount")], [
                ("Kestrix-disk-part", ["-F", "ZFS", "-S", "MBR", "-s", "0", "-P", "Kestrix", "-L",
                                       "-m", "/mnt", "-Z", "raid10"] + pairs),
                ("Kestrix-mount", ["ZFS", "MBR", "/mnt"]),
            ])
            self.install(inst)
            calls = {c[0]: c[1] for c in ki.script_calls()}
            self.assertEqual(calls["Kestrix-install"], [
                "-M", "RAVN", "-d", "Halvorn RAVN appliance", "-V", "Kestrix Vexa 24.1", "-E", "-F", "ZFS",
                "-P", "Kestrix", "-S", "MBR", "-L", "-s", "serial-only", "-D", "/mnt", "-v", "v1.2-RELEASE"])
            self.assertEqual(calls["Kestrix-post-install"], [
                "-D", "/mnt", "-F", "ZFS", "-S", "MBR", "-B", "BIOS", "-E", "SETTINGS", "-M", "RAVN", "-w",
                "-p", MARKER, "-s", "serial-only"] + pairs)
            self.assertKeepsContract()

    def test_a_selected_configuration(self):
        enc = ["install-media/saved/config.xml", "install-media/saved/config.xml.enc"]
        # A folder named in Latin-1, as os.fsdecode gives it: the reply shows it
        # repaired, the scripts get it as it is.
        latin1 = "caf\udce9x"
        cases = [
            # tree, password given, the folder the reply shows, install's config arguments,
            # post-install's -R, restore's arguments
            ("media, decrypted", enc, True, "saved", ["-t", "MEDIA", "-e", "-R", "saved"], ["-R"],
             [["-m", "/mnt", "-t", "MEDIA", "-e", "-D", "saved"]]),
            ("media, not yet decrypted", enc, False, "saved", ["-t", "MEDIA", "-e", "-R", "saved"], [], []),
            ("from a disk", ["recovered/ada0/config.xml"], None, "", ["-t", "RECOVERED", "-r", "ada0"], ["-R"],
             [["-m", "/mnt", "-t", "RECOVERED", "-d", "ada0"]]),
            ("media, a folder name that is not UTF-8", ["install-media/%s/config.xml" % latin1], None,
             "caf\ufffdx", ["-t", "MEDIA", "-R", latin1], ["-R"], [["-m", "/mnt", "-t", "MEDIA", "-D", latin1]]),
        ]
        for what, tree, decrypt, shown, install_args, post_r, recover in cases:
            with self.subTest(what):
                with self.scene(Machine(configs=tree)) as inst:
                    inst.must(inst.post("/installer/copyright", accept="1"))
                    inst.must(inst.post("/installer/config-select", id="0"))
                    if decrypt:
                        inst.must(inst.post("/installer/config-password-set", id="0", **{"pass": "secret"}))
                    inst.walk_to_install(repo=PAID)
                    self.assertEqual("CONFIG-SELECTED" in inst.states(), decrypt is not False)
                    self.assertEqual(inst.info()["restored_config"][0]["dir"], shown)
                    # Logged once, where the scan read it, not on every poll of the reply.
                    self.assertEqual([m for m in self.log() if "invalid UTF-8" in m],
                                     ["cfg_init: caf\ufffdx: invalid UTF-8 replaced with U+FFFD"]
                                     if "\ufffd" in shown else [])
                    body = self.install(inst)
                    calls = ki.script_calls()
                    by = {c[0]: c[1] for c in calls}
                    # Selecting a configuration turns the export of the network settings off.
                    self.assertEqual(by["Kestrix-install"], [
                        "-M", "RAVN", "-d", "Halvorn RAVN appliance", "-V", "Kestrix Vexa 24.1", "-F", "ZFS",
                        "-P", "Kestrix", "-S", "GPT"] + install_args + ["-s", "serial-only", "-D", "/mnt",
                                                                        "-v", "v1.2-RELEASE"])
                    self.assertEqual(by["Kestrix-post-install"], [
                        "-D", "/mnt", "-F", "ZFS", "-S", "GPT", "-B", "BIOS"] + post_r +
                        ["-M", "RAVN", "-p", MARKER, "-s", "serial-only", "-d", "ada0"])
                    self.assertEqual([c[1] for c in calls if c[0] == "Kestrix-config-recover"], recover)
                    self.assertEqual(by["Kestrix-vexa-post-install"], ["-M", "RAVN", "-r", "/mnt"])
                    self.assertEqual([c[0] for c in calls], [
                        "Kestrix-install", "Kestrix-post-install"] + ["Kestrix-config-recover"] * len(recover) + [
                        "Kestrix-vexa-post-install", "Kestrix-entropy", "Kestrix-installed", "Kestrix-umount"])
                    self.assertIn(b"Kestrix-vexa-post-install done\n", body)
                    self.assertKeepsContract()

    # --- the stream -------------------------------------------------------------------

    def test_output_reaches_the_browser_while_the_script_runs(self):
        with self.scene() as inst:
            inst.walk_to_install(repo=PAID)
            ap.stub("Kestrix-install", run=FIRST_THEN_WAIT + "printf 'second part\\n'\n")
            p = inst.web.stream("GET", "/installer/install")
            self.addCleanup(p.stdout.close)
            first = read_until(p.stdout, b"first part\n")
            self.assertEqual(first, b"first part\n")
            open(RUN + "/go", "w").close()
            rest = p.stdout.read()
            self.assertEqual(p.wait(), 0)
            self.assertEqual(first + rest, b"first part\nsecond part\n"
                                           b"Kestrix-post-install done\nKestrix-vexa-post-install done\n")

    def test_output_is_data_never_a_format(self):
        with self.scene() as inst:
            inst.walk_to_install(repo=PAID)
            ap.stub("Kestrix-install", stdout=b"%n%s%x\n")
            ap.stub("Kestrix-post-install", stderr=b"100% %s%%d\n")
            body = self.install(inst)
            self.assertEqual(body, b"%n%s%x\n100% %s%%d\nKestrix-vexa-post-install done\n")
            self.assertIn("INSTALL-DONE", inst.states())

    def test_the_first_failure_stops_every_later_script(self):
        order = ["Kestrix-install", "Kestrix-post-install", "Kestrix-config-recover",
                 "Kestrix-vexa-post-install", "Kestrix-entropy", "Kestrix-installed"]
        for failing in order:
            with self.subTest(failing):
                with self.scene(Machine(configs=["recovered/ada0/config.xml"])) as inst:
                    inst.must(inst.post("/installer/copyright", accept="1"))
                    inst.must(inst.post("/installer/config-select", id="0"))
                    inst.walk_to_install(repo=PAID)
                    ap.stub(failing, exit=1, stdout=("%s failed\n" % failing).encode())
                    body = self.install(inst)
                    ran = order[:order.index(failing) + 1]
                    self.assertEqual([c[0] for c in ki.script_calls()], ran)
                    said = [s for s in ran if s in STREAMED]
                    self.assertEqual(body, b"".join(
                        ("%s %s\n" % (s, "failed" if s == failing else "done")).encode() for s in said))
                    self.assertIn("main: /installer/install error: -1", self.log())
                    states = inst.states()
                    self.assertNotIn("INSTALL-DONE", states)
                    self.assertIn("DISK-MOUNTED", states)
                    # The package variables went with the installation script.
                    inst.must(inst.get("/installer/disk-umount"))
                    self.assertEqual([c[2] for c in ki.script_calls("Kestrix-umount")],
                                     [{"HTTP_USER_AGENT": ua(inst)}])
                    self.assertKeepsContract()

    def test_a_lost_browser_does_not_cut_the_installation_short(self):
        with self.scene() as inst:
            inst.walk_to_install(repo=PAID)
            ap.stub("Kestrix-install", run=FIRST_THEN_WAIT + MANY_LINES + "touch %s/install-ended\n" % RUN)
            ap.stub("Kestrix-post-install", run=MANY_LINES)
            ap.calls_clear()
            ap.syslog_clear()
            p = inst.web.stream("GET", "/installer/install")
            self.addCleanup(p.stdout.close)
            self.assertEqual(read_until(p.stdout, b"first part\n"), b"first part\n")
            p.kill()
            p.wait()
            open(RUN + "/go", "w").close()
            # The installer serves one request at a time: this waits for the install's end.
            states = inst.states()
            self.assertTrue(os.path.exists(RUN + "/install-ended"))
            self.assertEqual([c[0] for c in ki.script_calls()], [
                "Kestrix-install", "Kestrix-post-install", "Kestrix-vexa-post-install", "Kestrix-entropy",
                "Kestrix-installed", "Kestrix-umount"])
            self.assertIn("INSTALL-DONE", states)
            self.assertNotIn("DISK-MOUNTED", states)
            lost = [m for m in self.log() if m.startswith("fcgi_exec_cb:")]
            self.assertEqual(lost, ["fcgi_exec_cb: cannot write to the web server, the rest of the output is discarded"])
            self.assertNotIn("main: /installer/install error: -1", self.log())

    # --- the network-settings file ------------------------------------------------------

    def test_post_installation_gets_the_network_settings_in_a_private_file(self):
        keep = """while [ $# -gt 0 ]; do
  if [ "$1" = -E ]; then cp "$2" {run}/settings; stat -c %a "$2" > {run}/mode; echo "$2" > {run}/path; fi
  shift
done
exit {status}
"""
        for status in (0, 1):
            with self.subTest(status=status):
                with self.scene() as inst:
                    inst.walk_to_install(repo=PAID)
                    ap.stub("Kestrix-post-install", run=keep.format(run=RUN, status=status))
                    self.install(inst)
                    with open(RUN + "/settings") as f:
                        settings = f.read()
                    with open(RUN + "/path") as f:
                        path = f.read().strip()
                    with open(RUN + "/mode") as f:
                        self.assertEqual(f.read().strip(), "600")
                    self.assertRegex(path, ki.SETTINGS_FILE)
                    self.assertFalse(os.path.exists(path))
                    info = inst.info()
                    self.assertEqual(settings, info["network_settings"])
                    self.assertEqual(list(json.loads(settings)), ["lan", "wan"])
                    self.assertEqual(json.loads(settings)["wan"]["if"], "igb0")  # RAVN's default
                    self.assertEqual("INSTALL-DONE" in inst.states(), status == 0)

    # --- nothing runs without its edition ----------------------------------------------

    def test_nothing_installs_without_the_selected_repository_in_the_catalogue(self):
        cases = [
            # how the selected GX repository went away
            ("the GX switch turned off", lambda inst: (
                inst.must(inst.post("/installer/gx-repositories", enable="no")),
                inst.must(inst.get("/installer/fetch-repos")))),
            ("a fetch that failed", lambda inst: (
                inst.repo.reply("error"),
                self.assertEqual(inst.get("/installer/fetch-repos").body, ki.FAIL))),
        ]
        for what, gone in cases:
            with self.subTest(what):
                with self.scene() as inst:
                    inst.walk_to_install(repo=GX, before_disks=[GX_ON])
                    gone(inst)
                    # A new catalogue drops the selection: the install needs a new set-up.
                    self.assertEqual(inst.info()["selected_repo"], "none")
                    self.assertNotIn("REPO-SETUP-DONE", inst.states())
                    body = self.install(inst)
                    self.assertEqual(body, ki.fail("Invalid state"))
                    self.assertEqual(ki.script_calls(), [])
                    self.assertNotIn("INSTALL-DONE", inst.states())

    # --- the disk commit checks again -------------------------------------------------

    def test_the_disk_commit_refuses_what_no_longer_passes(self):
        def low_capacity(inst):
            # Low-capacity mode keeps the pre-check's bit but means UFS on one disk.
            inst.must(inst.post("/installer/low-capacity", enable="yes"))

        def disk_gone(inst):
            ap.geom_fixture("medium-da10.xml")  # da1 alone
            inst.get("/installer/disk-scan")

        cases = [
            # change after the pre-check, disks, what the log says
            ("low-capacity mode", low_capacity, ("ada0", "nvd0"),
             "Kestrix_install_disk_commit: the install disks do not pass the pre-check: -2"),
            ("a disk gone", disk_gone, ("ada0",),
             "Kestrix_install_disk_commit: disk no longer in the inventory: ada0"),
        ]
        for what, change, disks, said in cases:
            with self.subTest(what):
                with self.scene() as inst:
                    inst.must(inst.post("/installer/copyright", accept="1"))
                    if len(disks) > 1:
                        inst.must(inst.post("/installer/disk-zfs-voltype", voltype="mirror"))
                    inst.must(inst.post("/installer/disk-add", disk=",".join(disks)))
                    inst.must(inst.get("/installer/disk-commit-pre-check"))
                    change(inst)
                    ap.calls_clear()
                    ap.syslog_clear()
                    self.assertIn("COMMIT-PRE-CHECK", inst.states())
                    r = inst.post("/installer/disk-commit", accept="1")
                    self.assertEqual(r.body, fail("Cannot commit the disk changes"))
                    self.assertEqual(ki.script_calls(), [])
                    self.assertIn(said, self.log())
                    states = inst.states()
                    self.assertNotIn("DISK-COMMITTED", states)
                    self.assertNotIn("DISK-MOUNTED", states)


def read_until(pipe, text, timeout=30.0):
    """Reads the pipe until `text` has come (or it ends): what came."""
    got = b""
    deadline = time.monotonic() + timeout
    while text not in got:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([pipe], [], [], left)[0]:
            break
        chunk = os.read(pipe.fileno(), 65536)
        if not chunk:
            break
        got += chunk
    return got


if __name__ == "__main__":
    unittest.main()
