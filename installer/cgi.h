/*
 * cgi - fields of a form-encoded POST body (key=value pairs joined by "&").
 */
#pragma once

#include <cstddef>
#include <optional>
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
 * The body as the log may show it: "key=value" fields joined by "&", each
 * key a plain word (letters, digits, "-", "_"), the value of every key that
 * holds "pass" (in any case) replaced with `mask`.  Every other value must
 * be plain: letters, digits, "-_.*!~'()+:/,@" and "%" escapes of other bytes
 * (not of a letter, a digit, "&", ";", "=", "%" or a control byte).
 *
 * Nothing for any other text (another key, a piece without "=", an empty
 * piece, a zero byte, a value that is not plain): a password could hide in
 * it, so it is logged as its length only.  The fields shown are those
 * cgi_getvar reads.
 */
std::optional<std::string> cgi_log_form(const char *buf, size_t buf_size, const char *mask);
