/*
 * Prints the device identifier of the machine it runs on as 20 lower-case
 * hex digits, the form both programs send and show.  Exit status 1, with a
 * message, when no interface qualifies.
 */
#include "shared/vakt.h"

#include <err.h>

#include <cstdio>

int
main()
{
	unsigned char id[VAKT_LEN] = {};
	unsigned char *hwk = id;
	if (vakt(&hwk, sizeof(id)) != 1)
		errx(1, "no device identifier: no qualifying Ethernet interface");
	for (unsigned char b : id)
		printf("%02x", b);
	printf("\n");
	return 0;
}
