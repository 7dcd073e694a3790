// Prints the machine description's value of each "section/name" argument,
// or "-" where there is none; an argument "!command" runs the command through
// the shell between two lookups.  Run under strace, it shows what lookups cost.
#include "platform/machine.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

int
main(int argc, char **argv)
{
	for (int i = 1; i < argc; i++) {
		std::string_view arg = argv[i];
		if (arg.starts_with('!')) {
			if (system(argv[i] + 1) != 0)
				return 1;
			continue;
		}
		size_t slash = arg.rfind('/');
		if (slash == std::string_view::npos)
			return 2;
		auto value = machine_value(arg.substr(0, slash), arg.substr(slash + 1));
		printf("%s\n", value ? value->c_str() : "-");
	}
	return 0;
}
