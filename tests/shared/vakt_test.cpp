/*
 * The device identifier on the appliance: real interfaces, the machine
 * description for what Linux cannot show (model, bus, kernel environment,
 * link aggregation, wireless, hardware addresses) and the U-Boot tool's stub.
 * The model and tool answers are kept per process, so each scene runs in a
 * fresh one.
 */
#include "appliance.h"
#include "fresh_process.h"

#include "shared/vakt.h"

#include <gtest/gtest.h>

#include <netinet/ether.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using namespace appliance;

namespace {

// The scenes fork without an exec, so a fatal message from vakt carries this test binary's own
// name as its prefix.
const std::string prog = program_invocation_short_name;
const std::string uboot_env = "/usr/local/sbin/u-boot-env";
const std::string stub_program = "/usr/local/libexec/appliance/stub";

// The three addresses differ only in the last byte, so the hashed text shows which ports were
// counted and in which order. A, for instance, enters that text as 000a0b0c0d01, without its
// colons.
const std::string A = "00:0a:0b:0c:0d:01", B = "00:0a:0b:0c:0d:02", C = "00:0a:0b:0c:0d:03";
// The bus name stands after other text here. One scene puts armada380-mbus at the very first byte
// instead and expects it not to be recognised.
const std::string ARMADA_BUS = "name=soc compat=marvell,armada380-mbus";

std::string
hex(const unsigned char *b, size_t n)
{
	std::string s;
	// Two digits and the terminating NUL that snprintf writes.
	char d[3];
	for (size_t i = 0; i < n; i++) {
		snprintf(d, sizeof(d), "%02x", b[i]);
		s += d;
	}
	return s;
}

/* The identifier of the hashed text, as another program computes it. */
std::string
digest_tail(const std::string &hashed)
{
	// printf %s adds no newline, which would change the digest. The text goes between single
	// quotes, so it must not contain one.
	must("printf %s '" + hashed + "' | sha256sum >/tmp/digest");
	// sha256sum prints 64 hex digits first; offset 44 with length 20 takes the last 20 of them,
	// the final ten bytes of the digest.
	return slurp("/tmp/digest").substr(44, 20);
}

/* vakt in a fresh process: "<result> <the buffer in hex>". */
fresh_outcome
run_vakt()
{
	// The result travels back as text, because memory the child changes is not seen by the parent.
	// If vakt exits the process, the printf is not reached and only the status and the error
	// output tell what happened.
	return in_fresh_process([] {
		auto *hwk = static_cast<unsigned char *>(calloc(1, VAKT_LEN));
		// The filler makes untouched bytes visible as "ee". A scene without an identifier expects
		// zeros, so it also proves that vakt cleared the buffer.
		memset(hwk, 0xee, VAKT_LEN);
		int rc = vakt(&hwk, VAKT_LEN);
		printf("%d %s", rc, hex(hwk, VAKT_LEN).c_str());
		free(hwk);
	});
}

/* One interface of its own (a bridge), with this address. */
void
port(const std::string &name, const std::string &mac)
{
	// A bridge needs no peer or parent device, so any name and address can be given to it alone.
	must("ip link add " + name + " type bridge");
	must("ip link set " + name + " address " + mac);
}

/* Back to a machine with the loopback only, and the tool as installed. */
void
plain_machine()
{
	// Failures are ignored here, since an interface may already have vanished together with
	// another one removed earlier in the loop.
	sh("for l in $(ls /sys/class/net); do [ $l = lo ] || ip link del $l 2>/dev/null; done");
	// These two trees are dropped whole, while the sysctl nodes below are removed one by one so
	// that the rest of the sysctl description stays.
	sh("rm -rf /etc/machine-description/interfaces /etc/machine-description/kenv");
	undescribe("sysctl/dev.halvorn.model");
	undescribe("sysctl/dev.simplebus.0.%pnpinfo");
	// Scenes delete the tool's link or change the mode of the program behind it; both are restored
	// here, or the next scene would inherit them.
	must("ln -sfn " + stub_program + " " + uboot_env + " && chmod 0755 " + stub_program);
	stub_reset();
	calls_clear();
}

class Vakt : public ::testing::Test {
protected:
	// Cleaning on both sides protects a test from what ran before it and leaves nothing behind for
	// later ones, even when an assertion fails.
	void SetUp() override { plain_machine(); }
	void TearDown() override { plain_machine(); }
};

} // namespace

