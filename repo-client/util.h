/*
 * util - the client's small helpers: allocation that never returns null,
 * the growable pointer list, and the file and directory operations the
 * repository writer uses.
 */
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

/* Owns a block from malloc & co. */
struct free_deleter {
	void operator()(void *p) const { free(p); }
};
template <typename T> using owned = std::unique_ptr<T, free_deleter>;
using owned_text = owned<char>;

/* Exit status of a process that ran out of memory. */
constexpr int XALLOC_EXIT = 51;

/* These end the process with XALLOC_EXIT, silently, instead of failing. */
void *xmalloc(size_t size);
void *xcalloc(size_t n, size_t size);
void *xrealloc(void *ptr, size_t size);
char *xstrdup(const char *s);

/*
 * A growable list of pointers.  Once it holds an item, items[count] is a
 * null entry, so message readers can walk to it.
 */
struct ptr_list {
	void **items;
	int32_t count;
};

/* Appends one item; the array grows by one entry per item. */
void ptr_list_add(ptr_list *list, void *item);
/* Frees every item with free_item (when given) and empties the list. */
void ptr_list_clear(ptr_list *list, void (*free_item)(void *));

/* Limits of the repository writer. */
constexpr size_t FILE_PATH_MAX = 4096;	/* path buffer, terminator included */
constexpr size_t FILE_DATA_MAX = 16384;	/* a written file is shorter than this */

/*
 * The writers: each file whole, synced, at most FILE_DATA_MAX - 1 bytes.
 * 0, or -1, after a warning on standard error except where the text cannot
 * be decoded or a PEM file cannot be assembled.  A null suffix means the
 * path is base alone.  file_put decodes base64 first when bit 0 of decode
 * is set, and writes the bytes up to the first zero byte.
 */
int file_put(const char *base, const char *suffix, const char *text, int decode);
int file_put_internal(const char *base, const char *suffix, const char *text,
    mode_t mode = 0644);
/* text in lines of 64 between the boundary lines begin and end, each line ended. */
int pem_put(const char *base, const char *suffix, const char *text,
    const char *begin, const char *end, mode_t mode = 0644);
int cert_put(const char *base, const char *suffix, const char *text);
/* A private key: readable by its owner only. */
int key_put(const char *base, const char *suffix, const char *text);

/*
 * Removes a directory tree: 0 when it is gone or was never there.  Files
 * and links to files go (never a link's target); links to directories,
 * dangling links, device nodes, sockets and FIFOs stay and so make the
 * removal fail, as does a path that is not itself a directory.  No message.
 */
int rmdir_force(const char *path);
/* Creates the missing parents of path and then path itself, which must not exist. */
int mkdir_p(const char *path, mode_t mode);
/* Turns every byte that is not an ASCII letter into '_', in place. */
void filename_escape(char *s);
