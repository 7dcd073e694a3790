/*
 * The system identity on the appliance: the maker's nodes, the machine type
 * and the boot method from the machine description, a real interface for
 * the device identifier, the root file system's label over the GEOM
 * fixtures, the real repository client (or the stub in its place) for the
 * feature probe, and the shutdown stub.  The module keeps its facts for the
 * life of the process, so every start-up runs in a fresh one.  The install
 * defaults that follow from the identity are shown here too.
 */
#include "appliance.h"
#include "fresh_process.h"
#include "support.h"

#include "installer/Kestrix.h"
#include "installer/system.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace appliance;

namespace {

using lines = std::vector<std::string>;

const std::string STUB = "/usr/local/libexec/appliance/stub";
const std::string DESC = "Halvorn RAVN appliance";
const std::string MAC = "00:0a:0b:0c:0d:01";
// Only the start of the user agent. After start-up the machine type and the identifier follow,
// each behind a colon; before it, only ":unknown".
const std::string UA = "Halvorn Installer/v1.2-RELEASE";
// Ends in a space because the client's status follows in brackets, for example "(3)".
const std::string PROBE_FAILED =
    "system_drosk_feat_read: Failed to read the Kestrix-drosk features.  Not supported ? ";

std::string
link_target(const std::string &path)
{
	char buf[PATH_MAX];
	// readlink does not end the text with a zero byte, so the string is built from the returned
	// length. A missing path or one that is no link gives -1 and becomes "".
	ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
	return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

/* The real client, as the appliance installed it. */
const std::string drosk_real = link_target(DROSK_PATH);

/* The identifier of the one interface, as another program computes it. */
std::string
expected_hwk()
{
	// The input is the address in MAC without its colons. printf %s adds no newline, which would
	// change the digest. Of the 64 hex digits that sha256sum prints, substr(44, 20) takes the last
	// 20 and leaves out the file name behind them.
	must("printf %s 000a0b0c0d01 | sha256sum >/tmp/digest");
	return slurp("/tmp/digest").substr(44, 20);
}

/*
 * The identity members as the standard emitter writes them: a key with one
 * value as a string, with several as an array.
 */
std::string
info_json(const std::vector<std::pair<std::string, lines>> &members)
{
	// Values are inserted as they are, without JSON escaping, so they must not contain quotes or
	// backslashes. A comma follows each member and each array element but the last, and no newline
	// follows the closing brace, as in the emitter's text.
	std::string s = "{\n";
	for (size_t i = 0; i < members.size(); i++) {
		const auto &[key, vals] = members[i];
		s += "    \"" + key + "\": ";
		if (vals.size() == 1) {
			s += "\"" + vals[0] + "\"";
		} else {
			s += "[\n";
			for (size_t j = 0; j < vals.size(); j++)
				s += "        \"" + vals[j] + "\"" + (j + 1 < vals.size() ? ",\n" : "\n");
			s += "    ]";
		}
		s += i + 1 < members.size() ? ",\n" : "\n";
	}
	return s + "}";
}

/* The members of a machine that started, with the client's features. */
std::string
started_json(const std::string &model, const std::string &hwk, const lines &features)
{
	// The replies are compared as text, so the members stand in the order in which the module
	// emits them.
	return info_json({{"version", {"v1.2-RELEASE"}}, {"model_descr", {DESC}}, {"model", {model}},
	    {"hwk", {hwk}}, {"hwk_version", {"0.21"}}, {"drosk_features", features}});
}

/* What the module answers after a start-up (or none) in a fresh process. */
struct identity {
	// The fields keep these defaults when scene cannot make sense of the output; that case is
	// already reported as a failure there.
	int rc = 0;
	int arch = 0;
	std::string arch_char, model, desc, rootfs, ua, info, extra;
	lines log;
};

/* start: run system_init first; extra: more output of the scene, after the identity's. */
identity
scene(bool start = true, const std::function<std::string()> &extra = {})
{
	// Both records are emptied first, so the messages and calls read afterwards belong to this
	// scene alone.
	syslog_clear();
	calls_clear();
	// The module's facts exist only in the fresh process, so its answers come back as text on
	// standard output and are taken apart again below.
	fresh_outcome f = in_fresh_process([&] {
		int rc = start ? system_init() : 0;
		ucl_ptr top = ucl_new_object();
		if (system_info_internal(top.get()) != 0)
			printf("info failed");
		char *ua = system_get_user_agent();
		// A zero byte parts the fields because no C string can contain one. It is added as a
		// character: the string literal "\0" would add nothing. Eight separators make nine fields,
		// the last being the extra output.
		std::string out = std::to_string(rc) + '\0' + std::to_string(system_get_arch()) + '\0' +
		    system_get_arch_char() + '\0' + system_get_model() + '\0' +
		    system_get_model_desc() + '\0' + system_get_rootfs_dev() + '\0' + ua + '\0' +
		    ucl_json(top.get()) + '\0' + (extra ? extra() : "");
		// The user agent is the caller's to free, here only after its text has been copied into
		// out.
		free(ua);
		// Written with its length, since printf with %s would stop at the first zero byte.
		fwrite(out.data(), 1, out.size(), stdout);
	});
	EXPECT_EQ(f.status, 0) << f.err;
	std::vector<std::string> field;
	size_t start_at = 0, end;
	while ((end = f.out.find('\0', start_at)) != std::string::npos) {
		field.push_back(f.out.substr(start_at, end - start_at));
		start_at = end + 1;
	}
	// The last field has no separator behind it, so the loop leaves it over. It is empty when the
	// scene has no extra output.
	field.push_back(f.out.substr(start_at));
	// Guards the indexing below: a process that ended early leaves fewer fields, and an extra
	// output containing a zero byte would make more.
	if (field.size() != 9) {
		ADD_FAILURE() << "scene output: " << testing::PrintToString(f.out);
		return {};
	}
	identity id;
	id.rc = std::stoi(field[0]);
	id.arch = std::stoi(field[1]);
	id.arch_char = field[2];
	id.model = field[3];
	id.desc = field[4];
	id.rootfs = field[5];
	id.ua = field[6];
	id.info = field[7];
	id.extra = field[8];
	id.log = syslog_messages();
	return id;
}

/* A Halvorn RAVN appliance (amd64) booted from the memory stick, with one Ethernet port or none. */
void
plain_machine(bool port = true)
{
	// Removes every interface but the loopback, so that the identifier can come only from the port
	// added at the end.
	sh("for l in $(ls /sys/class/net); do [ $l = lo ] || ip link del $l 2>/dev/null; done");
	// Takes away the injected failures and the statfs answers of an earlier case. Without this
	// they would leak into the next one, since the machine description is kept in files.
	sh("rm -rf /etc/machine-description/fail /etc/machine-description/statfs/mntfromname "
	   "/etc/machine-description/statfs/version");
	describe("sysctl/hw.machine", "amd64");
	describe("sysctl/dev.halvorn.desc", DESC);
	describe("sysctl/dev.halvorn.model", "RAVN");
	describe("sysctl/machdep.bootmethod", "BIOS");
	geom_fixture("appliance.xml");
	// Points the client back at the real program, whether the last case had linked the stub there
	// or removed the link.
	must("ln -sfn " + drosk_real + " " + DROSK_PATH);
	must("ln -sfn " + STUB + " /sbin/shutdown");
	stub_reset();
	calls_clear();
	// The address is fixed so that the identifier can be computed in advance. Without a port the
	// start-up fails with "cannot calculate the system HWK".
	if (port)
		must("ip link add igc0 type bridge && ip link set igc0 address " + MAC);
}

class Identity : public ::testing::Test {
protected:
	void SetUp() override
	{
		// With an empty target plain_machine could not restore the real client, so the test stops
		// before it changes the machine.
		ASSERT_FALSE(drosk_real.empty());
		plain_machine();
	}
	// Leaves the usual description and links behind, but no port.
	void TearDown() override { plain_machine(false); }
};

TEST_F(Identity, StartsOnEachMachineType)
{
	const std::string hwk = expected_hwk();
	// The loop variable is a std::string, so the comparisons with "amd64" and "arm" below compare
	// text and not pointers.
	for (const std::string arch : {"amd64", "arm", "arm64"}) {
		SCOPED_TRACE(arch);
		describe("sysctl/hw.machine", arch);
		identity id = scene();
		EXPECT_EQ(id.rc, 0);
		EXPECT_EQ(id.arch, arch == "amd64" ? 1 : arch == "arm" ? 2 : 3);
		EXPECT_EQ(id.arch_char, arch);
		EXPECT_EQ(id.model, "RAVN");
		EXPECT_EQ(id.desc, DESC);
		EXPECT_EQ(id.rootfs, "da0s2a");
		EXPECT_EQ(id.ua, UA + ":" + arch + ":" + hwk);
		EXPECT_EQ(id.info, started_json("RAVN", hwk, {"IS-RELEASE", "NEW-FSTYLE"}));
		/* Only the runner speaks: the probe's command and its status. */
		EXPECT_EQ(id.log, (lines{"exec: argv[0]: " + std::string(DROSK_PATH), "exec: argv[1]: -f",
				      "exec: " + std::string(DROSK_PATH) + " exited with status: 0"}));
	}
}

TEST_F(Identity, BeforeStartUp)
{
	// No start-up at all: the members that need one are missing from the JSON, while the version,
	// the identifier's version and the "undefined" feature list are there.
	identity id = scene(false);
	EXPECT_EQ(id.arch, 0);
	EXPECT_EQ(id.arch_char, "unknown");
	EXPECT_EQ(id.model, "");
	EXPECT_EQ(id.desc, "");
	EXPECT_EQ(id.rootfs, "");
	EXPECT_EQ(id.ua, UA + ":unknown");
	EXPECT_EQ(id.info, info_json({{"version", {"v1.2-RELEASE"}}, {"hwk_version", {"0.21"}},
			       {"drosk_features", {"undefined"}}}));
}

TEST_F(Identity, FailuresStopTheStartUp)
{
	const std::string rootfs_failed = "cannot get the rootfs mount info";
	struct {
		const char *what;
		std::function<void()> set_up;
		lines log;
		// Empty stands for the full user agent with machine type and identifier. The column
		// thereby shows how far the start-up got: ":unknown" without a machine type, ":amd64" when
		// it stopped before the identifier, and the full text when only the root file system
		// failed.
		std::string ua;
	} cases[] = {
		{"another machine type", [] { describe("sysctl/hw.machine", "i386"); },
		    {"invalid arch type: i386"}, UA + ":unknown"},
		{"machine type unreadable", [] { describe("fail/sysctl/hw.machine", "ENOENT"); },
		    {"cannot read the machine type"}, UA + ":unknown"},
		{"no description", [] { undescribe("sysctl/dev.halvorn.desc"); },
		    {"cannot read the system descr"}, UA + ":amd64"},
		{"no model", [] { undescribe("sysctl/dev.halvorn.model"); },
		    {"cannot read the system model"}, UA + ":amd64"},
		{"no identifier", [] { plain_machine(false); }, {"cannot calculate the system HWK"},
		    UA + ":amd64"},
		{"statfs fails", [] { describe("fail/statfs", "EIO"); },
		    {"system_get_rootfs_mount statfs error: Input/output error", rootfs_failed}, ""},
		{"another statfs layout", [] { describe("statfs/version", "0x20140517"); },
		    {"system_get_rootfs_mount: statfs invalid version: 0x20140517", rootfs_failed}, ""},
	};
	const std::string hwk = expected_hwk();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Repairs what the previous case broke, so that each case has just its own fault.
		plain_machine();
		c.set_up();
		identity id = scene();
		EXPECT_EQ(id.rc, -1);
		EXPECT_EQ(id.log, c.log);
		EXPECT_EQ(id.ua, c.ua.empty() ? UA + ":amd64:" + hwk : c.ua);
	}

	/* What was gathered before the failure stays. */
	plain_machine(false);
	// The description and the model were read before the identifier failed, so they are in the
	// JSON. The log has no "exec:" line and the features read "undefined": the probe was not
	// reached.
	identity id = scene();
	EXPECT_EQ(id.log, lines{"cannot calculate the system HWK"});
	EXPECT_EQ(id.info, info_json({{"version", {"v1.2-RELEASE"}}, {"model_descr", {DESC}},
			       {"model", {"RAVN"}}, {"hwk_version", {"0.21"}},
			       {"drosk_features", {"undefined"}}}));
}

TEST_F(Identity, InstallMediumByTheLabelOfTheRoot)
{
	const std::string refused = "system_get_rootfs_mount: invalid rootfs label: ";
	const std::string failed = "cannot get the rootfs mount info";
	// The device comes from the GEOM tree and not from the label: the same UFS label leads to
	// da0s2a in one fixture and to da0p2 in another. The UFS label must match in case and in full;
	// the optical one may differ in case but not in length.
	struct {
		const char *mntfrom;
		const char *fixture;
		int rc;
		std::string rootfs;
		lines log;	/* besides the runner's */
	} cases[] = {
		{"/dev/ufs/Kestrix_Install", "appliance.xml", 0, "da0s2a", {}},
		{"/dev/ufs/Kestrix_Install", "labels.xml", 0, "da0p2", {}},
		{"/dev/iso9660/Kestrix", "labels.xml", 0, "cd0", {}},
		/* The optical label is the medium in any case, and so is its device. */
		{"/dev/iso9660/KESTRIX", "optical-upper-case.xml", 0, "cd0", {}},
		{"/dev/iso9660/kestrix", "labels.xml", 0, "cd0", {}},
		/* Not in the tree, or over nothing: no device, and no failure. */
		{"/dev/iso9660/Kestrix", "appliance.xml", 0, "", {}},
		{"/dev/ufs/Kestrix_Install", "unattached-consumer.xml", 0, "", {}},
		{"/dev/ufs/Kestrix_install", "appliance.xml", -1, "", {refused + "/dev/ufs/Kestrix_install", failed}},
		{"/dev/ufs/KESTRIX_INSTALL", "appliance.xml", -1, "",
		    {refused + "/dev/ufs/KESTRIX_INSTALL", failed}},
		{"/dev/ufs/Kestrix_Install2", "appliance.xml", -1, "",
		    {refused + "/dev/ufs/Kestrix_Install2", failed}},
		{"/dev/iso9660/Kestrix2", "labels.xml", -1, "", {refused + "/dev/iso9660/Kestrix2", failed}},
		{"ufs/Kestrix_Install", "appliance.xml", -1, "", {refused + "ufs/Kestrix_Install", failed}},
		{"/dev/da0s2a", "appliance.xml", -1, "", {refused + "/dev/da0s2a", failed}},
		{"/dev/ufs/Kestrix_Install", "no-label-class.xml", -1, "", {"GEOM class not found: label", failed}},
		{"/dev/ufs/Kestrix_Install", "failing-tree.xml", -1, "",
		    {"Cannot get GEOM tree: Invalid argument", failed}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.mntfrom) + " over " + c.fixture);
		// Each case sets both the mount name and the tree, so nothing of the previous one remains
		// to be reset.
		describe("statfs/mntfromname", c.mntfrom);
		geom_fixture(c.fixture);
		identity id = scene();
		EXPECT_EQ(id.rc, c.rc);
		EXPECT_EQ(id.rootfs, c.rootfs);
		// A start-up that succeeds also runs the feature probe, whose "exec:" lines would differ
		// between good and failed cases. They are dropped so that the table lists only the
		// module's own messages.
		lines log;
		for (const auto &l : id.log)
			if (!l.starts_with("exec: "))
				log.push_back(l);
		EXPECT_EQ(log, c.log);
	}
}

