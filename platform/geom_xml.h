/*
 * Inside libgeom: the snapshot from XML text, apart from where the text comes
 * from, so that it can be fed directly.
 */
#pragma once

#include <cstddef>

struct gmesh;

/*
 * Builds *gmp from the len bytes at xml (no terminator needed).  Same result
 * as geom_gettree: 0, EINVAL or ENOMEM, and *gmp empty on failure.
 */
int geom_xml_tree(const char *xml, size_t len, struct gmesh *gmp);
