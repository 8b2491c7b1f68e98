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

// Fills keys_down (key_state_size bytes) with the keyboard's key state;
// false when it cannot be read.
using key_state_reader = bool (*)(void *ctx, unsigned char *keys_down);

// Everything the read loop keeps between reads.
struct event_loop {
    filter_state state;
    key_sink *out;
    // Where the key state comes from after events were lost.
    key_state_reader read_key_state;
    void *key_state_ctx;
    // Set by SYN_DROPPED: records are discarded up to and including the next
    // SYN_REPORT, then the output is brought in line with the key state.
    int resyncing;
    // While drop_stale is set, records stamped before stale_before_usec are
    // dropped: they were queued before the grab, and the desktop saw them.
    int drop_stale;
    int64_t stale_before_usec;
};

enum class loop_result {
    go_on,
    device_gone, // the keyboard went away; what was down is released
};

// One read's outcome: n is read()'s result and read_errno its errno.
loop_result handle_read(event_loop *loop, const input_event *ev, ssize_t n, int read_errno);

// The key state of an event device: ctx points at its descriptor.
bool read_device_key_state(void *fd, unsigned char *keys_down);

// With the trace on, writes out its pending lines unless a record is
// waiting on fd.
void flush_before_blocking(event_loop *loop, int fd);

// Reads one record from fd and handles it.
loop_result loop_step(event_loop *loop, int fd);

// Right after the grab: reads what is already queued without blocking, and
// drops what is stamped before grab_usec. Only records queued at the grab
// can be stale, so after this the clock decides nothing, however it is
// stepped.
loop_result drain_queued(event_loop *loop, int fd, int64_t grab_usec);

// Output events that the desktop wrote to the virtual keyboard (lights,
// sounds), read from its uinput descriptor and written to the keyboard,
// each batch with its own SYN_REPORT. Force-feedback requests are not for
// a keyboard and are dropped.
void forward_output_events(int uinput_fd, int keyboard_fd);

// One step with the lights on; fd must be non-blocking. A key record
// waiting is read and handled; only when none waits does it wait on both
// descriptors and forward output events, so a light never delays a key.
loop_result wait_step(event_loop *loop, int fd, int uinput_fd);

// Returns only when the keyboard has gone away. With uinput_fd at -1 (the
// keyboard could not be opened for writing) only the keyboard is read.
loop_result run_event_loop(event_loop *loop, int fd, int uinput_fd);
