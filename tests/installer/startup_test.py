"""The real installer's start-up on the emulated appliance: the scripts it
runs, the inventories it takes, READY before the first request, and the
ways it refuses to start."""
import os
import signal
import subprocess
import time
import unittest

import kx_appliance as ap
import kx_installer as ki

BACKEND = "/usr/local/libexec/installer/backend/"
FAIL_DIR = ap.DESCRIPTION + "/fail"
ALL = ["INIT", "READY", "DISK-SCAN", "LAN-ASSIGNED", "WAN-ASSIGNED"]
ONE_DISK = [ki.Disk("ada0", 256060514304, 4096, 0, [("descr", "Samsung SSD 860 EVO 250GB")])]


def own_lines(messages):
    """The installer's messages less the runner's own lines (exec: ...)."""
    return [m for m in messages if not m.startswith("exec: ")]


def fail_marker(path, error="EIO"):
    """A shell line for a stub's run script: from now on the machine
    description makes `path` (under fail/) fail."""
    full = os.path.join(FAIL_DIR, path)
    return "mkdir -p %s && printf %s > %s\n" % (os.path.dirname(full), error, full)


def listing(d):
    """The names in a directory; none when there is no such directory."""
    return set(os.listdir(d)) if os.path.isdir(d) else set()


def run_direct(machine, stubs=ki.default_stubs):
    """The installer started as a plain CGI program on a prepared machine:
    (exit status, its messages, the scripts it ran).  Without a request in
    its environment it answers one invalid request and ends with 0."""
    machine.apply()
    stubs()
    ap.calls_clear()
    ap.syslog_clear()
    env = {"PATH": os.environ["PATH"]}
    for keep in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if keep in os.environ:
            env[keep] = os.environ[keep]
    r = subprocess.run([ki.PROGRAM], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return r.returncode, ap.syslog_messages(), ki.call_lines()


class StartUp(unittest.TestCase):
    def tearDown(self):
        subprocess.run(["rm", "-rf", FAIL_DIR], check=True)
        self.assertEqual(ap.script_problems(), [])

    def test_start_up_in_order_then_ready_for_a_request_made_meanwhile(self):
        # The ready script asks for the information while the start-up still
        # runs: the request waits, and its reply already shows READY.
        def stubs():
            ki.default_stubs()
            ap.stub("Kestrix-ready", run="curl -s -o /run/early-info http://127.0.0.1/installer/info "
                                         "</dev/null >/dev/null 2>&1 &\n")
        machine = ki.DiskMachine(disks=ONE_DISK)
        with ki.Installer(machine, stubs=stubs) as inst:
            deadline = time.monotonic() + 30
            while ap.syslog_messages()[-1:] != ["uri: [GET] /installer/info"]:
                self.assertLess(time.monotonic(), deadline, "the early request was never served")
                time.sleep(0.05)
            log = own_lines(ap.syslog_messages())
            calls = ki.call_lines()
            info = inst.info()
            pid = inst.web.responder.pid
            entries = ap.syslog()
        self.assertEqual(inst.web.status, 0)
        with open("/run/early-info") as f:
            early = f.read()
        self.assertIn('"READY"', early)
        self.assertEqual(info["state"], ALL)
        self.assertEqual([d["name"] for d in info["disks"]], ["ada0"])
        self.assertEqual([n["name"] for n in info["nics"]], ["igb0", "igb1"])
        self.assertEqual(calls, [
            "Kestrix-init -M RAVN",
            "Kestrix-mmc-read -d ada0",
            "Kestrix-if-up -i igb0",
            "Kestrix-if-up -i igb1",
            "Kestrix-pf -d",
            "Kestrix-lan-setup -i igb1 -T STATIC -I 192.168.1.1 -M 255.255.255.0 -B 24 -U "
            "-N 192.168.1.0 -D -S 192.168.1.100 -E 192.168.1.199",
            "Kestrix-wan-setup -i igb0 -T DHCP",
            "Kestrix-pf -w igb0 -l igb1 -N -e",
            "Kestrix-copy-configxml -d ada0",
            "Kestrix-ready -M RAVN",
        ])
        self.assertEqual(log, [
            "Starting",
            "Version: v1.2-RELEASE",
            "init: error: 0",
            "if_set_up: error: 0",
            "if_set_up: error: 0",
            "nic_addr_set: addr: 192.168.1.1/24",
            "nic_pf_disable: error: 0",
            "lan: igb1.0 wan: (null).0",
            "nic_setup_exec: error: 0",
            "nic_pf_enable: No WAN interface.",
            "wan: igb0.0 lan: igb1.0",
            "nic_setup_exec: error: 0",
            "nic_pf_enable: error: 0",
            "cfg_copy_configxml: error: 0",
            "No recovered configuration files found.",
            "ready: error: 0",
            "uri: [GET] /installer/info",
        ])
        # The feature probe of the identity comes first, before the init script.
        self.assertEqual(ap.syslog_messages()[2], "exec: argv[0]: /usr/local/sbin/Kestrix-drosk-static")
        for e in entries:
            self.assertEqual((e.facility, e.severity, e.ident, e.pid),
                             ("daemon", 6, "Kestrix-installer", pid), e.msg)

    def test_the_start_up_scripts_get_the_model_only_when_there_is_one(self):
        for model, args in (("RAVA", " -M RAVA"), ("", "")):
            with self.subTest(model=model):
                machine = ki.DiskMachine(model="RAVA", disks=ONE_DISK)
                # A machine without a model has the node, empty.
                machine.apply = _then(machine.apply, lambda: ap.sysctl("dev.halvorn.model", model))
                status, log, calls = run_direct(machine)
                self.assertEqual(status, 0)
                self.assertEqual([c for c in calls if c.startswith(("Kestrix-init", "Kestrix-ready"))],
                                 ["Kestrix-init" + args, "Kestrix-ready" + args])
                self.assertIn("init: error: 0", log)
                self.assertIn("ready: error: 0", log)
                # No model, no default assignment: no side is set up.
                self.assertEqual([c for c in calls if "-setup" in c], [])
                self.assertEqual(log[-1], "Invalid request: (null) - (null)")

    def test_a_failing_init_or_ready_script_is_only_logged(self):
        ready = BACKEND + "Kestrix-ready"
        stub = os.readlink(ready)
        os.unlink(ready)
        try:
            def stubs():
                ki.default_stubs()
                ap.stub("Kestrix-init", exit=3, stderr="init: no console\n")
            status, log, calls = run_direct(ki.DiskMachine(disks=ONE_DISK), stubs)
        finally:
            os.symlink(stub, ready)
        self.assertEqual(status, 0)
        self.assertIn("exec output [2]: init: no console\n", log)
        lines = own_lines(log)
        self.assertIn("init: error: 3", lines)
        # A script that cannot be started: the runner's child ends with 1.
        self.assertEqual(lines[-2:], ["ready: error: 1", "Invalid request: (null) - (null)"])
        self.assertIn("Kestrix-copy-configxml -d ada0", calls)

    def test_only_small_disks_switch_to_low_capacity_and_scan_again(self):
        small = [ki.Disk("ada0", 3 * 2**30, config=[("descr", "small")])]
        with ki.Installer(ki.DiskMachine(disks=small)) as inst:
            info = inst.info()
            log = ap.syslog_messages()
        self.assertIn("disk_init: Only small disks were found.  Turning on the low capacity settings.", log)
        self.assertEqual(info["state"], ALL)
        self.assertEqual([d["name"] for d in info["disks"]], ["ada0"])
        settings = info["install_settings"]
        self.assertEqual((settings["low_capacity"], settings["file_system_type"], settings["swap_size"]),
                         (True, "UFS", "disabled"))
        # The first scan left the disk out unprobed; the second, with the lower floor, kept it.
        self.assertEqual(ki.call_lines().count("Kestrix-mmc-read -d ada0"), 1)

    def test_a_machine_without_a_qualifying_interface_still_starts(self):
        # Its one port answers no media query: it gives the device identifier
        # but is left out of the inventory.
        machine = ki.DiskMachine(ports=[("igb0", "00:0a:0b:0c:0d:10")], disks=ONE_DISK)
        machine.apply = _then(machine.apply, lambda: ap.iface("igb0", "media", "error"))
        with ki.Installer(machine) as inst:
            info = inst.info()
        self.assertEqual((info["nics"], info["nic_count"]), ([], 0))
        self.assertEqual(info["state"], ["INIT", "READY", "DISK-SCAN"])
        self.assertEqual((info["lan"]["if"], info["wan"]["if"]), ("", ""))

    def test_closed_standard_descriptors_are_held_on_dev_null(self):
        # Started with its standard output and error closed, the installer
        # would hand those numbers to the next files and sockets it opens: the
        # browser's connection would become descriptor 2, where the programs
        # it runs write their complaints.  A refused repository answer makes
        # the client complain.
        machine = ki.DiskMachine(disks=ONE_DISK)
        with ki.ShellInstaller(machine, shell='exec "$0" 1>&- 2>&-', repo_mode="tampered") as inst:
            ki.wait_ready()
            pid = inst.web.responder.pid
            held = [os.readlink("/proc/%d/fd/%d" % (pid, fd)) for fd in (1, 2)]
            inst.must(inst.post("/installer/copyright", accept="1"))
            inst.must(inst.post("/installer/disk-add", disk="ada0"))
            inst.must(inst.get("/installer/disk-commit-pre-check"))
            inst.must(inst.post("/installer/disk-commit", accept="1"))
            inst.must(inst.get("/installer/connectivity-check"))
            r = inst.get("/installer/fetch-repos")
            after = inst.get("/installer/copyright")
        self.assertEqual(held, ["/dev/null", "/dev/null"])
        self.assertEqual(r.body, ki.FAIL)
        self.assertTrue(after.body.startswith(b'{\n    "text": '), after.body[:40])
        self.assertEqual(inst.web.status, 0)

    def test_secret_files_a_killed_run_left_are_removed_first(self):
        # What a run killed during an install (the network settings with the
        # PPPoE password) or a decryption (the password file) leaves behind,
        # beside names that only look alike and what is not a file of ours.
        os.makedirs("/run/elsewhere", exist_ok=True)
        target = "/run/elsewhere/config-pass.Lnk0001"
        leftovers = ["/tmp/installer-config.Ab3xYz9", "/tmp/config-pass.0000000", "/tmp/config-pass.XXXXXXX"]
        alike = ["/tmp/config-pass.abcdef", "/tmp/config-pass.abcdefgh", "/tmp/installer-config.ab-cdef",
                 "/tmp/installer-config.abcdefg.bak", "/tmp/Config-pass.abcdefg", "/tmp/installer-config.XXXXXX"]
        for path in leftovers + alike + [target]:
            with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write("s3cret")
        os.mkdir("/tmp/config-pass.Dir0001")
        os.symlink(target, "/tmp/config-pass.Lnk0001")
        others = alike + [target, "/tmp/config-pass.Dir0001", "/tmp/config-pass.Lnk0001"]
        self.addCleanup(subprocess.run, ["rm", "-rf"] + others, check=True)

        status, log, _ = run_direct(ki.DiskMachine(disks=ONE_DISK))
        self.assertEqual(status, 0)
        self.assertEqual([p for p in leftovers if os.path.lexists(p)], [])
        self.assertEqual([p for p in others if not os.path.lexists(p)], [])
        with open(target) as f:
            self.assertEqual(f.read(), "s3cret")
        # Logged right after the version, before the identity's first step.
        self.assertEqual(log[:2], ["Starting", "Version: v1.2-RELEASE"])
        self.assertEqual(sorted(log[2:5]), sorted("file_tmp_clean: removed " + p for p in leftovers))
        self.assertTrue(log[5].startswith("exec: argv[0]: "), log[5])

    def test_a_crash_leaves_no_core_file(self):
        # Started with core files allowed, the installer is crashed once it
        # holds a PPPoE password: no core file may keep it, where the
        # kernel's pattern (global, left as it is) would put one.  The
        # limits it runs with tell the same where the pattern is a pipe.
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
        where = "/run/kx-crash"
        for sig in (signal.SIGSEGV, signal.SIGABRT):
            with self.subTest(signal=sig.name):
                subprocess.run(["rm", "-rf", where], check=True)
                os.makedirs(where)
                # A pipe gets the core in its own way: only the limits show it.
                dirs = [] if pattern.startswith("|") else [os.path.join(where, os.path.dirname(pattern))]
                before = {d: listing(d) for d in dirs}
                inst = ki.ShellInstaller(ki.DiskMachine(disks=ONE_DISK),
                                         shell='cd %s && ulimit -c unlimited && exec "$0"' % where)
                with inst:
                    inst.must(inst.post("/installer/copyright", accept="1"))
                    inst.must(inst.post("/installer/nic-mode", mode="pppoe", **{"if": "wan"}))
                    inst.must(inst.post("/installer/pppoe-password", password="s3cret", **{"if": "wan"}))
                    pid = inst.web.responder.pid
                    with open("/proc/%d/limits" % pid) as f:
                        limits = [line.split()[4:6] for line in f if line.startswith("Max core file size")]
                    cwd = os.readlink("/proc/%d/cwd" % pid)
                    os.kill(pid, sig)
                    inst.web.responder.wait(timeout=20)
                self.assertLess(inst.web.status, 0)
                self.assertEqual((cwd, limits), (where, [["0", "0"]]))
                kept = []
                for d in dirs:
                    for name in listing(d) - before[d]:
                        with open(os.path.join(d, name), "rb") as f:
                            kept += [name] if b"s3cret" in f.read() else []
                self.assertEqual(kept, [])

    def test_start_up_failures(self):
        def with_init(line):
            def stubs():
                ki.default_stubs()
                ap.stub("Kestrix-init", run=line)
            return stubs

        # Only small disks, one more than the inventory holds: the first scan
        # keeps none, the repeated one (with the lower floor) overflows.
        small = [ki.Disk("ada%d" % i, 3 * 2**30) for i in range(129)]
        cases = [
            # what, machine, stubs, its own lines (after "Starting" and the version), scripts run
            ("an unknown machine type", ki.DiskMachine(arch="sparc64", disks=ONE_DISK), ki.default_stubs,
             ["invalid arch type: sparc64", "failed to load the system settings"], []),
            ("no model node", ki.DiskMachine(model="", disks=ONE_DISK), ki.default_stubs,
             ["cannot read the system model", "failed to load the system settings"], []),
            ("the GEOM tree breaks after the identity", ki.DiskMachine(disks=ONE_DISK),
             with_init(fail_marker("sysctl/kern.geom.confxml")),
             ["init: error: 0", "geom_disk_scan: cannot get the geom tree",
              "failed to search for system disks"], ["Kestrix-init -M RAVN"]),
            ("the repeated scan fails", ki.DiskMachine(disks=small), ki.default_stubs,
             ["init: error: 0",
              "disk_init: Only small disks were found.  Turning on the low capacity settings.",
              "failed to search for system disks"],
             ["Kestrix-init -M RAVN"] + ["Kestrix-mmc-read -d ada%d" % i for i in range(128)]),
            ("the interface list cannot be read", ki.DiskMachine(disks=ONE_DISK),
             with_init(fail_marker("getifaddrs")),
             ["init: error: 0", "failed to identify the system NICs"],
             ["Kestrix-init -M RAVN", "Kestrix-mmc-read -d ada0"]),
        ]
        for what, machine, stubs, lines, calls in cases:
            with self.subTest(what):
                status, log, ran = run_direct(machine, stubs)
                subprocess.run(["rm", "-rf", FAIL_DIR], check=True)
                self.assertEqual(status, 1)
                self.assertEqual(own_lines(log), ["Starting", "Version: v1.2-RELEASE"] + lines)
                self.assertEqual(ran, calls)


def _then(first, second):
    def both():
        first()
        second()
    return both


if __name__ == "__main__":
    unittest.main(verbosity=2)
