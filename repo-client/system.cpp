/*
 * Collects what the client tells the service about its machine and turns it into the request body.
 * si_init creates the global si, fills it from kernel values, hardware sources and helper
 * programs, packs part of it into a version JSON text, and appends the form-encoded pairs that
 * si_post_data returns. The steps run in that order because later ones read fields set by earlier
 * ones. In installer mode fixed product names replace the values read through the configuration
 * tool.
 */
#include "repo-client/system.h"

#include <err.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/net.h"
#include "platform/statfs.h"
#include "platform/sysctl.h"
#include "repo-client/drosk.h"
#include "repo-client/ucl.h"
#include "repo-client/util.h"
#include "shared/exec.h"
#include "shared/vakt.h"

// Null until si_init runs. After a failed step of si_init it stays set while later fields are
// null, so readers check the fields as well.
si_info *si = nullptr;

namespace {

constexpr size_t SI_CMD_BUF = 4096;	/* output of a helper program, terminator included */
constexpr size_t SI_PATH_MAX = 4096;	/* built names and patterns */
constexpr size_t SI_PKG_BUF = 262144;	/* the package tool's output */
constexpr size_t SI_POST_STEP = 4096;	/* the request body grows by this */
constexpr size_t SI_UA_MAX = 4096;
// kenv_text makes its buffer one byte longer, so a value that fills this length still ends in a
// zero byte.
constexpr int SI_KENV_LEN = 128;

constexpr const char *SI_PKG_TOOL = "/usr/local/sbin/pkg-static";
/* The tool's no-match text for the default prefix: only that is taken as "none installed". */
constexpr const char *SI_PKG_NOMATCH = "pkg-static: No package(s) matching Kestrix-pkg-*";
constexpr size_t SI_PKG_NOMATCH_MIN = 48;


bool
is_alnum(unsigned char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/* The ASCII letters and digits of n bytes of s, in order. */
std::string
alnum_only(const char *s, size_t n)
{
	// The MAC text "02:00:00:00:00:01" becomes "020000000001", whose 12 characters fit the range
	// si_serial_valid accepts.
	std::string r;
	for (size_t i = 0; i < n && s[i] != '\0'; i++)
		if (is_alnum(static_cast<unsigned char>(s[i])))
			r.push_back(s[i]);
	return r;
}

/* 10 to 18 letters and digits, not the placeholder "0123456789", not all zeros. */
bool
si_serial_valid(const char *s)
{
	size_t n = strlen(s);
	if (n < 10 || n > 18 || strcmp(s, "0123456789") == 0)
		return false;
	bool zeros = true;
	for (size_t i = 0; i < n; i++) {
		if (!is_alnum(static_cast<unsigned char>(s[i])))
			return false;
		if (s[i] != '0')
			zeros = false;
	}
	return !zeros;
}

/* A text value in the size-then-value protocol; one spare zero byte keeps it terminated. */
char *
sysctl_text(const int *mib, u_int len)
{
	// The first call asks just for the size. If the value grows before the second call, that call
	// fails and the result is null. The caller frees the buffer.
	size_t size = 0;
	if (sysctl(mib, len, nullptr, &size, nullptr, 0) == -1)
		return nullptr;
	auto *buf = static_cast<char *>(xcalloc(1, size + 1));
	if (sysctl(mib, len, buf, &size, nullptr, 0) == -1) {
		free(buf);
		return nullptr;
	}
	return buf;
}

char *
sysctlbyname_text(const char *name)
{
	size_t size = 0;
	if (sysctlbyname(name, nullptr, &size, nullptr, 0) == -1)
		return nullptr;
	auto *buf = static_cast<char *>(xcalloc(1, size + 1));
	if (sysctlbyname(name, buf, &size, nullptr, 0) == -1) {
		free(buf);
		return nullptr;
	}
	return buf;
}

/* Fails a step of si_init with its warning. */
int
si_fail(const char *text)
{
	warnx("%s", text);
	return -1;
}

/*
 * Serial-number sources by model.  0 with *candidate set (an empty text when
 * the source has none, null when no SMBIOS name gave a valid value), or -1
 * when the source could not be read.
 */
int
serial_from_mac(std::string &candidate)
{
	// Without an igb0 address the candidate stays empty; si_serial_valid then rejects it and no
	// serial number is sent, which is not an error.
	struct ether_addr mac;
	if (get_mac("igb0", &mac) == 1) {
		char text[32];
		bsd::ether_ntoa_r(&mac, text);
		candidate = alnum_only(text, sizeof(text));
	}
	return 0;
}

int
serial_from_eeprom(std::string &candidate)
{
	// The serial number is taken from bytes 16 to 27 of the 32 read, keeping letters and digits.
	// Two dropped bytes leave 10 characters, which still pass si_serial_valid; three leave 9,
	// which do not.
	constexpr size_t len = 32, first = 16, count = 12;
	int fd = open("/dev/icee0", O_RDONLY);
	if (fd == -1)
		return -1;
	char buf[len];
	ssize_t n = read(fd, buf, len);
	close(fd);
	if (n != static_cast<ssize_t>(len))
		return -1;
	for (size_t i = first; i < first + count; i++)
		if (is_alnum(static_cast<unsigned char>(buf[i])))
			candidate.push_back(buf[i]);
	return 0;
}

int
serial_from_ofw(std::string &candidate)
{
	const char *const argv[] = {"/usr/sbin/ofwdump", "-P", "sn", "-R", "/", nullptr};
	char *out;
	int rc = si_exec_read_stdout(argv, &out);
	owned_text owned(out);
	if (rc != 0)
		return -1;
	candidate = out;
	return 0;
}

/* 1 with the value, 0 when not set, -1 when the kernel environment fails otherwise. */
int
kenv_text(const char *name, std::string &value)
{
	char buf[SI_KENV_LEN + 1] = {};
	int rc = kenv(KENV_GET, name, buf, SI_KENV_LEN);
	if (rc > 0) {
		value = buf;
		return 1;
	}
	if (rc == 0 || errno == ENOENT)
		return 0;
	return -1;
}

int
serial_from_uboot(std::string &candidate)
{
	std::string value;
	int rc = kenv_text("uboot.boardsn", value);
	if (rc == -1)
		return -1;
	if (rc == 1)
		candidate = value;
	return 0;
}

int
serial_from_smbios(std::string &candidate, bool &found)
{
	// The first valid value wins. A placeholder such as "0123456789" under "system" is passed over
	// and "planar" is tried next; when none is valid, found stays false.
	for (const char *part : {"system", "planar", "chassis"}) {
		char name[SI_PATH_MAX];
		int n = snprintf(name, sizeof(name), "smbios.%s.serial", part);
		if (n < 0 || static_cast<size_t>(n) >= sizeof(name))
			return -1;
		std::string value;
		int rc = kenv_text(name, value);
		if (rc == -1)
			return -1;
		if (rc == 1 && si_serial_valid(value.c_str())) {
			candidate = value;
			found = true;
			return 0;
		}
	}
	return 0;
}

/* Cloud images: the model the kernel reports, and the package that marks the image. */
struct si_cloud {
	const char *model;
	const char *package;
	const char *desc;
	const char *new_model;
};
constexpr si_cloud si_clouds[] = {
	{"Hyper-V", "Kestrix-azure", "Microsoft Azure", "Azure"},
	{"KVM", "Kestrix-ec2_setup", "Amazon Web Services", "AWS"},
};

void
si_cloud_detect(void)
{
	for (const auto &c : si_clouds) {
		if (strcmp(si->model, c.model) != 0)
			continue;
		const char *const argv[] = {SI_PKG_TOOL, "info", c.package, nullptr};
		char *out;
		int rc = si_exec_read_stdout(argv, &out);
		free(out);
		// Exit status 0 means the marker package is installed. Model and package must both match,
		// so a plain KVM guest without the package keeps its own values. desc and model are
		// replaced as a pair.
		if (rc == 0) {
			free(si->desc);
			free(si->model);
			si->desc = xstrdup(c.desc);
			si->model = xstrdup(c.new_model);
		}
	}
}

int
si_read_serial(void)
{
	std::string candidate;
	bool found = true;
	int rc;
	const char *model = si->model;

	if (strcmp(model, "Pelvoy") == 0)
		rc = serial_from_mac(candidate);
	else if (strcmp(model, "RAVA") == 0)
		rc = serial_from_eeprom(candidate);
	else if (strcmp(model, "RAVB") == 0 || strcmp(model, "RAVC") == 0)
		rc = serial_from_ofw(candidate);
	else if (strcmp(model, "RAVD") == 0)
		rc = serial_from_uboot(candidate);
	else {
		found = false;
		rc = serial_from_smbios(candidate, found);
	}
	if (rc == -1)
		return si_fail("cannot read HW serial number");

	/* A virtual machine's serial number names no hardware: none is sent. */
	char *guest = sysctlbyname_text("kern.vm_guest");
	bool bare = guest == nullptr || strcmp(guest, "none") == 0;
	free(guest);
	if (found && bare && si_serial_valid(candidate.c_str()))
		si->serial = xstrdup(candidate.c_str());
	return 0;
}

int
si_read_hwk(void)
{
	auto *hwk = static_cast<unsigned char *>(xcalloc(1, VAKT_LEN));
	if (vakt(&hwk, VAKT_LEN) != 1) {
		free(hwk);
		return si_fail("cannot calculate the HWK");
	}
	// Two hex digits per byte and one terminator. Each snprintf writes two digits and a zero byte,
	// which the next pair overwrites: byte 0x0a at index 1 becomes "0a" at offset 2.
	si->uid = static_cast<char *>(xcalloc(1, 2 * VAKT_LEN + 1));
	for (size_t i = 0; i < VAKT_LEN; i++)
		snprintf(si->uid + 2 * i, 3, "%02x", hwk[i]);
	free(hwk);
	return 0;
}

/* The product's own values, read through its configuration tool. */
struct si_global_var {
	const char *name;
	// Given to the tool along with the name. When the tool itself fails, that is an error and this
	// value is not used in its place.
	const char *def;
	char *si_info::*field;
	const char *warning;
};
constexpr si_global_var si_global_vars[] = {
	{"pkg_prefix", "Kestrix-pkg-", &si_info::pkg_prefix, "cannot read Kestrix pkg prefix"},
	{"product_name", "Kestrix", &si_info::product, "cannot read Kestrix product name"},
	{"product_label", "Kestrix", &si_info::prod, "cannot read Kestrix product label"},
	{"product_version_string", "00.00", &si_info::version, "cannot read Kestrix version"},
};

int
si_read_product(void)
{
	const char *const lang_argv[] = {"/usr/local/bin/xmllint", "--xpath",
	    "//kestrix/system/language/text()", "/conf/config.xml", nullptr};
	/* A missing language is no failure: it is sent empty. */
	si_exec_read_stdout(lang_argv, &si->lang);

	for (const auto &v : si_global_vars) {
		const char *const argv[] = {"/usr/local/bin/php", "-n",
		    "/usr/local/sbin/read_global_var", v.name, v.def, nullptr};
		char *out;
		if (si_exec_read_stdout(argv, &out) != 0) {
			free(out);
			return si_fail(v.warning);
		}
		si->*v.field = out;
	}

	if (si_fs_type(&si->fstype) == -1)
		return si_fail("cannot read file system type");

	si->pkgs_obj = ucl_object_typed_new(UCL_ARRAY);
	if (si->pkgs_obj == nullptr)
		return si_fail("cannot create the pkg JSON object");
	// A failed package query is not fatal: the array keeps what was added before, and an empty one
	// is sent as "[]".
	if (si_get_packages(si->pkg_prefix, &si->pkgs_obj) == -1)
		warnx("failed to read the installed Kestrix packages");
	ucl_object_array_sort(si->pkgs_obj, ucl_object_compare_qsort);
	si->pkgs_json = reinterpret_cast<char *>(ucl_object_emit(si->pkgs_obj, UCL_EMIT_JSON_COMPACT));
	if (si->pkgs_json == nullptr)
		return si_fail("cannot emit package information JSON");
	return 0;
}

int
si_build_version(void)
{
	si->version_obj = ucl_object_typed_new(UCL_OBJECT);
	if (si->version_obj == nullptr)
		return si_fail("cannot create the version JSON object");
	const struct {
		const char *key;
		const char *value;
	} members[] = {
		{"platform", si->desc},
		{"os", si->os},
		{"osver", si->osver},
		{"prod", si->prod},
		{"ver", si->version},
	};
	for (const auto &m : members)
		if (si_obj_string_add(si->version_obj, m.key, m.value) == -1)
			return -1;
	// The installer does not run si_read_product, so fstype and pkgs_json are null there and
	// adding them would fail. pkgs goes in as a string holding JSON text, not as a nested array.
	if (!drosk_installer()) {
		const char *ed = si->prod != nullptr && strcasestr(si->prod, "vexa") != nullptr ?
		    "Vexa" : "Tarvel";
		if (si_obj_string_add(si->version_obj, "ed", ed) == -1 ||
		    si_obj_string_add(si->version_obj, "fstype", si->fstype) == -1 ||
		    si_obj_string_add(si->version_obj, "pkgs", si->pkgs_json) == -1)
			return -1;
	}
	si->version_json = reinterpret_cast<char *>(
	    ucl_object_emit(si->version_obj, UCL_EMIT_JSON_COMPACT));
	if (si->version_json == nullptr)
		return si_fail("cannot emit version data JSON");
	return 0;
}

/*
 * One manifest of the package tool: appends its short name and version to
 * arr.  0 also for a manifest without a name or version, which is left out.
 */
int
si_parse_pkg_info(const char *data, size_t len, const char *prefix, ucl_object_t *arr)
{
	constexpr const char *label = "si_parse_pkg_info";
	ucl_parser_ptr parser(ucl_parser_new(0));
	if (parser == nullptr) {
		warnx("%s: cannot create a JSON parser instance", label);
		return -1;
	}
	if (!ucl_parser_add_chunk(parser.get(), reinterpret_cast<const unsigned char *>(data), len)) {
		warnx("%s: cannot add JSON chunk", label);
		return -1;
	}
	ucl_ptr manifest(ucl_parser_get_error(parser.get()) == nullptr ?
	    ucl_parser_get_object(parser.get()) : nullptr);
	if (manifest == nullptr) {
		warnx("%s: cannot parse the JSON package data", label);
		return -1;
	}
	char *name_raw = nullptr, *ver_raw = nullptr;
	if (ucl_get_str(manifest.get(), "name", &name_raw) != 1)
		return 0;
	owned_text name(name_raw);
	if (ucl_get_str(manifest.get(), "version", &ver_raw) != 1)
		return 0;
	owned_text ver(ver_raw);
	manifest.reset();

	size_t plen = strlen(prefix);
	// With prefix "Kestrix-pkg-" the name "Kestrix-pkg-foo" becomes "foo"; a name without the
	// prefix stays whole. A name equal to the prefix leaves nothing and is an error, which ends
	// the reading of packages.
	const char *shortname = strncmp(name.get(), prefix, plen) == 0 ? name.get() + plen : name.get();
	if (*shortname == '\0') {
		warnx("%s: invalid package name: %s", label, name.get());
		return -1;
	}
	ucl_ptr pkg(ucl_object_typed_new(UCL_OBJECT));
	if (pkg == nullptr) {
		warnx("%s: cannot create new JSON object", label);
		return -1;
	}
	if (si_obj_string_add(pkg.get(), "name", shortname) == -1 ||
	    si_obj_string_add(pkg.get(), "ver", ver.get()) == -1) {
		warnx("%s: cannot copy data to the new JSON object", label);
		return -1;
	}
	if (!ucl_array_append(arr, pkg.get())) {
		warnx("%s: cannot append to JSON array", label);
		return -1;
	}
	// The array holds the object now; freeing it here as well would release it twice.
	pkg.release();
	return 0;
}

/* Appends one form-encoded byte; the caller sized the room. */
char *
encode_byte(char *p, unsigned char c)
{
	// A space becomes "+", and "/" becomes "%2F". A change to the plain characters has to be made
	// in encoded_len too, because si_post_data_encode sizes its buffer with that.
	static const char hex[] = "0123456789ABCDEF";
	if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
		*p++ = static_cast<char>(c);
	} else if (c == ' ') {
		*p++ = '+';
	} else {
		*p++ = '%';
		*p++ = hex[c >> 4];
		*p++ = hex[c & 0xf];
	}
	return p;
}

size_t
encoded_len(unsigned char c)
{
	return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ' ' ? 1 : 3;
}

const char *
or_null(const char *s)
{
	return s != nullptr ? s : "(null)";
}

} // namespace

