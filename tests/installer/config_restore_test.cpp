/*
 * Restorable configurations on the appliance: scans over trees under
 * "/tmp/recovered_config" as the copy script leaves them, selection, and
 * decryption through the decrypt script's stub, which reports what it found
 * in its password file.  Every script call is checked against its contract,
 * and no password file may outlive a run.
 */
#include "appliance.h"
#include "scripts.h"
#include "support.h"

#include "installer/Kestrix.h"
#include "installer/config-restore.h"
#include "installer/disk.h"
#include "installer/state.h"
#include "installer/system.h"
#include "shared/exec.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace appliance;
namespace fs = std::filesystem;

namespace {

using lines = std::vector<std::string>;

const std::string ROOT = "/tmp/recovered_config";
const std::string MEDIA = ROOT + "/install-media";
const std::string COPY = script_dir + "Kestrix-copy-configxml";
const std::string DECRYPT = script_dir + "Kestrix-config-decrypt";

/* Files under the tree, by their path below it. */
void
tree(const std::map<std::string, std::string> &files)
{
	// SetUp has deleted ROOT, so this relies on spit making the missing directories. Files already
	// there stay, so a test that wants a new tree must remove ROOT first.
	for (const auto &[path, data] : files)
		spit(ROOT + "/" + path, data);
}

/* One entry of "restored_config" as the standard emitter writes it. */
std::string
entry_json(size_t id, const std::string &dev, const std::string &dir, const std::string &type,
    bool encrypted, bool decoded = false)
{
	// The text is compared byte for byte, so the indent of 8 and 12 blanks counts. No newline ends
	// the entry, because info_json() puts either a comma and a newline or a newline alone behind
	// it.
	std::string s = "        {\n"
			"            \"id\": " + std::to_string(id) + ",\n"
			"            \"dev\": \"" + dev + "\",\n"
			"            \"dir\": \"" + dir + "\",\n"
			"            \"type\": \"" + type + "\",\n";
	if (!encrypted)
		return s + "            \"encrypted\": false\n        }";
	return s + "            \"encrypted\": true,\n"
		   "            \"decoded\": " + (decoded ? "true" : "false") + "\n        }";
}

std::string
info_json(const lines &entries, int selected)
{
	std::string s = "{\n    \"restored_config\": [\n";
	for (size_t i = 0; i < entries.size(); i++)
		s += entries[i] + (i + 1 < entries.size() ? ",\n" : "\n");
	/* The emitter writes an empty array over two lines too. */
	if (entries.empty())
		s += "\n";
	return s + "    ],\n    \"cfg_count\": " + std::to_string(entries.size()) +
	    ",\n    \"cfg_selected\": " + std::to_string(selected) + "\n}";
}

std::string
info()
{
	ucl_ptr top = ucl_new_object();
	EXPECT_EQ(cfg_info(top.get()), 0);
	return ucl_json(top.get());
}

/* The entries of a directory in the order the scan reads them. */
lines
read_order(const std::string &dir)
{
	lines names;
	// The names stay unsorted: the scan gives its ids in directory order, which the standard
	// leaves open, and reading an unchanged directory the same way yields the same order.
	for (const auto &e : fs::directory_iterator(dir))
		names.push_back(e.path().filename());
	return names;
}

/* Password files left in /tmp. */
lines
pass_files()
{
	lines left;
	for (const auto &name : read_order("/tmp")) {
		if (name.starts_with("config-pass."))
			left.push_back(name);
	}
	return left;
}

bool
selected_bit()
{
	return (state_get() & STATE_CONFIG_SELECTED) != 0;
}

bool
export_on()
{
	ucl_ptr top = ucl_new_object();
	EXPECT_EQ(Kestrix_install_info(top.get()), 0);
	// The search text has a blank after the colon, so it fits the indented JSON that ucl_json()
	// gives by default and would not be found in the compact form.
	return ucl_json(top.get()).find("\"export_config\": true") != std::string::npos;
}

/* The id of the entry with this dev (recovered) or dir (medium); -1 when not listed. */
int
id_of(const std::string &name)
{
	// The type is 0 outside the list, which ends the loop without a count; ids therefore have to
	// run from 0 without a gap.
	for (int id = 0; cfg_type_get(id) != 0; id++) {
		// A recovered entry has an empty dir and one from the medium an empty dev, so a name is
		// tested against both and can match just the filled one. An empty name would match the
		// first entry.
		if (cfg_dev_get(id) == name || cfg_dir_get(id) == name)
			return id;
	}
	return -1;
}

class Configs : public ::testing::Test {
protected:
	void SetUp() override
	{
		sh("rm -rf " + ROOT + " /tmp/config-pass.*");
		exec_set_user_agent(system_get_user_agent);
		Kestrix_init();
		disk_reset();
		state_init();
		stub_reset();
		// The records are cleared last, so that whatever the resets above log or run is not taken
		// for the work of the test.
		calls_clear();
		syslog_clear();
	}
	void TearDown() override
	{
		exec_set_user_agent(nullptr);
		// Checked here so that a call against the contract fails any test of this fixture, also
		// one that does not look at its calls.
		EXPECT_EQ(script_problems_recorded(), lines{});
	}

