/* zv_rbtree: red-black balancing and traversals for intrusive trees.
 *
 * Properties kept: the root is black; a red node has no red child; every
 * path from a node down to its null leaves passes the same number of black
 * nodes. Each node's parent address and colour share __rb_parent_color
 * (colour in bit 0, 0 = red, 1 = black). */
#include "zv_rbtree.h"

// Rebalances and walks trees whose nodes are embedded in the caller's own records. An insert
// starts from a node the caller has already linked as a red leaf; rb_insert_fixup recolours
// upwards and finishes with at most two rotations. An erase first unlinks the node in
// rb_erase_unlink, and __rb_erase_color then repairs the tree from the parent that call returned,
// if any. Both repairs report each rotation to a callback, so that data kept per subtree can
// follow; the plain entry points pass one that does nothing. Nothing here takes a lock, so callers
// must serialise changes themselves.
static inline struct rb_node *rb_parent_of(unsigned long pc)
{
    // Clears the two low bits, so nodes must be aligned to at least 4 bytes: the word 0x1001 gives
    // the parent 0x1000.
    return (struct rb_node *) (pc & ~3UL);
}

static inline int rb_pc_is_black(unsigned long pc)
{
    return pc & 1;
}

/* The parent of a node known to be red: its word holds no colour bit. */
static inline struct rb_node *rb_red_parent(struct rb_node *red)
{
    // No mask is applied; on a black node the result would be one byte past the parent's address.
    return (struct rb_node *) red->__rb_parent_color;
}

// Moves the node under p and keeps its colour, for places where the colour may be either one.
static inline void rb_set_parent(struct rb_node *rb, struct rb_node *p)
{
    rb->__rb_parent_color = rb_color(rb) | (unsigned long) p;
}

static inline void rb_set_parent_color(struct rb_node *rb, struct rb_node *p,
                                       int color)
{
    rb->__rb_parent_color = (unsigned long) p | (unsigned long) color;
}

static inline void rb_set_black(struct rb_node *rb)
{
    rb->__rb_parent_color |= RB_BLACK;
}

// Redirects only the downward link; the caller sets new_node's parent word. old_node must still be
// linked under parent, because anything that is not the left child is taken to be the right one. A
// NULL parent means old_node was the root.
static inline void rb_change_child(struct rb_node *old_node, struct rb_node *new_node,
                                   struct rb_node *parent, struct rb_root *root)
{
    if (parent) {
        if (parent->rb_left == old_node) {
            parent->rb_left = new_node;
        }
        else {
            parent->rb_right = new_node;
        }
    }
    else {
        root->rb_node = new_node;
    }
}

/* Completes a rotation: new_node takes old_node's parent and colour, and
 * old_node becomes new_node's child with `color`. */
static inline void rb_rotate_set_parents(struct rb_node *old_node, struct rb_node *new_node,
                                         struct rb_root *root, int color)
{
    // Fetched first, since old_node's word is overwritten two lines below. For the same reason
    // new_node copies that word before old_node gets its new one.
    struct rb_node *parent = rb_parent(old_node);
    new_node->__rb_parent_color = old_node->__rb_parent_color;
    rb_set_parent_color(old_node, new_node, color);
    rb_change_child(old_node, new_node, parent, root);
}

// Lets the repair loops call the callback without testing it for NULL.
static void rb_dummy_rotate(struct rb_node *, struct rb_node *)
{
}

