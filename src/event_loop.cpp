#include "event_loop.h"

#include "log_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdio_ext.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

void resync(event_loop *loop, key_time now) {
    unsigned char keys_down[key_state_size] = {};
    // Unreadable, the state counts as all keys up: a key released twice is
    // harmless, one left down repeats until it is pressed again.
    if (loop->read_key_state == nullptr || !loop->read_key_state(loop->key_state_ctx, keys_down)) {
        memset(keys_down, 0, sizeof keys_down);
    }
    resync_keys(&loop->state, keys_down, now, loop->out);
}

// Adds O_NONBLOCK to fd; returns its flags before, or -1 when they could not
// be changed.
int set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return -1;
    }
    return flags;
}

// What a ready descriptor in the wait is.
constexpr unsigned wait_keyboard = 1;
constexpr unsigned wait_lights = 2;
constexpr unsigned wait_log = 4;

void add_to_waiter(int waiter, int fd, unsigned what) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = what;
    epoll_ctl(waiter, EPOLL_CTL_ADD, fd, &ev);
}

void start_waiter(event_loop *loop, int fd) {
    loop->waiter_fd = epoll_create1(EPOLL_CLOEXEC);
    loop->waiter_log_fd = -1;
    loop->waiter_ready = 1;
    add_to_waiter(loop->waiter_fd, fd, wait_keyboard);
    if (loop->lights.uinput_fd >= 0) {
        add_to_waiter(loop->waiter_fd, loop->lights.uinput_fd, wait_lights);
    }
}

} // namespace

void stop_waiter(event_loop *loop) {
    if (loop->waiter_ready) {
        close(loop->waiter_fd);
        loop->waiter_ready = 0;
    }
}

bool read_device_key_state(void *fd, unsigned char *keys_down) {
    return ioctl(*static_cast<int *>(fd), EVIOCGKEY(key_state_size), keys_down) >= 0;
}

loop_result handle_read(event_loop *loop, const input_event *ev, ssize_t n, int read_errno) {
    if (n <= 0) {
        if (n < 0 && read_errno == ENODEV) {
            // The keyboard is gone and will never send the releases of the
            // keys it held: let them go now rather than leave them stuck.
            release_all_keys(loop->out);
            return loop_result::device_gone;
        }
        sink_pause(loop->out, failed_read_pause_usec);
        return loop_result::go_on;
    }
    if (loop->drop_stale && time_usec(record_time(ev)) < loop->stale_before_usec) {
        return loop_result::go_on;
    }
    if (ev->type == EV_SYN && g_verbose) {
        // A frame's trace and echo lines go out together, at its end.
        fflush(loop->out->log);
    }
    if (ev->type == EV_SYN && ev->code == SYN_DROPPED) {
        // The kernel threw queued records away, releases among them.
        loop->resyncing = 1;
        return loop_result::go_on;
    }
    if (loop->resyncing) {
        if (ev->type == EV_SYN && ev->code == SYN_REPORT) {
            loop->resyncing = 0;
            resync(loop, record_time(ev));
        }
        return loop_result::go_on;
    }
    filter_record(&loop->state, ev, static_cast<int>(n), loop->out);
    return loop_result::go_on;
}

void flush_before_blocking(event_loop *loop, int fd) {
    if (!g_verbose || __fpending(loop->out->log) == 0) {
        return;
    }
    // Lines are never held back while the program waits: a reader of the
    // trace sees each record's lines before the next read blocks.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) {
        fflush(loop->out->log);
    }
}

loop_result loop_step(event_loop *loop, int fd) {
    flush_before_blocking(loop, fd);
    input_event ev{};
    ssize_t n = read(fd, &ev, sizeof ev);
    return handle_read(loop, &ev, n, n < 0 ? errno : 0);
}

loop_result drain_queued(event_loop *loop, int fd, int64_t grab_usec) {
    const int flags = set_nonblocking(fd);
    if (flags < 0) {
        return loop_result::go_on;
    }
    loop->drop_stale = 1;
    loop->stale_before_usec = grab_usec;
    loop_result result = loop_result::go_on;
    for (;;) {
        input_event ev{};
        ssize_t n = read(fd, &ev, sizeof ev);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            break;
        }
        result = handle_read(loop, &ev, n, n < 0 ? errno : 0);
        if (result != loop_result::go_on || n <= 0) {
            break;
        }
    }
    loop->drop_stale = 0;
    fcntl(fd, F_SETFL, flags);
    return result;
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
    ssize_t n = read(lights->uinput_fd, in, sizeof in);
    if (n <= 0) {
        return;
    }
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
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof in[0]; i++) {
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

loop_result wait_step(event_loop *loop, int fd) {
    if (!loop->wait_first) {
        input_event ev{};
        ssize_t n = read(fd, &ev, sizeof ev);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            loop->wait_first = 1;
            return loop_result::go_on;
        }
        loop_result result = handle_read(loop, &ev, n, n < 0 ? errno : 0);
        // A frame is handed out whole: after its report, the queue holds
        // whole frames or nothing, and the wait tells which.
        if (n == static_cast<ssize_t>(sizeof ev) && ev.type == EV_SYN && ev.code == SYN_REPORT) {
            loop->wait_first = 1;
        }
        return result;
    }
    if (g_verbose) {
        fflush(loop->out->log);
    }
    if (!loop->waiter_ready) {
        start_waiter(loop, fd);
    }
    // Standard output is waited for only while bytes wait for it.
    const int log_fd = loop->log_queue != nullptr ? log_output_poll_fd(loop->log_queue) : -1;
    if (log_fd != loop->waiter_log_fd) {
        if (loop->waiter_log_fd >= 0) {
            epoll_ctl(loop->waiter_fd, EPOLL_CTL_DEL, loop->waiter_log_fd, nullptr);
        }
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u32 = wait_log;
        loop->waiter_log_fd =
            log_fd >= 0 && epoll_ctl(loop->waiter_fd, EPOLL_CTL_ADD, log_fd, &ev) == 0 ? log_fd : -1;
    }
    epoll_event ready[3];
    const int n = epoll_wait(loop->waiter_fd, ready, 3, -1);
    unsigned what = 0;
    for (int i = 0; i < n; i++) {
        what |= ready[i].data.u32;
    }
    if ((what & wait_keyboard) != 0) {
        loop->wait_first = 0;
        return loop_result::go_on;
    }
    if ((what & wait_lights) != 0) {
        forward_output_events(&loop->lights);
    }
    if ((what & wait_log) != 0) {
        log_output_flush(loop->log_queue);
    }
    return loop_result::go_on;
}

loop_result run_event_loop(event_loop *loop, int fd) {
    const bool nonblocking = set_nonblocking(fd) >= 0;
    if (!nonblocking) {
        loop->lights.uinput_fd = -1; // keys first: without lights, rather than without keys
    }
    loop->wait_first = 1;
    for (;;) {
        loop_result result = nonblocking ? wait_step(loop, fd) : loop_step(loop, fd);
        if (result == loop_result::device_gone) {
            stop_waiter(loop);
            return result;
        }
    }
}
