/*
 * The host layer on the appliance: sysctl and kenv from the machine
 * description, statfs of the root, and real interfaces in the appliance's
 * network namespace.
 */
#include "appliance.h"
#include "fresh_process.h"

#include "platform/net.h"
#include "platform/procdesc.h"
#include "platform/statfs.h"
#include "platform/sysctl.h"
#include "platform/watch.h"

#include <bsd/libutil.h>
#include <bsd/string.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <sys/utsname.h>
#include <unistd.h>

using namespace appliance;

namespace {

/* The value of a node through the size-then-value protocol. */
std::string
sysctl_text(const char *name)
{
	// The first call passes no buffer and only learns the length; the second fills a string of
	// that size. A failure comes back as the strerror text in angle brackets, so tests can compare
	// values and errors in the same way.
	size_t len = 0;
	if (sysctlbyname(name, nullptr, &len, nullptr, 0) == -1)
		return "<" + std::string(strerror(errno)) + ">";
	std::string buf(len, '\0');
	if (sysctlbyname(name, buf.data(), &len, nullptr, 0) == -1)
		return "<" + std::string(strerror(errno)) + ">";
	// The second call sets len to what it really stored, so the string is cut to that. A
	// terminator the node carries stays in the result, which is why the expectations spell out
	// "\0" together with a length.
	buf.resize(len);
	return buf;
}

// Follows the two-call protocol of sysctl_text, but addresses the node by number; the size of the
// vector is the number of levels passed.
std::string
mib_text(std::vector<int> mib)
{
	size_t len = 0;
	if (sysctl(mib.data(), static_cast<u_int>(mib.size()), nullptr, &len, nullptr, 0) == -1)
		return "<" + std::string(strerror(errno)) + ">";
	std::string buf(len, '\0');
	if (sysctl(mib.data(), static_cast<u_int>(mib.size()), buf.data(), &len, nullptr, 0) == -1)
		return "<" + std::string(strerror(errno)) + ">";
	buf.resize(len);
	return buf;
}

std::string
driver_of(const char *ifname)
{
	// if_nametoindex gives 0 for an unknown name, so the request then asks for index 0, which
	// DriverNamesThroughTheInterfaceMib expects to fail with ENOENT.
	int index = static_cast<int>(if_nametoindex(ifname));
	return mib_text({CTL_NET, PF_LINK, NETLINK_GENERIC, IFMIB_IFDATA, index, IFDATA_DRIVERNAME});
}

std::string
mac_text(const unsigned char *o)
{
	// Six octets of two digits, five colons and the terminator: 12 + 5 + 1 = 18 bytes.
	char buf[18];
	bsd::ether_ntoa_r(reinterpret_cast<const ether_addr *>(o), buf);
	return buf;
}

/* The watches of this process's inotify instances. */
int
inotify_watches()
{
	namespace fs = std::filesystem;
	// Finds the inotify descriptors by the target of their link under /proc/self/fd, then counts
	// the "inotify wd:" lines in fdinfo, where the kernel prints one for each watch.
	int n = 0;
	for (const auto &fd : fs::directory_iterator("/proc/self/fd")) {
		// With an error_code a link that cannot be read yields an empty path, which fails the
		// comparison, instead of an exception that would end the test.
		std::error_code ec;
		if (fs::read_symlink(fd.path(), ec) != "anon_inode:inotify")
			continue;
		std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
		for (std::string line; std::getline(info, line);)
			n += line.starts_with("inotify wd:");
	}
	return n;
}

} // namespace

TEST(Sysctl, TextNodesFromTheDescriptionCarryTheirTerminator)
{
	// The described text ends in a newline that the node must not show: the expected five bytes
	// are the four letters and a terminator.
	describe("sysctl/dev.halvorn.model", "RAVF\n");
	EXPECT_EQ(sysctl_text("dev.halvorn.model"), std::string("RAVF\0", 5));
	EXPECT_EQ(sysctl_text("kern.ostype"), std::string("FreeBSD\0", 8));
	// The numeric request must reach the same node as the name on the line before.
	EXPECT_EQ(mib_text({CTL_KERN, KERN_OSTYPE}), std::string("FreeBSD\0", 8));
	EXPECT_EQ(mib_text({CTL_KERN, KERN_OSRELEASE}), std::string("14.2-RELEASE\0", 13));
	// The value was read just before, so this also shows that nothing remembered outlives the
	// removal of the description.
	undescribe("sysctl/dev.halvorn.model");
	EXPECT_EQ(sysctl_text("dev.halvorn.model"), "<" + std::string(strerror(ENOENT)) + ">");
}

