#include "platform/net.h"

#include "platform/machine.h"
#include "platform/net_private.h"
#include "platform/watch.h"

#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bsd/string.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

/* An entry of the list; the whole list is one block, released by freeifaddrs. */
struct entry {
	bsd::ifaddrs ifa;
	sockaddr_storage addr;
	sockaddr_storage netmask;
	sockaddr_storage dstaddr;
	bsd::sockaddr_dl dl;
	bsd::if_data data;
	char name[IFNAMSIZ];
};

/* The name field of a request need not be terminated. */
void
request_ifname(const char field[IFNAMSIZ], char out[IFNAMSIZ])
{
	size_t n = strnlen(field, IFNAMSIZ - 1);
	memcpy(out, field, n);
	out[n] = '\0';
}

bool
valid_ifname(const char *name)
{
	size_t len = strnlen(name, IFNAMSIZ);
	return len > 0 && len < IFNAMSIZ && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
	    strcmp(name, "..") != 0;
}

std::optional<std::string>
if_override(const char *ifname, const char *key)
{
	if (!valid_ifname(ifname))
		return std::nullopt;
	char section[sizeof("interfaces/") + IFNAMSIZ] = "interfaces/";
	strlcat(section, ifname, sizeof(section));
	return machine_value(section, key);
}

bool
sys_class_net_exists(const char *ifname, const char *leaf)
{
	char path[256];
	struct stat st;
	snprintf(path, sizeof(path), "/sys/class/net/%s/%s", ifname, leaf);
	return stat(path, &st) == 0;
}

long
sys_class_net_number(const char *ifname, const char *leaf, long fallback)
{
	char path[256];
	snprintf(path, sizeof(path), "/sys/class/net/%s/%s", ifname, leaf);
	FILE *f = fopen(path, "re");
	if (f == nullptr)
		return fallback;
	long v = fallback;
	if (fscanf(f, "%li", &v) != 1)
		v = fallback;
	fclose(f);
	return v;
}

/*
 * The query socket of the interface requests, the programs' and this layer's:
 * one for the process, opened at the first request and closed with the
 * process.  The host's interface ioctls take a socket of any family.
 */
class query_socket {
public:
	~query_socket()
	{
		if (fd_ != -1)
			close(fd_);
		fd_ = -1;
	}
	int get()
	{
		if (fd_ == -1)
			fd_ = socket(AF_LOCAL, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		return fd_;
	}

private:
	int fd_ = -1;
};

query_socket queries;

bool
host_ifreq(const char *ifname, unsigned long req, ::ifreq *ifr)
{
	int s = queries.get();
	if (s == -1)
		return false;
	memset(ifr, 0, sizeof(*ifr));
	strlcpy(ifr->ifr_name, ifname, IFNAMSIZ);
	return ::ioctl(s, req, ifr) == 0;
}

unsigned short
arphrd_of(const char *ifname)
{
	::ifreq ifr;
	if (!host_ifreq(ifname, SIOCGIFHWADDR, &ifr))
		return ARPHRD_VOID;
	return ifr.ifr_hwaddr.sa_family;
}

/*
 * Whether an entry of the host's list is an interface's link entry.  The
 * host leaves the address out of the one of an interface that has none
 * (tun); that entry still carries its statistics.
 */
bool
is_link_entry(const ::ifaddrs *h)
{
	return h->ifa_addr != nullptr ? h->ifa_addr->sa_family == AF_PACKET : h->ifa_data != nullptr;
}

/* The link-level address of a link entry, or null. */
const sockaddr_ll *
link_address(const ::ifaddrs *h)
{
	return h->ifa_addr != nullptr && h->ifa_addr->sa_family == AF_PACKET
	    ? reinterpret_cast<const sockaddr_ll *>(h->ifa_addr) : nullptr;
}

/* The values of interfaces/<if>/ in the machine description that the requests read. */
enum link_key { LINK_TYPE, LINK_HWADDR, LINK_WIRELESS, LINK_MEDIA, LINK_KEYS };
constexpr const char *link_key_name[LINK_KEYS] = {"type", "hwaddr", "wireless", "media"};

/*
 * What the description says of a link, each value looked up at its first
 * need and kept while the description's count of changes stays the same:
 * every port is asked about again on every request.
 */
struct link_described {
	uint64_t changes = 0;
	unsigned read = 0;	/* a bit per link_key */
	std::optional<std::string> value[LINK_KEYS];
};

/* What the programs ask of a host interface beside its list entry. */
struct host_link {
	unsigned index;
	unsigned short arphrd;	/* ARPHRD_*; ARPHRD_VOID when the host would not say */
	unsigned flags;		/* IFF_*, as the list has them */
	int wireless = -1;	/* whether the host knows it as 802.11; -1 until asked */
	link_described described;
};

/*
 * The host's interface list, read again only after the kernel announced a
 * change of a link or an address on a netlink socket subscribed to both.
 * What is kept of a link is dropped with the list: a name or an index may
 * come back as another device.  Without the socket every call reads the list.
 */
struct host_links {
	bool stale = true;
	::ifaddrs *list = nullptr;
	std::unordered_map<std::string, host_link> by_name;
};

host_links links;

int
links_open(void)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
	sockaddr_nl sa{};
	sa.nl_family = AF_NETLINK;
	sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
	if (fd != -1 && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == -1) {
		close(fd);
		fd = -1;
	}
	return fd;
}

