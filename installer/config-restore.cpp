#include "installer/config-restore.h"

#include "installer/Kestrix.h"
#include "installer/disk.h"
#include "installer/state.h"
#include "installer/ucl.h"
#include "installer/util.h"
#include "shared/exec.h"

#include <bsd/string.h>
#include <dirent.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char *CFG_RECOVERY_DIR = "/tmp/recovered_config";
constexpr const char *CFG_RECOVERED = "recovered";
constexpr const char *CFG_MEDIA = "install-media";
constexpr const char *CFG_RECOVERED_DIR = "/tmp/recovered_config/recovered";
constexpr const char *CFG_MEDIA_DIR = "/tmp/recovered_config/install-media";
constexpr const char *CFG_FILE = "config.xml";
constexpr const char *CFG_FILE_ENC = "config.xml.enc";
constexpr const char *CFG_FILE_DEC = "config.xml.dec";
/* A configuration directly on the medium is listed under this directory name. */
constexpr const char *CFG_MEDIA_ROOT = "root";
constexpr const char *CFG_COPY_SCRIPT = "/usr/local/libexec/installer/backend/Kestrix-copy-configxml";
constexpr const char *CFG_DECRYPT_SCRIPT = "/usr/local/libexec/installer/backend/Kestrix-config-decrypt";
constexpr size_t CFG_PATH_SIZE = 4096;

struct _cfg {
	size_t id;
	std::string dev;	/* recovered: its directory under "recovered" */
	std::string dir;	/* medium: its directory under "install-media", or "root" */
	int type;
	int enc;
	int decoded;
};

struct _cfgs {
	std::vector<_cfg> cfg;
	int selected = -1;
};

_cfgs cfgs;

/* The entry of an id, or null; signed, so that an empty list has no entry 0. */
_cfg *
cfg_get(long long id)
{
	if (id < 0 || id >= static_cast<long long>(cfgs.cfg.size()))
		return nullptr;
	return &cfgs.cfg[static_cast<size_t>(id)];
}

/* "<base>/<sub>/<file>", or "<base>/<file>" without sub; null (logged) when it cannot be whole. */
util_text
cfg_file(const char *base, const char *sub, const char *file)
{
	util_text path;
	int measured, actual;
	switch (util_format(&path, CFG_PATH_SIZE - 1, &measured, &actual, "%s/%s%s%s", base,
	    sub != nullptr ? sub : "", sub != nullptr ? "/" : "", file)) {
	case UTIL_FORMAT_ERROR:
		syslog(LOG_INFO, "%s: buffer copy error: %m", "cfg_file");
		break;
	case UTIL_FORMAT_TOO_LONG:
		syslog(LOG_INFO, "%s: buffer copy error: invalid size", "cfg_file");
		break;
	case UTIL_FORMAT_DISAGREE:
		syslog(LOG_INFO, "%s: buffer copy error", "cfg_file");
		break;
	}
	return path;
}

void
cfgs_init(void)
{
	cfgs.cfg.clear();
	cfgs.selected = -1;
}

void
cfgs_reset(void)
{
	cfgs.cfg.clear();
}

void
cfgs_add(const char *dev, const char *dir, int type, int enc)
{
	cfgs.cfg.push_back(_cfg{cfgs.cfg.size(), dev != nullptr ? dev : "", dir != nullptr ? dir : "",
	    type, enc, 0});
}

/* Lists one candidate when its "config.xml" is a regular, non-empty file. */
void
cfg_load(const char *base, const char *dev, const char *dir, int type)
{
	const char *sub = type == CFG_TYPE_MEDIA ? dir : dev;
	util_text path = cfg_file(base, sub, CFG_FILE);
	if (!path)
		return;
	syslog(LOG_INFO, "%s: checking for configuration file in: %s", "cfg_load", path.get());
	if (file_exists(path.get(), 0) != 1)
		return;
	util_text enc_path = cfg_file(base, sub, CFG_FILE_ENC);
	if (!enc_path)
		return;
	int enc = CFG_ENC_NONE;
	if (file_exists(enc_path.get(), 1) == 1) {
		syslog(LOG_INFO, "%s: Found encrypted configuration file", "cfg_load");
		enc = CFG_ENC_ENCRYPTED;
	}
	if (type == CFG_TYPE_MEDIA && dir == nullptr)
		dir = CFG_MEDIA_ROOT;
	cfgs_add(dev, dir, type, enc);
}

