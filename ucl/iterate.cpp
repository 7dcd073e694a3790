/*
 * iterate.cpp - libucl's iterators over members, elements and implicit
 * arrays (the values of a repeated key).
 */
#include "ucl/ucl_internal.h"

#include <cstdint>

namespace {

bool
ucl_is_container(const ucl_object_t *obj)
{
	return obj->type == UCL_OBJECT || obj->type == UCL_ARRAY;
}

} // namespace

/* State of a heap iterator: the chain link being walked and, inside an
 * object or array link, the next position. */
struct ucl_safe_iter {
	const ucl_object_t *link = nullptr;
	size_t pos = 0;
};

extern "C" {

const ucl_object_t *
ucl_object_iterate(const ucl_object_t *obj, ucl_object_iter_t *iter,
    bool expand_values)
{
	if (obj == nullptr || iter == nullptr)
		return nullptr;
	if (expand_values && ucl_is_container(obj)) {
		/* The position is kept in the iterator word itself, so a loop
		 * left early leaks nothing. */
		auto pos = reinterpret_cast<uintptr_t>(*iter);
		if (pos >= obj->items.size())
			return nullptr;
		*iter = reinterpret_cast<void *>(pos + 1);
		return ucl_first_value(obj->items[pos]);
	}
	/* The value itself, then the rest of its chain.  The iterator holds
	 * the last value returned and stays on it at the end. */
	const ucl_object_t *cur = *iter == nullptr
	    ? obj
	    : static_cast<const ucl_object_t *>(*iter)->next;
	if (cur != nullptr)
		*iter = const_cast<ucl_object_t *>(cur);
	return cur;
}

ucl_object_iter_t
ucl_object_iterate_new(const ucl_object_t *obj)
{
	auto *it = new (std::nothrow) ucl_safe_iter;
	if (it != nullptr)
		it->link = obj;
	return it;
}

ucl_object_iter_t
ucl_object_iterate_reset(ucl_object_iter_t it, const ucl_object_t *obj)
{
	auto *s = static_cast<ucl_safe_iter *>(it);
	if (s != nullptr) {
		s->link = obj;
		s->pos = 0;
	}
	return it;
}

const ucl_object_t *
ucl_object_iterate_full(ucl_object_iter_t it, enum ucl_iterate_type type)
{
	auto *s = static_cast<ucl_safe_iter *>(it);
	if (s == nullptr)
		return nullptr;
	while (s->link != nullptr) {
		const ucl_object_t *link = s->link;
		if (!ucl_is_container(link) || !(type & UCL_ITERATE_EXPLICIT)) {
			s->link = link->next;
			s->pos = 0;
			return link;
		}
		if (s->pos < link->items.size())
			return ucl_first_value(link->items[s->pos++]);
		/* This object or array is used up: go on along the chain only
		 * when implicit arrays are walked too. */
		s->link = (type & UCL_ITERATE_IMPLICIT) ? link->next : nullptr;
		s->pos = 0;
	}
	return nullptr;
}

const ucl_object_t *
ucl_object_iterate_safe(ucl_object_iter_t it, bool expand_values)
{
	/* libucl walks both ways whatever expand_values says. */
	(void)expand_values;
	return ucl_object_iterate_full(it, UCL_ITERATE_BOTH);
}

void
ucl_object_iterate_free(ucl_object_iter_t it)
{
	delete static_cast<ucl_safe_iter *>(it);
}

} // extern "C"
