#include "installer/nic.h"

#include "installer/cgi.h"
#include "installer/net.h"
#include "installer/state.h"
#include "installer/system.h"
#include "installer/ucl.h"
#include "installer/util.h"
#include "platform/net.h"
#include "platform/sysctl.h"
#include "shared/exec.h"

#include <bsd/string.h>
#include <err.h>
#include <strings.h>
#include <sys/socket.h>
#include <syslog.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

enum : int { NIC_MODE_STATIC = 1, NIC_MODE_DHCP = 2, NIC_MODE_PPPOE = 3 };

/* Texts of the modes and types, indexed by their values; a value without one shows as "". */
constexpr const char *mode_texts[] = {"", "STATIC", "DHCP", "PPPoE"};
constexpr const char *type_texts[] = {"", "LAN", "WAN"};

/* Media status of an inventory record. */
enum : int { MEDIA_UNKNOWN = -1, MEDIA_INVALID = 0, MEDIA_NO_CARRIER = 1, MEDIA_ACTIVE = 3 };

/* Longest socket address a record keeps. */
constexpr size_t NIC_ADDR_MAX = 64;
/* The "ip" text of a side: an address, "/" and its prefix. */
constexpr size_t NIC_IP_TEXT_SIZE = 1025;
constexpr size_t NIC_DUMP_NAME_SIZE = 4096;

constexpr int VLAN_MAX = 4095;
constexpr int PCP_MAX = 7;
constexpr int IPV4_BITS = 32;

constexpr const char *LAN_SETUP = "/usr/local/libexec/installer/backend/Kestrix-lan-setup";
constexpr const char *LAN_SHUTDOWN = "/usr/local/libexec/installer/backend/Kestrix-lan-shutdown";
constexpr const char *WAN_SETUP = "/usr/local/libexec/installer/backend/Kestrix-wan-setup";
constexpr const char *WAN_SHUTDOWN = "/usr/local/libexec/installer/backend/Kestrix-wan-shutdown";
constexpr const char *IF_UP = "/usr/local/libexec/installer/backend/Kestrix-if-up";
constexpr const char *PF = "/usr/local/libexec/installer/backend/Kestrix-pf";

