// Values that more than one holds: no call through one holder changes what
// another shows, nothing makes a cycle, and every value iterates as it is
// written, whoever else holds it.
#include "ucl_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <unordered_set>
#include <utility>
#include <vector>

using namespace ucltest;

namespace {

ucl_object_t *
num(int64_t n)
{
	return ucl_object_fromint(n);
}

ucl_object_t *
str(const char *s)
{
	return ucl_object_fromstring(s);
}

ucl_object_t *
ref(const ucl_object_t *v)
{
	return ucl_object_ref(v);
}

// Inserts v into top under key, or releases v when top refuses it.
bool
put(ucl_object_t *top, const char *key, ucl_object_t *v, bool copy_key = true)
{
	if (ucl_object_insert_key(top, v, key, 0, copy_key))
		return true;
	ucl_object_unref(v);
	return false;
}

bool
append(ucl_object_t *arr, ucl_object_t *v)
{
	if (ucl_array_append(arr, v))
		return true;
	ucl_object_unref(v);
	return false;
}

obj_ptr
object()
{
	return obj_ptr(ucl_object_typed_new(UCL_OBJECT));
}

obj_ptr
array(std::initializer_list<const char *> texts = {})
{
	obj_ptr a(ucl_object_typed_new(UCL_ARRAY));
	for (const char *t : texts)
		append(a.get(), str(t));
	return a;
}

ucl_object_t *
mut(const ucl_object_t *v)
{
	return const_cast<ucl_object_t *>(v);
}

// The value after v in its implicit array.
const ucl_object_t *
after(const ucl_object_t *v)
{
	ucl_object_iter_t it = nullptr;
	ucl_object_iterate(v, &it, false);
	return ucl_object_iterate(v, &it, false);
}

// Each value the layer lets a caller reach from v (lookups and iteration:
// the values chained behind one, the members of an object, the elements of
// an array) is given to `seen`, once.  True when one of them holds itself.
bool
holds_itself(const ucl_object_t *v, const std::function<void(const ucl_object_t *)> &seen = {})
{
	std::unordered_set<const ucl_object_t *> on_path, done;
	std::function<bool(const ucl_object_t *)> visit = [&](const ucl_object_t *x) {
		if (on_path.contains(x))
			return true;
		if (!done.insert(x).second)
			return false;
		if (seen)
			seen(x);
		on_path.insert(x);
		if (const ucl_object_t *next = after(x); next != nullptr && visit(next))
			return true;
		if (ucl_object_type(x) == UCL_OBJECT || ucl_object_type(x) == UCL_ARRAY) {
			ucl_object_iter_t it = nullptr;
			while (const ucl_object_t *m = ucl_object_iterate(x, &it, true)) {
				if (visit(m))
					return true;
			}
		}
		on_path.erase(x);
		return false;
	};
	return visit(v);
}

// What v shows: its compact text, unless it holds itself.
std::string
show(const ucl_object_t *v)
{
	return holds_itself(v) ? "(holds itself)" : compact(v);
}

// One value: the text of a scalar, the compact text of an object or array.
std::string
alone(const ucl_object_t *v)
{
	if (ucl_object_type(v) == UCL_OBJECT || ucl_object_type(v) == UCL_ARRAY)
		return compact(v);
	return ucl_object_tostring_forced(v);
}

// The values iteration yields from v (v and those chained behind it).
std::string
values(const ucl_object_t *v)
{
	std::string out;
	ucl_object_iter_t it = nullptr;
	while (const ucl_object_t *x = ucl_object_iterate(v, &it, false))
		out += (out.empty() ? "" : " ") + alone(x);
	return out;
}

const char *
outcome(bool done)
{
	return done ? "done" : "refused";
}

// Two replies that each hold the kept parts {"n":1,"in":{"m":2}} and
// ["b","a"]; op is given the parts as a caller reaches them through the
// first reply (lookup, then a reference of its own).  What op says, then
// what the second reply shows.
std::string
on_kept_parts(const std::function<std::string(ucl_object_t *obj, ucl_object_t *arr)> &op)
{
	obj_ptr obj = object(), in = object();
	put(in.get(), "m", num(2));
	put(obj.get(), "n", num(1));
	put(obj.get(), "in", in.release());
	obj_ptr arr = array({"b", "a"});
	obj_ptr r1 = object(), r2 = object();
	for (ucl_object_t *r : {r1.get(), r2.get()}) {
		put(r, "obj", ref(obj.get()));
		put(r, "arr", ref(arr.get()));
	}
	obj_ptr o(ref(ucl_object_lookup(r1.get(), "obj"))), a(ref(ucl_object_lookup(r1.get(), "arr")));
	std::string said = op(o.get(), a.get());
	return said + " " + show(r2.get());
}

const std::string kept_parts_shown = R"({"obj":{"n":1,"in":{"m":2}},"arr":["b","a"]})";

struct shared_case {
	const char *what;
	std::function<std::string()> run;
	std::string shows;
};

TEST(ucl_shared, no_call_through_one_holder_changes_another)
{
	const shared_case cases[] = {
	    {"a value under a key whose first value another holder holds",
	        [] {
		        obj_ptr kept = array({"ada0"});
		        obj_ptr r1 = object(), r2 = object();
		        put(r1.get(), "disks", ref(kept.get()));
		        std::string x = outcome(put(r1.get(), "disks", str("x")));
		        put(r2.get(), "disks", ref(ucl_object_lookup(r1.get(), "disks")));
		        std::string y = outcome(put(r2.get(), "disks", str("y")));
		        return x + " " + y + " " + show(r1.get()) + " " + show(r2.get()) + " " + show(kept.get());
	        },
	        R"(refused refused {"disks":["ada0"]} {"disks":["ada0"]} ["ada0"])"},
	    {"an object holding a key's first value, added back under that key",
	        [] {
		        obj_ptr r1 = object();
		        put(r1.get(), "disks", array({"ada0"}).release());
		        put(r1.get(), "disks", str("x"));
		        obj_ptr o = object();
		        put(o.get(), "disks", ref(ucl_object_lookup(r1.get(), "disks")));
		        return std::string(outcome(put(r1.get(), "disks", o.release()))) + " " + show(r1.get());
	        },
	        R"(refused {"disks":[["ada0"],"x"]})"},
	    {"a value into itself or into a value inside it",
	        [] {
		        obj_ptr arr = array({"a"});
		        bool into_itself = ucl_array_append(arr.get(), arr.get());
		        ucl_object_t *top = ucl_object_typed_new(UCL_OBJECT);
		        ucl_object_t *inner = ucl_object_typed_new(UCL_OBJECT);
		        put(top, "inner", inner);
		        // The caller's only reference to top, given to its own member.
		        bool into_member = ucl_object_insert_key(inner, top, "top", 0, true);
		        if (!into_member)
			        ucl_object_unref(top);
		        return std::string(outcome(into_itself)) + " " + outcome(into_member) + " " +
		            show(arr.get());
	        },
	        R"(refused refused ["a"])"},
	    {"a value appended twice to one array, held by nothing else",
	        [] {
		        obj_ptr arr = array();
		        obj_ptr twice = array({"a"});
		        append(arr.get(), ref(twice.get()));
		        append(arr.get(), ref(twice.get()));
		        twice.reset();
		        ucl_object_iter_t it = nullptr;
		        ucl_object_t *first = mut(ucl_object_iterate(arr.get(), &it, true));
		        return std::string(outcome(append(first, str("b")))) + " " + show(arr.get());
	        },
	        R"(refused [["a"],["a"]])"},
	    {"a value at a chain's tail, held by another",
	        [] {
		        obj_ptr r1 = object();
		        put(r1.get(), "a", num(1));
		        put(r1.get(), "a", num(2));
		        obj_ptr tail(ref(after(ucl_object_lookup(r1.get(), "a"))));
		        std::string added = outcome(put(r1.get(), "a", num(3)));
		        return added + " " + show(r1.get()) + " " + values(tail.get());
	        },
	        R"(refused {"a":[1,2]} 2)"},
	    {"a value inside a chain, held by another, outlives the chain",
	        [] {
		        obj_ptr r1 = object();
		        for (int i = 1; i <= 3; i++)
			        put(r1.get(), "a", num(i));
		        obj_ptr middle(ref(after(ucl_object_lookup(r1.get(), "a"))));
		        std::string shown = outcome(put(r1.get(), "a", num(4)));
		        shown += " " + show(r1.get()) + " " + values(middle.get());
		        r1.reset();
		        return shown + " / " + values(middle.get()) + " " + show(middle.get());
	        },
	        R"(refused {"a":[1,2,3]} 2 3 / 2 3 [2,3])"},
	    {"a value inside a chain, held by another under the same key, shows what it iterates",
	        [] {
		        obj_ptr r1 = object(), r2 = object();
		        for (int i = 1; i <= 3; i++)
			        put(r1.get(), "a", num(i));
		        put(r2.get(), "a", ref(after(ucl_object_lookup(r1.get(), "a"))));
		        std::string added = outcome(put(r1.get(), "a", num(4)));
		        return added + " " + show(r1.get()) + " " + show(r2.get()) + " " +
		            values(ucl_object_lookup(r2.get(), "a"));
	        },
	        R"(refused {"a":[1,2,3]} {"a":[2,3]} 2 3)"},
	    {"append to a shared array",
	        [] { return on_kept_parts([](ucl_object_t *, ucl_object_t *arr) { return outcome(append(arr, str("x"))); }); },
	        "refused " + kept_parts_shown},
	    {"sort a shared array",
	        [] {
		        return on_kept_parts([](ucl_object_t *, ucl_object_t *arr) {
			        ucl_object_array_sort(arr, ucl_object_compare_qsort);
			        return "sorted";
		        });
	        },
	        "sorted " + kept_parts_shown},
	    {"insert into a shared object",
	        [] { return on_kept_parts([](ucl_object_t *obj, ucl_object_t *) { return outcome(put(obj, "k", num(2))); }); },
	        "refused " + kept_parts_shown},
	    {"a repeated key in a shared object",
	        [] { return on_kept_parts([](ucl_object_t *obj, ucl_object_t *) { return outcome(put(obj, "n", num(2))); }); },
	        "refused " + kept_parts_shown},
	    {"replace in a shared object",
	        [] {
		        return on_kept_parts([](ucl_object_t *obj, ucl_object_t *) {
			        ucl_object_t *v = num(5);
			        bool done = ucl_object_replace_key(obj, v, "n", 0, true);
			        if (!done)
				        ucl_object_unref(v);
			        return outcome(done);
		        });
	        },
	        "refused " + kept_parts_shown},
	    {"delete from a shared object",
	        [] { return on_kept_parts([](ucl_object_t *obj, ucl_object_t *) { return outcome(ucl_object_delete_key(obj, "n")); }); },
	        "refused " + kept_parts_shown},
	    {"insert into a member of a shared object",
	        [] {
		        return on_kept_parts([](ucl_object_t *obj, ucl_object_t *) {
			        return outcome(put(mut(ucl_object_lookup(obj, "in")), "k", num(2)));
		        });
	        },
	        "refused " + kept_parts_shown},
	    {"a borrowed key freed after its holder, then the value inserted with a copied key",
	        [] {
		        obj_ptr kept = array();
		        obj_ptr r1 = object();
		        char *key = strdup("disks");
		        put(r1.get(), key, ref(kept.get()), false);
		        r1.reset();
		        free(key);
		        obj_ptr r2 = object();
		        bool done = put(r2.get(), "disks", ref(kept.get()));
		        return std::string(outcome(done)) + " " + show(r2.get());
	        },
	        R"(done {"disks":[]})"},
	    {"a copied key, where another holder lent its key text",
	        [] {
		        obj_ptr kept = array();
		        obj_ptr r1 = object(), r2 = object();
		        char *key = strdup("disks");
		        put(r1.get(), key, ref(kept.get()), false);
		        put(r2.get(), "disks", ref(kept.get()));
		        r1.reset();
		        free(key);
		        return show(r2.get());
	        },
	        R"({"disks":[]})"},
	    {"a repeated key whose first value another holder holds with its chain",
	        [] {
		        obj_ptr r1 = object(), r2 = object();
		        put(r1.get(), "a", num(1));
		        put(r1.get(), "a", num(2));
		        put(r2.get(), "a", ref(ucl_object_lookup(r1.get(), "a")));
		        std::string added = outcome(put(r2.get(), "a", num(3)));
		        const ucl_object_t *first = ucl_object_lookup(r2.get(), "a");
		        return added + " " + show(r1.get()) + " " + show(r2.get()) + " " + standard(r2.get()) +
		            " " + (first == ucl_object_lookup(r1.get(), "a") ? "first" : "other") + " " +
		            values(first);
	        },
	        R"(refused {"a":[1,2]} {"a":[1,2]} {
    "a": [
        1,
        2
    ]
} first 1 2)"},
	    {"a parsed document under a key that exists already, before and after its parser goes",
	        [] {
		        parser_ptr p(ucl_parser_new(0));
		        ucl_parser_add_string(p.get(), R"({"d":1})", 0);
		        ucl_object_t *doc = ucl_parser_get_object(p.get());
		        // The document is the caller's to change while the parser lives.
		        std::string changed = outcome(put(doc, "e", num(2)));
		        obj_ptr r = object();
		        put(r.get(), "k", num(0));
		        put(r.get(), "k", doc);
		        std::string before = alone(ucl_object_lookup(r.get(), "k"));
		        p.reset();
		        return changed + " " + before + " " + alone(ucl_object_lookup(r.get(), "k")) + " " +
		            show(r.get());
	        },
	        R"(done 0 0 {"k":[0,{"d":1,"e":2}]})"},
	    {"a parsed document taken out of a tree while its parser lives, then given that tree",
	        [] {
		        parser_ptr p(ucl_parser_new(0));
		        ucl_parser_add_string(p.get(), R"({"d":{"e":1}})", 0);
		        ucl_object_t *doc = ucl_parser_get_object(p.get());
		        ucl_object_t *d = mut(ucl_object_lookup(doc, "d"));
		        obj_ptr tree = object();
		        put(tree.get(), "n", num(0));
		        put(tree.get(), "doc", doc);
		        put(d, "f", num(2));
		        // The parser's reference keeps the document, out of the tree.
		        ucl_object_delete_key(tree.get(), "doc");
		        std::string given = outcome(put(d, "tree", tree.release()));
		        return given + " " + show(doc);
	        },
	        R"(done {"d":{"e":1,"f":2,"tree":{"n":0}}})"},
	};
	for (const shared_case &c : cases)
		EXPECT_EQ(c.run(), c.shows) << c.what;
}