TEST_F(Identity, FeatureProbe)
{
	const std::string hwk = expected_hwk();
	// A feature counts only with its value 1 and the newline behind it, and the new file style
	// also needs a line before it: after "osversion: 1" it is found, as the first line it is not.
	// Lines printed before a failing exit still count, as the case with status 3 shows.
	struct {
		const char *what;
		const char *client;	/* "real", "stub" or "missing" */
		stub_behaviour stub;
		lines features;
		int status;		/* of the client, as the runner reports it */
	} cases[] = {
		{"the real client", "real", {}, {"IS-RELEASE", "NEW-FSTYLE"}, 0},
		{"every line", "stub", {0, "is-release: 1\nosversion: 1\nrepodir-new-fstyle: 1\n", "", ""},
		    {"IS-RELEASE", "NEW-FSTYLE"}, 0},
		{"release only", "stub", {0, "is-release: 1\nosversion: 1\n", "", ""}, {"IS-RELEASE"}, 0},
		{"new file style only", "stub", {0, "osversion: 1\nrepodir-new-fstyle: 1\n", "", ""},
		    {"NEW-FSTYLE"}, 0},
		{"new file style as the first line", "stub", {0, "repodir-new-fstyle: 1\n", "", ""},
		    {"undefined"}, 0},
		{"a line without its end", "stub", {0, "is-release: 1", "", ""}, {"undefined"}, 0},
		{"a feature switched off", "stub", {0, "is-release: 0\n", "", ""}, {"undefined"}, 0},
		{"features on standard error", "stub", {0, "", "is-release: 1\n", ""}, {"undefined"}, 0},
		{"no lines", "stub", {0, "", "", ""}, {"undefined"}, 0},
		{"failing after its lines", "stub", {3, "is-release: 1\nrepodir-new-fstyle: 1\n", "", ""},
		    {"IS-RELEASE", "NEW-FSTYLE"}, 3},
		{"failing without lines", "stub", {2, "", "-f: unknown option\n", ""}, {"undefined"}, 2},
		{"cannot be run", "missing", {}, {"undefined"}, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Brings back the real client and resets the stub, which the previous case may have
		// replaced or removed.
		plain_machine();
		// The column is a plain C string; wrapping it in std::string makes this a comparison of
		// text.
		if (std::string(c.client) == "stub") {
			must("ln -sfn " + STUB + " " + DROSK_PATH);
			stub("Kestrix-drosk-static", c.stub);
		} else if (std::string(c.client) == "missing") {
			must(std::string("rm -f ") + DROSK_PATH);
		}
		identity id = scene();
		/* A failed probe is no failure of the start-up. */
		EXPECT_EQ(id.rc, 0);
		EXPECT_EQ(id.info, started_json("RAVN", hwk, c.features));
		// The message is searched for with its exact status, so a failure reported with another
		// number does not count as found.
		bool failed_line = false;
		for (const auto &l : id.log)
			failed_line |= l == PROBE_FAILED + "(" + std::to_string(c.status) + ")";
		EXPECT_EQ(failed_line, c.status != 0);
		// Only the stub records how it was called; the real client leaves nothing to check.
		if (std::string(c.client) == "stub") {
			auto probe = calls("Kestrix-drosk-static");
			// ASSERT, because the next lines index the first call.
			ASSERT_EQ(probe.size(), 1u);
			EXPECT_EQ(probe[0].argv, (lines{DROSK_PATH, "-f"}));
			// The identifier is already part of the user agent here, so it must be computed before
			// the probe runs.
			EXPECT_EQ(probe[0].env["HTTP_USER_AGENT"], UA + ":amd64:" + hwk);
		}
	}
}

TEST_F(Identity, RebootThroughTheShutdownCommand)
{
	const std::string hwk = expected_hwk();
	// Halt wins when both flags are given, and a bit that is neither of them, such as 0x1, means a
	// plain reboot. The command's exit status is passed on, so 7 gives 7; a command that cannot be
	// run gives 1.
	struct {
		int howto;
		const char *flag;
		int exit;
		int rc;
	} cases[] = {
		{0, "-r", 0, 0},
		{RB_HALT, "-h", 0, 0},
		{RB_POWEROFF, "-p", 0, 0},
		{RB_HALT | RB_POWEROFF, "-h", 0, 0},
		{0x1, "-r", 0, 0},
		{0, "-r", 1, 1},
		{RB_POWEROFF, "-p", 7, 7},
		{0, "-r", -1, 1},	/* cannot be run */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.flag) + " exit " + std::to_string(c.exit));
		// Linked again in each round, since the case that cannot be run removes it.
		must("ln -sfn " + STUB + " /sbin/shutdown");
		if (c.exit == -1)
			must("rm /sbin/shutdown");
		else
			stub("shutdown", {c.exit, "", "", ""});
		// The reboot is called inside the fresh process, after its start-up, so the command
		// inherits the full user agent. Its result comes back as text in the extra field.
		identity id = scene(true, [&] { return std::to_string(system_reboot(c.howto)); });
		EXPECT_EQ(id.extra, std::to_string(c.rc));
		bool failed_line = false;
		for (const auto &l : id.log)
			failed_line |= l == "system_reboot: Failed to reboot the system.";
		EXPECT_EQ(failed_line, c.rc != 0);
		// Without a command there is no recorded call to look at.
		if (c.exit == -1)
			continue;
		auto sd = calls("/sbin/shutdown");
		ASSERT_EQ(sd.size(), 1u);
		EXPECT_EQ(sd[0].argv, (lines{"/sbin/shutdown", c.flag, "now"}));
		EXPECT_EQ(sd[0].env["HTTP_USER_AGENT"], UA + ":amd64:" + hwk);
	}
}

