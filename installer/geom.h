/*
 * geom - walks over the kernel's GEOM tree: the providers of the class
 * "DISK", and the labels of the class "LABEL" with the device under each.
 *
 * Every walk reads a fresh snapshot and frees it before it returns, so a
 * callback copies whatever it needs later.
 */
#pragma once

#include "platform/geom.h"

/*
 * Called once per disk provider with the walk's counter of small disks,
 * which it may increase; -1 aborts the walk, anything else goes on.
 */
typedef int (*geom_disk_cb)(struct gprovider *pp, int *small_disks);

/*
 * Calls disk_cb for every provider of every geom of the class "DISK", in
 * the tree's order.  The final count of small disks (0 or more), or -1 when
 * the tree cannot be read, there is no class "DISK" or disk_cb returned -1.
 */
int geom_disk_scan(geom_disk_cb disk_cb);

/*
 * Called with a label's name and the status text of the device under it:
 * the device's name, then " (state, synchronized)", " (state)" or
 * " (synchronized)" as its consumer reports them.  The text lives until the
 * call returns.  0 goes on, 1 stops with success, anything else fails.
 */
typedef int (*geom_label_cb)(const char *label, const char *dev, void *arg);

/*
 * Pairs every label of the class "LABEL" with every attached consumer of its
 * geom and calls label_cb with them and arg.  1 when label_cb returned 1;
 * 0 when the walk ended without that; -1 when the tree cannot be read, there
 * is no class "LABEL" or label_cb returned something other than 0 and 1.
 */
int geom_get_label(geom_label_cb label_cb, void *arg);
