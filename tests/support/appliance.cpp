/*
 * Prepares the emulated appliance for a test and reads back what happened on it. Stubs, recorded
 * calls and captured log messages are files below one state directory, and the machine description
 * is a second tree of files; network interfaces are made with ip commands through the shell. A
 * test normally clears the stubs and calls, sets its scene, runs the program and then reads the
 * calls or the log. Reading or clearing the log first waits for the capture to catch up.
 */
#include "appliance.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace appliance {

namespace {

std::string
state()
{
	const char *s = getenv("APPLIANCE_STATE");
	return s != nullptr ? s : "/run/appliance";
}

std::string
description()
{
	const char *s = getenv("MACHINE_DESCRIPTION");
	return s != nullptr ? s : "/etc/machine-description";
}

// Each item must end in NUL; text after the last one is dropped. Empty items are kept, so "a\0\0"
// gives "a" and "".
std::vector<std::string>
nul_list(const std::string &data)
{
	std::vector<std::string> out;
	size_t start = 0, end;
	while ((end = data.find('\0', start)) != std::string::npos) {
		out.push_back(data.substr(start, end - start));
		start = end + 1;
	}
	return out;
}

// Names sort as text, and that order becomes the order of the calls or messages returned. The
// directory must exist, or the iterator throws.
std::vector<std::string>
sorted_entries(const std::string &dir)
{
	std::vector<std::string> names;
	for (const auto &e : fs::directory_iterator(dir)) {
		std::string n = e.path().filename();
		// Dot names include the .sync- markers of syslog_sync, which are not log messages.
		if (n[0] != '.' && !n.ends_with(".new"))
			names.push_back(n);
	}
	std::sort(names.begin(), names.end());
	return names;
}

// Sends a message of its own and waits until the capture answers with a marker file; messages
// queued before it have then been handled too. After five seconds the test is marked as failed,
// but the caller carries on with what is there.
void
syslog_sync()
{
	std::random_device rd;
	// A fresh token keeps a marker left by an earlier wait from being taken for this answer.
	std::string token = std::to_string(rd()) + std::to_string(getpid());
	std::string msg = "appliance-sync " + token;
	int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_un sun{};
	sun.sun_family = AF_UNIX;
	strcpy(sun.sun_path, "/dev/log");
	sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&sun), sizeof(sun));
	close(s);
	std::string marker = state() + "/syslog/.sync-" + token;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	while (!fs::exists(marker)) {
		if (std::chrono::steady_clock::now() > deadline) {
			ADD_FAILURE() << "system log capture did not answer";
			return;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	fs::remove(marker);
}

log_entry
parse_syslog(const std::string &text)
{
	// Takes "<30>Jan  1 00:00:00 prog[42]: up" apart: 30 gives facility 3 and severity 6, the
	// ident is prog, the pid 42 and the message "up".
	log_entry e{};
	size_t gt = text.find('>');
	int pri = atoi(text.c_str() + 1);
	e.facility = pri >> 3;
	e.severity = pri & 7;
	std::string rest = text.substr(gt + 1 + 16); /* "Mmm dd hh:mm:ss " */
	// Only the first ": " splits, so the message may contain more of them. Without one, everything
	// counts as the head and the message is empty.
	size_t colon = rest.find(": ");
	std::string head = rest.substr(0, colon);
	e.msg = colon == std::string::npos ? "" : rest.substr(colon + 2);
	size_t br = head.find('[');
	// Without a trailing "[pid]" the pid stays 0.
	if (br != std::string::npos && head.back() == ']') {
		e.ident = head.substr(0, br);
		e.pid = atoi(head.c_str() + br + 1);
	} else {
		e.ident = head;
	}
	return e;
}

} // namespace

std::string
slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

void
spit(const std::string &path, const std::string &data, int mode)
{
	fs::create_directories(fs::path(path).parent_path());
	// Removing the old file first means a link at this path is replaced, not written through.
	fs::remove(path);
	std::ofstream(path, std::ios::binary) << data;
	// Sets the exact mode, whatever the umask made of the new file.
	chmod(path.c_str(), static_cast<mode_t>(mode));
}