// Runs argv and returns exec's status. *out gets a buffer in either case, which the caller must
// free even after a failure; standard error is collected and dropped.
int
si_exec_read_stdout(const char *const argv[], char **out)
{
	*out = nullptr;
	_exec_iobuf io{};
	io.out = static_cast<char *>(xcalloc(1, SI_CMD_BUF));
	io.err = static_cast<char *>(xcalloc(1, SI_CMD_BUF));
	io.out_size = io.err_size = SI_CMD_BUF;
	int rc = exec(argv, exec_iobuf_cb, &io);
	free(io.err);

	// Cuts at the last carriage return, or at the last newline if there is none. "abc" followed by
	// either line end, or by both, gives "abc"; line ends further up are kept.
	char *end = strrchr(io.out, '\r');
	if (end == nullptr)
		end = strrchr(io.out, '\n');
	if (end != nullptr)
		*end = '\0';
	*out = io.out;
	return rc;
}

// Gives the type name of the root file system as a copy the caller owns. strnlen keeps the read
// inside the field, even if the name fills it without a terminator.
int
si_fs_type(char **out)
{
	struct bsd::statfs sfs;
	if (bsd::statfs("/", &sfs) == -1)
		return -1;
	*out = xstrdup(std::string(sfs.f_fstypename, strnlen(sfs.f_fstypename,
	    sizeof(sfs.f_fstypename))).c_str());
	return 0;
}

