// The scan values 0x65, 0x66 and 0x6d as Insert, Pause and Scroll Lock, and
// the modifier noise that comes with them.
#include <gtest/gtest.h>

#include "filter_harness.h"

namespace {

constexpr int ctrl = KEY_LEFTCTRL;
constexpr int alt = KEY_LEFTALT;
constexpr int meta = KEY_LEFTMETA;
const out_step gap = pause_usec(2000);

const filter_case special_cases[] = {
    {"held_back_ctrl_discarded_by_insert",
     {key_at(t0, ctrl, 1), scan_at(t0 + 300, 0x65), scan_at(t0 + 100000, 0x65),
      key_at(t0 + 100300, ctrl, 0), key_at(t0 + 200000, KEY_A, 1)},
     {press(KEY_INSERT), release(KEY_INSERT), press(KEY_A)}},
    {"pause_discards_both_and_swallows_the_meta_that_follows",
     {key_at(t0, ctrl, 1), key_at(t0 + 100, alt, 1), scan_at(t0 + 200, 0x66),
      key_at(t0 + 300, meta, 1), key_at(t0 + 350, meta, 1), key_at(t0 + 400, meta, 0),
      key_at(t0 + 500, ctrl, 0), key_at(t0 + 600, alt, 0), key_at(t0 + 100000, meta, 1),
      key_at(t0 + 130000, meta, 0)},
     {press(KEY_PAUSE), press(meta), release(meta)}},
    {"ctrl_down_stays_down_until_its_scan_value",
     {key_at(t0, ctrl, 1), key_at(t0 + 50000, KEY_A, 1), key_at(t0 + 60000, KEY_A, 0),
      scan_at(t0 + 100000, 0x65), key_at(t0 + 100100, ctrl, 0), scan_at(t0 + 200000, 0x65),
      key_at(t0 + 250000, ctrl, 0), scan_at(t0 + 300000, 0x1d), key_at(t0 + 300100, ctrl, 0)},
     {press(ctrl), gap, press(KEY_A), release(KEY_A), press(KEY_INSERT), release(KEY_INSERT),
      release(ctrl)}},
    {"alt_down_stays_down_until_its_scan_value",
     {key_at(t0, alt, 1), key_at(t0 + 50000, KEY_TAB, 1), key_at(t0 + 60000, KEY_TAB, 0),
      scan_at(t0 + 100000, 0x6d), key_at(t0 + 100100, alt, 0), scan_at(t0 + 200000, 0x6d),
      scan_at(t0 + 210000, 0x1d), scan_at(t0 + 220000, 0x38), scan_at(t0 + 230000, 0x38)},
     {press(alt), gap, press(KEY_TAB), release(KEY_TAB), press(KEY_SCROLLLOCK),
      release(KEY_SCROLLLOCK), release(alt)}},
    {"modifier_scan_values_release_nothing_while_a_special_key_is_down",
     {key_at(t0, ctrl, 1), key_at(t0 + 20000, alt, 1), key_at(t0 + 40000, KEY_A, 1),
      scan_at(t0 + 50000, 0x65), scan_at(t0 + 50100, 0x1d), scan_at(t0 + 50200, 0x38),
      scan_at(t0 + 60000, 0x6d), scan_at(t0 + 70000, 0x65), scan_at(t0 + 70100, 0x1d),
      scan_at(t0 + 70200, 0x38), scan_at(t0 + 80000, 0x6d), scan_at(t0 + 80100, 0x1d),
      scan_at(t0 + 80200, 0x38)},
     {press(ctrl), gap, press(alt), gap, press(KEY_A), press(KEY_INSERT), press(KEY_SCROLLLOCK),
      release(KEY_INSERT), release(KEY_SCROLLLOCK), release(ctrl), release(alt)}},
    {"modifier_scan_values_alone_release_nothing",
     {scan_at(t0, 0x1d), scan_at(t0 + 10, 0x38), key_at(t0 + 20, ctrl, 1),
      scan_at(t0 + 30000, 0x1d)},
     {}},
    {"insert_and_scroll_lock_interleaved",
     {scan_at(t0, 0x65), scan_at(t0 + 10, 0x6d), scan_at(t0 + 20, 0x65), scan_at(t0 + 30, 0x6d)},
     {press(KEY_INSERT), press(KEY_SCROLLLOCK), release(KEY_INSERT), release(KEY_SCROLLLOCK)}},
    // The special record moves the key timestamps: Ctrl 200 us after it and a
    // key 500 us after that show no gap, so Ctrl stays held back.
    {"delta_measured_from_the_special_record",
     {key_at(t0, KEY_A, 1), scan_at(t0 + 5000, 0x6d), key_at(t0 + 5200, ctrl, 1),
      key_at(t0 + 5700, KEY_B, 1), key_at(t0 + 7000, KEY_B, 0)},
     {press(KEY_A), press(KEY_SCROLLLOCK), press(KEY_B), press(ctrl), gap, release(KEY_B)}},
    // The Left Meta release is a key record: with a gap it flushes a Ctrl
    // held back since the Pause value, then it is swallowed.
    {"meta_release_after_pause_flushes_before_it_is_swallowed",
     {scan_at(t0, 0x66), key_at(t0 + 100, ctrl, 1), key_at(t0 + 5000, meta, 0),
      key_at(t0 + 6000, meta, 1)},
     {press(KEY_PAUSE), press(ctrl), gap, press(meta)}},
    // Released while a special key is down, a kept-down modifier goes up
    // with the last of the three keys, as if its scan value came then.
    {"ctrl_released_while_a_special_key_is_down_goes_up_with_it",
     {key_at(t0, ctrl, 1), key_at(t0 + 50000, KEY_A, 1), key_at(t0 + 60000, KEY_A, 0),
      scan_at(t0 + 100000, 0x65), scan_at(t0 + 150000, 0x1d), key_at(t0 + 150000, ctrl, 0),
      scan_at(t0 + 200000, 0x65), key_at(t0 + 300000, KEY_B, 1)},
     {press(ctrl), gap, press(KEY_A), release(KEY_A), press(KEY_INSERT), release(KEY_INSERT),
      release(ctrl), press(KEY_B)}},
    {"alt_released_while_two_special_keys_are_down_goes_up_with_the_last",
     {key_at(t0, alt, 1), key_at(t0 + 50000, KEY_TAB, 1), key_at(t0 + 60000, KEY_TAB, 0),
      scan_at(t0 + 100000, 0x6d), scan_at(t0 + 110000, 0x65), scan_at(t0 + 150000, 0x38),
      key_at(t0 + 150000, alt, 0), scan_at(t0 + 200000, 0x6d), scan_at(t0 + 250000, 0x65)},
     {press(alt), gap, press(KEY_TAB), release(KEY_TAB), press(KEY_SCROLLLOCK), press(KEY_INSERT),
      release(KEY_SCROLLLOCK), release(KEY_INSERT), release(alt)}},
    // What sends a kept-down Ctrl up is the user letting go: let go and
    // pressed again while Insert is down, it is held, and stays down.
    {"ctrl_let_go_and_pressed_again_while_insert_is_down_stays_down",
     concat({key_frame(t0, 0x1d, ctrl, 1), key_frame(t0 + 50000, 0x1e, KEY_A, 1),
             key_frame(t0 + 60000, 0x1e, KEY_A, 0), {scan_at(t0 + 100000, 0x65)},
             key_frame(t0 + 150000, 0x1d, ctrl, 0), key_frame(t0 + 200000, 0x1d, ctrl, 1),
             {scan_at(t0 + 250000, 0x65)}, key_frame(t0 + 300000, 0x30, KEY_B, 1),
             key_frame(t0 + 400000, 0x1d, ctrl, 0)}),
     {press(ctrl), gap, press(KEY_A), release(KEY_A), press(KEY_INSERT), release(KEY_INSERT),
      press(KEY_B), release(ctrl)}},
    // The scan reports of a press and of its repeats say nothing of letting
    // go: Ctrl held through Scroll Lock and Insert stays down.
    {"ctrl_pressed_and_held_while_special_keys_come_and_go_stays_down",
     concat({{scan_at(t0, 0x65)}, key_frame(t0 + 50000, 0x1d, ctrl, 1),
             key_frame(t0 + 300000, 0x1d, ctrl, 2), {scan_at(t0 + 350000, 0x6d)},
             key_frame(t0 + 380000, 0x1d, ctrl, 2), {scan_at(t0 + 400000, 0x6d)},
             {scan_at(t0 + 450000, 0x65)}, key_frame(t0 + 500000, 0x30, KEY_B, 1)}),
     {press(KEY_INSERT), press(ctrl), gap, press(KEY_SCROLLLOCK), release(KEY_SCROLLLOCK),
      release(KEY_INSERT), press(KEY_B)}},
    // The swallowing after 0x66 is for a Meta the output never saw; a Meta
    // whose press was written is released, and that ends the swallowing.
    {"meta_held_while_pause_arrives_is_released",
     {key_at(t0, meta, 1), scan_at(t0 + 50000, 0x66), scan_at(t0 + 100000, 0x66),
      key_at(t0 + 150000, meta, 0), key_at(t0 + 250000, meta, 1), key_at(t0 + 300000, meta, 0)},
     {press(meta), press(KEY_PAUSE), release(KEY_PAUSE), release(meta), press(meta),
      release(meta)}},
};

INSTANTIATE_FILTER_TABLE(special_scan, special_cases);

TEST(special_scan_state, drop_flags_follow_the_down_fields) {
    filter_run run;
    run.replay({key_at(t0, ctrl, 1), key_at(t0 + 50000, KEY_A, 1), scan_at(t0 + 60000, 0x66)});
    EXPECT_NE(run.state().mods[row_ctrl].drop, 0);
    EXPECT_EQ(run.state().mods[row_alt].drop, 0);
    run.replay({scan_at(t0 + 70000, 0x66), scan_at(t0 + 80000, 0x1d)});
    EXPECT_EQ(run.state().mods[row_ctrl].drop, 0);
    EXPECT_EQ(run.state().mods[row_ctrl].down, 0);
    run.replay({scan_at(t0 + 90000, 0x65)});
    EXPECT_EQ(run.state().mods[row_ctrl].drop | run.state().mods[row_alt].drop, 0);
}

TEST(special_scan_trace, swallowed_meta_press_is_not_traced) {
    filter_run run(1);
    run.replay({scan_at(t0, 0x66), key_at(t0 + 300, meta, 1), key_at(t0 + 900, KEY_A, 1)});
    EXPECT_EQ(run.log().find("code: 125"), std::string::npos) << run.log();
    // The swallowed press still moved the key timestamps.
    EXPECT_NE(run.log().find("code: 30 value: 1 (delta 600,"), std::string::npos) << run.log();
}

// A morning's typing, with the firmware's bursts for the three special
// keys. Expected output worked out by hand from the rules.
TEST(special_scan_sequence, mixed_typing_end_to_end) {
    session s;
    auto key = [&](int64_t after, int scan, int code, int value) { s.key(after, scan, code, value); };
    auto scan = [&](int64_t after, int value) { s.scan(after, value); };
    key(0, 0x1e, KEY_A, 1);
    key(80000, 0x1e, KEY_A, 0);
    s.bare_key(500000, KEY_B, 1); // no scan for this one
    key(30000, 0x30, KEY_B, 2);
    key(30000, 0x30, KEY_B, 0);
    // Ctrl+C
    key(120000, 0x1d, ctrl, 1);
    key(60000, 0x2e, KEY_C, 1);
    key(40000, 0x2e, KEY_C, 0);
    key(40000, 0x1d, ctrl, 0);
    // Insert, Pause and Scroll Lock pressed one after another, each as the
    // firmware sends it: a modifier press, the scan value, the release.
    key(160000, 0x1d, ctrl, 1);
    scan(150, 0x65);
    key(150, 0x1d, ctrl, 0);
    key(200000, 0x38, alt, 1);
    scan(100, 0x66);
    key(100, 0xdb, meta, 1);
    key(100, 0xdb, meta, 0);
    key(100, 0x38, alt, 0);
    scan(200000, 0x6d);
    // ... and released in the same order.
    key(200000, 0x1d, ctrl, 1);
    scan(150, 0x65);
    key(150, 0x1d, ctrl, 0);
    key(200000, 0x38, alt, 1);
    scan(100, 0x66);
    key(100, 0xdb, meta, 1);
    key(100, 0xdb, meta, 0);
    key(100, 0x38, alt, 0);
    scan(200000, 0x6d);
    // The Super key, then Alt+Tab typed by a person.
    key(200000, 0xdb, meta, 1);
    key(80000, 0xdb, meta, 0);
    key(200000, 0x38, alt, 1);
    key(90000, 0x0f, KEY_TAB, 1);
    key(60000, 0x0f, KEY_TAB, 0);
    key(70000, 0x38, alt, 0);

    filter_run run;
    EXPECT_EQ(run.replay(s.records), (std::vector<out_step>{
                                  press(KEY_A),
                                  release(KEY_A),
                                  press(KEY_B),
                                  release(KEY_B),
                                  press(ctrl),
                                  gap,
                                  press(KEY_C),
                                  release(KEY_C),
                                  release(ctrl),
                                  press(KEY_INSERT),
                                  press(KEY_PAUSE),
                                  press(KEY_SCROLLLOCK),
                                  release(KEY_INSERT),
                                  release(KEY_PAUSE),
                                  release(KEY_SCROLLLOCK),
                                  press(meta),
                                  release(meta),
                                  press(alt),
                                  gap,
                                  press(KEY_TAB),
                                  release(KEY_TAB),
                                  release(alt),
                              }));
}

} // namespace
