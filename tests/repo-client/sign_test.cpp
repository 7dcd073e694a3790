/* The signature check: base64, the choice of the built-in key, RSA-PSS. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <openssl/rsa.h>

#include "repo-client/b64.h"
#include "repo-client/drosk.h"
#include "repo-client/repo.h"
#include "repo-client/sign.h"
#include "support.h"

using namespace rc_test;

namespace {

// len is given to the decoder apart from the text and may be shorter than it, as in the case of
// eight characters with a len of 4.
struct b64_case {
	std::string in;
	size_t len;
	std::string bytes;	/* the whole block, length included */
};

TEST(B64, Decodes)
{
	// "QUJDRA" is one full group and two characters over, so the length is rounded up to two
	// groups, 6 bytes, of which four carry data. In "QUJDR" the single R holds just 6 bits, too
	// few for a byte, so its group yields zeros.
	const b64_case cases[] = {
		{"QUJD", 4, "ABC"},
		{"QUI=", 4, "AB"},
		{"QQ==", 4, "A"},
		{"QUJDRA", 6, std::string("ABCD\0\0", 6)},	/* unpadded: the length counts zero bytes */
		{"QUJDR", 5, std::string("ABC\0\0\0", 6)},	/* a final single character is dropped */
		{"QUJD\nQUJD", 9, "ABC"},			/* a line end ends the run */
		{"QUJD QUJD", 9, "ABC"},
		{"QUJDRA==", 4, "ABC"},				/* only len bytes are looked at */
		{"", 0, ""},
		{"=", 1, ""},
		{"*QUJD", 5, ""},
	};
	for (const auto &c : cases) {
		unsigned char *out = nullptr;
		size_t outlen = 99;
		ASSERT_EQ(b64_decode(c.in.c_str(), c.len, &out, &outlen), 0) << c.in;
		EXPECT_EQ(std::string(reinterpret_cast<char *>(out), outlen), c.bytes) << c.in;
		// Reading out[outlen] needs a block at least one byte longer than outlen, for empty
		// results as well.
		EXPECT_EQ(out[outlen], 0) << "a zero byte follows: " << c.in;
		free(out);
	}
}

TEST(B64, NoInput)
{
	// out starts as its own address, a value the decoder could not produce, so the checks below
	// show that a null input leaves both outputs untouched.
	unsigned char *out = reinterpret_cast<unsigned char *>(&out);
	size_t outlen = 99;
	EXPECT_EQ(b64_decode(nullptr, 4, &out, &outlen), -1);
	EXPECT_EQ(out, reinterpret_cast<unsigned char *>(&out));
	EXPECT_EQ(outlen, 99u);
}

TEST(B64, TableIsTheStandardAlphabet)
{
	const std::string alphabet =
	    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	// 64 marks a byte outside the alphabet, one above the largest 6-bit value. That includes '='
	// and 0, since find searches the string without its closing zero.
	for (int c = 0; c < 256; c++) {
		size_t at = alphabet.find(static_cast<char>(c));
		EXPECT_EQ(b64dec[c], at == std::string::npos ? 64 : at) << c;
	}
}

/* The built-in key list is the test public key, whole, without its last line end. */
TEST(Keys, BuiltInFromTheBuildSetting)
{
	std::string pub = signing_pub();
	ASSERT_NE(halvorn_pkeys[0], nullptr);
	EXPECT_EQ(halvorn_pkeys[0], pub);
	EXPECT_EQ(strlen(halvorn_pkeys[0]), 799u);
	EXPECT_EQ(halvorn_pkeys[1], nullptr);
}

TEST(Keys, Selection)
{
	std::string pub = signing_pub();
	// Cuts out the text between the marker lines, with no line end at either side but with those
	// inside kept.
	std::string body = pub.substr(strlen("-----BEGIN PUBLIC KEY-----\n"),
	    pub.size() - strlen("-----BEGIN PUBLIC KEY-----\n") - strlen("\n-----END PUBLIC KEY-----"));
	std::string flat;
	for (char c : body)
		if (c != '\n')
			flat += c;
	struct {
		const char *what;
		std::string text;
		bool found;
	} cases[] = {
		{"whole key", pub, true},
		{"without the marker lines", body, true},
		{"first base64 line only", body.substr(0, 64), false},
		{"body without its line ends", flat, false},
		{"empty", "", false},
		{"key with a line end after it", pub + "\n", false},
	};
	// EXPECT_EQ compares addresses here, so a match has to return the built-in entry itself, not a
	// copy or the caller's text.
	for (const auto &c : cases)
		EXPECT_EQ(sign_verify_pkey(c.text.c_str()), c.found ? halvorn_pkeys[0] : nullptr) << c.what;
}

