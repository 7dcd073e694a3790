/*
 * statfs(2) with the fields and layout version the programs check.  glibc's
 * struct statfs differs, so this lives in namespace bsd.
 */
#pragma once

#include <cstdint>

namespace bsd {

constexpr uint32_t STATFS_VERSION = 0x20140518;
constexpr int MFSNAMELEN = 16;
constexpr int MNAMELEN = 1024;

struct statfs {
	uint32_t f_version;		/* structure version number */
	uint32_t f_type;
	uint64_t f_flags;
	uint64_t f_bsize;
	uint64_t f_iosize;
	uint64_t f_blocks;
	uint64_t f_bfree;
	int64_t f_bavail;
	uint64_t f_files;
	int64_t f_ffree;
	char f_fstypename[MFSNAMELEN];	/* file system type name */
	char f_mntfromname[MNAMELEN];	/* mounted file system */
	char f_mntonname[MNAMELEN];	/* directory on which mounted */
};

/*
 * Fills *buf for the file system holding path: sizes from the host, type and
 * source from the host's mount table unless the machine description names
 * them.  -1 with errno on failure.
 */
int statfs(const char *path, struct statfs *buf);

} // namespace bsd