/* Reads every pending notice: any, or notices lost, make the list stale. */
bool
links_drain(int fd)
{
	char buf[8192];
	for (;;) {
		if (recv(fd, buf, sizeof(buf), MSG_TRUNC) >= 0 || errno == ENOBUFS)
			links.stale = true;
		else if (errno == EAGAIN)
			return true;
		else if (errno != EINTR)
			return false;
	}
}

void
links_drop(void)
{
	if (links.list != nullptr)
		::freeifaddrs(links.list);
	links.list = nullptr;
	links.by_name.clear();
}

void
links_forget(void)
{
	links_drop();
	links.stale = true;
}

watch notices = {links_open, links_drain, links_forget};

/* The list as it stands: false, and nothing known, when it cannot be read. */
bool
links_refresh(void)
{
	/* Subscribed before the list is read: a change after the read cannot go unseen. */
	bool watched = watch_fd(&notices) != -1;
	if (!links.stale && watched)
		return true;
	::ifaddrs *fresh;
	if (::getifaddrs(&fresh) == -1) {
		links_drop();
		return false;
	}
	links_drop();
	links.list = fresh;
	for (const ::ifaddrs *h = fresh; h != nullptr; h = h->ifa_next) {
		if (const sockaddr_ll *ll = link_address(h); ll != nullptr)
			links.by_name.emplace(h->ifa_name, host_link{static_cast<unsigned>(ll->sll_ifindex),
			    ll->sll_hatype, h->ifa_flags});
		else if (is_link_entry(h))
			links.by_name.emplace(h->ifa_name,
			    host_link{if_nametoindex(h->ifa_name), arphrd_of(h->ifa_name), h->ifa_flags});
	}
	links.stale = !watched;
	return true;
}

/*
 * Every call of this layer on the host's interfaces starts with one: the
 * look for changes, of the links and of the machine description, and the
 * list; listed is whether it could be read.
 */
struct host_view {
	watch_call call;
	bool listed = links_refresh();
};

/*
 * The description's value for the link; the reference holds until the next
 * call for the same link.
 */
const std::optional<std::string> &
link_override(const char *ifname, host_link &link, link_key key)
{
	link_described &d = link.described;
	if (uint64_t now = machine_changes(); d.changes != now) {
		d = link_described{};
		d.changes = now;
	}
	if ((d.read & (1u << key)) == 0) {
		d.value[key] = if_override(ifname, link_key_name[key]);
		d.read |= 1u << key;
	}
	return d.value[key];
}

/* The link of that name, as the last look found it. */
host_link *
link_of(const char *ifname)
{
	if (!valid_ifname(ifname))
		return nullptr;
	auto it = links.by_name.find(ifname);
	return it == links.by_name.end() ? nullptr : &it->second;
}

/* The interface type, as the link layer reports it to the programs. */
u_char
link_type(const char *ifname, host_link &link)
{
	if (const auto &t = link_override(ifname, link, LINK_TYPE))
		return static_cast<u_char>(strtoul(t->c_str(), nullptr, 0));
	switch (link.arphrd) {
	case ARPHRD_ETHER:
		return IFT_ETHER;
	case ARPHRD_LOOPBACK:
		return IFT_LOOP;
	case ARPHRD_NONE:
		return IFT_PROPVIRTUAL;
	default:
		return IFT_OTHER;
	}
}

bool
parse_mac(const std::string &s, unsigned char out[6])
{
	unsigned int b[6];
	char tail;
	if (sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
	        &tail) != 6)
		return false;
	for (int i = 0; i < 6; i++) {
		if (b[i] > 0xff)
			return false;
		out[i] = static_cast<unsigned char>(b[i]);
	}
	return true;
}

/*
 * The permanent address the driver reports; an interface without one (veth,
 * tap) answers with its current address.  A link aggregation has none of its
 * own and reads as zeros, as the programs expect of it.
 */
