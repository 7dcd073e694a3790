/*
 * The installed product packages on the appliance: the package tool is a
 * stub that prints the manifests of a scene.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "appliance.h"
#include "repo-client/system.h"
#include "support.h"

using namespace rc_test;

namespace {

const std::string PKG_TOOL = "/usr/local/sbin/pkg-static";
// The trailing newline and the prefix are part of the text. The cases below show it recognised on
// standard error after other text and with exit status 1 or 70, but not on standard output.
const std::string NOMATCH = "pkg-static: No package(s) matching Kestrix-pkg-*\n";

/* A manifest as the tool prints it in compact form, one per line. */
std::string
manifest(const std::string &name, const std::string &version, const std::string &extra = "")
{
	// extra goes in unescaped just before the closing brace, so it must start with a comma and be
	// valid JSON itself. An extra of ,"a":1 gives ..."comment":"Kestrix package","a":1} and a
	// newline.
	return R"({"name":")" + name + R"(","origin":"sysutils/)" + name + R"(","version":")" +
	    version + R"(","comment":"Kestrix package")" + extra + "}\n";
}

struct listing {
	int rc;
	std::string json;	/* the array as the tool's order left it */
	output io;
};

// Runs si_get_packages against whatever stub the test installed and gathers status, array and
// captured streams in one value. Tests set the stub up first.
listing
list(const std::string &prefix = "Kestrix-pkg-")
{
	listing l{};
	ucl_ptr arr(ucl_object_typed_new(UCL_ARRAY));
	// arr keeps ownership; the call receives the address of this plain copy of the pointer.
	ucl_object_t *raw = arr.get();
	l.io = capture([&] { l.rc = si_get_packages(prefix.c_str(), &raw); });
	// The array is emitted even when rc is -1, so a test can see which entries were added before a
	// failure.
	l.json = emit(raw, true);
	return l;
}

class Packages : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Stub behaviour, recorded calls and log messages live outside the fixture object. Tests
		// compare exact counts, so leftovers from an earlier test would make them fail.
		appliance::stub_reset();
		appliance::calls_clear();
		appliance::syslog_clear();
	}
};

} // namespace

TEST_F(Packages, ShortNamesAndVersionsInTheToolsOrder)
{
	// The blank lines between manifests must be skipped. "other-tool" lacks the prefix and keeps
	// its full name, and "aaa" after "base" shows that nothing is sorted.
	appliance::stub("pkg-static", {.out = manifest("Kestrix-pkg-base", "2.7.2") + "\n  \n" +
	    manifest("other-tool", "1.0") + manifest("Kestrix-pkg-aaa", "3")});
	listing l = list();
	EXPECT_EQ(l.rc, 0);
	EXPECT_EQ(l.json, R"([{"name":"base","ver":"2.7.2"},{"name":"other-tool","ver":"1.0"},)"
	                  R"({"name":"aaa","ver":"3"}])");
	EXPECT_EQ(l.io.out, "");
	EXPECT_EQ(l.io.err, "");
	EXPECT_EQ(appliance::syslog_messages(), std::vector<std::string>{});

	auto c = appliance::calls("pkg-static");
	ASSERT_EQ(c.size(), 1u);
	// The star is appended to the prefix and reaches the tool unexpanded, as part of a single
	// argument.
	EXPECT_EQ(c[0].argv, (std::vector<std::string>{PKG_TOOL, "info", "-R", "--raw-format",
	    "json-compact", "Kestrix-pkg-*"}));
}

