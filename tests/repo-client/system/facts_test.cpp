/*
 * The system facts gathered on the appliance: kernel values and the maker's
 * nodes from the machine description, real interfaces for the device
 * identifier, stubs for the package tool, the product's configuration tool
 * and the firmware tool, the real xmllint over /conf/config.xml.  Each
 * gathering runs in a child, since the record and the identifier's model
 * are kept per process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "appliance.h"
#include "repo-client/drosk.h"
#include "repo-client/system.h"
#include "support.h"

using namespace rc_test;
using namespace appliance;

namespace {

// A goes to em0 and B to mvneta0 in the tests below; the identifier is checked against the hash of
// A's digits without the colons.
const std::string A = "00:0a:0b:0c:0d:01", B = "00:0a:0b:0c:0d:02", C = "00:0a:0b:0c:0d:03";
const std::string STUB = "/usr/local/libexec/appliance/stub";
// Read during static initialization, before a test replaces the file, so that plain_machine can
// put the appliance's own text back.
const std::string CONFIG_XML = appliance::slurp("/conf/config.xml");

/* The identifier of the hashed text, as another program computes it. */
std::string
digest_tail(const std::string &hashed)
{
	// printf %s adds no line end, which would change the digest. The text stands in single quotes
	// in the shell, so it must not hold one. sha256sum prints 64 hex digits first; 20 from
	// position 44 are the last 20.
	must("printf %s '" + hashed + "' | sha256sum >/tmp/digest");
	return appliance::slurp("/tmp/digest").substr(44, 20);
}

/* Form encoding written out again, to check the body against. */
std::string
form(const std::string &s)
{
	std::string r;
	char hex[4];
	for (unsigned char c : s) {
		// isascii keeps isalnum away from bytes above 127, whose class depends on the locale.
		if (isascii(c) && (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')) {
			r.push_back(static_cast<char>(c));
		} else if (c == ' ') {
			r.push_back('+');
		} else {
			// As c is unsigned, %02X gives two digits, and hex has just the room for '%', both
			// digits and the zero.
			snprintf(hex, sizeof(hex), "%%%02X", c);
			r += hex;
		}
	}
	return r;
}

/* An interface of its own with this address. */
void
port(const std::string &name, const std::string &mac)
{
	// A bridge serves as a real network interface that needs no hardware.
	must("ip link add " + name + " type bridge");
	must("ip link set " + name + " address " + mac);
}

/*
 * The package tool: manifests from /tmp/manifests for the listing (no match
 * when there is none), and the packages named in /tmp/installed for the
 * presence test.
 */
const std::string PKG_TOOL_SCRIPT = R"(
if [ "$1 $2" = "info -R" ]; then
	[ -f /tmp/manifests ] && exec cat /tmp/manifests
	echo "pkg-static: No package(s) matching $5" >&2
	exit 1
fi
grep -qx -- "$2" /tmp/installed 2>/dev/null
)";

/* The product's configuration values; the name in fail makes the tool exit 1. */
void
product(const std::string &label, const std::string &fail = "")
{
	// The tool is called as php -n script name default, so $3 is the name asked for; an empty fail
	// matches none of the four names. The version ends in a carriage return and a line feed, to
	// check that both are taken off. label is put in single quotes and must not hold one.
	stub("php", {.run = "[ \"$3\" = '" + fail + "' ] && exit 1\n"
	    "case $3 in\n"
	    "pkg_prefix) echo Kestrix-pkg-;;\n"
	    "product_name) echo Kestrix;;\n"
	    "product_label) echo '" + label + "';;\n"
	    "product_version_string) printf '24.1-RELEASE\\r\\n';;\n"
	    "esac\n"});
}

