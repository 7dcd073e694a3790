/*
 * ucl - adding members to the installer's JSON objects.
 *
 * Keys and string values are copied.  Members keep the order in which their
 * keys were first added.  A key added more than once joins the earlier
 * values: the emitted JSON then holds one member whose value is an array, in
 * the order added.  top must be an object; nothing can be added to anything
 * else.  Nothing here logs but the repair of a text: the callers report.
 *
 * A reply must be UTF-8 for the browser to read any of it, and texts read
 * from the machine (disk descriptions, folder names, the repository client's
 * lines) may hold any bytes.  So every key and string value that is not
 * UTF-8 is added repaired (ucl_utf8_repair), and the repair logged once per
 * text as "<adder>: <key>: invalid UTF-8 replaced with U+FFFD".  The
 * caller's text itself stays as it is, for the scripts.
 */
#pragma once

#include "ucl/ucl.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct ucl_unref {
	void operator()(ucl_object_t *o) const { ucl_object_unref(o); }
};
/* One reference to an object, dropped with the owner. */
using ucl_owned = std::unique_ptr<ucl_object_t, ucl_unref>;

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

/*
 * A part of replies built once and shown in many: adds a new reference to
 * member under key, so releasing top drops only that reference and the
 * caller's stays.  member goes under the same key every time, as the only
 * value of that key in top: a value added under it later would hang off the
 * shared member.  0 added; -1 when key or member is absent, top holds the
 * key already or refuses the member (member then as it was).
 */
int ucl_shared_add(ucl_object_t *top, const char *key, ucl_object_t *member);

/*
 * text with each maximal ill-formed UTF-8 subsequence replaced by one
 * U+FFFD, as decoders replace them; text that ucl_utf8_valid accepts comes
 * back unchanged.
 */
std::string ucl_utf8_repair(std::string_view text);

/*
 * The number of bytes at the end of text that begin a UTF-8 character cut
 * short: a lead byte and the continuation bytes it allows so far, fewer than
 * the character needs (1 to 3).  0 when text ends in anything else.  Where
 * a text is cut into pieces, a piece ends before them.
 */
size_t ucl_utf8_cut(std::string_view text);
