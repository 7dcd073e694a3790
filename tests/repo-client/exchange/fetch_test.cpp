/*
 * The exchange's refusals that come before anything is sent, which the
 * program itself never reaches: a run without a request body, and a
 * service URL that is not one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "repo-client/fetch.h"
#include "repo-client/system.h"
#include "support.h"

using namespace rc_test;

namespace {

TEST(Fetch, RefusedBeforeSending)
{
	struct {
		const char *url;
		char *body;
		std::string warning;
		const char *agent;	/* HTTP_USER_AGENT afterwards */
	} cases[] = {
		{"https://repo.kestrix.test/v2/repo", nullptr, "no POST data.", nullptr},
		/* The client's own agent is in place before the URL is looked at. */
		{"repo.kestrix.test/v2/repo", const_cast<char *>("uid=NA"),
		    "Invalid URL: repo.kestrix.test/v2/repo", "Kestrix-drosk/0.23"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		unsetenv("HTTP_USER_AGENT");
		si_info record{};
		record.post_data = c.body;
		si = &record;
		ptr_list messages{};
		int rc = 0;
		output o = capture([&] {
			rc = fetch_repo(c.url, &messages, 0, "/nonexistent/etc", "/nonexistent/keys");
		});
		EXPECT_EQ(rc, -1);
		EXPECT_EQ(o.err, warning(c.warning));
		EXPECT_EQ(o.out, "");
		EXPECT_EQ(messages.count, 0);
		const char *agent = getenv("HTTP_USER_AGENT");
		EXPECT_EQ(agent == nullptr ? "(unset)" : std::string(agent),
		    c.agent == nullptr ? "(unset)" : std::string(c.agent));
		si = nullptr;
	}
}

} // namespace
