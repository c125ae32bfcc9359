/* Counters of the stand-ins in stubs.cpp. */
#ifndef TEST_FOUNDATION_STUBS_H
#define TEST_FOUNDATION_STUBS_H

#include <unistd.h>

extern int test_details_calls;
extern int test_undo_calls;

/* Death tests read standard error, the log printer writes to standard
 * output: the dying child sends the one to the other first. */
#define ZV_EXPECT_DEATH(statement, regex) \
    EXPECT_DEATH({ dup2(2, 1); statement; }, regex)
#define ZV_EXPECT_EXIT(statement, predicate, regex) \
    EXPECT_EXIT({ dup2(2, 1); statement; }, predicate, regex)

#endif
