#include "shared/exec_mask.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace {

constexpr size_t npos = std::string_view::npos;

bool
ascii_alnum(unsigned char c)
{
	return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

void
put_hex(std::string &out, unsigned v, int digits, bool upper)
{
	const char *hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
	for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
		out += hex[(v >> shift) & 0xf];
}

/* The letter of a C escape that a shell's $'...' and printf share. */
char
c_escape(unsigned char c)
{
	switch (c) {
	case '\a': return 'a';
	case '\b': return 'b';
	case '\t': return 't';
	case '\n': return 'n';
	case '\v': return 'v';
	case '\f': return 'f';
	case '\r': return 'r';
	default: return 0;
	}
}

/* Inside single quotes, where a quote has to leave them to be written. */
std::string
single_quoted(std::string_view p, std::string_view quote)
{
	std::string out;
	for (char c : p) {
		if (c == '\'')
			out += quote;
		else
			out += c;
	}
	return out;
}

/* printf %q escapes where the password stands as a word of its own, or inside one; quotemeta. */
enum class escaping { word, inside, quotemeta };

std::string
backslashed(std::string_view p, escaping e)
{
	static constexpr std::string_view special = " !\"$&'()*,;<>?[\\]^`{|}";
	std::string out;
	for (size_t i = 0; i < p.size(); i++) {
		auto c = static_cast<unsigned char>(p[i]);
		bool escaped = e == escaping::quotemeta
		    ? c < 0x80 && !ascii_alnum(c) && c != '_'
		    : special.find(static_cast<char>(c)) != npos ||
			  (e == escaping::word && i == 0 && (c == '#' || c == '~'));
		if (escaped)
			out += '\\';
		out += static_cast<char>(c);
	}
	return out;
}

/* How $'...' writes a byte it has no name for: octal (bytes above ASCII too, or kept), or hex. */
enum class numbers { octal, octal_utf8, hex_lower, hex_upper };

std::string
ansi_c_quoted(std::string_view p, numbers n)
{
	bool octal = n == numbers::octal || n == numbers::octal_utf8;
	std::string out;
	for (char ch : p) {
		auto c = static_cast<unsigned char>(ch);
		if (c == '\\' || c == '\'') {
			out += '\\';
			out += ch;
		} else if (char letter = c_escape(c)) {
			out += '\\';
			out += letter;
		} else if (c == 033 && octal) {
			out += "\\E";
		} else if (c < 0x20 || c == 0x7f || (c >= 0x80 && n != numbers::octal_utf8)) {
			out += '\\';
			if (octal) {
				for (int shift = 6; shift >= 0; shift -= 3)
					out += static_cast<char>('0' + ((c >> shift) & 7));
			} else {
				out += 'x';
				put_hex(out, c, 2, n == numbers::hex_upper);
			}
		} else {
			out += ch;
		}
	}
	return out;
}

/*
 * The UTF-8 character at the start of s: its length and code point, or 0
 * when s does not begin with a well-formed one.
 */
size_t
utf8_char(std::string_view s, char32_t &cp)
{
	auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
	unsigned char c = byte(0);
	size_t len = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
	if (len == 0 || len > s.size())
		return 0;
	cp = len == 1 ? c : c & (0x7fu >> len);
	for (size_t i = 1; i < len; i++) {
		if ((byte(i) & 0xc0) != 0x80)
			return 0;
		cp = cp << 6 | (byte(i) & 0x3f);
	}
	static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
	if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
		return 0;
	return len;
}

/* What a JSON string holds of the bytes above ASCII: them, their characters as \u escapes, or each byte as one. */
enum class json_text { kept, utf16_lower, utf16_upper, latin1_lower, latin1_upper };

std::string
json_string(std::string_view p, json_text t, bool slash)
{
	bool upper = t == json_text::utf16_upper || t == json_text::latin1_upper;
	bool utf16 = t == json_text::utf16_lower || t == json_text::utf16_upper;
	std::string out;
	auto escape = [&](char32_t v) {
		out += "\\u";
		put_hex(out, static_cast<unsigned>(v), 4, upper);
	};
	for (size_t i = 0; i < p.size();) {
		auto c = static_cast<unsigned char>(p[i]);
		char32_t cp = c;
		size_t len = 1;
		if (c == '"' || c == '\\' || (c == '/' && slash)) {
			out += '\\';
			out += static_cast<char>(c);
		} else if (char letter = c_escape(c); letter != 0 && letter != 'a' && letter != 'v') {
			out += '\\';
			out += letter;
		} else if (c < 0x20) {
			escape(c);
		} else if (c < 0x7f || t == json_text::kept) {
			out += static_cast<char>(c);
		} else if (!utf16 || (len = utf8_char(p.substr(i), cp)) == 0) {
			len = 1;
			escape(c);
		} else if (cp > 0xffff) {
			escape(0xd800 + ((cp - 0x10000) >> 10));
			escape(0xdc00 + ((cp - 0x10000) & 0x3ff));
		} else {
			escape(cp);
		}
		i += len;
	}
	return out;
}

std::string
percent_encoded(std::string_view p, bool upper, bool plus, std::string_view safe)
{
	static constexpr std::string_view unreserved = "-._~";
	std::string out;
	for (char ch : p) {
		auto c = static_cast<unsigned char>(ch);
		if (ascii_alnum(c) || unreserved.find(ch) != npos || safe.find(ch) != npos) {
			out += ch;
		} else if (c == ' ' && plus) {
			out += '+';
		} else {
			out += '%';
			put_hex(out, c, 2, upper);
		}
	}
	return out;
}

/* Adds f to texts, unless it is empty or there already. */
void
add_once(std::vector<std::string> &texts, std::string f)
{
	if (!f.empty() && std::find(texts.begin(), texts.end(), f) == texts.end())
		texts.push_back(std::move(f));
}

exec_mask_form
make_form(std::string text)
{
	exec_mask_form f{std::move(text), {}};
	f.fail.assign(f.text.size(), 0);
	for (size_t i = 1, k = 0; i < f.text.size(); i++) {
		while (k > 0 && f.text[i] != f.text[k])
			k = f.fail[k - 1];
		if (f.text[i] == f.text[k])
			k++;
		f.fail[i] = static_cast<uint32_t>(k);
	}
	return f;
}

/* Calls fn(at, length) for each occurrence of a form in text, overlapping ones too. */
template <typename F>
void
each_occurrence(const std::vector<exec_mask_form> &forms, std::string_view text, F fn)
{
	for (const auto &f : forms)
		for (size_t at = text.find(f.text); at != npos; at = text.find(f.text, at + 1))
			fn(at, f.text.size());
}

/* Puts into out the text with each run of covered bytes shown as one mask. */
void
show(std::string_view text, const char *cover, std::string &out)
{
	out.clear();
	for (size_t at = 0; at < text.size();) {
		auto masked = static_cast<const char *>(memchr(cover + at, 1, text.size() - at));
		size_t to = masked == nullptr ? text.size() : static_cast<size_t>(masked - cover);
		out.append(text.substr(at, to - at));
		if (to == text.size())
			break;
		out += EXEC_MASK;
		auto plain = static_cast<const char *>(memchr(cover + to, 0, text.size() - to));
		at = plain == nullptr ? text.size() : static_cast<size_t>(plain - cover);
	}
}

} // namespace

