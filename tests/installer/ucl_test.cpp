/*
 * The member-adding helpers, read back through the emitters: key order,
 * repeated keys, value forms and the refusals that leave the object alone;
 * the parts kept for many replies; texts that are not UTF-8 repaired on their
 * way into a reply, and reported where they are read (on the appliance, where
 * the log is captured).
 */
#include "appliance.h"
#include "installer/ucl.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

using namespace appliance;

namespace {

using lines = std::vector<std::string>;

TEST(UclAdd, MembersInOrderARepeatedKeyAnArray)
{
	ucl_ptr top = ucl_new_object();
	ASSERT_EQ(ucl_string_add(top.get(), "version", "v1.2-RELEASE"), 0);
	ASSERT_EQ(ucl_string_add(top.get(), "state", "INIT"), 0);
	ASSERT_EQ(ucl_bool_add(top.get(), "on", true), 0);
	ASSERT_EQ(ucl_string_add(top.get(), "state", "READY"), 0);
	ASSERT_EQ(ucl_bool_add(top.get(), "off", false), 0);
	ASSERT_EQ(ucl_int_add(top.get(), "min_disks", 4), 0);
	ASSERT_EQ(ucl_int_add(top.get(), "big", UINT64_MAX), 0);
	ASSERT_EQ(ucl_string_add(top.get(), "raw", " a \"quoted\"\ttext "), 0);
	ASSERT_EQ(ucl_string_add(top.get(), "empty", ""), 0);
	EXPECT_EQ(ucl_json(top.get()),
	    "{\n"
	    "    \"version\": \"v1.2-RELEASE\",\n"
	    "    \"state\": [\n"
	    "        \"INIT\",\n"
	    "        \"READY\"\n"
	    "    ],\n"
	    "    \"on\": true,\n"
	    "    \"off\": false,\n"
	    "    \"min_disks\": 4,\n"
	    "    \"big\": -1,\n"
	    "    \"raw\": \" a \\\"quoted\\\"\\ttext \",\n"
	    "    \"empty\": \"\"\n"
	    "}");
	EXPECT_EQ(ucl_json(top.get(), UCL_EMIT_JSON_COMPACT),
	    R"({"version":"v1.2-RELEASE","state":["INIT","READY"],"on":true,"off":false,)"
	    R"("min_disks":4,"big":-1,"raw":" a \"quoted\"\ttext ","empty":""})");
}

TEST(UclAdd, ContainersAreFilledThroughTheReturnedMember)
{
	ucl_ptr top = ucl_new_object();
	ucl_object_t *settings = ucl_obj_add(top.get(), UCL_OBJECT, "install_settings");
	ASSERT_NE(settings, nullptr);
	ucl_object_t *list = ucl_obj_add(top.get(), UCL_ARRAY, "list");
	ASSERT_NE(list, nullptr);
	ASSERT_EQ(ucl_string_add(settings, "mountp", "/mnt"), 0);
	/* Nothing is added to an array by key. */
	EXPECT_EQ(ucl_string_add(list, "x", "y"), -1);
	EXPECT_EQ(ucl_json(top.get(), UCL_EMIT_JSON_COMPACT), R"({"install_settings":{"mountp":"/mnt"},"list":[]})");
}

