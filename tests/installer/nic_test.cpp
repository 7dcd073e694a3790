/*
 * The LAN and WAN settings on the appliance: every setter's checks, the
 * setup, shutdown and packet-filter scripts that assignments and changes
 * run (stubs, checked against their contract), the settings as the
 * information reply and the exported file show them, and the PPPoE
 * password's way through all of it.
 *
 * Discovery runs once per process, so these tests share one inventory of
 * three interfaces found at the start; each begins from the defaults (a
 * reset).  The machine has no model here: nothing is assigned by default.
 */
#include "appliance.h"
#include "scripts.h"
#include "support.h"

#include "installer/nic.h"
#include "installer/state.h"
#include "shared/exec.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using namespace appliance;

namespace {

using lines = std::vector<std::string>;
using members = std::vector<std::pair<std::string, std::string>>;

const std::string UA = "Halvorn Installer/v1.2-RELEASE:amd64";

// Each call returns a fresh strdup copy, so whoever receives it can free it without touching UA.
char *
test_agent()
{
	return strdup(UA.c_str());
}

/* What the parser adds for text that is no numeric address. */
std::string
not_numeric(const std::string &text)
{
	// The reason is taken from gai_strerror at run time, so the expected text follows the wording
	// of the C library the tests run against. For a refused address this line comes first, and the
	// setter's own message follows it as a second entry.
	return "Invalid address " + text + ": " + gai_strerror(EAI_NONAME);
}

/* Recorded back-end script calls as "<name> <arguments>", each keeping its contract. */
lines
scripts()
{
	// The contract check is an EXPECT, so a broken contract fails the test but the recorded lines
	// are still returned and compared by the caller.
	EXPECT_EQ(script_problems_recorded(), lines{});
	return script_lines();
}

/* The system log without the runner's own lines. */
lines
messages()
{
	// Taking out the "exec: " lines leaves what the settings code logged itself, in its order, so
	// a test can compare the whole list and an unexpected extra message fails it.
	lines out;
	for (const std::string &m : syslog_messages())
		if (!m.starts_with("exec: "))
			out.push_back(m);
	return out;
}

/* The information reply's members of the settings. */
ucl_ptr
report()
{
	// Each call asks if_info for a new object, so the result shows the settings at that moment. A
	// report taken before a change stays as it was and can serve as the "before" side of a
	// comparison.
	ucl_ptr top = ucl_new_object();
	EXPECT_EQ(if_info(top.get()), 0);
	return top;
}

/* One member of a side, as text: "lan.ip", "wan.NAT_enabled". */
std::string
member(const std::string &path)
{
	// The path is split at its first dot, so "wan.NAT_enabled" looks up "wan" and then
	// "NAT_enabled" in it. The forced conversion turns numbers and booleans into text, which is
	// why tests compare with "10" or "true". An absent member gives "(missing)" and so differs
	// from one that is empty. The text is copied into the returned string before the report is
	// released.
	ucl_ptr top = report();
	size_t dot = path.find('.');
	const ucl_object_t *side = ucl_object_lookup(top.get(), path.substr(0, dot).c_str());
	const ucl_object_t *m = side != nullptr ? ucl_object_lookup(side, path.substr(dot + 1).c_str()) : nullptr;
	return m != nullptr ? ucl_object_tostring_forced(m) : "(missing)";
}

/* The sides less what neither a reset nor a setter takes back: the WAN's gateway and DNS server. */
std::string
settled()
{
	// network_settings has to go as well, because it repeats both sides as text and would bring
	// the gateway and the DNS server back into the comparison. The lookup returns a const pointer
	// while deleting a key needs a mutable one; the object belongs to this function, so the cast
	// changes nothing that others hold.
	ucl_ptr top = report();
	auto *wan = const_cast<ucl_object_t *>(ucl_object_lookup(top.get(), "wan"));
	ucl_object_delete_key(wan, "default_gateway");
	ucl_object_delete_key(wan, "DNS_server");
	ucl_object_delete_key(top.get(), "network_settings");
	return ucl_json(top.get(), UCL_EMIT_JSON_COMPACT);
}

int
bits()
{
	// Other state bits are masked out, so tests can compare the result directly with 0, one of the
	// two flags or both.
	return state_get() & (STATE_LAN_ASSIGNED | STATE_WAN_ASSIGNED);
}

/*
 * The defaults, and no PPPoE texts: a reset keeps those (and the gateway
 * and DNS server, which no setter clears).
 */
void
defaults()
{
	// The mode comes first because the PPPoE text setters refuse while the WAN is in another mode.
	// A null text clears the stored one. The reset must come last: it takes the WAN from PPPoE
	// back to DHCP.
	ASSERT_EQ(nic_mode_set("wan", "pppoe"), 0);
	for (auto set : {nic_pppoe_user_set, nic_pppoe_pass_set, nic_pppoe_service_set})
		ASSERT_EQ(set("wan", nullptr), 0);
	nic_reset();
}

/*
 * The defaults again through the setters alone, which run no script while
 * no side is assigned: quicker than a reset for the long setter tables.
 */
void
defaults_unassigned()
{
	ASSERT_EQ(nic_mode_set("wan", "pppoe"), 0);
	for (auto set : {nic_pppoe_user_set, nic_pppoe_pass_set, nic_pppoe_service_set})
		ASSERT_EQ(set("wan", nullptr), 0);
	ASSERT_EQ(nic_pppoe_null_svc_set("wan", 1), 0);
	ASSERT_EQ(nic_mode_set("wan", "dhcp"), 0);
	ASSERT_EQ(nic_unbound_local_set("wan", 0), 0);
	for (const char *side : {"lan", "wan"})
		ASSERT_EQ(nic_vlan_set(side, "0", "0"), 0);
	// Leaving DHCP for STATIC also turns the LAN's resolver back on, which a case that switched
	// the LAN to DHCP had turned off.
	ASSERT_EQ(nic_mode_set("lan", "static"), 0);
	ASSERT_EQ(nic_addr_set("lan", "192.168.1.1", "24"), 0);
	ASSERT_EQ(nic_dhcpd_set("lan", "192.168.1.100", "192.168.1.199"), 0);
	ASSERT_EQ(nic_dhcpd_enable("lan", "yes"), 0);
}

class Nic : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// The agent is set before discovery and before any script is run, so it is in place for
		// all that the suite does.
		exec_set_user_agent(test_agent);
		// The interfaces must exist before nic_init runs below, because discovery happens once and
		// later additions would not enter the inventory. Deleting each name first keeps a leftover
		// from an earlier run from making the "ip link add" fail. Bridges need no hardware behind
		// them.
		for (const char *name : {"igb0", "igb1", "ix0"}) {
			link_delete(name);
			must(std::string("ip link add ") + name + " type bridge");
		}
		/* Once per process, as at start-up. */
		static const int discovered = nic_init();
		ASSERT_EQ(discovered, 0);
	}

	void SetUp() override
	{
		// Stubs and state are renewed before the defaults are restored, because the reset runs
		// scripts itself: three Kestrix-if-up calls and a Kestrix-pf -d. Both records are cleared
		// last, so a test sees only the calls and messages it causes.
		stub_reset();
		state_init();
		defaults();
		calls_clear();
		syslog_clear();
	}

	/* Whatever was not looked at: it still keeps the contract. */
	void TearDown() override { EXPECT_EQ(script_problems_recorded(), lines{}); }
};

/*
 * A setter's call from the defaults (the test starts with a reset): its
 * result, its messages, and what the reply shows after.
 */