/* Each entry of a directory but "." and "..", in the order the directory gives them. */
template <typename F>
void
cfg_each_entry(const char *path, F each)
{
	util_dir d(opendir(path));
	if (!d) {
		syslog(LOG_INFO, "No recovered configuration files found.");
		return;
	}
	while (const dirent *e = readdir(d.get())) {
		if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
			each(e->d_name);
	}
}

void
cfg_load_recovered(void)
{
	cfg_each_entry(CFG_RECOVERED_DIR, [](const char *name) {
		cfg_load(CFG_RECOVERED_DIR, name, nullptr, CFG_TYPE_RECOVERED);
	});
}

void
cfg_load_media(void)
{
	cfg_each_entry(CFG_MEDIA_DIR, [](const char *name) {
		cfg_load(CFG_MEDIA_DIR, nullptr, strcmp(name, CFG_FILE) == 0 ? nullptr : name,
		    CFG_TYPE_MEDIA);
	});
}

void
cfg_load_recovery(void)
{
	cfg_each_entry(CFG_RECOVERY_DIR, [](const char *name) {
		if (strcmp(name, CFG_RECOVERED) == 0)
			cfg_load_recovered();
		else if (strcmp(name, CFG_MEDIA) == 0)
			cfg_load_media();
	});
}

void
cfg_copy_configxml(void)
{
	util_argv argv(CFG_COPY_SCRIPT);
	for (int i = 0; i < disk_ndisks(); i++)
		argv.add("-d", disk_name_get(i));
	int rc = argv.run(exec_syslog_cb, nullptr);
	syslog(LOG_INFO, "%s: error: %d", "cfg_copy_configxml", rc);
}

/*
 * The id of a request: a whole decimal number that fits an int, between min
 * and the last entry.  -1 (logged under label) otherwise.
 */
int
cfg_id_parse(const char *label, const char *text, int min, int *id)
{
	if (text == nullptr) {
		syslog(LOG_INFO, "%s: Invalid configuration ID: (null)", label);
		return -1;
	}
	intmax_t size = static_cast<intmax_t>(cfgs.cfg.size());
	long long n;
	if (util_decimal(text, INT_MIN, INT_MAX, &n) != 0) {
		syslog(LOG_INFO, "%s: Invalid configuration ID (max: %jd)", label, size);
		return -1;
	}
	if (n < min || n > size - 1) {
		syslog(LOG_INFO, "%s: Invalid configuration ID: %d (max: %jd)", label, static_cast<int>(n),
		    size);
		return -1;
	}
	*id = static_cast<int>(n);
	return 0;
}

/* The password held while the decrypt script runs, for the runner to mask in what it logs. */
const char *cfg_decrypting;

/* Runs the decrypt script with the password in a file of its own: its status, or -1. */
int
cfg_decrypt(const char *in, const char *out, const char *password)
{
	char pass_file[CFG_PATH_SIZE];
	strlcpy(pass_file, CFG_PASS_TEMPLATE, sizeof(pass_file));
	if (file_tmp_write(pass_file, password, strlen(password)) != 0) {
		syslog(LOG_INFO, "%s: Cannot create the temporary password file.", "cfg_decrypt");
		return -1;
	}
	const char *const argv[] = {CFG_DECRYPT_SCRIPT, "-i", in, "-o", out, "-p", pass_file, nullptr};
	cfg_decrypting = password;
	int rc = exec(argv, exec_syslog_cb, nullptr);
	cfg_decrypting = nullptr;
	syslog(LOG_INFO, "%s: error: %d", "cfg_decrypt", rc);
	unlink(pass_file);
	return rc;
}

void
cfg_decoded_set(int id)
{
	cfgs.cfg[static_cast<size_t>(id)].decoded = 1;
	if (cfgs.selected == id)
		state_set(STATE_CONFIG_SELECTED);
}

int
cfg_info_one(ucl_object_t *array, const _cfg &c)
{
	ucl_object_t *o = ucl_object_typed_new(UCL_OBJECT);
	if (o == nullptr)
		return -1;
	const char *type = cfg_type_str(c.type) != nullptr ? cfg_type_str(c.type) : "EINVAL";
	bool encrypted = c.enc == CFG_ENC_ENCRYPTED;
	bool ok = ucl_int_add(o, "id", c.id) == 0 && ucl_string_add(o, "dev", c.dev.c_str()) == 0 &&
	    ucl_string_add(o, "dir", c.dir.c_str()) == 0 && ucl_string_add(o, "type", type) == 0 &&
	    ucl_bool_add(o, "encrypted", encrypted) == 0 &&
	    (!encrypted || ucl_bool_add(o, "decoded", c.decoded == 1) == 0);
	if (!ok || !ucl_array_append(array, o)) {
		ucl_object_unref(o);
		return -1;
	}
	return 0;
}

} // namespace

