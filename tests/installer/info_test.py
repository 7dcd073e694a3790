"""The information reply through nginx, byte for byte, on two known
appliances: an amd64 RAVN with two Ethernet ports and one disk, and an arm64
RAVB whose LAN and WAN are VLANs 4091 and 4090 of its one port, with an eMMC;
and UTF-8 whatever texts the machine hands it."""
import json
import unittest

import kx_appliance as ap
import kx_installer as ki
import repo_service

RAVN = ki.DiskMachine(model="RAVN", desc="Halvorn RAVN appliance", disks=[
    ki.Disk("ada0", 256060514304, 4096, 0, [("fwheads", "16"), ("fwsectors", "63"), ("rotationrate", "0"),
                                            ("ident", "S3Z9NB0K123456"), ("descr", "Samsung SSD 860 EVO 250GB")])])

RAVB = ki.DiskMachine(arch="arm64", model="RAVB", desc="Halvorn RAVB appliance",
                      ports=[("mvneta0", "00:0a:0b:0c:0d:20")], disks=[
    ki.Disk("mmcsd0", 7818182656, 524288, 0, [("fwheads", "0"), ("fwsectors", "0"), ("rotationrate", "0"),
                                              ("ident", "9A3B2C1D"),
                                              ("descr", "MMCHC DG4008 0.1 SN 9A3B2C1D MFG 03/2021 by 69 0x0000")])])

# An eMMC whose enhanced area may grow to 466 groups of 4 MiB, none in use.
EMMC = ("Partition setting completed: 0\nEnhanced start: 0\nEnhanced size: 0\nEnhanced max: 1d2\n"
        "Erase size: 1\nWP size: 8\n")

RAVN_STARTED = r'''{
    "version": "v1.2-RELEASE",
    "model_descr": "Halvorn RAVN appliance",
    "model": "RAVN",
    "hwk": "6f72d7922d0b2a711938",
    "hwk_version": "0.21",
    "drosk_features": [
        "IS-RELEASE",
        "NEW-FSTYLE"
    ],
    "state": [
        "INIT",
        "READY",
        "DISK-SCAN",
        "LAN-ASSIGNED",
        "WAN-ASSIGNED"
    ],
    "restored_config": [

    ],
    "cfg_count": 0,
    "cfg_selected": -1,
    "disks": [
        {
            "name": "ada0",
            "mediasize": 256060514304,
            "hmediasize": "238G",
            "stripesize": 4096,
            "stripeoffset": 0,
            "fwheads": "16",
            "fwsectors": "63",
            "rotationrate": "0",
            "ident": "S3Z9NB0K123456",
            "descr": "Samsung SSD 860 EVO 250GB",
            "emmc": false
        }
    ],
    "disk_count": 1,
    "nics": [
        {
            "admin": "up",
            "status": "no carrier",
            "name": "igb0",
            "ether": "00:0a:0b:0c:0d:10",
            "hwaddr": "00:0a:0b:0c:0d:10"
        },
        {
            "admin": "up",
            "status": "no carrier",
            "name": "igb1",
            "ether": "00:0a:0b:0c:0d:11",
            "hwaddr": "00:0a:0b:0c:0d:11"
        }
    ],
    "nic_count": 2,
    "lan": {
        "if": "igb1",
        "vlan": 0,
        "vlan_pcp": 0,
        "mode": "STATIC",
        "ip": "192.168.1.1/24",
        "dhcpd_range_start": "192.168.1.100",
        "dhcpd_range_end": "192.168.1.199",
        "dhcpd_enabled": true,
        "unbound_enabled": true
    },
    "wan": {
        "if": "igb0",
        "vlan": 0,
        "vlan_pcp": 0,
        "mode": "DHCP",
        "ip": "",
        "default_gateway": "",
        "DNS_server": "",
        "unbound_local": false,
        "NAT_enabled": true,
        "PPPoE_User": "",
        "PPPoE_Password": "",
        "PPPoE_Service_Name": "",
        "PPPoE_NULL_Service": true
    },
    "network_settings": "{\"lan\":{\"if\":\"igb1\",\"vlan\":0,\"vlan_pcp\":0,\"mode\":\"STATIC\",\"ip\":\"192.168.1.1/24\",\"dhcpd_range_start\":\"192.168.1.100\",\"dhcpd_range_end\":\"192.168.1.199\",\"dhcpd_enabled\":true,\"unbound_enabled\":true},\"wan\":{\"if\":\"igb0\",\"vlan\":0,\"vlan_pcp\":0,\"mode\":\"DHCP\",\"ip\":\"\",\"default_gateway\":\"\",\"DNS_server\":\"\",\"unbound_local\":false,\"NAT_enabled\":true,\"PPPoE_User\":\"\",\"PPPoE_Password\":\"\",\"PPPoE_Service_Name\":\"\",\"PPPoE_NULL_Service\":true}}",
    "repos": [

    ],
    "repo_count": 0,
    "selected_repo": "none",
    "repos_path": "/usr/local/etc/Kestrix",
    "install_settings": {
        "boot_type": "BIOS",
        "GX_repositories": false,
        "export_config": true,
        "low_capacity": false,
        "console_type": "none",
        "serial_console_enabled": true,
        "file_system_type": "ZFS",
        "ZFS_pool_name": "Kestrix",
        "ZFS_volume_type": "stripe",
        "partition_type": "GPT",
        "swap_size": "1G",
        "min_disks": 1,
        "mountp": "/mnt",
        "disks": ""
    }
}'''

