/* The repository file set, the fingerprint files and the directory swap. */
#include <sys/resource.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "repo-client/drosk.h"
#include "repo-client/drosk_config.h"
#include "repo-client/repo.h"
#include "repo-client/system.h"
#include "repo-client/util.h"
#include "support.h"

using namespace rc_test;

/*
 * Fault injection for the directory swap: the next rename to a path ending
 * in rename_fail_suffix fails with EXDEV, once.  Everything else renames
 * for real.
 */
static std::string rename_fail_suffix;

extern "C" int
rename(const char *from, const char *to) noexcept
{
	std::string t = to;
	if (!rename_fail_suffix.empty() && t.size() >= rename_fail_suffix.size() &&
	    t.compare(t.size() - rename_fail_suffix.size(), std::string::npos, rename_fail_suffix) == 0) {
		rename_fail_suffix.clear();
		errno = EXDEV;
		return -1;
	}
	return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace {

struct rec {
	std::string name = "main";
	std::string descr = "Main repository";
	std::string conf = "Y29uZg==";	/* "conf" */
	std::string abi = "FreeBSD:14:amd64";
	std::string altabi = "freebsd:14:x86:64";
	std::optional<std::string> fingerprint, fpname, help, osversion, product, key, cert;
	int32_t def = 0;
	int32_t is_release = 0;
};

char *
dup_or_null(const std::optional<std::string> &s)
{
	return s ? xstrdup(s->c_str()) : nullptr;
}

void
add_repo(const rec &r)
{
	auto *e = static_cast<repo_entry *>(xcalloc(1, sizeof(repo_entry)));
	*e = repo_entry{
		.abi = xstrdup(r.abi.c_str()),
		.altabi = xstrdup(r.altabi.c_str()),
		.conf = xstrdup(r.conf.c_str()),
		.descr = xstrdup(r.descr.c_str()),
		.fingerprint = dup_or_null(r.fingerprint),
		.fpname = dup_or_null(r.fpname),
		.help = dup_or_null(r.help),
		.name = xstrdup(r.name.c_str()),
		.osversion = dup_or_null(r.osversion),
		.product = dup_or_null(r.product),
		.key = dup_or_null(r.key),
		.cert = dup_or_null(r.cert),
		.def = r.def,
		.is_release = r.is_release,
	};
	ptr_list_add(&g_repos, e);
}

/* Every file under dir with its bytes; directories as "name/" with no bytes. */
std::map<std::string, std::string>
contents(const std::string &dir)
{
	std::map<std::string, std::string> m;
	for (const std::string &name : tree(dir))
		m[name] = name.back() == '/' ? "" : slurp(dir + "/" + name);
	return m;
}

class Files : public testing::Test {
protected:
	void SetUp() override
	{
		drosk_settings_reset();
		repos_reset();
		record.product = const_cast<char *>("Kestrix");
		si = &record;
		ASSERT_EQ(mkdir((dir / "etc").c_str(), 0755), 0);
		ASSERT_EQ(mkdir(keys.c_str(), 0755), 0);
	}
	void TearDown() override
	{
		si = nullptr;
		rename_fail_suffix.clear();
		drosk_settings_reset();
		repos_reset();
	}
	output save(int *rc)
	{
		return capture([&] { *rc = repo_save(repo.c_str(), keys.c_str()); });
	}
	/* A first set on disk, written the way the client writes one. */
	void previous_set()
	{
		add_repo({.name = "previous"});
		int rc = -1;
		save(&rc);
		ASSERT_EQ(rc, 0);
		repos_reset();
	}

	scratch_dir dir;
	std::string repo = dir / "etc/Kestrix";
	std::string keys = dir / "keys";
	si_info record{};
};

TEST_F(Files, FullSet)
{
	struct {
		int installer;
		const char *product;
		std::string first, second;	/* the two repositories' base names */
	} namings[] = {
		{1, "Kestrix Installer", "Kestrix_Installer-repo-0000", "Kestrix_Installer-repo-0001"},
		{0, "Kestrix", "Kestrix-repo-vexa", "Kestrix-repo-tarvel"},
	};
	for (const auto &n : namings) {
		rmdir_force(repo.c_str());
		rmdir_force(keys.c_str());
		ASSERT_EQ(mkdir(keys.c_str(), 0755), 0);
		repos_reset();
		drosk_settings.installer = n.installer;
		record.product = const_cast<char *>(n.product);
		std::string cert(65, 'C');
		std::string key(64, 'K');
		add_repo({.name = "vexa", .descr = "Kestrix Vexa 24.1", .conf = "dXJsOiBodHRwczovL3BrZy8KAGhpZGRlbg==",
		    .fingerprint = "function: sha256\nfingerprint: ab12", .help = "Help text",
		    .osversion = "1400097", .product = "Kestrix Vexa", .key = key, .cert = cert,
		    .def = 1, .is_release = 1});
		add_repo({.name = "tarvel", .descr = "", .fingerprint = "fp2", .fpname = "tarvel.pub",
		    .osversion = "NULL"});

		int rc = -1;
		output o = save(&rc);
		ASSERT_EQ(rc, 0) << o.err;
		EXPECT_EQ(o.err, "");

		const std::string p0 = "pkg/repos/" + n.first, p1 = "pkg/repos/" + n.second;
		std::map<std::string, std::string> want = {
			{"pkg/", ""},
			{"pkg/repos/", ""},
			{p0 + ".abi", "FreeBSD:14:amd64"},
			{p0 + ".altabi", "freebsd:14:x86:64"},
			{p0 + ".conf", "url: https://pkg/\n"},	/* up to the first zero byte */
			{p0 + ".descr", "Kestrix Vexa 24.1"},
			{p0 + ".name", "vexa"},
			{p0 + ".version", "Kestrix Vexa"},
			{p0 + "-cert.pem", "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'C') +
			    "\nC\n-----END CERTIFICATE-----\n"},
			{p0 + "-key.pem", "-----BEGIN RSA PRIVATE KEY-----\n" + key + "\n-----END RSA PRIVATE KEY-----\n"},
			{p0 + ".help", "Help text"},
			{p0 + ".default", "1"},
			{p0 + ".osversion", "1400097"},
			{p0 + ".release", "1"},
			{p1 + ".abi", "FreeBSD:14:amd64"},
			{p1 + ".altabi", "freebsd:14:x86:64"},
			{p1 + ".conf", "conf"},
			{p1 + ".descr", ""},
			{p1 + ".name", "tarvel"},
			{p1 + ".version", "unknown"},
		};
		EXPECT_EQ(contents(repo), want) << n.product;
		EXPECT_EQ(contents(keys), (std::map<std::string, std::string>{
			{std::string("vexa.") + DROSK_KEY_DOMAIN, "function: sha256\nfingerprint: ab12"},
			{"tarvel.pub", "fp2"},
		}));

		mode_t mask = umask(0);
		umask(mask);
		EXPECT_EQ(mode_of(repo + "/" + p0 + "-key.pem"), 0600 & ~mask);
		EXPECT_EQ(mode_of(repo + "/" + p0 + "-cert.pem"), 0644 & ~mask);
		EXPECT_EQ(mode_of(repo + "/" + p1 + ".name"), 0644 & ~mask);
		EXPECT_EQ(mode_of(repo + "/pkg/repos"), 0755 & ~mask);
		EXPECT_FALSE(exists(repo + "-tmp"));
		EXPECT_FALSE(exists(repo + "-old"));
	}
}

TEST_F(Files, Naming)
{
	struct {
		int installer, nstyle;
		const char *product;
		const char *eleventh;	/* base of the eleventh repository's files */
	} cases[] = {
		{0, 0, "Kestrix", "Kestrix-repo-r10"},
		{0, 1, "Kestrix", "Kestrix-repo-000a"},
		{1, 0, "Kestrix Installer", "Kestrix_Installer-repo-000a"},
		{0, 0, "Kestrix 2", "Kestrix__-repo-r10"},
	};
	for (const auto &c : cases) {
		repos_reset();
		drosk_settings.installer = c.installer;
		drosk_settings.repo_nstyle = c.nstyle;
		record.product = const_cast<char *>(c.product);
		for (int i = 0; i < 11; i++)
			add_repo({.name = "r" + std::to_string(i)});
		int rc = -1;
		output o = save(&rc);
		ASSERT_EQ(rc, 0) << o.err;
		EXPECT_EQ(slurp(repo + "/pkg/repos/" + c.eleventh + ".name"), "r10") << c.eleventh;
	}
}

TEST_F(Files, SameNameTwiceWithoutIndexNames)
{
	add_repo({.name = "dup", .descr = "first", .help = "only the first has help"});
	add_repo({.name = "dup", .descr = "second"});
	int rc = -1;
	save(&rc);
	ASSERT_EQ(rc, 0);
	EXPECT_EQ(slurp(repo + "/pkg/repos/Kestrix-repo-dup.descr"), "second");
	EXPECT_EQ(slurp(repo + "/pkg/repos/Kestrix-repo-dup.help"), "only the first has help");
}

TEST_F(Files, FilenameEscape)
{
	struct {
		std::string in, out;
	} cases[] = {
		{"Kestrix Installer", "Kestrix_Installer"},
		{"Kestrix 2", "Kestrix__"},
		{"a-b.c/d", "a_b_c_d"},
		{"\xc3\xa9t\xc3\xa9", "__t__"},
		{"", ""},
	};
	for (const auto &c : cases) {
		std::string s = c.in;
		filename_escape(s.data());
		EXPECT_EQ(s, c.out) << c.in;
	}
	filename_escape(nullptr);
}

TEST_F(Files, SecondSaveLeavesTheFirstInOld)
{
	EXPECT_FALSE(exists(repo));
	add_repo({.name = "first"});
	int rc = -1;
	save(&rc);
	ASSERT_EQ(rc, 0);
	EXPECT_FALSE(exists(repo + "-old")) << "no earlier directory to keep";
	auto first = contents(repo);

	repos_reset();
	add_repo({.name = "second"});
	save(&rc);
	ASSERT_EQ(rc, 0);
	EXPECT_EQ(contents(repo + "-old"), first);
	EXPECT_EQ(slurp(repo + "/pkg/repos/Kestrix-repo-second.name"), "second");
	EXPECT_FALSE(exists(repo + "/pkg/repos/Kestrix-repo-first.name"));
	EXPECT_FALSE(exists(repo + "-tmp"));
}

TEST_F(Files, NoRecordChangesNothing)
{
	previous_set();
	ASSERT_EQ(mkdir((repo + "-tmp").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((repo + "-old").c_str(), 0755), 0);
	auto before = contents(dir.path());
	int rc = -1;
	output o = save(&rc);
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(contents(dir.path()), before);
}

TEST_F(Files, FileSizeLimits)
{
	std::string base = dir / "f";
	struct {
		size_t size;
		int rc;
		std::string err;
	} cases[] = {
		{16383, 0, ""},
		{16384, -1, warning("file too big: 16384 bytes (MAX: 16 KiB): " + base + ".txt")},
	};
	for (const auto &c : cases) {
		unlink((base + ".txt").c_str());
		std::string text(c.size, 'x');
		int rc = 99;
		output o = capture([&] { rc = file_put_internal(base.c_str(), ".txt", text.c_str()); });
		EXPECT_EQ(rc, c.rc) << c.size;
		EXPECT_EQ(o.err, c.err);
		EXPECT_EQ(exists(base + ".txt"), c.rc == 0) << "a refused file is not created";
	}

	/* Through the writer: the save fails before any swap. */
	previous_set();
	auto before = contents(repo);
	add_repo({.name = "big", .descr = std::string(16384, 'd')});
	int rc = 0;
	output o = save(&rc);
	EXPECT_EQ(rc, -1);
	EXPECT_EQ(o.err, warning("file too big: 16384 bytes (MAX: 16 KiB): " + repo +
	    "-tmp/pkg/repos/Kestrix-repo-big.descr"));
	EXPECT_EQ(contents(repo), before);
}

TEST_F(Files, PathLimits)
{
	std::string base(4090, 'p');
	int rc = 0;
	output o = capture([&] { rc = file_put_internal(base.c_str(), ".abcdef", "x"); });
	EXPECT_EQ(rc, -1);
	EXPECT_EQ(o.err, warning("file path too long: 4098 bytes (MAX: 4096): " + base + ".abcdef\n"));

	/* A repository directory over 4080 bytes fails at once, silently. */
	add_repo({});
	std::string deep = dir / std::string(4081 - dir.path().size() - 1, 'd');
	o = capture([&] { rc = repo_save(deep.c_str(), keys.c_str()); });
	EXPECT_EQ(rc, -1);
	EXPECT_EQ(o.err, "");

	/* A name that makes the base path too long. */
	repos_reset();
	add_repo({.name = std::string(4096, 'n')});
	o = save(&rc);
	EXPECT_EQ(rc, -1);
	size_t len = (repo + "-tmp/pkg/repos/Kestrix-repo-").size() + 4096;
	EXPECT_EQ(o.err, warning("repobase too big: " + std::to_string(len) + " bytes"));
}

TEST_F(Files, Pem)
{
	std::string base = dir / "x";
	const std::string b = "-----BEGIN CERTIFICATE-----\n", e = "-----END CERTIFICATE-----\n";
	struct {
		size_t size;
		int rc;
		std::string err;
		std::string lines;	/* the body, for small sizes */
	} cases[] = {
		{0, 0, "", ""},
		{64, 0, "", std::string(64, 'a') + "\n"},
		{65, 0, "", std::string(64, 'a') + "\na\n"},
		{16000, 0, "", ""},		/* 16304 bytes assembled: fits */
		{16100, -1, "", ""},		/* 16406 bytes assembled: silently refused */
		{16384, -1, "", ""},
		{16385, -1, warning("key file too big: 16385 bytes"), ""},
	};
	for (const auto &c : cases) {
		unlink((base + "-cert.pem").c_str());
		std::string text(c.size, 'a');
		int rc = 99;
		output o = capture([&] { rc = cert_put(base.c_str(), "-cert.pem", text.c_str()); });
		EXPECT_EQ(rc, c.rc) << c.size;
		EXPECT_EQ(o.err, c.err) << c.size;
		EXPECT_EQ(exists(base + "-cert.pem"), c.rc == 0) << c.size;
		if (c.size <= 65) {
			EXPECT_EQ(slurp(base + "-cert.pem"), b + c.lines + e) << c.size;
		}
	}
}

/* The file-size limit makes the writes of the second repository fail part way. */
TEST_F(Files, WriteFailsPartWay)
{
	previous_set();
	auto before = contents(repo);
	add_repo({.name = "small"});
	add_repo({.name = "large", .help = std::string(12000, 'h')});
	output o = run_forked([&] {
		signal(SIGXFSZ, SIG_IGN);
		struct rlimit lim = {4096, 4096};
		setrlimit(RLIMIT_FSIZE, &lim);
		return repo_save(repo.c_str(), keys.c_str()) == -1 ? 1 : 0;
	});
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.err, warning("write: File too large"));
	EXPECT_EQ(contents(repo), before);
	EXPECT_FALSE(exists(repo + "-old"));
	EXPECT_EQ(slurp(repo + "-tmp/pkg/repos/Kestrix-repo-small.name"), "small");
	EXPECT_EQ(slurp(repo + "-tmp/pkg/repos/Kestrix-repo-large.help").size(), 4096u);
}

TEST_F(Files, NamesThatLeaveTheirDirectoryAreRefused)
{
	struct {
		int installer;
		rec r;
		std::string err;	/* empty: accepted */
	} cases[] = {
		{0, {.name = "../escape"}, warning("invalid repository name: ../escape")},
		{0, {.name = ".."}, warning("invalid repository name: ..")},
		{0, {.name = "."}, warning("invalid repository name: .")},
		{0, {.name = "ok", .fingerprint = "f", .fpname = "../../etc/passwd"},
		    warning("invalid fingerprint name: ../../etc/passwd")},
		{0, {.name = "ok", .fingerprint = "f", .fpname = ".."}, warning("invalid fingerprint name: ..")},
		{1, {.name = "a/b", .fingerprint = "f"}, warning("invalid repository name: a/b")},
		{1, {.name = "a/b"}, ""},			/* named by position */
		{1, {.name = "a/b", .fingerprint = "f", .fpname = "fp"}, ""},
		{0, {.name = "ok", .fpname = "../unused"}, ""},	/* no fingerprint, no file */
	};
	for (const auto &c : cases) {
		repos_reset();
		rmdir_force(repo.c_str());
		rmdir_force(keys.c_str());
		mkdir(keys.c_str(), 0755);
		drosk_settings.installer = c.installer;
		record.product = const_cast<char *>(c.installer ? "Kestrix Installer" : "Kestrix");
		add_repo({.name = "first", .fingerprint = "first"});
		add_repo(c.r);
		int rc = 99;
		output o = save(&rc);
		EXPECT_EQ(o.err, c.err) << c.r.name;
		EXPECT_EQ(rc, c.err.empty() ? 0 : -1) << c.r.name;
		if (!c.err.empty()) {
			/* Refused before anything is written. */
			EXPECT_FALSE(exists(repo)) << c.r.name;
			EXPECT_FALSE(exists(repo + "-tmp")) << c.r.name;
			EXPECT_EQ(tree(keys), std::vector<std::string>{}) << c.r.name;
		}
	}
	EXPECT_FALSE(exists(dir / "passwd"));
}

/* Failures after the staging directory was made: the repository directory keeps its set. */
TEST_F(Files, FailuresBeforeTheSwap)
{
	struct {
		const char *what;
		const char *product;
		rec r;
		std::string key_path;
		std::string err;
	} cases[] = {
		{"no product name", nullptr, {}, keys, ""},
		{"key directory missing", "Kestrix", {.fingerprint = "f"}, dir / "nokeys",
		    warning("open: No such file or directory")},
		/* The path and its terminator need 4097 bytes. */
		{"fingerprint path too big", "Kestrix",
		    {.fingerprint = "f", .fpname = std::string(4095 - keys.size(), 'f')}, keys,
		    warning("fingerprint file path too big: 4096 bytes")},
	};
	previous_set();
	auto before = contents(repo);
	for (const auto &c : cases) {
		repos_reset();
		record.product = const_cast<char *>(c.product);
		add_repo(c.r);
		int rc = 0;
		output o = capture([&] { rc = repo_save(repo.c_str(), c.key_path.c_str()); });
		EXPECT_EQ(rc, -1) << c.what;
		EXPECT_EQ(o.err, c.err) << c.what;
		EXPECT_EQ(contents(repo), before) << c.what;
		EXPECT_FALSE(exists(repo + "-old")) << c.what;
		EXPECT_EQ(tree(keys), std::vector<std::string>{}) << c.what;
	}
}

TEST_F(Files, FailedRenames)
{
	struct {
		const char *failing;	/* the rename that fails, by its target */
		std::string err;
		bool old_left;
	} cases[] = {
		{"-old", "old rename: Invalid cross-device link", false},
		{"/Kestrix", "cur rename: Invalid cross-device link", false},
	};
	for (const auto &c : cases) {
		rmdir_force(repo.c_str());
		rmdir_force((repo + "-old").c_str());
		previous_set();
		auto before = contents(repo);
		add_repo({.name = "new"});
		rename_fail_suffix = c.failing;
		int rc = 0;
		output o = save(&rc);
		EXPECT_EQ(rc, -1) << c.failing;
		EXPECT_EQ(o.err, warning(c.err));
		/* The repository directory is still there, with the earlier set. */
		EXPECT_EQ(contents(repo), before) << c.failing;
		EXPECT_EQ(exists(repo + "-old"), c.old_left) << c.failing;
		EXPECT_EQ(slurp(repo + "-tmp/pkg/repos/Kestrix-repo-new.name"), "new") << c.failing;
		repos_reset();
	}
}

/* A save cut short between its two renames: only a set in "-old" with nothing in its place goes back. */
TEST_F(Files, RecoverPutsTheOldSetBack)
{
	std::string old = repo + "-old", elsewhere = dir / "elsewhere";
	/* The previous set in place, and nothing else. */
	auto reset = [&] {
		for (const std::string &p : {repo, old, elsewhere})
			rmdir_force(p.c_str());
		unlink(old.c_str());
		previous_set();
	};
	struct {
		const char *what;
		std::function<void()> scene;	/* from the previous set in place */
		bool restored;
	} cases[] = {
		{"set moved aside", [&] { ASSERT_EQ(rename(repo.c_str(), old.c_str()), 0); }, true},
		{"set in place, an older one aside", [&] { previous_set(); }, false},
		{"nothing anywhere", [&] { rmdir_force(repo.c_str()); }, false},
		{"no set in -old", [&] {
			rmdir_force(repo.c_str());
			ASSERT_EQ(mkdir(old.c_str(), 0755), 0);
		}, false},
		{"-old a link to a set", [&] {
			ASSERT_EQ(rename(repo.c_str(), elsewhere.c_str()), 0);
			ASSERT_EQ(symlink(elsewhere.c_str(), old.c_str()), 0);
		}, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		reset();
		auto set = contents(repo);
		c.scene();
		auto before = contents(dir.path());
		int rc = -1;
		output o = capture([&] { rc = repo_recover(repo.c_str()); });
		EXPECT_EQ(rc, 0);
		EXPECT_EQ(o.err, "");
		if (c.restored) {
			EXPECT_EQ(contents(repo), set);
			EXPECT_FALSE(exists(old));
		} else {
			EXPECT_EQ(contents(dir.path()), before);
		}
	}

	/* The set stays aside when it cannot be put back, and the run fails. */
	reset();
	ASSERT_EQ(rename(repo.c_str(), old.c_str()), 0);
	rename_fail_suffix = "/Kestrix";
	int rc = 0;
	output o = capture([&] { rc = repo_recover(repo.c_str()); });
	EXPECT_EQ(rc, -1);
	EXPECT_EQ(o.err, warning("old restore: Invalid cross-device link"));
	EXPECT_FALSE(exists(repo));
	EXPECT_TRUE(exists(old + "/pkg/repos/Kestrix-repo-previous.name"));
}

TEST_F(Files, RemovalStaysInsideTheTree)
{
	/* The staging path is a link to a directory, the old path a file. */
	std::string outside = dir / "outside";
	ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
	spit(outside + "/keep", "k");
	ASSERT_EQ(symlink(outside.c_str(), (repo + "-tmp").c_str()), 0);
	add_repo({});
	int rc = 0;
	save(&rc);
	EXPECT_EQ(rc, -1);
	EXPECT_EQ(slurp(outside + "/keep"), "k");

	unlink((repo + "-tmp").c_str());
	spit(repo + "-old", "a file");
	save(&rc);
	EXPECT_EQ(rc, -1);
	EXPECT_FALSE(exists(repo));
	EXPECT_EQ(slurp(repo + "-old"), "a file");
}

TEST_F(Files, RmdirForce)
{
	std::string outside = dir / "outside";
	ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
	spit(outside + "/file", "f");
	std::string t = dir / "t";

	EXPECT_EQ(rmdir_force((dir / "missing").c_str()), 0);
	spit(dir / "plain", "p");
	EXPECT_EQ(rmdir_force((dir / "plain").c_str()), -1);
	EXPECT_TRUE(exists(dir / "plain"));

	/* Nested directories, files and a link to a file: all gone, the target stays. */
	ASSERT_EQ(mkdir_p((t + "/a/b").c_str(), 0755), 0);
	spit(t + "/a/b/f", "x");
	spit(t + "/g", "y");
	ASSERT_EQ(symlink((outside + "/file").c_str(), (t + "/a/link").c_str()), 0);
	EXPECT_EQ(rmdir_force(t.c_str()), 0);
	EXPECT_FALSE(exists(t));
	EXPECT_EQ(slurp(outside + "/file"), "f");

	struct {
		const char *what;
		std::function<void()> make;
	} stays[] = {
		{"link to a directory", [&] { symlink(outside.c_str(), (t + "/dl").c_str()); }},
		{"dangling link", [&] { symlink((dir / "nowhere").c_str(), (t + "/dang").c_str()); }},
		{"fifo", [&] { mkfifo((t + "/fifo").c_str(), 0644); }},
	};
	for (const auto &s : stays) {
		ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
		s.make();
		EXPECT_EQ(rmdir_force(t.c_str()), -1) << s.what;
		EXPECT_EQ(slurp(outside + "/file"), "f") << s.what;
		std::filesystem::remove_all(t);
	}

	/* The path itself a link to a directory. */
	ASSERT_EQ(symlink(outside.c_str(), t.c_str()), 0);
	EXPECT_EQ(rmdir_force(t.c_str()), -1);
	EXPECT_EQ(slurp(outside + "/file"), "f");
}

/*
 * A subdirectory is removed only while its parent's path and its own name
 * come to at most 4093 bytes.  The tree is built below PATH_MAX through
 * descriptors.
 */
TEST_F(Files, RmdirForcePathBound)
{
	for (size_t total : {4093u, 4094u}) {
		std::string top = dir / "deep";
		ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
		int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
		size_t len = top.size();
		const std::string part(100, 'd');
		while (len + 1 + part.size() <= 3950) {
			ASSERT_EQ(mkdirat(fd, part.c_str(), 0755), 0);
			int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
			close(fd);
			fd = next;
			len += 1 + part.size();
		}
		const std::string last(total - len, 'e');
		ASSERT_EQ(mkdirat(fd, last.c_str(), 0755), 0);

		if (total == 4093) {
			EXPECT_EQ(rmdir_force(top.c_str()), 0);
			EXPECT_FALSE(exists(top));
		} else {
			EXPECT_EQ(rmdir_force(top.c_str()), -1);
			EXPECT_EQ(unlinkat(fd, last.c_str(), AT_REMOVEDIR), 0) << "left in place";
			EXPECT_EQ(rmdir_force(top.c_str()), 0);
		}
		close(fd);
	}
}

TEST_F(Files, MkdirP)
{
	std::string cwd = std::filesystem::current_path();
	ASSERT_EQ(chdir(dir.path().c_str()), 0);
	ASSERT_EQ(mkdir("a", 0755), 0);
	EXPECT_EQ(mkdir_p("a/b/c", 0700), 0);
	EXPECT_TRUE(exists(dir / "a/b/c"));
	EXPECT_EQ(mode_of(dir / "a/b") & 0777, 0700u);
	EXPECT_EQ(mkdir_p("a/b/c", 0755), -1) << "the last component must be new";
	spit(dir / "file", "");
	EXPECT_EQ(mkdir_p("file/x", 0755), -1);
	EXPECT_EQ(mkdir_p("", 0755), -1);
	ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST(Alloc, ExhaustedMemoryEndsWith51)
{
	EXPECT_EXIT(xcalloc(SIZE_MAX / 2, 4), testing::ExitedWithCode(51), "^$");
}

} // namespace