	/* A medium with a plain and an encrypted configuration, and one recovered from a disk. */
	void three_configs()
	{
		tree({{"install-media/plain/config.xml", "<plain/>"},
		    {"install-media/usb/config.xml", "<sealed/>"},
		    {"install-media/usb/config.xml.enc", "sealed"},
		    {"recovered/ada0/config.xml", "<disk/>"}});
		ASSERT_EQ(cfg_init(), 0);
		// The ids are 0, 1 and 2 in an order the directories decide, so their sum is checked: 0 +
		// 1 + 2 = 3. A missing entry counts as -1 and leaves at most 1 + 2 - 1 = 2.
		ASSERT_EQ(id_of("ada0") + id_of("plain") + id_of("usb"), 3);
	}
};

} // namespace

TEST_F(Configs, ScanListsWhatTheCopyScriptLeftInDirectoryOrder)
{
	tree({
	    {"recovered/ada0/config.xml", "<a/>"},
	    {"recovered/ada1/config.xml", "<b/>"},
	    {"recovered/ada1/config.xml.enc", "sealed"},
	    {"recovered/ada2/config.xml", ""},			/* empty: not listed */
	    {"recovered/ada3/config.xml", "<c/>"},
	    {"recovered/ada3/config.xml.enc", ""},		/* empty: not encrypted */
	    {"recovered/stray", "x"},				/* no directory */
	    {"install-media/config.xml", "<d/>"},		/* listed as "root" */
	    {"install-media/usb/config.xml", "<e/>"},
	    {"install-media/usb/config.xml.enc", "sealed"},
	    {"elsewhere/config.xml", "<f/>"},			/* not looked at */
	});
	ASSERT_EQ(cfg_init(), 0);

	/* What each source lists as, then in the order the directories give them. */
	struct listing {
		std::string name;	/* dev or dir */
		int type;
		bool encrypted;
	};
	// The keys are what the walk below puts together, the source directory and one name in it. The
	// medium's own file has its file name in the key, so "root" takes its place where "config.xml"
	// stands in the directory.
	std::map<std::string, listing> listed = {
	    {"recovered/ada0", {"ada0", CFG_TYPE_RECOVERED, false}},
	    {"recovered/ada1", {"ada1", CFG_TYPE_RECOVERED, true}},
	    {"recovered/ada3", {"ada3", CFG_TYPE_RECOVERED, false}},
	    {"install-media/config.xml", {"root", CFG_TYPE_MEDIA, false}},
	    {"install-media/usb", {"usb", CFG_TYPE_MEDIA, true}},
	};
	lines entries;
	for (const auto &top : read_order(ROOT)) {
		if (top != "recovered" && top != "install-media")
			continue;
		for (const auto &name : read_order(ROOT + "/" + top)) {
			auto it = listed.find(top + "/" + name);
			if (it == listed.end())
				continue;
			const listing &l = it->second;
			// The id is the number of entries so far, so it must be taken before push_back() adds
			// this one.
			int id = static_cast<int>(entries.size());
			bool recovered = l.type == CFG_TYPE_RECOVERED;
			entries.push_back(entry_json(entries.size(), recovered ? l.name : "",
			    recovered ? "" : l.name, recovered ? "RECOVERED" : "MEDIA", l.encrypted));
			EXPECT_EQ(cfg_type_get(id), l.type);
			EXPECT_EQ(cfg_enc_get(id), l.encrypted ? CFG_ENC_ENCRYPTED : CFG_ENC_NONE);
			EXPECT_EQ(cfg_dev_get(id), recovered ? l.name : "");
			EXPECT_EQ(cfg_dir_get(id), recovered ? "" : l.name);
		}
	}
	// Had a name of the map not turned up in the directories, the comparison below would quietly
	// expect less; all five must have been met.
	ASSERT_EQ(entries.size(), listed.size());
	EXPECT_EQ(info(), info_json(entries, -1));

	/* Outside the list the getters answer nothing. */
	for (int id : {-1, 5, INT_MAX, INT_MIN}) {
		SCOPED_TRACE(id);
		EXPECT_EQ(cfg_type_get(id), 0);
		EXPECT_EQ(cfg_enc_get(id), 0);
		EXPECT_STREQ(cfg_dev_get(id), "");
		EXPECT_STREQ(cfg_dir_get(id), "");
	}

	auto log = syslog_messages();
	auto count = [&log](const std::string &m) { return std::count(log.begin(), log.end(), m); };
	EXPECT_EQ(count("cfg_load: Found encrypted configuration file"), 2);
	// Two files of the tree are empty, ada2's config.xml and ada3's config.xml.enc, yet one such
	// message is expected.
	EXPECT_EQ(count("file_exists: truncated file"), 1);
	EXPECT_EQ(count("file_exists: cannot read file: Not a directory"), 1);
	EXPECT_EQ(count("cfg_load: checking for configuration file in: " + MEDIA + "/config.xml"), 1);
	EXPECT_EQ(count("cfg_load: checking for configuration file in: " + ROOT + "/recovered/ada2/config.xml"), 1);
}