// ---------------------------------------------------------------------------
// A random sequence of calls over a pool of holders the test owns: through
// one holder (on it, or on a value borrowed from it without a reference), no
// call may change what another shows, nothing may hold itself, and every
// value reachable iterates as it is written.  At the end every holder is
// released: the sanitized build's leak check sees anything left over.

struct holder {
	int id;
	ucl_object_t *v;
	ucl_parser *parser; // the document's parser, while it lives
};

// Whether `to` is among the values reachable from `from`.
bool
reaches(const ucl_object_t *from, const ucl_object_t *to)
{
	bool found = false;
	holds_itself(from, [&](const ucl_object_t *x) { found = found || x == to; });
	return found;
}

// What a holder shows: its text and the values iteration yields from it.
std::string
view(const ucl_object_t *v)
{
	return compact(v) + " | " + values(v);
}

// Where what v iterates and what is written of it disagree, or "".  v is
// written alone, or as the array of the values iteration yields, each of
// them written as the rest of that array from it on; an object writes under
// each key what a lookup gives, an array each element as it is.
std::string
written_apart(const ucl_object_t *v)
{
	std::vector<const ucl_object_t *> yielded;
	ucl_object_iter_t it = nullptr;
	while (const ucl_object_t *x = ucl_object_iterate(v, &it, false))
		yielded.push_back(x);
	const std::string text = compact(v);
	parsed p = parse("[" + text + "]");
	ucl_object_iter_t at = nullptr;
	const ucl_object_t *as_read = ucl_object_iterate(p.obj.get(), &at, true);
	if (as_read == nullptr)
		return text + " does not read back: " + p.error;
	if (yielded.size() > 1) {
		std::vector<std::string> parts;
		ucl_object_iter_t el = nullptr;
		while (const ucl_object_t *x = ucl_object_iterate(as_read, &el, true))
			parts.push_back(compact(x));
		if (ucl_object_type(as_read) != UCL_ARRAY || parts.size() != yielded.size())
			return text + " for " + std::to_string(yielded.size()) + " values iterated";
		for (size_t k = 0; k < parts.size(); k++) {
			std::string rest = parts.back();
			if (k + 1 < parts.size()) {
				rest = "[" + parts[k];
				for (size_t j = k + 1; j < parts.size(); j++)
					rest += "," + parts[j];
				rest += "]";
			}
			if (compact(yielded[k]) != rest)
				return text + ": value " + std::to_string(k) + " iterated is " + compact(yielded[k]);
		}
		return "";
	}
	const bool object = ucl_object_type(v) == UCL_OBJECT;
	if (!object && ucl_object_type(v) != UCL_ARRAY)
		return "";
	ucl_object_iter_t mine = nullptr, read = nullptr;
	while (const ucl_object_t *m = ucl_object_iterate(v, &mine, true)) {
		const ucl_object_t *r = object ? ucl_object_lookup(as_read, ucl_object_key(m))
		                               : ucl_object_iterate(as_read, &read, true);
		if (r == nullptr || compact(r) != compact(m))
			return text + ": a member or element is " + compact(m);
	}
	return "";
}

