/*
 * sign - the RSA-PSS/SHA-256 check of the service's signature, against the
 * public keys built into the client.
 */
#pragma once

#include <cstddef>

/* The built-in PEM public keys, in order, ended by a null entry (made by the build). */
extern const char *const halvorn_pkeys[];

/*
 * The first built-in key that holds text as one run and is at most 52
 * characters (its two marker lines) longer: the service names a key whole
 * or without its markers.  Borrowed; null when none matches.
 */
const char *sign_verify_pkey(const char *text);

/*
 * Checks the base64 signature sig over data with the PEM public key pkey:
 * 1 valid, 0 not, negative for an OpenSSL error, -1 for its own failures.
 */
int sign_verify(const char *pkey, const char *data, size_t len, const char *sig);
