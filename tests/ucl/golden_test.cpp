// Every case of the reference data from the real libucl 0.9.4: the input is
// parsed (or the value built through the API as its .build.txt describes),
// emitted in both forms and compared byte for byte; an input libucl refuses
// is refused with the same error text.  The few deliberate differences are
// listed with their reasons and checked for what this layer does instead.
#include "ucl_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <strings.h>
#include <vector>

using namespace ucltest;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Builders: one per build_* case, following its .build.txt.

void
put(ucl_object_t *top, const char *key, ucl_object_t *v, bool copy_key = true,
    size_t keylen = 0)
{
	// ASSERT_ macros return from the enclosing function, which must be void; that is why put and
	// append return nothing. A failure here ends only this helper: the builder carries on, and the
	// tree lacks the member.
	ASSERT_NE(v, nullptr);
	// With keylen 0 the key's length is taken up to its NUL. With copy_key false the tree keeps
	// the caller's pointer, so the key must outlive the tree; string literals do. After a
	// successful insert v belongs to top and must not be released separately.
	ASSERT_TRUE(ucl_object_insert_key(top, v, key, keylen, copy_key)) << key;
}

void
append(ucl_object_t *arr, ucl_object_t *v)
{
	ASSERT_NE(v, nullptr);
	// arr takes over v, but v stays usable as a pointer while the tree lives; build_state_reply
	// relies on the same rule when it fills values that are already in place.
	ASSERT_TRUE(ucl_array_append(arr, v));
}

ucl_object_t *
obj()
{
	return ucl_object_typed_new(UCL_OBJECT);
}

ucl_object_t *
arr()
{
	return ucl_object_typed_new(UCL_ARRAY);
}

ucl_object_t *
str(const char *s)
{
	return ucl_object_fromstring(s);
}

// A string the way the installer and the client add theirs: explicit length,
// no flags.
ucl_object_t *
text(const char *s)
{
	return ucl_object_fromstring_common(s, std::strlen(s), 0);
}

void
put_text(ucl_object_t *top, const char *key, const char *value)
{
	// The key length is passed explicitly here, so the same kind of member is covered by both
	// calling styles: a counted key here, a key measured by the layer in put's default.
	put(top, key, text(value), true, std::strlen(key));
}

ucl_object_t *
package(const char *name, const char *ver)
{
	ucl_object_t *p = obj();
	put_text(p, "name", name);
	put_text(p, "ver", ver);
	return p;
}

ucl_object_t *
sorted_packages(std::initializer_list<std::pair<const char *, const char *>> list)
{
	ucl_object_t *top = arr();
	for (auto [name, ver] : list)
		append(top, package(name, ver));
	// The sort runs after the last append and rearranges the array in place, so the order of the
	// list given does not matter for distinct packages. An empty list still goes through the sort,
	// which build_empty_sorted uses.
	ucl_object_array_sort(top, ucl_object_compare_qsort);
	return top;
}

using builder = std::function<ucl_object_t *()>;