// Must run before si_post_data and si_get_product have anything to return, and after the installer
// setting is made, since that picks the source of the product values. The OS values, the serial
// number source and the hardware key must be readable, or it returns -1.
int
si_init(void)
{
	si = static_cast<si_info *>(xcalloc(1, sizeof(*si)));

	const struct {
		int mib[2];
		char *si_info::*field;
		const char *warning;
	} kernel[] = {
		{{CTL_KERN, KERN_OSTYPE}, &si_info::os, "cannot read OS type"},
		{{CTL_KERN, KERN_OSRELEASE}, &si_info::osver, "cannot read OS version"},
		{{CTL_HW, HW_MACHINE}, &si_info::arch, "cannot read OS arch"},
	};
	for (const auto &k : kernel) {
		si->*k.field = sysctl_text(k.mib, 2);
		if (si->*k.field == nullptr)
			return si_fail(k.warning);
	}

	si->desc = sysctlbyname_text("dev.halvorn.desc");
	if (si->desc == nullptr)
		si->desc = xstrdup("*unknown hardware*");
	si->model = sysctlbyname_text("dev.halvorn.model");
	if (si->model == nullptr)
		si->model = xstrdup("*unknown*");

	si_cloud_detect();
	if (si_read_serial() == -1 || si_read_hwk() == -1)
		return -1;

	if (drosk_installer()) {
		si->prod = xstrdup("Kestrix-installer");
		si->pkg_prefix = xstrdup("Kestrix-pkg-");
		si->product = xstrdup("Kestrix Installer");
		si->version = xstrdup(DROSK_VERSION);
	} else if (si_read_product() == -1) {
		return -1;
	}

	if (si_build_version() == -1)
		return -1;

	// The third argument is used for a null value, not for an empty one. A virtual machine has a
	// null serial and sends "serial=", and "en_US" is sent in installer mode, where the language
	// was not read.
	si_post_data_add("uid", si->uid, "NA");
	si_post_data_add("language", si->lang, "en_US");
	si_post_data_add("serial", si->serial, "");
	si_post_data_add("version", si->version_json, "NA");
	si_post_data_add("arch", si->arch, "NA");
	return 0;
}

