// The loop on a pipe or socket standing in for the event device.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <array>
#include <functional>
#include <memory>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "filter_harness.h"
#include "run_program.h"

namespace {

class loop_on_pipe : public testing::Test {
  protected:
    int fds[2] = {-1, -1};
    filter_run run;

    void SetUp() override {
        ASSERT_EQ(pipe(fds), 0);
        run.loop.lights.uinput_fd = -1;
        ASSERT_EQ(start_event_loop(&run.loop, fds[0]).what, nullptr);
    }
    void TearDown() override {
        close(fds[0]);
        if (fds[1] >= 0) {
            close(fds[1]);
        }
    }
    void send(const std::vector<record_in> &records) {
        for (const auto &r : records) {
            input_event ev = to_event(r);
            ASSERT_EQ(write(fds[1], &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
        }
    }
    // Turns of the loop that wait for nothing: what is queued is read.
    void turns(int n) {
        for (int i = 0; i < n; i++) {
            run_once(&run.loop, 0);
        }
    }
};

TEST_F(loop_on_pipe, sync_records_are_skipped_without_a_pause) {
    send({syn_at(t0), scan_at(t0 + 1, 0x1e), key_at(t0 + 1, KEY_A, 1), syn_at(t0 + 1),
          {t0 + 2, EV_SYN, SYN_DROPPED, 0}, key_at(t0 + 9000, KEY_A, 0), syn_at(t0 + 9000)});
    turns(3);
    EXPECT_EQ(run.steps, (std::vector<out_step>{press(KEY_A), release(KEY_A)}));
}

TEST_F(loop_on_pipe, failed_read_pauses_and_reads_again) {
    send({key_at(t0, KEY_A, 1)});
    close(fds[1]);
    fds[1] = -1;
    turns(2); // each ends at the failed read after what was queued
    EXPECT_EQ(run.steps, (std::vector<out_step>{press(KEY_A), pause_usec(50000),
                                                pause_usec(50000)}));
}

TEST(failed_read, vanished_device_releases_what_is_down_and_ends_the_loop) {
    filter_run run;
    run.replay({key_at(t0, KEY_RIGHTSHIFT, 1), key_at(t0 + 10, KEY_A, 1),
                key_at(t0 + 20, KEY_B, 1), key_at(t0 + 30, KEY_B, 0)});
    run.steps.clear();
    EXPECT_EQ(handle_read(&run.input, nullptr, -1, ENODEV), loop_result::device_gone);
    EXPECT_EQ(run.steps, (std::vector<out_step>{release(KEY_A), release(KEY_RIGHTSHIFT)}));
}

TEST(failed_read, other_errors_release_nothing) {
    filter_run run;
    run.feed(key_at(t0, KEY_A, 1));
    run.steps.clear();
    EXPECT_EQ(handle_read(&run.input, nullptr, -1, EINTR), loop_result::go_on);
    EXPECT_EQ(handle_read(&run.input, nullptr, -1, EIO), loop_result::go_on);
    EXPECT_EQ(run.steps, (std::vector<out_step>{pause_usec(50000), pause_usec(50000)}));
}

// The service's status tells the counts when they change, at most once a
// second of the records' own time: no call is added per key.
TEST_F(loop_on_pipe, counts_are_told_when_they_change_at_most_once_a_second) {
    std::vector<filter_counts> told;
    run.loop.report_status = [](void *ctx, const filter_counts *c) {
        static_cast<std::vector<filter_counts> *>(ctx)->push_back(*c);
    };
    run.loop.status_ctx = &told;
    auto burst = [](int64_t at) {
        return concat({key_frame(at, 0x1d, KEY_LEFTCTRL, 1), key_frame(at + 200, 0x1e, KEY_A, 1),
                       key_frame(at + 60000, 0x1e, KEY_A, 0), key_frame(at + 70000, 0x1d, KEY_LEFTCTRL, 0)});
    };
    for (int64_t at : {t0, t0 + 300000, t0 + 600000, t0 + 1'200'000}) {
        send(burst(at));
        turns(8);
    }
    send(key_frame(t0 + 1'300'000, 0x1e, KEY_A, 1));
    turns(2);
    ASSERT_EQ(told.size(), 2U);
    EXPECT_EQ(told[0].bursts_written, 1U);
    // Told at the first frame a second after the first telling, with what
    // had changed by then; the last burst waits for its second.
    EXPECT_EQ(told[1].bursts_written, 3U);
}

// The daemon writes its trace a frame at a time; the bytes are those of a
// line-at-a-time trace, and none is held back once the loop would wait.
TEST_F(loop_on_pipe, batched_trace_is_the_same_bytes_and_never_held_back) {
    session typing;
    for (int i = 0; i < 200; i++) {
        typing.key(i % 7 == 0 ? 600 : 40000, 0x1d, i % 3 == 0 ? KEY_LEFTCTRL : KEY_A + i % 5, i % 2);
        if (i % 11 == 0) {
            typing.scan(300, 0x65);
        }
    }
    filter_run line_at_a_time(1);
    line_at_a_time.replay(typing.records);

    // The same records through the loop, its trace in a fully buffered file.
    FILE *batched = tmpfile();
    ASSERT_NE(batched, nullptr);
    ASSERT_EQ(setvbuf(batched, nullptr, _IOFBF, 1 << 16), 0);
    fclose(run.sink.log);
    free(run.log_buf);
    run.log_buf = nullptr;
    run.sink.log = batched;
    g_verbose = 1;
    for (const auto &r : typing.records) {
        send({r});
        turns(1);
        // The keyboard has nothing now: the loop writes out what was traced
        // before it waits.
        turns(1);
        EXPECT_EQ(__fpending(batched), 0U);
    }
    EXPECT_EQ(read_back(fileno(batched)), line_at_a_time.log());
    fclose(batched);
    run.sink.log = open_memstream(&run.log_buf, &run.log_len);
}

// The keyboard's descriptor is read and written: a socket pair stands in for
// it, a pipe for the uinput descriptor that the desktop's lights arrive on,
// and a bitmap for the clone's light state.
class loop_with_lights : public testing::Test {
  protected:
    int keyboard[2] = {-1, -1}; // [0] the loop's end, [1] the keyboard's
    int uinput[2] = {-1, -1};
    filter_run run;
    unsigned char clone_leds[led_state_size] = {};
    bool clone_leds_readable = true;
    sigset_t old_mask{};

    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, keyboard), 0);
        ASSERT_EQ(fcntl(keyboard[0], F_SETFL, O_NONBLOCK), 0);
        ASSERT_EQ(pipe(uinput), 0);
        unsigned char present[led_state_size] = {};
        for (int led : {LED_NUML, LED_CAPSL, LED_SCROLLL}) {
            set_bit(present, led);
        }
        init_light_relay(&run.loop.lights, uinput[0], keyboard[0], present, read_clone_leds, this);
        // SIGCONT read as the program reads it: blocked, from a signalfd.
        sigset_t cont;
        sigemptyset(&cont);
        sigaddset(&cont, SIGCONT);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &cont, &old_mask), 0);
        run.loop.signal_fd = signalfd(-1, &cont, SFD_NONBLOCK | SFD_CLOEXEC);
        ASSERT_GE(run.loop.signal_fd, 0);
        ASSERT_EQ(start_event_loop(&run.loop, keyboard[0]).what, nullptr);
    }
    void TearDown() override {
        for (int fd : {keyboard[0], keyboard[1], uinput[0], uinput[1], run.loop.signal_fd}) {
            close(fd);
        }
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }
    static void set_bit(unsigned char *bits, int code) {
        bits[code / 8] = static_cast<unsigned char>(bits[code / 8] | 1U << (code % 8));
    }
    static bool read_clone_leds(void *ctx, unsigned char *leds) {
        auto *self = static_cast<loop_with_lights *>(ctx);
        memcpy(leds, self->clone_leds, led_state_size);
        return self->clone_leds_readable;
    }
    static void put(int fd, const std::vector<input_event> &events) {
        const auto size = static_cast<ssize_t>(events.size() * sizeof(input_event));
        ASSERT_EQ(write(fd, events.data(), static_cast<size_t>(size)), size);
    }
    // What the loop wrote to the keyboard, as (type, code, value).
    std::vector<std::array<int, 3>> written_to_keyboard() {
        std::vector<std::array<int, 3>> got;
        input_event ev{};
        while (recv(keyboard[1], &ev, sizeof ev, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof ev)) {
            got.push_back({ev.type, ev.code, ev.value});
        }
        return got;
    }
};

