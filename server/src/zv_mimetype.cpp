/* zv_mimetype: content types by file extension, read once from the MIME
 * file and looked up by every static response. */
#include "zv_mimetype.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "zv_config.h"
#include "zv_file.h"
#include "zv_string.h"
#include "zv_utils.h"

// Builds a table of content types keyed by lower-case extension and answers lookups from it.
// zv_mimetype_read_config resets the list and the tree, sets up the default type, then passes the
// usable entries of the MIME file to zv_mimetype_add, which links a node into both. Lookups walk
// the tree alone and return NULL for an unknown extension, so falling back to mimetype_default is
// up to the caller. No lock guards these globals: loading has to be over before other threads look
// anything up.
struct zv_list mimetype_list;
struct rb_root mimetype_rb_head;
struct mimetype *mimetype_default;

// Returns 0 once the entry is linked, or -1 when memory runs out or the extension is already
// present, so the first entry wins. The name is lower-cased in the caller's own buffer, which must
// be writable.
int zv_mimetype_add(char *name, const char *type)
{
    struct mimetype *new_mime;
    struct rb_node **link = &mimetype_rb_head.rb_node;
    struct rb_node *parent = NULL;
    size_t len;

    for (char *c = name; *c; c++) {
        *c = (char) tolower((unsigned char) *c);
    }

    new_mime = (struct mimetype *) zv_mem_malloc_z(sizeof(*new_mime));
    if (!new_mime) {
        return -1;
    }
    new_mime->name = zv_string_dup(name);
    if (!new_mime->name) {
        zv_mem_free(new_mime);
        return -1;
    }

    /* The type keeps its line end so that it is written as it is. */
    len = strlen(type);
    // Room for CR, LF and the terminator: "text/css" has 8 characters, takes 11 bytes and gets a
    // length of 10, the terminator not counted.
    char *text = (char *) zv_mem_malloc(len + 3);
    if (!text) {
        zv_mem_free(new_mime->name);
        zv_mem_free(new_mime);
        return -1;
    }
    memcpy(text, type, len);
    text[len] = '\r';
    text[len + 1] = '\n';
    text[len + 2] = '\0';
    new_mime->type.data = text;
    new_mime->type.len = (uint32_t) (len + 2);

    // Ends with link at the empty child slot and parent at the node above it, both needed by
    // rb_link_node; in an empty tree the node becomes the root.
    while (*link) {
        struct mimetype *entry = rb_entry(*link, struct mimetype, _rb_head);
        int cmp = strcmp(new_mime->name, entry->name);

        parent = *link;
        if (cmp < 0) {
            link = &(*link)->rb_left;
        }
        else if (cmp > 0) {
            link = &(*link)->rb_right;
        }
        else {
            // Nothing is linked yet, so freeing the new node leaves tree and list untouched.
            zv_mem_free(new_mime->type.data);
            zv_mem_free(new_mime->name);
            zv_mem_free(new_mime);
            return -1;
        }
    }

    rb_link_node(&new_mime->_rb_head, parent, link);
    rb_insert_color(&new_mime->_rb_head, &mimetype_rb_head);
    zv_list_add(&new_mime->_head, &mimetype_list);
    return 0;
}

// Must compare in the same order as zv_mimetype_add inserts, or entries become unreachable.
struct mimetype *zv_mimetype_lookup(const char *name)
{
    struct rb_node *node = mimetype_rb_head.rb_node;

    while (node) {
        struct mimetype *entry = rb_entry(node, struct mimetype, _rb_head);
        int cmp = strcmp(name, entry->name);

        if (cmp < 0) {
            node = node->rb_left;
        }
        else if (cmp > 0) {
            node = node->rb_right;
        }
        else {
            return entry;
        }
    }
    return NULL;
}

struct mimetype *zv_mimetype_find(zv_ptr_t *filename)
{
    /* Only the last dot counts; a name that starts with its only dot has
     * no extension. */
    if (!filename->data) {
        return NULL;
    }
    const char *dot = (const char *) memrchr(filename->data, '.', filename->len);
    if (!dot || dot == filename->data) {
        return NULL;
    }
    // "archive.tar.gz" looks up "gz". The lookup reads up to a NUL, so the range must be followed
    // by one.
    return zv_mimetype_lookup(dot + 1);
}

void zv_mimetype_read_config(void)
{
    char path[1024];
    struct file_info f_info;
    struct zv_config *cnf;
    struct zv_config_section *section;
    struct zv_list *curr;

    zv_list_init(&mimetype_list);
    mimetype_rb_head.rb_node = NULL;

    /* The default stands in for every unlisted extension, so it is there
     * even when the file has errors (the configuration check goes on). */
    mimetype_default = (struct mimetype *) zv_mem_malloc_z(sizeof(struct mimetype));
    if (!mimetype_default) {
        exit(EXIT_FAILURE);
    }
    // Borrowed, not copied: the configuration string must live as long as the default entry.
    zv_ptr_t_set(&mimetype_default->type, config->default_mimetype);

    snprintf(path, sizeof(path), "%s/%s", config->serverconf, config->conf_mimetype);
    // Without a regular file under the configuration directory, the configured name is used as a
    // path by itself.
    if (zv_file_get_info(path, &f_info) != 0 || f_info.is_file == 0) {
        snprintf(path, sizeof(path), "%s", config->conf_mimetype);
    }

    cnf = zv_config_create(path);
    if (!cnf) {
        zv_config_fail(path, 0, "the MIME type file cannot be read");
        return;
    }

    section = zv_config_section_get(cnf, "MIMETYPES");
    if (!section) {
        zv_print(ZV_ERR, "Error: Invalid mime type file");
        zv_config_fail(path, 0, "no [MIMETYPES] section");
        zv_config_free(cnf);
        return;
    }

    zv_list_foreach(curr, &section->entries) {
        struct zv_config_entry *entry =
            zv_list_entry(curr, struct zv_config_entry, _head);
        if (!entry->key || !entry->val || entry->val[0] == '\0') {
            continue;
        }
        if (zv_mimetype_add(entry->key, entry->val) != 0) {
            /* The key is lower-cased now: the first line that lists it. */
            int first = 0;
            struct zv_list *prev;
            zv_list_foreach(prev, &section->entries) {
                struct zv_config_entry *e = zv_list_entry(prev, struct zv_config_entry, _head);
                if (e == entry) {
                    break;
                }
                // Lines with an empty value were never added, so they cannot be the earlier
                // listing. If no line matches, first stays 0 and the failure is reported as
                // something other than a duplicate.
                if (strcasecmp(e->key, entry->key) == 0 && e->val && e->val[0]) {
                    first = e->line;
                    break;
                }
            }
            zv_print(ZV_ERR, "Error loading Mime Types");
            if (first > 0) {
                zv_config_fail(path, entry->line, "extension %s is listed already on line %i",
                               entry->key, first);
            }
            else {
                zv_config_fail(path, entry->line, "extension %s cannot be added", entry->key);
            }
        }
    }

    zv_config_free(cnf);
}
