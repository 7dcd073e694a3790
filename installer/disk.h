/*
 * disk - the inventory of the disks the system can be installed to, built
 * from the GEOM class "DISK" at every scan: too small disks, flash devices
 * and the install medium's own disk are left out, each disk's GEOM pairs are
 * kept, and an eMMC's enhanced (pSLC) area is read through
 * "Kestrix-mmc-read".  Also pSLC enabling and wiping through their scripts,
 * and the inventory's part of the information reply.
 */
#pragma once

#include "platform/geom.h"
#include "ucl/ucl.h"

/* At most this many disks; one more aborts the scan. */
constexpr int DISK_MAX = 128;
/* At most this many GEOM pairs per disk; one more aborts the scan. */
constexpr int DISK_ADD_MAX = 129;

/*
 * Scans anew: 0 (DISK-SCAN set, also when no disk was kept); -2 when only
 * small disks were found and the low-capacity settings were just switched
 * on, so the caller scans once more; -1 when the scan failed (what was kept
 * before the failure stays, DISK-SCAN clear).  While the disks are mounted
 * (DISK-MOUNTED) a scan changes no install setting.
 */
int disk_init(void);
/* disk_init, once more when it switched the low-capacity settings on: its final result. */
int disk_rescan(void);
/* Empties the inventory and clears DISK-SCAN. */
void disk_reset(void);
/* The scan's geom_disk_cb: 0 for a disk kept or left out, -1 to abort the scan. */
int disk_add(struct gprovider *pp, int *small_disks);

/* 1 when a disk of exactly that name is in the inventory, else 0. */
int disk_exist(const char *name);
/* 1 when the first disk of exactly that name is an eMMC, else 0. */
int disk_emmc(const char *name);
int disk_ndisks(void);
/* The name of disk i, or "" outside 0 to disk_ndisks() - 1; never null. */
const char *disk_name_get(int i);

/*
 * Runs "Kestrix-disk-pslc" with the largest enhanced size: its status
 * (0 success), or 1 without running anything when the disk is no eMMC (or
 * unknown) or already in pSLC mode.  The inventory shows the change only
 * after the next scan.
 */
int disk_pslc_en(const char *name);
/* Runs "Kestrix-disk-wipe" on the disk: its status (0 success).  The caller checks the name. */
int disk_wipe(const char *name);

/* Adds "disks" (one object per disk) and "disk_count" to the information reply: 0, or -1. */
int disk_info(ucl_object_t *top);
