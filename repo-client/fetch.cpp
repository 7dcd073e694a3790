#include "repo-client/fetch.h"

#include <err.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/fetch.h"
#include "repo-client/drosk.h"
#include "repo-client/repo.h"
#include "repo-client/system.h"
#include "repo-client/ucl.h"
#include "repo-client/util.h"
#include "ucl/ucl.h"

namespace {

constexpr const char *FETCH_CONTENT_TYPE = "application/x-www-form-urlencoded";

struct url_deleter {
	void operator()(struct url *u) const { fetchFreeURL(u); }
};
struct file_deleter {
	void operator()(FILE *f) const { fclose(f); }
};

/*
 * The one HTTP request.  *answer becomes a zero-terminated buffer of *len
 * bytes, the length the answer announced; no buffer for an empty answer.
 */
int
fetch_req(const char *url, const char *method, const char *content_type, const char *body,
    char **answer, size_t *len)
{
	*answer = nullptr;
	*len = 0;
	if (method == nullptr) {
		warnx("no HTTP method.  cannot continue.");
		return -1;
	}
	if (strcmp(method, "POST") != 0) {
		warnx("HTTP method not supported.");
		return -1;
	}
	if (body == nullptr) {
		warnx("no POST data.");
		return -1;
	}

	/* An agent already in the environment (the installer's own) is sent as it is. */
	owned_text agent;
	if (getenv("HTTP_USER_AGENT") == nullptr) {
		agent.reset(si_get_user_agent());
		if (setenv("HTTP_USER_AGENT", agent.get(), 1) != 0)
			exit(XALLOC_EXIT);
	}

	std::unique_ptr<struct url, url_deleter> u(fetchParseURL(url));
	if (!u) {
		warnx("Invalid URL: %s", url);
		return -1;
	}
	std::unique_ptr<FILE, file_deleter> stream(fetchReqHTTP(u.get(), method, "", content_type, body));
	*len = u->length;
	u.reset();
	if (!stream) {
		warnx("failed to fetch the repo data");
		return -1;
	}

	/* No Content-Length shows as the largest length, and is refused with the rest. */
	if (static_cast<uint64_t>(*len) == 0)
		return 0;
	if (static_cast<uint64_t>(*len) > FETCH_ANSWER_MAX) {
		warnx("request too big (%zu - %d)", *len, static_cast<int>(FETCH_ANSWER_MAX));
		return -1;
	}

	owned_text buf(static_cast<char *>(xcalloc(*len + 1, 1)));
	if (fread(buf.get(), 1, *len, stream.get()) != *len) {
		/* An answer cut short is a failed read, never one padded with zero bytes. */
		if (!ferror(stream.get()))
			errno = EIO;
		warn("failed to read from %s: fread", url);
		return -1;
	}
	*answer = buf.release();
	return 0;
}

/* The whole answer, for -J. */
void
fetch_debug(const ucl_object_t *top)
{
	owned_text text(reinterpret_cast<char *>(ucl_object_emit(top, UCL_EMIT_JSON)));
	if (text)
		printf("%s\n", text.get());
}

/*
 * The signed text: the standard rendering of "repos"."repo", which must
 * stand in the raw answer, in compact form, exactly as sent.
 */
int
fetch_tbs(const ucl_object_t *top, const char *raw, owned_text *tbs, size_t *tbs_len)
{
	const ucl_object_t *repo = nullptr;
	if (repo_find(top, &repo) == -1)
		return -1;
	owned_text compact(reinterpret_cast<char *>(ucl_object_emit(repo, UCL_EMIT_JSON_COMPACT)));
	if (!compact) {
		warnx("invalid JSON: cannot emit compact text version");
		return -1;
	}
	if (strstr(raw, compact.get()) == nullptr) {
		warnx("invalid JSON: TBS cannot be parsed");
		return -1;
	}
	tbs->reset(reinterpret_cast<char *>(ucl_object_emit_len(repo, UCL_EMIT_JSON, tbs_len)));
	if (!*tbs) {
		warnx("invalid JSON: cannot emit text version");
		return -1;
	}
	return 0;
}

} // namespace

int
fetch_repo(const char *url, ptr_list *messages, int text, const char *repo_path,
    const char *key_path)
{
	const char *body = si_post_data();
	if (body == nullptr) {
		warnx("no POST data.");
		return -1;
	}
	char *raw = nullptr;
	size_t len = 0;
	if (fetch_req(url, "POST", FETCH_CONTENT_TYPE, body, &raw, &len) != 0)
		return -1;
	owned_text answer(raw);
	if (len == 0) {
		warnx("no data, cannot continue.");
		return -1;
	}

	ucl_parser_ptr parser(ucl_parser_new(0));
	if (!parser) {
		warnx("cannot create a JSON parser instance");
		return -1;
	}
	ucl_ptr top;
	if (ucl_parser_add_chunk(parser.get(), reinterpret_cast<unsigned char *>(answer.get()), len) &&
	    ucl_parser_get_error(parser.get()) == nullptr)
		top.reset(ucl_parser_get_object(parser.get()));
	if (!top) {
		warnx("cannot parse the JSON answer");
		return -1;
	}
	/* Before any check, so that an answer that fails is seen too. */
	if (drosk_debug_json() == 1)
		fetch_debug(top.get());

	owned_text tbs;
	size_t tbs_len = 0;
	if (fetch_tbs(top.get(), answer.get(), &tbs, &tbs_len) != 0) {
		warnx("TBS cannot be parsed");
		return -1;
	}
	answer.reset();

	/* Nothing of the answer is used before its signature is found valid. */
	if (repo_verify(top.get(), tbs.get(), tbs_len) != 1)
		return -1;
	if (repo_get_data(top.get(), messages, text) != 0)
		return -1;
	if (drosk_dryrun() == 1)
		return 0;
	return repo_save(repo_path, key_path);
}
