/*
 * Walks snapshots of the GEOM tree and hands what it finds to a callback: the providers of class
 * DISK for the disk scan, and pairs of label name and underlying device for the labels. Each walk
 * takes its own snapshot and frees it on return, so callbacks must copy the names they keep.
 */
#include "installer/geom.h"

#include <strings.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>

namespace {

/* A consumer's status text, rewritten for every consumer visited. */
char buf[256];

/* The snapshot, freed on every way out of a walk. */
struct mesh_guard {
	struct gmesh mesh = {};
	~mesh_guard() { geom_deletetree(&mesh); }
};

struct gclass *
gfind_class(struct gmesh *mesh, const char *name)
{
	struct gclass *classp;
	LIST_FOREACH(classp, &mesh->lg_class, lg_class) {
		if (strcmp(classp->lg_name, name) == 0)
			return classp;
	}
	return nullptr;
}

/* The name of the provider under cp, with its state; null when cp is attached to nothing. */
const char *
geom_status_one_consumer(struct gconsumer *cp)
{
	if (cp->lg_provider == nullptr)
		return nullptr;
	const char *state = nullptr, *syncr = nullptr;
	struct gconfig *gc;
	LIST_FOREACH(gc, &cp->lg_config, lg_config) {
		if (strcasecmp(gc->lg_name, "state") == 0)
			state = gc->lg_val;
		else if (strcasecmp(gc->lg_name, "synchronized") == 0)
			syncr = gc->lg_val;
	}
	const char *name = cp->lg_provider->lg_name;
	// A consumer on "da0" with state "ACTIVE" and no synchronized value gives "da0 (ACTIVE)";
	// longer texts are cut to 255 characters.
	if (state != nullptr && syncr != nullptr)
		snprintf(buf, sizeof(buf), "%s (%s, %s)", name, state, syncr);
	else if (state != nullptr || syncr != nullptr)
		snprintf(buf, sizeof(buf), "%s (%s)", name, state != nullptr ? state : syncr);
	else
		snprintf(buf, sizeof(buf), "%s", name);
	return buf;
}

} // namespace

int
geom_disk_scan(geom_disk_cb disk_cb)
{
	int small_disks = 0;
	mesh_guard g;
	if (geom_gettree(&g.mesh) != 0) {
		syslog(LOG_INFO, "%s: cannot get the geom tree", "geom_disk_scan");
		return -1;
	}
	struct gclass *classp = gfind_class(&g.mesh, "DISK");
	if (classp == nullptr) {
		syslog(LOG_INFO, "%s: no disks found", "geom_disk_scan");
		return -1;
	}
	struct ggeom *gp;
	LIST_FOREACH(gp, &classp->lg_geom, lg_geom) {
		struct gprovider *pp;
		LIST_FOREACH(pp, &gp->lg_provider, lg_provider) {
			// Only -1 ends the walk early; the value returned at the end is whatever the callback
			// made of small_disks.
			if (disk_cb(pp, &small_disks) == -1)
				return -1;
		}
	}
	return small_disks;
}

int
geom_get_label(geom_label_cb label_cb, void *arg)
{
	mesh_guard g;
	if (geom_gettree(&g.mesh) != 0) {
		syslog(LOG_INFO, "Cannot get GEOM tree: %m");
		return -1;
	}
	struct gclass *classp = gfind_class(&g.mesh, "LABEL");
	if (classp == nullptr) {
		syslog(LOG_INFO, "GEOM class not found: label");
		return -1;
	}
	struct ggeom *gp;
	LIST_FOREACH(gp, &classp->lg_geom, lg_geom) {
		struct gprovider *pp;
		LIST_FOREACH(pp, &gp->lg_provider, lg_provider) {
			struct gconsumer *cp;
			LIST_FOREACH(cp, &gp->lg_consumer, lg_consumer) {
				// dev points into the shared buf, which the next consumer overwrites, so label_cb
				// must copy the text to keep it.
				const char *dev = geom_status_one_consumer(cp);
				if (dev == nullptr)
					continue;
				// 1 stops the walk with that result, 0 goes on to the next pair, and anything else
				// aborts with -1.
				int rc = label_cb(pp->lg_name, dev, arg);
				if (rc == 1)
					return 1;
				if (rc != 0)
					return -1;
			}
		}
	}
	return 0;
}
