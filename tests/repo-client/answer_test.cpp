/* Reading the service's answer into the message list and repository records. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repo-client/repo.h"
#include "repo-client/ucl.h"
#include "support.h"

using namespace rc_test;

namespace {

// Complete records that the cases tell apart by name; R1 is the one with a non-empty conf.
const std::string R1 = R"({"abi":"FreeBSD:14:amd64","altabi":"freebsd:14:x86:64","conf":"Y29uZg==","descr":"One","name":"one"})";
const std::string R2 = R"({"abi":"a","altabi":"b","conf":"","descr":"Two","name":"two"})";
const std::string R3 = R"({"abi":"a","altabi":"b","conf":"","descr":"Three","name":"three"})";

// Builds the JSON of an answer. count, repo and messages go in as raw JSON, so a case can pass 2,
// "2" in quotes or an object; an empty count or messages leaves that member out altogether.
std::string
answer(const std::string &count, const std::string &repo,
    const std::string &messages = R"("messages":["hello"])")
{
	std::string s = "{";
	if (!count.empty())
		s += R"("count":)" + count + ",";
	if (!messages.empty())
		s += messages + ",";
	return s + R"("repos":{"repo":)" + repo + "}}";
}

struct read_result {
	int rc;
	std::string err;
	std::vector<std::string> names;
	std::vector<std::string> messages;
};

// Parses json, has repo_get_data read it, and gathers the outcome. text is handed on and selects
// messages_text, as the "-t" cases show.
read_result
read_answer(const std::string &json, int text = 0)
{
	// The records collect in the global g_repos, so those of an earlier call must go first. The
	// new ones stay there after the return, for repo_at.
	repos_reset();
	ucl_ptr top = parse(json);
	ptr_list messages{};
	read_result r{};
	r.err = capture([&] { r.rc = repo_get_data(top.get(), &messages, text); }).err;
	// The names are taken even when the call failed, so a case can state which records were stored
	// before the error.
	for (int32_t i = 0; i < g_repos.count; i++)
		r.names.emplace_back(static_cast<repo_entry *>(g_repos.items[i])->name);
	r.messages = texts(messages);
	// texts() has given the result its own strings, so the list and its elements can be released.
	ptr_list_clear(&messages, free);
	return r;
}

const repo_entry *
repo_at(int32_t i)
{
	// Past the end this gives a null pointer. The parsed tree is freed by the time tests call
	// this, so the records must not point into it.
	return i < g_repos.count ? static_cast<const repo_entry *>(g_repos.items[i]) : nullptr;
}

struct answer_case {
	const char *what;
	std::string json;
	int text;
	int rc;
	std::string err;
	std::vector<std::string> names;
	std::vector<std::string> messages;
};

class AnswerCase : public testing::TestWithParam<answer_case> {};

TEST_P(AnswerCase, Reads)
{
	const answer_case &c = GetParam();
	read_result r = read_answer(c.json, c.text);
	EXPECT_EQ(r.rc, c.rc);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.names, c.names);
	EXPECT_EQ(r.messages, c.messages);
}

const std::vector<std::string> hello = {"hello"};

// The expected lists also show where reading stops. A count of 256 is accepted and fails only in
// the comparison with the records, after one record and the messages are stored; 257 is refused
// before either is read. Counts beyond 32 bits are reported as the nearest limit. Cut to 32 bits,
// -4294967295 would become 1 and match its single record, so that case would wrongly succeed. A
// bad record makes the call fail without a warning, and the records before it stay.
INSTANTIATE_TEST_SUITE_P(Answer, AnswerCase, testing::Values(
	answer_case{"count as a number", answer("2", "[" + R1 + "," + R2 + "]"), 0, 0, "", {"one", "two"}, hello},
	answer_case{"count as a text", answer(R"("2")", "[" + R1 + "," + R2 + "]"), 0, 0, "", {"one", "two"}, hello},
	answer_case{"count with a letter after it", answer(R"("2x")", "[" + R1 + "," + R2 + "]"), 0, 0, "", {"one", "two"}, hello},
	answer_case{"count of letters is 0", answer(R"("ab")", "[]"), 0, 0, "", {}, hello},
	answer_case{"count 0 and no record", answer("0", "[]"), 0, 0, "", {}, hello},
	answer_case{"count 256", answer("256", "[" + R1 + "]"), 0, -1,
	    warning("error: repos count do not match: 1 != 256"), {"one"}, hello},
	answer_case{"count 257", answer("257", "[]"), 0, -1, warning("invalid JSON 'count': 257"), {}, {}},
	answer_case{"count -1", answer("-1", "[]"), 0, -1, warning("invalid JSON 'count': -1"), {}, {}},
	/* 2^32 + 2 must not wrap round to 2. */
	answer_case{"count beyond 32 bits", answer("4294967298", "[" + R1 + "," + R2 + "]"), 0, -1,
	    warning("invalid JSON 'count': 2147483647"), {}, {}},
	answer_case{"count beyond 32 bits, negative", answer(R"("-4294967295")", "[" + R1 + "]"), 0, -1,
	    warning("invalid JSON 'count': -2147483648"), {}, {}},
	answer_case{"no count", answer("", "[]"), 0, -1, warning("invalid JSON, no 'count'"), {}, {}},
	answer_case{"more records than count", answer("2", "[" + R1 + "," + R2 + "," + R3 + "]"), 0, -1,
	    warning("error: repos count do not match: 3 != 2"), {"one", "two", "three"}, hello},
	answer_case{"no messages", answer("0", "[]", ""), 0, -1, warning("invalid JSON, no 'messages'"), {}, {}},
	answer_case{"messages_text without -t", answer("0", "[]", R"("messages_text":["t"])"), 0, -1,
	    warning("invalid JSON, no 'messages'"), {}, {}},
	answer_case{"-t without messages_text", answer("0", "[]"), 1, -1, warning("invalid JSON, no 'messages'"), {}, {}},
	answer_case{"-t reads messages_text", answer("0", "[]", R"("messages":["h"],"messages_text":["t1","t2"])"), 1, 0,
	    "", {}, {"t1", "t2"}},
	answer_case{"empty messages", answer("0", "[]", R"("messages":[])"), 0, 0, "", {}, {}},
	answer_case{"one message as a text", answer("0", "[]", R"("messages":"only")"), 0, 0, "", {}, {"only"}},
	answer_case{"messages as an object", answer("0", "[]", R"("messages":{"a":"x","b":"y"})"), 0, 0, "", {}, {"x", "y"}},
	answer_case{"member names in any case", R"({"COUNT":1,"Messages":["m"],"REPOS":{"Repo":[{"ABI":"a","AltAbi":"b","Conf":"","DESCR":"d","NAME":"upper"}]}})",
	    0, 0, "", {"upper"}, {"m"}},
	answer_case{"repo as an object of records", answer("2", R"({"x":)" + R1 + R"(,"y":)" + R2 + "}"), 0, 0, "", {"one", "two"}, hello},
	answer_case{"no repos", R"({"count":0,"messages":[]})", 0, -1, warning("invalid JSON: cannot find 'repos'"), {}, {}},
	answer_case{"repos is an array", R"({"count":0,"messages":[],"repos":[{"repo":[]}]})", 0, -1,
	    warning("invalid JSON: cannot find 'repo'"), {}, {}},
	answer_case{"no repo", R"({"count":0,"messages":[],"repos":{}})", 0, -1, warning("invalid JSON: cannot find 'repo'"), {}, {}},
	answer_case{"top level is an array", R"([{"count":0}])", 0, -1, warning("invalid JSON, no 'count'"), {}, {}},
	answer_case{"a record without name", answer("2", "[" + R1 + R"(,{"abi":"a","altabi":"b","conf":"","descr":"d"}])"), 0, -1,
	    "", {"one"}, hello},
	answer_case{"a record that is not an object", answer("1", R"(["text"])"), 0, -1, "", {}, hello}
), [](const testing::TestParamInfo<answer_case> &info) {
	// GoogleTest accepts only letters, digits and underscores here, so "count -1" becomes
	// "count__1". The results must be unique: two descriptions that differ only in punctuation
	// would clash.
	std::string n = info.param.what;
	for (char &ch : n)
		if (!isalnum(static_cast<unsigned char>(ch)))
			ch = '_';
	return n;
});

