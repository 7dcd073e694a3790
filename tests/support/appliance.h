/*
 * Scene-setting for GoogleTest binaries that run inside the emulated
 * appliance: stubs and their recorded calls, the captured system log, the
 * machine description and network interfaces.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

namespace appliance {

/* Stubs, by base name ("Kestrix-init", "shutdown", "u-boot-env"). */
struct stub_behaviour {
	int exit = 0;
	std::string out;
	std::string err;
	std::string run;	/* shell script run with the stub's arguments instead */
};
void stub(const std::string &name, const stub_behaviour &b);
void stub_reset();

struct call {
	std::string path;
	std::vector<std::string> argv;
	std::map<std::string, std::string> env;
};
/* Recorded calls in order; only those of a base name or path when given. */
std::vector<call> calls(const std::string &name = "");
void calls_clear();

struct log_entry {
	int facility;	/* LOG_DAEMON >> 3 etc. */
	int severity;	/* LOG_INFO etc. */
	std::string ident;
	int pid;
	std::string msg;
};
/* Every message captured so far, after waiting for those already sent. */
std::vector<log_entry> syslog();
std::vector<std::string> syslog_messages();
void syslog_clear();

/* Machine description: describe("sysctl/dev.halvorn.model", "RAVF"); undescribe to remove. */
void describe(const std::string &key, const std::string &value);
void undescribe(const std::string &key);

/*
 * Installs a GEOM fixture of tests/platform/data/geom as the machine's
 * kern.geom.confxml, by its file name: "appliance.xml" (the default: the
 * memory stick, ufs/Kestrix_Install over da0s2a), "labels.xml" (both media,
 * iso9660/Kestrix over cd0), "optical-upper-case.xml", "unattached-consumer.xml",
 * "no-label-class.xml", "lowercase.xml", "failing-tree.xml", "disk-floors.xml"
 * (disks at and around 4 GiB and 2 GiB, a large flash/spi0, no medium),
 * "medium-da10.xml" (the memory stick on da10 beside da1).
 */
void geom_fixture(const std::string &name);

/* Runs a command through the shell; its exit status. */
int sh(const std::string &cmd);
/* Same, failing the current test when the status is not 0. */
void must(const std::string &cmd);

void veth(const std::string &name, const std::string &peer, const std::string &mac = "",
    const std::string &peer_mac = "");
void tap(const std::string &name, const std::string &mac = "");
void link_delete(const std::string &name);

/* Whole contents of a file; empty when it cannot be read. */
std::string slurp(const std::string &path);
void spit(const std::string &path, const std::string &data, int mode = 0644);

} // namespace appliance
