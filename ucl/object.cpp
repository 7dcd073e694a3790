/*
 * object.cpp - the object model: creation, reference counts, members,
 * lookups and accessors.
 */
#include "ucl/ucl_internal.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

/* Objects up to this size are searched linearly; bigger ones get an index so
 * that parsing a wide object stays linear. */
constexpr size_t UCL_INDEX_MIN = 16;

unsigned char
ucl_lower(unsigned char c)
{
	return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

bool
ucl_keys_equal(std::string_view a, std::string_view b, bool nocase)
{
	if (a.size() != b.size())
		return false;
	if (!nocase)
		return a == b;
	for (size_t i = 0; i < a.size(); i++) {
		if (ucl_lower(static_cast<unsigned char>(a[i])) !=
		    ucl_lower(static_cast<unsigned char>(b[i])))
			return false;
	}
	return true;
}

/* Indexes the members of obj plus the one about to be added. */
void
ucl_index_rebuild(ucl_object_t *obj, ucl_object_t *added)
{
	auto index = std::make_unique<ucl_key_index>(obj->items.size() * 2,
	    ucl_key_hash{obj->nocase()}, ucl_key_eq{obj->nocase()});
	for (ucl_object_t *m : obj->items)
		index->emplace(m->key_view(), m);
	index->emplace(added->key_view(), added);
	obj->index = std::move(index);
}

/* Without copying, the caller's text is used as is; an earlier copy is kept,
 * since the caller may be passing the value's own key. */
void
ucl_set_key(ucl_object_t *elt, const char *key, size_t keylen, bool copy_key)
{
	if (copy_key && key != elt->key_copy.c_str()) {
		elt->key_copy.assign(key, keylen);
		key = elt->key_copy.c_str();
	}
	elt->key = key;
	elt->keylen = keylen;
}

/*
 * Changes that can alter what ucl_is_frozen finds above a value move the
 * epoch on, and every answer kept from before no longer counts: a value that
 * holds others becoming shared or no longer, or gaining or losing a holder.
 * Values that hold none keep their own answer up to date instead, so that
 * building a tree from the top down never moves it.  Relaxed is enough: a
 * tree is used by one thread at a time, and that thread sees its own moves.
 */
std::atomic<uint64_t> ucl_epoch{1};

void
ucl_epoch_move() noexcept
{
	ucl_epoch.fetch_add(1, std::memory_order_relaxed);
}

/* The value's holder while it has just one. */
ucl_object_t *
ucl_holder(const ucl_object_t *v)
{
	return v->holds == 1 ? reinterpret_cast<ucl_object_t *>(v->holders) : nullptr;
}

struct ucl_reach {
	uint64_t epoch;
	bool frozen;
	const ucl_object_t *root; /* the top of the tree, when not frozen */
};

/*
 * Whether obj is frozen, and the top of its tree when not.  It goes up
 * through values that have one holder and no other reference until a value
 * that is shared, the top, or a value that keeps the answer from this epoch;
 * then each value passed on the way keeps it, so that asking again, or about
 * a value added below, is one step.
 */
ucl_reach
ucl_reach_of(const ucl_object_t *obj)
{
	ucl_reach r{ucl_epoch.load(std::memory_order_relaxed), false, nullptr};
	const ucl_object_t *v = obj;
	for (;; v = ucl_holder(v)) {
		if (ucl_is_shared(v) || v->holds > 1) {
			r.frozen = true;
			break;
		}
		if (v->frozen_epoch == r.epoch) {
			r.frozen = (v->flags & UCL_OBJ_HOLDER_FROZEN) != 0;
			r.root = v->root;
			break;
		}
		if (v->holds == 0) {
			r.root = v;
			break;
		}
	}
	for (const ucl_object_t *x = obj; x != v; x = ucl_holder(x)) {
		x->frozen_epoch = r.epoch;
		x->root = r.root;
		if (r.frozen)
			x->flags |= UCL_OBJ_HOLDER_FROZEN;
		else
			x->flags &= ~UCL_OBJ_HOLDER_FROZEN;
	}
	return r;
}

/* Whether adding `adding` to target, which may change, would make a cycle:
 * adding is target or a value above it. */
bool
ucl_makes_cycle(const ucl_object_t *target, const ucl_object_t *adding, const ucl_object_t *root)
{
	if (adding == target)
		return true;
	/* Above a value that may change, nothing is shared. */
	if (!adding->holds_values() || ucl_is_shared(adding) || adding->holds > 1)
		return false;
	if (adding->holds == 0)
		return adding == root;
	/* Held once and by nothing else: a value the caller gives without a
	 * reference of its own; only the whole way up tells. */
	for (const ucl_object_t *v = ucl_holder(target); v != nullptr; v = ucl_holder(v)) {
		if (v == adding)
			return true;
	}
	return false;
}

/*
 * Whether elt may be added to target: target is not frozen and elt is not
 * target or above it.  r is what was found above target, for ucl_settle.
 */
bool
ucl_may_add(const ucl_object_t *target, const ucl_object_t *elt, ucl_reach &r)
{
	r = ucl_reach_of(target);
	return !r.frozen && !ucl_makes_cycle(target, elt, r.root);
}

/* elt has just been given a holder below a value that was found not frozen
 * at r's epoch. */
void
ucl_settle(ucl_object_t *elt, const ucl_reach &r) noexcept
{
	if (elt->holds_values()) {
		ucl_epoch_move();
		return;
	}
	elt->frozen_epoch = r.epoch;
	elt->root = r.root;
	elt->flags &= ~UCL_OBJ_HOLDER_FROZEN;
}

/* v, which holds values, became shared or stopped being shared. */
void
ucl_sharing_moved(const ucl_object_t *v) noexcept
{
	if (v->holds_values())
		ucl_epoch_move();
}

/* v lost a holder and lives on. */
void
ucl_holder_left(ucl_object_t *v) noexcept
{
	v->frozen_epoch = 0;
	if (v->holds_values())
		ucl_epoch_move();
}

/* Whether a holder of v shows v's key: an object that has it as a member,
 * or a value it is chained behind. */
bool
ucl_key_shown(const ucl_object_t *v)
{
	return v->key_holds > 0;
}

/*
 * Gives elt the key it is inserted under.  A value whose key a holder shows
 * keeps that key (false for another one) and gets its own copy of it, so that
 * no holder depends on the text another holder lent.  A value whose key no
 * holder shows takes the key as asked; its old key is not read, since the
 * text it was lent may be gone.
 */
bool
ucl_take_key(ucl_object_t *elt, const char *key, size_t keylen, bool copy_key)
{
	if (!ucl_key_shown(elt)) {
		ucl_set_key(elt, key, keylen, copy_key);
		return true;
	}
	if (elt->key_view() != std::string_view(key, keylen))
		return false;
	ucl_set_key(elt, elt->key, elt->keylen, true);
	return true;
}

/* The holder lets v go: v is released, and freed with what only it held
 * when nothing else holds it. */
void
ucl_let_go(ucl_object_t *v, const ucl_object_t *holder, bool shows_key)
{
	ucl_release_hold(v, holder, shows_key);
	if (v->ref > 1) {
		v->ref--;
		ucl_holder_left(v);
		return;
	}
	ucl_object_unref(v);
}

/* Puts elt in place of the member `old` (same position), releasing old. */
void
ucl_replace_member(ucl_object_t *top, ucl_object_t *old, ucl_object_t *elt)
{
	if (top->index)
		ucl_index_repoint(top, old, elt);
	std::replace(top->items.begin(), top->items.end(), old, elt);
	ucl_hold(elt, top, true);
	ucl_let_go(old, top, true);
}

bool
ucl_insert_common(ucl_object_t *top, ucl_object_t *elt, const char *key,
    size_t keylen, bool copy_key, bool replace)
{
	if (top == nullptr || elt == nullptr || key == nullptr ||
	    (top->type != UCL_OBJECT && top->type != UCL_NULL))
		return false;
	if (keylen == 0)
		keylen = std::strlen(key);
	/* What changes: top, or for a key it has already, the key's last value,
	 * which elt is chained behind. */
	ucl_object_t *found = top->type == UCL_OBJECT ? ucl_object_find_member(top, {key, keylen}) : nullptr;
	const ucl_object_t *target = found != nullptr && !replace ? ucl_chain_tail(found) : top;
	ucl_reach r;
	if (!ucl_may_add(target, elt, r))
		return false;
	return ucl_guard(false, [&] {
		if (!ucl_take_key(elt, key, keylen, copy_key))
			return false;
		top->type = UCL_OBJECT; /* libucl turns a null top into an object */
		if (found != nullptr && replace)
			ucl_replace_member(top, found, elt);
		else
			ucl_add_member(top, elt, found);
		ucl_settle(elt, r);
		return true;
	});
}

} // namespace

