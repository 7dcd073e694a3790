/*
 * fetch - the client's one exchange with the repository service: post the
 * request body, read and parse the signed answer, check it, and hand the
 * repositories to the writer.
 */
#pragma once

#include "repo-client/util.h"

/* The most the service may answer, in bytes. */
constexpr size_t FETCH_ANSWER_MAX = 0x40000;

/*
 * Posts the request body to url, verifies the answer's signature, reads its
 * messages ("messages_text" when text is 1) into messages and its
 * repositories into g_repos, and, unless this is a dry run, writes the
 * repository files under repo_path and the fingerprints into key_path.
 * 0, or -1 after a warning on standard error.
 */
int fetch_repo(const char *url, ptr_list *messages, int text, const char *repo_path,
    const char *key_path);