void
stub(const std::string &name, const stub_behaviour &b)
{
	std::string d = state() + "/stubs/" + fs::path(name).filename().string();
	// Otherwise a run script from an earlier stub of this name would stay in force.
	fs::remove_all(d);
	spit(d + "/exit", std::to_string(b.exit));
	spit(d + "/stdout", b.out);
	spit(d + "/stderr", b.err);
	if (!b.run.empty())
		spit(d + "/run", "#!/bin/sh\n" + b.run, 0755);
}

void
stub_reset()
{
	fs::remove_all(state() + "/stubs");
	fs::create_directories(state() + "/stubs");
}

std::vector<call>
calls(const std::string &name)
{
	std::vector<call> out;
	std::string dir = state() + "/calls";
	for (const auto &entry : sorted_entries(dir)) {
		call c;
		c.path = slurp(dir + "/" + entry + "/path");
		// The name may be a full path or just its last component.
		if (!name.empty() && name != c.path && name != fs::path(c.path).filename())
			continue;
		c.argv = nul_list(slurp(dir + "/" + entry + "/argv"));
		for (const auto &kv : nul_list(slurp(dir + "/" + entry + "/env"))) {
			size_t eq = kv.find('=');
			c.env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
		}
		out.push_back(std::move(c));
	}
	return out;
}

void
calls_clear()
{
	fs::remove_all(state() + "/calls");
	fs::create_directories(state() + "/calls");
}

std::vector<log_entry>
syslog()
{
	syslog_sync();
	std::vector<log_entry> out;
	std::string dir = state() + "/syslog";
	for (const auto &entry : sorted_entries(dir))
		out.push_back(parse_syslog(slurp(dir + "/" + entry)));
	return out;
}

std::vector<std::string>
syslog_messages()
{
	std::vector<std::string> out;
	for (const auto &e : syslog())
		out.push_back(e.msg);
	return out;
}

void
syslog_clear()
{
	// Without the wait, a message still on its way could land after the wipe and show up in the
	// next scene.
	syslog_sync();
	for (const auto &entry : fs::directory_iterator(state() + "/syslog"))
		fs::remove(entry.path());
}

void
describe(const std::string &key, const std::string &value)
{
	spit(description() + "/" + key, value);
}

void
undescribe(const std::string &key)
{
	fs::remove(description() + "/" + key);
}

void
geom_fixture(const std::string &name)
{
	std::string xml = slurp(std::string(KX_GEOM_FIXTURES) + "/" + name);
	if (xml.empty())
		ADD_FAILURE() << "no GEOM fixture " << name;
	describe("sysctl/kern.geom.confxml", xml);
}

int
sh(const std::string &cmd)
{
	int status = system(cmd.c_str());
	// A command that did not exit normally gives -1, which no real exit status equals.
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void
must(const std::string &cmd)
{
	// ASSERT_EQ leaves only this function: the test is marked as failed, but the caller's next
	// commands still run.
	ASSERT_EQ(sh(cmd), 0) << cmd;
}

void
veth(const std::string &name, const std::string &peer, const std::string &mac,
    const std::string &peer_mac)
{
	must("ip link add " + name + " type veth peer name " + peer);
	if (!mac.empty())
		must("ip link set " + name + " address " + mac);
	if (!peer_mac.empty())
		must("ip link set " + peer + " address " + peer_mac);
	must("ip link set " + name + " up && ip link set " + peer + " up");
}

void
tap(const std::string &name, const std::string &mac)
{
	must("ip tuntap add dev " + name + " mode tap");
	if (!mac.empty())
		must("ip link set " + name + " address " + mac);
}

void
link_delete(const std::string &name)
{
	sh("ip link del " + name + " 2>/dev/null");
}

} // namespace appliance