const std::map<std::string, builder> &
builders()
{
	// The table is built once, on the first call, but the lambdas run only when make_case calls
	// them. Each run makes a new tree that the caller must release. The key has to equal the base
	// name of the case's .build.txt file.
	static const std::map<std::string, builder> table = {
	    {"build_array", [] {
		     ucl_object_t *top = arr();
		     append(top, str("x"));
		     append(top, ucl_object_fromint(-5));
		     append(top, ucl_object_frombool(false));
		     ucl_object_t *o = obj();
		     put(o, "nested", str("in"), false);
		     append(top, o);
		     append(top, arr());
		     append(top, obj());
		     return top;
	     }},
	    {"build_array_of_implicit", [] {
		     ucl_object_t *top = arr();
		     ucl_object_t *t = obj();
		     // Two values under one key inside an object that is itself an array element: the
		     // implicit array has to be written inside an explicit one.
		     put(t, "k", str("p"));
		     put(t, "k", str("q"));
		     append(top, t);
		     append(top, ucl_object_fromint(1));
		     return top;
	     }},
	    {"build_basic", [] {
		     ucl_object_t *top = obj();
		     put(top, "name", str("value"), false);
		     put(top, "count", ucl_object_fromint(42), false);
		     put(top, "enabled", ucl_object_frombool(true), false);
		     put(top, "disabled", ucl_object_frombool(false), false);
		     put(top, "ratio", ucl_object_fromdouble(1.5), false);
		     put(top, "nothing", ucl_object_typed_new(UCL_NULL), false);
		     return top;
	     }},
	    {"build_control_strings", [] {
		     ucl_object_t *top = arr();
		     // The blank after a hex escape also ends it: a hex digit directly behind \x1b would
		     // be read as part of the escape. The third string mixes valid sequences of two, three
		     // and four bytes with two bytes that are not UTF-8.
		     for (const char *t : {"tab\there nl\nhere cr\rhere bs\bhere ff\fhere vt\vhere",
		              "esc\x1b del\x7f unit\x1f bell\x07",
		              "utf8 caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 invalid \xff\xfe"})
			     append(top, text(t));
		     // The length 10 counts 3 letters, the NUL and 6 more letters. The text helper would
		     // stop at the NUL, since it measures with strlen.
		     append(top, ucl_object_fromlstring("nul\0inside", 10));
		     return top;
	     }},
	    {"build_copy_key", [] {
		     // Static because the key is inserted without a copy and the tree is emitted after
		     // this builder has returned; an automatic array would be gone by then.
		     static const char stable[] = "stable";
		     ucl_object_t *top = obj();
		     put(top, stable, ucl_object_fromint(1), false);
		     char copied[16] = "copied";
		     put(top, copied, ucl_object_fromint(2), true);
		     // Overwriting the buffer after the insert shows whether the key was really copied: a
		     // tree that kept the pointer would not write "copied".
		     std::strcpy(copied, "CHANGED");
		     return top;
	     }},
	    {"build_dupkey", [] {
		     ucl_object_t *top = obj();
		     put(top, "k", str("first"));
		     // The other key between the two values of "k" makes the output show where the second
		     // one goes: beside the first value or after "z".
		     put(top, "z", str("other"));
		     put(top, "k", str("second"));
		     return top;
	     }},
	    {"build_dupkey_three_mixed", [] {
		     ucl_object_t *inner = obj();
		     put(inner, "x", ucl_object_fromint(1));
		     ucl_object_t *top = obj();
		     put(top, "k", ucl_object_fromint(1));
		     put(top, "k", str("two"));
		     put(top, "k", inner);
		     put(top, "after", ucl_object_fromint(9));
		     return top;
	     }},
	    {"build_empty_array", [] { return arr(); }},
	    {"build_empty_object", [] { return obj(); }},
	    {"build_empty_sorted", [] { return sorted_packages({}); }},
	    {"build_implicit_of_arrays", [] {
		     ucl_object_t *a1 = arr(), *a2 = arr();
		     append(a1, str("first"));
		     append(a2, str("second"));
		     ucl_object_t *top = obj();
		     // Both values of "disks" are arrays, and the expected text keeps them apart as
		     // [["first"],["second"]] instead of joining them into one list. This case is compared
		     // with its entry in differences, not with the reference bytes.
		     put(top, "disks", a1);
		     put(top, "disks", a2);
		     put(top, "tail", str("s"));
		     return top;
	     }},
	    {"build_implicit_scalar_then_array", [] {
		     ucl_object_t *a1 = arr();
		     append(a1, ucl_object_fromint(2));
		     ucl_object_t *top = obj();
		     // The scalar comes first here, unlike in build_implicit_of_arrays. The case has no
		     // entry in differences, so the reference bytes apply.
		     put(top, "k", ucl_object_fromint(1));
		     put(top, "k", a1);
		     return top;
	     }},
	    {"build_implicit_then_scalar", [] {
		     ucl_object_t *top = obj();
		     put(top, "a", ucl_object_fromint(1));
		     put(top, "a", ucl_object_fromint(2));
		     put(top, "c", ucl_object_fromint(3));
		     return top;
	     }},
	    {"build_key_escapes", [] {
		     ucl_object_t *top = obj();
		     // The list includes an empty key, and a pair that differs only in case and must stay
		     // two members.
		     const char *keys[] = {"with space", "quo\"te", "back\\slash", "new\nline", "",
		         "sl/ash", "caf\xc3\xa9", "Key", "key"};
		     int n = 1;
		     for (const char *k : keys)
			     put(top, k, ucl_object_fromint(n++));
		     // The nine keys above took the values 1 to 9, so n is 10 here. The explicit length 3
		     // cuts the key to "abc".
		     put(top, "abcdef", ucl_object_fromint(n), true, 3);
		     return top;
	     }},
	    {"build_nested_empty", [] {
		     ucl_object_t *top = obj();
		     put(top, "o", obj(), false);
		     put(top, "a", arr(), false);
		     // This branch is built from the inside out, each container filled before it is handed
		     // to its parent; build_state_reply does it the other way round.
		     ucl_object_t *deepest = obj();
		     put(deepest, "k", str("v"));
		     ucl_object_t *deeper = arr();
		     append(deeper, deepest);
		     append(deeper, ucl_object_fromint(7));
		     ucl_object_t *deep = obj();
		     put(deep, "list", deeper);
		     put(top, "deep", deep);
		     return top;
	     }},
	    {"build_numbers", [] {
		     ucl_object_t *top = arr();
		     // The int64_t{} wrappers give the list one element type, which the braced list needs
		     // to be deduced. The values sit on both sides of the 32-bit limits and at the 64-bit
		     // ends.
		     for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{42}, INT64_MAX,
		              INT64_MIN, int64_t{2147483647}, int64_t{2147483648},
		              int64_t{-2147483649}})
			     append(top, ucl_object_fromint(v));
		     // The order is part of the case, as the output is compared byte for byte. The list
		     // covers negative zero, the smallest subnormal, whole numbers around the 32-bit
		     // limits, values close to 1, infinities and NaN. NAN is a float constant, so it needs
		     // the cast for the list to be all double.
		     for (double v : {0.0, -0.0, 1.0, -1.0, 1.5, 0.1, 0.5, 2.0 / 3.0,
		              3.14159265358979, 1e10, 1e15, 1e16, 1e100, 1e-10, 1e-7, 1e-6, 5e-324,
		              2147483647.0, 2147483648.0, -2147483648.0, -2147483649.0,
		              3000000000.5, 1.00000001, 1.0000001, 100.25, 123456.789, 0.0000001,
		              0.00000012345, 1e300, -1e-10, 1234567.0000000001, HUGE_VAL,
		              -HUGE_VAL, static_cast<double>(NAN)})
			     append(top, ucl_object_fromdouble(v));
		     return top;
	     }},
	    {"build_realistic", [] {
		     ucl_object_t *p1 = obj();
		     put(p1, "name", str("pkg-a"), false);
		     put(p1, "version", str("1.2.3_1"), false);
		     put(p1, "size", ucl_object_fromint(123456), false);
		     put(p1, "url", str("https://example.org/a/b?c=d&e=f"), false);
		     ucl_object_t *pk = arr();
		     append(pk, p1);
		     ucl_object_t *top = obj();
		     put(top, "packages", pk, false);
		     put(top, "status", str("ok"), false);
		     put(top, "timestamp", ucl_object_fromint(1700000000), false);
		     return top;
	     }},
	    {"build_replace_delete", [] {
		     ucl_object_t *top = obj();
		     put(top, "a", ucl_object_fromint(1));
		     put(top, "b", ucl_object_fromint(2));
		     put(top, "c", ucl_object_fromint(3));
		     // EXPECT_ is used because this lambda returns a value, and an ASSERT_ macro would
		     // need a void function.
		     EXPECT_TRUE(ucl_object_replace_key(top, str("B"), "b", 0, true));
		     EXPECT_TRUE(ucl_object_delete_key(top, "a"));
		     // "a" is deleted before it is added again, so this is a fresh member and not a second
		     // value of the old key; its place in the output shows that.
		     put(top, "a", ucl_object_fromint(4));
		     return top;
	     }},
	    {"build_sorted_pkgs", [] {
		     // The pairs are chosen for the comparison: "core" and "Core" differ only in case, and
		     // 24.1_3 and 24.1_10 sort one way as text and the other way as numbers.
		     return sorted_packages({{"zeta", "1.0"}, {"core", "24.1_3"}, {"ab", "9"},
		         {"core", "24.1_10"}, {"Core", "1"}, {"plugin-x", "2.0"}, {"b", "1"}});
	     }},
	    {"build_state_reply", [] {
		     ucl_object_t *top = obj();
		     put_text(top, "hostname", "host1");
		     for (const char *s : {"INIT", "READY", "DISKS"})
			     put_text(top, "state", s);
		     ucl_object_t *disks = arr();
		     // The array goes into the tree while still empty and receives its element afterwards,
		     // so later changes through the disks pointer must show up in the emitted tree.
		     // settings below is filled the same way.
		     put(top, "disks", disks, true, 5);
		     ucl_object_t *d = obj();
		     put_text(d, "name", "ada0");
		     put(d, "size", ucl_object_fromint(256060514304), true, 4);
		     put(d, "ssd", ucl_object_frombool(true), true, 3);
		     append(disks, d);
		     ucl_object_t *settings = obj();
		     put(top, "install_settings", settings, true, 16);
		     // The cast turns the largest unsigned value into -1, because the integer constructor
		     // takes a signed 64-bit number.
		     put(settings, "u64max", ucl_object_fromint(static_cast<int64_t>(UINT64_MAX)), true, 6);
		     put(settings, "zfs", ucl_object_frombool(false), true, 3);
		     put_text(top, "features", "IS-RELEASE");
		     put_text(top, "features", "NEW-FSTYLE");
		     return top;
	     }},
	    {"build_state_single", [] {
		     ucl_object_t *top = obj();
		     put_text(top, "hostname", "host1");
		     // One value only, so "state" has no implicit array here, in contrast to the three
		     // values in build_state_reply.
		     put_text(top, "state", "INIT");
		     return top;
	     }},
	    {"build_string_flags", [] {
		     static const char s[] = "  a\"b\\c/d\n\te\x01 ";
		     static_assert(sizeof(s) - 1 == 14);
		     ucl_object_t *top = obj();
		     // A len of 0 means the whole string up to its NUL; the "len3" member passes 3 and so
		     // takes "abc" from "abcdef". The keys are not copied, so add must be given literals.
		     auto add = [top](const char *key, const char *value, size_t len, int flags) {
			     put(top, key, ucl_object_fromstring_common(value, len, flags), false);
		     };
		     add("raw", s, 0, UCL_STRING_RAW);
		     add("trim", s, 0, UCL_STRING_TRIM);
		     add("escape", s, 0, UCL_STRING_ESCAPE);
		     add("escape_trim", s, 0, UCL_STRING_ESCAPE | UCL_STRING_TRIM);
		     /* The layer has no UCL_STRING_PARSE* flags: these are the values
		      * libucl parses "  42 ", "true", "1.5", "10min", "1k" (twice,
		      * the second in bytes) and "abc" into. */
		     put(top, "parse_int", ucl_object_fromint(42), false);
		     put(top, "parse_bool", ucl_object_frombool(true), false);
		     put(top, "parse_double", ucl_object_fromdouble(1.5), false);
		     put(top, "parse_time", ucl_object_fromdouble(600), false);
		     put(top, "parse_k", ucl_object_fromint(1000), false);
		     put(top, "parse_k_bytes", ucl_object_fromint(1024), false);
		     put(top, "parse_str", str("abc"), false);
		     add("raw_digits", "42", 0, UCL_STRING_RAW);
		     add("len3", "abcdef", 3, UCL_STRING_RAW);
		     put(top, "embedded_nul", ucl_object_fromlstring("a\0b", 3), false);
		     put(top, "empty", str(""), false);
		     return top;
	     }},
	    {"build_top_double", [] { return ucl_object_fromdouble(2.5); }},
	    {"build_top_int", [] { return ucl_object_fromint(-12); }},
	    {"build_top_null", [] { return ucl_object_typed_new(UCL_NULL); }},
	    {"build_top_string", [] { return str("top\"level"); }},
	    {"build_two_implicit", [] {
		     ucl_object_t *top = obj();
		     put(top, "a", ucl_object_fromint(1));
		     put(top, "a", ucl_object_fromint(2));
		     put(top, "b", ucl_object_fromint(3));
		     put(top, "b", ucl_object_fromint(4));
		     return top;
	     }},
	    {"build_version_obj", [] {
		     // obj_ptr releases the sorted array when the builder returns; only its compact text
		     // goes into the result. That text is stored as a string, not as a subtree, so its
		     // quotes have to be escaped when the outer object is emitted.
		     obj_ptr pkgs(sorted_packages({{"core", "24.1"}, {"base", "14.1-p3"}}));
		     std::string p = compact(pkgs.get());
		     ucl_object_t *top = obj();
		     put_text(top, "product", "Example");
		     put_text(top, "series", "24.1");
		     put_text(top, "machine", "amd64");
		     put_text(top, "pkgs", p.c_str());
		     return top;
	     }},
	};
	return table;
}

