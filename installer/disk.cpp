#include "installer/disk.h"

#include "installer/Kestrix.h"
#include "installer/geom.h"
#include "installer/state.h"
#include "installer/system.h"
#include "installer/ucl.h"
#include "shared/exec.h"

#include <bsd/libutil.h>
#include <syslog.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char *mmc_read_path = "/usr/local/libexec/installer/backend/Kestrix-mmc-read";
constexpr const char *disk_pslc_path = "/usr/local/libexec/installer/backend/Kestrix-disk-pslc";
constexpr const char *disk_wipe_path = "/usr/local/libexec/installer/backend/Kestrix-disk-wipe";

/* Smallest disk offered, in bytes; the low-capacity settings go down to the lower one. */
constexpr off_t disk_floor = 4294967296;
constexpr off_t disk_floor_low_capacity = 2147483648;

constexpr ssize_t mmc_buf_size = 4096;
constexpr int mmc_not_emmc = 99;
/* The probe's answer, as a scan format reads it. */
constexpr const char *mmc_format = "Partition setting completed: %x\nEnhanced start: %jx\n"
				   "Enhanced size: %jx\nEnhanced max: %jx\nErase size: %x\nWP size: %x\n";

/* The extended-CSD fields of the probe's answer, in its order. */
enum { MMC_COMPLETED, MMC_ENH_START, MMC_ENH_SIZE, MMC_ENH_MAX, MMC_ERASE, MMC_WP, MMC_FIELDS };
/*
 * What each field can hold on the device (one, four or three bytes): a
 * larger value is no eMMC's, and would make the sizes overflow.
 */
constexpr uintmax_t mmc_field_max[MMC_FIELDS] = {0xff, 0xffffffff, 0xffffff, 0xffffff, 0xff, 0xff};

/* humanize_number's buffer: four characters and the terminator. */
constexpr size_t hsize_len = 5;
constexpr size_t pslc_size_len = 64;

struct _disk_add {
	std::string name;
	std::optional<std::string> val;
};

struct _disk {
	std::string name;
	off_t enhmaxsize = 0;	/* KiB, eMMC only */
	off_t enhsize = 0;	/* KiB, eMMC only */
	off_t mediasize = 0;
	off_t stripeoffset = 0;
	off_t stripesize = 0;
	int emmc = 0;
	int pslc = 0;
	std::vector<_disk_add> add;	/* the provider's GEOM pairs, at most DISK_ADD_MAX */
};

struct _disks {
	std::vector<_disk> disk;	/* in the walk's order, at most DISK_MAX */
	uint64_t changes;		/* of disk, counted by disks_changing */
};

_disks disks;

/*
 * The inventory to be changed: the one way to change it, so every change is
 * counted.  It changes only with a scan.
 */
std::vector<_disk> &
disks_changing(void)
{
	disks.changes++;
	return disks.disk;
}

/* The reply's "disks", built at the first reply after a scan and shown until the next. */
ucl_kept disks_shown;

const _disk *
disk_get(int i)
{
	if (i < 0 || static_cast<size_t>(i) >= disks.disk.size())
		return nullptr;
	return &disks.disk[static_cast<size_t>(i)];
}

const _disk *
disk_get_by_name(const char *name)
{
	if (name == nullptr)
		return nullptr;
	for (const _disk &d : disks.disk) {
		if (d.name == name)
			return &d;
	}
	return nullptr;
}

/*
 * Whether the disk carries the running install medium: the root device
 * text is its name, alone or followed by something other than a digit, so
 * da0 is the medium's under da0s2a but da1 is not under da10s2a.
 */
bool
disk_is_medium(const char *name)
{
	const char *root = system_get_rootfs_dev();
	size_t n = strlen(name);
	return strlen(root) >= 2 && strncmp(root, name, n) == 0 &&
	    isdigit(static_cast<unsigned char>(root[n])) == 0;
}

/*
 * One hexadecimal value as "%x" reads it (white space, "0x" allowed); no
 * sign, since no field is negative.  A value too large for any field stops
 * growing, so it cannot wrap into range.
 */
