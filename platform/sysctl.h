/*
 * sysctl(3) and kenv(2) as the programs use them, answered from the host and
 * from the machine description (see machine.h).
 */
#pragma once

#include <sys/types.h>
#include <cstddef>

/* Top-level and second-level names used by the programs. */
constexpr int CTL_KERN = 1;
constexpr int CTL_NET = 4;
constexpr int CTL_HW = 6;
constexpr int KERN_OSTYPE = 1;
constexpr int KERN_OSRELEASE = 2;
constexpr int HW_MACHINE = 1;

/* Interface MIB: {CTL_NET, PF_LINK, NETLINK_GENERIC, IFMIB_IFDATA, index, IFDATA_DRIVERNAME}. */
constexpr int PF_LINK = 18;
constexpr int NETLINK_GENERIC = 0;
constexpr int IFMIB_IFDATA = 2;
constexpr int IFDATA_DRIVERNAME = 3;

constexpr unsigned CTL_MAXNAME = 24;

/*
 * Size-then-value protocol: with oldp null, *oldlenp receives the size of the
 * value; otherwise up to *oldlenp bytes are copied, *oldlenp becomes the count
 * copied, and a value that does not fit fails with ENOMEM after a partial
 * copy.  A missing node fails with ENOENT.  Setting values is not supported
 * (EPERM).  Text values include their terminating zero byte.
 */
int sysctl(const int *name, u_int namelen, void *oldp, size_t *oldlenp,
           const void *newp, size_t newlen);
int sysctlbyname(const char *name, void *oldp, size_t *oldlenp,
                 const void *newp, size_t newlen);
/* *sizep: capacity of mibp on entry, elements stored on return; ENOMEM when too small. */
int sysctlnametomib(const char *name, int *mibp, size_t *sizep);

constexpr int KENV_GET = 0;
constexpr int KENV_MNAMELEN = 128;
constexpr int KENV_MVALLEN = 128;

/*
 * KENV_GET copies the value and its terminating zero byte, cut at len bytes,
 * and returns the number of bytes copied: a value of len bytes or more
 * arrives without its terminator.  -1 with ENOENT when the variable is not
 * set.  Other actions fail with EINVAL.
 */
int kenv(int action, const char *name, char *value, int len);
