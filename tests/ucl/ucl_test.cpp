// The JSON layer beyond the reference data: what the strict parser refuses,
// the builder and lookup edges, ordering, reference counts, and why every
// value of a repeated key is emitted.
#include "ucl_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <malloc.h>
#include <vector>

using namespace ucltest;

namespace {

using namespace std::string_literals;

struct refused_case {
	const char *what;
	std::string input;
	const char *error; // a part of the parser's error text
};

TEST(ucl_parser, refuses_what_is_not_strict_json)
{
	const refused_case cases[] = {
	    {"lone continuation byte", "{\"a\":\"\x80\"}", "'invalid utf-8 sequence', character: '0x80'"},
	    {"overlong encoding", "{\"a\":\"\xc0\xaf\"}", "invalid utf-8 sequence"},
	    {"encoded surrogate", "{\"a\":\"\xed\xa0\x80\"}", "invalid utf-8 sequence"},
	    {"above U+10FFFF", "{\"a\":\"\xf4\x90\x80\x80\"}", "invalid utf-8 sequence"},
	    {"cut sequence", "{\"a\":\"\xe2\x82\"}", "invalid utf-8 sequence"},
	    {"invalid utf-8 in a key", "{\"\xff\":1}", "invalid utf-8 sequence"},
	    {"zero byte in a string", "{\"a\":\"x\0y\"}"s,
	        "column: 7 - 'unexpected control character', character: '0x00'"},
	    {"zero byte between tokens", "{\0\"a\":1}"s, "key must be a quoted string"},
	    {"zero byte after a number", "[1\0]"s, "invalid number"},
	    {"raw line end in a string", "[\"a\nb\"]", "unexpected newline"},
	    {"truncated object", "{\"a\":1", "at the end of chunk: unmatched open brace"},
	    {"truncated after colon", "{\"a\":", "at the end of chunk: unmatched open brace"},
	    {"truncated array", "[1,", "at the end of chunk: unmatched open brace"},
	    {"truncated key", "{\"a", "at the end of chunk: unfinished json string"},
	    {"truncated escape", "[\"\\", "at the end of chunk: unfinished json string"},
	    {"leading zero", "[01]", "column: 2 - 'invalid number'"},
	    {"bare fraction", "[.5]", "unexpected character"},
	    {"no fraction digits", "[1.]", "invalid number"},
	    {"plus sign", "[+1]", "unexpected character"},
	    {"lone minus", "[-]", "invalid number"},
	    {"no exponent digits", "[1e+]", "invalid number"},
	    {"hex", "[0x10]", "invalid number"},
	    {"huge integer", "[" + std::string(100000, '9') + "]", "numeric value out of range"},
	    {"negative overflow", "[-1e400]", "numeric value out of range"},
	    {"subnormal", "[4.9e-324]", "numeric value out of range"},
	    {"underflow", "[1e-400]", "numeric value out of range"},
	    {"cut literal", "[tru]", "unexpected character"},
	    {"capital literal", "[True]", "unexpected character"},
	    {"literal run on", "[truex]", "'unexpected character', character: 'x'"},
	    {"NaN", "[NaN]", "unexpected character"},
	    {"trailing comma in array", "[1,]", "string value must not be empty"},
	    {"trailing comma in object", "{\"a\":1,}", "key must be a quoted string"},
	    {"missing comma", "[1 2]", "delimiter is missing"},
	    {"missing colon", "{\"a\" 1}", "delimiter is missing"},
	    {"equals sign", "{\"a\"=1}", "delimiter is missing"},
	    {"unquoted key", "{a:1}", "key must be a quoted string"},
	    {"single quotes", "['a']", "unexpected character"},
	    {"wrong closer", "{\"a\":1]", "unexpected terminating symbol detected"},
	    {"unknown escape", "[\"\\q\"]", "invalid escape character"},
	    {"short unicode escape", "[\"\\u12\"]", "invalid utf escape"},
	    {"bad unicode escape", "[\"\\u12G4\"]", "invalid utf escape"},
	    {"block comment", "{/* c */}", "key must be a quoted string"},
	    {"hash comment", "{\"a\":1 # c\n}", "delimiter is missing"},
	    {"byte order mark", "\xef\xbb\xbf{}", "character: '0xef'"},
	    {"top-level number", "42", "error while parsing <unknown>: at the end of chunk: unfinished key"},
	    {"top-level literal", " true\n", "at the end of chunk: unfinished key"},
	    {"top-level string and more", "\"a\" 1", "unexpected character"},
	    {"too deep", std::string(129, '[') + std::string(129, ']'), "nesting is too deep"},
	    {"position on a later line", "{\n  \"a\": tru\n}",
	        "error while parsing <unknown>: line: 2, column: 7 - 'unexpected character', "
	        "character: 't'"},
	};
	for (const refused_case &c : cases) {
		parser_ptr p(ucl_parser_new(0));
		EXPECT_FALSE(ucl_parser_add_chunk(p.get(),
		    reinterpret_cast<const unsigned char *>(c.input.data()), c.input.size()))
		    << c.what;
		const char *err = ucl_parser_get_error(p.get());
		ASSERT_NE(err, nullptr) << c.what;
		EXPECT_NE(std::string(err).find(c.error), std::string::npos)
		    << c.what << ": " << err;
		EXPECT_EQ(ucl_parser_get_object(p.get()), nullptr) << c.what;
	}
}

TEST(ucl_parser, accepts_json_edges)
{
	const struct {
		const char *what;
		std::string input;
		std::string compact;
	} cases[] = {
	    {"deepest nesting allowed", std::string(128, '[') + std::string(128, ']'),
	        std::string(128, '[') + std::string(128, ']')},
	    {"anything after the document", "{\"a\":1} \0\xff\"garbage"s, "{\"a\":1}"},
	    {"white space only", " \t\r\n", "{}"},
	    {"valid UTF-8 and raw DEL",
	        "{\"fr\":\"caf\xc3\xa9\",\"cjk\":\"\xe4\xb8\xad\",\"emoji\":\"\xf0\x9f\x98\x80\","
	        "\"del\":\"a\x7f" "b\"}",
	        "{\"fr\":\"caf\xc3\xa9\",\"cjk\":\"\xe4\xb8\xad\",\"emoji\":\"\xf0\x9f\x98\x80\","
	        "\"del\":\"a\\uFFFDb\"}"},
	    {"number forms", "[-0,0.0,1E+2,2.2250738585072014e-308,-9223372036854775808,0e-400]",
	        "[0,0.0,100.0,2.2250738585072e-308,-9223372036854775808,0.0]"},
	};
	for (const auto &c : cases) {
		parsed p = parse(c.input);
		ASSERT_NE(p.obj, nullptr) << c.what << ": " << p.error;
		EXPECT_EQ(compact(p.obj.get()), c.compact) << c.what;
	}
}

TEST(ucl_utf8, valid_text_is_what_the_parser_takes_in_a_string)
{
	const struct {
		std::string text;
		bool valid;
	} cases[] = {
	    {"", true},
	    {"plain", true},
	    {"caf\xc3\xa9", true},
	    {"\xe4\xb8\xad", true},
	    {"\xf0\x9f\x98\x80", true},
	    {"\xf4\x8f\xbf\xbf", true},
	    {"\x80", false},
	    {"\xc0\xaf", false},
	    {"\xed\xa0\x80", false},
	    {"\xf4\x90\x80\x80", false},
	    {"\xe2\x82", false},
	    {"\xff\xfe", false},
	    {"ok\xc3", false},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(ucl_utf8_valid(c.text.data(), c.text.size()), c.valid) << c.text;
		EXPECT_EQ(parse("[\"" + c.text + "\"]").obj != nullptr, c.valid) << c.text;
	}
}

TEST(ucl_parser, document_outlives_parser_and_one_document_per_parser)
{
	parser_ptr p(ucl_parser_new(0));
	ASSERT_TRUE(ucl_parser_add_string(p.get(), "{\"a\":[1]}", 0));
	EXPECT_EQ(ucl_parser_get_error(p.get()), nullptr);
	obj_ptr doc(ucl_parser_get_object(p.get()));

	EXPECT_FALSE(ucl_parser_add_string(p.get(), "{\"b\":2}", 0));
	EXPECT_NE(ucl_parser_get_error(p.get()), nullptr);
	EXPECT_EQ(ucl_parser_get_object(p.get()), nullptr);

	p.reset();
	EXPECT_EQ(compact(doc.get()), "{\"a\":[1]}");

	parser_ptr q(ucl_parser_new(0));
	EXPECT_FALSE(ucl_parser_add_chunk(q.get(), nullptr, 5));
	EXPECT_FALSE(ucl_parser_add_chunk(nullptr, reinterpret_cast<const unsigned char *>("{}"), 2));
}

// Without implicit arrays a repeated key's values go into an array, which
// shows no key: its first value may go under another key elsewhere, which
// rewrites the text of its old key in place (a short key) or frees it (a
// long one).  An object wide enough to index its keys still finds, replaces
// and deletes the key.
TEST(ucl_parser, explicit_array_keeps_its_key_when_its_first_value_moves)
{
	const struct {
		std::string key, moved_to;
	} cases[] = {
	    {"k", "x"},
	    {"a key past fifteen bytes", "a key past fifteen bytes, moved under a longer one"},
	};
	for (const auto &c : cases) {
		std::string doc = "{";
		for (int i = 0; i < 20; i++)
			doc += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
		doc += "\"" + c.key + "\":1,\"" + c.key + "\":2}";
		parsed p = parse(doc, UCL_PARSER_NO_IMPLICIT_ARRAYS);
		ASSERT_NE(p.obj, nullptr) << p.error;
		const ucl_object_t *arr = ucl_object_lookup(p.obj.get(), c.key.c_str());
		ASSERT_EQ(compact(arr), "[1,2]") << c.key;
		ucl_object_iter_t it = nullptr;
		const ucl_object_t *first = ucl_object_iterate(arr, &it, true);
		obj_ptr other(ucl_object_typed_new(UCL_OBJECT));
		ASSERT_TRUE(ucl_object_insert_key(other.get(), ucl_object_ref(first), c.moved_to.c_str(), 0, true));

		EXPECT_EQ(ucl_object_lookup(p.obj.get(), c.key.c_str()), arr) << c.key;
		ASSERT_TRUE(ucl_object_replace_key(p.obj.get(), ucl_object_fromint(3), c.key.c_str(), 0, true));
		std::string shown = compact(p.obj.get());
		EXPECT_EQ(shown.substr(shown.find(",\"" + c.key)), ",\"" + c.key + "\":3}") << c.key;
		EXPECT_TRUE(ucl_object_delete_key(p.obj.get(), c.key.c_str())) << c.key;
		EXPECT_EQ(ucl_object_lookup(p.obj.get(), c.key.c_str()), nullptr) << c.key;
		EXPECT_EQ(compact(other.get()), "{\"" + c.moved_to + "\":1}");
	}
}

// The repository client signs what it emits of "repo" and then reads every
// value that iteration over "repo" yields.  Both must cover the same values,
// so an answer with a repeated "repo" can never pass with unsigned entries.
TEST(ucl_emit, signed_text_covers_every_value_iterated)
{
	for (const char *answer : {
	         R"({"repos":{"repo":[{"name":"a"}],"repo":[{"name":"evil"}]}})",
	         R"({"repos":{"repo":{"name":"a"},"repo":{"name":"evil"}}})",
	         R"({"repos":{"repo":[{"name":"a"}],"repo":{"name":"evil"}}})",
	     }) {
		parsed p = parse(answer);
		ASSERT_NE(p.obj, nullptr);
		const ucl_object_t *repo =
		    ucl_object_lookup(ucl_object_lookup(p.obj.get(), "repos"), "repo");
		std::string signed_text = standard(repo);
		EXPECT_NE(signed_text.find("evil"), std::string::npos) << answer;
		// What the client looks for verbatim in the raw answer is not there.
		EXPECT_EQ(std::string(answer).find(compact(repo)), std::string::npos) << answer;
	}
}

TEST(ucl_emit, chain_link_on_its_own_and_refusals)
{
	parsed p = parse(R"({"k":1,"k":2,"k":3})");
	const ucl_object_t *head = ucl_object_lookup(p.obj.get(), "k");
	EXPECT_EQ(compact(head), "[1,2,3]");
	ucl_object_iter_t it = nullptr;
	ucl_object_iterate(head, &it, false);
	const ucl_object_t *second = ucl_object_iterate(head, &it, false);
	EXPECT_EQ(compact(second), "[2,3]"); // itself and the values behind it, as it iterates

	EXPECT_EQ(ucl_object_emit(nullptr, UCL_EMIT_JSON), nullptr);
	for (ucl_emitter unsupported : {UCL_EMIT_CONFIG, UCL_EMIT_YAML, UCL_EMIT_MSGPACK})
		EXPECT_EQ(ucl_object_emit(p.obj.get(), unsupported), nullptr);

	unsigned char *text = ucl_object_emit(p.obj.get(), UCL_EMIT_JSON);
	ASSERT_NE(text, nullptr);
	EXPECT_STREQ(reinterpret_cast<char *>(text), standard(p.obj.get()).c_str());
	std::free(text);
}

// Long strings are passed over sixteen bytes at a time: every byte must come
// out as it does on its own, at every place in the block and beside the
// neighbours closest to the escaped ranges.
TEST(ucl_emit, every_byte_escapes_alike_anywhere_in_a_long_string)
{
	const std::string around = " !#[]~\x80\xff\x1f";
	for (int c = 0; c < 256; c++) {
		const char byte = static_cast<char>(c);
		obj_ptr one(ucl_object_fromlstring(&byte, 1));
		std::string alone = compact(one.get());
		ASSERT_GE(alone.size(), 3u) << c;
		std::string escaped = alone.substr(1, alone.size() - 2);
		for (char next : around) {
			obj_ptr next_one(ucl_object_fromlstring(&next, 1));
			std::string next_alone = compact(next_one.get());
			std::string next_escaped = next_alone.substr(1, next_alone.size() - 2);
			for (size_t at = 0; at < 17; at++) {
				std::string text(17, next);
				text[at] = byte;
				std::string expected = "\"";
				for (size_t i = 0; i < text.size(); i++)
					expected += i == at ? escaped : next_escaped;
				expected += "\"";
				obj_ptr s(ucl_object_fromlstring(text.data(), text.size()));
				ASSERT_EQ(compact(s.get()), expected) << "byte " << c << " at " << at
				                                      << " among " << int(next);
			}
		}
	}
}

// Short strings and the rest of long ones are checked at once, in words and
// blocks that overlap: an escaped byte must be found at every place, in
// strings of every length around those sizes.
TEST(ucl_emit, strings_of_every_length_escape_alike)
{
	for (const char byte : "\x00\x1f\"\\\x7f\n x\x80\xff"s) {
		obj_ptr one(ucl_object_fromlstring(&byte, 1));
		std::string alone = compact(one.get());
		std::string escaped = alone.substr(1, alone.size() - 2);
		for (size_t len = 1; len <= 40; len++) {
			for (size_t at = 0; at < len; at++) {
				std::string text(len, 'a');
				text[at] = byte;
				std::string expected =
				    "\"" + std::string(at, 'a') + escaped + std::string(len - at - 1, 'a') + "\"";
				obj_ptr s(ucl_object_fromlstring(text.data(), text.size()));
				ASSERT_EQ(compact(s.get()), expected)
				    << "byte " << int(static_cast<unsigned char>(byte)) << " at " << at << " of " << len;
			}
		}
	}
}

// The caller frees one block, and a long-running process that emits again
// and again needs it no larger than the text: a buffer grown by doubling
// would leave up to half of it unused, in fresh pages above the allocator's
// mapping threshold.
TEST(ucl_emit, the_text_is_one_block_of_its_own_size)
{
	std::string big = "[";
	for (int i = 0; i < 3000; i++)
		big += (i > 0 ? ",\"" : "\"") + std::string(100, 'a' + i % 26) + "\"";
	big += "]";
	for (const std::string &doc : {"{}"s, R"({"a":[1,2.5,"\u0001"],"b":{}})"s, big}) {
		parsed p = parse(doc);
		ASSERT_NE(p.obj, nullptr) << p.error;
		for (ucl_emitter type : {UCL_EMIT_JSON, UCL_EMIT_JSON_COMPACT}) {
			size_t len = 0;
			unsigned char *text = ucl_object_emit_len(p.obj.get(), type, &len);
			ASSERT_NE(text, nullptr);
			// glibc rounds a block up to 16 bytes, a mapped one to its page.
			size_t slack = len + 1 < (64u << 10) ? 32 : 4096 + 32;
			EXPECT_LE(malloc_usable_size(text), len + 1 + slack) << doc.size() << " " << type;
			std::free(text);
		}
	}
}

// Multi-megabyte texts, far past the sizes the allocator serves from fresh
// mappings: the scratch buffer grows many times and still holds every byte
// once, and a shorter text written after them is not mixed with their rest.
TEST(ucl_emit, large_document_round_trips)
{
	std::string doc = "{\"repos\":[";
	for (int i = 0; i < 20000; i++) {
		if (i > 0)
			doc += ',';
		doc += "{\"name\":\"repo" + std::to_string(i) + "\",\"descr\":\"a \\\"quoted\\\"\\n" +
		    std::string(static_cast<size_t>(i % 97), 'x') + "\",\"n\":" + std::to_string(-i) +
		    ",\"v\":[true,null,0.500000,{}]}";
	}
	doc += "]}";
	parsed p = parse(doc);
	ASSERT_NE(p.obj, nullptr) << p.error;
	EXPECT_EQ(compact(p.obj.get()), doc);

	size_t len = 0;
	unsigned char *text = ucl_object_emit_len(p.obj.get(), UCL_EMIT_JSON, &len);
	ASSERT_NE(text, nullptr);
	EXPECT_GT(len, doc.size());
	EXPECT_EQ(std::strlen(reinterpret_cast<char *>(text)), len);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(text) + len - 2), "\n}");
	std::free(text);

	parsed shorter = parse(R"({"a":[1,"b"]})");
	ASSERT_NE(shorter.obj, nullptr) << shorter.error;
	EXPECT_EQ(compact(shorter.obj.get()), R"({"a":[1,"b"]})");
	EXPECT_EQ(compact(p.obj.get()), doc);
}

