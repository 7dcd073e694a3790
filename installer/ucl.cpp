#include "installer/ucl.h"

#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

/* What a reply shows for bytes that are not UTF-8. */
constexpr std::string_view UCL_REPLACEMENT = "\xEF\xBF\xBD";

/* A text as a reply may carry it: the caller's own when it is UTF-8, else a repaired copy. */
class reply_text {
public:
	explicit reply_text(const char *raw) : raw_(raw, strlen(raw))
	{
		if (!ucl_utf8_valid(raw_.data(), raw_.size()))
			fixed_ = ucl_utf8_repair(raw_);
	}

	std::string_view text() const { return fixed_ ? std::string_view(*fixed_) : raw_; }

private:
	std::string_view raw_;
	std::optional<std::string> fixed_;
};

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
	return member_insert(top, reply_text(key), ucl_object_frombool(val));
}

ucl_object_t *
ucl_obj_add(ucl_object_t *top, int type, const char *key)
{
	if (key == nullptr || (type != UCL_OBJECT && type != UCL_ARRAY))
		return nullptr;
	ucl_object_t *member = ucl_object_typed_new(static_cast<ucl_type_t>(type));
	if (member_insert(top, reply_text(key), member) != 0)
		return nullptr;
	return member;
}

int
ucl_string_add(ucl_object_t *top, const char *key, const char *val)
{
	if (key == nullptr || val == nullptr)
		return -1;
	reply_text k(key), v(val);
	return member_insert(top, k, ucl_object_fromstring_common(v.text().data(), v.text().size(), 0));
}

int
ucl_int_add(ucl_object_t *top, const char *key, uint64_t val)
{
	if (key == nullptr)
		return -1;
	return member_insert(top, reply_text(key), ucl_object_fromint(static_cast<int64_t>(val)));
}

int
ucl_kept_add(ucl_object_t *top, const char *key, ucl_kept &kept, uint64_t changes,
    ucl_kept_build_fn build)
{
	if (key == nullptr)
		return -1;
	if (!kept.part || kept.built_at != changes) {
		kept.part = build();
		kept.built_at = changes;
		if (!kept.part)
			return -1;
	}
	return member_insert(top, reply_text(key), ucl_object_ref(kept.part.get()));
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

ucl_utf8_report::~ucl_utf8_report()
{
	if (repaired_ > UCL_REPAIRS_SHOWN)
		syslog(LOG_INFO, "%s: %zu more texts: invalid UTF-8 replaced with U+FFFD", where_,
		    repaired_ - UCL_REPAIRS_SHOWN);
}

void
ucl_utf8_report::check(std::string_view text)
{
	if (ucl_utf8_valid(text.data(), text.size()))
		return;
	if (repaired_++ < UCL_REPAIRS_SHOWN)
		syslog(LOG_INFO, "%s: %s: invalid UTF-8 replaced with U+FFFD", where_,
		    ucl_utf8_repair(text).c_str());
}
