/* zv_open: the one place where the server opens a file it serves or runs.
 * Files are opened beneath the virtual host's document root; with the
 * symbolic-link switch off no component beneath the root may be a link
 * (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has
 * it, else one component at a time with O_NOFOLLOW). Also holds the
 * validity of the per-worker open-file cache. */
#ifndef ZV_OPEN_H
#define ZV_OPEN_H

struct host;
struct zv_config_section;

/* Seconds a cached file status stays trusted before the file is examined
 * again; 0 examines it on every request ("OpenFileCacheValidity"). */
extern int zv_open_cache_validity;

/* 1: resolve component by component even where openat2 exists (set when the
 * kernel lacks it; tests set it to exercise that path). */
extern int zv_open_walk_only;

/* Opens `path` with `flags` (O_RDONLY and the like; O_CLOEXEC is added).
 * `path` is absolute and lies inside the host's document root (it starts
 * with the root's text), or is relative to that root. A path outside the
 * root (a user directory) is opened as it stands, refusing a final link
 * when links are switched off. Returns the descriptor, or -1 with errno
 * (ELOOP: a link on the way with links switched off; EXDEV: the path leaves
 * the root; others from the system). */
int zv_open_beneath(struct host *host, const char *path, int flags);

/* 0 when `path` could be opened for reading by zv_open_beneath (what the
 * FastCGI gateway checks before it runs a script), -1 with errno when not. */
int zv_open_check(struct host *host, const char *path);

/* Removes dot segments (RFC 3986 §5.2.4) from the absolute path of `len`
 * bytes at `path`, in place, and returns the new length; -1 when a ".."
 * would climb above the root. Segments that merely contain dots ("a..b",
 * "...") are names. */
int zv_open_remove_dots(char *path, int len);

/* Reads "OpenFileCacheValidity" of the SERVER section (default 1); a bad
 * value ends start-up naming the key and the file. */
void zv_open_read_config(struct zv_config_section *s, const char *path);

#endif
