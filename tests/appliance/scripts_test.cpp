/* The back-end script checker of tests/support, on the calls of
 * backend-scripts-cases.txt (kx_scripts.py is tested on the same table). */
#include "scripts.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace appliance;

namespace {

/* Blank-separated words; '...' quotes, anywhere in a word. */
std::vector<std::string>
words(const std::string &text)
{
	std::vector<std::string> out;
	std::string w;
	// in_word tells an empty quoted word from no word at all: "a '' b" gives three words, the
	// middle one empty, while a run of blanks between words adds none.
	bool quoted = false, in_word = false;
	for (char ch : text) {
		if (ch == '\'') {
			quoted = !quoted;
			in_word = true;
		} else if (ch == ' ' && !quoted) {
			if (in_word)
				out.push_back(w);
			w.clear();
			in_word = false;
		} else {
			w += ch;
			in_word = true;
		}
	}
	if (in_word)
		out.push_back(w);
	return out;
}

void
assign(std::map<std::string, std::string> &env, const std::string &word)
{
	// Splits at the first equals sign, so A=b=c sets A to "b=c". The word must hold one.
	size_t eq = word.find('=');
	env[word.substr(0, eq)] = word.substr(eq + 1);
}

struct check_case {
	std::string line;
	call c;
	std::string verdict;
};

// Reads the table. An "env" line changes the environment of all cases after it; any other line
// reads "[NAME=value | !NAME]... script [argument]... => verdict". Blank lines and those starting
// with # are skipped.
std::vector<check_case>
cases()
{
	std::ifstream in(KX_SCRIPT_CASES);
	EXPECT_TRUE(in) << KX_SCRIPT_CASES;
	std::map<std::string, std::string> env;
	std::vector<check_case> out;
	for (std::string line; std::getline(in, line);) {
		if (line.empty() || line.starts_with('#'))
			continue;
		if (line.starts_with("env ")) {
			for (const auto &w : words(line.substr(4)))
				assign(env, w);
			continue;
		}
		size_t arrow = line.find(" => ");
		auto w = words(line.substr(0, arrow));
		// The case gets its own copy of the environment, so the changes made below end with this
		// line.
		check_case k{.line = line, .c = {.env = env}, .verdict = line.substr(arrow + 4)};
		size_t i = 0;
		// Stops at the script's name, so a later argument such as a=b stays an argument.
		for (; w[i].find('=') != std::string::npos || w[i].starts_with('!'); i++) {
			if (w[i].starts_with('!'))
				k.c.env.erase(w[i].substr(1));
			else
				assign(k.c.env, w[i]);
		}
		// A bare name is taken from script_dir; one with a slash is used as written.
		k.c.path = w[i].find('/') != std::string::npos ? w[i] : script_dir + w[i];
		k.c.argv.push_back(k.c.path);
		k.c.argv.insert(k.c.argv.end(), w.begin() + static_cast<long>(i) + 1, w.end());
		out.push_back(std::move(k));
	}
	return out;
}

} // namespace

TEST(ScriptContract, CheckerNamesWhatIsWrong)
{
	auto all = cases();
	// A missing or nearly empty table would otherwise pass the loop without checking anything.
	ASSERT_GT(all.size(), 10u);
	for (const auto &k : all) {
		SCOPED_TRACE(k.line);
		auto problems = script_problems(k.c);
		if (k.verdict == "ok") {
			EXPECT_EQ(problems, std::vector<std::string>{});
		} else {
			// Exactly one problem, so a case cannot pass while the checker also complains about
			// something else.
			ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
			EXPECT_NE(problems[0].find(k.verdict), std::string::npos) << problems[0];
		}
	}
}

TEST(ScriptContract, StatusesByMeaning)
{
	EXPECT_EQ(script_status("Kestrix-config-decrypt", "wrong password"), 2);
	EXPECT_EQ(script_status("Kestrix-mmc-read", "not an eMMC"), 99);
	EXPECT_EQ(script_contract("Kestrix-install")->output, "stream");
}
