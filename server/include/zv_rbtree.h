/* zv_rbtree: intrusive red-black tree. The node lives inside the user's
 * record; the user walks the tree to search and to find the insertion point,
 * links the new node with rb_link_node and calls rb_insert_color. Nothing
 * here allocates. The parent pointer and the colour share one word. */
#ifndef ZV_RBTREE_H
#define ZV_RBTREE_H

#include <cstddef>

struct rb_node {
    unsigned long __rb_parent_color; /* parent address | colour (bit 0) */
    struct rb_node *rb_right;
    struct rb_node *rb_left;
} __attribute__((aligned(sizeof(long))));

struct rb_root {
    struct rb_node *rb_node;
};

#define RB_RED   0
#define RB_BLACK 1

#define RB_ROOT rb_root{ NULL }

#define rb_parent(r) ((struct rb_node *) ((r)->__rb_parent_color & ~3UL))
#define rb_color(r)  ((r)->__rb_parent_color & 1)
#define rb_is_red(r)   (!rb_color(r))
#define rb_is_black(r) rb_color(r)

/* The record of type `type` whose member `member` is the node `ptr`. */
#define rb_entry(ptr, type, member) \
    ((type *) ((char *) (ptr) - offsetof(type, member)))

#define RB_EMPTY_ROOT(root) ((root)->rb_node == NULL)

/* A node whose parent word holds its own address is in no tree. */
#define RB_EMPTY_NODE(node) \
    ((node)->__rb_parent_color == (unsigned long) (node))
#define RB_CLEAR_NODE(node) \
    ((node)->__rb_parent_color = (unsigned long) (node))

/* Called for every rotation of an augmented tree: `old_node` lost its place
 * to `new_node`. */
typedef void (*rb_augment_rotate_t)(struct rb_node *old_node,
                                    struct rb_node *new_node);

/* Rebalances after `node` was linked as a red leaf with rb_link_node. */
void rb_insert_color(struct rb_node *node, struct rb_root *root);

/* Removes `node` and rebalances. */
void rb_erase(struct rb_node *node, struct rb_root *root);

/* The same as rb_insert_color, telling `augment_rotate` of each rotation. */
void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
                           rb_augment_rotate_t augment_rotate);

/* Rebalancing step after an augmented removal left `parent` a black short. */
void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
                      rb_augment_rotate_t augment_rotate);

/* In-order traversal. Each returns NULL at the end, for an empty tree and,
 * for rb_next and rb_prev, for a node in no tree. */
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);

/* Puts `new_node` in the place of `victim` without rebalancing; both must
 * carry the same key. */
void rb_replace_node(struct rb_node *victim, struct rb_node *new_node,
                     struct rb_root *root);

/* Post-order traversal (children before their parent), so that a whole tree
 * can be released while walking it. NULL at the end. */
struct rb_node *rb_first_postorder(const struct rb_root *root);
struct rb_node *rb_next_postorder(const struct rb_node *node);

/* Links `node` as a red leaf at *rb_link under `parent` (NULL for the root). */
inline void rb_link_node(struct rb_node *node, struct rb_node *parent,
                         struct rb_node **rb_link)
{
    node->__rb_parent_color = (unsigned long) parent;
    node->rb_left = node->rb_right = NULL;
    *rb_link = node;
}

#endif