// ---------------------------------------------------------------------------
// Cases where this layer differs from libucl on purpose.

enum class differs {
	refused,     // not strict JSON: refused with a parser error
	literal,     // parsed, but strings are taken literally
	all_values,  // every value of a repeated key is written
	not_offered, // built with a call the layer does not offer
};

// matches_libucl compares compact without a null check, so each literal or all_values entry must
// set it. standard may stay null, as for "variables", and then only the compact form is checked.
// Entries of the other two kinds need neither.
struct difference {
	const char *name;
	differs how;
	const char *reason;
	// For all_values and literal: the compact and standard bytes written.
	const char *compact = nullptr;
	const char *standard = nullptr;
};

// Names are case names without a file suffix. An entry takes precedence over the reference files
// in matches_libucl, including a .error.txt.
const difference differences[] = {
    {"comments", differs::refused, "configuration syntax: # and /* */ comments, bare string value"},
    {"no_top_braces", differs::refused, "configuration syntax: top object without braces"},
    {"ucl_syntax", differs::refused,
        "configuration syntax: unquoted keys, '=', ';', single quotes, trailing commas"},
    {"ucl_bare_values", differs::refused,
        "configuration syntax: bare words, multipliers and time suffixes"},
    {"ucl_bare_values_no_time_flag", differs::refused, "configuration syntax: bare values"},
    {"utf8_raw", differs::refused,
        "not JSON: a raw 0x1F byte inside a string and invalid UTF-8"},
    {"build_merged", differs::not_offered,
        "ucl_object_insert_key_merged is not offered: neither program merges"},
    {"variables", differs::literal, "variables ($FILENAME, ${CURDIR}, $$) are never expanded",
        R"({"f":"$FILENAME","fb":"${FILENAME}","prefix":"$FILENAMEx","dd":"$$ with $FILENAME","dd_alone":"$$","home":"$HOME","undef":"${UNDEF}","cur":"${CURDIR}"})"},
    {"dup_keys_head_array", differs::all_values,
        "libucl drops the later values of a key whose first value is an array",
        R"({"a":[[1],[2,3]],"b":1})",
        "{\n    \"a\": [\n        [\n            1\n        ],\n        [\n            2,\n"
        "            3\n        ]\n    ],\n    \"b\": 1\n}"},
    {"build_implicit_of_arrays", differs::all_values,
        "libucl drops the later values of a key whose first value is an array",
        R"({"disks":[["first"],["second"]],"tail":"s"})",
        "{\n    \"disks\": [\n        [\n            \"first\"\n        ],\n        [\n"
        "            \"second\"\n        ]\n    ],\n    \"tail\": \"s\"\n}"},
    {"sub_repo_dup", differs::all_values,
        "libucl emits only the first value of a repeated key looked up on its own, "
        "so the signed text would not cover the values iterated",
        R"([[{"name":"a"}],[{"name":"b"}]])",
        "[\n    [\n        {\n            \"name\": \"a\"\n        }\n    ],\n    [\n"
        "        {\n            \"name\": \"b\"\n        }\n    ]\n]"},
    {"sub_repo_object_dup", differs::all_values,
        "libucl emits only the first value of a repeated key looked up on its own",
        R"([{"name":"a"},{"name":"b"}])",
        "[\n    {\n        \"name\": \"a\"\n    },\n    {\n        \"name\": \"b\"\n    }\n]"},
};

