/*
 * The child-process runner on the appliance, in the configuration this
 * binary is linked with: the installer's (system log, argument and exit
 * lines, user agent) or the repository client's (standard error only).
 */
#include "appliance.h"
#include "fresh_process.h"

#include "shared/exec.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace appliance;

namespace {

#ifdef EXEC_CONFIG_INSTALLER
constexpr bool installer = true;
#else
constexpr bool installer = false;
#endif

const std::string prog = program_invocation_short_name;

struct chunk {
	int fd;
	std::string data;
	bool operator==(const chunk &) const = default;
};

[[maybe_unused]] void
PrintTo(const chunk &c, std::ostream *os)
{
	*os << "{" << c.fd << ", " << ::testing::PrintToString(c.data) << "}";
}

/*
 * Records every chunk, checks its shape, and answers with `stop`.  A slow
 * recorder takes a millisecond per chunk, so that the child ends with output
 * still in the pipes.
 */
struct recorder {
	std::vector<chunk> chunks;
	int stop = 0;
	bool slow = false;

	static int cb(char *buf, ssize_t len, int fd, void *arg)
	{
		auto *r = static_cast<recorder *>(arg);
		EXPECT_GE(len, 1);
		EXPECT_LE(len, 4095);
		EXPECT_EQ(buf[len], '\0');
		r->chunks.push_back({fd, std::string(buf, static_cast<size_t>(len))});
		if (r->slow)
			usleep(1000);
		return r->stop;
	}