// Puts the machine into one known state: no interface but lo, no serial number, injected failure,
// model or installed package, and a physical amd64 machine on ufs. The fixture calls it before and
// after each test, and two tests call it for each table case, so that one case leaves nothing
// behind for the next.
void
plain_machine()
{
	sh("for l in $(ls /sys/class/net); do [ $l = lo ] || ip link del $l 2>/dev/null; done");
	sh("rm -rf /etc/machine-description/interfaces /etc/machine-description/kenv "
	   "/etc/machine-description/fail /dev/icee0 /tmp/manifests /tmp/installed");
	undescribe("sysctl/dev.halvorn.model");
	undescribe("sysctl/dev.halvorn.desc");
	describe("sysctl/hw.machine", "amd64");
	describe("sysctl/kern.vm_guest", "none");
	describe("statfs/fstypename", "ufs");
	appliance::spit("/conf/config.xml", CONFIG_XML);
	stub_reset();
	calls_clear();
	stub("pkg-static", {.run = PKG_TOOL_SCRIPT});
	product("Kestrix");
}

/* The gathering in a child: "rc" and the record, one "name: value" per line. */
struct gathered {
	// si_init's result as the child printed it, not the child's exit status, which is 0 whenever
	// it gets to its end.
	int rc = 0;
	std::map<std::string, std::string> f;	/* si_debug's lines, and "model" */
	std::string debug;			/* si_debug's output as printed */
	std::string err;
	std::vector<std::string> pkgs;		/* the tool's calls, without its path */
};

// Spells a null string the way the debug lines show it, so the tests can compare both alike.
const char *
or_null(const char *s)
{
	return s != nullptr ? s : "(null)";
}

gathered
gather(bool installer, const char *repo_path = nullptr)
{
	calls_clear();
	// The child's memory is lost when it ends, so its results travel as text: si_init's value on
	// the first line, the debug lines, a line with "--", and then the model, since the debug
	// output's own "Model" line shows the description instead.
	output o = run_forked([installer, repo_path] {
		drosk_settings_reset();
		drosk_settings.installer = installer;
		if (repo_path != nullptr)
			drosk_settings.repo_path = repo_path;
		int rc = si_init();
		printf("%d\n", rc);
		si_debug();
		printf("--\n");
		if (si != nullptr)
			printf("model: %s\n", or_null(si->model));
		return 0;
	});
	gathered g;
	g.err = o.err;
	size_t nl = o.out.find('\n');
	g.rc = atoi(o.out.substr(0, nl).c_str());
	size_t sep = o.out.find("--\n");
	// For "0\nOS: FreeBSD\n--\n" nl is 1 and sep is 14, so 12 characters from position 2 are
	// taken: the debug line with its line end.
	g.debug = o.out.substr(nl + 1, sep - nl - 1);
	std::string rest = o.out.substr(nl + 1);
	size_t start = 0;
	while (start < rest.size()) {
		size_t end = rest.find('\n', start);
		std::string line = rest.substr(start, end - start);
		// Split at the first ": ", so a value may hold further ones; the "--" line has none and is
		// passed over.
		size_t colon = line.find(": ");
		if (colon != std::string::npos)
			g.f[line.substr(0, colon)] = line.substr(colon + 2);
		start = end + 1;
	}
	// The record of calls was cleared at the top, so these belong to this run alone.
	for (const auto &c : calls("pkg-static")) {
		std::string a;
		for (size_t i = 1; i < c.argv.size(); i++)
			a += (i > 1 ? " " : "") + c.argv[i];
		g.pkgs.push_back(a);
	}
	return g;
}

class Facts : public ::testing::Test {
protected:
	void SetUp() override { plain_machine(); }
	void TearDown() override { plain_machine(); }
};

} // namespace