const difference *
find_difference(const std::string &name)
{
	for (const difference &d : differences) {
		if (name == d.name)
			return &d;
	}
	// Null is the normal result: the case must then match the reference exactly.
	return nullptr;
}

// ---------------------------------------------------------------------------

bool
exists(const std::string &file)
{
	return fs::exists(golden_dir / file);
}

int
parser_flags(const std::string &name)
{
	if (!exists(name + ".flags.txt"))
		return 0;
	// "parser flags: 8 (UCL_PARSER_NO_IMPLICIT_ARRAYS)"
	std::string t = golden(name + ".flags.txt");
	// stoi skips the blank and stops at the first character that is not a digit, so " 8 (UCL_..."
	// gives 8. Without a colon, npos + 1 wraps to 0 and the whole text is parsed, which throws
	// unless it starts with a number.
	return std::stoi(t.substr(t.find(':') + 1));
}

// A member by name, without regard to case, first match in order, the way
// the repository client finds "repos" and "repo".
const ucl_object_t *
member(const ucl_object_t *obj, const std::string &name)
{
	ucl_object_iter_t it = ucl_object_iterate_new(obj);
	const ucl_object_t *cur, *found = nullptr;
	// found is tested first, so the iterator does not move past the match. The loop ends by its
	// condition and not by a return, which lets the iterator be freed below on both outcomes.
	while (found == nullptr && (cur = ucl_object_iterate_safe(it, true)) != nullptr) {
		size_t len = 0;
		const char *key = ucl_object_keyl(cur, &len);
		// Comparing the lengths first keeps "repo" from matching "repos", whose first four letters
		// are the same. Values without a key, such as array elements, are passed over.
		if (key != nullptr && len == name.size() &&
		    strncasecmp(key, name.c_str(), len) == 0)
			found = cur;
	}
	ucl_object_iterate_free(it);
	return found;
}

