/*
 * The disk inventory on the appliance: GEOM trees as the machine's
 * kern.geom.confxml (the shared fixtures, and trees made here for counts
 * and odd sizes), the eMMC probe, pSLC and wipe scripts as stubs whose
 * calls are checked against their contract, and the system log.  The
 * install medium's device and the inventory last for the life of a process,
 * so every scene starts up in a fresh one.
 */
#include "appliance.h"
#include "fresh_process.h"
#include "scripts.h"
#include "support.h"

#include "installer/Kestrix.h"
#include "installer/disk.h"
#include "installer/state.h"
#include "installer/system.h"
#include "installer/ucl.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace appliance;

namespace {

using lines = std::vector<std::string>;

constexpr long long GiB = 1LL << 30;
const std::string STUB = "/usr/local/libexec/appliance/stub";
const std::string SMALL_ONLY =
    "disk_init: Only small disks were found.  Turning on the low capacity settings.";

/* A disk of a tree made here. */
struct gdisk {
	std::string name;
	long long size;
	std::string config = "";	/* its GEOM pairs, as XML elements */
	long long stripesize = 0;
	long long stripeoffset = 0;
};

/*
 * A GEOM tree of these disks.  With a medium, ufs/Kestrix_Install labels a
 * partition of that name, so it becomes the root device; else the class
 * LABEL is empty.
 */
std::string
tree(const std::vector<gdisk> &disks, const std::string &medium = "")
{
	std::string xml = "<mesh><class id='1'><name>DISK</name>";
	// Disk ids count up from 256, clear of the ids 1 to 8 that the classes and the label's chain
	// use below.
	int id = 0x100;
	for (const gdisk &d : disks) {
		std::string geom = std::to_string(id++), prov = std::to_string(id++);
		xml += "<geom id='" + geom + "'><class ref='1'/><name>" + d.name + "</name>" +
		    "<provider id='" + prov + "'><geom ref='" + geom + "'/><name>" + d.name +
		    "</name><mediasize>" + std::to_string(d.size) + "</mediasize><stripesize>" +
		    std::to_string(d.stripesize) + "</stripesize><stripeoffset>" +
		    std::to_string(d.stripeoffset) + "</stripeoffset><config>" + d.config +
		    "</config></provider></geom>";
	}
	xml += "</class><class id='5'><name>LABEL</name>";
	if (!medium.empty()) {
		// The label's consumer 7 points at provider 4, which the class PART then defines with the
		// partition's name: this link leads from ufs/Kestrix_Install to, say, da0s2a.
		xml += "<geom id='6'><class ref='5'/><name>" + medium +
		    "</name><consumer id='7'><geom ref='6'/><provider ref='4'/></consumer>"
		    "<provider id='8'><geom ref='6'/><name>ufs/Kestrix_Install</name></provider></geom>"
		    "</class><class id='2'><name>PART</name><geom id='3'><class ref='2'/><name>" +
		    medium + "</name><provider id='4'><geom ref='3'/><name>" + medium +
		    "</name></provider></geom>";
	}
	// This closes whichever class is open, LABEL without a medium and PART with one.
	return xml + "</class></mesh>";
}

/* n disks da0, da1, ... of 8 GiB. */
std::vector<gdisk>
many(int n)
{
	std::vector<gdisk> disks;
	for (int i = 0; i < n; i++)
		disks.push_back({"da" + std::to_string(i), 8 * GiB});
	return disks;
}

/* n pairs p0, p1, ... */
std::string
pairs(int n)
{
	std::string config;
	for (int i = 0; i < n; i++)
		config += "<p" + std::to_string(i) + ">v</p" + std::to_string(i) + ">";
	return config;
}

/*
 * One scan: its result, then "scan" when DISK-SCAN is set, "low" when the
 * low-capacity settings are on, and the disks after a colon.
 */
std::string
scan()
{
	int rc = disk_init();
	// disk_init() has to run in a statement before this one, since it may change both the state
	// and the low-capacity settings read here. A good scan of one disk reads "0 scan -: ada0".
	std::string s = std::to_string(rc) + ((state_get() & STATE_DISK_SCAN) != 0 ? " scan" : " -") +
	    (low_capacity_get() != 0 ? " low:" : " -:");
	for (int i = 0; i < disk_ndisks(); i++)
		s += std::string(" ") + disk_name_get(i);
	return s;
}

/* A scan as start-up and the endpoints run it: once more after -2. */
std::string
scan_as_callers()
{
	std::string s = scan();
	// -2 stands for a scan that found just small disks and turned the low-capacity settings on, so
	// the next one has the lower floor. Both are shown, as in "-2 - low: / 0 scan low: ada0".
	return s.starts_with("-2 ") ? s + " / " + scan() : s;
}

/* The information reply's disk part. */
std::string
info(ucl_emitter how = UCL_EMIT_JSON)
{
	ucl_ptr top = ucl_new_object();
	int rc = disk_info(top.get());
	return (rc != 0 ? "disk_info " + std::to_string(rc) + " " : "") + ucl_json(top.get(), how);
}

/* The log without the runner's own lines. */
lines
log_besides_exec()
{
	lines out;
	for (const auto &l : syslog_messages())
		if (!l.starts_with("exec: "))
			out.push_back(l);
	return out;
}

/* The disk each recorded probe call asked about, in order. */
lines
probed()
{
	lines out;
	for (const call &c : calls("Kestrix-mmc-read"))
		out.push_back(c.argv.size() == 3 ? c.argv[2] : "(bad call)");
	return out;
}

/*
 * Installs the tree (a shared fixture by file name, or XML), starts up in a
 * fresh process with the low-capacity settings as asked, and runs body:
 * its output.  What start-up logged and ran is dropped.
 */
std::string
scene(const std::string &geom, const std::function<std::string()> &body, bool low_capacity = false)
{
	// XML made by tree() ends in "</mesh>", so it is never taken for a file name.
	if (geom.ends_with(".xml"))
		geom_fixture(geom);
	else
		describe("sysctl/kern.geom.confxml", geom);
	// The body runs in the other process, and what it changes in memory ends there: results come
	// back as its printed text. The log and the recorded calls lie outside, and the caller reads
	// them after scene() returns.
	fresh_outcome f = in_fresh_process([&] {
		if (system_init() != 0) {
			printf("start-up failed");
			return;
		}
		Kestrix_init();
		// This must come before the body's first scan, which takes its size floor from the
		// setting: 4 GiB without it, 2 GiB with it.
		if (low_capacity)
			low_capacity_set(1);
		syslog_clear();
		calls_clear();
		std::string out = body();
		fwrite(out.data(), 1, out.size(), stdout);
	});
	EXPECT_EQ(f.status, 0) << f.err;
	return f.out;
}

/* The probe's answer for an eMMC. */
std::string
mmc_answer(const std::string &completed, const std::string &size, const std::string &max,
    const std::string &erase = "1", const std::string &wp = "1")
{
	// The values are texts, so that a case can hand over malformed ones, and they are read as
	// hexadecimal: "10" is 16 and "40" is 64.
	return "Partition setting completed: " + completed + "\nEnhanced start: 0\nEnhanced size: " +
	    size + "\nEnhanced max: " + max + "\nErase size: " + erase + "\nWP size: " + wp + "\n";
}

/* A probe that answers for the named disks and exits 99 for the others. */
stub_behaviour
probe_for(const std::vector<std::pair<std::string, std::string>> &answers)
{
	// The disk is the script's second argument, as in probed(). The answer stands in single
	// quotes, so it must not contain one; a disk without an entry falls through to exit 99, the
	// status for no eMMC.
	std::string run = "case \"$2\" in\n";
	for (const auto &[disk, answer] : answers)
		run += disk + ") printf '%s' '" + answer + "'; exit 0;;\n";
	return {0, "", "", run + "esac\nexit 99\n"};
}

/* The six lines the probe logs for an eMMC. */
lines
mmc_log(int completed, long long start, long long size, long long max, int erase, int wp)
{
	const std::string f = "disk_mmc_read: ";
	// The numbers are logged in decimal, so the probe's "10" appears as 16, and each message
	// carries its own newline.
	return {f + "Partition setting completed: " + std::to_string(completed) + "\n",
	    f + "Enhanced start: " + std::to_string(start) + "\n",
	    f + "Enhanced size: " + std::to_string(size) + "\n",
	    f + "Enhanced maxsize: " + std::to_string(max) + "\n",
	    f + "Erase size: " + std::to_string(erase) + "\n", f + "WP size: " + std::to_string(wp) + "\n"};
}

class Disks : public ::testing::Test {
protected:
	void SetUp() override
	{
		/* A Halvorn RAVN booted from the memory stick, with the port its identifier needs. */
		describe("sysctl/hw.machine", "amd64");
		describe("sysctl/dev.halvorn.desc", "Halvorn RAVN appliance");
		describe("sysctl/dev.halvorn.model", "RAVN");
		describe("statfs/mntfromname", "/dev/ufs/Kestrix_Install");
		// A link of that name may be left from a run that did not reach TearDown, and "ip link
		// add" would then fail.
		link_delete("igc0");
		must("ip link add igc0 type bridge && ip link set igc0 address 00:0a:0b:0c:0d:01");
		must("ln -sfn " + STUB + " " + DROSK_PATH);
		stub_reset();
		// Without a behaviour of the test's own, the probe finds no eMMC on any disk.
		stub("Kestrix-mmc-read", {99, "", "", ""});
	}
	void TearDown() override
	{
		link_delete("igc0");
		// The tree belongs to the machine, not the process, so the usual one is put back for the
		// tests that follow.
		geom_fixture("appliance.xml");
	}
};

TEST_F(Disks, ScanKeepsTheDisksThatCanBeInstalledTo)
{
	// 3 GiB lies between the two floors: such a disk is left out at first, but alone it turns the
	// settings on. Exactly 2 GiB is listed once they are on, yet does not turn them on by itself.
	struct {
		const char *what;
		// da1 is a prefix of the root device da10s2a but another disk, so a plain prefix
		// comparison would hide it; for da0s2a the disk da0 has to go.
		std::string geom;
		bool low_capacity;
		// With 130 pairs on ada1 the text is "-1 - -: ada0": the scan stops there without setting
		// its bit, ada2 is not listed and ada0 stays.
		std::string scans;
		lines log;
	} cases[] = {
		{"4 GiB floor: exactly 4 GiB is listed; flash never", "disk-floors.xml", false,
		    "0 scan -: ada0", {}},
		{"2 GiB floor: exactly 2 GiB is listed", "disk-floors.xml", true,
		    "0 scan low: ada0 ada1 ada2 ada3", {}},
		{"a 3 GiB disk alone turns the low-capacity settings on", tree({{"ada0", 3 * GiB}}), false,
		    "-2 - low: / 0 scan low: ada0", {SMALL_ONLY}},
		{"a 3 GiB disk beside an 8 GiB one", tree({{"ada0", 3 * GiB}, {"ada1", 8 * GiB}}), false,
		    "0 scan -: ada1", {}},
		{"2 GiB or less is not counted", tree({{"ada0", 2 * GiB}, {"ada1", GiB}}), false, "0 scan -:",
		    {}},
		{"a 3 GiB flash device counts as small", tree({{"flash/spi0", 3 * GiB}}), false,
		    "-2 - low: / 0 scan low:", {SMALL_ONLY}},
		{"so does the medium's own 3 GiB disk", tree({{"da0", 3 * GiB}}, "da0s2a"), false,
		    "-2 - low: / 0 scan low:", {SMALL_ONLY}},
		{"the medium's disk da0 under da0s2a", "appliance.xml", false, "0 scan -: ada0 mmcsd0 nvd0",
		    {}},
		{"da1 beside the medium's da10s2a", "medium-da10.xml", false, "0 scan -: da1", {}},
		{"a root device of one character hides nothing", tree({{"d", 8 * GiB}}, "d"), false,
		    "0 scan -: d", {}},
		{"129 pairs are kept", tree({{"ada0", 8 * GiB, pairs(129)}}), false, "0 scan -: ada0", {}},
		{"130 pairs abort the scan; the disks before stay",
		    tree({{"ada0", 8 * GiB}, {"ada1", 8 * GiB, pairs(130)}, {"ada2", 8 * GiB}}), false,
		    "-1 - -: ada0", {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string scans = scene(c.geom, scan_as_callers, c.low_capacity);
		EXPECT_EQ(scans, c.scans);
		EXPECT_EQ(log_besides_exec(), c.log);

		/* The probe ran once for every disk kept, and kept its contract. */
		lines kept;
		// In the text the names follow a word that ends in a colon and stop at "/" or the end.
		// From "-2 - low: / 0 scan low: ada0" the first list gives nothing and the second ada0.
		std::istringstream in(scans);
		for (std::string word; in >> word;)
			if (word.ends_with(':'))
				for (std::string name; in >> name && name != "/";)
					kept.push_back(name);
		// This shows too that a disk left out for its size or as the medium is not probed.
		EXPECT_EQ(probed(), kept);
		EXPECT_EQ(script_problems_recorded(), lines{});
	}
}

TEST_F(Disks, AScanOfMountedDisksChangesNoSetting)
{
	std::string scans = scene(tree({{"ada0", 3 * GiB}}), [] {
		// Set before the scan. With mounted disks the 3 GiB disk neither turns the settings on nor
		// gives -2, so scan_as_callers() scans once and the list stays empty.
		state_set(STATE_DISK_MOUNTED);
		return scan_as_callers();
	});
	EXPECT_EQ(scans, "0 scan -:");
	EXPECT_EQ(log_besides_exec(), lines{"disk_init: Only small disks were found, but the disks are mounted: "
					    "the low capacity settings stay off."});
}

TEST_F(Disks, AtMost128Disks)
{
	// The medium's disk still counts towards the limit: 128 others and da128 make 129 and the scan
	// fails, although da128 would not be listed.
	std::vector<gdisk> with_medium = many(128);
	with_medium.push_back({"da128", 8 * GiB});
	// Small and flash disks are sorted out before the count, so these 130 leave exactly the 128
	// allowed.
	std::vector<gdisk> with_small = many(128);
	with_small.push_back({"da128", 3 * GiB});
	with_small.push_back({"flash/spi0", 8 * GiB});
	struct {
		const char *what;
		std::string geom;
		int rc;
		bool scan;
	} cases[] = {
		{"128 disks", tree(many(128)), 0, true},
		{"a 129th", tree(many(129)), -1, false},
		{"a 129th that is the medium's", tree(with_medium, "da128s2a"), -1, false},
		{"a small or flash 129th is left out first", tree(with_small), 0, true},
	};
	lines first128;
	for (const gdisk &d : many(128))
		first128.push_back(d.name);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::istringstream in(scene(c.geom, scan));
		int rc = 0;
		std::string scanned, low;
		in >> rc >> scanned >> low;
		lines names;
		for (std::string n; in >> n;)
			names.push_back(n);
		EXPECT_EQ(rc, c.rc);
		EXPECT_EQ(scanned == "scan", c.scan);
		// This holds after a failed scan as well: the 128 disks read before the limit was hit stay
		// in the inventory.
		EXPECT_EQ(names, first128);
	}
}

TEST_F(Disks, FailedScanEmptiesTheInventory)
{
	struct {
		const char *fixture;
		lines log;
	} cases[] = {
		{"failing-tree.xml", {"geom_disk_scan: cannot get the geom tree"}},
		{"lowercase.xml", {"geom_disk_scan: no disks found"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.fixture);
		// The first scan fills the inventory, so the empty list after the second shows that the
		// failure cleared it. A scan broken off by too many pairs or disks, in contrast, keeps
		// those it had.
		std::string out = scene("appliance.xml", [&] {
			std::string out = scan() + " / ";
			geom_fixture(c.fixture);
			out += scan() + " / ";
			return out + info(UCL_EMIT_JSON_COMPACT);
		});
		EXPECT_EQ(out, "0 scan -: ada0 mmcsd0 nvd0 / -1 - -: / {\"disks\":[],\"disk_count\":0}");
		EXPECT_EQ(log_besides_exec(), c.log);
	}
}

TEST_F(Disks, EmmcProbe)
{
	const std::string answer = mmc_answer("1", "10", "40");
	// The expected text continues right after the "emmc" key, so this closes the disk's object and
	// the array as well.
	const std::string not_emmc = "false}]";
	/* The eMMC members of the disk's object, from "emmc" on. */
	auto emmc_members = [](bool pslc, long long kib, const std::string &h, long long max_kib,
				const std::string &max_h) {
		return "true,\"pSLC_enabled\":" + std::string(pslc ? "true" : "false") +
		    ",\"enhanced_mediasize_kb\":" + std::to_string(kib) + ",\"enhanced_hmediasize\":\"" + h +
		    "\",\"enhanced_maxsize_kb\":" + std::to_string(max_kib) + ",\"enhanced_max_hsize\":\"" +
		    max_h + "\"}]";
	};
	// A size in KiB is 512 times the erase size, the write-protect size and the count, so a count
	// of 16 with sizes of 1 gives 16 * 512 = 8192. At the widest this is 558560463552000; 255LL
	// makes the whole product be computed in 64 bits.
	const long long max_kib = 255LL * 255 * 512 * 0xffffff;
	struct {
		const char *what;
		stub_behaviour probe;
		// pSLC counts as enabled when the completed flag is 1 and the enhanced size is not 0; flag
		// ff gives false even with the largest area.
		std::string members;
		// An answer that is malformed or out of range logs nothing, like exit 99; the failure
		// message belongs to exit 1 and to a killed script. The bad values sit just past their
		// field: 100 is 256 for a byte, 1000000 is 2 to the 24th for three bytes.
		lines log;
	} cases[] = {
		{"pSLC configured", {0, answer, "", ""}, emmc_members(true, 8192, "8.0M", 32768, "32M"),
		    mmc_log(1, 0, 16, 64, 1, 1)},
		{"completed, but no enhanced area", {0, mmc_answer("1", "0", "40"), "", ""},
		    emmc_members(false, 0, "0B", 32768, "32M"), mmc_log(1, 0, 0, 64, 1, 1)},
		{"an enhanced area, not completed", {0, mmc_answer("0", "10", "40"), "", ""},
		    emmc_members(false, 8192, "8.0M", 32768, "32M"), mmc_log(0, 0, 16, 64, 1, 1)},
		{"every field at its widest",
		    {0, mmc_answer("ff", "ffffff", "ffffff", "ff", "ff"), "", ""},
		    emmc_members(false, max_kib, "508P", max_kib, "508P"),
		    mmc_log(255, 0, 0xffffff, 0xffffff, 255, 255)},
		{"any white space between, 0x allowed",
		    {0,
			"Partition setting completed:0x1 Enhanced start: 0\r\n\tEnhanced size:  0X10\n\n"
			"Enhanced max: 0x40 Erase size: 1 WP size: 1",
			"", ""},
		    emmc_members(true, 8192, "8.0M", 32768, "32M"), mmc_log(1, 0, 16, 64, 1, 1)},
		{"standard error is logged", {0, answer, "mmc: slow card\n", ""},
		    emmc_members(true, 8192, "8.0M", 32768, "32M"),
		    [&] {
			    lines l = mmc_log(1, 0, 16, 64, 1, 1);
			    l.insert(l.begin(), "exec stderr: mmc: slow card\n");
			    return l;
		    }()},
		{"exit 99: no eMMC", {99, "", "", ""}, not_emmc, {}},
		{"exit 99 with standard error", {99, "", "no card\n", ""}, not_emmc,
		    {"exec stderr: no card\n"}},
		{"exit 1", {1, answer, "", ""}, not_emmc, {"disk_mmc_read: Failed to read the eMMC data."}},
		{"killed", {0, "", "", "kill -9 $$\n"}, not_emmc,
		    {"disk_mmc_read: Failed to read the eMMC data."}},
		{"erase size 0", {0, mmc_answer("1", "10", "40", "0"), "", ""}, not_emmc, {}},
		{"write-protect size 0", {0, mmc_answer("1", "10", "40", "1", "0"), "", ""}, not_emmc, {}},
		{"erase size above a byte", {0, mmc_answer("1", "10", "40", "100"), "", ""}, not_emmc, {}},
		{"write-protect size above a byte", {0, mmc_answer("1", "10", "40", "1", "100"), "", ""},
		    not_emmc, {}},
		{"size above three bytes", {0, mmc_answer("1", "1000000", "40"), "", ""}, not_emmc, {}},
		{"max above three bytes", {0, mmc_answer("1", "10", "1000000"), "", ""}, not_emmc, {}},
		{"max beyond 64 bits", {0, mmc_answer("1", "10", "10000000000000000000040"), "", ""},
		    not_emmc, {}},
		{"a negative erase size", {0, mmc_answer("1", "10", "40", "-1"), "", ""}, not_emmc, {}},
		{"flag above a byte", {0, mmc_answer("101", "10", "40"), "", ""}, not_emmc, {}},
		{"start above four bytes",
		    {0,
			"Partition setting completed: 1\nEnhanced start: 100000000\nEnhanced size: 10\n"
			"Enhanced max: 40\nErase size: 1\nWP size: 1\n",
			"", ""},
		    not_emmc, {}},
		{"no write-protect line", {0, answer.substr(0, answer.find("WP size")), "", ""}, not_emmc, {}},
		{"another label", {0, "Partition setting completed: 1\nEnhanced start: 0\n"
				      "Enhanced size: 10\nEnhanced maxsize: 40\nErase size: 1\nWP size: 1\n",
				      "", ""},
		    not_emmc, {}},
		{"0x without digits", {0, mmc_answer("1", "0x", "40"), "", ""}, not_emmc, {}},
	};
	const std::string geom = tree({{"mmcsd0", 8 * GiB}});
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		stub("Kestrix-mmc-read", c.probe);
		std::string out = scene(geom, [] {
			std::string s = scan() + " / ";
			s += std::to_string(disk_emmc("mmcsd0")) + " / ";
			return s + info(UCL_EMIT_JSON_COMPACT);
		});
		/* The disk is listed whatever the probe found. */
		bool emmc = c.members != not_emmc;
		std::string head = "0 scan -: mmcsd0 / " + std::to_string(emmc) +
		    " / {\"disks\":[{\"name\":\"mmcsd0\",\"mediasize\":8589934592,\"hmediasize\":\"8.0G\","
		    "\"emmc\":";
		EXPECT_EQ(out, head + c.members + ",\"disk_count\":1}");
		EXPECT_EQ(log_besides_exec(), c.log);
		// One probe in all: disk_emmc() and the reply work from what the scan stored.
		EXPECT_EQ(probed(), lines{"mmcsd0"});
		EXPECT_EQ(script_problems_recorded(), lines{});
	}
}

TEST_F(Disks, InformationReply)
{
	// 3a is 58, 3a4 is 932 and 10 is 16, so the reply's sizes are 58 * 16 * 512 = 475136 and 932 *
	// 16 * 512 = 7634944 KiB.
	stub("Kestrix-mmc-read", probe_for({{"mmcsd0", mmc_answer("1", "3a", "3a4", "1", "10")}}));
	auto scanned_info = [] {
		scan();
		return info();
	};
	// The pairs of the tree's config stand between the fixed members and "emmc". Stripe size and
	// offset appear together or not at all: the case below with 0 and 512 shows both, while a disk
	// with 0 for both shows neither.
	EXPECT_EQ(scene("appliance.xml", scanned_info),
	    "{\n"
	    "    \"disks\": [\n"
	    "        {\n"
	    "            \"name\": \"ada0\",\n"
	    "            \"mediasize\": 500107862016,\n"
	    "            \"hmediasize\": \"466G\",\n"
	    "            \"stripesize\": 4096,\n"
	    "            \"stripeoffset\": 0,\n"
	    "            \"fwheads\": \"16\",\n"
	    "            \"fwsectors\": \"63\",\n"
	    "            \"rotationrate\": \"5400\",\n"
	    "            \"ident\": \"WD-WX31A98HKLZ2\",\n"
	    "            \"lunid\": \"50014ee2b5c8e6f1\",\n"
	    "            \"descr\": \"WDC WD5000LPLX-60ZNTT1\",\n"
	    "            \"emmc\": false\n"
	    "        },\n"
	    "        {\n"
	    "            \"name\": \"mmcsd0\",\n"
	    "            \"mediasize\": 7818182656,\n"
	    "            \"hmediasize\": \"7.3G\",\n"
	    "            \"stripesize\": 524288,\n"
	    "            \"stripeoffset\": 0,\n"
	    "            \"fwheads\": \"0\",\n"
	    "            \"fwsectors\": \"0\",\n"
	    "            \"rotationrate\": \"0\",\n"
	    "            \"ident\": \"9A3B2C1D\",\n"
	    "            \"descr\": \"MMCHC DG4008 0.1 SN 9A3B2C1D MFG 03/2021 by 69 0x0000\",\n"
	    "            \"emmc\": true,\n"
	    "            \"pSLC_enabled\": true,\n"
	    "            \"enhanced_mediasize_kb\": 475136,\n"
	    "            \"enhanced_hmediasize\": \"464M\",\n"
	    "            \"enhanced_maxsize_kb\": 7634944,\n"
	    "            \"enhanced_max_hsize\": \"7.3G\"\n"
	    "        },\n"
	    "        {\n"
	    "            \"name\": \"nvd0\",\n"
	    "            \"mediasize\": 1000204886016,\n"
	    "            \"hmediasize\": \"932G\",\n"
	    "            \"fwheads\": \"0\",\n"
	    "            \"fwsectors\": \"0\",\n"
	    "            \"rotationrate\": \"0\",\n"
	    "            \"ident\": \"S4EWNX0R812345A\",\n"
	    "            \"lunid\": \"0025385891b2c3d4\",\n"
	    "            \"descr\": \"Samsung SSD 970 EVO Plus 1TB\",\n"
	    "            \"emmc\": false\n"
	    "        }\n"
	    "    ],\n"
	    "    \"disk_count\": 3\n"
	    "}");

	/* A pair named as a fixed member joins it as an array; a pair without a value is "". */
	EXPECT_EQ(scene(tree({{"ada0", 4 * GiB, "<name>label</name><ident></ident>", 0, 512}}),
		      scanned_info),
	    "{\n"
	    "    \"disks\": [\n"
	    "        {\n"
	    "            \"name\": [\n"
	    "                \"ada0\",\n"
	    "                \"label\"\n"
	    "            ],\n"
	    "            \"mediasize\": 4294967296,\n"
	    "            \"hmediasize\": \"4.0G\",\n"
	    "            \"stripesize\": 0,\n"
	    "            \"stripeoffset\": 512,\n"
	    "            \"ident\": \"\",\n"
	    "            \"emmc\": false\n"
	    "        }\n"
	    "    ],\n"
	    "    \"disk_count\": 1\n"
	    "}");

	EXPECT_EQ(scene(tree({}), scanned_info),
	    "{\n"
	    "    \"disks\": [\n"
	    "\n"
	    "    ],\n"
	    "    \"disk_count\": 0\n"
	    "}");

	/* A reply that takes no members. */
	EXPECT_EQ(scene("appliance.xml", [] {
		scan();
		// The eMMC's six probe lines from the scan are dropped, so that the log holds
		// disk_info()'s message alone.
		syslog_clear();
		ucl_ptr top(ucl_object_typed_new(UCL_ARRAY));
		return std::to_string(disk_info(top.get()));
	}),
	    "-1");
	EXPECT_EQ(log_besides_exec(), lines{"disk_info: cannot add 'disks' obj"});
}

/* The reply's disks in short: each name, "+pSLC" behind an eMMC in pSLC mode, then the count. */
std::string
shown()
{
	std::string json = info(UCL_EMIT_JSON_COMPACT), s;
	const std::string name = "{\"name\":\"";
	// A disk's object starts with its name, so this text marks where one begins. For the last disk
	// next is npos, and substr() then takes the rest.
	for (size_t at = json.find(name); at != std::string::npos;) {
		size_t next = json.find(name, at + 1);
		std::string disk = json.substr(at, next - at);
		s += disk.substr(name.size(), disk.find('"', name.size()) - name.size()) +
		    (disk.find("\"pSLC_enabled\":true") != std::string::npos ? "+pSLC " : " ");
		at = next;
	}
	size_t count = json.find("\"disk_count\":") + 13;
	return s + "(" + json.substr(count, json.find('}', count) - count) + ")";
}

TEST_F(Disks, EachReplyShowsTheInventoryOfTheLastScan)
{
	const gdisk ada0{"ada0", 8 * GiB}, ada1{"ada1", 8 * GiB}, mmcsd0{"mmcsd0", 8 * GiB};
	struct {
		const char *what;
		// The changes are run inside the fresh process, between two scans, so the inventory of the
		// step before is still there to be replaced.
		std::function<void()> change;
		std::string shown;
	} steps[] = {
		{"the first scan", [&] { describe("sysctl/kern.geom.confxml", tree({ada0})); }, "ada0 (1)"},
		{"a disk appears", [&] { describe("sysctl/kern.geom.confxml", tree({ada0, ada1})); }, "ada0 ada1 (2)"},
		{"one goes", [&] { describe("sysctl/kern.geom.confxml", tree({ada1})); }, "ada1 (1)"},
		{"an eMMC", [&] { describe("sysctl/kern.geom.confxml", tree({mmcsd0})); }, "mmcsd0 (1)"},
		{"the same eMMC, switched to pSLC",
		    [] { stub("Kestrix-mmc-read", probe_for({{"mmcsd0", mmc_answer("1", "10", "40")}})); },
		    "mmcsd0+pSLC (1)"},
		{"a failed scan", [] { geom_fixture("failing-tree.xml"); }, "(0)"},
		{"a scan again", [&] { describe("sysctl/kern.geom.confxml", tree({ada0})); }, "ada0 (1)"},
	};
	std::string out = scene(tree({}), [&] {
		std::string s = shown() + " / ";
		for (const auto &step : steps) {
			step.change();
			// A rescan also asks the probe again: in the pSLC step the tree is the same and the
			// answer alone differs.
			disk_rescan();
			/* Twice: the second reply shows what the first did. */
			s += shown() + " " + shown() + " / ";
		}
		disk_reset();
		return s + shown();
	});
	std::string expected = "(0) / ";
	for (const auto &step : steps)
		expected += step.shown + " " + step.shown + " / ";
	EXPECT_EQ(out, expected + "(0)");
}

TEST_F(Disks, NothingAddedToAReplyReachesTheDisksTheNextShows)
{
	std::string out = scene(tree({{"ada0", 8 * GiB}}), [] {
		disk_rescan();
		const std::string before = info(UCL_EMIT_JSON_COMPACT);
		ucl_ptr top = ucl_new_object();
		EXPECT_EQ(disk_info(top.get()), 0);
		/* The disks are shown by every reply: a value after them is refused. */
		EXPECT_EQ(ucl_string_add(top.get(), "disks", "x"), -1);
		std::string first = ucl_json(top.get(), UCL_EMIT_JSON_COMPACT);
		// The reply is released before the next is made, so the comparison also shows that the
		// inventory's disks outlive a reply that held them.
		top.reset();
		return first + " / " + (info(UCL_EMIT_JSON_COMPACT) == before ? "as before" : info(UCL_EMIT_JSON_COMPACT));
	});
	EXPECT_EQ(out, R"({"disks":[{"name":"ada0","mediasize":8589934592,"hmediasize":"8.0G","emmc":false}],)"
	               R"("disk_count":1} / as before)");
}

TEST_F(Disks, LookupsByNameAndIndex)
{
	// Not completed and without an area, but still a valid answer: mmcsd0 is an eMMC though not in
	// pSLC mode.
	stub("Kestrix-mmc-read", probe_for({{"mmcsd0", mmc_answer("0", "0", "40")}}));
	std::string out = scene("appliance.xml", [] {
		scan();
		std::string s;
		// A name is answered with two digits, disk_exist() and disk_emmc(). Names match whole and
		// by case; da0 is the medium's disk, so it is not in the inventory.
		for (const char *name : {"ada0", "mmcsd0", "ADA0", "ada", "ada00", "da0", ""})
			s += std::string(name) + "=" + std::to_string(disk_exist(name)) +
			    std::to_string(disk_emmc(name)) + " ";
		// Three disks have the indexes 0 to 2; outside them the name is an empty string, which
		// prints nothing behind the colon.
		for (int i : {-1, 0, 2, 3})
			s += std::to_string(i) + ":" + disk_name_get(i) + " ";
		return s;
	});
	EXPECT_EQ(out, "ada0=10 mmcsd0=11 ADA0=00 ada=00 ada00=00 da0=00 =00 -1: 0:ada0 2:nvd0 3: ");
}

TEST_F(Disks, PslcAndWipe)
{
	const std::string pslc = script_dir + "Kestrix-disk-pslc";
	const std::string wipe = script_dir + "Kestrix-disk-wipe";
	/* mmcsd0 can be switched (its largest area needs 64 bits); mmcsd1 is switched already. */
	stub("Kestrix-mmc-read", probe_for({{"mmcsd0", mmc_answer("0", "0", "ffffff", "ff", "ff")},
					{"mmcsd1", mmc_answer("1", "10", "40")}}));
	const std::string geom =
	    tree({{"ada0", 8 * GiB}, {"mmcsd0", 8 * GiB}, {"mmcsd1", 8 * GiB}});
	// The script gets the largest possible area in KiB, 558560463552000 here, a figure that 32
	// bits would cut.
	const std::string max_kib = std::to_string(255LL * 255 * 512 * 0xffffff);
	struct {
		int pslc_exit, wipe_exit;
	} cases[] = {{0, 0}, {3, 7}};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.pslc_exit) + " " + std::to_string(c.wipe_exit));
		stub("Kestrix-disk-pslc", {c.pslc_exit, "pslc done\n", "", ""});
		stub("Kestrix-disk-wipe", {c.wipe_exit, "", "", ""});
		std::string out = scene(geom, [] {
			scan();
			// The scan probed three disks and logged the two eMMCs; with that cleared, the calls
			// and the log below belong to the switch and the wipe.
			syslog_clear();
			calls_clear();
			std::string s;
			// mmcsd0 alone runs the script and gives its exit status. A disk that is no eMMC, one
			// switched already and an unknown one give 1 without a call.
			for (const char *name : {"mmcsd0", "ada0", "mmcsd1", "sd9"})
				s += std::to_string(disk_pslc_en(name)) + " ";
			s += std::to_string(disk_wipe("ada0"));
			/* The switch shows only with the next scan. */
			std::string json = info(UCL_EMIT_JSON_COMPACT);
			size_t at = json.find("\"name\":\"mmcsd0\"");
			return s + " " + json.substr(json.find("\"pSLC_enabled\"", at), 20);
		});
		EXPECT_EQ(out, std::to_string(c.pslc_exit) + " 1 1 1 " + std::to_string(c.wipe_exit) +
			" \"pSLC_enabled\":false");
		auto pslc_calls = calls("Kestrix-disk-pslc");
		ASSERT_EQ(pslc_calls.size(), 1u);
		EXPECT_EQ(pslc_calls[0].argv, (lines{pslc, "-e", "-d", "mmcsd0", "-s", max_kib}));
		auto wipe_calls = calls("Kestrix-disk-wipe");
		ASSERT_EQ(wipe_calls.size(), 1u);
		EXPECT_EQ(wipe_calls[0].argv, (lines{wipe, "-d", "ada0"}));
		EXPECT_EQ(script_problems_recorded(), lines{});
		// The statuses are logged even when they are 0. The script's own output stays in, since
		// "exec output" does not start with "exec: ".
		EXPECT_EQ(log_besides_exec(),
		    (lines{"exec output [1]: pslc done\n",
			"disk_pslc_en: exec error: " + std::to_string(c.pslc_exit),
			"disk_pslc_en: pSLC mode enable, but no eMMC: ada0",
			"disk_pslc_en: pSLC mode already enabled on device: mmcsd1",
			"disk_pslc_en: pSLC mode enable, but no eMMC: sd9",
			"disk_wipe: exec error: " + std::to_string(c.wipe_exit)}));
	}
}