TEST(UclAdd, RefusalsLeaveTheTopUnchanged)
{
	ucl_ptr top = ucl_new_object();
	ucl_ptr array(ucl_object_typed_new(UCL_ARRAY));
	ucl_ptr text(ucl_object_fromstring("text"));
	EXPECT_EQ(ucl_string_add(top.get(), "state", nullptr), -1);
	EXPECT_EQ(ucl_string_add(top.get(), nullptr, "x"), -1);
	EXPECT_EQ(ucl_bool_add(top.get(), nullptr, true), -1);
	EXPECT_EQ(ucl_int_add(top.get(), nullptr, 1), -1);
	EXPECT_EQ(ucl_obj_add(top.get(), UCL_OBJECT, nullptr), nullptr);
	EXPECT_EQ(ucl_obj_add(top.get(), UCL_STRING, "s"), nullptr);
	EXPECT_EQ(ucl_json(top.get(), UCL_EMIT_JSON_COMPACT), "{}");

	/* A top that is no object refuses every member, and the member is released. */
	for (ucl_object_t *t : {array.get(), text.get()}) {
		EXPECT_EQ(ucl_string_add(t, "k", "v"), -1);
		EXPECT_EQ(ucl_bool_add(t, "k", true), -1);
		EXPECT_EQ(ucl_int_add(t, "k", 1), -1);
		EXPECT_EQ(ucl_obj_add(t, UCL_OBJECT, "k"), nullptr);
	}
	EXPECT_EQ(ucl_json(array.get(), UCL_EMIT_JSON_COMPACT), "[]");
	EXPECT_EQ(ucl_json(text.get(), UCL_EMIT_JSON_COMPACT), R"("text")");
}

TEST(UclAdd, KeysAndValuesAreCopied)
{
	ucl_ptr top = ucl_new_object();
	std::string key = "model", val = "RAVN";
	ASSERT_EQ(ucl_string_add(top.get(), key.c_str(), val.c_str()), 0);
	key.assign("xxxxx");
	val.assign("yyyy");
	EXPECT_EQ(ucl_json(top.get(), UCL_EMIT_JSON_COMPACT), R"({"model":"RAVN"})");
}

/* A kept part of one string per build: "built <n>". */
int builds;
bool build_fails;

ucl_owned
build_part(void)
{
	if (build_fails)
		return nullptr;
	ucl_owned part(ucl_object_typed_new(UCL_ARRAY));
	EXPECT_TRUE(ucl_array_append(part.get(), ucl_object_fromstring(("built " + std::to_string(++builds)).c_str())));
	return part;
}

TEST(UclAdd, AKeptPartIsBuiltOnceAChangeAndShownByEveryReply)
{
	ucl_kept kept;
	uint64_t changes = 0;
	builds = 0;
	/* Replies wide enough to index their keys. */
	auto reply = [&] {
		ucl_ptr top = ucl_new_object();
		for (int i = 0; i < 20; i++)
			EXPECT_EQ(ucl_int_add(top.get(), ("m" + std::to_string(i)).c_str(), 0), 0);
		EXPECT_EQ(ucl_kept_add(top.get(), "disks", kept, changes, build_part), 0);
		EXPECT_EQ(ucl_int_add(top.get(), "disk_count", 1), 0);
		return top;
	};
	auto disks = [](const ucl_ptr &top) { return ucl_json(ucl_object_lookup(top.get(), "disks"), UCL_EMIT_JSON_COMPACT); };

	auto shown = [](const char *disks) {
		std::string json = "{";
		for (int i = 0; i < 20; i++)
			json += "\"m" + std::to_string(i) + "\":0,";
		return json + "\"disks\":" + disks + ",\"disk_count\":1}";
	};
	ucl_ptr first = reply(), second = reply();
	const std::string json = ucl_json(first.get(), UCL_EMIT_JSON_COMPACT);
	EXPECT_EQ(json, shown(R"(["built 1"])"));
	first.reset();
	EXPECT_EQ(ucl_json(second.get(), UCL_EMIT_JSON_COMPACT), json);
	/* Each reply's release drops its own reference only (the sanitizers see a miscount). */
	for (int i = 0; i < 1000; i++)
		reply();
	EXPECT_EQ(builds, 1);

	/* A change of the records: the next reply shows a new part, one still out the old. */
	changes++;
	EXPECT_EQ(disks(reply()), R"(["built 2"])");
	EXPECT_EQ(disks(second), R"(["built 1"])");
	second.reset();
	EXPECT_EQ(disks(reply()), R"(["built 2"])");

	/* A value added later under the part's key would be chained behind the
	 * part, which every reply shows: it is refused. */
	ucl_ptr added = reply();
	EXPECT_EQ(ucl_string_add(added.get(), "disks", "x"), -1);
	EXPECT_EQ(ucl_json(added.get(), UCL_EMIT_JSON_COMPACT), shown(R"(["built 2"])"));
	EXPECT_EQ(disks(reply()), R"(["built 2"])");
	added.reset();
	EXPECT_EQ(disks(reply()), R"(["built 2"])");
	EXPECT_EQ(builds, 2);

	/* A part that cannot be built fails the reply, and is tried again at the next. */
	changes++;
	build_fails = true;
	ucl_ptr top = ucl_new_object();
	EXPECT_EQ(ucl_kept_add(top.get(), "disks", kept, changes, build_part), -1);
	build_fails = false;
	EXPECT_EQ(ucl_json(top.get(), UCL_EMIT_JSON_COMPACT), "{}");
	EXPECT_EQ(disks(reply()), R"(["built 3"])");

	/* Refusals leave the top as it was. */
	ucl_ptr array(ucl_object_typed_new(UCL_ARRAY));
	EXPECT_EQ(ucl_kept_add(array.get(), "disks", kept, changes, build_part), -1);
	EXPECT_EQ(ucl_kept_add(top.get(), nullptr, kept, changes, build_part), -1);
	EXPECT_EQ(ucl_json(array.get(), UCL_EMIT_JSON_COMPACT), "[]");
	EXPECT_EQ(ucl_json(top.get(), UCL_EMIT_JSON_COMPACT), "{}");
	EXPECT_EQ(builds, 3);
}

