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
#include <mutex>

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

} // namespace

/*
 * Whether a change to a value would show through another holder is asked on
 * every change, and found by going up from the value to the top of its tree.
 * What a walk up finds is kept, so that asking again, or about a value added
 * below, is one step:
 *
 *   - A tree's top takes a slot, and each value a walk went through keeps
 *     the slot and its stamp: the value is not frozen and the slot's top is
 *     its top, for as long as the stamp stays.  What can make that wrong for
 *     the values below a value (it gets a holder or reference more, it leaves
 *     its tree, the top goes into another tree) moves the stamp of the slot
 *     they kept, which only that tree's values keep: what one tree does
 *     never makes a walk in another start again.  Nothing is kept of a
 *     frozen value, so one that stops being frozen has nothing to move.
 *   - The values of a repeated key share a record that counts those of them
 *     held elsewhere.  While it counts none, a walk goes from a value in the
 *     chain straight to its first value, and while it counts some, the last
 *     value is frozen: the way up from the last value passes every one of
 *     them.  No walk goes along a chain's length but to find a value it
 *     counts, from a value before the last.
 */

/* Slots are never freed, only taken again: a value that a change took out of
 * its tree, or that outlived its top, may still read the stamp of the slot
 * it kept, which has moved on, also while another thread's tree has taken
 * the slot again. */
struct ucl_slot {
	std::atomic<uint64_t> stamp{1};
	const ucl_object_t *top = nullptr;
	ucl_slot *next_free = nullptr;
};

/* The values of a chain: where it begins and ends, and how many of its values
 * have a holder or reference besides the one they are reached through.  A
 * chain given to another under a repeated key merges into it. */
struct ucl_chain {
	ucl_object_t *head = nullptr; /* the first value still there */
	ucl_object_t *tail = nullptr; /* the end as last seen: values may follow */
	unsigned held_elsewhere = 0;
	unsigned refs = 0;            /* values and merged records that point here */
	ucl_chain *into = nullptr;    /* the record this one merged into */
};

