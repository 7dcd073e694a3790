/* The repository list for a user (-p) and the record dump (-R). */
#include <gtest/gtest.h>

#include <string>

#include "repo-client/repo.h"
#include "support.h"

using namespace rc_test;

namespace {

void
add(const char *name, const char *descr, const char *conf, int32_t def, int32_t rel,
    const char *help = nullptr, const char *fp = nullptr, const char *fpname = nullptr,
    const char *cert = nullptr, const char *osversion = nullptr)
{
	auto dup = [](const char *s) { return s != nullptr ? xstrdup(s) : nullptr; };
	auto *e = static_cast<repo_entry *>(xcalloc(1, sizeof(repo_entry)));
	e->name = dup(name);
	e->descr = dup(descr);
	e->conf = dup(conf);
	e->abi = dup("FreeBSD:14:amd64");
	e->altabi = dup("freebsd:14:x86:64");
	e->help = dup(help);
	e->fingerprint = dup(fp);
	e->fpname = dup(fpname);
	e->cert = dup(cert);
	e->osversion = dup(osversion);
	e->key = dup("SECRET");
	e->def = def;
	e->is_release = rel;
	ptr_list_add(&g_repos, e);
}

class Listing : public testing::Test {
protected:
	void SetUp() override { repos_reset(); }
	void TearDown() override { repos_reset(); }
};

TEST_F(Listing, EmptyList)
{
	EXPECT_EQ(capture(repo_print).out, "");
	EXPECT_EQ(capture(repo_debug).out, "Repository data (0):\n");
}

TEST_F(Listing, Print)
{
	add("vexa", "Kestrix Vexa", "", 1, 1);
	add("beta", "Beta", "", 0, 1);
	add("main", "Main", "", 1, 0);
	add("plain", "Plain", "", 0, 0);
	EXPECT_EQ(capture(repo_print).out,
	    "vexa (release) (default)\t\tKestrix Vexa\n"
	    "beta (release)\t\tBeta\n"
	    "main (default)\t\tMain\n"
	    "plain\t\tPlain\n");
}

TEST_F(Listing, Debug)
{
	/* "url: x\n", a zero byte, then text that is not shown. */
	add("vexa", "Kestrix Vexa", "dXJsOiB4CgBoaWRkZW4=", 1, 1, "Help", "fp-text", "vexa.fp", "CERT",
	    "1400097");
	add("bare", "Bare", "Y29u*Zmln", 0, 0);	/* decoded up to the character outside the alphabet */
	EXPECT_EQ(capture(repo_debug).out,
	    "Repository data (2):\n"
	    "name: vexa (release) (default)\n"
	    "description: Kestrix Vexa\n"
	    "abi: FreeBSD:14:amd64\n"
	    "altabi: freebsd:14:x86:64\n"
	    "osversion: 1400097\n"
	    "help text: Help\n"
	    "fingerprint: fp-text\n"
	    "fingerprint name: vexa.fp\n"
	    "certificate: CERT\n"
	    "conf: dXJsOiB4CgBoaWRkZW4=\n"
	    "url: x\n\n"
	    "\n"
	    "name: bare\n"
	    "description: Bare\n"
	    "abi: FreeBSD:14:amd64\n"
	    "altabi: freebsd:14:x86:64\n"
	    "osversion: (null)\n"
	    "conf: Y29u*Zmln\n"
	    "con\n"
	    "\n");
}

} // namespace
