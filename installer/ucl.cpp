#include "installer/ucl.h"

#include <syslog.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace {

/* What a reply shows for bytes that are not UTF-8. */
constexpr std::string_view UCL_REPLACEMENT = "\xEF\xBF\xBD";
/* Repaired texts remembered, so that a poll of the same reply logs none again. */
constexpr size_t UCL_REPAIRS_KEPT = 256;

/* FNV-1a over the texts, each followed by a zero byte. */
uint64_t
ucl_hash(std::string_view a, std::string_view b)
{
	uint64_t h = 0xcbf29ce484222325ULL;
	for (std::string_view s : {a, b}) {
		for (char c : s)
			h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
		h *= 0x100000001b3ULL;
	}
	return h;
}

/* The repairs already logged, by the hash of the raw key and value; the oldest goes first. */
struct ucl_repairs {
	std::array<uint64_t, UCL_REPAIRS_KEPT> seen{};
	size_t count = 0;
	size_t next = 0;

	bool first_time(uint64_t h)
	{
		for (size_t i = 0; i < count; i++)
			if (seen[i] == h)
				return false;
		seen[next] = h;
		next = (next + 1) % seen.size();
		count = std::min(count + 1, seen.size());
		return true;
	}
};

ucl_repairs repairs;

/* A text as a reply may carry it: the caller's own when it is UTF-8, else a repaired copy. */
class reply_text {
public:
	explicit reply_text(const char *raw) : raw_(raw, strlen(raw))
	{
		if (!ucl_utf8_valid(raw_.data(), raw_.size()))
			fixed_ = ucl_utf8_repair(raw_);
	}

	bool repaired() const { return fixed_.has_value(); }
	std::string_view raw() const { return raw_; }
	std::string_view text() const { return fixed_ ? std::string_view(*fixed_) : raw_; }

private:
	std::string_view raw_;
	std::optional<std::string> fixed_;
};

/* One line per repaired member, not one per reply that shows it. */
void
repair_log(const char *adder, const reply_text &key, const reply_text *val)
{
	if (!key.repaired() && (val == nullptr || !val->repaired()))
		return;
	if (repairs.first_time(ucl_hash(key.raw(), val != nullptr ? val->raw() : std::string_view())))
		syslog(LOG_INFO, "%s: %s: invalid UTF-8 replaced with U+FFFD", adder,
		    std::string(key.text()).c_str());
}

/* Takes over member: inserted under key, or released when top refuses it. */
int
member_insert(ucl_object_t *top, const reply_text &key, ucl_object_t *member)
{
	if (member == nullptr)
		return -1;
	if (!ucl_object_insert_key(top, member, key.text().data(), key.text().size(), true)) {
		ucl_object_unref(member);
		return -1;
	}
	return 0;
}

} // namespace

int
ucl_bool_add(ucl_object_t *top, const char *key, bool val)
{
	if (key == nullptr)
		return -1;
	reply_text k(key);
	repair_log("ucl_bool_add", k, nullptr);
	return member_insert(top, k, ucl_object_frombool(val));
}

ucl_object_t *
ucl_obj_add(ucl_object_t *top, int type, const char *key)
{
	if (key == nullptr || (type != UCL_OBJECT && type != UCL_ARRAY))
		return nullptr;
	reply_text k(key);
	repair_log("ucl_obj_add", k, nullptr);
	ucl_object_t *member = ucl_object_typed_new(static_cast<ucl_type_t>(type));
	if (member_insert(top, k, member) != 0)
		return nullptr;
	return member;
}

int
ucl_string_add(ucl_object_t *top, const char *key, const char *val)
{
	if (key == nullptr || val == nullptr)
		return -1;
	reply_text k(key), v(val);
	repair_log("ucl_string_add", k, &v);
	return member_insert(top, k, ucl_object_fromstring_common(v.text().data(), v.text().size(), 0));
}

int
ucl_int_add(ucl_object_t *top, const char *key, uint64_t val)
{
	if (key == nullptr)
		return -1;
	reply_text k(key);
	repair_log("ucl_int_add", k, nullptr);
	return member_insert(top, k, ucl_object_fromint(static_cast<int64_t>(val)));
}

int
ucl_shared_add(ucl_object_t *top, const char *key, ucl_object_t *member)
{
	if (key == nullptr || member == nullptr)
		return -1;
	reply_text k(key);
	repair_log("ucl_shared_add", k, nullptr);
	if (ucl_object_lookup_len(top, k.text().data(), k.text().size()) != nullptr)
		return -1;
	return member_insert(top, k, ucl_object_ref(member));
}

std::string
ucl_utf8_repair(std::string_view text)
{
	std::string out;
	out.reserve(text.size());
	while (!text.empty()) {
		size_t need;
		size_t got = ucl_utf8_prefix(text.data(), text.size(), &need);
		if (need != 0 && got == need) {
			out.append(text.substr(0, got));
		} else {
			/* A lead and what it allowed so far, or one byte that begins nothing. */
			out.append(UCL_REPLACEMENT);
			got = std::max<size_t>(got, 1);
		}
		text.remove_prefix(got);
	}
	return out;
}

size_t
ucl_utf8_cut(std::string_view text)
{
	/* A character has at most four bytes: a lead cut short is among the last three. */
	for (size_t back = 1; back <= 3 && back <= text.size(); back++) {
		auto c = static_cast<unsigned char>(text[text.size() - back]);
		if ((c & 0xC0) == 0x80)
			continue;
		size_t need;
		size_t got = ucl_utf8_prefix(text.data() + text.size() - back, back, &need);
		return got == back && got < need ? back : 0;
	}
	return 0;
}