using written = std::vector<std::array<int, 3>>;

// uinput's queue of 16 events wraps to look empty, so what arrives may be
// only the last change: the keyboard gets the clone's whole state.
TEST_F(loop_with_lights, the_clone_s_whole_light_state_reaches_the_keyboard) {
    const int ff_request = 0x0101; // EV_UINPUT: force feedback, not for a keyboard
    set_bit(clone_leds, LED_CAPSL);
    set_bit(clone_leds, LED_SCROLLL);
    put(uinput[1], {make_event(0, EV_LED, LED_SCROLLL, 1), make_event(0, ff_request, 1, 0),
                    make_event(0, EV_SND, SND_BELL, 1)});
    EXPECT_EQ(run_once(&run.loop, 0), loop_result::go_on);
    EXPECT_EQ(written_to_keyboard(), (written{{EV_LED, LED_NUML, 0},
                                              {EV_LED, LED_CAPSL, 1},
                                              {EV_LED, LED_SCROLLL, 1},
                                              {EV_SND, SND_BELL, 1},
                                              {EV_SYN, SYN_REPORT, 0}}));
    EXPECT_TRUE(run.steps.empty());
}

TEST_F(loop_with_lights, without_the_clone_s_state_the_events_pass_as_they_come) {
    clone_leds_readable = false;
    put(uinput[1], {make_event(0, EV_LED, LED_CAPSL, 1), make_event(0, EV_LED, LED_NUML, 1)});
    run_once(&run.loop, 0);
    EXPECT_EQ(written_to_keyboard(),
              (written{{EV_LED, LED_CAPSL, 1}, {EV_LED, LED_NUML, 1}, {EV_SYN, SYN_REPORT, 0}}));
}

