#include "event_loop.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// What a ready descriptor in the wait is.
constexpr unsigned wait_keyboard = 1;
constexpr unsigned wait_lights = 2;
constexpr unsigned wait_signal = 4;

bool set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool watch(int epoll_fd, int fd, unsigned what) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = what;
    return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

enum class read_outcome {
    record,    // a record was handled; more of its frame may follow
    frame_end, // its frame ended: the queue holds whole frames or nothing
    nothing,   // the queue is empty, or the read failed: back to the wait
    gone,
};

// The one read of the keyboard: one record, handed on.
read_outcome read_record(event_loop *loop) {
    input_event ev{};
    const ssize_t n = read(loop->keyboard_fd, &ev, sizeof ev);
    const int err = n < 0 ? errno : 0;
    if (err == EAGAIN || err == EWOULDBLOCK) {
        return read_outcome::nothing;
    }
    if (handle_read(&loop->input, &ev, n, err) == loop_result::device_gone) {
        return read_outcome::gone;
    }
    if (n != static_cast<ssize_t>(sizeof ev)) {
        return read_outcome::nothing;
    }
    return ev.type == EV_SYN && ev.code == SYN_REPORT ? read_outcome::frame_end
                                                      : read_outcome::record;
}

// Reads until the queue is empty.
read_outcome read_all(event_loop *loop) {
    read_outcome got;
    while ((got = read_record(loop)) == read_outcome::record || got == read_outcome::frame_end) {
    }
    return got;
}

// The grab changes hands; the moment is taken on the side that counts the
// records stamped during the change as the other readers'.
int switch_grab(event_loop *loop, int on) {
    hand_over *ho = &loop->input.hand;
    const int64_t before = loop->now_usec(loop->clock_ctx);
    const int err = loop->set_grab(loop->grab_ctx, on);
    if (err != 0) {
        return err;
    }
    hand_over_switch(ho, on ? 0 : 1, on ? loop->now_usec(loop->clock_ctx) : before);
    return 0;
}

loop_result after_queue_read(event_loop *loop);

// A release the other readers are owed came while the filter held the
// grab: the grab is let go for as long as it takes to write the key's press
// and release to the keyboard's node, which every reader then gets (the
// kernel drops a release of a key it holds up, and a reader ignores a press
// of a key it holds down), and taken again.
loop_result give_releases(event_loop *loop) {
    unsigned char keys[key_state_size] = {};
    if (!take_owed_releases(&loop->input.hand, keys) || loop->give_release == nullptr) {
        return loop_result::go_on;
    }
    if (switch_grab(loop, 0) != 0) {
        return loop_result::go_on; // the grab stays, and the key stays down for the others
    }
    if (read_all(loop) == read_outcome::gone) {
        return loop_result::device_gone;
    }
    for (int code = 0; code < KEY_CNT; code++) {
        if (bit_is_set(keys, code)) {
            loop->give_release(loop->give_ctx, code);
        }
    }
    return after_queue_read(loop);
}

loop_result take_grab(event_loop *loop) {
    const int err = switch_grab(loop, 1);
    if (err == ENODEV) {
        return loop_result::device_gone;
    }
    if (err != 0) {
        loop->grab_error = err;
        return loop_result::grab_failed;
    }
    // What came meanwhile is sorted now.
    return read_all(loop) == read_outcome::gone ? loop_result::device_gone : after_queue_read(loop);
}

// Once the queue is empty: lets the other readers have a key they hold, or
// takes the keyboard back once they hold none.
loop_result after_queue_read(event_loop *loop) {
    switch (hand_over_next(&loop->input.hand, loop->now_usec(loop->clock_ctx))) {
    case hand_over_step::none:
        return loop_result::go_on;
    case hand_over_step::release_grab:
        // Failing, the grab stays, and so does the key on the desktop; the
        // filter goes on.
        (void)switch_grab(loop, 0);
        return loop_result::go_on;
    case hand_over_step::take_grab:
        return take_grab(loop);
    case hand_over_step::give_releases:
        return give_releases(loop);
    }
    return loop_result::go_on;
}

