/*
 * emit.cpp - libucl's two JSON renderings, byte for byte.
 *
 * The repository client finds the compact text of the signed value inside
 * the raw answer and checks the signature over the standard text, so every
 * byte here matters: layout, string escapes and number formats are libucl's.
 *
 * One deliberate difference: every value of a repeated key is written.
 * libucl writes only the first value when that value is an array, and only
 * the first value when a repeated key's value is emitted on its own; the
 * signed text would then not cover values the client goes on to read.
 */
#include "ucl/ucl_internal.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

/* How each byte is written inside a JSON string; NULL means as itself.
 * Control bytes without a short escape are lost as U+FFFD, like libucl. */
struct ucl_escape_table {
	const char *text[256] = {};

	constexpr ucl_escape_table()
	{
		for (int c = 0; c < 0x20; c++)
			text[c] = "\\uFFFD";
		text[0x7f] = "\\uFFFD";
		const struct {
			unsigned char c;
			const char *text;
		} named[] = {
		    {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}, {'\b', "\\b"},
		    {'\f', "\\f"}, {'\v', "\\u000B"}, {'"', "\\\""}, {'\\', "\\\\"},
		};
		for (const auto &n : named)
			text[n.c] = n.text;
	}
};

constexpr ucl_escape_table ucl_escapes;

struct ucl_emitter_state {
	std::string out;
	bool compact;

	void
	indent(size_t level)
	{
		if (!compact)
			out.append(level * 4, ' ');
	}

	void
	newline()
	{
		if (!compact)
			out += '\n';
	}

	void
	string(std::string_view s)
	{
		out += '"';
		size_t run = 0;
		for (size_t i = 0; i < s.size(); i++) {
			const char *esc = ucl_escapes.text[static_cast<unsigned char>(s[i])];
			if (esc == nullptr)
				continue;
			out.append(s.data() + run, i - run);
			out += esc;
			run = i + 1;
		}
		out.append(s.data() + run, s.size() - run);
		out += '"';
	}

	void value(const ucl_object_t *obj, size_t level);
	void single(const ucl_object_t *obj, size_t level);

	template <typename Next>
	void
	sequence(char open, char close, size_t level, Next &&next)
	{
		out += open;
		newline();
		bool first = true;
		while (next(first, level + 1))
			first = false;
		newline(); /* so an empty container keeps an empty line */
		indent(level);
		out += close;
	}
};

bool
ucl_is_chain_head(const ucl_object_t *obj)
{
	return obj->next != nullptr && !(obj->flags & UCL_OBJ_CHAIN_LINK);
}

/* A value; a repeated key's first value stands for the array of all. */
void
ucl_emitter_state::value(const ucl_object_t *obj, size_t level)
{
	if (!ucl_is_chain_head(obj)) {
		single(obj, level);
		return;
	}
	const ucl_object_t *cur = obj;
	sequence('[', ']', level, [&](bool first, size_t inner) {
		if (cur == nullptr)
			return false;
		if (!first) {
			out += ',';
			newline();
		}
		indent(inner);
		single(cur, inner);
		cur = cur->next;
		return true;
	});
}

void
ucl_emitter_state::single(const ucl_object_t *obj, size_t level)
{
	char buf[UCL_DOUBLE_BUF];
	switch (obj->type) {
	case UCL_OBJECT: {
		size_t i = 0;
		sequence('{', '}', level, [&](bool first, size_t inner) {
			if (i == obj->items.size())
				return false;
			const ucl_object_t *m = obj->items[i++];
			if (!first) {
				out += ',';
				newline();
			}
			indent(inner);
			/* libucl writes an empty key as a bare null. */
			if (m->keylen == 0)
				out += "null";
			else
				string(m->key_view());
			out += compact ? ":" : ": ";
			value(m, inner);
			return true;
		});
		return;
	}
	case UCL_ARRAY: {
		size_t i = 0;
		sequence('[', ']', level, [&](bool first, size_t inner) {
			if (i == obj->items.size())
				return false;
			if (!first) {
				out += ',';
				newline();
			}
			indent(inner);
			value(obj->items[i++], inner);
			return true;
		});
		return;
	}
	case UCL_INT: {
		auto res = std::to_chars(buf, buf + sizeof(buf), obj->value.iv);
		out.append(buf, res.ptr);
		return;
	}
	case UCL_FLOAT:
	case UCL_TIME:
		out.append(buf, ucl_format_double(obj->value.dv, buf));
		return;
	case UCL_STRING:
		string(obj->sv);
		return;
	case UCL_BOOLEAN:
		out += obj->value.bv ? "true" : "false";
		return;
	case UCL_NULL:
	case UCL_USERDATA:
		out += "null";
		return;
	}
}

size_t
ucl_to_chars(char *buf, double v, std::chars_format fmt, int precision)
{
	auto res = std::to_chars(buf, buf + UCL_DOUBLE_BUF - 1, v, fmt, precision);
	return static_cast<size_t>(res.ptr - buf);
}

} // namespace

size_t
ucl_format_double(double v, char *buf)
{
	/* libucl: a whole number in int range as "%.1f", a value within 1e-7 of
	 * a whole number in int range as "%.15g", everything else "%f".  libucl
	 * casts to int to find the whole part; the range test stands in for
	 * that cast, which is undefined outside int. */
	if (std::isnan(v)) {
		/* glibc would write "-nan" for a negative NaN; FreeBSD, where the
		 * programs run, writes "nan". */
		std::memcpy(buf, "nan", 3);
		return 3;
	}
	if (v > -2147483649.0 && v < 2147483648.0) {
		double whole = static_cast<double>(static_cast<int>(v));
		if (v == whole)
			return ucl_to_chars(buf, v, std::chars_format::fixed, 1);
		if (std::fabs(v - whole) < 1e-7)
			return ucl_to_chars(buf, v, std::chars_format::general, 15);
	}
	return ucl_to_chars(buf, v, std::chars_format::fixed, 6);
}

extern "C" {

unsigned char *
ucl_object_emit_len(const ucl_object_t *obj, enum ucl_emitter emit_type,
    size_t *len)
{
	if (obj == nullptr ||
	    (emit_type != UCL_EMIT_JSON && emit_type != UCL_EMIT_JSON_COMPACT))
		return nullptr;
	return ucl_guard<unsigned char *>(nullptr, [&]() -> unsigned char * {
		ucl_emitter_state e{{}, emit_type == UCL_EMIT_JSON_COMPACT};
		e.value(obj, 0);
		auto *text = static_cast<unsigned char *>(std::malloc(e.out.size() + 1));
		if (text == nullptr)
			return nullptr;
		std::memcpy(text, e.out.data(), e.out.size());
		text[e.out.size()] = '\0';
		if (len != nullptr)
			*len = e.out.size();
		return text;
	});
}

unsigned char *
ucl_object_emit(const ucl_object_t *obj, enum ucl_emitter emit_type)
{
	return ucl_object_emit_len(obj, emit_type, nullptr);
}

} // extern "C"
