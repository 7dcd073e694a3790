#include "installer/fcgi.h"

#define NO_FCGI_DEFINES
#include <fcgi_stdio.h>

void
fcgi_status(const char *status, const char *msg)
{
	FCGI_printf("{\n");
	if (msg != nullptr)
		FCGI_printf("\t\"message\":\"%s\",\n", msg);
	FCGI_printf("\t\"status\":\"%s\"\n", status);
	FCGI_printf("}");
}

void
fcgi_ok(const char *msg)
{
	fcgi_status("ok", msg);
}

void
fcgi_fail(const char *msg)
{
	fcgi_status("fail", msg);
}

int
fcgi_fflush(void)
{
	return FCGI_fflush(FCGI_stdout);
}
