/*
 * Matches the key text an answer sends against the built-in PEM keys, and checks an RSA-PSS
 * signature over SHA-256 with OpenSSL. repo_verify passes the key found by sign_verify_pkey on to
 * sign_verify. The deleters free the OpenSSL objects on each return path.
 */
#include "repo-client/sign.h"

#include <err.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "repo-client/b64.h"
#include "repo-client/util.h"

namespace {

/* Length of the marker lines and their line ends around a key's body. */
constexpr size_t PEM_MARKERS = 52;

struct bio_deleter {
	void operator()(BIO *b) const { BIO_free(b); }
};
struct pkey_deleter {
	void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct md_ctx_deleter {
	void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

} // namespace

const char *
sign_verify_pkey(const char *text)
{
	size_t len = strlen(text);
	for (const char *const *key = halvorn_pkeys; *key != nullptr; key++) {
		// For a PEM key of 450 characters the text must have at least 398; without this bound a
		// short fragment would select a key.
		if (len + PEM_MARKERS >= strlen(*key) && strstr(*key, text) != nullptr)
			return *key;
	}
	return nullptr;
}

int
sign_verify(const char *pkey, const char *data, size_t len, const char *sig)
{
	unsigned char *raw = nullptr;
	size_t rawlen = 0;
	if (sig == nullptr || b64_decode(sig, strlen(sig), &raw, &rawlen) == -1) {
		warnx("failed to decode the signature");
		return -1;
	}
	owned<unsigned char> signature(raw);

	std::unique_ptr<BIO, bio_deleter> bio(BIO_new_mem_buf(pkey, -1));
	std::unique_ptr<EVP_PKEY, pkey_deleter> key;
	if (bio)
		key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
	if (!key) {
		warnx("failed to load the public key");
		return -1;
	}

	std::unique_ptr<EVP_MD_CTX, md_ctx_deleter> ctx(EVP_MD_CTX_new());
	EVP_PKEY_CTX *kctx = nullptr;
	// kctx belongs to ctx and exists once Init has run, so the padding is set between Init and
	// Update. RSA would otherwise use PKCS #1 v1.5 padding.
	if (!ctx ||
	    EVP_DigestVerifyInit(ctx.get(), &kctx, EVP_sha256(), nullptr, key.get()) <= 0 ||
	    EVP_PKEY_CTX_set_rsa_padding(kctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
	    EVP_DigestVerifyUpdate(ctx.get(), data, len) <= 0)
		return -1;
	/* MGF1 and the salt length are OpenSSL's defaults: the digest's, and read from the signature. */
	return EVP_DigestVerifyFinal(ctx.get(), signature.get(), rawlen);
}
