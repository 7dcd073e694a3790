/*
 * libgeom's snapshot of the kernel's GEOM tree, built from the XML that the
 * sysctl "kern.geom.confxml" returns.
 */
#pragma once

#include <bsd/sys/queue.h>
#include <sys/types.h>
#include <cstdint>

struct gconfig {
	LIST_ENTRY(gconfig) lg_config;
	char *lg_name;
	char *lg_val;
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
	char *lg_name;
	LIST_ENTRY(gclass) lg_class;
	LIST_HEAD(, ggeom) lg_geom;
	struct gconf lg_config;
};

struct ggeom {
	void *lg_id;
	struct gclass *lg_class;
	char *lg_name;
	u_int lg_rank;
	LIST_ENTRY(ggeom) lg_geom;
	LIST_HEAD(, gconsumer) lg_consumer;
	LIST_HEAD(, gprovider) lg_provider;
	struct gconf lg_config;
};

struct gconsumer {
	void *lg_id;
	struct ggeom *lg_geom;
	LIST_ENTRY(gconsumer) lg_consumer;
	struct gprovider *lg_provider;	/* attached provider, or null */
	LIST_ENTRY(gconsumer) lg_consumers;
	char *lg_mode;
	struct gconf lg_config;
};

struct gprovider {
	void *lg_id;
	char *lg_name;
	struct ggeom *lg_geom;
	LIST_ENTRY(gprovider) lg_provider;
	LIST_HEAD(, gconsumer) lg_consumers;
	char *lg_mode;
	off_t lg_mediasize;
	u_int lg_sectorsize;
	off_t lg_stripeoffset;
	off_t lg_stripesize;
	struct gconf lg_config;
};

enum gelem { ISCLASS, ISGEOM, ISPROVIDER, ISCONSUMER };

struct gident {
	void *lg_id;
	void *lg_ptr;
	enum gelem lg_what;
};

/* 0 on success, else an error number (and *gmp is left empty). */
int geom_gettree(struct gmesh *gmp);
void geom_deletetree(struct gmesh *gmp);
