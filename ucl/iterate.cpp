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
		return obj->items[pos];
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
ucl_object_iterate_safe(ucl_object_iter_t it, bool expand_values)
{
	/* libucl walks the same way whatever expand_values says: each value of
	 * the chain, an object or array one level open. */
	(void)expand_values;
	auto *s = static_cast<ucl_safe_iter *>(it);
	if (s == nullptr)
		return nullptr;
	while (s->link != nullptr) {
		const ucl_object_t *link = s->link;
		if (!ucl_is_container(link)) {
			s->link = link->next;
			return link;
		}
		if (s->pos < link->items.size())
			return link->items[s->pos++];
		s->link = link->next;
		s->pos = 0;
	}
	return nullptr;
}

void
ucl_object_iterate_free(ucl_object_iter_t it)
{
	delete static_cast<ucl_safe_iter *>(it);
}

} // extern "C"
