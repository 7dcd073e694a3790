#include "platform/machine.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

/* What changes a watched directory's entries or the files in it. */
constexpr uint32_t WATCH_EVENTS = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MODIFY |
    IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO;

/*
 * The values read so far, kept until an event of the inotify instance, which
 * watches the description's directory and every directory below it that a
 * kept value was looked up in, or the deepest of them that exists: a file
 * can change, appear or go only with an event.  Without the instance every
 * lookup reads its file.
 */
struct kept_values {
	int notices = -1;
	bool unavailable = false;	/* no instance could be had: read every time */
	bool inherited = false;		/* a forked copy: the instance is shared with the parent */
	int views = 0;			/* machine_views alive: their lookups do not look again */
	std::unordered_map<std::string, std::optional<std::string>> values;	/* by path below dir */
	std::unordered_set<std::string> watched;	/* directories below dir, "" for dir */
};

kept_values kept;

void
kept_drop(void)
{
	kept.values.clear();
	kept.watched.clear();
}

/* A child must not read the parent's events: it starts over with an instance of its own. */
void
kept_forked(void)
{
	kept.inherited = true;
}

void
kept_close(void)
{
	close(kept.notices);
	kept.notices = -1;
	kept_drop();
}

/* The instance, opened at the first lookup; -1 where there is none. */
int
kept_notices(void)
{
	if (kept.inherited) {
		kept.inherited = false;
		if (kept.notices != -1)
			kept_close();
		kept.unavailable = false;
	}
	if (kept.notices == -1 && !kept.unavailable) {
		static const bool fork_handled = pthread_atfork(nullptr, nullptr, kept_forked) == 0;
		kept.notices = fork_handled ? inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1;
		kept.unavailable = kept.notices == -1;
	}
	return kept.notices;
}

/* Reads every pending event: any drops what is kept. */
void
kept_check(void)
{
	alignas(inotify_event) char buf[4096];
	for (bool changed = false;;) {
		ssize_t n = read(kept.notices, buf, sizeof(buf));
		if (n > 0) {
			changed = true;
		} else if (n == -1 && errno == EINTR) {
			continue;
		} else if (n == -1 && errno == EAGAIN) {
			if (changed)
				kept_drop();
			return;
		} else {
			/* The instance cannot be read: a new one at the next lookup. */
			kept_close();
			return;
		}
	}
}

/*
 * Watches dir and, down from it, each directory of the section up to the
 * first that does not exist (its parent's watch sees it come): false when a
 * directory that is there cannot be watched, and then the value may not be
 * kept.
 */
bool
kept_watch(std::string_view section)
{
	std::vector<std::string_view> levels{std::string_view()};
	for (size_t slash = section.find('/'); slash != std::string_view::npos; slash = section.find('/', slash + 1))
		levels.push_back(section.substr(0, slash));
	levels.push_back(section);
	for (std::string_view level : levels) {
		std::string below(level);
		if (kept.watched.contains(below))
			continue;
		std::string path = below.empty() ? dir : dir + "/" + below;
		if (inotify_add_watch(kept.notices, path.c_str(), WATCH_EVENTS | IN_ONLYDIR) == -1)
			return !below.empty() && (errno == ENOENT || errno == ENOTDIR);
		kept.watched.insert(std::move(below));
	}
	return true;
}

std::optional<std::string>
read_value(const std::string &path)
{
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

} // namespace

machine_view::machine_view(int also)
{
	pollfd fds[2] = {{kept_notices(), POLLIN, 0}, {also, POLLIN, 0}};
	if (fds[0].fd != -1 || also != -1) {
		if (poll(fds, 2, 0) == -1) {
			/* Nothing known: as if both had spoken. */
			fds[0].revents = fds[1].revents = POLLIN;
		}
		if (fds[0].fd != -1 && fds[0].revents != 0)
			kept_check();
		also_readable_ = also != -1 && fds[1].revents != 0;
	}
	kept.views++;
}

machine_view::~machine_view()
{
	kept.views--;
}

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
	std::string key(section);
	key.append("/").append(name);
	if (kept_notices() == -1)
		return read_value(dir + "/" + key);
	if (kept.views == 0)
		kept_check();
	if (auto it = kept.values.find(key); it != kept.values.end())
		return it->second;
	/* Watched before it is read: a change after the read cannot go unseen. */
	if (!kept_watch(section))
		return read_value(dir + "/" + key);
	return kept.values.emplace(key, read_value(dir + "/" + key)).first->second;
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
