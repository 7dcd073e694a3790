/*
 * Holds one record of the installation choices and turns it into argument lists for the back-end
 * scripts. Posted words become small integer codes through shared word tables, while disks, pool
 * name, swap size and mount point are kept as owned texts. The setters and the information reply
 * work on that record, and each step of the install sequence reads it when it runs. Kestrix_init
 * has to come first, since it supplies the mount point and the other defaults that the scripts are
 * given. Partitioning checks the disks again before its script starts, and the final installation
 * stops at the first step that fails.
 */
#include "installer/Kestrix.h"

#include "installer/cgi.h"
#include "installer/config-restore.h"
#include "installer/disk.h"
#include "installer/fcgi.h"
#include "installer/nic.h"
#include "installer/platform.h"
#include "installer/repo.h"
#include "installer/state.h"
#include "installer/system.h"
#include "installer/ucl.h"
#include "installer/util.h"
#include "shared/exec.h"

#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

/* The codes of the choices; 0 is "not set" and shows as the empty text. */
enum : int { ZFSVOL_STRIPE = 1, ZFSVOL_MIRROR, ZFSVOL_RAID10, ZFSVOL_RAIDZ1, ZFSVOL_RAIDZ2, ZFSVOL_RAIDZ3 };
enum : int { BOOT_BIOS = 1, BOOT_UEFI, BOOT_BIOS_UEFI };
enum : int { CONS_VIDEO = 1, CONS_EFI, CONS_NONE };
enum : int { FS_ZFS = 1, FS_UFS };
enum : int { SCHEME_GPT = 1, SCHEME_MBR };

/* Words of the codes, indexed by code: for the setters, the information reply and the scripts. */
constexpr const char *zfsvol_words[] = {"", "stripe", "mirror", "raid10", "raidz1", "raidz2", "raidz3"};
// Indexed by the same codes as zfsvol_words, so a new volume type needs an entry at the same
// position in both tables, and the range test in fs_type_set must cover it. Entry 0 stands for
// "not set" and asks for one disk.
constexpr int zfsvol_min_disks[] = {1, 1, 2, 4, 3, 4, 5};
constexpr const char *boot_words[] = {"", "BIOS", "UEFI", "BIOS+UEFI"};
constexpr const char *cons_words[] = {"", "video", "efi", "none"};
constexpr const char *fs_words[] = {"", "ZFS", "UFS"};
constexpr const char *scheme_words[] = {"", "GPT", "MBR"};

constexpr size_t zfs_pool_name_max = 128;
constexpr long swap_size_max = 9999;

/* Names the pool tools take for layouts and device classes, whole or as a prefix. */
constexpr const char *zfs_reserved[] = {"log", "cache", "special", "dedup"};
constexpr const char *zfs_reserved_prefixes[] = {"mirror", "raidz", "draid", "spare"};

struct boot_settings_console_ {
	const char *model;
	int serial_efi;		/* boots by UEFI with a serial console */
	int serial_legacy;	/* boots by BIOS with a serial console only */
};

/* Searched from the top; the first row of the model with a flag wins. */
const boot_settings_console_ boot_settings_console[] = {
	{"RAVZ", 1, 0},
	{"RAVM", 1, 0},
	{"RAVP", 1, 0},
	{"RAVF", 1, 0},
	{"RAVG", 1, 0},
	{"RAVQ", 1, 0},
	{"RAVJ", 1, 0},
	{"RAVR", 1, 0},
	{"RAVS", 0, 1},
	{"RAVT", 0, 1},
	{"RAVU", 0, 1},
	{"RAVN", 0, 1},
	{"RAVH", 0, 1},
};

/*
 * The choices that describe the disks' layout, from the disks to the mount
 * point: kept or reset as one while the disks are mounted.  It owns every
 * text of the settings.
 */
struct _install_layout {
	// The three codes index their word tables; 0 means not set.
	int zfsvol_type;
	int fs_type;
	int scheme;
	// Fewest install disks the pre-check accepts; derived by the file system and volume type
	// setters, not posted.
	int min_disks;
	int low_capacity;
	// The only record of the list's length: the array has no terminating null entry.
	int ndisks;
	char **disks;
	char *mountp;
	// Kept as text exactly as accepted, because it is passed on to the partitioning script. The
	// exact text "0" is what the reply and the post-installation compare with for "no swap".
	char *swap_size;
	char *zfs_pool_name;
};

