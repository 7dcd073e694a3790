/*
 * The install settings without a machine identity (no machine type, no
 * model, no boot method): the setters' words and limits, the disk minimum,
 * low-capacity mode and the information member.  The defaults per machine
 * are shown on the appliance (system_test.cpp).
 */
#include "installer/Kestrix.h"
#include "installer/state.h"
#include "support.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// Compared as one whole string with the standard emitter's output, so the order of the members and
// the indentation count as much as the values. A setting added to the reply, or moved within it,
// has to change here at the same place.
constexpr const char *defaults_json =
    "{\n"
    "    \"install_settings\": {\n"
    "        \"boot_type\": \"BIOS\",\n"
    "        \"GX_repositories\": false,\n"
    "        \"export_config\": true,\n"
    "        \"low_capacity\": false,\n"
    "        \"console_type\": \"video\",\n"
    "        \"serial_console_enabled\": false,\n"
    "        \"file_system_type\": \"ZFS\",\n"
    "        \"ZFS_pool_name\": \"Kestrix\",\n"
    "        \"ZFS_volume_type\": \"stripe\",\n"
    "        \"partition_type\": \"GPT\",\n"
    "        \"swap_size\": \"1G\",\n"
    "        \"min_disks\": 1,\n"
    "        \"mountp\": \"/mnt\",\n"
    "        \"disks\": \"\"\n"
    "    }\n"
    "}";

std::string
info()
{
	// EXPECT rather than ASSERT: a failing ASSERT returns without a value, which a function that
	// returns a string does not allow.
	ucl_ptr top = ucl_new_object();
	EXPECT_EQ(Kestrix_install_info(top.get()), 0);
	return ucl_json(top.get());
}

/* One member of "install_settings" as text; "(absent)" when it is not there. */
std::string
member(const char *key)
{
	ucl_ptr top = ucl_new_object();
	EXPECT_EQ(Kestrix_install_info(top.get()), 0);
	const ucl_object_t *m = ucl_object_lookup(ucl_object_lookup(top.get(), "install_settings"), key);
	// Numbers and booleans are turned into text such as "1" or "true", so one string comparison
	// serves every kind of member. That text belongs to the object; it is copied into the returned
	// string before top releases the tree.
	return m != nullptr ? ucl_object_tostring_forced(m) : "(absent)";
}

class Settings : public ::testing::Test {
protected:
	// The settings last as long as the process, so each test first puts the defaults back. With
	// STATE_DISK_MOUNTED set, Kestrix_init keeps some of the choices, so a test that sets the flag
	// must clear it again or the next one starts from leftovers.
	void SetUp() override { Kestrix_init(); }
};

TEST_F(Settings, DefaultsOfAMachineWithoutIdentity)
{
	EXPECT_EQ(info(), defaults_json);
	EXPECT_STREQ(mountp_get(), "/mnt");
	EXPECT_EQ(gx_repos_get(), 0);
	EXPECT_EQ(low_capacity_get(), 0);
}

TEST_F(Settings, InitPutsEveryChoiceBack)
{
	Kestrix_install_fs_type("UFS");
	Kestrix_install_zfs_voltype("raidz3");
	Kestrix_install_part_scheme("MBR");
	Kestrix_install_console_type("none");
	Kestrix_install_console_serial("yes");
	Kestrix_install_boot_type("UEFI");
	zfs_pool_name_set("tank");
	swap_size_set("2G");
	gx_repos_set(1);
	export_cfg_set(0);
	low_capacity_set(1);
	// Proves that the setters changed something; without it the last comparison would also pass if
	// they had all done nothing.
	ASSERT_NE(info(), defaults_json);
	Kestrix_init();
	EXPECT_EQ(info(), defaults_json);
}

