/*
 * On the appliance: a signed answer, as raw bytes from the service, through
 * parsing, the signed-text rendering, the signature check and the records
 * to the repository files of a new system and the running system's
 * fingerprint directory.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "repo-client/drosk.h"
#include "repo-client/drosk_config.h"
#include "repo-client/repo.h"
#include "repo-client/system.h"
#include "repo-client/ucl.h"
#include "support.h"

using namespace rc_test;

namespace {

// The first record has product, default, is_release and osversion but no fpname; the second has
// fpname, a null osversion and none of the other three, so absent members are covered too. The \n
// in the fingerprint is JSON's two-character escape, not a real line end.
const std::string REPO_COMPACT =
    R"([{"abi":"FreeBSD:14:amd64","altabi":"freebsd:14:x86:64","conf":"dXJsOiBodHRwczovL3BrZy5rZXN0cml4LnRlc3QvCg==",)"
    R"("descr":"Kestrix Vexa 24.1","name":"vexa","fingerprint":"function: sha256\nfingerprint: 0a1b",)"
    R"("product":"Kestrix Vexa","default":"yes","is_release":"yes","osversion":"1400097"},)"
    R"({"abi":"FreeBSD:14:amd64","altabi":"freebsd:14:x86:64","conf":"Y29uZg==","descr":"Kestrix Tarvel",)"
    R"("name":"tarvel","fpname":"tarvel.pub","fingerprint":"fp","osversion":null}])";

/* What the service signs: libucl's standard rendering of the same value. */
const std::string REPO_STANDARD =
    "[\n"
    "    {\n"
    "        \"abi\": \"FreeBSD:14:amd64\",\n"
    "        \"altabi\": \"freebsd:14:x86:64\",\n"
    "        \"conf\": \"dXJsOiBodHRwczovL3BrZy5rZXN0cml4LnRlc3QvCg==\",\n"
    "        \"descr\": \"Kestrix Vexa 24.1\",\n"
    "        \"name\": \"vexa\",\n"
    "        \"fingerprint\": \"function: sha256\\nfingerprint: 0a1b\",\n"
    "        \"product\": \"Kestrix Vexa\",\n"
    "        \"default\": \"yes\",\n"
    "        \"is_release\": \"yes\",\n"
    "        \"osversion\": \"1400097\"\n"
    "    },\n"
    "    {\n"
    "        \"abi\": \"FreeBSD:14:amd64\",\n"
    "        \"altabi\": \"freebsd:14:x86:64\",\n"
    "        \"conf\": \"Y29uZg==\",\n"
    "        \"descr\": \"Kestrix Tarvel\",\n"
    "        \"name\": \"tarvel\",\n"
    "        \"fpname\": \"tarvel.pub\",\n"
    "        \"fingerprint\": \"fp\",\n"
    "        \"osversion\": null\n"
    "    }\n"
    "]";

// Joins strings, so the array's bytes reach the client exactly as given; a JSON writer could
// reformat them and defeat the search for the compact text in take_answer. The PEM key's line ends
// become \n escapes because a JSON string may not hold a raw one.
std::string
raw_answer(const std::string &repo, const std::string &sig)
{
	std::string key;
	for (char c : signing_pub())
		key += c == '\n' ? std::string("\\n") : std::string(1, c);
	return R"({"count":2,"messages":["Welcome","Second line"],"repos":{"repo":)" + repo +
	    R"(},"pubkey":{"type":"RSA","key":")" + key + R"("},"signature":{"type":"RSA","signature":")" +
	    sig + R"("}})";
}

/*
 * The steps of a request after the answer arrived; the files are written
 * last.  tbs receives the signed text.
 */
int
take_answer(const std::string &raw, ptr_list *messages, std::string *tbs)
{
	ucl_ptr top = parse(raw);
	const ucl_object_t *repos = nullptr, *repo = nullptr;
	if (!top || ucl_get_obj(top.get(), "repos", &repos) != 1 || ucl_get_obj(repos, "repo", &repo) != 1)
		return -1;
	/* The signed part must stand in the answer as sent. */
	if (raw.find(emit(repo, true)) == std::string::npos)
		return -1;
	*tbs = emit(repo);
	// Order matters: the check comes before the messages are taken, and both come before
	// repo_save, so a signature that does not fit returns -1 with no file written. tbs is already
	// filled by then, even for a refused answer.
	if (repo_verify(top.get(), tbs->data(), tbs->size()) != 1 ||
	    repo_get_data(top.get(), messages, 0) != 0)
		return -1;
	return repo_save(drosk_settings.repo_path, drosk_settings.repo_key_path);
}