size_t
ucl_key_hash::operator()(std::string_view k) const noexcept
{
	/* FNV-1a; folding case keeps equal keys equal for nocase objects. */
	uint64_t h = 1469598103934665603ull;
	for (unsigned char c : k) {
		h ^= nocase ? ucl_lower(c) : c;
		h *= 1099511628211ull;
	}
	return static_cast<size_t>(h);
}

bool
ucl_key_eq::operator()(std::string_view a, std::string_view b) const noexcept
{
	return ucl_keys_equal(a, b, nocase);
}

ucl_object_t *
ucl_object_alloc(ucl_type_t type)
{
	auto *obj = new (std::nothrow) ucl_object_t;
	if (obj != nullptr)
		obj->type = type;
	return obj;
}

bool
ucl_is_frozen(const ucl_object_t *obj)
{
	return ucl_reach_of(obj).frozen;
}

ucl_object_t *
ucl_object_find_member(const ucl_object_t *obj, std::string_view key)
{
	if (obj->index) {
		auto it = obj->index->find(key);
		return it == obj->index->end() ? nullptr : it->second;
	}
	for (ucl_object_t *m : obj->items) {
		if (ucl_keys_equal(m->key_view(), key, obj->nocase()))
			return m;
	}
	return nullptr;
}

ucl_object_t *
ucl_chain_tail(const ucl_object_t *head)
{
	auto *tail = const_cast<ucl_object_t *>(head->last != nullptr ? head->last : head);
	while (tail->next != nullptr)
		tail = tail->next;
	return tail;
}

