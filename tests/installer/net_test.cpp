/*
 * Address arithmetic and the connectivity check, on the appliance: its
 * system log holds the refusals, its stub stands in for the check script.
 */
#include "appliance.h"
#include "scripts.h"

#include "installer/net.h"
#include "platform/net.h"
#include "shared/exec.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <climits>
#include <cstring>
#include <memory>

using namespace appliance;

namespace {

// Lets unique_ptr release the list with freeaddrinfo, also when an assertion leaves the test
// early.
struct addrinfo_free {
	void operator()(addrinfo *ai) const { freeaddrinfo(ai); }
};
using addrinfo_ptr = std::unique_ptr<addrinfo, addrinfo_free>;

// The expectation here records a failure but does not stop the test, so callers assert that the
// result is not null before they dereference it.
addrinfo_ptr
parse(const std::string &text)
{
	addrinfo *ai = nullptr;
	EXPECT_EQ(net_addrinfo(text.c_str(), &ai), 0) << text;
	return addrinfo_ptr(ai);
}

/* The text net_nameinfo prints, or "(refused)". */
std::string
print(const sockaddr *sa)
{
	// Starts as a non-null value that must not be dereferenced, so the check in the refusal branch
	// proves that net_nameinfo itself reset the pointer.
	char *buf = reinterpret_cast<char *>(1);
	if (net_nameinfo(sa, &buf) != 0) {
		EXPECT_EQ(buf, nullptr);
		return "(refused)";
	}
	std::string text(buf);
	// The text is the caller's to free; it has been copied into the string by now.
	free(buf);
	return text;
}

// Same text as print() returns for a refusal, so it serves both as an expected result and as a
// marker in the tables below.
const std::string refused = "(refused)";

} // namespace

