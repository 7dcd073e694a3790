#include "repo-client/ucl.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

bool
key_matches(const ucl_object_t *member, const char *key)
{
	size_t len = 0;
	const char *name = ucl_object_keyl(member, &len);
	/* The whole name must match: a name with a zero byte inside is another name. */
	return name != nullptr && len == strlen(key) && strncasecmp(name, key, len) == 0;
}

/* The first member of obj named key: 1, 0 when there is none, -1 without an iterator. */
int
find_member(const ucl_object_t *obj, const char *key, const ucl_object_t **found)
{
	ucl_iter_ptr it(ucl_object_iterate_new(obj));
	if (!it)
		return -1;
	while (const ucl_object_t *cur = ucl_object_iterate_safe(it.get(), true)) {
		if (key_matches(cur, key)) {
			*found = cur;
			return 1;
		}
	}
	return 0;
}

/* libucl's text form: strings as they are, numbers in decimal, "object", "array"... */
const char *
text_form(const ucl_object_t *obj)
{
	const char *s = ucl_object_tostring_forced(obj);
	return s != nullptr ? s : "";
}

} // namespace

int
ucl_get_obj(const ucl_object_t *obj, const char *key, const ucl_object_t **out)
{
	return find_member(obj, key, out);
}

int
ucl_get_str(const ucl_object_t *obj, const char *key, char **out)
{
	const ucl_object_t *member = nullptr;
	int rc = find_member(obj, key, &member);
	if (rc == 1)
		*out = xstrdup(text_form(member));
	return rc;
}

int
ucl_get_str_bool(const ucl_object_t *obj, const char *key, int32_t *out)
{
	*out = 0;
	const ucl_object_t *member = nullptr;
	int rc = find_member(obj, key, &member);
	if (rc == 1)
		*out = strcasecmp(text_form(member), "yes") == 0;
	return rc;
}

int
ucl_get_str_array(const ucl_object_t *obj, const char *key, ptr_list *list)
{
	const ucl_object_t *member = nullptr;
	int rc = find_member(obj, key, &member);
	if (rc != 1)
		return rc;

	ucl_iter_ptr it(ucl_object_iterate_new(member));
	if (!it)
		return -1;
	ptr_list_clear(list, free);
	while (const ucl_object_t *cur = ucl_object_iterate_safe(it.get(), true))
		ptr_list_add(list, xstrdup(text_form(cur)));
	return 1;
}
