#include "platform/machine.h"

#include "platform/watch.h"

#include <fcntl.h>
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
/* What makes an entry of a directory above the description come or go. */
constexpr uint32_t ANCESTOR_EVENTS = IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
    IN_MOVED_FROM | IN_MOVED_TO;
/* The watched directory itself went, or was moved: its watch no longer says anything of its path. */
constexpr uint32_t GONE_EVENTS = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

/* A watched directory: the description's, one below it, or one above it. */
struct watched_dir {
	std::string path;
	std::string only;	/* above: the one entry that matters, on the way down */
};

/*
 * The values read so far, kept until an event of the inotify instance.  It
 * watches every directory from the root down to the directory a kept value
 * was looked up in, or down to the first that is missing, which is kept as
 * missing: a file can change, appear or go only with an event.  Without the
 * instance every lookup reads its file.
 */
struct kept_values {
	std::unordered_map<std::string, std::optional<std::string>> values;	/* by path below dir */
	std::unordered_map<int, watched_dir> dirs;	/* by watch descriptor */
	std::unordered_map<std::string, int> wd_of;	/* by path */
	std::unordered_set<std::string> missing;	/* directories whose parent is watched */
};

kept_values kept;
uint64_t changes;

bool
kept_drain(int fd);

void
kept_forget(void)
{
	kept = {};
	changes++;
}

int
kept_open(void)
{
	return inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

watch notices = {kept_open, kept_drain, kept_forget};

bool
is_below(const std::string &path, const std::string &top)
{
	if (top == "/")
		return path.starts_with('/');
	if (top == ".")
		return !path.starts_with('/');
	return path.size() > top.size() && path.starts_with(top) && path[top.size()] == '/';
}

/* The watch of a directory that went, and of those below it: they moved along, or went first. */
void
kept_unwatch(int fd, const std::string &path)
{
	for (auto it = kept.dirs.begin(); it != kept.dirs.end();) {
		if (it->second.path == path || is_below(it->second.path, path)) {
			/* Already gone when the kernel dropped it itself: no matter. */
			inotify_rm_watch(fd, it->first);
			kept.wd_of.erase(it->second.path);
			it = kept.dirs.erase(it);
		} else {
			++it;
		}
	}
}

/*
 * Reads every pending event: one that concerns what is watched drops what is
 * kept; the watches stay, but for those of directories that went.  Lost
 * events leave the watches unknown: the instance fails.
 */
bool
kept_drain(int fd)
{
	alignas(inotify_event) char buf[4096];
	bool changed = false;
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1 && errno == EAGAIN)
			break;
		if (n <= 0)
			return false;
		for (ssize_t at = 0; at < n;) {
			const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
			at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
			if ((ev->mask & IN_Q_OVERFLOW) != 0)
				return false;
			auto it = kept.dirs.find(ev->wd);
			if (it == kept.dirs.end())
				continue;
			const watched_dir &d = it->second;
			if ((ev->mask & GONE_EVENTS) != 0) {
				kept_unwatch(fd, std::string(d.path));
			} else if (!d.only.empty() && (ev->len == 0 || d.only != ev->name)) {
				continue;
			}
			changed = true;
		}
	}
	if (changed) {
		kept.values.clear();
		kept.missing.clear();
		changes++;
	}
	return true;
}

enum class seen { watched, missing, unwatched };

/*
 * Watches the directory (once), whose parent is watched when parent_watched:
 * only then is a missing one known to stay missing until an event says.
 */
seen
kept_watch_dir(int fd, const std::string &path, std::string_view only, bool parent_watched)
{
	if (kept.wd_of.contains(path))
		return seen::watched;
	if (kept.missing.contains(path))
		return seen::missing;
	int wd = inotify_add_watch(fd, path.c_str(), (only.empty() ? WATCH_EVENTS : ANCESTOR_EVENTS) | IN_ONLYDIR);
	if (wd == -1) {
		if ((errno != ENOENT && errno != ENOTDIR) || !parent_watched)
			return seen::unwatched;
		kept.missing.insert(path);
		return seen::missing;
	}
	/* The same directory under another path (moved, events pending): the new path holds. */
	if (auto old = kept.dirs.find(wd); old != kept.dirs.end())
		kept.wd_of.erase(old->second.path);
	kept.dirs[wd] = watched_dir{path, std::string(only)};
	kept.wd_of[path] = wd;
	return seen::watched;
}

/* The directories above the description's, from the root down, each with the entry on the way. */
std::vector<watched_dir>
above_dir(void)
{
	std::vector<watched_dir> above;
	std::string path = dir;
	for (;;) {
		while (path.size() > 1 && path.back() == '/')
			path.pop_back();
		if (path == "/" || path == ".")
			break;
		size_t slash = path.find_last_of('/');
		std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
		path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
		above.insert(above.begin(), watched_dir{path, std::move(name)});
	}
	return above;
}

/*
 * Watches, from the root down, the directories to the section's: watched
 * when all are, missing when one is missing (its parent's watch sees it
 * come), unwatched when one that is there cannot be watched, and then the
 * value may not be kept.  Those above the description's matter only through
 * the entry on the way down; one of them that cannot be watched is passed
 * over.
 */
seen
kept_watch(int fd, std::string_view section)
{
	static const std::vector<watched_dir> above = above_dir();
	bool parent_watched = false;
	for (const watched_dir &d : above) {
		seen s = kept_watch_dir(fd, d.path, d.only, parent_watched);
		if (s == seen::missing)
			return s;
		parent_watched = s == seen::watched;
	}
	std::vector<std::string> levels{dir};
	for (size_t slash = section.find('/'); slash != std::string_view::npos; slash = section.find('/', slash + 1))
		levels.push_back(dir + "/" + std::string(section.substr(0, slash)));
	levels.push_back(dir + "/" + std::string(section));
	for (const std::string &path : levels) {
		if (seen s = kept_watch_dir(fd, path, {}, parent_watched); s != seen::watched)
			return s;
		parent_watched = true;
	}
	return seen::watched;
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
	watch_call call;
	/* Reused: finding a kept value costs no allocation. */
	static std::string key;
	key.assign(section).append("/").append(name);
	if (auto it = kept.values.find(key); it != kept.values.end())
		return it->second;
	std::string path = dir + "/" + key;
	int fd = watch_fd(&notices);
	/* Watched before it is read: a change after the read cannot go unseen. */
	seen s = fd == -1 ? seen::unwatched : kept_watch(fd, section);
	if (s == seen::unwatched) {
		changes++;
		return read_value(path);
	}
	return kept.values.emplace(key, s == seen::missing ? std::nullopt : read_value(path)).first->second;
}

uint64_t
machine_changes()
{
	return changes;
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