// Each thread writes into a scratch buffer of its own: texts emitted at the
// same time, each growing its buffer, come out whole.
TEST(ucl_emit, threads_emit_side_by_side)
{
	std::vector<std::string> docs;
	for (int t = 0; t < 4; t++) {
		std::string doc = "[";
		for (int i = 0; i < 2000 * (t + 1); i++)
			doc += (i > 0 ? ",\"" : "\"") + std::string(40, static_cast<char>('a' + t)) + "\"";
		docs.push_back(doc + "]");
	}
	std::vector<std::string> out(docs.size());
	std::vector<std::thread> threads;
	for (size_t t = 0; t < docs.size(); t++) {
		threads.emplace_back([&, t] {
			parsed p = parse(docs[t]);
			for (int round = 0; round < 20 && p.obj != nullptr; round++)
				out[t] = compact(p.obj.get());
		});
	}
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(out, docs);
}

TEST(ucl_build, insert_and_append_refusals_leave_things_unchanged)
{
	obj_ptr top(ucl_object_typed_new(UCL_OBJECT));
	obj_ptr elt(ucl_object_fromint(1));
	EXPECT_FALSE(ucl_object_insert_key(nullptr, elt.get(), "k", 0, true));
	EXPECT_FALSE(ucl_object_insert_key(top.get(), nullptr, "k", 0, true));
	EXPECT_FALSE(ucl_object_insert_key(top.get(), elt.get(), nullptr, 0, true));
	for (ucl_object_t *not_object :
	    {ucl_object_typed_new(UCL_ARRAY), ucl_object_fromstring("s"), ucl_object_fromint(3)}) {
		std::string before = compact(not_object);
		EXPECT_FALSE(ucl_object_insert_key(not_object, elt.get(), "k", 0, true));
		EXPECT_EQ(compact(not_object), before);
		ucl_object_unref(not_object);
	}
	EXPECT_FALSE(ucl_array_append(top.get(), elt.get()));
	EXPECT_FALSE(ucl_array_append(nullptr, elt.get()));
	EXPECT_EQ(compact(top.get()), "{}");

	// A null value quietly becomes an object, as in libucl.
	obj_ptr null_top(ucl_object_typed_new(UCL_NULL));
	ASSERT_TRUE(ucl_object_insert_key(null_top.get(), elt.release(), "k", 0, true));
	EXPECT_EQ(compact(null_top.get()), "{\"k\":1}");

	EXPECT_FALSE(ucl_object_delete_key(null_top.get(), "missing"));
	EXPECT_TRUE(ucl_object_replace_key(null_top.get(), ucl_object_frombool(true), "new", 0, true));
	EXPECT_EQ(compact(null_top.get()), "{\"k\":1,\"new\":true}");
	EXPECT_EQ(ucl_object_lookup(ucl_object_lookup(null_top.get(), "k"), "k"), nullptr);
	EXPECT_EQ(ucl_object_typed_new(UCL_USERDATA), nullptr); // not supported
	EXPECT_EQ(ucl_object_fromstring(nullptr), nullptr);
}

