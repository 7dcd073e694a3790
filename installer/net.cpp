#include "installer/net.h"

#include "installer/util.h"
#include "platform/net.h"
#include "shared/exec.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <syslog.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int NET_MASK_MAX = 32;
constexpr const char *NET_CONNECTIVITY_SCRIPT =
    "/usr/local/libexec/installer/backend/Kestrix-connectivity-check";

/* The mask of a prefix of at most 32 bits, in network order; never a shift by 32. */
uint32_t
net_mask_of(int mask)
{
	return mask <= 0 ? 0 : htonl(UINT32_MAX << (NET_MASK_MAX - mask));
}

/* The 32-bit address of an IPv4 socket address, as it lies in memory. */
uint32_t
net_in_addr(const struct sockaddr *sa)
{
	uint32_t a;
	memcpy(&a, reinterpret_cast<const char *>(sa) + offsetof(sockaddr_in, sin_addr), sizeof(a));
	return a;
}

} // namespace

int
net_addrinfo(const char *addr, struct addrinfo **res)
{
	if (res != nullptr)
		*res = nullptr;
	/*
	 * Only the forms inet_pton reads: getaddrinfo also takes the old libc
	 * forms (10.1, 167772161, 0x0A090801, octal 010), which store an
	 * address other than the one the user typed.
	 */
	unsigned char any[sizeof(struct in6_addr)];
	if (inet_pton(AF_INET, addr, any) != 1 && inet_pton(AF_INET6, addr, any) != 1) {
		syslog(LOG_INFO, "Invalid address %s: %s", addr, gai_strerror(EAI_NONAME));
		return -1;
	}
	struct addrinfo hints = {};
	hints.ai_flags = AI_NUMERICHOST;
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_family = AF_UNSPEC;
	struct addrinfo *list = nullptr;
	int error = getaddrinfo(addr, nullptr, &hints, &list);
	if (error != 0) {
		syslog(LOG_INFO, "Invalid address %s: %s", addr, gai_strerror(error));
		return -1;
	}
	if (list->ai_family != AF_INET && list->ai_family != AF_INET6) {
		syslog(LOG_INFO, "%s: invalid address family %d", "net_addrinfo", list->ai_family);
		freeaddrinfo(list);
		return -1;
	}
	if (res != nullptr)
		*res = list;
	else
		freeaddrinfo(list);
	return 0;
}

int
net_nameinfo(const struct sockaddr *sa, char **buf)
{
	*buf = static_cast<char *>(util_calloc(1, NET_TEXT_SIZE));
	/*
	 * Only the two families this module parses are printed, with the
	 * length of their own address, so that no record makes the printer
	 * read past the address it holds.
	 */
	if ((sa->sa_family == AF_INET || sa->sa_family == AF_INET6) &&
	    getnameinfo(sa, SA_LEN(sa), *buf, NET_TEXT_SIZE, nullptr, 0, NI_NUMERICHOST) == 0)
		return 0;
	free(*buf);
	*buf = nullptr;
	return -1;
}

int
net_netmask(int mask, char **buf)
{
	if (mask > NET_MASK_MAX)
		return -1;
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = net_mask_of(mask);
	return net_nameinfo(reinterpret_cast<const struct sockaddr *>(&sin), buf);
}

int
net_network(const struct sockaddr *addr, int mask, struct sockaddr *net)
{
	/* The arithmetic reads an IPv4 address: any other family has none. */
	if (mask > NET_MASK_MAX || addr->sa_family != AF_INET)
		return -1;
	struct sockaddr_in sin;
	memcpy(&sin, addr, sizeof(sin));
	sin.sin_addr.s_addr &= net_mask_of(mask);
	memcpy(net, &sin, sizeof(sin));
	return 0;
}

int
net_network_check_ip(const struct addrinfo *ip, const struct sockaddr *addr, int mask)
{
	if (mask > NET_MASK_MAX) {
		syslog(LOG_INFO, "%s: invalid mask size: %d > %d", "net_network_check_ip", mask,
		    NET_MASK_MAX);
		return -1;
	}
	if (ip->ai_addrlen > sizeof(struct sockaddr_in)) {
		syslog(LOG_INFO, "%s: invalid addr size: %d > %ju", "net_network_check_ip",
		    static_cast<int>(ip->ai_addrlen), static_cast<uintmax_t>(sizeof(struct sockaddr_in)));
		return -1;
	}
	/* Both sides must be IPv4, or an IPv6 network would compare bytes that are no address. */
	const struct sockaddr *operands[] = {ip->ai_addr, addr};
	for (const struct sockaddr *sa : operands) {
		if (sa->sa_family != AF_INET) {
			syslog(LOG_INFO, "%s: invalid address family %d", "net_network_check_ip",
			    sa->sa_family);
			return -1;
		}
	}
	uint32_t m = net_mask_of(mask);
	return (net_in_addr(ip->ai_addr) & m) == (net_in_addr(addr) & m) ? 1 : 0;
}

int
net_if_addr_valid(const struct sockaddr *sa)
{
	if (sa->sa_family != AF_INET)
		return 0;
	uint32_t a = ntohl(net_in_addr(sa));
	return a != INADDR_ANY && a != INADDR_BROADCAST && (a >> IN_CLASSA_NSHIFT) != IN_LOOPBACKNET &&
	    !IN_MULTICAST(a);
}

int
net_connectivity_check(void)
{
	const char *const argv[] = {NET_CONNECTIVITY_SCRIPT, nullptr};
	return exec(argv, exec_syslog_cb, nullptr);
}
