/*
 * emit.cpp - libucl's two JSON renderings, byte for byte.
 *
 * The repository client finds the compact text of the signed value inside
 * the raw answer and checks the signature over the standard text, so every
 * byte here matters: layout, string escapes and number formats are libucl's.
 *
 * One deliberate difference: every value of a repeated key is written,
 * wherever a value with values chained behind it is written.  libucl writes
 * only the first value when that value is an array, and only the value
 * itself when it is emitted on its own; the signed text would then not cover
 * values the client goes on to read.
 */
#include "ucl/ucl_internal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

/* The scratch buffer's first size; it doubles from there as texts need. */
constexpr size_t UCL_EMIT_SCRATCH_START = 16384;

/*
 * The text leaves the scratch buffer in pieces of this size.  C libraries
 * copy longer runs with `rep movsb`, which some x86 processors run over ten
 * times slower when the target lies a few bytes above the source within a
 * page, and where the caller's block lands is the allocator's choice.
 */
constexpr size_t UCL_EMIT_COPY_PIECE = 2048;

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

/* Whether any byte of the word at p is one the table escapes: below 0x20,
 * '"', '\\' or DEL.  The borrow tricks can misjudge a byte only above one
 * that really matches, so the answer for the word is exact. */
template <typename W>
inline bool
ucl_word_needs_escape(const char *p)
{
	constexpr W ones = static_cast<W>(~W{0}) / 0xff, high = ones * 0x80;
	W w;
	std::memcpy(&w, p, sizeof(w));
	auto has_zero = [](W v) -> W { return (v - ones) & ~v & high; };
	W below_space = (w - ones * 0x20) & ~w & high;
	return (below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) |
	           has_zero(w ^ (ones * 0x7f))) != 0;
}

/* The same for the sixteen bytes at p.  Generic vectors become SSE2 or NEON
 * compares where there are some, and word operations elsewhere. */
inline bool
ucl_block_needs_escape(const char *p)
{
	using bytes = unsigned char __attribute__((vector_size(16)));
	bytes v;
	std::memcpy(&v, p, sizeof(v));
	auto hit = (v < 0x20) | (v == '"') | (v == '\\') | (v == 0x7f);
	uint64_t w[2];
	static_assert(sizeof(hit) == sizeof(w));
	std::memcpy(w, &hit, sizeof(w));
	return (w[0] | w[1]) != 0;
}

/* Whether the bytes from p to the end of a string of `total` bytes, fewer
 * than sixteen, need no escape.  They are read as the last sixteen of the
 * string, or for a short string as two words that overlap; for fewer than
 * four bytes the answer is no, and the caller looks at each. */
inline bool
ucl_tail_is_plain(const char *p, const char *end, size_t total)
{
	if (total >= 16)
		return !ucl_block_needs_escape(end - 16);
	if (end - p >= 8)
		return !ucl_word_needs_escape<uint64_t>(p) && !ucl_word_needs_escape<uint64_t>(end - 8);
	if (end - p >= 4)
		return !ucl_word_needs_escape<uint32_t>(p) && !ucl_word_needs_escape<uint32_t>(end - 4);
	return false;
}

/*
 * Where the walker's bytes go: a scratch buffer of the thread's, grown by
 * doubling and kept between emissions.  The text is walked once into it and
 * copied into one block of exactly its size for the caller.  Its pages,
 * retained, are why emitting again and again does not fault: a buffer grown
 * afresh for every text would pass large ones through new mappings that the
 * allocator gives back when they are freed.
 */
struct ucl_emit_scratch {
	char *buf = nullptr;
	size_t size = 0;

	ucl_emit_scratch() = default;
	ucl_emit_scratch(const ucl_emit_scratch &) = delete;
	ucl_emit_scratch &operator=(const ucl_emit_scratch &) = delete;
	~ucl_emit_scratch() { std::free(buf); }
};

thread_local ucl_emit_scratch ucl_scratch;

class ucl_emit_sink {
public:
	explicit ucl_emit_sink(ucl_emit_scratch &scratch)
	    : scratch_(scratch), at_(scratch.buf), end_(scratch.buf + scratch.size)
	{
	}

	void
	put(char c)
	{
		if (at_ != end_ || grow(1))
			*at_++ = c;
	}

	void
	append(const char *s, size_t n)
	{
		if (room() >= n || grow(n)) {
			std::memcpy(at_, s, n);
			at_ += n;
		}
	}

	void
	fill(size_t n, char c)
	{
		if (room() >= n || grow(n)) {
			std::memset(at_, c, n);
			at_ += n;
		}
	}

	/* Whether the buffer could not grow to hold the whole text. */
	bool failed() const { return failed_; }
	std::string_view text() const { return {scratch_.buf, length()}; }

private:
	size_t room() const { return static_cast<size_t>(end_ - at_); }
	size_t length() const { return static_cast<size_t>(at_ - scratch_.buf); }

