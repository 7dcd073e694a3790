/*
 * nic - the installer's network state: the inventory of the machine's
 * Ethernet and link-aggregation interfaces, found once at start-up, and the
 * settings of the two sides of the system being installed, the LAN and the
 * WAN: the interface assigned to each, VLAN, addressing mode, static
 * address, DHCP server range, gateway, DNS server, resolver and NAT flags,
 * and the PPPoE credentials.
 *
 * The settings live in memory.  A side's settings reach the running system
 * through its setup script, which runs when the side is assigned; changing
 * the VLAN or the mode of an assigned side runs its shutdown script and
 * leaves it down until it is assigned again.  A shutdown is given what the
 * side's last successful setup brought up, whatever the setters changed
 * since, and runs once: a side that is down is not taken down again.  Every
 * script's status is only logged.
 *
 * The setters take the side as text, "lan" or "wan" in any case, and the
 * values as the browser posted them (null for an empty field): 0 taken, -1
 * refused with the side as it was.  Messages go to the system log at
 * LOG_INFO.
 */
#pragma once

#include "ucl/ucl.h"

/* The sides, as nic_assign takes them. */
enum : int {
	NIC_TYPE_LAN = 1,
	NIC_TYPE_WAN = 2,
};

/*
 * A static address (numeric IPv4: the setup scripts take no other; not
 * unspecified, loopback, multicast or the limited broadcast) and its prefix
 * length (0 to 32, in decimal digits only); the side becomes STATIC.
 * Refused when the address and the other side's network overlap.
 */
int nic_addr_set(const char *nic_if, const char *addr, const char *mask);
/* The side's DNS server. */
int nic_dns_set(const char *nic_if, const char *dns);
/* The side's default gateway, which must lie in the side's network. */
int nic_gw_set(const char *nic_if, const char *gw);
/* The DHCP server range; both ends must lie in the side's network, in any order. */
int nic_dhcpd_set(const char *nic_if, const char *start, const char *end);
/* The DHCP server on for "yes" or "true" (any case), off for any other text. */
int nic_dhcpd_enable(const char *nic_if, const char *en);
/* VLAN id 0 (none) to 4095 and priority 0 to 7, in decimal digits only. */
int nic_vlan_set(const char *nic_if, const char *vlan, const char *pcp);
/* "static", "dhcp", or for the WAN "pppoe", in any case. */
int nic_mode_set(const char *nic_if, const char *mode);
/* The WAN only: whether the system uses its own resolver. */
int nic_unbound_local_set(const char *nic_if, int en);
/*
 * The PPPoE user name, password and service name, taken only in PPPoE mode;
 * a null or empty text clears it, one holding a control character or that
 * is not UTF-8 is refused.
 */
int nic_pppoe_user_set(const char *nic_if, const char *user);
int nic_pppoe_pass_set(const char *nic_if, const char *pass);
int nic_pppoe_service_set(const char *nic_if, const char *svc);
/* The PPPoE passwords the sides hold, at most max of them, into out: how many. */
size_t nic_pppoe_passwords(const char *out[], size_t max);
/* PPPoE with the null service; switching it on drops the service name. */
int nic_pppoe_null_svc_set(const char *nic_if, int en);

/*
 * Adds the objects "lan" and "wan" and the same two as the compact JSON text
 * "network_settings" to the information reply: 0, or -1.  The PPPoE
 * password shows as the empty text.
 */
int if_info(ucl_object_t *obj);

constexpr const char *NIC_DUMP_TEMPLATE = "/tmp/installer-config.XXXXXXX";

/*
 * Writes {"lan":...,"wan":...}, the PPPoE password included, to a new file
 * from NIC_DUMP_TEMPLATE (mode 0600) for the new system: its path as new
 * text (the caller frees it and removes the file), or null.
 */
char *if_settings_dump(void);

/*
 * Finds the interfaces, then applies the defaults and the default
 * assignment (nic_reset).  0, also when none qualifies; -1 when the
 * interface list cannot be read or is empty, or no query socket opens.
 * Once, at start-up: it is the only discovery.
 */
int nic_init(void);

/*
 * Brings every interface of the inventory up, gives both sides their
 * defaults (LAN 192.168.1.1/24 with a DHCP server, WAN by DHCP with NAT),
 * refreshes the inventory's status, then takes both sides down as they were
 * set up and applies the default assignment (nic_assign_init).
 */
void nic_reset(void);

/*
 * Assigns an interface of the inventory, or "none", to a side, after taking
 * the side down; then switches the packet filter on.  0 when a WAN is
 * assigned afterwards and the packet filter took the settings; -1 otherwise,
 * the side's assignment standing as far as it got.  Another type does
 * nothing and gives 0.
 */
int nic_assign(int type, const char *name);

/* Unassigns both sides, switches the packet filter off, applies the model's default assignment. */
void nic_assign_init(void);

/* Adds the inventory, refreshed, as "nics" and "nic_count" to the information reply: 0, or -1. */
int nic_info(ucl_object_t *top);
