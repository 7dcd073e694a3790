/*
 * Pins down how cgi_getvar finds and decodes one field of a form body, and which bodies
 * cgi_log_form gives back for the log. The lookups run from a table whose rows each become a named
 * test; two plain tests add the calls a row cannot express, with a null result pointer or a null
 * body. The log cases form a table of their own, where the expected result is either the body with
 * its password values masked or nothing at all.
 */
#include "installer/cgi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// One lookup and its result. A return code of 0 with no value means the key is there but its value
// is empty or missing.
struct getvar_case {
	const char *name;
	std::string body;
	size_t size;		/* 0: the body's length */
	const char *var;
	int rc;
	std::optional<std::string> val;	/* nullopt: *val is null */
};

// A key reaches up to the next equals sign, even across "&": in "id&x=1" it is "id&x", so "id" is
// not found, while "a&b" can be looked up as a key. Only at the end of the body does a key count
// without an equals sign. The limit of 4096 applies before decoding: 4095 letters and "%41" are
// 4098 bytes and fail, though they would decode to 4096. Bodies with a zero byte are built with an
// explicit length, since a plain literal would end there.
const getvar_case getvar_cases[] = {
	{"keys ignore case", "id=3", 4, "ID", 0, "3"},
	{"empty value", "id=", 0, "id", 0, std::nullopt},
	{"no equals sign", "id", 0, "id", 0, std::nullopt},
	{"key without equals at the end", "x=1&id", 0, "id", 0, std::nullopt},
	{"key runs into the next field", "id&x=1", 0, "id", -1, std::nullopt},
	{"the key a&b", "a&b=1", 0, "a&b", 0, "1"},
	{"no field id after flag", "flag&id=3", 0, "id", -1, std::nullopt},
	{"first match wins", "id=1&id=2", 0, "id", 0, "1"},
	{"later field", "a=1&id=7", 0, "id", 0, "7"},
	{"equals sign in a value", "a=b=c", 0, "a", 0, "b=c"},
	{"longer key does not match", "idx=1", 0, "id", -1, std::nullopt},
	{"shorter key does not match", "i=1", 0, "id", -1, std::nullopt},
	{"escape and plus", "name=a%20b+c", 0, "name", 0, "a b c"},
	{"lower-case hex", "v=%4a", 0, "v", 0, "J"},
	{"upper-case hex", "v=%4A", 0, "v", 0, "J"},
	{"mixed-case hex", "v=%c3%A9", 0, "v", 0, "\xc3\xa9"},
	{"escape too close to the end", "v=a%2", 0, "v", 0, "a%2"},
	{"escape cut by the next field", "v=a%2&w=1", 0, "v", 0, "a%2"},
	{"not hex", "v=%zz", 0, "v", 0, "%zz"},
	{"lone percent", "v=%", 0, "v", 0, "%"},
	{"keys are not decoded", "a%20b=1&a+b=2", 0, "a b", -1, std::nullopt},
	{"encoded key compared literally", "a%20b=1", 0, "a%20b", 0, "1"},
	{"decoded zero byte ends the text", "v=a%00b", 0, "v", 0, "a"},
	{"size cuts the body", "id=123", 4, "id", 0, "1"},
	{"zero byte ends the body", std::string("a=1\0id=2", 8), 0, "id", -1, std::nullopt},
	{"key just before a zero byte", std::string("x=1&id\0=2", 9), 0, "id", 0, std::nullopt},
	{"key longer than the body", "abcd", 4, "abcde", -1, std::nullopt},
	{"empty key", "=1", 0, "", -1, std::nullopt},
	{"empty body", "", 0, "id", -1, std::nullopt},
	{"trailing ampersand", "x=1&", 0, "id", -1, std::nullopt},
	{"largest value", "v=" + std::string(4096, 'a'), 0, "v", 0, std::string(4096, 'a')},
	{"value too long", "v=" + std::string(4097, 'a'), 0, "v", -1, std::nullopt},
	{"encoded length counts", "v=" + std::string(4095, 'a') + "%41", 0, "v", -1, std::nullopt},
};

class CgiGetvar : public testing::TestWithParam<getvar_case> {};

TEST_P(CgiGetvar, FindsAndDecodes)
{
	const getvar_case &c = GetParam();
	size_t size = c.size != 0 ? c.size : c.body.size();
	// Points at itself, so it is not null: a lookup that fails without setting it is caught by the
	// null check below.
	char *val = reinterpret_cast<char *>(&val);	/* must be overwritten */
	EXPECT_EQ(cgi_getvar(c.body.data(), size, c.var, &val), c.rc);
	if (c.val.has_value()) {
		ASSERT_NE(val, nullptr);
		// Reads up to the first zero byte, which is why "a%00b" is expected as "a".
		EXPECT_EQ(std::string(val), *c.val);
	} else {
		EXPECT_EQ(val, nullptr);
	}
	// The caller owns the value; for rows without one this frees null, which does nothing.
	free(val);
}

INSTANTIATE_TEST_SUITE_P(Cases, CgiGetvar, testing::ValuesIn(getvar_cases),
    [](const testing::TestParamInfo<getvar_case> &info) {
	    std::string n;
	    // Test names may hold only letters, digits and underscores, and must differ within the
	    // suite, so two rows must not become equal here: "a b" and "a-b" would clash. The cast
	    // keeps isalnum defined for negative chars.
	    for (const char *p = info.param.name; *p != '\0'; p++)
		    n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
	    return n;
    });