TEST_F(Settings, InitKeepsTheChoicesOfMountedDisks)
{
	Kestrix_install_fs_type("UFS");
	Kestrix_install_part_scheme("MBR");
	zfs_pool_name_set("tank");
	swap_size_set("2G");
	Kestrix_install_console_type("none");
	Kestrix_install_console_serial("yes");
	gx_repos_set(1);
	export_cfg_set(0);
	// The flag must be set before Kestrix_init runs, since it is what makes that call keep the
	// file system, partition scheme, pool name and swap size.
	state_set(STATE_DISK_MOUNTED);
	Kestrix_init();
	// Clears the mounted flag only after the call under test. The Kestrix_init at the end then
	// finds no mounted disks and drops the kept choices too.
	state_init();
	// The volume type is absent because UFS was kept, and it is shown only with ZFS.
	const std::pair<const char *, const char *> expected[] = {
		{"file_system_type", "UFS"}, {"partition_type", "MBR"}, {"ZFS_pool_name", "tank"},
		{"swap_size", "2G"}, {"ZFS_volume_type", "(absent)"}, {"min_disks", "1"}, {"mountp", "/mnt"},
		/* What the disks do not depend on takes its default. */
		{"console_type", "video"}, {"serial_console_enabled", "false"}, {"GX_repositories", "false"},
		{"export_config", "true"},
	};
	for (const auto &[key, value] : expected)
		EXPECT_EQ(member(key), value) << key;
	Kestrix_init();
	EXPECT_EQ(info(), defaults_json);
}

TEST_F(Settings, SwapSize)
{
	// The limits are tested from both sides: 9999 is accepted and 10000 refused. The twenty nines
	// do not fit in 64 bits, so they also cover a number that overflows while it is parsed.
	struct {
		const char *swap;
		int rc;
	} cases[] = {
		{"512M", 0}, {"2g", 0}, {"0", 0}, {"9999", 0}, {"1.5G", 0}, {"G", 0}, {"12ab7", 0},
		{"8m", 0},
		{"10000", -1}, {"-1", -1}, {"1K", -1}, {"1.5T", -1}, {"", -1}, {nullptr, -1},
		{"12abc", -1}, {"99999999999999999999", -1},
		/* Nothing that could change a script's arguments. */
		{" 1G", -1}, {"+1G", -1}, {"1 G", -1}, {"1G\n", -1}, {"1\tG", -1}, {"1/G", -1},
		{"../1", -1}, {"1G\x7f", -1}, {"-0", -1},
		/* Only letters, digits and ".". */
		{"$(reboot)7", -1}, {"`reboot`7", -1}, {"1'G", -1}, {"1\"G", -1}, {"1;G", -1}, {"1*G", -1},
		{"1\xc3\xa9G", -1}, {"1_G", -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.swap != nullptr ? testing::PrintToString(std::string(c.swap)) : "null");
		// Starting from a known size in each round shows that a refused word leaves the old value
		// alone: the member must still read "1G".
		swap_size_set("1G");
		EXPECT_EQ(swap_size_set(c.swap), c.rc);
		// A refused word expects "1G", "0" expects "disabled", and the others are shown exactly as
		// given, so "2g" stays in lower case. The result code is tested first because a null word
		// is among the refused ones and must not reach the std::string constructor.
		std::string shown = c.rc != 0 ? "1G" : std::string(c.swap) == "0" ? "disabled" : c.swap;
		EXPECT_EQ(member("swap_size"), shown);
	}
}

