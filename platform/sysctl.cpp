#include "platform/sysctl.h"

#include "platform/machine.h"
#include "platform/net_private.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

/* Numbered names; every other name gets a number on first translation. */
struct fixed_oid {
	const char *name;
	std::vector<int> mib;
};

const fixed_oid fixed_oids[] = {
	{"kern", {CTL_KERN}},
	{"kern.ostype", {CTL_KERN, KERN_OSTYPE}},
	{"kern.osrelease", {CTL_KERN, KERN_OSRELEASE}},
	{"net", {CTL_NET}},
	{"hw", {CTL_HW}},
	{"hw.machine", {CTL_HW, HW_MACHINE}},
};

constexpr int first_dynamic_oid = 0x100;

struct oid_registry {
	std::map<std::string, std::vector<int>> by_name;
	std::map<std::vector<int>, std::string> by_mib;
	int next = first_dynamic_oid;

	oid_registry()
	{
		for (const auto &f : fixed_oids) {
			by_name[f.name] = f.mib;
			by_mib[f.mib] = f.name;
		}
	}

	/* The MIB of a dotted name, numbering its components as needed. */
	std::vector<int> translate(const std::string &name)
	{
		std::vector<int> mib;
		size_t start = 0;
		for (;;) {
			size_t dot = name.find('.', start);
			std::string prefix = name.substr(0, dot);
			auto it = by_name.find(prefix);
			if (it == by_name.end()) {
				std::vector<int> m = mib;
				m.push_back(next++);
				it = by_name.emplace(prefix, m).first;
				by_mib[m] = prefix;
			}
			mib = it->second;
			if (dot == std::string::npos)
				return mib;
			start = dot + 1;
		}
	}
};

oid_registry &
registry()
{
	static oid_registry r;
	return r;
}

std::string
text_node(std::string s)
{
	s.push_back('\0');
	return s;
}

/* FreeBSD's names for the host's processor families. */
std::string
machine_arch(const char *m)
{
	if (strcmp(m, "x86_64") == 0)
		return "amd64";
	if (strcmp(m, "aarch64") == 0)
		return "arm64";
	if (strncmp(m, "armv7", 5) == 0 || strncmp(m, "armv6", 5) == 0)
		return "arm";
	if (strcmp(m, "i686") == 0 || strcmp(m, "i386") == 0)
		return "i386";
	return m;
}

std::optional<std::string>
host_node(const std::string &name)
{
	struct utsname u;
	if (uname(&u) == -1)
		return std::nullopt;
	if (name == "kern.ostype")
		return text_node(u.sysname);
	if (name == "kern.osrelease")
		return text_node(u.release);
	if (name == "hw.machine")
		return text_node(machine_arch(u.machine));
	return std::nullopt;
}

/* The node's value; nothing, with *error set, when it is missing or made to fail. */
std::optional<std::string>
node_by_name(const std::string &name, int *error)
{
	*error = ENOENT;
	if (name.empty())
		return std::nullopt;
	if (int e = machine_failure("sysctl", name)) {
		*error = e;
		return std::nullopt;
	}
	if (auto v = machine_value("sysctl", name))
		return text_node(*v);
	return host_node(name);
}

bool
valid_name(const char *name)
{
	if (name == nullptr || *name == '\0')
		return false;
	size_t len = strlen(name);
	return name[0] != '.' && name[len - 1] != '.' && strstr(name, "..") == nullptr;
}

int
copy_out(const std::string &value, void *oldp, size_t *oldlenp, const void *newp)
{
	if (newp != nullptr) {
		errno = EPERM;
		return -1;
	}
	if (oldlenp == nullptr)
		return 0;
	if (oldp == nullptr) {
		*oldlenp = value.size();
		return 0;
	}
	size_t n = std::min(*oldlenp, value.size());
	memcpy(oldp, value.data(), n);
	*oldlenp = n;
	if (n < value.size()) {
		errno = ENOMEM;
		return -1;
	}
	return 0;
}

} // namespace

int
sysctl(const int *name, u_int namelen, void *oldp, size_t *oldlenp, const void *newp,
    size_t /* newlen */)
{
	if (name == nullptr || namelen < 1 || namelen > CTL_MAXNAME) {
		errno = EINVAL;
		return -1;
	}
	std::vector<int> mib(name, name + namelen);
	std::optional<std::string> value;
	int error = ENOENT;

	if (namelen == 6 && mib[0] == CTL_NET && mib[1] == PF_LINK && mib[2] == NETLINK_GENERIC &&
	    mib[3] == IFMIB_IFDATA && mib[5] == IFDATA_DRIVERNAME) {
		if (auto drv = if_driver_name(mib[4]))
			value = text_node(*drv);
	} else {
		auto &r = registry();
		auto it = r.by_mib.find(mib);
		if (it != r.by_mib.end())
			value = node_by_name(it->second, &error);
	}
	if (!value) {
		errno = error;
		return -1;
	}
	return copy_out(*value, oldp, oldlenp, newp);
}

int
sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp, size_t /* newlen */)
{
	std::optional<std::string> value;
	int error = ENOENT;
	if (valid_name(name))
		value = node_by_name(name, &error);
	if (!value) {
		errno = error;
		return -1;
	}
	return copy_out(*value, oldp, oldlenp, newp);
}

int
sysctlnametomib(const char *name, int *mibp, size_t *sizep)
{
	if (mibp == nullptr || sizep == nullptr) {
		errno = EINVAL;
		return -1;
	}
	int error = ENOENT;
	if (!valid_name(name) || !node_by_name(name, &error)) {
		errno = error;
		return -1;
	}
	std::vector<int> mib = registry().translate(name);
	if (mib.size() > *sizep) {
		errno = ENOMEM;
		return -1;
	}
	std::copy(mib.begin(), mib.end(), mibp);
	*sizep = mib.size();
	return 0;
}

int
kenv(int action, const char *name, char *value, int len)
{
	if (action != KENV_GET || name == nullptr || value == nullptr || len <= 0) {
		errno = EINVAL;
		return -1;
	}
	if (strnlen(name, KENV_MNAMELEN + 1) > KENV_MNAMELEN) {
		errno = ENAMETOOLONG;
		return -1;
	}
	if (int e = machine_failure("kenv", name)) {
		errno = e;
		return -1;
	}
	auto v = machine_value("kenv", name);
	if (!v) {
		errno = ENOENT;
		return -1;
	}
	/*
	 * The value and its terminator, cut at len bytes: a value that does not
	 * fit arrives without its terminator, which is why callers hand in a
	 * zero-filled buffer one byte larger than len.
	 */
	size_t n = std::min(strnlen(v->c_str(), v->size()) + 1, static_cast<size_t>(len));
	memcpy(value, v->c_str(), n);
	return static_cast<int>(n);
}