// On each pass node is red and the one rule that may be broken is that its parent is red too. A
// pass either ends the loop or moves the problem two levels up.
static void rb_insert_fixup(struct rb_node *node, struct rb_root *root,
                            rb_augment_rotate_t augment_rotate)
{
    struct rb_node *parent = rb_red_parent(node), *gparent, *tmp;

    for (;;) {
        if (!parent) {
            /* The root is black. */
            rb_set_parent_color(node, NULL, RB_BLACK);
            break;
        }
        // A red node adds nothing to the black count of a path, so under a black parent the tree
        // is already valid.
        if (rb_is_black(parent)) {
            break;
        }

        // A red parent cannot be the root, so the grandparent exists, and it is black.
        gparent = rb_red_parent(parent);
        tmp = gparent->rb_right;
        if (parent != tmp) {
            /* parent is gparent's left child */
            if (tmp && rb_is_red(tmp)) {
                /* Red uncle: recolour and go on from the grandparent. */
                rb_set_parent_color(tmp, gparent, RB_BLACK);
                // The grandparent's black moves down to both its children, which leaves the count
                // of each path unchanged. The grandparent, now red, may clash with its own parent,
                // hence another pass.
                rb_set_parent_color(parent, gparent, RB_BLACK);
                node = gparent;
                parent = rb_parent(node);
                rb_set_parent_color(node, parent, RB_RED);
                continue;
            }
            tmp = parent->rb_right;
            if (node == tmp) {
                /* Inner child: rotate left at parent first. */
                tmp = node->rb_left;
                // With grandparent 30, parent 10 and node 20, this puts 20 above 10. The outer
                // rotation below then lifts 20 over 30, giving 20 with children 10 and 30.
                parent->rb_right = tmp;
                node->rb_left = parent;
                if (tmp) {
                    rb_set_parent_color(tmp, parent, RB_BLACK);
                }
                rb_set_parent_color(parent, node, RB_RED);
                // The child links of these two nodes are in place, but node's parent word and the
                // grandparent's left link are still the old ones; the rotation below renews them.
                augment_rotate(parent, node);
                parent = node;
                tmp = node->rb_right;
            }
            /* Rotate right at the grandparent. */
            gparent->rb_left = tmp;
            parent->rb_right = gparent;
            if (tmp) {
                rb_set_parent_color(tmp, gparent, RB_BLACK);
            }
            // parent takes over the grandparent's place and its black, and the grandparent turns
            // red beneath it. The subtree's top is black as before, so nothing above needs
            // checking.
            rb_rotate_set_parents(gparent, parent, root, RB_RED);
            augment_rotate(gparent, parent);
            break;
        }
        else {
            // Mirror image of the branch above, with parent as the right child and the uncle on
            // the left. A change to one branch must be made in the other with left and right
            // swapped.
            tmp = gparent->rb_left;
            if (tmp && rb_is_red(tmp)) {
                rb_set_parent_color(tmp, gparent, RB_BLACK);
                rb_set_parent_color(parent, gparent, RB_BLACK);
                node = gparent;
                parent = rb_parent(node);
                rb_set_parent_color(node, parent, RB_RED);
                continue;
            }
            tmp = parent->rb_left;
            // The inner child is the left one here: with 10, 30 and 20 from the top down, 20 rises
            // over 30 first and over 10 next.
            if (node == tmp) {
                tmp = node->rb_right;
                parent->rb_left = tmp;
                node->rb_right = parent;
                if (tmp) {
                    rb_set_parent_color(tmp, parent, RB_BLACK);
                }
                rb_set_parent_color(parent, node, RB_RED);
                augment_rotate(parent, node);
                parent = node;
                tmp = node->rb_left;
            }
            gparent->rb_right = tmp;
            parent->rb_left = gparent;
            if (tmp) {
                rb_set_parent_color(tmp, gparent, RB_BLACK);
            }
            rb_rotate_set_parents(gparent, parent, root, RB_RED);
            augment_rotate(gparent, parent);
            break;
        }
    }
}

// Does not search for a place: node must already hang from its parent, with a parent word that has
// no colour bit and NULL children.
void rb_insert_color(struct rb_node *node, struct rb_root *root)
{
    rb_insert_fixup(node, root, rb_dummy_rotate);
}

// The callback runs for rotations alone; data that the ancestors derive from the new node is not
// updated here.
void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
                           rb_augment_rotate_t augment_rotate)
{
    rb_insert_fixup(node, root, augment_rotate);
}

/* `parent` lost a black node on its side where `node` (NULL at first) is;
 * restore the black heights. */
