/*
 * ucl.h - the JSON layer both programs use: a libucl-compatible subset.
 *
 * Same C names and semantics as libucl 0.9.4 for everything here, so the
 * emitted bytes match what the repository service signs, but for the
 * deliberate differences below.  libucl's merged insertion,
 * ucl_object_iterate_full and string parsing flags are not offered: neither
 * program uses them.
 *
 * Ownership: every ucl_object_t is reference counted.  A new object holds one
 * reference; ucl_object_insert_key, ucl_object_replace_key and
 * ucl_array_append take over the caller's reference on success.  Text from
 * ucl_object_emit is malloc'ed and released with free().
 *
 * Deliberate differences:
 *   - Input: the parser takes strict JSON only (no configuration syntax,
 *     macros or variables): it reads network input.  One document per
 *     parser, nested at most 128 deep; a failed parse leaves no document.
 *   - Output: every value of a repeated key is written.  A value with
 *     values chained behind it (the later values of a repeated key) is
 *     written as one array of itself and them wherever it is written: as a
 *     member, as an element, or on its own; iteration without expand_values
 *     yields the same values.  libucl drops the later values when the first
 *     one is an array, and writes a value emitted on its own without them;
 *     a signed rendering would then miss values that iteration still
 *     yields.  Without repeated keys the bytes are libucl's.
 *   - Where libucl's result is undefined or the C library's, it is one
 *     here: ucl_object_toint saturates a double past the int64 range (NaN
 *     gives 0), ucl_object_compare orders numbers far apart by the sign of
 *     their difference, NaN is written "nan" (FreeBSD's text; glibc writes
 *     "-nan" for a negative one), and the sort takes glibc's order (below).
 *   - A value that more than one holds is frozen.  Its holders are the objects
 *     and arrays it is a member of, as often as it is one (a value appended
 *     twice to one array, with no other holder, is frozen), the value it is
 *     chained behind, and each reference a caller took (ucl_object_ref); the
 *     parser's own reference to its document is not one, so what
 *     ucl_parser_get_object returns is the caller's to change while the parser
 *     lives.  No call changes a frozen value, a value inside it (its members,
 *     its elements, the values chained behind it) or a link stored in it:
 *     inserting, replacing or deleting a key of it, and appending to it, fail
 *     and change nothing; sorting it leaves it as it is.  libucl would change
 *     it for every holder.  The rest follows from that rule:
 *       - A value inserted under a key the object has already is chained
 *         behind the key's last value, which that changes: the insertion
 *         fails when the key's first value, or a value chained behind it,
 *         has another holder.
 *       - A value that an object or a chain holds keeps the key it has
 *         there: inserting it under another key fails, and under the same
 *         key it gets its own copy of the text whatever copy_key says, so
 *         that no holder depends on the text another one lent.  A value that
 *         none of them holds takes the key as given.
 *       - No insertion makes a cycle: adding a value to itself, or to a
 *         value inside it, fails.
 *     A tree in which no value has more than one holder is never frozen,
 *     and its bytes are those described above.
 */
#ifndef KX_UCL_UCL_H
#define KX_UCL_UCL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ucl_type {
	UCL_OBJECT = 0,
	UCL_ARRAY,
	UCL_INT,
	UCL_FLOAT,
	UCL_STRING,
	UCL_BOOLEAN,
	UCL_TIME,
	UCL_USERDATA, /* not supported: never created */
	UCL_NULL
} ucl_type_t;

enum ucl_emitter {
	UCL_EMIT_JSON = 0,
	UCL_EMIT_JSON_COMPACT,
	UCL_EMIT_CONFIG,  /* not supported: emitting gives NULL */
	UCL_EMIT_YAML,    /* not supported */
	UCL_EMIT_MSGPACK, /* not supported */
	UCL_EMIT_MAX
};

enum ucl_parser_flags {
	UCL_PARSER_DEFAULT = 0,
	UCL_PARSER_KEY_LOWERCASE = 1 << 0,
	UCL_PARSER_ZEROCOPY = 1 << 1,           /* accepted, no effect */
	UCL_PARSER_NO_TIME = 1 << 2,            /* accepted, no effect */
	UCL_PARSER_NO_IMPLICIT_ARRAYS = 1 << 3,
	UCL_PARSER_SAVE_COMMENTS = 1 << 4,      /* accepted, no effect */
	UCL_PARSER_DISABLE_MACRO = 1 << 5,      /* accepted, no effect */
	UCL_PARSER_NO_FILEVARS = 1 << 6         /* accepted, no effect */
};

enum ucl_string_flags {
	UCL_STRING_RAW = 0,
	UCL_STRING_ESCAPE = 1 << 0,
	UCL_STRING_TRIM = 1 << 1
};

typedef struct ucl_object_s ucl_object_t;
typedef void *ucl_object_iter_t;
struct ucl_parser;

/* Builders.  NULL only for a NULL string, a type not offered or exhausted
 * memory. */
ucl_object_t *ucl_object_new(void);
ucl_object_t *ucl_object_typed_new(ucl_type_t type);
/* len 0 means strlen(str); flags are ucl_string_flags or'ed together, and
 * the text always stays a string. */
ucl_object_t *ucl_object_fromstring_common(const char *str, size_t len, int flags);
ucl_object_t *ucl_object_fromstring(const char *str);
ucl_object_t *ucl_object_fromlstring(const char *str, size_t len);
ucl_object_t *ucl_object_fromint(int64_t iv);
ucl_object_t *ucl_object_fromdouble(double dv);
ucl_object_t *ucl_object_frombool(bool bv);

ucl_object_t *ucl_object_ref(const ucl_object_t *obj);
void ucl_object_unref(ucl_object_t *obj);

