// Between a read and the filter: what a read's outcome means before a record
// reaches the rules (a failed read, a keyboard gone, records queued before
// the grab, events the kernel threw away). The daemon and keyfilter-pipe
// both hand every record in here.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "hand_over.h"
#include "key_filter.h"

// Pause after a failed read, so that a vanished device is not read in a
// tight loop.
constexpr unsigned failed_read_pause_usec = 50000;

// Fills keys_down (key_state_size bytes) with the keyboard's key state, and
// read_usec with the time it was read, on the records' clock (0: unknown);
// false when it cannot be read.
using key_state_reader = bool (*)(void *ctx, unsigned char *keys_down, int64_t *read_usec);

struct key_input {
    filter_state state;
    key_sink *out;
    // Where the key state comes from after events were lost; nullptr where
    // there is no keyboard to ask (keyfilter-pipe): every key counts as up.
    key_state_reader read_key_state;
    void *key_state_ctx;
    // Set by SYN_DROPPED: records are discarded up to and including the next
    // SYN_REPORT, then the output is brought in line with the key state.
    int resyncing;
    // Which records are the filter's while the grab changes hands.
    hand_over hand;
};

enum class loop_result {
    go_on,
    device_gone, // the keyboard went away; what was down is released
    wait_failed, // the loop cannot wait for its descriptors (errno says why)
    stopped,     // a signal ends the program
    grab_failed, // the grab could not be taken again
};

// One read's outcome: n is read()'s result and read_errno its errno.
loop_result handle_read(key_input *in, const input_event *ev, ssize_t n, int read_errno);

// The key state of an event device: ctx points at its descriptor. Its
// records are stamped with CLOCK_REALTIME, evdev's own clock.
bool read_device_key_state(void *fd, unsigned char *keys_down, int64_t *read_usec);