class random_calls {
public:
	explicit random_calls(unsigned seed) : rng_(seed), seed_(seed) {}

	~random_calls()
	{
		for (holder &h : pool_)
			drop(h);
	}

	void
	start()
	{
		for (int i = 0; i < 3; i++)
			add_holder();
		for (const holder &h : pool_)
			shown_[h.id] = view(h.v);
	}

	void
	step(int n)
	{
		size_t through = pick(pool_.size());
		int through_id = pool_[through].id;
		std::string call = one_call(through);
		if (ruled_ && *ruled_ != done_ && failures_++ < 3)
			ADD_FAILURE() << "seed " << seed_ << ", call " << n << " (" << call << ") "
			              << (done_ ? "was done, though the rule refuses it" : "was refused, though the rule allows it");
		// A holder that reaches a value holding itself cannot be shown: it
		// is left out (and leaks), so that the sequence goes on.
		bool looped = std::exchange(looped_, false);
		for (auto h = pool_.begin(); h != pool_.end();) {
			if (holds_itself(h->v)) {
				looped = true;
				h = pool_.erase(h);
			} else {
				++h;
			}
		}
		if (looped) {
			ADD_FAILURE() << "seed " << seed_ << ", call " << n << " (" << call
			              << "): a value holds itself"
			              << (added_held_target_ ? ", as the value added held its target"
			                                     : ", though the value added did not hold its target");
			while (pool_.size() < 2)
				add_holder();
		}
		std::map<int, std::string> now;
		for (const holder &h : pool_) {
			std::string shown = view(h.v);
			auto was = shown_.find(h.id);
			if (was != shown_.end() && h.id != through_id && was->second != shown && failures_++ < 3)
				ADD_FAILURE() << "seed " << seed_ << ", call " << n << " (" << call
				              << ") through holder " << through_id << " changed holder " << h.id
				              << ":\n  " << was->second << "\n  " << shown;
			now[h.id] = std::move(shown);
		}
		shown_ = std::move(now);
		std::unordered_set<const ucl_object_t *> checked;
		for (const holder &h : pool_) {
			holds_itself(h.v, [&](const ucl_object_t *x) {
				if (!checked.insert(x).second)
					return;
				if (std::string apart = written_apart(x); !apart.empty() && failures_++ < 3)
					ADD_FAILURE() << "seed " << seed_ << ", call " << n << " (" << call
					              << "): iterated and written apart: " << apart;
			});
		}
	}

private:
	size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
	bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

