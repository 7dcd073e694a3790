/*
 * A scene run in a forked copy of the test process: what it caches or
 * changes (the identifier's per-process answers, descriptors, limits, signal
 * dispositions) ends with it.  The scene reports through its standard output
 * and error; a fatal error simply ends it.
 */
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

struct fresh_outcome {
	int status;	/* exit status, or 128 + the signal */
	std::string out;
	std::string err;
};

inline std::string
fresh_contents(FILE *f)
{
	std::string s;
	char buf[4096];
	size_t n;
	rewind(f);
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		s.append(buf, n);
	fclose(f);
	return s;
}

inline fresh_outcome
in_fresh_process(const std::function<void()> &scene)
{
	FILE *out = tmpfile();
	FILE *err = tmpfile();
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(fileno(out), STDOUT_FILENO);
		dup2(fileno(err), STDERR_FILENO);
		scene();
		fflush(stdout);
		fflush(stderr);
		_exit(0);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
	    fresh_contents(out), fresh_contents(err)};
}