// Plain data without a destructor: assigning {} clears the pointers but frees nothing, and a copy
// of the layout shares its texts. Whoever copies or clears it must see that exactly one copy is
// freed later.
struct _install_settings {
	_install_layout layout;
	int boot_type;
	int cons_type;
	int serial_en;
	int gx_repos;
	int export_cfg;
};

// Zeroed before main runs, so until Kestrix_init the codes read as "" and the text getters return
// "" for their null pointers.
_install_settings install_settings;

template <size_t N>
const char *
word_of(const char *const (&words)[N], int code)
{
	// The lower bound is tested first, so a negative code never reaches the cast to an unsigned
	// type, where it would become a huge index.
	return code >= 1 && static_cast<size_t>(code) < N ? words[code] : "";
}

/* The code of a posted word, ignoring case; 0 for an absent or unknown word. */
template <size_t N>
int
code_of(const char *const (&words)[N], const char *word)
{
	if (word == nullptr)
		return 0;
	// Starts at 1 so that an empty posted word cannot match the "" of entry 0; it falls through to
	// 0 like an unknown word.
	for (size_t code = 1; code < N; code++) {
		if (strcasecmp(word, words[code]) == 0)
			return static_cast<int>(code);
	}
	return 0;
}

/* Takes a posted word of the table through the setter of its code: 0, or -1 for another word. */
template <size_t N>
int
word_set(const char *const (&words)[N], const char *word, void (*set)(int))
{
	int code = code_of(words, word);
	// Stopping here keeps code 0 away from the setters, so a rejected word leaves the earlier
	// choice as it was.
	if (code == 0)
		return -1;
	set(code);
	return 0;
}

