// The key event filter: what to write to the virtual keyboard for each record
// read from the physical one.
#pragma once

#include <cstdint>
#include <linux/input.h>
#include <sys/types.h>

#include "virtual_keyboard.h"

struct key_time {
    int64_t sec;
    int64_t usec;
};

// All fields start at zero and are never reset by time.
struct filter_state {
    int32_t ctrl_state; // age of a held-back Left Ctrl press, 0 for none
    int32_t alt_state;  // the same for Left Alt
    int32_t ctrl_down;  // OR of the Left Ctrl states written and not released
    int32_t alt_down;
    int32_t drop_ctrl; // non-zero: Left Ctrl releases are swallowed
    int32_t drop_alt;
    int32_t skip_meta; // Left Meta presses and the next release are swallowed
    int32_t insert_down;
    int32_t pause_down;
    int32_t scroll_down;
    key_time last_key_time; // latest key record or special scan record
    key_time prev_key_time;
};

// The scan values that the filter turns into Insert, Pause and Scroll Lock.
bool is_special_scan(int32_t value);

// Microseconds, wrapping on overflow.
int64_t time_usec(key_time t);

// (later - earlier) in microseconds as a signed 64-bit value, wrapping on
// overflow rather than invoking undefined behaviour.
int64_t time_delta_usec(key_time later, key_time earlier);

key_time record_time(const input_event *ev);

// Runs one record (of any type but 0) through the filter. sz is the byte
// count of the read, shown in the trace.
void process_event(filter_state *st, const input_event *ev, int sz, key_sink *out);

// Runs one record read whole through the filter; synchronisation records
// are skipped.
void filter_record(filter_state *st, const input_event *ev, int sz, key_sink *out);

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
