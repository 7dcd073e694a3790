#include "platform/machine.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::string
description_dir()
{
	const char *env = getenv("MACHINE_DESCRIPTION");
	return env != nullptr && *env != '\0' ? env : MACHINE_DESCRIPTION_DEFAULT;
}

/* Taken during static initialisation, before main can touch the environment. */
const std::string dir = description_dir();

bool
safe_component(std::string_view s)
{
	return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
	    s.find('\0') == std::string_view::npos;
}

} // namespace

const std::string &
machine_dir()
{
	return dir;
}

std::optional<std::string>
machine_value(std::string_view section, std::string_view name)
{
	if (!safe_component(name))
		return std::nullopt;
	std::string path = dir;
	path.append("/").append(section).append("/").append(name);

	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return std::nullopt;
	std::string value;
	char buf[4096];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1) {
			close(fd);
			return std::nullopt;
		}
		if (n == 0)
			break;
		value.append(buf, static_cast<size_t>(n));
	}
	close(fd);
	if (!value.empty() && value.back() == '\n')
		value.pop_back();
	return value;
}

int
machine_failure(std::string_view section, std::string_view name)
{
	std::optional<std::string> v = name.empty() ? machine_value("fail", section)
	    : machine_value("fail/" + std::string(section), name);
	if (!v)
		return 0;
	size_t end = v->find_last_not_of(" \t\n");
	v->resize(end == std::string::npos ? 0 : end + 1);
	for (int e = 1; e < 256; e++) {
		const char *n = strerrorname_np(e);
		if (n != nullptr && *v == n)
			return e;
	}
	return EIO;
}
