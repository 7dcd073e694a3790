#include "installer/util.h"

#include <cstdlib>

void
util_nomem(void)
{
	exit(UTIL_EXIT_NOMEM);
}

void *
util_calloc(size_t nmemb, size_t size)
{
	void *p = calloc(nmemb, size);
	if (p == nullptr)
		util_nomem();
	return p;
}

void *
util_reallocarray(void *ptr, size_t nmemb, size_t size)
{
	void *p = reallocarray(ptr, nmemb, size);
	if (p == nullptr)
		util_nomem();
	return p;
}