TEST(Sysctl, MachineComesFromTheHostUnderFreeBSDNames)
{
	struct utsname u;
	ASSERT_EQ(uname(&u), 0);
	// Only these two machine names differ between the systems; any other is expected unchanged.
	std::string expect = strcmp(u.machine, "x86_64") == 0 ? "amd64"
	    : strcmp(u.machine, "aarch64") == 0              ? "arm64"
							     : u.machine;
	// The terminator is added as a char. Adding the literal "\0" would append nothing, since it
	// counts as an empty C string.
	EXPECT_EQ(mib_text({CTL_HW, HW_MACHINE}), expect + '\0');
	// A described value must win over the name derived from uname.
	describe("sysctl/hw.machine", "arm");
	EXPECT_EQ(mib_text({CTL_HW, HW_MACHINE}), std::string("arm\0", 4));
	undescribe("sysctl/hw.machine");
}

TEST(Sysctl, ShortBufferGetsAPartialCopyAndENOMEM)
{
	describe("sysctl/kern.vm_guest", "kvm");
	// The value needs four bytes with its terminator, but len offers two of the three here. The
	// expected "kvx" shows both halves of the rule: two bytes are copied, and the third is never
	// touched.
	char buf[3] = {'x', 'x', 'x'};
	size_t len = 2;
	errno = 0;
	EXPECT_EQ(sysctlbyname("kern.vm_guest", buf, &len, nullptr, 0), -1);
	EXPECT_EQ(errno, ENOMEM);
	EXPECT_EQ(len, 2u);
	EXPECT_EQ(std::string(buf, 3), "kvx");
	// A new value without an old buffer is an attempt to set the node, which must be refused with
	// EPERM.
	int v = 1;
	EXPECT_EQ(sysctlbyname("kern.vm_guest", nullptr, nullptr, &v, sizeof(v)), -1);
	EXPECT_EQ(errno, EPERM);
	// The node is described anew instead of being removed, so it still exists for whatever runs
	// afterwards.
	describe("sysctl/kern.vm_guest", "none");
}

TEST(Sysctl, NameToMib)
{
	describe("sysctl/dev.simplebus.0.%pnpinfo", "name=soc compat=marvell,armada380-mbus");
	// On entry n is the room in mib, on return the number of levels used; this name needs all
	// four.
	int mib[4];
	size_t n = 4;
	ASSERT_EQ(sysctlnametomib("dev.simplebus.0.%pnpinfo", mib, &n), 0);
	EXPECT_EQ(n, 4u);
	// The numbers must lead back to the node they were made from. Its text has 38 characters, 39
	// bytes with the terminator.
	EXPECT_EQ(mib_text(std::vector<int>(mib, mib + 4)),
	    std::string("name=soc compat=marvell,armada380-mbus\0", 39));

	// One level less than the name needs gives ENOMEM, not a shortened mib.
	n = 3;
	EXPECT_EQ(sysctlnametomib("dev.simplebus.0.%pnpinfo", mib, &n), -1);
	EXPECT_EQ(errno, ENOMEM);
	n = 4;
	EXPECT_EQ(sysctlnametomib("dev.simplebus.1.%pnpinfo", mib, &n), -1);
	EXPECT_EQ(errno, ENOENT);
	// Empty names, empty parts and names with dots or slashes that would act as a path must all be
	// refused. Only the failure is checked here, not which error it sets.
	for (const char *bad : {"", ".", "a..b", "../x", "dev/../../etc"}) {
		n = 4;
		EXPECT_EQ(sysctlnametomib(bad, mib, &n), -1) << bad;
	}
	undescribe("sysctl/dev.simplebus.0.%pnpinfo");
}