void
ucl_index_repoint(ucl_object_t *top, const ucl_object_t *old, ucl_object_t *now)
{
	/* The node is re-keyed, not made anew: nothing to allocate, and the
	 * index keeps its size, so it does not grow either. */
	auto node = top->index->extract(old->key_view());
	node.key() = now->key_view();
	node.mapped() = now;
	top->index->insert(std::move(node));
}

void
ucl_hold(ucl_object_t *v, const ucl_object_t *holder, bool shows_key) noexcept
{
	v->holds++;
	v->holders ^= reinterpret_cast<uintptr_t>(holder);
	v->key_holds += shows_key;
}

void
ucl_release_hold(ucl_object_t *v, const ucl_object_t *holder, bool shows_key) noexcept
{
	v->holds--;
	v->holders ^= reinterpret_cast<uintptr_t>(holder);
	v->key_holds -= shows_key;
}

void
ucl_object_add_member(ucl_object_t *top, ucl_object_t *elt)
{
	ucl_add_member(top, elt, ucl_object_find_member(top, elt->key_view()));
}

void
ucl_add_member(ucl_object_t *top, ucl_object_t *elt, ucl_object_t *head)
{
	if (head != nullptr) {
		ucl_object_t *tail = ucl_chain_tail(head);
		tail->next = elt;
		head->last = elt->last != nullptr ? elt->last : elt;
		ucl_hold(elt, tail, true);
		return;
	}
	/* Everything that can throw comes before the first change. */
	if (top->items.size() == top->items.capacity())
		top->items.reserve(top->items.size() < 4 ? 4 : top->items.size() * 2);
	if (top->index)
		top->index->emplace(elt->key_view(), elt);
	else if (top->items.size() >= UCL_INDEX_MIN)
		ucl_index_rebuild(top, elt);
	top->items.push_back(elt);
	ucl_hold(elt, top, true);
}

