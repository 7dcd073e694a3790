#include "installer/state.h"

#include <gtest/gtest.h>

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
	EXPECT_EQ(state_clear(STATE_DISK_SCAN | STATE_READY), STATE_INIT | STATE_COPYRIGHT);
	EXPECT_EQ(state_clear(STATE_READY), STATE_INIT | STATE_COPYRIGHT);
	EXPECT_EQ(state_set(0), STATE_INIT | STATE_COPYRIGHT);
	EXPECT_EQ(state_clear(0), STATE_INIT | STATE_COPYRIGHT);
	EXPECT_EQ(state_get(), STATE_INIT | STATE_COPYRIGHT);
}

} // namespace