TEST_F(Disks, InstallDisksComeFromTheInventory)
{
	std::string out = scene(tree(many(6)), [] {
		scan();
		std::string s;
		// 0 takes a disk, -2 is one already taken and -1 a name not in the inventory; the name
		// must match whole and by case.
		for (const char *name : {"da0", "da0", "da1", "da9", "DA2", "da", ""})
			s += std::to_string(Kestrix_install_disk_add(name)) + " ";
		ucl_ptr top = ucl_new_object();
		Kestrix_install_info(top.get());
		std::string json = ucl_json(top.get(), UCL_EMIT_JSON_COMPACT);
		// The text is cut from "disks" to the end, so the two braces in the expected text close
		// the reply's objects. da0 stands there once in spite of the second call.
		return s + json.substr(json.find("\"disks\""));
	});
	EXPECT_EQ(out, "0 -2 0 -1 -1 -1 -1 \"disks\":[\"da0\",\"da1\"]}}");
	EXPECT_EQ(log_besides_exec(),
	    (lines{"Kestrix_install_disk_add: not a valid disk: da9",
		"Kestrix_install_disk_add: not a valid disk: DA2",
		"Kestrix_install_disk_add: not a valid disk: da",
		"Kestrix_install_disk_add: not a valid disk: "}));
}

