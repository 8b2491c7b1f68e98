// The read loop: one record per read from the physical keyboard, each run
// through the filter, and what happens around the records (failed reads,
// records queued before the grab, a keyboard that goes away).
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "key_filter.h"

// Pause after a failed read, so that a vanished device is not read in a
// tight loop.
constexpr unsigned failed_read_pause_usec = 50000;

// Everything the read loop keeps between reads.
struct event_loop {
    filter_state state;
    key_sink *out;
    // Records queued before the grab were seen by the desktop already; while
    // drop_stale is set, records stamped before stale_before_usec are dropped.
    int drop_stale;
    int64_t stale_before_usec;
};

// One read's outcome: n is read()'s result and read_errno its errno.
void handle_read(event_loop *loop, const input_event *ev, ssize_t n, int read_errno);

// Reads one record from fd and handles it.
void loop_step(event_loop *loop, int fd);

[[noreturn]] void run_event_loop(event_loop *loop, int fd);