// ASCII only, whatever the locale. Comparing ranges also accepts bytes above 127, which may be
// negative as a char and which isalpha must not be given.
bool
is_letter(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool
is_digit(char c)
{
	return c >= '0' && c <= '9';
}

void
text_set(char **field, const char *val)
{
	// Copied before the old text is freed, so val may point into the very text being replaced.
	char *copy = util_strdup(val);
	free(*field);
	*field = copy;
}

// Leaves a null list and a zero count, so calling it twice does no harm and
// Kestrix_install_disk_add can grow the list again from nothing.
void
disks_free(_install_layout &l)
{
	for (int i = 0; i < l.ndisks; i++)
		free(l.disks[i]);
	free(l.disks);
	l.disks = nullptr;
	l.ndisks = 0;
}

/* Releases the layout's disks and texts; it is then empty. */
void
layout_free(_install_layout &l)
{
	disks_free(l);
	free(l.mountp);
	free(l.swap_size);
	free(l.zfs_pool_name);
	// Clears the codes and min_disks as well, so the layout has to be refilled or replaced before
	// it is used again, as Kestrix_init does.
	l = {};
}

// Also derives min_disks. With raidz2 chosen, switching to UFS lowers it from 4 to 1, and
// switching back to ZFS restores 4 from the kept volume type. With no volume type set, choosing
// ZFS leaves the number alone.
void
fs_type_set(int fs)
{
	_install_layout &l = install_settings.layout;
	l.fs_type = fs;
	if (fs == FS_UFS)
		l.min_disks = 1;
	else if (l.zfsvol_type >= ZFSVOL_STRIPE && l.zfsvol_type <= ZFSVOL_RAIDZ3)
		l.min_disks = zfsvol_min_disks[l.zfsvol_type];
}

// The code indexes the table unchecked, so it must lie between 0 and ZFSVOL_RAIDZ3. word_set
// passes only codes found in zfsvol_words, which stay in that range.
void
zfs_vol_type_set(int type)
{
	install_settings.layout.zfsvol_type = type;
	install_settings.layout.min_disks = zfsvol_min_disks[type];
}

void
part_scheme_set(int scheme)
{
	install_settings.layout.scheme = scheme;
}

// MBR on arm64, GPT on other machines. Shared by the start-up defaults and by switching low
// capacity off, so both give the same scheme.
void
part_scheme_set_default(void)
{
	part_scheme_set(system_get_arch() == SYSTEM_ARCH_ARM64 ? SCHEME_MBR : SCHEME_GPT);
}

/* Only where none is set yet. */
void
mountp_set(const char *mountp)
{
	if (install_settings.layout.mountp == nullptr)
		install_settings.layout.mountp = util_strdup(mountp);
}

void
boot_type_set(int type)
{
	install_settings.boot_type = type;
}

void
serial_en_set(int en)
{
	install_settings.serial_en = en != 0;
}

void
cons_type_set(int type)
{
	install_settings.cons_type = type;
}

const char *
boot_type_get(void)
{
	return word_of(boot_words, install_settings.boot_type);
}

const char *
cons_type_get(void)
{
	return word_of(cons_words, install_settings.cons_type);
}

const char *
zfs_vol_type_get(void)
{
	return word_of(zfsvol_words, install_settings.layout.zfsvol_type);
}

const char *
swap_size_get(void)
{
	return install_settings.layout.swap_size != nullptr ? install_settings.layout.swap_size : "";
}

const char *
zfs_pool_name_get(void)
{
	return install_settings.layout.zfs_pool_name != nullptr ? install_settings.layout.zfs_pool_name : "";
}

int
Kestrix_install_ndisks(void)
{
	return install_settings.layout.ndisks;
}

// The index is not checked: callers keep it from 0 to ndisks - 1. The text stays owned by the list
// and is gone once the list is freed.
const char *
Kestrix_install_disk(int i)
{
	return install_settings.layout.disks[i];
}

/* Whether the name is an install disk already, compared exactly. */
bool
Kestrix_install_disk_exist(const char *disk)
{
	for (int i = 0; i < install_settings.layout.ndisks; i++) {
		if (strcmp(install_settings.layout.disks[i], disk) == 0)
			return true;
	}
	return false;
}

/* The defaults every machine starts from. */
void
Kestrix_boot_settings_init(void)
{
	const char *model = system_get_model();
	mountp_set("/mnt");
	gx_repos_set(0);
	// On by default for every model except this one.
	export_cfg_set(strcmp(model, "RAVH") != 0);
	// Comes before the single setters because it writes swap size, file system and scheme itself
	// and would overwrite what they had set.
	low_capacity_set(0);
	swap_size_set("1G");
	fs_type_set(FS_ZFS);
	boot_type_set(BOOT_BIOS);
	cons_type_set(CONS_VIDEO);
	part_scheme_set_default();
	zfs_vol_type_set(ZFSVOL_STRIPE);
	zfs_pool_name_set("Kestrix");
}

/* Boot type and console by machine type, model and boot method. */
void
console_defaults(void)
{
	// The machine type decides alone here: neither the model table nor the boot method is
	// consulted on arm64.
	if (system_get_arch() == SYSTEM_ARCH_ARM64) {
		swap_size_set("0");
		boot_type_set(BOOT_UEFI);
		cons_type_set(CONS_EFI);
		serial_en_set(1);
		return;
	}
	const char *model = system_get_model();
	for (const boot_settings_console_ &row : boot_settings_console) {
		// A row with both flags 0 is passed over as if the model were not listed, so a later row
		// or the boot method can still decide.
		if (strcmp(row.model, model) != 0 || (row.serial_efi == 0 && row.serial_legacy == 0))
			continue;
		if (row.serial_legacy == 1) {
			cons_type_set(CONS_NONE);
			serial_en_set(1);
		}
		// Tested after the BIOS flag, so a row with both flags set ends up with UEFI and the efi
		// console.
		if (row.serial_efi == 1) {
			boot_type_set(BOOT_UEFI);
			cons_type_set(CONS_EFI);
			serial_en_set(1);
		}
		return;
	}
	// Reached only for a model without a usable row. When the sysctl cannot be read or is not
	// "UEFI", the BIOS and video defaults set earlier remain; the serial console stays off either
	// way.
	char *method;
	if (system_sysctl_name("machdep.bootmethod", &method) == 0) {
		if (strcmp(method, "UEFI") == 0) {
			boot_type_set(BOOT_UEFI);
			cons_type_set(CONS_EFI);
		}
		free(method);
	}
}

/* A new record with the defaults, its old texts not released. */
void
settings_defaults(void)
{
	// The caller must hold a copy of the old layout, or its texts are lost. Clearing the pointers
	// also lets mountp_set store the default, as it acts only on a null mount point, and keeps the
	// reset below from freeing the old disks.
	install_settings = {};
	Kestrix_install_reset();
	Kestrix_boot_settings_init();
	// Last, because it overrides the general boot type, console and, on arm64, swap size.
	console_defaults();
}

} // namespace

