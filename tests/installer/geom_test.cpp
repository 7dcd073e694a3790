/*
 * The GEOM walks over the shared fixtures and a few trees of their own,
 * installed as the appliance's kern.geom.confxml.
 */
#include "appliance.h"

#include "installer/geom.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace appliance;

namespace {

using lines = std::vector<std::string>;

/* What the disk callback saw, and how it answers: a result per call, then 0. */
struct disk_walk {
	std::vector<std::string> seen;
	// Indexed by call number. A callback that runs past the end of this list gets 0, so an empty
	// list means "answer 0 throughout".
	std::vector<int> answers;
};
// disk_cb has no context argument, so the walk it records into is passed through this pointer. It
// points at a test's local variable: set it before each scan, and don't let the callback run once
// that variable is gone.
disk_walk *disk_walk_now;

int
disk_cb(struct gprovider *pp, int *small_disks)
{
	disk_walk &w = *disk_walk_now;
	// Taken before the push, so the first call reads answers[0].
	size_t i = w.seen.size();
	w.seen.push_back(pp->lg_name);
	(*small_disks)++;
	return i < w.answers.size() ? w.answers[i] : 0;
}

// The label walk's counterpart of disk_walk. It reaches the callback through the void pointer
// argument, so no global is needed.
struct label_walk {
	std::vector<std::string> seen;	/* "label=dev" */
	// -1 matches no call index, so by default each call answers 0.
	int answer_at = -1;		/* the call that answers */
	int answer = 0;
};

int
label_cb(const char *label, const char *dev, void *arg)
{
	auto *w = static_cast<label_walk *>(arg);
	// Kept signed so that the comparison with an answer_at of -1 is simply false.
	int i = static_cast<int>(w->seen.size());
	w->seen.push_back(std::string(label) + "=" + dev);
	return i == w->answer_at ? w->answer : 0;
}

/* One LABEL geom with one provider "ufs/x" over "da0"; consumer holds the consumer's config. */
std::string
one_label(const std::string &provider_name, const std::string &consumer_config)
{
	// The ids tie the tree together: the consumer 0x12 refers to provider 0x3, so provider_name is
	// the device expected under the label, while both geoms are named da0 whatever is passed in.
	return "<mesh><class id='0x1'><name>DISK</name><geom id='0x2'><class ref='0x1'/>"
	       "<name>da0</name><provider id='0x3'><geom ref='0x2'/><name>" +
	    provider_name +
	    "</name></provider></geom></class>"
	    "<class id='0x10'><name>LABEL</name><geom id='0x11'><class ref='0x10'/><name>da0</name>"
	    "<consumer id='0x12'><geom ref='0x11'/><provider ref='0x3'/><config>" +
	    consumer_config +
	    "</config></consumer><provider id='0x13'><geom ref='0x11'/><name>ufs/x</name></provider>"
	    "</geom></class></mesh>";
}

class GeomWalk : public ::testing::Test {
protected:
	void SetUp() override { syslog_clear(); }
	// Tests replace the installed tree with their own, so the shared one is put back for whatever
	// runs next.
	void TearDown() override { geom_fixture("appliance.xml"); }
};

// The scan's result is the counter that disk_cb increments, not a sum of its answers: 1, -2, 1 and
// then 0 over four disks still gives 4. An answer of -1 ends the walk, and the result is -1
// although three disks were already counted.
TEST_F(GeomWalk, DiskScanVisitsEveryDiskProviderInOrder)
{
	struct {
		const char *what;
		std::vector<int> answers;
		int rc;
		std::vector<std::string> seen;
	} cases[] = {
		{"every disk; the count is the callback's", {}, 4, {"ada0", "da0", "mmcsd0", "nvd0"}},
		{"1 and -2 go on", {1, -2, 1}, 4, {"ada0", "da0", "mmcsd0", "nvd0"}},
		{"-1 on the third stops there", {0, 0, -1}, -1, {"ada0", "da0", "mmcsd0"}},
	};
	geom_fixture("appliance.xml");
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		disk_walk w{{}, c.answers};
		disk_walk_now = &w;
		EXPECT_EQ(geom_disk_scan(disk_cb), c.rc);
		EXPECT_EQ(w.seen, c.seen);
	}
	// Nothing clears the log between the cases, so this one check covers all three scans.
	EXPECT_EQ(syslog_messages(), lines{});
}