// Objects past a handful of members are looked up through an index; order,
// repeated keys, replacement and deletion must behave as in small ones.
TEST(ucl_build, wide_object_keeps_order_and_lookups)
{
	obj_ptr top(ucl_object_typed_new(UCL_OBJECT));
	std::string expected = "{";
	for (int i = 0; i < 1000; i++) {
		std::string key = "k" + std::to_string(i);
		ASSERT_TRUE(ucl_object_insert_key(top.get(), ucl_object_fromint(i), key.c_str(), 0, true));
	}
	ASSERT_TRUE(ucl_object_insert_key(top.get(), ucl_object_fromint(-1), "k500", 0, true));
	ASSERT_TRUE(ucl_object_replace_key(top.get(), ucl_object_fromstring("r"), "k10", 0, true));
	ASSERT_TRUE(ucl_object_delete_key(top.get(), "k20"));
	ASSERT_TRUE(ucl_object_insert_key(top.get(), ucl_object_fromint(20), "k20", 0, true));
	for (int i = 0; i < 1000; i++) {
		if (i == 20)
			continue;
		std::string value = i == 10 ? "\"r\"" : i == 500 ? "[500,-1]" : std::to_string(i);
		expected += "\"k" + std::to_string(i) + "\":" + value + ",";
	}
	expected += "\"k20\":20}";
	EXPECT_EQ(compact(top.get()), expected);
	EXPECT_EQ(ucl_object_toint(ucl_object_lookup(top.get(), "k999")), 999);
	EXPECT_EQ(ucl_object_toint(ucl_object_lookup(top.get(), "k500")), 500);
	EXPECT_STREQ(ucl_object_tostring(ucl_object_lookup(top.get(), "k10")), "r");
	EXPECT_EQ(ucl_object_lookup(top.get(), "K999"), nullptr);

	// The same through the parser, folding case.
	std::string doc = "{";
	for (int i = 0; i < 100; i++)
		doc += "\"Key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
	doc += "\"KEY7\":-7}";
	parsed p = parse(doc, UCL_PARSER_KEY_LOWERCASE);
	ASSERT_NE(p.obj, nullptr);
	EXPECT_EQ(compact(ucl_object_lookup(p.obj.get(), "kEy7")), "[7,-7]");
	EXPECT_EQ(ucl_object_toint(ucl_object_lookup(p.obj.get(), "KEY99")), 99);
}

