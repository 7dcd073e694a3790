/*
 * The request body and the client's own user agent, over records the test
 * fills by hand.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "repo-client/system.h"
#include "support.h"

using namespace rc_test;

namespace {

/* A fresh, empty record in si; the test owns it. */
class Body : public ::testing::Test {
protected:
	void SetUp() override { si = static_cast<si_info *>(calloc(1, sizeof(*si))); }
	// si goes back to null because the tests without this fixture assert that there is no record;
	// free accepts the fields that stayed null.
	void TearDown() override
	{
		free(si->arch);
		free(si->uid);
		free(si->post_data);
		free(si);
		si = nullptr;
	}
};

std::string
encode(const std::string &s)
{
	char *e = si_post_data_encode(s.c_str());
	std::string r = e;
	free(e);
	return r;
}

std::string
user_agent()
{
	char *ua = si_get_user_agent();
	std::string r = ua;
	free(ua);
	return r;
}

} // namespace

TEST(Encode, EachByteClass)
{
	// Letters, digits and "-._~" pass, a blank becomes '+', and the other bytes here each get
	// their own upper-case escape, so the two bytes of \xc3\xa9 give two.
	const struct {
		std::string in, out;
	} cases[] = {
		{"", ""},
		{"a b", "a+b"},
		{"x/y:z", "x%2Fy%3Az"},
		{"-._~", "-._~"},
		{"AZaz09", "AZaz09"},
		{"*", "%2A"},
		{"\n", "%0A"},
		{"\x01\x7f", "%01%7F"},
		{"\xc3\xa9", "%C3%A9"},
		{"\xff", "%FF"},
		{"+&=%", "%2B%26%3D%25"},
		{R"({"a":"b\"c","d":1})", "%7B%22a%22%3A%22b%5C%22c%22%2C%22d%22%3A1%7D"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(encode(c.in), c.out) << c.in;
}

TEST_F(Body, FieldsInOrderWithTheirDefaults)
{
	EXPECT_EQ(si_post_data(), nullptr);
	EXPECT_EQ(si->post_size, 0u);

	si_post_data_add("uid", "0a1b", "NA");
	EXPECT_EQ(si->post_size, 4096u);
	si_post_data_add("language", nullptr, "en_US");	/* absent: the default */
	si_post_data_add("serial", nullptr, "");	/* absent, empty default: still sent */
	si_post_data_add("version", "", "NA");		/* present but empty: sent empty */
	si_post_data_add("skipped", nullptr, nullptr);	/* nothing to send */
	si_post_data_add("arch", "amd64", "NA");
	EXPECT_STREQ(si_post_data(), "uid=0a1b&language=en_US&serial=&version=&arch=amd64");
	EXPECT_EQ(si->post_size, 4096u);
}

TEST_F(Body, NamesAreEncodedToo)
{
	si_post_data_add("a b", "c&d", nullptr);
	EXPECT_STREQ(si_post_data(), "a+b=c%26d");
}

TEST_F(Body, NothingAddedLeavesNoBody)
{
	// With neither a value nor a default no buffer is made, and si_post_data reports that as null.
	si_post_data_add("x", nullptr, nullptr);
	EXPECT_EQ(si_post_data(), nullptr);
	EXPECT_EQ(si->post_size, 0u);
}