// The value a case emits: built, parsed, or parsed and followed along its path.
// Returns null and sets error when the parser refused the input.
obj_ptr
make_case(const std::string &name, std::string &error, const ucl_object_t **emitted)
{
	// The .build.txt file decides how a case is made; the builder table is not consulted for a
	// parsed case. *emitted borrows from the returned tree and is valid only while the caller
	// holds that tree.
	if (exists(name + ".build.txt")) {
		auto b = builders().find(name);
		// A build file without a builder fails its test through this exception, instead of being
		// passed over.
		if (b == builders().end())
			throw std::runtime_error("no builder for " + name);
		obj_ptr top(b->second());
		*emitted = top.get();
		return top;
	}
	parsed p = parse(golden(name + ".in.json"), parser_flags(name));
	error = p.error;
	*emitted = p.obj.get();
	if (p.obj && exists(name + ".path.txt")) {
		std::istringstream path(golden(name + ".path.txt"));
		// Each step of the path is looked up inside the value found by the step before, so "repos
		// repo" goes down two levels. A step that is not found leaves *emitted null, which the
		// ASSERT_NE in matches_libucl reports.
		for (std::string step; path >> step && *emitted != nullptr;)
			*emitted = member(*emitted, step);
	}
	// p.obj is a member, which a return statement does not move by itself. The move hands over
	// ownership without moving the tree, so *emitted still points into it.
	return std::move(p.obj);
}