	/* Room for n more bytes; past a failure nothing more is written. */
	bool
	grow(size_t n)
	{
		if (failed_)
			return false;
		size_t used = length(), size = scratch_.size != 0 ? scratch_.size : UCL_EMIT_SCRATCH_START;
		while (size - used < n) {
			if (size > SIZE_MAX / 2) {
				failed_ = true;
				return false;
			}
			size *= 2;
		}
		auto *buf = static_cast<char *>(std::realloc(scratch_.buf, size));
		if (buf == nullptr) {
			failed_ = true;
			return false;
		}
		scratch_.buf = buf;
		scratch_.size = size;
		at_ = buf + used;
		end_ = buf + size;
		return true;
	}

	ucl_emit_scratch &scratch_;
	char *at_;
	char *end_;
	bool failed_ = false;
};

struct ucl_emitter_state {
	ucl_emit_sink &out;
	bool compact;
	/* Numbers are formatted here rather than in each nesting level's frame. */
	char number[UCL_DOUBLE_BUF];

	ucl_emitter_state(ucl_emit_sink &sink, bool compact_form) : out(sink), compact(compact_form) {}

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

	void append(std::string_view s) { out.append(s.data(), s.size()); }

	/* Plain bytes are passed over sixteen at a time, and the rest of the
	 * string at once; they go in with one copy per run. */
	void
	string(std::string_view s)
	{
		out.put('"');
		const char *p = s.data(), *end = p + s.size(), *run = p;
		while (p != end) {
			const char *stop = end;
			if (end - p >= 16) {
				stop = p + 16;
				if (!ucl_block_needs_escape(p)) {
					p = stop;
					continue;
				}
			} else if (ucl_tail_is_plain(p, end, s.size())) {
				break;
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

	/* walk calls its argument once for each element, with what writes the
	 * element at the level it is given. */
	template <typename Walk>
	void
	sequence(char open, char close, size_t level, Walk &&walk)
	{
		out.put(open);
		newline();
		bool first = true;
		walk([&](auto &&write) {
			if (!first) {
				out.put(',');
				newline();
			}
			first = false;
			indent(level + 1);
			write(level + 1);
		});
		newline(); /* so an empty container keeps an empty line */
		indent(level);
		out.put(close);
	}
};

/* A value: itself, or with the values chained behind it (a repeated key's
 * values) one array of them all, as iteration yields them. */
void
ucl_emitter_state::value(const ucl_object_t *obj, size_t level)
{
	if (obj->next == nullptr) {
		single(obj, level);
		return;
	}
	sequence('[', ']', level, [&](auto &&element) {
		for (const ucl_object_t *v = obj; v != nullptr; v = v->next)
			element([&](size_t inner) { single(v, inner); });
	});
}

void
ucl_emitter_state::single(const ucl_object_t *obj, size_t level)
{
	switch (obj->type) {
	case UCL_OBJECT:
		sequence('{', '}', level, [&](auto &&element) {
			for (const ucl_object_t *m : obj->items) {
				element([&](size_t inner) {
					/* libucl writes an empty key as a bare null. */
					if (m->keylen == 0)
						append("null");
					else
						string(m->key_view());
					append(compact ? ":" : ": ");
					value(m, inner);
				});
			}
		});
		return;
	case UCL_ARRAY:
		sequence('[', ']', level, [&](auto &&element) {
			for (const ucl_object_t *v : obj->items)
				element([&](size_t inner) { value(v, inner); });
		});
		return;
	case UCL_INT: {
		auto res = std::to_chars(number, number + sizeof(number), obj->value.iv);
		out.append(number, static_cast<size_t>(res.ptr - number));
		return;
	}
	case UCL_FLOAT:
	case UCL_TIME:
		out.append(number, ucl_format_double(obj->value.dv, number));
		return;
	case UCL_STRING:
		string(obj->sv);
		return;
	case UCL_BOOLEAN:
		append(obj->value.bv ? "true" : "false");
		return;
	case UCL_NULL:
	case UCL_USERDATA:
		append("null");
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
	ucl_emit_sink sink(ucl_scratch);
	ucl_emitter_state(sink, emit_type == UCL_EMIT_JSON_COMPACT).value(obj, 0);
	if (sink.failed())
		return nullptr;
	std::string_view walked = sink.text();
	size_t n = walked.size();
	auto *text = static_cast<char *>(std::malloc(n + 1));
	if (text == nullptr)
		return nullptr;
	for (size_t at = 0; at < n; at += UCL_EMIT_COPY_PIECE)
		std::memcpy(text + at, walked.data() + at, std::min(UCL_EMIT_COPY_PIECE, n - at));
	text[n] = '\0';
	if (len != nullptr)
		*len = n;
	return reinterpret_cast<unsigned char *>(text);
}

unsigned char *
ucl_object_emit(const ucl_object_t *obj, enum ucl_emitter emit_type)
{
	return ucl_object_emit_len(obj, emit_type, nullptr);
}

} // extern "C"
