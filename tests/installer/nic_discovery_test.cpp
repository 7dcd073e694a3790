/*
 * Interface discovery and the default assignment on the appliance: real
 * interfaces (veth pairs, bridges, a tap and a tun device) with the machine
 * description's overrides for what this kernel cannot make (a link
 * aggregation, a wireless port, failing media queries, other hardware
 * addresses and drivers), and the model from the system identity.
 * Discovery runs once per process, so every start-up runs in a fresh one.
 */
#include "appliance.h"
#include "fresh_process.h"
#include "scripts.h"
#include "support.h"

#include "installer/nic.h"
#include "installer/state.h"
#include "installer/system.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace appliance;

namespace {

using lines = std::vector<std::string>;

const std::string STUB = "/usr/local/libexec/appliance/stub";
const int BOTH = STATE_LAN_ASSIGNED | STATE_WAN_ASSIGNED;

/* The LAN's setup with its defaults. */
std::string
lan_setup(const std::string &name, const std::string &vlan = "")
{
	return "Kestrix-lan-setup -i " + name + (vlan.empty() ? "" : " -V " + vlan + " -p 0") +
	    " -T STATIC -I 192.168.1.1 -M 255.255.255.0 -B 24 -U -N 192.168.1.0 -D -S 192.168.1.100 -E "
	    "192.168.1.199";
}

/* A machine of the model ("" for none) with only the loopback interface. */
void
machine(const std::string &model)
{
	sh("for l in $(ls /sys/class/net); do [ $l = lo ] || ip link del $l 2>/dev/null; done");
	sh("rm -rf /etc/machine-description/interfaces");
	describe("sysctl/hw.machine", "amd64");
	describe("sysctl/dev.halvorn.desc", "Halvorn appliance");
	if (model.empty())
		undescribe("sysctl/dev.halvorn.model");
	else
		describe("sysctl/dev.halvorn.model", model);
	must("ln -sfn " + STUB + " " + DROSK_PATH);
	stub_reset();
}

void
ports(const lines &names)
{
	for (const std::string &name : names)
		must("ip link add " + name + " type bridge");
}

/* A link aggregation, with the hardware address of its first port. */
void
lagg(const std::string &name, const std::string &hwaddr)
{
	must("ip link add " + name + " type bridge");
	describe("interfaces/" + name + "/type", "161");
	if (!hwaddr.empty())
		describe("interfaces/" + name + "/hwaddr", hwaddr);
}

struct start_up {
	int rc = 0;
	int bits = 0;
	std::string reply;	/* "nics", "nic_count", "lan" and "wan", as the information reply has them */
	lines scripts;		/* script_lines() */
	lines log;		/* without the runner's lines */
};

/*
 * Start-up as far as the interfaces: the identity (for the model), then
 * discovery; then `then`, and the reply's members.
 */
start_up
start(const std::function<void()> &then = {})
{
	fresh_outcome f = in_fresh_process([&] {
		state_init();
		system_init();
		calls_clear();
		syslog_clear();
		int rc = nic_init();
		if (then)
			then();
		ucl_ptr top = ucl_new_object();
		int info = nic_info(top.get());
		ucl_ptr settings = ucl_new_object();
		if_info(settings.get());
		for (const char *side : {"lan", "wan"})
			ucl_object_insert_key(top.get(), ucl_object_ref(ucl_object_lookup(settings.get(), side)),
			    side, 0, false);
		printf("%d %d %d\n%s", rc, info, state_get() & BOTH, ucl_json(top.get()).c_str());
	});
	EXPECT_EQ(f.status, 0) << f.err;
	start_up s;
	int info = -2;
	std::istringstream in(f.out);
	in >> s.rc >> info >> s.bits;
	in.ignore(1);
	std::getline(in, s.reply, '\0');
	EXPECT_EQ(info, 0);
	s.scripts = script_lines();
	EXPECT_EQ(script_problems_recorded(), lines{});
	for (const std::string &m : syslog_messages())
		if (!m.starts_with("exec: ") && !m.ends_with(": error: 0"))
			s.log.push_back(m);
	return s;
}

/* A member of a side in the reply, as its JSON text. */
std::string
side(const start_up &s, const std::string &which, const std::string &key)
{
	std::string from = "\"" + which + "\": {";
	size_t at = s.reply.find(from);
	if (at == std::string::npos)
		return "(missing)";
	size_t k = s.reply.find("\"" + key + "\": ", at);
	size_t end = s.reply.find_first_of(",\n", k);
	return k == std::string::npos ? "(missing)" : s.reply.substr(k + key.size() + 4, end - k - key.size() - 4);
}

class Discovery : public ::testing::Test {
protected:
	void TearDown() override { machine(""); }
};

} // namespace

