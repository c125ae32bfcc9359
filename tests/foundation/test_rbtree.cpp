/* Red-black tree: balancing invariants and traversals. */
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>
#include <gtest/gtest.h>

#include "zv_rbtree.h"

// Tests an intrusive red-black tree: the node sits inside the item, and the user of the tree
// writes the descent while the library does the balancing. insert() does that descent for the
// tests here, check_tree() walks the whole tree to verify its invariants, and in_order() lists the
// keys through the iterators. Nodes are linked by address, so items must stay where they are while
// they are in a tree; the vectors get their full size up front for that reason.
struct item {
    int key;
    struct rb_node node;
};

// Descends by key and hangs the item in as a leaf. An equal key would go to the right, but check()
// demands strictly ordered keys, so the tests keep keys unique.
static void insert(struct rb_root *root, struct item *it)
{
    // link addresses the pointer that will hold the new node, so an empty tree needs no special
    // case: it is then the root pointer itself.
    struct rb_node **link = &root->rb_node, *parent = NULL;
    while (*link) {
        parent = *link;
        struct item *cur = rb_entry(parent, struct item, node);
        link = (it->key < cur->key) ? &parent->rb_left : &parent->rb_right;
    }
    // Linking comes first: rebalancing starts from the new node and climbs through its parent
    // word.
    rb_link_node(&it->node, parent, link);
    rb_insert_color(&it->node, root);
}

/* Checks order, parent words, colours and black heights below n; returns
 * the black height, and the node count through *count. */
static int check(const struct rb_node *n, const struct rb_node *parent,
                 int *count, int *depth, int level)
{
    if (!n) {
        *depth = std::max(*depth, level);
        // An empty subtree counts as one black level, so a red leaf has black height 1 and a black
        // leaf 2.
        return 1;
    }
    (*count)++;
    EXPECT_EQ(rb_parent(n), parent);
    // Parent address and colour share one word; this bit belongs to neither and must stay clear.
    EXPECT_EQ(n->__rb_parent_color & 2, 0u);
    if (rb_is_red(n)) {
        EXPECT_TRUE(!n->rb_left || rb_is_black(n->rb_left)) << "red node with red child";
        EXPECT_TRUE(!n->rb_right || rb_is_black(n->rb_right)) << "red node with red child";
    }
    // Compares with the direct children only; in_order() shows the order of the whole sequence.
    int key = rb_entry(n, struct item, node)->key;
    if (n->rb_left) {
        EXPECT_LT(rb_entry(n->rb_left, struct item, node)->key, key);
    }
    if (n->rb_right) {
        EXPECT_GT(rb_entry(n->rb_right, struct item, node)->key, key);
    }
    int lh = check(n->rb_left, n, count, depth, level + 1);
    int rh = check(n->rb_right, n, count, depth, level + 1);
    // Equal black heights on both sides, together with no red node having a red child, are what
    // bounds the depth.
    EXPECT_EQ(lh, rh) << "black heights differ at " << key;
    return lh + (rb_is_black(n) ? 1 : 0);
}

static void check_tree(const struct rb_root *root, int expect_count)
{
    int count = 0, depth = 0;
    if (root->rb_node) {
        EXPECT_TRUE(rb_is_black(root->rb_node));
    }
    check(root->rb_node, NULL, &count, &depth, 0);
    ASSERT_EQ(count, expect_count);
    // The height limit of a red-black tree is 2 * log2(n + 1). For 1000 nodes that is about 19.9,
    // so at most 19 levels; the small term absorbs rounding.
    EXPECT_LE(depth, 2 * std::log2(count + 1) + 1e-9);
}

static std::vector<int> in_order(const struct rb_root *root)
{
    std::vector<int> keys;
    for (struct rb_node *n = rb_first(root); n; n = rb_next(n)) {
        keys.push_back(rb_entry(n, struct item, node)->key);
    }
    return keys;
}

TEST(FoundationRbtree, AscendingInsertStaysBalanced)
{
    std::vector<item> items(1000);
    struct rb_root root = RB_ROOT;
    EXPECT_EQ(rb_first(&root), nullptr);
    EXPECT_EQ(rb_last(&root), nullptr);
    EXPECT_EQ(rb_first_postorder(&root), nullptr);

    // Ascending keys are the worst case for a plain binary tree, which would become a list 1000
    // levels deep.
    for (int i = 0; i < 1000; i++) {
        items[i].key = i + 1;
        insert(&root, &items[i]);
    }
    check_tree(&root, 1000);
    EXPECT_EQ(rb_entry(rb_first(&root), struct item, node)->key, 1);
    EXPECT_EQ(rb_entry(rb_last(&root), struct item, node)->key, 1000);

    std::vector<int> keys = in_order(&root);
    ASSERT_EQ(keys.size(), 1000u);
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(keys[i], i + 1);
    }
    int expect = 1000;
    for (struct rb_node *n = rb_last(&root); n; n = rb_prev(n)) {
        ASSERT_EQ(rb_entry(n, struct item, node)->key, expect--);
    }
    // Counting down to exactly 0 shows that the backward walk visited all 1000 nodes.
    EXPECT_EQ(expect, 0);
}

