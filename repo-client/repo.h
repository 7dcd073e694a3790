/*
 * repo - the repositories the service offers: reading them from its answer,
 * checking the answer's signature, writing the repository file set and
 * printing the list.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "repo-client/util.h"
#include "ucl/ucl.h"

/* One repository of the answer; texts are owned copies, null when absent. */
struct repo_entry {
	char *abi;		/* required */
	char *altabi;		/* required */
	char *conf;		/* required; base64 */
	char *descr;		/* required */
	char *fingerprint;
	char *fpname;		/* name of the fingerprint file */
	char *help;
	char *name;		/* required */
	char *osversion;
	char *product;		/* the ".version" text */
	char *key;		/* base64 body of a private key */
	char *cert;		/* base64 body of a certificate */
	int32_t def;		/* "default" was "yes" */
	int32_t is_release;	/* "is_release" was "yes" */
};

/* The repositories of the answer, as repo_entry pointers in its order. */
extern ptr_list g_repos;

/* Empties g_repos. */
void repo_init(void);

/*
 * Finds the answer's repository list, "repos"."repo": 0, or -1 after a
 * warning naming the member that is missing.
 */
int repo_find(const ucl_object_t *top, const ucl_object_t **repo);

/*
 * Reads the messages ("messages_text" when text is 1, else "messages") into
 * messages and the repository records into g_repos: 0, or -1 after a
 * warning (none for a record without a required member).  What was read
 * before a failure stays in the lists.
 */
int repo_get_data(const ucl_object_t *top, ptr_list *messages, int text);

/*
 * Checks the answer's signature over data, the standard rendering of its
 * "repo" value, with the built-in key that its "pubkey" names: 1 valid, 0
 * not (after "invalid signature"), -1 or another negative value otherwise.
 */
int repo_verify(const ucl_object_t *top, const char *data, size_t len);

/*
 * Puts "-old" back as repo_path when a save was cut short between its two
 * renames: repo_path missing, and "-old" a directory holding a set.  0 when
 * there was nothing to do or the set is back; -1 after the warning "old
 * restore" when the rename fails.
 */
int repo_recover(const char *repo_path);

/*
 * Writes the file set of g_repos under repo_path/pkg/repos, through a
 * "-tmp" sibling swapped into place (the old set stays in "-old"), and the
 * fingerprint files into key_path: 0, or -1.  No record: 0, nothing changes.
 */
int repo_save(const char *repo_path, const char *key_path);

/* The list for a user (-p), and every field of every record (-R), on standard output. */
void repo_print(void);
void repo_debug(void);
