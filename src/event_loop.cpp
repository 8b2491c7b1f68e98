#include "event_loop.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdio_ext.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

void resync(event_loop *loop) {
    unsigned char keys_down[key_state_size] = {};
    // Unreadable, the state counts as all keys up: a key released twice is
    // harmless, one left down repeats until it is pressed again.
    if (loop->read_key_state == nullptr || !loop->read_key_state(loop->key_state_ctx, keys_down)) {
        memset(keys_down, 0, sizeof keys_down);
    }
    resync_keys(&loop->state, keys_down, loop->out);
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

} // namespace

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
            resync(loop);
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

void forward_output_events(int uinput_fd, int keyboard_fd) {
    input_event in[16];
    ssize_t n = read(uinput_fd, in, sizeof in);
    if (n <= 0) {
        return;
    }
    input_event out[17];
    size_t count = 0;
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof in[0]; i++) {
        if (in[i].type == EV_LED || in[i].type == EV_SND) {
            out[count++] = in[i];
        }
    }
    if (count == 0) {
        return;
    }
    out[count++] = make_event(0, EV_SYN, SYN_REPORT, 0);
    // Like writes to the virtual keyboard, a failed one changes nothing.
    (void)!write(keyboard_fd, out, count * sizeof out[0]);
}

loop_result wait_step(event_loop *loop, int fd, int uinput_fd) {
    // A record waiting is read at once; only an empty queue leads to the
    // wait on both descriptors, so a light never goes before a key and a key
    // costs no extra system call.
    input_event ev{};
    ssize_t n = read(fd, &ev, sizeof ev);
    if (n >= 0 || errno != EAGAIN) {
        return handle_read(loop, &ev, n, n < 0 ? errno : 0);
    }
    if (g_verbose) {
        fflush(loop->out->log);
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {uinput_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) > 0 && fds[0].revents == 0 && (fds[1].revents & POLLIN) != 0) {
        forward_output_events(uinput_fd, fd);
    }
    return loop_result::go_on;
}

loop_result run_event_loop(event_loop *loop, int fd, int uinput_fd) {
    if (uinput_fd >= 0 && set_nonblocking(fd) < 0) {
        uinput_fd = -1; // keys first: without lights, rather than without keys
    }
    for (;;) {
        loop_result result = uinput_fd < 0 ? loop_step(loop, fd) : wait_step(loop, fd, uinput_fd);
        if (result == loop_result::device_gone) {
            return result;
        }
    }
}
