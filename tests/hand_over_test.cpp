// The keyboard changing hands at the grab, at its release and at the stop:
// the loop on a pipe standing in for the keyboard, with a grab and a clock
// of the test's own.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include "filter_harness.h"

namespace {

// The moment the grab is taken, on the records' clock.
constexpr int64_t grab_at = t0 + 1000;

struct hand_over_case {
    const char *name;
    std::vector<record_in> at_grab; // queued when the grab is taken
    std::vector<record_in> later;   // typed afterwards (idle_until: time passes, nothing typed)
    std::vector<out_step> expected; // what reaches the clone
    std::vector<int> grabs;         // the grab's changes: 1 taken, 0 let go
    std::vector<int> held = {};     // keys down when lost records make the loop ask
    std::vector<int> held_at_grab = {}; // keys down just before the grab
    std::vector<int> given = {};    // releases given to the other readers through the node
};

// Not a record: the clock moves on to its time with nothing typed, and the
// loop has a turn.
constexpr uint16_t idle_type = 0xffff;
record_in idle_until(int64_t usec) { return {usec, idle_type, 0, 0}; }

void PrintTo(const hand_over_case &c, std::ostream *os) { *os << c.name; }

std::vector<record_in> tap_frames(int64_t usec, int scan, int code) {
    return concat({key_frame(usec, scan, code, 1), key_frame(usec + 80000, scan, code, 0)});
}

class hand_over_loop : public testing::Test {
  protected:
    int fds[2] = {-1, -1};
    filter_run run;
    std::vector<int> grabs;
    int64_t now = grab_at;
    // Records that arrive while the grab is being let go.
    std::vector<record_in> at_release;

    // The keys the keyboard shows down before the grab; run.held later.
    std::vector<int> held_at_grab;
    bool grab_taken = false;
    std::vector<int> given;

    void SetUp() override {
        ASSERT_EQ(pipe(fds), 0);
        run.loop.lights.uinput_fd = -1;
        run.loop.set_grab = record_grab;
        run.loop.grab_ctx = this;
        run.loop.now_usec = clock;
        run.loop.clock_ctx = this;
        run.loop.give_release = give;
        run.loop.give_ctx = this;
        run.input.read_key_state = key_state;
        run.input.key_state_ctx = this;
        ASSERT_EQ(start_event_loop(&run.loop, fds[0]).what, nullptr);
    }
    static bool key_state(void *ctx, unsigned char *keys_down, int64_t *read_usec) {
        auto *self = static_cast<hand_over_loop *>(ctx);
        for (int code : self->grab_taken ? self->run.held : self->held_at_grab) {
            keys_down[code / 8] = static_cast<unsigned char>(keys_down[code / 8] | 1U << (code % 8));
        }
        *read_usec = self->run.held_read_usec;
        return true;
    }
    // As the kernel does: what is written to the node comes back to every
    // reader, stamped now.
    static void give(void *ctx, int code) {
        auto *self = static_cast<hand_over_loop *>(ctx);
        self->given.push_back(code);
        self->send({key_at(self->now, code, 1), syn_at(self->now), key_at(self->now, code, 0),
                    syn_at(self->now)});
        self->now++;
    }
    void TearDown() override {
        close(fds[0]);
        close(fds[1]);
    }
    static int record_grab(void *ctx, int on) {
        auto *self = static_cast<hand_over_loop *>(ctx);
        self->grabs.push_back(on);
        self->grab_taken = true;
        if (on == 0) {
            self->send(self->at_release);
        }
        return 0;
    }
    static int64_t clock(void *ctx) { return static_cast<hand_over_loop *>(ctx)->now; }