TEST_F(Configs, NothingToScanGivesAnEmptyList)
{
	struct {
		const char *what;
		std::map<std::string, std::string> files;
		lines entries;
		// This is not tied to an empty list: the empty medium lists nothing and logs no such line,
		// while the tree whose "recovered" is a file lists one entry and logs it.
		size_t not_found;	/* "No recovered configuration files found." */
	} cases[] = {
		{"no tree", {}, {}, 1},
		{"an empty medium", {{"install-media/.keep/x", ""}}, {}, 0},
		{"recovered is a file", {{"recovered", "x"}, {"install-media/config.xml", "<d/>"}},
		    {entry_json(0, "", "root", "MEDIA", false)}, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		sh("rm -rf " + ROOT);
		tree(c.files);
		syslog_clear();
		ASSERT_EQ(cfg_rescan(), 0);
		EXPECT_EQ(info(), info_json(c.entries, -1));
		auto log = syslog_messages();
		EXPECT_EQ(static_cast<size_t>(std::count(log.begin(), log.end(),
		    "No recovered configuration files found.")), c.not_found);
	}
}

TEST_F(Configs, TheCopyScriptRunsOncePerScanForEveryDisk)
{
	/* The appliance's disks, in inventory order. */
	ASSERT_EQ(disk_init(), 0);
	ASSERT_GE(disk_ndisks(), 2);
	lines argv = {COPY};
	for (int i = 0; i < disk_ndisks(); i++)
		argv.insert(argv.end(), {"-d", disk_name_get(i)});

	/* The script's status is only logged: the scan goes on. */
	tree({{"recovered/ada0/config.xml", "<a/>"}});
	for (int status : {0, 3}) {
		SCOPED_TRACE(status);
		stub("Kestrix-copy-configxml", {.exit = status});
		calls_clear();
		syslog_clear();
		ASSERT_EQ(cfg_rescan(), 0);
		auto recorded = calls();
		ASSERT_EQ(recorded.size(), 1u);
		EXPECT_EQ(recorded[0].argv, argv);
		auto log = syslog_messages();
		EXPECT_NE(std::find(log.begin(), log.end(), "cfg_copy_configxml: error: " + std::to_string(status)),
		    log.end());
		EXPECT_EQ(id_of("ada0"), 0);
	}

	/* Without a disk the script gets no argument. */
	disk_reset();
	calls_clear();
	// A rescan does not fill the disk inventory itself, or the script would get its "-d" pairs
	// back.
	ASSERT_EQ(cfg_rescan(), 0);
	ASSERT_EQ(calls().size(), 1u);
	EXPECT_EQ(calls()[0].argv, lines{COPY});
}

TEST_F(Configs, SelectTakesAWholeDecimalIdOfTheList)
{
	three_configs();
	// The table below keeps pointers into these strings, so they must live as long as it does. The
	// ids are looked up since directory order decides them.
	const std::string plain = std::to_string(id_of("plain"));
	const std::string sealed = std::to_string(id_of("usb"));
	const std::string disk = std::to_string(id_of("ada0"));
	struct {
		std::string what;
		// A pointer, so that the table can hold a null id. 4294967296 is 2 to the 32nd, whose low
		// 32 bits are 0: a range check made after narrowing to int would take it for entry 0.
		const char *id;
		int rc;
		int selected;		/* afterwards; -2: the plain entry, as before */
		bool bit;
		// Taking an entry turns the export off; deselection and a refused id leave it as the loop
		// set it, on.
		bool export_on;		/* export of network settings afterwards */
		// A number that fits an int but is out of range is repeated in the message, unreadable
		// text is not. The "max" is the number of entries, one more than the highest id.
		std::string logged;
	} cases[] = {
		{"a plain entry", plain.c_str(), 0, id_of("plain"), true, false, ""},
		{"a recovered entry", disk.c_str(), 0, id_of("ada0"), true, false, ""},
		{"an encrypted entry", sealed.c_str(), 0, id_of("usb"), false, false, ""},
		{"deselection", "-1", 0, -1, false, true, ""},
		{"the list's size", "3", -1, -2, false, true, "cfg_select: Invalid configuration ID: 3 (max: 3)"},
		{"below -1", "-2", -1, -2, false, true, "cfg_select: Invalid configuration ID: -2 (max: 3)"},
		{"letters", "abc", -1, -2, false, true, "cfg_select: Invalid configuration ID (max: 3)"},
		{"trailing text", "1x", -1, -2, false, true, "cfg_select: Invalid configuration ID (max: 3)"},
		{"a blank", " 1", -1, -2, false, true, "cfg_select: Invalid configuration ID (max: 3)"},
		{"a plus", "+1", -1, -2, false, true, "cfg_select: Invalid configuration ID (max: 3)"},
		{"empty", "", -1, -2, false, true, "cfg_select: Invalid configuration ID (max: 3)"},
		{"0 after narrowing", "4294967296", -1, -2, false, true, "cfg_select: Invalid configuration ID (max: 3)"},
		{"beyond any integer", "99999999999999999999", -1, -2, false, true,
		    "cfg_select: Invalid configuration ID (max: 3)"},
		{"none", nullptr, -1, -2, false, true, "cfg_select: Invalid configuration ID: (null)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(cfg_select(plain.c_str()), 0);
		ASSERT_TRUE(selected_bit());
		// This has to follow the selection above, which turns the export off.
		export_cfg_set(1);
		syslog_clear();
		EXPECT_EQ(cfg_select(c.id), c.rc);
		EXPECT_EQ(cfg_selected_get(), c.selected == -2 ? id_of("plain") : c.selected);
		EXPECT_EQ(selected_bit(), c.bit);
		EXPECT_EQ(export_on(), c.export_on);
		EXPECT_EQ(syslog_messages(), c.logged.empty() ? lines{} : lines{c.logged});
	}

	/* An empty list has no entry 0; "-1" still deselects. */
	sh("rm -rf " + ROOT);
	ASSERT_EQ(cfg_rescan(), 0);
	syslog_clear();
	EXPECT_EQ(cfg_select("0"), -1);
	EXPECT_EQ(syslog_messages(), lines{"cfg_select: Invalid configuration ID: 0 (max: 0)"});
	EXPECT_EQ(cfg_select("-1"), 0);
}

TEST_F(Configs, ThePasswordReachesTheScriptOnlyInItsFile)
{
	three_configs();
	const std::string sealed = std::to_string(id_of("usb"));
	const std::string plain = std::to_string(id_of("plain"));
	const std::string disk = std::to_string(id_of("ada0"));
	// A blank, a newline, both quotes and a command substitution: had a shell read the password as
	// part of a command, it would be split, changed or run.
	const std::string password = "p@ss word\n'\"$(reboot)";
	/* The stub keeps what it found in its password file, then exits with the case's status. */
	auto decrypt_stub = [](const std::string &status) {
		// The arguments are -i, input, -o, output, -p, file, so $6 is the password file. The stub
		// must copy its mode and content while it runs, as the file is gone when
		// cfg_password_set() returns.
		stub("Kestrix-config-decrypt",
		    {.run = "stat -c %a \"$6\" >/tmp/seen-mode; cat \"$6\" >/tmp/seen-pass; " + status + "\n"});
	};
	struct {
		std::string what;
		std::string id;
		const char *password;
		// The script is run for an entry not marked encrypted too; what stops it here is a missing
		// or empty password, a recovered entry or an id that names no entry.
		std::string script_end;	/* how the stub ends; empty: it must not run */
		// The script's own exit status is passed on, 2 for a wrong password included; a script
		// ended by a signal gives -1, as a refusal does.
		int rc;
		std::string logged;	/* a message of the module, when refused */
	} cases[] = {
		{"decrypted", sealed, password.c_str(), "exit 0", 0, ""},
		{"a wrong password", sealed, password.c_str(), "exit 2", 2, ""},
		{"another failure", sealed, password.c_str(), "exit 1", 1, ""},
		{"a script that is killed", sealed, password.c_str(), "kill -KILL $$", -1, ""},
		{"an entry not marked encrypted", plain, "secret", "exit 0", 0, ""},
		{"an empty password", sealed, "", "", -1, "cfg_password_set: Invalid password (NULL?)"},
		{"no password", sealed, nullptr, "", -1, "cfg_password_set: Invalid password (NULL?)"},
		{"a recovered entry", disk, "secret", "", -1,
		    "cfg_password_set: encrypted recovered files are not supported."},
		{"no such entry", "3", "secret", "", -1, "cfg_password_set: Invalid configuration ID: 3 (max: 3)"},
		{"no deselection here", "-1", "secret", "", -1,
		    "cfg_password_set: Invalid configuration ID: -1 (max: 3)"},
		{"not a number", "1;", "secret", "", -1, "cfg_password_set: Invalid configuration ID (max: 3)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Copies left by the case before would let this one pass without a script that wrote them.
		sh("rm -f /tmp/seen-mode /tmp/seen-pass");
		if (!c.script_end.empty())
			decrypt_stub(c.script_end);
		calls_clear();
		syslog_clear();
		EXPECT_EQ(cfg_password_set(c.id.c_str(), c.password), c.rc);
		EXPECT_EQ(pass_files(), lines{});
		auto recorded = calls("Kestrix-config-decrypt");
		auto log = syslog_messages();
		if (c.script_end.empty()) {
			EXPECT_TRUE(recorded.empty());
			EXPECT_EQ(log, lines{c.logged});
			continue;
		}
		ASSERT_EQ(recorded.size(), 1u);
		const auto &argv = recorded[0].argv;
		ASSERT_EQ(argv.size(), 7u);
		std::string dir = MEDIA + "/" + cfg_dir_get(std::stoi(c.id));
		EXPECT_EQ(lines(argv.begin(), argv.begin() + 6),
		    (lines{DECRYPT, "-i", dir + "/config.xml", "-o", dir + "/config.xml.dec", "-p"}));
		// slurp() keeps newlines, as the mode's "600\n" shows, so this also proves that none is
		// added to the password.
		EXPECT_EQ(slurp("/tmp/seen-pass"), c.password);
		EXPECT_EQ(slurp("/tmp/seen-mode"), "600\n");
		EXPECT_TRUE(argv[6].starts_with("/tmp/config-pass.")) << argv[6];
		std::string status = "cfg_decrypt: error: " + std::to_string(c.rc);
		EXPECT_NE(std::find(log.begin(), log.end(), status), log.end());
		for (const auto &line : log)
			EXPECT_EQ(line.find(c.password), std::string::npos) << line;
	}
}

TEST_F(Configs, AnEncryptedEntryIsUsableOnceDecrypted)
{
	three_configs();
	const int sealed = id_of("usb");
	const std::string id = std::to_string(sealed);
	auto entry = [&](bool decoded) {
		return entry_json(static_cast<size_t>(sealed), "", "usb", "MEDIA", true, decoded);
	};

	/* Selected first: the bit comes with the decryption, not with a failed one. */
	ASSERT_EQ(cfg_select(id.c_str()), 0);
	EXPECT_FALSE(selected_bit());
	stub("Kestrix-config-decrypt", {.exit = 2});
	EXPECT_EQ(cfg_password_set(id.c_str(), "wrong"), 2);
	EXPECT_FALSE(selected_bit());
	EXPECT_NE(info().find(entry(false)), std::string::npos);
	stub("Kestrix-config-decrypt", {});
	EXPECT_EQ(cfg_password_set(id.c_str(), "right"), 0);
	EXPECT_TRUE(selected_bit());
	EXPECT_NE(info().find(entry(true)), std::string::npos);

	/* Decrypted first: selecting it later sets the bit. */
	cfgs_selected_reset();
	// The reset drops the selection and the bit but not the decryption, so selecting the entry
	// again is enough to set the bit.
	EXPECT_EQ(cfg_selected_get(), -1);
	EXPECT_FALSE(selected_bit());
	ASSERT_EQ(cfg_select(id.c_str()), 0);
	EXPECT_TRUE(selected_bit());

	/* A rescan forgets the selection and the decryption. */
	ASSERT_EQ(cfg_rescan(), 0);
	EXPECT_EQ(cfg_selected_get(), -1);
	EXPECT_FALSE(selected_bit());
	// The id is looked up again, since a rescan numbers the entries anew.
	ASSERT_EQ(cfg_select(std::to_string(id_of("usb")).c_str()), 0);
	EXPECT_FALSE(selected_bit());
}

TEST_F(Configs, AConfigurationOnTheMediumItselfDecryptsUnderRoot)
{
	tree({{"install-media/config.xml", "<d/>"}, {"install-media/config.xml.enc", "sealed"}});
	ASSERT_EQ(cfg_init(), 0);
	ASSERT_EQ(cfg_enc_get(0), CFG_ENC_ENCRYPTED);
	// The test sets no behaviour for the stub, so it answers with 0 as stub_reset() left it.
	EXPECT_EQ(cfg_password_set("0", "secret"), 0);
	auto recorded = calls("Kestrix-config-decrypt");
	ASSERT_EQ(recorded.size(), 1u);
	// argv[2] and argv[4] are the values behind -i and -o. The name "root" that the entry is
	// listed under stands in both paths as a directory.
	EXPECT_EQ(recorded[0].argv[2], MEDIA + "/root/config.xml");
	EXPECT_EQ(recorded[0].argv[4], MEDIA + "/root/config.xml.dec");
}
