/*
 * The notice in its two forms: the shapes that a terminal dialog box and the
 * web page depend on, the same words in both, and a JSON round trip that
 * keeps the dialog's escapes.
 */
#include "installer/copynotice.h"
#include "support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using lines = std::vector<std::string>;

lines
split(const std::string &text, const std::string &sep)
{
	lines out;
	size_t start = 0, end;
	while ((end = text.find(sep, start)) != std::string::npos) {
		out.push_back(text.substr(start, end - start));
		start = end + sep.size();
	}
	out.push_back(text.substr(start));
	return out;
}

/* The number of characters of well-formed UTF-8, or -1. */
long
utf8_length(const std::string &s)
{
	long n = 0;
	for (size_t i = 0; i < s.size(); n++) {
		auto c = static_cast<unsigned char>(s[i]);
		size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 :
		    (c & 0xf8) == 0xf0 ? 4 : 0;
		if (len == 0 || i + len > s.size())
			return -1;
		for (size_t j = 1; j < len; j++) {
			if ((static_cast<unsigned char>(s[i + j]) & 0xc0) != 0x80)
				return -1;
		}
		i += len;
	}
	return n;
}

std::string
member(const ucl_object_t *o, const char *key)
{
	const ucl_object_t *m = ucl_object_lookup(o, key);
	return m != nullptr && ucl_object_type(m) == UCL_STRING ? ucl_object_tostring(m) : "(none)";
}

class Notice : public ::testing::Test {
protected:
	void SetUp() override
	{
		ucl_object_t *o = nullptr;
		ASSERT_EQ(copynotice(&o), 0);
		notice.reset(o);
		text = member(o, "text");
		html = member(o, "html");
	}
	ucl_ptr notice;
	std::string text, html;
};

} // namespace

TEST_F(Notice, TwoMembersTextThenHtml)
{
	lines keys;
	ucl_object_iter_t it = nullptr;
	while (const ucl_object_t *m = ucl_object_iterate(notice.get(), &it, true))
		keys.push_back(ucl_object_key(m));
	EXPECT_EQ(keys, (lines{"text", "html"}));
}

TEST_F(Notice, TheDialogFormIsWrappedWithBoldHeadings)
{
	ASSERT_TRUE(text.ends_with("\n"));
	lines all = split(text.substr(0, text.size() - 1), "\n");
	EXPECT_GE(all.size(), 60u);
	EXPECT_LE(all.size(), 80u);
	int headings = 0;
	for (size_t i = 0; i < all.size(); i++) {
		const std::string &l = all[i];
		SCOPED_TRACE(l);
		long chars = utf8_length(l);
		EXPECT_GE(chars, 0);
		EXPECT_LE(chars, 78);
		/* Paragraphs are separated by one blank line, none before the first or after the last. */
		if (l.empty()) {
			EXPECT_TRUE(i > 0 && i + 1 < all.size() && !all[i - 1].empty() && !all[i + 1].empty());
		}
		if (l.find("\\Z") != std::string::npos) {
			/* A heading is a paragraph of its own, set in bold and nothing else. */
			EXPECT_TRUE(l.starts_with("\\Zb") && l.ends_with("\\ZB"));
			EXPECT_EQ(l.find("\\Z", 3), l.size() - 3);
			EXPECT_TRUE(all[i - 1].empty() && all[i + 1].empty());
			headings++;
		}
	}
	EXPECT_EQ(headings, 3);
}

TEST_F(Notice, TheWebFormHasTheSameWordsOneParagraphPerLine)
{
	ASSERT_TRUE(html.ends_with("\n"));
	EXPECT_GE(utf8_length(html), 0);
	EXPECT_EQ(html.find_first_of("<>"), std::string::npos);
	EXPECT_EQ(html.find("\\Z"), std::string::npos);

	/* The dialog's paragraphs unwrapped, its headings without the escapes. */
	lines paragraphs, headings;
	for (std::string p : split(text.substr(0, text.size() - 1), "\n\n")) {
		for (size_t at; (at = p.find('\n')) != std::string::npos;)
			p[at] = ' ';
		if (p.starts_with("\\Zb")) {
			p = p.substr(3, p.size() - 6);
			headings.push_back(p);
		}
		paragraphs.push_back(p);
	}
	/* Blank lines only between sections: each one comes before a heading. */
	lines web = split(html.substr(0, html.size() - 1), "\n");
	lines web_paragraphs, after_blank;
	for (size_t i = 0; i < web.size(); i++) {
		if (web[i].empty())
			after_blank.push_back(i + 1 < web.size() ? web[i + 1] : "(end)");
		else
			web_paragraphs.push_back(web[i]);
	}
	EXPECT_EQ(web_paragraphs, paragraphs);
	EXPECT_EQ(after_blank, headings);
}

TEST_F(Notice, TheEscapesSurviveJson)
{
	unsigned char *json = ucl_object_emit(notice.get(), UCL_EMIT_JSON_COMPACT);
	ASSERT_NE(json, nullptr);
	struct ucl_parser *p = ucl_parser_new(0);
	ASSERT_TRUE(ucl_parser_add_string(p, reinterpret_cast<char *>(json), 0));
	ucl_ptr back(ucl_parser_get_object(p));
	ucl_parser_free(p);
	free(json);
	EXPECT_EQ(member(back.get(), "text"), text);
	EXPECT_EQ(member(back.get(), "html"), html);
}
