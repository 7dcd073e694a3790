/*
 * The repository catalogue on the appliance.  The fetch runs the real client
 * in installer mode against the local repository service, which the client
 * trusts through the appliance's system store (the installer's children get
 * no CA of their own), and the catalogue is read from the files the client
 * wrote into the new system.  Parsing edge cases use trees made by hand; the
 * set-up script is the appliance's stub, its calls checked against their
 * contract.
 */
#include "appliance.h"
#include "scripts.h"
#include "support.h"

#include "installer/Kestrix.h"
#include "installer/repo.h"
#include "installer/state.h"
#include "installer/system.h"
#include "shared/exec.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace appliance;
namespace fs = std::filesystem;

extern char **environ;

namespace {

using lines = std::vector<std::string>;

const std::string NEW_SYSTEM = "/mnt";
const std::string REPOS_PATH = "/usr/local/etc/Kestrix";
const std::string REPOS_DIR = NEW_SYSTEM + REPOS_PATH + "/pkg/repos";
const std::string KEYS = "/usr/local/share/Kestrix/keys/pkg/trusted";
const std::string SETUP = script_dir + "Kestrix-repo-setup";
const std::string SERVICE_LOG = "/tmp/repo-service.log";

/* The local repository service, one mode (and answer) per run of it. */
class repo_service {
public:
	~repo_service() { stop(); }

	/* answer: a JSON answer of the test's own, signed by the service. */
	void start(const std::string &mode, const std::string &answer = "")
	{
		stop();
		std::string src = getenv("KX_SOURCE_DIR");
		std::vector<std::string> args = {"python3", "-B", src + "/tests/appliance/repo_service.py",
		    "--mode", mode, "--log", SERVICE_LOG};
		if (!answer.empty()) {
			spit("/tmp/repo-answer.json", answer);
			args.insert(args.end(), {"--answer", "/tmp/repo-answer.json"});
		}
		spit(SERVICE_LOG, "");
		std::vector<char *> argv;
		for (auto &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_addopen(&fa, 1, "/tmp/repo-service.out",
		    O_WRONLY | O_CREAT | O_TRUNC, 0644);
		ASSERT_EQ(posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ), 0);
		posix_spawn_file_actions_destroy(&fa);
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		while (slurp("/tmp/repo-service.out").find("repository service on port") ==
		    std::string::npos) {
			ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the service did not start";
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
	}

	void stop()
	{
		if (pid_ > 0) {
			kill(pid_, SIGTERM);
			waitpid(pid_, nullptr, 0);
			pid_ = -1;
		}
	}

	/* The number of requests it received. */
	static size_t requests()
	{
		std::string log = slurp(SERVICE_LOG);
		size_t n = 0;
		for (size_t at = 0; (at = log.find("\"event\":\"request\"", at)) != std::string::npos; at++)
			n++;
		return n;
	}

private:
	pid_t pid_ = -1;
};

/* An answer of the service's form with these repositories and text messages. */
std::string
answer(const lines &repos, const std::string &messages_text)
{
	std::string list;
	for (const auto &r : repos)
		list += (list.empty() ? "" : ", ") + r;
	return R"({"count": )" + std::to_string(repos.size()) +
	    R"(, "messages": [], "messages_text": )" + messages_text + R"(, "repos": {"repo": [)" + list +
	    "]}}";
}

std::string
repo_json(const std::string &name, const std::string &descr, const std::string &product)
{
	return R"({"abi": "FreeBSD:14:amd64", "altabi": "freebsd:14:x86:64", "conf": "dXJsOiAiIgo=", )"
	       R"("descr": ")" + descr + R"(", "name": ")" + name + R"(", "product": ")" + product + R"("})";
}

std::string
info()
{
	ucl_ptr top = ucl_new_object();
	EXPECT_EQ(repo_info(top.get()), 0);
	return ucl_json(top.get());
}

/* The information members for these repository objects and the rest as given. */
std::string
info_json(const lines &repos, const std::string &messages, const std::string &selected)
{
	std::string s = "{\n    \"repos\": [";
	for (size_t i = 0; i < repos.size(); i++)
		s += (i == 0 ? "\n" : ",\n") + repos[i];
	/* The emitter writes an empty array over two lines too. */
	s += repos.empty() ? "\n\n    ],\n" : "\n    ],\n";
	s += "    \"repo_count\": " + std::to_string(repos.size()) + ",\n";
	s += messages;
	s += "    \"selected_repo\": \"" + selected + "\",\n";
	return s + "    \"repos_path\": \"/usr/local/etc/Kestrix\"\n}";
}

std::string
repo_obj(const std::string &id, const std::string &name, const std::string &desc, bool def,
    const std::string &type)
{
	const std::string in = "            ";
	std::string s = "        {\n";
	s += in + "\"id\": \"" + id + "\",\n";
	s += in + "\"name\": \"" + name + "\",\n";
	s += in + "\"desc\": \"" + desc + "\",\n";
	if (def)
		s += in + "\"default\": true,\n";
	return s + in + "\"type\": \"" + type + "\"\n        }";
}

const std::string VEXA = repo_obj("0000", "vexa", "Kestrix Vexa 24.1", true, "Vexa");
const std::string GX = repo_obj("0001", "gx", "Kestrix GX development", false, "GX");
const std::string WELCOME = "    \"repo_messages\": \"Welcome to Kestrix.\",\n";

/* One repository's files under the new system, by the tag in their names. */
void
repo_files(const std::string &tag, const std::string &name, const std::string &descr,
    const std::string &version, bool def = false)
{
	std::string base = REPOS_DIR + "/Kestrix_Installer-repo-" + tag;
	spit(base + ".name", name);
	spit(base + ".descr", descr);
	spit(base + ".version", version);
	if (def)
		spit(base + ".default", "");
}

class Catalogue : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		/* The machine the client describes, and the running system's key directory. */
		veth("em0", "em1", "00:0a:0b:0c:0d:01", "00:0a:0b:0c:0d:02");
		describe("sysctl/dev.halvorn.model", "RAVA");
		describe("sysctl/dev.halvorn.desc", "Halvorn RAVA appliance");
		spit("/dev/icee0", std::string(16, '\0') + "KX24A0001729" + std::string(4, '\0'));
		must("mkdir -p " + KEYS);
		/* Only the system store may make the service trusted. */
		unsetenv("SSL_CA_CERT_FILE");
		unsetenv("SSL_CA_CERT_PATH");
		exec_set_user_agent(system_get_user_agent);
		Kestrix_init();
	}
	static void TearDownTestSuite()
	{
		exec_set_user_agent(nullptr);
		link_delete("em0");
	}