TEST_F(Discovery, DefaultAssignmentPerModel)
{
	struct {
		const char *what;
		std::string model;
		std::function<void()> interfaces;
		lines scripts;	/* after the if-up runs */
		int bits;
		std::string lan, lan_vlan, wan, wan_vlan;
		lines log;
	} cases[] = {
	    {"RAVK with cxl0", "RAVK", [] { ports({"igb0", "igb1", "igb4", "igb5", "cxl0", "cxl1"}); },
		{"Kestrix-pf -d", lan_setup("cxl1"), "Kestrix-wan-setup -i cxl0 -T DHCP", "Kestrix-pf -w cxl0 -l cxl1 -N -e"},
		BOTH, "cxl1", "0", "cxl0", "0", {"lan: cxl1.0 wan: (null).0", "nic_pf_enable: No WAN interface.",
						  "wan: cxl0.0 lan: cxl1.0"}},
	    {"RAVK with igb4", "RAVK", [] { ports({"igb0", "igb1", "igb4", "igb5", "cxl1"}); },
		{"Kestrix-pf -d", lan_setup("igb5"), "Kestrix-wan-setup -i igb4 -T DHCP", "Kestrix-pf -w igb4 -l igb5 -N -e"},
		BOTH, "igb5", "0", "igb4", "0", {"lan: igb5.0 wan: (null).0", "nic_pf_enable: No WAN interface.",
						  "wan: igb4.0 lan: igb5.0"}},
	    {"RAVK with neither", "RAVK", [] { ports({"igb0", "igb1", "igb5"}); },
		{"Kestrix-pf -d", lan_setup("igb1"), "Kestrix-wan-setup -i igb0 -T DHCP", "Kestrix-pf -w igb0 -l igb1 -N -e"},
		BOTH, "igb1", "0", "igb0", "0", {"lan: igb1.0 wan: (null).0", "nic_pf_enable: No WAN interface.",
						  "wan: igb0.0 lan: igb1.0"}},
	    {"RAVK without the row's LAN", "RAVK", [] { ports({"igb0"}); },
		{"Kestrix-pf -d", "Kestrix-wan-setup -i igb0 -T DHCP", "Kestrix-pf -w igb0 -N -e"}, STATE_WAN_ASSIGNED, "",
		"0", "igb0", "0", {"wan: igb0.0 lan: (null).0"}},
	    {"RAVB: two VLANs of one port", "RAVB", [] { ports({"mvneta0"}); },
		{"Kestrix-pf -d", lan_setup("mvneta0", "4091"), "Kestrix-wan-setup -i mvneta0 -V 4090 -p 0 -T DHCP",
		    "Kestrix-pf -w mvneta0 -V 4090 -l mvneta0 -v 4091 -N -e"},
		BOTH, "mvneta0", "4091", "mvneta0", "4090",
		{"lan: mvneta0.4091 wan: (null).4090", "nic_pf_enable: No WAN interface.",
		    "wan: mvneta0.4090 lan: mvneta0.4091"}},
	    {"RAVH: two VLANs of its link aggregation", "RAVH",
		[] {
			ports({"igb0", "igb1"});
			lagg("lagg0", "00:0a:0b:0c:0d:10");
		},
		{"Kestrix-pf -d", lan_setup("lagg0", "4091"), "Kestrix-wan-setup -i lagg0 -V 4090 -p 0 -T DHCP",
		    "Kestrix-pf -w lagg0 -V 4090 -l lagg0 -v 4091 -N -e"},
		BOTH, "lagg0", "4091", "lagg0", "4090",
		{"lan: lagg0.4091 wan: (null).4090", "nic_pf_enable: No WAN interface.", "wan: lagg0.4090 lan: lagg0.4091"}},
	    {"no model", "", [] { ports({"igb0", "igb1"}); }, {"Kestrix-pf -d"}, 0, "", "0", "", "0", {}},
	    {"a model without a row", "RAVA", [] { ports({"igb0", "igb1"}); }, {"Kestrix-pf -d"}, 0, "", "0", "", "0", {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		machine(c.model);
		c.interfaces();
		start_up s = start();
		EXPECT_EQ(s.rc, 0);
		lines after_if_up;
		for (const std::string &line : s.scripts)
			if (!line.starts_with("Kestrix-if-up "))
				after_if_up.push_back(line);
		EXPECT_EQ(after_if_up, c.scripts);
		EXPECT_EQ(s.bits, c.bits);
		EXPECT_EQ(side(s, "lan", "if"), "\"" + c.lan + "\"");
		EXPECT_EQ(side(s, "lan", "vlan"), c.lan_vlan);
		EXPECT_EQ(side(s, "wan", "if"), "\"" + c.wan + "\"");
		EXPECT_EQ(side(s, "wan", "vlan"), c.wan_vlan);
		lines log;
		for (const std::string &m : s.log)
			if (!m.starts_with("nic_addr_set: addr: "))
				log.push_back(m);
		EXPECT_EQ(log, c.log);
	}
}

TEST_F(Discovery, EveryInterfaceIsBroughtUpFirst)
{
	machine("RAVK");
	ports({"igb0", "igb1"});
	start_up s = start();
	EXPECT_EQ(s.scripts, (lines{"Kestrix-if-up -i igb0", "Kestrix-if-up -i igb1", "Kestrix-pf -d", lan_setup("igb1"),
				 "Kestrix-wan-setup -i igb0 -T DHCP", "Kestrix-pf -w igb0 -l igb1 -N -e"}));
	EXPECT_EQ(s.log, (lines{"nic_addr_set: addr: 192.168.1.1/24", "lan: igb1.0 wan: (null).0",
			     "nic_pf_enable: No WAN interface.", "wan: igb0.0 lan: igb1.0"}));
}

TEST_F(Discovery, ResetFindsNothingNewAndAssignsAgain)
{
	machine("RAVK");
	ports({"igb0", "igb1"});
	start_up s = start([] {
		/* What the reset would pick were it a discovery. */
		sh("ip link add igb4 type bridge && ip link add igb5 type bridge");
		ASSERT_EQ(nic_vlan_set("wan", "10", "1"), 0);
		calls_clear();
		syslog_clear();
		nic_reset();
	});
	EXPECT_EQ(s.scripts, (lines{"Kestrix-if-up -i igb0", "Kestrix-if-up -i igb1",
				 /* Taken down as set up; the WAN is down since its new VLAN. */
				 "Kestrix-lan-shutdown -i igb1 -T STATIC -I 192.168.1.1 -M 255.255.255.0",
				 "Kestrix-pf -d", lan_setup("igb1"),
				 "Kestrix-wan-setup -i igb0 -T DHCP", "Kestrix-pf -w igb0 -l igb1 -N -e"}));
	EXPECT_EQ(s.bits, BOTH);
	EXPECT_NE(s.reply.find("\"nic_count\": 2"), std::string::npos) << s.reply;
}

TEST_F(Discovery, InventoryAndItsReport)
{
	machine("");
	veth("igb1", "igb0", "00:0a:0b:0c:0d:01", "00:0a:0b:0c:0d:00");
	/* A hardware address that differs from the current one. */
	must("ip link add em0 type bridge && ip link set em0 address 00:0a:0b:0c:0d:02");
	describe("interfaces/em0/hwaddr", "00:0a:0b:0c:0d:12");
	/* Left out: a tap, a tun device, a driver named like a tap, the two addresses of no port, failing media queries. */
	tap("tap0", "00:0a:0b:0c:0d:03");
	must("ip tuntap add dev tun0 mode tun");
	ports({"drv0", "zero0", "bcast0", "err0"});
	describe("interfaces/drv0/driver", "tap_bridge");
	describe("interfaces/zero0/hwaddr", "00:00:00:00:00:00");
	describe("interfaces/bcast0/hwaddr", "ff:ff:ff:ff:ff:ff");
	describe("interfaces/err0/media", "error");
	/* In, without an active Ethernet link: no valid media status, and a wireless port. */
	must("ip link add inv0 type bridge && ip link set inv0 address 00:0a:0b:0c:0d:04");
	describe("interfaces/inv0/media", "invalid");
	must("ip link add ath0 type bridge && ip link set ath0 address 00:0a:0b:0c:0d:05 && ip link set ath0 up");
	describe("interfaces/ath0/media", "active");
	describe("interfaces/ath0/wireless", "");
	/* A link aggregation with an address is in; one without is not. */
	lagg("lagg0", "00:0a:0b:0c:0d:10");
	must("ip link set lagg0 address 00:0a:0b:0c:0d:06");
	lagg("lagg1", "");

	start_up s = start([] {
		/* The refresh before the report: media and the administrative state of Ethernet ports. */
		must("ip link set em0 up && ip link set lagg0 up");
		describe("interfaces/igb1/media", "error");
	});
	EXPECT_EQ(s.rc, 0);
	struct row {
		const char *admin, *status, *name, *ether, *hwaddr;
	};
	const row rows[] = {
	    {"up", "active", "igb0", "00:0a:0b:0c:0d:00", "00:0a:0b:0c:0d:00"},
	    {"up", "no carrier", "igb1", "00:0a:0b:0c:0d:01", "00:0a:0b:0c:0d:01"},
	    {"up", "no carrier", "em0", "00:0a:0b:0c:0d:02", "00:0a:0b:0c:0d:12"},
	    {"down", "no carrier", "inv0", "00:0a:0b:0c:0d:04", "00:0a:0b:0c:0d:04"},
	    {"up", "no carrier", "ath0", "00:0a:0b:0c:0d:05", "00:0a:0b:0c:0d:05"},
	    /* Still as discovery found it: the refresh reads Ethernet entries only. */
	    {"down", "no carrier", "lagg0", "00:0a:0b:0c:0d:06", "00:0a:0b:0c:0d:10"},
	};
	std::string nics = "{\n    \"nics\": [\n";
	for (size_t i = 0; i < std::size(rows); i++) {
		const row &r = rows[i];
		nics += std::string("        {\n") + "            \"admin\": \"" + r.admin + "\",\n" +
		    "            \"status\": \"" + r.status + "\",\n" + "            \"name\": \"" + r.name + "\",\n" +
		    "            \"ether\": \"" + r.ether + "\",\n" + "            \"hwaddr\": \"" + r.hwaddr + "\"\n" +
		    "        }" + (i + 1 < std::size(rows) ? ",\n" : "\n");
	}
	nics += "    ],\n    \"nic_count\": 6,\n";
	EXPECT_EQ(s.reply.substr(0, nics.size()), nics);
	lines up;
	for (const std::string &line : s.scripts)
		if (line.starts_with("Kestrix-if-up "))
			up.push_back(line.substr(strlen("Kestrix-if-up -i ")));
	EXPECT_EQ(up, (lines{"igb0", "igb1", "em0", "inv0", "ath0", "lagg0"}));
}

TEST_F(Discovery, NoQualifyingInterface)
{
	machine("RAVK");
	tap("tap0");
	start_up s = start();
	EXPECT_EQ(s.rc, 0);
	EXPECT_TRUE(s.reply.starts_with("{\n    \"nics\": [\n\n    ],\n    \"nic_count\": 0,\n")) << s.reply;
	/* Nothing to assign: the row's interfaces are not there. */
	EXPECT_EQ(s.scripts, lines{"Kestrix-pf -d"});
	EXPECT_EQ(s.bits, 0);
}