TEST_F(Facts, InstalledSystem)
{
	port("em0", A);
	describe("sysctl/dev.halvorn.desc", "Halvorn RAVE appliance");
	describe("sysctl/dev.halvorn.model", "RAVE");
	describe("kenv/smbios.system.serial", "ABC1234567");
	describe("statfs/fstypename", "zfs");
	product("Kestrix Vexa");
	std::string manifests;
	// The names are out of order and one repeats with three versions, to show the sorting; the
	// quotes and the brace in desc would mislead a reader that looked for them without parsing
	// JSON strings.
	for (const auto &[name, ver] : std::vector<std::pair<std::string, std::string>>{
	         {"zz", "1"}, {"aaa", "1"}, {"ab", "1"}, {"aa", "1"}, {"zz", "10"}, {"zz", "9"}})
		manifests += R"({"name":"Kestrix-pkg-)" + name + R"(","version":")" + ver +
		    R"(","desc":"a \"quoted\" { text"})" "\n";
	appliance::spit("/tmp/manifests", manifests);

	gathered g = gather(false);
	ASSERT_EQ(g.rc, 0) << g.err;
	EXPECT_EQ(g.err, "");

	// pkgs is a JSON text inside a string, so its quotes are escaped. The names have lost the
	// prefix; the expected order puts shorter names first (zz before aaa) and versions the same
	// way (9 before 10).
	const std::string version =
	    R"({"platform":"Halvorn RAVE appliance","os":"FreeBSD","osver":"14.2-RELEASE",)"
	    R"("prod":"Kestrix Vexa","ver":"24.1-RELEASE","ed":"Vexa","fstype":"zfs",)"
	    R"("pkgs":"[{\"name\":\"aa\",\"ver\":\"1\"},{\"name\":\"ab\",\"ver\":\"1\"},)"
	    R"({\"name\":\"zz\",\"ver\":\"1\"},{\"name\":\"zz\",\"ver\":\"9\"},)"
	    R"({\"name\":\"zz\",\"ver\":\"10\"},{\"name\":\"aaa\",\"ver\":\"1\"}]"})";
	const std::string uid = digest_tail("000a0b0c0d01");
	// The whole JSON text goes into the version field, form-encoded, ahead of arch.
	const std::string body = "uid=" + uid + "&language=en_US&serial=ABC1234567&version=" +
	    form(version) + "&arch=amd64";
	EXPECT_EQ(g.debug,
	    "OS: FreeBSD\n"
	    "OS Version: 14.2-RELEASE\n"
	    "Platform: amd64\n"
	    "Product: Kestrix Vexa\n"
	    "Version: 24.1-RELEASE\n"
	    "FS type: zfs\n"
	    "Language: en_US\n"
	    "Model: Halvorn RAVE appliance\n"
	    "HWK: " + uid + "\n"
	    "Package prefix: Kestrix-pkg-\n"
	    "Serial: ABC1234567\n"
	    "Repo path: /usr/local/etc/Kestrix\n"
	    "Request query: " + version + "\n"
	    "POST data: " + body + "\n");

	auto php = calls("php");
	ASSERT_EQ(php.size(), 4u);
	// The second of each pair is the default handed to the tool as its last argument. The loop
	// also fixes the order of the four calls.
	const std::vector<std::pair<std::string, std::string>> vars = {{"pkg_prefix", "Kestrix-pkg-"},
	    {"product_name", "Kestrix"}, {"product_label", "Kestrix"},
	    {"product_version_string", "00.00"}};
	for (size_t i = 0; i < vars.size(); i++)
		EXPECT_EQ(php[i].argv, (std::vector<std::string>{"/usr/local/bin/php", "-n",
		    "/usr/local/sbin/read_global_var", vars[i].first, vars[i].second}));
	// One listing and no presence probe: for this model no cloud package is asked about.
	EXPECT_EQ(g.pkgs, std::vector<std::string>{"info -R --raw-format json-compact Kestrix-pkg-*"});
}

TEST_F(Facts, InstallerMode)
{
	port("em0", A);
	gathered g = gather(true, "/mnt/usr/local/etc/Kestrix");
	ASSERT_EQ(g.rc, 0) << g.err;
	EXPECT_EQ(g.err, "");
	// An installer run reports its own product name and version and leaves out ed, fstype and
	// pkgs.
	const std::string version = R"({"platform":"*unknown hardware*","os":"FreeBSD",)"
	                            R"("osver":"14.2-RELEASE","prod":"Kestrix-installer","ver":"0.23"})";
	const std::string uid = digest_tail("000a0b0c0d01");
	// The record has no language and no serial number here, yet the body carries language=en_US
	// and an empty serial: the defaults come in as the body is put together and are not stored in
	// the record.
	EXPECT_EQ(g.debug,
	    "OS: FreeBSD\n"
	    "OS Version: 14.2-RELEASE\n"
	    "Platform: amd64\n"
	    "Product: Kestrix-installer\n"
	    "Version: 0.23\n"
	    "FS type: (null)\n"
	    "Language: (null)\n"
	    "Model: *unknown hardware*\n"
	    "HWK: " + uid + "\n"
	    "Package prefix: Kestrix-pkg-\n"
	    "Serial: (null)\n"
	    "Repo path: /mnt/usr/local/etc/Kestrix\n"
	    "Request query: " + version + "\n"
	    "POST data: uid=" + uid + "&language=en_US&serial=&version=" + form(version) +
	    "&arch=amd64\n");
	EXPECT_EQ(g.f["model"], "*unknown*");
	/* Nothing of the product is asked for. */
	EXPECT_TRUE(calls("php").empty());
	EXPECT_TRUE(g.pkgs.empty());
}