TEST_F(Settings, PoolName)
{
	// One letter and 127 more make 128 characters, the longest name accepted; the table adds one
	// more "x" to get a refused name of 129.
	const std::string longest = "k" + std::string(127, 'x');
	// Reserved words are matched by case: "mirror" is refused, "Mirror" is not. Some also bar
	// longer names, as with "mirrors" and "spares", while "log" is refused and "logs" accepted. A
	// small "c" is refused only with a digit after it: "c0" fails, "c", "cx1" and "C1" pass.
	struct {
		std::string name;
		int rc;
	} cases[] = {
		{"tank", 0}, {longest, 0}, {"a:b.c-d_e9", 0}, {"Mirror", 0}, {"logs", 0}, {"c", 0}, {"cx1", 0},
		{"C1", 0},
		{longest + "x", -1}, {"", -1}, {"9tank", -1}, {"_tank", -1}, {"tank pool", -1},
		{"tank;reboot", -1}, {"tank/a", -1}, {"tank$x", -1}, {"-f", -1}, {"t\xc3\xa4nk", -1},
		{"mirror", -1}, {"raidz", -1}, {"raidz2", -1}, {"raidzfoo", -1}, {"draid", -1},
		{"draid1:4d", -1}, {"spare", -1}, {"log", -1}, {"cache", -1}, {"special", -1},
		{"dedup", -1}, {"mirrors", -1}, {"mirror-0", -1}, {"spares", -1}, {"draidx", -1}, {"c0", -1},
		{"c1t0d0", -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		zfs_pool_name_set("Kestrix");
		EXPECT_EQ(zfs_pool_name_set(c.name.c_str()), c.rc);
		EXPECT_EQ(member("ZFS_pool_name"), c.rc == 0 ? c.name : "Kestrix");
	}
	// Null is tested outside the table because its names are std::string, which cannot be built
	// from a null pointer.
	EXPECT_EQ(zfs_pool_name_set(nullptr), -1);
	EXPECT_EQ(member("ZFS_pool_name"), "Kestrix");
}

TEST_F(Settings, WordsInAnyCaseOthersRefused)
{
	using setter = int (*)(const char *);
	struct {
		setter set;
		const char *word;
		const char *key;
		const char *shown;	/* null: refused, the default stays */
	} cases[] = {
		{Kestrix_install_fs_type, "ufs", "file_system_type", "UFS"},
		{Kestrix_install_fs_type, "Zfs", "file_system_type", "ZFS"},
		{Kestrix_install_fs_type, "ext4", "file_system_type", nullptr},
		{Kestrix_install_fs_type, "ZFS ", "file_system_type", nullptr},
		{Kestrix_install_zfs_voltype, "Mirror", "ZFS_volume_type", "mirror"},
		{Kestrix_install_zfs_voltype, "RAID10", "ZFS_volume_type", "raid10"},
		{Kestrix_install_zfs_voltype, "raidz1", "ZFS_volume_type", "raidz1"},
		{Kestrix_install_zfs_voltype, "raidz2", "ZFS_volume_type", "raidz2"},
		{Kestrix_install_zfs_voltype, "RAIDZ3", "ZFS_volume_type", "raidz3"},
		{Kestrix_install_zfs_voltype, "raidz", "ZFS_volume_type", nullptr},
		{Kestrix_install_part_scheme, "mbr", "partition_type", "MBR"},
		{Kestrix_install_part_scheme, "gpt", "partition_type", "GPT"},
		{Kestrix_install_part_scheme, "BSD", "partition_type", nullptr},
		{Kestrix_install_console_type, "EFI", "console_type", "efi"},
		{Kestrix_install_console_type, "None", "console_type", "none"},
		{Kestrix_install_console_type, "serial", "console_type", nullptr},
		{Kestrix_install_boot_type, "uefi", "boot_type", "UEFI"},
		{Kestrix_install_boot_type, "bios+uefi", "boot_type", "BIOS+UEFI"},
		{Kestrix_install_boot_type, "BIOS+", "boot_type", nullptr},
		{Kestrix_install_console_serial, "YES", "serial_console_enabled", "true"},
		{Kestrix_install_console_serial, "True", "serial_console_enabled", "true"},
		{Kestrix_install_console_serial, "on", "serial_console_enabled", "false"},
		{Kestrix_install_console_serial, "1", "serial_console_enabled", "false"},
		{Kestrix_install_console_serial, "", "serial_console_enabled", "false"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.key) + " " + c.word);
		// Each row starts from the defaults, so a word accepted by an earlier row cannot pass for
		// the result of this one. The value read next is what a refused word must leave in place.
		Kestrix_init();
		std::string before = member(c.key);
		EXPECT_EQ(c.set(c.word), c.shown != nullptr ? 0 : -1);
		EXPECT_EQ(member(c.key), c.shown != nullptr ? c.shown : before);
		// The serial switch is left out because it accepts any text: "yes" and "true" turn it on,
		// and other words, the empty one included, return 0 and show "false". Only null is
		// refused, which is tested after the loop.
		if (c.set != Kestrix_install_console_serial) {
			EXPECT_EQ(c.set(""), -1);
			EXPECT_EQ(c.set(nullptr), -1);
		}
	}
	Kestrix_init();
	// Turned on first, so that a null wrongly taken as "off" would show.
	Kestrix_install_console_serial("yes");
	EXPECT_EQ(Kestrix_install_console_serial(nullptr), -1);
	EXPECT_EQ(member("serial_console_enabled"), "true");
}

