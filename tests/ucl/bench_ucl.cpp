// Speed of the JSON layer on repository answers up to and past the client's
// 256 KiB limit and on a dense document of small objects: parsing and both
// renderings must stay flat per byte as the size grows (a text is walked
// once, into a scratch buffer kept between calls, and copied out), and the
// client's whole check of one
// answer must take well under 10 ms.  Parsing and the client's check count
// the input bytes; the emitters count the bytes they write, and also report
// the time per written byte ("s/byte").  The emitters and the client's check
// report the minor page faults of a round ("faults").  The other cases build
// and change trees through the API call by call.
//
// The "cold" runs give all free memory back to the system before each call,
// as a client process meets its one answer: what they add over the others
// is the cost of faulting in fresh pages, which is high on virtual machines.
//
//   ucl_bench --benchmark_min_time=0.2 --benchmark_repetitions=7
//       --benchmark_report_aggregates_only=true
#include "repo-client/repo.h"
#include "repo-client/ucl.h"
#include "ucl/ucl.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

using make_document = std::string (*)(size_t);

void
parse_benchmark(benchmark::State &state, make_document make)
{
	std::string doc = make(static_cast<size_t>(state.range(0)));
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

// Before a cold call: no free memory left that is already faulted in.
void
release_free_memory(benchmark::State &state, bool cold)
{
	if (!cold)
		return;
	state.PauseTiming();
	malloc_trim(0);
	state.ResumeTiming();
}

long
minor_faults()
{
	rusage ru{};
	getrusage(RUSAGE_SELF, &ru);
	return ru.ru_minflt;
}

// The page faults since `since`, per round: pages the process had to map
// again, dear on virtual machines.
benchmark::Counter
faults_per_round(long since)
{
	return benchmark::Counter(static_cast<double>(minor_faults() - since),
	    benchmark::Counter::kAvgIterations);
}

void
emit_benchmark(benchmark::State &state, make_document make, ucl_emitter type, bool cold)
{
	ucl_object_t *top = parse(make(static_cast<size_t>(state.range(0))));
	size_t written = 0;
	long faults = minor_faults();
	for (auto _ : state) {
		release_free_memory(state, cold);
		unsigned char *text = ucl_object_emit_len(top, type, &written);
		benchmark::DoNotOptimize(text);
		std::free(text);
	}
	state.counters["faults"] = faults_per_round(faults);
	ucl_object_unref(top);
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
	state.counters["s/byte"] = benchmark::Counter(static_cast<double>(written),
	    benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
	state.SetComplexityN(static_cast<int64_t>(written));
}

// The repository client's whole check of one answer, call for call: parse,
// find "repos"."repo" with the client's own lookup, find its compact text in
// the raw answer, render the signed (standard) text, free it all.  Beside the
// time it reports the page faults of a round ("faults"): a long-running
// process that checks answers again and again should find its pages already
// faulted in.
void
client_check_benchmark(benchmark::State &state, bool cold)
{
	std::string answer = make_answer(static_cast<size_t>(state.range(0)));
	long faults = minor_faults();
	for (auto _ : state) {
		release_free_memory(state, cold);
		ucl_parser_ptr parser(ucl_parser_new(0));
		ucl_ptr top;
		if (ucl_parser_add_chunk(parser.get(), reinterpret_cast<const unsigned char *>(answer.data()),
		        answer.size()) &&
		    ucl_parser_get_error(parser.get()) == nullptr)
			top.reset(ucl_parser_get_object(parser.get()));
		const ucl_object_t *repo = nullptr;
		if (!top || repo_find(top.get(), &repo) != 0) {
			state.SkipWithError("answer refused");
			break;
		}
		owned_text compact(reinterpret_cast<char *>(ucl_object_emit(repo, UCL_EMIT_JSON_COMPACT)));
		if (!compact || std::strstr(answer.c_str(), compact.get()) == nullptr) {
			state.SkipWithError("compact text not found in the answer");
			break;
		}
		size_t len = 0;
		owned_text signed_text(reinterpret_cast<char *>(ucl_object_emit_len(repo, UCL_EMIT_JSON, &len)));
		benchmark::DoNotOptimize(signed_text.get());
	}
	state.counters["faults"] = faults_per_round(faults);
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
	state.SetComplexityN(state.range(0));
}

// Building through the API: each call must cost the same whatever the size
// of what it changes (the values under a key, the depth of a tree, the
// holders of a value) and whatever another tree does between the calls.  Each
// case reports the time per call ("items") at sizes far apart, to be compared
// with each other.  The values are made and freed outside the timed part,
// which holds the calls alone.

// n new values of the given kind, made with the clock stopped.
std::vector<ucl_object_t *>
made(benchmark::State &state, int64_t n, ucl_object_t *(*make)(int64_t))
{
	state.PauseTiming();
	std::vector<ucl_object_t *> v(static_cast<size_t>(n));
	for (int64_t i = 0; i < n; i++)
		v[static_cast<size_t>(i)] = make(i);
	state.ResumeTiming();
	return v;
}

ucl_object_t *
new_int(int64_t i)
{
	return ucl_object_fromint(i);
}

ucl_object_t *
new_object(int64_t)
{
	return ucl_object_typed_new(UCL_OBJECT);
}

ucl_object_t *
new_array(int64_t)
{
	return ucl_object_typed_new(UCL_ARRAY);
}

ucl_object_t *
new_filled_object(int64_t i)
{
	ucl_object_t *o = ucl_object_typed_new(UCL_OBJECT);
	ucl_object_insert_key(o, ucl_object_fromint(i), "x", 1, false);
	return o;
}

/*
 * The allocator gives the free top of its heap back to the system, and a
 * round that faults those pages in again would time that as the calls' own
 * cost, the more the larger the tree.  These cases, registered last, keep
 * freed memory for the process from their first round on.
 */
void
keep_freed_memory()
{
	static const bool kept = mallopt(M_TRIM_THRESHOLD, INT_MAX) == 1;
	(void)kept;
}

/* Times the calls that build a tree from n values made beforehand, and
 * frees the tree they return with the clock stopped. */
template <typename Calls>
void
calls_on_made_values(benchmark::State &state, ucl_object_t *(*make)(int64_t), Calls calls)
{
	const int64_t n = state.range(0);
	keep_freed_memory();
	for (auto _ : state) {
		std::vector<ucl_object_t *> values = made(state, n, make);
		ucl_object_t *top = calls(values);
		state.PauseTiming();
		ucl_object_unref(top);
		std::vector<ucl_object_t *>().swap(values);
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * n);
}

// Values under one key, after a reference to the second value was taken and
// dropped again.
void
repeated_key_once_referenced(benchmark::State &state)
{
	calls_on_made_values(state, new_int, [](const std::vector<ucl_object_t *> &values) {
		ucl_object_t *top = ucl_object_typed_new(UCL_OBJECT);
		for (size_t i = 0; i < values.size(); i++) {
			ucl_object_insert_key(top, values[i], "a", 1, false);
			if (i == 1)
				ucl_object_unref(ucl_object_ref(values[i]));
		}
		return top;
	});
}

// The holders of one shared value, released in the order they took it.
void
holders_released_in_order(benchmark::State &state)
{
	const int64_t n = state.range(0);
	ucl_object_t *shared = ucl_object_typed_new(UCL_ARRAY);
	ucl_array_append(shared, ucl_object_fromint(1));
	keep_freed_memory();
	for (auto _ : state) {
		std::vector<ucl_object_t *> holders = made(state, n, new_object);
		state.PauseTiming();
		for (ucl_object_t *h : holders)
			ucl_object_insert_key(h, ucl_object_ref(shared), "disks", 5, false);
		state.ResumeTiming();
		for (ucl_object_t *h : holders)
			ucl_object_unref(h);
		state.PauseTiming();
		std::vector<ucl_object_t *>().swap(holders);
		state.ResumeTiming();
	}
	ucl_object_unref(shared);
	state.SetItemsProcessed(state.iterations() * n);
}

// Under one key, value after value, each filled once it is in place.
void
repeated_key_filled_in_place(benchmark::State &state)
{
	calls_on_made_values(state, new_object, [](const std::vector<ucl_object_t *> &objects) {
		ucl_object_t *top = ucl_object_typed_new(UCL_OBJECT);
		for (ucl_object_t *o : objects) {
			ucl_object_insert_key(top, o, "a", 1, false);
			ucl_object_insert_key(o, ucl_object_fromint(1), "x", 1, false);
		}
		return top;
	});
}

// Arrays nested from the top down, each appended to the deepest.
void
arrays_nested_downwards(benchmark::State &state)
{
	calls_on_made_values(state, new_array, [](const std::vector<ucl_object_t *> &arrays) {
		ucl_object_t *top = ucl_object_typed_new(UCL_ARRAY);
		ucl_object_t *deepest = top;
		for (ucl_object_t *a : arrays) {
			ucl_array_append(deepest, a);
			deepest = a;
		}
		return top;
	});
}

// Under one key, objects filled before they go there.
void
repeated_key_of_filled_objects(benchmark::State &state)
{
	calls_on_made_values(state, new_filled_object, [](const std::vector<ucl_object_t *> &objects) {
		ucl_object_t *top = ucl_object_typed_new(UCL_OBJECT);
		for (ucl_object_t *o : objects)
			ucl_object_insert_key(top, o, "a", 1, false);
		return top;
	});
}

// Another tree, changed between the calls of a case: a filled array in it
// referenced and released, or a filled object given to it and taken out
// again.
class other_tree {
public:
	other_tree()
	    : top_(ucl_object_typed_new(UCL_OBJECT)), disks_(ucl_object_typed_new(UCL_ARRAY)),
	      filled_(new_filled_object(0))
	{
		ucl_array_append(disks_, ucl_object_fromstring("ada0"));
		ucl_array_append(disks_, ucl_object_fromstring("nvd0"));
		ucl_object_insert_key(top_, disks_, "disks", 5, false);
	}
	other_tree(const other_tree &) = delete;
	other_tree &operator=(const other_tree &) = delete;
	~other_tree()
	{
		ucl_object_unref(top_);
		ucl_object_unref(filled_);
	}

	void
	reference_and_release() const
	{
		ucl_object_unref(ucl_object_ref(disks_));
	}

	void
	give_and_take_back() const
	{
		ucl_object_insert_key(top_, ucl_object_ref(filled_), "filled", 6, false);
		ucl_object_delete_key(top_, "filled");
	}

private:
	ucl_object_t *top_;
	ucl_object_t *disks_;
	ucl_object_t *filled_;
};

// Under one key, value after value, with the other tree changed between the
// calls by `change`.
void
repeated_key_beside_other_tree(benchmark::State &state, void (other_tree::*change)() const)
{
	other_tree other;
	calls_on_made_values(state, new_int, [&](const std::vector<ucl_object_t *> &values) {
		ucl_object_t *top = ucl_object_typed_new(UCL_OBJECT);
		for (ucl_object_t *v : values) {
			ucl_object_insert_key(top, v, "a", 1, false);
			(other.*change)();
		}
		return top;
	});
}

// Times `calls` calls of `call` on a tree that `build` makes with the clock
// stopped (and that the calls leave to be freed).
template <typename Build, typename Call>
void
calls_on_built_tree(benchmark::State &state, int64_t calls, Build build, Call call)
{
	keep_freed_memory();
	for (auto _ : state) {
		state.PauseTiming();
		ucl_object_t *top = nullptr;
		ucl_object_t *target = build(top);
		std::vector<ucl_object_t *> values(static_cast<size_t>(calls));
		for (int64_t i = 0; i < calls; i++)
			values[static_cast<size_t>(i)] = ucl_object_fromint(i);
		state.ResumeTiming();
		for (ucl_object_t *v : values)
			call(target, v);
		state.PauseTiming();
		ucl_object_unref(top);
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * calls);
}

// 1,000 values under a key that has n already, after a reference to its
// second value was taken and dropped.
void
repeated_key_after_second_value_referenced(benchmark::State &state)
{
	const int64_t n = state.range(0);
	calls_on_built_tree(
	    state, 1000,
	    [n](ucl_object_t *&top) {
		    top = ucl_object_typed_new(UCL_OBJECT);
		    for (int64_t i = 0; i < n; i++)
			    ucl_object_insert_key(top, ucl_object_fromint(i), "a", 1, false);
		    ucl_object_iter_t it = nullptr;
		    const ucl_object_t *head = ucl_object_lookup(top, "a");
		    ucl_object_iterate(head, &it, false);
		    ucl_object_unref(ucl_object_ref(ucl_object_iterate(head, &it, false)));
		    return top;
	    },
	    [](ucl_object_t *top, ucl_object_t *v) { ucl_object_insert_key(top, v, "a", 1, false); });
}

// 1,000 appends into the deepest of n nested arrays, with a filled array of
// another tree referenced and released between the calls.
void
nest_appended_beside_other_tree(benchmark::State &state)
{
	const int64_t n = state.range(0);
	other_tree other;
	calls_on_built_tree(
	    state, 1000,
	    [n](ucl_object_t *&top) {
		    top = ucl_object_typed_new(UCL_ARRAY);
		    ucl_object_t *deepest = top;
		    for (int64_t i = 0; i < n; i++) {
			    ucl_object_t *a = ucl_object_typed_new(UCL_ARRAY);
			    ucl_array_append(deepest, a);
			    deepest = a;
		    }
		    return deepest;
	    },
	    [&other](ucl_object_t *deepest, ucl_object_t *v) {
		    ucl_array_append(deepest, v);
		    other.reference_and_release();
	    });
}

void
tree_sizes(benchmark::internal::Benchmark *b)
{
	b->Unit(benchmark::kMicrosecond)->Arg(1000)->Arg(30000)->Arg(100000);
}

// 4 KiB to 1 MiB, with the client's 256 KiB limit among them.
void
sizes(benchmark::internal::Benchmark *b)
{
	b->Unit(benchmark::kMicrosecond)->RangeMultiplier(4)->Range(4 << 10, 1 << 20);
	b->Complexity(benchmark::oN);
}

} // namespace

BENCHMARK_CAPTURE(parse_benchmark, answer, make_answer)->Apply(sizes);
BENCHMARK_CAPTURE(parse_benchmark, dense, make_dense)->Apply(sizes);
BENCHMARK_CAPTURE(emit_benchmark, compact_answer, make_answer, UCL_EMIT_JSON_COMPACT, false)->Apply(sizes);
BENCHMARK_CAPTURE(emit_benchmark, compact_dense, make_dense, UCL_EMIT_JSON_COMPACT, false)->Apply(sizes);
BENCHMARK_CAPTURE(emit_benchmark, standard_answer, make_answer, UCL_EMIT_JSON, false)->Apply(sizes);
BENCHMARK_CAPTURE(emit_benchmark, standard_dense, make_dense, UCL_EMIT_JSON, false)->Apply(sizes);
BENCHMARK_CAPTURE(emit_benchmark, compact_answer_cold, make_answer, UCL_EMIT_JSON_COMPACT, true)->Apply(sizes);
BENCHMARK_CAPTURE(emit_benchmark, standard_answer_cold, make_answer, UCL_EMIT_JSON, true)->Apply(sizes);
BENCHMARK_CAPTURE(client_check_benchmark, answer, false)->Apply(sizes);
BENCHMARK_CAPTURE(client_check_benchmark, answer_cold, true)->Apply(sizes);

BENCHMARK(repeated_key_once_referenced)->Apply(tree_sizes);
BENCHMARK(holders_released_in_order)->Apply(tree_sizes);
BENCHMARK(repeated_key_filled_in_place)->Apply(tree_sizes);
BENCHMARK(arrays_nested_downwards)->Apply(tree_sizes);
// A small size and a large one.
BENCHMARK(repeated_key_of_filled_objects)->Unit(benchmark::kMicrosecond)->Arg(1000)->Arg(30000);
BENCHMARK_CAPTURE(repeated_key_beside_other_tree, array_referenced, &other_tree::reference_and_release)
    ->Unit(benchmark::kMicrosecond)->Arg(1000)->Arg(30000);
BENCHMARK_CAPTURE(repeated_key_beside_other_tree, object_given_and_taken_back, &other_tree::give_and_take_back)
    ->Unit(benchmark::kMicrosecond)->Arg(1000)->Arg(30000);
BENCHMARK(repeated_key_after_second_value_referenced)->Unit(benchmark::kMicrosecond)->Arg(1000)->Arg(100000);
BENCHMARK(nest_appended_beside_other_tree)->Unit(benchmark::kMicrosecond)->Arg(1000)->Arg(10000);

BENCHMARK_MAIN();
