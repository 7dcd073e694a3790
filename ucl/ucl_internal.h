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
	UCL_OBJ_MULTIVALUE = 1u << 1, /* explicit array the parser made of a
				       * repeated key (UCL_PARSER_NO_IMPLICIT_ARRAYS) */
	UCL_OBJ_PARSER_HELD = 1u << 2, /* a parser holds one reference */
	UCL_OBJ_TOP_SLOT = 1u << 3, /* a top whose slot is `slot` */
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

struct ucl_chain;
struct ucl_slot;

struct ucl_object_s {
	/* Two bytes: with what follows, a value still fits the allocator's
	 * 192-byte blocks. */
	ucl_type_t type : 8 = UCL_NULL;
	mutable unsigned flags : 8 = 0;
	int ref = 1;

	/* The values that hold this one: the objects and arrays it is a member
	 * of, as often as it is one, the value it is chained behind.  Callers'
	 * references are not among them.  `holds` counts them, `key_holds` those that show its key
	 * (an object, a chain), and `holders` is the exclusive or of their
	 * addresses: while there is one holder, it is that one, whichever
	 * others came and went. */
	unsigned holds = 0;
	unsigned key_holds = 0;
	uintptr_t holders = 0;

	/* The member name; points at key_copy or, without key copying, at the
	 * caller's text. */
	const char *key = nullptr;
	size_t keylen = 0;
	std::string key_copy;

	/* Implicit array: a key given more than once chains its later values
	 * behind the first.  Each value holds the one behind it, and the values
	 * of a chain share a record (object.cpp). */
	ucl_object_t *next = nullptr;
	mutable ucl_chain *chain = nullptr;

	/* What ucl_is_frozen found above this value: not frozen, in the tree
	 * whose top has taken `slot`, for as long as the slot's stamp is still
	 * `stamp` (object.cpp). */
	mutable ucl_slot *slot = nullptr;
	mutable uint64_t stamp = 0;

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
	/* Whether it holds any value: members, elements, a value chained behind. */
	bool holds_values() const { return !items.empty() || next != nullptr; }
};

/* The references to obj, less the parser's own hold on its document. */
inline int
ucl_refs(const ucl_object_t *obj)
{
	return obj->ref - ((obj->flags & UCL_OBJ_PARSER_HELD) != 0);
}

/* Whether obj has more than one holder by its references. */
inline bool
ucl_is_shared(const ucl_object_t *obj)
{
	return ucl_refs(obj) > 1;
}

/* Whether obj has a holder or reference besides the one it is reached
 * through: a change to it, or to a value below it, would show through that
 * one. */
inline bool
ucl_held_elsewhere(const ucl_object_t *obj)
{
	return ucl_is_shared(obj) || obj->holds > 1;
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
 * tree) has more than one holder.  Insertions also refuse a value that is
 * obj or holds it: adding it would make a cycle.
 */
bool ucl_is_frozen(const ucl_object_t *obj);
/* The member of obj under key (the key's first value), or null. */
ucl_object_t *ucl_object_find_member(const ucl_object_t *obj, std::string_view key);
/* Where a value chained behind head goes: the last value of its chain. */
ucl_object_t *ucl_chain_tail(const ucl_object_t *head);
/* Inserts elt (which already carries its key) into an object, chained behind
 * the key's values when it has some.  Throws only std::bad_alloc, and then
 * leaves top and elt as they were. */
void ucl_object_add_member(ucl_object_t *top, ucl_object_t *elt);
/* The same, where head is what ucl_object_find_member gave for elt's key, and
 * tail, when given, the end of head's chain. */
void ucl_add_member(ucl_object_t *top, ucl_object_t *elt, ucl_object_t *head,
    ucl_object_t *tail = nullptr);
/* Points top's index entry for old's key at now, a value under the same key:
 * the entry then reads now's key text, since old's may change or go with it. */
void ucl_index_repoint(ucl_object_t *top, const ucl_object_t *old, ucl_object_t *now);
/* v has just come to be held elsewhere (now), or no longer. */
void ucl_held_elsewhere_moved(const ucl_object_t *v, bool now) noexcept;
/* A top that has taken a slot goes into a tree, or is freed: it gives the
 * slot back, and what was kept below it no longer holds. */
void ucl_top_slot_give_back(ucl_object_t *top) noexcept;

/* Records that holder holds v; shows_key when the holder shows v's key (an
 * object v is a member of, the value v is chained behind).  Inline, as it
 * runs for each value parsed: only the counts that can change whether v is
 * held elsewhere are tested. */
inline void
ucl_hold(ucl_object_t *v, const ucl_object_t *holder, bool shows_key) noexcept
{
	if (v->holds == 0 && (v->flags & UCL_OBJ_TOP_SLOT))
		ucl_top_slot_give_back(v);
	v->holds++;
	v->holders ^= reinterpret_cast<uintptr_t>(holder);
	v->key_holds += shows_key;
	/* A second holder, where a reference did not make it held elsewhere. */
	if (v->holds == 2 && !ucl_is_shared(v))
		ucl_held_elsewhere_moved(v, true);
}

inline void
ucl_release_hold(ucl_object_t *v, const ucl_object_t *holder, bool shows_key) noexcept
{
	v->holds--;
	v->holders ^= reinterpret_cast<uintptr_t>(holder);
	v->key_holds -= shows_key;
	if (v->holds == 1 && !ucl_is_shared(v))
		ucl_held_elsewhere_moved(v, false);
}

/* emit.cpp: the text libucl writes for a double; buf holds at least
 * UCL_DOUBLE_BUF bytes.  Returns the length. */
constexpr size_t UCL_DOUBLE_BUF = 512;
size_t ucl_format_double(double v, char *buf);

#endif /* KX_UCL_UCL_INTERNAL_H */