	std::string stream(int fd) const
	{
		std::string s;
		for (const auto &c : chunks)
			if (c.fd == fd)
				s += c.data;
		return s;
	}
};

/* Equal texts; a difference is shown by its place, not by a line diff of megabytes. */
::testing::AssertionResult
same_text(const std::string &got, const std::string &want)
{
	if (got == want)
		return ::testing::AssertionSuccess();
	size_t at = 0;
	while (at < got.size() && at < want.size() && got[at] == want[at])
		at++;
	return ::testing::AssertionFailure()
	    << got.size() << " bytes instead of " << want.size() << ", the first difference at " << at
	    << ": " << ::testing::PrintToString(got.substr(at, 40)) << " instead of "
	    << ::testing::PrintToString(want.substr(at, 40));
}

/* exec takes the vector the way the programs build it. */
int
run(const std::vector<std::string> &args, exec_cb cb, void *arg, const int *secret = nullptr)
{
	std::vector<const char *> argv;
	for (const auto &a : args)
		argv.push_back(a.c_str());
	argv.push_back(nullptr);
	return exec_masked(argv.data(), secret, cb, arg);
}

/* What fn writes on descriptor fd of this process. */
template <typename F>
std::string
written_to(int fd, F fn)
{
	fflush(stdout);
	fflush(stderr);
	FILE *tmp = tmpfile();
	int saved = dup(fd);
	dup2(fileno(tmp), fd);
	fn();
	fflush(stdout);
	fflush(stderr);
	dup2(saved, fd);
	close(saved);
	return fresh_contents(tmp);
}

std::vector<std::string>
arg_lines(const std::vector<std::string> &args)
{
	std::vector<std::string> out;
	for (size_t i = 0; i < args.size(); i++)
		out.push_back("exec: argv[" + std::to_string(i) + "]: " + args[i]);
	return out;
}

std::vector<std::string>
lines(const std::string &text)
{
	std::vector<std::string> out;
	size_t start = 0, nl;
	while ((nl = text.find('\n', start)) != std::string::npos) {
		out.push_back(text.substr(start, nl - start));
		start = nl + 1;
	}
	if (start < text.size())
		out.push_back(text.substr(start));
	return out;
}

std::string
seq(int from, int to)
{
	std::string s;
	for (int i = from; i <= to; i++)
		s += std::to_string(i) + "\n";
	return s;
}

/*
 * Our children, as state letter and pid.  The test process is a subreaper,
 * so the background processes that a child leaves behind come to it.
 */
std::vector<std::pair<char, pid_t>>
children()
{
	std::vector<std::pair<char, pid_t>> out;
	for (const auto &e : std::filesystem::directory_iterator("/proc")) {
		pid_t pid = atoi(e.path().filename().c_str());
		std::ifstream f(e.path() / "stat");
		std::string stat;
		if (pid <= 0 || !std::getline(f, stat) || stat.rfind(')') == std::string::npos)
			continue;
		/* "pid (name) state ppid ...", the name may hold anything */
		std::istringstream rest(stat.substr(stat.rfind(')') + 1));
		char state = 0;
		pid_t ppid = 0;
		if (rest >> state >> ppid && ppid == getpid())
			out.emplace_back(state, pid);
	}
	return out;
}

/* Ends and reaps the background processes left over; tells how many still ran. */
int
end_left_over()
{
	int running = 0;
	for (auto [state, pid] : children()) {
		running += state != 'Z';
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
	return running;
}

/*
 * A run of exec that is held past its child's end ends the test binary,
 * named, instead of holding it as long as a background process lives.
 */
class hang_guard {
public:
	hang_guard(const char *name)
	{
		name_ = name;
		fd_ = dup(STDERR_FILENO);
		signal(SIGALRM, alarmed);
		alarm(30);
	}
	~hang_guard()
	{
		alarm(0);
		close(fd_);
	}

private:
	static void alarmed(int)
	{
		static const char msg[] = "exec still runs after 30 s: ";
		(void)!write(fd_, msg, sizeof(msg) - 1);
		(void)!write(fd_, name_, strlen(name_));
		(void)!write(fd_, "\n", 1);
		_exit(1);
	}

	static inline const char *name_;
	static inline int fd_;
};

void
open_installer_log()
{
	if (installer)
		openlog("Kestrix-installer", LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

class Exec : public ::testing::Test {
protected:
	void SetUp() override
	{
		open_installer_log();
		syslog_clear();
		stub_reset();
		calls_clear();
		prctl(PR_SET_CHILD_SUBREAPER, 1);
	}
};

} // namespace

TEST_F(Exec, ResultsOutputAndMessages)
{
	const std::string big = seq(1, 100000);
	spit("/tmp/big", big);
	const std::string three_mb = seq(1, 444443);
	spit("/tmp/3mb", three_mb);
	struct {
		const char *name;
		std::vector<std::string> argv;
		int stop;		/* the callback's answer */
		int result;
		std::string out, err;	/* whole streams; out is a prefix when `cut` */
		bool cut;
		std::vector<std::string> log;	 /* installer, after the argument lines */
		std::vector<std::string> warned; /* client, after the program's name */
		bool left_running;	/* a background process outlives the child */
		bool slow;		/* the callback takes its time over each chunk */
	} cases[] = {
		{"one letter", {"/bin/sh", "-c", "printf x"}, 0, 0, "x", "", false,
		    {"exec: /bin/sh exited with status: 0"}, {}},
		{"exit status", {"/bin/sh", "-c", "exit 7"}, 0, 7, "", "", false,
		    {"exec: /bin/sh exited with status: 7"}, {}},
		{"killed by signal 9", {"/bin/sh", "-c", "kill -9 $$"}, 0, -1, "", "", false,
		    {"exec: received signal 9.  exiting."}, {"exec: received signal 9.  exiting."}},
		{"several hundred kilobytes, as fast as they go", {"/bin/cat", "/tmp/big"}, 0, 0, big, "",
		    false, {"exec: /bin/cat exited with status: 0"}, {}},
		{"both streams to their end", {"/bin/sh", "-c", "cat /tmp/big; cat /tmp/big >&2"}, 0, 0,
		    big, big, false, {"exec: /bin/sh exited with status: 0"}, {}},
		{"standard error closed early", {"/bin/sh", "-c", "exec 2>&-; seq 1 100000"}, 0, 0, big,
		    "", false, {"exec: /bin/sh exited with status: 0"}, {}},
		{"standard output closed early", {"/bin/sh", "-c", "exec 1>&-; seq 1 100000 >&2"}, 0, 0,
		    "", big, false, {"exec: /bin/sh exited with status: 0"}, {}},
		{"callback stops, child exits", {"/bin/sh", "-c", "printf abc; exit 3"}, 5, 3, "abc", "",
		    false, {"exec: callback failed: 5", "exec: /bin/sh exited with status: 3"},
		    {"exec: callback failed: 5"}},
		{"callback stops, child gets a broken pipe", {"/bin/sh", "-c", "exec seq 1 100000"}, 5,
		    -1, big, "", true, {"exec: callback failed: 5", "exec: received signal 13.  exiting."},
		    {"exec: callback failed: 5", "exec: received signal 13.  exiting."}},
		{"NUL inside a chunk", {"/bin/sh", "-c", "printf 'ab\\0cd'"}, 0, 0,
		    std::string("ab\0cd", 5), "", false, {"exec: /bin/sh exited with status: 0"}, {}},
		{"only 0 to 2, standard input an open pipe",
		    {"/bin/sh", "-c", "[ -p /dev/stdin ] && ls /proc/$$/fd"}, 0, 0, "0\n1\n2\n", "", false,
		    {"exec: /bin/sh exited with status: 0"}, {}},
		{"3 MB on both streams at once", {"/bin/sh", "-c", "cat /tmp/3mb & cat /tmp/3mb >&2; wait"},
		    0, 0, three_mb, three_mb, false, {"exec: /bin/sh exited with status: 0"}, {}},
		{"a background process keeps standard error",
		    {"/bin/sh", "-c", "echo configured; sleep 1000 >/dev/null & exit 0"}, 0, 0,
		    "configured\n", "", false, {"exec: /bin/sh exited with status: 0"}, {}, true},
		{"a background process keeps standard output",
		    {"/bin/sh", "-c", "echo configured; sleep 1000 2>/dev/null & exit 0"}, 0, 0,
		    "configured\n", "", false, {"exec: /bin/sh exited with status: 0"}, {}, true},
		{"3 MB on both streams, a background process keeps both",
		    {"/bin/sh", "-c", "sleep 1000 & cat /tmp/3mb; cat /tmp/3mb >&2"}, 0, 0, three_mb,
		    three_mb, false, {"exec: /bin/sh exited with status: 0"}, {}, true},
		{"a slow reader, the child's last output still in the pipe, a background process "
		 "keeps both",
		    {"/bin/sh", "-c", "sleep 1000 & cat /tmp/big; printf end >&2"}, 0, 0, big, "end",
		    false, {"exec: /bin/sh exited with status: 0"}, {}, true, true},
		{"callback stops, a background process keeps both",
		    {"/bin/sh", "-c", "sleep 1000 & printf abc; exit 3"}, 5, 3, "abc", "", false,
		    {"exec: callback failed: 5", "exec: /bin/sh exited with status: 3"},
		    {"exec: callback failed: 5"}, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		syslog_clear();
		recorder r;
		r.stop = c.stop;
		r.slow = c.slow;
		int result = 0;
		std::string warned;
		{
			hang_guard guard(c.name);
			warned = written_to(STDERR_FILENO, [&] { result = run(c.argv, recorder::cb, &r); });
		}

		/* Returned while the background process still runs: it was not waited for. */
		EXPECT_EQ(end_left_over(), c.left_running ? 1 : 0);
		EXPECT_EQ(result, c.result);
		if (c.cut) {
			ASSERT_EQ(r.chunks.size(), 1u);
			EXPECT_TRUE(same_text(r.chunks[0].data, c.out.substr(0, r.chunks[0].data.size())));
		} else {
			EXPECT_TRUE(same_text(r.stream(1), c.out));
		}
		EXPECT_TRUE(same_text(r.stream(2), c.err));

		std::vector<std::string> log, client;
		if (installer) {
			log = arg_lines(c.argv);
			log.insert(log.end(), c.log.begin(), c.log.end());
		} else {
			for (const auto &w : c.warned)
				client.push_back(prog + ": " + w);
		}
		EXPECT_EQ(syslog_messages(), log);
		EXPECT_EQ(lines(warned), client);
	}
}

TEST_F(Exec, BackgroundProcessStillWritingDoesNotHoldExec)
{
	/* Running when the child ends, and faster than a slow reader: its pipe is never empty. */
	const std::vector<std::string> argv = {
	    "/bin/sh", "-c", "yes tick & sleep 0.1; echo done >&2; exit 0"};
	recorder r;
	r.slow = true;
	int result;
	{
		hang_guard guard("a background process still writing");
		result = run(argv, recorder::cb, &r);
	}
	end_left_over();
	EXPECT_EQ(result, 0);
	EXPECT_EQ(r.stream(2), "done\n");
	/* Whatever it wrote before the reading ended, cut anywhere. */
	const std::string out = r.stream(1);
	static constexpr char line[] = "tick\n";
	size_t at = 0;
	while (at < out.size() && out[at] == line[at % 5])
		at++;
	EXPECT_EQ(at, out.size());
}

TEST_F(Exec, OneLetterIsOneChunkAndTheLogIsTheInstallers)
{
	recorder r;
	EXPECT_EQ(run({"/bin/sh", "-c", "printf x"}, recorder::cb, &r), 0);
	EXPECT_EQ(r.chunks, (std::vector<chunk>{{1, "x"}}));
	for (const auto &e : syslog()) {
		EXPECT_EQ(e.ident, "Kestrix-installer");
		EXPECT_EQ(e.pid, getpid());
		EXPECT_EQ(e.facility, LOG_DAEMON >> 3);
		EXPECT_EQ(e.severity, LOG_INFO);
	}
}

TEST_F(Exec, ProgramThatCannotRunExitsWithOne)
{
	recorder r;
	std::string warned =
	    written_to(STDERR_FILENO, [&] { EXPECT_EQ(run({"/no/such/program"}, recorder::cb, &r), 1); });
	EXPECT_EQ(warned, "");
	if (installer) {
		EXPECT_EQ(r.chunks, std::vector<chunk>{});
		EXPECT_EQ(syslog_messages(), (std::vector<std::string>{
						 "exec: argv[0]: /no/such/program",
						 "exec: failed to run /no/such/program: No such file or directory",
						 "exec: /no/such/program exited with status: 1",
					     }));
	} else {
		/* The child's warning reaches the caller as standard error. */
		EXPECT_EQ(r.stream(1), "");
		EXPECT_EQ(r.stream(2),
		    prog + ": exec: failed to run /no/such/program: No such file or directory\n");
		EXPECT_EQ(syslog_messages(), std::vector<std::string>{});
	}
}

#ifdef EXEC_CONFIG_INSTALLER
namespace {
char *
test_user_agent()
{
	return strdup("Halvorn Installer/v1.2-RELEASE:amd64:00112233445566778899");
}
} // namespace
#endif

TEST_F(Exec, UserAgentReachesTheChildOfTheInstallerOnly)
{
	const std::string ua = installer
	    ? "Halvorn Installer/v1.2-RELEASE:amd64:00112233445566778899"
	    : "inherited";
	setenv("HTTP_USER_AGENT", "inherited", 1);
	setenv("KX_EXEC_PROBE", "kept", 1);
#ifdef EXEC_CONFIG_INSTALLER
	exec_set_user_agent(test_user_agent);
#endif
	recorder r;
	EXPECT_EQ(run({"/usr/local/libexec/installer/backend/Kestrix-init", "-M", "RAVF"},
		      recorder::cb, &r),
	    0);
	auto c = calls("Kestrix-init");
	ASSERT_EQ(c.size(), 1u);
	EXPECT_EQ(c[0].argv, (std::vector<std::string>{
				 "/usr/local/libexec/installer/backend/Kestrix-init", "-M", "RAVF"}));
	EXPECT_EQ(c[0].env["HTTP_USER_AGENT"], ua);

	/* The variable replaced, not added twice; the rest of ours inherited. */
	recorder env;
	EXPECT_EQ(run({"/usr/bin/env"}, recorder::cb, &env), 0);
	std::vector<std::string> seen;
	for (const auto &l : lines(env.stream(1)))
		if (l.starts_with("HTTP_USER_AGENT=") || l.starts_with("KX_EXEC_PROBE="))
			seen.push_back(l);
	std::sort(seen.begin(), seen.end());
	EXPECT_EQ(seen, (std::vector<std::string>{"HTTP_USER_AGENT=" + ua, "KX_EXEC_PROBE=kept"}));

	EXPECT_STREQ(getenv("HTTP_USER_AGENT"), "inherited");
#ifdef EXEC_CONFIG_INSTALLER
	exec_set_user_agent(nullptr);
#endif
	unsetenv("HTTP_USER_AGENT");
	unsetenv("KX_EXEC_PROBE");
}

#ifdef EXEC_CONFIG_INSTALLER
namespace {
std::vector<std::string> held;

size_t
held_passwords(const char *out[], size_t max)
{
	size_t n = 0;
	for (const auto &p : held)
		if (n < max)
			out[n++] = p.c_str();
	return n;
}
} // namespace
#endif

/*
 * The argument log shows each argument whole but those the caller names as
 * passwords, also where a password the program holds stands in another
 * argument: a mask there would point at the password.
 */
TEST_F(Exec, PasswordPositionsAreMaskedInTheLogOnly)
{
	for (const char *password : {"s3cret", "e", "igb0"}) {
		SCOPED_TRACE(password);
		const std::vector<std::string> argv = {"/usr/local/libexec/installer/backend/Kestrix-wan-setup", "-i",
		    "igb0", "-T", "PPPoE", "-U", "kx", "-P", password, "-N", "true"};
		const int secret[] = {8, -1};
#ifdef EXEC_CONFIG_INSTALLER
		held = {password};
		exec_set_secrets(held_passwords);
#endif
		syslog_clear();
		calls_clear();
		EXPECT_EQ(run(argv, exec_syslog_cb, nullptr, secret), 0);
#ifdef EXEC_CONFIG_INSTALLER
		exec_set_secrets(nullptr);
#endif

		auto c = calls("Kestrix-wan-setup");
		ASSERT_EQ(c.size(), 1u);
		EXPECT_EQ(c[0].argv, argv);
		std::vector<std::string> log;
		if (installer) {
			log = arg_lines(argv);
			log[8] = "exec: argv[8]: ********";
			log.push_back("exec: /usr/local/libexec/installer/backend/Kestrix-wan-setup exited with status: 0");
		}
		EXPECT_EQ(syslog_messages(), log);
	}
}

#ifdef EXEC_CONFIG_INSTALLER
namespace {
/*
 * A child that writes its output in steps, each step whole in the pipes
 * before the next read: the callback lets the next step go only once it has
 * every byte of this one.  So the reads are cut where the steps are, and
 * where a read is full.
 */
const char stepper_script[] = R"(go=$1 done=$2; shift 2
printf %s "$1"; printf %s "$2" >&2; shift 2
while [ $# -gt 0 ]; do
	read _ < "$go"
	printf %s "$1"; printf %s "$2" >&2; shift 2
	echo > "$done"
done)";

struct stepper {
	/* Each step's standard output and standard error. */
	std::vector<std::pair<std::string, std::string>> steps;
	/* The callback that gets the chunks. */
	exec_cb inner;
	void *inner_arg;
	std::string go = "/tmp/exec-test.go", done = "/tmp/exec-test.done";
	size_t step = 0, got[2] = {0, 0}, want[2] = {0, 0};

	stepper(std::vector<std::pair<std::string, std::string>> s, exec_cb cb = exec_syslog_cb, void *arg = nullptr)
	    : steps(std::move(s)), inner(cb), inner_arg(arg)
	{
		unlink(go.c_str());
		unlink(done.c_str());
		EXPECT_EQ(mkfifo(go.c_str(), 0600), 0);
		EXPECT_EQ(mkfifo(done.c_str(), 0600), 0);
		want[0] = steps[0].first.size();
		want[1] = steps[0].second.size();
	}
	~stepper()
	{
		unlink(go.c_str());
		unlink(done.c_str());
	}

	std::vector<std::string> argv() const
	{
		std::vector<std::string> a = {"/bin/sh", "-c", stepper_script, "sh", go, done};
		for (const auto &[out, err] : steps) {
			a.push_back(out);
			a.push_back(err);
		}
		return a;
	}

	static int cb(char *buf, ssize_t len, int fd, void *arg)
	{
		auto *s = static_cast<stepper *>(arg);
		s->inner(buf, len, fd, s->inner_arg);
		s->got[fd - 1] += static_cast<size_t>(len);
		if (s->got[0] == s->want[0] && s->got[1] == s->want[1] && ++s->step < s->steps.size()) {
			s->want[0] += s->steps[s->step].first.size();
			s->want[1] += s->steps[s->step].second.size();
			/* Go, then wait until the step is written whole. */
			int go = open(s->go.c_str(), O_WRONLY);
			EXPECT_EQ(write(go, "\n", 1), 1);
			close(go);
			int done = open(s->done.c_str(), O_RDONLY);
			char c;
			while (read(done, &c, 1) > 0)
				;
			close(done);
		}
		return 0;
	}
};
} // namespace

/*
 * Every line logged of a run's output shows a mask in place of each password
 * held, in whatever form it stands, also of one cut between two reads of one
 * stream or of both; the rest of the output reads as it came.
 */
TEST_F(Exec, HeldPasswordsAreMaskedInEveryLineOfARun)
{
	const std::string x4091(4091, 'x');
	using steps = std::vector<std::pair<std::string, std::string>>;
	struct {
		const char *name;
		std::vector<std::string> passwords;
		/* A script and its arguments, or the steps of a stepped child. */
		std::string script;
		std::vector<std::string> args;
		steps stepped;
		/* What the lines show of each stream, one after the other. */
		std::string out, err;
		/* The output's lines, where the reads are known. */
		std::vector<std::string> lines;
	} cases[] = {
	    {"arguments shown", {"s3cret"}, "echo \"cannot bring up: $*\" >&2; exit 1",
		{"-i", "igb0", "-T", "PPPoE", "-U", "kx", "-P", "s3cret", "-N", "true"}, {}, "",
		"cannot bring up: -i igb0 -T PPPoE -U kx -P ******** -N true\n",
		{"exec output [2]: cannot bring up: -i igb0 -T PPPoE -U kx -P ******** -N true\n"}},
	    {"traced by bash, quoted", {"Ab'c1Zq9"},
		"printf %s \"$1\" > /tmp/kx-pass; exec bash -xc 'p=$(cat /tmp/kx-pass); : \"$p\"'", {"Ab'c1Zq9"}, {}, "",
		"++ cat /tmp/kx-pass\n+ p='********'\n+ : '********'\n", {}},
	    {"the user name is the password", {"s3cret"}, "echo \"user $1\"", {"s3cret"}, {}, "user ********\n", "",
		{"exec output [1]: user ********\n"}},
	    {"cut between two reads", {"s3cret"}, "", {}, {{"-P s3c", ""}, {"ret -N true\n", ""}},
		"-P ******** -N true\n", "", {"exec output [1]: -P ", "exec output [1]: ******** -N true\n"}},
	    {"cut by the read's size", {"s3cret"}, "", {}, {{"", "<"}, {x4091 + "s3cret -N true\n", ""}},
		x4091 + "******** -N true\n", "<",
		{"exec output [2]: <", "exec output [1]: " + x4091, "exec output [1]: ******** -N true\n"}},
	    {"cut on both streams at once", {"s3cret", "hunter2"}, "", {}, {{"s3", "hun"}, {"cret\n", "ter2\n"}},
		"********\n", "********\n", {}},
	    {"half on each stream", {"Pp0eScr1pt"}, "", {}, {{"pass=Pp0eScr", ""}, {"", "1ptEcho\n"}}, "pass=********",
		"********Echo\n",
		{"exec output [1]: pass=", "exec output [2]: ********Echo\n", "exec output [1]: ********"}},
	    {"one byte at a time, the streams in turn", {"Pp0eScr1pt"}, "", {},
		{{"-", ""}, {"", "P"}, {"p", ""}, {"", "0"}, {"e", ""}, {"", "S"}, {"c", ""}, {"", "r"}, {"1", ""},
		    {"", "p"}, {"t", ""}, {"", "\n"}},
		"-********", "********\n", {}},
	    {"a beginning kept to the end", {"s3cret"}, "printf 'ok s3c'", {}, {}, "ok s3c", "",
		{"exec output [1]: ok ", "exec output [1]: s3c"}},
	    {"overlapping occurrences", {"abab"}, "", {}, {{"xababab", ""}, {"ab y\n", ""}}, "x**************** y\n",
		"", {"exec output [1]: x********", "exec output [1]: ******** y\n"}},
	    {"one character", {"e"}, "echo hello there", {}, {}, "h********llo th********r********\n", "",
		{"exec output [1]: h********llo th********r********\n"}},
	    {"no password in the output", {"s3cret"}, "printf '%s\\n' \"cannot bring up igb0: it's \\\"down\\\" \\\\t%27\" >&2",
		{}, {}, "", "cannot bring up igb0: it's \"down\" \\t%27\n",
		{"exec output [2]: cannot bring up igb0: it's \"down\" \\t%27\n"}},
	    {"no password held", {}, "echo s3cret", {}, {}, "s3cret\n", "", {"exec output [1]: s3cret\n"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		held = c.passwords;
		exec_set_secrets(held_passwords);
		syslog_clear();
		if (c.stepped.empty()) {
			std::vector<std::string> argv = {"/bin/sh", "-c", c.script, "sh"};
			argv.insert(argv.end(), c.args.begin(), c.args.end());
			run(argv, exec_syslog_cb, nullptr);
		} else {
			hang_guard guard(c.name);
			stepper s(c.stepped);
			run(s.argv(), stepper::cb, &s);
		}
		exec_set_secrets(nullptr);

		std::string out, err;
		std::vector<std::string> output;
		for (const auto &m : syslog_messages()) {
			if (!m.starts_with("exec output ["))
				continue;
			for (const auto &p : c.passwords)
				EXPECT_EQ(m.find(p, m.find("]: ") + 3), std::string::npos) << m;
			(m.starts_with("exec output [1]: ") ? out : err) += m.substr(17);
			output.push_back(m);
		}
		EXPECT_TRUE(same_text(out, c.out));
		EXPECT_TRUE(same_text(err, c.err));
		if (!c.lines.empty()) {
			EXPECT_EQ(output, c.lines);
		}
	}
}

/* The collector's discarded chunks and a caller's collected output, as a run's lines. */
TEST_F(Exec, HeldPasswordsAreMaskedInCollectedOutput)
{
	held = {"s3cret"};
	exec_set_secrets(held_passwords);
	char out[8] = {}, err[8] = {};
	struct _exec_iobuf io = {out, err, 0, 0, sizeof(out), sizeof(err)};
	{
		stepper steps({{"1234567", ""}, {"P s3c", ""}, {"ret\n", ""}}, exec_iobuf_cb, &io);
		EXPECT_EQ(run(steps.argv(), stepper::cb, &steps), 0);
	}
	/* What the caller collects is the output as it came. */
	EXPECT_STREQ(out, "1234567");
	exec_log_output("exec stderr", "bad password s3cret, s3cret\n");
	exec_set_secrets(nullptr);

	std::vector<std::string> log;
	for (const auto &m : syslog_messages())
		if (!m.starts_with("exec: "))
			log.push_back(m);
	EXPECT_EQ(log, (std::vector<std::string>{
			   "exec_iobuf_cb: too much data, fd: 1 discarding: P ",
			   "exec_iobuf_cb: too much data, fd: 1 discarding: ********\n",
			   "exec stderr: bad password ********, ********\n",
		       }));
}
#endif

TEST_F(Exec, IobufKeepsWhatFitsCountsTheRestAndLogsTheDiscarded)
{
	char out[8] = {}, err[8] = {};
	struct _exec_iobuf io = {out, err, 0, 0, sizeof(out), sizeof(err)};
	struct {
		int fd;
		std::string chunk;
		const char *out, *err;
		ssize_t out_len, err_len;
		std::vector<std::string> log;
	} steps[] = {
		{1, "abc", "abc", "", 3, 0, {}},
		{1, "defg", "abcdefg", "", 7, 0, {}},
		{1, "h", "abcdefg", "", 8, 0, {"exec_iobuf_cb: too much data, fd: 1 discarding: h"}},
		{1, "ij", "abcdefg", "", 9, 0, {"exec_iobuf_cb: too much data, fd: 1 discarding: ij"}},
		{2, std::string("x\0y", 3), "abcdefg", "x", 9, 1, {}},
		{2, "12345678", "abcdefg", "x123456", 9, 9,
		    {"exec_iobuf_cb: too much data, fd: 2 discarding: 12345678"}},
		{3, "z", "abcdefg", "x123456", 9, 9, {"exec_iobuf_cb: unknown fd: 3\nData: z"}},
	};
	for (const auto &s : steps) {
		SCOPED_TRACE(s.chunk);
		syslog_clear();
		std::string chunk = s.chunk;
		EXPECT_EQ(exec_iobuf_cb(chunk.data(), static_cast<ssize_t>(chunk.size()), s.fd, &io), 0);
		EXPECT_STREQ(out, s.out);
		EXPECT_STREQ(err, s.err);
		EXPECT_EQ(io.out_len, s.out_len);
		EXPECT_EQ(io.err_len, s.err_len);
		auto log = syslog();
		std::vector<std::string> msgs;
		for (const auto &e : log) {
			msgs.push_back(e.msg);
			/* Both programs log here; the client never opens the log itself. */
			EXPECT_EQ(e.ident, installer ? "Kestrix-installer" : prog);
			EXPECT_EQ(e.facility, (installer ? LOG_DAEMON : LOG_USER) >> 3);
			EXPECT_EQ(e.severity, LOG_INFO);
		}
		EXPECT_EQ(msgs, s.log);
	}
}

TEST_F(Exec, CallbacksSeeAChunkUpToItsFirstNul)
{
	const std::vector<std::string> argv = {"/bin/sh", "-c", "printf 'ab\\0cd'; printf 'e\\0f' >&2"};
	char out[4096] = {}, err[4096] = {};
	struct _exec_iobuf io = {out, err, 0, 0, sizeof(out), sizeof(err)};
	EXPECT_EQ(run(argv, exec_iobuf_cb, &io), 0);
	EXPECT_STREQ(out, "ab");
	EXPECT_STREQ(err, "e");
	EXPECT_EQ(io.out_len, 2);
	EXPECT_EQ(io.err_len, 1);

	syslog_clear();
	EXPECT_EQ(run(argv, exec_syslog_cb, nullptr), 0);
	std::vector<std::string> log;
	if (installer)
		log = arg_lines(argv);
	log.push_back("exec output [1]: ab");
	log.push_back("exec output [2]: e");
	if (installer)
		log.push_back("exec: /bin/sh exited with status: 0");
	EXPECT_EQ(syslog_messages(), log);

	char chunk[] = "ab\0cd";
	std::string printed = written_to(STDOUT_FILENO, [&] { exec_stdout_cb(chunk, 5, 2, nullptr); });
	EXPECT_EQ(printed, "exec output [2]: ab\n");
}

TEST_F(Exec, ProcessStartedWithoutDescriptorsZeroToTwo)
{
	auto o = in_fresh_process([] {
		int report = dup(STDOUT_FILENO);
		close(STDIN_FILENO);
		close(STDOUT_FILENO);
		close(STDERR_FILENO);
		char out[4096] = {}, err[4096] = {};
		struct _exec_iobuf io = {out, err, 0, 0, sizeof(out), sizeof(err)};
		const char *argv[] = {"/bin/sh", "-c",
		    "for fd in 0 1 2; do [ -p /proc/$$/fd/$fd ] && printf 'pipe%s ' $fd; done;"
		    "ls /proc/$$/fd; printf e >&2",
		    nullptr};
		int rc = exec(argv, exec_iobuf_cb, &io);
		bool closed = true;
		for (int fd = 0; fd <= 2; fd++)
			closed = closed && fcntl(fd, F_GETFD) == -1;
		dprintf(report, "%d|%s|%s|%s", rc, out, err, closed ? "still closed" : "open");
	});
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.out, "0|pipe0 pipe1 pipe2 0\n1\n2\n|e|still closed");
}

TEST_F(Exec, FailuresBeforeTheChildRunsCloseEverything)
{
	struct {
		const char *name;
		int free_fds;	/* under the descriptor limit; -1: no limit */
		bool reap;	/* children reaped behind exec's back */
		std::string message;
	} cases[] = {
		{"first pipe", 1, false, "cannot create stdin pipe: Too many open files"},
		{"second pipe", 3, false, "cannot create stdout pipe: Too many open files"},
		{"third pipe", 5, false, "cannot create stderr pipe: Too many open files"},
		{"wait", -1, true, "waitpid error: No child processes"},
	};
	const std::vector<std::string> argv = {"/bin/sh", "-c", "exit 0"};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		syslog_clear();
		auto o = in_fresh_process([&] {
			/* Descriptor 3 taken (the log, or a stand-in), so the limit is exact. */
			closefrom(3);
			if (installer) {
				closelog();
				open_installer_log();
			} else {
				open("/dev/null", O_RDONLY);
			}
			if (c.free_fds >= 0) {
				rlim_t n = static_cast<rlim_t>(4 + c.free_fds);
				struct rlimit rl = {n, n};
				setrlimit(RLIMIT_NOFILE, &rl);
			}
			if (c.reap)
				signal(SIGCHLD, SIG_IGN);
			recorder r;
			int rc = run(argv, recorder::cb, &r);
			printf("%d", rc);
			for (int fd = 4; fd < 64; fd++)
				if (fcntl(fd, F_GETFD) != -1)
					printf(" %d left open", fd);
		});
		EXPECT_EQ(o.status, 0);
		EXPECT_EQ(o.out, "-1");
		if (installer) {
			auto log = arg_lines(argv);
			log.push_back(c.message);
			EXPECT_EQ(syslog_messages(), log);
			EXPECT_EQ(o.err, "");
		} else {
			EXPECT_EQ(syslog_messages(), std::vector<std::string>{});
			EXPECT_EQ(o.err, prog + ": " + c.message + "\n");
		}
	}
}