namespace {

constexpr size_t UCL_SLOT_BLOCK = 256;

/* The free slots of the thread: a tree is used by one thread at a time, and
 * a slot given back goes to the thread that gives it back. */
thread_local ucl_slot *ucl_free_slots = nullptr;

void
ucl_slots_add_block()
{
	static std::mutex lock;
	static auto *blocks = new std::vector<std::unique_ptr<ucl_slot[]>>;
	std::lock_guard<std::mutex> hold(lock);
	blocks->push_back(std::make_unique<ucl_slot[]>(UCL_SLOT_BLOCK));
	ucl_slot *b = blocks->back().get();
	for (size_t i = 0; i + 1 < UCL_SLOT_BLOCK; i++)
		b[i].next_free = &b[i + 1];
	ucl_free_slots = b;
}

/* A slot for top, or null without memory for one (nothing is kept then). */
ucl_slot *
ucl_slot_take(const ucl_object_t *top) noexcept
{
	if (ucl_free_slots == nullptr) {
		try {
			ucl_slots_add_block();
		} catch (const std::exception &) {
			return nullptr;
		}
	}
	ucl_slot *s = ucl_free_slots;
	ucl_free_slots = s->next_free;
	s->top = top;
	return s;
}

/* What was kept with the slot no longer holds. */
void
ucl_slot_move(ucl_slot *s) noexcept
{
	s->stamp.fetch_add(1, std::memory_order_relaxed);
}

/* Whether v keeps what a walk found, still valid. */
bool
ucl_kept(const ucl_object_t *v)
{
	return v->slot != nullptr && v->slot->stamp.load(std::memory_order_relaxed) == v->stamp;
}

/* The slot of a top, taken when it has none.  Null without memory. */
ucl_slot *
ucl_top_slot(const ucl_object_t *top)
{
	if (!(top->flags & UCL_OBJ_TOP_SLOT)) {
		top->slot = ucl_slot_take(top);
		if (top->slot == nullptr)
			return nullptr;
		top->flags |= UCL_OBJ_TOP_SLOT;
	}
	top->stamp = top->slot->stamp.load(std::memory_order_relaxed);
	return top->slot;
}

/* A value or merged record no longer points at c. */
void
ucl_chain_drop(ucl_chain *c) noexcept
{
	while (c != nullptr && --c->refs == 0) {
		ucl_chain *into = c->into;
		delete c;
		c = into;
	}
}

/* v points at a record merged into another since: it points at that one. */
ucl_chain *
ucl_chain_follow(const ucl_object_t *v) noexcept
{
	ucl_chain *c = v->chain;
	ucl_chain *into = c->into;
	while (into->into != nullptr)
		into = into->into;
	into->refs++;
	v->chain = into;
	ucl_chain_drop(c);
	return into;
}

/* The record of v's chain, or null when v is in none. */
inline ucl_chain *
ucl_chain_of(const ucl_object_t *v) noexcept
{
	ucl_chain *c = v->chain;
	return c == nullptr || c->into == nullptr ? c : ucl_chain_follow(v);
}

/* The value's holder while it has just one. */
ucl_object_t *
ucl_holder(const ucl_object_t *v)
{
	return v->holds == 1 ? reinterpret_cast<ucl_object_t *>(v->holders) : nullptr;
}

/*
 * The next value on the way up from v, which has one holder and no other
 * reference; null when v's chain makes it frozen.  In a chain that counts no
 * value held elsewhere, that is the chain's first value.
 */
const ucl_object_t *
ucl_up(const ucl_object_t *v)
{
	const ucl_object_t *holder = ucl_holder(v);
	if (holder->next != v || v->chain == nullptr)
		return holder;
	const ucl_chain *c = ucl_chain_of(v);
	/* v may be its record's first value and still chained behind another:
	 * it was in a chain elsewhere when it joined this one. */
	if (c->held_elsewhere == 0)
		return c->head != v ? c->head : holder;
	return v->next == nullptr ? nullptr : holder;
}

/* The slot the values below v kept, when they may still keep it: v's own, or
 * for a value in a chain, which walks from behind it may have passed by, the
 * chain's first value's. */
ucl_slot *
ucl_slot_below(const ucl_object_t *v)
{
	if (ucl_kept(v))
		return v->slot;
	if (v->chain == nullptr)
		return nullptr;
	const ucl_object_t *head = ucl_chain_of(v)->head;
	return head != nullptr && ucl_kept(head) ? head->slot : nullptr;
}

/* What the values below v kept may no longer hold. */
void
ucl_forget_below(const ucl_object_t *v) noexcept
{
	if (ucl_slot *s = ucl_slot_below(v))
		ucl_slot_move(s);
}

struct ucl_reach {
	bool frozen = false;
	const ucl_object_t *root = nullptr; /* the top of the tree, when not frozen */
	ucl_slot *slot = nullptr;           /* and its slot, when it has one */
	uint64_t stamp = 0;
};

/*
 * Whether obj is frozen, and the top of its tree when not.  It goes up until
 * a value held elsewhere, a value that keeps what an earlier walk found, or
 * the top; then each value passed on the way keeps what it found.
 */
ucl_reach
ucl_reach_of(const ucl_object_t *obj)
{
	ucl_reach r;
	const ucl_object_t *v = obj;
	for (;;) {
		if (ucl_held_elsewhere(v)) {
			r.frozen = true;
			return r;
		}
		if (ucl_kept(v)) {
			r = {false, v->slot->top, v->slot, v->stamp};
			break;
		}
		if (v->holds == 0) {
			r.root = v;
			/* A top on its own has nothing to keep. */
			if (v == obj)
				return r;
			r.slot = ucl_top_slot(v);
			if (r.slot == nullptr)
				return r;
			r.stamp = v->stamp;
			break;
		}
		const ucl_object_t *up = ucl_up(v);
		if (up == nullptr) {
			r.frozen = true;
			return r;
		}
		v = up;
	}
	for (const ucl_object_t *x = obj; x != v; x = ucl_up(x)) {
		x->slot = r.slot;
		x->stamp = r.stamp;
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
	/* Above a value that may change, nothing is held elsewhere. */
	if (!adding->holds_values() || ucl_held_elsewhere(adding))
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

/* elt has just been given a holder below a value found not frozen (r): it
 * keeps that, unless it is held elsewhere. */
void
ucl_settle(ucl_object_t *elt, const ucl_reach &r) noexcept
{
	if (r.slot != nullptr && !ucl_held_elsewhere(elt)) {
		elt->slot = r.slot;
		elt->stamp = r.stamp;
	}
}

/* A reference to v went, and v lives on. */
void
ucl_reference_gone(const ucl_object_t *v) noexcept
{
	/* Down to one reference: shared no longer, and held elsewhere no
	 * longer unless by a second holder. */
	if (ucl_refs(v) == 1 && v->holds <= 1)
		ucl_held_elsewhere_moved(v, false);
}

/* holder lets go of v.  True when v lives on, out of holder's tree; false
 * when that was its last reference, and v is to be freed. */
bool
ucl_lose_holder(ucl_object_t *v, const ucl_object_t *holder, bool shows_key) noexcept
{
	ucl_release_hold(v, holder, shows_key);
	if (--v->ref == 0)
		return false;
	ucl_reference_gone(v);
	ucl_forget_below(v);
	return true;
}

/* v, about to be freed, leaves its chain.  Values go from the first: the one
 * behind v, when in the same record, is the first now. */
void
ucl_chain_leave(ucl_object_t *v) noexcept
{
	ucl_chain *c = ucl_chain_of(v);
	if (c->head == v)
		c->head = v->next != nullptr && ucl_chain_of(v->next) == c ? v->next : nullptr;
	if (c->tail == v)
		c->tail = c->head;
	v->chain = nullptr;
	ucl_chain_drop(c);
}

/* Frees v, whose last reference is gone, and what only it held.  A loop, not
 * recursion: long chains and deep trees must not exhaust the stack.  A value
 * that another holder keeps stays as it is, chain and all. */
void
ucl_free(ucl_object_t *v) noexcept
{
	/* The values below v that live on may keep what v's tree's walks found:
	 * they all went through v, or from behind it to its chain's first. */
	ucl_forget_below(v);
	if (v->flags & UCL_OBJ_TOP_SLOT)
		ucl_top_slot_give_back(v);
	try {
		std::vector<ucl_object_t *> pending{v};
		auto let_go = [&pending](ucl_object_t *m, const ucl_object_t *holder, bool shows_key) {
			if (!ucl_lose_holder(m, holder, shows_key))
				pending.push_back(m);
		};
		while (!pending.empty()) {
			ucl_object_t *o = pending.back();
			pending.pop_back();
			if (o->chain != nullptr)
				ucl_chain_leave(o);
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
	if (!ucl_lose_holder(v, holder, shows_key))
		ucl_free(v);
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
			ucl_add_member(top, elt, found, const_cast<ucl_object_t *>(target));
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
	ucl_chain *c = ucl_chain_of(head);
	if (c == nullptr)
		return const_cast<ucl_object_t *>(head);
	ucl_object_t *tail = c->tail != nullptr ? c->tail : c->head;
	while (tail->next != nullptr)
		tail = tail->next;
	c->tail = tail;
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
ucl_held_elsewhere_moved(const ucl_object_t *v, bool now) noexcept
{
	/* Frozen now: what the values below it kept says otherwise. */
	if (now)
		ucl_forget_below(v);
	if (v->chain != nullptr) {
		ucl_chain *c = ucl_chain_of(v);
		c->held_elsewhere += now ? 1 : -1;
	}
}

void
ucl_top_slot_give_back(ucl_object_t *top) noexcept
{
	top->flags &= ~UCL_OBJ_TOP_SLOT;
	ucl_slot *s = top->slot;
	ucl_slot_move(s);
	s->top = nullptr;
	s->next_free = ucl_free_slots;
	ucl_free_slots = s;
}

void
ucl_object_add_member(ucl_object_t *top, ucl_object_t *elt)
{
	ucl_add_member(top, elt, ucl_object_find_member(top, elt->key_view()));
}

namespace {

/*
 * elt goes behind tail, the end of head's chain: it joins tail's record, made
 * now when head had no chain, and a chain of its own merges into it.  A value
 * that is in a chain elsewhere already keeps its record, which then counts it
 * held elsewhere, and so the end frozen, for as long as it is.
 */
void
ucl_chain_join(ucl_object_t *head, ucl_object_t *tail, ucl_object_t *elt)
{
	ucl_object_t *end = elt->chain != nullptr ? ucl_chain_tail(elt) : elt;
	ucl_chain *c = ucl_chain_of(tail);
	if (c == nullptr) {
		c = new ucl_chain{head, tail, ucl_held_elsewhere(tail), 1, nullptr};
		tail->chain = c;
	}
	if (elt->chain == nullptr) {
		elt->chain = c;
		c->refs++;
		c->held_elsewhere += ucl_held_elsewhere(elt);
	} else if (elt->holds == 0) {
		ucl_chain *own = ucl_chain_of(elt);
		own->into = c;
		c->refs++;
		c->held_elsewhere += own->held_elsewhere;
	}
	c->tail = end;
	if (ucl_chain *of_head = ucl_chain_of(head); of_head != c)
		of_head->tail = end;
}

} // namespace

void
ucl_add_member(ucl_object_t *top, ucl_object_t *elt, ucl_object_t *head, ucl_object_t *tail)
{
	if (head != nullptr) {
		if (tail == nullptr)
			tail = ucl_chain_tail(head);
		/* First, as it may throw: the record elt joins. */
		ucl_chain_join(head, tail, elt);
		tail->next = elt;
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
	o->ref++;
	/* The second reference: shared now, and held elsewhere unless a
	 * second holder made it so already. */
	if (ucl_refs(o) == 2 && o->holds <= 1)
		ucl_held_elsewhere_moved(o, true);
	return o;
}

void
ucl_object_unref(ucl_object_t *obj)
{
	if (obj == nullptr)
		return;
	if (obj->ref > 1) {
		obj->ref--;
		ucl_reference_gone(obj);
	} else {
		ucl_free(obj);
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
