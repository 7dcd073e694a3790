/*
 * copynotice - the legal notice that the user accepts before installing, in
 * two forms: "text" for a terminal dialog box (wrapped, headings set in bold
 * with dialog's \Zb and \ZB) and "html" for the web page (plain text, one
 * paragraph per line).
 */
#pragma once

#include "ucl/ucl.h"

/*
 * Stores in *obj a new object with the members "text" and "html": 0, with an
 * object that the caller emits and releases; -1 with *obj null when it
 * cannot be built.
 */
int copynotice(ucl_object_t **obj);