RAVB_STARTED = r'''{
    "version": "v1.2-RELEASE",
    "model_descr": "Halvorn RAVB appliance",
    "model": "RAVB",
    "hwk": "a3003288bf59617448bf",
    "hwk_version": "0.21",
    "drosk_features": [
        "IS-RELEASE",
        "NEW-FSTYLE"
    ],
    "state": [
        "INIT",
        "READY",
        "DISK-SCAN",
        "LAN-ASSIGNED",
        "WAN-ASSIGNED"
    ],
    "restored_config": [

    ],
    "cfg_count": 0,
    "cfg_selected": -1,
    "disks": [
        {
            "name": "mmcsd0",
            "mediasize": 7818182656,
            "hmediasize": "7.3G",
            "stripesize": 524288,
            "stripeoffset": 0,
            "fwheads": "0",
            "fwsectors": "0",
            "rotationrate": "0",
            "ident": "9A3B2C1D",
            "descr": "MMCHC DG4008 0.1 SN 9A3B2C1D MFG 03/2021 by 69 0x0000",
            "emmc": true,
            "pSLC_enabled": false,
            "enhanced_mediasize_kb": 0,
            "enhanced_hmediasize": "0B",
            "enhanced_maxsize_kb": 1908736,
            "enhanced_max_hsize": "1.8G"
        }
    ],
    "disk_count": 1,
    "nics": [
        {
            "admin": "up",
            "status": "no carrier",
            "name": "mvneta0",
            "ether": "00:0a:0b:0c:0d:20",
            "hwaddr": "00:0a:0b:0c:0d:20"
        }
    ],
    "nic_count": 1,
    "lan": {
        "if": "mvneta0",
        "vlan": 4091,
        "vlan_pcp": 0,
        "mode": "STATIC",
        "ip": "192.168.1.1/24",
        "dhcpd_range_start": "192.168.1.100",
        "dhcpd_range_end": "192.168.1.199",
        "dhcpd_enabled": true,
        "unbound_enabled": true
    },
    "wan": {
        "if": "mvneta0",
        "vlan": 4090,
        "vlan_pcp": 0,
        "mode": "DHCP",
        "ip": "",
        "default_gateway": "",
        "DNS_server": "",
        "unbound_local": false,
        "NAT_enabled": true,
        "PPPoE_User": "",
        "PPPoE_Password": "",
        "PPPoE_Service_Name": "",
        "PPPoE_NULL_Service": true
    },
    "network_settings": "{\"lan\":{\"if\":\"mvneta0\",\"vlan\":4091,\"vlan_pcp\":0,\"mode\":\"STATIC\",\"ip\":\"192.168.1.1/24\",\"dhcpd_range_start\":\"192.168.1.100\",\"dhcpd_range_end\":\"192.168.1.199\",\"dhcpd_enabled\":true,\"unbound_enabled\":true},\"wan\":{\"if\":\"mvneta0\",\"vlan\":4090,\"vlan_pcp\":0,\"mode\":\"DHCP\",\"ip\":\"\",\"default_gateway\":\"\",\"DNS_server\":\"\",\"unbound_local\":false,\"NAT_enabled\":true,\"PPPoE_User\":\"\",\"PPPoE_Password\":\"\",\"PPPoE_Service_Name\":\"\",\"PPPoE_NULL_Service\":true}}",
    "repos": [

    ],
    "repo_count": 0,
    "selected_repo": "none",
    "repos_path": "/usr/local/etc/Kestrix",
    "install_settings": {
        "boot_type": "UEFI",
        "GX_repositories": false,
        "export_config": true,
        "low_capacity": false,
        "console_type": "efi",
        "serial_console_enabled": true,
        "file_system_type": "ZFS",
        "ZFS_pool_name": "Kestrix",
        "ZFS_volume_type": "stripe",
        "partition_type": "MBR",
        "swap_size": "disabled",
        "min_disks": 1,
        "mountp": "/mnt",
        "disks": ""
    }
}'''


