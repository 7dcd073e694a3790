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
	UCL_OBJ_KEY_VALUES = 1u << 3, /* an object's own list of a repeated key's
				       * values, where they could not be chained */
	UCL_OBJ_PARSER_HELD = 1u << 4, /* a parser holds one reference */
	UCL_OBJ_LINK_TAKEN = 1u << 5, /* this value or one chained behind it was
				       * referenced while it sat in a chain */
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
	 * behind the first; only the first (the head) keeps `last`.  Each value
	 * holds a reference to the one behind it. */
	ucl_object_t *next = nullptr;
	ucl_object_t *last = nullptr;

	/* The values that hold this one (an object or array it is a member of,
	 * the value it is chained behind): the first in `up`, any others in
	 * `more_up`.  Callers' references are not among them. */
	ucl_object_t *up = nullptr;
	std::unique_ptr<std::vector<ucl_object_t *>> more_up;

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
 * Whether obj has more than one holder: its references, less the parser's
 * own hold on its document.
 */
inline bool
ucl_is_shared(const ucl_object_t *obj)
{
	return obj->ref - ((obj->flags & UCL_OBJ_PARSER_HELD) != 0) > 1;
}

/* The value a member of an object stands for: its first value. */
inline const ucl_object_t *
ucl_first_value(const ucl_object_t *member)
{
	return (member->flags & UCL_OBJ_KEY_VALUES) ? member->items.front() : member;
}

/* Whether obj is the head of an implicit array (emitted as all its values). */
inline bool
ucl_is_chain_head(const ucl_object_t *obj)
{
	return obj->next != nullptr && !(obj->flags & UCL_OBJ_CHAIN_LINK);
}

/* Calls f on each value an object's member stands for, in order: the value
 * and those chained behind it, or the same for each value in its own list.
 * As in libucl, a member's values are what it chains, even when it sits
 * behind another value in a chain that a second holder shows. */
template <typename F>
void
ucl_member_values(const ucl_object_t *member, F &&f)
{
	auto chain = [&f](const ucl_object_t *v) {
		for (; v != nullptr; v = v->next)
			f(v);
	};
	if (member->flags & UCL_OBJ_KEY_VALUES) {
		for (const ucl_object_t *v : member->items)
			chain(v);
	} else {
		chain(member);
	}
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
/*
 * The one test of every change: whether a change to obj would show through
 * another holder, because obj or a value that holds it (up to the top of its
 * tree) has more than one holder.  A value with one holder has it in `up`.
 * Also true when `adding` is obj or holds it: adding it would make a cycle.
 */
bool ucl_is_frozen(const ucl_object_t *obj, const ucl_object_t *adding = nullptr);
/* The member of obj under key: its first value, or its own list of values. */
ucl_object_t *ucl_object_find_member(const ucl_object_t *obj, std::string_view key);
/* Inserts elt (which already carries its key) into an object; a repeated key
 * chains, or with multivalue becomes an explicit array.  Throws only
 * std::bad_alloc, and then leaves top and elt as they were. */
void ucl_object_add_member(ucl_object_t *top, ucl_object_t *elt, bool multivalue);
/* Records that holder holds v.  Throws only std::bad_alloc, and only for a
 * value that has a holder already. */
void ucl_hold(ucl_object_t *v, ucl_object_t *holder);

/* emit.cpp: the text libucl writes for a double; buf holds at least
 * UCL_DOUBLE_BUF bytes.  Returns the length. */
constexpr size_t UCL_DOUBLE_BUF = 512;
size_t ucl_format_double(double v, char *buf);

/* string.cpp: the bare-value rules for UCL_STRING_PARSE*; false leaves the
 * text a string. */
bool ucl_parse_bare_value(std::string_view text, int flags, ucl_object_t *obj);

#endif /* KX_UCL_UCL_INTERNAL_H */
