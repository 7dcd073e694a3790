/* The client's settings and its system-information record. */
#include <gtest/gtest.h>

#include <string>

#include "repo-client/drosk.h"
#include "repo-client/system.h"
#include "support.h"

using namespace rc_test;

namespace {

TEST(Settings, DefaultsAndAccessors)
{
	drosk_settings_reset();
	EXPECT_STREQ(drosk_repo_path(), "/usr/local/etc/Kestrix");
	EXPECT_STREQ(drosk_settings.repo_key_path, "/usr/local/share/Kestrix/keys/pkg/trusted");
	int (*const accessors[])() = {drosk_debug_json, drosk_debug_sign, drosk_dryrun,
	    drosk_installer, drosk_repo_nstyle};
	for (auto get : accessors)
		EXPECT_EQ(get(), 0);

	/* Any non-zero flag reads as exactly 1. */
	drosk_settings.debug_json = drosk_settings.debug_sign = drosk_settings.dryrun = 2;
	drosk_settings.installer = drosk_settings.repo_nstyle = -1;
	drosk_settings.repo_path = "/mnt/usr/local/etc/Kestrix";
	for (auto get : accessors)
		EXPECT_EQ(get(), 1);
	EXPECT_STREQ(drosk_repo_path(), "/mnt/usr/local/etc/Kestrix");

	drosk_settings_reset();
	EXPECT_EQ(drosk_dryrun(), 0);
	EXPECT_STREQ(drosk_repo_path(), "/usr/local/etc/Kestrix");
}

TEST(Record, Product)
{
	si = nullptr;
	EXPECT_EQ(si_get_product(), nullptr);
	si_info record{};
	record.product = const_cast<char *>("Kestrix Installer");
	si = &record;
	EXPECT_STREQ(si_get_product(), "Kestrix Installer");
	si = nullptr;
}

TEST(Record, ObjStringAdd)
{
	ucl_ptr obj(ucl_object_typed_new(UCL_OBJECT));
	EXPECT_EQ(si_obj_string_add(obj.get(), nullptr, "v"), -1);
	EXPECT_EQ(si_obj_string_add(obj.get(), "k", nullptr), -1);
	EXPECT_EQ(emit(obj.get(), true), "{}");

	std::string key = "platform";
	EXPECT_EQ(si_obj_string_add(obj.get(), key.c_str(), "a \"b\""), 0);
	key = "clobbered";	/* the key was copied */
	EXPECT_EQ(si_obj_string_add(obj.get(), "os", "FreeBSD"), 0);
	EXPECT_EQ(si_obj_string_add(obj.get(), "os", "again"), 0);
	EXPECT_EQ(emit(obj.get(), true), R"({"platform":"a \"b\"","os":["FreeBSD","again"]})");
}

} // namespace