TEST(ucl_compare, ordering)
{
	const struct {
		const char *pair; // a JSON array holding the two values
		int sign;
	} cases[] = {
	    {R"(["b","ab"])", -1},          // shorter string first
	    {R"(["Core","core"])", -1},     // then byte order
	    {R"(["a","a"])", 0},
	    {R"([1,1.5])", -1},             // integer and double: by type
	    {R"(["x",1])", 1},
	    {R"([1.0,1.5])", 0},            // libucl: differences below 1 are equal
	    {R"([2.5,1.0])", 1},
	    {R"([0,9000000000000000000])", -1}, // beyond int range: still by sign
	    {R"([-9000000000000000000,9000000000000000000])", -1},
	    {R"([false,true])", -1},
	    {R"([null,null])", 0},
	    {R"([[1,2],[3]])", 1},          // longer array last
	    {R"([[1,2],[1,3]])", -1},
	    {R"([{"a":1,"b":2},{"a":1,"c":2}])", 1}, // member missing in the second
	    {R"([{"a":1},{"a":2}])", -1},
	    {R"([{"a":1,"a":2},{"a":1,"b":2}])", -1}, // a repeated key counts once
	    {R"([{"a":1,"b":2},{"a":1,"a":2,"c":3}])", 1},
	};
	for (const auto &c : cases) {
		parsed p = parse(c.pair);
		ASSERT_NE(p.obj, nullptr) << c.pair;
		ucl_object_iter_t it = nullptr;
		const ucl_object_t *a = ucl_object_iterate(p.obj.get(), &it, true);
		const ucl_object_t *b = ucl_object_iterate(p.obj.get(), &it, true);
		int got = ucl_object_compare(a, b);
		EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.pair;
	}

	parsed big = parse("[9000000000000000000,-9000000000000000000,0,3000000000]");
	ucl_object_array_sort(big.obj.get(), ucl_object_compare_qsort);
	EXPECT_EQ(compact(big.obj.get()), "[-9000000000000000000,0,3000000000,9000000000000000000]");
}