/* Hardware addresses that name no port of its own: a link aggregation's, and broadcast. */
constexpr unsigned char laggaddr[ETHER_ADDR_LEN] = {0, 0, 0, 0, 0, 0};
constexpr unsigned char broadcast[ETHER_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

/* An inventory entry, or the settings of a side. */
struct _nic {
	char *name;		/* the interface; for a side, the one assigned, or null */
	int admin;		/* inventory: administratively up */
	int dhcpd;
	int unbound;
	int unbound_local;	/* WAN: the system uses its own resolver */
	int mode;		/* NIC_MODE_*, 0 for none */
	int nat;
	int status;		/* inventory: MEDIA_* */
	int type;		/* NIC_TYPE_*, 0 for inventory entries */
	int vlan;		/* 0 for none */
	int vlan_pcp;
	struct ether_addr ether;	/* inventory: current link-level address */
	struct ether_addr hwaddr;	/* inventory: hardware address */
	struct sockaddr *addr;
	int mask;
	struct sockaddr *start;
	struct sockaddr *end;
	struct sockaddr *gw;
	struct sockaddr *dns;
	char *pppoe_user;
	char *pppoe_pass;
	char *pppoe_service;
	int pppoe_null_service;
};

struct _nics {
	_nic lan;
	_nic wan;
	size_t size;
	_nic **nic;	/* the inventory, in discovery order; never freed */
};

_nics nics;

/* Changes of the inventory's records, counted by nics_changing. */
uint64_t nics_changes;

/*
 * The inventory (its size and records) to be changed: the one way to change
 * it, so every change is counted.
 */
_nics &
nics_changing(void)
{
	nics_changes++;
	return nics;
}

/* The reply's "nics", built at the first reply after a change of the records. */
ucl_kept nics_shown;

/*
 * What each side's last successful setup brought up, as the shutdown
 * arguments that take it down again; none while the side is down.  The
 * setters change the records at any time, so a shutdown built from them
 * would name what was never set up.
 */
std::optional<util_argv> lan_up, wan_up;

/* A side as the setters name it, with what belongs to it. */
struct nic_side {
	int type;
	const char *name;
	_nic *nic;
	const char *other_name;
	_nic *other;
	const char *setup;
	const char *shutdown;
	int assigned;	/* its state bit */
	std::optional<util_argv> *up;
};

const nic_side sides[] = {
	{NIC_TYPE_LAN, "lan", &nics.lan, "wan", &nics.wan, LAN_SETUP, LAN_SHUTDOWN, STATE_LAN_ASSIGNED, &lan_up},
	{NIC_TYPE_WAN, "wan", &nics.wan, "lan", &nics.lan, WAN_SETUP, WAN_SHUTDOWN, STATE_WAN_ASSIGNED, &wan_up},
};

struct boot_settings_nic_ {
	const char *model;
	const char *nic_exists;	/* the row applies only when this interface exists */
	const char *lan;
	const char *lan_vlan;
	const char *lan_vlan_pcp;
	const char *wan;
	const char *wan_vlan;
	const char *wan_vlan_pcp;
};

/* Per model, the most specific row first; the first row that applies wins. */
const boot_settings_nic_ boot_settings_nic[] = {
	{"RAVB", nullptr, "mvneta0", "4091", "0", "mvneta0", "4090", "0"},
	{"RAVK", "cxl0", "cxl1", nullptr, nullptr, "cxl0", nullptr, nullptr},
	{"RAVK", "igb4", "igb5", nullptr, nullptr, "igb4", nullptr, nullptr},
	{"RAVK", nullptr, "igb1", nullptr, nullptr, "igb0", nullptr, nullptr},
	{"RAVL", "cxl0", "cxl1", nullptr, nullptr, "cxl0", nullptr, nullptr},
	{"RAVL", "igb2", "igb5", nullptr, nullptr, "igb4", nullptr, nullptr},
	{"RAVL", nullptr, "ix1", nullptr, nullptr, "ix0", nullptr, nullptr},
	{"RAVC", nullptr, "mvneta1", nullptr, nullptr, "mvneta0", nullptr, nullptr},
	{"RAVD", nullptr, "mvneta1", nullptr, nullptr, "mvneta2", nullptr, nullptr},
	{"RAVZ", "ix3", "igc0", nullptr, nullptr, "ix3", nullptr, nullptr},
	{"RAVZ", nullptr, "igc0", nullptr, nullptr, "ix1", nullptr, nullptr},
	{"RAVM", nullptr, "igc2", nullptr, nullptr, "igc3", nullptr, nullptr},
	{"RAVN", nullptr, "igb1", nullptr, nullptr, "igb0", nullptr, nullptr},
	{"RAVP", nullptr, "igc1", nullptr, nullptr, "igc2", nullptr, nullptr},
	{"RAVF", nullptr, "igc0", nullptr, nullptr, "ix3", nullptr, nullptr},
	{"RAVG", nullptr, "igc0", nullptr, nullptr, "ix3", nullptr, nullptr},
	{"RAVH", nullptr, "lagg0", "4091", "0", "lagg0", "4090", "0"},
	{"RAVQ", nullptr, "igc1", nullptr, nullptr, "igc2", nullptr, nullptr},
	{"RAVJ", nullptr, "igc0", nullptr, nullptr, "ix3", nullptr, nullptr},
	{"RAVR", nullptr, "igc1", nullptr, nullptr, "igc0", nullptr, nullptr},
	{"RAVS", "igb7", "igb6", nullptr, nullptr, "igb4", nullptr, nullptr},
	{"RAVS", nullptr, "igb2", nullptr, nullptr, "igb0", nullptr, nullptr},
	{"RAVT", "igb4", "igb0", nullptr, nullptr, "igb1", nullptr, nullptr},
	{"RAVT", nullptr, "igb1", nullptr, nullptr, "igb0", nullptr, nullptr},
	{"RAVU", "igb4", "igb0", nullptr, nullptr, "igb1", nullptr, nullptr},
	{"RAVU", nullptr, "igb1", nullptr, nullptr, "igb0", nullptr, nullptr},
	{"RAVW", nullptr, "igb1", nullptr, nullptr, "igb0", nullptr, nullptr},
	{"RAVX", nullptr, "igb1", nullptr, nullptr, "igb0", nullptr, nullptr},
};

struct addrinfo_free {
	void operator()(struct addrinfo *ai) const { freeaddrinfo(ai); }
};
using addrinfo_ptr = std::unique_ptr<struct addrinfo, addrinfo_free>;

struct ifaddrs_free {
	void operator()(bsd::ifaddrs *ifa) const { bsd::freeifaddrs(ifa); }
};
using ifaddrs_ptr = std::unique_ptr<bsd::ifaddrs, ifaddrs_free>;

/* glibc's "%s" of a null pointer is undefined behaviour, not "(null)". */
const char *
or_null(const char *s)
{
	return s != nullptr ? s : "(null)";
}

const char *
or_empty(const char *s)
{
	return s != nullptr ? s : "";
}

template <size_t N>
const char *
text_of(const char *const (&texts)[N], int value)
{
	return value >= 0 && static_cast<size_t>(value) < N ? texts[value] : "";
}

const nic_side *
nic_side_get(const char *nic_if)
{
	for (const nic_side &side : sides) {
		if (strcasecmp(nic_if, side.name) == 0)
			return &side;
	}
	return nullptr;
}

const nic_side *
nic_side_of(int type)
{
	for (const nic_side &side : sides) {
		if (side.type == type)
			return &side;
	}
	return nullptr;
}

void
nic_sockaddr_free(struct sockaddr **sa)
{
	free(*sa);
	*sa = nullptr;
}

inline void
nic_addr_free(_nic *nic)
{
	nic_sockaddr_free(&nic->addr);
}

void
nic_dhcpd_free(_nic *nic)
{
	nic_sockaddr_free(&nic->end);
	nic_sockaddr_free(&nic->start);
}

int
nic_addr_copy(struct sockaddr **dst, const struct addrinfo *src)
{
	if (dst == nullptr || src == nullptr || *dst != nullptr || src->ai_addrlen > NIC_ADDR_MAX)
		return -1;
	*dst = static_cast<struct sockaddr *>(util_calloc(1, src->ai_addrlen));
	memcpy(*dst, src->ai_addr, src->ai_addrlen);
	return 0;
}

/* The parsed address, or null after the parser logged why. */
addrinfo_ptr
nic_parse(const char *text)
{
	struct addrinfo *ai = nullptr;
	net_addrinfo(text, &ai);
	return addrinfo_ptr(ai);
}

/* Whether the parsed address lies in the side's network: 1, 0, or -1 when it cannot be told. */
int
nic_in_network(const struct addrinfo *ai, const _nic *nic)
{
	return net_network_check_ip(ai, nic->addr, nic->mask);
}

/* The numeric text of a stored address, or nothing when there is none or it cannot be printed. */
std::optional<std::string>
nic_addr_text(const struct sockaddr *sa)
{
	char *buf;
	if (sa == nullptr || net_nameinfo(sa, &buf) == -1)
		return std::nullopt;
	util_text owner(buf);
	return std::string(buf);
}

/*
 * The PPPoE texts reach configuration files through the scripts: no control
 * characters.  The replies carry them as JSON: UTF-8 only.
 */
bool
nic_pppoe_text_ok(const char *text)
{
	const size_t len = strlen(text);
	for (size_t i = 0; i < len; i++) {
		auto c = static_cast<unsigned char>(text[i]);
		if (c < 0x20 || c == 0x7f)
			return false;
	}
	return ucl_utf8_valid(text, len);
}

/*
 * The new address overlaps the other side when either lies in the other's
 * network; a test that cannot be made counts as an overlap.
 */
int
nic_check_overlap(const _nic *other, const struct addrinfo *ai, int mask)
{
	if (other->addr == nullptr)
		return 0;
	int rc = nic_in_network(ai, other);
	if (rc == 0) {
		struct addrinfo theirs = {};
		theirs.ai_family = other->addr->sa_family;
		theirs.ai_addrlen = SA_LEN(other->addr);
		theirs.ai_addr = other->addr;
		rc = net_network_check_ip(&theirs, ai->ai_addr, mask);
	}
	return rc;
}

/*
 * The address and dotted mask of a STATIC side, or nothing after logging
 * that they cannot be given.
 */
std::optional<std::pair<std::string, std::string>>
nic_static_texts(const _nic *nic, const char *fn)
{
	std::optional<std::string> addr = nic_addr_text(nic->addr);
	char *mask = nullptr;
	if (!addr || net_netmask(nic->mask, &mask) == -1 || mask == nullptr) {
		syslog(LOG_INFO, "%s: %s (%s): invalid IP address", fn, text_of(type_texts, nic->type),
		    nic->name);
		return std::nullopt;
	}
	util_text mask_owner(mask);
	return std::pair{*addr, std::string(mask)};
}

/* "-i", the interface, and "-V" with the VLAN id when there is one. */
void
nic_if_args(const _nic *nic, util_argv &argv, bool with_pcp)
{
	argv.add("-i", nic->name);
	if (nic->vlan != 0) {
		argv.add("-V", nic->vlan);
		if (with_pcp) {
			argv.add("-p", nic->vlan_pcp);
		}
	}
}

/* The setup script's status, or -1 when it could not be run. */
int
nic_setup_exec(const _nic *nic, const char *script)
{
	const char *type = text_of(type_texts, nic->type);
	if (script == nullptr || nic->name == nullptr) {
		syslog(LOG_INFO, "%s: %s: invalid arguments", "nic_setup_exec", type);
		return -1;
	}
	util_argv argv(script);
	nic_if_args(nic, argv, true);
	if (nic->type == NIC_TYPE_WAN && nic->unbound_local)
		argv.add("-d");
	argv.add("-T", text_of(mode_texts, nic->mode));

	if (nic->mode == NIC_MODE_STATIC) {
		auto texts = nic_static_texts(nic, "nic_setup_exec");
		if (!texts)
			return -1;
		struct sockaddr_in net;
		std::optional<std::string> network;
		if (net_network(nic->addr, nic->mask, reinterpret_cast<struct sockaddr *>(&net)) == 0)
			network = nic_addr_text(reinterpret_cast<struct sockaddr *>(&net));
		if (!network) {
			syslog(LOG_INFO, "%s: %s (%s): canoot parse the network mask", "nic_setup_exec",
			    type, nic->name);
			return -1;
		}
		argv.add("-I", texts->first);
		argv.add("-M", texts->second);
		if (nic->type == NIC_TYPE_WAN) {
			if (auto gw = nic_addr_text(nic->gw)) {
				argv.add("-G", *gw);
			}
			if (auto dns = nic_addr_text(nic->dns)) {
				argv.add("-D", *dns);
			}
		} else {
			argv.add("-B", nic->mask);
			if (nic->unbound)
				argv.add("-U");
			argv.add("-N", *network);
			std::optional<std::string> start = nic_addr_text(nic->start);
			std::optional<std::string> end = nic_addr_text(nic->end);
			if (nic->dhcpd && start && end) {
				argv.add("-D");
				argv.add("-S", *start);
				argv.add("-E", *end);
			}
		}
	} else if (nic->mode == NIC_MODE_PPPOE) {
		if (nic->pppoe_user == nullptr || nic->pppoe_pass == nullptr) {
			syslog(LOG_INFO, "%s: %s (%s): Blank user and/or password for PPPoE",
			    "nic_setup_exec", type, nic->name);
			return -1;
		}
		argv.add("-U", nic->pppoe_user);
		argv.add("-P");
		argv.add_secret(nic->pppoe_pass);
		argv.add("-N", nic->pppoe_null_service ? "true" : "false");
		if (nic->pppoe_service != nullptr) {
			argv.add("-S", nic->pppoe_service);
		}
	}
	int rc = argv.run(exec_syslog_cb, nullptr);
	syslog(LOG_INFO, "%s: error: %d", "nic_setup_exec", rc);
	return rc;
}

/* The shutdown of the side as its record stands, or nothing after logging why it cannot be given. */
std::optional<util_argv>
nic_shutdown_args(const _nic *nic, const char *script)
{
	if (script == nullptr || nic->name == nullptr) {
		syslog(LOG_INFO, "%s: %s: invalid arguments", "nic_shutdown_exec",
		    text_of(type_texts, nic->type));
		return std::nullopt;
	}
	util_argv argv(script);
	nic_if_args(nic, argv, false);
	argv.add("-T", text_of(mode_texts, nic->mode));
	if (nic->mode == NIC_MODE_STATIC) {
		auto texts = nic_static_texts(nic, "nic_shutdown_exec");
		if (!texts)
			return std::nullopt;
		argv.add("-I", texts->first);
		argv.add("-M", texts->second);
	}
	return argv;
}

/* Takes the side down as its last setup brought it up, once: a side that is down stays so silently. */
void
nic_shutdown_exec(const nic_side &side)
{
	if (!*side.up)
		return;
	int rc = (*side.up)->run(exec_syslog_cb, nullptr);
	side.up->reset();
	syslog(LOG_INFO, "%s: error: %d", "nic_shutdown_exec", rc);
}

/* Sets the side up; what succeeded is what its shutdown takes down. */
inline void
nic_start(int type)
{
	const nic_side *side = nic_side_of(type);
	if (side != nullptr && nic_setup_exec(side->nic, side->setup) == 0)
		*side->up = nic_shutdown_args(side->nic, side->shutdown);
}

/* A side's settings object under "lan" or "wan"; the PPPoE password only when asked for. */
int
if_info_internal(ucl_object_t *obj, int type, bool with_secret)
{
	const bool lan = type == NIC_TYPE_LAN;
	const _nic *nic = lan ? &nics.lan : &nics.wan;
	ucl_object_t *side = ucl_obj_add(obj, UCL_OBJECT, lan ? "lan" : "wan");
	if (side == nullptr)
		return -1;

	char ip[NIC_IP_TEXT_SIZE] = "";
	if (std::optional<std::string> addr = nic_addr_text(nic->addr)) {
		int n = snprintf(ip, sizeof(ip), "%s/%d", addr->c_str(), nic->mask);
		if (n < 0 || static_cast<size_t>(n) >= sizeof(ip))
			return -1;
	}
	auto addr_or_empty = [](const struct sockaddr *sa) { return nic_addr_text(sa).value_or(""); };

	if (ucl_string_add(side, "if", or_empty(nic->name)) == -1 ||
	    ucl_int_add(side, "vlan", static_cast<uint64_t>(nic->vlan)) == -1 ||
	    ucl_int_add(side, "vlan_pcp", static_cast<uint64_t>(nic->vlan_pcp)) == -1 ||
	    ucl_string_add(side, "mode", text_of(mode_texts, nic->mode)) == -1 ||
	    ucl_string_add(side, "ip", ip) == -1)
		return -1;
	if (lan) {
		if (ucl_string_add(side, "dhcpd_range_start", addr_or_empty(nic->start).c_str()) == -1 ||
		    ucl_string_add(side, "dhcpd_range_end", addr_or_empty(nic->end).c_str()) == -1 ||
		    ucl_bool_add(side, "dhcpd_enabled", nic->dhcpd != 0) == -1 ||
		    ucl_bool_add(side, "unbound_enabled", nic->unbound != 0) == -1)
			return -1;
		return 0;
	}
	/* The reply goes to the browser: it learns the key, never the password. */
	const char *pass = with_secret ? or_empty(nic->pppoe_pass) : "";
	if (ucl_string_add(side, "default_gateway", addr_or_empty(nic->gw).c_str()) == -1 ||
	    ucl_string_add(side, "DNS_server", addr_or_empty(nic->dns).c_str()) == -1 ||
	    ucl_bool_add(side, "unbound_local", nic->unbound_local != 0) == -1 ||
	    ucl_bool_add(side, "NAT_enabled", nic->nat != 0) == -1 ||
	    ucl_string_add(side, "PPPoE_User", or_empty(nic->pppoe_user)) == -1 ||
	    ucl_string_add(side, "PPPoE_Password", pass) == -1 ||
	    ucl_string_add(side, "PPPoE_Service_Name", or_empty(nic->pppoe_service)) == -1 ||
	    ucl_bool_add(side, "PPPoE_NULL_Service", nic->pppoe_null_service != 0) == -1)
		return -1;
	return 0;
}

/* {"lan":...,"wan":...} as compact JSON, new text; null on any failure. */
inline char *
if_settings_string(bool with_secret)
{
	ucl_owned top(ucl_object_typed_new(UCL_OBJECT));
	if (!top || if_info_internal(top.get(), NIC_TYPE_LAN, with_secret) == -1 ||
	    if_info_internal(top.get(), NIC_TYPE_WAN, with_secret) == -1)
		return nullptr;
	return reinterpret_cast<char *>(ucl_object_emit(top.get(), UCL_EMIT_JSON_COMPACT));
}

/*
 * The side a setter names, or null: missing arguments are logged under the
 * setter's name, a side other than "lan" and "wan" is refused silently.
 */
const nic_side *
nic_setter_side(const char *fn, const char *nic_if, std::initializer_list<const char *> args)
{
	for (const char *arg : args) {
		if (arg == nullptr) {
			syslog(LOG_INFO, "%s: invalid parameters", fn);
			return nullptr;
		}
	}
	return nic_if != nullptr ? nic_side_get(nic_if) : nullptr;
}

/* The side's record when it has an address to measure a new one against; else logged, null. */
_nic *
nic_addressed(const nic_side *side, const char *fn, const char *nic_if, const char *what)
{
	if (side == nullptr)
		return nullptr;
	if (side->nic->addr == nullptr) {
		syslog(LOG_INFO, "%s: No IP address on interface (%s).  Cannot set the %s.", fn, nic_if, what);
		return nullptr;
	}
	return side->nic;
}

/* Replaces a stored address with a copy of the parsed one: 0, or -1 logged as `failed`. */
int
nic_addr_store(struct sockaddr **field, const struct addrinfo *ai, const char *fn, const char *failed)
{
	nic_sockaddr_free(field);
	if (nic_addr_copy(field, ai) == -1) {
		syslog(LOG_INFO, "%s: %s", fn, failed);
		return -1;
	}
	return 0;
}

int
nic_pppoe_text_set(const char *nic_if, char *_nic::*field, const char *text)
{
	if (nic_if == nullptr)
		return -1;
	const nic_side *side = nic_side_get(nic_if);
	if (side == nullptr || side->nic->mode != NIC_MODE_PPPOE)
		return -1;
	if (text != nullptr && !nic_pppoe_text_ok(text))
		return -1;
	_nic *nic = side->nic;
	free(nic->*field);
	nic->*field = text != nullptr && *text != '\0' ? util_strdup(text) : nullptr;
	return 0;
}

/* ---- discovery ---- */

inline void
nics_init(void)
{
	nics_changing() = {};
}

/* The driver's name of an interface, or null when it cannot be read. */
inline util_text
if_drv_name_get(const char *name)
{
	unsigned int index = if_nametoindex(name);
	if (index == 0 || index > INT_MAX)
		return nullptr;
	const int mib[] = {CTL_NET, PF_LINK, NETLINK_GENERIC, IFMIB_IFDATA, static_cast<int>(index),
	    IFDATA_DRIVERNAME};
	size_t len = 0;
	if (sysctl(mib, 6, nullptr, &len, nullptr, 0) == -1)
		return nullptr;
	/* One byte more than asked for, so the text ends whatever the node holds. */
	util_text buf(static_cast<char *>(calloc(1, len + 1)));
	if (!buf)
		errx(1, "Unable to allocate the NIC driver name memory.");
	if (sysctl(mib, 6, buf.get(), &len, nullptr, 0) == -1)
		return nullptr;
	return buf;
}

int
if_media_status(int sock, const char *name)
{
	bsd::ifmediareq ifmr = {};
	strlcpy(ifmr.ifm_name, name, sizeof(ifmr.ifm_name));
	if (bsd::ioctl(sock, bsd::SIOCGIFXMEDIA, &ifmr) == -1 &&
	    bsd::ioctl(sock, bsd::SIOCGIFMEDIA, &ifmr) == -1)
		return MEDIA_UNKNOWN;
	if ((ifmr.ifm_status & bsd::IFM_AVALID) == 0)
		return MEDIA_INVALID;
	if ((ifmr.ifm_status & bsd::IFM_ACTIVE) != 0 && bsd::IFM_TYPE(ifmr.ifm_active) == bsd::IFM_ETHER)
		return MEDIA_ACTIVE;
	return MEDIA_NO_CARRIER;
}

/* The interface data of a link-level entry of the list, or null for any other entry. */
const bsd::if_data *
if_link_data(const bsd::ifaddrs *ifa)
{
	if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_LINK)
		return nullptr;
	return static_cast<const bsd::if_data *>(ifa->ifa_data);
}

