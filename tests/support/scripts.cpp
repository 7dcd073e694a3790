/*
 * Checks calls of the back-end scripts against a contract read from a text file. The file is
 * parsed once, on first use, into one shared object that also caches compiled patterns. A recorded
 * call is looked up by base name, its path compared, its arguments tried against each allowed form
 * and its environment against the variables the contract names. Problems come back as readable
 * texts, and an empty list means the call conforms.
 */
#include "scripts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

namespace appliance {

namespace {

struct slot {
	std::string text;	/* as the synopsis writes it, for messages */
	std::string flag;	/* empty: a positional argument */
	std::string cls;	/* empty for a flag without a value */
	bool optional = false;
	bool repeat = false;
};
using form = std::vector<slot>;

struct env_item {
	std::string name;
	std::string cls;
	bool optional;
};

// The forms are alternatives, of which a call has to fit one. After load there is at least one.
struct entry {
	script s;
	std::vector<env_item> env;
	std::vector<form> forms;
};

struct contract {
	std::map<std::string, std::string> values;
	std::vector<env_item> env;
	std::map<std::string, entry> scripts;
	std::vector<std::string> env_names;	/* every variable named, in file order */
	std::map<std::string, std::regex> compiled;

	// A class without a value line serves as the pattern itself, so a plain word such as start
	// matches just that word. The whole value has to match. Patterns are compiled at first use, so
	// value lines may stand anywhere in the file.
	bool matches(const std::string &cls, const std::string &value)
	{
		auto it = compiled.find(cls);
		if (it == compiled.end()) {
			auto v = values.find(cls);
			it = compiled.emplace(cls, std::regex(v != values.end() ? v->second : cls)).first;
		}
		return std::regex_match(value, it->second);
	}
};

std::string
trim(const std::string &s)
{
	size_t b = s.find_first_not_of(' ');
	if (b == std::string::npos)
		return "";
	return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::string
basename_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "[MODE=word]" becomes an optional MODE of class word.
env_item
parse_env(std::string text)
{
	bool optional = text.starts_with('[') && text.ends_with(']');
	if (optional)
		text = text.substr(1, text.size() - 2);
	size_t eq = text.find('=');
	return {text.substr(0, eq), eq == std::string::npos ? "" : text.substr(eq + 1), optional};
}

// The dots are cut off before the brackets are looked for, so "[-i=iface]..." yields an optional,
// repeatable flag -i with a value of class iface. A token without a leading dash is positional,
// and all of it is the class.
slot
parse_slot(std::string token)
{
	slot s{.text = token};
	if (token.ends_with("...")) {
		s.repeat = true;
		token.resize(token.size() - 3);
	}
	if (token.starts_with('[') && token.ends_with(']')) {
		s.optional = true;
		token = token.substr(1, token.size() - 2);
	}
	if (token.starts_with('-')) {
		size_t eq = token.find('=');
		s.flag = token.substr(0, eq);
		if (eq != std::string::npos)
			s.cls = token.substr(eq + 1);
	} else {
		s.cls = token;
	}
	return s;
}

// Keeps the place of the first mention, so problems are reported in file order and once per
// variable.
void
note_env(contract &c, const env_item &e)
{
	if (std::find(c.env_names.begin(), c.env_names.end(), e.name) == c.env_names.end())
		c.env_names.push_back(e.name);
}

contract
load()
{
	contract c;
	std::ifstream in(KX_SCRIPT_CONTRACT);
	if (!in)
		ADD_FAILURE() << "cannot read " << KX_SCRIPT_CONTRACT;
	// The script whose lines are being read. The pointer stays valid as more scripts are added,
	// because std::map does not move its elements. Lines such as by, status and args have to
	// follow a script line.
	entry *e = nullptr;
	std::string line;
	while (std::getline(in, line)) {
		if (trim(line).empty() || line.starts_with('#'))
			continue;
		size_t sp = line.find(' ');
		std::string key = line.substr(0, sp);
		std::string rest = sp == std::string::npos ? "" : trim(line.substr(sp));
		if (key == "value") {
			size_t n = rest.find(' ');
			c.values[rest.substr(0, n)] = n == std::string::npos ? "" : trim(rest.substr(n));
		} else if (key == "script") {
			e = &c.scripts[basename_of(rest)];
			e->s.path = rest;
		} else if (key == "env") {
			// Before the first script line a variable applies to every script, afterwards to the
			// current one alone.
			env_item item = parse_env(rest);
			(e != nullptr ? e->env : c.env).push_back(item);
			note_env(c, item);
		} else if (key == "by") {
			e->s.by = rest;
		} else if (key == "output") {
			e->s.output = rest;
		} else if (key == "status") {
			size_t n = rest.find(' ');
			std::string code = rest.substr(0, n);
			// "status 3 not running" is stored as 3 and "not running"; the code word other becomes
			// -1, which script_status passes over.
			e->s.status.emplace_back(code == "other" ? -1 : std::stoi(code), rest.substr(n + 1));
		} else if (key == "stdout") {
			// The two characters backslash and n in the file stand for a line break.
			e->s.stdout_text = std::regex_replace(rest, std::regex(R"(\\n)"), "\n");
		} else if (key == "note") {
			e->s.notes.push_back(rest);
		} else if (key == "args") {
			form f;
			std::istringstream words(rest);
			for (std::string w; words >> w;)
				f.push_back(parse_slot(w));
			e->forms.push_back(std::move(f));
		} else {
			ADD_FAILURE() << KX_SCRIPT_CONTRACT << ": unknown line: " << line;
		}
	}
	// A script without an args line gets one empty form and so accepts no arguments. With no form
	// at all, args_problem would have nothing to object to.
	for (auto &[name, en] : c.scripts)
		if (en.forms.empty())
			en.forms.emplace_back();
	return c;
}

contract &
the_contract()
{
	static contract c = load();
	return c;
}

// stop ranks failed forms by how far they got: the index of the offending argument, or the number
// of arguments when something is missing at the end.
struct verdict {
	size_t stop;		/* where the call stopped matching */
	std::string problem;	/* empty when it matches */
};

// Walks the arguments from left to right, with pos as the earliest slot still allowed. For the
// form "-a file", the call "x -a" puts x into slot 1 and moves pos to 2; -a then belongs to slot 0
// and is out of order at argument 1.
verdict
check_form(contract &c, const form &f, const std::vector<std::string> &args)
{
	std::map<std::string, size_t> flags;
	for (size_t k = 0; k < f.size(); k++)
		if (!f[k].flag.empty())
			flags[f[k].flag] = k;
	std::vector<int> seen(f.size());
	size_t pos = 0, i = 0;
	while (i < args.size()) {
		const std::string &a = args[i];
		std::optional<size_t> k;
		if (auto it = flags.find(a); it != flags.end())
			k = it->second;
		// A positional argument goes to the first open positional slot from pos on. Its text plays
		// no part in that choice; it is compared with the class only afterwards.
		for (size_t j = pos; !k && j < f.size(); j++)
			if (f[j].flag.empty() && (seen[j] == 0 || f[j].repeat))
				k = j;
		if (!k)
			return {i, "unexpected argument '" + a + "'"};
		const slot &s = f[*k];
		// Tested before the order, since a used slot also lies before pos and a repeated flag
		// would otherwise be called out of order.
		if (seen[*k] != 0 && !s.repeat)
			return {i, a + " given twice"};
		if (*k < pos)
			return {i, a + " out of order"};
		if (s.flag.empty()) {
			if (!c.matches(s.cls, a))
				return {i, "'" + a + "' does not match " + s.cls};
			i += 1;
		} else if (!s.cls.empty()) {
			// A known flag in the value's place means the value was left out, unless the class
			// accepts that text.
			if (i + 1 == args.size() ||
			    (flags.contains(args[i + 1]) && !c.matches(s.cls, args[i + 1])))
				return {i, a + " needs a value"};
			if (!c.matches(s.cls, args[i + 1]))
				return {i + 1, a + ": '" + args[i + 1] + "' does not match " + s.cls};
			i += 2;
		} else {
			i += 1;
		}
		seen[*k]++;
		// A repeatable slot stays open for the next argument; any other is closed, along with
		// those before it.
		pos = s.repeat ? *k : *k + 1;
	}
	std::string missing;
	for (size_t k = 0; k < f.size(); k++)
		if (!f[k].optional && seen[k] == 0)
			missing += (missing.empty() ? "missing " : " ") + f[k].text;
	if (!missing.empty())
		return {args.size(), missing};
	return {args.size() + 1, ""};
}

/* The problem of the form that matched furthest (of each, on a tie). */
std::string
args_problem(contract &c, const entry &e, const std::vector<std::string> &args)
{
	std::vector<verdict> all;
	for (const auto &f : e.forms) {
		all.push_back(check_form(c, f, args));
		if (all.back().problem.empty())
			return "";
	}
	// With the forms "start name" and "stop", the lone argument start fails the second form at 0
	// but the first only at 1, so just "missing name" is reported.
	size_t furthest = 0;
	for (const auto &v : all)
		furthest = std::max(furthest, v.stop);
	std::vector<std::string> out;
	for (const auto &v : all)
		if (v.stop == furthest && std::find(out.begin(), out.end(), v.problem) == out.end())
			out.push_back(v.problem);
	std::string joined;
	for (const auto &p : out)
		joined += (joined.empty() ? "" : "; or ") + p;
	return joined;
}

std::vector<std::string>
env_problems(contract &c, const entry &e, const std::map<std::string, std::string> &env)
{
	std::map<std::string, const env_item *> wanted;
	for (const auto &item : c.env)
		wanted[item.name] = &item;
	// Runs after the common variables, so a script's own line replaces the common one of the same
	// name.
	for (const auto &item : e.env)
		wanted[item.name] = &item;
	std::vector<std::string> out;
	// Covers every variable named anywhere in the contract: one that belongs only to other scripts
	// must be absent here. Variables the contract does not mention are ignored.
	for (const auto &name : c.env_names) {
		auto w = wanted.find(name);
		auto have = env.find(name);
		if (w == wanted.end()) {
			if (have != env.end())
				out.push_back(name + " must not be set");
		} else if (have == env.end()) {
			if (!w->second->optional)
				out.push_back(name + " missing from the environment");
		} else if (!c.matches(w->second->cls, have->second)) {
			out.push_back(name + ": '" + have->second + "' does not match " + w->second->cls);
		}
	}
	return out;
}

} // namespace

// The pointer leads into the shared contract and stays valid until the process ends. An unknown
// name fails the test and gives null.
const script *
script_contract(const std::string &name)
{
	auto &scripts = the_contract().scripts;
	auto it = scripts.find(name);
	if (it == scripts.end()) {
		ADD_FAILURE() << name << ": not a back-end script";
		return nullptr;
	}
	return &it->second.s;
}

int
script_status(const std::string &name, const std::string &meaning)
{
	if (const script *s = script_contract(name))
		for (const auto &[code, m] : s->status)
			if (m == meaning && code != -1)
				return code;
	ADD_FAILURE() << name << " has no status meaning \"" << meaning << "\"";
	return -1;
}

std::vector<std::string>
script_problems(const call &c)
{
	contract &k = the_contract();
	std::string name = basename_of(c.path);
	auto it = k.scripts.find(name);
	// Scripts are keyed by base name, so the full path has to be compared as well.
	if (it == k.scripts.end() || it->second.s.path != c.path)
		return {c.path + ": not a back-end script"};
	std::vector<std::string> out;
	std::vector<std::string> args;
	// argv[0] is the program name and not part of any form.
	if (!c.argv.empty())
		args.assign(c.argv.begin() + 1, c.argv.end());
	if (std::string p = args_problem(k, it->second, args); !p.empty())
		out.push_back(name + ": " + p);
	for (const auto &p : env_problems(k, it->second, c.env))
		out.push_back(name + ": " + p);
	return out;
}

// Calls outside script_dir are skipped. An empty result also comes when nothing was recorded, so
// it does not prove that a script ran.
std::vector<std::string>
script_problems_recorded(const std::string &name)
{
	std::vector<std::string> out;
	for (const auto &c : calls(name))
		if (c.path.starts_with(script_dir))
			for (auto &p : script_problems(c))
				out.push_back(std::move(p));
	return out;
}

std::vector<std::string>
script_lines()
{
	std::vector<std::string> out;
	for (const auto &c : calls()) {
		if (!c.path.starts_with(script_dir))
			continue;
		std::string line = c.path.substr(script_dir.size());
		// Arguments are joined by single spaces without quoting, so one argument "a b" reads the
		// same as two.
		for (size_t i = 1; i < c.argv.size(); i++)
			line += " " + c.argv[i];
		out.push_back(line);
	}
	return out;
}

} // namespace appliance
