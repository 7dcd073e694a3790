/*
 * b64 - base64 decoding (RFC 4648, standard alphabet) for the signature and
 * the repository texts the service sends.
 */
#pragma once

#include <cstddef>

/* Value of each byte in the alphabet; 64 for every byte outside it, "=" too. */
extern const unsigned char b64dec[256];

/*
 * Decodes the leading run of alphabet characters among the first len bytes
 * of in into a new zero-terminated block (*out, freed by the caller) and
 * its length (*outlen).  The length is worked out from the run and from
 * trailing "=" signs, so for unpadded input it may count zero bytes past
 * the decoded ones.  -1, touching nothing, when in is null.
 */
int b64_decode(const char *in, size_t len, unsigned char **out, size_t *outlen);