TEST(SysctlName, TheTextOrNothing)
{
	describe("sysctl/dev.halvorn.desc", DESC);
	// Starts as an address that is not null, so the check for nullptr further down proves that the
	// function itself cleared the pointer.
	char *buf = reinterpret_cast<char *>(1);
	ASSERT_EQ(system_sysctl_name("dev.halvorn.desc", &buf), 0);
	EXPECT_EQ(std::string(buf), DESC);
	// On success the text belongs to the caller.
	free(buf);

	buf = reinterpret_cast<char *>(1);
	EXPECT_EQ(system_sysctl_name("dev.halvorn.nothing", &buf), -1);
	EXPECT_EQ(buf, nullptr);
	describe("fail/sysctl/dev.halvorn.desc", "EIO");
	EXPECT_EQ(system_sysctl_name("dev.halvorn.desc", &buf), -1);
	EXPECT_EQ(buf, nullptr);
	// The injected failure is a file and would outlast this test, so it is removed here.
	undescribe("fail/sysctl/dev.halvorn.desc");
}

TEST(SysctlName, AValueThatGrowsInBetweenFailsCleanly)
{
	// The two values differ widely in length, 1 and 3000 bytes, so a buffer sized for the small
	// one cannot hold the large one.
	const std::string small = "a", large(3000, 'L');
	// Atomic because one thread writes it while the other reads it in its loop condition.
	std::atomic<bool> stop = false;
	/* Swapped whole, so every read sees one of the two. */
	std::thread flip([&] {
		for (int i = 0; !stop; i++) {
			// Written under another name and then renamed within the same directory, which
			// replaces the old file in one step. Writing kx.grow directly would let a reader see
			// half a value.
			spit("/etc/machine-description/sysctl/.grow", i % 2 != 0 ? large : small);
			rename("/etc/machine-description/sysctl/.grow", "/etc/machine-description/sysctl/kx.grow");
		}
	});
	for (int i = 0; i < 2000; i++) {
		char *buf = nullptr;
		// Failing is allowed, both when the value changes during the read and in the first rounds,
		// when the node may not exist yet. The pointer must then be null, so there is nothing to
		// free.
		if (system_sysctl_name("kx.grow", &buf) == -1) {
			EXPECT_EQ(buf, nullptr);
			continue;
		}
		std::string got(buf);
		free(buf);
		// Reports only the size, since a wrong value can be thousands of characters long. Nothing
		// in this loop may leave the test early: destroying a thread that has not been joined ends
		// the process.
		if (got != small && got != large)
			ADD_FAILURE() << "read " << got.size() << " bytes";
	}
	// Must come before the join, which would otherwise wait for ever.
	stop = true;
	flip.join();
	// Only after the join, or the thread could create the node again.
	undescribe("sysctl/kx.grow");
}

