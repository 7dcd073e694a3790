/*
 * parser.cpp - strict JSON in, libucl's object tree out.
 *
 * libucl's own parser also reads its configuration language, expands
 * variables inside strings and runs macros (.include reads local files):
 * none of that belongs on network input.  This parser takes strict JSON
 * (RFC 8259, UTF-8) and keeps what libucl does with it: a repeated key
 * becomes an implicit array, an empty key and an out-of-range number are
 * errors, each \u escape is encoded on its own, a lone top-level scalar is
 * refused, text after the document is ignored and empty input gives an empty
 * object.  Error texts follow libucl's wording and positions.
 */
#include "ucl/ucl_internal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

struct ucl_parser {
	int flags = 0;
	bool used = false;
	bool failed = false;
	ucl_object_t *top = nullptr;
	std::string error; /* empty when memory ran out */
};

namespace {

/* Deep enough for any answer or manifest; bounds the recursion of the
 * parser, the emitter and the comparison on hostile input. */
constexpr int UCL_MAX_DEPTH = 128;

/* Bytes that stand for themselves inside a string: printable ASCII and DEL,
 * but not the quote or the backslash. */
struct ucl_plain_table {
	bool plain[256] = {};

	constexpr ucl_plain_table()
	{
		for (int c = 0x20; c < 0x80; c++)
			plain[c] = c != '"' && c != '\\';
	}
};

constexpr ucl_plain_table ucl_plain;

bool
ucl_is_space(unsigned char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool
ucl_is_digit(unsigned char c)
{
	return c >= '0' && c <= '9';
}

/* What may follow a number or a literal. */
bool
ucl_is_delimiter(unsigned char c)
{
	return ucl_is_space(c) || c == ',' || c == ']' || c == '}';
}

int
ucl_hex(unsigned char c)
{
	if (ucl_is_digit(c))
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

/* Length of the well-formed UTF-8 sequence of two to four bytes at s (RFC
 * 3629: no overlong forms, no surrogates, nothing above U+10FFFF), or 0. */
size_t
ucl_utf8_length(const unsigned char *s, const unsigned char *end)
{
	size_t need;
	size_t got = ucl_utf8_prefix(reinterpret_cast<const char *>(s),
	    static_cast<size_t>(end - s), &need);
	return need >= 2 && got == need ? got : 0;
}

/* Each \u escape on its own, as libucl does: a surrogate pair gives two
 * three-byte forms, not one four-byte character. */
void
ucl_append_code_point(std::string &s, unsigned cp)
{
	if (cp < 0x80) {
		s += static_cast<char>(cp);
	} else if (cp < 0x800) {
		s += static_cast<char>(0xC0 | (cp >> 6));
		s += static_cast<char>(0x80 | (cp & 0x3F));
	} else {
		s += static_cast<char>(0xE0 | (cp >> 12));
		s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
		s += static_cast<char>(0x80 | (cp & 0x3F));
	}
}

template <typename T>
void
ucl_reserve_one(std::vector<T> &v)
{
	/* Grow geometrically ahead of push_back, so that the push itself never
	 * throws after the value has been handed over. */
	if (v.size() == v.capacity())
		v.reserve(v.size() < 4 ? 4 : v.size() * 2);
}

class ucl_json_reader {
public:
	ucl_json_reader(const unsigned char *data, size_t len, int flags)
	    : begin_(data), p_(data), end_(data + len), flags_(flags)
	{
	}

	bool document(ucl_object_ptr &out);
	const std::string &error() const { return error_; }

private:
	const unsigned char *begin_, *p_, *end_;
	int flags_;
	int depth_ = 0;
	std::string error_;

	bool fail(const unsigned char *at, const char *msg);
	void skip_space();
	ucl_object_t *make(ucl_type_t type);
	bool value(ucl_object_ptr &out);
	bool object(ucl_object_ptr &out);
	bool array(ucl_object_ptr &out);
	int delimiter(char close, char other);
	bool string(std::string &s);
	bool escape(std::string &s);
	bool number(ucl_object_ptr &out);
	bool literal(std::string_view word, ucl_object_ptr &out);
	void add_multivalue(ucl_object_t *top, ucl_object_t *elt);
};

bool
ucl_json_reader::fail(const unsigned char *at, const char *msg)
{
	if (at >= end_) {
		error_ = std::string("error while parsing <unknown>: at the end of chunk: ") + msg;
		return false;
	}
	int line = 1;
	const unsigned char *line_start = begin_;
	for (const unsigned char *c = begin_; c < at; c++) {
		if (*c == '\n') {
			line++;
			line_start = c + 1;
		}
	}
	char chr[8];
	if (*at >= 0x20 && *at < 0x7F)
		std::snprintf(chr, sizeof(chr), "%c", *at);
	else
		std::snprintf(chr, sizeof(chr), "0x%02x", *at);
	char buf[256];
	std::snprintf(buf, sizeof(buf),
	    "error while parsing <unknown>: line: %d, column: %td - '%s', character: '%s'",
	    line, at - line_start, msg, chr);
	error_ = buf;
	return false;
}

void
ucl_json_reader::skip_space()
{
	while (p_ < end_ && ucl_is_space(*p_))
		p_++;
}

ucl_object_t *
ucl_json_reader::make(ucl_type_t type)
{
	ucl_object_t *obj = ucl_object_alloc(type);
	if (obj == nullptr)
		throw std::bad_alloc();
	if (type == UCL_OBJECT && (flags_ & UCL_PARSER_KEY_LOWERCASE))
		obj->flags |= UCL_OBJ_KEY_NOCASE;
	return obj;
}

bool
ucl_json_reader::document(ucl_object_ptr &out)
{
	skip_space();
	if (p_ == end_) {
		out.reset(make(UCL_OBJECT));
		return true;
	}
	if (*p_ == '{' || *p_ == '[')
		return value(out); /* whatever follows is not read */
	/* libucl takes a lone scalar for the first key of an object written
	 * without braces, and then misses its value. */
	if (!value(out))
		return false;
	skip_space();
	return fail(p_, p_ == end_ ? "unfinished key" : "unexpected character");
}

bool
ucl_json_reader::value(ucl_object_ptr &out)
{
	if (p_ == end_)
		return fail(p_, "unmatched open brace");
	switch (*p_) {
	case '{':
		return object(out);
	case '[':
		return array(out);
	case '"':
		out.reset(make(UCL_STRING));
		return string(out->sv);
	case 't':
		return literal("true", out);
	case 'f':
		return literal("false", out);
	case 'n':
		return literal("null", out);
	case ',':
	case ']':
	case '}':
		return fail(p_, "string value must not be empty");
	default:
		if (*p_ == '-' || ucl_is_digit(*p_))
			return number(out);
		return fail(p_, "unexpected character");
	}
}

bool
ucl_json_reader::object(ucl_object_ptr &out)
{
	if (++depth_ > UCL_MAX_DEPTH)
		return fail(p_, "nesting is too deep");
	out.reset(make(UCL_OBJECT));
	p_++;
	skip_space();
	if (p_ < end_ && *p_ == '}') {
		p_++;
		depth_--;
		return true;
	}
	const bool lowercase = flags_ & UCL_PARSER_KEY_LOWERCASE;
	const bool multivalue = flags_ & UCL_PARSER_NO_IMPLICIT_ARRAYS;
	for (;;) {
		if (p_ == end_)
			return fail(p_, "unmatched open brace");
		if (*p_ != '"')
			return fail(p_, "key must be a quoted string");
		std::string key;
		if (!string(key))
			return false;
		if (lowercase) {
			for (char &c : key) {
				if (c >= 'A' && c <= 'Z')
					c = static_cast<char>(c + 32);
			}
		}
		skip_space();
		if (p_ == end_)
			return fail(p_, "unmatched open brace");
		if (*p_ != ':')
			return fail(p_, "delimiter is missing");
		p_++;
		skip_space();
		if (key.empty())
			return fail(p_, "empty keys are not allowed");

		ucl_object_ptr v;
		if (!value(v))
			return false;
		v->key_copy = std::move(key);
		v->key = v->key_copy.c_str();
		v->keylen = v->key_copy.size();
		if (multivalue)
			add_multivalue(out.get(), v.get());
		else
			ucl_object_add_member(out.get(), v.get());
		v.release();

		int end = delimiter('}', ']');
		if (end < 0)
			return false;
		if (end > 0)
			break;
	}
	p_++;
	depth_--;
	return true;
}

/*
 * With UCL_PARSER_NO_IMPLICIT_ARRAYS a repeated key becomes an explicit array
 * of its values: the first value is put inside a new array in its place.
 */
void
ucl_json_reader::add_multivalue(ucl_object_t *top, ucl_object_t *elt)
{
	ucl_object_t *found = ucl_object_find_member(top, elt->key_view());
	if (found == nullptr) {
		ucl_object_add_member(top, elt);
		return;
	}
	if (!(found->flags & UCL_OBJ_MULTIVALUE)) {
		ucl_object_ptr arr(make(UCL_ARRAY));
		arr->flags |= UCL_OBJ_MULTIVALUE;
		arr->key_copy = found->key_copy;
		arr->key = arr->key_copy.c_str();
		arr->keylen = arr->key_copy.size();
		arr->items.reserve(4);
		/* Nothing below allocates: the swap cannot be left half done. */
		std::replace(top->items.begin(), top->items.end(), found, arr.get());
		/* The entry reads arr's key text from now on: found, in an array
		 * that shows no key, may be given another key elsewhere. */
		if (top->index)
			ucl_index_repoint(top, found, arr.get());
		ucl_release_hold(found, top, true);
		ucl_hold(found, arr.get(), false);
		arr->items.push_back(found);
		ucl_hold(arr.get(), top, true);
		found = arr.release();
	}
	ucl_reserve_one(found->items);
	ucl_hold(elt, found, false);
	found->items.push_back(elt);
}

/*
 * After a member or an element: 1 at the container's own closing bracket,
 * 0 past a comma, -1 after an error.
 */
int
ucl_json_reader::delimiter(char close, char other)
{
	skip_space();
	const char *error = nullptr;
	if (p_ == end_)
		error = "unmatched open brace";
	else if (*p_ == close)
		return 1;
	else if (*p_ == other)
		error = "unexpected terminating symbol detected";
	else if (*p_ != ',')
		error = "delimiter is missing";
	if (error != nullptr) {
		fail(p_, error);
		return -1;
	}
	p_++;
	skip_space();
	return 0;
}

bool
ucl_json_reader::array(ucl_object_ptr &out)
{
	if (++depth_ > UCL_MAX_DEPTH)
		return fail(p_, "nesting is too deep");
	out.reset(make(UCL_ARRAY));
	p_++;
	skip_space();
	if (p_ < end_ && *p_ == ']') {
		p_++;
		depth_--;
		return true;
	}
	for (;;) {
		ucl_object_ptr v;
		if (!value(v))
			return false;
		ucl_reserve_one(out->items);
		ucl_hold(v.get(), out.get(), false);
		out->items.push_back(v.release());

		int end = delimiter(']', '}');
		if (end < 0)
			return false;
		if (end > 0)
			break;
	}
	p_++;
	depth_--;
	return true;
}

bool
ucl_json_reader::string(std::string &s)
{
	p_++; /* the opening quote */
	const unsigned char *run = p_;
	for (;;) {
		while (p_ < end_ && ucl_plain.plain[*p_])
			p_++;
		if (p_ == end_)
			return fail(p_, "unfinished json string");
		unsigned char c = *p_;
		if (c == '"') {
			s.append(reinterpret_cast<const char *>(run), p_ - run);
			p_++;
			return true;
		}
		if (c == '\\') {
			s.append(reinterpret_cast<const char *>(run), p_ - run);
			if (!escape(s))
				return false;
			run = p_;
			continue;
		}
		if (c < 0x20)
			return fail(p_, c == '\n' ? "unexpected newline"
			                          : "unexpected control character");
		size_t n = ucl_utf8_length(p_, end_);
		if (n == 0)
			return fail(p_, "invalid utf-8 sequence");
		p_ += n;
	}
}

bool
ucl_json_reader::escape(std::string &s)
{
	const unsigned char *at = p_++;
	if (p_ == end_)
		return fail(p_, "unfinished json string");
	switch (*p_) {
	case '"':
	case '\\':
	case '/':
		s += static_cast<char>(*p_);
		break;
	case 'b':
		s += '\b';
		break;
	case 'f':
		s += '\f';
		break;
	case 'n':
		s += '\n';
		break;
	case 'r':
		s += '\r';
		break;
	case 't':
		s += '\t';
		break;
	case 'u': {
		unsigned cp = 0;
		for (int i = 1; i <= 4; i++) {
			int h = p_ + i < end_ ? ucl_hex(p_[i]) : -1;
			if (h < 0)
				return fail(at, "invalid utf escape");
			cp = cp << 4 | static_cast<unsigned>(h);
		}
		ucl_append_code_point(s, cp);
		p_ += 4;
		break;
	}
	default:
		return fail(p_, "invalid escape character");
	}
	p_++;
	return true;
}

bool
ucl_json_reader::number(ucl_object_ptr &out)
{
	const unsigned char *start = p_;
	auto digits = [this] {
		const unsigned char *from = p_;
		while (p_ < end_ && ucl_is_digit(*p_))
			p_++;
		return p_ > from;
	};

	if (*p_ == '-')
		p_++;
	bool nonzero = p_ < end_ && *p_ >= '1' && *p_ <= '9';
	if (p_ < end_ && *p_ == '0')
		p_++;
	else if (!digits())
		return fail(p_, "invalid number");
	bool is_float = false;
	if (p_ < end_ && *p_ == '.') {
		p_++;
		const unsigned char *frac = p_;
		if (!digits())
			return fail(p_, "invalid number");
		for (const unsigned char *c = frac; c < p_; c++)
			nonzero = nonzero || *c != '0';
		is_float = true;
	}
	if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
		p_++;
		if (p_ < end_ && (*p_ == '+' || *p_ == '-'))
			p_++;
		if (!digits())
			return fail(p_, "invalid number");
		is_float = true;
	}
	if (p_ < end_ && !ucl_is_delimiter(*p_))
		return fail(p_, "invalid number");

	const char *first = reinterpret_cast<const char *>(start);
	const char *last = reinterpret_cast<const char *>(p_);
	if (!is_float) {
		int64_t iv = 0;
		/* Past int64 is an error, not a double (libucl). */
		if (std::from_chars(first, last, iv).ec != std::errc())
			return fail(start, "numeric value out of range");
		out.reset(make(UCL_INT));
		out->value.iv = iv;
		return true;
	}
	double dv = 0.0;
	auto res = std::from_chars(first, last, dv);
	/* Overflow, and underflow to zero or to a subnormal, are errors as with
	 * libucl on glibc (strtod's ERANGE). */
	if (res.ec != std::errc() || std::isinf(dv) ||
	    std::fpclassify(dv) == FP_SUBNORMAL || (dv == 0.0 && nonzero))
		return fail(start, "numeric value out of range");
	out.reset(make(UCL_FLOAT));
	out->value.dv = dv;
	return true;
}

bool
ucl_json_reader::literal(std::string_view word, ucl_object_ptr &out)
{
	if (static_cast<size_t>(end_ - p_) < word.size() ||
	    std::memcmp(p_, word.data(), word.size()) != 0)
		return fail(p_, "unexpected character");
	if (p_ + word.size() < end_ && !ucl_is_delimiter(p_[word.size()]))
		return fail(p_ + word.size(), "unexpected character");
	p_ += word.size();
	if (word == "null") {
		out.reset(make(UCL_NULL));
	} else {
		out.reset(make(UCL_BOOLEAN));
		out->value.bv = word == "true";
	}
	return true;
}

} // namespace

extern "C" {

struct ucl_parser *
ucl_parser_new(int flags)
{
	auto *parser = new (std::nothrow) ucl_parser;
	if (parser != nullptr)
		parser->flags = flags;
	return parser;
}

bool
ucl_parser_add_chunk(struct ucl_parser *parser, const unsigned char *data,
    size_t len)
{
	if (parser == nullptr || parser->failed)
		return false;
	bool ok = ucl_guard(false, [&] {
		if (parser->used) {
			parser->error = "error while parsing <unknown>: "
			                "only one document per parser";
			return false;
		}
		if (data == nullptr && len > 0) {
			parser->error = "error while parsing <unknown>: no data";
			return false;
		}
		ucl_json_reader reader(data, len, parser->flags);
		ucl_object_ptr top;
		if (!reader.document(top)) {
			parser->error = reader.error();
			return false;
		}
		/* The parser's own hold does not count as a holder: the caller
		 * may change the document it gets while the parser lives. */
		top->flags |= UCL_OBJ_PARSER_HELD;
		parser->top = top.release();
		parser->used = true;
		return true;
	});
	parser->failed = !ok;
	return ok;
}

bool
ucl_parser_add_string(struct ucl_parser *parser, const char *data, size_t len)
{
	if (data == nullptr)
		return false;
	if (len == 0)
		len = std::strlen(data);
	return ucl_parser_add_chunk(parser,
	    reinterpret_cast<const unsigned char *>(data), len);
}

const char *
ucl_parser_get_error(struct ucl_parser *parser)
{
	if (parser == nullptr || !parser->failed)
		return nullptr;
	if (parser->error.empty())
		return "error while parsing <unknown>: out of memory";
	return parser->error.c_str();
}

ucl_object_t *
ucl_parser_get_object(struct ucl_parser *parser)
{
	if (parser == nullptr || parser->failed)
		return nullptr;
	return ucl_object_ref(parser->top);
}

void
ucl_parser_free(struct ucl_parser *parser)
{
	if (parser == nullptr)
		return;
	/* The parser's reference goes, and with it the mark that it does not
	 * count: for the caller's references, nothing changes. */
	if (ucl_object_t *top = parser->top) {
		top->flags &= ~UCL_OBJ_PARSER_HELD;
		if (top->ref > 1)
			top->ref--;
		else
			ucl_object_unref(top);
	}
	delete parser;
}

size_t
ucl_utf8_prefix(const char *s, size_t len, size_t *need)
{
	const auto *p = reinterpret_cast<const unsigned char *>(s);
	unsigned char c = p[0], lo = 0x80, hi = 0xBF;
	size_t n;
	if (c < 0x80)
		n = 1;
	else if (c >= 0xC2 && c <= 0xDF)
		n = 2;
	else if (c == 0xE0)
		n = 3, lo = 0xA0;	/* no overlong forms */
	else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
		n = 3;
	else if (c == 0xED)
		n = 3, hi = 0x9F;	/* no surrogates */
	else if (c == 0xF0)
		n = 4, lo = 0x90;
	else if (c >= 0xF1 && c <= 0xF3)
		n = 4;
	else if (c == 0xF4)
		n = 4, hi = 0x8F;	/* nothing above U+10FFFF */
	else
		n = 0;
	*need = n;
	size_t got = n != 0 ? 1 : 0;
	for (; got < n && got < len; got++) {
		unsigned char b = p[got];
		if (got == 1 ? b < lo || b > hi : (b & 0xC0) != 0x80)
			break;
	}
	return got;
}

bool
ucl_utf8_valid(const char *s, size_t len)
{
	const auto *p = reinterpret_cast<const unsigned char *>(s);
	const unsigned char *end = p + len;
	while (p < end) {
		/* Most texts are plain ASCII: eight bytes at a time over it. */
		if (end - p >= 8) {
			uint64_t w;
			std::memcpy(&w, p, sizeof(w));
			if ((w & 0x8080808080808080ULL) == 0) {
				p += 8;
				continue;
			}
		}
		if (*p < 0x80) {
			p++;
			continue;
		}
		size_t n = ucl_utf8_length(p, end);
		if (n == 0)
			return false;
		p += n;
	}
	return true;
}

} // extern "C"