// The printed form is the normalised one, not the typed one: FD00:0:0::1 comes back as fd00::1, in
// lower case and with its zeros compressed.
TEST(NetAddrinfo, ParsesNumericAddressesAndPrintsThemBack)
{
	struct {
		std::string text;
		int family;
		std::string printed;
	} cases[] = {
		{"10.0.0.1", AF_INET, "10.0.0.1"},
		{"192.168.1.1", AF_INET, "192.168.1.1"},
		{"0.0.0.0", AF_INET, "0.0.0.0"},
		{"255.255.255.255", AF_INET, "255.255.255.255"},
		{"fd00::1", AF_INET6, "fd00::1"},
		{"FD00:0:0::1", AF_INET6, "fd00::1"},
		{"::ffff:10.0.0.1", AF_INET6, "::ffff:10.0.0.1"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		auto ai = parse(c.text);
		ASSERT_NE(ai, nullptr);
		EXPECT_EQ(ai->ai_family, c.family);
		EXPECT_EQ(ai->ai_addrlen, SA_LEN(ai->ai_addr));
		EXPECT_EQ(print(ai->ai_addr), c.printed);
	}
}

TEST(NetAddrinfo, RefusesWhatIsNoNumericAddress)
{
	/* The old libc forms too: they would store another address than the one typed. */
	for (const std::string text : {"example", "", "10.0.0.256", "10.0.0.1/24", "fd00::1::2", " 10.0.0.1",
		 "10.9.8.010", "010.1.1.1", "10.1", "10.1.2", "167772161", "0x0A090801", "10.0x9.8.1", "fe80::1%lo"}) {
		SCOPED_TRACE(text);
		syslog_clear();
		// Non-null on purpose, so that the null check after the call shows the output is reset on
		// failure.
		addrinfo *ai = reinterpret_cast<addrinfo *>(1);
		EXPECT_EQ(net_addrinfo(text.c_str(), &ai), -1);
		EXPECT_EQ(ai, nullptr);
		auto log = syslog_messages();
		ASSERT_EQ(log.size(), 1u);
		EXPECT_TRUE(log[0].starts_with("Invalid address " + text + ": ")) << log[0];
		// The prefix alone would also match a message with nothing after the colon; this requires
		// a reason to follow it.
		EXPECT_GT(log[0].size(), ("Invalid address " + text + ": ").size()) << log[0];
	}
}

TEST(NetNameinfo, PrintsOnlyAddressesOfItsTwoFamilies)
{
	sockaddr_in6 link = {};	/* room for any claim its family makes */
	link.sin6_family = AF_LINK;
	EXPECT_EQ(print(reinterpret_cast<sockaddr *>(&link)), refused);
	sockaddr_in none = {};
	none.sin_family = AF_UNSPEC;
	EXPECT_EQ(print(reinterpret_cast<sockaddr *>(&none)), refused);
}

// A prefix sets that many leading bits: 23 leaves the lowest bit of the third octet clear, hence
// 254. Negative prefixes, down to INT_MIN, behave like 0, while anything above 32 is refused.
TEST(NetNetmask, DottedMaskOfEachPrefix)
{
	struct {
		int mask;
		std::string text;
	} cases[] = {
		{24, "255.255.255.0"}, {32, "255.255.255.255"}, {23, "255.255.254.0"},
		{1, "128.0.0.0"}, {31, "255.255.255.254"}, {0, "0.0.0.0"}, {-1, "0.0.0.0"},
		{INT_MIN, "0.0.0.0"},
	};
	for (const auto &c : cases) {
		char *buf = nullptr;
		ASSERT_EQ(net_netmask(c.mask, &buf), 0) << c.mask;
		EXPECT_STREQ(buf, c.text.c_str()) << c.mask;
		free(buf);
	}
	for (int mask : {33, INT_MAX}) {
		// Only its address matters. On refusal net_netmask must leave the caller's pointer as it
		// was, unlike net_nameinfo, which sets it to null.
		char sentinel;
		char *buf = &sentinel;
		EXPECT_EQ(net_netmask(mask, &buf), -1);
		EXPECT_EQ(buf, &sentinel);
	}
}

TEST(NetNetwork, MasksTheIpv4AddressAndKeepsTheRest)
{
	struct {
		std::string addr;
		int mask;
		std::string net;	/* or refused: the output stays untouched */
	} cases[] = {
		{"192.168.1.77", 24, "192.168.1.0"},
		{"192.168.1.77", 32, "192.168.1.77"},
		{"192.168.1.77", 23, "192.168.0.0"},
		{"192.168.1.77", 1, "128.0.0.0"},
		{"192.168.1.77", 0, "0.0.0.0"},
		{"192.168.1.77", -8, "0.0.0.0"},
		{"192.168.1.77", 33, refused},
		{"fd00::1", 24, refused},
		{"fd00::1", 0, refused},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.addr + "/" + std::to_string(c.mask));
		auto ai = parse(c.addr);
		ASSERT_NE(ai, nullptr);
		// Parsing a bare address sets no port of interest, so a recognisable one is planted to
		// show that fields other than the address are carried into the result.
		if (ai->ai_family == AF_INET)
			reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_port = htons(8080);
		sockaddr_in net;
		// The fill pattern makes a stray write visible: after a refusal the whole structure is
		// compared byte for byte with the copy taken on the next line.
		memset(&net, 0xa5, sizeof(net));
		sockaddr_in untouched = net;
		int rc = net_network(ai->ai_addr, c.mask, reinterpret_cast<sockaddr *>(&net));
		if (c.net == refused) {
			EXPECT_EQ(rc, -1);
			EXPECT_EQ(memcmp(&net, &untouched, sizeof(net)), 0);
			continue;
		}
		ASSERT_EQ(rc, 0);
		EXPECT_EQ(net.sin_family, AF_INET);
		EXPECT_EQ(net.sin_port, htons(8080));
		EXPECT_EQ(print(reinterpret_cast<sockaddr *>(&net)), c.net);
	}
}

TEST(NetNetworkCheckIp, ContainmentOfIpv4AddressesOnly)
{
	struct {
		std::string ip, addr;
		int mask;
		int result;
		// The sizes in the messages are those of sockaddr_in6 (28) and sockaddr_in (16), and
		// family 10 is AF_INET6 on Linux.
		std::string logged;
	} cases[] = {
		{"192.168.1.150", "192.168.1.1", 24, 1, ""},
		{"192.168.2.1", "192.168.1.1", 24, 0, ""},
		{"192.168.2.1", "192.168.1.1", 16, 1, ""},
		{"192.168.1.2", "192.168.1.3", 31, 1, ""},
		{"192.168.1.1", "192.168.1.2", 31, 0, ""},
		{"192.168.1.1", "192.168.1.1", 32, 1, ""},
		{"192.168.1.1", "192.168.1.2", 32, 0, ""},
		{"127.255.255.255", "1.0.0.0", 1, 1, ""},
		{"127.0.0.1", "128.0.0.1", 1, 0, ""},
		{"10.0.0.1", "192.168.1.1", 0, 1, ""},
		{"10.0.0.1", "192.168.1.1", INT_MIN, 1, ""},
		{"192.168.1.2", "192.168.1.1", 33, -1, "net_network_check_ip: invalid mask size: 33 > 32"},
		{"fd00::1", "192.168.1.1", 24, -1, "net_network_check_ip: invalid addr size: 28 > 16"},
		{"fd00::1", "192.168.1.1", 0, -1, "net_network_check_ip: invalid addr size: 28 > 16"},
		{"192.168.1.2", "fd00::1", 24, -1, "net_network_check_ip: invalid address family 10"},
		{"0.0.0.0", "::", 0, -1, "net_network_check_ip: invalid address family 10"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.ip + " in " + c.addr + "/" + std::to_string(c.mask));
		auto ip = parse(c.ip);
		auto addr = parse(c.addr);
		ASSERT_TRUE(ip && addr);
		// Both parses come first, so the log compared below holds what the containment check wrote
		// and nothing else.
		syslog_clear();
		EXPECT_EQ(net_network_check_ip(ip.get(), addr->ai_addr, c.mask), c.result);
		auto expected = c.logged.empty() ? std::vector<std::string>{}
						 : std::vector<std::string>{c.logged};
		EXPECT_EQ(syslog_messages(), expected);
	}
}