struct setter_case {
	// Printed as the trace of a failure. The table helpers may put the tested value itself here,
	// such as the netmask text.
	const char *what;
	// Brings the settings to the starting point of the case. It may be empty, and what it logs is
	// cleared before the tested call.
	std::function<void()> before;
	std::function<int()> call;
	// A value of -1 also makes the runner check that the whole report is unchanged.
	int rc;
	// The complete list in order, without the "exec: " lines; an empty list means that the call
	// must log nothing.
	lines log;
	// Pairs of a path for member() and the expected text. Members left out are not checked after a
	// successful call.
	members after;
};

void
run_setter_cases(const std::vector<setter_case> &cases)
{
	// Taken right after the full reset of SetUp. Comparing it at the start of each case proves
	// that the quicker defaults_unassigned() ends in the same settings as nic_reset(), and that no
	// case leaks into the next, apart from the gateway and the DNS server that settled() leaves
	// out.
	const std::string reset = settled();
	for (const setter_case &c : cases) {
		SCOPED_TRACE(c.what);
		defaults_unassigned();
		ASSERT_EQ(settled(), reset);
		// An empty std::function tests false; calling one would throw.
		if (c.before)
			c.before();
		calls_clear();
		syslog_clear();
		// This snapshot is taken after the preparation and is the full report. It therefore
		// includes a gateway or DNS server left by an earlier case, and a refused call must keep
		// those too.
		const std::string was = ucl_json(report().get(), UCL_EMIT_JSON_COMPACT);
		EXPECT_EQ(c.call(), c.rc);
		EXPECT_EQ(messages(), c.log);
		for (const auto &[path, value] : c.after)
			EXPECT_EQ(member(path), value) << path;
		/* A refusal leaves both sides as they were. */
		if (c.rc == -1) {
			EXPECT_EQ(ucl_json(report().get(), UCL_EMIT_JSON_COMPACT), was);
		}
		/* Sides that are not assigned never run a script. */
		EXPECT_EQ(scripts(), lines{});
	}
}

// In DHCP mode the LAN has no address, so it cannot overlap with what a test gives the WAN.
void
lan_dhcp()
{
	ASSERT_EQ(nic_mode_set("lan", "dhcp"), 0);
}

// Setting an address is enough: it also switches the side from DHCP to STATIC. The address must
// not overlap with the LAN's network, or the setter refuses it.
void
wan_static(const char *addr, const char *mask)
{
	ASSERT_EQ(nic_addr_set("wan", addr, mask), 0);
}

void
wan_pppoe()
{
	ASSERT_EQ(nic_mode_set("wan", "pppoe"), 0);
}

} // namespace

TEST_F(Nic, DefaultsOfBothSides)
{
	// Comparing the compact text checks the order of the members as well as their values and
	// types: vlan is a number, the switches are booleans, and an unset interface or address is an
	// empty string, not a missing member.
	const std::string lan = "{\"if\":\"\",\"vlan\":0,\"vlan_pcp\":0,\"mode\":\"STATIC\","
				"\"ip\":\"192.168.1.1/24\",\"dhcpd_range_start\":\"192.168.1.100\","
				"\"dhcpd_range_end\":\"192.168.1.199\",\"dhcpd_enabled\":true,"
				"\"unbound_enabled\":true}";
	const std::string wan = "{\"if\":\"\",\"vlan\":0,\"vlan_pcp\":0,\"mode\":\"DHCP\",\"ip\":\"\","
				"\"default_gateway\":\"\",\"DNS_server\":\"\",\"unbound_local\":false,"
				"\"NAT_enabled\":true,\"PPPoE_User\":\"\",\"PPPoE_Password\":\"\","
				"\"PPPoE_Service_Name\":\"\",\"PPPoE_NULL_Service\":true}";
	ucl_ptr top = report();
	EXPECT_EQ(ucl_json(ucl_object_lookup(top.get(), "lan"), UCL_EMIT_JSON_COMPACT), lan);
	EXPECT_EQ(ucl_json(ucl_object_lookup(top.get(), "wan"), UCL_EMIT_JSON_COMPACT), wan);
	/* The same two objects once more, as one compact JSON text. */
	EXPECT_STREQ(ucl_object_tostring(ucl_object_lookup(top.get(), "network_settings")),
	    ("{\"lan\":" + lan + ",\"wan\":" + wan + "}").c_str());
	EXPECT_EQ(bits(), 0);
}

TEST_F(Nic, InformationReplyAsTheBrowserReadsIt)
{
	ASSERT_EQ(nic_addr_set("wan", "10.1.2.3", "16"), 0);
	ASSERT_EQ(nic_gw_set("wan", "10.1.0.1"), 0);
	ASSERT_EQ(nic_dns_set("wan", "fd00::53"), 0);
	ASSERT_EQ(nic_unbound_local_set("wan", 1), 0);
	ASSERT_EQ(nic_vlan_set("lan", "10", "3"), 0);
	ASSERT_EQ(nic_dhcpd_enable("lan", "no"), 0);
	// The LAN is assigned although the call returns -1: the packet filter step fails as long as
	// there is no WAN. The WAN assignment that follows gets through and returns 0.
	ASSERT_EQ(nic_assign(NIC_TYPE_LAN, "igb1"), -1);
	ASSERT_EQ(nic_assign(NIC_TYPE_WAN, "ix0"), 0);
	ucl_ptr top = report();
	// One expected text serves two checks: escaped as a string member of the reply, and unescaped
	// as the contents of the dumped file.
	const std::string settings =
	    "{\"lan\":{\"if\":\"igb1\",\"vlan\":10,\"vlan_pcp\":3,\"mode\":\"STATIC\",\"ip\":\"192.168.1.1/24\","
	    "\"dhcpd_range_start\":\"192.168.1.100\",\"dhcpd_range_end\":\"192.168.1.199\","
	    "\"dhcpd_enabled\":false,\"unbound_enabled\":true},"
	    "\"wan\":{\"if\":\"ix0\",\"vlan\":0,\"vlan_pcp\":0,\"mode\":\"STATIC\",\"ip\":\"10.1.2.3/16\","
	    "\"default_gateway\":\"10.1.0.1\",\"DNS_server\":\"fd00::53\",\"unbound_local\":true,"
	    "\"NAT_enabled\":true,\"PPPoE_User\":\"\",\"PPPoE_Password\":\"\",\"PPPoE_Service_Name\":\"\","
	    "\"PPPoE_NULL_Service\":true}}";
	EXPECT_EQ(ucl_json(top.get()),
	    "{\n"
	    "    \"lan\": {\n"
	    "        \"if\": \"igb1\",\n"
	    "        \"vlan\": 10,\n"
	    "        \"vlan_pcp\": 3,\n"
	    "        \"mode\": \"STATIC\",\n"
	    "        \"ip\": \"192.168.1.1/24\",\n"
	    "        \"dhcpd_range_start\": \"192.168.1.100\",\n"
	    "        \"dhcpd_range_end\": \"192.168.1.199\",\n"
	    "        \"dhcpd_enabled\": false,\n"
	    "        \"unbound_enabled\": true\n"
	    "    },\n"
	    "    \"wan\": {\n"
	    "        \"if\": \"ix0\",\n"
	    "        \"vlan\": 0,\n"
	    "        \"vlan_pcp\": 0,\n"
	    "        \"mode\": \"STATIC\",\n"
	    "        \"ip\": \"10.1.2.3/16\",\n"
	    "        \"default_gateway\": \"10.1.0.1\",\n"
	    "        \"DNS_server\": \"fd00::53\",\n"
	    "        \"unbound_local\": true,\n"
	    "        \"NAT_enabled\": true,\n"
	    "        \"PPPoE_User\": \"\",\n"
	    "        \"PPPoE_Password\": \"\",\n"
	    "        \"PPPoE_Service_Name\": \"\",\n"
	    "        \"PPPoE_NULL_Service\": true\n"
	    "    },\n"
	    "    \"network_settings\": \"" +
		[&] {
			// network_settings is JSON text held in a JSON string, so its quotes appear as \" in
			// the reply. Escaping quotes is enough here because the text contains no backslashes
			// or control characters.
			std::string escaped;
			for (char ch : settings)
				escaped += ch == '"' ? std::string("\\\"") : std::string(1, ch);
			return escaped;
		}() + "\"\n"
		      "}");

	/* The file for the new system holds the same text, and only it. */
	char *path = if_settings_dump();
	// A null path has to end the test here, since it is read and unlinked below. The caller owns
	// both the file and the allocated name, hence the unlink and the free.
	ASSERT_NE(path, nullptr);
	EXPECT_EQ(slurp(path), settings);
	unlink(path);
	free(path);
}

