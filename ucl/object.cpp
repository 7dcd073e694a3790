/*
 * object.cpp - the object model: creation, reference counts, members,
 * lookups and accessors.
 */
#include "ucl/ucl_internal.h"

#include <algorithm>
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

/* Room for one more holder of v, so that ucl_hold cannot fail after it. */
void
ucl_hold_reserve(ucl_object_t *v)
{
	if (v->up == nullptr)
		return;
	if (!v->more_up)
		v->more_up = std::make_unique<std::vector<ucl_object_t *>>();
	std::vector<ucl_object_t *> &more = *v->more_up;
	if (more.size() == more.capacity())
		more.reserve(more.size() < 4 ? 4 : more.size() * 2);
}

/* holder no longer holds v (once, where it held v more than once). */
void
ucl_release_hold(ucl_object_t *v, const ucl_object_t *holder) noexcept
{
	std::vector<ucl_object_t *> *more = v->more_up.get();
	if (v->up == holder) {
		v->up = nullptr;
		if (more != nullptr && !more->empty()) {
			v->up = more->back();
			more->pop_back();
		}
	} else if (more != nullptr) {
		auto it = std::find(more->begin(), more->end(), holder);
		if (it != more->end())
			more->erase(it);
	}
}

/* Whether a holder of v shows v's key: an object that has it as a member,
 * a key's own list of values, or a value it is chained behind. */