int
hardware_address(const char *ifname, unsigned char out[6])
{
	host_link *link = link_of(ifname);
	if (link == nullptr) {
		errno = ENXIO;
		return -1;
	}
	if (const auto &a = link_override(ifname, *link, LINK_HWADDR)) {
		if (!parse_mac(*a, out)) {
			errno = EINVAL;
			return -1;
		}
		return 0;
	}
	if (link_type(ifname, *link) == IFT_IEEE8023ADLAG) {
		memset(out, 0, 6);
		return 0;
	}

	alignas(ethtool_perm_addr) unsigned char perm_buf[sizeof(ethtool_perm_addr) + 32] = {};
	auto *perm = reinterpret_cast<ethtool_perm_addr *>(perm_buf);
	perm->cmd = ETHTOOL_GPERMADDR;
	perm->size = 32;
	::ifreq ifr{};
	strlcpy(ifr.ifr_name, ifname, IFNAMSIZ);
	ifr.ifr_data = reinterpret_cast<char *>(perm);
	{
		int s = queries.get();
		if (s != -1 && ::ioctl(s, SIOCETHTOOL, &ifr) == 0 && perm->size == 6) {
			static const unsigned char zero[6] = {};
			if (memcmp(perm->data, zero, 6) != 0) {
				memcpy(out, perm->data, 6);
				return 0;
			}
		}
	}
	if (!host_ifreq(ifname, SIOCGIFHWADDR, &ifr)) {
		errno = ENXIO;
		return -1;
	}
	memcpy(out, ifr.ifr_hwaddr.sa_data, 6);
	return 0;
}

/* A device does not become wireless, nor stop being it, while it exists. */
bool
is_wireless(const char *ifname, host_link *link)
{
	if (link_override(ifname, *link, LINK_WIRELESS))
		return true;
	if (link->wireless == -1)
		link->wireless = sys_class_net_exists(ifname, "wireless") || sys_class_net_exists(ifname, "phy80211");
	return link->wireless == 1;
}

/* The media states a description can give, with their status words. */
constexpr struct {
	std::string_view state;
	int status;
} media_states[] = {
    {"active", bsd::IFM_AVALID | bsd::IFM_ACTIVE},
    {"no-carrier", bsd::IFM_AVALID},
    {"invalid", 0},
};

/* The status word of a media state; -1 for one that is not known. */
int
media_state_status(std::string_view state)
{
	for (const auto &m : media_states) {
		if (m.state == state)
			return m.status;
	}
	return -1;
}

int
media_status(bsd::ifmediareq *req)
{
	char ifname[IFNAMSIZ];
	request_ifname(req->ifm_name, ifname);
	host_link *link = link_of(ifname);
	if (link == nullptr) {
		errno = ENXIO;
		return -1;
	}

	/*
	 * Whatever type the description gives it, an interface over an Ethernet
	 * link answers: a link aggregation does too.
	 */
	int status;
	if (const auto &m = link_override(ifname, *link, LINK_MEDIA)) {
		status = media_state_status(*m);
	} else {
		if (link->arphrd != ARPHRD_ETHER) {
			errno = EINVAL;
			return -1;
		}
		status = (link->flags & IFF_RUNNING) ? bsd::IFM_AVALID | bsd::IFM_ACTIVE : bsd::IFM_AVALID;
	}

	req->ifm_current = req->ifm_active = is_wireless(ifname, link) ? bsd::IFM_IEEE80211 : bsd::IFM_ETHER;
	req->ifm_mask = 0;
	req->ifm_count = 0;
	if (status == -1) {
		errno = EINVAL;
		return -1;
	}
	req->ifm_status = status;
	return 0;
}

std::optional<std::string>
ethtool_driver(const char *ifname)
{
	ethtool_drvinfo info{};
	info.cmd = ETHTOOL_GDRVINFO;
	::ifreq ifr{};
	strlcpy(ifr.ifr_name, ifname, IFNAMSIZ);
	ifr.ifr_data = reinterpret_cast<char *>(&info);
	int s = queries.get();
	if (s == -1 || ::ioctl(s, SIOCETHTOOL, &ifr) == -1 || info.driver[0] == '\0')
		return std::nullopt;
	info.driver[sizeof(info.driver) - 1] = '\0';
	std::string drv = info.driver;
	/* One host driver serves both tun and tap; the programs know them apart. */
	if (drv == "tun")
		return (sys_class_net_number(ifname, "tun_flags", 0) & IFF_TAP) ? "tap" : "tun";
	return drv;
}

} // namespace

std::optional<std::string>
if_driver_name(int index)
{
	char ifname[IF_NAMESIZE];
	if (index <= 0 || if_indextoname(static_cast<unsigned>(index), ifname) == nullptr)
		return std::nullopt;
	if (auto d = if_override(ifname, "driver"))
		return d;
	return ethtool_driver(ifname);
}

int
if_query_socket(void)
{
	return queries.get();
}

