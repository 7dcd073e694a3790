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

bool
cgi_is_alnum(unsigned char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/* A key of the installer's forms: letters, digits, "-" and "_", at least one. */
bool
cgi_is_word(std::string_view key)
{
	for (char c : key)
		if (!cgi_is_alnum(c) && c != '-' && c != '_')
			return false;
	return !key.empty();
}

/*
 * The handlers read passwords under "pass" and "password"; any key that
 * holds the word is taken for one ("passwd", "PPPoE_pass"): masking is the
 * safe side.
 */
bool
cgi_is_password_key(std::string_view key)
{
	static constexpr std::string_view word = "pass";
	for (size_t i = 0; i + word.size() <= key.size(); i++)
		if (strncasecmp(key.data() + i, word.data(), word.size()) == 0)
			return true;
	return false;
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

/*
 * Punctuation a form value holds as typed: what browsers and
 * encodeURIComponent leave unescaped ("-_.*!~'()", "+" for a blank) and what
 * addresses and URLs hold (":/,@").  Nothing that separates fields (";",
 * "=", "&"), double quotes, other brackets or blanks.
 */
constexpr std::string_view cgi_value_punct = "-_.*!~'()+:/,@";

/*
 * A value the log may show: nothing in it can be a second field, or a key
 * word a reader of the log would decode.  An escape stays when it is one a
 * browser makes of a byte it must not send as is (UTF-8, "%3A", "%20"), but
 * browsers never escape a letter or a digit, and an escaped "&", ";", "="
 * or "%" is a field or an escape in disguise.
 */
bool
cgi_value_is_plain(std::string_view value)
{
	for (size_t i = 0; i < value.size(); i++) {
		char c = value[i];
		if (cgi_is_alnum(c) || cgi_value_punct.find(c) != std::string_view::npos)
			continue;
		if (c != '%' || value.size() - i < 3 || !ishexdigit(value[i + 1]) ||
		    !ishexdigit(value[i + 2]))
			return false;
		auto d = static_cast<unsigned char>(hexdigit(value[i + 1]) << 4 | hexdigit(value[i + 2]));
		if (cgi_is_alnum(d) || d < 0x20 || d == 0x7f || d == '&' || d == ';' || d == '=' ||
		    d == '%')
			return false;
		i += 2;
	}
	return true;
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
cgi_log_form(const char *buf, size_t buf_size, const char *mask)
{
	std::string_view body(buf, buf_size);
	/* cgi_getvar stops at a zero byte; what follows it would be shown unread. */
	if (body.find('\0') != std::string_view::npos)
		return std::nullopt;
	std::string out;
	cgi_fields fields(body);
	cgi_field f;
	for (bool first = true; fields.next(f); first = false) {
		/* A word holds no "&": the field is one "key=value" piece of the form. */
		if (!f.has_value || !cgi_is_word(f.key))
			return std::nullopt;
		bool secret = cgi_is_password_key(f.key);
		if (!secret && !cgi_value_is_plain(f.value))
			return std::nullopt;
		if (!first)
			out += '&';
		out += f.key;
		out += '=';
		out += secret ? std::string_view(mask) : f.value;
	}
	return out;
}

bool
cgi_is_on(const char *val)
{
	return val != nullptr && (strcasecmp(val, "yes") == 0 || strcasecmp(val, "true") == 0);
}
