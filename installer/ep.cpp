/*
 * Answers the installer's web requests from a table of rows, each pairing a path with one GET or
 * POST handler and the state bits it needs, refuses, clears and sets. POST handlers pull form
 * fields from the body with getvar and hand them to setters of other modules; ok and fail write
 * the reply and supply the result 0 or -1. The two install handlers write no status reply, since
 * the scripts' output is the answer. The bits impose an order: accept the notice, scan, pre-check,
 * commit and mount, fetch and set up a repository, install.
 */
#include "installer/ep.h"

#include "installer/Kestrix.h"
#include "installer/cgi.h"
#include "installer/config-restore.h"
#include "installer/copynotice.h"
#include "installer/disk.h"
#include "installer/fcgi.h"
#include "installer/installer-cgi.h"
#include "installer/net.h"
#include "installer/nic.h"
#include "installer/repo.h"
#include "installer/state.h"
#include "installer/system.h"
#include "installer/util.h"

#include <strings.h>
#include <syslog.h>

#define NO_FCGI_DEFINES
#include <fcgi_stdio.h>

#include <cstring>
#include <string>

namespace {

/* Messages of the replies: fixed texts, never anything from the request. */
constexpr const char *msg_invalid_password = "Invalid password";
constexpr const char *msg_invalid_disk = "Invalid disk";
constexpr const char *msg_add_disk = "Failed to add disk";
constexpr const char *msg_commit = "Cannot commit the disk changes";
constexpr const char *msg_mount = "Cannot mount the disk";
constexpr const char *msg_dhcpd_range = "Cannot set the DHCPD Range Addresses";
constexpr const char *msg_dhcpd_state = "Cannot set the DHCPD state";

/* A form field of the request's body. */
struct field {
	// True once the key was found, even with no value: "dns=" gives present true and a null val,
	// while a missing "dns" gives false and null. Handlers test present where an empty value may
	// be passed on, and filled where it may not.
	bool present = false;
	util_text val;	/* null when empty or missing */