TEST(CgiGetvar, PresenceTestLooksAtTheKeyOnly)
{
	// One byte over the value limit: the table expects -1 for this body, but with no place for a
	// value its length does not matter.
	std::string long_value = "v=" + std::string(4097, 'a');
	EXPECT_EQ(cgi_getvar("id=", 3, "id", nullptr), 0);
	EXPECT_EQ(cgi_getvar("id", 2, "id", nullptr), 0);
	EXPECT_EQ(cgi_getvar("id=7", 4, "id", nullptr), 0);
	// The rule for keys still holds here: this key reads as "id&x".
	EXPECT_EQ(cgi_getvar("id&x=1", 6, "id", nullptr), -1);
	EXPECT_EQ(cgi_getvar(long_value.data(), long_value.size(), "v", nullptr), 0);
}

TEST(CgiGetvar, UnusableRequestsAreRefusedWithoutLookingAtTheBody)
{
	/* No body to read: a look at it would crash. */
	struct {
		// Each row has one reason to be refused: no bytes, an empty key, and a key of five bytes
		// for a body of four.
		size_t size;
		const char *var;
	} cases[] = {{0, "id"}, {4, ""}, {4, "abcde"}};
	for (const auto &c : cases) {
		char *val = reinterpret_cast<char *>(&val);
		EXPECT_EQ(cgi_getvar(nullptr, c.size, c.var, &val), -1) << c.size << c.var;
		EXPECT_EQ(val, nullptr);
		EXPECT_EQ(cgi_getvar(nullptr, c.size, c.var, nullptr), -1);
	}
}

TEST(CgiLogForm, ShowsOnlyAPlainFormWithItsPasswordsMasked)
{
	// The whole body is withheld, not just the doubtful field.
	const std::optional<std::string> hidden;
	// Outside a password's value, characters and escapes both decide. A raw blank or quote hides
	// the form, while %20 and %22 are shown as they stand. An escaped letter or digit hides it,
	// even a harmless %31, because a key word could be spelled that way; so do an escaped "&",
	// ";", "%" or control byte.
	struct {
		std::string body;
		std::optional<std::string> logged;
	} cases[] = {
		/* Ordinary forms, as they are, every key holding "pass" masked. */
		{"accept=1", "accept=1"},
		{"id=2&pass=s3cret", "id=2&pass=***"},
		{"PASSWORD=x&Pass=&password=z", "PASSWORD=***&Pass=***&password=***"},
		{"passwd=x&PPPoE_pass=y&my-PaSs=z", "passwd=***&PPPoE_pass=***&my-PaSs=***"},
		{"if=wan&addr=192.168.1.1&prefix=24", "if=wan&addr=192.168.1.1&prefix=24"},
		{"a=&b=-_.*!~'()+:/,@", "a=&b=-_.*!~'()+:/,@"},
		{"if=wan&user=o'brien", "if=wan&user=o'brien"},
		{"url=https%3A%2F%2Fh.example%2F%7Eme%20%40x", "url=https%3A%2F%2Fh.example%2F%7Eme%20%40x"},
		{"name=caf%C3%a9%22%7B%2B%2c", "name=caf%C3%a9%22%7B%2B%2c"},
		/* A password's value is masked whatever it holds, "=" and "%" too. */
		{"password=a=b;c%00%&if=wan", "password=***&if=wan"},
		/* Keys other than plain words. */
		{"=x", hidden},
		{"pa%73s=x", hidden},
		{"p+ass=x", hidden},
		{" pass=x", hidden},
		{"pass[]=x", hidden},
		{"p\xc3\xa1ss=x", hidden},
		/* Pieces that are not a field: a key that runs into the next. */
		{"id=1&pass", hidden},
		{"pass&id=1", hidden},
		{"if=wan&&password=x", hidden},
		{"&password=x", hidden},
		{"id=1&", hidden},
		{"", hidden},
		{std::string("id=1\0pass=x", 11), hidden},
		/* Values that could carry a second field or an escaped key word. */
		{"id=0;pass=x", hidden},
		{"a=b=pass", hidden},
		{"id=%70ass", hidden},
		{"id=%31", hidden},
		{"id=0%26pass%3Dx", hidden},
		{"id=0%3Bpass", hidden},
		{"id=0%253D", hidden},
		{"id=0%0Apass", hidden},
		{"id=0%7F", hidden},
		{"id=a%2", hidden},
		{"id=a%zz", hidden},
		{"id=a b", hidden},
		{"id=a\tb", hidden},
		{"id=\"x\"", hidden},
		{"id={x}", hidden},
		{"id=caf\xc3\xa9", hidden},
		{"{\"id\":\"0\",\"p\\u0061ss\":\"x\"}", hidden},
		{"--b\r\nContent-Disposition: form-data; name=\"PASS\"\r\n\r\nx\r\n--b--", hidden},
	};
	// The explicit size keeps the bytes after a zero byte in view, so the row with "\0pass=x" is
	// judged whole.
	for (const auto &c : cases)
		EXPECT_EQ(cgi_log_form(c.body.data(), c.body.size(), "***"), c.logged) << c.body;
}

} // namespace