TEST_F(Disks, PreCheckWithDisks)
{
	struct {
		const char *fs, *layout;
		int ndisks;
		// UFS passes with one disk and gives -2 for two. RAID10 gives -1 for 3 disks and -3 for
		// the odd number 5, while 4 and 6 pass.
		int rc;
	} cases[] = {
		{"UFS", "stripe", 1, 0},
		{"UFS", "stripe", 2, -2},
		{"ZFS", "RAID10", 3, -1},
		{"ZFS", "RAID10", 4, 0},
		{"ZFS", "RAID10", 5, -3},
		{"ZFS", "RAID10", 6, 0},
		{"ZFS", "raidz3", 5, 0},
	};
	std::string out = scene(tree(many(6)), [&] {
		scan();
		std::string s;
		for (const auto &c : cases) {
			// This drops the disks chosen in the case before but not the inventory, so
			// disk_name_get() still finds them without another scan.
			Kestrix_init();
			Kestrix_install_zfs_voltype(c.layout);
			Kestrix_install_fs_type(c.fs);
			for (int i = 0; i < c.ndisks; i++)
				Kestrix_install_disk_add(disk_name_get(i));
			s += std::to_string(Kestrix_install_commit_pre_check()) + " ";
		}
		return s;
	});
	std::string expected;
	for (const auto &c : cases)
		expected += std::to_string(c.rc) + " ";
	EXPECT_EQ(out, expected);
}

} // namespace