std::vector<std::string>
case_names()
{
	// The set gives a sorted list, as directory order is unspecified, and names a case once even
	// if both kinds of file exist.
	std::set<std::string> names;
	for (const auto &entry : fs::directory_iterator(golden_dir)) {
		std::string f = entry.path().filename().string();
		for (std::string_view suffix : {".in.json", ".build.txt"}) {
			// Other files of a case, such as .compact.json or .error.txt, end in neither suffix
			// and are ignored: "x.in.json" yields "x". The size test leaves out a file whose whole
			// name is the suffix.
			if (f.size() > suffix.size() && f.ends_with(suffix))
				names.insert(f.substr(0, f.size() - suffix.size()));
		}
	}
	return {names.begin(), names.end()};
}

class golden_case : public testing::TestWithParam<std::string> {};

TEST_P(golden_case, matches_libucl)
{
	const std::string &name = GetParam();
	const difference *d = find_difference(name);
	if (d != nullptr && d->how == differs::not_offered)
		GTEST_SKIP() << d->reason;
	std::string error;
	const ucl_object_t *emitted = nullptr;
	obj_ptr top = make_case(name, error, &emitted);

	// Checked before the .error.txt branch because for these cases the error text is this layer's
	// own: any non-empty message will do.
	if (d != nullptr && d->how == differs::refused) {
		EXPECT_EQ(top, nullptr) << d->reason;
		EXPECT_NE(error, "") << d->reason;
		return;
	}
	if (exists(name + ".error.txt")) {
		EXPECT_EQ(top, nullptr);
		// The reference file ends its message with a newline, which the parser's error lacks.
		EXPECT_EQ(error + "\n", golden(name + ".error.txt"));
		return;
	}
	ASSERT_NE(emitted, nullptr) << error;
	if (d != nullptr) {
		EXPECT_EQ(compact(emitted), d->compact) << d->reason;
		if (d->standard != nullptr) {
			EXPECT_EQ(standard(emitted), d->standard) << d->reason;
		}
		// Guards the list itself: once the output equals the reference, the entry no longer
		// describes a difference and the test fails.
		EXPECT_NE(compact(emitted), golden(name + ".compact.json")) << d->reason;
		return;
	}
	EXPECT_EQ(compact(emitted), golden(name + ".compact.json"));
	EXPECT_EQ(standard(emitted), golden(name + ".json"));
}

// The directory is read when the tests are registered, before any of them runs. The case name
// becomes the test name, so file names before the suffix may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(reference, golden_case, testing::ValuesIn(case_names()),
    [](const testing::TestParamInfo<std::string> &info) { return info.param; });

TEST(golden_data, every_case_and_difference_is_known)
{
	std::vector<std::string> names = case_names();
	// A fixed count catches reference files that went missing, which would otherwise just produce
	// fewer tests. It must change with each case added or removed. The 29 built cases are the 28
	// in the builder table plus build_merged, which is not offered.
	EXPECT_EQ(names.size(), 78u); // 49 parsed, 29 built
	for (const difference &d : differences) {
		EXPECT_TRUE(exists(std::string(d.name) + ".in.json") ||
		    exists(std::string(d.name) + ".build.txt"))
		    << d.name;
	}
	// The opposite check, a build file that has no builder, is left to the exception in make_case.
	for (const auto &[name, b] : builders())
		EXPECT_TRUE(exists(name + ".build.txt")) << name;

}

} // namespace
