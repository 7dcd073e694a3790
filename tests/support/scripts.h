/*
 * The back-end script contract (tests/appliance/backend-scripts.txt) for the
 * C++ tests: check recorded calls against it and read what the installer
 * relies on from each script.  kx_scripts.py reads the same file for the
 * Python tests and reports the same problems.
 */
#pragma once

#include "appliance.h"

#include <string>
#include <utility>
#include <vector>

namespace appliance {

/* Where the back-end scripts live. */
inline const std::string script_dir = "/usr/local/libexec/installer/backend/";

struct script {
	std::string path;
	std::string by;		/* who runs it */
	std::string output;	/* "log", "collect" or "stream" */
	std::vector<std::pair<int, std::string>> status;	/* -1: any other status */
	std::string stdout_text;
	std::vector<std::string> notes;
};

/* The entry of a script by base name; fails the test and returns null when there is none. */
const script *script_contract(const std::string &name);

/* The exit status that means `meaning` to the installer; -1 (and a failure) when none does. */
int script_status(const std::string &name, const std::string &meaning);

/* Problems of one recorded call; empty when it keeps the contract. */
std::vector<std::string> script_problems(const call &c);

/* The same for every recorded call of a back-end script (of `name` when given). */
std::vector<std::string> script_problems_recorded(const std::string &name = "");

/* Every recorded back-end script call, in order, as its name and arguments joined by blanks. */
std::vector<std::string> script_lines();

} // namespace appliance
