/*
 * platform - the package lists of the installation: the meta package of the
 * selected edition and the additional packages of the machine type.
 *
 * Not to be confused with the top-level platform/ directory, the host layer
 * under both programs: this module belongs to the installer and only says
 * which packages an installation gets.
 */
#pragma once

/* Package types of the lists. */
enum : int {
	PKG_ADDITIONAL = 0,	/* goes to ADDITIONAL_PACKAGES */
	PKG_META = 1,		/* goes to META_PACKAGES */
};

/*
 * The packages of the type for the selected repository's edition and the
 * machine type: a new array of new texts ended by null (release it with
 * platform_free_pkgs), or null when no package applies.
 */
char **platform_additional_pkgs(int type);

/* Releases a list; null is ignored. */
void platform_free_pkgs(char **pkgs);