// Each row describes a machine, runs vakt once and checks the outcome together with the calls made
// to the U-Boot tool. The expected texts list addresses in ascending order, not in order of
// creation: em0 with B made before igb0 with A still gives 000a0b0c0d01000a0b0c0d02. Duplicates
// stay in, and an address from the tool keeps the letter case it was printed in.
TEST_F(Vakt, Scenes)
{
	const std::string zeros(20, '0');
	struct {
		const char *name;
		std::vector<std::pair<std::string, std::string>> ports;
		std::map<std::string, std::string> description;
		std::string tool;	/* the U-Boot tool's script; "missing"; or nothing */
		// Null keeps the 0755 set by plain_machine. With 0550 the tool must not be run, and the
		// interface's own address is expected instead.
		const char *tool_mode;
		std::string hashed;	/* the texts that must be hashed; empty: no identifier */
		// The argument of each recorded call, in order. An empty list asserts that the tool was
		// not run at all.
		std::vector<std::string> tool_args;
		// When set, hashed is not looked at. The row without separators prints 17 characters,
		// exactly the length of a colon-separated address, so it shows that length alone does not
		// make an answer valid.
		std::string fatal;	/* message of an exit with status 1 */
	} scenes[] = {
		{"one interface", {{"em0", A}}, {}, "", nullptr, "000a0b0c0d01", {}, ""},
		{"kernel order igb0, em0", {{"igb0", A}, {"em0", B}}, {}, "", nullptr,
		    "000a0b0c0d01000a0b0c0d02", {}, ""},
		{"kernel order em0, igb0", {{"em0", B}, {"igb0", A}}, {}, "", nullptr,
		    "000a0b0c0d01000a0b0c0d02", {}, ""},
		{"one address on two interfaces", {{"em0", A}, {"igb0", A}}, {}, "", nullptr,
		    "000a0b0c0d01000a0b0c0d01", {}, ""},
		{"hardware address, not the configured one", {{"em0", A}},
		    {{"interfaces/em0/hwaddr", "00:1b:21:aa:bb:cc"}}, "", nullptr, "001b21aabbcc", {}, ""},
		{"model RAVF: ix and igc only", {{"em0", A}, {"ix0", B}, {"igc0", C}},
		    {{"sysctl/dev.halvorn.model", "RAVF"}}, "", nullptr, "000a0b0c0d02000a0b0c0d03", {},
		    ""},
		{"model RAVC: mvneta only", {{"em0", A}, {"mvneta0", B}},
		    {{"sysctl/dev.halvorn.model", "RAVC"}}, "", nullptr, "000a0b0c0d02", {}, ""},
		{"another model: every interface", {{"em0", A}, {"ix0", B}},
		    {{"sysctl/dev.halvorn.model", "RAVA"}}, "", nullptr, "000a0b0c0d01000a0b0c0d02", {},
		    ""},
		{"link aggregation reads as zeros", {{"em0", A}, {"lagg0", B}},
		    {{"interfaces/lagg0/type", "161"}}, "", nullptr, "000a0b0c0d01", {}, ""},
		{"link aggregation with an address", {{"em0", A}, {"lagg0", B}},
		    {{"interfaces/lagg0/type", "161"}, {"interfaces/lagg0/hwaddr", C}}, "", nullptr,
		    "000a0b0c0d01000a0b0c0d03", {}, ""},
		{"all ones", {{"em0", A}, {"igb0", B}},
		    {{"interfaces/em0/hwaddr", "ff:ff:ff:ff:ff:ff"}}, "", nullptr, "000a0b0c0d02", {}, ""},
		{"wireless", {{"em0", A}, {"wlan0", B}}, {{"interfaces/wlan0/wireless", "1"}}, "", nullptr,
		    "000a0b0c0d01", {}, ""},
		{"loopback and wireless only", {{"wlan0", B}}, {{"interfaces/wlan0/wireless", "1"}}, "",
		    nullptr, "", {}, ""},
		{"loopback only", {}, {}, "", nullptr, "", {}, ""},

		/* The Armada 380 appliance. */
		{"kernel environment has the variable", {{"mvneta0", A}, {"em0", B}},
		    {{"sysctl/dev.halvorn.model", "RAVA"}, {"sysctl/dev.simplebus.0.%pnpinfo", ARMADA_BUS},
			{"kenv/uboot.eth1addr", "00:50:43:00:00:01"}},
		    "echo 00:50:43:aa:bb:01", "0555", "000a0b0c0d01", {}, ""},
		{"address from the tool", {{"mvneta0", A}, {"em0", B}},
		    {{"sysctl/dev.halvorn.model", "RAVA"}, {"sysctl/dev.simplebus.0.%pnpinfo", ARMADA_BUS}},
		    "echo 00:50:43:aa:bb:01", "0555", "005043aabb01", {"eth1addr"}, ""},
		{"every port from the tool", {{"mvneta0", A}, {"mvneta1", B}, {"mvneta2", C}},
		    {{"sysctl/dev.halvorn.model", "RAVA"}, {"sysctl/dev.simplebus.0.%pnpinfo", ARMADA_BUS}},
		    "case $1 in eth1addr) echo 00:50:43:00:00:11;; eth2addr) echo 00-50-43-00-00-22;;"
		    " ethaddr) echo 00:50:43:00:00:33;; esac",
		    "0555", "005043000011005043000022005043000033", {"eth1addr", "eth2addr", "ethaddr"},
		    ""},
		{"tool prints upper case", {{"mvneta0", A}},
		    {{"sysctl/dev.halvorn.model", "RAVA"}, {"sysctl/dev.simplebus.0.%pnpinfo", ARMADA_BUS}},
		    "echo 00:50:43:AA:BB:01", "0555", "005043AABB01", {"eth1addr"}, ""},
		{"no model node: every interface, ports still from the tool", {{"mvneta0", A}, {"em0", B}},
		    {{"sysctl/dev.simplebus.0.%pnpinfo", ARMADA_BUS}}, "echo 00:50:43:aa:bb:01", "0555",
		    "000a0b0c0d02005043aabb01", {"eth1addr"}, ""},
		{"tool not executable by others", {{"mvneta0", A}},
		    {{"sysctl/dev.halvorn.model", "RAVA"}, {"sysctl/dev.simplebus.0.%pnpinfo", ARMADA_BUS}},
		    "echo 00:50:43:aa:bb:01", "0550", "000a0b0c0d01", {}, ""},
		{"bus text at the first byte is not the appliance", {{"mvneta0", A}, {"em0", B}},
		    {{"sysctl/dev.halvorn.model", "RAVA"},
			{"sysctl/dev.simplebus.0.%pnpinfo", "armada380-mbus"}},
		    "echo 00:50:43:aa:bb:01", "0555", "000a0b0c0d01000a0b0c0d02", {}, ""},
		{"tool missing", {{"mvneta0", A}},
		    {{"sysctl/dev.halvorn.model", "RAVA"}, {"sysctl/dev.simplebus.0.%pnpinfo", ARMADA_BUS}},
		    "missing", nullptr, "", {},
		    "cannot stat file: /usr/local/sbin/u-boot-env: No such file or directory"},
		{"tool fails", {{"mvneta0", A}},
		    {{"sysctl/dev.halvorn.model", "RAVA"}, {"sysctl/dev.simplebus.0.%pnpinfo", ARMADA_BUS}},
		    "echo 00:50:43:aa:bb:01; exit 1", "0555", "", {"eth1addr"},
		    "Invalid MAC address detected."},
		{"tool prints nothing", {{"mvneta0", A}},
		    {{"sysctl/dev.halvorn.model", "RAVA"}, {"sysctl/dev.simplebus.0.%pnpinfo", ARMADA_BUS}},
		    "exit 0", "0555", "", {"eth1addr"}, "cannot read from child: Success"},
		{"tool prints a short address", {{"mvneta0", A}},
		    {{"sysctl/dev.halvorn.model", "RAVA"}, {"sysctl/dev.simplebus.0.%pnpinfo", ARMADA_BUS}},
		    "echo 00:50:43:aa:bb", "0555", "", {"eth1addr"}, "Invalid MAC address detected."},
		{"tool prints no separators", {{"mvneta0", A}},
		    {{"sysctl/dev.halvorn.model", "RAVA"}, {"sysctl/dev.simplebus.0.%pnpinfo", ARMADA_BUS}},
		    "echo 00504300aabb01234", "0555", "", {"eth1addr"}, "Invalid MAC address detected."},
	};
	for (const auto &s : scenes) {
		SCOPED_TRACE(s.name);
		// SetUp runs once for the whole table, so every row has to clear the machine left by the
		// row before.
		plain_machine();
		for (const auto &[name, mac] : s.ports)
			port(name, mac);
		for (const auto &[key, value] : s.description)
			describe(key, value);
		// Only the link is removed; the stub program it points to stays for the other scenes.
		if (s.tool == "missing")
			must("rm " + uboot_env);
		else if (!s.tool.empty())
			stub("u-boot-env", {.run = s.tool + "\n"});
		if (s.tool_mode != nullptr)
			must(std::string("chmod ") + s.tool_mode + " " + stub_program);

		auto o = run_vakt();
		if (!s.fatal.empty()) {
			EXPECT_EQ(o.status, 1);
			EXPECT_EQ(o.err, prog + ": " + s.fatal + "\n");
		} else {
			EXPECT_EQ(o.status, 0);
			EXPECT_EQ(o.err, "");
			// For the row "one interface" this is "1 " and the last 20 digits of the SHA-256 of
			// 000a0b0c0d01.
			EXPECT_EQ(o.out, s.hashed.empty() ? "0 " + zeros : "1 " + digest_tail(s.hashed));
		}
		std::vector<std::string> args;
		for (const auto &c : calls("u-boot-env")) {
			// Two entries are expected: the tool's full path and one variable name.
			EXPECT_EQ(c.argv.size(), 2u);
			EXPECT_EQ(c.argv[0], uboot_env);
			args.push_back(c.argv.back());
		}
		EXPECT_EQ(args, s.tool_args);
	}
}