TEST_F(Settings, DisksNeededFollowTheFileSystemAndLayout)
{
	// The rows build on each other and must stay in this order. Choosing mirror on UFS raises the
	// minimum to 2 while the layout stays hidden; choosing UFS again brings it back to 1;
	// switching to ZFS then shows the remembered mirror with its 2 disks.
	struct {
		int (*set)(const char *);
		const char *word;
		const char *min_disks;
		const char *layout;	/* "(absent)" on UFS */
	} steps[] = {
		{Kestrix_install_fs_type, "UFS", "1", "(absent)"},
		{Kestrix_install_zfs_voltype, "mirror", "2", "(absent)"},	/* even on UFS */
		{Kestrix_install_fs_type, "UFS", "1", "(absent)"},
		{Kestrix_install_fs_type, "ZFS", "2", "mirror"},
		{Kestrix_install_zfs_voltype, "raid10", "4", "raid10"},
		{Kestrix_install_zfs_voltype, "raidz1", "3", "raidz1"},
		{Kestrix_install_zfs_voltype, "raidz2", "4", "raidz2"},
		{Kestrix_install_zfs_voltype, "raidz3", "5", "raidz3"},
		{Kestrix_install_zfs_voltype, "stripe", "1", "stripe"},
	};
	for (const auto &s : steps) {
		SCOPED_TRACE(s.word);
		// ASSERT, because a step that fails would make the results of the later ones meaningless.
		ASSERT_EQ(s.set(s.word), 0);
		EXPECT_EQ(member("min_disks"), s.min_disks);
		EXPECT_EQ(member("ZFS_volume_type"), s.layout);
	}
	/* No disk is fewer than any layout needs. */
	EXPECT_EQ(Kestrix_install_commit_pre_check(), -1);
}

TEST_F(Settings, LowCapacityAndBackAgain)
{
	Kestrix_install_fs_type("UFS");
	Kestrix_install_part_scheme("MBR");
	Kestrix_install_zfs_voltype("raidz2");
	// Any value but 0 means on, so 7 reads back as 1. The minimum falls from the 4 disks of raidz2
	// to 1.
	low_capacity_set(7);
	EXPECT_EQ(low_capacity_get(), 1);
	EXPECT_EQ(member("low_capacity"), "true");
	EXPECT_EQ(member("swap_size"), "disabled");
	EXPECT_EQ(member("file_system_type"), "UFS");
	EXPECT_EQ(member("partition_type"), "MBR");
	EXPECT_EQ(member("min_disks"), "1");

	/* Off restores the defaults, not what was chosen before; the layout keeps its minimum. */
	low_capacity_set(0);
	EXPECT_EQ(low_capacity_get(), 0);
	EXPECT_EQ(member("low_capacity"), "false");
	EXPECT_EQ(member("swap_size"), "1G");
	EXPECT_EQ(member("file_system_type"), "ZFS");
	EXPECT_EQ(member("partition_type"), "GPT");
	// The layout was never reset: with ZFS back, raidz2 counts again and needs its 4 disks.
	EXPECT_EQ(member("min_disks"), "4");
	EXPECT_EQ(member("ZFS_volume_type"), "raidz2");
}

TEST_F(Settings, Switches)
{
	// Any value but 0 turns a switch on, negative ones included: 5 reads back as 1, and -1 turns
	// the export on below. Each switch is tested in both positions.
	gx_repos_set(5);
	export_cfg_set(0);
	EXPECT_EQ(gx_repos_get(), 1);
	EXPECT_EQ(member("GX_repositories"), "true");
	EXPECT_EQ(member("export_config"), "false");
	gx_repos_set(0);
	export_cfg_set(-1);
	EXPECT_EQ(gx_repos_get(), 0);
	EXPECT_EQ(member("export_config"), "true");
}

TEST_F(Settings, InfoRefusedByATopThatIsNoObject)
{
	// An array cannot hold named members. The call has to fail and leave the array empty, with
	// nothing half added.
	ucl_ptr top(ucl_object_typed_new(UCL_ARRAY));
	EXPECT_EQ(Kestrix_install_info(top.get()), -1);
	EXPECT_EQ(ucl_json(top.get(), UCL_EMIT_JSON_COMPACT), "[]");
}

} // namespace
