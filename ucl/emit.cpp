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

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

/* How each byte is written inside a JSON string; an empty text means as
 * itself.  Control bytes without a short escape are lost as U+FFFD, like
 * libucl. */
struct ucl_escape {
	unsigned char len;
	char text[7];
};

struct ucl_escape_table {
	ucl_escape esc[256] = {};

	constexpr void
	set(unsigned char c, std::string_view text)
	{
		esc[c].len = static_cast<unsigned char>(text.size());
		for (size_t i = 0; i < text.size(); i++)
			esc[c].text[i] = text[i];
	}

	constexpr ucl_escape_table()
	{
		for (int c = 0; c < 0x20; c++)
			set(static_cast<unsigned char>(c), "\\uFFFD");
		set(0x7f, "\\uFFFD");
		const struct {
			unsigned char c;
			std::string_view text;
		} named[] = {
		    {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}, {'\b', "\\b"},
		    {'\f', "\\f"}, {'\v', "\\u000B"}, {'"', "\\\""}, {'\\', "\\\\"},
		};
		for (const auto &n : named)
			set(n.c, n.text);
	}
};

constexpr ucl_escape_table ucl_escapes;

/* Whether any of the eight bytes at p is one the table escapes: below 0x20,
 * '"', '\\' or DEL.  The borrow tricks can misjudge a byte only above one
 * that really matches, so the answer for the word is exact. */
inline bool
ucl_word_needs_escape(const char *p)
{
	constexpr uint64_t ones = 0x0101010101010101, high = ones * 0x80;
	uint64_t w;
	std::memcpy(&w, p, sizeof(w));
	auto has_zero = [](uint64_t v) { return (v - ones) & ~v & high; };
	uint64_t below_space = (w - ones * 0x20) & ~w & high;
	return (below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) |
	           has_zero(w ^ (ones * 0x7f))) != 0;
}

/*
 * The text being written, in the very block handed to the caller: grown
 * with realloc, which extends a block in place or, for a large one, moves
 * its pages instead of copying them, so no byte is copied at the end and
 * pages written once are not faulted in again.
 */
class ucl_emit_buffer {
public:
	ucl_emit_buffer() = default;
	ucl_emit_buffer(const ucl_emit_buffer &) = delete;
	ucl_emit_buffer &operator=(const ucl_emit_buffer &) = delete;
	~ucl_emit_buffer() { std::free(data_); }

	/* Room for n more bytes; returns where they go. */
	char *
	room(size_t n)
	{
		if (cap_ - len_ < n)
			grow(n);
		return data_ + len_;
	}

	void commit(size_t n) { len_ += n; }

	void
	put(char c)
	{
		*room(1) = c;
		len_++;
	}

	void
	append(const char *s, size_t n)
	{
		std::memcpy(room(n), s, n);
		len_ += n;
	}

	void append(std::string_view s) { append(s.data(), s.size()); }

	void
	fill(size_t n, char c)
	{
		std::memset(room(n), c, n);
		len_ += n;
	}

	/* The text, zero-terminated, now the caller's to free. */
	unsigned char *
	release(size_t *len)
	{
		put('\0');
		if (len != nullptr)
			*len = len_ - 1;
		len_ = cap_ = 0;
		return reinterpret_cast<unsigned char *>(std::exchange(data_, nullptr));
	}

private:
	[[gnu::noinline]] void
	grow(size_t n)
	{
		/* Doubling keeps the total work linear in the output. */
		size_t want = std::max({cap_ * 2, len_ + n, size_t{256}});
		void *p = std::realloc(data_, want);
		if (p == nullptr)
			throw std::bad_alloc();
		data_ = static_cast<char *>(p);
		cap_ = want;
	}

	char *data_ = nullptr;
	size_t len_ = 0;
	size_t cap_ = 0;
};

struct ucl_emitter_state {
	ucl_emit_buffer out;
	bool compact;

	void
	indent(size_t level)
	{
		if (!compact)
			out.fill(level * 4, ' ');
	}

	void
	newline()
	{
		if (!compact)
			out.put('\n');
	}

	/* Plain bytes are passed over eight at a time and go in with one copy
	 * per run. */
	void
	string(std::string_view s)
	{
		out.put('"');
		const char *p = s.data(), *end = p + s.size(), *run = p;
		while (p != end) {
			const char *stop = end - p >= 8 ? p + 8 : end;
			if (stop - p == 8 && !ucl_word_needs_escape(p)) {
				p = stop;
				continue;
			}
			for (; p != stop; p++) {
				const ucl_escape &e = ucl_escapes.esc[static_cast<unsigned char>(*p)];
				if (e.len == 0)
					continue;
				out.append(run, static_cast<size_t>(p - run));
				out.append(e.text, e.len);
				run = p + 1;
			}
		}
		out.append(run, static_cast<size_t>(end - run));
		out.put('"');
	}

	void value(const ucl_object_t *obj, size_t level);
	void single(const ucl_object_t *obj, size_t level);

	template <typename Next>
	void
	sequence(char open, char close, size_t level, Next &&next)
	{
		out.put(open);
		newline();
		bool first = true;
		while (next(first, level + 1))
			first = false;
		newline(); /* so an empty container keeps an empty line */
		indent(level);
		out.put(close);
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
			out.put(',');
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
	switch (obj->type) {
	case UCL_OBJECT: {
		size_t i = 0;
		sequence('{', '}', level, [&](bool first, size_t inner) {
			if (i == obj->items.size())
				return false;
			const ucl_object_t *m = obj->items[i++];
			if (!first) {
				out.put(',');
				newline();
			}
			indent(inner);
			/* libucl writes an empty key as a bare null. */
			if (m->keylen == 0)
				out.append("null");
			else
				string(m->key_view());
			out.append(compact ? ":" : ": ");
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
				out.put(',');
				newline();
			}
			indent(inner);
			value(obj->items[i++], inner);
			return true;
		});
		return;
	}
	case UCL_INT: {
		constexpr size_t int_chars = 20; /* "-9223372036854775808" */
		char *at = out.room(int_chars);
		auto res = std::to_chars(at, at + int_chars, obj->value.iv);
		out.commit(static_cast<size_t>(res.ptr - at));
		return;
	}
	case UCL_FLOAT:
	case UCL_TIME:
		out.commit(ucl_format_double(obj->value.dv, out.room(UCL_DOUBLE_BUF)));
		return;
	case UCL_STRING:
		string(obj->sv);
		return;
	case UCL_BOOLEAN:
		out.append(obj->value.bv ? "true" : "false");
		return;
	case UCL_NULL:
	case UCL_USERDATA:
		out.append("null");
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
	return ucl_guard<unsigned char *>(nullptr, [&] {
		ucl_emitter_state e{{}, emit_type == UCL_EMIT_JSON_COMPACT};
		e.value(obj, 0);
		return e.out.release(len);
	});
}

unsigned char *
ucl_object_emit(const ucl_object_t *obj, enum ucl_emitter emit_type)
{
	return ucl_object_emit_len(obj, emit_type, nullptr);
}

} // extern "C"
