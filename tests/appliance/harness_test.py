"""The appliance as Python system tests see it."""
import os
import subprocess
import syslog
import unittest

import kx_appliance as ap


class Harness(unittest.TestCase):
    def test_interfaces_live_in_the_appliance_only(self):
        ap.veth("em0", "igb0", mac="00:0a:0b:0c:0d:01")
        ap.tap("tap0")
        try:
            names = os.listdir("/sys/class/net")
            self.assertEqual(sorted(names), ["em0", "igb0", "lo", "tap0"])
            with open("/sys/class/net/em0/address") as f:
                self.assertEqual(f.read().strip(), "00:0a:0b:0c:0d:01")
        finally:
            ap.link_delete("em0")
            ap.link_delete("tap0")

    def test_stub_calls_and_log(self):
        ap.calls_clear()
        ap.syslog_clear()
        ap.stub("pkg-static", exit=1, stderr=b"pkg-static: No package(s) matching x\n")
        r = subprocess.run(["/usr/local/sbin/pkg-static", "info", "x"], capture_output=True)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"pkg-static: No package(s) matching x\n")
        self.assertEqual([c.argv for c in ap.calls("pkg-static")],
                         [["/usr/local/sbin/pkg-static", "info", "x"]])
        syslog.openlog("drosk-test", 0, syslog.LOG_USER)
        syslog.syslog(syslog.LOG_INFO, "si_get_packages: pkg info stderr output: x")
        self.assertEqual(ap.syslog_messages(), ["si_get_packages: pkg info stderr output: x"])
        self.assertEqual(ap.syslog()[0].facility, "user")

    def test_recorded_script_calls_against_their_contract(self):
        ap.calls_clear()
        env = {"HTTP_USER_AGENT": "Halvorn Installer/v1.2-RELEASE:arm64"}
        wipe = "/usr/local/libexec/installer/backend/Kestrix-disk-wipe"
        subprocess.run([wipe, "-d", "ada0"], env=env, check=True)
        subprocess.run(["/sbin/shutdown", "-r", "now"], check=True)
        self.assertEqual(ap.script_problems(), [])
        subprocess.run([wipe, "-d"], env=dict(env, META_PACKAGES="Kestrix-gx"), check=True)
        self.assertEqual(ap.script_problems(), ["Kestrix-disk-wipe: -d needs a value",
                                                "Kestrix-disk-wipe: META_PACKAGES must not be set"])

    def test_root_is_the_install_medium_and_private(self):
        out = subprocess.run(["findmnt", "-n", "-o", "SOURCE", "/"], capture_output=True, text=True)
        self.assertEqual(out.stdout.strip(), "/dev/ufs/Kestrix_Install")
        with open("/etc/appliance-scratch", "w") as f:
            f.write("only here")
        self.assertEqual(os.getpid() < 100, True)

    def test_geom_fixture_becomes_the_disk_tree(self):
        node = ap.DESCRIPTION + "/sysctl/kern.geom.confxml"
        try:
            ap.geom_fixture("no-label-class.xml")
            with open(node, "rb") as f, \
                    open(os.path.join(ap.GEOM_FIXTURES, "no-label-class.xml"), "rb") as g:
                self.assertEqual(f.read(), g.read())
            with self.assertRaises(FileNotFoundError):
                ap.geom_fixture("no-such-tree.xml")
        finally:
            ap.geom_fixture("appliance.xml")


if __name__ == "__main__":
    unittest.main(verbosity=2)