/* A stand-in for U+FFFD in expected texts. */
std::string
fffd(std::string text)
{
	for (size_t at; (at = text.find('#')) != std::string::npos;)
		text.replace(at, 1, "\xEF\xBF\xBD");
	return text;
}

lines
fffd_lines(const lines &texts)
{
	lines out;
	for (const std::string &t : texts)
		out.push_back(fffd(t));
	return out;
}

TEST(UclUtf8, EachMaximalIllFormedSubsequenceBecomesOneReplacement)
{
	struct {
		std::string text;
		std::string repaired;	/* # for U+FFFD */
	} cases[] = {
		{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
		{"caf\xE9x", "caf#x"},			/* Latin-1 */
		/* A lead and the continuations it allows so far are one; the rest one each. */
		{"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "a###b#c##d"},
		{"\xC0\xAF", "##"},			/* overlong */
		{"\xE0\x80\x80", "###"},		/* overlong */
		{"\xED\xA0\x80", "###"},		/* a surrogate */
		{"\xF4\x90\x80\x80", "####"},		/* above U+10FFFF */
		{"\xF8\x88\x80\x80\x80", "#####"},
		{"\xFF\xFE", "##"},
		{"x\xF0\x9F\x98", "x#"},		/* cut short at the end */
		{std::string("\xC3\0", 2), std::string("\xEF\xBF\xBD\0", 4)},
		{"", ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ucl_utf8_repair(c.text), fffd(c.repaired)) << testing::PrintToString(c.text);
}

/* Every text of one to four bytes from the bytes at the edges of the ranges. */
TEST(UclUtf8, RepairAgreesWithTheJsonLayerOnWhatIsUtf8)
{
	const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
	    0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
	const size_t n = std::size(edges);
	size_t texts = 0, failures = 0;
	for (size_t len = 1; len <= 4; len++) {
		size_t total = 1;
		for (size_t i = 0; i < len; i++)
			total *= n;
		for (size_t k = 0; k < total; k++) {
			std::string text;
			for (size_t i = 0, v = k; i < len; i++, v /= n)
				text += static_cast<char>(edges[v % n]);
			std::string repaired = ucl_utf8_repair(text);
			bool valid = ucl_utf8_valid(text.data(), text.size());
			texts++;
			if ((repaired == text) != valid || !ucl_utf8_valid(repaired.data(), repaired.size())) {
				if (failures++ < 5)
					ADD_FAILURE() << testing::PrintToString(text) << " valid " << valid << " -> "
						      << testing::PrintToString(repaired);
			}
		}
	}
	EXPECT_EQ(texts, 25u + 625 + 15625 + 390625);
}

TEST(UclUtf8, APieceEndsBeforeACharacterCutShort)
{
	struct {
		std::string text;
		size_t cut;
	} cases[] = {
		{"abc", 0}, {"", 0},
		{"a\xC3", 1}, {"\xE2\x82", 2}, {"\xE2", 1}, {"x\xF0\x9F\x98", 3}, {"\xF4\x8F", 2},
		/* Whole characters. */
		{"a\xC3\xA9", 0}, {"\xE2\x82\xAC", 0}, {"\xF0\x9F\x98\x80", 0},
		/* Bytes that no character begins with: nothing to keep together. */
		{"a\x80", 0}, {"\x80\x80\x80", 0}, {"\xFF", 0}, {"\xC0", 0},
		{"\xE0\x80", 0}, {"\xED\xA0", 0}, {"\xF4\x90", 0}, {"\xC3\xA9\xA9", 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ucl_utf8_cut(c.text), c.cut) << testing::PrintToString(c.text);
}

TEST(UclAdd, TextsThatAreNotUtf8AreAddedRepairedSilently)
{
	syslog_clear();
	for (int poll = 0; poll < 3; poll++) {
		ucl_ptr top = ucl_new_object();
		ASSERT_EQ(ucl_string_add(top.get(), "name", "ada0"), 0);
		ASSERT_EQ(ucl_string_add(top.get(), "descr", "Disk of the caf\xE9 \xE9t\xE9"), 0);
		ASSERT_EQ(ucl_string_add(top.get(), "lab\xFF", "x"), 0);
		ASSERT_EQ(ucl_bool_add(top.get(), "on\xC3", true), 0);
		ASSERT_NE(ucl_obj_add(top.get(), UCL_ARRAY, "\xE2\x82"), nullptr);
		ASSERT_EQ(ucl_int_add(top.get(), "\x80n", 1), 0);
		EXPECT_EQ(ucl_json(top.get(), UCL_EMIT_JSON_COMPACT),
		    fffd(R"({"name":"ada0","descr":"Disk of the caf# #t#","lab#":"x","on#":true,"#":[],"#n":1})"));
	}
	/* The place that read the texts reported them: a reply is polled. */
	EXPECT_EQ(syslog_messages(), lines{});
}

TEST(UclUtf8, AScanReportsTheFirstRepairsAndHowManyMore)
{
	struct {
		size_t bad;
		lines logged;	/* # for U+FFFD */
	} cases[] = {
		{0, {}},
		{1, {"scan: caf#0: invalid UTF-8 replaced with U+FFFD"}},
		{UCL_REPAIRS_SHOWN, {}},
		{UCL_REPAIRS_SHOWN + 1, {"scan: 1 more texts: invalid UTF-8 replaced with U+FFFD"}},
		{5000, {"scan: 4992 more texts: invalid UTF-8 replaced with U+FFFD"}},
	};
	for (auto &c : cases) {
		syslog_clear();
		{
			ucl_utf8_report report("scan");
			for (size_t i = 0; i < c.bad; i++) {
				report.check("caf\xC3\xA9" + std::to_string(i));
				report.check("caf\xE9" + std::to_string(i));
			}
			report.check("");
		}
		lines logged = syslog_messages();
		if (c.bad >= UCL_REPAIRS_SHOWN) {
			/* The first ones each, then the count. */
			lines first;
			for (size_t i = 0; i < UCL_REPAIRS_SHOWN; i++)
				first.push_back("scan: caf#" + std::to_string(i) + ": invalid UTF-8 replaced with U+FFFD");
			c.logged.insert(c.logged.begin(), first.begin(), first.end());
		}
		EXPECT_EQ(logged, fffd_lines(c.logged)) << c.bad;
	}
}

} // namespace
