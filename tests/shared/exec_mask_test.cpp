/*
 * The masker of a run's log lines: the forms that real tools write a
 * password in, and a password cut between reads of one stream or both.
 */
#include "shared/exec_mask.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

extern char **environ;

namespace {

const std::string mask = "********";

/* What a tool writes on both its streams, given the password in $P and an optional locale. */
std::string
tool_output(const std::vector<std::string> &args, const std::string &password, const char *locale)
{
	std::vector<std::string> env = {"PATH=/usr/bin:/bin", "P=" + password};
	if (locale != nullptr)
		env.push_back(std::string("LC_ALL=") + locale);
	std::vector<char *> argv, envp;
	for (const auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	for (const auto &e : env)
		envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);

	int p[2];
	EXPECT_EQ(pipe(p), 0);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, p[1], 1);
	posix_spawn_file_actions_adddup2(&fa, p[1], 2);
	posix_spawn_file_actions_addclose(&fa, p[0]);
	pid_t pid;
	EXPECT_EQ(posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
	posix_spawn_file_actions_destroy(&fa);
	close(p[1]);
	std::string out;
	char buf[4096];
	for (ssize_t n; (n = read(p[0], buf, sizeof(buf))) > 0;)
		out.append(buf, static_cast<size_t>(n));
	close(p[0]);
	int status;
	waitpid(pid, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args.back();
	return out;
}

/* The lines a masker sends, as "[stream] text". */
std::vector<std::string> sent;

void
collect(const char *label, const char *text)
{
	sent.push_back(std::string(label) + " " + text);
}

/* What the lines of one stream show, one after the other. */
std::string
shown(const std::string &label)
{
	std::string s;
	for (const auto &l : sent)
		if (l.starts_with(label + " "))
			s += l.substr(label.size() + 1);
	return s;
}

/* bash's trace of the password, and printf %q of it. */
const std::vector<std::string> trace = {"/bin/bash", "-xc", ": \"$P\""};
const std::vector<std::string> quote = {"/bin/bash", "-c", "printf '%q\\n' \"$P\""};

/* Python printing expr of the password p. */
std::vector<std::string>
python(const std::string &expr)
{
	return {"/usr/bin/python3", "-c",
	    "import os, json, shlex, urllib.parse as u, re; "
	    "p = os.environb[b'P'].decode('utf-8', 'surrogateescape'); print(" + expr + ")"};
}

} // namespace

/* A password in each form a shell, JSON or URL encoder writes it is masked; the rest reads as it came. */
TEST(ExecMask, FormsThatToolsWriteAPasswordIn)
{
	const std::string quoted = "Ab'c1Zq9", accented = "Ab\xc3\xa9" "c1Zq", blank = "Ab c1Zq";
	struct {
		const char *what;
		std::string password;
		std::vector<std::string> tool;
		const char *locale;
		std::string shown;
	} cases[] = {
	    {"bash -x, a quote", quoted, trace, nullptr, "+ : '********'\n"},
	    {"bash -x, no locale, a letter beyond ASCII", accented, trace, "C", "+ : $'********'\n"},
	    {"bash -x, a tab and a newline", "Ab\tc\n1Zq", trace, "C", "+ : '********'\n"},
	    {"printf %q, UTF-8, a letter beyond ASCII and a tab", accented + "\t", quote, "C.UTF-8",
		"$'********'\n"},
	    {"printf %q, ESC and a newline", "Ab\x1b" "c\n1Zq", quote, "C", "$'********'\n"},
	    {"bash -x, a blank, a backslash, a dollar and a double quote", "A b\\c$d\"e", trace,
		nullptr, "+ : '********'\n"},
	    {"bash -x, a byte that is no UTF-8", "Ab\xff" "c1", trace, "C.UTF-8", "+ : $'********'\n"},
	    {"printf %q, a blank", blank, quote, nullptr, "********\n"},
	    {"printf %q, a quote", "Ab'c1Zq", quote, nullptr, "********\n"},
	    {"printf %q, a dollar", "Ab$c1Zq", quote, nullptr, "********\n"},
	    {"printf %q, a word that begins with #", "#Ab~c", quote, nullptr,
		"********\n"},
	    {"printf %q, inside a word", "~Ab,c", {"/bin/bash", "-c", "printf '%q\\n' \"pass=$P\""}, nullptr,
		"pass=********\n"},
	    {"shlex.quote", quoted, python("shlex.quote(p)"), nullptr, "'********'\n"},
	    {"JSON, a double quote", "Ab\"c1Zq", python("json.dumps(p)"), nullptr, "\"********\"\n"},
	    {"JSON, ASCII only", accented, python("json.dumps(p)"), nullptr, "\"********\"\n"},
	    {"JSON, letters kept", accented + "\\", python("json.dumps(p, ensure_ascii=False)"),
		nullptr, "\"********\"\n"},
	    {"JSON, beyond the Basic Multilingual Plane", "a\xf0\x9f\x98\x80" "b", python("json.dumps(p)"),
		nullptr, "\"********\"\n"},
	    {"JSON, upper-case escapes", accented + "\x1b",
		python("re.sub(r'\\\\u[0-9a-f]{4}', lambda m: m.group(0).upper().replace('\\\\U', '\\\\u'), json.dumps(p))"),
		nullptr, "\"********\"\n"},
	    {"JSON, an escaped solidus", "a/b\"c", python("json.dumps(p).replace('/', '\\\\/')"),
		nullptr, "\"********\"\n"},
	    {"JSON of the bytes read as Latin-1", accented,
		python("json.dumps(p.encode().decode('latin-1'))"), nullptr, "\"********\"\n"},
	    {"URL, a blank", blank, python("u.quote(p)"), nullptr, "********\n"},
	    {"URL, a blank as +", blank, python("u.quote_plus(p)"), nullptr, "********\n"},
	    {"URL, a quote and a slash", "Ab'c/1Zq", python("u.quote(p, safe='')"), nullptr, "********\n"},
	    {"URL, the slash kept", "Ab'c/1Zq", python("u.quote(p)"), nullptr, "********\n"},
	    {"URL, lower-case hex digits", accented + "/",
		python("re.sub('%..', lambda m: m.group(0).lower(), u.quote(p, safe=''))"), nullptr,
		"********\n"},
	    {"URL, !'()* kept", "a!'(b)*c d", python("u.quote(p, safe=\"!'()*\")"), nullptr,
		"********\n"},
	    {"a form in a line of other text", quoted, python("'pw=' + u.quote(p) + ' for kx'"),
		nullptr, "pw=******** for kx\n"},
	    /* Quotes and escapes of a message that holds no password are kept. */
	    {"no password in the output", quoted,
		{"/usr/bin/python3", "-c", "print(\"it's \\\"quoted\\\", $'a\\\\tb' %27 \\\\u00e9\")"}, nullptr,
		"it's \"quoted\", $'a\\tb' %27 \\u00e9\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string out = tool_output(c.tool, c.password, c.locale);
		exec_masker m({c.password}, collect);
		EXPECT_EQ(m.mask(out), c.shown) << "the tool wrote " << ::testing::PrintToString(out);
	}
}

TEST(ExecMask, EachFormOnceThePasswordFirst)
{
	EXPECT_EQ(exec_mask_forms("Xq7vR2p"), std::vector<std::string>{"Xq7vR2p"});
	EXPECT_EQ(exec_mask_forms("a b"), (std::vector<std::string>{"a b", "a\\ b", "a%20b", "a+b"}));
	/* Two passwords with forms in common, and an empty one: nothing twice, nothing empty. */
	exec_masker m({"a b", "", "a+b"}, collect);
	EXPECT_EQ(m.mask("x a%20b a+b a b y"), "x ******** ******** ******** y");
}

/*
 * A password, or a form of it, cut between reads: of one stream, of the two
 * streams (half on each, and one byte at a time in turn), with the other
 * stream read in between.  Each line shows the mask where the password's
 * bytes stand and nothing of them.
 */
TEST(ExecMask, CutBetweenReads)
{
	struct {
		const char *what;
		std::vector<std::string> passwords;
		std::vector<std::pair<int, std::string>> chunks;
		std::vector<std::string> lines;
	} cases[] = {
	    {"one stream", {"s3cret"}, {{1, "-P s3c"}, {1, "ret -N true\n"}},
		{"[1] -P ", "[1] ******** -N true\n"}},
	    {"the other stream read in between", {"s3cret"}, {{1, "-P s3c"}, {2, "warning\n"}, {1, "ret\n"}},
		{"[1] -P ", "[2] warning\n", "[1] ********\n"}},
	    {"half on each stream", {"Pp0eScr1pt"}, {{1, "pass=Pp0eScr"}, {2, "1ptEcho\n"}},
		{"[1] pass=", "[2] ********Echo\n", "[1] ********"}},
	    {"a form cut", {"Ab'c1Zq9"}, {{2, "+ : 'Ab'\\'"}, {2, "'c1Zq9'\n"}}, {"[2] + : '", "[2] ********'\n"}},
	    {"a form cut between the streams", {"Ab'c1Zq9"}, {{1, "-P Ab%2"}, {2, "7c1Zq9\n"}},
		{"[1] -P ", "[2] ********\n", "[1] ********"}},
	    {"a beginning never finished", {"s3cret"}, {{1, "ok s3c"}, {2, "s3x\n"}}, {"[1] ok ", "[2] s3x\n", "[1] s3c"}},
	    {"overlapping occurrences", {"abab"}, {{1, "xababab"}, {1, "ab y\n"}}, {"[1] x********", "[1] ******** y\n"}},
	    {"one password inside another", {"s3cret", "cre"}, {{1, "a s3c"}, {1, "ret cre b\n"}},
		{"[1] a ", "[1] ******** ******** b\n"}},
	    {"an empty chunk", {"s3cret"}, {{1, ""}, {1, "s3"}, {1, ""}, {2, ""}}, {"[1] ", "[2] ", "[1] s3"}},
	    {"no password held", {}, {{1, "s3c"}, {1, "ret\n"}}, {"[1] s3c", "[1] ret\n"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<std::string_view> held(c.passwords.begin(), c.passwords.end());
		exec_masker m(held, collect);
		sent.clear();
		for (const auto &[fd, text] : c.chunks)
			m.chunk(fd == 1 ? "[1]" : "[2]", fd, text.c_str());
		m.flush();
		EXPECT_EQ(sent, c.lines);
	}

	/* Every cut of a line that holds the password or a form of it once. */
	const std::string password = "Ab'c1Zq9";
	for (const std::string form : {"Ab'c1Zq9", "Ab'\\''c1Zq9", "Ab%27c1Zq9", "Ab\\'c1Zq9"}) {
		const std::string text = "-U kx -P " + form + " -N true\n";
		const size_t a = text.find(form), b = a + form.size();
		/* What the part [from, to) of the text shows on its own. */
		auto part = [&](size_t from, size_t to) {
			return text.substr(from, std::max(from, std::min(a, to)) - from) + (from < b && to > a ? mask : "") +
			    text.substr(std::min(to, std::max(b, from)), to - std::min(to, std::max(b, from)));
		};
		for (size_t k = 1; k < text.size(); k++) {
			SCOPED_TRACE(form + " cut at " + std::to_string(k));
			for (int second : {1, 2}) {
				exec_masker m({password}, collect);
				sent.clear();
				m.chunk("[1]", 1, text.substr(0, k).c_str());
				m.chunk(second == 1 ? "[1]" : "[2]", second, text.substr(k).c_str());
				m.flush();
				if (second == 1) {
					EXPECT_EQ(shown("[1]"), part(0, text.size()));
				} else {
					EXPECT_EQ(shown("[1]"), part(0, k));
					EXPECT_EQ(shown("[2]"), part(k, text.size()));
				}
			}
		}
		/* One byte at a time, the streams in turn. */
		exec_masker m({password}, collect);
		sent.clear();
		std::string out, err;
		for (size_t i = 0; i < text.size(); i++) {
			m.chunk(i % 2 == 0 ? "[1]" : "[2]", i % 2 == 0 ? 1 : 2, text.substr(i, 1).c_str());
			(i % 2 == 0 ? out : err) += i >= a && i < b ? '\1' : text[i];
		}
		m.flush();
		for (auto *s : {&out, &err})
			if (auto at = s->find('\1'); at != std::string::npos)
				s->replace(at, s->rfind('\1') - at + 1, mask);
		EXPECT_EQ(shown("[1]"), out) << form;
		EXPECT_EQ(shown("[2]"), err) << form;
	}
}