TEST_F(loop_with_lights, a_waiting_key_goes_before_a_light) {
    set_bit(clone_leds, LED_CAPSL);
    put(uinput[1], {make_event(0, EV_LED, LED_CAPSL, 1)});
    put(keyboard[1], {to_event(key_at(t0, KEY_A, 1)), to_event(syn_at(t0))});
    EXPECT_EQ(run_once(&run.loop, 0), loop_result::go_on);
    EXPECT_EQ(run.steps, (std::vector<out_step>{press(KEY_A)}));
    EXPECT_TRUE(written_to_keyboard().empty());
    run_once(&run.loop, 0);
    EXPECT_EQ(written_to_keyboard(), (written{{EV_LED, LED_NUML, 0},
                                              {EV_LED, LED_CAPSL, 1},
                                              {EV_LED, LED_SCROLLL, 0},
                                              {EV_SYN, SYN_REPORT, 0}}));
}

// Exactly 16 changes at once fill uinput's queue to look empty: the wait
// reports it readable, the read finds nothing. The keyboard must still end
// as the clone is, and the loop must not sleep in that read.
TEST_F(loop_with_lights, a_wrapped_queue_that_reads_empty_still_sets_the_whole_state) {
    ASSERT_NE(fcntl(uinput[0], F_GETFL) & O_NONBLOCK, 0);
    set_bit(clone_leds, LED_NUML);
    forward_output_events(&run.loop.lights); // the queue is empty, as a wrapped one reads
    EXPECT_EQ(written_to_keyboard(), (written{{EV_LED, LED_NUML, 1},
                                              {EV_LED, LED_CAPSL, 0},
                                              {EV_LED, LED_SCROLLL, 0},
                                              {EV_SYN, SYN_REPORT, 0}}));
}