/*
 * Whether the entry is an Ethernet port or link aggregation the system can
 * be given: its hardware address and media status, when it is.
 */
inline bool
nic_is_ethernet(int sock, const bsd::ifaddrs *ifa, struct ether_addr *hwaddr, int *status)
{
	const bsd::if_data *data = if_link_data(ifa);
	if (data == nullptr || (ifa->ifa_flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0)
		return false;
	if (data->ifi_type != IFT_ETHER && data->ifi_type != IFT_IEEE8023ADLAG)
		return false;
	util_text drv = if_drv_name_get(ifa->ifa_name);
	if (drv && strncmp(drv.get(), "tap", 3) == 0)
		return false;
	const auto *sdl = reinterpret_cast<const bsd::sockaddr_dl *>(ifa->ifa_addr);
	if (sdl->sdl_alen != ETHER_ADDR_LEN ||
	    (sdl->sdl_type != IFT_ETHER && sdl->sdl_type != IFT_IEEE8023ADLAG))
		return false;
	bsd::ifreq ifr = {};
	strlcpy(ifr.ifr_name, ifa->ifa_name, sizeof(ifr.ifr_name));
	if (bsd::ioctl(sock, bsd::SIOCGHWADDR, &ifr) == -1)
		return false;
	if (memcmp(ifr.ifr_addr.sa_data, laggaddr, ETHER_ADDR_LEN) == 0 ||
	    memcmp(ifr.ifr_addr.sa_data, broadcast, ETHER_ADDR_LEN) == 0)
		return false;
	memcpy(hwaddr->ether_addr_octet, ifr.ifr_addr.sa_data, ETHER_ADDR_LEN);
	*status = if_media_status(sock, ifa->ifa_name);
	return *status != MEDIA_UNKNOWN;
}

inline void
nics_add(const bsd::ifaddrs *ifa, const struct ether_addr *hwaddr, int status)
{
	auto *nic = static_cast<_nic *>(util_calloc(1, sizeof(_nic)));
	nic->admin = (ifa->ifa_flags & IFF_UP) != 0 ? 1 : 0;
	nic->status = status;
	nic->name = util_strdup(ifa->ifa_name);
	const auto *sdl = reinterpret_cast<const bsd::sockaddr_dl *>(ifa->ifa_addr);
	memcpy(nic->ether.ether_addr_octet, bsd::LLADDR(sdl), ETHER_ADDR_LEN);
	nic->hwaddr = *hwaddr;
	_nics &inventory = nics_changing();
	inventory.nic = static_cast<_nic **>(util_reallocarray(inventory.nic, inventory.size + 1,
	    sizeof(_nic *)));
	inventory.nic[inventory.size++] = nic;
}

/* Interface flags by name, of the first Ethernet link entry of each name in the list. */
using ether_flags = std::unordered_map<std::string_view, unsigned>;

ether_flags
if_ether_flags(const bsd::ifaddrs *list)
{
	ether_flags flags;
	for (const bsd::ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
		const bsd::if_data *data = if_link_data(ifa);
		if (data != nullptr && data->ifi_type == IFT_ETHER)
			flags.emplace(ifa->ifa_name, ifa->ifa_flags);
	}
	return flags;
}

/* An Ethernet entry of the name tells; a link aggregation keeps what discovery read. */
inline int
if_admin_status(const ether_flags &ether, const _nic *nic)
{
	auto it = ether.find(nic->name);
	return it == ether.end() ? nic->admin : (it->second & IFF_UP) != 0 ? 1 : 0;
}

void
if_update_status(void)
{
	bsd::ifaddrs *ifap;
	if (bsd::getifaddrs(&ifap) == -1)
		return;
	ifaddrs_ptr list(ifap);
	int sock = if_query_socket();
	if (sock == -1)
		return;
	const ether_flags ether = if_ether_flags(list.get());
	for (size_t i = 0; i < nics.size; i++) {
		const _nic *nic = nics.nic[i];
		int status = if_media_status(sock, nic->name);
		int admin = if_admin_status(ether, nic);
		if (status != nic->status || admin != nic->admin) {
			_nic *changed = nics_changing().nic[i];
			changed->status = status;
			changed->admin = admin;
		}
	}
}

/* The names of the inventory that a reply shows repaired, reported once. */
void
nics_report_texts(void)
{
	ucl_utf8_report report("nic_init");
	for (size_t i = 0; i < nics.size; i++)
		report.check(nics.nic[i]->name);
}

/* The reply's "nics" from the inventory; null when an object or member cannot be made. */
ucl_owned
nics_info_build(void)
{
	ucl_owned array(ucl_object_typed_new(UCL_ARRAY));
	if (!array)
		return nullptr;
	for (size_t i = 0; i < nics.size; i++) {
		const _nic *nic = nics.nic[i];
		char ether[sizeof("00:00:00:00:00:00")];
		char hwaddr[sizeof(ether)];
		ucl_owned obj(ucl_object_typed_new(UCL_OBJECT));
		if (!obj || ucl_string_add(obj.get(), "admin", nic->admin ? "up" : "down") == -1 ||
		    ucl_string_add(obj.get(), "status", nic->status == MEDIA_ACTIVE ? "active" : "no carrier") == -1 ||
		    ucl_string_add(obj.get(), "name", nic->name) == -1 ||
		    ucl_string_add(obj.get(), "ether", bsd::ether_ntoa_r(&nic->ether, ether)) == -1 ||
		    ucl_string_add(obj.get(), "hwaddr", bsd::ether_ntoa_r(&nic->hwaddr, hwaddr)) == -1 ||
		    !ucl_array_append(array.get(), obj.get()))
			return nullptr;
		obj.release();
	}
	return array;
}

inline bool
nic_exists(const char *name)
{
	for (size_t i = 0; i < nics.size; i++) {
		if (strcmp(nics.nic[i]->name, name) == 0)
			return true;
	}
	return false;
}

/* ---- the steps of the reset and the assignment ---- */

inline void
if_set_up(void)
{
	for (size_t i = 0; i < nics.size; i++) {
		const char *const argv[] = {IF_UP, "-i", nics.nic[i]->name, nullptr};
		syslog(LOG_INFO, "%s: error: %d", "if_set_up", exec(argv, exec_syslog_cb, nullptr));
	}
}

inline void
if_lan_init(void)
{
	_nic *lan = &nics.lan;
	lan->type = NIC_TYPE_LAN;
	lan->vlan = 0;
	lan->vlan_pcp = 0;
	nic_addr_free(lan);
	if (nic_addr_set("lan", "192.168.1.1", "24") == 0 &&
	    nic_dhcpd_set("lan", "192.168.1.100", "192.168.1.199") == 0) {
		lan->mode = NIC_MODE_STATIC;
		lan->dhcpd = 1;
		lan->unbound = 1;
	}
}

inline void
if_wan_init(void)
{
	_nic *wan = &nics.wan;
	wan->type = NIC_TYPE_WAN;
	wan->vlan = 0;
	wan->vlan_pcp = 0;
	wan->nat = 1;
	wan->unbound_local = 0;
	wan->mode = NIC_MODE_DHCP;
	wan->pppoe_null_service = 1;
	nic_addr_free(wan);
}

/*
 * Switches the packet filter on for the assigned sides: 0, or -1 when there
 * is no WAN or the script did not take the settings.
 */
inline int
nic_pf_enable(void)
{
	const _nic *wan = &nics.wan;
	const _nic *lan = &nics.lan;
	if (wan->name == nullptr) {
		syslog(LOG_INFO, "%s: No WAN interface.", "nic_pf_enable");
		return -1;
	}
	util_argv argv(PF);
	argv.add("-w", wan->name);
	if (wan->vlan != 0) {
		argv.add("-V", wan->vlan);
	}
	if (lan->name != nullptr) {
		argv.add("-l", lan->name);
		if (lan->vlan != 0) {
			argv.add("-v", lan->vlan);
		}
	}
	if (wan->nat)
		argv.add("-N");
	argv.add("-e");
	int rc = argv.run(exec_syslog_cb, nullptr);
	syslog(LOG_INFO, "%s: error: %d", "nic_pf_enable", rc);
	return rc == 0 ? 0 : -1;
}

inline void
nic_pf_disable(void)
{
	const char *const argv[] = {PF, "-d", nullptr};
	syslog(LOG_INFO, "%s: error: %d", "nic_pf_disable", exec(argv, exec_syslog_cb, nullptr));
}

/* Takes the side down and forgets its interface. */
void
nic_unassign(const nic_side &side)
{
	if (side.nic->name == nullptr)
		return;
	nic_shutdown_exec(side);
	free(side.nic->name);
	side.nic->name = nullptr;
}

inline void
nic_assign_reset(void)
{
	for (const nic_side &side : sides)
		nic_unassign(side);
	for (const nic_side &side : sides)
		side.nic->vlan = 0;
	state_clear(STATE_LAN_ASSIGNED);
	state_clear(STATE_WAN_ASSIGNED);
	nic_pf_disable();
}

} // namespace

