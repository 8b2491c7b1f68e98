// Left Ctrl and Left Alt presses held back until a key record shows a gap of
// at least 1000 microseconds, and the gating of their releases.
#include <gtest/gtest.h>

#include "filter_harness.h"

namespace {

constexpr int ctrl = KEY_LEFTCTRL;
constexpr int alt = KEY_LEFTALT;
const out_step gap = pause_usec(2000);

std::vector<record_in> presses_of(int code, int count, int64_t from, int64_t step) {
    std::vector<record_in> records;
    for (int i = 0; i < count; i++) {
        records.push_back(key_at(from + i * step, code, 1));
    }
    return records;
}

// Press and release, as a keyboard sends a quick tap.
std::vector<record_in> taps_of(int code, int count, int64_t from, int64_t step) {
    std::vector<record_in> records;
    for (int i = 0; i < count; i++) {
        records.push_back(key_at(from + 2 * i * step, code, 1));
        records.push_back(key_at(from + (2 * i + 1) * step, code, 0));
    }
    return records;
}

const filter_case deferral_cases[] = {
    {"ctrl_then_key_50ms_later",
     {key_at(t0, ctrl, 1), key_at(t0 + 50000, KEY_A, 1), key_at(t0 + 80000, KEY_A, 0),
      key_at(t0 + 100000, ctrl, 0)},
     {press(ctrl), gap, press(KEY_A), release(KEY_A), release(ctrl)}},
    {"ctrl_held_alone_until_autorepeat",
     {key_at(t0, ctrl, 1), key_at(t0 + 500000, ctrl, 2), key_at(t0 + 533000, ctrl, 2),
      key_at(t0 + 540000, ctrl, 0)},
     {press(ctrl), gap, release(ctrl)}},
    {"ctrl_pressed_and_released_100ms_later",
     {key_at(t0, ctrl, 1), key_at(t0 + 100000, ctrl, 0)},
     {press(ctrl), gap, release(ctrl)}},
    {"ctrl_then_alt_then_key",
     {key_at(t0, ctrl, 1), key_at(t0 + 300, alt, 1), key_at(t0 + 100300, KEY_DELETE, 1)},
     {press(ctrl), gap, press(alt), gap, press(KEY_DELETE)}},
    {"alt_then_ctrl_then_key",
     {key_at(t0, alt, 1), key_at(t0 + 300, ctrl, 1), key_at(t0 + 100300, KEY_DELETE, 1)},
     {press(alt), gap, press(ctrl), gap, press(KEY_DELETE)}},
    {"gap_of_exactly_1000us_flushes",
     {key_at(t0, ctrl, 1), key_at(t0 + 1000, KEY_A, 1)},
     {press(ctrl), gap, press(KEY_A)}},
    {"gap_of_999us_waits_for_a_later_key",
     {key_at(t0, ctrl, 1), key_at(t0 + 999, KEY_A, 1), key_at(t0 + 1500, KEY_A, 0),
      key_at(t0 + 2500, KEY_B, 1)},
     {press(KEY_A), release(KEY_A), press(ctrl), gap, press(KEY_B)}},
    {"gap_above_32_bits_flushes",
     {key_at(t0, ctrl, 1), key_at(t0 + (int64_t{1} << 32) + 5, KEY_A, 1)},
     {press(ctrl), gap, press(KEY_A)}},
    {"negative_delta_flushes_nothing",
     {key_at(t0, ctrl, 1), key_at(t0 - 5000, KEY_A, 1), key_at(t0 - 4500, KEY_A, 0),
      key_at(t0 - 3000, KEY_B, 1)},
     {press(KEY_A), release(KEY_A), press(ctrl), gap, press(KEY_B)}},
    {"releases_without_a_written_press_are_swallowed",
     {key_at(t0, ctrl, 0), key_at(t0 + 5000, alt, 0), key_at(t0 + 9000, KEY_A, 1)},
     {press(KEY_A)}},
    {"second_release_is_swallowed",
     {key_at(t0, alt, 1), key_at(t0 + 20000, KEY_TAB, 1), key_at(t0 + 30000, KEY_TAB, 0),
      key_at(t0 + 40000, alt, 0), key_at(t0 + 50000, alt, 0)},
     {press(alt), gap, press(KEY_TAB), release(KEY_TAB), release(alt)}},
    {"non_key_records_neither_flush_nor_discard",
     {key_at(t0, ctrl, 1), scan_at(t0 + 50000, 0x1e), syn_at(t0 + 50000),
      {t0 + 60000, EV_LED, LED_NUML, 1}, {t0 + 60000, EV_MSC, MSC_TIMESTAMP, 9},
      key_at(t0 + 60500, KEY_A, 1)},
     {press(ctrl), gap, press(KEY_A)}},
    // Held-back Ctrl doubled by 31 Alt presses reaches the sign bit, so the
    // order of the two written presses turns round.
    {"ctrl_doubled_31_times_compares_negative",
     concat({{key_at(t0, ctrl, 1)}, presses_of(alt, 31, t0 + 10, 10),
             {key_at(t0 + 50000, KEY_A, 1)}}),
     {press(alt), gap, press(ctrl), gap, press(KEY_A)}},
    {"ctrl_doubled_32_times_is_lost",
     concat({{key_at(t0, ctrl, 1)}, presses_of(alt, 32, t0 + 10, 10),
             {key_at(t0 + 50000, KEY_A, 1)}}),
     {press(alt), gap, press(KEY_A)}},
    {"alt_doubled_31_times_compares_negative",
     concat({{key_at(t0, alt, 1)}, presses_of(ctrl, 31, t0 + 10, 10),
             {key_at(t0 + 50000, KEY_A, 1)}}),
     {press(ctrl), gap, press(alt), gap, press(KEY_A)}},
    // Held alone, a press doubled into the sign bit is still the one written:
    // the other modifier was tapped and released, and must not come out.
    {"alt_alone_doubled_31_times_is_written_alone",
     concat({{key_at(t0, alt, 1)}, taps_of(ctrl, 31, t0 + 10, 10),
             {key_at(t0 + 50000, KEY_A, 1), key_at(t0 + 60000, KEY_A, 0),
              key_at(t0 + 70000, alt, 0)}}),
     {press(alt), gap, press(KEY_A), release(KEY_A), release(alt)}},
    {"ctrl_alone_doubled_31_times_is_written_alone",
     concat({{key_at(t0, ctrl, 1)}, taps_of(alt, 31, t0 + 10, 10),
             {key_at(t0 + 50000, KEY_A, 1), key_at(t0 + 60000, ctrl, 0)}}),
     {press(ctrl), gap, press(KEY_A), release(ctrl)}},
    // A press released before it was written is cancelled with its release:
    // written late, it would stay down with no release to follow.
    {"quick_tap_is_dropped_whole",
     {key_at(t0, ctrl, 1), key_at(t0 + 500, ctrl, 0), key_at(t0 + 50500, KEY_W, 1),
      key_at(t0 + 60000, KEY_W, 0)},
     {press(KEY_W), release(KEY_W)}},
    {"quick_tap_leaves_the_other_modifier_held",
     {key_at(t0, alt, 1), key_at(t0 + 200, ctrl, 1), key_at(t0 + 400, ctrl, 0),
      key_at(t0 + 50000, KEY_F4, 1), key_at(t0 + 60000, KEY_F4, 0), key_at(t0 + 70000, alt, 0)},
     {press(alt), gap, press(KEY_F4), release(KEY_F4), release(alt)}},
    {"slow_release_writes_press_then_release",
     {key_at(t0, ctrl, 1), key_at(t0 + 1000, ctrl, 0)},
     {press(ctrl), gap, release(ctrl)}},
};

INSTANTIATE_FILTER_TABLE(deferral, deferral_cases);

TEST(deferral_trace, gap_above_32_bits_shows_its_low_bits) {
    filter_run run(1);
    run.replay({key_at(t0, ctrl, 1), key_at(t0 + (int64_t{1} << 32) + 5, KEY_A, 1)});
    EXPECT_NE(run.log().find("value: 1 (delta 5, our 0, alt/ctrl_state 0/1 (0/0)"),
              std::string::npos)
        << run.log();
}

TEST(deferral_trace, state_shown_is_before_the_record) {
    filter_run run(1);
    run.replay({key_at(t0, ctrl, 1), key_at(t0 + 100, alt, 1)});
    EXPECT_NE(run.log().find("code: 56 value: 1 (delta 100, our 1, alt/ctrl_state 0/1 (0/0)"),
              std::string::npos)
        << run.log();
}

// A day's typing in miniature: chords, quick firmware taps of the
// modifiers, autorepeat. Once every key is up and a later key record comes,
// nothing may be left down on the output.
TEST(deferral_sequence, leaves_no_key_down) {
    session s;
    auto at = [&](int64_t step, int code, int value) { s.key(step, 0x1e, code, value); };
    at(0, KEY_H, 1), at(40000, KEY_H, 0), at(30000, KEY_I, 1), at(40000, KEY_I, 0);
    at(80000, ctrl, 1), at(60000, KEY_C, 1), at(50000, KEY_C, 0), at(40000, ctrl, 0);
    at(90000, ctrl, 1), at(300, ctrl, 0), at(200, alt, 1), at(300, alt, 0);
    at(70000, alt, 1), at(600, ctrl, 1), at(90000, KEY_T, 1), at(20000, KEY_T, 0);
    at(10000, alt, 0), at(400, ctrl, 0);
    at(60000, ctrl, 1), at(500000, ctrl, 2), at(33000, ctrl, 2), at(20000, ctrl, 0);
    at(100, alt, 1), at(100, KEY_TAB, 1), at(100, KEY_TAB, 0), at(100, alt, 0);
    at(80000, KEY_X, 1), at(30000, KEY_X, 0);
    filter_run run;
    run.replay(s.records);
    for (int code = 0; code < KEY_CNT; code++) {
        EXPECT_FALSE(key_written_down(&run.state(), code)) << "key " << code << " left down";
    }
    for (const modifier_state &m : run.state().mods) {
        EXPECT_EQ(m.state, 0);
        EXPECT_EQ(m.down, 0);
    }
}

} // namespace