TEST(Kenv, GetCopiesTheValueAndItsTerminatorCutAtLen)
{
	describe("kenv/smbios.system.serial", "ABC1234567");
	describe("kenv/smbios.chassis.serial", "");
	// The result is the number of bytes copied, the smaller of len and the length with terminator.
	// Ten characters give 11 when there is room; with len 10 all characters arrive but no
	// terminator, and with len 5 only "ABC12".
	struct row {
		const char *name;
		int len;
		int result;
		std::string copied;	/* the buffer after the call; it starts as all 'x' */
	} rows[] = {
		{"smbios.system.serial", 128, 11, std::string("ABC1234567\0", 11) + "xx"},
		{"smbios.system.serial", 11, 11, std::string("ABC1234567\0", 11) + "xx"},
		{"smbios.system.serial", 10, 10, "ABC1234567xxx"},
		{"smbios.system.serial", 5, 5, "ABC12xxxxxxxx"},
		{"smbios.chassis.serial", 128, 1, std::string("\0", 1) + "xxxxxxxxxxxx"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(std::string(r.name) + " into " + std::to_string(r.len));
		char buf[129];
		// The filler makes every byte the call leaves alone visible. Thirteen bytes are compared,
		// two more than the longest copy of 11, so a write past the value is noticed too.
		memset(buf, 'x', sizeof(buf));
		EXPECT_EQ(kenv(KENV_GET, r.name, buf, r.len), r.result);
		EXPECT_EQ(std::string(buf, 13), r.copied);
	}
	char buf[129] = {};
	errno = 0;
	// A name that is not described fails with ENOENT, unlike the described but empty chassis
	// serial above, which returns 1 for its lone terminator.
	EXPECT_EQ(kenv(KENV_GET, "smbios.planar.serial", buf, 128), -1);
	EXPECT_EQ(errno, ENOENT);
	undescribe("kenv/smbios.system.serial");
	undescribe("kenv/smbios.chassis.serial");
}

TEST(Statfs, RootReportsTheLayoutVersionAndTheMediumName)
{
	struct bsd::statfs sf;
	ASSERT_EQ(bsd::statfs("/", &sf), 0);
	EXPECT_EQ(sf.f_version, bsd::STATFS_VERSION);
	// This first block relies on the description as it stands when the test starts, so the changes
	// further down have to be put back.
	EXPECT_STREQ(sf.f_mntfromname, "/dev/ufs/Kestrix_Install");
	EXPECT_STREQ(sf.f_fstypename, "ufs");
	EXPECT_STREQ(sf.f_mntonname, "/");

	// With the type no longer described, the host's own answer for the root shows through, here
	// "overlay", while the fields described next still win.
	undescribe("statfs/fstypename");
	describe("statfs/mntfromname", "/dev/iso9660/KESTRIX");
	// The version is given as hexadecimal text and has to come back as that number.
	describe("statfs/version", "0x20030518");
	ASSERT_EQ(bsd::statfs("/", &sf), 0);
	EXPECT_STREQ(sf.f_fstypename, "overlay");
	EXPECT_STREQ(sf.f_mntfromname, "/dev/iso9660/KESTRIX");
	EXPECT_EQ(sf.f_version, 0x20030518u);
	undescribe("statfs/mntfromname");
	undescribe("statfs/version");
	// Puts back the type that the first block of this test expects to find.
	describe("statfs/fstypename", "ufs");

	// Paths other than the root get the host's answer, whatever the description says about the
	// root.
	ASSERT_EQ(bsd::statfs("/tmp", &sf), 0);
	EXPECT_STREQ(sf.f_fstypename, "tmpfs");
	EXPECT_EQ(bsd::statfs("/no/such/dir", &sf), -1);
	EXPECT_EQ(errno, ENOENT);
}

TEST(MachineDescription, FailMarkersMakeACallFailWithTheirError)
{
	/* The marker wins over a described value and over the host's answer. */
	describe("sysctl/dev.halvorn.model", "RAVF");
	// The newline after the error name must not keep it from being recognised.
	describe("fail/sysctl/dev.halvorn.model", "EIO\n");
	describe("fail/sysctl/kern.ostype", "EPERM");
	// A name that stands for no known error still makes the call fail, with EIO, as the hw.machine
	// check below expects.
	describe("fail/sysctl/hw.machine", "NOSUCHERROR");
	EXPECT_EQ(sysctl_text("dev.halvorn.model"), "<" + std::string(strerror(EIO)) + ">");
	EXPECT_EQ(mib_text({CTL_KERN, KERN_OSTYPE}), "<" + std::string(strerror(EPERM)) + ">");
	EXPECT_EQ(mib_text({CTL_HW, HW_MACHINE}), "<" + std::string(strerror(EIO)) + ">");
	// A marker concerns its own node alone: a neighbour under kern still answers.
	EXPECT_EQ(mib_text({CTL_KERN, KERN_OSRELEASE}), std::string("14.2-RELEASE\0", 13));
	int mib[4];
	size_t n = 4;
	// Translating a name into numbers fails through the same marker as reading the value does.
	EXPECT_EQ(sysctlnametomib("kern.ostype", mib, &n), -1);
	EXPECT_EQ(errno, EPERM);

	describe("kenv/uboot.boardsn", "RD1234567890");
	describe("fail/kenv/uboot.boardsn", "EFAULT");
	char buf[129] = {};
	EXPECT_EQ(kenv(KENV_GET, "uboot.boardsn", buf, 128), -1);
	EXPECT_EQ(errno, EFAULT);

	struct bsd::statfs sf;
	describe("fail/statfs", "ENOENT");
	EXPECT_EQ(bsd::statfs("/", &sf), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(bsd::statfs("/tmp", &sf), 0);	/* only "/" is described */

	bsd::ifaddrs *ifap = nullptr;
	describe("fail/getifaddrs", "EACCES");
	EXPECT_EQ(bsd::getifaddrs(&ifap), -1);
	EXPECT_EQ(errno, EACCES);

	// With the markers gone, every call has to return to its earlier answer; the checks after this
	// loop cover the calls that failed above, apart from hw.machine and sysctlnametomib.
	for (const char *f : {"fail/sysctl/dev.halvorn.model", "fail/sysctl/kern.ostype",
	         "fail/sysctl/hw.machine", "fail/kenv/uboot.boardsn", "fail/statfs",
	         "fail/getifaddrs"})
		undescribe(f);
	ASSERT_EQ(bsd::getifaddrs(&ifap), 0);
	bsd::freeifaddrs(ifap);
	EXPECT_EQ(sysctl_text("dev.halvorn.model"), std::string("RAVF\0", 5));
	EXPECT_EQ(mib_text({CTL_KERN, KERN_OSTYPE}), std::string("FreeBSD\0", 8));
	// Twelve characters and the terminator make 13.
	EXPECT_EQ(kenv(KENV_GET, "uboot.boardsn", buf, 128), 13);
	EXPECT_EQ(bsd::statfs("/", &sf), 0);
	undescribe("sysctl/dev.halvorn.model");
	undescribe("kenv/uboot.boardsn");
}

/*
 * What lookups of a missing description, or of a missing section of one,
 * cost: the lookups of machine-lookup under strace, in a description of
 * their own below top.
 */
struct traced_lookups {
	// What the lookups printed, one line each; "!command" arguments add no line of their own.
	std::string out;
	int watches = 0;	/* inotify_add_watch calls on paths below top */
	int opens = 0;		/* open calls on paths below top */
};

// Runs MACHINE_LOOKUP with the given arguments under strace and counts the calls that touch paths
// below top. desc has to lie below top for its cost to be counted; the output and trace files lie
// outside top and so do not disturb the counts.
traced_lookups
lookups(const std::string &top, const std::string &desc, const std::vector<std::string> &args)
{
	/* LeakSanitizer cannot run in a traced process. */
	std::string cmd = "MACHINE_DESCRIPTION=" + desc + " ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0"
	    " strace -qq -e trace=inotify_add_watch,open,openat -o /run/kx-lookups.trace " MACHINE_LOOKUP;
	// The single quotes carry an argument with spaces, "&&" or ">" through the shell in one piece,
	// so an argument must not contain a single quote itself.
	for (const std::string &a : args)
		cmd += " '" + a + "'";
	must(cmd + " > /run/kx-lookups.out");
	traced_lookups t{slurp("/run/kx-lookups.out")};
	std::istringstream trace(slurp("/run/kx-lookups.trace"));
	for (std::string line; std::getline(trace, line);) {
		// The opening quote and the slash tie the match to paths that begin below top. With top
		// "/run/kx-missing", a call on "/run/kx-missing/a" counts, one on "/run/kx-missing" itself
		// does not, nor do the libraries the program loads.
		if (line.find("\"" + top + "/") == std::string::npos)
			continue;
		t.watches += line.starts_with("inotify_add_watch(");
		// The prefix covers both open and openat.
		t.opens += line.starts_with("open");
	}
	return t;
}

TEST(MachineDescription, AMissingDirectoryIsKnownMissingUntilItAppears)
{
	const std::string top = "/run/kx-missing";
	// Two levels are missing below top, a and desc, so the description cannot be noticed by
	// looking at its direct parent alone.
	const std::string desc = top + "/a/desc";
	sh("rm -rf " + top);
	must("mkdir -p " + top);
	const std::vector<std::string> many = {"kenv/x", "kenv/y", "sysctl/hw.machine",
	    "sysctl/dev.halvorn.model", "fail/statfs", "fail/getifaddrs", "fail/sysctl/hw.machine",
	    "interfaces/igb0/media", "interfaces/igb0/type", "interfaces/igb1/media", "statfs/version",
	    "kenv/x"};

	/* The whole description: each lookup after the first costs nothing. */
	traced_lookups one = lookups(top, desc, {"kenv/x"});
	// Twelve lookups in several sections are measured against a single one. Equal watch counts
	// mean that the other eleven added none, without fixing how many the first one needs.
	traced_lookups all = lookups(top, desc, many);
	EXPECT_EQ(one.out, "-\n");
	std::string none;
	for (size_t i = 0; i < many.size(); i++)
		none += "-\n";
	EXPECT_EQ(all.out, none);
	EXPECT_EQ(all.watches, one.watches);
	EXPECT_EQ(all.opens, 0);

	/* A section of a description that is there: the same. */
	must("mkdir -p " + desc);
	// Now desc exists but its kenv section does not, so the baseline is measured again for this
	// state.
	one = lookups(top, desc, {"kenv/x"});
	all = lookups(top, desc, {"kenv/x", "kenv/y", "kenv/z", "kenv/x"});
	EXPECT_EQ(all.out, "-\n-\n-\n-\n");
	EXPECT_EQ(all.watches, one.watches);
	EXPECT_EQ(all.opens, 0);

	/* What appears later, several directories at once, is seen. */
	sh("rm -rf " + top + "/a");
	// All runs in one process, so the first lookup has already found the directory missing when
	// the command creates a, desc, kenv and the file together. The outputs are "-", then "v", "-"
	// for the undescribed y, and "-" again once desc has been moved away.
	all = lookups(top, desc, {"kenv/x", "!mkdir -p " + desc + "/kenv && echo v > " + desc + "/kenv/x",
	    "kenv/x", "kenv/y", "!mv " + desc + " " + top + "/away", "kenv/x"});
	EXPECT_EQ(all.out, "-\nv\n-\n-\n");
	sh("rm -rf " + top);
}

TEST(EtherNtoa, AlwaysTwoDigitsPerOctet)
{
	// Five of the octets are below 0x10 and would lose their leading zero with a formatter such as
	// glibc's ether_ntoa.
	const unsigned char a[6] = {0x0a, 0x00, 0x0b, 0x01, 0x02, 0xff};
	char buf[18];
	EXPECT_STREQ(bsd::ether_ntoa_r(reinterpret_cast<const ether_addr *>(a), buf),
	    "0a:00:0b:01:02:ff");
}

TEST(HumanizeNumber, DiskSizesInFourCharacters)
{
	struct {
		int64_t bytes;
		const char *text;
	} cases[] = {
		{0, "0B"},
		{512, "512B"},
		{1024, "1.0K"},
		{1536, "1.5K"},
		{10 * 1024, "10K"},
		{2147483648, "2.0G"},
		{4294967296, "4.0G"},
		{31268536320, "29G"},
		{500107862016, "466G"},
		{2000398934016, "1.8T"},
	};
	for (const auto &c : cases) {
		// Four characters and a terminator. One decimal is shown while the number has a single
		// digit, so 1536 gives "1.5K" but 10240 gives "10K"; 500107862016 / 2^30 is about 465.8
		// and is rounded to "466G".
		char buf[5];
		humanize_number(buf, sizeof(buf), c.bytes, "", HN_AUTOSCALE,
		    HN_DECIMAL | HN_NOSPACE | HN_B);
		EXPECT_STREQ(buf, c.text) << c.bytes;
	}
}

// Builds a fresh set of real interfaces for each test and removes them, with all they were
// described as, afterwards. The helpers read the state back through the layer under test: links()
// through getifaddrs, em0_seen() through the media request as well.
class Interfaces : public ::testing::Test {
protected:
	void SetUp() override
	{
		// em0 and igb0 are the two ends of one pair, so taking igb0 down takes the carrier from
		// em0; WirelessAndMediaRequests depends on this.
		veth("em0", "igb0", "00:0a:0b:0c:0d:01", "00:0a:0b:0c:0d:02");
		tap("tap0", "02:00:00:00:00:03");
		must("ip link add vxlan0 type vxlan id 42 dstport 4789 dev em0");
		must("ip link set vxlan0 address 02:00:00:00:00:04");
		must("ip tuntap add dev tun0 mode tun");
		// On the host this is an ordinary veth pair; only the two described values below make it
		// appear as a link aggregation.
		veth("lagg0", "lagg0peer");
		describe("interfaces/lagg0/type", "161");
		describe("interfaces/lagg0/driver", "lagg");
	}
	void TearDown() override
	{
		// Deleting one end of a veth pair removes the other, so igb0 and lagg0peer need no entry
		// here.
		for (const char *n : {"em0", "tap0", "tun0", "vxlan0", "lagg0"})
			link_delete(n);
		// Clears the whole section, so the tests can leave their interface entries behind.
		sh("rm -rf /etc/machine-description/interfaces");
	}

	struct link {
		std::string name;
		unsigned flags;
		// type comes from the interface data and sdl_type from the link address; they are kept
		// apart so that a test can check both.
		u_char type, sdl_type, alen;
		std::string lladdr;
	};
	std::map<std::string, link> links()
	{
		std::map<std::string, link> out;
		bsd::ifaddrs *ifap;
		EXPECT_EQ(bsd::getifaddrs(&ifap), 0);
		for (auto *ifa = ifap; ifa != nullptr; ifa = ifa->ifa_next) {
			// getifaddrs also lists an entry for each network address, such as the IPv4 one a test
			// adds to em0. Only link entries carry the sockaddr_dl and if_data that the casts
			// below rely on.
			if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_LINK)
				continue;
			auto *sdl = reinterpret_cast<bsd::sockaddr_dl *>(ifa->ifa_addr);
			auto *ifd = static_cast<bsd::if_data *>(ifa->ifa_data);
			// The name in sdl_data is bounded by sdl_nlen, not by a terminator.
			EXPECT_EQ(std::string(sdl->sdl_data, sdl->sdl_nlen), ifa->ifa_name);
			EXPECT_EQ(sdl->sdl_index, if_nametoindex(ifa->ifa_name)) << ifa->ifa_name;
			// Everything is copied out, since the list is freed before the map is returned. Only
			// an address of six bytes becomes text; tun0, with length 0, gets an empty string.
			out[ifa->ifa_name] = link{ifa->ifa_name, ifa->ifa_flags, ifd->ifi_type,
			    sdl->sdl_type, sdl->sdl_alen,
			    sdl->sdl_alen == 6
				? mac_text(reinterpret_cast<const unsigned char *>(bsd::LLADDR(sdl)))
				: ""};
		}
		bsd::freeifaddrs(ifap);
		return out;
	}

	/* em0's media status and whether it is up, through the process's query socket. */
	std::string em0_seen()
	{
		bsd::ifmediareq ifmr{};
		strlcpy(ifmr.ifm_name, "em0", sizeof(ifmr.ifm_name));
		// A failed request shows as -1, which keeps it apart from a status of 0. The result reads
		// like "0 down".
		bool known = bsd::ioctl(if_query_socket(), bsd::SIOCGIFMEDIA, &ifmr) == 0;
		return std::to_string(known ? ifmr.ifm_status : -1) +
		    ((links()["em0"].flags & IFF_UP) ? " up" : " down");
	}
};

TEST_F(Interfaces, OneLinkEntryPerInterfaceWithTypeAndAddress)
{
	// Gives em0 an AF_INET entry beside its link entry, which links() must skip and the loop at
	// the end must find.
	must("ip addr add 192.0.2.1/24 dev em0");
	auto l = links();
	ASSERT_EQ(l.count("em0"), 1u);
	EXPECT_EQ(l["em0"].type, IFT_ETHER);
	EXPECT_EQ(l["em0"].sdl_type, IFT_ETHER);
	EXPECT_EQ(l["em0"].alen, 6);
	EXPECT_EQ(l["em0"].lladdr, "00:0a:0b:0c:0d:01");
	EXPECT_TRUE(l["em0"].flags & IFF_UP);
	EXPECT_EQ(l["tap0"].type, IFT_ETHER);
	EXPECT_EQ(l["vxlan0"].type, IFT_ETHER);
	EXPECT_EQ(l["lagg0"].type, IFT_IEEE8023ADLAG);
	EXPECT_EQ(l["lagg0"].sdl_type, IFT_IEEE8023ADLAG);
	/* An interface without a link-level address has its link entry all the same. */
	ASSERT_EQ(l.count("tun0"), 1u);
	EXPECT_EQ(l["tun0"].type, IFT_PROPVIRTUAL);
	EXPECT_EQ(l["tun0"].sdl_type, IFT_PROPVIRTUAL);
	EXPECT_EQ(l["tun0"].alen, 0);
	EXPECT_TRUE(l["tun0"].flags & IFF_POINTOPOINT);
	EXPECT_EQ(l["lo"].type, IFT_LOOP);
	EXPECT_TRUE(l["lo"].flags & IFF_LOOPBACK);

	bool inet = false;
	bsd::ifaddrs *ifap;
	ASSERT_EQ(bsd::getifaddrs(&ifap), 0);
	for (auto *ifa = ifap; ifa != nullptr; ifa = ifa->ifa_next)
		if (strcmp(ifa->ifa_name, "em0") == 0 && ifa->ifa_addr != nullptr &&
		    ifa->ifa_addr->sa_family == AF_INET)
			inet = reinterpret_cast<sockaddr_in *>(ifa->ifa_addr)->sin_addr.s_addr ==
			    htonl(0xc0000201);
	bsd::freeifaddrs(ifap);
	EXPECT_TRUE(inet);
}

TEST_F(Interfaces, DriverNamesThroughTheInterfaceMib)
{
	EXPECT_EQ(driver_of("em0"), std::string("veth\0", 5));
	EXPECT_EQ(driver_of("tap0"), std::string("tap\0", 4));
	EXPECT_EQ(driver_of("tun0"), std::string("tun\0", 4));
	EXPECT_EQ(driver_of("vxlan0"), std::string("vxlan\0", 6));
	EXPECT_EQ(driver_of("lagg0"), std::string("lagg\0", 5));
	// A described driver replaces the one found on the host.
	describe("interfaces/em0/driver", "em");
	EXPECT_EQ(driver_of("em0"), std::string("em\0", 3));
	// No interface has index 0, so the request fails instead of naming a driver.
	EXPECT_EQ(mib_text({CTL_NET, PF_LINK, NETLINK_GENERIC, IFMIB_IFDATA, 0, IFDATA_DRIVERNAME}),
	    "<" + std::string(strerror(ENOENT)) + ">");
}

TEST_F(Interfaces, HardwareAddressRequest)
{
	int s = socket(AF_LOCAL, SOCK_DGRAM, 0);
	ASSERT_NE(s, -1);
	auto hwaddr = [&](const char *name) -> std::string {
		bsd::ifreq ifr{};
		strlcpy(ifr.ifr_name, name, sizeof(ifr.ifr_name));
		ifr.ifr_addr.sa_family = AF_LOCAL;
		if (bsd::ioctl(s, bsd::SIOCGHWADDR, &ifr) == -1)
			return "<" + std::string(strerror(errno)) + ">";
		return mac_text(reinterpret_cast<unsigned char *>(ifr.ifr_addr.sa_data));
	};
	EXPECT_EQ(hwaddr("em0"), "00:0a:0b:0c:0d:01");
	// The fixture gave lagg0 no address, and the request answers with zeros, not with an error.
	EXPECT_EQ(hwaddr("lagg0"), "00:00:00:00:00:00");
	// The described address changes this request only; the link entry keeps the one set on the
	// interface.
	describe("interfaces/em0/hwaddr", "00:1b:21:aa:bb:cc");
	EXPECT_EQ(hwaddr("em0"), "00:1b:21:aa:bb:cc");
	EXPECT_EQ(links()["em0"].lladdr, "00:0a:0b:0c:0d:01");
	EXPECT_EQ(hwaddr("nosuch0"), "<" + std::string(strerror(ENXIO)) + ">");
	close(s);
}

TEST_F(Interfaces, WirelessAndMediaRequests)
{
	int s = socket(AF_LOCAL, SOCK_DGRAM, 0);
	ASSERT_NE(s, -1);
	// Tells only whether the request succeeds; the name written into data is not looked at.
	auto wireless = [&](const char *name) {
		char data[32];
		bsd::ieee80211req req{};
		strlcpy(req.i_name, name, sizeof(req.i_name));
		req.i_type = bsd::IEEE80211_IOC_SSID;
		req.i_val = -1;
		req.i_len = sizeof(data);
		req.i_data = data;
		return bsd::ioctl(s, bsd::SIOCG80211, &req) == 0;
	};
	EXPECT_FALSE(wireless("em0"));
	describe("interfaces/em0/wireless", "1");
	EXPECT_TRUE(wireless("em0"));

	/* Status and network type, or the error. */
	auto media = [&](const char *name, unsigned long req) -> std::string {
		bsd::ifmediareq ifmr{};
		strlcpy(ifmr.ifm_name, name, sizeof(ifmr.ifm_name));
		if (bsd::ioctl(s, req, &ifmr) == -1)
			return "<" + std::string(strerror(errno)) + ">";
		return std::to_string(ifmr.ifm_status) + " " + std::to_string(bsd::IFM_TYPE(ifmr.ifm_active));
	};
	const std::string ether = " " + std::to_string(bsd::IFM_ETHER);
	const std::string active = std::to_string(bsd::IFM_AVALID | bsd::IFM_ACTIVE);
	const std::string no_carrier = std::to_string(bsd::IFM_AVALID);
	// The rows run in order and build on each other: igb0 goes down in the second and comes up in
	// the third, and the wireless mark set there stays until the "described invalid" row removes
	// it.
	struct row {
		const char *what, *ifname;
		std::vector<std::pair<std::string, std::string>> described;	/* empty value: removed */
		const char *command;
		std::string expect;
	} rows[] = {
		{"carrier", "em0", {{"interfaces/em0/wireless", ""}}, nullptr, active + ether},
		{"peer down", "em0", {}, "ip link set igb0 down", no_carrier + ether},
		{"wireless", "em0", {{"interfaces/em0/wireless", "1"}}, "ip link set igb0 up",
		    active + " " + std::to_string(bsd::IFM_IEEE80211)},
		{"link aggregation", "lagg0", {}, nullptr, active + ether},
		{"loopback", "lo", {}, nullptr, "<" + std::string(strerror(EINVAL)) + ">"},
		{"no such interface", "nosuch0", {}, nullptr, "<" + std::string(strerror(ENXIO)) + ">"},
		{"described invalid", "em0", {{"interfaces/em0/wireless", ""},
		    {"interfaces/em0/media", "invalid"}}, nullptr, "0" + ether},
		{"described no carrier", "em0", {{"interfaces/em0/media", "no-carrier"}}, nullptr,
		    no_carrier + ether},
		{"described error", "em0", {{"interfaces/em0/media", "error"}}, nullptr,
		    "<" + std::string(strerror(EINVAL)) + ">"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		for (const auto &[key, value] : r.described)
			value.empty() ? undescribe(key) : describe(key, value);
		if (r.command != nullptr) {
			must(r.command);
			/*
			 * The kernel tells a peer's carrier to the other end a moment
			 * later, from a worker of its own: wait for the notice.
			 */
			for (int i = 0; i < 500 && media(r.ifname, bsd::SIOCGIFXMEDIA) != r.expect; i++)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		// The wait above gives up after 500 tries of 10 ms, about five seconds; a notice that
		// never came then shows here as a mismatch. Both media requests must agree.
		EXPECT_EQ(media(r.ifname, bsd::SIOCGIFXMEDIA), r.expect);
		EXPECT_EQ(media(r.ifname, bsd::SIOCGIFMEDIA), r.expect);
	}
	close(s);
}

/*
 * What this layer keeps of the description and of the links goes with a
 * change, also one that a forked copy made and then looked at: the copy must
 * not take the notices meant for the parent.
 */
TEST_F(Interfaces, ChangesAForkedCopyMadeAndSawReachTheParent)
{
	int s = socket(AF_LOCAL, SOCK_DGRAM, 0);
	ASSERT_NE(s, -1);
	/* The media status and whether the interface is up. */
	auto seen = [&] {
		bsd::ifmediareq ifmr{};
		strlcpy(ifmr.ifm_name, "em0", sizeof(ifmr.ifm_name));
		int status = bsd::ioctl(s, bsd::SIOCGIFMEDIA, &ifmr) == 0 ? ifmr.ifm_status : -1;
		return std::to_string(status) + ((links()["em0"].flags & IFF_UP) ? " up" : " down");
	};
	const std::string active = std::to_string(bsd::IFM_AVALID | bsd::IFM_ACTIVE);
	describe("interfaces/em0/media", "active");
	// This look makes the layer take in the state before the copy exists; otherwise the parent
	// would have nothing outdated to replace at the end.
	EXPECT_EQ(seen(), active + " up");
	fresh_outcome copy = in_fresh_process([&] {
		describe("interfaces/em0/media", "invalid");
		must("ip link set em0 down");
		// The copy looks at its own changes before it ends, which is the moment when it could use
		// up the parent's notices.
		printf("%s", seen().c_str());
	});
	EXPECT_EQ(copy.out, "0 down");
	// The parent must see both changes, the described media and the link that went down.
	EXPECT_EQ(seen(), "0 down");
	close(s);
}

/*
 * Within a view the first call looks for changes and the others do not, until
 * a child is started through pdfork: what it changed is seen by the next call.
 */
TEST_F(Interfaces, AViewLooksOnceAndAgainAfterAChild)
{
	const std::string active = std::to_string(bsd::IFM_AVALID | bsd::IFM_ACTIVE);
	describe("interfaces/em0/media", "active");
	{
		watch_view view;
		EXPECT_EQ(em0_seen(), active + " up");
		describe("interfaces/em0/media", "invalid");
		// The description has changed, but the view already had its look, so the old status is
		// still given.
		EXPECT_EQ(em0_seen(), active + " up");

		int fd;
		pid_t pid = pdfork(&fd, PD_CLOEXEC);
		ASSERT_NE(pid, -1);
		if (pid == 0) {
			execl("/bin/sh", "sh", "-c", "ip link set em0 down", static_cast<char *>(nullptr));
			_exit(127);
		}
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		close(fd);
		EXPECT_EQ(status, 0);
		// The child only took the link down, yet the new look also brings in the "invalid"
		// described earlier in the view.
		EXPECT_EQ(em0_seen(), "0 down");
		// This command does not make the view look again: the link is up, but the next call still
		// says down.
		must("ip link set em0 up");
		EXPECT_EQ(em0_seen(), "0 down");
	}
	// Outside the view the call looks again: the link is up and the media is still described as
	// invalid.
	EXPECT_EQ(em0_seen(), "0 up");
}

/*
 * A described interface's directory moved away and made anew, over and
 * over: each new one is read, and the watch of the one moved away goes.
 */
TEST_F(Interfaces, WatchesOfDirectoriesMovedAwayGo)
{
	const std::string active = std::to_string(bsd::IFM_AVALID | bsd::IFM_ACTIVE) + " up";
	const std::string no_carrier = std::to_string(bsd::IFM_AVALID) + " up";
	const std::string interfaces = "/etc/machine-description/interfaces";
	describe("interfaces/em0/media", "active");
	EXPECT_EQ(em0_seen(), active);
	// Taken after the first look, when the watches for em0 are in place, so it is the number to
	// come back to.
	const int watches = inotify_watches();
	for (int i = 0; i < 85; i++) {
		std::string away = interfaces + "/elsewhere" + std::to_string(i);
		// An inotify watch follows the directory itself, not its path, so it survives the rename
		// and has to be removed by the layer.
		ASSERT_EQ(rename((interfaces + "/em0").c_str(), away.c_str()), 0);
		ASSERT_EQ(mkdir((interfaces + "/em0").c_str(), 0755), 0);
		// The value alternates, starting with the opposite of the "active" read before the loop,
		// so an answer left from the previous directory never matches.
		spit(interfaces + "/em0/media", i % 2 == 0 ? "no-carrier" : "active");
		EXPECT_EQ(em0_seen(), i % 2 == 0 ? no_carrier : active) << i;
	}
	// A watch left behind in each round would have raised the count by 85.
	EXPECT_EQ(inotify_watches(), watches);
}

/* The interface requests of every caller and of the layer go through one socket, which no child holds. */
TEST_F(Interfaces, OneQuerySocketForTheProcess)
{
	int s = if_query_socket();
	ASSERT_NE(s, -1);
	EXPECT_EQ(if_query_socket(), s);
	EXPECT_EQ(fcntl(s, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
	::ifreq ifr{};
	strlcpy(ifr.ifr_name, "em0", sizeof(ifr.ifr_name));
	// A plain host request works on the same descriptor, so both kinds of request can share it.
	ASSERT_EQ(::ioctl(s, SIOCGIFHWADDR, &ifr), 0);
	EXPECT_EQ(mac_text(reinterpret_cast<unsigned char *>(ifr.ifr_hwaddr.sa_data)), "00:0a:0b:0c:0d:01");
}