int
cfg_init(void)
{
	cfgs_init();
	state_clear(STATE_CONFIG_SELECTED);
	cfg_copy_configxml();
	cfg_load_recovery();
	ucl_utf8_report report("cfg_init");
	for (const _cfg &c : cfgs.cfg) {
		report.check(c.dev);
		report.check(c.dir);
	}
	return 0;
}

int
cfg_rescan(void)
{
	cfgs_reset();
	return cfg_init();
}

void
cfgs_selected_reset(void)
{
	cfgs.selected = -1;
	state_clear(STATE_CONFIG_SELECTED);
}

int
cfg_select(const char *id)
{
	state_clear(STATE_CONFIG_SELECTED);
	int n;
	if (cfg_id_parse("cfg_select", id, -1, &n) != 0)
		return -1;
	cfgs.selected = n;
	if (n == -1)
		return 0;
	const _cfg &c = cfgs.cfg[static_cast<size_t>(n)];
	if (c.enc != CFG_ENC_ENCRYPTED || c.decoded == 1)
		state_set(STATE_CONFIG_SELECTED);
	export_cfg_set(0);
	return 0;
}

int
cfg_password_set(const char *id, const char *password)
{
	int n;
	if (cfg_id_parse("cfg_password_set", id, 0, &n) != 0)
		return -1;
	if (password == nullptr || password[0] == '\0') {
		syslog(LOG_INFO, "%s: Invalid password (NULL?)", "cfg_password_set");
		return -1;
	}
	const _cfg &c = cfgs.cfg[static_cast<size_t>(n)];
	if (c.type != CFG_TYPE_MEDIA) {
		syslog(LOG_INFO, "%s: encrypted recovered files are not supported.", "cfg_password_set");
		return -1;
	}
	util_text in = cfg_file(CFG_MEDIA_DIR, c.dir.c_str(), CFG_FILE);
	if (!in) {
		syslog(LOG_INFO, "%s: failed to encode the config.xml path", "cfg_password_set");
		return -1;
	}
	util_text out = cfg_file(CFG_MEDIA_DIR, c.dir.c_str(), CFG_FILE_DEC);
	if (!out) {
		syslog(LOG_INFO, "%s: failed to encode the config.xml.dec path", "cfg_password_set");
		return -1;
	}
	int rc = cfg_decrypt(in.get(), out.get(), password);
	if (rc != 0)
		return rc;
	cfg_decoded_set(n);
	return 0;
}

const char *
cfg_password_in_use(void)
{
	return cfg_decrypting;
}

int
cfg_info(ucl_object_t *top)
{
	ucl_object_t *array = ucl_obj_add(top, UCL_ARRAY, "restored_config");
	if (array == nullptr)
		return -1;
	for (const _cfg &c : cfgs.cfg) {
		if (cfg_info_one(array, c) != 0)
			return -1;
	}
	/* The selection as a signed 64-bit value, so that none shows as -1. */
	auto selected = static_cast<uint64_t>(static_cast<int64_t>(cfgs.selected));
	if (ucl_int_add(top, "cfg_count", cfgs.cfg.size()) != 0 ||
	    ucl_int_add(top, "cfg_selected", selected) != 0)
		return -1;
	return 0;
}

int
cfg_selected_get(void)
{
	return cfgs.selected;
}

int
cfg_type_get(int id)
{
	const _cfg *c = cfg_get(id);
	return c != nullptr ? c->type : 0;
}

int
cfg_enc_get(int id)
{
	const _cfg *c = cfg_get(id);
	return c != nullptr ? c->enc : 0;
}

const char *
cfg_dev_get(int id)
{
	const _cfg *c = cfg_get(id);
	return c != nullptr ? c->dev.c_str() : "";
}

const char *
cfg_dir_get(int id)
{
	const _cfg *c = cfg_get(id);
	return c != nullptr ? c->dir.c_str() : "";
}

const char *
cfg_type_str(int type)
{
	switch (type) {
	case CFG_TYPE_MEDIA:
		return "MEDIA";
	case CFG_TYPE_RECOVERED:
		return "RECOVERED";
	default:
		return nullptr;
	}
}
