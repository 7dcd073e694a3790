#include "installer/repo.h"

#include "installer/Kestrix.h"
#include "installer/state.h"
#include "installer/system.h"
#include "installer/ucl.h"
#include "installer/util.h"
#include "shared/exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace {

constexpr const char *REPOS_PATH_DEFAULT = "/usr/local/etc/Kestrix";
constexpr const char *REPO_PRODUCT = "Kestrix_Installer";
constexpr const char *REPO_FILE_PREFIX = "Kestrix_Installer-repo-";
constexpr std::string_view REPO_NAME_SUFFIX = ".name";
constexpr const char *REPO_SETUP_SCRIPT = "/usr/local/libexec/installer/backend/Kestrix-repo-setup";
constexpr std::string_view REPO_VEXA = "Kestrix Vexa";
constexpr const char *DROSK_HEADING = "Messages:";
constexpr int REPO_ID_MAX = 0xffff;
constexpr size_t REPO_CMD_MAX = 4096;
constexpr size_t REPO_DIR_MAX = 4096;
constexpr size_t REPO_FILE_MAX = 4095;
/* The longest message piece: a line reader's 4096-byte buffer less its NUL. */
constexpr size_t REPO_LINE_MAX = 4095;

struct _repos {
	std::vector<std::string> msg;	/* the client's lines of the last fetch */
	util_text repos_path;		/* null until repo_init */
	int selected_repo = -1;
	std::map<int, _repo> repos;	/* by ascending id */
};

_repos repos;

/*
 * The client's standard output cut into messages as a line reader with a
 * 4096-byte buffer cuts it: pieces of at most 4095 bytes, each ending at a
 * line feed or where the buffer is full, but never inside a character (its
 * start goes on to the next piece).  A piece that begins with the heading
 * is no message; the others lose their line end.
 */
class repo_lines {
public:
	explicit repo_lines(std::vector<std::string> *msg) : msg_(msg) {}

	void add(std::string_view chunk)
	{
		while (!chunk.empty()) {
			size_t nl = chunk.find('\n');
			size_t take = std::min(REPO_LINE_MAX - piece_.size(),
			    nl == std::string_view::npos ? chunk.size() : nl + 1);
			piece_.append(chunk.substr(0, take));
			chunk.remove_prefix(take);
			if (piece_.back() == '\n')
				end_piece(0);
			else if (piece_.size() == REPO_LINE_MAX)
				end_piece(ucl_utf8_cut(piece_));
		}
	}

	/* At the end of the output: what is left is the last piece. */
	void finish()
	{
		if (!piece_.empty())
			end_piece(0);
	}

private:
	/* Keeps the piece but its last `carry` bytes, which begin the next one. */
	void end_piece(size_t carry)
	{
		std::string next = piece_.substr(piece_.size() - carry);
		piece_.resize(piece_.size() - carry);
		if (!piece_.starts_with(DROSK_HEADING)) {
			/* A text ends at its first zero byte. */
			piece_.resize(strlen(piece_.c_str()));
			strip_crlf(piece_.data());
			msg_->emplace_back(piece_.c_str());
		}
		piece_ = std::move(next);
	}

	std::vector<std::string> *msg_;
	std::string piece_;
};

/* The client's standard error is not read: its failure sentence comes on standard output. */
int
repo_lines_cb(char *buf, ssize_t buflen, int fd, void *arg)
{
	if (fd == STDOUT_FILENO)
		static_cast<repo_lines *>(arg)->add(std::string_view(buf, static_cast<size_t>(buflen)));
	return 0;
}

/* A repository listed under the id, or null; ids above 0xffff (so -1) are never listed. */
const _repo *
repo_find(int id)
{
	if (static_cast<unsigned>(id) > REPO_ID_MAX)
		return nullptr;
	auto it = repos.repos.find(id);
	return it != repos.repos.end() ? &it->second : nullptr;
}

int
repofile_load(const char *chroot, const char *repos_path, const char *product, int id,
    const char *ext, util_text *text, size_t *len)
{
	util_text path(repofile_fname(chroot, repos_path, product, id, ext));
	if (!path)
		return -1;
	char *buf = nullptr;
	int rc = file_load(path.get(), &buf, len);
	text->reset(buf);
	return rc;
}

int
repofile_exist(const char *chroot, const char *repos_path, const char *product, int id,
    const char *ext)
{
	util_text path(repofile_fname(chroot, repos_path, product, id, ext));
	if (!path)
		return -1;
	util_fd fd(open(path.get(), O_RDONLY | O_CLOEXEC));
	return fd.get() != -1 ? 1 : 0;
}

/* Inserts a repository unless its id is listed already: the first one read wins. */
void
repo_add(int id, const char *name, const char *desc, int def, int vexa)
{
	repos.repos.try_emplace(id, _repo{id, def, vexa, name, desc});
}

