/*
 * drosk - the client's process-wide settings.  main sets them while it reads
 * the command line and nothing changes them afterwards; every other module
 * reads them through the accessors only.
 */
#pragma once

/* The client's own name and version: usage, -v, the user agent, the installer-mode product. */
constexpr const char *DROSK_NAME = "Kestrix-drosk";
constexpr const char *DROSK_VERSION = "0.23";

constexpr const char *DROSK_REPO_PATH = "/usr/local/etc/Kestrix";
constexpr const char *DROSK_REPO_KEY_PATH = "/usr/local/share/Kestrix/keys/pkg/trusted";

struct _drosk_settings {
	int debug;		/* -D */
	int dryrun;		/* -n, -p */
	int installer;		/* -I */
	int print_repos;	/* -p */
	int quiet;		/* -q */
	int repo_nstyle;	/* -N */
	int debug_json;		/* -J */
	int debug_repo;		/* -R */
	int debug_sign;		/* -S */
	const char *repo_path;		/* -d; borrowed */
	const char *repo_key_path;	/* fixed */
};

/* Written by main only. */
extern _drosk_settings drosk_settings;

/* Every flag off, both paths at their defaults. */
void drosk_settings_reset(void);

/* 1 when the flag is set, else 0. */
int drosk_debug_json(void);
int drosk_debug_sign(void);
int drosk_dryrun(void);
int drosk_installer(void);
int drosk_repo_nstyle(void);
/* The repository directory: the last -d, else the default. */
const char *drosk_repo_path(void);

/* Service URLs of the targets 1 (production), 2 (staging) and 3 (test), at index target - 1. */
constexpr int DROSK_TARGETS = 3;
extern const char *const drosk_urls[DROSK_TARGETS];
