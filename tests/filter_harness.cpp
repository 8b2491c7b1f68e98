/*
 * Compares each row's whole output, order included.
 */
#include "filter_harness.h"

TEST_P(filter_table, writes_and_pauses) {
    filter_run run;
    // Set before replay, during which read_held reads both.
    run.held = GetParam().held;
    run.held_read_usec = GetParam().held_read_usec;
    EXPECT_EQ(run.replay(GetParam().records), GetParam().expected);
}