    void send(const std::vector<record_in> &records) {
        for (const auto &r : records) {
            input_event ev = to_event(r);
            ASSERT_EQ(write(fds[1], &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
        }
    }
    // Types records one frame at a time, the clock just past each, and
    // lets the loop read each as it comes.
    void type(const std::vector<record_in> &records) {
        for (const auto &r : records) {
            if (r.type == idle_type) {
                now = r.usec;
                run_once(&run.loop, 0);
                continue;
            }
            send({r});
            now = r.usec + 1;
            if (r.type == EV_SYN) {
                while (run_once(&run.loop, 0) == loop_result::go_on && readable()) {
                }
            }
        }
        run_once(&run.loop, 0);
    }
    bool readable() {
        int queued = 0;
        return ioctl(fds[0], FIONREAD, &queued) == 0 && queued > 0;
    }
};

class hand_over_table : public hand_over_loop,
                        public testing::WithParamInterface<hand_over_case> {};

TEST_P(hand_over_table, every_key_stays_on_one_side) {
    const hand_over_case &c = GetParam();
    run.held = c.held;
    held_at_grab = c.held_at_grab;
    send(c.at_grab);
    ASSERT_EQ(take_keyboard(&run.loop), 0);
    type(c.later);
    EXPECT_EQ(run.steps, c.expected);
    EXPECT_EQ(grabs, c.grabs);
    EXPECT_EQ(given, c.given);
}

const hand_over_case hand_over_cases[] = {
    {"keys_typed_before_the_grab_stay_with_the_desktop",
     concat({tap_frames(t0 - 90000, 0x1e, KEY_A)}),
     tap_frames(t0 + 5000, 0x30, KEY_B),
     {press(KEY_B), release(KEY_B)},
     {1}},
    // Pressed before the grab, released after: the desktop saw the press,
    // so it gets the release too, and the clone nothing of the key.
    {"a_key_held_at_the_grab_is_left_to_the_desktop_until_it_is_up",
     key_frame(t0 + 500, 0x1e, KEY_A, 1),
     concat({key_frame(t0 + 20000, 0x1e, KEY_A, 0), tap_frames(t0 + 30000, 0x30, KEY_B)}),
     {press(KEY_B), release(KEY_B)},
     {1, 0, 1}},
    {"repeats_of_a_held_key_after_the_grab_are_the_desktop_s",
     concat({key_frame(t0 + 500, 0x1e, KEY_A, 1), {key_at(grab_at + 500, KEY_A, 2)}}),
     key_frame(t0 + 40000, 0x1e, KEY_A, 0),
     {},
     {1, 0, 1}},
    // Pressed after the grab, it reached only the filter: its release goes
    // to the clone while the desktop's key is waited for.
    {"a_press_after_the_grab_is_released_on_the_clone_while_the_desktop_holds_a_key",
     concat({key_frame(t0 + 500, 0x1e, KEY_A, 1), key_frame(grab_at + 500, 0x30, KEY_B, 1)}),
     concat({key_frame(t0 + 90000, 0x30, KEY_B, 0), key_frame(t0 + 95000, 0x1e, KEY_A, 0),
             tap_frames(t0 + 200000, 0x2e, KEY_C)}),
     {press(KEY_B), release(KEY_B), press(KEY_C), release(KEY_C)},
     {1, 0, 1}},
    {"a_key_pressed_while_shared_is_the_desktop_s",
     key_frame(t0 + 500, 0x1e, KEY_A, 1),
     concat({key_frame(t0 + 20000, 0x2e, KEY_C, 1), key_frame(t0 + 30000, 0x1e, KEY_A, 0),
             key_frame(t0 + 40000, 0x2e, KEY_C, 0), tap_frames(t0 + 90000, 0x30, KEY_B)}),
     {press(KEY_B), release(KEY_B)},
     {1, 0, 1}},
    // Lost records after the grab: whatever is down may be the desktop's.
    {"records_lost_after_the_grab_leave_every_key_down_to_the_desktop",
     concat({key_frame(grab_at + 100, 0x30, KEY_B, 1), {dropped_at(grab_at + 200)}}),
     concat({key_frame(t0 + 50000, 0x30, KEY_B, 0), tap_frames(t0 + 90000, 0x2e, KEY_C)}),
     {press(KEY_B), release(KEY_B), press(KEY_C), release(KEY_C)},
     {1, 0, 1},
     {KEY_B}},
    {"records_lost_before_the_grab_were_the_desktop_s",
     concat({{dropped_at(t0 - 50)}, tap_frames(t0 - 40000, 0x1e, KEY_A)}),
     tap_frames(t0 + 90000, 0x2e, KEY_C),
     {press(KEY_C), release(KEY_C)},
     {1}},
    // A code past the last key is no key, on either side.
    {"a_code_past_the_last_key_is_down_nowhere",
     concat({key_frame(t0 + 500, 0x1e, KEY_A, 1), {key_at(grab_at + 10, 0xffff, 1)}}),
     concat({{key_at(t0 + 9000, 0xfff0, 0)}, key_frame(t0 + 20000, 0x1e, KEY_A, 0),
             tap_frames(t0 + 90000, 0x2e, KEY_C)}),
     {write_key(0xffff, 1), press(KEY_C), release(KEY_C)},
     {1, 0, 1}},
    // Once the queue has been read, the clock decides nothing: a clock
    // stepped back cannot swallow keys.
    {"after_the_grab_a_clock_stepped_back_swallows_nothing",
     key_frame(grab_at + 10, 0x30, KEY_B, 1),
     concat({key_frame(t0 - 60'000'000, 0x30, KEY_B, 0),
             key_frame(t0 - 59'990'000, 0x2e, KEY_C, 1)}),
     {press(KEY_B), release(KEY_B), press(KEY_C)},
     {1}},
    // A key down before the grab whose press record is gone (the key state
    // was read) is still the desktop's.
    {"a_key_down_before_the_grab_with_no_record_queued_is_the_desktop_s",
     {},
     concat({key_frame(t0 + 20000, 0x1e, KEY_A, 0), tap_frames(t0 + 30000, 0x30, KEY_B)}),
     {press(KEY_B), release(KEY_B)},
     {1, 0, 1},
     {},
     {KEY_A}},
};

INSTANTIATE_TEST_SUITE_P(grab, hand_over_table, testing::ValuesIn(hand_over_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The special keys have no key state: each scan report toggles one. A
// report the desktop saw makes the next one the desktop's too, and a key
// the clone pressed is released there, whoever has the grab.
const hand_over_case special_key_cases[] = {
    {"insert_held_across_the_grab_stays_the_desktop_s",
     {scan_at(t0 + 500, 0x65), syn_at(t0 + 500)},
     concat({{scan_at(t0 + 50000, 0x65), syn_at(t0 + 50000)}, tap_frames(t0 + 90000, 0x2e, KEY_C)}),
     {press(KEY_C), release(KEY_C)},
     {1}},
    {"insert_typed_while_the_desktop_has_the_keyboard_stays_the_desktop_s_after_the_regrab",
     key_frame(t0 + 500, 0x2a, KEY_LEFTSHIFT, 1),
     concat({{scan_at(t0 + 10000, 0x65), syn_at(t0 + 10000)},
             key_frame(t0 + 20000, 0x2a, KEY_LEFTSHIFT, 0),
             {scan_at(t0 + 30000, 0x65), syn_at(t0 + 30000)},
             tap_frames(t0 + 90000, 0x2e, KEY_C)}),
     {press(KEY_C), release(KEY_C)},
     {1, 0, 1}},
    {"insert_the_clone_pressed_is_released_there_while_the_desktop_has_the_keyboard",
     concat({key_frame(t0 + 500, 0x1e, KEY_A, 1), {scan_at(grab_at + 500, 0x65), syn_at(grab_at + 500)}}),
     concat({{scan_at(t0 + 20000, 0x65), syn_at(t0 + 20000)}, key_frame(t0 + 30000, 0x1e, KEY_A, 0),
             tap_frames(t0 + 90000, 0x2e, KEY_C)}),
     {press(KEY_INSERT), release(KEY_INSERT), press(KEY_C), release(KEY_C)},
     {1, 0, 1}},
    {"insert_pressed_before_the_grab_stays_the_desktop_s_across_lost_records",
     {scan_at(t0 + 500, 0x65), syn_at(t0 + 500), dropped_at(grab_at + 200)},
     concat({{scan_at(t0 + 40000, 0x65), syn_at(t0 + 40000)}, tap_frames(t0 + 90000, 0x2e, KEY_C)}),
     {press(KEY_C), release(KEY_C)},
     {1}},
};

INSTANTIATE_TEST_SUITE_P(special_keys, hand_over_table, testing::ValuesIn(special_key_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A key whose release never comes (a laptop hotkey the key state keeps
// down) must not keep the keyboard unfiltered; a key a hand holds repeats,
// and keeps it shared; one held silent while its release is still to come
// gets that release on the desktop's side.
const hand_over_case silent_key_cases[] = {
    {"a_key_that_never_comes_up_is_counted_up_after_two_silent_seconds",
     key_frame(t0 + 500, 0x91, KEY_PROG1, 1),
     concat({tap_frames(t0 + 300'000, 0x2e, KEY_C), {idle_until(t0 + 2'000'000)},
             {idle_until(t0 + 2'400'000)}, tap_frames(t0 + 2'500'000, 0x30, KEY_B)}),
     {press(KEY_B), release(KEY_B)},
     {1, 0, 1},
     {},
     {KEY_PROG1}},
    // Each key's silence is its own: typing on does not keep the keyboard
    // unfiltered for a key that never comes up.
    {"a_key_that_never_comes_up_is_counted_up_while_others_are_typed",
     key_frame(t0 + 500, 0x91, KEY_PROG1, 1),
     [] {
         std::vector<record_in> r;
         for (int64_t at = t0 + 200'000; at <= t0 + 3'000'000; at += 200'000) {
             r = concat({r, tap_frames(at, 0x2e, KEY_C)});
         }
         return r;
     }(),
     [] {
         std::vector<out_step> taps;
         for (int i = 0; i < 5; i++) {
             taps.push_back(press(KEY_C));
             taps.push_back(release(KEY_C));
         }
         return taps;
     }(),
     {1, 0, 1}},
    {"a_key_a_hand_holds_repeats_and_keeps_the_keyboard_shared_until_it_is_up",
     concat({key_frame(t0 + 500, 0x2a, KEY_LEFTSHIFT, 1)}),
     [] {
         std::vector<record_in> r;
         for (int64_t at = t0 + 500'000; at < t0 + 5'000'000; at += 33'000) {
             r.push_back(key_at(at, KEY_LEFTSHIFT, 2));
             r.push_back(syn_at(at));
         }
         return concat({r, key_frame(t0 + 5'000'000, 0x2a, KEY_LEFTSHIFT, 0),
                        tap_frames(t0 + 5'100'000, 0x2e, KEY_C)});
     }(),
     {press(KEY_C), release(KEY_C)},
     {1, 0, 1}},
    // Shift held while a letter was typed no longer repeats; counted up, it
    // still owes the desktop its release, given through the keyboard's node.
    {"a_silent_key_s_release_after_the_regrab_is_given_to_the_desktop",
     key_frame(t0 + 500, 0x2a, KEY_LEFTSHIFT, 1),
     concat({tap_frames(t0 + 100000, 0x1e, KEY_A), {idle_until(grab_at + 2'300'000)},
             key_frame(t0 + 2'500'000, 0x2a, KEY_LEFTSHIFT, 0), tap_frames(t0 + 2'600'000, 0x2e, KEY_C)}),
     {press(KEY_C), release(KEY_C)},
     {1, 0, 1, 0, 1},
     {},
     {},
     {KEY_LEFTSHIFT}},
};

INSTANTIATE_TEST_SUITE_P(silent_keys, hand_over_table, testing::ValuesIn(silent_key_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A stop: what is queued is read and written, the grab is let go, and what
// the clone holds is released.
TEST_F(hand_over_loop, the_stop_writes_what_is_queued_lets_go_and_releases) {
    ASSERT_EQ(take_keyboard(&run.loop), 0);
    send(concat({key_frame(t0 + 5000, 0x2a, KEY_LEFTSHIFT, 1), key_frame(t0 + 9000, 0x1e, KEY_A, 1),
                 key_frame(t0 + 12000, 0x1e, KEY_A, 0), key_frame(t0 + 20000, 0x30, KEY_B, 1)}));
    let_keyboard_go(&run.loop);
    EXPECT_EQ(run.steps, (std::vector<out_step>{press(KEY_LEFTSHIFT), press(KEY_A), release(KEY_A),
                                                press(KEY_B), release(KEY_LEFTSHIFT),
                                                release(KEY_B)}));
    EXPECT_EQ(grabs, (std::vector<int>{1, 0}));
}

// A press that came after the stop's read and before the grab was let go
// reached only the filter: it still goes to the clone. One stamped after
// that moment is the desktop's.
TEST_F(hand_over_loop, the_stop_writes_a_press_that_came_while_it_let_go) {
    ASSERT_EQ(take_keyboard(&run.loop), 0);
    send(key_frame(t0 + 5000, 0x1e, KEY_A, 1));
    now = t0 + 30000;
    at_release = concat({key_frame(t0 + 25000, 0x30, KEY_B, 1), key_frame(t0 + 35000, 0x2e, KEY_C, 1)});
    let_keyboard_go(&run.loop);
    EXPECT_EQ(run.steps, (std::vector<out_step>{press(KEY_A), press(KEY_B), release(KEY_A),
                                                release(KEY_B)}));
    EXPECT_EQ(grabs, (std::vector<int>{1, 0}));
}

// Stopped while the desktop has the keyboard: nothing to let go of twice.
TEST_F(hand_over_loop, a_stop_while_shared_leaves_the_grab_alone) {
    send(key_frame(t0 + 500, 0x1e, KEY_A, 1));
    ASSERT_EQ(take_keyboard(&run.loop), 0);
    let_keyboard_go(&run.loop);
    EXPECT_TRUE(run.steps.empty());
    EXPECT_EQ(grabs, (std::vector<int>{1, 0}));
}

} // namespace
