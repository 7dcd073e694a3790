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
 * A value read is kept until the description changes: an inotify instance
 * watches the directories it was looked up in, and those above them, so that
 * a missing section, or a missing description, is also known missing until a
 * directory on its way changes.  A lookup costs one look for changes, and
 * none within a watch_view that already looked (platform/watch.h).
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

constexpr const char *MACHINE_DESCRIPTION_DEFAULT = "/etc/machine-description";

/* The directory in use. */
const std::string &machine_dir();

/* <dir>/<section>/<name>; nothing for a missing file or a name that would leave the section. */
std::optional<std::string> machine_value(std::string_view section, std::string_view name);

/*
 * A count that moves whenever a value looked up before may now be answered
 * otherwise: what was kept of the description was dropped, or a lookup read
 * its file without keeping it.  A caller that keeps values of its own takes
 * the count before it looks them up, and keeps them while it stays the same.
 */
uint64_t machine_changes();

/*
 * The error a test set for a call: the number named in fail/<section>/<name>,
 * or in fail/<section> when name is empty; 0 when there is no such file.
 */
int machine_failure(std::string_view section, std::string_view name = {});
