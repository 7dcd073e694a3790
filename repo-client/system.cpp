#include "repo-client/system.h"

si_info *si = nullptr;

int
si_obj_string_add(ucl_object_t *obj, const char *key, const char *value)
{
	if (key == nullptr || value == nullptr)
		return -1;
	ucl_object_t *str = ucl_object_fromstring_common(value, 0, 0);
	if (str == nullptr)
		return -1;
	if (!ucl_object_insert_key(obj, str, key, 0, true)) {
		ucl_object_unref(str);
		return -1;
	}
	return 0;
}

const char *
si_get_product(void)
{
	return si != nullptr ? si->product : nullptr;
}