TEST_F(Packages, BracesInsideStringsDoNotSplitAManifest)
{
	/* Install scripts and descriptions are shell and prose: braces, quotes, backslashes. */
	const std::string scripts =
	    R"(,"desc":"closes } early, opens { late","scripts":{"post-install":)"
	    R"("f() { echo \"}\"; }; [ -d /x ] && { f; }\\"},"annotations":{"a":"{{"})";
	// In the second manifest \\\" is an escaped backslash followed by an escaped quote, so the
	// string is still open at }{. The first ends a script with \\", where the quote does close the
	// string.
	appliance::stub("pkg-static", {.out = manifest("Kestrix-pkg-core", "1.2", scripts) +
	    manifest("Kestrix-pkg-gui", "4.0", R"(,"desc":"\\\"}{")")});
	listing l = list();
	EXPECT_EQ(l.rc, 0);
	EXPECT_EQ(l.io.err, "");
	EXPECT_EQ(l.json, R"([{"name":"core","ver":"1.2"},{"name":"gui","ver":"4.0"}])");
}

TEST_F(Packages, ManifestsWithoutNameOrVersionAreLeftOut)
{
	// A missing member skips the manifest without an error or a warning, unlike an empty name,
	// which ends the listing with -1.
	appliance::stub("pkg-static", {.out =
	    R"({"name":"Kestrix-pkg-a","origin":"x"})" "\n"
	    R"({"origin":"y","version":"1"})" "\n" +
	    manifest("Kestrix-pkg-b", "2") +
	    R"({"NAME":"Kestrix-pkg-c","Version":5})" "\n"});
	listing l = list();
	EXPECT_EQ(l.rc, 0);
	EXPECT_EQ(l.io.err, "");
	/* Member names match in any case; a number gives its text form. */
	EXPECT_EQ(l.json, R"([{"name":"b","ver":"2"},{"name":"c","ver":"5"}])");
}

TEST_F(Packages, NoMatchOrEmptyOutputListsNothing)
{
	const struct {
		const char *name;
		appliance::stub_behaviour tool;
	} cases[] = {
		{"no match", {.exit = 1, .err = NOMATCH}},
		{"no match with more text", {.exit = 70, .err = "note\n" + NOMATCH}},
		{"no output", {.exit = 0}},
		{"only line ends", {.exit = 0, .out = "\n\n"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// SetUp runs once per test, not per case, so messages of an earlier case would otherwise
		// be counted here.
		appliance::syslog_clear();
		appliance::stub("pkg-static", c.tool);
		listing l = list();
		EXPECT_EQ(l.rc, 0);
		EXPECT_EQ(l.json, "[]");
		EXPECT_EQ(l.io.out, "");
		EXPECT_EQ(l.io.err, "");
		EXPECT_EQ(appliance::syslog_messages(), std::vector<std::string>{});
	}
}

TEST_F(Packages, ToolFailures)
{
	const std::string cannot = warning("si_get_packages: cannot run pkg info");
	// A failed run leaves the array empty even if the tool printed a valid manifest first, as
	// "other failure" does. A run value of "-" is a marker of this table and never reaches the
	// stub.
	const struct {
		const char *name;
		std::string prefix;
		appliance::stub_behaviour tool;
		std::string err;
	} cases[] = {
		/* The tool's no-match text names the other prefix: not the fixed text. */
		{"another prefix matches nothing", "Other-pkg-",
		    {.exit = 1, .err = "pkg-static: No package(s) matching Other-pkg-*\n"}, cannot},
		{"no-match text on standard output", "Kestrix-pkg-", {.exit = 1, .out = NOMATCH}, cannot},
		{"other failure", "Kestrix-pkg-", {.exit = 3, .out = manifest("Kestrix-pkg-a", "1"),
		    .err = "pkg-static: database locked\n"}, cannot},
		{"tool killed by a signal", "Kestrix-pkg-", {.run = "kill -9 $$\n"},
		    warning("exec: received signal 9.  exiting.") + cannot},
		{"tool missing", "Kestrix-pkg-", {.run = "-"}, cannot},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.tool.run == "-")
			appliance::must("rm " + PKG_TOOL);
		else
			appliance::stub("pkg-static", c.tool);
		listing l = list(c.prefix);
		// Puts the link back for the next case and for later tests; -f lets it replace a link that
		// is still there.
		appliance::must("ln -sfn /usr/local/libexec/appliance/stub " + PKG_TOOL);
		EXPECT_EQ(l.rc, -1);
		EXPECT_EQ(l.json, "[]");
		EXPECT_EQ(l.io.err, c.err);
	}
}

TEST_F(Packages, WarningsOfASuccessfulListingGoToTheSystemLog)
{
	appliance::stub("pkg-static", {.out = manifest("Kestrix-pkg-a", "1"),
	    .err = "pkg-static: warning: database is old\nsecond line\n"});
	listing l = list();
	EXPECT_EQ(l.rc, 0);
	EXPECT_EQ(l.io.err, "");
	EXPECT_EQ(l.json, R"([{"name":"a","ver":"1"}])");
	auto log = appliance::syslog();
	// ASSERT stops the test here, so log[0] is not read from an empty vector.
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].severity, 6);	/* LOG_INFO */
	// Both lines of the tool's standard error arrive as one message, line ends included.
	EXPECT_EQ(log[0].msg, "si_get_packages: pkg info stderr output: "
	                      "pkg-static: warning: database is old\nsecond line\n");
}