	void SetUp() override
	{
		must("rm -rf /mnt/usr");
		repo_init();
		gx_repos_set(0);
		stub_reset();
		calls_clear();
		syslog_clear();
	}

	/* A fetch and, when it succeeds, a parse, as the fetch request makes them. */
	int fetch_and_parse()
	{
		repo_data_reset();
		if (repo_fetch(NEW_SYSTEM.c_str(), REPOS_PATH.c_str()) != 0)
			return -1;
		return repo_parse(NEW_SYSTEM.c_str(), REPOS_PATH.c_str());
	}

	int setup(const char *repo)
	{
		return repo_setup(NEW_SYSTEM.c_str(), REPOS_PATH.c_str(), repo);
	}

	repo_service svc;
};

} // namespace

TEST_F(Catalogue, FetchReadsTheFilesTheClientWroteInInstallerMode)
{
	svc.start("valid");
	unsetenv("HTTP_USER_AGENT");
	ASSERT_EQ(fetch_and_parse(), 0) << slurp("/tmp/repo-service.out");

	/* The client's installer-mode file set in the new system, numbered by position. */
	EXPECT_EQ(slurp(REPOS_DIR + "/Kestrix_Installer-repo-0000.name"), "vexa");
	EXPECT_EQ(slurp(REPOS_DIR + "/Kestrix_Installer-repo-0001.version"), "Kestrix GX");
	/* The GX switch is off: only the paid edition's repository is listed. */
	EXPECT_EQ(info(), info_json({VEXA}, WELCOME, "none"));

	/* The client sent the installer's agent, which the runner gave it alone. */
	char *ua = system_get_user_agent();
	EXPECT_NE(slurp(SERVICE_LOG).find("\"" + std::string(ua) + "\""), std::string::npos);
	EXPECT_EQ(getenv("HTTP_USER_AGENT"), nullptr);
	free(ua);
	EXPECT_EQ(repo_service::requests(), 1u);

	/* Run without a shell, its arguments and status logged as every child's. */
	lines runner;
	for (const std::string &m : syslog_messages()) {
		if (m.starts_with("exec: "))
			runner.push_back(m);
	}
	EXPECT_EQ(runner, (lines{"exec: argv[0]: /usr/local/sbin/Kestrix-drosk-static", "exec: argv[1]: -d",
	    "exec: argv[2]: /mnt/usr/local/etc/Kestrix", "exec: argv[3]: -It",
	    "exec: /usr/local/sbin/Kestrix-drosk-static exited with status: 0"}));
}