/*
 * The number of a directory entry named "Kestrix_Installer-repo-<hex>.name",
 * read the way scanf's "%x" reads it (blanks, a sign and "0x" allowed), or
 * -1 when the name holds none.  A number that does not fit comes back as
 * UINT_MAX, above every id.
 */
long long
repo_entry_id(const char *name)
{
	size_t len = strlen(name);
	if (len < 6 || !std::string_view(name, len).ends_with(REPO_NAME_SUFFIX))
		return -1;
	size_t plen = strlen(REPO_FILE_PREFIX);
	if (strncmp(name, REPO_FILE_PREFIX, plen) != 0)
		return -1;
	const char *num = name + plen;
	char *end = nullptr;
	errno = 0;
	unsigned long v = strtoul(num, &end, 16);
	if (end == num)
		return -1;
	if (errno == ERANGE || v > UINT_MAX)
		v = UINT_MAX;
	return static_cast<long long>(v);
}

/*
 * The id a request posted, a hexadecimal number written whole: an optional
 * "-", an optional "0x", then digits.  Its value, held within 32 bits (a
 * signed or an unsigned int), or nothing for a text that is no number.
 */
std::optional<long long>
repo_id_parse(const char *text)
{
	const bool negative = text[0] == '-';
	if (negative)
		text++;
	if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
		text += 2;
	size_t n = strlen(text);
	if (n < 1 || strspn(text, "0123456789abcdefABCDEF") != n)
		return std::nullopt;
	errno = 0;
	unsigned long long v = strtoull(text, nullptr, 16);
	if (negative)
		return errno == ERANGE || v > (1ULL << 31) ? INT32_MIN : -static_cast<long long>(v);
	return errno == ERANGE || v > UINT32_MAX ? UINT32_MAX : static_cast<long long>(v);
}

/* An id as the catalogue writes it: four lower-case hexadecimal digits. */
std::string
repo_id_text(int id)
{
	char text[16];
	snprintf(text, sizeof(text), "%04x", static_cast<unsigned>(id));
	return text;
}

int
repo_info_one(ucl_object_t *array, const _repo &r)
{
	ucl_object_t *o = ucl_object_typed_new(UCL_OBJECT);
	if (o == nullptr)
		return -1;
	bool ok = ucl_string_add(o, "id", repo_id_text(r.id).c_str()) == 0 &&
	    ucl_string_add(o, "name", r.name.c_str()) == 0 &&
	    ucl_string_add(o, "desc", r.desc.c_str()) == 0 &&
	    (r.def == 0 || ucl_bool_add(o, "default", true) == 0) &&
	    ucl_string_add(o, "type", r.vexa == 1 ? "Vexa" : "GX") == 0;
	if (!ok || !ucl_array_append(array, o)) {
		ucl_object_unref(o);
		return -1;
	}
	return 0;
}

} // namespace

void
repo_init(void)
{
	repo_data_reset();
	repos.repos_path.reset(util_strdup(REPOS_PATH_DEFAULT));
	repos.selected_repo = -1;
}

void
repo_data_reset(void)
{
	repos.repos.clear();
	repos.msg.clear();
}

void
repo_reset(void)
{
	repo_data_reset();
	repos.selected_repo = -1;
	if (repos.repos_path)
		repos.repos_path.reset(util_strdup(REPOS_PATH_DEFAULT));
	state_clear(STATE_REPO_FETCH_DONE);
	state_clear(STATE_REPO_SETUP_DONE);
}

int
repo_fetch(const char *chroot, const char *repos_path)
{
	util_text cmd;
	int measured, actual;
	int rc = util_format(&cmd, REPO_CMD_MAX, &measured, &actual, "%s -d %s%s -It", DROSK_PATH,
	    chroot, repos_path);
	if (rc == UTIL_FORMAT_DISAGREE)
		syslog(LOG_INFO, "failed to build the command string");
	if (rc != UTIL_FORMAT_OK)
		return -1;

	/* The command line is only measured and logged: the client runs without a shell. */
	std::string dir = std::string(chroot) + repos_path;
	const char *const argv[] = {DROSK_PATH, "-d", dir.c_str(), "-It", nullptr};
	repo_lines lines(&repos.msg);
	int status = exec(argv, repo_lines_cb, &lines);
	lines.finish();
	{
		ucl_utf8_report report("repo_fetch");
		for (const std::string &m : repos.msg)
			report.check(m);
	}
	if (status == -1) {
		syslog(LOG_INFO, "failed to run \"%s\"", cmd.get());
		return -1;
	}
	return status == 0 ? 0 : -1;
}

char *
repofile_fname(const char *chroot, const char *repos_path, const char *product, int id,
    const char *ext)
{
	util_text path;
	int measured, actual;
	if (util_format(&path, REPO_FILE_MAX, &measured, &actual, "%s%s/pkg/repos/%s-repo-%04x%s",
		chroot, repos_path, product, static_cast<unsigned>(id), ext) == UTIL_FORMAT_DISAGREE)
		syslog(LOG_INFO, "%s: format len disagree %d != %d", "repofile_fname", actual, measured);
	return path.release();
}