int
nic_addr_set(const char *nic_if, const char *addr, const char *mask)
{
	if (nic_if == nullptr || addr == nullptr)
		return -1;
	const nic_side *side = nic_side_get(nic_if);
	if (side == nullptr)
		return -1;
	syslog(LOG_INFO, "%s: addr: %s/%s", "nic_addr_set", addr, or_null(mask));
	addrinfo_ptr ai = nic_parse(addr);
	if (!ai) {
		syslog(LOG_INFO, "Invalid address: %s", addr);
		return -1;
	}
	/* The setup scripts' network, mask and range arithmetic is IPv4's alone. */
	if (ai->ai_family != AF_INET) {
		syslog(LOG_INFO, "%s: Invalid address: %s, not an IPv4 address", "nic_addr_set", addr);
		return -1;
	}
	if (!net_if_addr_valid(ai->ai_addr)) {
		syslog(LOG_INFO, "%s: Invalid address: %s, not an interface address", "nic_addr_set", addr);
		return -1;
	}
	long long bits;
	if (util_decimal(mask, 0, IPV4_BITS, &bits) == -1) {
		/* A number is shown as read; text that is none, as it came. */
		if (util_decimal(mask, INT_MIN, INT_MAX, &bits) == 0)
			syslog(LOG_INFO, "%s: invalid netmask bits %d", "nic_addr_set", static_cast<int>(bits));
		else
			syslog(LOG_INFO, "%s: invalid netmask bits %s", "nic_addr_set", or_null(mask));
		return -1;
	}
	if (nic_check_overlap(side->other, ai.get(), static_cast<int>(bits)) != 0) {
		syslog(LOG_INFO, "%s: Invalid IP address %s/%s - overlaps with %s scope.", "nic_addr_set",
		    addr, mask, side->other_name);
		return -1;
	}
	_nic *nic = side->nic;
	if (nic_addr_store(&nic->addr, ai.get(), "nic_addr_set", "Failed to copy the IP address") == -1)
		return -1;
	nic->mask = static_cast<int>(bits);
	nic->mode = NIC_MODE_STATIC;
	return 0;
}