// The labels do not follow the field names: "Platform" shows arch, "Model" shows desc and "HWK"
// shows uid.
void
si_debug(void)
{
	if (si == nullptr)
		return;
	printf("OS: %s\n", or_null(si->os));
	printf("OS Version: %s\n", or_null(si->osver));
	printf("Platform: %s\n", or_null(si->arch));
	printf("Product: %s\n", or_null(si->prod));
	printf("Version: %s\n", or_null(si->version));
	printf("FS type: %s\n", or_null(si->fstype));
	printf("Language: %s\n", or_null(si->lang));
	printf("Model: %s\n", or_null(si->desc));
	printf("HWK: %s\n", or_null(si->uid));
	printf("Package prefix: %s\n", or_null(si->pkg_prefix));
	printf("Serial: %s\n", or_null(si->serial));
	printf("Repo path: %s\n", or_null(drosk_repo_path()));
	printf("Request query: %s\n", or_null(si->version_json));
	if (si->post_data != nullptr)
		printf("POST data: %s\n", si->post_data);
}

// Adds to *pkgs what the package tool lists for prefix. No matching package is a success that
// leaves the array unchanged; a manifest that cannot be used stops the reading, and those added
// before it remain.
int
si_get_packages(const char *prefix, ucl_object_t **pkgs)
{
	char pattern[SI_PATH_MAX];
	int n = snprintf(pattern, sizeof(pattern), "%s*", prefix);
	if (n < 0 || static_cast<size_t>(n) >= sizeof(pattern)) {
		warnx("%s: failed to build the pkg info search pattern", "si_get_packages");
		return -1;
	}

	_exec_iobuf io{};
	io.out = static_cast<char *>(xcalloc(1, SI_PKG_BUF));
	io.err = static_cast<char *>(xcalloc(1, SI_PKG_BUF));
	io.out_size = io.err_size = SI_PKG_BUF;
	owned_text out_owner(io.out), err_owner(io.err);
	const char *const argv[] = {SI_PKG_TOOL, "info", "-R", "--raw-format", "json-compact",
	    pattern, nullptr};
	int rc = exec(argv, exec_iobuf_cb, &io);

	if (rc != 0) {
		if (strlen(io.err) >= SI_PKG_NOMATCH_MIN && strstr(io.err, SI_PKG_NOMATCH) != nullptr)
			return 0;
		warnx("%s: cannot run pkg info", "si_get_packages");
		return -1;
	}
	if (io.err[0] != '\0')
		syslog(LOG_INFO, "%s: pkg info stderr output: %s", "si_get_packages", io.err);

	/*
	 * The manifests follow one another.  Each ends where its opening brace
	 * is closed; braces inside JSON strings (a description, a script) do
	 * not count.
	 */
	const char *text = io.out;
	size_t len = strlen(text);
	// For {"a":"}"}{"b":1} the brace within quotes is skipped, depth returns to 0 at the ninth
	// character, and those nine bytes go to si_parse_pkg_info. The next opening brace starts the
	// second manifest.
	long depth = 0;
	bool in_string = false, escaped = false;
	const char *start = nullptr;
	for (size_t i = 0; i < len; i++) {
		char c = text[i];
		if (in_string) {
			// A backslash takes the next character with it, so an escaped quote does not end the
			// string, and the second of two backslashes does not escape what follows.
			if (escaped)
				escaped = false;
			else if (c == '\\')
				escaped = true;
			else if (c == '"')
				in_string = false;
			continue;
		}
		if (c == '"' && depth > 0) {
			in_string = true;
		} else if (c == '{') {
			if (depth == 0)
				start = text + i;
			depth++;
		} else if (c == '}') {
			depth--;
		}
		if (depth == 0 && start != nullptr) {
			if (si_parse_pkg_info(start, static_cast<size_t>(text + i + 1 - start),
			    prefix, *pkgs) == -1)
				return -1;
			start = nullptr;
		}
	}
	return 0;
}

