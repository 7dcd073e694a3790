/*
 * ucl - adding members to the installer's JSON objects.
 *
 * A key added more than once joins the earlier values: the emitted JSON then
 * holds one member whose value is an array, in the order added.
 */
#pragma once

#include "ucl/ucl.h"

/* 0 added; -1 when key or val is absent or the member cannot be made or inserted. */
int ucl_string_add(ucl_object_t *top, const char *key, const char *val);