// Takes a shallow copy of the layout, builds a fresh record, then frees whichever layout is not
// kept, so each text has one owner at the end. Boot type, console, serial, repository and export
// choices return to their defaults even while the disks are mounted.
void
Kestrix_init(void)
{
	/*
	 * Mounted disks keep the choices that describe them: their unmount and
	 * the install must be told what was partitioned and mounted.  Everything
	 * else takes its default.
	 */
	_install_layout old = install_settings.layout;
	settings_defaults();
	if (state_get() & STATE_DISK_MOUNTED) {
		layout_free(install_settings.layout);
		install_settings.layout = old;
	} else {
		layout_free(old);
	}
}

// Frees the disk list but keeps mount point, swap size and pool name, and leaves the low-capacity,
// repository and export switches alone. min_disks becomes 1 rather than 0, so an empty disk list
// still fails the pre-check.
void
Kestrix_install_reset(void)
{
	install_settings.layout.zfsvol_type = 0;
	install_settings.boot_type = 0;
	install_settings.cons_type = 0;
	install_settings.serial_en = 0;
	install_settings.layout.fs_type = 0;
	install_settings.layout.scheme = 0;
	install_settings.layout.min_disks = 1;
	disks_free(install_settings.layout);
}

int
Kestrix_install_fs_type(const char *type)
{
	return word_set(fs_words, type, fs_type_set);
}

int
Kestrix_install_zfs_voltype(const char *type)
{
	return word_set(zfsvol_words, type, zfs_vol_type_set);
}

int
Kestrix_install_part_scheme(const char *scheme)
{
	return word_set(scheme_words, scheme, part_scheme_set);
}

int
Kestrix_install_console_type(const char *type)
{
	return word_set(cons_words, type, cons_type_set);
}

int
Kestrix_install_console_serial(const char *enable)
{
	if (enable == nullptr)
		return -1;
	serial_en_set(cgi_is_on(enable));
	return 0;
}

int
Kestrix_install_boot_type(const char *type)
{
	return word_set(boot_words, type, boot_type_set);
}

int
zfs_pool_name_set(const char *name)
{
	if (name == nullptr)
		return -1;
	/* The name reaches the scripts' argument lists: the pool tools' own rule, nothing more. */
	std::string_view n(name);
	// The length is tested before n[0] is read, so an empty name never reaches that access.
	// Exactly 128 bytes still pass.
	if (n.empty() || n.size() > zfs_pool_name_max || !is_letter(n[0]))
		return -1;
	for (char c : n) {
		if (!is_letter(c) && !is_digit(c) && c != '_' && c != '-' && c != '.' && c != ':')
			return -1;
	}
	// Whole names, with case counting: "cache" is refused here, while "cache1" passes this test
	// and the ones below.
	for (const char *r : zfs_reserved) {
		if (n == r)
			return -1;
	}
	// Any continuation counts: "mirror", "mirror0" and "mirrors" are all refused.
	for (const char *r : zfs_reserved_prefixes) {
		if (n.starts_with(r))
			return -1;
	}
	/* The pool tools would take it for a disk. */
	if (n.size() >= 2 && n[0] == 'c' && is_digit(n[1]))
		return -1;
	// Stored only after every test has passed, so a refused name leaves the earlier one in place.
	text_set(&install_settings.layout.zfs_pool_name, name);
	return 0;
}

int
swap_size_set(const char *swap)
{
	if (swap == nullptr || *swap == '\0')
		return -1;
	/* The size reaches the scripts' argument lists: plain words only. */
	for (const char *p = swap; *p != '\0'; p++) {
		if (!is_letter(*p) && !is_digit(*p) && *p != '.')
			return -1;
	}
	// The empty text was refused above, so there is a last byte to read. "512M" and "2g" pass,
	// "2T" and "512K" do not, and a plain digit at the end needs no unit.
	char last = swap[strlen(swap) - 1];
	if (is_letter(last) && last != 'M' && last != 'm' && last != 'G' && last != 'g')
		return -1;
	/* The leading number only: 1.5G reads 1, G alone reads 0. */
	long n = strtol(swap, nullptr, 10);
	// The bound applies to the number whatever its unit: "9999G" passes, "10000M" does not. A
	// number too long for strtol comes back as LONG_MAX and fails here too.
	if (n < 0 || n > swap_size_max)
		return -1;
	text_set(&install_settings.layout.swap_size, swap);
	return 0;
}

void
gx_repos_set(int en)
{
	install_settings.gx_repos = en != 0;
}

int
gx_repos_get(void)
{
	return install_settings.gx_repos;
}

void
export_cfg_set(int en)
{
	install_settings.export_cfg = en != 0;
}

