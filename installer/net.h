/*
 * net - numeric addresses: parsing and printing, IPv4 prefix arithmetic, and
 * the connectivity check.  No name is ever resolved, and the module keeps no
 * state.  Results are 0 for success and -1 for failure unless a function
 * says otherwise; a prefix length (mask) above 32 is always refused.
 */
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>

/* Size of every text result, zero-filled: the largest numeric host text. */
constexpr size_t NET_TEXT_SIZE = 1025;

/*
 * Parses a numeric IPv4 or IPv6 address in inet_pton's form alone (IPv4 as
 * four decimal numbers without leading zeros).  On success *res is the list,
 * which the caller releases with freeaddrinfo; on failure (logged) *res is
 * null.
 */
int net_addrinfo(const char *addr, struct addrinfo **res);

/*
 * The numeric text of an IPv4 or IPv6 address in a new NET_TEXT_SIZE buffer
 * in *buf, which the caller frees; -1 (with *buf null) when it cannot be
 * printed, any other family included.
 */
int net_nameinfo(const struct sockaddr *sa, char **buf);

/* The dotted IPv4 mask of a prefix as new text in *buf; 0 or less gives 0.0.0.0. */
int net_netmask(int mask, char **buf);

/*
 * Writes the network of the IPv4 address `addr` under the prefix into `net`
 * (16 bytes at least).  -1, with `net` untouched, for a prefix above 32 or an
 * address that is not IPv4.
 */
int net_network(const struct sockaddr *addr, int mask, struct sockaddr *net);

/*
 * 1 when the address of `ip` lies in the network of `addr` under the prefix,
 * 0 when it does not, -1 (logged) when the test cannot be made: a prefix
 * above 32, or either address not IPv4.
 */
int net_network_check_ip(const struct addrinfo *ip, const struct sockaddr *addr, int mask);

/*
 * 1 when the IPv4 address can be an interface's own: not unspecified,
 * loopback, multicast or the limited broadcast.  0 otherwise, any other
 * family included.
 */
int net_if_addr_valid(const struct sockaddr *sa);

/*
 * Runs the connectivity-check script, its output to the system log: its exit
 * status, or -1 when it could not be run or did not exit normally.
 */
int net_connectivity_check(void);