def changed(text, *pairs):
    """text with each (old, new) replaced, every old present exactly once."""
    for old, new in pairs:
        assert text.count(old) == 1, old
        text = text.replace(old, new)
    return text


# On the way to the install, with the GX repositories listed: every bit the
# install needs, the catalogue with its message and selection, the disk.
RAVN_READY_TO_INSTALL = changed(
    RAVN_STARTED,
    ('''        "READY",
        "DISK-SCAN",''', '''        "READY",
        "COMMIT-PRE-CHECK",
        "CONNECTIVITY-CHECK",
        "COPYRIGHT",
        "DISK-COMMITTED",
        "DISK-MOUNTED",
        "DISK-SCAN",
        "REPO-FETCH-DONE",
        "REPO-SETUP-DONE",'''),
    ('''    "repos": [

    ],
    "repo_count": 0,
    "selected_repo": "none",''', '''    "repos": [
        {
            "id": "0000",
            "name": "vexa",
            "desc": "Kestrix Vexa 24.1",
            "default": true,
            "type": "Vexa"
        },
        {
            "id": "0001",
            "name": "gx",
            "desc": "Kestrix GX development",
            "type": "GX"
        }
    ],
    "repo_count": 2,
    "repo_messages": "Welcome to Kestrix.",
    "selected_repo": "0000",'''),
    ('"GX_repositories": false', '"GX_repositories": true'),
    ('"disks": ""', '"disks": "ada0"'))