// Writes swap size, file system and scheme in both directions, replacing what was chosen before. A
// caller that wants other values must set them after this call. Choosing UFS also brings min_disks
// down to 1.
void
low_capacity_set(int en)
{
	install_settings.layout.low_capacity = en != 0;
	if (en != 0) {
		swap_size_set("0");
		fs_type_set(FS_UFS);
		part_scheme_set(SCHEME_MBR);
	} else {
		swap_size_set("1G");
		fs_type_set(FS_ZFS);
		part_scheme_set_default();
	}
}

int
low_capacity_get(void)
{
	return install_settings.layout.low_capacity;
}

const char *
mountp_get(void)
{
	return install_settings.layout.mountp != nullptr ? install_settings.layout.mountp : "";
}

// The inventory is asked first, so only a disk it knows is compared with the list and added. The
// list keeps the order of adding, which is also the order in which the scripts receive the disks.
int
Kestrix_install_disk_add(const char *disk)
{
	if (disk_exist(disk) == 0) {
		syslog(LOG_INFO, "%s: not a valid disk: %s", "Kestrix_install_disk_add",
		    disk != nullptr ? disk : "");
		return -1;
	}
	if (Kestrix_install_disk_exist(disk))
		return -2;
	_install_layout &l = install_settings.layout;
	// Grows by one slot for each disk; the count rises only once the new slot is filled, so the
	// entries below ndisks are valid texts.
	l.disks = static_cast<char **>(util_reallocarray(l.disks, static_cast<size_t>(l.ndisks) + 1,
	    sizeof(*l.disks)));
	l.disks[l.ndisks++] = util_strdup(disk);
	return 0;
}

// The tests run in order and the first that fails gives the code. raid10 with 5 disks passes the
// minimum of 4, but 5 % 2 is 1, so the result is -3; with 3 disks it is already -1.
int
Kestrix_install_commit_pre_check(void)
{
	const _install_layout &l = install_settings.layout;
	if (l.ndisks < l.min_disks)
		return -1;
	if (l.fs_type == FS_UFS && l.ndisks != 1)
		return -2;
	if (l.fs_type == FS_ZFS && l.zfsvol_type == ZFSVOL_RAID10 && l.ndisks % 2 != 0)
		return -3;
	return 0;
}

int
Kestrix_install_info(ucl_object_t *top)
{
	ucl_object_t *o = ucl_obj_add(top, UCL_OBJECT, "install_settings");
	if (o == nullptr)
		return -1;
	const _install_settings &s = install_settings;
	const char *swap = strcmp(swap_size_get(), "0") == 0 ? "disabled" : swap_size_get();
	// The && chain stops at the first member that cannot be added. The volume type is left out for
	// anything but ZFS, where it has no meaning.
	bool ok = ucl_string_add(o, "boot_type", boot_type_get()) == 0 &&
	    ucl_bool_add(o, "GX_repositories", s.gx_repos != 0) == 0 &&
	    ucl_bool_add(o, "export_config", s.export_cfg != 0) == 0 &&
	    ucl_bool_add(o, "low_capacity", s.layout.low_capacity != 0) == 0 &&
	    ucl_string_add(o, "console_type", cons_type_get()) == 0 &&
	    ucl_bool_add(o, "serial_console_enabled", s.serial_en != 0) == 0 &&
	    ucl_string_add(o, "file_system_type", word_of(fs_words, s.layout.fs_type)) == 0 &&
	    ucl_string_add(o, "ZFS_pool_name", zfs_pool_name_get()) == 0 &&
	    (s.layout.fs_type != FS_ZFS || ucl_string_add(o, "ZFS_volume_type", zfs_vol_type_get()) == 0) &&
	    ucl_string_add(o, "partition_type", word_of(scheme_words, s.layout.scheme)) == 0 &&
	    ucl_string_add(o, "swap_size", swap) == 0 &&
	    ucl_int_add(o, "min_disks", static_cast<uint64_t>(s.layout.min_disks)) == 0 &&
	    ucl_string_add(o, "mountp", mountp_get()) == 0;
	if (!ok)
		return -1;
	// Without disks the key still appears, holding one empty text; otherwise each disk is added
	// under the same key, in list order.
	if (Kestrix_install_ndisks() == 0)
		return ucl_string_add(o, "disks", "");
	for (int i = 0; i < Kestrix_install_ndisks(); i++) {
		if (ucl_string_add(o, "disks", Kestrix_install_disk(i)) != 0)
			return -1;
	}
	return 0;
}

/*
 * The install sequence.
 */

