#include "event_loop.h"

#include <cerrno>
#include <unistd.h>

void handle_read(event_loop *loop, const input_event *ev, ssize_t n, int read_errno) {
    if (n <= 0) {
        if (n < 0 && read_errno == ENODEV) {
            // The keyboard is gone and will never send the releases of the
            // keys it held: let them go now rather than leave them stuck.
            release_all_keys(loop->out);
        }
        sink_pause(loop->out, failed_read_pause_usec);
        return;
    }
    if (loop->drop_stale) {
        if (time_usec(record_time(ev)) < loop->stale_before_usec) {
            return;
        }
        loop->drop_stale = 0;
    }
    filter_record(&loop->state, ev, static_cast<int>(n), loop->out);
}

void loop_step(event_loop *loop, int fd) {
    input_event ev{};
    ssize_t n = read(fd, &ev, sizeof ev);
    handle_read(loop, &ev, n, n < 0 ? errno : 0);
}

void run_event_loop(event_loop *loop, int fd) {
    for (;;) {
        loop_step(loop, fd);
    }
}
