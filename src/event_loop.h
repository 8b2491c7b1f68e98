// The loop: one wait on the keyboard and the desktop's lights; the
// keyboard's records read one at a time and handed to the filter; lights
// passed on when the keyboard has nothing.
#pragma once

#include <cstdint>

#include "key_input.h"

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

struct event_loop {
    key_input input;
    int keyboard_fd;
    light_relay lights;
    // The one wait: an epoll set of the keyboard and the lights' descriptors,
    // made once at start-up (registering once costs less per frame than
    // poll's registering at every call).
    int epoll_fd;
};

// Why the loop could not be set up: what failed, and its errno.
struct loop_setup_error {
    const char *what; // nullptr: nothing failed
    int err;
};

// Makes every descriptor the loop reads non-blocking, so that no read can
// hold it, and the epoll set of them. Until it succeeds the loop must not
// run; stop_event_loop undoes it.
loop_setup_error start_event_loop(event_loop *loop, int keyboard_fd);

// Right after the grab: reads what is already queued, and drops what is
// stamped before grab_usec. Only records queued at the grab can be stale, so
// after this the clock decides nothing, however it is stepped.
loop_result drain_queued(event_loop *loop, int64_t grab_usec);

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

// One turn: hands the trace on, waits (at most timeout_ms; -1 for ever) and
// handles what is ready. A waiting key always goes first: lights are passed
// on only when the keyboard has nothing. After the program was stopped and
// continued, the keyboard is set to the clone's whole light state: uinput's
// queue of 16 may have wrapped meanwhile to look empty, and then nothing
// would say that the lights changed.
loop_result run_once(event_loop *loop, int timeout_ms);

// Returns only when the keyboard has gone away or the wait failed.
loop_result run_event_loop(event_loop *loop);

// Closes the epoll set.
void stop_event_loop(event_loop *loop);