TEST_F(Nic, AddressSetter)
{
	// The setter logs the requested address and prefix before it checks them, so this prefix
	// starts the expected log of refused calls too. Only a wrong side or a missing address ends
	// the call before that line.
	const std::string set = "nic_addr_set: addr: ";
	auto refused_bits = [&](const char *mask, const std::string &shown) {
		// Capturing by value copies the mask pointer into the case, which runs after this helper
		// has returned. The pointers refer to string literals and stay valid.
		return setter_case{mask, {}, [=] { return nic_addr_set("lan", "10.0.0.1", mask); }, -1,
		    {set + "10.0.0.1/" + mask, "nic_addr_set: invalid netmask bits " + shown},
		    {{"lan.ip", "192.168.1.1/24"}, {"lan.mode", "STATIC"}}};
	};
	/* A form the parser refuses, or an address no interface can have. */
	auto refused_addr = [&](const char *addr, lines why) {
		// The request line always precedes the reason, so the callers below pass only the lines
		// that explain the refusal.
		why.insert(why.begin(), set + addr + "/24");
		return setter_case{addr, {}, [=] { return nic_addr_set("lan", addr, "24"); }, -1, why,
		    {{"lan.ip", "192.168.1.1/24"}}};
	};
	// These texts parse as IPv4 addresses and are turned down afterwards, so there is one message
	// from the setter and none from the parser.
	auto not_own = [&](const char *addr) {
		return refused_addr(addr, {"nic_addr_set: Invalid address: " + std::string(addr) + ", not an interface address"});
	};
	auto old_form = [&](const char *addr) {
		return refused_addr(addr, {not_numeric(addr), "Invalid address: " + std::string(addr)});
	};
	run_setter_cases({
	    {"a new network: the range stays, outside it", {}, [] { return nic_addr_set("LAN", "10.0.0.1", "8"); },
		0, {set + "10.0.0.1/8"},
		{{"lan.ip", "10.0.0.1/8"}, {"lan.mode", "STATIC"}, {"lan.dhcpd_range_start", "192.168.1.100"}}},
	    {"a static address switches DHCP to STATIC", {}, [] { return nic_addr_set("wan", "10.1.2.3", "16"); },
		0, {set + "10.1.2.3/16"}, {{"wan.ip", "10.1.2.3/16"}, {"wan.mode", "STATIC"}}},
	    {"in the other side's network", {}, [] { return nic_addr_set("wan", "192.168.1.50", "24"); }, -1,
		{set + "192.168.1.50/24",
		    "nic_addr_set: Invalid IP address 192.168.1.50/24 - overlaps with lan scope."},
		{{"wan.ip", ""}, {"wan.mode", "DHCP"}}},
	    {"the other side's address in the new network", [] { wan_static("10.1.2.3", "16"); },
		[] { return nic_addr_set("lan", "10.0.0.1", "8"); }, -1,
		{set + "10.0.0.1/8", "nic_addr_set: Invalid IP address 10.0.0.1/8 - overlaps with wan scope."},
		{{"lan.ip", "192.168.1.1/24"}}},
	    {"the other side's /0 takes every address", [] { lan_dhcp(); wan_static("10.0.0.1", "0"); },
		[] { return nic_addr_set("lan", "172.16.0.1", "24"); }, -1,
		{set + "172.16.0.1/24", "nic_addr_set: Invalid IP address 172.16.0.1/24 - overlaps with wan scope."},
		{}},
	    /* No setup could be built from it: refused, also with no address beside it. */
	    {"IPv6 beside an address", {}, [] { return nic_addr_set("wan", "fd00::1", "64"); }, -1,
		{set + "fd00::1/64", "nic_addr_set: Invalid address: fd00::1, not an IPv4 address"},
		{{"wan.ip", ""}}},
	    {"IPv6 alone", [] { lan_dhcp(); }, [] { return nic_addr_set("wan", "fd00::1", "24"); }, -1,
		{set + "fd00::1/24", "nic_addr_set: Invalid address: fd00::1, not an IPv4 address"},
		{{"wan.ip", ""}, {"wan.mode", "DHCP"}}},
	    refused_bits("33", "33"),
	    refused_bits("-1", "-1"),
	    /* Not a whole decimal number, or one that only narrowing would bring into range. */
	    refused_bits("abc", "abc"),
	    refused_bits("24x", "24x"),
	    refused_bits(" 24", " 24"),
	    refused_bits("+24", "+24"),
	    refused_bits("", ""),
	    refused_bits("4294967320", "4294967320"),
	    {"no numeric address", {}, [] { return nic_addr_set("lan", "example", "24"); }, -1,
		{set + "example/24", not_numeric("example"), "Invalid address: example"},
		{{"lan.ip", "192.168.1.1/24"}}},
	    old_form("10.9.8.010"),
	    old_form("10.1"),
	    old_form("167772161"),
	    old_form("0x0A090801"),
	    not_own("0.0.0.0"),
	    not_own("127.0.0.1"),
	    not_own("224.0.0.1"),
	    not_own("255.255.255.255"),
	    {"no prefix", {}, [] { return nic_addr_set("lan", "10.0.0.1", nullptr); }, -1,
		{set + "10.0.0.1/(null)", "nic_addr_set: invalid netmask bits (null)"}, {{"lan.ip", "192.168.1.1/24"}}},
	    {"another side", {}, [] { return nic_addr_set("dmz", "10.0.0.1", "8"); }, -1, {}, {}},
	    {"no side", {}, [] { return nic_addr_set(nullptr, "10.0.0.1", "8"); }, -1, {}, {}},
	    {"no address", {}, [] { return nic_addr_set("lan", nullptr, "8"); }, -1, {}, {{"lan.ip", "192.168.1.1/24"}}},
	});
}