// The numbers iteration yields of a value.
std::string
iterated(const ucl_object_t *v)
{
	std::string out;
	ucl_object_iter_t it = nullptr;
	while (const ucl_object_t *x = ucl_object_iterate(v, &it, false))
		out += (out.empty() ? "" : " ") + std::to_string(ucl_object_toint(x));
	return out;
}

// A value iterates as it is written, also one that sat behind another in a
// chain; and where libucl's result depends on nothing shared, it is libucl's.
TEST(ucl_values, iterate_as_written_and_give_libucl_results)
{
	auto chain = [](int n) {
		obj_ptr top(ucl_object_typed_new(UCL_OBJECT));
		for (int i = 1; i <= n; i++)
			EXPECT_TRUE(ucl_object_insert_key(top.get(), ucl_object_fromint(i), "a", 0, true));
		return top;
	};
	auto second = [](const ucl_object_t *top) {
		ucl_object_iter_t it = nullptr;
		const ucl_object_t *head = ucl_object_lookup(top, "a");
		ucl_object_iterate(head, &it, false);
		return ucl_object_ref(ucl_object_iterate(head, &it, false));
	};
	// 2, taken from behind 1 (its chain freed or not), under "a" of an object
	// of its own, then 3 under "a" there.
	auto under_a_again = [&](bool free_chain) {
		obj_ptr t1 = chain(2);
		obj_ptr t2(ucl_object_typed_new(UCL_OBJECT));
		ucl_object_t *two = second(t1.get());
		if (free_chain)
			t1.reset();
		EXPECT_TRUE(ucl_object_insert_key(t2.get(), two, "a", 0, true));
		obj_ptr three(ucl_object_fromint(3));
		if (ucl_object_insert_key(t2.get(), three.get(), "a", 0, true))
			three.release();
		return compact(t2.get()) + " " + iterated(ucl_object_lookup(t2.get(), "a"));
	};
	auto sorted = [](const char *json) {
		parsed p = parse(json);
		ucl_object_array_sort(p.obj.get(), ucl_object_compare_qsort);
		return compact(p.obj.get());
	};
	auto compared = [](const char *a, const char *b) {
		parsed pa = parse(a), pb = parse(b);
		return std::to_string(ucl_object_compare(pa.obj.get(), pb.obj.get()));
	};
	const struct {
		const char *what;
		std::function<std::string()> run;
		std::string gives;
	} cases[] = {
	    {"a value once behind another, given its key again, and one more value there",
	        [&] { return under_a_again(true); }, R"({"a":[2,3]} 2 3)"},
	    {"the same while the chain it sat in still holds it: it is frozen",
	        [&] { return under_a_again(false); }, R"({"a":2} 2)"},
	    {"the middle value of a chain, kept by an array after its object is freed",
	        [&] {
		        obj_ptr t1 = chain(3);
		        obj_ptr arr(ucl_object_typed_new(UCL_ARRAY));
		        EXPECT_TRUE(ucl_array_append(arr.get(), second(t1.get())));
		        t1.reset();
		        ucl_object_iter_t it = nullptr;
		        const ucl_object_t *middle = ucl_object_iterate(arr.get(), &it, true);
		        return compact(middle) + " " + iterated(middle) + " " + compact(arr.get());
	        },
	        "[2,3] 2 3 [[2,3]]"},
	    {"sort by a comparison that puts each of two after the other",
	        [&] { return sorted(R"([{"a":1},{"b":1}])"); }, R"([{"b":1},{"a":1}])"},
	    {"the same for three: glibc's merge of the first one with the other two",
	        [&] { return sorted(R"([{"a":1},{"b":1},{"c":1}])"); }, R"([{"c":1},{"b":1},{"a":1}])"},
	    {"compare with an object whose key was given twice, which counts once",
	        [&] { return compared(R"({"a":1,"b":2})", R"({"a":1,"a":2,"c":3})"); }, "1"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.run(), c.gives) << c.what;
}

TEST(ucl_access, conversions_and_cached_text)
{
	// Doubles past int64 saturate instead of being undefined.
	const struct {
		double v;
		int64_t i;
	} ints[] = {
	    {1e300, std::numeric_limits<int64_t>::max()},
	    {-1e300, std::numeric_limits<int64_t>::min()},
	    {NAN, 0},
	    {-2.9, -2},
	};
	for (const auto &c : ints) {
		obj_ptr d(ucl_object_fromdouble(c.v));
		EXPECT_EQ(ucl_object_toint(d.get()), c.i) << c.v;
	}

	obj_ptr n(ucl_object_fromint(-42));
	const char *text = ucl_object_tostring_forced(n.get());
	EXPECT_STREQ(text, "-42");
	EXPECT_EQ(ucl_object_tostring_forced(n.get()), text); // kept with the value
	EXPECT_EQ(ucl_object_tostring(n.get()), nullptr);

	EXPECT_EQ(ucl_object_tostring_forced(nullptr), nullptr);
	EXPECT_EQ(ucl_object_type(nullptr), UCL_NULL);
	EXPECT_EQ(ucl_object_key(nullptr), nullptr);
}

TEST(ucl_iterate, empty_and_reused_iterators)
{
	ucl_object_iter_t it = nullptr;
	EXPECT_EQ(ucl_object_iterate(nullptr, &it, true), nullptr);

	ucl_object_iter_t heap = ucl_object_iterate_new(nullptr);
	ASSERT_NE(heap, nullptr);
	EXPECT_EQ(ucl_object_iterate_safe(heap, true), nullptr);

	parsed p = parse(R"({"a":1,"b":2})");
	ucl_object_iterate_reset(heap, p.obj.get());
	EXPECT_STREQ(ucl_object_key(ucl_object_iterate_safe(heap, true)), "a");
	ucl_object_iterate_reset(heap, p.obj.get());
	int n = 0;
	while (ucl_object_iterate_safe(heap, false) != nullptr)
		n++;
	EXPECT_EQ(n, 2);
	EXPECT_EQ(ucl_object_iterate_safe(heap, false), nullptr); // stays at the end
	ucl_object_iterate_free(heap);
}

TEST(ucl_refs, references_and_large_trees)
{
	parsed p = parse(R"({"keep":{"x":1},"dup":"a","dup":"b"})");
	obj_ptr kept(ucl_object_ref(ucl_object_lookup(p.obj.get(), "keep")));
	ucl_object_iter_t it = nullptr;
	const ucl_object_t *head = ucl_object_lookup(p.obj.get(), "dup");
	ucl_object_iterate(head, &it, false);
	obj_ptr second(ucl_object_ref(ucl_object_iterate(head, &it, false)));
	p.obj.reset();
	EXPECT_EQ(compact(kept.get()), "{\"x\":1}");
	EXPECT_EQ(compact(second.get()), "\"b\""); // detached from its chain

	// Releasing must not recurse per value: a long chain and a deep tree.
	obj_ptr wide(ucl_object_typed_new(UCL_OBJECT));
	for (int i = 0; i < 100000; i++)
		ASSERT_TRUE(ucl_object_insert_key(wide.get(), ucl_object_fromint(i), "k", 1, false));
	wide.reset();
	ucl_object_t *deep = ucl_object_typed_new(UCL_ARRAY);
	for (int i = 0; i < 100000; i++) {
		ucl_object_t *outer = ucl_object_typed_new(UCL_ARRAY);
		ASSERT_TRUE(ucl_array_append(outer, deep));
		deep = outer;
	}
	ucl_object_unref(deep);
}

} // namespace