namespace {

#define BACKEND "/usr/local/libexec/installer/backend/"
constexpr const char *script_disk_part = BACKEND "Kestrix-disk-part";
constexpr const char *script_mount = BACKEND "Kestrix-mount";
constexpr const char *script_umount = BACKEND "Kestrix-umount";
constexpr const char *script_install = BACKEND "Kestrix-install";
constexpr const char *script_post_install = BACKEND "Kestrix-post-install";
constexpr const char *script_config_recover = BACKEND "Kestrix-config-recover";
constexpr const char *script_vexa_post_install = BACKEND "Kestrix-vexa-post-install";
constexpr const char *script_entropy = BACKEND "Kestrix-entropy";
constexpr const char *script_installed = BACKEND "Kestrix-installed";
#undef BACKEND

constexpr const char *env_additional = "ADDITIONAL_PACKAGES";
// Counts the terminating zero byte: a joined text of 4095 bytes passes, one of 4096 is refused.
constexpr const char *env_meta = "META_PACKAGES";
constexpr size_t pkgs_text_size = 4096;

/* The console as the scripts name it, indexed by cons_type. */
constexpr const char *cons_script_words[] = {"", "serial", "efi", "serial-only"};

/* The marker after "-p" that tells post-installation the paid edition is installed. */
constexpr const char *vexa_marker = KESTRIX_VEXA_MARKER;

/* 0 when the script exited 0, else -1; its output goes to the system log. */
int
run_logged(const util_argv &args)
{
	return args.run(exec_syslog_cb, nullptr) == 0 ? 0 : -1;
}

/* The same, with the output streamed to the browser. */
int
run_streamed(const util_argv &args, fcgi_stream *stream)
{
	return args.run(fcgi_exec_cb, stream) == 0 ? 0 : -1;
}

// Guards the steps that hand the raw mountp pointer to a script; fn is the caller's name for the
// log.
bool
mountp_missing(const char *fn)
{
	if (install_settings.layout.mountp != nullptr)
		return false;
	syslog(LOG_INFO, "%s: error: NULL mount point", fn);
	return true;
}

const char *
fs_type_get(void)
{
	return word_of(fs_words, install_settings.layout.fs_type);
}

const char *
part_scheme_get(void)
{
	return word_of(scheme_words, install_settings.layout.scheme);
}

bool
is_zfs(void)
{
	return install_settings.layout.fs_type == FS_ZFS;
}

// Repeats the option for each disk: two disks a and b give "-d a -d b".
void
add_disks(util_argv &args)
{
	for (int i = 0; i < Kestrix_install_ndisks(); i++)
		args.add("-d", Kestrix_install_disk(i));
}

void
add_console(util_argv &args)
{
	if (install_settings.serial_en)
		args.add("-s", word_of(cons_script_words, install_settings.cons_type));
}

/* The variables exist only while the installation script runs. */
void
Kestrix_unset_add_pkgs(void)
{
	unsetenv(env_additional);
	unsetenv(env_meta);
}

// Both variables or neither: when the second fails, the first is removed too, so the installation
// script never starts with half the packages.
int
Kestrix_set_add_pkgs(void)
{
	if (Kestrix_set_add_pkgs_type(PKG_ADDITIONAL, env_additional) != 0 ||
	    Kestrix_set_add_pkgs_type(PKG_META, env_meta) != 0) {
		Kestrix_unset_add_pkgs();
		return -1;
	}
	return 0;
}

int
Kestrix_post_install(const char *model, fcgi_stream *stream)
{
	util_argv args(script_post_install);
	args.add("-D", install_settings.layout.mountp);
	args.add("-F", fs_type_get());
	args.add("-S", part_scheme_get());
	args.add("-B", boot_type_get());
	int state = state_get();
	if (state & STATE_CONFIG_SELECTED)
		args.add("-R");
	// Holds the name of the exported settings file. The file has to exist until the script has
	// finished, so it is removed only after run_streamed returns.
	util_text settings;
	if (install_settings.export_cfg) {
		settings.reset(if_settings_dump());
		if (settings == nullptr) {
			syslog(LOG_INFO, "%s: error: cannot create the temporary export configuration.",
			    "Kestrix_post_install");
			return -1;
		}
		args.add("-E", settings.get());
	}
	if (*model != '\0')
		args.add("-M", model);
	if (strcmp(swap_size_get(), "0") == 0)
		args.add("-w");
	// Told only when a WAN interface is assigned and no LAN interface is.
	if ((state & STATE_WAN_ASSIGNED) && !(state & STATE_LAN_ASSIGNED))
		args.add("-W");
	if (repo_is_vexa() == 1)
		args.add("-p", vexa_marker);
	add_console(args);
	add_disks(args);
	int rc = run_streamed(args, stream);
	/* It holds the PPPoE password: gone whatever the script did. */
	if (settings != nullptr)
		unlink(settings.get());
	return rc;
}

int
Kestrix_config_recover(fcgi_stream *stream)
{
	// Needs both the state flag and a selected entry; lacking either there is nothing to restore,
	// which counts as success so that the sequence goes on. An entry of a type other than the two
	// below is an error and stops it.
	int id = cfg_selected_get();
	if (!(state_get() & STATE_CONFIG_SELECTED) || id == -1)
		return 0;
	int type = cfg_type_get(id);
	if (type != CFG_TYPE_MEDIA && type != CFG_TYPE_RECOVERED)
		return -1;
	util_argv args(script_config_recover);
	args.add("-m", install_settings.layout.mountp);
	args.add("-t", cfg_type_str(type));
	if (cfg_enc_get(id) == CFG_ENC_ENCRYPTED)
		args.add("-e");
	// A configuration on media is located by its directory, a recovered one by its device.
	if (type == CFG_TYPE_MEDIA)
		args.add("-D", cfg_dir_get(id));
	else
		args.add("-d", cfg_dev_get(id));
	return run_streamed(args, stream);
}

int
Kestrix_vexa_post_install(const char *model, fcgi_stream *stream)
{
	// Returns 0 for the other edition, so the step is skipped without ending the sequence.
	if (repo_is_vexa() != 1)
		return 0;
	util_argv args(script_vexa_post_install);
	if (*model != '\0')
		args.add("-M", model);
	if (cfg_selected_get() != -1)
		args.add("-r");
	args.add(install_settings.layout.mountp);
	return run_streamed(args, stream);
}

int
Kestrix_create_initial_entropy(void)
{
	util_argv args(script_entropy);
	args.add(install_settings.layout.mountp);
	return run_logged(args);
}

/* The installation script proper, with the package variables around it. */
int
Kestrix_install_base(const char *model, const char *desc, const char *repo_desc,
    fcgi_stream *stream)
{
	util_argv args(script_install);
	if (*model != '\0')
		args.add("-M", model);
	if (*desc != '\0')
		args.add("-d", desc);
	args.add("-V", repo_desc);
	if (install_settings.export_cfg)
		args.add("-E");
	args.add("-F", fs_type_get());
	if (is_zfs())
		args.add("-P", zfs_pool_name_get());
	args.add("-S", part_scheme_get());
	if (install_settings.layout.low_capacity)
		args.add("-L");
	/* The selection counts here, decrypted or not. */
	int id = cfg_selected_get();
	if (id != -1) {
		int type = cfg_type_get(id);
		if (type == CFG_TYPE_MEDIA || type == CFG_TYPE_RECOVERED)
			args.add("-t", cfg_type_str(type));
		if (cfg_enc_get(id) == CFG_ENC_ENCRYPTED)
			args.add("-e");
		if (type == CFG_TYPE_RECOVERED)
			args.add("-r", cfg_dev_get(id));
		else if (type == CFG_TYPE_MEDIA)
			args.add("-R", cfg_dir_get(id));
	}
	add_console(args);
	args.add("-D", install_settings.layout.mountp);
	args.add("-v", INSTALLER_VERSION);

	// Set last, directly before the run: no return lies between setting and unsetting, so the
	// variables are removed whether the script succeeds or fails.
	if (Kestrix_set_add_pkgs() != 0)
		return -1;
	int rc = run_streamed(args, stream);
	Kestrix_unset_add_pkgs();
	return rc;
}

} // namespace