TEST(NetIfAddrValid, RefusesWhatCannotNameAnInterface)
{
	struct {
		std::string addr;
		int valid;
	} cases[] = {
		{"10.0.0.1", 1}, {"192.168.1.1", 1}, {"0.0.0.1", 1}, {"126.255.255.255", 1}, {"128.0.0.0", 1},
		{"223.255.255.255", 1}, {"240.0.0.1", 1}, {"255.255.255.254", 1},
		{"0.0.0.0", 0}, {"127.0.0.1", 0}, {"127.255.255.255", 0}, {"224.0.0.1", 0}, {"239.255.255.255", 0},
		{"255.255.255.255", 0}, {"fd00::1", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.addr);
		auto ai = parse(c.addr);
		ASSERT_NE(ai, nullptr);
		EXPECT_EQ(net_if_addr_valid(ai->ai_addr), c.valid);
	}
}

namespace {

char *
test_agent()
{
	// A heap copy for each call, not a literal, so the receiver may pass it to free.
	return strdup("Halvorn Installer/v1.2-RELEASE:amd64");
}

class NetConnectivity : public ::testing::Test {
protected:
	const std::string script = script_dir + "Kestrix-connectivity-check";

	void SetUp() override
	{
		exec_set_user_agent(test_agent);
		stub_reset();
		calls_clear();
		syslog_clear();
	}
	void TearDown() override
	{
		// A test may have put a plain file at this path; the link to the stub is forced back so
		// that later tests can program the script again.
		must("ln -sfn /usr/local/libexec/appliance/stub " + script);
		exec_set_user_agent(nullptr);
	}
};

} // namespace

// Exit statuses pass through unchanged, including 255, so they stay distinct from -1, which stands
// for a script that was killed by a signal and has no exit status.
TEST_F(NetConnectivity, ReturnsTheScriptsExitStatusAndLogsItsOutput)
{
	struct {
		stub_behaviour stub;
		int result;
	} cases[] = {
		{{.exit = script_status("Kestrix-connectivity-check", "reachable"), .out = "reachable\n"}, 0},
		{{.exit = 3, .err = "no route\n"}, 3},
		{{.exit = 255}, 255},
		{{.run = "kill -KILL $$\n"}, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.result);
		stub("Kestrix-connectivity-check", c.stub);
		// Cleared for each case, because exactly one recorded run is expected below.
		calls_clear();
		syslog_clear();
		EXPECT_EQ(net_connectivity_check(), c.result);
		auto recorded = calls("Kestrix-connectivity-check");
		ASSERT_EQ(recorded.size(), 1u);
		// The path is the whole argument vector: the check is run without arguments.
		EXPECT_EQ(recorded[0].argv, std::vector<std::string>{script});
		EXPECT_EQ(script_problems(recorded[0]), std::vector<std::string>{});
		auto log = syslog_messages();
		// Pairs each stream's text with its descriptor number, as the logged line names it. Only
		// the presence of the line is required, newline included, so other messages may surround
		// it.
		for (const auto &[text, fd] : {std::pair{c.stub.out, 1}, std::pair{c.stub.err, 2}}) {
			if (!text.empty()) {
				std::string line = "exec output [" + std::to_string(fd) + "]: " + text;
				EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
			}
		}
	}
}

TEST_F(NetConnectivity, AScriptThatCannotBeExecutedGivesOne)
{
	// Mode 0644 takes away the execute bit. The body would exit with 0, so a result of 1 cannot
	// come from the script having run after all.
	spit(script, "#!/bin/sh\nexit 0\n", 0644);
	// The same value as a script that exits with 1, so callers cannot tell the two apart by the
	// result.
	EXPECT_EQ(net_connectivity_check(), 1);
	EXPECT_TRUE(calls().empty());
}
