// Records that the filter writes unchanged or drops, and the trace and echo
// lines.
#include <gtest/gtest.h>

#include <array>

#include "filter_harness.h"

namespace {

// Keys typed 30 ms apart, each as scan, key and sync records.
std::vector<record_in> typed(std::initializer_list<std::array<int, 3>> keys) {
    // A triple holds scan value, key code and key value in that order, so {0x1e, KEY_A, 0} is a
    // release of A.
    session s;
    for (const auto &[scan, code, value] : keys) {
        s.key(30000, scan, code, value);
    }
    return s.records;
}

// A row gives the case name, the records fed in and the output steps expected, in order. An empty
// last list is a check too: the filter must then write nothing.
const filter_case pass_cases[] = {
    {"ordinary_key", typed({{0x1e, KEY_A, 1}, {0x1e, KEY_A, 0}}),
     {press(KEY_A), release(KEY_A)}},
    {"right_ctrl_and_right_alt",
     typed({{0x9d, KEY_RIGHTCTRL, 1}, {0xb8, KEY_RIGHTALT, 1}, {0xb8, KEY_RIGHTALT, 0},
            {0x9d, KEY_RIGHTCTRL, 0}}),
     {press(KEY_RIGHTCTRL), press(KEY_RIGHTALT), release(KEY_RIGHTALT),
      release(KEY_RIGHTCTRL)}},
    {"left_meta", typed({{0xdb, KEY_LEFTMETA, 1}, {0xdb, KEY_LEFTMETA, 0}}),
     {press(KEY_LEFTMETA), release(KEY_LEFTMETA)}},
    {"autorepeat_dropped",
     {key_at(t0, KEY_B, 1), key_at(t0 + 500000, KEY_B, 2), key_at(t0 + 533000, KEY_B, 2),
      key_at(t0 + 540000, KEY_B, 0)},
     {press(KEY_B), release(KEY_B)}},
    {"scan_alone", {scan_at(t0, 0x1e), scan_at(t0 + 10, 0x1d)}, {}},
    {"sync_records",
     {syn_at(t0), {t0, EV_SYN, SYN_DROPPED, 0}, {t0, EV_SYN, SYN_CONFIG, 5}},
     {}},
    {"other_types",
     {{t0, EV_LED, LED_CAPSL, 1},
      {t0, EV_REP, REP_DELAY, 250},
      {t0, EV_MSC, MSC_TIMESTAMP, 77},
      {t0, EV_REL, REL_X, 1},
      {t0, EV_SND, SND_BELL, 1}},
     {}},
    // No keyboard sends these; writing them would press keys nobody pressed.
    {"out_of_range_values",
     {key_at(t0, KEY_C, -1), key_at(t0 + 5000, KEY_C, 3), key_at(t0 + 9000, KEY_C, INT32_MIN)},
     {}},
    {"every_key_its_own_write",
     {key_at(t0, KEY_Q, 1), key_at(t0, KEY_W, 1), key_at(t0, KEY_Q, 0), key_at(t0, KEY_W, 0)},
     {press(KEY_Q), press(KEY_W), release(KEY_Q), release(KEY_W)}},
};

INSTANTIATE_FILTER_TABLE(pass_through, pass_cases);

TEST(delta, first_key_record_measures_from_zero) {
    filter_run run;
    run.feed(key_at(t0 + 42, KEY_A, 1));
    // No key record came before, so prev_key_time is still zero and the delta is the record's
    // whole timestamp.
    EXPECT_EQ(time_delta_usec(run.state().last_key_time, run.state().prev_key_time), t0 + 42);
}

TEST(delta, survives_extreme_timestamps) {
    // INT64_MAX seconds times a million does not fit in 64 bits, so plain signed arithmetic would
    // be undefined behaviour here.
    key_time big{INT64_MAX, 999999};
    key_time small{INT64_MIN, -999999};
    // Wraps instead of overflowing; only the bit pattern matters here.
    EXPECT_EQ(time_delta_usec(big, big), 0);
    // Swapping the arguments negates the difference, so modulo 2^64 the two cancel, however far
    // they have wrapped.
    EXPECT_EQ(time_delta_usec(small, big) + time_delta_usec(big, small), 0);
    // The result is first minus second: one second less 999998 microseconds leaves 2.
    EXPECT_EQ(time_delta_usec({5, 1}, {4, 999999}), 2);
    EXPECT_EQ(time_delta_usec({4, 999999}, {5, 1}), -2);
}

TEST(trace, lines_byte_for_byte) {
    filter_run run(1);
    const int64_t start = 1'700'000'000'000'042;
    // Scan records do not move the time that deltas are measured from: both repeat 404635690,
    // which is 1700000000000042 modulo 2^32, and the release still shows 2500, counted from the
    // press. The sync record gets no line. An indented line follows where a key was written, so
    // the autorepeat has none.
    run.replay({key_at(start, KEY_A, 1), scan_at(start + 700, 0x1e),
                {start + 800, EV_MSC, MSC_SCAN, -1}, key_at(start + 2500, KEY_A, 0),
                syn_at(start + 2500), key_at(start + 2600, KEY_A, 2)});
    // The first delta is the whole time; the trace shows its low 32 bits.
    EXPECT_EQ(run.log(),
              "<1700000000.000042> type: 0x1 code: 30 value: 1 (delta 404635690, our 0, "
              "alt/ctrl_state 0/0 (0/0), drop_alt/ctrl 0/0, sz 24)\n"
              "     type: 0x1 code: 30 value: 1\n"
              "<1700000000.000742> type: 0x4 code: 4 value: 1e (delta 404635690, our 0, "
              "alt/ctrl_state 0/0 (0/0), drop_alt/ctrl 0/0, sz 24)\n"
              "<1700000000.000842> type: 0x4 code: 4 value: ffffffff (delta 404635690, our 0, "
              "alt/ctrl_state 0/0 (0/0), drop_alt/ctrl 0/0, sz 24)\n"
              "<1700000000.002542> type: 0x1 code: 30 value: 0 (delta 2500, our 0, "
              "alt/ctrl_state 0/0 (0/0), drop_alt/ctrl 0/0, sz 24)\n"
              "     type: 0x1 code: 30 value: 0\n"
              "<1700000000.002642> type: 0x1 code: 30 value: 2 (delta 100, our 0, "
              "alt/ctrl_state 0/0 (0/0), drop_alt/ctrl 0/0, sz 24)\n");
}

TEST(trace, quiet_without_verbose) {
    filter_run run(0);
    run.replay({key_at(t0, KEY_A, 1), scan_at(t0, 0x1e), key_at(t0 + 5000, KEY_A, 0)});
    EXPECT_EQ(run.log(), "");
    // The steps are compared as well: turning the trace off must not change what is written.
    EXPECT_EQ(run.steps, (std::vector<out_step>{press(KEY_A), release(KEY_A)}));
}

TEST(trace, shows_the_byte_count_of_a_short_read) {
    filter_run run(1);
    input_event ev = to_event(key_at(t0, KEY_A, 1));
    // The event itself is complete; 16 is just the byte count passed in. It differs from sizeof
    // ev, so the trace must print the count it was given.
    handle_read(&run.input, &ev, 16, 0);
    EXPECT_NE(run.log().find(", sz 16)\n"), std::string::npos) << run.log();
}

TEST(echo, press_of_insert_and_release) {
    filter_run run(1);
    // Calling the sink directly, with no record read, leaves the echo lines alone in the log.
    send_key_event(&run.sink, KEY_INSERT, 1);
    send_key_event(&run.sink, KEY_INSERT, 0);
    EXPECT_EQ(run.log(), "     type: 0x1 code: 110 value: 1\n"
                         "     type: 0x1 code: 110 value: 0\n");
    EXPECT_EQ(run.steps, (std::vector<out_step>{press(KEY_INSERT), release(KEY_INSERT)}));
}

} // namespace
