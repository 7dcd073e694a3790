/*
 * compare.cpp - libucl's ordering of values and the array sort built on it
 * (the installed-package list is sorted with it before it is sent).
 */
#include "ucl/ucl_internal.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

int
ucl_sign(size_t a, size_t b)
{
	return a < b ? -1 : (a > b ? 1 : 0);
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

using ucl_compare_fn = int (*)(const ucl_object_t **o1, const ucl_object_t **o2);

/*
 * The order libucl gets from glibc's qsort, which merge-sorts: the first half
 * (n / 2 elements) and the rest are sorted, then merged, taking from the
 * first run unless cmp puts its element after the other.  Elements that
 * compare equal keep their order, and a comparison that contradicts itself
 * gives the same order as there.  Being our own, it stays inside the array
 * whatever cmp answers: ucl_object_compare is not transitive for numbers.
 */
void
ucl_merge_sort(ucl_object_t **v, size_t n, ucl_object_t **scratch, ucl_compare_fn cmp)
{
	if (n <= 1)
		return;
	size_t n1 = n / 2, n2 = n - n1;
	ucl_object_t **b1 = v, **b2 = v + n1;
	ucl_merge_sort(b1, n1, scratch, cmp);
	ucl_merge_sort(b2, n2, scratch, cmp);
	ucl_object_t **out = scratch;
	while (n1 > 0 && n2 > 0) {
		if (cmp(const_cast<const ucl_object_t **>(b1), const_cast<const ucl_object_t **>(b2)) <= 0) {
			*out++ = *b1++;
			n1--;
		} else {
			*out++ = *b2++;
			n2--;
		}
	}
	std::copy(b1, b1 + n1, out);
	std::copy(scratch, scratch + (n - n2), v);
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
		/* A repeated key counts once, and compares its first value. */
		if (o1->items.size() != o2->items.size())
			return ucl_sign(o1->items.size(), o2->items.size());
		for (const ucl_object_t *m : o1->items) {
			const ucl_object_t *other = ucl_object_find_member(o2, m->key_view());
			if (other == nullptr)
				return 1;
			int ret = ucl_object_compare(m, other);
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
	ucl_guard(false, [&] {
		std::vector<ucl_object_t *> scratch(ar->items.size());
		ucl_merge_sort(ar->items.data(), ar->items.size(), scratch.data(), cmp);
		return true;
	});
}

} // extern "C"