int
nic_dns_set(const char *nic_if, const char *dns)
{
	const nic_side *side = nic_setter_side("nic_dns_set", nic_if, {nic_if, dns});
	if (side == nullptr)
		return -1;
	addrinfo_ptr ai = nic_parse(dns);
	if (!ai) {
		syslog(LOG_INFO, "%s: Invalid address: %s", "nic_dns_set", dns);
		return -1;
	}
	return nic_addr_store(&side->nic->dns, ai.get(), "nic_dns_set", "Failed to copy the DNS Server address");
}

int
nic_gw_set(const char *nic_if, const char *gw)
{
	_nic *nic = nic_addressed(nic_setter_side("nic_gw_set", nic_if, {nic_if, gw}), "nic_gw_set", nic_if,
	    "default gatway");
	if (nic == nullptr)
		return -1;
	addrinfo_ptr ai = nic_parse(gw);
	if (!ai) {
		syslog(LOG_INFO, "%s: Invalid address: %s", "nic_gw_set", gw);
		return -1;
	}
	if (nic_in_network(ai.get(), nic) != 1) {
		syslog(LOG_INFO, "%s: Invalid address: %s, not in the %s network", "nic_gw_set", gw, nic_if);
		return -1;
	}
	return nic_addr_store(&nic->gw, ai.get(), "nic_gw_set", "Failed to copy the default gateway address");
}