char *
si_post_data_encode(const char *text)
{
	// The first pass sizes the buffer and the second fills it: "a b/c" needs 7 characters and
	// becomes "a+b%2Fc".
	const auto *s = reinterpret_cast<const unsigned char *>(text);
	size_t len = 0;
	for (const unsigned char *p = s; *p != '\0'; p++)
		len += encoded_len(*p);
	auto *out = static_cast<char *>(xcalloc(1, len + 1));
	char *w = out;
	for (const unsigned char *p = s; *p != '\0'; p++)
		w = encode_byte(w, *p);
	return out;
}

void
si_post_data_add(const char *name, const char *value, const char *def)
{
	if (si == nullptr || (value == nullptr && def == nullptr))
		return;
	owned_text ename(si_post_data_encode(name));
	owned_text evalue(si_post_data_encode(value != nullptr ? value : def));

	if (si->post_size == 0) {
		si->post_size = SI_POST_STEP;
		si->post_data = static_cast<char *>(xcalloc(1, si->post_size));
	}
	size_t used = strlen(si->post_data);
	// Room for the separator, name, "=", value and terminator. "uid" and "NA" in an empty body
	// need 3 + 1 + 2 + 1 = 7 bytes.
	size_t need = used + (used > 0 ? 1 : 0) + strlen(ename.get()) + 1 + strlen(evalue.get()) + 1;
	size_t size = si->post_size;
	// Grows in whole steps: a need of 5000 takes the size from 4096 to 8192.
	while (need > size)
		size += SI_POST_STEP;
	if (size != si->post_size) {
		si->post_data = static_cast<char *>(xrealloc(si->post_data, size));
		si->post_size = size;
	}
	std::string pair = used > 0 ? "&" : "";
	pair += ename.get();
	pair += '=';
	pair += evalue.get();
	memcpy(si->post_data + used, pair.c_str(), pair.size() + 1);
}

