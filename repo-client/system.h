/*
 * system - what the client reports about the machine: the one record of the
 * run, gathered once and kept until the process exits, the installed product
 * packages, and the request body and user agent made from it.
 */
#pragma once

#include <cstddef>

#include "ucl/ucl.h"

struct si_info {
	char *arch;		/* hw.machine */
	char *fstype;		/* file system of "/"; absent in installer mode */
	char *prod;		/* product label */
	char *lang;		/* user-interface language; absent in installer mode */
	char *desc;		/* hardware description, or the cloud platform */
	char *model;		/* hardware model, or the cloud platform's short name */
	char *uid;		/* device identifier, 20 hex digits */
	char *os;		/* kernel OS type */
	char *osver;		/* kernel OS release */
	char *post_data;	/* request body; absent until its first field */
	char *pkg_prefix;	/* name prefix of the product's packages */
	char *product;		/* product name */
	char *serial;		/* validated serial number; absent when there is none */
	char *version;		/* product version */
	size_t post_size;	/* capacity of post_data; 0 until it exists */
	ucl_object_t *pkgs_obj;	/* installed product packages; absent in installer mode */
	ucl_object_t *version_obj;
	char *version_json;	/* version_obj, compact JSON */
	char *pkgs_json;	/* pkgs_obj, compact JSON; absent in installer mode */
};

/* Null until the record is gathered; readers take null as "not yet". */
extern si_info *si;

/*
 * Gathers the record, the version object and the request body, once per run.
 * 0, or -1 after a warning on standard error (none when a member of the
 * version object cannot be made).
 */
int si_init(void);

/*
 * Runs argv (argv[0] an absolute path) and hands back in *out, always, its
 * standard output (at most 4095 bytes) cut at the last carriage return, else
 * at the last line feed; the caller frees it.  The exit status, or -1.
 */
int si_exec_read_stdout(const char *const argv[], char **out);

/* *out becomes a copy of the type name of the file system at "/"; -1 when unknown. */
int si_fs_type(char **out);

/* Prints the record on standard output; nothing before it is gathered. */
void si_debug(void);

/* Adds a string member with a copied key; -1 for an absent key or value or a failed insertion. */
int si_obj_string_add(ucl_object_t *obj, const char *key, const char *value);
/* The product name, or null before the record exists. */
const char *si_get_product(void);

/*
 * Appends {"name": short name, "ver": version} to the array *pkgs for every
 * installed package whose name begins with prefix; the prefix is removed
 * from the name.  0 when the listing was read to its end (no match
 * included), -1 after a warning; what was appended before stays.
 */
int si_get_packages(const char *prefix, ucl_object_t **pkgs);

/*
 * Appends name=value to the request body, value replaced by def when absent,
 * both form-encoded; nothing when both are absent.
 */
void si_post_data_add(const char *name, const char *value, const char *def);
/* The form encoding of text, newly allocated. */
char *si_post_data_encode(const char *text);
/* The request body, owned by the record; null before its first field. */
const char *si_post_data(void);
/*
 * "Kestrix-drosk/0.23", then ":arch" and ":uid" when the record holds them;
 * newly allocated.  A text longer than 4096 characters ends the program
 * with status 1.
 */
char *si_get_user_agent(void);