TEST(RoundTrip, SignedAnswerToFiles)
{
	// Making and removing x leaves its parent directory in place without a Kestrix directory in
	// it.
	ASSERT_EQ(mkdir_p("/mnt/usr/local/etc/x", 0755), 0);
	rmdir_force("/mnt/usr/local/etc/x");
	ASSERT_EQ(mkdir_p(DROSK_REPO_KEY_PATH, 0755), 0);

	/* As the installer runs it: -I and the new system's repository directory. */
	drosk_settings_reset();
	drosk_settings.installer = 1;
	drosk_settings.repo_path = "/mnt/usr/local/etc/Kestrix";
	// The record lives on the stack and product points to a literal, so nothing may free them, and
	// si has to be cleared before the test ends.
	si_info record{};
	record.product = const_cast<char *>("Kestrix Installer");
	si = &record;
	repo_init();

	std::string sig = sign_pss(REPO_STANDARD, 32);
	ptr_list messages{};

	/* One byte of the signed part changed in transit: nothing is written. */
	std::string tampered = REPO_COMPACT;
	// Both names have 14 characters and the JSON stays valid, so parsing and the search for the
	// compact text succeed and the signature check is what refuses the answer.
	tampered.replace(tampered.find("Kestrix Tarvel"), 14, "Kestrix Tarvex");
	int rc = 0;
	std::string tbs;
	output o = capture([&] { rc = take_answer(raw_answer(tampered, sig), &messages, &tbs); });
	EXPECT_EQ(rc, -1);
	EXPECT_NE(o.err.find(warning("invalid signature")), std::string::npos) << o.err;
	EXPECT_FALSE(exists("/mnt/usr/local/etc/Kestrix"));
	EXPECT_EQ(tree(DROSK_REPO_KEY_PATH), std::vector<std::string>{});

	o = capture([&] { rc = take_answer(raw_answer(REPO_COMPACT, sig), &messages, &tbs); });
	EXPECT_EQ(tbs, REPO_STANDARD);
	ASSERT_EQ(rc, 0) << o.err;
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(texts(messages), (std::vector<std::string>{"Welcome", "Second line"}));

	const std::string p = "/mnt/usr/local/etc/Kestrix/pkg/repos/Kestrix_Installer-repo-";
	// For record 0000 the conf text is base64-decoded, "product" goes to version and "yes" becomes
	// 1. Record 0001 has no product, so its version reads unknown, and it gets no default, release
	// or osversion file.
	std::map<std::string, std::string> want = {
		{"0000.abi", "FreeBSD:14:amd64"},
		{"0000.altabi", "freebsd:14:x86:64"},
		{"0000.conf", "url: https://pkg.kestrix.test/\n"},
		{"0000.descr", "Kestrix Vexa 24.1"},
		{"0000.name", "vexa"},
		{"0000.version", "Kestrix Vexa"},
		{"0000.default", "1"},
		{"0000.osversion", "1400097"},
		{"0000.release", "1"},
		{"0001.abi", "FreeBSD:14:amd64"},
		{"0001.altabi", "freebsd:14:x86:64"},
		{"0001.conf", "conf"},
		{"0001.descr", "Kestrix Tarvel"},
		{"0001.name", "tarvel"},
		{"0001.version", "unknown"},
	};
	std::map<std::string, std::string> got;
	for (const std::string &name : tree("/mnt/usr/local/etc/Kestrix/pkg/repos"))
		got[name.substr(strlen("Kestrix_Installer-repo-"))] = slurp(p + name.substr(strlen("Kestrix_Installer-repo-")));
	// Comparing whole maps makes an extra file fail the test as well as a missing one.
	EXPECT_EQ(got, want);
	// Without fpname the file is called after the record's name, a dot and DROSK_KEY_DOMAIN; with
	// it, fpname is the file name as it stands.
	EXPECT_EQ(slurp(std::string(DROSK_REPO_KEY_PATH) + "/vexa." DROSK_KEY_DOMAIN),
	    "function: sha256\nfingerprint: 0a1b");
	EXPECT_EQ(slurp(std::string(DROSK_REPO_KEY_PATH) + "/tarvel.pub"), "fp");
	EXPECT_EQ(tree(DROSK_REPO_KEY_PATH).size(), 2u);

	ptr_list_clear(&messages, free);
	repos_reset();
	si = nullptr;
}

} // namespace
