/*
 * Device identifier: 10 bytes of a SHA-256 digest over the sorted hardware
 * addresses of the machine's qualifying Ethernet interfaces, the same in
 * both programs and on every start.  Its text form is 20 lower-case hex
 * digits.
 *
 * Fatal conditions (invalid addresses, exhausted memory, a failing U-Boot
 * environment tool) end the program with status 1 and a message on standard
 * error.
 */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ether_addr;

/* Bytes in an identifier. */
#define VAKT_LEN 10

/*
 * Fills *hwk (VAKT_LEN bytes; len must be VAKT_LEN, else -1 and the buffer is
 * left alone).  1: computed; 0: no interface list or no qualifying interface,
 * and the buffer holds zeros.
 */
int vakt(unsigned char **hwk, size_t len);

/* Version of the identifier rules, "0.21", in a static buffer. */
char *vakt_version(void);

/*
 * Hardware address of the named non-wireless Ethernet interface: 1 found,
 * 0 none with a valid address, -1 the interface list cannot be read.
 */
int get_mac(const char *ifname, struct ether_addr *mac);

#ifdef __cplusplus
}
#endif