TEST_F(Catalogue, TheGxSwitchListsEveryRepository)
{
	svc.start("valid");
	gx_repos_set(1);
	ASSERT_EQ(fetch_and_parse(), 0);
	EXPECT_EQ(info(), info_json({VEXA, GX}, WELCOME, "none"));
}

TEST_F(Catalogue, TheClientsLinesBecomeMessagesWithoutTheHeading)
{
	/*
	 * Service messages with line ends, and longer than the reading buffer:
	 * no piece ends inside a character, whose start goes on to the next one.
	 */
	std::string long_msg(5000, 'x');
	auto times = [](size_t n, const std::string &c) {
		std::string s;
		while (n-- > 0)
			s += c;
		return s;
	};
	const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC";
	svc.start("valid", answer({repo_json("vexa", "Kestrix Vexa 24.1", "Kestrix Vexa")},
	    "[\"first\", \"two\\nlines\", \"Messages: dropped\", \"" + long_msg + "\", \"" +
		times(3000, e_acute) + "\", \"x" + times(1400, euro) + "\"]"));
	ASSERT_EQ(fetch_and_parse(), 0);
	std::string messages = "    \"repo_messages\": [\n"
			       "        \"first\",\n"
			       "        \"two\",\n"
			       "        \"lines\",\n"
			       "        \"" + std::string(4095, 'x') + "\",\n"
			       "        \"" + std::string(905, 'x') + "\",\n"
			       "        \"" + times(2047, e_acute) + "\",\n"
			       "        \"" + times(953, e_acute) + "\",\n"
			       "        \"x" + times(1364, euro) + "\",\n"
			       "        \"" + times(36, euro) + "\"\n"
			       "    ],\n";
	EXPECT_EQ(info(), info_json({repo_obj("0000", "vexa", "Kestrix Vexa 24.1", false, "Vexa")},
	    messages, "none"));

	/* None at all: no member. */
	svc.start("valid", answer({repo_json("vexa", "Kestrix Vexa 24.1", "Kestrix Vexa")}, "[]"));
	ASSERT_EQ(fetch_and_parse(), 0);
	EXPECT_EQ(info(), info_json({repo_obj("0000", "vexa", "Kestrix Vexa 24.1", false, "Vexa")}, "",
	    "none"));
}

TEST_F(Catalogue, AFailedFetchKeepsTheClientsSentence)
{
	svc.start("error");
	repo_data_reset();
	EXPECT_EQ(repo_fetch(NEW_SYSTEM.c_str(), REPOS_PATH.c_str()), -1);
	EXPECT_EQ(info(), info_json({}, "    \"repo_messages\": \"failed to read the repo data.\",\n",
	    "none"));
	EXPECT_FALSE(fs::exists(REPOS_DIR));
}

TEST_F(Catalogue, AnEmptyDescriptionFailsTheParse)
{
	svc.start("valid", answer({repo_json("vexa", "", "Kestrix Vexa")}, "[]"));
	repo_data_reset();
	ASSERT_EQ(repo_fetch(NEW_SYSTEM.c_str(), REPOS_PATH.c_str()), 0);
	EXPECT_EQ(slurp(REPOS_DIR + "/Kestrix_Installer-repo-0000.descr"), "");
	EXPECT_EQ(repo_parse(NEW_SYSTEM.c_str(), REPOS_PATH.c_str()), -1);
	EXPECT_EQ(info(), info_json({}, "", "none"));
}

