// The read loop: one record per read from the physical keyboard, each run
// through the filter, and what happens around the records (failed reads,
// records queued before the grab, a keyboard that goes away).
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "key_filter.h"

struct log_output;

// Pause after a failed read, so that a vanished device is not read in a
// tight loop.
constexpr unsigned failed_read_pause_usec = 50000;

// Fills keys_down (key_state_size bytes) with the keyboard's key state;
// false when it cannot be read.
using key_state_reader = bool (*)(void *ctx, unsigned char *keys_down);

// The lights' state of a device, one bit a light, as EVIOCGLED fills it.
constexpr size_t led_state_size = LED_CNT / 8 + 1;

// Fills leds (led_state_size bytes) with the clone's lights; false when they
// cannot be read.
using led_state_reader = bool (*)(void *ctx, unsigned char *leds);

// The desktop's lights and sounds, written to the clone and passed on to the
// keyboard, which only the holder of the grab may write to.
struct light_relay {
    int uinput_fd;   // where the desktop's writes arrive; -1: lights are not passed on
    int keyboard_fd; // the physical keyboard, opened read-write
    // The clone's whole light state: uinput's queue of 16 events wraps to
    // look empty when more come at once, so single events cannot be trusted.
    led_state_reader read_clone_leds;
    void *clone_leds_ctx;
    unsigned char leds_present[led_state_size]; // the lights the clone has
};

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
    // Set when a frame ended or the queue was empty: evdev hands out whole
    // frames only, so the next read waits in the one wait with the lights
    // and standard output, never in a read that fails.
    int wait_first;
    light_relay lights;
    // The trace and the status lines that standard output has not taken;
    // nullptr when the log is an ordinary stream.
    log_output *log_queue;
    // The one wait, on the keyboard, the lights and standard output: an
    // epoll set made at the first wait (registering once costs less per
    // frame than poll's registering at every call). waiter_log_fd is the
    // standard output descriptor in the set while bytes wait, or -1.
    int waiter_ready;
    int waiter_fd;
    int waiter_log_fd;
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

// The lights of an event device: ctx points at its descriptor.
bool read_device_leds(void *fd, unsigned char *leds);

// Sets the relay up: lights passed from uinput_fd to keyboard_fd, the
// clone's state read from *clone_fd (an event node of the clone, which must
// outlive the relay; nullptr passes the light events on as they come).
void init_light_relay(light_relay *lights, int uinput_fd, int keyboard_fd, int *clone_fd);

// Output events that the desktop wrote to the virtual keyboard, read from
// its uinput descriptor: sounds are passed on as they come, and the lights
// as the clone's whole state, so that the keyboard always ends as the clone
// is. One write with its own SYN_REPORT. Force-feedback requests are not
// for a keyboard and are dropped.
void forward_output_events(const light_relay *lights);

// One step on a non-blocking fd: reads a record, or, at a frame's end, waits
// in one epoll_wait for the keyboard, the lights and standard output. A waiting
// key always goes first: lights are passed on and the trace written only
// when the keyboard has nothing.
loop_result wait_step(event_loop *loop, int fd);

// Closes the wait's epoll set, if one was made.
void stop_waiter(event_loop *loop);

// Returns only when the keyboard has gone away.
loop_result run_event_loop(event_loop *loop, int fd);
