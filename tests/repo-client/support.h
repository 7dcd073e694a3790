/*
 * What the repository client's tests share: captured output, parsed
 * answers, scratch directories, and the repository list's reset.
 */
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appliance.h"
#include "repo-client/ucl.h"
#include "repo-client/util.h"
#include "ucl/ucl.h"

namespace rc_test {

/* The name the client's warnings carry. */
constexpr const char *PROGNAME = "Kestrix-drosk-static";

struct output {
	int status = 0;		/* exit status, for run_forked */
	std::string out;
	std::string err;
};

/* Runs fn with standard output and error going to files, and returns both. */
output capture(const std::function<void()> &fn);
/* Runs fn in a child (its result is the exit status); output captured too. */
output run_forked(const std::function<int()> &fn);

/* warnx's form: the program name, ": ", the text and a line end. */
std::string warning(const std::string &text);

using ::ucl_ptr;
/* The parsed document; fails the test when the text is not JSON. */
ucl_ptr parse(const std::string &json);
/* libucl's rendering of a value, in standard (UCL_EMIT_JSON) or compact form. */
std::string emit(const ucl_object_t *obj, bool compact = false);

/* Frees every record of g_repos and empties it. */
void repos_reset();
/* The messages of a list, in order. */
std::vector<std::string> texts(const ptr_list &list);

/* A scratch directory, removed with everything under it. */
class scratch_dir {
public:
	scratch_dir();
	~scratch_dir();
	scratch_dir(const scratch_dir &) = delete;
	scratch_dir &operator=(const scratch_dir &) = delete;
	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }
private:
	std::string path_;
};

using appliance::slurp;
using appliance::spit;
bool exists(const std::string &path);
/* Permission bits of a file. */
mode_t mode_of(const std::string &path);
/* Names under dir, sorted, with "/" after directories; recursive. */
std::vector<std::string> tree(const std::string &dir);

/* The test signing pair. */
std::string signing_pub();
/* base64 RSA-PSS/SHA-256 signature of data with the test signing key. */
std::string sign_pss(const std::string &data, int saltlen);

} // namespace rc_test
