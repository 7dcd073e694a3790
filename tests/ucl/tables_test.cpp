// The real library's wider tables: how each byte is written inside a string,
// how doubles are written, and what the accessors, iterators and lookups
// give.  Every line of a table is recomputed here and compared as text.
#include "ucl_test_support.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <vector>

using namespace ucltest;

namespace {

// Drops blank lines and those that start with '#', so what remains is data in file order. The
// tests rely on this when they check the count or compare whole vectors.
std::vector<std::string>
table_lines(const std::string &file)
{
	std::istringstream in(golden("tables/" + file));
	std::vector<std::string> lines;
	for (std::string line; std::getline(in, line);) {
		if (!line.empty() && line[0] != '#')
			lines.push_back(line);
	}
	return lines;
}

// The tables show bytes outside printable ASCII as <hh> (escape table) or
// \xhh (accessor table).
std::string
decode_angle_hex(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		// Needs the closing '>' and two hex digits, so a plain '<' in the expected text stays as
		// it is. "<1f>" becomes the one byte 0x1f, and i moves on by 3 here plus the loop's own
		// step.
		if (s[i] == '<' && i + 3 < s.size() && s[i + 3] == '>' &&
		    std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
		    std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
			out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
			i += 3;
		} else {
			out += s[i];
		}
	}
	return out;
}

// Works by length, so a zero byte shows as \x00 and doesn't end the text. A null pointer gives
// NULL without quotes, which keeps it apart from a string holding that word.
std::string
show(const char *s, size_t len)
{
	if (s == nullptr)
		return "NULL";
	std::string out = "\"";
	for (size_t i = 0; i < len; i++) {
		// Unsigned matters: where char is signed, 0x80 would reach snprintf as a negative int and
		// print as ffffff80, cut off by the buffer.
		auto c = static_cast<unsigned char>(s[i]);
		char buf[8];
		if (c >= 0x20 && c < 0x7f)
			out += static_cast<char>(c);
		else {
			std::snprintf(buf, sizeof(buf), "\\x%02x", c);
			out += buf;
		}
	}
	return out + "\"";
}

std::string
show(const char *s)
{
	// strlen must not see a null pointer; the length passed instead is never read, since the other
	// overload returns first.
	return show(s, s != nullptr ? std::strlen(s) : 0);
}

std::string
type_name(const ucl_object_t *v)
{
	return ucl_object_type_to_string(ucl_object_type(v));
}

TEST(ucl_tables, every_byte_inside_a_string)
{
	std::vector<std::string> lines = table_lines("escape-bytes.txt");
	ASSERT_EQ(lines.size(), 256u);
	for (const std::string &line : lines) {
		char byte = static_cast<char>(std::stoi(line.substr(0, 2), nullptr, 16));
		// The expected text starts at index 3, after two hex digits and a separator, and includes
		// the string's own quotes.
		std::string expected = decode_angle_hex(line.substr(3));
		// The explicit length makes byte 00 a string of one byte, not an empty one.
		obj_ptr s(ucl_object_fromlstring(&byte, 1));
		EXPECT_EQ(compact(s.get()), expected) << line;
		EXPECT_EQ(standard(s.get()), expected) << line;
	}
}

TEST(ucl_tables, doubles)
{
	std::vector<std::string> lines = table_lines("doubles.txt");
	ASSERT_GT(lines.size(), 60u);
	for (const std::string &line : lines) {
		size_t arrow = line.find(" -> ");
		// strtod returns a value even when the number is out of a double's range, where std::stod
		// would throw and end the test.
		double v = std::strtod(line.substr(0, arrow).c_str(), nullptr);
		// Skips the four characters of the arrow: in "1.5 -> 1.5" it is found at 3, so the text
		// starts at 7.
		std::string expected = line.substr(arrow + 4);
		obj_ptr d(ucl_object_fromdouble(v));
		EXPECT_EQ(compact(d.get()), expected) << line;
		EXPECT_EQ(standard(d.get()), expected) << line;
		EXPECT_STREQ(ucl_object_tostring_forced(d.get()), expected.c_str()) << line;
	}
}

std::string
accessor_line(const ucl_object_t *v)
{
	size_t len = 0;
	const char *ls = ucl_object_tolstring(v, &len);
	int64_t i;
	double d;
	bool b;
	// The _safe calls supply just the ok or fail marks. The numbers printed below come from the
	// plain accessors, so i, d and b are never read, whatever a failed conversion leaves in them.
	bool int_ok = ucl_object_toint_safe(v, &i);
	bool dbl_ok = ucl_object_todouble_safe(v, &d);
	bool bool_ok = ucl_object_toboolean_safe(v, &b);
	char nums[160];
	// Seventeen significant digits tell any two different doubles apart.
	std::snprintf(nums, sizeof(nums), "toint=%" PRId64 "(%s) todouble=%.17g(%s) toboolean=%d(%s)",
	    ucl_object_toint(v), int_ok ? "ok" : "fail", ucl_object_todouble(v),
	    dbl_ok ? "ok" : "fail", ucl_object_toboolean(v), bool_ok ? "ok" : "fail");
	// Building a std::string from a null key is undefined, so v must be a value that has a key, as
	// an object's members do.
	return "key=" + std::string(ucl_object_key(v)) + " type=" + type_name(v) +
	    " tostring=" + show(ucl_object_tostring(v)) +
	    " tostring_forced=" + show(ucl_object_tostring_forced(v)) +
	    " tolstring=" + show(ls, len) + " " + nums;
}

