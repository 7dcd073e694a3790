// Helpers shared by the JSON layer's tests: the reference data directory,
// owning handles and one-call parse and emit.
#ifndef KX_TESTS_UCL_TEST_SUPPORT_H
#define KX_TESTS_UCL_TEST_SUPPORT_H

#include "ucl/ucl.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ucltest {

inline const std::filesystem::path golden_dir = KX_UCL_GOLDEN_DIR;

struct unref {
	void operator()(ucl_object_t *o) const { ucl_object_unref(o); }
};
using obj_ptr = std::unique_ptr<ucl_object_t, unref>;

struct parser_free {
	void operator()(ucl_parser *p) const { ucl_parser_free(p); }
};
using parser_ptr = std::unique_ptr<ucl_parser, parser_free>;

inline std::optional<std::string>
read_file(const std::filesystem::path &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return std::nullopt;
	return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string
golden(const std::string &name)
{
	auto text = read_file(golden_dir / name);
	if (!text)
		throw std::runtime_error("missing reference file " + name);
	return *text;
}

// The outcome of one parse: the document, or the parser's error text.
struct parsed {
	obj_ptr obj;
	std::string error;
};

inline parsed
parse(std::string_view text, int flags = 0)
{
	parsed r;
	parser_ptr p(ucl_parser_new(flags));
	if (!ucl_parser_add_chunk(p.get(),
	        reinterpret_cast<const unsigned char *>(text.data()), text.size())) {
		const char *err = ucl_parser_get_error(p.get());
		r.error = err != nullptr ? err : "(no error text)";
		return r;
	}
	r.obj.reset(ucl_parser_get_object(p.get()));
	return r;
}

// The emitted bytes; "(null)" when the emitter gave nothing.
inline std::string
emit(const ucl_object_t *obj, ucl_emitter type)
{
	size_t len = 0;
	unsigned char *text = ucl_object_emit_len(obj, type, &len);
	if (text == nullptr)
		return "(null)";
	std::string out(reinterpret_cast<char *>(text), len);
	std::free(text);
	return out;
}

inline std::string
compact(const ucl_object_t *obj)
{
	return emit(obj, UCL_EMIT_JSON_COMPACT);
}

inline std::string
standard(const ucl_object_t *obj)
{
	return emit(obj, UCL_EMIT_JSON);
}

} // namespace ucltest

#endif