TEST(FoundationRbtree, RandomInsertEraseKeepsInvariants)
{
    // A fixed seed makes a failure repeatable.
    std::mt19937 rng(20261224);
    const int n = 2000;
    std::vector<item> items(n);
    std::vector<int> order(n);
    for (int i = 0; i < n; i++) {
        items[i].key = i * 3;
        order[i] = i;
    }
    std::shuffle(order.begin(), order.end(), rng);

    struct rb_root root = RB_ROOT;
    for (int i = 0; i < n; i++) {
        insert(&root, &items[order[i]]);
        // A check walks the whole tree, so only some of the steps are checked, the first insertion
        // among them.
        if (i % 97 == 0) {
            check_tree(&root, i + 1);
        }
    }
    check_tree(&root, n);

    /* Erase in another random order, re-inserting some on the way. */
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<bool> in_tree(n, true);
    int count = n;
    for (int i = 0; i < n; i++) {
        // order[i] is sure to be in the tree: each item is erased at its own position, and only
        // items from earlier positions are put back.
        rb_erase(&items[order[i]].node, &root);
        in_tree[order[i]] = false;
        count--;
        if (i % 5 == 0 && i > 0) {
            // Picks a position below i, that is, an item already erased once. The test for i > 0
            // also avoids a division by zero.
            int back = order[rng() % i];
            // The same item may have been put back before, and linking a node twice would corrupt
            // the tree.
            if (!in_tree[back]) {
                insert(&root, &items[back]);
                in_tree[back] = true;
                count++;
            }
        }
        if (i % 53 == 0) {
            check_tree(&root, count);
        }
    }
    // Whatever was put back is still in the tree; erasing it must leave the root NULL.
    for (int i = 0; i < n; i++) {
        if (in_tree[i]) {
            rb_erase(&items[i].node, &root);
        }
    }
    EXPECT_EQ(root.rb_node, nullptr);
}

TEST(FoundationRbtree, PostorderEndsAtRoot)
{
    // Inserted as 2, 1, 3, so 2 stays the root with one child on each side and no rotation is
    // needed.
    item items[3] = { { 2, {} }, { 1, {} }, { 3, {} } };
    struct rb_root root = RB_ROOT;
    for (auto &it : items) {
        insert(&root, &it);
    }
    struct rb_node *n = rb_first_postorder(&root);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->rb_left, nullptr);
    EXPECT_EQ(n->rb_right, nullptr);

    std::vector<int> keys;
    for (; n; n = rb_next_postorder(n)) {
        keys.push_back(rb_entry(n, struct item, node)->key);
    }
    // Children come before their parent, the order needed to free a tree without touching freed
    // nodes.
    EXPECT_EQ(keys, (std::vector<int> { 1, 3, 2 }));
    EXPECT_EQ(rb_next_postorder(NULL), nullptr);
}

TEST(FoundationRbtree, EmptyNodeAndReplace)
{
    item lone = { 7, {} };
    // Marks the node as being in no tree, so a step forward or back from it gives NULL.
    RB_CLEAR_NODE(&lone.node);
    EXPECT_TRUE(RB_EMPTY_NODE(&lone.node));
    EXPECT_EQ(rb_next(&lone.node), nullptr);
    EXPECT_EQ(rb_prev(&lone.node), nullptr);

    std::vector<item> items(7);
    struct rb_root root = RB_ROOT;
    for (int i = 0; i < 7; i++) {
        items[i].key = i;
        insert(&root, &items[i]);
    }
    // The replacement has the same key, because rb_replace_node() takes over the position without
    // comparing or rebalancing.
    item other = { 3, {} };
    rb_replace_node(&items[3].node, &other.node, &root);
    check_tree(&root, 7);
    EXPECT_EQ(in_order(&root), (std::vector<int> { 0, 1, 2, 3, 4, 5, 6 }));
    // The key list looks the same before and after, so only the node's address proves that the
    // replacement is in the tree.
    bool found = false;
    for (struct rb_node *n = rb_first(&root); n; n = rb_next(n)) {
        found |= (n == &other.node);
    }
    EXPECT_TRUE(found);
}
