/*
 * Link-level interface data the programs read: the interface list with one
 * AF_LINK entry per interface, the hardware-address, 802.11 and media
 * requests, ether_ntoa_r in its zero-padded form, and the length of a socket
 * address.  Names that glibc also uses live in namespace bsd.
 */
#pragma once

#include <sys/types.h>
#include <sys/socket.h>
#include <net/if.h>
#include <netinet/ether.h>
#include <netinet/in.h>
#include <cstdint>

/* Link-level address family; glibc has none. */
constexpr int AF_LINK = 18;

/* Interface types (if_data.ifi_type, sockaddr_dl.sdl_type). */
constexpr u_char IFT_OTHER = 0x01;
constexpr u_char IFT_ETHER = 0x06;
constexpr u_char IFT_LOOP = 0x18;
constexpr u_char IFT_PROPVIRTUAL = 0x35;
constexpr u_char IFT_IEEE8023ADLAG = 0xa1;

namespace bsd {

/*
 * Link-level socket address.  Its family sits where the host's sa_family
 * does, so ifa_addr->sa_family tells it apart; the host has no sa_len.
 */
struct sockaddr_dl {
	sa_family_t sdl_family;	/* AF_LINK */
	u_short sdl_index;	/* interface index */
	u_char sdl_type;	/* interface type */
	u_char sdl_nlen;	/* name length, no terminator */
	u_char sdl_alen;	/* link-level address length */
	u_char sdl_slen;	/* link-layer selector length */
	char sdl_data[46];	/* name, then link-level address */
};

inline char *LLADDR(sockaddr_dl *s) { return s->sdl_data + s->sdl_nlen; }
inline const char *LLADDR(const sockaddr_dl *s) { return s->sdl_data + s->sdl_nlen; }

constexpr u_char LINK_STATE_UNKNOWN = 0;
constexpr u_char LINK_STATE_DOWN = 1;
constexpr u_char LINK_STATE_UP = 2;

struct if_data {
	u_char ifi_type;	/* interface type */
	u_char ifi_physical;
	u_char ifi_addrlen;	/* media address length */
	u_char ifi_hdrlen;
	u_char ifi_link_state;	/* LINK_STATE_* */
};

struct ifaddrs {
	struct ifaddrs *ifa_next;
	char *ifa_name;
	unsigned int ifa_flags;
	struct sockaddr *ifa_addr;
	struct sockaddr *ifa_netmask;
	union {
		struct sockaddr *ifu_broadaddr;
		struct sockaddr *ifu_dstaddr;
	} ifa_ifu;
	void *ifa_data;		/* struct if_data on AF_LINK entries */
};
#ifndef ifa_dstaddr
#define ifa_broadaddr ifa_ifu.ifu_broadaddr
#define ifa_dstaddr ifa_ifu.ifu_dstaddr
#endif

/*
 * The host's list with each interface's link entry in place of its packet
 * entry: family AF_LINK, a sockaddr_dl holding the current address, and
 * if_data.  Address entries (AF_INET, AF_INET6) follow as the host gives them.
 * The list is one block: freeifaddrs takes the first entry, as on FreeBSD.
 */
int getifaddrs(struct ifaddrs **ifap);
void freeifaddrs(struct ifaddrs *ifp);

/* "%02x:%02x:%02x:%02x:%02x:%02x", always 17 characters. */
char *ether_ntoa_r(const struct ether_addr *n, char *a);

/* Interface requests. */
/* Request numbers of this layer; they never reach the host kernel. */
constexpr unsigned long SIOCGHWADDR = 0x4b580001;
constexpr unsigned long SIOCG80211 = 0x4b580002;
constexpr unsigned long SIOCGIFMEDIA = 0x4b580003;
constexpr unsigned long SIOCGIFXMEDIA = 0x4b580004;

/* SIOCGHWADDR: name in, the permanent hardware address in ifr_addr.sa_data. */
using ::ifreq;

constexpr int IEEE80211_IOC_SSID = 1;
constexpr int IEEE80211_IOC_MESH_ID = 170;

/* SIOCG80211 succeeds only on a wireless interface. */
struct ieee80211req {
	char i_name[IFNAMSIZ];
	uint16_t i_type;
	int16_t i_val;
	uint16_t i_len;
	void *i_data;
};

constexpr int IFM_ETHER = 0x00000020;
constexpr int IFM_IEEE80211 = 0x00000080;
constexpr int IFM_NMASK = 0x000000e0;
constexpr int IFM_AVALID = 0x00000001;
constexpr int IFM_ACTIVE = 0x00000002;
inline int IFM_TYPE(int x) { return x & IFM_NMASK; }

struct ifmediareq {
	char ifm_name[IFNAMSIZ];
	int ifm_current;
	int ifm_mask;
	int ifm_status;		/* IFM_AVALID, IFM_ACTIVE */
	int ifm_active;		/* active media word: IFM_IEEE80211 on a wireless interface */
	int ifm_count;
	int *ifm_ulist;
};

/*
 * The requests above on a socket of the host; any other request goes to the
 * host's ioctl unchanged.
 */
int ioctl(int fd, unsigned long request, void *arg);

} // namespace bsd

/*
 * The socket for the interface requests: one local datagram socket for the
 * whole process, shared by every caller and by this layer, opened at the
 * first call and closed when the process ends; close-on-exec, so no child
 * holds it.  -1 when it cannot be opened.  Not to be closed by a caller.
 */
int if_query_socket(void);

/*
 * Length of a socket address.  The host's addresses have no sa_len: the
 * length follows from the family: the size of that family's address (16 for
 * AF_INET, 28 for AF_INET6), or 0 for any other family but AF_LINK.
 */
inline socklen_t
SA_LEN(const struct sockaddr *sa)
{
	switch (sa->sa_family) {
	case AF_INET:
		return sizeof(struct sockaddr_in);
	case AF_INET6:
		return sizeof(struct sockaddr_in6);
	case AF_LINK:
		return sizeof(bsd::sockaddr_dl);
	default:
		return 0;
	}
}
