#include "installer/ucl.h"

#include <cstring>

namespace {

/* Takes over member: inserted under key, or released when top refuses it. */
int
member_insert(ucl_object_t *top, const char *key, ucl_object_t *member)
{
	if (member == nullptr)
		return -1;
	if (!ucl_object_insert_key(top, member, key, strlen(key), true)) {
		ucl_object_unref(member);
		return -1;
	}
	return 0;
}

} // namespace

int
ucl_bool_add(ucl_object_t *top, const char *key, bool val)
{
	if (key == nullptr)
		return -1;
	return member_insert(top, key, ucl_object_frombool(val));
}

ucl_object_t *
ucl_obj_add(ucl_object_t *top, int type, const char *key)
{
	if (key == nullptr || (type != UCL_OBJECT && type != UCL_ARRAY))
		return nullptr;
	ucl_object_t *member = ucl_object_typed_new(static_cast<ucl_type_t>(type));
	if (member_insert(top, key, member) != 0)
		return nullptr;
	return member;
}

int
ucl_string_add(ucl_object_t *top, const char *key, const char *val)
{
	if (key == nullptr || val == nullptr)
		return -1;
	return member_insert(top, key, ucl_object_fromstring_common(val, strlen(val), 0));
}

int
ucl_int_add(ucl_object_t *top, const char *key, uint64_t val)
{
	if (key == nullptr)
		return -1;
	return member_insert(top, key, ucl_object_fromint(static_cast<int64_t>(val)));
}