void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
                      rb_augment_rotate_t augment_rotate)
{
    struct rb_node *node = NULL, *sibling, *tmp1, *tmp2;

    for (;;) {
        // The side that lost a black node must have a sibling subtree with at least one black
        // node, so sibling is not NULL. That also makes the comparison work while node is NULL: if
        // the right link is NULL, the shortage is on the right.
        sibling = parent->rb_right;
        if (node != sibling) {
            /* node is parent's left child */
            if (rb_is_red(sibling)) {
                /* Red sibling: rotate left at parent to get a black one. */
                tmp1 = sibling->rb_left;
                // A red sibling has a black parent and, to match the black count, two real black
                // children, so tmp1 needs no NULL test. The rotation leaves parent red, which lets
                // the recolouring case below finish at once.
                parent->rb_right = tmp1;
                sibling->rb_left = parent;
                rb_set_parent_color(tmp1, parent, RB_BLACK);
                rb_rotate_set_parents(parent, sibling, root, RB_RED);
                augment_rotate(parent, sibling);
                sibling = tmp1;
            }
            tmp1 = sibling->rb_right;
            if (!tmp1 || rb_is_black(tmp1)) {
                tmp2 = sibling->rb_left;
                if (!tmp2 || rb_is_black(tmp2)) {
                    /* Black sibling with black children: recolour it and
                     * move the shortage up, or end it at a red parent. */
                    rb_set_parent_color(sibling, parent, RB_RED);
                    // Turning the red parent black gives node's side its missing black and makes
                    // up for the one the sibling just lost.
                    if (rb_is_red(parent)) {
                        rb_set_black(parent);
                    }
                    else {
                        // Both sides of parent are now equally short, so the shortage belongs to
                        // parent as a whole. At the root it simply ends: in a black 20 with black
                        // children 10 and 30, erasing 10 turns 30 red and every path is one black
                        // shorter.
                        node = parent;
                        parent = rb_parent(node);
                        if (parent) {
                            continue;
                        }
                    }
                    break;
                }
                /* Near nephew red: rotate right at the sibling. */
                tmp1 = tmp2->rb_right;
                sibling->rb_left = tmp1;
                tmp2->rb_right = sibling;
                parent->rb_right = tmp2;
                if (tmp1) {
                    rb_set_parent_color(tmp1, sibling, RB_BLACK);
                }
                // Only the child links are settled at this point; the parent words and colours of
                // both nodes are set by the rotation below.
                augment_rotate(sibling, tmp2);
                // The old sibling now serves as the far nephew and the risen nephew as the
                // sibling, so the final rotation handles both cases alike.
                tmp1 = sibling;
                sibling = tmp2;
            }
            /* Far nephew red: rotate left at parent and recolour. */
            tmp2 = sibling->rb_left;
            parent->rb_right = tmp2;
            sibling->rb_left = parent;
            // The far nephew turns black to replace the black that its side loses when sibling
            // moves up into parent's place.
            rb_set_parent_color(tmp1, sibling, RB_BLACK);
            if (tmp2) {
                // Keeps its colour, because the near nephew may be red or black when the far one
                // was red from the start.
                rb_set_parent(tmp2, parent);
            }
            // sibling inherits parent's colour and parent turns black, which adds one black on
            // node's side. The colour at the top is unchanged, so the repair ends here.
            rb_rotate_set_parents(parent, sibling, root, RB_BLACK);
            augment_rotate(parent, sibling);
            break;
        }
        else {
            // Mirror image for a shortage on the right; the same cases follow in the same order
            // with left and right swapped.
            sibling = parent->rb_left;
            if (rb_is_red(sibling)) {
                tmp1 = sibling->rb_right;
                parent->rb_left = tmp1;
                sibling->rb_right = parent;
                // Unchecked for the same reason as on the other side: a red sibling here has two
                // black children.
                rb_set_parent_color(tmp1, parent, RB_BLACK);
                rb_rotate_set_parents(parent, sibling, root, RB_RED);
                augment_rotate(parent, sibling);
                sibling = tmp1;
            }
            tmp1 = sibling->rb_left;
            if (!tmp1 || rb_is_black(tmp1)) {
                tmp2 = sibling->rb_right;
                if (!tmp2 || rb_is_black(tmp2)) {
                    rb_set_parent_color(sibling, parent, RB_RED);
                    if (rb_is_red(parent)) {
                        rb_set_black(parent);
                    }
                    else {
                        // As above, the shortage climbs one level, or ends if parent was the root.
                        node = parent;
                        parent = rb_parent(node);
                        if (parent) {
                            continue;
                        }
                    }
                    break;
                }
                tmp1 = tmp2->rb_left;
                sibling->rb_right = tmp1;
                tmp2->rb_left = sibling;
                parent->rb_left = tmp2;
                if (tmp1) {
                    rb_set_parent_color(tmp1, sibling, RB_BLACK);
                }
                augment_rotate(sibling, tmp2);
                // Same exchange of roles as in the other branch, here ahead of a right rotation at
                // parent.
                tmp1 = sibling;
                sibling = tmp2;
            }
            tmp2 = sibling->rb_right;
            parent->rb_left = tmp2;
            sibling->rb_right = parent;
            rb_set_parent_color(tmp1, sibling, RB_BLACK);
            if (tmp2) {
                rb_set_parent(tmp2, parent);
            }
            rb_rotate_set_parents(parent, sibling, root, RB_BLACK);
            augment_rotate(parent, sibling);
            break;
        }
    }
}

