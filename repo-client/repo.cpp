/*
 * Turns the service's answer into records in g_repos and writes them to disk as a set of small
 * files for each repository. fetch_repo has repo_verify check the signature first, then
 * repo_get_data fill g_repos, then repo_save write it out; the later steps do not repeat the
 * signature check. A save builds the new set beside the current one and swaps it in with two
 * renames, and repo_recover repairs a swap that stopped between them.
 */
#include "repo-client/repo.h"

#include <err.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "repo-client/b64.h"
#include "repo-client/drosk.h"
#include "repo-client/drosk_config.h"
#include "repo-client/sign.h"
#include "repo-client/system.h"
#include "repo-client/ucl.h"
#include "repo-client/util.h"

ptr_list g_repos;

namespace {

// The highest "count" accepted, 256 itself included. Indexes then end at 255, which fits the four
// hex digits of by-index file names.
constexpr int32_t REPO_COUNT_MAX = 256;
/* Leaves room for "-tmp", "-old" and "/pkg/repos" in a path buffer. */
constexpr size_t REPO_PATH_MAX = 4080;
constexpr mode_t REPO_DIR_MODE = 0755;


/* The members of a repository object, looked up in this order. */
enum class need { required, optional, flag };
// In each row either text or flag is set: flag for need::flag, text for the other kinds. The table
// drives both reading and freeing, so a text member added to repo_entry needs a row here.
struct repo_member {
	const char *name;
	need kind;
	char *repo_entry::*text;
	int32_t repo_entry::*flag;
};
constexpr repo_member repo_members[] = {
	{"abi", need::required, &repo_entry::abi, nullptr},
	{"altabi", need::required, &repo_entry::altabi, nullptr},
	{"conf", need::required, &repo_entry::conf, nullptr},
	{"descr", need::required, &repo_entry::descr, nullptr},
	{"name", need::required, &repo_entry::name, nullptr},
	{"help", need::optional, &repo_entry::help, nullptr},
	{"fingerprint", need::optional, &repo_entry::fingerprint, nullptr},
	{"fpname", need::optional, &repo_entry::fpname, nullptr},
	{"osversion", need::optional, &repo_entry::osversion, nullptr},
	{"product", need::optional, &repo_entry::product, nullptr},
	{"cert", need::optional, &repo_entry::cert, nullptr},
	{"key", need::optional, &repo_entry::key, nullptr},
	{"default", need::flag, nullptr, &repo_entry::def},
	{"is_release", need::flag, nullptr, &repo_entry::is_release},
};

// Also works on a half-read record: the memory starts zeroed, and free accepts a null pointer.
void
repo_entry_free(repo_entry *r)
{
	for (const repo_member &m : repo_members) {
		if (m.text != nullptr)
			free(r->*m.text);
	}
	free(r);
}

/* A record, or null when a required member is missing or a lookup fails. */
repo_entry *
repo_entry_read(const ucl_object_t *obj)
{
	auto *r = static_cast<repo_entry *>(xcalloc(1, sizeof(repo_entry)));
	for (const repo_member &m : repo_members) {
		int rc = m.kind == need::flag ? ucl_get_str_bool(obj, m.name, &(r->*m.flag))
		                              : ucl_get_str(obj, m.name, &(r->*m.text));
		// A required member must give exactly 1. For the other kinds just -1 ends the record, so
		// an absent "help" is accepted.
		if (m.kind == need::required ? rc != 1 : rc == -1) {
			repo_entry_free(r);
			return nullptr;
		}
	}
	return r;
}

/*
 * "count" as a decimal number: leading blanks, a sign, digits up to the
 * first other character.  A value beyond 32 bits is held at the nearest
 * bound, so that it is refused instead of wrapping into the valid range.
 */
int32_t
repo_count(const char *text)
{
	// strtoll stops at the ends of long long, so even longer digit strings reach the bounds below.
	// "4294967297" gives INT32_MAX, which repo_get_data refuses, where a bare cast would give 1.
	// Text without digits gives 0.
	long long v = strtoll(text, nullptr, 10);
	if (v > INT32_MAX)
		return INT32_MAX;
	if (v < INT32_MIN)
		return INT32_MIN;
	return static_cast<int32_t>(v);
}

const char *
or_null(const char *s)
{
	return s != nullptr ? s : "(null)";
}

} // namespace

