/*
 * string.cpp - string values made through the API, with libucl's optional
 * trimming and escaping (UCL_STRING_TRIM, UCL_STRING_ESCAPE).
 */
#include "ucl/ucl_internal.h"

#include <cstring>

namespace {

bool
ucl_is_trim_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
	    c == '\r';
}

std::string_view
ucl_trim(std::string_view s)
{
	while (!s.empty() && ucl_is_trim_space(s.front()))
		s.remove_prefix(1);
	while (!s.empty() && ucl_is_trim_space(s.back()))
		s.remove_suffix(1);
	return s;
}

/* UCL_STRING_ESCAPE stores the text already JSON-escaped (and the emitter
 * escapes it again, as libucl does).  Only these bytes are escaped; other
 * control bytes stay raw. */
void
ucl_escape_into(std::string &out, std::string_view s)
{
	out.reserve(s.size());
	for (char c : s) {
		switch (c) {
		case '"':
			out += "\\\"";
			break;
		case '\\':
			out += "\\\\";
			break;
		case '\n':
			out += "\\n";
			break;
		case '\r':
			out += "\\r";
			break;
		case '\t':
			out += "\\t";
			break;
		case '\b':
			out += "\\b";
			break;
		case '\f':
			out += "\\f";
			break;
		default:
			out += c;
		}
	}
}

} // namespace

extern "C" {

ucl_object_t *
ucl_object_fromstring_common(const char *str, size_t len, int flags)
{
	if (str == nullptr)
		return nullptr;
	if (len == 0)
		len = std::strlen(str);
	return ucl_guard<ucl_object_t *>(nullptr, [&]() -> ucl_object_t * {
		std::string_view text(str, len);
		if (flags & UCL_STRING_TRIM)
			text = ucl_trim(text);
		ucl_object_ptr obj(ucl_object_alloc(UCL_STRING));
		if (!obj)
			return nullptr;
		if (flags & UCL_STRING_ESCAPE)
			ucl_escape_into(obj->sv, text);
		else
			obj->sv.assign(text);
		return obj.release();
	});
}

ucl_object_t *
ucl_object_fromstring(const char *str)
{
	return ucl_object_fromstring_common(str, 0, UCL_STRING_RAW);
}

ucl_object_t *
ucl_object_fromlstring(const char *str, size_t len)
{
	return ucl_object_fromstring_common(str, len, UCL_STRING_RAW);
}

} // extern "C"