TEST_F(Nic, GatewayAndDnsSetters)
{
	auto wan_10 = [] { wan_static("10.1.2.3", "16"); };
	// A gateway needs an address on the side, a DNS server does not. For the IPv6 gateway the
	// network check logs a line of its own first: 28 and 16 are the sizes of the IPv6 and IPv4
	// socket addresses. The LAN accepts both settings, but its part of the reply has no member for
	// them, so those cases check only the result and the empty log.
	run_setter_cases({
	    {"gateway in the network", wan_10, [] { return nic_gw_set("wan", "10.1.0.1"); }, 0, {},
		{{"wan.default_gateway", "10.1.0.1"}}},
	    {"gateway outside it", wan_10, [] { return nic_gw_set("wan", "10.2.0.1"); }, -1,
		{"nic_gw_set: Invalid address: 10.2.0.1, not in the wan network"}, {}},
	    {"IPv6 gateway of an IPv4 side", wan_10, [] { return nic_gw_set("wan", "fd00::1"); }, -1,
		{"net_network_check_ip: invalid addr size: 28 > 16",
		    "nic_gw_set: Invalid address: fd00::1, not in the wan network"},
		{}},
	    {"gateway without an address", {}, [] { return nic_gw_set("wan", "10.1.0.1"); }, -1,
		{"nic_gw_set: No IP address on interface (wan).  Cannot set the default gatway."}, {}},
	    {"gateway that is no address", wan_10, [] { return nic_gw_set("wan", "router"); }, -1,
		{not_numeric("router"), "nic_gw_set: Invalid address: router"}, {}},
	    {"no gateway", wan_10, [] { return nic_gw_set("wan", nullptr); }, -1, {"nic_gw_set: invalid parameters"}, {}},
	    {"the LAN takes a gateway, unreported", {}, [] { return nic_gw_set("lan", "192.168.1.254"); }, 0, {}, {}},
	    {"DNS server without an address", {}, [] { return nic_dns_set("wan", "9.9.9.9"); }, 0, {},
		{{"wan.DNS_server", "9.9.9.9"}}},
	    {"IPv6 DNS server", {}, [] { return nic_dns_set("WAN", "fd00::53"); }, 0, {}, {{"wan.DNS_server", "fd00::53"}}},
	    {"DNS server in an old short form", {}, [] { return nic_dns_set("wan", "9.9"); }, -1,
		{not_numeric("9.9"), "nic_dns_set: Invalid address: 9.9"}, {}},
	    {"DNS server that is no address", {}, [] { return nic_dns_set("wan", "dns.example"); }, -1,
		{not_numeric("dns.example"), "nic_dns_set: Invalid address: dns.example"}, {}},
	    {"no DNS server", {}, [] { return nic_dns_set("wan", nullptr); }, -1, {"nic_dns_set: invalid parameters"}, {}},
	    {"the LAN takes a DNS server, unreported", {}, [] { return nic_dns_set("lan", "9.9.9.9"); }, 0, {}, {}},
	    {"another side", {}, [] { return nic_dns_set("dmz", "9.9.9.9"); }, -1, {}, {}},
	});
}

TEST_F(Nic, DhcpServerSetters)
{
	// Both ends are checked after a refusal, so a range of which only one end was stored would
	// show.
	const members untouched = {{"lan.dhcpd_range_start", "192.168.1.100"}, {"lan.dhcpd_range_end", "192.168.1.199"}};
	run_setter_cases({
	    {"a range in the network", {}, [] { return nic_dhcpd_set("lan", "192.168.1.10", "192.168.1.20"); }, 0, {},
		{{"lan.dhcpd_range_start", "192.168.1.10"}, {"lan.dhcpd_range_end", "192.168.1.20"}}},
	    {"ends in either order, the side's own address within", {},
		[] { return nic_dhcpd_set("lan", "192.168.1.199", "192.168.1.1"); }, 0, {},
		{{"lan.dhcpd_range_start", "192.168.1.199"}, {"lan.dhcpd_range_end", "192.168.1.1"}}},
	    {"the end outside, the start never read", {}, [] { return nic_dhcpd_set("lan", "garbage", "192.168.2.1"); },
		-1, {"nic_dhcpd_set: Invalid address: 192.168.2.1 not in lan network"}, untouched},
	    {"the start outside", {}, [] { return nic_dhcpd_set("lan", "10.0.0.1", "192.168.1.20"); }, -1,
		{"nic_dhcpd_set: Invalid address: 10.0.0.1 not in lan network"}, untouched},
	    {"an end that is no address", {}, [] { return nic_dhcpd_set("lan", "192.168.1.10", "last"); }, -1,
		{not_numeric("last"), "nic_dhcpd_set: Invalid address: last"}, untouched},
	    {"no address on the side", [] { lan_dhcp(); },
		[] { return nic_dhcpd_set("lan", "192.168.1.10", "192.168.1.20"); }, -1,
		{"nic_dhcpd_set: No IP address on interface (lan).  Cannot set the DHCPD range."}, untouched},
	    {"no end", {}, [] { return nic_dhcpd_set("lan", "192.168.1.10", nullptr); }, -1,
		{"nic_dhcpd_set: invalid parameters"}, untouched},
	    {"the range leaves the server switch alone", [] { ASSERT_EQ(nic_dhcpd_enable("lan", "no"), 0); },
		[] { return nic_dhcpd_set("lan", "192.168.1.10", "192.168.1.20"); }, 0, {},
		{{"lan.dhcpd_enabled", "false"}}},
	    {"on by yes", [] { ASSERT_EQ(nic_dhcpd_enable("lan", "no"), 0); }, [] { return nic_dhcpd_enable("lan", "YES"); },
		0, {}, {{"lan.dhcpd_enabled", "true"}}},
	    {"on by true", [] { ASSERT_EQ(nic_dhcpd_enable("lan", "no"), 0); }, [] { return nic_dhcpd_enable("lan", "True"); },
		0, {}, {{"lan.dhcpd_enabled", "true"}}},
	    {"off by anything else", {}, [] { return nic_dhcpd_enable("lan", "on"); }, 0, {}, {{"lan.dhcpd_enabled", "false"}}},
	    {"no switch", {}, [] { return nic_dhcpd_enable("lan", nullptr); }, -1, {"nic_dhcpd_enable: invalid parameters"},
		{{"lan.dhcpd_enabled", "true"}}},
	});
}

