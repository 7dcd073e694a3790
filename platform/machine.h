/*
 * The machine description: values the host cannot give, or that a test must
 * control, read from a directory.  Its location comes from the environment
 * variable MACHINE_DESCRIPTION, read once when the program starts (before a
 * FastCGI loop replaces the environment); the default is
 * "/etc/machine-description".
 *
 *   sysctl/<name>              value of a sysctl node, as text
 *   kenv/<name>                a kernel environment variable
 *   interfaces/<if>/type       interface type number (161: link aggregation)
 *   interfaces/<if>/driver     driver name
 *   interfaces/<if>/hwaddr     hardware address, "xx:xx:xx:xx:xx:xx"
 *   interfaces/<if>/wireless   present: the interface answers 802.11 requests
 *   interfaces/<if>/media      "active", "no-carrier", "invalid" or "error"
 *   statfs/fstypename          file system type of "/"
 *   statfs/mntfromname         mount source of "/"
 *   statfs/version             statfs layout version reported for "/"
 *   fail/sysctl/<name>         an error name such as "ENOENT" or "EIO": every
 *                              call on the node fails with it, whatever
 *                              sysctl/<name> or the host says
 *   fail/kenv/<name>           the same for a kernel environment variable
 *   fail/statfs                the same for statfs of "/"
 *
 * A value is the file's contents less one final line end.  A missing file is
 * a missing value: the host's answer, or a missing node, applies.  An error
 * name that is not known gives EIO.
 *
 * A value read is kept until the description changes (an inotify instance
 * watches the directories it was looked up in): a lookup costs one look for
 * changes, and none inside a machine_view.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

constexpr const char *MACHINE_DESCRIPTION_DEFAULT = "/etc/machine-description";

/* The directory in use. */
const std::string &machine_dir();

/* <dir>/<section>/<name>; nothing for a missing file or a name that would leave the section. */
std::optional<std::string> machine_value(std::string_view section, std::string_view name);

/*
 * One call of this layer sees one state of the description: the lookups made
 * while a view lives look for changes once, when it is made.  `also` is a
 * descriptor of the caller's own polled in the same system call (-1: none);
 * also_readable() says whether it was readable then.
 */
class machine_view {
public:
	explicit machine_view(int also = -1);
	~machine_view();
	machine_view(const machine_view &) = delete;
	machine_view &operator=(const machine_view &) = delete;
	bool also_readable() const { return also_readable_; }

private:
	bool also_readable_ = false;
};

/*
 * The error a test set for a call: the number named in fail/<section>/<name>,
 * or in fail/<section> when name is empty; 0 when there is no such file.
 */
int machine_failure(std::string_view section, std::string_view name = {});