// A DISK class with no geoms, or a geom with no provider, is a quiet result of 0. The lowercase
// and failing fixtures give -1 and one message each.
TEST_F(GeomWalk, DiskScanWithoutDisksOrTree)
{
	struct {
		const char *fixture;
		std::string xml;	/* when no fixture */
		int rc;
		lines messages;
	} cases[] = {
		{nullptr, "<mesh><class id='0x1'><name>DISK</name></class></mesh>", 0, {}},
		{nullptr,
		    "<mesh><class id='0x1'><name>DISK</name><geom id='0x2'><class ref='0x1'/>"
		    "<name>da0</name></geom></class></mesh>",
		    0, {}},
		{"lowercase.xml", "", -1, {"geom_disk_scan: no disks found"}},
		{"failing-tree.xml", "", -1, {"geom_disk_scan: cannot get the geom tree"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.fixture != nullptr ? c.fixture : c.xml);
		if (c.fixture != nullptr)
			geom_fixture(c.fixture);
		else
			describe("sysctl/kern.geom.confxml", c.xml);
		// Cleared after the tree is installed, so that the comparison below sees the scan's
		// messages alone.
		syslog_clear();
		disk_walk w;
		disk_walk_now = &w;
		EXPECT_EQ(geom_disk_scan(disk_cb), c.rc);
		EXPECT_EQ(w.seen, std::vector<std::string>{});
		EXPECT_EQ(syslog_messages(), c.messages);
	}
}

// A callback answer of 1 at the first label ends the walk and is returned as 1, whereas 2 ends it
// too but comes back as -1. Answering at index 1 hits the second and last label, so that case
// shows the result and not an early stop.
TEST_F(GeomWalk, LabelsPairedWithTheDevicesUnderThem)
{
	struct {
		const char *fixture;
		int answer_at, answer;
		int rc;
		std::vector<std::string> seen;
		lines messages;
	} cases[] = {
		{"appliance.xml", -1, 0, 0, {"msdosfs/EFISYS=da0s1", "ufs/Kestrix_Install=da0s2a"}, {}},
		{"appliance.xml", 0, 1, 1, {"msdosfs/EFISYS=da0s1"}, {}},
		{"appliance.xml", 0, 2, -1, {"msdosfs/EFISYS=da0s1"}, {}},
		{"appliance.xml", 1, -1, -1, {"msdosfs/EFISYS=da0s1", "ufs/Kestrix_Install=da0s2a"}, {}},
		{"labels.xml", -1, 0, 0, {"iso9660/Kestrix=cd0", "ufs/Kestrix_Install=da0p2"}, {}},
		{"unattached-consumer.xml", -1, 0, 0, {"diskid/DISK-S4EWNX0R812345A=ada0"}, {}},
		{"no-label-class.xml", -1, 0, -1, {}, {"GEOM class not found: label"}},
		{"lowercase.xml", -1, 0, -1, {}, {"GEOM class not found: label"}},
		{"failing-tree.xml", -1, 0, -1, {}, {"Cannot get GEOM tree: Invalid argument"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.fixture) + " answering " + std::to_string(c.answer) + " at " +
		    std::to_string(c.answer_at));
		geom_fixture(c.fixture);
		syslog_clear();
		label_walk w;
		w.answer_at = c.answer_at;
		w.answer = c.answer;
		EXPECT_EQ(geom_get_label(label_cb, &w), c.rc);
		EXPECT_EQ(w.seen, c.seen);
		EXPECT_EQ(syslog_messages(), c.messages);
	}
}

// Three incomplete geoms: one with neither part, one with a provider but no consumer, one with a
// consumer but no provider. The last consumer refers to the provider of the second geom, and even
// that must not pair them. The result is 0, not an error.
TEST_F(GeomWalk, LabelWithoutProvidersOrConsumersMakesNoCall)
{
	describe("sysctl/kern.geom.confxml",
	    "<mesh><class id='0x10'><name>LABEL</name>"
	    "<geom id='0x11'><class ref='0x10'/><name>empty</name></geom>"
	    "<geom id='0x21'><class ref='0x10'/><name>da0</name>"
	    "<provider id='0x23'><geom ref='0x21'/><name>ufs/x</name></provider></geom>"
	    "<geom id='0x31'><class ref='0x10'/><name>da1</name>"
	    "<consumer id='0x32'><geom ref='0x31'/><provider ref='0x23'/></consumer></geom>"
	    "</class></mesh>");
	label_walk w;
	EXPECT_EQ(geom_get_label(label_cb, &w), 0);
	EXPECT_EQ(w.seen, std::vector<std::string>{});
}

// The state is printed before the synchronized value whatever their order in the config, element
// names match in either case, the last of two State elements wins, and other elements are ignored.
TEST_F(GeomWalk, StatusTextOfTheConsumer)
{
	// Longer than the 255 characters that reach the callback: the name itself is cut there, so
	// none of the status text appears.
	const std::string long_name(300, 'd');
	struct {
		std::string provider, config, dev;
	} cases[] = {
		{"da0", "<State>COMPLETE</State><Synchronized>100%</Synchronized>", "da0 (COMPLETE, 100%)"},
		{"da0", "<synchronized>100%</synchronized><STATE>COMPLETE</STATE>", "da0 (COMPLETE, 100%)"},
		{"da0", "<State>COMPLETE</State>", "da0 (COMPLETE)"},
		{"da0", "<Synchronized>42%</Synchronized>", "da0 (42%)"},
		{"da0", "<State>DEGRADED</State><State>COMPLETE</State>", "da0 (COMPLETE)"},
		{"da0", "<index>1</index>", "da0"},
		{"da0", "", "da0"},
		{long_name, "<State>COMPLETE</State>", long_name.substr(0, 255)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.config);
		describe("sysctl/kern.geom.confxml", one_label(c.provider, c.config));
		label_walk w;
		EXPECT_EQ(geom_get_label(label_cb, &w), 0);
		EXPECT_EQ(w.seen, std::vector<std::string>{"ufs/x=" + c.dev});
	}
}

} // namespace