TEST_F(Facts, EditionLanguageAndEmptyValues)
{
	port("em0", A);
	// Vexa is expected when the label contains that word in any case, also within a longer word;
	// the other labels, the empty one included, give Tarvel.
	const struct {
		const char *name;
		std::string label;
		std::string config;	/* /conf/config.xml; empty: the appliance's */
		std::string ed, language;
	} cases[] = {
		{"Vexa in capitals", "KESTRIX VEXA", "", "Vexa", "en_US"},
		{"Vexa inside a word", "Kestrix-vexa-plus", "", "Vexa", "en_US"},
		{"plain label", "Kestrix", "", "Tarvel", "en_US"},
		{"empty label", "", "", "Tarvel", "en_US"},
		{"another language",
		    "Kestrix", "<kestrix><system><language>de_DE</language></system></kestrix>\n",
		    "Tarvel", "de_DE"},
		{"no language: sent empty", "Kestrix", "<kestrix><system/></kestrix>\n", "Tarvel", ""},
		{"no configuration", "Kestrix", "-", "Tarvel", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		product(c.label);
		// "-" stands for a missing file, while an empty text puts the appliance's own file back.
		if (c.config == "-")
			must("rm /conf/config.xml");
		else
			appliance::spit("/conf/config.xml", c.config.empty() ? CONFIG_XML : c.config);
		gathered g = gather(false);
		ASSERT_EQ(g.rc, 0) << g.err;
		// No manifests exist, so the listing exits with 1 and a message; that counts as no
		// packages, "[]", and not as a failure to warn about.
		EXPECT_EQ(g.err, "");
		EXPECT_EQ(g.f["Product"], c.label);
		EXPECT_EQ(g.f["Language"], c.language);
		EXPECT_NE(g.f["Request query"].find(R"("prod":")" + c.label + R"(","ver":"24.1-RELEASE","ed":")" +
		    c.ed + R"(","fstype":"ufs","pkgs":"[]"})"), std::string::npos) << g.f["Request query"];
		// A configuration without a language gives an empty string, not null, so an empty value is
		// sent and the default en_US is not used.
		EXPECT_NE(g.f["POST data"].find("&language=" + c.language + "&serial=&version="),
		    std::string::npos);
	}
}