namespace bsd {

int
getifaddrs(struct ifaddrs **ifap)
{
	host_view view;
	if (int e = machine_failure("getifaddrs")) {
		errno = e;
		return -1;
	}
	if (!view.listed)
		return -1;

	size_t count = 0;
	for (const ::ifaddrs *h = links.list; h != nullptr; h = h->ifa_next)
		count++;
	entry *block = nullptr;
	if (count > 0 && (block = static_cast<entry *>(calloc(count, sizeof(entry)))) == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	struct ifaddrs *head = nullptr, **tail = &head;
	entry *e = block;
	for (const ::ifaddrs *h = links.list; h != nullptr; h = h->ifa_next, e++) {
		strlcpy(e->name, h->ifa_name, IFNAMSIZ);
		e->ifa.ifa_name = e->name;
		e->ifa.ifa_flags = h->ifa_flags;

		if (is_link_entry(h)) {
			/* Every link entry has its link, made from the same list. */
			host_link &link = links.by_name.find(h->ifa_name)->second;
			const sockaddr_ll *ll = link_address(h);
			u_char type = link_type(e->name, link);
			size_t nlen = strlen(e->name);
			size_t alen = ll == nullptr ? 0
			    : std::min<size_t>(ll->sll_halen, sizeof(e->dl.sdl_data) - nlen);
			e->dl.sdl_family = AF_LINK;
			e->dl.sdl_index = static_cast<u_short>(link.index);
			e->dl.sdl_type = type;
			e->dl.sdl_nlen = static_cast<u_char>(nlen);
			e->dl.sdl_alen = static_cast<u_char>(alen);
			memcpy(e->dl.sdl_data, e->name, nlen);
			if (ll != nullptr)
				memcpy(e->dl.sdl_data + nlen, ll->sll_addr, alen);
			e->data.ifi_type = type;
			e->data.ifi_addrlen = static_cast<u_char>(alen);
			e->data.ifi_link_state =
			    (h->ifa_flags & IFF_RUNNING) ? LINK_STATE_UP : LINK_STATE_DOWN;
			e->ifa.ifa_addr = reinterpret_cast<sockaddr *>(&e->dl);
			e->ifa.ifa_data = &e->data;
		} else {
			auto copy = [](const sockaddr *from, sockaddr_storage *to) -> sockaddr * {
				if (from == nullptr)
					return nullptr;
				size_t len = from->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
				    : from->sa_family == AF_INET          ? sizeof(sockaddr_in)
									  : sizeof(sockaddr);
				memcpy(to, from, len);
				return reinterpret_cast<sockaddr *>(to);
			};
			e->ifa.ifa_addr = copy(h->ifa_addr, &e->addr);
			e->ifa.ifa_netmask = copy(h->ifa_netmask, &e->netmask);
			e->ifa.ifa_ifu.ifu_dstaddr = copy(h->ifa_ifu.ifu_dstaddr, &e->dstaddr);
		}
		*tail = &e->ifa;
		tail = &e->ifa.ifa_next;
	}
	*ifap = head;
	return 0;
}

void
freeifaddrs(struct ifaddrs *ifp)
{
	/* The list's first entry starts its block, and ifa its entry. */
	free(reinterpret_cast<entry *>(ifp));
}

char *
ether_ntoa_r(const struct ether_addr *n, char *a)
{
	/* By hand: the information reply formats two for every port. */
	static const char hex[] = "0123456789abcdef";
	char *p = a;
	for (size_t i = 0; i < sizeof(n->ether_addr_octet); i++) {
		if (i > 0)
			*p++ = ':';
		*p++ = hex[n->ether_addr_octet[i] >> 4];
		*p++ = hex[n->ether_addr_octet[i] & 0xf];
	}
	*p = '\0';
	return a;
}

int
ioctl(int fd, unsigned long request, void *arg)
{
	switch (request) {
	case SIOCGHWADDR: {
		host_view view;
		auto *ifr = static_cast<ifreq *>(arg);
		char ifname[IFNAMSIZ];
		request_ifname(ifr->ifr_name, ifname);
		unsigned char mac[6];
		if (hardware_address(ifname, mac) == -1)
			return -1;
		ifr->ifr_addr.sa_family = AF_LINK;
		memcpy(ifr->ifr_addr.sa_data, mac, 6);
		return 0;
	}
	case SIOCG80211: {
		host_view view;
		auto *req = static_cast<ieee80211req *>(arg);
		char ifname[IFNAMSIZ];
		request_ifname(req->i_name, ifname);
		host_link *link = link_of(ifname);
		if (link == nullptr) {
			errno = ENXIO;
			return -1;
		}
		if (!is_wireless(ifname, link)) {
			errno = EINVAL;
			return -1;
		}
		/* Not associated: an empty identifier. */
		req->i_len = 0;
		return 0;
	}
	case SIOCGIFMEDIA:
	case SIOCGIFXMEDIA: {
		host_view view;
		return media_status(static_cast<ifmediareq *>(arg));
	}
	default:
		return ::ioctl(fd, request, arg);
	}
}

} // namespace bsd
