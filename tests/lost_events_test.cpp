// After the kernel throws queued records away (SYN_DROPPED), the output is
// brought in line with the keyboard's key state: nothing stays down that the
// keyboard shows up.
#include <gtest/gtest.h>

#include "filter_harness.h"

namespace {

constexpr int ctrl = KEY_LEFTCTRL;
constexpr int shift = KEY_LEFTSHIFT;
const out_step gap = pause_usec(flushed_press_pause_usec);
// The first frame after the loss, which is discarded up to its report.
const std::vector<record_in> after_the_loss = {dropped_at(t0 + 1'200'000),
                                               scan_at(t0 + 1'200'000, 0x30),
                                               key_at(t0 + 1'200'000, KEY_B, 0),
                                               syn_at(t0 + 1'200'000)};

const filter_case lost_cases[] = {
    {"keys_released_during_the_stall_are_released",
     concat({key_frame(t0, 0x2a, shift, 1), key_frame(t0 + 50000, 0x1e, KEY_A, 1), after_the_loss}),
     {press(shift), press(KEY_A), release(KEY_A), release(shift)}},
    {"key_still_held_stays_down",
     concat({key_frame(t0, 0x2a, shift, 1), key_frame(t0 + 50000, 0x1e, KEY_A, 1), after_the_loss,
             key_frame(t0 + 1'300'000, 0x2a, shift, 0)}),
     {press(shift), press(KEY_A), release(KEY_A), release(shift)},
     {shift}},
    // Written at the next key and never released, Ctrl would turn every
    // later letter into a shortcut.
    {"held_back_ctrl_released_during_the_stall_is_forgotten",
     concat({key_frame(t0, 0x1d, ctrl, 1), after_the_loss,
             key_frame(t0 + 1'300'000, 0x11, KEY_W, 1)}),
     {press(KEY_W)}},
    {"held_back_ctrl_still_held_is_kept",
     concat({key_frame(t0, 0x1d, ctrl, 1), after_the_loss,
             key_frame(t0 + 1'300'000, 0x11, KEY_W, 1)}),
     {press(ctrl), gap, press(KEY_W)},
     {ctrl}},
    {"written_ctrl_whose_release_was_lost_is_released",
     concat({key_frame(t0, 0x1d, ctrl, 1), key_frame(t0 + 50000, 0x1e, KEY_A, 1), after_the_loss,
             key_frame(t0 + 1'300'000, 0x11, KEY_W, 1), key_frame(t0 + 1'400'000, 0x1d, ctrl, 0)}),
     {press(ctrl), gap, press(KEY_A), release(ctrl), release(KEY_A), press(KEY_W)}},
    // Reading the key state empties the queue of key records: a key pressed
    // after the loss is known only from the state.
    {"key_down_on_the_keyboard_only_is_pressed",
     concat({after_the_loss, key_frame(t0 + 1'300'000, 0x30, KEY_B, 0)}),
     {press(KEY_B), release(KEY_B)},
     {KEY_B}},
    {"shift_pressed_during_the_loss_shifts_the_next_letters",
     concat({key_frame(t0, 0x1e, KEY_A, 1), after_the_loss,
             key_frame(t0 + 1'300'000, 0x1e, KEY_A, 1), key_frame(t0 + 1'350'000, 0x1e, KEY_A, 0)}),
     {press(KEY_A), release(KEY_A), press(shift), press(KEY_A), release(KEY_A)},
     {shift}},
    {"ctrl_pressed_during_the_loss_is_held_back_then_written",
     concat({after_the_loss, key_frame(t0 + 1'250'000, 0x11, KEY_W, 1)}),
     {press(ctrl), gap, press(KEY_W)},
     {ctrl}},
    // Cut by the loss, a firmware burst leaves its Ctrl down on the keyboard
    // for a moment; the special value right after it discards it.
    {"ctrl_of_a_burst_cut_by_the_loss_never_comes_out",
     concat({after_the_loss, {scan_at(t0 + 1'200'300, 0x65), syn_at(t0 + 1'200'300)},
             key_frame(t0 + 1'200'600, 0x1d, ctrl, 0), key_frame(t0 + 1'300'000, 0x11, KEY_W, 1)}),
     {press(KEY_INSERT), press(KEY_W)},
     {ctrl}},
    // Toggled by scan values, these keys have no key state to go by.
    {"special_key_keeps_its_toggle",
     concat({{scan_at(t0, 0x65)}, after_the_loss, {scan_at(t0 + 1'300'000, 0x65)}}),
     {press(KEY_INSERT), release(KEY_INSERT)}},
    // Reading the key state empties the queue of key records, not of scan
    // records: those queued before the read must not undo the resync.
    {"special_value_queued_before_the_read_keeps_the_held_alt",
     concat({after_the_loss, {scan_at(t0 + 1'200'200, 0x65), syn_at(t0 + 1'200'200),
                              scan_at(t0 + 1'200'300, 0x65), syn_at(t0 + 1'200'300)},
             key_frame(t0 + 1'250'000, 0x11, KEY_W, 1)}),
     {press(KEY_INSERT), release(KEY_INSERT), press(KEY_LEFTALT), gap, press(KEY_W)},
     {KEY_LEFTALT},
     t0 + 1'200'400},
    {"ctrl_scan_queued_before_the_read_keeps_a_kept_down_ctrl",
     concat({key_frame(t0, 0x1d, ctrl, 1), key_frame(t0 + 50000, 0x1e, KEY_A, 1),
             {scan_at(t0 + 60000, 0x65), scan_at(t0 + 70000, 0x65)}, after_the_loss,
             {scan_at(t0 + 1'200'100, 0x1d), syn_at(t0 + 1'200'100)},
             key_frame(t0 + 1'250'000, 0x11, KEY_W, 1), key_frame(t0 + 1'300'000, 0x1d, ctrl, 0)}),
     {press(ctrl), gap, press(KEY_A), press(KEY_INSERT), release(KEY_INSERT), release(KEY_A),
      press(KEY_W), release(ctrl)},
     {ctrl},
     t0 + 1'200'400},
    // Once a record stamped after the read has come, scan records count
    // again, whatever their stamps: a clock stepped back swallows nothing.
    {"scan_records_count_again_after_a_later_one",
     concat({after_the_loss, key_frame(t0 + 1'250'000, 0x11, KEY_W, 1),
             {scan_at(t0 + 1'200'000, 0x65)}}),
     {press(KEY_W), press(KEY_INSERT)},
     {},
     t0 + 1'200'400},
    {"records_up_to_the_report_are_discarded",
     {dropped_at(t0), key_at(t0, KEY_A, 1), scan_at(t0, 0x65), syn_at(t0), key_at(t0 + 9000, KEY_C, 1)},
     {press(KEY_C)}},
};

INSTANTIATE_FILTER_TABLE(lost_events, lost_cases);

} // namespace
