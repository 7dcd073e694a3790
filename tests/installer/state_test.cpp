/*
 * Checks the installer's state, a set of STATE_ bits held in one int for the whole process:
 * setting and clearing bits return the new set, and state_info writes the set as JSON names. The
 * bits outlive a test, so each test calls state_init or clears everything before its first check.
 * The JSON is compared in compact form, where the names and their order both count.
 */
#include "installer/state.h"
#include "installer/ucl.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

TEST(State, InitLeavesInitAlone)
{
	state_set(STATE_READY | STATE_COPYRIGHT | STATE_WAN_ASSIGNED);
	state_init();
	EXPECT_EQ(state_get(), STATE_INIT);
}

TEST(State, SetAndClearReturnTheNewSet)
{
	state_init();
	EXPECT_EQ(state_set(STATE_DISK_SCAN | STATE_COPYRIGHT), STATE_INIT | STATE_DISK_SCAN | STATE_COPYRIGHT);
	EXPECT_EQ(state_set(STATE_DISK_SCAN), STATE_INIT | STATE_DISK_SCAN | STATE_COPYRIGHT);
	// STATE_READY was never set here, so clearing it must change nothing.
	EXPECT_EQ(state_clear(STATE_DISK_SCAN | STATE_READY), STATE_INIT | STATE_COPYRIGHT);
	EXPECT_EQ(state_clear(STATE_READY), STATE_INIT | STATE_COPYRIGHT);
	EXPECT_EQ(state_set(0), STATE_INIT | STATE_COPYRIGHT);
	EXPECT_EQ(state_clear(0), STATE_INIT | STATE_COPYRIGHT);
	EXPECT_EQ(state_get(), STATE_INIT | STATE_COPYRIGHT);
}

TEST(StateInfo, NamesInTableOrderStringForOneArrayForSeveral)
{
	struct {
		int bits;
		std::string json;
	} cases[] = {
		{0, "{}"},
		{STATE_INIT, R"({"state":"INIT"})"},
		{STATE_WAN_ASSIGNED, R"({"state":"WAN-ASSIGNED"})"},
		{STATE_INIT | STATE_READY, R"({"state":["INIT","READY"]})"},
		{STATE_WAN_ASSIGNED | STATE_COPYRIGHT | STATE_INIT,
		    R"({"state":["INIT","COPYRIGHT","WAN-ASSIGNED"]})"},
		{~0,
		    R"({"state":["INIT","READY","COMMIT-PRE-CHECK","CONFIG-SELECTED",)"
		    R"("CONNECTIVITY-CHECK","COPYRIGHT","DISK-COMMITTED","DISK-MOUNTED","DISK-SCAN",)"
		    R"("REPO-FETCH-DONE","REPO-SETUP-DONE","INSTALL-DONE","LAN-ASSIGNED","WAN-ASSIGNED"]})"},
	};
	for (const auto &c : cases) {
		// Clears STATE_INIT as well, which state_init would leave set; the row without bits needs
		// that to give "{}".
		state_clear(~0);
		state_set(c.bits);
		ucl_ptr top(ucl_object_typed_new(UCL_OBJECT));
		EXPECT_EQ(state_info(top.get()), 0);
		EXPECT_EQ(ucl_json(top.get(), UCL_EMIT_JSON_COMPACT), c.json) << c.bits;
	}
}

TEST(StateInfo, FailsWhenTheTopIsNoObject)
{
	state_init();
	ucl_ptr top(ucl_object_typed_new(UCL_ARRAY));
	EXPECT_EQ(state_info(top.get()), -1);
	EXPECT_EQ(ucl_json(top.get(), UCL_EMIT_JSON_COMPACT), "[]");
}

} // namespace