TEST(Answer, OptionalMembersAndTheirTextForms)
{
	// The first record has all the optional members, the second none of them, and its abi and
	// altabi are not strings.
	read_result r = read_answer(answer("2", R"([{"abi":"a","altabi":"b","conf":"Yw==","descr":"d","name":"full","help":"h","fingerprint":"f","fpname":"fp","osversion":null,"product":"Kestrix Vexa","cert":"c","key":"k","default":"yes","is_release":"YES"},)"
	    R"({"abi":1,"altabi":true,"conf":"","descr":"","name":"bare"}])"));
	ASSERT_EQ(r.rc, 0) << r.err;

	const repo_entry *full = repo_at(0);
	EXPECT_STREQ(full->help, "h");
	EXPECT_STREQ(full->fingerprint, "f");
	EXPECT_STREQ(full->fpname, "fp");
	// A JSON null counts as a present member and is read as the text "null", not as a null
	// pointer.
	EXPECT_STREQ(full->osversion, "null");
	EXPECT_STREQ(full->product, "Kestrix Vexa");
	EXPECT_STREQ(full->cert, "c");
	EXPECT_STREQ(full->key, "k");
	EXPECT_EQ(full->def, 1);
	EXPECT_EQ(full->is_release, 1);

	const repo_entry *bare = repo_at(1);
	// Numbers and booleans are taken in their text form where a string is expected.
	EXPECT_STREQ(bare->abi, "1");
	EXPECT_STREQ(bare->altabi, "true");
	EXPECT_STREQ(bare->descr, "");
	// An absent optional member is a null pointer, which keeps it distinct from a present but
	// empty one such as descr.
	for (const char *absent : {bare->help, bare->fingerprint, bare->fpname, bare->osversion,
	         bare->product, bare->cert, bare->key})
		EXPECT_EQ(absent, nullptr);
	EXPECT_EQ(bare->def, 0);
	EXPECT_EQ(bare->is_release, 0);
}