void
repo_init(void)
{
	g_repos.items = nullptr;
	g_repos.count = 0;
}

// fetch_tbs and repo_get_data both find the list through this function, so the text whose
// signature is checked and the records read come from the same node.
int
repo_find(const ucl_object_t *top, const ucl_object_t **repo)
{
	const ucl_object_t *repos = nullptr;
	if (ucl_get_obj(top, "repos", &repos) != 1) {
		warnx("invalid JSON: cannot find 'repos'");
		return -1;
	}
	if (ucl_get_obj(repos, "repo", repo) != 1) {
		warnx("invalid JSON: cannot find 'repo'");
		return -1;
	}
	return 0;
}

// Reads count, messages and records in that order and stops at the first failure. A count of 0
// still needs the messages and "repos"."repo" to be present.
int
repo_get_data(const ucl_object_t *top, ptr_list *messages, int text)
{
	char *raw = nullptr;
	if (ucl_get_str(top, "count", &raw) != 1) {
		warnx("invalid JSON, no 'count'");
		return -1;
	}
	int32_t count = repo_count(raw);
	free(raw);
	if (count < 0 || count > REPO_COUNT_MAX) {
		warnx("invalid JSON 'count': %d", count);
		return -1;
	}

	if (ucl_get_str_array(top, text == 1 ? "messages_text" : "messages", messages) != 1) {
		warnx("invalid JSON, no 'messages'");
		return -1;
	}

	const ucl_object_t *repo = nullptr;
	if (repo_find(top, &repo) == -1)
		return -1;

	ucl_iter_ptr it(ucl_object_iterate_new(repo));
	if (!it) {
		warnx("invalid JSON: cannot iterate over data");
		return -1;
	}
	int32_t read = 0;
	while (const ucl_object_t *cur = ucl_object_iterate_safe(it.get(), true)) {
		repo_entry *r = repo_entry_read(cur);
		if (r == nullptr)
			return -1;
		ptr_list_add(&g_repos, r);
		read++;
	}
	// A "count" of 3 with two elements in the list ends here. fetch_repo then returns before
	// repo_save, so the files on disk stay as they were.
	if (read != count) {
		warnx("error: repos count do not match: %d != %d", read, count);
		return -1;
	}
	return 0;
}

// Both type members must be "RSA", in any letter case. Callers must compare the result with 1,
// because the negative error values would pass a plain truth test.
int
repo_verify(const ucl_object_t *top, const char *data, size_t len)
{
	const ucl_object_t *pubkey = nullptr;
	const ucl_object_t *signature = nullptr;
	char *raw = nullptr;

	if (ucl_get_obj(top, "pubkey", &pubkey) != 1) {
		warnx("invalid JSON: cannot find 'pubkey'");
		return -1;
	}
	if (ucl_get_str(pubkey, "type", &raw) != 1) {
		warnx("invalid JSON: no public key type");
		return -1;
	}
	owned_text key_type(raw);
	if (strcasecmp(key_type.get(), "RSA") != 0) {
		warnx("invalid public key type: %s", key_type.get());
		return -1;
	}
	if (ucl_get_str(pubkey, "key", &raw) != 1) {
		warnx("invalid JSON: no public key");
		return -1;
	}
	owned_text key_text(raw);
	/* The answer only names the key; the one checked against is built in. */
	const char *pkey = sign_verify_pkey(key_text.get());
	if (pkey == nullptr) {
		warnx("invalid Public Key: %s\n", key_text.get());
		return -1;
	}

	if (ucl_get_obj(top, "signature", &signature) != 1) {
		warnx("invalid JSON: cannot find 'signature'");
		return -1;
	}
	if (ucl_get_str(signature, "type", &raw) != 1) {
		warnx("invalid JSON: no signature type");
		return -1;
	}
	owned_text sig_type(raw);
	if (strcasecmp(sig_type.get(), "RSA") != 0) {
		warnx("invalid signature type: %s", sig_type.get());
		return -1;
	}
	if (ucl_get_str(signature, "signature", &raw) != 1) {
		warnx("invalid JSON: no signature");
		return -1;
	}
	owned_text sig(raw);

	int auth = sign_verify(pkey, data, len, sig.get());
	if (drosk_debug_sign() == 1) {
		printf("%s: key:\n%s\n", __func__, pkey);
		printf("%s: data:\n", __func__);
		fwrite(data, 1, len, stdout);
		printf("\n%s: signature:\n%s\n", __func__, sig.get());
		printf("%s: auth: %d\n", __func__, auth);
	}
	if (auth == 0)
		warnx("invalid signature");
	return auth;
}

