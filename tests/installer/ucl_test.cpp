/*
 * The member-adding helpers, read back through the emitters: key order,
 * repeated keys, value forms and the refusals that leave the object alone.
 */
#include "installer/ucl.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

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

} // namespace
