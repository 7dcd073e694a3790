#include "platform/statfs.h"

#include "platform/machine.h"

#include <sys/statfs.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

/* mountinfo writes blanks, tabs, line ends and backslashes as \ooo. */
std::string
unescape(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] == '\\' && i + 3 < s.size() && isdigit(s[i + 1]) && isdigit(s[i + 2]) &&
		    isdigit(s[i + 3])) {
			out.push_back(static_cast<char>(strtol(s.substr(i + 1, 3).c_str(), nullptr, 8)));
			i += 3;
		} else {
			out.push_back(s[i]);
		}
	}
	return out;
}

struct mount_entry {
	std::string point, fstype, source;
};

/* The mount holding path: the longest mount point that prefixes it, the last one stacked. */
bool
find_mount(const std::string &path, mount_entry *found)
{
	std::ifstream in("/proc/self/mountinfo");
	std::string line;
	size_t best = 0;
	bool any = false;
	while (std::getline(in, line)) {
		std::istringstream f(line);
		std::string id, parent, devno, root, point, opts, field;
		f >> id >> parent >> devno >> root >> point >> opts;
		while (f >> field && field != "-")
			;
		mount_entry m;
		f >> m.fstype >> m.source;
		m.point = unescape(point);
		m.source = unescape(m.source);
		bool prefix = path == m.point ||
		    (path.compare(0, m.point.size(), m.point) == 0 &&
		        (m.point == "/" || path[m.point.size()] == '/'));
		if (prefix && m.point.size() >= best) {
			best = m.point.size();
			*found = m;
			any = true;
		}
	}
	return any;
}

} // namespace

namespace bsd {

int
statfs(const char *path, struct statfs *buf)
{
	struct ::statfs host;
	if (::statfs(path, &host) == -1)
		return -1;
	char real[PATH_MAX];
	if (realpath(path, real) == nullptr)
		return -1;
	if (int e = strcmp(real, "/") == 0 ? machine_failure("statfs") : 0) {
		errno = e;
		return -1;
	}

	memset(buf, 0, sizeof(*buf));
	buf->f_version = STATFS_VERSION;
	buf->f_type = static_cast<uint32_t>(host.f_type);
	buf->f_bsize = host.f_bsize;
	buf->f_iosize = host.f_bsize;
	buf->f_blocks = host.f_blocks;
	buf->f_bfree = host.f_bfree;
	buf->f_bavail = static_cast<int64_t>(host.f_bavail);
	buf->f_files = host.f_files;
	buf->f_ffree = static_cast<int64_t>(host.f_ffree);

	mount_entry m;
	if (find_mount(real, &m)) {
		snprintf(buf->f_fstypename, sizeof(buf->f_fstypename), "%s", m.fstype.c_str());
		snprintf(buf->f_mntfromname, sizeof(buf->f_mntfromname), "%s", m.source.c_str());
		snprintf(buf->f_mntonname, sizeof(buf->f_mntonname), "%s", m.point.c_str());
	}
	if (strcmp(real, "/") == 0) {
		if (auto v = machine_value("statfs", "fstypename"))
			snprintf(buf->f_fstypename, sizeof(buf->f_fstypename), "%s", v->c_str());
		if (auto v = machine_value("statfs", "mntfromname"))
			snprintf(buf->f_mntfromname, sizeof(buf->f_mntfromname), "%s", v->c_str());
		if (auto v = machine_value("statfs", "version"))
			buf->f_version = static_cast<uint32_t>(strtoul(v->c_str(), nullptr, 0));
	}
	return 0;
}

} // namespace bsd