TEST_F(Body, GrowsInStepsAndCutsNothing)
{
	si_post_data_add("uid", "0123456789abcdef0123", "NA");
	/* 2000 braces encode to 6000 bytes: the pair needs a second and a third step. */
	std::string version(2000, '{');
	si_post_data_add("version", version.c_str(), "NA");
	si_post_data_add("arch", "arm64", "NA");

	// 24 characters for the uid pair, 9 for "&version=", 6000 for the braces and 11 for the arch
	// pair make 6044; with the closing zero that fits in two steps of 4096, 8192 bytes.
	std::string expected = "uid=0123456789abcdef0123&version=";
	for (int i = 0; i < 2000; i++)
		expected += "%7B";
	expected += "&arch=arm64";
	EXPECT_EQ(si_post_data(), expected);
	EXPECT_EQ(si->post_size, 8192u);

	/* A pair that fits the room left exactly makes the buffer no larger. */
	size_t room = si->post_size - strlen(si->post_data) - 1;
	// 8192 - 6044 - 1 leaves 2147, so the filler is 2144 long and the body reaches 8191
	// characters, its zero taking the last byte. The next pair, "&b=", then forces a step to
	// 12288.
	std::string filler(room - 3, 'x');	/* "&" "a" "=" and the text */
	si_post_data_add("a", filler.c_str(), nullptr);
	EXPECT_EQ(si->post_size, 8192u);
	EXPECT_EQ(strlen(si->post_data), 8191u);
	si_post_data_add("b", "", nullptr);
	EXPECT_EQ(si->post_size, 12288u);
	EXPECT_EQ(expected + "&a=" + filler + "&b=", si_post_data());
}

TEST(PostData, NoRecordNoBody)
{
	ASSERT_EQ(si, nullptr);
	EXPECT_EQ(si_post_data(), nullptr);
	// Adding a field without a record must neither crash nor create one.
	si_post_data_add("uid", "x", "NA");
	EXPECT_EQ(si, nullptr);
}

TEST_F(Body, UserAgentFromTheRecord)
{
	const std::string uid = "00112233445566778899";
	// A null field drops out together with its colon, while an empty one keeps it; two empty
	// fields therefore leave "::".
	const struct {
		const char *arch, *uid;
		std::string expected;
	} cases[] = {
		{"amd64", uid.c_str(), "Kestrix-drosk/0.23:amd64:" + uid},
		{"arm64", nullptr, "Kestrix-drosk/0.23:arm64"},
		{nullptr, uid.c_str(), "Kestrix-drosk/0.23:" + uid},
		{nullptr, nullptr, "Kestrix-drosk/0.23"},
		{"", "", "Kestrix-drosk/0.23::"},
	};
	for (const auto &c : cases) {
		si->arch = c.arch != nullptr ? strdup(c.arch) : nullptr;
		si->uid = c.uid != nullptr ? strdup(c.uid) : nullptr;
		EXPECT_EQ(user_agent(), c.expected);
		free(si->arch);
		free(si->uid);
		// Nulled after the free, since TearDown frees the same fields again.
		si->arch = si->uid = nullptr;
	}
}

TEST(UserAgent, WithoutARecord)
{
	ASSERT_EQ(si, nullptr);
	EXPECT_EQ(user_agent(), "Kestrix-drosk/0.23");
}

TEST(UserAgent, TheEnvironmentDoesNotChangeTheClientsOwn)
{
	/* Whether an inherited value is sent instead is the request's choice, not this text's. */
	for (const char *env : {"Halvorn Installer/v1.2-RELEASE:amd64", "", static_cast<const char *>(nullptr)}) {
		if (env != nullptr)
			setenv("HTTP_USER_AGENT", env, 1);
		else
			unsetenv("HTTP_USER_AGENT");
		EXPECT_EQ(user_agent(), "Kestrix-drosk/0.23");
	}
	unsetenv("HTTP_USER_AGENT");
}

TEST_F(Body, UserAgentUpTo4096CharactersElseTheProgramEnds)
{
	const std::string head = "Kestrix-drosk/0.23:";
	// head is 19 characters, so 4077 more make exactly 4096, the longest text that passes; one
	// more ends the program.
	si->arch = strdup(std::string(4096 - head.size(), 'a').c_str());
	EXPECT_EQ(user_agent().size(), 4096u);
	free(si->arch);

	si->arch = strdup(std::string(4097 - head.size(), 'a').c_str());
	// Run in a child because the client exits; the lambda itself would give 0, so a status of 1
	// comes from the client.
	output o = run_forked([] {
		free(si_get_user_agent());
		return 0;
	});
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.err, warning("UserAgent exceed the maximum variable size"));
	EXPECT_EQ(o.out, "");
}
