#include "shared/vakt.h"

#include "platform/net.h"
#include "platform/sysctl.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <err.h>
#include <fcntl.h>
#include <unistd.h>

#include <bsd/string.h>
#include <sha256.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr const char *UBOOT_ENV = "/usr/local/sbin/u-boot-env";
constexpr const char *VAKT_VERSION = "0.21";

/* Identifier bytes are the digest's last ones. */
constexpr size_t VAKT_DIGEST_OFFSET = SHA256_DIGEST_LENGTH - VAKT_LEN;

constexpr size_t MAC_TEXT_SIZE = 32;	/* one address as printed */
constexpr size_t MAC_NTOA_LEN = 17;	/* "xx:xx:xx:xx:xx:xx" */
constexpr size_t MAC_HASHED_SIZE = 16;	/* allocation of one hashed text */
constexpr size_t MAC_HASHED_LEN = 12;	/* its hex digits */
constexpr int MACS_STEP = 32;		/* growth of the MAC list */

constexpr size_t PNPINFO_SIZE = 129;
constexpr size_t PNPINFO_MIB_MAX = 4;
constexpr size_t KENV_VALUE_SIZE = 129;
constexpr size_t UBOOT_VAR_SIZE = 64;
constexpr size_t UBOOT_ARG_SIZE = 64;
constexpr size_t WLAN_ID_SIZE = 32;

