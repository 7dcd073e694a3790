/*
 * cgi - fields of a form-encoded POST body (key=value pairs joined by "&").
 */
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

/* Longest POST body, and longest encoded form value. */
constexpr size_t CGI_MAX = 4096;

/*
 * Finds the first field whose key is `var`, ignoring case.  0 when found, with
 * *val a new decoded text (free it), or null for an empty value; -1 when not
 * found or unusable.  val may be null for a presence test.  The body ends at
 * buf_size or at its first zero byte.
 */
int cgi_getvar(const char *buf, size_t buf_size, const char *var, char **val);

/* An on/off form value: on for "yes" or "true", in any case; anything else is off. */
bool cgi_is_on(const char *val);

/*
 * The body as text (up to its first zero byte) with `mask` in place of the
 * value of every field whose key, or any piece of its key between "&"s, is
 * one of `keys` (ignoring case): for log lines that must not show a
 * password, whatever shape the body has.  Fields split as cgi_getvar splits
 * them, so every value it could hand out under one of `keys` is masked.
 *
 * Nothing when a password could still hide in what is left: one of `keys`
 * inside any other piece of a key or any value left unmasked, in any case
 * (a JSON or multipart body, "pass[]", " pass", "id=0;pass=x"), or a "%"
 * in a key ("pa%73s"); such a text is logged as its length only.
 */
std::optional<std::string> cgi_mask(const char *buf, size_t buf_size,
    std::span<const char *const> keys, const char *mask);
