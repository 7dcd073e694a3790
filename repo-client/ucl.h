/*
 * The client's lookups in a parsed answer.  Member names are compared
 * without regard to case, in the object's order, and the first match wins;
 * a value without a name (an array element, a lone value) never matches.
 * Each returns 1 when found, 0 when absent and -1 when no iterator can be
 * made.
 */
#pragma once

#include <cstdint>
#include <memory>

#include "repo-client/util.h"
#include "ucl/ucl.h"

/* Owners of what libucl hands out. */
struct ucl_unref {
	void operator()(ucl_object_t *o) const { ucl_object_unref(o); }
};
using ucl_ptr = std::unique_ptr<ucl_object_t, ucl_unref>;
struct ucl_parser_deleter {
	void operator()(ucl_parser *p) const { ucl_parser_free(p); }
};
using ucl_parser_ptr = std::unique_ptr<ucl_parser, ucl_parser_deleter>;
struct ucl_iter_deleter {
	void operator()(void *it) const { ucl_object_iterate_free(it); }
};
using ucl_iter_ptr = std::unique_ptr<void, ucl_iter_deleter>;

/* *out becomes the member itself, borrowed from the tree; untouched when absent. */
int ucl_get_obj(const ucl_object_t *obj, const char *key, const ucl_object_t **out);
/* *out becomes a new copy of the member's text form, owned by the caller. */
int ucl_get_str(const ucl_object_t *obj, const char *key, char **out);
/* *out is 0 at once, and 1 when the member's text is "yes" in any case. */
int ucl_get_str_bool(const ucl_object_t *obj, const char *key, int32_t *out);
/*
 * On a match, empties list (freeing its texts) and fills it with copies of
 * the text forms of the member's values: an array's elements, an object's
 * member values, or the one value.  Absent or -1: the list is left alone.
 */
int ucl_get_str_array(const ucl_object_t *obj, const char *key, ptr_list *list);
