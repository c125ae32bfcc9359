/* zv_list: intrusive circular doubly linked list shared by every server unit
 * and plug-in. A node (and a head) is two pointers, prev then next; an empty
 * head points to itself both ways. Records embed their nodes and are found
 * from a node with zv_list_entry(). */
#ifndef ZV_LIST_H
#define ZV_LIST_H

#include <cstddef>

struct zv_list {
    struct zv_list *prev, *next;
};

static inline void zv_list_init(struct zv_list *head)
{
    head->prev = head;
    head->next = head;
}

/* Appends at the tail, just before the head. */
static inline void zv_list_add(struct zv_list *node, struct zv_list *head)
{
    node->prev = head->prev;
    node->next = head;
    head->prev->next = node;
    head->prev = node;
}

/* Unlinks the node; its own pointers are left pointing at itself. */
static inline void zv_list_del(struct zv_list *node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->prev = node;
    node->next = node;
}

/* Returns 1 when the list holds no node, else 0. */
static inline int zv_list_is_empty(const struct zv_list *head)
{
    return head->next == head;
}

/* The record of type `type` whose member `member` is the node `ptr`. */
#define zv_list_entry(ptr, type, member) \
    ((type *) ((char *) (ptr) - offsetof(type, member)))

#define zv_list_foreach(curr, head) \
    for (curr = (head)->next; curr != (head); curr = curr->next)

/* Safe against deletion of `curr` inside the loop. */
#define zv_list_foreach_safe(curr, n, head) \
    for (curr = (head)->next, n = curr->next; curr != (head); curr = n, n = curr->next)

#endif