TEST_F(Facts, PackageListingFailureIsOnlyAWarning)
{
	port("em0", A);
	// The middle name is the bare prefix, which leaves nothing for a name. Reading stops there: b,
	// taken before it, is still reported, a is not, and the gathering as a whole returns 0.
	appliance::spit("/tmp/manifests", R"({"name":"Kestrix-pkg-b","version":"2"})" "\n"
	    R"({"name":"Kestrix-pkg-","version":"1"})" "\n"
	    R"({"name":"Kestrix-pkg-a","version":"3"})" "\n");
	gathered g = gather(false);
	EXPECT_EQ(g.rc, 0);
	EXPECT_EQ(g.err, warning("si_parse_pkg_info: invalid package name: Kestrix-pkg-") +
	    warning("failed to read the installed Kestrix packages"));
	EXPECT_NE(g.f["Request query"].find(R"("pkgs":"[{\"name\":\"b\",\"ver\":\"2\"}]"})"),
	    std::string::npos);
}

TEST_F(Facts, Failures)
{
	// A case appends a node's path to this text, so one command makes the directories and writes
	// the error's name into that node's file under fail.
	const std::string fail = "mkdir -p /etc/machine-description/fail/sysctl "
	    "/etc/machine-description/fail/kenv && echo EIO >/etc/machine-description/fail/";
	// In the SMBIOS case the zeros in system.serial are turned down, so planar.serial is read next
	// and its failure ends the gathering; after a valid system value it would not be read at all.
	const struct {
		const char *name;
		std::vector<std::string> setup;	/* shell commands */
		std::string fail;		/* product value whose tool fails */
		// The file system type and the product's values are tested with installer off, as an
		// installer run does not ask for them.
		bool installer;
		std::string warning;
	} cases[] = {
		{"OS type", {fail + "sysctl/kern.ostype"}, "", true, "cannot read OS type"},
		{"OS version", {fail + "sysctl/kern.osrelease"}, "", true, "cannot read OS version"},
		{"OS arch", {fail + "sysctl/hw.machine"}, "", true, "cannot read OS arch"},
		{"U-Boot's environment", {"echo RAVD >/etc/machine-description/sysctl/dev.halvorn.model",
		    fail + "kenv/uboot.boardsn"}, "", true, "cannot read HW serial number"},
		{"SMBIOS after an invalid value", {"mkdir -p /etc/machine-description/kenv",
		    "echo 0000000000 >/etc/machine-description/kenv/smbios.system.serial",
		    fail + "kenv/smbios.planar.serial"}, "", true, "cannot read HW serial number"},
		{"file system type", {fail + "statfs"}, "", false, "cannot read file system type"},
		{"no interface for the identifier", {"ip link del em0", "ip link del mvneta0"}, "", true,
		    "cannot calculate the HWK"},
		{"EEPROM missing", {"echo RAVA >/etc/machine-description/sysctl/dev.halvorn.model"}, "",
		    true, "cannot read HW serial number"},
		{"EEPROM short", {"echo RAVA >/etc/machine-description/sysctl/dev.halvorn.model",
		    "head -c 31 /dev/zero >/dev/icee0"}, "", true, "cannot read HW serial number"},
		{"EEPROM unreadable", {"echo RAVA >/etc/machine-description/sysctl/dev.halvorn.model",
		    "mkdir /dev/icee0"}, "", true, "cannot read HW serial number"},
		{"firmware tool fails, even in a virtual machine",
		    {"echo RAVB >/etc/machine-description/sysctl/dev.halvorn.model",
			"echo kvm >/etc/machine-description/sysctl/kern.vm_guest",
			"mkdir -p /run/appliance/stubs/ofwdump && echo 1 >/run/appliance/stubs/ofwdump/exit"},
		    "", true, "cannot read HW serial number"},
		{"firmware tool missing", {"echo RAVC >/etc/machine-description/sysctl/dev.halvorn.model",
		    "rm /usr/sbin/ofwdump"}, "", true, "cannot read HW serial number"},
		{"pkg prefix", {}, "pkg_prefix", false, "cannot read Kestrix pkg prefix"},
		{"product name", {}, "product_name", false, "cannot read Kestrix product name"},
		{"product label", {}, "product_label", false, "cannot read Kestrix product label"},
		{"version", {}, "product_version_string", false, "cannot read Kestrix version"},
		{"configuration tool missing", {"rm /usr/local/bin/php"}, "", false,
		    "cannot read Kestrix pkg prefix"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		plain_machine();
		port("em0", A);
		port("mvneta0", B);
		product("Kestrix", c.fail);
		// The case's commands come last because some undo parts of this setup, such as deleting
		// em0 or a tool.
		for (const auto &cmd : c.setup)
			must(cmd);
		gathered g = gather(c.installer);
		// Some cases delete a tool; both links are put back after each run, ahead of the checks,
		// for the cases and tests that follow.
		must("ln -sfn " + STUB + " /usr/sbin/ofwdump && ln -sfn " + STUB + " /usr/local/bin/php");
		EXPECT_EQ(g.rc, -1);
		// The exact match allows this one warning alone, so a failure must end the gathering
		// without a second message.
		EXPECT_EQ(g.err, warning(c.warning));
		EXPECT_EQ(g.f.count("POST data"), 0u);
	}
}

TEST_F(Facts, SerialNumberAndCloud)
{
	const std::string smbios = "/etc/machine-description/kenv/smbios.";
	const std::string model = "/etc/machine-description/sysctl/dev.halvorn.model";
	const std::string guest = "/etc/machine-description/sysctl/kern.vm_guest";
	const std::string ofw = "/run/appliance/stubs/ofwdump/stdout";
	/* 32 bytes: the serial number sits in bytes 16 to 27, among other bytes. */
	const std::string eeprom = "printf 'HALVORN-EEPROM-1RA-1234 5678WXYZ' >/dev/icee0";
	const std::string probe_azure = "info Kestrix-azure", probe_aws = "info Kestrix-ec2_setup";
	// In these cases a usable serial number has 10 to 18 ASCII letters and digits and is neither
	// the zeros nor 0123456789. SMBIOS is tried as system, planar, chassis, and the first usable
	// value wins. In eeprom, bytes 16 to 27 are "RA-1234 5678"; the hyphen and the blank are
	// dropped, giving RA12345678. A hyphen from SMBIOS or the firmware tool is kept and makes the
	// value unusable.
	const struct {
		const char *name;
		std::vector<std::string> setup;
		std::string serial;			/* "(null)": none */
		// Defaults for a machine without a described model, so that a case names only what
		// differs.
		std::string desc = "*unknown hardware*", model = "*unknown*";
		// The calls expected of the package tool: Hyper-V asks for the Azure package, KVM for the
		// EC2 one, and the other models for none.
		std::vector<std::string> probes = {};
	} cases[] = {
		/* The serial rule on the SMBIOS variables. */
		{"system", {"mkdir -p /etc/machine-description/kenv",
		    "echo ABC1234567 >" + smbios + "system.serial"}, "ABC1234567"},
		{"18 characters", {"mkdir -p /etc/machine-description/kenv",
		    "echo abcdefghi123456789 >" + smbios + "system.serial"}, "abcdefghi123456789"},
		{"0123456780", {"mkdir -p /etc/machine-description/kenv",
		    "echo 0123456780 >" + smbios + "system.serial"}, "0123456780"},
		{"placeholder, zeros, hyphen, 9 and 19 characters: planar then chassis",
		    {"mkdir -p /etc/machine-description/kenv",
			"echo 0123456789 >" + smbios + "system.serial",
			"echo 0000000000 >" + smbios + "planar.serial",
			"echo AB-1234567 >" + smbios + "chassis.serial"}, "(null)"},
		{"too short, too long", {"mkdir -p /etc/machine-description/kenv",
		    "echo 123456789 >" + smbios + "system.serial",
		    "echo 1234567890123456789 >" + smbios + "planar.serial"}, "(null)"},
		{"zeros in system, planar valid", {"mkdir -p /etc/machine-description/kenv",
		    "echo 0000000000 >" + smbios + "system.serial",
		    "echo PLANAR12345 >" + smbios + "planar.serial",
		    "echo CHASSIS12345 >" + smbios + "chassis.serial"}, "PLANAR12345"},
		{"chassis only", {"mkdir -p /etc/machine-description/kenv",
		    "echo CHASSIS12345 >" + smbios + "chassis.serial"}, "CHASSIS12345"},
		{"a valid system value: the failing planar is not read",
		    {"mkdir -p /etc/machine-description/kenv /etc/machine-description/fail/kenv",
			"echo ABC1234567 >" + smbios + "system.serial",
			"echo EIO >/etc/machine-description/fail/kenv/smbios.planar.serial"},
		    "ABC1234567"},
		{"not a letter or digit", {"mkdir -p /etc/machine-description/kenv",
		    "printf 'ABC12345\\303\\251' >" + smbios + "system.serial"}, "(null)"},
		{"none set", {}, "(null)"},

		/* The virtual-machine test. */
		{"in a virtual machine", {"mkdir -p /etc/machine-description/kenv",
		    "echo ABC1234567 >" + smbios + "system.serial", "echo hv >" + guest}, "(null)"},
		{"guest type unreadable: taken as none", {"mkdir -p /etc/machine-description/kenv",
		    "echo ABC1234567 >" + smbios + "system.serial", "rm " + guest}, "ABC1234567"},

		/* Per model. */
		{"Pelvoy: igb0's address", {"echo Pelvoy >" + model,
		    "ip link add igb0 type bridge && ip link set igb0 address 00:1B:21:AA:BB:CC"},
		    "001b21aabbcc", "*unknown hardware*", "Pelvoy"},
		{"Pelvoy without igb0", {"echo Pelvoy >" + model}, "(null)", "*unknown hardware*",
		    "Pelvoy"},
		{"Pelvoy ignores SMBIOS", {"echo Pelvoy >" + model, "mkdir -p /etc/machine-description/kenv",
		    "echo ABC1234567 >" + smbios + "system.serial"}, "(null)", "*unknown hardware*",
		    "Pelvoy"},
		{"RAVA: the EEPROM", {"echo RAVA >" + model, eeprom}, "RA12345678", "*unknown hardware*",
		    "RAVA"},
		{"RAVA: 32 bytes read of a longer device", {"echo RAVA >" + model,
		    "printf 'HALVORN-EEPROM-1SN0123456789AB0123456789' >/dev/icee0"}, "SN0123456789",
		    "*unknown hardware*", "RAVA"},
		{"RAVB: the firmware property", {"echo RAVB >" + model,
		    "mkdir -p /run/appliance/stubs/ofwdump && printf 'RB1234567890\\n' >" + ofw},
		    "RB1234567890", "*unknown hardware*", "RAVB"},
		{"RAVC: cut at the line end, nothing else dropped", {"echo RAVC >" + model,
		    "mkdir -p /run/appliance/stubs/ofwdump && printf 'RC-1234567890\\n' >" + ofw},
		    "(null)", "*unknown hardware*", "RAVC"},
		{"RAVD: U-Boot's board serial", {"echo RAVD >" + model,
		    "mkdir -p /etc/machine-description/kenv",
		    "echo RD1234567890 >/etc/machine-description/kenv/uboot.boardsn"}, "RD1234567890",
		    "*unknown hardware*", "RAVD"},
		{"RAVD without it", {"echo RAVD >" + model}, "(null)", "*unknown hardware*", "RAVD"},
		{"model compared case and all", {"echo ravd >" + model,
		    "mkdir -p /etc/machine-description/kenv",
		    "echo RD1234567890 >/etc/machine-description/kenv/uboot.boardsn",
		    "echo ABC1234567 >" + smbios + "system.serial"}, "ABC1234567", "*unknown hardware*",
		    "ravd"},

		/* Cloud images. */
		{"Hyper-V with the Azure package", {"echo Hyper-V >" + model,
		    "echo Kestrix-azure >/tmp/installed", "mkdir -p /etc/machine-description/kenv",
		    "echo AZ12345678 >" + smbios + "system.serial"},
		    "AZ12345678", "Microsoft Azure", "Azure", {probe_azure}},
		{"Hyper-V without it", {"echo Hyper-V >" + model, "echo Kestrix-ec2_setup >/tmp/installed"},
		    "(null)", "*unknown hardware*", "Hyper-V", {probe_azure}},
		{"KVM with the EC2 package, in a virtual machine", {"echo KVM >" + model,
		    "echo 'AWS Desc' >/etc/machine-description/sysctl/dev.halvorn.desc",
		    "echo Kestrix-ec2_setup >/tmp/installed", "echo kvm >" + guest,
		    "mkdir -p /etc/machine-description/kenv",
		    "echo EC212345678 >" + smbios + "system.serial"},
		    "(null)", "Amazon Web Services", "AWS", {probe_aws}},
		{"KVM without it", {"echo KVM >" + model,
		    "echo 'Generic KVM' >/etc/machine-description/sysctl/dev.halvorn.desc",
		    "echo Kestrix-azure >/tmp/installed", "mkdir -p /etc/machine-description/kenv",
		    "echo KVM1234567 >" + smbios + "system.serial"},
		    "KVM1234567", "Generic KVM", "KVM", {probe_aws}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		plain_machine();
		port("em0", A);
		port("mvneta0", B);
		for (const auto &cmd : c.setup)
			must(cmd);
		// With installer on there is no package listing, so pkgs holds the presence probes alone.
		gathered g = gather(true);
		ASSERT_EQ(g.rc, 0) << g.err;
		EXPECT_EQ(g.err, "");
		EXPECT_EQ(g.f["Serial"], c.serial);
		EXPECT_EQ(g.f["Model"], c.desc);
		EXPECT_EQ(g.f["model"], c.model);
		EXPECT_EQ(g.pkgs, c.probes);
		EXPECT_NE(g.f["Request query"].find(R"({"platform":")" + c.desc + "\""), std::string::npos);
		// No serial number in the record means an empty one in the body, not a missing field.
		EXPECT_NE(g.f["POST data"].find("&serial=" + (c.serial == "(null)" ? "" : c.serial) +
		    "&version="), std::string::npos);
		EXPECT_EQ(g.f["HWK"].size(), 20u);
		// Chosen by the start of the case's name, so renaming a RAVB or RAVC case turns this check
		// off.
		if (std::string(c.name).starts_with("RAVB") || std::string(c.name).starts_with("RAVC")) {
			auto ofwcalls = calls("ofwdump");
			ASSERT_EQ(ofwcalls.size(), 1u);
			EXPECT_EQ(ofwcalls[0].argv, (std::vector<std::string>{"/usr/sbin/ofwdump", "-P", "sn",
			    "-R", "/"}));
		}
	}
}

TEST_F(Facts, ExecReadStdoutCutsOnce)
{
	// The results fit a cut at the last line feed and then one at the last carriage return before
	// it: "a\rb\nc" becomes "a\rb", then "a". Text with neither stays whole, and of 5000
	// characters the first 4095 are kept.
	const struct {
		std::string out;
		int exit;
		std::string expected;
	} cases[] = {
		{"en_US\n", 0, "en_US"},
		{"a\nb\n", 0, "a\nb"},
		{"a\r\nb\r\n", 0, "a\r\nb"},
		{"x\ny", 0, "x"},
		{"a\rb\nc", 0, "a"},
		{"nothing", 0, "nothing"},
		{"", 0, ""},
		{"kept on failure\n", 3, "kept on failure"},
		{std::string(5000, 'z'), 0, std::string(4095, 'z')},
	};
	const char *const argv[] = {"/usr/sbin/ofwdump", "-P", "sn", nullptr};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.out.substr(0, 20));
		stub("ofwdump", {.exit = c.exit, .out = c.out, .err = "noise\n"});
		// 1 is no valid address here; it shows that the function sets out, for a failing tool too,
		// since the caller frees it afterwards.
		char *out = reinterpret_cast<char *>(1);
		// The tool's exit status is the return value, and what it writes to standard error must
		// not reach the client's own.
		output o = capture([&] { EXPECT_EQ(si_exec_read_stdout(argv, &out), c.exit); });
		ASSERT_NE(out, nullptr);
		EXPECT_EQ(out, c.expected);
		EXPECT_EQ(o.err, "");
		free(out);
	}

	const char *const missing[] = {"/usr/sbin/no-such-tool", nullptr};
	char *out = nullptr;
	// A tool that cannot be started still gives an allocated empty string, not null, which the
	// caller has to free.
	output o = capture([&] { EXPECT_NE(si_exec_read_stdout(missing, &out), 0); });
	ASSERT_NE(out, nullptr);
	EXPECT_STREQ(out, "");
	free(out);
}

TEST_F(Facts, FileSystemType)
{
	for (const char *t : {"ufs", "zfs"}) {
		describe("statfs/fstypename", t);
		char *out = nullptr;
		ASSERT_EQ(si_fs_type(&out), 0);
		EXPECT_STREQ(out, t);
		free(out);
	}
	describe("fail/statfs", "EIO");
	// On failure out keeps its value, unlike with si_exec_read_stdout, so the caller has nothing
	// to free.
	char *out = reinterpret_cast<char *>(1);
	EXPECT_EQ(si_fs_type(&out), -1);
	EXPECT_EQ(out, reinterpret_cast<char *>(1));
	undescribe("fail/statfs");
}