loop_result read_keyboard(event_loop *loop) {
    if (hand_over_sorting(&loop->input.hand)) {
        if (read_all(loop) == read_outcome::gone) {
            return loop_result::device_gone;
        }
        return after_queue_read(loop);
    }
    // A frame is handed out whole: after its report the wait tells whether
    // another is queued, at no extra read.
    read_outcome got;
    while ((got = read_record(loop)) == read_outcome::record) {
    }
    return got == read_outcome::gone ? loop_result::device_gone : loop_result::go_on;
}

bool counts_changed(const event_loop *loop) {
    return loop->report_status != nullptr &&
           memcmp(&loop->reported, &loop->input.state.counts, sizeof loop->reported) != 0;
}

void report_counts(event_loop *loop, int64_t now_usec) {
    loop->reported = loop->input.state.counts;
    loop->reported_usec = now_usec;
    loop->report_status(loop->status_ctx, &loop->reported);
}

// After a batch of records: the counts are told if they changed and the
// last telling is long enough ago, by the time of the last record.
void maybe_report_counts(event_loop *loop) {
    if (!counts_changed(loop)) {
        return;
    }
    const int64_t now = time_usec(loop->input.state.last_key_time);
    if (time_delta_usec(key_time{0, now}, key_time{0, loop->reported_usec}) >= status_interval_usec ||
        now < loop->reported_usec) {
        report_counts(loop, now);
    }
}

loop_result read_signals(event_loop *loop) {
    signalfd_siginfo info{};
    bool continued = false;
    while (read(loop->signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGCONT) {
            continued = true;
        } else if (loop->stop_signal == 0) {
            loop->stop_signal = static_cast<int>(info.ssi_signo);
        }
    }
    // While it was stopped, lights may have come that uinput's queue of 16
    // no longer shows: the keyboard gets the clone's whole state.
    if (continued && loop->lights.uinput_fd >= 0) {
        forward_output_events(&loop->lights);
    }
    return loop->stop_signal != 0 ? loop_result::stopped : loop_result::go_on;
}

} // namespace

void loop_signals(sigset_t *set) {
    sigemptyset(set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCONT}) {
        sigaddset(set, sig);
    }
}

loop_setup_error start_event_loop(event_loop *loop, int keyboard_fd) {
    loop->keyboard_fd = keyboard_fd;
    loop->epoll_fd = -1;
    if (!set_nonblocking(keyboard_fd)) {
        return {"make the keyboard non-blocking", errno};
    }
    const int lights_fd = loop->lights.uinput_fd;
    if (lights_fd >= 0 && !set_nonblocking(lights_fd)) {
        return {"make /dev/uinput non-blocking", errno};
    }
    loop->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (loop->epoll_fd < 0) {
        return {"create the epoll set", errno};
    }
    if (!watch(loop->epoll_fd, keyboard_fd, wait_keyboard)) {
        return {"wait for the keyboard in epoll", errno};
    }
    if (lights_fd >= 0 && !watch(loop->epoll_fd, lights_fd, wait_lights)) {
        return {"wait for /dev/uinput in epoll", errno};
    }
    if (loop->signal_fd >= 0 && !watch(loop->epoll_fd, loop->signal_fd, wait_signal)) {
        return {"wait for signals in epoll", errno};
    }
    return {nullptr, 0};
}

void close_event_loop(event_loop *loop) {
    if (loop->epoll_fd >= 0) {
        close(loop->epoll_fd);
        loop->epoll_fd = -1;
    }
}

int take_keyboard(event_loop *loop) {
    // The keys down before the grab are the other readers': reading them
    // also empties the queue of the key records they had.
    unsigned char keys_down[key_state_size] = {};
    int64_t read_usec = 0;
    if (loop->input.read_key_state != nullptr &&
        loop->input.read_key_state(loop->input.key_state_ctx, keys_down, &read_usec)) {
        hand_over_seed(&loop->input.hand, keys_down, loop->now_usec(loop->clock_ctx));
    }
    const int err = switch_grab(loop, 1);
    if (err != 0) {
        return err;
    }
    // A read that finds the keyboard gone ends at the first wait.
    if (read_all(loop) != read_outcome::gone) {
        (void)after_queue_read(loop);
    }
    return 0;
}