bool
ucl_key_shown(const ucl_object_t *v)
{
	auto shows = [v](const ucl_object_t *h) {
		return h->type == UCL_OBJECT || (h->flags & UCL_OBJ_KEY_VALUES) || h->next == v;
	};
	if (v->up == nullptr)
		return false;
	return shows(v->up) ||
	    (v->more_up && std::any_of(v->more_up->begin(), v->more_up->end(), shows));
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

/*
 * Whether elt may be chained behind head, the first value of a key of an
 * object that may change: no other holder of head, of a value chained behind
 * it, or of elt would see the link.  elt must have no chain of its own.
 */
bool
ucl_can_chain(const ucl_object_t *head, const ucl_object_t *elt)
{
	if ((head->flags & (UCL_OBJ_CHAIN_LINK | UCL_OBJ_KEY_VALUES)) || ucl_is_shared(head))
		return false;
	if (ucl_is_shared(elt) || elt->up != nullptr || elt->next != nullptr)
		return false;
	if (head->flags & UCL_OBJ_LINK_TAKEN) {
		for (const ucl_object_t *v = head->next; v != nullptr; v = v->next) {
			if (ucl_is_shared(v))
				return false;
		}
	}
	return true;
}

bool
ucl_prepare_top(ucl_object_t *top, const ucl_object_t *elt, const char *key)
{
	if (top == nullptr || elt == nullptr || key == nullptr || ucl_is_frozen(top, elt))
		return false;
	if (top->type == UCL_NULL) /* libucl turns a null top into an object */
		top->type = UCL_OBJECT;
	return top->type == UCL_OBJECT;
}

/* Puts elt in place of the member `old` (same position), releasing old. */
void
ucl_replace_member(ucl_object_t *top, ucl_object_t *old, ucl_object_t *elt)
{
	ucl_hold_reserve(elt);
	if (top->index) {
		/* Re-key the node in place: old's key text goes away with it. */
		auto node = top->index->extract(old->key_view());
		node.key() = elt->key_view();
		node.mapped() = elt;
		top->index->insert(std::move(node));
	}
	std::replace(top->items.begin(), top->items.end(), old, elt);
	ucl_release_hold(old, top);
	ucl_hold(elt, top);
	ucl_object_unref(old);
}

/*
 * Takes the values of m, a member of an object that is being taken apart,
 * into `values`, each with its reference: a chain's values one by one, and
 * those of each chain in a key's own list.  A chain that another holder sees
 * any of stays whole.
 */
void
ucl_take_values(ucl_object_t *m, std::vector<ucl_object_t *> &values)
{
	auto take_chain = [&values](ucl_object_t *head) {
		bool whole = false;
		for (const ucl_object_t *v = head; v != nullptr && !whole; v = v->next)
			whole = ucl_is_shared(v);
		if (whole) {
			values.push_back(head);
			return;
		}
		for (ucl_object_t *v = head; v != nullptr;) {
			ucl_object_t *following = v->next;
			if (following != nullptr)
				ucl_release_hold(following, v);
			v->next = v->last = nullptr;
			v->flags &= ~(UCL_OBJ_CHAIN_LINK | UCL_OBJ_LINK_TAKEN);
			values.push_back(v);
			v = following;
		}
	};
	if (!(m->flags & UCL_OBJ_KEY_VALUES)) {
		take_chain(m);
		return;
	}
	for (ucl_object_t *v : m->items) {
		ucl_release_hold(v, m);
		take_chain(v);
	}
	m->items.clear();
	ucl_object_unref(m);
}

bool
ucl_insert_merged(ucl_object_t *top, ucl_object_t *elt)
{
	ucl_object_t *found = ucl_object_find_member(top, elt->key_view());
	auto *into = found != nullptr ? const_cast<ucl_object_t *>(ucl_first_value(found)) : nullptr;
	/* What another holder sees is neither merged into nor taken apart, and
	 * a value with a chain keeps it: they join as a repeated key. */
	if (into == nullptr || into->type != elt->type ||
	    (elt->type != UCL_OBJECT && elt->type != UCL_ARRAY) || ucl_is_shared(into) ||
	    ucl_is_frozen(elt) || elt->next != nullptr) {
		ucl_object_add_member(top, elt, false);
		return true;
	}
	if (elt->type == UCL_ARRAY) {
		size_t needed = into->items.size() + elt->items.size();
		if (needed > into->items.capacity())
			into->items.reserve(std::max(needed, into->items.size() * 2));
		for (ucl_object_t *v : elt->items) {
			ucl_release_hold(v, elt);
			ucl_hold(v, into);
		}
		into->items.insert(into->items.end(), elt->items.begin(), elt->items.end());
		elt->items.clear();
		ucl_object_unref(elt);
		return true;
	}
	/* Move every value of elt (chains included) into `into`. */
	std::vector<ucl_object_t *> moved;
	for (ucl_object_t *m : elt->items) {
		ucl_release_hold(m, elt);
		ucl_take_values(m, moved);
	}
	elt->items.clear();
	elt->index.reset();
	ucl_object_unref(elt);
	for (ucl_object_t *v : moved) {
		/* A borrowed key may belong to elt's caller: merged members keep
		 * their own copy. */
		ucl_set_key(v, v->key, v->keylen, true);
		ucl_insert_merged(into, v);
	}
	return true;
}

enum class ucl_insert_mode { append, merge, replace };

bool
ucl_insert_common(ucl_object_t *top, ucl_object_t *elt, const char *key,
    size_t keylen, bool copy_key, ucl_insert_mode mode)
{
	if (!ucl_prepare_top(top, elt, key))
		return false;
	if (keylen == 0)
		keylen = std::strlen(key);
	return ucl_guard(false, [&] {
		if (!ucl_take_key(elt, key, keylen, copy_key))
			return false;
		switch (mode) {
		case ucl_insert_mode::append:
			ucl_object_add_member(top, elt, false);
			return true;
		case ucl_insert_mode::merge:
			return ucl_insert_merged(top, elt);
		case ucl_insert_mode::replace:
			break;
		}
		ucl_object_t *old = ucl_object_find_member(top, elt->key_view());
		if (old == nullptr)
			ucl_object_add_member(top, elt, false);
		else
			ucl_replace_member(top, old, elt);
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
ucl_is_frozen(const ucl_object_t *obj, const ucl_object_t *adding)
{
	for (const ucl_object_t *v = obj; v != nullptr; v = v->up) {
		if (v == adding || ucl_is_shared(v))
			return true;
	}
	return false;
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

void
ucl_hold(ucl_object_t *v, ucl_object_t *holder)
{
	if (v->up == nullptr) {
		v->up = holder;
		return;
	}
	if (!v->more_up)
		v->more_up = std::make_unique<std::vector<ucl_object_t *>>();
	v->more_up->push_back(holder);
}

void
ucl_object_add_member(ucl_object_t *top, ucl_object_t *elt, bool multivalue)
{
	/* Everything that can throw comes before the first change, so a failed
	 * insertion leaves top and elt as they were. */
	ucl_hold_reserve(elt);
	ucl_object_t *head = ucl_object_find_member(top, elt->key_view());
	if (head == nullptr) {
		if (top->items.size() == top->items.capacity())
			top->items.reserve(top->items.size() < 4 ? 4 : top->items.size() * 2);
		if (top->index)
			top->index->emplace(elt->key_view(), elt);
		else if (top->items.size() >= UCL_INDEX_MIN)
			ucl_index_rebuild(top, elt);
		top->items.push_back(elt);
		ucl_hold(elt, top);
		return;
	}
	const unsigned list = multivalue ? UCL_OBJ_MULTIVALUE : UCL_OBJ_KEY_VALUES;
	if ((head->flags & list) && head->type == UCL_ARRAY && !ucl_is_shared(head)) {
		head->items.push_back(elt);
		ucl_hold(elt, head);
		return;
	}
	if (!multivalue && ucl_can_chain(head, elt)) {
		ucl_object_t *tail = head->last != nullptr ? head->last : head;
		tail->next = elt;
		head->last = elt;
		elt->flags = (elt->flags | UCL_OBJ_CHAIN_LINK) & ~UCL_OBJ_LINK_TAKEN;
		ucl_hold(elt, tail);
		return;
	}
	/*
	 * The values cannot be chained: the key's values become a list of the
	 * object's own, which emits as the chain would.  The first value keeps
	 * any chain it has; nothing about it changes.
	 */
	ucl_object_ptr arr(ucl_object_alloc(UCL_ARRAY));
	if (!arr)
		throw std::bad_alloc();
	arr->flags |= list;
	ucl_set_key(arr.get(), head->key, head->keylen, true);
	arr->items = {head, elt};
	/* Nothing below allocates: the swap cannot be left half done. */
	std::replace(top->items.begin(), top->items.end(), head, arr.get());
	if (top->index) /* head stays alive inside arr, so its key view holds */
		top->index->find(head->key_view())->second = arr.get();
	ucl_release_hold(head, top);
	ucl_hold(head, arr.get());
	ucl_hold(elt, arr.get());
	ucl_hold(arr.get(), top);
	arr.release();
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
	o->ref++;
	/* A link behind o would now show through o: the chain's head looks for
	 * shared values before it links another one.  The values on the way
	 * there are marked too, so that the next walk stops at the first. */
	for (ucl_object_t *v = o; (o->flags & UCL_OBJ_CHAIN_LINK) && !(v->flags & UCL_OBJ_LINK_TAKEN);
	     v = v->up) {
		v->flags |= UCL_OBJ_LINK_TAKEN;
		if (!(v->flags & UCL_OBJ_CHAIN_LINK) || v->up == nullptr || v->up->next != v)
			break;
	}
	return o;
}

void
ucl_object_unref(ucl_object_t *obj)
{
	if (obj == nullptr)
		return;
	/* A loop, not recursion: long chains and deep trees must not exhaust
	 * the stack.  A value holds its members and the value chained behind
	 * it; one that another holder keeps stays as it is, chain and all. */
	try {
		std::vector<ucl_object_t *> pending{obj};
		while (!pending.empty()) {
			ucl_object_t *o = pending.back();
			pending.pop_back();
			if (--o->ref > 0)
				continue;
			for (ucl_object_t *m : o->items) {
				ucl_release_hold(m, o);
				pending.push_back(m);
			}
			if (o->next != nullptr) {
				ucl_release_hold(o->next, o);
				pending.push_back(o->next);
			}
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
	return ucl_insert_common(top, elt, key, keylen, copy_key,
	    ucl_insert_mode::append);
}

bool
ucl_object_insert_key_merged(ucl_object_t *top, ucl_object_t *elt,
    const char *key, size_t keylen, bool copy_key)
{
	return ucl_insert_common(top, elt, key, keylen, copy_key,
	    ucl_insert_mode::merge);
}

bool
ucl_object_replace_key(ucl_object_t *top, ucl_object_t *elt, const char *key,
    size_t keylen, bool copy_key)
{
	return ucl_insert_common(top, elt, key, keylen, copy_key,
	    ucl_insert_mode::replace);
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
	ucl_release_hold(found, top);
	ucl_object_unref(found);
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
	if (top == nullptr || elt == nullptr || top->type != UCL_ARRAY || ucl_is_frozen(top, elt))
		return false;
	return ucl_guard(false, [&] {
		ucl_hold_reserve(elt);
		top->items.push_back(elt);
		ucl_hold(elt, top);
		return true;
	});
}

const ucl_object_t *
ucl_object_lookup_len(const ucl_object_t *obj, const char *key, size_t keylen)
{
	if (obj == nullptr || key == nullptr || obj->type != UCL_OBJECT)
		return nullptr;
	const ucl_object_t *m = ucl_object_find_member(obj, {key, keylen});
	return m != nullptr ? ucl_first_value(m) : nullptr;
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