	static void
	drop(holder &h)
	{
		ucl_object_unref(h.v);
		ucl_parser_free(h.parser);
	}

	void
	add_holder()
	{
		switch (pick(3)) {
		case 0:
			pool_.push_back({next_id_++, ucl_object_typed_new(UCL_OBJECT), nullptr});
			break;
		case 1:
			pool_.push_back({next_id_++, ucl_object_typed_new(UCL_ARRAY), nullptr});
			break;
		default: {
			ucl_parser *p = ucl_parser_new(0);
			ucl_parser_add_string(p, R"({"a":1,"a":[2],"b":{"a":3},"c":["x"]})", 0);
			pool_.push_back({next_id_++, ucl_parser_get_object(p), p});
		}
		}
	}

	// A value reachable from the holder, of the type asked (any with UCL_NULL).
	ucl_object_t *
	borrow(const holder &h, ucl_type_t type)
	{
		std::vector<const ucl_object_t *> found;
		holds_itself(h.v, [&](const ucl_object_t *x) {
			if (type == UCL_NULL || ucl_object_type(x) == type)
				found.push_back(x);
		});
		return found.empty() ? nullptr : mut(found[pick(found.size())]);
	}

	// A new value, or a reference to a small value some holder reaches.
	ucl_object_t *
	some_value(std::string &said)
	{
		if (chance(50)) {
			ucl_object_t *v = borrow(pool_[pick(pool_.size())], UCL_NULL);
			if (v != nullptr && compact(v).size() < 200) {
				said += "a reference to a held value";
				return ref(v);
			}
		}
		said += "a new value";
		switch (pick(4)) {
		case 0:
			return num(static_cast<int64_t>(pick(100)));
		case 1:
			return str("s");
		case 2: {
			ucl_object_t *o = ucl_object_typed_new(UCL_OBJECT);
			put(o, "a", num(7));
			return o;
		}
		default:
			return ucl_object_typed_new(UCL_ARRAY);
		}
	}

