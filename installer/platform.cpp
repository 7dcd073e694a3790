/*
 * Builds null-ended arrays of package names by filtering static tables on type. The edition picks
 * the first table; the vexa edition then appends matches from a second table chosen by machine
 * architecture. The names are copied, so releasing a list leaves the tables intact.
 */
#include "installer/platform.h"

#include "installer/repo.h"
#include "installer/system.h"
#include "installer/util.h"

#include <syslog.h>

#include <cstdlib>

namespace {

struct _add_pkgs {
	const char *pkg;	/* null ends a table */
	int type;
};

const _add_pkgs gx_additional_pkgs[] = {
	{"Kestrix-gx", PKG_META},
	{nullptr, 0},
};

const _add_pkgs vexa_additional_pkgs[] = {
	{"Kestrix-vexa", PKG_META},
	{nullptr, 0},
};

const _add_pkgs vexa_additional_amd64_pkgs[] = {
	{nullptr, 0},
};

const _add_pkgs vexa_additional_arm_pkgs[] = {
	{nullptr, 0},
};

const _add_pkgs vexa_additional_arm64_pkgs[] = {
	{"Kestrix-u-boot-RAVB", PKG_ADDITIONAL},
	{"Kestrix-u-boot-RAVC", PKG_ADDITIONAL},
	{nullptr, 0},
};

/* Appends copies of the table's packages of the type to src; src itself when there is none. */
char **
platform_copy_pkgs(char **src, const _add_pkgs *add, int type)
{
	size_t have = 0;
	for (char **p = src; p != nullptr && *p != nullptr; p++)
		have++;
	size_t more = 0;
	for (const _add_pkgs *a = add; a->pkg != nullptr; a++)
		more += a->type == type;
	// Keeps null as the result when nothing has matched, rather than an empty array.
	if (more == 0)
		return src;
	// The array may move, so src is stale from here. For PKG_ADDITIONAL on arm64, 0 held + 2
	// matches + 1 terminator gives 3 slots.
	auto **pkgs = static_cast<char **>(util_reallocarray(src, have + more + 1, sizeof(char *)));
	for (const _add_pkgs *a = add; a->pkg != nullptr; a++) {
		if (a->type == type)
			pkgs[have++] = util_strdup(a->pkg);
	}
	pkgs[have] = nullptr;
	return pkgs;
}

char **
platform_vexa_additional_pkgs(int type)
{
	char **pkgs = platform_copy_pkgs(nullptr, vexa_additional_pkgs, type);
	const _add_pkgs *arch;
	switch (system_get_arch()) {
	case SYSTEM_ARCH_AMD64:
		arch = vexa_additional_amd64_pkgs;
		break;
	case SYSTEM_ARCH_ARM:
		arch = vexa_additional_arm_pkgs;
		break;
	case SYSTEM_ARCH_ARM64:
		arch = vexa_additional_arm64_pkgs;
		break;
	// An unrecognised architecture still gets the edition's own packages.
	default:
		syslog(LOG_INFO, "%s: no system arch!", "platform_vexa_additional_pkgs");
		return pkgs;
	}
	return platform_copy_pkgs(pkgs, arch, type);
}

char **
platform_gx_additional_pkgs(int type)
{
	return platform_copy_pkgs(nullptr, gx_additional_pkgs, type);
}

} // namespace

char **
platform_additional_pkgs(int type)
{
	// Any result other than 1 selects the gx table.
	if (repo_is_vexa() == 1)
		return platform_vexa_additional_pkgs(type);
	return platform_gx_additional_pkgs(type);
}

void
platform_free_pkgs(char **pkgs)
{
	// Names must go before the array holding them; null skips the loop.
	for (char **p = pkgs; p != nullptr && *p != nullptr; p++)
		free(*p);
	free(pkgs);
}