/* Addresses no interface of ours really has; link aggregations read as zeros. */
const unsigned char broadcast[ETHER_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const unsigned char laggaddr[ETHER_ADDR_LEN] = {0, 0, 0, 0, 0, 0};

/* Which interfaces count, by the maker's model code. */
enum {
	FAMILY_UNKNOWN = -1,	/* no model node: every interface */
	FAMILY_ANY = 0,		/* any other model: every interface */
	FAMILY_MARVELL = 1,	/* mvneta ports only */
	FAMILY_TAMSIK = 2,	/* ix and igc ports only */
};

struct model_family {
	const char *model;
	int family;
};

const model_family model_families[] = {
	{"RAVB", FAMILY_MARVELL},
	{"RAVC", FAMILY_MARVELL},
	{"RAVD", FAMILY_MARVELL},
	{"RAVZ", FAMILY_TAMSIK},
	{"RAVF", FAMILY_TAMSIK},
	{"RAVG", FAMILY_TAMSIK},
	{"RAVJ", FAMILY_TAMSIK},
};

/* Ports of the Armada 380 appliance and their U-Boot address variables. */
struct morlen_port {
	const char *ifname;
	const char *unit;
};

const morlen_port morlen_ports[] = {
	{"mvneta0", "1"},
	{"mvneta1", "2"},
	{"mvneta2", ""},
};

struct vakt_free {
	void operator()(void *p) const { free(p); }
};
using vakt_text = std::unique_ptr<char, vakt_free>;

struct ifaddrs_free {
	void operator()(bsd::ifaddrs *p) const { bsd::freeifaddrs(p); }
};
using ifaddrs_list = std::unique_ptr<bsd::ifaddrs, ifaddrs_free>;

/* Closes what is still open when it goes out of scope. */
struct vakt_pipe {
	int fd[2] = {-1, -1};

	vakt_pipe() = default;
	vakt_pipe(const vakt_pipe &) = delete;
	vakt_pipe &operator=(const vakt_pipe &) = delete;
	~vakt_pipe()
	{
		close_end(0);
		close_end(1);
	}

	void close_end(int i)
	{
		if (fd[i] != -1)
			close(fd[i]);
		fd[i] = -1;
	}
};

/* err() after cleanup that must not change the error it reports. */
[[noreturn]] void
fatal_errno(int saved, const char *msg)
{
	errno = saved;
	err(1, "%s", msg);
}

void
free_macs(char **MACs, int nummacs)
{
	for (int i = 0; i < nummacs; i++)
		free(MACs[i]);
	free(MACs);
}

struct mac_list {
	char **MACs = nullptr;
	int nummacs = 0;

	mac_list() = default;
	mac_list(const mac_list &) = delete;
	mac_list &operator=(const mac_list &) = delete;
	~mac_list() { free_macs(MACs, nummacs); }
};

int
compare(const void *a, const void *b)
{
	return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

void
sort(mac_list &macs)
{
	qsort(macs.MACs, static_cast<size_t>(macs.nummacs), sizeof(*macs.MACs), compare);
}

/* Appends the hex digits of a 17-character address text. */
void
macs_add(mac_list &macs, const char *text)
{
	if (macs.nummacs % MACS_STEP == 0) {
		size_t n = static_cast<size_t>(macs.nummacs) + MACS_STEP;
		void *grown = realloc(macs.MACs, n * sizeof(*macs.MACs));
		if (grown == nullptr)
			errx(1, "Unable to allocate memory to MACs array.");
		macs.MACs = static_cast<char **>(grown);
	}
	char *mac = static_cast<char *>(malloc(MAC_HASHED_SIZE));
	if (mac == nullptr)
		errx(1, "Unable to allocate memory to MACs array.");
	macs.MACs[macs.nummacs++] = mac;

	size_t n = 0;
	for (const char *c = text; *c != '\0'; c++) {
		if (*c == '-' || *c == ':')
			continue;
		mac[n++] = *c;
		if (n == MAC_HASHED_SIZE)
			errx(1, "Invalid MAC address detected.");
	}
	mac[n] = '\0';
	if (n != MAC_HASHED_LEN)
		errx(1, "Invalid MAC address detected.");
}

bool
valid_marvell_nic(const char *ifname)
{
	return strncmp(ifname, "mvneta", 6) == 0;
}

bool
valid_tamsik_nic(const char *ifname)
{
	return strncmp(ifname, "ix", 2) == 0 || strncmp(ifname, "igc", 3) == 0;
}

bool
family_accepts(int family, const char *ifname)
{
	switch (family) {
	case FAMILY_MARVELL:
		return valid_marvell_nic(ifname);
	case FAMILY_TAMSIK:
		return valid_tamsik_nic(ifname);
	default:
		return true;
	}
}

/* The Armada 380 appliance, told by its bus description; asked once. */
int
is_morlen()
{
	static int retval = -1;
	if (retval != -1)
		return retval;
	retval = 0;

	int mib[PNPINFO_MIB_MAX];
	size_t miblen = PNPINFO_MIB_MAX;
	if (sysctlnametomib("dev.simplebus.0.%pnpinfo", mib, &miblen) == -1)
		return retval;
	char buf[PNPINFO_SIZE] = {};
	size_t len = sizeof(buf);
	/* An empty value has nothing to search, and len - 1 would wrap. */
	if (sysctl(mib, static_cast<u_int>(miblen), buf, &len, nullptr, 0) == -1 || len == 0)
		return retval;
	const char *found = strnstr(buf, "armada380-mbus", len - 1);
	if (found != nullptr && found != buf)
		retval = 1;
	return retval;
}

int
get_device_model()
{
	size_t len = 0;
	if (sysctlbyname("dev.halvorn.model", nullptr, &len, nullptr, 0) == -1)
		return FAMILY_UNKNOWN;
	/* One byte more, so the value is a text even if it came unterminated. */
	vakt_text model(static_cast<char *>(calloc(1, len + 1)));
	if (model == nullptr)
		errx(1, "Unable to allocate the device model memory.");
	if (sysctlbyname("dev.halvorn.model", model.get(), &len, nullptr, 0) == -1)
		return FAMILY_UNKNOWN;

	int family = FAMILY_ANY;
	for (const auto &m : model_families)
		if (strcmp(model.get(), m.model) == 0)
			family = m.family;
	if (is_morlen())
		family = FAMILY_MARVELL;
	return family;
}

/* The driver name from the interface MIB; nothing when it cannot be read. */
vakt_text
if_get_drv_name(const char *ifname)
{
	unsigned index = if_nametoindex(ifname);
	if (index == 0)
		return vakt_text();
	int mib[] = {CTL_NET, PF_LINK, NETLINK_GENERIC, IFMIB_IFDATA, static_cast<int>(index),
	    IFDATA_DRIVERNAME};
	u_int miblen = sizeof(mib) / sizeof(mib[0]);
	size_t len = 0;
	if (sysctl(mib, miblen, nullptr, &len, nullptr, 0) == -1)
		return vakt_text();
	vakt_text name(static_cast<char *>(calloc(1, len + 1)));
	if (name == nullptr)
		errx(1, "Unable to allocate the nic driver name memory.");
	if (sysctl(mib, miblen, name.get(), &len, nullptr, 0) == -1)
		return vakt_text();
	return name;
}

bool
ether_type(u_char type)
{
	return type == IFT_ETHER || type == IFT_IEEE8023ADLAG;
}

bool
is_ethernet(const bsd::ifaddrs *ifa)
{
	if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_LINK)
		return false;
	if ((ifa->ifa_flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0)
		return false;
	const auto *ifd = static_cast<const bsd::if_data *>(ifa->ifa_data);
	if (ifd == nullptr || !ether_type(ifd->ifi_type))
		return false;
	/* Virtual Ethernet that comes and goes with its configuration. */
	if (vakt_text drv = if_get_drv_name(ifa->ifa_name)) {
		if (strncmp(drv.get(), "tap", 3) == 0 || strncmp(drv.get(), "vxlan", 5) == 0)
			return false;
	}
	const auto *sdl = reinterpret_cast<const bsd::sockaddr_dl *>(ifa->ifa_addr);
	return sdl->sdl_alen == ETHER_ADDR_LEN && ether_type(sdl->sdl_type);
}

const char *
morlen_device_get_unit(const char *ifname)
{
	for (const auto &p : morlen_ports)
		if (strcmp(ifname, p.ifname) == 0)
			return p.unit;
	return nullptr;
}

/*
 * On a factory install the port's address lives only in U-Boot's
 * environment: the kernel environment lacks it and the tool must read it.
 */
bool
morlen_is_factory_install(const char *ifname)
{
	static int have_ubootenv = -1;

	if (!is_morlen())
		return false;
	const char *unit = morlen_device_get_unit(ifname);
	if (unit == nullptr)
		return false;
	char var[UBOOT_VAR_SIZE] = "uboot.";
	size_t prefix = strlen(var);
	size_t room = sizeof(var) - prefix - 1;
	int n = snprintf(var + prefix, room, "eth%saddr", unit);
	if (n < 0 || static_cast<size_t>(n) >= room)
		return false;
	char value[KENV_VALUE_SIZE];
	if (kenv(KENV_GET, var, value, sizeof(value)) > 0)
		return false;

	if (have_ubootenv == -1) {
		have_ubootenv = 0;
		struct stat st;
		if (stat(UBOOT_ENV, &st) == -1)
			err(1, "cannot stat file: %s", UBOOT_ENV);
		const mode_t need = S_IFREG | S_IRUSR | S_IXOTH;
		if ((st.st_mode & (S_IFMT | S_IRUSR | S_IXOTH)) == need)
			have_ubootenv = 1;
	}
	return have_ubootenv == 1;
}

/*
 * The tool's one line into text (MAC_TEXT_SIZE bytes); empty when the port
 * has no unit or the tool fails.
 */
void
morlen_factory_read_mac(const char *ifname, char *text)
{
	const char *unit = morlen_device_get_unit(ifname);
	if (unit == nullptr)
		return;
	char arg[UBOOT_ARG_SIZE];
	int n = snprintf(arg, sizeof(arg), "eth%saddr", unit);
	if (n < 0 || static_cast<size_t>(n) >= sizeof(arg))
		return;
	const char *const argv[] = {UBOOT_ENV, arg, nullptr};

	vakt_pipe in, out;
	if (pipe2(in.fd, O_CLOEXEC) == -1)
		err(1, "cannot create input pipe");
	if (pipe2(out.fd, O_CLOEXEC) == -1) {
		int saved = errno;
		in.close_end(0);
		in.close_end(1);
		fatal_errno(saved, "cannot create output pipe");
	}

	/* fork, not vfork: the child then shares nothing it could spoil. */
	pid_t pid = fork();
	if (pid == -1) {
		int saved = errno;
		in.close_end(0);
		in.close_end(1);
		out.close_end(0);
		out.close_end(1);
		fatal_errno(saved, "cannot fork");
	}
	if (pid == 0) {
		if (dup2(in.fd[0], STDIN_FILENO) == -1)
			_exit(1);
		close(in.fd[0]);
		close(in.fd[1]);
		if (dup2(out.fd[1], STDOUT_FILENO) == -1)
			_exit(1);
		close(out.fd[0]);
		close(out.fd[1]);
		closefrom(3);
		execv(UBOOT_ENV, const_cast<char *const *>(argv));
		_exit(1);
	}

	in.close_end(0);
	out.close_end(1);
	int status;
	if (waitpid(pid, &status, 0) == -1) {
		int saved = errno;
		in.close_end(1);
		out.close_end(0);
		fatal_errno(saved, "waitpid error");
	}
	/* The core-dump bit aside, anything but a clean exit leaves no address. */
	if ((status & ~0x80) != 0)
		return;

	memset(text, 0, MAC_TEXT_SIZE);
	/* An empty read sets no error; say so rather than repeat a stale one. */
	errno = 0;
	if (read(out.fd[0], text, MAC_TEXT_SIZE - 1) <= 0)
		err(1, "cannot read from child");
	text[strcspn(text, "\n")] = '\0';
}

/* The 802.11 identifier request of one kind; 0 only on a wireless interface. */
int
wlan_getid_type(int s, const char *ifname, int type)
{
	char data[WLAN_ID_SIZE];
	bsd::ieee80211req req{};
	strlcpy(req.i_name, ifname, sizeof(req.i_name));
	req.i_type = static_cast<uint16_t>(type);
	req.i_val = -1;
	req.i_len = sizeof(data);
	req.i_data = data;
	return bsd::ioctl(s, bsd::SIOCG80211, &req);
}

bool
wlan_getid(int s, const char *ifname)
{
	return wlan_getid_type(s, ifname, bsd::IEEE80211_IOC_SSID) == 0 ||
	    wlan_getid_type(s, ifname, bsd::IEEE80211_IOC_MESH_ID) == 0;
}

/* -1 when the interface list cannot be read or is empty. */
int
read_macs(mac_list &macs)
{
	bsd::ifaddrs *ifap;
	if (bsd::getifaddrs(&ifap) == -1 || ifap == nullptr)
		return -1;
	ifaddrs_list list(ifap);

	int family = get_device_model();
	for (const bsd::ifaddrs *ifa = ifap; ifa != nullptr; ifa = ifa->ifa_next) {
		if (!is_ethernet(ifa) || !family_accepts(family, ifa->ifa_name))
			continue;
		char text[MAC_TEXT_SIZE] = {};
		if (is_morlen() && morlen_is_factory_install(ifa->ifa_name)) {
			morlen_factory_read_mac(ifa->ifa_name, text);
		} else {
			struct ether_addr mac;
			if (get_mac(ifa->ifa_name, &mac) != 1)
				continue;
			bsd::ether_ntoa_r(&mac, text);
		}
		if (strlen(text) != MAC_NTOA_LEN)
			errx(1, "Invalid MAC address detected.");
		macs_add(macs, text);
	}
	return 0;
}

} // namespace

int
vakt(unsigned char **hwk, size_t len)
{
	if (len != VAKT_LEN)
		return -1;
	memset(*hwk, 0, VAKT_LEN);

	mac_list macs;
	if (read_macs(macs) == -1 || macs.nummacs == 0)
		return 0;
	/* Sorted, so the kernel's order of the interfaces does not matter. */
	sort(macs);

	SHA256_CTX ctx;
	SHA256_Init(&ctx);
	for (int i = 0; i < macs.nummacs; i++)
		SHA256_Update(&ctx, reinterpret_cast<const uint8_t *>(macs.MACs[i]), MAC_HASHED_LEN);
	uint8_t digest[SHA256_DIGEST_LENGTH];
	SHA256_Final(digest, &ctx);
	memcpy(*hwk, digest + VAKT_DIGEST_OFFSET, VAKT_LEN);
	return 1;
}

char *
vakt_version(void)
{
	static char buf[32];
	strlcpy(buf, VAKT_VERSION, sizeof(buf));
	return buf;
}

int
get_mac(const char *ifname, struct ether_addr *mac)
{
	bsd::ifaddrs *ifap;
	if (bsd::getifaddrs(&ifap) == -1 || ifap == nullptr)
		return -1;
	ifaddrs_list list(ifap);

	for (const bsd::ifaddrs *ifa = ifap; ifa != nullptr; ifa = ifa->ifa_next) {
		if (strcmp(ifa->ifa_name, ifname) != 0 || !is_ethernet(ifa))
			continue;
		int s = socket(AF_LOCAL, SOCK_DGRAM, 0);
		if (s == -1)
			err(1, "socket(family AF_LOCAL,SOCK_DGRAM)");
		if (wlan_getid(s, ifname)) {
			close(s);
			continue;
		}
		bsd::ifreq ifr{};
		strlcpy(ifr.ifr_name, ifname, sizeof(ifr.ifr_name));
		ifr.ifr_addr.sa_family = AF_LOCAL;
		int rc = bsd::ioctl(s, bsd::SIOCGHWADDR, &ifr);
		close(s);
		if (rc == -1)
			continue;
		const void *hw = ifr.ifr_addr.sa_data;
		if (memcmp(hw, broadcast, ETHER_ADDR_LEN) == 0 ||
		    memcmp(hw, laggaddr, ETHER_ADDR_LEN) == 0)
			continue;
		memcpy(mac->ether_addr_octet, hw, ETHER_ADDR_LEN);
		return 1;
	}
	return 0;
}