// Both devices have addresses, and tap0 is also described with type 161 and a hardware address.
// That description makes lagg0 count in the scene table, yet here only em0 may enter the hash.
TEST_F(Vakt, TapAndVxlanNeverCount)
{
	port("em0", A);
	tap("tap0", B);
	must("ip link add vxlan0 type vxlan id 42 dstport 4789 dev em0");
	must("ip link set vxlan0 address " + C);
	describe("interfaces/tap0/type", "161");
	describe("interfaces/tap0/hwaddr", B);
	EXPECT_EQ(run_vakt().out, "1 " + digest_tail("000a0b0c0d01"));
}

TEST_F(Vakt, WrongLengthLeavesTheBufferAlone)
{
	port("em0", A);
	unsigned char buf[VAKT_LEN];
	memset(buf, 0xee, sizeof(buf));
	unsigned char *hwk = buf;
	// A length one short of VAKT_LEN must be refused with -1 before anything is written, so all
	// ten filler bytes survive.
	EXPECT_EQ(vakt(&hwk, 9), -1);
	EXPECT_EQ(hex(buf, sizeof(buf)), std::string(20, 'e'));
}

TEST_F(Vakt, VersionInOneBuffer)
{
	char *v = vakt_version();
	EXPECT_STREQ(v, "0.21");
	// The caller's change must be undone by the next call, which has to return the same pointer
	// with the text written anew.
	v[0] = 'x';
	EXPECT_EQ(vakt_version(), v);
	EXPECT_STREQ(v, "0.21");
}