bool
mmc_hex(const char **in, uintmax_t *val)
{
	const char *p = *in;
	while (isspace(static_cast<unsigned char>(*p)))
		p++;
	if (*p == '+')
		p++;
	if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit(static_cast<unsigned char>(p[2])))
		p += 2;
	if (isxdigit(static_cast<unsigned char>(*p)) == 0)
		return false;
	constexpr uintmax_t too_large = UINTMAX_C(1) << 40;
	uintmax_t v = 0;
	for (; isxdigit(static_cast<unsigned char>(*p)) != 0; p++) {
		int c = tolower(static_cast<unsigned char>(*p));
		int digit = isdigit(c) != 0 ? c - '0' : c - 'a' + 10;
		v = v < too_large ? v * 16 + static_cast<uintmax_t>(digit) : too_large;
	}
	*in = p;
	*val = v;
	return true;
}

/*
 * Reads the probe's answer as mmc_format says, a blank or line end of the
 * format matching any white space, none included: true when all the fields
 * were read and each fits its width.
 */
bool
mmc_scan(const char *in, uintmax_t (&val)[MMC_FIELDS])
{
	int n = 0;
	for (const char *f = mmc_format; *f != '\0';) {
		if (isspace(static_cast<unsigned char>(*f))) {
			while (isspace(static_cast<unsigned char>(*in)))
				in++;
			f++;
		} else if (*f == '%') {
			if (!mmc_hex(&in, &val[n]) || val[n] > mmc_field_max[n])
				return false;
			n++;
			f += f[1] == 'j' ? 3 : 2;
		} else if (*in++ != *f++) {
			return false;
		}
	}
	return n == MMC_FIELDS;
}

/* Asks the probe whether the disk is an eMMC, and reads its enhanced area when it is. */
void
disk_mmc_read(_disk &d)
{
	std::vector<char> out(mmc_buf_size), err(mmc_buf_size);
	_exec_iobuf io = {out.data(), err.data(), 0, 0, mmc_buf_size, mmc_buf_size};
	const char *const argv[] = {mmc_read_path, "-d", d.name.c_str(), nullptr};
	int rc = exec(argv, exec_iobuf_cb, &io);
	if (io.err_len > 0)
		exec_log_output("exec stderr", io.err);
	if (rc == mmc_not_emmc)
		return;
	if (rc != 0) {
		syslog(LOG_INFO, "%s: Failed to read the eMMC data.", "disk_mmc_read");
		return;
	}
	uintmax_t v[MMC_FIELDS];
	if (!mmc_scan(io.out, v) || v[MMC_ERASE] == 0 || v[MMC_WP] == 0)
		return;

	syslog(LOG_INFO, "%s: Partition setting completed: %d\n", "disk_mmc_read",
	    static_cast<int>(v[MMC_COMPLETED]));
	syslog(LOG_INFO, "%s: Enhanced start: %jd\n", "disk_mmc_read", static_cast<intmax_t>(v[MMC_ENH_START]));
	syslog(LOG_INFO, "%s: Enhanced size: %jd\n", "disk_mmc_read", static_cast<intmax_t>(v[MMC_ENH_SIZE]));
	syslog(LOG_INFO, "%s: Enhanced maxsize: %jd\n", "disk_mmc_read", static_cast<intmax_t>(v[MMC_ENH_MAX]));
	syslog(LOG_INFO, "%s: Erase size: %d\n", "disk_mmc_read", static_cast<int>(v[MMC_ERASE]));
	syslog(LOG_INFO, "%s: WP size: %d\n", "disk_mmc_read", static_cast<int>(v[MMC_WP]));

	/* The enhanced area comes in write-protect groups of erase groups of 512 KiB. */
	off_t unit = static_cast<off_t>(v[MMC_ERASE]) * static_cast<off_t>(v[MMC_WP]) * 512;
	d.enhsize = unit * static_cast<off_t>(v[MMC_ENH_SIZE]);
	d.enhmaxsize = unit * static_cast<off_t>(v[MMC_ENH_MAX]);
	d.pslc = v[MMC_ENH_SIZE] > 0 && v[MMC_COMPLETED] == 1;
	d.emmc = 1;
}