extern "C" {

ucl_object_t *
ucl_object_new(void)
{
	return ucl_object_alloc(UCL_NULL);
}

ucl_object_t *
ucl_object_typed_new(ucl_type_t type)
{
	int t = static_cast<int>(type);
	if (t < UCL_OBJECT || t > UCL_NULL || type == UCL_USERDATA)
		return nullptr;
	return ucl_object_alloc(type);
}

ucl_object_t *
ucl_object_fromint(int64_t iv)
{
	ucl_object_t *obj = ucl_object_alloc(UCL_INT);
	if (obj != nullptr)
		obj->value.iv = iv;
	return obj;
}

ucl_object_t *
ucl_object_fromdouble(double dv)
{
	ucl_object_t *obj = ucl_object_alloc(UCL_FLOAT);
	if (obj != nullptr)
		obj->value.dv = dv;
	return obj;
}

ucl_object_t *
ucl_object_frombool(bool bv)
{
	ucl_object_t *obj = ucl_object_alloc(UCL_BOOLEAN);
	if (obj != nullptr)
		obj->value.bv = bv;
	return obj;
}

ucl_object_t *
ucl_object_ref(const ucl_object_t *obj)
{
	auto *o = const_cast<ucl_object_t *>(obj);
	if (o == nullptr)
		return o;
	bool was = ucl_is_shared(o);
	o->ref++;
	if (!was && ucl_is_shared(o))
		ucl_sharing_moved(o);
	return o;
}

void
ucl_object_unref(ucl_object_t *obj)
{
	if (obj == nullptr)
		return;
	if (obj->ref > 1) {
		bool was = ucl_is_shared(obj);
		obj->ref--;
		if (was && !ucl_is_shared(obj))
			ucl_sharing_moved(obj);
		return;
	}
	/* A loop, not recursion: long chains and deep trees must not exhaust
	 * the stack.  A value holds its members and the value chained behind
	 * it; one that another holder keeps stays as it is, chain and all. */
	try {
		std::vector<ucl_object_t *> pending{obj};
		auto let_go = [&pending](ucl_object_t *v, const ucl_object_t *holder, bool shows_key) {
			ucl_release_hold(v, holder, shows_key);
			if (--v->ref > 0)
				ucl_holder_left(v);
			else
				pending.push_back(v);
		};
		while (!pending.empty()) {
			ucl_object_t *o = pending.back();
			pending.pop_back();
			for (ucl_object_t *m : o->items)
				let_go(m, o, o->type == UCL_OBJECT);
			if (o->next != nullptr)
				let_go(o->next, o, true);
			delete o;
		}
	} catch (const std::exception &) {
		/* Out of memory while freeing: what is left leaks, nothing
		 * crashes. */
	}
}

bool
ucl_object_insert_key(ucl_object_t *top, ucl_object_t *elt, const char *key,
    size_t keylen, bool copy_key)
{
	return ucl_insert_common(top, elt, key, keylen, copy_key, false);
}

bool
ucl_object_replace_key(ucl_object_t *top, ucl_object_t *elt, const char *key,
    size_t keylen, bool copy_key)
{
	return ucl_insert_common(top, elt, key, keylen, copy_key, true);
}

bool
ucl_object_delete_keyl(ucl_object_t *top, const char *key, size_t keylen)
{
	if (top == nullptr || key == nullptr || top->type != UCL_OBJECT || ucl_is_frozen(top))
		return false;
	ucl_object_t *found = ucl_object_find_member(top, {key, keylen});
	if (found == nullptr)
		return false;
	if (top->index)
		top->index->erase(found->key_view());
	std::erase(top->items, found);
	ucl_let_go(found, top, true);
	return true;
}

bool
ucl_object_delete_key(ucl_object_t *top, const char *key)
{
	return key != nullptr && ucl_object_delete_keyl(top, key, std::strlen(key));
}

bool
ucl_array_append(ucl_object_t *top, ucl_object_t *elt)
{
	if (top == nullptr || elt == nullptr || top->type != UCL_ARRAY)
		return false;
	ucl_reach r;
	if (!ucl_may_add(top, elt, r))
		return false;
	return ucl_guard(false, [&] {
		top->items.push_back(elt);
		ucl_hold(elt, top, false);
		ucl_settle(elt, r);
		return true;
	});
}

const ucl_object_t *
ucl_object_lookup_len(const ucl_object_t *obj, const char *key, size_t keylen)
{
	if (obj == nullptr || key == nullptr || obj->type != UCL_OBJECT)
		return nullptr;
	return ucl_object_find_member(obj, {key, keylen});
}

const ucl_object_t *
ucl_object_lookup(const ucl_object_t *obj, const char *key)
{
	if (key == nullptr)
		return nullptr;
	return ucl_object_lookup_len(obj, key, std::strlen(key));
}

ucl_type_t
ucl_object_type(const ucl_object_t *obj)
{
	return obj != nullptr ? obj->type : UCL_NULL;
}

const char *
ucl_object_type_to_string(ucl_type_t type)
{
	switch (type) {
	case UCL_OBJECT:
		return "object";
	case UCL_ARRAY:
		return "array";
	case UCL_INT:
		return "integer";
	case UCL_FLOAT:
		return "number";
	case UCL_STRING:
		return "string";
	case UCL_BOOLEAN:
		return "boolean";
	case UCL_TIME:
		return "time";
	case UCL_USERDATA:
		return "userdata";
	case UCL_NULL:
		break;
	}
	return "null";
}

const char *
ucl_object_key(const ucl_object_t *obj)
{
	return obj != nullptr ? obj->key : nullptr;
}

const char *
ucl_object_keyl(const ucl_object_t *obj, size_t *len)
{
	if (obj == nullptr || len == nullptr)
		return nullptr;
	*len = obj->keylen;
	return obj->key;
}

bool
ucl_object_tolstring_safe(const ucl_object_t *obj, const char **target,
    size_t *tlen)
{
	if (obj == nullptr || target == nullptr || obj->type != UCL_STRING)
		return false;
	*target = obj->sv.c_str();
	if (tlen != nullptr)
		*tlen = obj->sv.size();
	return true;
}

bool
ucl_object_tostring_safe(const ucl_object_t *obj, const char **target)
{
	return ucl_object_tolstring_safe(obj, target, nullptr);
}

const char *
ucl_object_tostring(const ucl_object_t *obj)
{
	const char *s = nullptr;
	return ucl_object_tostring_safe(obj, &s) ? s : nullptr;
}

const char *
ucl_object_tolstring(const ucl_object_t *obj, size_t *tlen)
{
	const char *s = nullptr;
	return ucl_object_tolstring_safe(obj, &s, tlen) ? s : nullptr;
}

const char *
ucl_object_tostring_forced(const ucl_object_t *obj)
{
	if (obj == nullptr)
		return nullptr;
	switch (obj->type) {
	case UCL_STRING:
		return obj->sv.c_str();
	case UCL_OBJECT:
		return "object";
	case UCL_ARRAY:
		return "array";
	case UCL_BOOLEAN:
		return obj->value.bv ? "true" : "false";
	case UCL_NULL:
	case UCL_USERDATA:
		return "null";
	case UCL_INT:
	case UCL_FLOAT:
	case UCL_TIME:
		break;
	}
	if (obj->forced)
		return obj->forced.get();
	char buf[UCL_DOUBLE_BUF];
	size_t len;
	if (obj->type == UCL_INT) {
		auto res = std::to_chars(buf, buf + sizeof(buf), obj->value.iv);
		len = static_cast<size_t>(res.ptr - buf);
	} else {
		len = ucl_format_double(obj->value.dv, buf);
	}
	auto text = std::unique_ptr<char[]>(new (std::nothrow) char[len + 1]);
	if (!text)
		return nullptr;
	std::memcpy(text.get(), buf, len);
	text[len] = '\0';
	/* The cache is not part of the value: a const object may fill it. */
	const_cast<ucl_object_t *>(obj)->forced = std::move(text);
	return obj->forced.get();
}

bool
ucl_object_toint_safe(const ucl_object_t *obj, int64_t *target)
{
	if (obj == nullptr || target == nullptr)
		return false;
	switch (obj->type) {
	case UCL_INT:
		*target = obj->value.iv;
		return true;
	case UCL_FLOAT:
	case UCL_TIME: {
		/* Truncate toward zero; out-of-range values saturate instead of
		 * being undefined. */
		double d = obj->value.dv;
		if (std::isnan(d))
			*target = 0;
		else if (d >= 9223372036854775808.0)
			*target = std::numeric_limits<int64_t>::max();
		else if (d < -9223372036854775808.0)
			*target = std::numeric_limits<int64_t>::min();
		else
			*target = static_cast<int64_t>(d);
		return true;
	}
	default:
		return false;
	}
}

int64_t
ucl_object_toint(const ucl_object_t *obj)
{
	int64_t v = 0;
	return ucl_object_toint_safe(obj, &v) ? v : 0;
}

bool
ucl_object_todouble_safe(const ucl_object_t *obj, double *target)
{
	if (obj == nullptr || target == nullptr)
		return false;
	switch (obj->type) {
	case UCL_INT:
		*target = static_cast<double>(obj->value.iv);
		return true;
	case UCL_FLOAT:
	case UCL_TIME:
		*target = obj->value.dv;
		return true;
	default:
		return false;
	}
}

double
ucl_object_todouble(const ucl_object_t *obj)
{
	double v = 0.0;
	return ucl_object_todouble_safe(obj, &v) ? v : 0.0;
}

bool
ucl_object_toboolean_safe(const ucl_object_t *obj, bool *target)
{
	if (obj == nullptr || target == nullptr || obj->type != UCL_BOOLEAN)
		return false;
	*target = obj->value.bv;
	return true;
}

bool
ucl_object_toboolean(const ucl_object_t *obj)
{
	bool v = false;
	return ucl_object_toboolean_safe(obj, &v) && v;
}

} // extern "C"