namespace {

// A value kept by one holder and shown by others: a value added after it
// under its key would be chained behind it, so the insertion fails, and
// neither the value nor the next holder that shows it changes.
TEST(ucl_refs, nothing_is_linked_to_a_shared_value)
{
	obj_ptr kept(ucl_object_typed_new(UCL_ARRAY));
	ASSERT_TRUE(ucl_array_append(kept.get(), ucl_object_fromstring("ada0")));
	auto holder = [&] {
		obj_ptr top(ucl_object_typed_new(UCL_OBJECT));
		EXPECT_TRUE(ucl_object_insert_key(top.get(), ucl_object_ref(kept.get()), "disks", 0, true));
		return top;
	};

	// A second value under the shared value's key, in a holder wide enough
	// to index its keys.
	obj_ptr wide = holder();
	std::string shown = R"({"disks":["ada0"])";
	for (int i = 0; i < 20; i++) {
		std::string key = "m" + std::to_string(i);
		ASSERT_TRUE(ucl_object_insert_key(wide.get(), ucl_object_fromint(i), key.c_str(), 0, true));
		shown += ",\"" + key + "\":" + std::to_string(i);
	}
	obj_ptr x(ucl_object_fromstring("x"));
	EXPECT_FALSE(ucl_object_insert_key(wide.get(), x.get(), "disks", 0, true));
	EXPECT_EQ(compact(wide.get()), shown + "}");
	EXPECT_EQ(ucl_object_lookup(wide.get(), "disks"), kept.get());
	obj_ptr next = holder();
	EXPECT_EQ(compact(next.get()), R"({"disks":["ada0"]})");
	wide.reset();

	// The shared value as the later one, behind a chain of the holder's own:
	// chained there, nothing can follow it.
	obj_ptr own(ucl_object_typed_new(UCL_OBJECT));
	ASSERT_TRUE(ucl_object_insert_key(own.get(), ucl_object_fromstring("a"), "disks", 0, true));
	ASSERT_TRUE(ucl_object_insert_key(own.get(), ucl_object_fromstring("b"), "disks", 0, true));
	ASSERT_TRUE(ucl_object_insert_key(own.get(), ucl_object_ref(kept.get()), "disks", 0, true));
	EXPECT_FALSE(ucl_object_insert_key(own.get(), x.get(), "disks", 0, true));
	EXPECT_EQ(compact(own.get()), R"({"disks":["a","b",["ada0"]]})");
	EXPECT_EQ(standard(own.get()), "{\n    \"disks\": [\n        \"a\",\n        \"b\",\n"
	    "        [\n            \"ada0\"\n        ]\n    ]\n}");
	EXPECT_EQ(compact(kept.get()), R"(["ada0"])");

	// It keeps its key: under another one, the other holders would show it
	// there.
	obj_ptr refused(ucl_object_ref(kept.get())); // still the caller's when refused
	EXPECT_FALSE(ucl_object_insert_key(own.get(), refused.get(), "nics", 0, true));
	EXPECT_EQ(ucl_object_lookup(own.get(), "nics"), nullptr);

	// Released with its last holder, whatever order they go in.
	next.reset();
	own.reset();
	EXPECT_EQ(compact(kept.get()), R"(["ada0"])");
}

} // namespace