/* Bytes as the browser shows them: "500G", "7.3G", "512B". */
std::string
hsize(off_t bytes)
{
	char buf[hsize_len] = {};
	humanize_number(buf, sizeof(buf), bytes, "", HN_AUTOSCALE, HN_DECIMAL | HN_NOSPACE | HN_B);
	return buf;
}

/* The members of one disk's object, in the reply's order: true when every one was added. */
bool
disk_info_members(ucl_object_t *o, const _disk &d)
{
	bool ok = ucl_string_add(o, "name", d.name.c_str()) == 0 &&
	    ucl_int_add(o, "mediasize", static_cast<uint64_t>(d.mediasize)) == 0 &&
	    ucl_string_add(o, "hmediasize", hsize(d.mediasize).c_str()) == 0;
	if (ok && (d.stripesize > 0 || d.stripeoffset > 0)) {
		ok = ucl_int_add(o, "stripesize", static_cast<uint64_t>(d.stripesize)) == 0 &&
		    ucl_int_add(o, "stripeoffset", static_cast<uint64_t>(d.stripeoffset)) == 0;
	}
	for (const _disk_add &a : d.add) {
		if (ok)
			ok = ucl_string_add(o, a.name.c_str(), a.val ? a.val->c_str() : "") == 0;
	}
	ok = ok && ucl_bool_add(o, "emmc", d.emmc != 0) == 0;
	if (ok && d.emmc != 0) {
		ok = ucl_bool_add(o, "pSLC_enabled", d.pslc != 0) == 0 &&
		    ucl_int_add(o, "enhanced_mediasize_kb", static_cast<uint64_t>(d.enhsize)) == 0 &&
		    ucl_string_add(o, "enhanced_hmediasize", hsize(d.enhsize * 1024).c_str()) == 0 &&
		    ucl_int_add(o, "enhanced_maxsize_kb", static_cast<uint64_t>(d.enhmaxsize)) == 0 &&
		    ucl_string_add(o, "enhanced_max_hsize", hsize(d.enhmaxsize * 1024).c_str()) == 0;
	}
	return ok;
}

/* The reply's "disks" from the inventory; null when an object or member cannot be made. */
ucl_owned
disk_info_build(void)
{
	/* disk_info says when the array cannot be had. */
	ucl_owned array(ucl_object_typed_new(UCL_ARRAY));
	if (!array)
		return nullptr;
	for (const _disk &d : disks.disk) {
		ucl_owned o(ucl_object_typed_new(UCL_OBJECT));
		if (!o) {
			syslog(LOG_INFO, "%s: cannot add disk obj", "disk_info");
			return nullptr;
		}
		if (!disk_info_members(o.get(), d) || !ucl_array_append(array.get(), o.get()))
			return nullptr;
		o.release();
	}
	return array;
}

/* The texts of the inventory that a reply shows repaired, reported once a scan. */
void
disk_report_texts(void)
{
	ucl_utf8_report report("disk_init");
	for (const _disk &d : disks.disk) {
		report.check(d.name);
		for (const _disk_add &a : d.add) {
			report.check(a.name);
			if (a.val)
				report.check(*a.val);
		}
	}
}

} // namespace

int
disk_init(void)
{
	disk_reset();
	int small_disks = geom_disk_scan(disk_add);
	if (small_disks == -1)
		return -1;
	if (small_disks > 0 && low_capacity_get() == 0 && disks.disk.empty()) {
		/* Mounted disks keep the settings they were partitioned with: a scan only looks. */
		if (state_get() & STATE_DISK_MOUNTED) {
			syslog(LOG_INFO, "%s: Only small disks were found, but the disks are mounted: "
			    "the low capacity settings stay off.", "disk_init");
		} else {
			syslog(LOG_INFO, "%s: Only small disks were found.  Turning on the low capacity settings.",
			    "disk_init");
			low_capacity_set(1);
			return -2;
		}
	}
	disk_report_texts();
	state_set(STATE_DISK_SCAN);
	return 0;
}

