/*
 * system - what the installer knows about the machine it runs on: machine
 * type, hardware model and description, device identifier, the device that
 * carries the install medium, and the repository client's features.
 * system_init gathers it once at start-up; afterwards it is only read.
 *
 * Also the installer's user agent, its identity members of the information
 * reply, and restart, halt and power-off through the shutdown command.
 */
#pragma once

#include "ucl/ucl.h"

/* The installer's version, as its log, user agent and information reply show it. */
constexpr const char *INSTALLER_VERSION = "v1.2-RELEASE";

/* Machine types, as system_get_arch gives them; 0 before start-up. */
enum : int {
	SYSTEM_ARCH_UNKNOWN = 0,
	SYSTEM_ARCH_AMD64 = 1,
	SYSTEM_ARCH_ARM = 2,
	SYSTEM_ARCH_ARM64 = 3,
};

/* The repository client's features, as the feature probe finds them. */
enum : int {
	DROSK_FEAT_IS_RELEASE = 0x1,
	DROSK_FEAT_NEW_FSTYLE = 0x8,
};

/* The platform's reboot flags for system_reboot; neither restarts. */
constexpr int RB_HALT = 0x8;
constexpr int RB_POWEROFF = 0x4000;

/* The repository client, as the installer runs it. */
constexpr const char *DROSK_PATH = "/usr/local/sbin/Kestrix-drosk-static";

/*
 * Gathers every fact, in order, and makes system_get_user_agent the agent
 * of every child the runner starts: 0, or -1 after a logged failure (what
 * was gathered before it stays).  Once, at start-up.
 */
int system_init(void);

int system_get_arch(void);
/* "unknown", "amd64", "arm" or "arm64". */
const char *system_get_arch_char(void);
/* The module's texts, or "" when absent; never null. */
const char *system_get_model(void);
const char *system_get_model_desc(void);
/* The device under the install medium's label, with its state, or "". */
const char *system_get_rootfs_dev(void);

/*
 * Reads the text of the sysctl name into *buf, a new text (free it) that is
 * always terminated: 0, or -1 with nothing to free when the node is missing,
 * cannot be read or changed its size in between.
 */
int system_sysctl_name(const char *name, char **buf);

/* Runs the client's feature probe; the runner's result for the client. */
int system_drosk_feat_read(void);

/*
 * "Halvorn Installer/v1.2-RELEASE:<arch>", then ":<identifier>" when it is
 * known: a new text (free it), never null.
 */
char *system_get_user_agent(void);

/*
 * Runs "/sbin/shutdown" with "-h" (RB_HALT, which wins), "-p" (RB_POWEROFF)
 * or "-r", and "now": its exit status (0 accepted), or -1.
 */
int system_reboot(int howto);

/* Adds the identity members to the information reply: 0, or -1. */
int system_info_internal(ucl_object_t *obj);

/* What system_init hands to the label walk. */
struct _label_cb_arg {
	const char *label;	/* the label looked for */
	int nocase;		/* compare the label without regard to case */
	char *val;		/* the device found (owned), null until found */
};

/* A geom_label_cb: 1 with a copy of dev in val when label is the one wanted, else 0. */
int system_label_cb(const char *label, const char *dev, void *arg);