	const char *get() const { return val.get(); }
	bool filled() const { return val != nullptr; }
};

field
getvar(const char *body, ssize_t len, const char *key)
{
	// val starts as null because it is handed to reset even when cgi_getvar finds nothing; from
	// then on the field owns the text, so a pointer from get is valid only while the field lives.
	field f;
	char *val = nullptr;
	f.present = cgi_getvar(body, static_cast<size_t>(len), key, &val) == 0;
	f.val.reset(val);
	return f;
}

/* Confirmation fields count only as exactly "1". */
bool
is_confirmed(const field &f)
{
	return f.filled() && strcmp(f.get(), "1") == 0;
}

int
ok(void)
{
	fcgi_ok(nullptr);
	return 0;
}

// The -1 doubles as the handler's result, so "return fail()" both answers the request and marks it
// as failed. A null msg sends the status alone.
int
fail(const char *msg = nullptr)
{
	fcgi_fail(msg);
	return -1;
}

/* ok for 0, fail for anything else. */
int
ok_if(bool success, const char *msg = nullptr)
{
	return success ? ok() : fail(msg);
}

/* Emits the object in the standard JSON form as the reply, and releases it. */
int
reply_object(ucl_object_t *obj)
{
	// util_text takes over the emitted buffer, which is separate memory, so the object can be
	// released before the text is checked and printed.
	util_text text(reinterpret_cast<char *>(ucl_object_emit(obj, UCL_EMIT_JSON)));
	ucl_object_unref(obj);
	if (text == nullptr)
		util_nomem();
	FCGI_printf("%s", text.get());
	return 0;
}

/* One field handed to a setter: a missing field fails, the setter's 0 is ok. */
int
post_setter(const char *body, ssize_t len, const char *key, int (*set)(const char *))
{
	// An empty field reaches the setter as a null pointer, so a setter passed here has to cope
	// with null.
	field f = getvar(body, len, key);
	if (!f.present)
		return fail();
	return ok_if(set(f.get()) == 0);
}

/* The same, but a missing field changes nothing and is ok; only -1 fails. */
int
post_optional(const char *body, ssize_t len, const char *key, int (*set)(const char *))
{
	field f = getvar(body, len, key);
	if (!f.present)
		return ok();
	return ok_if(set(f.get()) != -1);
}

/* An on/off field, which must not be empty, handed to a switch. */
int
post_switch(const char *body, ssize_t len, const char *key, void (*set)(int))
{
	field f = getvar(body, len, key);
	if (!f.filled())
		return fail();
	set(cgi_is_on(f.get()));
	return ok();
}

/* Only an unmount that worked tells the rows the disks are no longer mounted. */
void
umount_disks(void)
{
	if (Kestrix_install_umount() != -1)
		state_clear(STATE_DISK_MOUNTED);
}

/*
 * The install's reply is the scripts' streamed output alone.  A failed
 * installation is a failed request: the loop logs it, and no bit changes.
 */
int
install(bool stay_mounted)
{
	if (Kestrix_install() != 0)
		return -1;
	// Set directly because the install rows name no bit to set. It comes before the unmount, whose
	// failure changes neither this bit nor the result 0.
	state_set(STATE_INSTALL_DONE);
	if (!stay_mounted)
		umount_disks();
	return 0;
}

/*
 * The information reply.
 */

struct _system_info_cb {
	int (*info)(ucl_object_t *obj);
};

// Each function adds its part to the same object, in this order; the null entry ends the loop in
// system_info, so a new one goes before it.
const _system_info_cb _system_info[] = {
	{system_info_internal},
	{state_info},
	{cfg_info},
	{disk_info},
	{nic_info},
	{if_info},
	{repo_info},
	{Kestrix_install_info},
	{nullptr},
};

// Builds the object all or nothing: the first part that returns non-zero makes it release the
// object, reset the pointer to null and return -1. On 0 the caller owns the object, and
// reply_object releases it.
int
system_info(ucl_object_t **obj)
{
	*obj = ucl_object_typed_new(UCL_OBJECT);
	if (*obj == nullptr)
		return -1;
	for (const _system_info_cb *cb = _system_info; cb->info != nullptr; cb++) {
		if (cb->info(*obj) != 0) {
			ucl_object_unref(*obj);
			*obj = nullptr;
			return -1;
		}
	}
	return 0;
}

/*
 * GET handlers.
 */

int
ep_get_copyright(void)
{
	ucl_object_t *obj;
	if (copynotice(&obj) == -1)
		return fail();
	return reply_object(obj);
}

int
ep_get_info(void)
{
	ucl_object_t *obj;
	if (system_info(&obj) == -1)
		return fail();
	return reply_object(obj);
}

/*
 * Disks that stay mounted stay committed and protected, and keep the choices
 * that describe them, so that the unmount can be retried; the rest of the
 * reset happens all the same.
 */
int
ep_get_reset(void)
{
	// Read before state_init, because the bits are put back according to it afterwards.
	const bool was_mounted = (state_get() & STATE_DISK_MOUNTED) != 0;
	// The unmount is tried even when the bit is clear, but a failure counts only if the disks were
	// mounted: with the bit clear, a -1 gives mounted false and the reset answers ok.
	const bool mounted = Kestrix_install_umount() == -1 && was_mounted;
	state_init();
	// The bits have to be back before disk_rescan, since a scan leaves the install settings alone
	// only while DISK-MOUNTED is set.
	if (mounted)
		state_set(STATE_DISK_COMMITTED | STATE_DISK_MOUNTED);
	Kestrix_init();
	cfgs_selected_reset();
	// The scan's result does not decide the reply; after a failed scan DISK-SCAN is clear, which
	// closes the rows that need it.
	disk_rescan();
	nic_reset();
	repo_reset();
	if (mounted)
		return fail();
	return ok();
}

int
ep_get_connectivity_check(void)
{
	// The result 0 lets the row set CONNECTIVITY-CHECK, which fetching, repository setup and
	// install need.
	return ok_if(net_connectivity_check() == 0);
}

int
ep_get_config_scan(void)
{
	return ok_if(cfg_rescan() == 0);
}

int
ep_get_commit_pre_check(void)
{
	// Result 0 lets the row set the COMMIT-PRE-CHECK bit that disk-commit needs. Rows that change
	// the disks' choices, such as disk-add and disk-fs-type, clear it, so the check has to be
	// passed again after such a change.
	switch (Kestrix_install_commit_pre_check()) {
	case 0:
		return ok();
	case -1:
		return fail("not enough disks for the selected volume type");
	case -2:
		return fail("only one disk is supported with UFS");
	case -3:
		return fail("ZFS RAID10 requires an even number of disks.");
	default:
		return fail();
	}
}

int
ep_get_disk_scan(void)
{
	// disk_rescan sets or clears DISK-SCAN itself, so the row names no bit to set.
	return ok_if(disk_rescan() == 0);
}

int
ep_get_disk_umount(void)
{
	// The row clears DISK-MOUNTED after a success, so umount_disks, which clears it directly, is
	// not needed here.
	return ok_if(Kestrix_install_umount() != -1);
}

/*
 * Ids are positions in the service's answer: a new catalogue may list
 * another repository under the selected id, so nothing stays selected or set
 * up.
 */
int
ep_get_fetch_repos(void)
{
	repo_reset();
	return ok_if(repo_fetch(mountp_get(), repos_path_get()) == 0 &&
	    repo_parse(mountp_get(), repos_path_get()) == 0);
}

int
ep_get_install(void)
{
	return install(false);
}

int
ep_get_nic_assign_reset(void)
{
	nic_assign_init();
	return ok();
}

int
ep_get_reset_repos(void)
{
	repo_reset();
	return ok();
}

/*
 * POST handlers: one value to a setter.
 */

int
ep_post_gx_repos(char *body, ssize_t len)
{
	if (system_get_arch() != SYSTEM_ARCH_AMD64)
		return fail();
	return post_switch(body, len, "enable", gx_repos_set);
}

int
ep_post_config_select(char *body, ssize_t len)
{
	return post_setter(body, len, "id", cfg_select);
}

int
ep_post_console_serial(char *body, ssize_t len)
{
	return post_optional(body, len, "enable", Kestrix_install_console_serial);
}

int
ep_post_console_type(char *body, ssize_t len)
{
	return post_optional(body, len, "type", Kestrix_install_console_type);
}

int
ep_post_disk_fs_type(char *body, ssize_t len)
{
	return post_setter(body, len, "fstype", Kestrix_install_fs_type);
}

int
ep_post_disk_part_scheme(char *body, ssize_t len)
{
	return post_setter(body, len, "scheme", Kestrix_install_part_scheme);
}

int
ep_post_disk_zfs_poolname(char *body, ssize_t len)
{
	return post_setter(body, len, "zfs-pool-name", zfs_pool_name_set);
}

int
ep_post_disk_zfs_voltype(char *body, ssize_t len)
{
	return post_setter(body, len, "voltype", Kestrix_install_zfs_voltype);
}

int
ep_post_export_cfg(char *body, ssize_t len)
{
	return post_switch(body, len, "enable", export_cfg_set);
}

/* The disks are not scanned again here. */
int
ep_post_low_cap(char *body, ssize_t len)
{
	return post_switch(body, len, "enable", low_capacity_set);
}

// Binds the mount point and the repository path, so that repo_setup fits the one-argument setter
// post_setter calls; both are looked up at each call.
int
repo_setup_selected(const char *repo)
{
	return repo_setup(mountp_get(), repos_path_get(), repo);
}

int
ep_post_repo_setup(char *body, ssize_t len)
{
	return post_setter(body, len, "repo", repo_setup_selected);
}

int
ep_post_swap_size(char *body, ssize_t len)
{
	if (system_get_arch() != SYSTEM_ARCH_AMD64)
		return fail();
	return post_setter(body, len, "size", swap_size_set);
}

/*
 * POST handlers of the network interfaces; "if" names the side.
 */

int
ep_post_nic_addr(char *body, ssize_t len)
{
	field nic_if = getvar(body, len, "if");
	if (!nic_if.filled())
		return fail();
	field addr = getvar(body, len, "addr");
	// An empty address is skipped like a missing one, whereas an empty dns or gw below is passed
	// on as null.
	if (addr.filled()) {
		std::string address(addr.get());
		std::string prefix = "24";
		// With "X/28" the slash is at 1, so the prefix becomes "28" and the address "X"; without a
		// slash the prefix stays "24". The prefix is copied out first, since resize drops the rest
		// of the string.
		if (size_t slash = address.find('/'); slash != std::string::npos) {
			prefix = address.substr(slash + 1);
			address.resize(slash);
		}
		if (nic_addr_set(nic_if.get(), address.c_str(), prefix.c_str()) == -1)
			return fail();
	}
	field dns = getvar(body, len, "dns");
	if (dns.present && nic_dns_set(nic_if.get(), dns.get()) == -1)
		return fail();
	// The parts are applied one after another: when the gateway is refused, the address and DNS
	// set before it are not taken back here.
	field gw = getvar(body, len, "gw");
	if (gw.present && nic_gw_set(nic_if.get(), gw.get()) == -1)
		return fail();
	return ok();
}

int
ep_post_nic_assign(char *body, ssize_t len)
{
	field lan = getvar(body, len, "lan");
	if (lan.present && nic_assign(NIC_TYPE_LAN, lan.get()) == -1)
		return fail();
	field wan = getvar(body, len, "wan");
	if (wan.present && nic_assign(NIC_TYPE_WAN, wan.get()) == -1)
		return fail();
	// A request with neither field has nothing to assign and fails.
	return ok_if(lan.present || wan.present);
}

int
ep_post_nic_dhcpd(char *body, ssize_t len)
{
	field nic_if = getvar(body, len, "if");
	if (!nic_if.filled())
		return fail();
	field end = getvar(body, len, "end");
	field start = getvar(body, len, "start");
	// The range is set only when both ends are sent. It goes before the enable switch, so a
	// refused range returns before the server's state is touched.
	if (end.present && start.present &&
	    nic_dhcpd_set(nic_if.get(), start.get(), end.get()) == -1)
		return fail(msg_dhcpd_range);
	field enable = getvar(body, len, "enable");
	if (enable.present && nic_dhcpd_enable(nic_if.get(), enable.get()) == -1)
		return fail(msg_dhcpd_state);
	return ok();
}

int
ep_post_nic_mode(char *body, ssize_t len)
{
	field mode = getvar(body, len, "mode");
	field nic_if = getvar(body, len, "if");
	if (!mode.present || !nic_if.present)
		return fail();
	return ok_if(nic_mode_set(nic_if.get(), mode.get()) != -1);
}

int
ep_post_nic_vlan(char *body, ssize_t len)
{
	field nic_if = getvar(body, len, "if");
	field pcp = getvar(body, len, "pcp");
	field vlan = getvar(body, len, "vlan");
	if (!nic_if.present || !pcp.present || !vlan.present)
		return fail();
	return ok_if(nic_vlan_set(nic_if.get(), vlan.get(), pcp.get()) != -1);
}

/* An on/off switch of a side: both fields required and non-empty; a refused side fails. */
int
post_nic_switch(const char *body, ssize_t len, int (*set)(const char *, int))
{
	field enable = getvar(body, len, "enable");
	field nic_if = getvar(body, len, "if");
	if (!enable.filled() || !nic_if.filled())
		return fail();
	return ok_if(set(nic_if.get(), cgi_is_on(enable.get())) != -1);
}

int
ep_post_nic_unbound_local(char *body, ssize_t len)
{
	return post_nic_switch(body, len, nic_unbound_local_set);
}

int
ep_post_pppoe_null_svc(char *body, ssize_t len)
{
	return post_nic_switch(body, len, nic_pppoe_null_svc_set);
}

/* A PPPoE text of a side: both fields required, an empty value clears it. */
int
post_pppoe_text(const char *body, ssize_t len, const char *key,
    int (*set)(const char *, const char *))
{
	field val = getvar(body, len, key);
	field nic_if = getvar(body, len, "if");
	if (!val.present || !nic_if.present)
		return fail();
	return ok_if(set(nic_if.get(), val.get()) != -1);
}

int
ep_post_pppoe_pass(char *body, ssize_t len)
{
	return post_pppoe_text(body, len, "password", nic_pppoe_pass_set);
}

int
ep_post_pppoe_svc(char *body, ssize_t len)
{
	return post_pppoe_text(body, len, "service-name", nic_pppoe_service_set);
}

int
ep_post_pppoe_user(char *body, ssize_t len)
{
	return post_pppoe_text(body, len, "user", nic_pppoe_user_set);
}

/*
 * POST handlers with confirmations, lists and scripts.
 */

int
ep_post_copyright(char *body, ssize_t len)
{
	return ok_if(is_confirmed(getvar(body, len, "accept")));
}

int
ep_post_config_password_set(char *body, ssize_t len)
{
	field id = getvar(body, len, "id");
	field pass = getvar(body, len, "pass");
	if (!id.present || !pass.present)
		return fail();
	switch (cfg_password_set(id.get(), pass.get())) {
	case 0:
		return ok();
	case 2:
		return fail(msg_invalid_password);
	default:
		return fail();
	}
}

int
ep_post_disk_add(char *body, ssize_t len)
{
	field disk = getvar(body, len, "disk");
	if (!disk.present)
		return fail();
	if (!disk.filled()) {
		syslog(LOG_INFO, "%s: Invalid disk: (null)", "ep_post_disk_add");
		return fail();
	}
	/* Every piece in order, empty ones too; disks added before a failure stay. */
	std::string list(disk.get());
	// For "ada0,ada1" the first pass finds the comma at 4 and takes "ada0"; then start is 5, no
	// comma is found, and substr clips the huge length to the end, giving "ada1". After a trailing
	// comma start equals the length, which substr allows, so an empty piece is tried too.
	for (size_t start = 0;;) {
		size_t comma = list.find(',', start);
		std::string piece = list.substr(start, comma - start);
		switch (Kestrix_install_disk_add(piece.c_str())) {
		case 0:
		// -2 counts as done like 0, so the loop goes on to the next piece.
		case -2:
			break;
		case -1:
			return fail(msg_invalid_disk);
		default:
			return fail(msg_add_disk);
		}
		if (comma == std::string::npos)
			return ok();
		start = comma + 1;
	}
}

int
ep_post_disk_commit(char *body, ssize_t len)
{
	field accept = getvar(body, len, "accept");
	if (!accept.present)
		return fail();
	if (!is_confirmed(accept) || Kestrix_install_disk_commit() != 0)
		return fail(msg_commit);
	// Mounting follows in the same request because the row sets DISK-COMMITTED and DISK-MOUNTED
	// together, on result 0. Once set, DISK-MOUNTED refuses another commit until an unmount.
	return ok_if(Kestrix_install_mount() != -1, msg_mount);
}

/* The attempt ends the pre-check whatever its outcome: result 0 after the reply. */
int
ep_post_disk_pslc(char *body, ssize_t len)
{
	field disk = getvar(body, len, "disk");
	field enable = getvar(body, len, "enable");
	if (!disk.filled() || !enable.filled())
		return fail();
	if (!cgi_is_on(enable.get())) {
		syslog(LOG_INFO, "%s: pSLC mode called but not enabled ?", "ep_post_disk_pslc");
		return fail();
	}
	if (!disk_exist(disk.get())) {
		syslog(LOG_INFO, "%s: disk does not exist: %s", "ep_post_disk_pslc", disk.get());
		return fail();
	}
	if (!disk_emmc(disk.get())) {
		syslog(LOG_INFO, "%s: disk is not an eMMC: %s", "ep_post_disk_pslc", disk.get());
		return fail();
	}
	syslog(LOG_INFO, "%s: WARNING: enable pSLC mode: %s", "ep_post_disk_pslc", disk.get());
	// ok_if's own result is dropped: a failed script sends a fail reply, yet the handler returns 0
	// so that the row clears COMMIT-PRE-CHECK. The refusals above return -1 and leave the bit as
	// it was.
	ok_if(disk_pslc_en(disk.get()) == 0);
	return 0;
}

int
ep_post_disk_wipe(char *body, ssize_t len)
{
	field disk = getvar(body, len, "disk");
	if (!disk.present)
		return fail();
	if (!disk.filled()) {
		syslog(LOG_INFO, "%s: Invalid disk: (null)", "ep_post_disk_wipe");
		return fail();
	}
	// disk_wipe leaves the name check to its caller, so this test must come before it.
	if (!disk_exist(disk.get())) {
		syslog(LOG_INFO, "%s: disk does not exist: %s", "ep_post_disk_wipe", disk.get());
		return fail();
	}
	syslog(LOG_INFO, "%s: WARNING: wipe the disk: %s", "ep_post_disk_wipe", disk.get());
	// A wipe that failed may still have changed the disk, so the result is 0 either way and the
	// pre-check has to be repeated.
	ok_if(disk_wipe(disk.get()) == 0);
	return 0;
}

/* Without "no-umount" there is no reply at all. */
int
ep_post_install(char *body, ssize_t len)
{
	field no_umount = getvar(body, len, "no-umount");
	if (!no_umount.present)
		return -1;
	// "1" keeps the disks mounted after the install; any other value, an empty one too, has them
	// unmounted.
	return install(is_confirmed(no_umount));
}

int
ep_post_reboot(char *body, ssize_t len)
{
	if (!is_confirmed(getvar(body, len, "confirm")))
		return fail();
	/* The machine may go on running when the shutdown fails. */
	if (state_get() & STATE_DISK_MOUNTED)
		umount_disks();
	// Compared without regard to case, so "Halt" gives RB_HALT; a missing, empty or unknown value
	// leaves howto at 0.
	field how = getvar(body, len, "how");
	int howto = 0;
	if (how.filled() && strcasecmp(how.get(), "halt") == 0)
		howto = RB_HALT;
	else if (how.filled() && strcasecmp(how.get(), "poweroff") == 0)
		howto = RB_POWEROFF;
	/* The answer goes out before the machine goes down. */
	ok();
	// ok only fills the reply; without the flush it could still be buffered when the machine
	// stops.
	fcgi_fflush();
	system_reboot(howto);
	return 0;
}

/* What the rows need, each for what it stands for. */
constexpr int ACCEPTED = STATE_COPYRIGHT;	/* the notice: nearly every row */
// A failed scan or disk_reset clears DISK-SCAN, and the rows with this need stay closed until a
// scan succeeds.
constexpr int SCANNED = ACCEPTED | STATE_DISK_SCAN;	/* a disk setting */
// repo_fetch is given the mount point, so the disks have to be mounted first; the connectivity
// check in turn needs WAN-ASSIGNED.
constexpr int FETCH_NEEDS = STATE_CONNECTIVITY_CHECK | ACCEPTED | STATE_DISK_COMMITTED |
    STATE_DISK_MOUNTED | STATE_WAN_ASSIGNED;
// The fetch must have succeeded first, because a repository id is a position in its answer.
constexpr int REPO_SETUP_NEEDS = STATE_CONNECTIVITY_CHECK | ACCEPTED | STATE_DISK_COMMITTED |
    STATE_DISK_MOUNTED | STATE_DISK_SCAN | STATE_REPO_FETCH_DONE;
// Adds the bit that the setup-repo row sets, so an install cannot start before a repository was
// set up.
constexpr int INSTALL_NEEDS = REPO_SETUP_NEEDS | STATE_REPO_SETUP_DONE;
/*
 * Refuses the rows that would change the disks or their choices: from a
 * commit to an unmount the scripts must be told what was partitioned and
 * mounted, and a mounted disk is never wiped or partitioned again.
 */
constexpr int FROZEN = STATE_DISK_MOUNTED;

/* Table order is dispatch order; every row has exactly one handler. */
const _ep eps_register[] = {
	{.path = "/installer/copyright", .get_ep = ep_get_copyright},
	{.path = "/installer/info", .get_ep = ep_get_info},
	{.path = "/installer/reset", .get_ep = ep_get_reset},
	{.path = "/installer/connectivity-check", .state = ACCEPTED | STATE_WAN_ASSIGNED,
	    .state_set = STATE_CONNECTIVITY_CHECK, .get_ep = ep_get_connectivity_check},
	{.path = "/installer/config-scan", .state = ACCEPTED, .get_ep = ep_get_config_scan},
	{.path = "/installer/disk-commit-pre-check", .state = SCANNED, .state_set = STATE_COMMIT_PRE_CHECK,
	    .get_ep = ep_get_commit_pre_check},
	{.path = "/installer/disk-scan", .state = ACCEPTED, .get_ep = ep_get_disk_scan},
	{.path = "/installer/disk-umount", .state = SCANNED | STATE_DISK_MOUNTED,
	    .state_clear = STATE_DISK_MOUNTED, .get_ep = ep_get_disk_umount},
	{.path = "/installer/fetch-repos", .state = FETCH_NEEDS, .state_set = STATE_REPO_FETCH_DONE,
	    .get_ep = ep_get_fetch_repos},
	{.path = "/installer/install", .state = INSTALL_NEEDS, .get_ep = ep_get_install},
	{.path = "/installer/nic-assign-reset", .state = ACCEPTED, .get_ep = ep_get_nic_assign_reset},
	{.path = "/installer/reset-repos", .state = ACCEPTED, .get_ep = ep_get_reset_repos},
	{.path = "/installer/gx-repositories", .state = ACCEPTED, .post_ep = ep_post_gx_repos},
	{.path = "/installer/config-password-set", .state = ACCEPTED, .post_ep = ep_post_config_password_set},
	{.path = "/installer/config-select", .state = ACCEPTED, .post_ep = ep_post_config_select},
	{.path = "/installer/console-serial", .state = ACCEPTED, .post_ep = ep_post_console_serial},
	{.path = "/installer/console-type", .state = ACCEPTED, .post_ep = ep_post_console_type},
	{.path = "/installer/copyright", .state_set = STATE_COPYRIGHT, .post_ep = ep_post_copyright},
	{.path = "/installer/disk-add", .state = SCANNED, .state_refuse = FROZEN,
	    .state_clear = STATE_COMMIT_PRE_CHECK, .post_ep = ep_post_disk_add},
	{.path = "/installer/disk-commit", .state = SCANNED | STATE_COMMIT_PRE_CHECK, .state_refuse = FROZEN,
	    .state_set = STATE_DISK_COMMITTED | STATE_DISK_MOUNTED, .post_ep = ep_post_disk_commit},
	{.path = "/installer/disk-fs-type", .state = SCANNED, .state_refuse = FROZEN,
	    .state_clear = STATE_COMMIT_PRE_CHECK, .post_ep = ep_post_disk_fs_type},
	{.path = "/installer/disk-part-scheme", .state = SCANNED, .state_refuse = FROZEN,
	    .state_clear = STATE_COMMIT_PRE_CHECK, .post_ep = ep_post_disk_part_scheme},
	{.path = "/installer/disk-pslc", .state = SCANNED, .state_refuse = FROZEN,
	    .state_clear = STATE_COMMIT_PRE_CHECK, .post_ep = ep_post_disk_pslc},
	{.path = "/installer/disk-wipe", .state = SCANNED, .state_refuse = FROZEN,
	    .state_clear = STATE_COMMIT_PRE_CHECK, .post_ep = ep_post_disk_wipe},
	{.path = "/installer/disk-zfs-pool-name", .state = SCANNED, .state_refuse = FROZEN,
	    .state_clear = STATE_COMMIT_PRE_CHECK, .post_ep = ep_post_disk_zfs_poolname},
	{.path = "/installer/disk-zfs-voltype", .state = SCANNED, .state_refuse = FROZEN,
	    .state_clear = STATE_COMMIT_PRE_CHECK, .post_ep = ep_post_disk_zfs_voltype},
	{.path = "/installer/export-config", .state = ACCEPTED, .post_ep = ep_post_export_cfg},
	{.path = "/installer/install", .state = INSTALL_NEEDS, .post_ep = ep_post_install},
	{.path = "/installer/low-capacity", .state = SCANNED, .state_refuse = FROZEN, .post_ep = ep_post_low_cap},
	{.path = "/installer/nic-addr", .state = ACCEPTED, .post_ep = ep_post_nic_addr},
	{.path = "/installer/nic-assign", .state = ACCEPTED, .post_ep = ep_post_nic_assign},
	{.path = "/installer/nic-dhcpd", .state = ACCEPTED, .post_ep = ep_post_nic_dhcpd},
	{.path = "/installer/nic-mode", .state = ACCEPTED, .post_ep = ep_post_nic_mode},
	{.path = "/installer/nic-vlan", .state = ACCEPTED, .post_ep = ep_post_nic_vlan},
	{.path = "/installer/nic-unbound-local", .state = ACCEPTED, .post_ep = ep_post_nic_unbound_local},
	{.path = "/installer/pppoe-null-service", .state = ACCEPTED, .post_ep = ep_post_pppoe_null_svc},
	{.path = "/installer/pppoe-password", .state = ACCEPTED, .post_ep = ep_post_pppoe_pass},
	{.path = "/installer/pppoe-service-name", .state = ACCEPTED, .post_ep = ep_post_pppoe_svc},
	{.path = "/installer/pppoe-user", .state = ACCEPTED, .post_ep = ep_post_pppoe_user},
	{.path = "/installer/reboot", .state = ACCEPTED, .post_ep = ep_post_reboot},
	{.path = "/installer/setup-repo", .state = REPO_SETUP_NEEDS, .state_set = STATE_REPO_SETUP_DONE,
	    .post_ep = ep_post_repo_setup},
	{.path = "/installer/swap-size", .state = ACCEPTED, .state_refuse = FROZEN, .post_ep = ep_post_swap_size},
};

} // namespace

int
ep_register(void)
{
	// Stops at the first refused row; the rows registered before it are not taken back.
	for (const _ep &r : eps_register) {
		if (register_ep(r.path, r.state, r.state_refuse, r.state_clear, r.state_set, r.get_ep,
			r.post_ep) != 0)
			return -1;
	}
	return 0;
}