class InformationReply(unittest.TestCase):
    def test_amd64_with_two_ports_and_a_disk(self):
        with ki.Installer(RAVN) as inst:
            started = inst.get("/installer/info")
            inst.walk_to_install(before_disks=[("/installer/gx-repositories", {"enable": "yes"})])
            ready = inst.get("/installer/info")
            self.assertEqual(ap.script_problems(), [])
        self.assertEqual((started.status, started.headers["content-type"]), (200, "text/plain"))
        self.assertEqual(started.body.decode(), RAVN_STARTED)
        self.assertEqual(ready.body.decode(), RAVN_READY_TO_INSTALL)

    def test_arm64_with_its_vlans_and_an_emmc(self):
        def stubs():
            ki.default_stubs()
            ap.stub("Kestrix-mmc-read", stdout=EMMC)
        with ki.Installer(RAVB, stubs=stubs) as inst:
            started = inst.get("/installer/info")
            calls = ki.call_lines()
            # No GX repositories and no swap choice on arm64, whatever the body.
            inst.must(inst.post("/installer/copyright", accept="1"))
            refused = [inst.post(path, body=body).body for path, body in (
                ("/installer/gx-repositories", "enable=yes"), ("/installer/gx-repositories", "x"),
                ("/installer/swap-size", "size=1G"), ("/installer/swap-size", "size=0"))]
            after = inst.get("/installer/info")
            self.assertEqual(ap.script_problems(), [])
        self.assertEqual(started.body.decode(), RAVB_STARTED)
        self.assertEqual(calls, [
            "Kestrix-init -M RAVB",
            "Kestrix-mmc-read -d mmcsd0",
            "Kestrix-if-up -i mvneta0",
            "Kestrix-pf -d",
            "Kestrix-lan-setup -i mvneta0 -V 4091 -p 0 -T STATIC -I 192.168.1.1 -M 255.255.255.0 -B 24 -U "
            "-N 192.168.1.0 -D -S 192.168.1.100 -E 192.168.1.199",
            "Kestrix-wan-setup -i mvneta0 -V 4090 -p 0 -T DHCP",
            "Kestrix-pf -w mvneta0 -V 4090 -l mvneta0 -v 4091 -N -e",
            "Kestrix-copy-configxml -d mmcsd0",
            "Kestrix-ready -M RAVB",
        ])
        self.assertEqual(refused, [ki.FAIL] * 4)
        self.assertEqual(after.body.decode(), changed(RAVB_STARTED, ('''        "READY",
        "DISK-SCAN",''', '''        "READY",
        "COPYRIGHT",
        "DISK-SCAN",''')))

    def test_each_reply_shows_the_ports_as_they_stand_and_the_disks_of_the_last_scan(self):
        def nics(inst):
            return [(n["name"], n["admin"], n["status"]) for n in inst.info()["nics"]]

        def disks(inst):
            reply = inst.info()
            return [d["name"] for d in reply["disks"]], reply["disk_count"]
        ada1 = ki.Disk("ada1", 512110190592, config=[("descr", "Samsung SSD 870 EVO 500GB")])
        with ki.Installer(RAVN) as inst:
            started = inst.get("/installer/info").body.decode()
            # igb0 gets a carrier, then igb1 is taken down, then both as they were.
            ap.iface("igb0", "media", "active")
            ports_changed = [nics(inst)]
            ap.ip("link", "set", "igb1", "down")
            ports_changed.append(nics(inst))
            ap.iface("igb0", "media", None)
            ap.ip("link", "set", "igb1", "up")
            as_started = inst.get("/installer/info").body.decode()

            inst.must(inst.post("/installer/copyright", accept="1"))
            scans = []
            for tree in ([RAVN.disks[0], ada1], [ada1]):
                ap.describe("sysctl/kern.geom.confxml", ki.geom_tree(tree))
                inst.must(inst.get("/installer/disk-scan"))
                scans.append(disks(inst))
            # Many replies of what was kept, each released: nothing left behind at the exit.
            replies = {inst.get("/installer/info").body for _ in range(50)}
            self.assertEqual(inst.stop(), 0)
        self.assertEqual(ports_changed, [[("igb0", "up", "active"), ("igb1", "up", "no carrier")],
                                         [("igb0", "up", "active"), ("igb1", "down", "no carrier")]])
        self.assertEqual([started, as_started], [RAVN_STARTED] * 2)
        self.assertEqual(scans, [(["ada0", "ada1"], 2), (["ada1"], 1)])
        self.assertEqual(len(replies), 1)

    def test_a_service_message_longer_than_a_piece_stays_utf8(self):
        # 6,000 bytes: the client's line is cut into pieces of at most 4,095.
        message = "\u00e9" * 3000
        answer = dict(repo_service.ANSWER, messages_text=[message])
        with ki.Installer(RAVN) as inst:
            inst.repo.reply("valid", answer)
            inst.walk_to_install()
            body = inst.get("/installer/info").body
            self.assertEqual(ap.script_problems(), [])
        pieces = json.loads(body.decode("utf-8"))["repo_messages"]
        self.assertEqual("".join(pieces), message)
        # None ends inside a character: the first holds 2,047 of them, not 2,047 and a half.
        self.assertEqual([len(p.encode()) for p in pieces], [4094, 1906])

    def test_texts_that_are_not_utf8_are_reported_once_where_they_are_read(self):
        # More names that are not UTF-8 than any table of remembered repairs
        # would hold, in Latin-1 as os.fsdecode gives them: the configuration
        # folders, and the model's description.
        folders = ["caf\udce9%03d" % i for i in range(300)]
        machine = ki.Machine(desc=b"Halvorn caf\xe9 appliance",
                             configs=["install-media/%s/config.xml" % f for f in folders])
        with ki.Installer(machine) as inst:
            replies = [inst.info() for _ in range(3)]
            repairs = [m for m in ap.syslog_messages("Kestrix-installer") if "invalid UTF-8" in m]
            self.assertEqual(ap.script_problems(), [])
        shown = sorted(f.replace("\udce9", "\ufffd") for f in folders)
        for reply in replies:
            self.assertEqual(sorted(c["dir"] for c in reply["restored_config"]), shown)
            self.assertEqual(reply["model_descr"], "Halvorn caf\ufffd appliance")
        # At start-up, the first few of the scan and a count; none by any reply.
        line = "%s: %s: invalid UTF-8 replaced with U+FFFD"
        self.assertEqual(len(repairs), 1 + 8 + 1, repairs[:12])
        self.assertEqual(repairs[0], line % ("system_init", "Halvorn caf\ufffd appliance"))
        for m in repairs[1:9]:
            self.assertRegex(m, "^cfg_init: caf\ufffd[0-9]{3}: invalid UTF-8 replaced with U\\+FFFD$")
        self.assertEqual(repairs[9], "cfg_init: 292 more texts: invalid UTF-8 replaced with U+FFFD")


if __name__ == "__main__":
    unittest.main(verbosity=2)
