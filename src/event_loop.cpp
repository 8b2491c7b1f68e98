#include "event_loop.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// What a ready descriptor in the wait is.
constexpr unsigned wait_keyboard = 1;
constexpr unsigned wait_lights = 2;

bool set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool watch(int epoll_fd, int op, int fd, uint32_t events, unsigned what) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = what;
    return epoll_ctl(epoll_fd, op, fd, &ev) == 0;
}

// Set by SIGCONT: the program was stopped, and lights may have come
// meanwhile that uinput's queue no longer shows.
volatile sig_atomic_t g_continued = 0;

void note_continue(int /*sig*/) { g_continued = 1; }

// No SA_RESTART: a wait under way ends (EINTR), and the turn that follows
// looks at the lights.
bool watch_for_continue() {
    struct sigaction sa {};
    sa.sa_handler = note_continue;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGCONT, &sa, nullptr) == 0;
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

} // namespace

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
    if (!watch(loop->epoll_fd, EPOLL_CTL_ADD, keyboard_fd, EPOLLIN, wait_keyboard)) {
        return {"wait for the keyboard in epoll", errno};
    }
    if (lights_fd >= 0 && !watch(loop->epoll_fd, EPOLL_CTL_ADD, lights_fd, EPOLLIN, wait_lights)) {
        return {"wait for /dev/uinput in epoll", errno};
    }
    if (lights_fd >= 0 && !watch_for_continue()) {
        return {"catch SIGCONT", errno};
    }
    return {nullptr, 0};
}

void stop_event_loop(event_loop *loop) {
    if (loop->epoll_fd >= 0) {
        close(loop->epoll_fd);
        loop->epoll_fd = -1;
    }
}

loop_result drain_queued(event_loop *loop, int64_t grab_usec) {
    loop->input.drop_stale = 1;
    loop->input.stale_before_usec = grab_usec;
    read_outcome got;
    while ((got = read_record(loop)) == read_outcome::record || got == read_outcome::frame_end) {
    }
    loop->input.drop_stale = 0;
    return got == read_outcome::gone ? loop_result::device_gone : loop_result::go_on;
}

bool read_device_leds(void *fd, unsigned char *leds) {
    return ioctl(*static_cast<int *>(fd), EVIOCGLED(led_state_size), leds) >= 0;
}

void init_light_relay(light_relay *lights, int uinput_fd, int keyboard_fd, int *clone_fd) {
    *lights = light_relay{};
    lights->uinput_fd = uinput_fd;
    lights->keyboard_fd = keyboard_fd;

    if (clone_fd == nullptr || *clone_fd < 0 ||
        ioctl(*clone_fd, EVIOCGBIT(EV_LED, sizeof lights->leds_present), lights->leds_present) < 0) {
        return;
    }
    lights->read_clone_leds = read_device_leds;
    lights->clone_leds_ctx = clone_fd;
}

void forward_output_events(const light_relay *lights) {
    input_event in[16];
    const ssize_t n = read(lights->uinput_fd, in, sizeof in);
    // Nothing to read after the wait said there was, or after a stop:
    // uinput's queue of 16 wrapped and looks empty. Only the clone's state
    // tells what came.
    const bool wrapped = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (n <= 0 && !wrapped) {
        return;
    }
    const size_t got = n > 0 ? static_cast<size_t>(n) / sizeof in[0] : 0;
    unsigned char leds[led_state_size] = {};
    const bool whole_state = lights->read_clone_leds != nullptr &&
                             lights->read_clone_leds(lights->clone_leds_ctx, leds);
    input_event out[LED_CNT + 16 + 1];
    size_t count = 0;
    if (whole_state) {
        // The kernel passes on only the lights that change, so writing all
        // of them costs nothing where they already agree.
        for (int code = 0; code < LED_CNT; code++) {
            if (bit_is_set(lights->leds_present, code)) {
                out[count++] = make_event(0, EV_LED, code, bit_is_set(leds, code) ? 1 : 0);
            }
        }
    }
    for (size_t i = 0; i < got; i++) {
        if ((in[i].type == EV_LED && !whole_state) || in[i].type == EV_SND) {
            out[count++] = in[i];
        }
    }
    if (count == 0) {
        return;
    }
    out[count++] = make_event(0, EV_SYN, SYN_REPORT, 0);
    // Like writes to the virtual keyboard, a failed one changes nothing.
    (void)!write(lights->keyboard_fd, out, count * sizeof out[0]);
}

loop_result run_once(event_loop *loop, int timeout_ms) {
    if (g_continued != 0 && loop->lights.uinput_fd >= 0) {
        g_continued = 0;
        forward_output_events(&loop->lights);
    }
    // The one place the trace is handed on: the lines of what was read so
    // far go to standard output's writer before the loop waits.
    fflush(loop->input.out->log);
    epoll_event ready[2];
    const int n = epoll_wait(loop->epoll_fd, ready, 2, timeout_ms);
    if (n < 0) {
        return errno == EINTR ? loop_result::go_on : loop_result::wait_failed;
    }
    unsigned what = 0;
    for (int i = 0; i < n; i++) {
        what |= ready[i].data.u32;
    }
    if ((what & wait_keyboard) != 0) {
        // A frame is handed out whole: after its report the wait tells
        // whether another is queued, at no extra read.
        read_outcome got;
        while ((got = read_record(loop)) == read_outcome::record) {
        }
        return got == read_outcome::gone ? loop_result::device_gone : loop_result::go_on;
    }
    if ((what & wait_lights) != 0) {
        forward_output_events(&loop->lights);
    }
    return loop_result::go_on;
}

loop_result run_event_loop(event_loop *loop) {
    loop_result result;
    while ((result = run_once(loop, -1)) == loop_result::go_on) {
    }
    return result;
}
