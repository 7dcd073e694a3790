/*
 * ucl - adding members to the installer's JSON objects.
 *
 * Keys and string values are copied.  Members keep the order in which their
 * keys were first added.  A key added more than once joins the earlier
 * values: the emitted JSON then holds one member whose value is an array, in
 * the order added.  top must be an object; nothing can be added to anything
 * else.  Nothing here logs: the callers report.
 */
#pragma once

#include "ucl/ucl.h"

#include <cstdint>

/* 0 added; -1 when key is absent or the member cannot be made or inserted. */
int ucl_bool_add(ucl_object_t *top, const char *key, bool val);

/*
 * A new empty object (type UCL_OBJECT) or array (UCL_ARRAY) added under key
 * and owned by top; null when key is absent, the type is another, or the
 * member cannot be made or inserted.
 */
ucl_object_t *ucl_obj_add(ucl_object_t *top, int type, const char *key);

/* 0 added; -1 when key or val is absent or the member cannot be made or inserted. */
int ucl_string_add(ucl_object_t *top, const char *key, const char *val);

/* val is stored as a signed 64-bit integer.  0 added; -1 as for ucl_bool_add. */
int ucl_int_add(ucl_object_t *top, const char *key, uint64_t val);