// Borrowed from si. A later si_post_data_add may move the buffer, so fetch the pointer again after
// adding.
const char *
si_post_data(void)
{
	return si != nullptr ? si->post_data : nullptr;
}

char *
si_get_user_agent(void)
{
	const char *arch = si != nullptr ? si->arch : nullptr;
	const char *uid = si != nullptr ? si->uid : nullptr;
	const char *fmt = "%s/%s%s%s%s%s";
	// This run just measures, so both calls must keep the same arguments. The text is
	// name/version, then ":" and arch, then ":" and uid; a null part drops out with its colon, so
	// this also works before si_init.
	int n = snprintf(nullptr, 0, fmt, DROSK_NAME, DROSK_VERSION,
	    arch != nullptr ? ":" : "", arch != nullptr ? arch : "",
	    uid != nullptr ? ":" : "", uid != nullptr ? uid : "");
	if (n < 0 || static_cast<size_t>(n) > SI_UA_MAX) {
		warnx("UserAgent exceed the maximum variable size");
		exit(1);
	}
	auto *ua = static_cast<char *>(xmalloc(static_cast<size_t>(n) + 1));
	snprintf(ua, static_cast<size_t>(n) + 1, fmt, DROSK_NAME, DROSK_VERSION,
	    arch != nullptr ? ":" : "", arch != nullptr ? arch : "",
	    uid != nullptr ? ":" : "", uid != nullptr ? uid : "");
	return ua;
}

int
si_obj_string_add(ucl_object_t *obj, const char *key, const char *value)
{
	if (key == nullptr || value == nullptr)
		return -1;
	// Length 0 makes libucl measure the text, and flags 0 keep it a string, so "14.1" does not
	// turn into a number.
	ucl_object_t *str = ucl_object_fromstring_common(value, 0, 0);
	if (str == nullptr)
		return -1;
	// On success the object owns str; on failure it is still ours to release. The last argument
	// has the key copied.
	if (!ucl_object_insert_key(obj, str, key, 0, true)) {
		ucl_object_unref(str);
		return -1;
	}
	return 0;
}

const char *
si_get_product(void)
{
	return si != nullptr ? si->product : nullptr;
}