// Nothing is partitioned until the pre-check passes and each disk is found in the inventory again,
// since a disk may have gone since it was added. Volume type and mount point are passed for ZFS
// only.
int
Kestrix_install_disk_commit(void)
{
	/* Any change since the pre-check must not reach the partitioning unchecked. */
	int pre = Kestrix_install_commit_pre_check();
	if (pre != 0) {
		syslog(LOG_INFO, "%s: the install disks do not pass the pre-check: %d",
		    "Kestrix_install_disk_commit", pre);
		return -1;
	}
	for (int i = 0; i < Kestrix_install_ndisks(); i++) {
		if (!disk_exist(Kestrix_install_disk(i))) {
			syslog(LOG_INFO, "%s: disk no longer in the inventory: %s",
			    "Kestrix_install_disk_commit", Kestrix_install_disk(i));
			return -1;
		}
	}
	util_argv args(script_disk_part);
	args.add("-F", fs_type_get());
	args.add("-S", part_scheme_get());
	args.add("-s", swap_size_get());
	args.add("-P", zfs_pool_name_get());
	if (install_settings.layout.low_capacity)
		args.add("-L");
	if (is_zfs()) {
		args.add("-m", mountp_get());
		args.add("-Z", zfs_vol_type_get());
	}
	add_disks(args);
	return run_logged(args);
}