TEST_F(Nic, VlanModeAndFlagSetters)
{
	// Accepted VLANs run from 0 to 4095 and priorities from 0 to 7. Both texts are checked before
	// either is stored, so a good VLAN beside a bad priority, as in "1" and "8", leaves 0 and 0.
	auto vlan = [](const char *id, const char *pcp, int rc, const char *shown_id, const char *shown_pcp) {
		return setter_case{"vlan", {}, [=] { return nic_vlan_set("lan", id, pcp); }, rc, {},
		    {{"lan.vlan", shown_id}, {"lan.vlan_pcp", shown_pcp}}};
	};
	// The VLAN text 4294967306 is 2^32 + 10 and would pass as 10 after narrowing. A mode change to
	// DHCP drops the address but keeps the DHCP range, and returning to STATIC does not bring the
	// address back. For the local resolver any non-zero number counts as on, so 5 is reported as
	// true.
	run_setter_cases({
	    vlan("10", "3", 0, "10", "3"),
	    vlan("4095", "7", 0, "4095", "7"),
	    vlan("0", "0", 0, "0", "0"),
	    vlan("4096", "0", -1, "0", "0"),
	    vlan("1", "8", -1, "0", "0"),
	    vlan("-1", "0", -1, "0", "0"),
	    /* Texts that strtol would have read as 0 or 10. */
	    vlan("abc", "0", -1, "0", "0"),
	    vlan("10", "", -1, "0", "0"),
	    vlan("4294967306", "0", -1, "0", "0"),
	    vlan(" 10", "0", -1, "0", "0"),
	    vlan("10", nullptr, -1, "0", "0"),
	    {"DHCP drops the address and the resolver", {}, [] { return nic_mode_set("lan", "DHCP"); }, 0, {},
		{{"lan.mode", "DHCP"}, {"lan.ip", ""}, {"lan.unbound_enabled", "false"},
		    {"lan.dhcpd_range_start", "192.168.1.100"}}},
	    {"STATIC without an address", [] { lan_dhcp(); }, [] { return nic_mode_set("lan", "static"); }, 0, {},
		{{"lan.mode", "STATIC"}, {"lan.ip", ""}, {"lan.unbound_enabled", "true"}}},
	    {"PPPoE for the WAN drops its address", [] { wan_static("10.1.2.3", "16"); },
		[] { return nic_mode_set("wan", "PPPoE"); }, 0, {}, {{"wan.mode", "PPPoE"}, {"wan.ip", ""}}},
	    {"no PPPoE for the LAN", {}, [] { return nic_mode_set("lan", "pppoe"); }, -1, {},
		{{"lan.mode", "STATIC"}, {"lan.ip", "192.168.1.1/24"}}},
	    {"an unknown mode", {}, [] { return nic_mode_set("wan", "bridge"); }, -1, {}, {{"wan.mode", "DHCP"}}},
	    {"no mode", {}, [] { return nic_mode_set("wan", nullptr); }, -1, {}, {{"wan.mode", "DHCP"}}},
	    {"local resolver on", {}, [] { return nic_unbound_local_set("WAN", 5); }, 0, {}, {{"wan.unbound_local", "true"}}},
	    {"local resolver off", [] { ASSERT_EQ(nic_unbound_local_set("wan", 1), 0); },
		[] { return nic_unbound_local_set("wan", 0); }, 0, {}, {{"wan.unbound_local", "false"}}},
	    {"local resolver is the WAN's", {}, [] { return nic_unbound_local_set("lan", 1); }, -1, {}, {}},
	});
}

TEST_F(Nic, PppoeSetters)
{
	// The user, password and service texts are taken only for a WAN in PPPoE mode, while the null
	// service switch works in any mode. A service name and the null service exclude each other:
	// setting the name turns the switch off, and turning the switch on empties the name. Leaving
	// PPPoE mode keeps the texts.
	run_setter_cases({
	    {"not in PPPoE mode", {}, [] { return nic_pppoe_pass_set("wan", "secret"); }, -1, {},
		{{"wan.PPPoE_User", ""}}},
	    {"a user name", wan_pppoe, [] { return nic_pppoe_user_set("wan", "alice@isp"); }, 0, {},
		{{"wan.PPPoE_User", "alice@isp"}}},
	    {"bytes above ASCII are text", wan_pppoe, [] { return nic_pppoe_user_set("wan", "j\xc3\xb6rg"); }, 0, {},
		{{"wan.PPPoE_User", "j\xc3\xb6rg"}}},
	    {"an empty text clears", [] { wan_pppoe(); ASSERT_EQ(nic_pppoe_user_set("wan", "alice"), 0); },
		[] { return nic_pppoe_user_set("wan", ""); }, 0, {}, {{"wan.PPPoE_User", ""}}},
	    {"a missing text clears", [] { wan_pppoe(); ASSERT_EQ(nic_pppoe_user_set("wan", "alice"), 0); },
		[] { return nic_pppoe_user_set("wan", nullptr); }, 0, {}, {{"wan.PPPoE_User", ""}}},
	    {"a service name ends the null service", wan_pppoe, [] { return nic_pppoe_service_set("wan", "isp"); }, 0,
		{}, {{"wan.PPPoE_Service_Name", "isp"}, {"wan.PPPoE_NULL_Service", "false"}}},
	    {"the null service drops the name", [] { wan_pppoe(); ASSERT_EQ(nic_pppoe_service_set("wan", "isp"), 0); },
		[] { return nic_pppoe_null_svc_set("wan", 2); }, 0, {},
		{{"wan.PPPoE_Service_Name", ""}, {"wan.PPPoE_NULL_Service", "true"}}},
	    {"the null service off, in any mode", {}, [] { return nic_pppoe_null_svc_set("wan", 0); }, 0, {},
		{{"wan.PPPoE_NULL_Service", "false"}}},
	    {"the texts outlive the mode", [] { wan_pppoe(); ASSERT_EQ(nic_pppoe_user_set("wan", "alice"), 0); },
		[] { return nic_mode_set("wan", "dhcp"); }, 0, {}, {{"wan.PPPoE_User", "alice"}}},
	    {"the LAN has no PPPoE", {}, [] { return nic_pppoe_user_set("lan", "alice"); }, -1, {}, {}},
	    {"no side", {}, [] { return nic_pppoe_user_set(nullptr, "alice"); }, -1, {}, {}},
	});

	/*
	 * The scripts write these into configuration files: no control
	 * characters; the replies carry them as JSON: UTF-8 only.
	 */
	for (const char *text : {"alice\n", "al\rice", "\talice", "alice\x7f", "alice\x1b[0m", "\xff\xfe",
		 "j\xf6rg", "alice\xc3", "\xc0\xaf", "\xed\xa0\x80"}) {
		// PrintToString writes control and non-ASCII bytes as escapes, so a failure message stays
		// readable and shows which text was tried.
		SCOPED_TRACE(testing::PrintToString(std::string(text)));
		defaults_unassigned();
		wan_pppoe();
		// Known values are stored first, so that a refused text can be told from one that cleared
		// the setting. "alice\xc3", for example, ends in the middle of a UTF-8 sequence and must
		// leave "alice" in place.
		ASSERT_EQ(nic_pppoe_user_set("wan", "alice"), 0);
		ASSERT_EQ(nic_pppoe_service_set("wan", "isp"), 0);
		EXPECT_EQ(nic_pppoe_user_set("wan", text), -1);
		EXPECT_EQ(nic_pppoe_pass_set("wan", text), -1);
		EXPECT_EQ(nic_pppoe_service_set("wan", text), -1);
		EXPECT_EQ(member("wan.PPPoE_User"), "alice");
		EXPECT_EQ(member("wan.PPPoE_Service_Name"), "isp");
	}
}