/* Unlinks `node`; returns the node from which the black heights must be
 * repaired, or NULL when none is needed. */
static struct rb_node *rb_erase_unlink(struct rb_node *node, struct rb_root *root)
{
    struct rb_node *child = node->rb_right, *tmp = node->rb_left;
    struct rb_node *parent, *rebalance;
    unsigned long pc;

    if (!tmp) {
        /* At most a right child, which is then red and takes node's
         * place and colour. */
        pc = node->__rb_parent_color;
        parent = rb_parent_of(pc);
        rb_change_child(node, child, parent, root);
        if (child) {
            // Copying the whole word hands over both parent and colour. The red child turns black
            // in place of node, so no path loses a black.
            child->__rb_parent_color = pc;
            rebalance = NULL;
        }
        else {
            // Removing a red leaf costs nothing, while a black one leaves its parent's side short.
            // If that leaf was the root, parent is NULL, the tree is empty and no repair follows.
            rebalance = rb_pc_is_black(pc) ? parent : NULL;
        }
    }
    else if (!child) {
        /* Only a left child: the same. */
        tmp->__rb_parent_color = pc = node->__rb_parent_color;
        parent = rb_parent_of(pc);
        rb_change_child(node, tmp, parent, root);
        // A lone child is red and its parent black, so the child has just taken over the black and
        // the counts hold.
        rebalance = NULL;
    }
    else {
        /* Two children: the in-order successor takes node's place. */
        struct rb_node *successor = child, *child2;

        tmp = child->rb_left;
        // The right child is itself the successor and keeps its right subtree. Any shortage then
        // starts below the successor, so it becomes the parent to repair from.
        if (!tmp) {
            parent = successor;
            child2 = successor->rb_right;
        }
        else {
            // Goes to the leftmost node of the right subtree, with parent one step behind. For 20
            // with children 10 and 30, where 30 has a left child 25, this ends at successor 25 and
            // parent 30.
            do {
                parent = successor;
                successor = tmp;
                tmp = tmp->rb_left;
            } while (tmp);
            child2 = successor->rb_right;
            // The successor has no left child, so its right child, possibly NULL, can fill the gap
            // it leaves.
            parent->rb_left = child2;
            successor->rb_right = child;
            rb_set_parent(child, successor);
        }

        tmp = node->rb_left;
        successor->rb_left = tmp;
        rb_set_parent(tmp, successor);

        pc = node->__rb_parent_color;
        tmp = rb_parent_of(pc);
        rb_change_child(node, successor, tmp, root);

        // The node missing from its old position is the successor, so its colour decides. An only
        // child is red and its parent black; painting it black makes up the loss.
        if (child2) {
            rb_set_parent_color(child2, parent, RB_BLACK);
            rebalance = NULL;
        }
        else {
            // Must be read before the assignment below replaces the successor's own colour with
            // that of the erased node.
            rebalance = rb_is_black(successor) ? parent : NULL;
        }
        successor->__rb_parent_color = pc;
    }
    return rebalance;
}

