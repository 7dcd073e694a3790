/*
 * libgeom's snapshot of the kernel's GEOM tree, built from the XML that the
 * sysctl "kern.geom.confxml" returns (the format is described in geom.cpp).
 *
 * Every list is in document order: LIST_FOREACH visits classes, geoms,
 * consumers, providers and configuration pairs as the kernel listed them, and
 * a provider's lg_consumers in the order the attached consumers appear.
 */
#pragma once

#include <bsd/sys/queue.h>
#include <sys/types.h>

/*
 * One configuration pair: the element's name and its text without the white
 * space around it.  An element without text gives lg_val null, never "", so
 * "no value" reads the same everywhere.
 */
struct gconfig {
	LIST_ENTRY(gconfig) lg_config;
	char *lg_name;
	char *lg_val;		/* null when the element has no text */
};
LIST_HEAD(gconf, gconfig);

struct gident;
struct gclass;
struct ggeom;
struct gconsumer;
struct gprovider;

struct gmesh {
	LIST_HEAD(, gclass) lg_class;
	struct gident *lg_ident;	/* id lookup table, ends with lg_id null */
};

struct gclass {
	void *lg_id;
	char *lg_name;		/* never null */
	LIST_ENTRY(gclass) lg_class;
	LIST_HEAD(, ggeom) lg_geom;
	struct gconf lg_config;
};

struct ggeom {
	void *lg_id;
	struct gclass *lg_class;	/* the class that lists it */
	char *lg_name;		/* never null */
	u_int lg_rank;
	LIST_ENTRY(ggeom) lg_geom;
	LIST_HEAD(, gconsumer) lg_consumer;
	LIST_HEAD(, gprovider) lg_provider;
	struct gconf lg_config;
};

struct gconsumer {
	void *lg_id;
	struct ggeom *lg_geom;		/* the geom that lists it */
	LIST_ENTRY(gconsumer) lg_consumer;
	struct gprovider *lg_provider;	/* attached provider, or null */
	LIST_ENTRY(gconsumer) lg_consumers;
	char *lg_mode;		/* null when the kernel gave none */
	struct gconf lg_config;
};

struct gprovider {
	void *lg_id;
	char *lg_name;		/* never null */
	struct ggeom *lg_geom;		/* the geom that lists it */
	LIST_ENTRY(gprovider) lg_provider;
	LIST_HEAD(, gconsumer) lg_consumers;
	char *lg_mode;		/* null when the kernel gave none */
	off_t lg_mediasize;	/* numbers the kernel left out read 0 */
	u_int lg_sectorsize;
	off_t lg_stripeoffset;
	off_t lg_stripesize;
	struct gconf lg_config;
};

enum gelem { ISCLASS, ISGEOM, ISPROVIDER, ISCONSUMER };

/* One row per record, in document order. */
struct gident {
	void *lg_id;
	void *lg_ptr;
	enum gelem lg_what;
};

/*
 * 0 on success, else an error number, which errno holds too: the sysctl's own
 * (ENOENT when the node is missing), EINVAL for XML that does not describe a
 * tree, ENOMEM.  On failure *gmp is left empty and nothing stays allocated.
 */
int geom_gettree(struct gmesh *gmp);
/* Frees the snapshot and leaves *gmp empty; an empty or zeroed mesh is fine. */
void geom_deletetree(struct gmesh *gmp);