	// Notes whether v, about to be added to target, holds it already.
	ucl_object_t *
	adding(ucl_object_t *v, const ucl_object_t *target)
	{
		added_held_target_ = reaches(v, target);
		return v;
	}

	// What the rule reads off the values the pool reaches: each value's
	// holders (an object or array as often as it has it as a member, the
	// value it is chained behind), those that show its key, and the
	// references the test holds.
	struct holdings {
		std::map<const ucl_object_t *, std::vector<const ucl_object_t *>> holders;
		std::map<const ucl_object_t *, int> shown, refs;

		// Whether v, or a value on its way up, has more than one holder.
		bool
		frozen(const ucl_object_t *v)
		{
			for (;; v = holders[v].front()) {
				if (holders[v].size() + refs[v] > 1)
					return true;
				if (holders[v].empty())
					return false;
			}
		}
	};

	holdings
	holdings_now() const
	{
		holdings g;
		std::unordered_set<const ucl_object_t *> done;
		std::vector<const ucl_object_t *> todo;
		for (const holder &h : pool_) {
			g.refs[h.v]++;
			todo.push_back(h.v);
		}
		auto held = [&](const ucl_object_t *x, const ucl_object_t *by, bool shows_key) {
			g.holders[x].push_back(by);
			g.shown[x] += shows_key;
			todo.push_back(x);
		};
		while (!todo.empty()) {
			const ucl_object_t *x = todo.back();
			todo.pop_back();
			if (!done.insert(x).second)
				continue;
			if (const ucl_object_t *next = after(x))
				held(next, x, true);
			if (ucl_object_type(x) == UCL_OBJECT || ucl_object_type(x) == UCL_ARRAY) {
				ucl_object_iter_t it = nullptr;
				while (const ucl_object_t *m = ucl_object_iterate(x, &it, true))
					held(m, x, ucl_object_type(x) == UCL_OBJECT);
			}
		}
		return g;
	}