// node must be in this tree; membership is not checked. Its memory stays with the caller and its
// own links are left as they were, so it must not be used for stepping afterwards.
void rb_erase(struct rb_node *node, struct rb_root *root)
{
    struct rb_node *rebalance = rb_erase_unlink(node, root);
    if (rebalance) {
        __rb_erase_color(rebalance, root, rb_dummy_rotate);
    }
}

// The first node in sort order, or NULL for an empty tree.
struct rb_node *rb_first(const struct rb_root *root)
{
    struct rb_node *n = root->rb_node;
    if (!n) {
        return NULL;
    }
    while (n->rb_left) {
        n = n->rb_left;
    }
    return n;
}

struct rb_node *rb_last(const struct rb_root *root)
{
    struct rb_node *n = root->rb_node;
    if (!n) {
        return NULL;
    }
    while (n->rb_right) {
        n = n->rb_right;
    }
    return n;
}

// Steps in sort order without a stack, using the parent links. In a tree of 20 over 10 and 30, the
// step from 10 climbs to 20 and the step from 20 goes down to 30.
struct rb_node *rb_next(const struct rb_node *node)
{
    struct rb_node *parent;

    if (RB_EMPTY_NODE(node)) {
        return NULL;
    }
    /* The leftmost node of the right subtree, if there is one... */
    if (node->rb_right) {
        node = node->rb_right;
        while (node->rb_left) {
            node = node->rb_left;
        }
        return (struct rb_node *) node;
    }
    /* ...else the first ancestor of which we are in the left subtree. */
    while ((parent = rb_parent(node)) && node == parent->rb_right) {
        node = parent;
    }
    // NULL when the climb went past the root, which means the starting node was the last one.
    return parent;
}

// Mirror of rb_next: the rightmost node of the left subtree, else the first ancestor reached from
// its right side.
struct rb_node *rb_prev(const struct rb_node *node)
{
    struct rb_node *parent;

    if (RB_EMPTY_NODE(node)) {
        return NULL;
    }
    if (node->rb_left) {
        node = node->rb_left;
        while (node->rb_right) {
            node = node->rb_right;
        }
        return (struct rb_node *) node;
    }
    while ((parent = rb_parent(node)) && node == parent->rb_left) {
        node = parent;
    }
    return parent;
}

// Swaps nodes without comparing or rebalancing, so new_node must belong at the same place in the
// order. It takes over victim's links and colour, while victim keeps stale copies of them.
void rb_replace_node(struct rb_node *victim, struct rb_node *new_node,
                     struct rb_root *root)
{
    struct rb_node *parent = rb_parent(victim);

    *new_node = *victim;
    if (victim->rb_left) {
        // The children still name victim as their parent; their colours stay as they are.
        rb_set_parent(victim->rb_left, new_node);
    }
    if (victim->rb_right) {
        rb_set_parent(victim->rb_right, new_node);
    }
    rb_change_child(victim, new_node, parent, root);
}

// Goes left where possible and right otherwise, so it stops at a leaf, the first node of this
// subtree in postorder.
static struct rb_node *rb_left_deepest_node(const struct rb_node *node)
{
    for (;;) {
        if (node->rb_left) {
            node = node->rb_left;
        }
        else if (node->rb_right) {
            node = node->rb_right;
        }
        else {
            return (struct rb_node *) node;
        }
    }
}

// Children come before their parent: 20 over 10 and 30 is visited as 10, 30, 20. A whole tree can
// be freed this way if the next node is fetched before the current one is released, as this call
// reads node and its parent.
struct rb_node *rb_next_postorder(const struct rb_node *node)
{
    if (!node) {
        return NULL;
    }
    const struct rb_node *parent = rb_parent(node);

    /* Coming up from a left child, the right subtree is next. */
    if (parent && node == parent->rb_left && parent->rb_right) {
        return rb_left_deepest_node(parent->rb_right);
    }
    // Reached from a right child, or from a left child without a right sibling; after the root it
    // is NULL and the walk ends.
    return (struct rb_node *) parent;
}

struct rb_node *rb_first_postorder(const struct rb_root *root)
{
    if (!root->rb_node) {
        return NULL;
    }
    return rb_left_deepest_node(root->rb_node);
}