int
Kestrix_install_mount(void)
{
	if (mountp_missing("Kestrix_install_mount"))
		return -1;
	util_argv args(script_mount);
	args.add(fs_type_get());
	args.add(part_scheme_get());
	args.add(install_settings.layout.mountp);
	// UFS mounts from a single disk, so the script is told which one; the pre-check allows exactly
	// one for UFS. With an empty list it gets an empty argument, which keeps the number of
	// arguments the same.
	if (install_settings.layout.fs_type == FS_UFS)
		args.add(Kestrix_install_ndisks() > 0 ? Kestrix_install_disk(0) : "");
	return run_logged(args);
}

// Needs the file system, mount point and pool name that were in force at mounting, which is why
// Kestrix_init keeps the layout while disks are mounted.
int
Kestrix_install_umount(void)
{
	if (mountp_missing("Kestrix_install_umount"))
		return -1;
	util_argv args(script_umount);
	args.add("-F", fs_type_get());
	args.add("-D", install_settings.layout.mountp);
	args.add("-P", zfs_pool_name_get());
	return run_logged(args);
}

int
Kestrix_install(void)
{
	if (mountp_missing("Kestrix_install"))
		return -1;
	/*
	 * Without a selected repository that is still in the catalogue the
	 * packages and the post-installation would belong to different editions.
	 */
	const _repo *repo = repo_selected_get();
	if (repo == nullptr) {
		syslog(LOG_INFO, "%s: error: no selected repository in the catalogue", "Kestrix_install");
		return -1;
	}
	const char *model = system_get_model();
	const char *desc = system_get_model_desc();
	fcgi_stream stream{};
	// The || chain fixes the order and skips the rest after the first failure. One stream object
	// serves the four streamed steps, so their output forms a single reply; the entropy and final
	// steps write to the system log.
	if (Kestrix_install_base(model, desc, repo->desc.c_str(), &stream) != 0 ||
	    Kestrix_post_install(model, &stream) != 0 || Kestrix_config_recover(&stream) != 0 ||
	    Kestrix_vexa_post_install(model, &stream) != 0 || Kestrix_create_initial_entropy() != 0 ||
	    Kestrix_installed(model) != 0)
		return -1;
	return 0;
}

// Accepts a null or empty model and then leaves out "-M". Passes on the script's own status
// instead of reducing it to -1, so callers should test for non-zero.
int
Kestrix_installed(const char *model)
{
	util_argv args(script_installed);
	if (model != nullptr && *model != '\0')
		args.add("-M", model);
	return args.run(exec_syslog_cb, nullptr);
}

int
Kestrix_set_add_pkgs_type(int type, const char *env)
{
	char **pkgs = platform_additional_pkgs(type);
	if (pkgs == nullptr) {
		/* No value may outlive the installation it was set for. */
		unsetenv(env);
		return 0;
	}
	std::string text;
	// The separator goes before each package but the first, so two packages a and b give "a b"
	// with no trailing blank. A list without entries gives an empty value, and the variable is
	// still set.
	for (char **p = pkgs; *p != nullptr; p++) {
		if (p != pkgs)
			text += ' ';
		text += *p;
	}
	// Freed once the text holds its own copy, ahead of the size test, so the error returns below
	// have nothing to release.
	platform_free_pkgs(pkgs);
	if (text.size() >= pkgs_text_size) {
		syslog(LOG_INFO, "%s: error: additional packages string is too big.",
		    "Kestrix_set_add_pkgs_type");
		unsetenv(env);
		return -1;
	}
	if (setenv(env, text.c_str(), 1) != 0) {
		syslog(LOG_INFO, "%s: error: cannot set the additional packages env variable.",
		    "Kestrix_set_add_pkgs_type");
		unsetenv(env);
		return -1;
	}
	return 0;
}
