/*
 * Start-up fills the file-level variables below one step at a time and stops at the first required
 * fact it cannot get; the getters, the user agent and the information reply read them from there.
 * The user agent is composed anew at each call, so it carries whatever is known by then. The
 * client's feature probe runs last, once machine type and identifier are set, and its failure does
 * not fail start-up.
 */
#include "installer/system.h"

#include "installer/geom.h"
#include "installer/ucl.h"
#include "installer/util.h"
#include "platform/statfs.h"
#include "platform/sysctl.h"
#include "shared/exec.h"
#include "shared/vakt.h"

#include <strings.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

constexpr const char *ua_product = "Halvorn Installer";
constexpr const char *ua_fallback = "Halvorn Installer/v1.2-RELEASE";
constexpr int ua_max = 4096;
constexpr ssize_t probe_buf_size = 4096;

/* Indexed by system_arch. */
constexpr const char *arch_names[] = {"unknown", "amd64", "arm", "arm64"};

struct _drosk_feat {
	int feat;
	const char *str_feat;	/* the name in the information reply */
	const char *line;	/* what the probe's output must contain */
};

/* The leading line end keeps the last feature from being found on the first line. */
const _drosk_feat drosk_feat[] = {
	{DROSK_FEAT_IS_RELEASE, "IS-RELEASE", "is-release: 1\n"},
	{DROSK_FEAT_NEW_FSTYLE, "NEW-FSTYLE", "\nrepodir-new-fstyle: 1\n"},
};

/* The install media, by the label of the root file system under "/dev/". */
struct medium {
	const char *label;
	int nocase;	/* the optical image's label comes in either case */
};
const medium media[] = {
	{"iso9660/Kestrix", 1},
	{"ufs/Kestrix_Install", 0},
};

// Zero until a machine name matches; zero is also a valid index into arch_names, so the name
// getter works before start-up.
int system_arch;
// These texts stay null until their step has stored them: getters then answer with an empty
// string, and the information reply leaves the member out.
char *system_desc;
char *system_model;
char *system_rootfs_dev;
char *system_hwk;
int system_drosk_feat;

void
system_drosk_feat_set(int feat)
{
	system_drosk_feat = feat;
}

void
system_drosk_feat_add(int feat)
{
	system_drosk_feat |= feat;
}

int
system_drosk_feat_get(void)
{
	return system_drosk_feat;
}

const char *
or_empty(const char *s)
{
	return s != nullptr ? s : "";
}

int
system_hwk_init(void)
{
	// The call gets the address of the pointer, so the block freed on either path is the one hwk
	// points to afterwards.
	auto *hwk = static_cast<unsigned char *>(util_calloc(VAKT_LEN, 1));
	if (vakt(&hwk, VAKT_LEN) != 1) {
		free(hwk);
		syslog(LOG_INFO, "cannot calculate the system HWK");
		return -1;
	}
	// Two digits per byte and a final NUL. Byte 1 with value 0x0a goes to offset 2 as "0a"; the
	// NUL that each snprintf adds is overwritten by the next pair, and the last one fills the
	// spare byte.
	system_hwk = static_cast<char *>(util_calloc(2 * VAKT_LEN + 1, 1));
	for (size_t i = 0; i < VAKT_LEN; i++)
		snprintf(system_hwk + 2 * i, 3, "%02x", hwk[i]);
	free(hwk);
	return 0;
}

