/*
 * Gives the tests their plumbing around the client. Output is caught by pointing descriptors 1 and
 * 2 at temporary files, and the forked run does its fork inside that catch, so a child's output
 * lands in the same files. The libucl helpers hand back owned values, the list helpers work on the
 * client's global repository list and its pointer lists, and the signing helpers read one key pair
 * from the test key directory. A static initializer fixes the program name before main, so that
 * expected warnings match.
 */
#include "support.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "repo-client/repo.h"

namespace fs = std::filesystem;

namespace {

/* Warnings carry this name in every test, whatever the binary is called. */
[[maybe_unused]] const bool progname_set = [] {
	program_invocation_short_name = const_cast<char *>(rc_test::PROGNAME);
	return true;
}();

std::string
read_all(FILE *f)
{
	std::string s;
	// The redirected descriptor shares this file's offset, which stands at the end after the run,
	// so reading has to go back to the start.
	rewind(f);
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		s.append(buf, n);
	return s;
}

} // namespace

namespace rc_test {

output
capture(const std::function<void()> &fn)
{
	// Flushed before the switch, text still buffered goes to the real output; the flush after fn
	// sends its text to the files and not to the restored output.
	fflush(stdout);
	fflush(stderr);
	FILE *out = tmpfile();
	FILE *err = tmpfile();
	int saved_out = dup(1);
	int saved_err = dup(2);
	dup2(fileno(out), 1);
	dup2(fileno(err), 2);
	fn();
	fflush(stdout);
	fflush(stderr);
	dup2(saved_out, 1);
	dup2(saved_err, 2);
	close(saved_out);
	close(saved_err);
	output o;
	o.out = read_all(out);
	o.err = read_all(err);
	fclose(out);
	fclose(err);
	return o;
}

output
run_forked(const std::function<int()> &fn)
{
	int status = 0;
	output o = capture([&] {
		pid_t pid = fork();
		if (pid == 0) {
			int rc = fn();
			fflush(stdout);
			// _exit skips the exit handlers and the stream flushing inherited from the test
			// program, hence the fflush before it.
			_exit(rc);
		}
		waitpid(pid, &status, 0);
	});
	// A death by signal shows as 128 plus its number, so signal 11 gives 139.
	o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	return o;
}

std::string
warning(const std::string &text)
{
	return std::string(PROGNAME) + ": " + text + "\n";
}

ucl_ptr
parse(const std::string &json)
{
	ucl_parser *p = ucl_parser_new(0);
	bool ok = ucl_parser_add_chunk(p, reinterpret_cast<const unsigned char *>(json.data()),
	    json.size());
	EXPECT_TRUE(ok) << ucl_parser_get_error(p) << " in " << json;
	ucl_ptr top(ok ? ucl_parser_get_object(p) : nullptr);
	ucl_parser_free(p);
	return top;
}

std::string
emit(const ucl_object_t *obj, bool compact)
{
	unsigned char *s = ucl_object_emit(obj, compact ? UCL_EMIT_JSON_COMPACT : UCL_EMIT_JSON);
	std::string r = s != nullptr ? reinterpret_cast<char *>(s) : "";
	free(s);
	return r;
}

void
repos_reset()
{
	for (int32_t i = 0; i < g_repos.count; i++) {
		auto *r = static_cast<repo_entry *>(g_repos.items[i]);
		// Each field listed has to be null or heap memory of its own, as free is called on all of
		// them.
		for (char *s : {r->abi, r->altabi, r->conf, r->descr, r->fingerprint, r->fpname,
		         r->help, r->name, r->osversion, r->product, r->key, r->cert})
			free(s);
		free(r);
	}
	free(g_repos.items);
	repo_init();
}

std::vector<std::string>
texts(const ptr_list &list)
{
	std::vector<std::string> v;
	for (int32_t i = 0; i < list.count; i++)
		v.emplace_back(static_cast<const char *>(list.items[i]));
	// An empty list may have a null array, so the closing entry is read only when there are items.
	if (list.count > 0) {
		EXPECT_EQ(list.items[list.count], nullptr) << "the item array ends with a null entry";
	}
	return v;
}

scratch_dir::scratch_dir()
{
	char tmpl[] = "/tmp/repo-client-test.XXXXXX";
	if (mkdtemp(tmpl) == nullptr)
		ADD_FAILURE() << "mkdtemp: " << strerror(errno);
	path_ = tmpl;
}

scratch_dir::~scratch_dir()
{
	std::error_code ec;
	fs::remove_all(path_, ec);
}

bool
exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

mode_t
mode_of(const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) == -1)
		return 0;
	return st.st_mode & 07777;
}

std::vector<std::string>
tree(const std::string &dir)
{
	std::vector<std::string> names;
	// Errors go to ec, so a missing directory gives an empty list instead of an exception.
	std::error_code ec;
	for (auto it = fs::recursive_directory_iterator(dir, ec);
	     it != fs::recursive_directory_iterator(); it.increment(ec)) {
		std::string rel = fs::relative(it->path(), dir).string();
		names.push_back(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
	}
	std::sort(names.begin(), names.end());
	return names;
}

std::string
signing_pub()
{
	std::string pem = slurp(KX_TEST_PKI_DIR "/signing.pub");
	while (!pem.empty() && pem.back() == '\n')
		pem.pop_back();
	return pem;
}

std::string
sign_pss(const std::string &data, int saltlen)
{
	FILE *f = fopen(KX_TEST_PKI_DIR "/signing.key", "r");
	EXPECT_NE(f, nullptr) << "the test signing key";
	if (f == nullptr)
		return "";
	EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
	fclose(f);
	EVP_MD_CTX *ctx = EVP_MD_CTX_new();
	EVP_PKEY_CTX *pctx = nullptr;
	size_t len = 0;
	std::string sig;
	// The padding must be set before the salt length, which OpenSSL takes for PSS only. The first
	// EVP_DigestSign call gives the size, the second signs.
	if (EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1 &&
	    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
	    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltlen) == 1 &&
	    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(data.data()),
	        data.size()) == 1) {
		std::vector<unsigned char> raw(len);
		if (EVP_DigestSign(ctx, raw.data(), &len,
		        reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1) {
			// The extra byte is for the zero that EVP_EncodeBlock adds: 512 bytes need 4 * 171 + 1
			// = 685.
			std::vector<unsigned char> b64(4 * ((len + 2) / 3) + 1);
			int n = EVP_EncodeBlock(b64.data(), raw.data(), static_cast<int>(len));
			sig.assign(reinterpret_cast<char *>(b64.data()), static_cast<size_t>(n));
		}
	}
	EXPECT_FALSE(sig.empty()) << "signing failed";
	EVP_MD_CTX_free(ctx);
	EVP_PKEY_free(key);
	return sig;
}

} // namespace rc_test