int
repo_parse(const char *chroot, const char *repos_path)
{
	util_text path;
	int measured, actual;
	int rc = util_format(&path, REPO_DIR_MAX, &measured, &actual, "%s%s/pkg/repos", chroot,
	    repos_path);
	if (rc == UTIL_FORMAT_DISAGREE)
		syslog(LOG_INFO, "format size disagree: %d != %d", measured, actual);
	if (rc != UTIL_FORMAT_OK)
		return -1;
	util_dir dir(opendir(path.get()));
	if (!dir)
		return -1;

	ucl_utf8_report report("repo_parse");
	while (const dirent *e = readdir(dir.get())) {
		long long n = repo_entry_id(e->d_name);
		if (n == -1)
			continue;
		if (n > REPO_ID_MAX) {
			syslog(LOG_INFO, "%s: Invalid repo id: %04x", "repo_parse", static_cast<unsigned>(n));
			continue;
		}
		int id = static_cast<int>(n);

		/* Always the canonical names, whatever form the entry's number had. */
		util_text name, desc, version;
		size_t version_len = 0;
		if (repofile_load(chroot, repos_path, REPO_PRODUCT, id, ".name", &name, nullptr) != 0) {
			dir.reset();
			syslog(LOG_INFO, "%s: failed to load repo id: %04x", "repo_parse", id);
			return -1;
		}
		if (repofile_load(chroot, repos_path, REPO_PRODUCT, id, ".descr", &desc, nullptr) != 0 ||
		    repofile_load(chroot, repos_path, REPO_PRODUCT, id, ".version", &version,
			&version_len) != 0)
			return -1;
		int def = repofile_exist(chroot, repos_path, REPO_PRODUCT, id, ".default");
		/* The whole file: a line end after the name makes it another edition. */
		int vexa = std::string_view(version.get(), version_len) == REPO_VEXA ? 1 : 0;
		if (vexa == 1 || gx_repos_get() != 0) {
			report.check(name.get());
			report.check(desc.get());
			repo_add(id, name.get(), desc.get(), def, vexa);
		}
	}
	return closedir(dir.release()) == 0 ? 0 : -1;
}

int
repo_setup(const char *chroot, const char *repos_path, const char *repo)
{
	if (repo == nullptr || repos.repos.empty())
		return -1;
	std::optional<long long> parsed = repo_id_parse(repo);
	if (!parsed) {
		syslog(LOG_INFO, "%s: Invalid repo id: %s", "repo_setup", repo);
		return -1;
	}
	/* Shown as the 32 bits an int holds: -1 is ffffffff. */
	if (*parsed < 0 || *parsed > REPO_ID_MAX) {
		syslog(LOG_INFO, "%s: Invalid repo id: %04x", "repo_setup",
		    static_cast<unsigned>(static_cast<uint32_t>(*parsed)));
		return -1;
	}
	int id = static_cast<int>(*parsed);
	if (repo_find(id) == nullptr)
		return -1;

	/* The script gets the id as the catalogue writes it, never the posted text. */
	std::string idtext = repo_id_text(id);
	const char *const argv[] = {REPO_SETUP_SCRIPT, "-C", chroot, "-D", repos_path, "-r",
	    idtext.c_str(), "-n", REPO_PRODUCT, nullptr};
	/*
	 * The script may have written part of the repository's files: after a
	 * failure nothing counts as set up, and the install waits for a set-up
	 * that succeeds.
	 */
	if (exec(argv, exec_syslog_cb, nullptr) != 0) {
		repos.selected_repo = -1;
		state_clear(STATE_REPO_SETUP_DONE);
		return -1;
	}
	repos.selected_repo = id;
	return 0;
}

const _repo *
repo_selected_get(void)
{
	return repo_find(repos.selected_repo);
}

int
repo_is_vexa(void)
{
	const _repo *r = repo_selected_get();
	if (r == nullptr)
		return -1;
	return r->vexa == 1 ? 1 : 0;
}

int
repo_info(ucl_object_t *top)
{
	ucl_object_t *array = ucl_obj_add(top, UCL_ARRAY, "repos");
	if (array == nullptr)
		return -1;
	for (const auto &[id, r] : repos.repos) {
		if (repo_info_one(array, r) != 0)
			return -1;
	}
	if (ucl_int_add(top, "repo_count", repos.repos.size()) != 0)
		return -1;
	for (const std::string &m : repos.msg) {
		if (ucl_string_add(top, "repo_messages", m.c_str()) != 0)
			return -1;
	}
	std::string selected = static_cast<unsigned>(repos.selected_repo) <= REPO_ID_MAX ?
	    repo_id_text(repos.selected_repo) : "none";
	if (ucl_string_add(top, "selected_repo", selected.c_str()) != 0)
		return -1;
	return ucl_string_add(top, "repos_path", repos_path_get());
}

const char *
repos_path_get(void)
{
	return repos.repos_path ? repos.repos_path.get() : "";
}
