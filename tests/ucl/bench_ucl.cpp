// Speed of the JSON layer on repository answers up to and past the client's
// 256 KiB limit: parsing and both renderings must grow linearly, and the
// client's whole check of one answer must take well under 10 ms.
//
//   ucl_bench --benchmark_min_time=0.2
#include "ucl/ucl.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t answer_limit = 262144;

// A genuine-looking answer of about `size` bytes: repository records as the
// service sends them (already in the compact form, so the signed-text check
// passes), each with a base64 configuration blob.
std::string
make_answer(size_t size)
{
	std::string repos;
	int count = 0;
	for (;;) {
		std::string n = std::to_string(count);
		std::string conf;
		for (int i = 0; i < 600; i++)
			conf += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7 + count) % 64];
		std::string r = "{\"abi\":\"FreeBSD:14:amd64\",\"altabi\":\"freebsd:14:x86:64\",\"conf\":\"" +
		    conf + "\",\"descr\":\"Repository " + n + " \\\"stable\\\" caf\xc3\xa9\",\"name\":\"repo" +
		    n + "\",\"help\":\"https://example.org/help?r=" + n +
		    "&x=1\",\"default\":\"yes\",\"is_release\":true,\"osversion\":1401000}";
		if (repos.size() + r.size() + 300 > size)
			break;
		if (!repos.empty())
			repos += ',';
		repos += r;
		count++;
	}
	return "{\"count\":" + std::to_string(count) +
	    ",\"messages\":[\"Welcome\",\"Second\"],\"repos\":{\"repo\":[" + repos +
	    "]},\"pubkey\":\"-----BEGIN PUBLIC KEY-----\\nMIIB\\n-----END PUBLIC KEY-----\\n\","
	    "\"signature\":\"c2ln\"}";
}

// The same size in small tokens: many short members, numbers and literals,
// the parser's most expensive shape per byte.
std::string
make_dense(size_t size)
{
	std::string out = "[";
	for (int i = 0; out.size() + 80 < size; i++) {
		if (i > 0)
			out += ',';
		out += "{\"id\":" + std::to_string(i) + ",\"n\":\"r" + std::to_string(i) +
		    "\",\"v\":[true,null,1.5,-3],\"o\":{\"k\":\"\\u00e9\"}}";
	}
	return out + "]";
}

ucl_object_t *
parse(const std::string &text)
{
	ucl_parser *p = ucl_parser_new(0);
	ucl_parser_add_chunk(p, reinterpret_cast<const unsigned char *>(text.data()), text.size());
	ucl_object_t *top = ucl_parser_get_object(p);
	ucl_parser_free(p);
	return top;
}

void
BM_parse(benchmark::State &state)
{
	std::string answer = make_answer(static_cast<size_t>(state.range(0)));
	for (auto _ : state) {
		ucl_object_t *top = parse(answer);
		if (top == nullptr) {
			state.SkipWithError("answer refused");
			break;
		}
		ucl_object_unref(top);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
	state.SetComplexityN(state.range(0));
}

void
BM_parse_dense(benchmark::State &state)
{
	std::string doc = make_dense(static_cast<size_t>(state.range(0)));
	for (auto _ : state) {
		ucl_object_t *top = parse(doc);
		if (top == nullptr) {
			state.SkipWithError("document refused");
			break;
		}
		ucl_object_unref(top);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
	state.SetComplexityN(state.range(0));
}

void
emit_benchmark(benchmark::State &state, ucl_emitter type)
{
	std::string answer = make_answer(static_cast<size_t>(state.range(0)));
	ucl_object_t *top = parse(answer);
	for (auto _ : state) {
		unsigned char *text = ucl_object_emit(top, type);
		benchmark::DoNotOptimize(text);
		std::free(text);
	}
	ucl_object_unref(top);
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
	state.SetComplexityN(state.range(0));
}

void
BM_emit_compact(benchmark::State &state)
{
	emit_benchmark(state, UCL_EMIT_JSON_COMPACT);
}

void
BM_emit_standard(benchmark::State &state)
{
	emit_benchmark(state, UCL_EMIT_JSON);
}

// What the repository client does with one answer: parse, find the signed
// part, find its compact text in the raw answer, render the signed text.
void
BM_client_answer(benchmark::State &state)
{
	std::string answer = make_answer(answer_limit);
	for (auto _ : state) {
		ucl_object_t *top = parse(answer);
		const ucl_object_t *repo = ucl_object_lookup(ucl_object_lookup(top, "repos"), "repo");
		auto *compact = reinterpret_cast<char *>(ucl_object_emit(repo, UCL_EMIT_JSON_COMPACT));
		if (compact == nullptr || std::strstr(answer.c_str(), compact) == nullptr) {
			state.SkipWithError("compact text not found in the answer");
			break;
		}
		size_t len = 0;
		unsigned char *signed_text = ucl_object_emit_len(repo, UCL_EMIT_JSON, &len);
		benchmark::DoNotOptimize(signed_text);
		std::free(signed_text);
		std::free(compact);
		ucl_object_unref(top);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}

} // namespace

BENCHMARK(BM_parse)->Unit(benchmark::kMicrosecond)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity(benchmark::oN);
BENCHMARK(BM_parse_dense)->Unit(benchmark::kMicrosecond)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity(benchmark::oN);
BENCHMARK(BM_emit_compact)->Unit(benchmark::kMicrosecond)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity(benchmark::oN);
BENCHMARK(BM_emit_standard)->Unit(benchmark::kMicrosecond)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity(benchmark::oN);
BENCHMARK(BM_client_answer)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
