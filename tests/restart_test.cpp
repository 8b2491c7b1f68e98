// What a run hands the next across a restart, and what a run does when it
// does not know what the clone holds (after a crash); the stop's wait for
// keys held on the clone, on a pipe with a clock of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "filter_harness.h"
#include "saved_state.h"
#include "virtual_keyboard.h"

namespace {

// The stop's wait in these tests, on the test's clock.
constexpr int64_t stop_wait_limit = 2000000;

void set_bit(unsigned char *bits, int code) {
    bits[code / 8] = static_cast<unsigned char>(bits[code / 8] | 1U << (code % 8));
}

// The state taken over is the state handed on, byte for byte: a Shift held
// and a Ctrl held back go on as they were.
TEST(saved_state, the_next_run_reads_what_this_one_saved) {
    filter_run before;
    before.replay(concat({key_frame(t0, 0x2a, KEY_LEFTSHIFT, 1), key_frame(t0 + 5000, 0x1d, KEY_LEFTCTRL, 1)}));
    before.input.hand.others_pressed_usec[KEY_B] = t0 - 42;
    before.input.hand.others_special[1] = 1;
    const int fd = save_state(&before.input.state, &before.input.hand);
    ASSERT_GE(fd, 0);
    filter_run after;
    ASSERT_TRUE(load_state(fd, &after.input.state, &after.input.hand));
    close(fd);
    EXPECT_EQ(memcmp(&after.input.state, &before.input.state, sizeof(filter_state)), 0);
    EXPECT_EQ(memcmp(&after.input.hand, &before.input.hand, sizeof(hand_over)), 0);
    // The held-back Ctrl is flushed by the next key, and Shift released, on
    // the clone of the next run.
    after.replay(concat({key_frame(t0 + 90000, 0x1e, KEY_A, 1), key_frame(t0 + 95000, 0x2a, KEY_LEFTSHIFT, 0)}));
    EXPECT_EQ(after.steps, (std::vector<out_step>{press(KEY_LEFTCTRL), pause_usec(2000), press(KEY_A),
                                                  release(KEY_LEFTSHIFT)}));
}

// What cannot be read is not taken for a state: the run brings the clone in
// line instead.
TEST(saved_state, anything_else_is_refused_and_changes_nothing) {
    filter_run run;
    run.feed(key_at(t0, KEY_A, 1));
    const filter_state kept = run.input.state;
    const int not_a_state = memfd_create("other", 0);
    ASSERT_GE(not_a_state, 0);
    ASSERT_EQ(write(not_a_state, "keyfilter state", 16), 16);
    EXPECT_FALSE(load_state(not_a_state, &run.input.state, &run.input.hand));
    close(not_a_state);
    // Another version's: the same magic, another number.
    const int fd = save_state(&run.input.state, &run.input.hand);
    ASSERT_GE(fd, 0);
    char bytes[64];
    ASSERT_EQ(pread(fd, bytes, sizeof bytes, 0), static_cast<ssize_t>(sizeof bytes));
    bytes[16] = static_cast<char>(saved_state_version + 1);
    const int other = memfd_create("other-version", 0);
    ASSERT_EQ(write(other, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
    EXPECT_FALSE(load_state(other, &run.input.state, &run.input.hand));
    close(other);
    close(fd);
    EXPECT_EQ(memcmp(&run.input.state, &kept, sizeof kept), 0);
}

// After a crash: every key of the clone that the keyboard shows up is
// released (the kernel drops those the clone does not hold), every key it
// shows down is pressed, and the filter holds just those.
TEST(crash, the_clone_is_brought_in_line_with_the_keys_held) {
    filter_run run;
    run.feed(key_at(t0, KEY_Z, 1)); // what the crashed run knew is gone with it
    run.steps.clear();
    unsigned char down[key_state_size] = {};
    unsigned char clone[key_state_size] = {};
    for (int code : {KEY_A, KEY_B, KEY_LEFTSHIFT, KEY_LEFTCTRL}) {
        set_bit(clone, code);
    }
    set_bit(down, KEY_LEFTSHIFT);
    set_bit(down, KEY_LEFTCTRL);
    align_clone_with_keys(&run.input.state, down, clone, &run.sink);
    EXPECT_EQ(run.steps, (std::vector<out_step>{release(KEY_A), release(KEY_B), press(KEY_LEFTCTRL),
                                                press(KEY_LEFTSHIFT)}));
    EXPECT_FALSE(key_written_down(&run.input.state, KEY_Z));
    // Their releases pass: Ctrl counts as written.
    run.steps.clear();
    run.replay(concat({key_frame(t0 + 10000, 0x1d, KEY_LEFTCTRL, 0), key_frame(t0 + 20000, 0x2a, KEY_LEFTSHIFT, 0)}));
    EXPECT_EQ(run.steps, (std::vector<out_step>{release(KEY_LEFTCTRL), release(KEY_LEFTSHIFT)}));
}

TEST(clone_keys, read_from_sysfs_words_the_highest_first) {
    unsigned char keys[key_state_size];
    // KEY_ESC (1) and KEY_A (30) in the last word, KEY_PROG1 (148) in the third from last.
    keys_from_capabilities("1 0 100000 0 40000002", keys);
    std::vector<int> codes;
    for (int code = 0; code < KEY_CNT; code++) {
        if (bit_is_set(keys, code)) {
            codes.push_back(code);
        }
    }
    EXPECT_EQ(codes, (std::vector<int>{KEY_ESC, KEY_A, 148, 256}));
    keys_from_capabilities("", keys);
    EXPECT_FALSE(bit_is_set(keys, 0));
}

// The stop: a key held on the clone stays down for the desktop until it
// comes up, what is typed meanwhile reaches the clone, and the wait ends by
// itself.
class stop_wait : public testing::Test {
  protected:
    int fds[2] = {-1, -1};
    filter_run run;
    int64_t now = t0;
    int64_t step = 100000; // how far each reading of the clock moves it on

    void SetUp() override {
        ASSERT_EQ(pipe(fds), 0);
        run.loop.lights.uinput_fd = -1;
        run.loop.set_grab = [](void *, int) { return 0; };
        run.loop.now_usec = [](void *ctx) {
            auto *self = static_cast<stop_wait *>(ctx);
            return self->now += self->step;
        };
        run.loop.clock_ctx = this;
        ASSERT_EQ(start_event_loop(&run.loop, fds[0]).what, nullptr);
    }
    void TearDown() override {
        close(fds[0]);
        close(fds[1]);
    }
    void send(const std::vector<record_in> &records) {
        for (const auto &r : records) {
            input_event ev = to_event(r);
            ASSERT_EQ(write(fds[1], &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
        }
    }
};

TEST_F(stop_wait, ends_once_the_held_key_is_up_and_writes_what_came_meanwhile) {
    send(key_frame(t0, 0x2a, KEY_LEFTSHIFT, 1));
    run_once(&run.loop, 0);
    send(concat({key_frame(t0 + 100000, 0x1e, KEY_A, 1), key_frame(t0 + 150000, 0x1e, KEY_A, 0),
                 key_frame(t0 + 200000, 0x2a, KEY_LEFTSHIFT, 0)}));
    finish_held_keys(&run.loop, stop_wait_limit);
    EXPECT_EQ(run.steps, (std::vector<out_step>{press(KEY_LEFTSHIFT), press(KEY_A), release(KEY_A),
                                                release(KEY_LEFTSHIFT)}));
}

TEST_F(stop_wait, a_key_that_stays_down_ends_the_wait_at_its_limit) {
    send(key_frame(t0, 0x2a, KEY_LEFTSHIFT, 1));
    run_once(&run.loop, 0);
    // Time passes with nothing typed: the clock is past the limit at its
    // next reading, and the loop does not wait for it.
    step = stop_wait_limit + 1;
    const int64_t before = now;
    finish_held_keys(&run.loop, stop_wait_limit);
    EXPECT_GE(now - before, stop_wait_limit);
    EXPECT_EQ(run.steps, (std::vector<out_step>{press(KEY_LEFTSHIFT)}));
}

} // namespace
