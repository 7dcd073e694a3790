/*
 * config-restore - the system configurations that can be restored into the
 * new installation.  "Kestrix-copy-configxml" copies them from the machine's
 * disks and the install medium into "/tmp/recovered_config"; the list is
 * read from there, one entry can be selected, and an encrypted one from the
 * medium is decrypted with the user's password by "Kestrix-config-decrypt".
 *
 * CONFIG-SELECTED is set while the selected entry is usable: not encrypted,
 * or decrypted.  Ids are list positions, valid until the next scan.
 * Messages go to the system log at LOG_INFO.
 */
#pragma once

#include "ucl/ucl.h"

/* The decryption's password file, removed after the run. */
constexpr const char *CFG_PASS_TEMPLATE = "/tmp/config-pass.XXXXXXX";

/* Where an entry comes from. */
enum : int {
	CFG_TYPE_MEDIA = 1,	/* the install medium */
	CFG_TYPE_RECOVERED = 2,	/* one of the machine's disks */
};

/* Whether an entry is encrypted. */
enum : int {
	CFG_ENC_NONE = 3,
	CFG_ENC_ENCRYPTED = 4,
};

/* Start-up: runs the copy script for the inventory's disks and scans the tree; 0. */
int cfg_init(void);
/* Drops the list, then does what cfg_init does; 0. */
int cfg_rescan(void);
/* Nothing selected, CONFIG-SELECTED clear. */
void cfgs_selected_reset(void);

/*
 * Selects the entry whose id the decimal text gives, or nothing for "-1":
 * 0, or -1 for a missing, malformed or unknown id (the selection then stays
 * as it was).  CONFIG-SELECTED is cleared first, and set again for a usable
 * entry.  Selecting an entry switches the export of network settings off.
 */
int cfg_select(const char *id);

/*
 * Decrypts the medium's entry with the password, which reaches the script
 * only through a temporary file of mode 0600, removed again whatever
 * happens: 0 decrypted; -1 for a refused argument or an internal failure;
 * else the script's exit status (2: wrong password).
 */
int cfg_password_set(const char *id, const char *password);
/* The password of the decryption that runs now, else null. */
const char *cfg_password_in_use(void);

/* Adds "restored_config", "cfg_count" and "cfg_selected" to top: 0, or -1. */
int cfg_info(ucl_object_t *top);

/* The selected id, -1 for none. */
int cfg_selected_get(void);
/* An entry's CFG_TYPE_* and CFG_ENC_*, 0 for an id outside the list. */
int cfg_type_get(int id);
/* The word of a CFG_TYPE_* ("MEDIA", "RECOVERED"), as the reply and the scripts show it; null for another. */
const char *cfg_type_str(int type);
int cfg_enc_get(int id);
/* An entry's source disk (recovered) or directory (medium); "" when it has none. */
const char *cfg_dev_get(int id);
const char *cfg_dir_get(int id);
