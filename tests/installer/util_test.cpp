/*
 * The file helpers on the appliance, where their messages are captured: what
 * they accept, the limits, and that a file that cannot be read or written
 * whole fails cleanly and leaves nothing half-made behind.
 */
#include "appliance.h"

#include "installer/util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

using namespace appliance;
namespace fs = std::filesystem;

namespace {

using lines = std::vector<std::string>;

class Files : public ::testing::Test {
protected:
	void SetUp() override
	{
		must("rm -rf /tmp/files && mkdir /tmp/files");
		syslog_clear();
	}
	void TearDown() override
	{
		sh("umount /tmp/files/small 2>/dev/null");
		sh("rm -rf /tmp/files");
	}
};

TEST_F(Files, ExistsOnlyForARegularNonEmptyFile)
{
	spit("/tmp/files/data", "x");
	spit("/tmp/files/empty", "");
	must("mkdir /tmp/files/dir && ln -s data /tmp/files/link");
	struct {
		const char *path;
		int rc;
		const char *message;
	} cases[] = {
		{"/tmp/files/data", 1, nullptr},
		{"/tmp/files/link", 1, nullptr},
		{"/tmp/files/dir", -1, "file_exists: not a file"},
		{"/tmp/files/empty", -1, "file_exists: truncated file"},
		{"/tmp/files/missing", -1, "file_exists: cannot read file: No such file or directory"},
	};
	for (const auto &c : cases) {
		for (int quiet : {0, 1}) {
			SCOPED_TRACE(std::string(c.path) + (quiet ? " quiet" : ""));
			syslog_clear();
			EXPECT_EQ(file_exists(c.path, quiet), c.rc);
			EXPECT_EQ(syslog_messages(), c.message != nullptr && !quiet ? lines{c.message} : lines{});
		}
	}
}

TEST_F(Files, LoadTakesUpTo16384BytesWithATerminator)
{
	std::string data(16384, 'a');
	data[100] = '\0';
	spit("/tmp/files/max", data);
	char *buf = nullptr;
	size_t len = 1;
	ASSERT_EQ(file_load("/tmp/files/max", &buf, &len), 0);
	EXPECT_EQ(len, 16384u);
	EXPECT_EQ(std::string(buf, len), data);
	EXPECT_EQ(buf[len], '\0');
	free(buf);

	/* No place for the size is fine. */
	ASSERT_EQ(file_load("/tmp/files/max", &buf, nullptr), 0);
	free(buf);
	EXPECT_EQ(syslog_messages(), lines{});
}

TEST_F(Files, LoadRefusals)
{
	spit("/tmp/files/over", std::string(16385, 'a'));
	spit("/tmp/files/empty", "");
	must("mkdir /tmp/files/dir");
	/* sysfs gives its attributes a size of 4096 and far fewer bytes: a file that shrank. */
	const char *shrinks = "/sys/class/net/lo/address";
	struct stat st;
	ASSERT_EQ(stat(shrinks, &st), 0);
	ASSERT_EQ(st.st_size, 4096);
	ASSERT_EQ(stat("/tmp/files/dir", &st), 0);
	ASSERT_GT(st.st_size, 0);

	struct {
		const char *path;
		size_t len;
		const char *message;
	} cases[] = {
		{"/tmp/files/over", 16385, "file too big: /tmp/files/over: size: 16385"},
		{"/tmp/files/empty", 0, "cannot mmap file: /tmp/files/empty: Invalid argument"},
		{"/tmp/files/missing", 0, "cannot open file: /tmp/files/missing: No such file or directory"},
		{shrinks, 4096, "cannot read file: /sys/class/net/lo/address: read 18 of 4096 bytes"},
		{"/tmp/files/dir", static_cast<size_t>(st.st_size),
		    "cannot read file: /tmp/files/dir: Is a directory"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		syslog_clear();
		char *buf = reinterpret_cast<char *>(1);
		size_t len = 1;
		EXPECT_EQ(file_load(c.path, &buf, &len), -1);
		EXPECT_EQ(buf, nullptr);
		EXPECT_EQ(len, c.len);
		EXPECT_EQ(syslog_messages(), lines{c.message});
	}
	syslog_clear();
	EXPECT_EQ(file_load("/tmp/files/over", nullptr, nullptr), -1);
	EXPECT_EQ(syslog_messages(), lines{});
}

TEST_F(Files, TmpWriteReplacesAllSevenXsAndWritesMode0600)
{
	const std::string prefix = "/tmp/files/installer-config.";
	const std::string text = R"({"lan":{},"wan":{}})";
	std::set<char> first_chars;
	for (int i = 0; i < 20; i++) {
		std::string tmpl = prefix + "XXXXXXX";
		ASSERT_EQ(file_tmp_write(tmpl.data(), text.data(), text.size()), 0);
		ASSERT_EQ(tmpl.size(), prefix.size() + 7);
		EXPECT_EQ(tmpl.compare(0, prefix.size(), prefix), 0);
		for (char c : tmpl.substr(prefix.size()))
			EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << tmpl;
		first_chars.insert(tmpl[prefix.size()]);
		struct stat st;
		ASSERT_EQ(stat(tmpl.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, 0600u);
		EXPECT_EQ(slurp(tmpl), text);
	}
	/* The seventh "X" from the end is replaced too, not left as it is. */
	EXPECT_GT(first_chars.size(), 1u);
	EXPECT_EQ(std::distance(fs::directory_iterator("/tmp/files"), fs::directory_iterator()), 20);

	std::string tmpl = prefix + "XXXXXXX";
	std::string max(16384, 'm');
	ASSERT_EQ(file_tmp_write(tmpl.data(), max.data(), max.size()), 0);
	EXPECT_EQ(slurp(tmpl), max);
	EXPECT_EQ(syslog_messages(), lines{});
}

TEST_F(Files, TmpWriteFailuresLeaveNoFile)
{
	must("mkdir /tmp/files/small && mount -t tmpfs -o size=4k files-small /tmp/files/small");
	const std::string big(16384, 'b');

	std::string tmpl = "/tmp/files/small/installer-config.XXXXXXX";
	EXPECT_EQ(file_tmp_write(tmpl.data(), big.data(), 16385), -1);
	EXPECT_EQ(tmpl, "/tmp/files/small/installer-config.XXXXXXX");
	EXPECT_EQ(syslog_messages(), lines{"file_tmp_write: File too big: 16385 (max: 16384)"});

	/* A full file system: the data never fits, and the file goes again. */
	syslog_clear();
	EXPECT_EQ(file_tmp_write(tmpl.data(), big.data(), big.size()), -1);
	EXPECT_EQ(syslog_messages(),
	    lines{"file_tmp_write: Cannot write file: " + tmpl + ": No space left on device"});
	EXPECT_FALSE(fs::exists(tmpl));

	/* Nothing to write is refused, and the empty file goes too. */
	syslog_clear();
	tmpl = "/tmp/files/small/config-pass.XXXXXXX";
	EXPECT_EQ(file_tmp_write(tmpl.data(), "", 0), -1);
	EXPECT_NE(tmpl, "/tmp/files/small/config-pass.XXXXXXX");
	EXPECT_EQ(syslog_messages(), lines{"cannot mmap file: " + tmpl + ": Invalid argument"});
	EXPECT_TRUE(fs::is_empty("/tmp/files/small"));

	syslog_clear();
	tmpl = "/tmp/files/nowhere/config-pass.XXXXXXX";
	EXPECT_EQ(file_tmp_write(tmpl.data(), "x", 1), -1);
	EXPECT_EQ(syslog_messages(),
	    lines{"file_tmp_write: Cannot create file: " + tmpl + ": No such file or directory"});
}

TEST_F(Files, WriteReplacesTheContentsUnderTheGivenMask)
{
	mode_t mask = umask(022);
	spit("/tmp/files/old", std::string(100, 'o'));
	struct {
		const char *path;
		mode_t mode;
		unsigned perms;	/* of a new file */
	} cases[] = {
		{"/tmp/files/new-077", 077, 0600},
		{"/tmp/files/new-default", 0, 0644},
		{"/tmp/files/old", 077, 0644},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		EXPECT_EQ(file_write(c.path, "short", 5, c.mode), 0);
		EXPECT_EQ(slurp(c.path), "short");
		struct stat st;
		ASSERT_EQ(stat(c.path, &st), 0);
		EXPECT_EQ(st.st_mode & 07777, c.perms);
		/* The process's own mask is back. */
		EXPECT_EQ(umask(022), 022);
	}
	EXPECT_EQ(syslog_messages(), lines{});

	EXPECT_EQ(file_write("/tmp/files/nowhere/f", "x", 1, 077), -1);
	EXPECT_EQ(file_write("/tmp/files/old", std::string(16385, 'x').c_str(), 16385, 0), -1);
	EXPECT_EQ(slurp("/tmp/files/old"), "short");
	EXPECT_EQ(umask(022), 022);
	EXPECT_EQ(syslog_messages(),
	    (lines{"cannot open/create file: /tmp/files/nowhere/f: No such file or directory",
		"file_write: File too big: 16385 (max: 16384)"}));
	umask(mask);
}

TEST(StripCrlf, CutsAtTheLastCarriageReturnThenTheLastLineFeed)
{
	struct {
		std::string in, out;
	} cases[] = {
		{"line\r\n", "line"},
		{"line\n", "line"},
		{"line\r", "line"},
		{"line", "line"},
		{"", ""},
		{"\r\n", ""},
		{"a\rb\n", "a"},
		{"a\nb", "a"},
		{"a\r\nb\r\n", "a\r"},
	};
	for (const auto &c : cases) {
		std::string s = c.in;
		strip_crlf(s.data());
		EXPECT_EQ(std::string(s.c_str()), c.out) << testing::PrintToString(c.in);
	}
}

TEST(UtilDecimal, TakesOnlyAWholeDecimalNumberInRange)
{
	struct {
		const char *in;
		long long min, max;
		int rc;
		long long out;
	} cases[] = {
		{"0", 0, 4095, 0, 0},
		{"4095", 0, 4095, 0, 4095},
		{"4096", 0, 4095, -1, 7},
		{"-1", -1, 10, 0, -1},
		{"-1", 0, 10, -1, 7},
		{"007", 0, 10, 0, 7},
		{"", 0, 10, -1, 7},
		{"-", 0, 10, -1, 7},
		{"abc", 0, 10, -1, 7},
		{"12x", 0, 100, -1, 7},
		{" 1", 0, 10, -1, 7},
		{"+1", 0, 10, -1, 7},
		{"1 ", 0, 10, -1, 7},
		{"4294967297", 0, 2147483647, -1, 7},
		{"99999999999999999999", 0, 2147483647, -1, 7},
	};
	for (const auto &c : cases) {
		long long out = 7;
		EXPECT_EQ(util_decimal(c.in, c.min, c.max, &out), c.rc) << c.in;
		EXPECT_EQ(out, c.out) << c.in;
	}
	long long out = 7;
	EXPECT_EQ(util_decimal(nullptr, 0, 10, &out), -1);
}

} // namespace