// Changes queued while the program was stopped can fill uinput's queue to
// look empty, and nothing wakes the loop for them: the continue itself is
// an event of the loop, and the keyboard gets the clone's whole light state.
TEST_F(loop_with_lights, after_a_stop_the_whole_state_is_set) {
    set_bit(clone_leds, LED_SCROLLL);
    ASSERT_EQ(raise(SIGCONT), 0);
    EXPECT_EQ(run_once(&run.loop, 0), loop_result::go_on);
    EXPECT_EQ(written_to_keyboard(), (written{{EV_LED, LED_NUML, 0},
                                              {EV_LED, LED_CAPSL, 0},
                                              {EV_LED, LED_SCROLLL, 1},
                                              {EV_SYN, SYN_REPORT, 0}}));
    EXPECT_EQ(run_once(&run.loop, 0), loop_result::go_on);
    EXPECT_TRUE(written_to_keyboard().empty()) << "set again with nothing new";
}

// Without a working wait the loop would spin at full speed, or a read would
// hold it: every descriptor is checked before the grab.
struct setup_case {
    const char *name;
    // Makes the keyboard's and the lights' descriptors (the lights' -1 for
    // none); the open-files limit is put back after the set-up.
    std::function<void(int *keyboard, int *lights)> make;
    const char *what;
    int err;
};

void PrintTo(const setup_case &c, std::ostream *os) { *os << c.name; }

int closed_descriptor() {
    int fd = dup(0);
    close(fd);
    return fd;
}

// A descriptor epoll can wait for, as the keyboard's is.
int pipe_read_end() {
    int p[2] = {-1, -1};
    (void)!pipe(p);
    close(p[1]);
    return p[0];
}

class loop_setup : public testing::TestWithParam<setup_case> {};

TEST_P(loop_setup, fails_with_what_failed_and_why) {
    int keyboard = -1;
    int lights = -1;
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    GetParam().make(&keyboard, &lights);
    filter_run run;
    run.loop.lights.uinput_fd = lights;
    const loop_setup_error e = start_event_loop(&run.loop, keyboard);
    const int err = errno;
    setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_NE(e.what, nullptr);
    EXPECT_STREQ(e.what, GetParam().what);
    EXPECT_EQ(e.err, GetParam().err) << strerror(e.err) << " (errno " << err << ")";
    for (int fd : {keyboard, lights}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

const setup_case setup_cases[] = {
    {"keyboard_descriptor_that_is_not_open",
     [](int *keyboard, int *) { *keyboard = closed_descriptor(); },
     "make the keyboard non-blocking", EBADF},
    // A regular file is always ready: epoll refuses it.
    {"keyboard_that_epoll_cannot_wait_for",
     [](int *keyboard, int *) { *keyboard = unlinked_temp_file(); },
     "wait for the keyboard in epoll", EPERM},
    {"uinput_descriptor_that_is_not_open",
     [](int *keyboard, int *lights) {
         *keyboard = pipe_read_end();
         *lights = closed_descriptor();
     },
     "make /dev/uinput non-blocking", EBADF},
    {"uinput_that_epoll_cannot_wait_for",
     [](int *keyboard, int *lights) {
         *keyboard = pipe_read_end();
         *lights = unlinked_temp_file();
     },
     "wait for /dev/uinput in epoll", EPERM},
    // No descriptor left for the epoll set itself.
    {"no_descriptor_left_for_the_epoll_set",
     [](int *keyboard, int *) {
         *keyboard = pipe_read_end();
         rlimit files{};
         getrlimit(RLIMIT_NOFILE, &files);
         files.rlim_cur = static_cast<rlim_t>(closed_descriptor());
         setrlimit(RLIMIT_NOFILE, &files);
     },
     "create the epoll set", EMFILE},
};

INSTANTIATE_TEST_SUITE_P(start_up, loop_setup, testing::ValuesIn(setup_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(loop_setup_ok, leaves_the_keyboard_non_blocking_so_that_no_read_waits) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    filter_run run;
    run.loop.lights.uinput_fd = -1;
    ASSERT_EQ(start_event_loop(&run.loop, p[0]).what, nullptr);
    EXPECT_NE(fcntl(p[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_GE(run.loop.epoll_fd, 0);
    close(p[0]);
    close(p[1]);
}


} // namespace