TEST(SignVerify, PssOverSha256)
{
	std::string pub = signing_pub();
	std::string data = "[\n    {\n        \"name\": \"a\"\n    }\n]";
	struct {
		const char *what;
		std::string key;
		std::string data;
		std::string sig;
		// sign_verify gives 1 for a match and 0 for a mismatch, also with a readable key that is
		// not in the built-in list; choosing the key is the part of sign_verify_pkey.
		int result;
	} cases[] = {
		{"salt of the digest's length", pub, data, sign_pss(data, RSA_PSS_SALTLEN_DIGEST), 1},
		{"longest salt", pub, data, sign_pss(data, RSA_PSS_SALTLEN_MAX), 1},
		{"no salt", pub, data, sign_pss(data, 0), 1},
		{"one byte changed", pub, "[\n    {\n        \"name\": \"b\"\n    }\n]", sign_pss(data, 32), 0},
		{"another key", slurp(KX_TEST_PKI_DIR "/other.pub"), data, sign_pss(data, 32), 0},
	};
	for (const auto &c : cases) {
		int rc = 99;
		output o = capture([&] { rc = sign_verify(c.key.c_str(), c.data.data(), c.data.size(), c.sig.c_str()); });
		EXPECT_EQ(rc, c.result) << c.what;
		// A mismatch prints nothing at this level; the "invalid signature" warning is expected
		// from repo_verify.
		EXPECT_EQ(o.err, "") << c.what;
	}
	// 512 is 170 groups of three and 2 bytes over, so 171 groups of four characters make 684.
	EXPECT_EQ(sign_pss(data, 32).size(), 684u) << "512 bytes, one '='";
}

TEST(SignVerify, KeyThatCannotBeRead)
{
	int rc = 0;
	output o = capture([&] { rc = sign_verify("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----", "x", 1, "QUJD"); });
	EXPECT_EQ(rc, -1);
	EXPECT_EQ(o.err, warning("failed to load the public key"));
}

// Escapes line ends alone, which is enough for PEM text; a quote or backslash in s would break the
// JSON.
std::string
json_string(const std::string &s)
{
	std::string r = "\"";
	for (char c : s)
		r += c == '\n' ? std::string("\\n") : std::string(1, c);
	return r + "\"";
}

const std::string DATA = "[\n    {\n        \"name\": \"a\"\n    }\n]";

// An empty pubkey or signature leaves the whole member out of the answer. rc is 1 for a valid
// signature, 0 for one that does not fit and -1 when the answer cannot be used.
struct verify_case {
	const char *what;
	std::string pubkey;	/* members, whole */
	std::string signature;
	std::string data;
	int rc;
	std::string err;
};

class Verify : public testing::TestWithParam<verify_case> {};

TEST_P(Verify, Answer)
{
	const verify_case &c = GetParam();
	std::string json = "{";
	if (!c.pubkey.empty())
		json += c.pubkey;
	if (!c.signature.empty())
		json += std::string(c.pubkey.empty() ? "" : ",") + c.signature;
	json += "}";
	ucl_ptr top = parse(json);
	int rc = 99;
	output o = capture([&] { rc = repo_verify(top.get(), c.data.data(), c.data.size()); });
	EXPECT_EQ(rc, c.rc);
	EXPECT_EQ(o.err, c.err);
	EXPECT_EQ(o.out, "");
}

std::string
pubkey(const std::string &members)
{
	return R"("pubkey":{)" + members + "}";
}

std::string
signature(const std::string &members)
{
	return R"("signature":{)" + members + "}";
}