/*
 * keylen 0 means strlen(key).  Without copy_key the object keeps the
 * caller's key pointer, which must outlive it.  Inserting a key that is
 * already there chains the value behind the key's last value (an implicit
 * array).  Each fails, changing nothing, when what it would change is
 * frozen (above).
 */
bool ucl_object_insert_key(ucl_object_t *top, ucl_object_t *elt,
    const char *key, size_t keylen, bool copy_key);
/* Replaces the key's value (all of it) in place, or inserts it. */
bool ucl_object_replace_key(ucl_object_t *top, ucl_object_t *elt,
    const char *key, size_t keylen, bool copy_key);
bool ucl_object_delete_key(ucl_object_t *top, const char *key);
bool ucl_object_delete_keyl(ucl_object_t *top, const char *key, size_t keylen);
bool ucl_array_append(ucl_object_t *top, ucl_object_t *elt);

/* Exact key match (case-insensitive only in objects parsed with
 * UCL_PARSER_KEY_LOWERCASE); a repeated key gives its first value, which the
 * later values are chained behind. */
const ucl_object_t *ucl_object_lookup(const ucl_object_t *obj, const char *key);
const ucl_object_t *ucl_object_lookup_len(const ucl_object_t *obj,
    const char *key, size_t keylen);
#define ucl_object_find_key ucl_object_lookup
#define ucl_object_find_keyl ucl_object_lookup_len

/* Accessors. */
ucl_type_t ucl_object_type(const ucl_object_t *obj);
const char *ucl_object_type_to_string(ucl_type_t type);
const char *ucl_object_key(const ucl_object_t *obj);
const char *ucl_object_keyl(const ucl_object_t *obj, size_t *len);
const char *ucl_object_tostring(const ucl_object_t *obj);
const char *ucl_object_tostring_forced(const ucl_object_t *obj);
const char *ucl_object_tolstring(const ucl_object_t *obj, size_t *tlen);
bool ucl_object_tostring_safe(const ucl_object_t *obj, const char **target);
bool ucl_object_tolstring_safe(const ucl_object_t *obj, const char **target,
    size_t *tlen);
int64_t ucl_object_toint(const ucl_object_t *obj);
bool ucl_object_toint_safe(const ucl_object_t *obj, int64_t *target);
double ucl_object_todouble(const ucl_object_t *obj);
bool ucl_object_todouble_safe(const ucl_object_t *obj, double *target);
bool ucl_object_toboolean(const ucl_object_t *obj);
bool ucl_object_toboolean_safe(const ucl_object_t *obj, bool *target);

/*
 * Iteration.  *iter starts as NULL.  With expand_values an object yields its
 * members (first value of each key), an array its elements, anything else
 * itself and the values chained behind it; without, a value yields itself
 * and the values chained behind it.
 */
const ucl_object_t *ucl_object_iterate(const ucl_object_t *obj,
    ucl_object_iter_t *iter, bool expand_values);
/* The heap iterator walks a value and the values chained behind it, and
 * opens each object or array one level; expand_values makes no difference. */
ucl_object_iter_t ucl_object_iterate_new(const ucl_object_t *obj);
ucl_object_iter_t ucl_object_iterate_reset(ucl_object_iter_t it,
    const ucl_object_t *obj);
const ucl_object_t *ucl_object_iterate_safe(ucl_object_iter_t it,
    bool expand_values);
void ucl_object_iterate_free(ucl_object_iter_t it);

/* Ordering: by type, then strings by length then bytes, numbers by value,
 * arrays by size then element by element, objects by their number of keys
 * then key by key (a repeated key counts once, by its first value).  The
 * sort orders as libucl does on glibc, whose qsort merge-sorts (elsewhere
 * libucl may order another way elements that compare equal, or each after
 * the other); it leaves a frozen array as it is, and one it has no memory to
 * sort. */
int ucl_object_compare(const ucl_object_t *o1, const ucl_object_t *o2);
int ucl_object_compare_qsort(const ucl_object_t **o1, const ucl_object_t **o2);
void ucl_object_array_sort(ucl_object_t *ar,
    int (*cmp)(const ucl_object_t **o1, const ucl_object_t **o2));

/* JSON text, malloc'ed, zero-terminated; NULL for NULL or on failure. */
unsigned char *ucl_object_emit(const ucl_object_t *obj,
    enum ucl_emitter emit_type);
unsigned char *ucl_object_emit_len(const ucl_object_t *obj,
    enum ucl_emitter emit_type, size_t *len);

/* Parser: one JSON document per parser; data after it is ignored. */
struct ucl_parser *ucl_parser_new(int flags);
bool ucl_parser_add_chunk(struct ucl_parser *parser, const unsigned char *data,
    size_t len);
bool ucl_parser_add_string(struct ucl_parser *parser, const char *data,
    size_t len);
const char *ucl_parser_get_error(struct ucl_parser *parser);
/* A new reference to the document (release it with ucl_object_unref). */
ucl_object_t *ucl_parser_get_object(struct ucl_parser *parser);
void ucl_parser_free(struct ucl_parser *parser);

/* Not libucl's: whether the len bytes at s are well-formed UTF-8 (RFC 3629),
 * as the parser requires of strings.  For text that a JSON reply will carry. */
bool ucl_utf8_valid(const char *s, size_t len);
/* Not libucl's: how many of the len bytes at s (len at least 1) begin a
 * character that is well-formed by the same rule so far, at most the whole
 * character, with in *need the bytes that character takes (0 when s[0]
 * begins none).  *need is returned for a whole character. */
size_t ucl_utf8_prefix(const char *s, size_t len, size_t *need);

#ifdef __cplusplus
}
#endif

#endif /* KX_UCL_UCL_H */