int
nic_dhcpd_set(const char *nic_if, const char *start, const char *end)
{
	_nic *nic = nic_addressed(nic_setter_side("nic_dhcpd_set", nic_if, {nic_if, start, end}),
	    "nic_dhcpd_set", nic_if, "DHCPD range");
	if (nic == nullptr)
		return -1;
	/* The end first: a bad end is reported before the start is looked at. */
	addrinfo_ptr ends[2];
	const char *texts[] = {end, start};
	for (int i = 0; i < 2; i++) {
		ends[i] = nic_parse(texts[i]);
		if (!ends[i]) {
			syslog(LOG_INFO, "%s: Invalid address: %s", "nic_dhcpd_set", texts[i]);
			return -1;
		}
		if (nic_in_network(ends[i].get(), nic) != 1) {
			syslog(LOG_INFO, "%s: Invalid address: %s not in %s network", "nic_dhcpd_set",
			    texts[i], nic_if);
			return -1;
		}
	}
	nic_dhcpd_free(nic);
	if (nic_addr_copy(&nic->end, ends[0].get()) == -1 ||
	    nic_addr_copy(&nic->start, ends[1].get()) == -1) {
		syslog(LOG_INFO, "%s: Failed to copy the DHCPD addresses", "nic_dhcpd_set");
		return -1;
	}
	return 0;
}