loop_result run_once(event_loop *loop, int timeout_ms) {
    // The one place the trace is handed on: the lines of what was read so
    // far go to standard output's writer before the loop waits.
    fflush(loop->input.out->log);
    // Counts that changed and were not told yet: told after a while with no
    // key, so that the last burst shows too.
    const bool to_tell = timeout_ms < 0 && counts_changed(loop);
    const int wait_ms = to_tell ? static_cast<int>(status_interval_usec / 1000) : timeout_ms;
    // Shared with keys down: woken when they have sent nothing for long
    // enough to count as up.
    const int silent_ms = loop->input.hand.phase == hand_phase::shared
                              ? hand_over_wait_ms(&loop->input.hand, loop->now_usec(loop->clock_ctx))
                              : -1;
    const int waiting_ms =
        silent_ms >= 0 && (wait_ms < 0 || silent_ms < wait_ms) ? silent_ms : wait_ms;
    epoll_event ready[3];
    const int n = epoll_wait(loop->epoll_fd, ready, 3, waiting_ms);
    if (n < 0) {
        return errno == EINTR ? loop_result::go_on : loop_result::wait_failed;
    }
    if (n == 0 && to_tell) {
        report_counts(loop, time_usec(loop->input.state.last_key_time));
    }
    if (n == 0 && silent_ms >= 0) {
        return after_queue_read(loop);
    }
    unsigned what = 0;
    for (int i = 0; i < n; i++) {
        what |= ready[i].data.u32;
    }
    if ((what & wait_keyboard) != 0) {
        const loop_result keys = read_keyboard(loop);
        if (keys != loop_result::go_on) {
            return keys;
        }
        maybe_report_counts(loop);
    } else if ((what & wait_lights) != 0) {
        // Lights are passed on only when the keyboard has nothing.
        forward_output_events(&loop->lights);
    }
    return (what & wait_signal) != 0 ? read_signals(loop) : loop_result::go_on;
}

loop_result run_event_loop(event_loop *loop) {
    loop_result result;
    while ((result = run_once(loop, -1)) == loop_result::go_on) {
    }
    return result;
}

static bool filter_holds_any(const filter_state *st) {
    for (int code = 0; code < KEY_CNT; code++) {
        if (filter_holds_key(st, code)) {
            return true;
        }
    }
    return false;
}

void finish_held_keys(event_loop *loop, int64_t limit_usec) {
    if (!hand_over_grabbed(&loop->input.hand)) {
        return; // the desktop has the keyboard: the clone holds nothing of it
    }
    const int64_t until = loop->now_usec(loop->clock_ctx) + limit_usec;
    while (filter_holds_any(&loop->input.state)) {
        const int64_t left = until - loop->now_usec(loop->clock_ctx);
        if (left <= 0) {
            return;
        }
        const loop_result r = run_once(loop, static_cast<int>((left + 999) / 1000));
        if (r == loop_result::device_gone || r == loop_result::wait_failed ||
            r == loop_result::grab_failed || !hand_over_grabbed(&loop->input.hand)) {
            return;
        }
    }
}

bool read_queued(event_loop *loop) {
    return read_all(loop) != read_outcome::gone;
}

void let_keyboard_go(event_loop *loop) {
    const bool gone = read_all(loop) == read_outcome::gone;
    if (!gone && hand_over_grabbed(&loop->input.hand)) {
        // A record that came between the last read and the release reached
        // only the filter: read once more, sorted by the moment of the
        // release, so that it still goes to the clone. If the release
        // fails, the grab stays and every record is still the filter's.
        (void)switch_grab(loop, 0);
        (void)read_all(loop);
    }
    release_all_keys(&loop->input.state, loop->input.out);
}