namespace {

/* The files of one repository, in the order they are written. */
using repo_put_fn = int (*)(const char *base, const char *suffix, const repo_entry *r);
// One output file of a record: put gets the common base path and the suffix, and -1 from it stops
// the whole save.
struct repo_file {
	const char *suffix;
	repo_put_fn put;
};
constexpr repo_file repo_files[] = {
	{".abi", [](const char *b, const char *s, const repo_entry *r) { return file_put(b, s, r->abi, 0); }},
	{".altabi", [](const char *b, const char *s, const repo_entry *r) { return file_put(b, s, r->altabi, 0); }},
	{".conf", [](const char *b, const char *s, const repo_entry *r) { return file_put(b, s, r->conf, 1); }},
	{".descr", [](const char *b, const char *s, const repo_entry *r) { return file_put(b, s, r->descr, 0); }},
	{".name", [](const char *b, const char *s, const repo_entry *r) { return file_put(b, s, r->name, 0); }},
	{".version", [](const char *b, const char *s, const repo_entry *r) {
		return file_put(b, s, r->product != nullptr ? r->product : "unknown", 0);
	}},
	{"-cert.pem", [](const char *b, const char *s, const repo_entry *r) {
		return r->cert != nullptr ? cert_put(b, s, r->cert) : 0;
	}},
	{"-key.pem", [](const char *b, const char *s, const repo_entry *r) {
		return r->key != nullptr ? key_put(b, s, r->key) : 0;
	}},
	{".help", [](const char *b, const char *s, const repo_entry *r) {
		return r->help != nullptr ? file_put(b, s, r->help, 0) : 0;
	}},
	{".default", [](const char *b, const char *s, const repo_entry *r) {
		return r->def != 0 ? file_put(b, s, "1", 0) : 0;
	}},
	{".osversion", [](const char *b, const char *s, const repo_entry *r) {
		// The text "null", in any letter case, counts as no version, so no file is made.
		if (r->osversion == nullptr || strcasecmp(r->osversion, "null") == 0)
			return 0;
		return file_put(b, s, r->osversion, 0);
	}},
	{".release", [](const char *b, const char *s, const repo_entry *r) {
		return r->is_release != 0 ? file_put(b, s, "1", 0) : 0;
	}},
};

/* A name from the answer that becomes a file name must not leave its directory. */
bool
repo_file_name_ok(const char *name)
{
	// A slash would lead into another directory, and "." and ".." are directories themselves.
	// "a/b" is refused, while "..a" is an ordinary name and passes.
	return strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

/* Checked before anything is written, so a refused answer changes nothing on disk. */
int
repo_check_names(bool by_index)
{
	for (int32_t i = 0; i < g_repos.count; i++) {
		const auto *r = static_cast<const repo_entry *>(g_repos.items[i]);
		if (r->name == nullptr)
			continue;
		// The name becomes part of a path in two cases: when files are named by it, and when a
		// fingerprint has no fpname. By index and with an fpname, a name such as "a/b" reaches the
		// disk only as file content and is let through.
		bool name_in_path = !by_index || (r->fingerprint != nullptr && r->fpname == nullptr);
		if (name_in_path && !repo_file_name_ok(r->name)) {
			warnx("invalid repository name: %s", r->name);
			return -1;
		}
		if (r->fingerprint != nullptr && r->fpname != nullptr && !repo_file_name_ok(r->fpname)) {
			warnx("invalid fingerprint name: %s", r->fpname);
			return -1;
		}
	}
	return 0;
}

/* The files of record i under dir, and its fingerprint file under key_path. */
int
repo_save_one(int32_t i, const char *dir, const char *prefix, bool by_index, const char *key_path)
{
	const auto *r = static_cast<const repo_entry *>(g_repos.items[i]);
	if (r->name == nullptr)
		return -1;

	char base[FILE_PATH_MAX];
	// By index, record 10 with prefix "P" gets the base "P-repo-000a" under dir, to which the
	// table adds ".abi" and so on. By name, a record "main" gets "P-repo-main".
	int n = by_index
	    ? snprintf(base, sizeof(base), "%s/%s-repo-%04x", dir, prefix, static_cast<unsigned>(i))
	    : snprintf(base, sizeof(base), "%s/%s-repo-%s", dir, prefix, r->name);
	if (n < 0)
		return -1;
	// snprintf returns the length it wanted to write, without the terminator, so n equal to the
	// buffer size already means a cut name.
	if (static_cast<size_t>(n) >= sizeof(base)) {
		warnx("repobase too big: %zu bytes", static_cast<size_t>(n));
		return -1;
	}
	for (const repo_file &f : repo_files) {
		if (f.put(base, f.suffix, r) == -1)
			return -1;
	}

	// The fingerprint goes straight into key_path and takes no part in the swap of directories
	// done by repo_save.
	if (r->fingerprint == nullptr)
		return 0;
	char path[FILE_PATH_MAX];
	n = r->fpname != nullptr
	    ? snprintf(path, sizeof(path), "%s/%s", key_path, r->fpname)
	    : snprintf(path, sizeof(path), "%s/%s.%s", key_path, r->name, DROSK_KEY_DOMAIN);
	if (n < 0)
		return -1;
	if (static_cast<size_t>(n) >= sizeof(path)) {
		warnx("fingerprint file path too big: %zu bytes", static_cast<size_t>(n));
		return -1;
	}
	return file_put_internal(path, nullptr, r->fingerprint);
}

// Adds no slash of its own, so "-tmp" makes a sibling and "/pkg/repos" a path below. False means
// that buf holds a cut path, which must not be used.
bool
path_join(char (&buf)[FILE_PATH_MAX], const char *path, const char *tail)
{
	int n = snprintf(buf, sizeof(buf), "%s%s", path, tail);
	return n >= 0 && static_cast<size_t>(n) < sizeof(buf);
}

bool
is_dir(const char *path)
{
	struct stat sb;
	return lstat(path, &sb) == 0 && S_ISDIR(sb.st_mode);
}

} // namespace

int
repo_recover(const char *repo_path)
{
	char old[FILE_PATH_MAX], set[FILE_PATH_MAX];
	if (!path_join(old, repo_path, "-old") || !path_join(set, old, "/pkg/repos"))
		return 0;	/* the save refuses such a path by itself */
	struct stat sb;
	// Acts in one state: repo_path does not exist and "-old" holds pkg/repos. An error other than
	// ENOENT does not prove that repo_path is missing, so nothing is moved then.
	if (lstat(repo_path, &sb) == 0 || errno != ENOENT || !is_dir(old) || !is_dir(set))
		return 0;
	if (rename(old, repo_path) == -1) {
		warn("old restore");
		return -1;
	}
	return 0;
}

// The order matters: names are checked first, the whole set is built in "-tmp", and the current
// set is moved last, so a failure while writing leaves repo_path as it was. The check and the
// writing must use the same by_index, as it decides which names are checked.
int
repo_save(const char *repo_path, const char *key_path)
{
	if (g_repos.count == 0)
		return 0;
	if (strlen(repo_path) > REPO_PATH_MAX)
		return -1;
	bool by_index = drosk_installer() == 1 || drosk_repo_nstyle() == 1;
	if (repo_check_names(by_index) == -1)
		return -1;

	char tmp[FILE_PATH_MAX], dir[FILE_PATH_MAX], old[FILE_PATH_MAX];
	// A "-tmp" left by an interrupted save is removed first, or its files would end up in the new
	// set.
	if (!path_join(tmp, repo_path, "-tmp") || rmdir_force(tmp) == -1 ||
	    mkdir_p(tmp, REPO_DIR_MODE) == -1 || !path_join(dir, tmp, "/pkg/repos") ||
	    mkdir_p(dir, REPO_DIR_MODE) == -1)
		return -1;

	const char *product = si_get_product();
	if (product == nullptr)
		return -1;
	// filename_escape changes the text in place, so it gets a copy and si keeps the product name
	// as read.
	owned_text prefix(xstrdup(product));
	filename_escape(prefix.get());
	for (int32_t i = 0; i < g_repos.count; i++) {
		if (repo_save_one(i, dir, prefix.get(), by_index, key_path) == -1)
			return -1;
	}

	// rename cannot replace a directory that has entries, so the previous "-old" has to go, but
	// not before the new set is complete.
	if (!path_join(old, repo_path, "-old") || rmdir_force(old) == -1)
		return -1;
	// On a first save there is no current set and rename fails with ENOENT; moved then records
	// that there is nothing to put back.
	bool moved = true;
	if (rename(repo_path, old) == -1) {
		if (errno != ENOENT) {
			warn("old rename");
			return -1;
		}
		moved = false;
	}
	// After the rename above, repo_path does not exist until this one succeeds. If the process
	// ends in between, repo_recover finds the old set in "-old".
	if (rename(tmp, repo_path) == -1) {
		warn("cur rename");
		/* Never leave the system without a repository directory. */
		if (moved && rename(old, repo_path) == -1)
			warn("old restore");
		return -1;
	}
	return 0;
}

void
repo_print(void)
{
	for (int32_t i = 0; i < g_repos.count; i++) {
		const auto *r = static_cast<const repo_entry *>(g_repos.items[i]);
		printf("%s%s%s\t\t%s\n", or_null(r->name), r->is_release ? " (release)" : "",
		    r->def ? " (default)" : "", or_null(r->descr));
	}
}

void
repo_debug(void)
{
	printf("Repository data (%d):\n", g_repos.count);
	for (int32_t i = 0; i < g_repos.count; i++) {
		const auto *r = static_cast<const repo_entry *>(g_repos.items[i]);
		printf("name: %s%s%s\n", or_null(r->name), r->is_release ? " (release)" : "",
		    r->def ? " (default)" : "");
		printf("description: %s\n", or_null(r->descr));
		printf("abi: %s\n", or_null(r->abi));
		printf("altabi: %s\n", or_null(r->altabi));
		printf("osversion: %s\n", or_null(r->osversion));
		if (r->help != nullptr)
			printf("help text: %s\n", r->help);
		if (r->fingerprint != nullptr)
			printf("fingerprint: %s\n", r->fingerprint);
		if (r->fpname != nullptr)
			printf("fingerprint name: %s\n", r->fpname);
		if (r->cert != nullptr)
			printf("certificate: %s\n", r->cert);
		printf("conf: %s\n", or_null(r->conf));
		unsigned char *conf = nullptr;
		size_t conflen = 0;
		// conf is shown as received and then decoded. A null conf, or one that cannot be decoded,
		// gives an empty line instead.
		if (r->conf != nullptr && b64_decode(r->conf, strlen(r->conf), &conf, &conflen) == 0) {
			printf("%s\n", reinterpret_cast<const char *>(conf));
			free(conf);
		} else {
			printf("\n");
		}
		printf("\n");
	}
}
