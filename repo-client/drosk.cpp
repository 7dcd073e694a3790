/*
 * Kestrix-drosk-static: asks the repository service which package
 * repositories this machine may use and writes their files.
 *
 * What the installer back end relies on: the feature lines of -f, the
 * messages block or the one failure sentence on standard output, the exit
 * status (0, 1, or 51 for exhausted memory), and the repository files.
 */
#include <bsd/stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "repo-client/drosk.h"
#include "repo-client/fetch.h"
#include "repo-client/repo.h"
#include "repo-client/system.h"
#include "repo-client/util.h"
#include "shared/vakt.h"

namespace {

/* What the installer's feature probe looks for, one "%s: 1" line each, in this order. */
constexpr const char *drosk_features[] = {
	"is-release",
	"osversion",
	"repodir-new-fstyle",
};

/* Service targets of -T, as indexes into drosk_urls plus one. */
enum drosk_target { TARGET_PRODUCTION = 1, TARGET_STAGING = 2, TARGET_TEST = 3 };

[[noreturn]] void
usage(void)
{
	printf("%s: dynamic repositories client\n", DROSK_NAME);
	printf("Options:\n"
	    "\t-n\t\tdry run - do not write any files\n"
	    "\t-p\t\tprint the repository list and exit (implies -n)\n"
	    "\t-q\t\tquiet mode - do not produce any output\n"
	    "\t-t\t\ttext messages - print the text formatted messages (no HTML)\n"
	    "\t-v\t\tprint the components version\n"
	    "\n");
	exit(1);
}

[[noreturn]] void
version(void)
{
	printf("%s version: %s\n", DROSK_NAME, DROSK_VERSION);
	printf("vakt version: %s\n", vakt_version());
	exit(0);
}

[[noreturn]] void
features(void)
{
	for (const char *f : drosk_features)
		printf("%s: 1\n", f);
	exit(0);
}

[[noreturn]] void
fail(const char *sentence)
{
	printf("%s\n", sentence);
	exit(1);
}

} // namespace

int
main(int argc, char *argv[])
{
	int target = TARGET_PRODUCTION;
	int text = 0;
	static ptr_list messages;

	drosk_settings_reset();

	/*
	 * BSD getopt's behaviour on every host: "+" stops at the first word that
	 * is not an option (no reordering), ":" lets the diagnostics below be
	 * the BSD ones.  A lone "-" is a word that is not an option; a "-" among
	 * the letters ("--x", "-n-") is a letter that is not accepted.
	 */
	opterr = 0;
	int ch;
	while ((ch = getopt(argc, argv, "+:d:fhnpqtvDIJNRST:")) != -1) {
		switch (ch) {
		case 'd':
			drosk_settings.repo_path = optarg;
			break;
		case 'f':
			features();
		case 'h':
			usage();
		case 'n':
			drosk_settings.dryrun = 1;
			break;
		case 'p':
			drosk_settings.print_repos = 1;
			drosk_settings.dryrun = 1;
			break;
		case 'q':
			drosk_settings.quiet = 1;
			break;
		case 't':
			text = 1;
			break;
		case 'v':
			version();
		case 'D':
			drosk_settings.debug = 1;
			break;
		case 'I':
			drosk_settings.installer = 1;
			break;
		case 'J':
			drosk_settings.debug_json = 1;
			break;
		case 'N':
			drosk_settings.repo_nstyle = 1;
			break;
		case 'R':
			drosk_settings.debug_repo = 1;
			break;
		case 'S':
			drosk_settings.debug_sign = 1;
			break;
		case 'T':
			/* Anything else leaves the target as it was, silently. */
			if (strcmp(optarg, "s") == 0)
				target = TARGET_STAGING;
			else if (strcmp(optarg, "t") == 0)
				target = TARGET_TEST;
			break;
		case ':':
			fprintf(stderr, "%s: option requires an argument -- %c\n", getprogname(), optopt);
			usage();
		default:
			fprintf(stderr, "%s: illegal option -- %c\n", getprogname(), optopt);
			usage();
		}
	}

	/*
	 * Before anything else, so that no run after a save cut short between
	 * its two renames, not even one that fails, leaves the machine without
	 * its repositories.  A dry run changes nothing on disk.
	 */
	if (!drosk_settings.dryrun && repo_recover(drosk_settings.repo_path) == -1)
		fail("failed to read the repo data.");
	if (si_init() == -1)
		fail("failed to collect the system information.");
	repo_init();
	if (drosk_settings.debug)
		si_debug();

	ptr_list_clear(&messages, free);
	if (fetch_repo(drosk_urls[target - 1], &messages, text, drosk_settings.repo_path,
	        drosk_settings.repo_key_path) != 0)
		fail("failed to read the repo data.");

	if (drosk_settings.print_repos)
		repo_print();
	if (drosk_settings.debug_repo)
		repo_debug();
	if (!drosk_settings.quiet && messages.count > 0) {
		printf("Messages:\n");
		for (void **m = messages.items; *m != nullptr; m++)
			printf("%s\n", static_cast<const char *>(*m));
	}
	exit(0);
}