int
nic_dhcpd_enable(const char *nic_if, const char *en)
{
	const nic_side *side = nic_setter_side("nic_dhcpd_enable", nic_if, {nic_if, en});
	if (side == nullptr)
		return -1;
	side->nic->dhcpd = cgi_is_on(en) ? 1 : 0;
	return 0;
}

int
nic_vlan_set(const char *nic_if, const char *vlan, const char *pcp)
{
	if (nic_if == nullptr || vlan == nullptr || pcp == nullptr)
		return -1;
	const nic_side *side = nic_side_get(nic_if);
	long long id, prio;
	if (side == nullptr || util_decimal(vlan, 0, VLAN_MAX, &id) == -1 ||
	    util_decimal(pcp, 0, PCP_MAX, &prio) == -1)
		return -1;
	_nic *nic = side->nic;
	/* The running system still has the old VLAN: take that one down. */
	if (nic->name != nullptr && nic->vlan != id)
		nic_shutdown_exec(*side);
	nic->vlan = static_cast<int>(id);
	nic->vlan_pcp = static_cast<int>(prio);
	return 0;
}

int
nic_mode_set(const char *nic_if, const char *mode)
{
	if (nic_if == nullptr || mode == nullptr)
		return -1;
	const nic_side *side = nic_side_get(nic_if);
	if (side == nullptr)
		return -1;
	int m = 0;
	if (strcasecmp(mode, "dhcp") == 0)
		m = NIC_MODE_DHCP;
	else if (strcasecmp(mode, "static") == 0)
		m = NIC_MODE_STATIC;
	else if (strcasecmp(mode, "pppoe") == 0 && side->type == NIC_TYPE_WAN)
		m = NIC_MODE_PPPOE;
	/* Refused before anything changes: the side stays up as it was. */
	if (m == 0)
		return -1;
	_nic *nic = side->nic;
	if (nic->name != nullptr)
		nic_shutdown_exec(*side);
	nic->mode = m;
	if (m == NIC_MODE_DHCP) {
		nic_addr_free(nic);
		nic->unbound = 0;
	} else if (m == NIC_MODE_STATIC) {
		nic->unbound = 1;
	} else {
		nic_addr_free(nic);
	}
	return 0;
}