TEST(Answer, DefaultOnlyForTheTextYes)
{
	struct {
		const char *value;
		int32_t def;
	} cases[] = {
		{R"("yes")", 1}, {R"("YES")", 1}, {R"("yEs")", 1},
		{"true", 0}, {"1", 0}, {R"("y")", 0}, {R"("yes ")", 0}, {R"(["yes"])", 0},
	};
	// Only a string equal to "yes" in any case sets the flag. The boolean true, the number 1, a
	// trailing space or an array around the word leave it 0, and none of them makes the record
	// fail.
	for (const auto &c : cases) {
		read_result r = read_answer(answer("1", R"([{"abi":"a","altabi":"b","conf":"","descr":"d","name":"n","default":)" +
		    std::string(c.value) + "}]"));
		ASSERT_EQ(r.rc, 0) << c.value << r.err;
		EXPECT_EQ(repo_at(0)->def, c.def) << c.value;
	}
}

TEST(Lookups, ResultsAndOutParameters)
{
	ucl_ptr top = parse(R"({"Key":"v","n":7,"list":["a",1,null],"one":"x"})");

	const ucl_object_t *obj = nullptr;
	// The member is spelled "Key", so finding it as "key" shows that names match in any case.
	EXPECT_EQ(ucl_get_obj(top.get(), "key", &obj), 1);
	EXPECT_STREQ(ucl_object_tostring(obj), "v");
	// obj gets a known pointer first, so that a store by the failed lookup would show. "ke" is
	// only the beginning of a name and must not match.
	obj = top.get();
	EXPECT_EQ(ucl_get_obj(top.get(), "ke", &obj), 0);
	EXPECT_EQ(obj, top.get()) << "nothing stored when absent";

	char *s = nullptr;
	// The number 7 is returned as text in a string that the caller has to free.
	EXPECT_EQ(ucl_get_str(top.get(), "N", &s), 1);
	EXPECT_STREQ(s, "7");
	free(s);

	// Starts at a value that is neither 0 nor 1, so the clearing can be seen even though the
	// member is absent.
	int32_t flag = 5;
	EXPECT_EQ(ucl_get_str_bool(top.get(), "absent", &flag), 0);
	EXPECT_EQ(flag, 0) << "the flag is cleared at once";

	ptr_list list{};
	// The list is later released with free, so its elements have to be allocated strings and not
	// literals.
	ptr_list_add(&list, xstrdup("earlier"));
	EXPECT_EQ(ucl_get_str_array(top.get(), "absent", &list), 0);
	EXPECT_EQ(texts(list), std::vector<std::string>{"earlier"});
	// A list that is found replaces the earlier contents, while the absent one above left them
	// alone. The elements 1 and null arrive as text.
	EXPECT_EQ(ucl_get_str_array(top.get(), "LIST", &list), 1);
	EXPECT_EQ(texts(list), (std::vector<std::string>{"a", "1", "null"}));
	// A single value counts as a list of one and replaces the three elements before it.
	EXPECT_EQ(ucl_get_str_array(top.get(), "one", &list), 1);
	EXPECT_EQ(texts(list), std::vector<std::string>{"x"});
	ptr_list_clear(&list, free);

	/* An element has no name, so a lookup in an array finds nothing. */
	ucl_ptr arr = parse(R"([{"key":"v"}])");
	EXPECT_EQ(ucl_get_obj(arr.get(), "key", &obj), 0);
}

} // namespace
