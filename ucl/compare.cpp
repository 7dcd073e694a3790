/*
 * compare.cpp - libucl's ordering of values and the array sort built on it
 * (the installed-package list is sorted with it before it is sent).
 */
#include "ucl/ucl_internal.h"

#include <algorithm>
#include <cstring>

namespace {

int
ucl_sign(size_t a, size_t b)
{
	return a < b ? -1 : (a > b ? 1 : 0);
}

/* All values of an object, repeated keys counted once per value. */
size_t
ucl_value_count(const ucl_object_t *obj)
{
	size_t n = 0;
	for (const ucl_object_t *m : obj->items)
		ucl_member_values(m, [&n](const ucl_object_t *) { n++; });
	return n;
}

int
ucl_compare_numbers(double a, double b)
{
	/* libucl converts the difference to int: differences below 1 count as
	 * equal.  Past the int range that conversion is undefined (and gives
	 * the wrong sign on amd64), so only the sign of large differences is
	 * kept. */
	double d = a - b;
	if (d >= 1.0)
		return 1;
	if (d <= -1.0)
		return -1;
	return 0;
}

} // namespace

extern "C" {

int
ucl_object_compare(const ucl_object_t *o1, const ucl_object_t *o2)
{
	if (o1 == nullptr || o2 == nullptr)
		return o1 == o2 ? 0 : (o1 == nullptr ? -1 : 1);
	if (o1->type != o2->type)
		return static_cast<int>(o1->type) - static_cast<int>(o2->type);

	switch (o1->type) {
	case UCL_STRING:
		if (o1->sv.size() != o2->sv.size())
			return ucl_sign(o1->sv.size(), o2->sv.size());
		return std::strcmp(o1->sv.c_str(), o2->sv.c_str());
	case UCL_INT:
		return ucl_compare_numbers(static_cast<double>(o1->value.iv),
		    static_cast<double>(o2->value.iv));
	case UCL_FLOAT:
	case UCL_TIME:
		return ucl_compare_numbers(o1->value.dv, o2->value.dv);
	case UCL_BOOLEAN:
		return static_cast<int>(o1->value.bv) - static_cast<int>(o2->value.bv);
	case UCL_ARRAY: {
		if (o1->items.size() != o2->items.size())
			return ucl_sign(o1->items.size(), o2->items.size());
		for (size_t i = 0; i < o1->items.size(); i++) {
			int ret = ucl_object_compare(o1->items[i], o2->items[i]);
			if (ret != 0)
				return ret;
		}
		return 0;
	}
	case UCL_OBJECT: {
		size_t n1 = ucl_value_count(o1), n2 = ucl_value_count(o2);
		if (n1 != n2)
			return ucl_sign(n1, n2);
		for (const ucl_object_t *m : o1->items) {
			const ucl_object_t *other = ucl_object_find_member(o2, m->key_view());
			if (other == nullptr)
				return 1;
			int ret = ucl_object_compare(ucl_first_value(m), ucl_first_value(other));
			if (ret != 0)
				return ret;
		}
		return 0;
	}
	case UCL_NULL:
	case UCL_USERDATA:
		break;
	}
	return 0;
}

int
ucl_object_compare_qsort(const ucl_object_t **o1, const ucl_object_t **o2)
{
	return ucl_object_compare(*o1, *o2);
}

void
ucl_object_array_sort(ucl_object_t *ar,
    int (*cmp)(const ucl_object_t **o1, const ucl_object_t **o2))
{
	if (ar == nullptr || cmp == nullptr || ar->type != UCL_ARRAY || ucl_is_frozen(ar))
		return;
	/* A merge sort stays memory-safe even though this ordering is not
	 * transitive for numbers; equal elements keep their order. */
	ucl_guard(false, [&] {
		std::stable_sort(ar->items.begin(), ar->items.end(),
		    [cmp](const ucl_object_t *a, const ucl_object_t *b) {
			    return cmp(&a, &b) < 0;
		    });
		return true;
	});
}

} // extern "C"
