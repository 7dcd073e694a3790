/*
 * string.cpp - string values made through the API, with libucl's optional
 * trimming, escaping and bare-value parsing (UCL_STRING_* flags).
 */
#include "ucl/ucl_internal.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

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

bool
ucl_equals_nocase(std::string_view a, std::string_view b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); i++) {
		char c = a[i];
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c + 32);
		if (c != b[i])
			return false;
	}
	return true;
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

bool
ucl_parse_boolean(std::string_view s, bool &value)
{
	static constexpr std::string_view yes[] = {"true", "yes", "on"};
	static constexpr std::string_view no[] = {"false", "no", "off"};
	for (auto w : yes) {
		if (ucl_equals_nocase(s, w)) {
			value = true;
			return true;
		}
	}
	for (auto w : no) {
		if (ucl_equals_nocase(s, w)) {
			value = false;
			return true;
		}
	}
	return false;
}

struct ucl_suffix {
	std::string_view name;
	double time;   /* seconds per unit, 0 when not a time suffix */
	int power;     /* multiplier exponent (k = 1, m = 2, g = 3) */
	bool bytes;    /* kb, mb, gb: powers of 1024, integer result */
};

constexpr ucl_suffix ucl_suffixes[] = {
	{"k", 0, 1, false}, {"m", 0, 2, false}, {"g", 0, 3, false},
	{"kb", 0, 1, true}, {"mb", 0, 2, true}, {"gb", 0, 3, true},
	{"ms", 0.001, 0, false}, {"s", 1, 0, false}, {"min", 60, 0, false},
	{"h", 3600, 0, false}, {"d", 86400, 0, false}, {"w", 604800, 0, false},
	{"y", 31536000, 0, false},
};

bool
ucl_scale_int(int64_t &v, int power, int64_t base)
{
	for (int i = 0; i < power; i++) {
		if (__builtin_mul_overflow(v, base, &v))
			return false;
	}
	return true;
}

bool
ucl_set_int(ucl_object_t *obj, int64_t v, int flags)
{
	if (!(flags & UCL_STRING_PARSE_INT))
		return false;
	obj->type = UCL_INT;
	obj->value.iv = v;
	return true;
}

/* A scaled value that overflowed stays a string; only "inf" itself is an
 * infinity. */
bool
ucl_set_double(ucl_object_t *obj, double v, int flags, int needed,
    bool allow_inf = false)
{
	if (!(flags & needed) || (std::isinf(v) && !allow_inf))
		return false;
	obj->type = UCL_FLOAT; /* libucl reports time values as numbers too */
	obj->value.dv = v;
	return true;
}

/* Numbers as libucl's bare values: decimal (leading zeros allowed), 0x hex,
 * a fraction or exponent making a double, then an optional multiplier or
 * time suffix.  Anything else, or a value out of range, stays a string. */
bool
ucl_parse_bare_number(std::string_view text, int flags, ucl_object_t *obj)
{
	bool neg = !text.empty() && text.front() == '-';
	std::string_view body = text.substr(neg ? 1 : 0);

	if (body == "nan" || body == "inf") {
		double v = body == "nan" ? std::numeric_limits<double>::quiet_NaN()
		                         : std::numeric_limits<double>::infinity();
		return ucl_set_double(obj, neg ? -v : v, flags,
		    UCL_STRING_PARSE_DOUBLE, true);
	}
	if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
		uint64_t u = 0;
		const char *first = body.data() + 2, *last = body.data() + body.size();
		auto res = std::from_chars(first, last, u, 16);
		if (res.ec != std::errc() || res.ptr != last)
			return false;
		uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
		if (u > limit)
			return false;
		return ucl_set_int(obj, neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u), flags);
	}

	size_t i = 0;
	auto digits = [&] {
		size_t start = i;
		while (i < body.size() && body[i] >= '0' && body[i] <= '9')
			i++;
		return i > start;
	};
	if (!digits())
		return false;
	bool is_float = false;
	if (i < body.size() && body[i] == '.') {
		i++;
		digits();
		is_float = true;
	}
	if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
		size_t mark = i++;
		if (i < body.size() && (body[i] == '+' || body[i] == '-'))
			i++;
		if (digits())
			is_float = true;
		else
			i = mark; /* "1e" is a number with a suffix "e": no match below */
	}
	const char *first = text.data(), *last = body.data() + i;
	std::string_view suffix = body.substr(i);

	int64_t iv = 0;
	double dv = 0.0;
	if (is_float) {
		auto res = std::from_chars(first, last, dv);
		if (res.ec != std::errc() || res.ptr != last)
			return false;
	} else {
		auto res = std::from_chars(first, last, iv);
		if (res.ec != std::errc() || res.ptr != last)
			return false;
		dv = static_cast<double>(iv);
	}
	if (suffix.empty())
		return is_float ? ucl_set_double(obj, dv, flags, UCL_STRING_PARSE_DOUBLE)
		                : ucl_set_int(obj, iv, flags);

	for (const ucl_suffix &s : ucl_suffixes) {
		if (!ucl_equals_nocase(suffix, s.name))
			continue;
		if (s.time != 0)
			return ucl_set_double(obj, dv * s.time, flags, UCL_STRING_PARSE_TIME);
		bool bytes = s.bytes || (flags & UCL_STRING_PARSE_BYTES);
		if (is_float && !bytes)
			return ucl_set_double(obj, dv * std::pow(1000.0, s.power), flags,
			    UCL_STRING_PARSE_DOUBLE);
		if (is_float) {
			/* Byte sizes are whole numbers: the fraction is dropped. */
			if (!(std::fabs(dv) < 9.2e18))
				return false;
			iv = static_cast<int64_t>(dv);
		}
		if (!ucl_scale_int(iv, s.power, bytes ? 1024 : 1000))
			return false;
		return ucl_set_int(obj, iv, flags);
	}
	return false;
}

} // namespace

bool
ucl_parse_bare_value(std::string_view text, int flags, ucl_object_t *obj)
{
	bool b;
	if ((flags & UCL_STRING_PARSE_BOOLEAN) && ucl_parse_boolean(text, b)) {
		obj->type = UCL_BOOLEAN;
		obj->value.bv = b;
		return true;
	}
	return (flags & UCL_STRING_PARSE_NUMBER) &&
	    ucl_parse_bare_number(text, flags, obj);
}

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
		else if (!ucl_parse_bare_value(text, flags, obj.get()))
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