TEST_F(Catalogue, ParseReadsCanonicalNamesAndSkipsWhatItCannotList)
{
	gx_repos_set(1);
	struct {
		const char *what;
		std::function<void()> tree;
		int rc;
		lines repos;
		lines log;
	} cases[] = {
		{"an empty directory", [] { must("mkdir -p " + REPOS_DIR); }, 0, {}, {}},
		{"no directory", [] {}, -1, {}, {}},
		{"one digit, upper case, and two names of one id",
		    [] {
			    repo_files("0001", "one", "One", "Kestrix Vexa");
			    spit(REPOS_DIR + "/Kestrix_Installer-repo-1.name", "ignored");
			    repo_files("000a", "ten", "Ten", "Kestrix GX", true);
			    spit(REPOS_DIR + "/Kestrix_Installer-repo-000A.name", "ignored");
			    spit(REPOS_DIR + "/Kestrix_Installer-repo-000a.descr.old", "");
			    spit(REPOS_DIR + "/other-repo-0002.name", "");
		    },
		    0,
		    {repo_obj("0001", "one", "One", false, "Vexa"), repo_obj("000a", "ten", "Ten", true, "GX")},
		    {}},
		{"a number above 0xffff is skipped",
		    [] {
			    repo_files("0002", "two", "Two", "Kestrix Vexa");
			    spit(REPOS_DIR + "/Kestrix_Installer-repo-10000.name", "big");
			    spit(REPOS_DIR + "/Kestrix_Installer-repo-100000000.name", "huge");
		    },
		    0, {repo_obj("0002", "two", "Two", false, "Vexa")},
		    {"repo_parse: Invalid repo id: 10000", "repo_parse: Invalid repo id: ffffffff"}},
		{"a version with a line end is no paid edition",
		    [] { repo_files("0003", "three", "Three", "Kestrix Vexa\n"); }, 0,
		    {repo_obj("0003", "three", "Three", false, "GX")}, {}},
		{"a name without its canonical files",
		    [] { spit(REPOS_DIR + "/Kestrix_Installer-repo-4.name", "four"); }, -1, {},
		    {"cannot open file: " + REPOS_DIR + "/Kestrix_Installer-repo-0004.name: No such file or directory",
			"repo_parse: failed to load repo id: 0004"}},
		{"a missing description",
		    [] {
			    repo_files("0005", "five", "Five", "Kestrix Vexa");
			    fs::remove(REPOS_DIR + "/Kestrix_Installer-repo-0005.descr");
		    },
		    -1, {},
		    {"cannot open file: " + REPOS_DIR + "/Kestrix_Installer-repo-0005.descr: No such file or directory"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		must("rm -rf /mnt/usr");
		c.tree();
		repo_data_reset();
		syslog_clear();
		EXPECT_EQ(repo_parse(NEW_SYSTEM.c_str(), REPOS_PATH.c_str()), c.rc);
		EXPECT_EQ(info(), info_json(c.repos, "", "none"));
		auto log = syslog_messages();
		std::sort(log.begin(), log.end());
		EXPECT_EQ(log, c.log);
	}
}

TEST_F(Catalogue, SetupTakesOnlyAWholeHexIdAndPassesItCanonical)
{
	gx_repos_set(1);
	repo_files("0000", "vexa", "Vexa", "Kestrix Vexa");
	repo_files("0001", "gx", "GX", "Kestrix GX");
	repo_files("00ab", "ab", "AB", "Kestrix GX");
	ASSERT_EQ(repo_parse(NEW_SYSTEM.c_str(), REPOS_PATH.c_str()), 0);

	/* Each case starts with 0000 selected. */
	struct {
		const char *posted;
		int rc;
		const char *selected;	/* afterwards */
		const char *script_id;	/* what the script got after -r; null: no run */
		const char *logged;	/* the refusal's line; null: none */
	} cases[] = {
		{"1", 0, "0001", "0001", nullptr},
		{"0001", 0, "0001", "0001", nullptr},
		{"0x1", 0, "0001", "0001", nullptr},
		{"0XAB", 0, "00ab", "00ab", nullptr},
		{"Ab", 0, "00ab", "00ab", nullptr},
		{"0", 0, "0000", "0000", nullptr},
		{"2", -1, "0000", nullptr, nullptr},		/* not listed */
		/* A number shows as the 32 bits an int holds, never wrapped into an id. */
		{"10000", -1, "0000", nullptr, "repo_setup: Invalid repo id: 10000"},
		{"100000000", -1, "0000", nullptr, "repo_setup: Invalid repo id: ffffffff"},
		{"-1", -1, "0000", nullptr, "repo_setup: Invalid repo id: ffffffff"},
		{"-ffffffff", -1, "0000", nullptr, "repo_setup: Invalid repo id: 80000000"},
		/* A text that is no number shows as posted. */
		{"zz", -1, "0000", nullptr, "repo_setup: Invalid repo id: zz"},
		{"1/../x", -1, "0000", nullptr, "repo_setup: Invalid repo id: 1/../x"},
		{"", -1, "0000", nullptr, "repo_setup: Invalid repo id: "},
		{"0x", -1, "0000", nullptr, "repo_setup: Invalid repo id: 0x"},
		{"+1", -1, "0000", nullptr, "repo_setup: Invalid repo id: +1"},
		{" 1", -1, "0000", nullptr, "repo_setup: Invalid repo id:  1"},
		{"1 ", -1, "0000", nullptr, "repo_setup: Invalid repo id: 1 "},
		{nullptr, -1, "0000", nullptr, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.posted != nullptr ? std::string("\"") + c.posted + "\"" : "null");
		ASSERT_EQ(setup("0"), 0);
		calls_clear();
		syslog_clear();
		EXPECT_EQ(setup(c.posted), c.rc);
		auto recorded = calls("Kestrix-repo-setup");
		if (c.script_id == nullptr) {
			EXPECT_TRUE(recorded.empty());
		} else {
			ASSERT_EQ(recorded.size(), 1u);
			EXPECT_EQ(recorded[0].argv, (lines{SETUP, "-C", "/mnt", "-D", REPOS_PATH, "-r",
			    c.script_id, "-n", "Kestrix_Installer"}));
		}
		lines refusals;
		for (const std::string &m : syslog_messages()) {
			if (m.starts_with("repo_setup: "))
				refusals.push_back(m);
		}
		EXPECT_EQ(refusals, c.logged != nullptr ? lines{c.logged} : lines{});
		EXPECT_NE(info().find(std::string("\"selected_repo\": \"") + c.selected + "\""),
		    std::string::npos);
	}
	EXPECT_EQ(script_problems_recorded(), lines{});
}

TEST_F(Catalogue, AFailedSetupLeavesNothingSetUp)
{
	repo_files("0000", "vexa", "Vexa", "Kestrix Vexa");
	repo_files("0001", "vexa2", "Vexa 2", "Kestrix Vexa");
	ASSERT_EQ(repo_parse(NEW_SYSTEM.c_str(), REPOS_PATH.c_str()), 0);
	/* Nothing was selected yet, and a failed set-up selects nothing. */
	stub("Kestrix-repo-setup", {.exit = 1});
	EXPECT_EQ(setup("0"), -1);
	EXPECT_EQ(repo_selected_get(), nullptr);

	stub("Kestrix-repo-setup", {});
	ASSERT_EQ(setup("0"), 0);
	state_set(STATE_REPO_SETUP_DONE);
	/* A refused id runs nothing and changes nothing. */
	EXPECT_EQ(setup("7"), -1);
	ASSERT_NE(repo_selected_get(), nullptr);
	EXPECT_EQ(repo_selected_get()->id, 0);
	EXPECT_NE(state_get() & STATE_REPO_SETUP_DONE, 0);
	/* The script may have written part of 0001's files: not even 0000 counts as set up. */
	stub("Kestrix-repo-setup", {.exit = 1});
	EXPECT_EQ(setup("1"), -1);
	EXPECT_EQ(repo_selected_get(), nullptr);
	EXPECT_EQ(state_get() & STATE_REPO_SETUP_DONE, 0);
	EXPECT_EQ(calls("Kestrix-repo-setup").size(), 3u);
	EXPECT_EQ(script_problems_recorded(), lines{});
}

TEST_F(Catalogue, SetupNeedsAListedRepository)
{
	/* An empty catalogue runs nothing. */
	EXPECT_EQ(setup("0"), -1);
	EXPECT_TRUE(calls().empty());
}

TEST_F(Catalogue, TheSelectionAnswersWhileItIsListed)
{
	gx_repos_set(1);
	repo_files("0000", "vexa", "Kestrix Vexa 24.1", "Kestrix Vexa");
	repo_files("0001", "gx", "Kestrix GX development", "Kestrix GX");
	ASSERT_EQ(repo_parse(NEW_SYSTEM.c_str(), REPOS_PATH.c_str()), 0);
	EXPECT_EQ(repo_is_vexa(), -1);
	EXPECT_EQ(repo_selected_get(), nullptr);

	ASSERT_EQ(setup("0"), 0);
	EXPECT_EQ(repo_is_vexa(), 1);
	ASSERT_EQ(setup("1"), 0);
	EXPECT_EQ(repo_is_vexa(), 0);
	const _repo *r = repo_selected_get();
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->name, "gx");
	EXPECT_EQ(r->desc, "Kestrix GX development");

	/* A new catalogue without the id: the selection stays but names nothing. */
	fs::remove_all(REPOS_DIR);
	repo_files("0000", "vexa", "Kestrix Vexa 24.1", "Kestrix Vexa");
	repo_data_reset();
	ASSERT_EQ(repo_parse(NEW_SYSTEM.c_str(), REPOS_PATH.c_str()), 0);
	EXPECT_EQ(repo_is_vexa(), -1);
	EXPECT_EQ(repo_selected_get(), nullptr);
	EXPECT_NE(info().find("\"selected_repo\": \"0001\""), std::string::npos);
}

TEST_F(Catalogue, ResetEmptiesTheCatalogueAndClearsItsBits)
{
	repo_files("0000", "vexa", "Kestrix Vexa 24.1", "Kestrix Vexa", true);
	ASSERT_EQ(repo_parse(NEW_SYSTEM.c_str(), REPOS_PATH.c_str()), 0);
	ASSERT_EQ(setup("0"), 0);
	EXPECT_EQ(info(), info_json({repo_obj("0000", "vexa", "Kestrix Vexa 24.1", true, "Vexa")}, "",
	    "0000"));
	state_set(STATE_REPO_FETCH_DONE | STATE_REPO_SETUP_DONE | STATE_READY);

	repo_reset();
	EXPECT_EQ(info(), info_json({}, "", "none"));
	EXPECT_EQ(state_get() & (STATE_REPO_FETCH_DONE | STATE_REPO_SETUP_DONE), 0);
	EXPECT_NE(state_get() & STATE_READY, 0);
	EXPECT_STREQ(repos_path_get(), "/usr/local/etc/Kestrix");
}

TEST_F(Catalogue, APathThatWouldNotFitIsRefusedNotCut)
{
	/* "<chroot>/usr/local/etc/Kestrix/pkg/repos/Kestrix_Installer-repo-0001.name" */
	size_t fixed = REPOS_PATH.size() + strlen("/pkg/repos/Kestrix_Installer-repo-0001.name");
	for (size_t len : {size_t{4095}, size_t{4096}}) {
		std::string chroot(len - fixed, 'r');
		char *path = repofile_fname(chroot.c_str(), REPOS_PATH.c_str(), "Kestrix_Installer", 1, ".name");
		if (len <= 4095) {
			ASSERT_NE(path, nullptr);
			EXPECT_EQ(strlen(path), len);
		} else {
			EXPECT_EQ(path, nullptr);
		}
		free(path);
	}

	/* Neither the client nor the directory is tried with a chroot that does not fit. */
	svc.start("valid");
	std::string chroot(4096, 'r');
	EXPECT_EQ(repo_fetch(chroot.c_str(), REPOS_PATH.c_str()), -1);
	EXPECT_EQ(repo_parse(chroot.c_str(), REPOS_PATH.c_str()), -1);
	EXPECT_EQ(repo_service::requests(), 0u);
	EXPECT_EQ(syslog_messages(), lines{});
}
