/*
 * repo - the catalogue of package repositories the new system may use.  It
 * is filled by running the repository client in installer mode against the
 * mounted new system and reading the repository files the client wrote
 * there; one repository is then selected through the set-up script.
 *
 * Results are 0 for success and -1 for failure unless a function says
 * otherwise.  Messages go to the system log at LOG_INFO.
 */
#pragma once

#include "ucl/ucl.h"

#include <string>

/* One listed repository; the catalogue owns it until it is next emptied. */
struct _repo {
	int id;			/* 0 to 0xffff, from the file names */
	int def;		/* 1 the ".default" file opens, 0 it does not, -1 no path */
	int vexa;		/* 1 when ".version" is exactly "Kestrix Vexa" */
	std::string name;	/* the text of ".name" */
	std::string desc;	/* the text of ".descr" */
};

/* Empty catalogue, default repository directory, no selection; no state bit changes. */
void repo_init(void);
/* Drops every repository and message; the selection and the directory stay. */
void repo_data_reset(void);
/* repo_data_reset, no selection, the default directory, and both repository bits cleared. */
void repo_reset(void);

/*
 * Runs the client (through exec, with the installer's user agent) for the
 * new system under chroot and keeps the lines it printed on its standard
 * output (but the "Messages:" heading) as the catalogue's messages, also when
 * it fails: 0 when it exited with status 0.  A line longer than 4095 bytes
 * becomes several messages, none of them ending inside a character.
 */
int repo_fetch(const char *chroot, const char *repos_path);

/*
 * Reads the repository files under "<chroot><repos_path>/pkg/repos" into the
 * catalogue: the paid edition's always, the others when the GX switch is
 * on.  What was read before a failure stays.
 */
int repo_parse(const char *chroot, const char *repos_path);

/*
 * The path of one of a repository's files, a new text (free it), or null
 * when it would be longer than 4095 characters.
 */
char *repofile_fname(const char *chroot, const char *repos_path, const char *product, int id,
    const char *ext);

/*
 * Selects the listed repository whose id repo writes in hexadecimal (an
 * optional "0x" and one to four digits, nothing else) and runs the set-up
 * script for it.  A refused id runs nothing and changes nothing; a script
 * that fails leaves no repository selected and REPO-SETUP-DONE clear.
 */
int repo_setup(const char *chroot, const char *repos_path, const char *repo);

/* The selected repository while it is listed, else null. */
const _repo *repo_selected_get(void);
/* 1 the selected repository is the paid edition's, 0 it is not, -1 none is listed. */
int repo_is_vexa(void);

/* Adds "repos", "repo_count", "repo_messages", "selected_repo" and "repos_path" to top. */
int repo_info(ucl_object_t *top);

/* The repository directory as seen from the new system's root, or "". */
const char *repos_path_get(void);
