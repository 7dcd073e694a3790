/*
 * repo_answer - signs a repository service answer the way the service does,
 * for the local repository service of the tests.
 *
 *     repo_answer SIGNING-KEY PUBLIC-KEY < answer.json > signed.json
 *
 * The input is the answer without its keys: "count", "messages" and
 * "repos"."repo" as the test wants them.  The output is the same answer in
 * the JSON layer's compact form, with "pubkey" naming PUBLIC-KEY (its PEM
 * text without the last line end) and "signature" holding the RSA-PSS/SHA-256 signature, made with
 * SIGNING-KEY, over the standard rendering of "repos"."repo".  Both
 * renderings come from the project's own emitter, so a test that passes
 * proves that the client and the service agree on those bytes.
 */
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "ucl/ucl.h"

namespace {

struct ucl_deleter {
	void operator()(ucl_object_t *o) const { ucl_object_unref(o); }
};
struct parser_deleter {
	void operator()(ucl_parser *p) const { ucl_parser_free(p); }
};
struct pkey_deleter {
	void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct md_ctx_deleter {
	void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using ucl_ptr = std::unique_ptr<ucl_object_t, ucl_deleter>;

[[noreturn]] void
die(const std::string &msg)
{
	std::cerr << "repo_answer: " << msg << "\n";
	exit(1);
}

std::string
read_file(const char *path)
{
	FILE *f = fopen(path, "rb");
	if (f == nullptr)
		die(std::string("cannot read ") + path);
	std::string s;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		s.append(buf, n);
	fclose(f);
	return s;
}

std::string
emit(const ucl_object_t *obj, ucl_emitter how)
{
	unsigned char *text = ucl_object_emit(obj, how);
	if (text == nullptr)
		die("cannot render the answer");
	std::string s(reinterpret_cast<char *>(text));
	free(text);
	return s;
}

/* base64 of the RSA-PSS/SHA-256 signature of data; salt as long as the digest. */
std::string
sign(const char *keyfile, const std::string &data)
{
	FILE *f = fopen(keyfile, "r");
	if (f == nullptr)
		die(std::string("cannot read ") + keyfile);
	std::unique_ptr<EVP_PKEY, pkey_deleter> key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
	fclose(f);
	if (!key)
		die("not a private key: " + std::string(keyfile));
	std::unique_ptr<EVP_MD_CTX, md_ctx_deleter> ctx(EVP_MD_CTX_new());
	EVP_PKEY_CTX *pctx = nullptr;
	size_t len = 0;
	const auto *bytes = reinterpret_cast<const unsigned char *>(data.data());
	if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
	    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
	    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
	    EVP_DigestSign(ctx.get(), nullptr, &len, bytes, data.size()) != 1)
		die("cannot sign");
	std::vector<unsigned char> raw(len);
	if (EVP_DigestSign(ctx.get(), raw.data(), &len, bytes, data.size()) != 1)
		die("cannot sign");
	std::vector<unsigned char> b64(4 * ((len + 2) / 3) + 1);
	int n = EVP_EncodeBlock(b64.data(), raw.data(), static_cast<int>(len));
	return std::string(reinterpret_cast<char *>(b64.data()), static_cast<size_t>(n));
}

/* The first member named key in any case, as the client finds it. */
const ucl_object_t *
lookup_nocase(const ucl_object_t *obj, const char *key)
{
	if (obj == nullptr || ucl_object_type(obj) != UCL_OBJECT)
		return nullptr;
	ucl_object_iter_t it = nullptr;
	while (const ucl_object_t *cur = ucl_object_iterate(obj, &it, true)) {
		if (ucl_object_key(cur) != nullptr && strcasecmp(ucl_object_key(cur), key) == 0)
			return cur;
	}
	return nullptr;
}

/* {"type":"RSA", field: text} */
ucl_object_t *
rsa_member(const char *field, const std::string &text)
{
	ucl_object_t *obj = ucl_object_typed_new(UCL_OBJECT);
	ucl_object_insert_key(obj, ucl_object_fromstring("RSA"), "type", 0, true);
	ucl_object_insert_key(obj, ucl_object_fromlstring(text.data(), text.size()), field, 0, true);
	return obj;
}

} // namespace

int
main(int argc, char **argv)
{
	if (argc != 3)
		die("usage: repo_answer SIGNING-KEY PUBLIC-KEY < answer.json");
	std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());

	std::unique_ptr<ucl_parser, parser_deleter> parser(ucl_parser_new(0));
	if (!ucl_parser_add_string(parser.get(), input.data(), input.size()) ||
	    ucl_parser_get_error(parser.get()) != nullptr)
		die("the answer is not JSON");
	ucl_ptr top(ucl_parser_get_object(parser.get()));
	const ucl_object_t *repo = lookup_nocase(lookup_nocase(top.get(), "repos"), "repo");
	if (repo == nullptr)
		die("the answer has no \"repos\".\"repo\"");

	std::string signature = sign(argv[1], emit(repo, UCL_EMIT_JSON));
	/* The key as the client holds it built in: no line end after the last line. */
	std::string pubkey = read_file(argv[2]);
	while (!pubkey.empty() && pubkey.back() == '\n')
		pubkey.pop_back();
	ucl_object_replace_key(top.get(), rsa_member("key", pubkey), "pubkey", 0, true);
	ucl_object_replace_key(top.get(), rsa_member("signature", signature), "signature", 0, true);

	std::string answer = emit(top.get(), UCL_EMIT_JSON_COMPACT);
	/* What the client requires of the service: the signed part verbatim. */
	if (answer.find(emit(repo, UCL_EMIT_JSON_COMPACT)) == std::string::npos)
		die("the compact answer does not hold the compact \"repo\"");
	fwrite(answer.data(), 1, answer.size(), stdout);
	return fflush(stdout) == 0 ? 0 : 1;
}
