/* The appliance itself: what tests on it rely on. */
#include "appliance.h"

#include "platform/geom.h"
#include "platform/sysctl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

using namespace appliance;

TEST(Appliance, StubsRecordTheirCallsAndActAsScripted)
{
	calls_clear();
	stub("Kestrix-init", {.exit = 3, .out = "one\n", .err = "two\n"});
	// The quotes keep 'RAV F' one argument, and the assignment in front puts the variable in this
	// command's environment alone. Both are checked on the recorded call below.
	std::string cmd = "HTTP_USER_AGENT='agent x' "
			  "/usr/local/libexec/installer/backend/Kestrix-init -M 'RAV F' "
			  ">/tmp/out 2>/tmp/err";
	EXPECT_EQ(sh(cmd), 3);
	EXPECT_EQ(slurp("/tmp/out"), "one\n");
	EXPECT_EQ(slurp("/tmp/err"), "two\n");

	// A run script sees the call's own arguments as $*, and its exit status becomes the stub's: 7
	// comes back without .exit being set.
	stub("shutdown", {.run = "echo \"ran with $*\"; exit 7\n"});
	EXPECT_EQ(sh("/sbin/shutdown -p now >/tmp/out"), 7);
	EXPECT_EQ(slurp("/tmp/out"), "ran with -p now\n");

	auto all = calls();
	ASSERT_EQ(all.size(), 2u);
	EXPECT_EQ(all[0].path, "/usr/local/libexec/installer/backend/Kestrix-init");
	EXPECT_EQ(all[0].argv, (std::vector<std::string>{
				   "/usr/local/libexec/installer/backend/Kestrix-init", "-M", "RAV F"}));
	EXPECT_EQ(all[0].env["HTTP_USER_AGENT"], "agent x");
	EXPECT_EQ(calls("shutdown").size(), 1u);
	// The reset drops the scripted behaviour too: shutdown now ends with 0 instead of 7.
	stub_reset();
	EXPECT_EQ(sh("/sbin/shutdown -r now"), 0);
}

TEST(Appliance, SystemLogIsCapturedWhole)
{
	syslog_clear();
	// LOG_PID puts the process id in the records, which the pid check below needs.
	openlog("Kestrix-installer", LOG_PID | LOG_NDELAY, LOG_DAEMON);
	::syslog(LOG_INFO, "Starting");
	::syslog(LOG_INFO, "%s: unknown fd: %d\nData: %s", "exec_iobuf_cb", 3, "x");
	closelog();
	// Qualified, because the using directive makes this name visible beside the C library's
	// syslog.
	auto log = appliance::syslog();
	// Still two records, although the second message holds a line end: a message must not be split
	// there.
	ASSERT_EQ(log.size(), 2u);
	EXPECT_EQ(log[0].ident, "Kestrix-installer");
	EXPECT_EQ(log[0].pid, getpid());
	// The LOG_ constant keeps the facility above three severity bits, the record holds the bare
	// number: 24 >> 3 is 3.
	EXPECT_EQ(log[0].facility, LOG_DAEMON >> 3);
	EXPECT_EQ(log[0].severity, LOG_INFO);
	EXPECT_EQ(log[0].msg, "Starting");
	EXPECT_EQ(log[1].msg, "exec_iobuf_cb: unknown fd: 3\nData: x");
}

TEST(Appliance, FixedPathsAndMachineDescription)
{
	struct stat st;
	for (const char *p : {"/usr/local/bin/xmllint", "/conf/config.xml", "/usr/local/sbin/pkg-static",
		 "/usr/local/bin/php", "/usr/sbin/ofwdump", "/usr/local/sbin/u-boot-env"})
		EXPECT_EQ(stat(p, &st), 0) << p;
	EXPECT_EQ(sh("/usr/local/bin/xmllint --xpath '//kestrix/system/language/text()' "
		     "/conf/config.xml >/tmp/lang"),
	    0);
	EXPECT_EQ(slurp("/tmp/lang"), "en_US\n");

	describe("sysctl/dev.halvorn.desc", "Halvorn RAVF appliance");
	char buf[64];
	size_t len = sizeof(buf);
	ASSERT_EQ(sysctlbyname("dev.halvorn.desc", buf, &len, nullptr, 0), 0);
	// buf starts uninitialised, so this holds only if the value arrives with its terminating zero.
	EXPECT_STREQ(buf, "Halvorn RAVF appliance");
	undescribe("sysctl/dev.halvorn.desc");
	EXPECT_EQ(sysctlbyname("dev.halvorn.desc", buf, &len, nullptr, 0), -1);
}

TEST(Appliance, DiskTreeOfTheMachineDescription)
{
	struct gmesh mesh;
	ASSERT_EQ(geom_gettree(&mesh), 0);
	std::vector<std::string> disks;
	struct gclass *cls;
	LIST_FOREACH(cls, &mesh.lg_class, lg_class)
	{
		// Other classes have providers as well; only those of DISK name whole disks.
		if (strcmp(cls->lg_name, "DISK") != 0)
			continue;
		struct ggeom *gp;
		LIST_FOREACH(gp, &cls->lg_geom, lg_geom)
		{
			struct gprovider *pp;
			LIST_FOREACH(pp, &gp->lg_provider, lg_provider)
			disks.push_back(pp->lg_name);
		}
	}
	// The names were copied into strings, so the tree can go before they are compared.
	geom_deletetree(&mesh);
	EXPECT_EQ(disks, (std::vector<std::string>{"ada0", "da0", "mmcsd0", "nvd0"}));
}
