/*
 * util - helpers the installer's modules share.
 */
#pragma once

#include <cstddef>

/* A failed allocation ends the program at once, without a message. */
constexpr int UTIL_EXIT_NOMEM = 51;

[[noreturn]] void util_nomem(void);

/* calloc and reallocarray that end the program when memory runs out. */
void *util_calloc(size_t nmemb, size_t size);
void *util_reallocarray(void *ptr, size_t nmemb, size_t size);
