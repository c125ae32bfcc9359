/* zv_mimetype: the table of file extensions and content types read from
 * the MIME file at start-up, kept in a red-black tree and a list. */
#ifndef ZV_MIMETYPE_H
#define ZV_MIMETYPE_H

#include "zv_list.h"
#include "zv_memory.h"
#include "zv_rbtree.h"

struct mimetype {
    char *name;                 /* extension, lower case, no dot */
    zv_ptr_t type;              /* type text + "\r\n"; len counts the CR LF */
    struct zv_list _head;       /* node in mimetype_list */
    struct rb_node _rb_head;    /* node in mimetype_rb_head */
};

extern struct zv_list mimetype_list;
extern struct rb_root mimetype_rb_head;
/* Type for files whose extension is not listed; never in the tree. */
extern struct mimetype *mimetype_default;

/* Reads the MIME file. Each error names its file and line and ends the
 * process with status 1, or, while the configuration is checked, is
 * counted and reading goes on. */
void zv_mimetype_read_config(void);
/* Lower-cases `name` in place. 0, or -1 when it is already listed. */
int zv_mimetype_add(char *name, const char *type);
/* Exact, case-sensitive lookup of a bare extension, or NULL. */
struct mimetype *zv_mimetype_lookup(const char *name);
/* Record for the extension after the last '.' of a NUL-terminated file
 * name or path, or NULL. */
struct mimetype *zv_mimetype_find(zv_ptr_t *filename);

#endif