TEST_F(Vakt, GetMacOfNamedInterfaces)
{
	port("em0", A);
	port("wlan0", B);
	describe("interfaces/wlan0/wireless", "1");
	port("lagg0", C);
	describe("interfaces/lagg0/type", "161");
	tap("tap0", C);
	struct {
		const char *name;
		int result;
	} cases[] = {
		{"em0", 1},
		{"em", 0},
		{"wlan0", 0},
		{"lagg0", 0},
		{"tap0", 0},
		{"lo", 0},
		{"nosuch0", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Starting from zeros lets the check below show that a result of 0 leaves no address
		// behind.
		struct ether_addr mac = {};
		EXPECT_EQ(get_mac(c.name, &mac), c.result);
		EXPECT_EQ(hex(mac.ether_addr_octet, 6), c.result == 1 ? "000a0b0c0d01" : std::string(12, '0'));
	}
}

TEST_F(Vakt, PrinterShowsTheIdentifierInHex)
{
	port("em0", A);
	port("igb0", B);
	// The redirected descriptors survive the exec, so the printer's output is captured. If execl
	// failed, the child would still end with status 0; the comparison of the output is what would
	// notice.
	auto o = in_fresh_process([] { execl(VAKT_PRINT, VAKT_PRINT, nullptr); });
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.out, digest_tail("000a0b0c0d01000a0b0c0d02") + "\n");

	plain_machine();
	o = in_fresh_process([] { execl(VAKT_PRINT, VAKT_PRINT, nullptr); });
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.err, "vakt-print: no device identifier: no qualifying Ethernet interface\n");
}