int
nic_unbound_local_set(const char *nic_if, int en)
{
	if (nic_if == nullptr || strcasecmp(nic_if, "wan") != 0)
		return -1;
	nics.wan.unbound_local = en != 0 ? 1 : 0;
	return 0;
}

int
nic_pppoe_user_set(const char *nic_if, const char *user)
{
	return nic_pppoe_text_set(nic_if, &_nic::pppoe_user, user);
}

int
nic_pppoe_pass_set(const char *nic_if, const char *pass)
{
	return nic_pppoe_text_set(nic_if, &_nic::pppoe_pass, pass);
}

size_t
nic_pppoe_passwords(const char *out[], size_t max)
{
	size_t n = 0;
	for (const _nic *nic : {&nics.lan, &nics.wan})
		if (nic->pppoe_pass != nullptr && n < max)
			out[n++] = nic->pppoe_pass;
	return n;
}

int
nic_pppoe_service_set(const char *nic_if, const char *svc)
{
	if (nic_pppoe_text_set(nic_if, &_nic::pppoe_service, svc) == -1)
		return -1;
	_nic *nic = nic_side_get(nic_if)->nic;
	if (nic->pppoe_service != nullptr)
		nic->pppoe_null_service = 0;
	return 0;
}

int
nic_pppoe_null_svc_set(const char *nic_if, int en)
{
	if (nic_if == nullptr)
		return -1;
	const nic_side *side = nic_side_get(nic_if);
	if (side == nullptr)
		return -1;
	_nic *nic = side->nic;
	nic->pppoe_null_service = en != 0 ? 1 : 0;
	if (nic->pppoe_null_service) {
		free(nic->pppoe_service);
		nic->pppoe_service = nullptr;
	}
	return 0;
}

int
if_info(ucl_object_t *obj)
{
	if (if_info_internal(obj, NIC_TYPE_LAN, false) == -1 ||
	    if_info_internal(obj, NIC_TYPE_WAN, false) == -1)
		return -1;
	util_text text(if_settings_string(false));
	if (!text)
		return -1;
	return ucl_string_add(obj, "network_settings", text.get());
}

char *
if_settings_dump(void)
{
	util_text text(if_settings_string(true));
	if (!text)
		return nullptr;
	util_text name(static_cast<char *>(util_calloc(1, NIC_DUMP_NAME_SIZE)));
	strlcpy(name.get(), NIC_DUMP_TEMPLATE, NIC_DUMP_NAME_SIZE);
	if (file_tmp_write(name.get(), text.get(), strlen(text.get())) == -1)
		return nullptr;
	return name.release();
}

int
nic_init(void)
{
	nics_init();
	bsd::ifaddrs *ifap;
	if (bsd::getifaddrs(&ifap) == -1 || ifap == nullptr)
		return -1;
	{
		ifaddrs_ptr list(ifap);
		int sock = if_query_socket();
		if (sock == -1)
			return -1;
		for (const bsd::ifaddrs *ifa = ifap; ifa != nullptr; ifa = ifa->ifa_next) {
			struct ether_addr hwaddr;
			int status;
			if (nic_is_ethernet(sock, ifa, &hwaddr, &status))
				nics_add(ifa, &hwaddr, status);
		}
	}
	nics_report_texts();
	nic_reset();
	return 0;
}

void
nic_reset(void)
{
	if_set_up();
	/*
	 * The WAN's static address goes before the LAN defaults are tested
	 * against it: the WAN defaults discard it anyway, and a LAN refused
	 * for overlapping it would be left without an address.
	 */
	nic_addr_free(&nics.wan);
	if_lan_init();
	if_wan_init();
	if_update_status();
	nic_assign_init();
}

int
nic_assign(int type, const char *name)
{
	if (name == nullptr) {
		syslog(LOG_INFO, "%s: invalid interface name: (null)", "nic_assign");
		return -1;
	}
	const nic_side *side = nic_side_of(type);
	if (side == nullptr)
		return 0;
	const bool exists = nic_exists(name);
	_nic *nic = side->nic;
	const _nic *other = side->other;

	/* Unassigned, whatever follows; no later step may act on a side that is not there. */
	nic_unassign(*side);
	state_clear(side->assigned);
	if (strcasecmp(name, "none") == 0) {
		nic->vlan = 0;
	} else {
		if (!exists)
			return -1;
		syslog(LOG_INFO, "%s: %s.%d %s: %s.%d", side->name, name, nic->vlan, side->other_name,
		    or_null(other->name), other->vlan);
		if (other->name != nullptr && strcmp(other->name, name) == 0 && other->vlan == nic->vlan)
			return -1;
		nic->name = util_strdup(name);
		state_set(side->assigned);
		nic_start(type);
	}
	return nic_pf_enable();
}

void
nic_assign_init(void)
{
	nic_assign_reset();
	const char *model = system_get_model();
	for (const boot_settings_nic_ &row : boot_settings_nic) {
		if (strcmp(row.model, model) != 0 || (row.nic_exists != nullptr && !nic_exists(row.nic_exists)))
			continue;
		if (row.lan_vlan != nullptr && row.lan_vlan_pcp != nullptr)
			nic_vlan_set("lan", row.lan_vlan, row.lan_vlan_pcp);
		if (row.wan_vlan != nullptr && row.wan_vlan_pcp != nullptr)
			nic_vlan_set("wan", row.wan_vlan, row.wan_vlan_pcp);
		nic_assign(NIC_TYPE_LAN, row.lan);
		nic_assign(NIC_TYPE_WAN, row.wan);
		return;
	}
}

int
nic_info(ucl_object_t *top)
{
	if_update_status();
	if (ucl_kept_add(top, "nics", nics_shown, nics_changes, nics_info_build) == -1)
		return -1;
	return ucl_int_add(top, "nic_count", nics.size);
}