void
disk_reset(void)
{
	disks_changing().clear();
	state_clear(STATE_DISK_SCAN);
}

int
disk_add(struct gprovider *pp, int *small_disks)
{
	/* Size first: a flash device or the medium's disk can still count as small. */
	off_t floor = low_capacity_get() != 0 ? disk_floor_low_capacity : disk_floor;
	if (pp->lg_mediasize < floor) {
		if (pp->lg_mediasize > disk_floor_low_capacity)
			(*small_disks)++;
		return 0;
	}
	if (strncmp(pp->lg_name, "flash/", 6) == 0)
		return 0;
	if (disks.disk.size() >= DISK_MAX)
		return -1;
	if (disk_is_medium(pp->lg_name))
		return 0;

	_disk d;
	d.name = pp->lg_name;
	d.mediasize = pp->lg_mediasize;
	d.stripeoffset = pp->lg_stripeoffset;
	d.stripesize = pp->lg_stripesize;
	struct gconfig *gc;
	LIST_FOREACH(gc, &pp->lg_config, lg_config) {
		if (d.add.size() >= DISK_ADD_MAX)
			return -1;
		if (gc->lg_name == nullptr)
			continue;
		d.add.push_back({gc->lg_name,
		    gc->lg_val != nullptr ? std::optional<std::string>(gc->lg_val) : std::nullopt});
	}
	disk_mmc_read(d);
	disks_changing().push_back(std::move(d));
	return 0;
}

int
disk_exist(const char *name)
{
	return disk_get_by_name(name) != nullptr;
}

int
disk_emmc(const char *name)
{
	const _disk *d = disk_get_by_name(name);
	return d != nullptr && d->emmc != 0;
}

int
disk_ndisks(void)
{
	return static_cast<int>(disks.disk.size());
}

const char *
disk_name_get(int i)
{
	const _disk *d = disk_get(i);
	return d != nullptr ? d->name.c_str() : "";
}

int
disk_pslc_en(const char *name)
{
	/* An unknown disk is no eMMC either: nothing runs for it. */
	const _disk *d = disk_get_by_name(name);
	if (d == nullptr || d->emmc == 0) {
		syslog(LOG_INFO, "%s: pSLC mode enable, but no eMMC: %s", "disk_pslc_en",
		    name != nullptr ? name : "");
		return 1;
	}
	if (d->pslc != 0) {
		syslog(LOG_INFO, "%s: pSLC mode already enabled on device: %s", "disk_pslc_en", name);
		return 1;
	}
	char size[pslc_size_len];
	snprintf(size, sizeof(size), "%jd", static_cast<intmax_t>(d->enhmaxsize));
	const char *const argv[] = {disk_pslc_path, "-e", "-d", name, "-s", size, nullptr};
	int rc = exec(argv, exec_syslog_cb, nullptr);
	syslog(LOG_INFO, "%s: exec error: %d", "disk_pslc_en", rc);
	return rc;
}

int
disk_wipe(const char *name)
{
	const char *const argv[] = {disk_wipe_path, "-d", name, nullptr};
	int rc = exec(argv, exec_syslog_cb, nullptr);
	syslog(LOG_INFO, "%s: exec error: %d", "disk_wipe", rc);
	return rc;
}

int
disk_info(ucl_object_t *top)
{
	if (ucl_kept_add(top, "disks", disks_shown, disks.changes, disk_info_build) == -1) {
		syslog(LOG_INFO, "%s: cannot add 'disks' obj", "disk_info");
		return -1;
	}
	return ucl_int_add(top, "disk_count", static_cast<uint64_t>(disks.disk.size()));
}

int
disk_rescan(void)
{
	int rc = disk_init();
	if (rc == -2)
		rc = disk_init();
	return rc;
}
