/* The shared list, and random inputs replayed through the percent-decoding
 * fuzz target (which aborts on any disagreement with its reference). */
#include <cstdint>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "zv_list.h"

// Checks a circular list whose nodes are embedded in the structs they link, then feeds generated
// bytes to the percent-decoding fuzz entry point. The list test reads values by going from a node
// back to its enclosing entry, while the random test has no expectations of its own and passes if
// no call aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

struct entry {
    int v;
    struct zv_list _head;
};

static std::vector<int> values(struct zv_list *head)
{
    std::vector<int> out;
    struct zv_list *curr;
    zv_list_foreach(curr, head) {
        out.push_back(zv_list_entry(curr, struct entry, _head)->v);
    }
    return out;
}

TEST(FoundationList, AddDeleteIterate)
{
    struct zv_list head;
    zv_list_init(&head);
    EXPECT_TRUE(zv_list_is_empty(&head));
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);

    entry e[4] = { { 1, {} }, { 2, {} }, { 3, {} }, { 4, {} } };
    for (auto &x : e) {
        zv_list_add(&x._head, &head);
    }
    EXPECT_EQ(values(&head), (std::vector<int> { 1, 2, 3, 4 }));
    EXPECT_EQ(head.prev, &e[3]._head);

    /* Deleting while walking, with the safe form. */
    struct zv_list *curr, *next;
    // A deleted node points to itself, so a plain walk would never leave it. The safe form fetches
    // the next node before the body runs.
    zv_list_foreach_safe(curr, next, &head) {
        if (zv_list_entry(curr, struct entry, _head)->v % 2 == 0) {
            zv_list_del(curr);
        }
    }
    EXPECT_EQ(values(&head), (std::vector<int> { 1, 3 }));
    EXPECT_EQ(e[1]._head.next, &e[1]._head);

    zv_list_del(&e[0]._head);
    zv_list_del(&e[2]._head);
    EXPECT_TRUE(zv_list_is_empty(&head));
}

TEST(FoundationText, UrlDecodeRandomInputs)
{
    const char alphabet[] = "%%%%0123456789abcdefABCDEFxyz/+ \0";
    // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    std::vector<uint8_t> buf;
    for (int round = 0; round < 20000; round++) {
        buf.resize(rng() % 24);
        for (auto &b : buf) {
            // Subtracting 1 drops the implicit terminator but keeps the written \0, so NUL bytes
            // occur too. The repeated percent sign gets 4 of 33 draws.
            b = (uint8_t) alphabet[rng() % (sizeof(alphabet) - 1)];
        }
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
}
