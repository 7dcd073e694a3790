/*
 * system - what the client reports about the machine: the one record of the
 * run, gathered once and kept until the process exits.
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

/* Adds a string member with a copied key; -1 for an absent key or value or a failed insertion. */
int si_obj_string_add(ucl_object_t *obj, const char *key, const char *value);
/* The product name, or null before the record exists. */
const char *si_get_product(void);
