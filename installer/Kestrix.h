/*
 * Kestrix - the user's installation choices, from start-up until the
 * installation uses them: file system, partition scheme, ZFS layout and pool
 * name, swap size, low-capacity mode, boot type and console, export of the
 * network settings, GX repositories, the mount point and the install disks.
 *
 * Kestrix_init sets the defaults for the machine type, the model and the
 * boot method.  The setters take the words the browser posted, compared
 * without regard to case: 0 when taken, -1 with nothing changed otherwise.
 * No setter logs but that of the install disks; the install sequence logs
 * why it stops.
 */
#pragma once

#include "ucl/ucl.h"

/*
 * Every choice back to its default, and no install disk; but while the disks
 * are mounted (DISK-MOUNTED), the disks and the choices that describe them
 * (file system, scheme, layout, pool name, swap size, low capacity, mount
 * point) stay.
 */
void Kestrix_init(void);
/* The layout, boot, console, file system and scheme to 0, one disk needed, no disk. */
void Kestrix_install_reset(void);

/* "ZFS" or "UFS". */
int Kestrix_install_fs_type(const char *type);
/* "stripe", "mirror", "raid10", "raidz1", "raidz2" or "raidz3"; sets the disks needed. */
int Kestrix_install_zfs_voltype(const char *type);
/* "GPT" or "MBR". */
int Kestrix_install_part_scheme(const char *scheme);
/* "efi", "video" or "none". */
int Kestrix_install_console_type(const char *type);
/* Any text: on for "yes" or "true", off for anything else; -1 only when absent. */
int Kestrix_install_console_serial(const char *enable);
/* "BIOS", "UEFI" or "BIOS+UEFI". */
int Kestrix_install_boot_type(const char *type);
/*
 * 1 to 128 bytes: a letter, then letters, digits, "_", "-", "." and ":";
 * not a word the pool tools reserve ("log", "cache", "special", "dedup"),
 * nor beginning with one they reserve as a prefix ("mirror", "raidz",
 * "draid", "spare") or with "c" and a digit (a disk's name).
 */
int zfs_pool_name_set(const char *name);
/*
 * A number of 0 to 9999, optionally followed by more text whose last byte,
 * when a letter, is "M" or "G" in either case; "0" is no swap.  Only
 * letters, digits and "." are taken.  Stored as posted.
 */
int swap_size_set(const char *swap);

/* Switches: any non-zero value is on. */
void gx_repos_set(int en);
int gx_repos_get(void);
void export_cfg_set(int en);
/* On: no swap, UFS, MBR.  Off: swap "1G", ZFS, GPT (MBR on arm64). */
void low_capacity_set(int en);
int low_capacity_get(void);

/* The new system's mount point, owned by the module; "" before Kestrix_init. */
const char *mountp_get(void);

/*
 * Adds a disk of the inventory to the install disks: 0; -1 (logged) when
 * the inventory does not know it; -2 when it is listed already.  The list
 * empties only through Kestrix_init.
 */
int Kestrix_install_disk_add(const char *disk);

/*
 * Whether the install disks suit the choices: 0; -1 fewer than the layout
 * needs; -2 UFS on other than one disk; -3 raid10 on an odd number.
 */
int Kestrix_install_commit_pre_check(void);

/* Adds the object "install_settings" to the information reply: 0, or -1. */
int Kestrix_install_info(ucl_object_t *top);

/*
 * The install sequence, through the back-end scripts.  Each returns 0 when
 * its scripts exited 0, else -1.
 *
 * Partitions the install disks ("Kestrix-disk-part"), once the choices pass
 * the pre-check again and every disk is still in the inventory.
 */
int Kestrix_install_disk_commit(void);
/* Mounts the new system at the mount point ("Kestrix-mount"). */
int Kestrix_install_mount(void);
/* Unmounts it ("Kestrix-umount"). */
int Kestrix_install_umount(void);
/*
 * Installs, post-installs, restores the selected configuration, runs the paid
 * edition's post-installation, seeds entropy and marks the system installed,
 * stopping at the first failure.  The output of the first four steps is
 * streamed to the browser as the reply.  Nothing runs without a selected
 * repository that is still in the catalogue.
 */
int Kestrix_install(void);
/* Marks the new system as installed ("Kestrix-installed"): the script's status, or -1. */
int Kestrix_installed(const char *model);
/*
 * Sets the environment variable env to the packages of the type (0
 * additional, 1 meta) for the selected edition, joined by blanks, or unsets
 * it when none applies: 0, or -1 (logged) with env unset.
 */
int Kestrix_set_add_pkgs_type(int type, const char *env);