TEST_F(Packages, ABadManifestEndsTheListing)
{
	// Entries before the bad manifest stay in the array although the call returns -1;
	// Kestrix-pkg-c, which follows it, is not reached.
	const struct {
		const char *name;
		std::string out;
		std::string warning;
		std::string json;
	} cases[] = {
		{"name equal to the prefix",
		    manifest("Kestrix-pkg-a", "1") + manifest("Kestrix-pkg-", "2") +
			manifest("Kestrix-pkg-c", "3"),
		    "si_parse_pkg_info: invalid package name: Kestrix-pkg-", R"([{"name":"a","ver":"1"}])"},
		{"empty name", manifest("", "2"), "si_parse_pkg_info: invalid package name: ", "[]"},
		{"not JSON", manifest("Kestrix-pkg-a", "1") + "{name: x}\n" + manifest("Kestrix-pkg-c", "3"),
		    "si_parse_pkg_info: cannot add JSON chunk", R"([{"name":"a","ver":"1"}])"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		appliance::stub("pkg-static", {.out = c.out});
		listing l = list();
		EXPECT_EQ(l.rc, -1);
		EXPECT_EQ(l.io.err, warning(c.warning));
		EXPECT_EQ(l.json, c.json);
	}
}

TEST_F(Packages, AManifestCutOffAtTheEndIsDropped)
{
	std::string cut = manifest("Kestrix-pkg-b", "2", R"(,"desc":"{ open")");
	// The last 10 bytes are "{ open"} with its quotes and the line end, so the text stops right
	// after "desc": and the object is never closed. That is no error, unlike a complete manifest
	// that is invalid.
	cut.resize(cut.size() - 10);
	appliance::stub("pkg-static", {.out = manifest("Kestrix-pkg-a", "1") + cut});
	listing l = list();
	EXPECT_EQ(l.rc, 0);
	EXPECT_EQ(l.io.err, "");
	EXPECT_EQ(l.json, R"([{"name":"a","ver":"1"}])");
}

TEST_F(Packages, OutputBeyondTheBufferIsNotKept)
{
	/* 262143 bytes of text are kept: the manifest the cut falls in is dropped. */
	std::string out;
	int n = 0;
	// Each of these manifests is shorter than 200 bytes, so the one that ends the loop still fits
	// whole. The next, padded with 400 bytes, must cross the limit.
	while (out.size() < 262143 - 200)
		out += manifest("Kestrix-pkg-p" + std::to_string(n++), "1");
	std::string last = manifest("Kestrix-pkg-last", "1", ",\"pad\":\"" + std::string(400, 'x') + "\"");
	appliance::stub("pkg-static", {.out = out + last});
	listing l = list();
	EXPECT_EQ(l.rc, 0);
	EXPECT_EQ(l.io.err, "");
	ucl_ptr arr = parse(l.json);
	EXPECT_EQ(l.json.find("\"last\""), std::string::npos);
	size_t count = 0;
	ucl_object_iter_t it = nullptr;
	while (ucl_object_iterate(arr.get(), &it, true) != nullptr)
		count++;
	// All n manifests before the cut must be there, so the limit costs no more than the one it
	// falls in.
	EXPECT_EQ(count, static_cast<size_t>(n));
}

TEST_F(Packages, APatternTooLongIsRefused)
{
	// With the star this makes 4096 characters, one too many; 4094 plus the star makes 4095, which
	// is accepted.
	listing l = list(std::string(4095, 'k'));
	EXPECT_EQ(l.rc, -1);
	EXPECT_EQ(l.io.err, warning("si_get_packages: failed to build the pkg info search pattern"));
	// The refusal comes before the tool is started.
	EXPECT_TRUE(appliance::calls("pkg-static").empty());

	// NOMATCH names another prefix than the one asked for, yet the call returns 0: the text is
	// compared as it stands, not rebuilt from the prefix.
	appliance::stub("pkg-static", {.exit = 1, .err = NOMATCH});
	EXPECT_EQ(list(std::string(4094, 'k')).rc, 0);
	auto c = appliance::calls("pkg-static");
	ASSERT_EQ(c.size(), 1u);
	EXPECT_EQ(c[0].argv.back(), std::string(4094, 'k') + "*");
}
