#include "installer/ucl.h"

#include <cstring>

int
ucl_string_add(ucl_object_t *top, const char *key, const char *val)
{
	if (key == nullptr || val == nullptr)
		return -1;
	ucl_object_t *obj = ucl_object_fromstring_common(val, strlen(val), UCL_STRING_RAW);
	if (obj == nullptr)
		return -1;
	if (!ucl_object_insert_key(top, obj, key, strlen(key), true)) {
		ucl_object_unref(obj);
		return -1;
	}
	return 0;
}