/* The install defaults that the identity leads to. */
struct defaults {
	// Only the settings that differ between machines are listed; settings_json fills in the others
	// as fixed text.
	const char *boot;
	const char *console;
	bool serial;
	bool export_config;
	const char *scheme;
	const char *swap;
};

std::string
settings_json(const defaults &d)
{
	// JSON booleans stand without quotes, so they are spelled out here and inserted bare.
	auto b = [](bool v) { return v ? "true" : "false"; };
	return std::string("{\n    \"install_settings\": {\n") +
	    "        \"boot_type\": \"" + d.boot + "\",\n" +
	    "        \"GX_repositories\": false,\n" +
	    "        \"export_config\": " + b(d.export_config) + ",\n" +
	    "        \"low_capacity\": false,\n" +
	    "        \"console_type\": \"" + d.console + "\",\n" +
	    "        \"serial_console_enabled\": " + b(d.serial) + ",\n" +
	    "        \"file_system_type\": \"ZFS\",\n" +
	    "        \"ZFS_pool_name\": \"Kestrix\",\n" +
	    "        \"ZFS_volume_type\": \"stripe\",\n" +
	    "        \"partition_type\": \"" + d.scheme + "\",\n" +
	    "        \"swap_size\": \"" + d.swap + "\",\n" +
	    "        \"min_disks\": 1,\n" +
	    "        \"mountp\": \"/mnt\",\n" +
	    "        \"disks\": \"\"\n" +
	    "    }\n}";
}