TEST(ucl_tables, accessors)
{
	// The input's one bare value, 10min, is configuration syntax; 600.0 is
	// the JSON for the same value and gives the same table line.
	std::string input = golden("tables/accessors.in.json");
	input.replace(input.find("10min"), 5, "600.0");
	parsed p = parse(input);
	ASSERT_NE(p.obj, nullptr) << p.error;

	std::vector<std::string> got;
	ucl_object_iter_t it = nullptr;
	// The outer loop goes over the members; the inner one, without expansion, over the values
	// given for one key. A repeated key thus gives a line per value, and an array stays one value.
	while (const ucl_object_t *m = ucl_object_iterate(p.obj.get(), &it, true)) {
		ucl_object_iter_t vit = nullptr;
		while (const ucl_object_t *v = ucl_object_iterate(m, &vit, false))
			got.push_back(accessor_line(v));
	}
	EXPECT_EQ(got, table_lines("accessors.txt"));
}

// Calls next until it returns null, so iterators on the stack and on the heap share one line
// format.
std::string
walk(const char *label, const std::function<const ucl_object_t *()> &next)
{
	std::string line = std::string("   ") + label + ":";
	while (const ucl_object_t *v = next())
		line += " [" + type_name(v) + " " + ucl_object_tostring_forced(v) + "]";
	return line;
}

std::string
walk_iterate(const ucl_object_t *m, bool expand)
{
	ucl_object_iter_t it = nullptr;
	// Captures the iterator by reference because its position has to last from one call of next to
	// the following one.
	return walk(expand ? "iterate(member, expand=true)" : "iterate(member, expand=false)",
	    [&] { return ucl_object_iterate(m, &it, expand); });
}

std::string
walk_heap(const ucl_object_t *m, const char *label,
    const std::function<const ucl_object_t *(ucl_object_iter_t)> &next)
{
	ucl_object_iter_t it = ucl_object_iterate_new(m);
	// The line is complete before the iterator is freed, as next uses it until the walk ends.
	std::string line = walk(label, [&] { return next(it); });
	ucl_object_iterate_free(it);
	return line;
}

TEST(ucl_tables, iteration)
{
	parsed p = parse(golden("tables/iteration.in.json"));
	ASSERT_NE(p.obj, nullptr) << p.error;

	std::vector<std::string> got;
	ucl_object_iter_t it = nullptr;
	while (const ucl_object_t *m = ucl_object_iterate(p.obj.get(), &it, true)) {
		ucl_object_iter_t chain = nullptr;
		int values = 0;
		// Counts the values under this key; more than one means another follows the head, which
		// the table writes as has_next=1.
		while (ucl_object_iterate(m, &chain, false) != nullptr)
			values++;
		got.push_back("member key=" + std::string(ucl_object_key(m)) + " type=" +
		    type_name(m) + "(ucl_object_type=" + std::to_string(ucl_object_type(m)) +
		    ") has_next=" + (values > 1 ? "1" : "0"));
		got.push_back(walk_iterate(m, false));
		got.push_back(walk_iterate(m, true));
		got.push_back(walk_heap(m, "iterate_safe(member, expand=true)",
		    [](ucl_object_iter_t i) { return ucl_object_iterate_safe(i, true); }));
		got.push_back(walk_heap(m, "iterate_safe(member, expand=false)",
		    [](ucl_object_iter_t i) { return ucl_object_iterate_safe(i, false); }));
	}

	// The table's size lines show libucl's internal length field, which
	// has no counterpart here, and the layer offers no iterate_full.
	std::vector<std::string> expected;
	for (const std::string &line : table_lines("iteration.txt")) {
		// rfind with position 0 tests for a prefix, so "-- " further along a line doesn't drop it.
		if (line.rfind("-- ", 0) != 0 && line.find("len=") == std::string::npos &&
		    line.find("iterate_full") == std::string::npos)
			expected.push_back(line);
	}
	EXPECT_EQ(got, expected);
}

std::string
lookup_line(const ucl_object_t *top, const std::string &key)
{
	auto value = [](const ucl_object_t *v) {
		return v != nullptr ? std::string(ucl_object_tostring_forced(v)) : "NULL";
	};
	const ucl_object_t *found = ucl_object_find_key(top, key.c_str());
	std::string line = "lookup(" + key + ") -> " + value(ucl_object_lookup(top, key.c_str())) +
	    " | lookup_len -> " + value(ucl_object_lookup_len(top, key.data(), key.size())) +
	    " | find_key -> " + value(found);
	// The stored key can differ in case from the one asked for when the document was parsed with
	// UCL_PARSER_KEY_LOWERCASE.
	if (found != nullptr)
		line += " (stored key=" + std::string(ucl_object_key(found)) + ")";
	return line;
}

TEST(ucl_tables, lookups)
{
	std::string input = golden("tables/lookup.in.json");
	parsed exact = parse(input), folded = parse(input, UCL_PARSER_KEY_LOWERCASE);
	ASSERT_NE(exact.obj, nullptr);
	ASSERT_NE(folded.obj, nullptr);

	const ucl_object_t *top = exact.obj.get();
	int checked = 0;
	for (const std::string &line : table_lines("lookup.txt")) {
		// The marker switches the remaining lines to the case-folding document, so the order of
		// the table's lines matters.
		if (line == "--- flags 1") {
			top = folded.obj.get();
			continue;
		}
		// "lookup(" is 7 characters long: in "lookup(abc)" the bracket is at 10, which leaves 3
		// for the key. A key containing ')' would be cut short.
		std::string key = line.substr(7, line.find(')') - 7);
		EXPECT_EQ(lookup_line(top, key), line);
		checked++;
	}
	// Catches a table that is empty or cut short, for which the loop alone would pass. The marker
	// line isn't counted.
	EXPECT_EQ(checked, 18);
}

} // namespace