	// Whether the rule allows adding v to target (under key, for an object):
	// target is not frozen, v is not target or above it, and v keeps any key
	// a holder shows.
	bool
	allows(const ucl_object_t *target, const ucl_object_t *v, const char *key = nullptr) const
	{
		holdings g = holdings_now();
		if (g.frozen(target) || v == target || reaches(v, target))
			return false;
		size_t len = 0;
		const char *own = ucl_object_keyl(v, &len);
		return key == nullptr || g.shown[v] == 0 || std::string_view(own, len) == key;
	}

	// Where a value inserted into top under key goes: behind the key's last
	// value, or into top.
	static const ucl_object_t *
	insertion_target(const ucl_object_t *top, const char *key)
	{
		const ucl_object_t *last = top;
		ucl_object_iter_t it = nullptr;
		while (const ucl_object_t *x = ucl_object_iterate(ucl_object_lookup(top, key), &it, false))
			last = x;
		return last;
	}

	std::string
	one_call(size_t through)
	{
		added_held_target_ = false;
		ruled_.reset();
		static const char *const keys[] = {"a", "b", "c"};
		const char *key = keys[pick(3)];
		holder &h = pool_[through];
		std::string said;
		switch (pick(12)) {
		case 0:
		case 1:
		case 2:
		case 3:
		case 4: {
			static const struct {
				const char *name;
				bool (*add)(ucl_object_t *, ucl_object_t *, const char *, size_t, bool);
			} adders[] = {{"insert", ucl_object_insert_key}, {"insert", ucl_object_insert_key},
			    {"replace", ucl_object_replace_key}};
			const auto &a = adders[pick(std::size(adders))];
			ucl_object_t *top = borrow(h, UCL_OBJECT);
			if (top == nullptr)
				return std::string("no object for ") + a.name;
			said = std::string(a.name) + " under " + key + " ";
			ucl_object_t *v = adding(some_value(said), top);
			ruled_ = allows(a.add == ucl_object_replace_key ? top : insertion_target(top, key), v, key);
			done_ = a.add(top, v, key, 0, chance(50));
			if (!done_)
				ucl_object_unref(v);
			return said;
		}
		case 5: {
			ucl_object_t *top = borrow(h, UCL_OBJECT);
			if (top != nullptr) {
				ruled_ = ucl_object_lookup(top, key) != nullptr && !holdings_now().frozen(top);
				done_ = ucl_object_delete_key(top, key);
			}
			return std::string("delete ") + key;
		}
		case 6:
		case 7: {
			ucl_object_t *arr = borrow(h, UCL_ARRAY);
			if (arr == nullptr)
				return "no array to append to";
			said = "append ";
			ucl_object_t *v = adding(some_value(said), arr);
			ruled_ = allows(arr, v);
			done_ = append(arr, v);
			return said;
		}
		case 8: {
			if (ucl_object_t *arr = borrow(h, UCL_ARRAY))
				ucl_object_array_sort(arr, ucl_object_compare_qsort);
			return "sort";
		}
		case 9: {
			if (pool_.size() >= 6)
				return "no room for a reference";
			if (ucl_object_t *v = borrow(h, UCL_NULL))
				pool_.push_back({next_id_++, ref(v), nullptr});
			return "take a reference to a held value";
		}
		case 10: {
			// The test's own reference to a holder, given to a value one holds
			// (the same holder included).
			ucl_object_t *top = borrow(h, UCL_OBJECT);
			size_t given = pick(pool_.size());
			if (top == nullptr || pool_[given].parser != nullptr)
				return "nothing to give";
			ucl_object_t *v = adding(pool_[given].v, top);
			ruled_ = allows(insertion_target(top, key), v, key);
			done_ = ucl_object_insert_key(top, v, key, 0, true);
			if (done_) {
				pool_.erase(pool_.begin() + static_cast<ptrdiff_t>(given));
				// Where the holder was given to itself, nothing in the pool reaches it now.
				looped_ = holds_itself(top);
			}
			return std::string("give a holder to a held value under ") + key;
		}
		default:
			if (h.parser != nullptr && chance(50)) {
				ucl_parser_free(h.parser);
				h.parser = nullptr;
				return "free a parser";
			}
			if (pool_.size() > 2) {
				drop(h);
				pool_.erase(pool_.begin() + static_cast<ptrdiff_t>(through));
				return "release a holder";
			}
			add_holder();
			return "new holder";
		}
	}

	std::mt19937 rng_;
	unsigned seed_;
	std::vector<holder> pool_;
	std::map<int, std::string> shown_; // what each holder showed after the last call
	int next_id_ = 0;
	int failures_ = 0;
	bool added_held_target_ = false;
	bool looped_ = false;
	std::optional<bool> ruled_; // what the rule says of the call, when it changes a value
	bool done_ = false;
};

TEST(ucl_shared, random_calls_change_no_other_holder)
{
	for (unsigned seed = 1; seed <= 100; seed++) {
		random_calls calls(seed);
		calls.start();
		for (int n = 1; n <= 300; n++)
			calls.step(n);
	}
}

} // namespace
