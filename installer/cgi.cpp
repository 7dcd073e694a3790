#include "installer/cgi.h"

#include "installer/util.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

/*
 * One field.  A key runs to the first "=" (never stops at "&"); the value from
 * there to the next "&".  A piece without "=" is a key with an empty value and
 * runs to the end of the body.
 */
struct cgi_field {
	std::string_view key;
	std::string_view value;
	bool has_value;		/* an "=" follows the key */
};

class cgi_fields {
public:
	explicit cgi_fields(std::string_view body) : body(body) {}

	bool next(cgi_field &f)
	{
		if (pos > body.size())
			return false;
		size_t eq = body.find('=', pos);
		if (eq == std::string_view::npos) {
			f = {body.substr(pos), {}, false};
			pos = body.size() + 1;
			return true;
		}
		size_t amp = body.find('&', eq + 1);
		size_t end = amp == std::string_view::npos ? body.size() : amp;
		f = {body.substr(pos, eq - pos), body.substr(eq + 1, end - eq - 1), true};
		pos = amp == std::string_view::npos ? body.size() + 1 : amp + 1;
		return true;
	}

private:
	std::string_view body;
	size_t pos = 0;
};

std::string_view
cgi_body(const char *buf, size_t buf_size)
{
	return {buf, strnlen(buf, buf_size)};
}

bool
cgi_key_is(std::string_view key, const char *var)
{
	return key.size() == strlen(var) && strncasecmp(key.data(), var, key.size()) == 0;
}

/* Whether text holds one of `keys` anywhere, in any case. */
bool
cgi_holds(std::string_view text, std::span<const char *const> keys)
{
	for (const char *k : keys) {
		size_t n = strlen(k);
		for (size_t i = 0; i + n <= text.size(); i++)
			if (strncasecmp(text.data() + i, k, n) == 0)
				return true;
	}
	return false;
}

/* What a field's key says of its value, for the log. */
struct cgi_key_kind {
	bool secret;	/* the value is masked */
	bool may_hide;	/* a password could hide in the field all the same */
};

/*
 * A handler reads a secret under a key equal to one of `keys`; but a key
 * also swallows every piece before it that has no "=" (if=wan&&password=x
 * has the key "&password"), and the value after such a key is the secret all
 * the same.  So any piece of the key between "&"s that is one of `keys`
 * makes the value secret.  Any other piece that holds one ("pass[]",
 * " pass") may name a secret too, and so may a "%" escape, which nothing
 * decodes in a key but a reader of the log would ("pa%73s").
 */
cgi_key_kind
cgi_key_kind_of(std::string_view key, std::span<const char *const> keys)
{
	cgi_key_kind kind = {false, key.find('%') != std::string_view::npos};
	for (size_t start = 0; start <= key.size();) {
		size_t amp = key.find('&', start);
		size_t end = amp == std::string_view::npos ? key.size() : amp;
		std::string_view piece = key.substr(start, end - start);
		bool exact = false;
		for (const char *k : keys)
			exact = exact || cgi_key_is(piece, k);
		kind.secret = kind.secret || exact;
		kind.may_hide = kind.may_hide || (!exact && cgi_holds(piece, keys));
		start = end + 1;
	}
	return kind;
}

bool
ishexdigit(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int
hexdigit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return c - 'A' + 10;
}

size_t
cgi_decode(char *out, const char *in, size_t inlen)
{
	size_t o = 0;
	for (size_t i = 0; i < inlen && in[i] != '\0';) {
		if (in[i] == '%' && inlen - i >= 3 && ishexdigit(in[i + 1]) &&
		    ishexdigit(in[i + 2])) {
			out[o++] = static_cast<char>(hexdigit(in[i + 1]) << 4 | hexdigit(in[i + 2]));
			i += 3;
		} else {
			out[o++] = in[i] == '+' ? ' ' : in[i];
			i++;
		}
	}
	return o;
}

} // namespace

int
cgi_getvar(const char *buf, size_t buf_size, const char *var, char **val)
{
	if (val != nullptr)
		*val = nullptr;
	size_t var_len = strlen(var);
	if (buf_size == 0 || var_len == 0 || var_len > buf_size)
		return -1;

	cgi_fields fields(cgi_body(buf, buf_size));
	cgi_field f;
	while (fields.next(f)) {
		if (!cgi_key_is(f.key, var))
			continue;
		if (val == nullptr || f.value.empty())
			return 0;
		if (f.value.size() > CGI_MAX)
			return -1;
		char *out = static_cast<char *>(util_calloc(f.value.size() + 1, 1));
		cgi_decode(out, f.value.data(), f.value.size());
		*val = out;
		return 0;
	}
	return -1;
}

std::optional<std::string>
cgi_mask(const char *buf, size_t buf_size, std::span<const char *const> keys, const char *mask)
{
	std::string_view body = cgi_body(buf, buf_size);
	std::string out;
	cgi_fields fields(body);
	cgi_field f;
	for (bool first = true; fields.next(f); first = false) {
		cgi_key_kind kind = cgi_key_kind_of(f.key, keys);
		/* So may a value left unmasked: a JSON or multipart body, "id=0;pass=x". */
		if (kind.may_hide || (f.has_value && !kind.secret && cgi_holds(f.value, keys)))
			return std::nullopt;
		if (!first)
			out += '&';
		out += f.key;
		if (f.has_value) {
			out += '=';
			out += kind.secret ? std::string_view(mask) : f.value;
		}
	}
	return out;
}

bool
cgi_is_on(const char *val)
{
	return val != nullptr && (strcasecmp(val, "yes") == 0 || strcasecmp(val, "true") == 0);
}