/* Confirms that / is an install medium and finds the device under its label. */
int
system_get_rootfs_mount(void)
{
	struct bsd::statfs sfs = {};
	if (bsd::statfs("/", &sfs) == -1) {
		syslog(LOG_INFO, "%s statfs error: %m", "system_get_rootfs_mount");
		return -1;
	}
	// Another version may lay the structure out differently, so the mount name is used only after
	// this check.
	if (sfs.f_version != bsd::STATFS_VERSION) {
		syslog(LOG_INFO, "%s: statfs invalid version: %#x", "system_get_rootfs_mount",
		    sfs.f_version);
		return -1;
	}
	// Ends the name inside its array before it is compared and logged as a string.
	sfs.f_mntfromname[sizeof(sfs.f_mntfromname) - 1] = '\0';
	const char *from = sfs.f_mntfromname;
	const medium *found = nullptr;
	// For "/dev/ufs/Kestrix_Install" the five-byte prefix is skipped and "ufs/Kestrix_Install" is
	// compared; a root not under "/dev/" leaves found null and is refused.
	if (strncmp(from, "/dev/", 5) == 0) {
		for (const medium &m : media) {
			if ((m.nocase ? strcasecmp(from + 5, m.label) : strcmp(from + 5, m.label)) == 0)
				found = &m;
		}
	}
	if (found == nullptr) {
		syslog(LOG_INFO, "%s: invalid rootfs label: %s", "system_get_rootfs_mount", from);
		return -1;
	}

	/*
	 * The label is looked up as it was accepted: an optical label in another
	 * case is still the medium, and its device must not be offered as a disk.
	 */
	_label_cb_arg arg = {found->label, found->nocase, nullptr};
	int rc = geom_get_label(system_label_cb, &arg);
	if (rc == -1) {
		free(arg.val);
		return -1;
	}
	// The copy made by the callback passes to system_rootfs_dev here. When no device carries the
	// label the function still succeeds, and the device getter answers "".
	if (rc == 1 && arg.val != nullptr)
		system_rootfs_dev = arg.val;
	else
		free(arg.val);
	return 0;
}

} // namespace

int
system_sysctl_name(const char *name, char **buf)
{
	*buf = nullptr;
	// The first call has no buffer and only asks for the size.
	size_t size = 0;
	if (sysctlbyname(name, nullptr, &size, nullptr, 0) == -1)
		return -1;
	/* One spare zero byte: the text stays terminated whatever the node holds. */
	util_text text(static_cast<char *>(util_calloc(size + 1, 1)));
	/* A value that grew since the first call does not fit and fails here. */
	if (sysctlbyname(name, text.get(), &size, nullptr, 0) == -1)
		return -1;
	*buf = text.release();
	return 0;
}

int
system_init(void)
{
	exec_set_user_agent(system_get_user_agent);

	char *machine;
	if (system_sysctl_name("hw.machine", &machine) == -1) {
		syslog(LOG_INFO, "cannot read the machine type");
		return -1;
	}
	// Frees the name on each return below, while machine stays usable for the comparison and the
	// log.
	util_text machine_owner(machine);
	// Index 0 is the placeholder "unknown", so the search starts at 1; "arm64" sets system_arch to
	// 3.
	for (int arch = SYSTEM_ARCH_AMD64; arch < static_cast<int>(std::size(arch_names)); arch++) {
		if (strcmp(machine, arch_names[arch]) == 0)
			system_arch = arch;
	}
	if (system_arch == SYSTEM_ARCH_UNKNOWN) {
		syslog(LOG_INFO, "invalid arch type: %s", machine);
		return -1;
	}
	if (system_sysctl_name("dev.halvorn.desc", &system_desc) == -1) {
		syslog(LOG_INFO, "cannot read the system descr");
		return -1;
	}
	if (system_sysctl_name("dev.halvorn.model", &system_model) == -1) {
		syslog(LOG_INFO, "cannot read the system model");
		return -1;
	}
	{
		ucl_utf8_report report("system_init");
		report.check(system_desc);
		report.check(system_model);
	}
	if (system_hwk_init() == -1)
		return -1;
	if (system_get_rootfs_mount() == -1) {
		syslog(LOG_INFO, "cannot get the rootfs mount info");
		return -1;
	}
	// The result is left aside: a client that cannot report features leaves the set empty and the
	// installer still starts.
	system_drosk_feat_read();
	return 0;
}

int
system_get_arch(void)
{
	return system_arch;
}

const char *
system_get_arch_char(void)
{
	return arch_names[system_arch];
}

const char *
system_get_model(void)
{
	return or_empty(system_model);
}

const char *
system_get_model_desc(void)
{
	return or_empty(system_desc);
}

const char *
system_get_rootfs_dev(void)
{
	return or_empty(system_rootfs_dev);
}