TEST_F(Nic, SetupAndShutdownArguments)
{
	struct {
		const char *what;
		// Runs while both sides are unassigned, so these setters cause no shutdown of their own.
		std::function<void()> settings;
		lines scripts;	/* of assigning igb1 to the LAN and ix0 to the WAN */
		lines log;	/* besides the assignments' own lines */
	} cases[] = {
	    {"the defaults", [] {},
		{"Kestrix-lan-setup -i igb1 -T STATIC -I 192.168.1.1 -M 255.255.255.0 -B 24 -U -N 192.168.1.0 "
		 "-D -S 192.168.1.100 -E 192.168.1.199",
		    "Kestrix-wan-setup -i ix0 -T DHCP", "Kestrix-pf -w ix0 -l igb1 -N -e"},
		{}},
	    {"VLANs, local resolver, a LAN without its server",
		[] {
			// With a VLAN set, the setup gets both -V and -p, even for priority 0 as on the LAN
			// below. The packet filter gets only the numbers, -V for the WAN and -v for the LAN.
			// Without a VLAN these options are left out.
			ASSERT_EQ(nic_vlan_set("wan", "10", "3"), 0);
			ASSERT_EQ(nic_vlan_set("lan", "20", "0"), 0);
			ASSERT_EQ(nic_unbound_local_set("wan", 1), 0);
			ASSERT_EQ(nic_dhcpd_enable("lan", "no"), 0);
			ASSERT_EQ(nic_addr_set("lan", "172.16.5.9", "20"), 0);
		},
		{"Kestrix-lan-setup -i igb1 -V 20 -p 0 -T STATIC -I 172.16.5.9 -M 255.255.240.0 -B 20 -U -N 172.16.0.0",
		    "Kestrix-wan-setup -i ix0 -V 10 -p 3 -d -T DHCP", "Kestrix-pf -w ix0 -V 10 -l igb1 -v 20 -N -e"},
		{}},
	    {"a static WAN with gateway and DNS server",
		[] {
			// The same letter differs between the scripts: -D carries the DNS server in the WAN's
			// setup and switches on the DHCP server in the LAN's.
			wan_static("10.1.2.3", "16");
			ASSERT_EQ(nic_gw_set("wan", "10.1.0.1"), 0);
			ASSERT_EQ(nic_dns_set("wan", "9.9.9.9"), 0);
			ASSERT_EQ(nic_mode_set("lan", "dhcp"), 0);
		},
		{"Kestrix-lan-setup -i igb1 -T DHCP", "Kestrix-wan-setup -i ix0 -T STATIC -I 10.1.2.3 -M 255.255.0.0 -G 10.1.0.1 -D 9.9.9.9",
		    "Kestrix-pf -w ix0 -l igb1 -N -e"},
		{}},
	    {"PPPoE with the null service",
		[] {
			wan_pppoe();
			ASSERT_EQ(nic_pppoe_user_set("wan", "alice"), 0);
			// The password starts with a dash on purpose: it must arrive unchanged as the argument
			// after -P.
			ASSERT_EQ(nic_pppoe_pass_set("wan", "-pw"), 0);
		},
		{"Kestrix-lan-setup -i igb1 -T STATIC -I 192.168.1.1 -M 255.255.255.0 -B 24 -U -N 192.168.1.0 "
		 "-D -S 192.168.1.100 -E 192.168.1.199",
		    "Kestrix-wan-setup -i ix0 -T PPPoE -U alice -P -pw -N true", "Kestrix-pf -w ix0 -l igb1 -N -e"},
		{}},
	    {"PPPoE with a service",
		[] {
			wan_pppoe();
			ASSERT_EQ(nic_pppoe_user_set("wan", "alice"), 0);
			ASSERT_EQ(nic_pppoe_pass_set("wan", "pw"), 0);
			ASSERT_EQ(nic_pppoe_service_set("wan", "isp"), 0);
			ASSERT_EQ(nic_mode_set("lan", "dhcp"), 0);
		},
		{"Kestrix-lan-setup -i igb1 -T DHCP", "Kestrix-wan-setup -i ix0 -T PPPoE -U alice -P pw -N false -S isp",
		    "Kestrix-pf -w ix0 -l igb1 -N -e"},
		{}},
	    {"PPPoE without a password runs no setup",
		[] {
			// With the password missing, the setup is skipped and a message logged, but the
			// assignment still returns 0 and the packet filter still runs.
			wan_pppoe();
			ASSERT_EQ(nic_pppoe_user_set("wan", "alice"), 0);
			ASSERT_EQ(nic_mode_set("lan", "dhcp"), 0);
		},
		{"Kestrix-lan-setup -i igb1 -T DHCP", "Kestrix-pf -w ix0 -l igb1 -N -e"},
		{"nic_setup_exec: WAN (ix0): Blank user and/or password for PPPoE"}},
	    {"STATIC without an address runs no setup",
		[] {
			// Going through DHCP drops the default address, and STATIC alone does not restore it,
			// which leaves a LAN that has nothing to be set up with.
			ASSERT_EQ(nic_mode_set("lan", "dhcp"), 0);
			ASSERT_EQ(nic_mode_set("lan", "static"), 0);
		},
		{"Kestrix-wan-setup -i ix0 -T DHCP", "Kestrix-pf -w ix0 -l igb1 -N -e"},
		{"nic_setup_exec: LAN (igb1): invalid IP address"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The full reset is needed here because the previous case left both sides assigned; the
		// setters alone would not undo that.
		defaults();
		c.settings();
		calls_clear();
		syslog_clear();
		// The LAN goes first and returns -1 for want of a WAN, without running the packet filter.
		// The one Kestrix-pf line of each case therefore comes from the WAN's assignment and names
		// both sides.
		EXPECT_EQ(nic_assign(NIC_TYPE_LAN, "igb1"), -1);
		EXPECT_EQ(nic_assign(NIC_TYPE_WAN, "ix0"), 0);
		EXPECT_EQ(scripts(), c.scripts);
		lines log;
		// Dropped are the lines that each case has in common: the assignment lines, the successful
		// script results and the missing WAN at the first step. What remains is particular to the
		// case.
		for (const std::string &m : messages())
			if (!m.starts_with("lan: ") && !m.starts_with("wan: ") && !m.ends_with(": error: 0") &&
			    m != "nic_pf_enable: No WAN interface.")
				log.push_back(m);
		EXPECT_EQ(log, c.log);
	}

	/* Taking them down: the shutdown of each side as it stands. */
	nic_reset();
	// The settings are made before the assignment, so the shutdown lines below show them as the
	// sides were set up. A shutdown gets the address and mask of a static side and the VLAN, but
	// no priority, network or DHCP range.
	ASSERT_EQ(nic_vlan_set("wan", "10", "3"), 0);
	wan_static("10.1.2.3", "16");
	nic_assign(NIC_TYPE_LAN, "igb1");
	nic_assign(NIC_TYPE_WAN, "ix0");
	calls_clear();
	syslog_clear();
	// Takes the LAN down first, then the WAN, and disables the packet filter last.
	nic_assign_init();
	EXPECT_EQ(scripts(), (lines{"Kestrix-lan-shutdown -i igb1 -T STATIC -I 192.168.1.1 -M 255.255.255.0",
				 "Kestrix-wan-shutdown -i ix0 -V 10 -T STATIC -I 10.1.2.3 -M 255.255.0.0", "Kestrix-pf -d"}));
	EXPECT_EQ(messages(), (lines{"nic_shutdown_exec: error: 0", "nic_shutdown_exec: error: 0", "nic_pf_disable: error: 0"}));
	EXPECT_EQ(bits(), 0);
	EXPECT_EQ(member("lan.if"), "");
	EXPECT_EQ(member("wan.if"), "");
	/* Unassigned sides have no VLAN; the priority stays. */
	EXPECT_EQ(member("wan.vlan"), "0");
	EXPECT_EQ(member("wan.vlan_pcp"), "3");
}

TEST_F(Nic, ChangesOfAnAssignedSide)
{
	// With the WAN assigned first, the LAN's assignment finds one for the packet filter and
	// returns 0 as well.
	ASSERT_EQ(nic_vlan_set("wan", "10", "3"), 0);
	ASSERT_EQ(nic_assign(NIC_TYPE_WAN, "ix0"), 0);
	ASSERT_EQ(nic_assign(NIC_TYPE_LAN, "igb1"), 0);
	calls_clear();
	syslog_clear();

	// The rows build on each other without a reset between them, so their order is part of the
	// test. The first row takes the WAN down, which is why later changes to it run no script.
	struct {
		const char *what;
		std::function<int()> change;
		int rc;
		lines scripts;
	} cases[] = {
	    /* The shutdown still names the VLAN the running system has. */
	    {"a new VLAN", [] { return nic_vlan_set("wan", "11", "3"); }, 0, {"Kestrix-wan-shutdown -i ix0 -V 10 -T DHCP"}},
	    {"the same VLAN, another priority", [] { return nic_vlan_set("wan", "11", "5"); }, 0, {}},
	    {"a refused VLAN", [] { return nic_vlan_set("wan", "4096", "5"); }, -1, {}},
	    /* The WAN is down since the new VLAN: nothing is taken down twice. */
	    {"a mode", [] { return nic_mode_set("wan", "pppoe"); }, 0, {}},
	    {"the same mode again", [] { return nic_mode_set("wan", "pppoe"); }, 0, {}},
	    /* Refused before the side is touched: it stays up. */
	    {"a refused mode", [] { return nic_mode_set("lan", "pppoe"); }, -1, {}},
	    {"an unknown mode", [] { return nic_mode_set("lan", "bridge"); }, -1, {}},
	    {"STATIC for a LAN without address",
		[] {
			// The first change takes the LAN down and names the address it was running with,
			// although DHCP drops that address. The change back to STATIC finds the side already
			// down, so one shutdown is recorded for the two calls.
			EXPECT_EQ(nic_mode_set("lan", "dhcp"), 0);
			return nic_mode_set("lan", "static");
		},
		0, {"Kestrix-lan-shutdown -i igb1 -T STATIC -I 192.168.1.1 -M 255.255.255.0"}},
	    /* Settings that wait for the next setup. */
	    {"an address", [] { return nic_addr_set("lan", "10.9.0.1", "24"); }, 0, {}},
	    {"a DHCP range", [] { return nic_dhcpd_set("lan", "10.9.0.10", "10.9.0.20"); }, 0, {}},
	    {"a user name", [] { return nic_pppoe_user_set("wan", "alice"); }, 0, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		calls_clear();
		EXPECT_EQ(c.change(), c.rc);
		EXPECT_EQ(scripts(), c.scripts);
		// A side taken down by a change stays assigned: it keeps its interface and waits for the
		// next assignment to set it up again.
		EXPECT_EQ(bits(), STATE_LAN_ASSIGNED | STATE_WAN_ASSIGNED);
	}
	// The refused 4096 with priority 5 changed nothing; 11 and 5 come from the two accepted calls
	// before it.
	EXPECT_EQ(member("wan.vlan") + "/" + member("wan.vlan_pcp"), "11/5");

	/*
	 * A side that is down is not taken down again, and one whose address
	 * cannot be given is not set up; the packet filter still runs.
	 */
	ASSERT_EQ(nic_mode_set("lan", "dhcp"), 0);
	ASSERT_EQ(nic_mode_set("lan", "static"), 0);
	calls_clear();
	syslog_clear();
	// Only the LAN is handled here: the WAN, down since its VLAN changed, is not set up again by
	// an assignment of the other side. The assignment line shows interface and VLAN as "ix0.11",
	// with 0 for none.
	EXPECT_EQ(nic_assign(NIC_TYPE_LAN, "igb0"), 0);
	EXPECT_EQ(scripts(), lines{"Kestrix-pf -w ix0 -V 11 -l igb0 -N -e"});
	EXPECT_EQ(messages(), (lines{"lan: igb0.0 wan: ix0.11", "nic_setup_exec: LAN (igb0): invalid IP address",
				  "nic_pf_enable: error: 0"}));
}

TEST_F(Nic, Assignment)
{
	const std::string lan_setup = "Kestrix-lan-setup -i igb1 -T STATIC -I 192.168.1.1 -M 255.255.255.0 -B 24 -U "
				      "-N 192.168.1.0 -D -S 192.168.1.100 -E 192.168.1.199";
	const std::string lan_down = "Kestrix-lan-shutdown -i igb1 -T STATIC -I 192.168.1.1 -M 255.255.255.0";
	const int both = STATE_LAN_ASSIGNED | STATE_WAN_ASSIGNED;
	// The LAN's result is ignored because it is -1 as long as no WAN is assigned; the WAN's result
	// shows that both are in place.
	auto lan_and_wan = [] {
		nic_assign(NIC_TYPE_LAN, "igb1");
		ASSERT_EQ(nic_assign(NIC_TYPE_WAN, "ix0"), 0);
	};
	struct {
		const char *what;
		std::function<void()> before;
		std::function<int()> assign;
		// Follows the packet filter step and the checks of the name, not the setup script: a
		// failing Kestrix-pf gives -1 with the side assigned, while a failing Kestrix-lan-setup
		// still gives 0. An unknown type gives 0 and changes nothing.
		int rc;
		lines scripts;
		lines log;	/* besides the scripts' "error: 0" lines */
		// Expected flags afterwards. After a name outside the inventory, or one that clashes with
		// the other side, the side is left unassigned, because the old interface goes down before
		// the new one is accepted. A null name is refused earlier and leaves both sides as they
		// were.
		int bits;
		std::string lan, wan;	/* the sides' interfaces afterwards */
	} cases[] = {
	    {"the LAN without a WAN: set up, and still a failure", {}, [] { return nic_assign(NIC_TYPE_LAN, "igb1"); }, -1,
		{lan_setup}, {"lan: igb1.0 wan: (null).0", "nic_pf_enable: No WAN interface."}, STATE_LAN_ASSIGNED, "igb1", ""},
	    {"the WAN", {}, [] { return nic_assign(NIC_TYPE_WAN, "ix0"); }, 0,
		{"Kestrix-wan-setup -i ix0 -T DHCP", "Kestrix-pf -w ix0 -N -e"}, {"wan: ix0.0 lan: (null).0"},
		STATE_WAN_ASSIGNED, "", "ix0"},
	    {"another LAN: the old one goes down first", lan_and_wan, [] { return nic_assign(NIC_TYPE_LAN, "igb0"); }, 0,
		{lan_down, "Kestrix-lan-setup -i igb0 -T STATIC -I 192.168.1.1 -M 255.255.255.0 -B 24 -U -N 192.168.1.0 -D "
			   "-S 192.168.1.100 -E 192.168.1.199",
		    "Kestrix-pf -w ix0 -l igb0 -N -e"},
		{"lan: igb0.0 wan: ix0.0"}, both, "igb0", "ix0"},
	    {"no LAN", lan_and_wan, [] { return nic_assign(NIC_TYPE_LAN, "None"); }, 0, {lan_down, "Kestrix-pf -w ix0 -N -e"},
		{}, STATE_WAN_ASSIGNED, "", "ix0"},
	    {"no WAN", lan_and_wan, [] { return nic_assign(NIC_TYPE_WAN, "NONE"); }, -1, {"Kestrix-wan-shutdown -i ix0 -T DHCP"},
		{"nic_pf_enable: No WAN interface."}, STATE_LAN_ASSIGNED, "igb1", ""},
	    {"a name outside the inventory", lan_and_wan, [] { return nic_assign(NIC_TYPE_LAN, "igb7"); }, -1, {lan_down},
		{}, STATE_WAN_ASSIGNED, "", "ix0"},
	    {"names are compared exactly", lan_and_wan, [] { return nic_assign(NIC_TYPE_LAN, "IGB1"); }, -1, {lan_down}, {},
		STATE_WAN_ASSIGNED, "", "ix0"},
	    {"the WAN's interface and VLAN", lan_and_wan, [] { return nic_assign(NIC_TYPE_LAN, "ix0"); }, -1, {lan_down},
		{"lan: ix0.0 wan: ix0.0"}, STATE_WAN_ASSIGNED, "", "ix0"},
	    {"the WAN's interface on another VLAN",
		[&] {
			lan_and_wan();
			// Two sides may share an interface if their VLANs differ: ix0.20 beside ix0.0 is
			// accepted, ix0.0 twice is not. This change takes the LAN down, and the record of that
			// is cleared before the tested call.
			ASSERT_EQ(nic_vlan_set("lan", "20", "1"), 0);
		},
		[] { return nic_assign(NIC_TYPE_LAN, "ix0"); }, 0,
		/* The LAN is down since its new VLAN. */
		{"Kestrix-lan-setup -i ix0 -V 20 -p 1 -T STATIC -I 192.168.1.1 -M 255.255.255.0 -B 24 -U -N 192.168.1.0 "
		    "-D -S 192.168.1.100 -E 192.168.1.199",
		    "Kestrix-pf -w ix0 -l ix0 -v 20 -N -e"},
		{"lan: ix0.20 wan: ix0.0"}, both, "ix0", "ix0"},
	    {"a packet filter that fails: the assignment stands",
		[] { stub("Kestrix-pf", {.exit = 3}); }, [] { return nic_assign(NIC_TYPE_WAN, "ix0"); }, -1,
		{"Kestrix-wan-setup -i ix0 -T DHCP", "Kestrix-pf -w ix0 -N -e"},
		{"wan: ix0.0 lan: (null).0", "nic_pf_enable: error: 3"}, STATE_WAN_ASSIGNED, "", "ix0"},
	    {"a LAN whose setup failed is not taken down",
		[&] {
			// The stub has to fail before the first assignment, so that the LAN is never counted
			// as up. It still fails during the tested call, which is where the logged "error: 1"
			// comes from.
			stub("Kestrix-lan-setup", {.exit = 1});
			lan_and_wan();
		},
		[] { return nic_assign(NIC_TYPE_LAN, "igb0"); }, 0,
		{"Kestrix-lan-setup -i igb0 -T STATIC -I 192.168.1.1 -M 255.255.255.0 -B 24 -U -N 192.168.1.0 -D "
		 "-S 192.168.1.100 -E 192.168.1.199",
		    "Kestrix-pf -w ix0 -l igb0 -N -e"},
		{"lan: igb0.0 wan: ix0.0", "nic_setup_exec: error: 1"}, both, "igb0", "ix0"},
	    {"no name", lan_and_wan, [] { return nic_assign(NIC_TYPE_LAN, nullptr); }, -1, {},
		{"nic_assign: invalid interface name: (null)"}, both, "igb1", "ix0"},
	    {"another type", lan_and_wan, [] { return nic_assign(3, "igb0"); }, 0, {}, {}, both, "igb1", "ix0"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Some cases install failing stubs, and these would carry over to the next case without
		// this.
		stub_reset();
		state_init();
		defaults();
		if (c.before)
			c.before();
		calls_clear();
		syslog_clear();
		EXPECT_EQ(c.assign(), c.rc);
		EXPECT_EQ(scripts(), c.scripts);
		lines log;
		// Only successful results are dropped; "error: 1" and "error: 3" stay in the list and have
		// to be expected by their cases.
		for (const std::string &m : messages())
			if (!m.ends_with(": error: 0"))
				log.push_back(m);
		EXPECT_EQ(log, c.log);
		EXPECT_EQ(bits(), c.bits);
		EXPECT_EQ(member("lan.if"), c.lan);
		EXPECT_EQ(member("wan.if"), c.wan);
	}
}

TEST_F(Nic, ResetGivesTheLanItsAddressWhateverTheWanHad)
{
	ASSERT_EQ(nic_addr_set("lan", "10.0.0.1", "24"), 0);
	ASSERT_EQ(nic_dhcpd_set("lan", "10.0.0.10", "10.0.0.20"), 0);
	wan_static("192.168.1.50", "24");
	ASSERT_EQ(nic_vlan_set("lan", "10", "2"), 0);
	nic_reset();
	EXPECT_EQ(member("lan.ip"), "192.168.1.1/24");
	EXPECT_EQ(member("lan.dhcpd_range_start") + "-" + member("lan.dhcpd_range_end"), "192.168.1.100-192.168.1.199");
	EXPECT_EQ(member("lan.vlan") + "/" + member("lan.vlan_pcp"), "0/0");
	// The address is appended to the mode, so "DHCP" alone also proves that the address is empty.
	EXPECT_EQ(member("wan.mode") + member("wan.ip"), "DHCP");
	// The setters above ran nothing because no side is assigned, so the whole list belongs to the
	// reset: each interface of the inventory is brought up and then the packet filter is disabled.
	EXPECT_EQ(scripts(), (lines{"Kestrix-if-up -i igb0", "Kestrix-if-up -i igb1", "Kestrix-if-up -i ix0",
				 "Kestrix-pf -d"}));
}

TEST_F(Nic, ThePasswordReachesOnlyTheScriptAndTheFile)
{
	// The searches below look for "Pa55" only, so a shortened password in a log line or the reply
	// would be found too.
	const std::string pass = "Pa55-w0rd";
	wan_pppoe();
	ASSERT_EQ(nic_pppoe_user_set("wan", "alice"), 0);
	ASSERT_EQ(nic_pppoe_pass_set("wan", pass.c_str()), 0);
	ASSERT_EQ(nic_assign(NIC_TYPE_WAN, "ix0"), 0);

	auto setup = calls("Kestrix-wan-setup");
	ASSERT_EQ(setup.size(), 1u);
	// The script's name is argv[0]; -i, -T and -U with their values fill 1 to 6, which puts -P at
	// 7 and the password at 8. The masked log line below refers to the same index.
	EXPECT_EQ(setup[0].argv[7], "-P");
	EXPECT_EQ(setup[0].argv[8], pass);

	/* The runner's argument log has a mask in its place. */
	lines log = syslog_messages();
	EXPECT_NE(std::find(log.begin(), log.end(), "exec: argv[8]: ********"), log.end());
	for (const std::string &m : log)
		EXPECT_EQ(m.find("Pa55"), std::string::npos) << m;

	ucl_ptr top = report();
	EXPECT_EQ(member("wan.PPPoE_Password"), "");
	EXPECT_EQ(ucl_json(top.get()).find("Pa55"), std::string::npos);

	char *path = if_settings_dump();
	ASSERT_NE(path, nullptr);
	std::string name(path);
	EXPECT_TRUE(name.starts_with("/tmp/installer-config.")) << name;
	// The name has the length of the template, with seven characters in place of the X's.
	EXPECT_EQ(name.size(), strlen("/tmp/installer-config.XXXXXXX"));
	struct stat st;
	ASSERT_EQ(stat(path, &st), 0);
	// The mask removes the file type and keeps the permission bits. The file holds the password in
	// plain text, so only its owner may read or write it.
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	std::string text = slurp(path);
	EXPECT_NE(text.find("\"PPPoE_User\":\"alice\",\"PPPoE_Password\":\"" + pass + "\","), std::string::npos) << text;
	/* Otherwise what the reply carries. */
	std::string shown = ucl_object_tostring(ucl_object_lookup(top.get(), "network_settings"));
	// Cutting the password out of the file's text must give exactly the reply's network_settings,
	// where the password is an empty string. This shows that the two differ in nothing else.
	EXPECT_EQ(text.replace(text.find(pass), pass.size(), ""), shown);
	unlink(path);
	free(path);
}
