/*
 * ucl_internal.h - the object model shared by the parts of the JSON layer.
 * Nothing outside ucl/ includes this.
 */
#ifndef KX_UCL_UCL_INTERNAL_H
#define KX_UCL_UCL_INTERNAL_H

#include "ucl/ucl.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

/* Object flags. */
enum : unsigned {
	UCL_OBJ_KEY_NOCASE = 1u << 0, /* object compares its keys without case */
	UCL_OBJ_CHAIN_LINK = 1u << 1, /* value sits behind another in a chain */
	UCL_OBJ_MULTIVALUE = 1u << 2, /* array built from a repeated key */
	UCL_OBJ_SHARED_VALUES = 1u << 3, /* array standing for a repeated key's
					  * values, one of them shared */
};

struct ucl_key_hash {
	bool nocase;
	size_t operator()(std::string_view k) const noexcept;
};

struct ucl_key_eq {
	bool nocase;
	bool operator()(std::string_view a, std::string_view b) const noexcept;
};

using ucl_key_index =
    std::unordered_map<std::string_view, ucl_object_t *, ucl_key_hash, ucl_key_eq>;

struct ucl_object_s {
	ucl_type_t type = UCL_NULL;
	unsigned flags = 0;
	int ref = 1;

	/* The member name; points at key_copy or, without key copying, at the
	 * caller's text. */
	const char *key = nullptr;
	size_t keylen = 0;
	std::string key_copy;

	/* Implicit array: a key given more than once chains its later values
	 * behind the first; only the first (the head) keeps `last`. */
	ucl_object_t *next = nullptr;
	ucl_object_t *last = nullptr;

	union {
		int64_t iv;
		double dv;
		bool bv;
	} value{};
	std::string sv;

	/* Array elements, or the first value of each member of an object in
	 * insertion order.  Large objects also get a key index. */
	std::vector<ucl_object_t *> items;
	std::unique_ptr<ucl_key_index> index;

	/* Text of ucl_object_tostring_forced for non-strings, kept for the
	 * object's lifetime like libucl does. */
	std::unique_ptr<char[]> forced;

	std::string_view key_view() const { return {key ? key : "", keylen}; }
	std::string_view str_view() const { return sv; }
	bool nocase() const { return (flags & UCL_OBJ_KEY_NOCASE) != 0; }
};

/*
 * Whether another holder has a reference to obj besides the one at hand (the
 * caller's or the parent's): its links and key are then not ours to change.
 */
inline bool
ucl_is_shared(const ucl_object_t *obj)
{
	return obj->ref > 1;
}

/* A C entry point must not throw; exhausted memory becomes its failure value. */
template <typename R, typename F>
R
ucl_guard(R fail, F &&f) noexcept
{
	try {
		return f();
	} catch (const std::exception &) {
		return fail;
	}
}

struct ucl_object_deleter {
	void operator()(ucl_object_t *o) const noexcept { ucl_object_unref(o); }
};
using ucl_object_ptr = std::unique_ptr<ucl_object_t, ucl_object_deleter>;

/* object.cpp */
ucl_object_t *ucl_object_alloc(ucl_type_t type);
ucl_object_t *ucl_object_find_member(const ucl_object_t *obj, std::string_view key);
/* Inserts elt (which already carries its key) into an object; a repeated key
 * chains, or with multivalue becomes an explicit array.  Throws only
 * std::bad_alloc. */
void ucl_object_add_member(ucl_object_t *top, ucl_object_t *elt, bool multivalue);

/* emit.cpp: the text libucl writes for a double; buf holds at least
 * UCL_DOUBLE_BUF bytes.  Returns the length. */
constexpr size_t UCL_DOUBLE_BUF = 512;
size_t ucl_format_double(double v, char *buf);

/* string.cpp: the bare-value rules for UCL_STRING_PARSE*; false leaves the
 * text a string. */
bool ucl_parse_bare_value(std::string_view text, int flags, ucl_object_t *obj);

#endif /* KX_UCL_UCL_INTERNAL_H */
