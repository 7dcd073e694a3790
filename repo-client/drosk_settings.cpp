/*
 * Holds the client's process-wide settings and the service URLs, one per target. The flag getters
 * turn their members into exactly 0 or 1, so callers such as fetch_repo can compare with 1.
 */
#include "repo-client/drosk.h"

#include "repo-client/drosk_config.h"

_drosk_settings drosk_settings = {
	.repo_path = DROSK_REPO_PATH,
	.repo_key_path = DROSK_REPO_KEY_PATH,
};

const char *const drosk_urls[DROSK_TARGETS] = {
	"https://" DROSK_HOST_PRODUCTION "/v2/repo",
	"https://" DROSK_HOST_STAGING "/v2/repo",
	"https://" DROSK_HOST_TEST "/v2/repo",
};

void
drosk_settings_reset(void)
{
	// Members not named here become zero, so a reset also clears the flags.
	drosk_settings = _drosk_settings{
		.repo_path = DROSK_REPO_PATH,
		.repo_key_path = DROSK_REPO_KEY_PATH,
	};
}

int
drosk_debug_json(void)
{
	return drosk_settings.debug_json != 0;
}

int
drosk_debug_sign(void)
{
	return drosk_settings.debug_sign != 0;
}

int
drosk_dryrun(void)
{
	return drosk_settings.dryrun != 0;
}

int
drosk_installer(void)
{
	return drosk_settings.installer != 0;
}

int
drosk_repo_nstyle(void)
{
	return drosk_settings.repo_nstyle != 0;
}

const char *
drosk_repo_path(void)
{
	return drosk_settings.repo_path;
}
