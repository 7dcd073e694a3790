/*
 * What the installer's tests share: an owner for libucl objects and the
 * JSON that the information reply would carry.
 */
#pragma once

#include "ucl/ucl.h"

#include <cstdlib>
#include <memory>
#include <string>

struct ucl_deleter {
	void operator()(ucl_object_t *o) const { ucl_object_unref(o); }
};
using ucl_ptr = std::unique_ptr<ucl_object_t, ucl_deleter>;

inline ucl_ptr
ucl_new_object()
{
	return ucl_ptr(ucl_object_typed_new(UCL_OBJECT));
}

/* The object as an emitter writes it; the standard form is the information reply's. */
inline std::string
ucl_json(const ucl_object_t *o, ucl_emitter how = UCL_EMIT_JSON)
{
	unsigned char *text = ucl_object_emit(o, how);
	std::string s(text != nullptr ? reinterpret_cast<char *>(text) : "(null)");
	free(text);
	return s;
}