std::string
settings_info()
{
	ucl_ptr top = ucl_new_object();
	// The failure is returned as text because this runs inside the fresh process. It can never
	// equal a settings text, so the caller's comparison fails.
	if (Kestrix_install_info(top.get()) != 0)
		return "info failed";
	return ucl_json(top.get());
}

TEST_F(Identity, InstallDefaultsPerMachine)
{
	// A known model outranks the boot method: RAVH booted by UEFI still gets BIOS, and RAVZ booted
	// by BIOS gets UEFI. On arm64 both models get UEFI, MBR and no swap. Otherwise only the exact
	// word "UEFI" selects UEFI; "uefi", a missing node and the unknown model "ravn" end with BIOS
	// and video.
	struct {
		const char *arch;
		const char *model;
		const char *bootmethod;	/* null: the node is missing */
		defaults d;
	} cases[] = {
		{"amd64", "RAVN", "BIOS", {"BIOS", "none", true, true, "GPT", "1G"}},
		{"amd64", "RAVH", "UEFI", {"BIOS", "none", true, false, "GPT", "1G"}},
		{"amd64", "RAVZ", "BIOS", {"UEFI", "efi", true, true, "GPT", "1G"}},
		{"arm", "RAVS", "BIOS", {"BIOS", "none", true, true, "GPT", "1G"}},
		{"arm64", "RAVN", "BIOS", {"UEFI", "efi", true, true, "MBR", "disabled"}},
		{"arm64", "Generic", nullptr, {"UEFI", "efi", true, true, "MBR", "disabled"}},
		{"amd64", "Generic", "UEFI", {"UEFI", "efi", false, true, "GPT", "1G"}},
		{"amd64", "Generic", "BIOS", {"BIOS", "video", false, true, "GPT", "1G"}},
		{"amd64", "Generic", "uefi", {"BIOS", "video", false, true, "GPT", "1G"}},
		{"amd64", "Generic", nullptr, {"BIOS", "video", false, true, "GPT", "1G"}},
		{"amd64", "ravn", "BIOS", {"BIOS", "video", false, true, "GPT", "1G"}},
		{"arm", "", "UEFI", {"UEFI", "efi", false, true, "GPT", "1G"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.arch) + " " + c.model + " " + (c.bootmethod ? c.bootmethod : "-"));
		describe("sysctl/hw.machine", c.arch);
		describe("sysctl/dev.halvorn.model", c.model);
		if (c.bootmethod != nullptr)
			describe("sysctl/machdep.bootmethod", c.bootmethod);
		else
			undescribe("sysctl/machdep.bootmethod");
		// The defaults follow from the identity, so Kestrix_init has to run after the start-up and
		// in the same process. The settings are read there too, as they are gone when it ends.
		identity id = scene(true, [] {
			Kestrix_init();
			return settings_info();
		});
		EXPECT_EQ(id.rc, 0);
		EXPECT_EQ(id.extra, settings_json(c.d));
	}
}

TEST_F(Identity, LowCapacityOffOnArm64KeepsMbr)
{
	describe("sysctl/hw.machine", "arm64");
	identity id = scene(true, [] {
		Kestrix_init();
		// Moves away from MBR, so that finding MBR at the end shows it was restored and not merely
		// left alone.
		Kestrix_install_part_scheme("GPT");
		low_capacity_set(1);
		low_capacity_set(0);
		return settings_info();
	});
	// Turning low capacity off brings back the machine's own partition scheme, but the swap size
	// becomes 1G, where a fresh arm64 start shows "disabled".
	EXPECT_EQ(id.extra, settings_json({"UEFI", "efi", true, true, "MBR", "1G"}));
}

} // namespace
