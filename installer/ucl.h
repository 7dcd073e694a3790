/*
 * ucl - adding members to the installer's JSON objects.
 *
 * Keys and string values are copied.  Members keep the order in which their
 * keys were first added.  A key added more than once joins the earlier
 * values: the emitted JSON then holds one member whose value is an array, in
 * the order added.  top must be an object; nothing can be added to anything
 * else.  Nothing here logs: the callers report.
 *
 * A reply must be UTF-8 for the browser to read any of it, and texts read
 * from the machine (disk descriptions, folder names, the repository client's
 * lines) may hold any bytes.  So every key and string value that is not
 * UTF-8 is added repaired (ucl_utf8_repair), silently: the place that reads
 * such a text reports it once (ucl_utf8_report), however often a reply shows
 * it.  The caller's text itself stays as it is, for the scripts.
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
 * A part of the replies built once and shown by many, with its one owner:
 * the part, and the count of changes of its records that it shows.  The
 * module that owns the records counts every change of them in one place;
 * the part is built again at the first reply after a change.  Each reply
 * holds a reference to it, and the JSON layer changes no value that more
 * than one holds, so nothing added to a reply reaches the part.
 */
struct ucl_kept {
	ucl_owned part;		/* null until the first reply, or after a failed build */
	uint64_t built_at = 0;	/* the records' count of changes when it was built */
};

/* Builds a part from the records as they stand; null (logged) when it cannot. */
typedef ucl_owned (*ucl_kept_build_fn)(void);

/*
 * Adds kept's part under key to top, built first by build when the records'
 * count of changes is no longer the one it was built at.  0 added; -1 when
 * the part cannot be built, or top refuses it.
 */
int ucl_kept_add(ucl_object_t *top, const char *key, ucl_kept &kept, uint64_t changes,
    ucl_kept_build_fn build);

/*
 * text with each maximal ill-formed UTF-8 subsequence replaced by one
 * U+FFFD, as decoders replace them; text that ucl_utf8_valid accepts comes
 * back unchanged.
 */
std::string ucl_utf8_repair(std::string_view text);

/*
 * The texts one scan read that a reply will show repaired, reported where
 * they are read: the first UCL_REPAIRS_SHOWN of them each as "<where>:
 * <text, repaired>: invalid UTF-8 replaced with U+FFFD", then, when the
 * report ends with the scan, how many more as "<where>: %zu more texts:
 * invalid UTF-8 replaced with U+FFFD".  A scan of thousands of such names
 * logs a few lines.
 */
constexpr size_t UCL_REPAIRS_SHOWN = 8;

class ucl_utf8_report {
public:
	explicit ucl_utf8_report(const char *where) : where_(where) {}
	~ucl_utf8_report();
	ucl_utf8_report(const ucl_utf8_report &) = delete;
	ucl_utf8_report &operator=(const ucl_utf8_report &) = delete;

	/* Notes one text as read. */
	void check(std::string_view text);

private:
	const char *where_;
	size_t repaired_ = 0;
};

/*
 * The number of bytes at the end of text that begin a UTF-8 character cut
 * short: a lead byte and the continuation bytes it allows so far, fewer than
 * the character needs (1 to 3).  0 when text ends in anything else.  Where
 * a text is cut into pieces, a piece ends before them.
 */
size_t ucl_utf8_cut(std::string_view text);