std::vector<std::string>
exec_mask_forms(std::string_view password)
{
	std::vector<std::string> forms;
	auto add = [&](std::string f) { add_once(forms, std::move(f)); };
	add(std::string(password));
	for (std::string_view quote : {"'\\''", "'\"'\"'"})
		add(single_quoted(password, quote));
	for (auto e : {escaping::word, escaping::inside, escaping::quotemeta})
		add(backslashed(password, e));
	for (auto n : {numbers::octal, numbers::octal_utf8, numbers::hex_lower, numbers::hex_upper})
		add(ansi_c_quoted(password, n));
	for (auto t : {json_text::kept, json_text::utf16_lower, json_text::utf16_upper, json_text::latin1_lower,
		 json_text::latin1_upper})
		for (bool slash : {false, true})
			add(json_string(password, t, slash));
	for (bool upper : {true, false})
		for (bool plus : {false, true})
			for (std::string_view safe : {"", "/", "!'()*"})
				add(percent_encoded(password, upper, plus, safe));
	return forms;
}

exec_masker::exec_masker(const std::vector<std::string_view> &passwords, sink emit) : emit_(emit)
{
	std::vector<std::string> texts;
	for (auto p : passwords)
		for (auto &f : exec_mask_forms(p))
			add_once(texts, std::move(f));
	for (auto &t : texts)
		forms_.push_back(make_form(std::move(t)));
}

std::string
exec_masker::mask(std::string_view text) const
{
	std::vector<char> cover(text.size(), 0);
	each_occurrence(forms_, text, [&](size_t at, size_t len) { std::fill_n(cover.data() + at, len, 1); });
	std::string out;
	show(text, cover.data(), out);
	return out;
}

/* Whether text holds no form and ends in no beginning of one. */
bool
exec_masker::clean(std::string_view text) const
{
	for (const auto &f : forms_)
		if (text.find(f.text) != npos)
			return false;
	return begun(text) == 0;
}