int
system_label_cb(const char *label, const char *dev, void *arg)
{
	auto *a = static_cast<_label_cb_arg *>(arg);
	if ((a->nocase ? strcasecmp(label, a->label) : strcmp(label, a->label)) != 0)
		return 0;
	// A second match replaces the first, so val owns a single copy at a time.
	free(a->val);
	a->val = util_strdup(dev);
	return 1;
}

int
system_drosk_feat_read(void)
{
	util_text out(static_cast<char *>(util_calloc(probe_buf_size, 1)));
	util_text err(static_cast<char *>(util_calloc(probe_buf_size, 1)));
	_exec_iobuf io = {out.get(), err.get(), 0, 0, probe_buf_size, probe_buf_size};
	const char *const argv[] = {DROSK_PATH, "-f", nullptr};

	int rc = exec(argv, exec_iobuf_cb, &io);
	if (rc != 0) {
		syslog(LOG_INFO, "%s: Failed to read the Kestrix-drosk features.  Not supported ? (%d)",
		    "system_drosk_feat_read", rc);
		// Bits are only ORed in below, so those of an earlier probe must be dropped here.
		system_drosk_feat_set(0);
	}
	/* A client that failed after printing feature lines still has them. */
	for (const _drosk_feat &f : drosk_feat) {
		// The line end is part of the text searched for, so "is-release: 10" does not count as
		// "is-release: 1".
		if (strstr(out.get(), f.line) != nullptr)
			system_drosk_feat_add(f.feat);
	}
	return rc;
}

char *
system_get_user_agent(void)
{
	// Without an identifier the separator goes too, and the agent ends after the machine type, as
	// in "Halvorn Installer/v1.2-RELEASE:amd64".
	const char *sep = system_hwk != nullptr ? ":" : "";
	const char *hwk = or_empty(system_hwk);
	const char *arch = system_get_arch_char();
	int len = snprintf(nullptr, 0, "%s/%s:%s%s%s", ua_product, INSTALLER_VERSION, arch, sep, hwk);
	// A formatting error or a text above 4096 bytes gives the fixed agent, which names neither
	// machine type nor identifier.
	if (len < 1 || len > ua_max)
		return util_strdup(ua_fallback);
	auto *ua = static_cast<char *>(util_calloc(static_cast<size_t>(len) + 1, 1));
	// The second pass must write exactly the measured length; otherwise the partial text is freed
	// and the fixed agent returned.
	if (snprintf(ua, static_cast<size_t>(len) + 1, "%s/%s:%s%s%s", ua_product, INSTALLER_VERSION,
		arch, sep, hwk) != len) {
		free(ua);
		return util_strdup(ua_fallback);
	}
	return ua;
}

int
system_reboot(int howto)
{
	const char *flag = "-r";
	// Halt is tested first, so 0x4008, with both flags set, gives "-h"; a value with neither flag
	// keeps "-r".
	if ((howto & RB_HALT) != 0)
		flag = "-h";
	else if ((howto & RB_POWEROFF) != 0)
		flag = "-p";
	const char *const argv[] = {"/sbin/shutdown", flag, "now", nullptr};
	int rc = exec(argv, exec_syslog_cb, nullptr);
	if (rc != 0)
		syslog(LOG_INFO, "%s: Failed to reboot the system.", "system_reboot");
	return rc;
}

int
system_info_internal(ucl_object_t *obj)
{
	/* A member whose value is absent is left out. */
	const struct {
		const char *key;
		const char *val;
	} members[] = {
		{"version", INSTALLER_VERSION},
		{"model_descr", system_desc},
		{"model", system_model},
		{"hwk", system_hwk},
		{"hwk_version", vakt_version()},
	};
	for (const auto &m : members) {
		if (m.val != nullptr && ucl_string_add(obj, m.key, m.val) != 0)
			return -1;
	}
	int feat = system_drosk_feat_get();
	// The key is present even when no feature was found.
	if (feat == 0)
		return ucl_string_add(obj, "drosk_features", "undefined");
	// Features share one key: a set of 0x9 adds IS-RELEASE and then NEW-FSTYLE.
	for (const _drosk_feat &f : drosk_feat) {
		if ((feat & f.feat) != 0 && ucl_string_add(obj, "drosk_features", f.str_feat) != 0)
			return -1;
	}
	return 0;
}
