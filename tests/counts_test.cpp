// What the filter counts as changed: the figures the service's status and
// the end line show, and keyfilterctl check reports.
#include <gtest/gtest.h>

#include <cstring>

#include "filter_harness.h"

namespace {

// Replays a short run of key and scan records through a fresh filter and compares its counts with
// the row's. Expected counts stand in field order: bursts written, presses discarded, special
// presses as Insert, Pause and Scroll Lock, then Meta swallowed; an empty {} leaves its figures at
// 0. The last test checks the text made from such counts.
struct counts_case {
    const char *name;
    std::vector<record_in> records;
    filter_counts expected;
};

void PrintTo(const counts_case &c, std::ostream *os) { *os << c.name; }

class counted : public testing::TestWithParam<counts_case> {};

TEST_P(counted, as_the_filter_changed_them) {
    filter_run run;
    run.replay(GetParam().records);
    const filter_counts &got = run.state().counts;
    const filter_counts &want = GetParam().expected;
    EXPECT_EQ(got.bursts_written, want.bursts_written);
    EXPECT_EQ(got.presses_discarded, want.presses_discarded);
    for (size_t i = 0; i < special_key_count; i++) {
        EXPECT_EQ(got.special_presses[i], want.special_presses[i]) << special_keys[i].name;
    }
    EXPECT_EQ(got.meta_swallowed, want.meta_swallowed);
}

// The first number of each step is the microseconds since the step before: Ctrl 60000 before C is
// typing, Ctrl 200 before A is a burst. A special scan value comes once for the press and again
// for the release, and the release is not counted: 0x6d, 0x6d, 0x65, 0x65, 0x6d gives Scroll Lock
// 2 and Insert 1.
const counts_case counts_cases[] = {
    // Typed by a person: held back, but nothing reordered.
    {"ctrl_typed_before_a_letter_changes_nothing",
     session{}.key(50000, 0x1d, KEY_LEFTCTRL, 1).key(60000, 0x2e, KEY_C, 1).key(60000, 0x2e, KEY_C, 0)
         .key(60000, 0x1d, KEY_LEFTCTRL, 0).records,
     {}},
    {"ctrl_200us_before_a_letter_is_a_burst",
     session{}.key(50000, 0x1d, KEY_LEFTCTRL, 1).key(200, 0x1e, KEY_A, 1).key(60000, 0x1e, KEY_A, 0)
         .records,
     {1, 0, {}, 0}},
    {"alt_200us_after_a_letter_is_a_burst",
     session{}.key(50000, 0x1e, KEY_A, 1).key(200, 0x38, KEY_LEFTALT, 1).key(60000, 0x1e, KEY_A, 0)
         .records,
     {1, 0, {}, 0}},
    {"a_special_value_discards_what_is_held_back",
     session{}.key(50000, 0x1d, KEY_LEFTCTRL, 1).scan(300, 0x65).scan(80000, 0x65).records,
     {0, 1, {1, 0, 0}, 0}},
    {"a_tap_shorter_than_the_gap_is_discarded",
     session{}.key(50000, 0x1d, KEY_LEFTCTRL, 1).key(300, 0x1d, KEY_LEFTCTRL, 0).records,
     {0, 1, {}, 0}},
    {"pause_swallows_its_meta",
     session{}.scan(50000, 0x66).bare_key(10, KEY_LEFTMETA, 1).bare_key(10, KEY_LEFTMETA, 0)
         .scan(80000, 0x66).records,
     {0, 0, {0, 1, 0}, 1}},
    {"each_special_value_is_counted_apart",
     session{}.scan(50000, 0x6d).scan(50000, 0x6d).scan(50000, 0x65).scan(50000, 0x65).scan(50000, 0x6d)
         .records,
     {0, 0, {1, 0, 2}, 0}},
};

INSTANTIATE_TEST_SUITE_P(changes, counted, testing::ValuesIn(counts_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A figure of 0 is still written out: counts_in reads the numbers back by their order, so a
// dropped or moved one would shift those after it.
TEST(counts_text, names_each_figure) {
    const filter_counts c{2, 1, {3, 0, 1}, 4};
    char text[256];
    format_counts(&c, text, sizeof text);
    EXPECT_STREQ(text, "2 burst presses written late, 1 held-back presses discarded, Insert 3, "
                       "Pause 0, Scroll Lock 1 from scan values, 4 Left Meta swallowed");
}

} // namespace