/* How many bytes at the end of text begin a form that text does not finish: the longest such end. */
size_t
exec_masker::begun(std::string_view text) const
{
	size_t longest = 0;
	for (const auto &f : forms_) {
		size_t q = 0;
		for (char c : text.substr(text.size() - std::min(text.size(), f.text.size() - 1))) {
			while (q > 0 && c != f.text[q])
				q = f.fail[q - 1];
			if (c == f.text[q])
				q++;
		}
		longest = std::max(longest, q);
	}
	return longest;
}

void
exec_masker::chunk(const char *label, int fd, const char *text)
{
	const uint8_t t = fd == 2 ? 1 : 0;
	const std::string_view chunk(text);
	const size_t base = bytes_.size();
	/* An empty chunk is logged as ever, unless its stream has an end kept back. */
	if (chunk.empty() || (base == 0 && clean(chunk))) {
		if (held_[t] == 0)
			emit_(label, text);
		return;
	}
	label_[t] = label;
	bytes_ += chunk;
	stream_.insert(stream_.end(), chunk.size(), t);
	held_[t] += chunk.size();
	cover_.resize(bytes_.size(), 0);
	auto cover = [&](size_t at, size_t len) { std::fill_n(cover_.data() + at, len, 1); };

	/* Both streams as read: the end that began a form, then the chunk. */
	const size_t from = base - merged_;
	const std::string_view merged = std::string_view(bytes_).substr(from);
	each_occurrence(forms_, merged, [&](size_t at, size_t len) { cover(from + at, len); });
	merged_ = begun(merged);

	/* The chunk's stream alone: its own end that began a form, then the chunk. */
	earlier_.clear();
	for (size_t i = base; i > 0 && earlier_.size() < own_[t]; i--)
		if (stream_[i - 1] == t)
			earlier_.push_back(i - 1);
	std::reverse(earlier_.begin(), earlier_.end());
	if (earlier_.empty() || (earlier_.back() == base - 1 && earlier_.back() - earlier_.front() + 1 == earlier_.size())) {
		/* In one piece with the chunk: no other stream's bytes between. */
		const size_t start = earlier_.empty() ? base : earlier_.front();
		const std::string_view own = std::string_view(bytes_).substr(start);
		if (start < from)
			each_occurrence(forms_, own, [&](size_t at, size_t len) { cover(start + at, len); });
		own_[t] = start == from ? merged_ : begun(own);
	} else {
		view_.clear();
		for (size_t i : earlier_)
			view_ += bytes_[i];
		view_ += chunk;
		const size_t n = earlier_.size();
		each_occurrence(forms_, view_, [&](size_t at, size_t len) {
			for (size_t k = at; k < at + len; k++)
				cover_[k < n ? earlier_[k] : base + k - n] = 1;
		});
		own_[t] = begun(view_);
	}

	/* Each stream keeps the longer of its own end and its part of both streams'. */
	size_t out_merged = held_[1] == 0 ? merged_ : 0;
	if (held_[0] != 0 && held_[1] != 0)
		out_merged = static_cast<size_t>(std::count(stream_.end() - static_cast<std::ptrdiff_t>(merged_), stream_.end(), 0));
	const std::array<size_t, 2> drop = {held_[0] - std::max(own_[0], out_merged),
	    held_[1] - std::max(own_[1], merged_ - out_merged)};
	/* The stream read first is shown first. */
	const uint8_t first = stream_[0];
	for (uint8_t u : {first, static_cast<uint8_t>(1 - first)})
		if (drop[u] > 0)
			send(u, drop[u]);
}

/* Sends the first count bytes kept back of stream u as one line, and forgets them. */
void
exec_masker::send(int u, size_t count)
{
	const auto n = static_cast<std::ptrdiff_t>(count);
	held_[u] -= count;
	if (held_[1 - u] == 0 || memchr(stream_.data(), 1 - u, count) == nullptr) {
		/* Most often they come first, the other stream's bytes after them if anywhere. */
		show(std::string_view(bytes_).substr(0, count), cover_.data(), line_);
		bytes_.erase(0, count);
		stream_.erase(stream_.begin(), stream_.begin() + n);
		cover_.erase(cover_.begin(), cover_.begin() + n);
	} else {
		view_.clear();
		shown_.clear();
		size_t to = 0;
		for (size_t i = 0; i < bytes_.size(); i++) {
			if (stream_[i] == u && view_.size() < count) {
				view_ += bytes_[i];
				shown_.push_back(cover_[i]);
				continue;
			}
			bytes_[to] = bytes_[i];
			stream_[to] = stream_[i];
			cover_[to] = cover_[i];
			to++;
		}
		bytes_.resize(to);
		stream_.resize(to);
		cover_.resize(to);
		show(view_, shown_.data(), line_);
	}
	emit_(label_[u].c_str(), line_.c_str());
}

void
exec_masker::flush()
{
	while (!bytes_.empty()) {
		int u = stream_[0];
		send(u, held_[u]);
	}
	own_[0] = own_[1] = merged_ = 0;
}
