// Parser fuzzing: any bytes give a document or an error text, never a crash,
// a leak or undefined behaviour.  A document must emit in both forms, the
// compact text being the standard text without its layout, and must compare
// equal to itself.
#include "ucl/ucl.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string
emit(const ucl_object_t *obj, ucl_emitter type)
{
	size_t len = 0;
	unsigned char *text = ucl_object_emit_len(obj, type, &len);
	if (text == nullptr)
		std::abort();
	std::string out(reinterpret_cast<char *>(text), len);
	std::free(text);
	if (out.find('\0') != std::string::npos)
		std::abort();
	return out;
}

// The standard form without the blanks and line ends between tokens.
std::string
strip_layout(const std::string &s)
{
	std::string out;
	bool in_string = false, escaped = false;
	for (char c : s) {
		if (in_string) {
			if (escaped)
				escaped = false;
			else if (c == '\\')
				escaped = true;
			else if (c == '"')
				in_string = false;
		} else if (c == ' ' || c == '\n') {
			continue;
		} else if (c == '"') {
			in_string = true;
		}
		out += c;
	}
	return out;
}

void
check(const uint8_t *data, size_t size, int flags)
{
	ucl_parser *parser = ucl_parser_new(flags);
	if (ucl_parser_add_chunk(parser, data, size)) {
		ucl_object_t *top = ucl_parser_get_object(parser);
		if (emit(top, UCL_EMIT_JSON_COMPACT) != strip_layout(emit(top, UCL_EMIT_JSON)))
			std::abort();
		if (ucl_object_compare(top, top) != 0)
			std::abort();
		ucl_object_iter_t it = ucl_object_iterate_new(top);
		while (const ucl_object_t *v = ucl_object_iterate_safe(it, true))
			(void)ucl_object_tostring_forced(v);
		ucl_object_iterate_free(it);
		ucl_object_unref(top);
	} else if (ucl_parser_get_error(parser) == nullptr) {
		std::abort();
	}
	ucl_parser_free(parser);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	check(data, size, 0);
	check(data, size, UCL_PARSER_KEY_LOWERCASE | UCL_PARSER_NO_IMPLICIT_ARRAYS);
	return 0;
}