// Called while googletest registers the tests, before a test body runs.
std::vector<verify_case>
verify_cases()
{
	std::string pub = signing_pub();
	// 27 is the BEGIN line with its line end and 25 the END line with the line end before it; of
	// the 799 characters 747 remain.
	std::string body = pub.substr(27, pub.size() - 27 - 25);
	std::string sig = sign_pss(DATA, 32);
	std::string key = R"("type":"RSA","key":)" + json_string(pub);
	std::string good = R"("type":"RSA","signature":")" + sig + "\"";
	std::string line = body.substr(0, 64);
	// In the case with a line end after 64 characters, base64 decoding stops there with 48 of the
	// 512 bytes, so it counts as a signature that does not fit (0), not as an unusable answer
	// (-1).
	return {
		{"valid", pubkey(key), signature(good), DATA, 1, ""},
		{"types in lower and mixed case", pubkey(R"("type":"rsa","key":)" + json_string(pub)),
		    signature(R"("type":"Rsa","signature":")" + sig + "\""), DATA, 1, ""},
		{"names in any case", R"("PubKey":{"TYPE":"RSA","Key":)" + json_string(pub) + "}",
		    R"("SIGNATURE":{"Type":"RSA","Signature":")" + sig + "\"}", DATA, 1, ""},
		{"key without its marker lines", pubkey(R"("type":"RSA","key":)" + json_string(body)),
		    signature(good), DATA, 1, ""},
		{"one byte of the data changed", pubkey(key), signature(good),
		    "[\n    {\n        \"name\": \"b\"\n    }\n]", 0, warning("invalid signature")},
		{"signed over the compact rendering", pubkey(key),
		    signature(R"("type":"RSA","signature":")" + sign_pss(R"([{"name":"a"}])", 32) + "\""),
		    DATA, 0, warning("invalid signature")},
		{"signature with a line end", pubkey(key),
		    signature(R"("type":"RSA","signature":")" + sig.substr(0, 64) + "\\n" + sig.substr(64) + "\""),
		    DATA, 0, warning("invalid signature")},
		{"no pubkey", "", signature(good), DATA, -1, warning("invalid JSON: cannot find 'pubkey'")},
		{"no key type", pubkey(R"("key":)" + json_string(pub)), signature(good), DATA, -1,
		    warning("invalid JSON: no public key type")},
		{"key type not RSA", pubkey(R"("type":"DSA","key":)" + json_string(pub)), signature(good), DATA,
		    -1, warning("invalid public key type: DSA")},
		{"no key", pubkey(R"("type":"RSA")"), signature(good), DATA, -1, warning("invalid JSON: no public key")},
		{"part of the key", pubkey(R"("type":"RSA","key":")" + line + "\""), signature(good), DATA, -1,
		    warning("invalid Public Key: " + line + "\n")},
		{"empty key", pubkey(R"("type":"RSA","key":"")"), signature(good), DATA, -1,
		    warning("invalid Public Key: \n")},
		{"no signature", pubkey(key), "", DATA, -1, warning("invalid JSON: cannot find 'signature'")},
		{"no signature type", pubkey(key), signature(R"("signature":")" + sig + "\""), DATA, -1,
		    warning("invalid JSON: no signature type")},
		{"signature type not RSA", pubkey(key), signature(R"("type":"EC","signature":")" + sig + "\""),
		    DATA, -1, warning("invalid signature type: EC")},
		{"no signature text", pubkey(key), signature(R"("type":"RSA")"), DATA, -1,
		    warning("invalid JSON: no signature")},
	};
}

INSTANTIATE_TEST_SUITE_P(Signature, Verify, testing::ValuesIn(verify_cases()),
    [](const testing::TestParamInfo<verify_case> &info) {
	    std::string n = info.param.what;
	    // googletest wants these names distinct and made of letters, digits and underscores, so
	    // the what texts must still differ after the replacement.
	    for (char &ch : n)
		    if (!isalnum(static_cast<unsigned char>(ch)))
			    ch = '_';
	    return n;
    });

TEST(VerifyDebug, DumpWithS)
{
	std::string pub = signing_pub();
	std::string sig = sign_pss(DATA, 32);
	ucl_ptr top = parse(R"({"pubkey":{"type":"RSA","key":)" + json_string(pub) +
	    R"(},"signature":{"type":"RSA","signature":")" + sig + "\"}}");
	drosk_settings.debug_sign = 1;
	// The added blank changes the signed data, so the second round expects auth: 0 and shows that
	// the dump is printed for a failing check too.
	for (const std::string &data : {DATA, DATA + " "}) {
		int rc = 99;
		output o = capture([&] { rc = repo_verify(top.get(), data.data(), data.size()); });
		EXPECT_EQ(o.out, "repo_verify: key:\n" + pub + "\nrepo_verify: data:\n" + data +
		    "\nrepo_verify: signature:\n" + sig + "\nrepo_verify: auth: " + std::to_string(rc) + "\n");
		EXPECT_EQ(rc, data == DATA ? 1 : 0);
	}
	// The settings are global; left on, the dump would break the empty-output check in Verify.
	drosk_settings_reset();
}

} // namespace
