// The loop: one wait on the keyboard, the desktop's lights and the signals;
// what is ready is read and handed on: records to the filter, lights to the
// relay, a signal to the stop or the lights.
#pragma once

#include <cstdint>

#include "hand_over.h"
#include "key_input.h"
#include "light_relay.h"

// Takes (on 1) or lets go (on 0) of the keyboard's grab; 0 or an errno value.
using grab_setter = int (*)(void *ctx, int on);
// Now, on the records' clock, in microseconds.
using record_clock = int64_t (*)(void *ctx);
// Gives the other readers the release of a key they hold (pressed again and
// released, written to the keyboard's node while the grab is let go).
using release_giver = void (*)(void *ctx, int code);
// Tells the service manager what the filter has changed so far.
using status_reporter = void (*)(void *ctx, const filter_counts *counts);

// How often the counts are told at most, by the records' own times.
constexpr int64_t status_interval_usec = 1000000;

struct event_loop {
    key_input input;
    int keyboard_fd;
    light_relay lights;
    // The signals that stop the program, and SIGCONT, read as records of
    // their own (signalfd), so that a signal is handled where and when the
    // loop is ready for it; -1: none.
    int signal_fd;
    // The one wait: an epoll set of the descriptors above, made once at
    // start-up (registering once costs less per frame than poll's
    // registering at every call).
    int epoll_fd;
    grab_setter set_grab;
    void *grab_ctx;
    record_clock now_usec;
    void *clock_ctx;
    // nullptr: releases owed to the other readers are forgotten.
    release_giver give_release;
    void *give_ctx;
    // nullptr: the counts are told to no one. Otherwise they are told when
    // they changed, at most once a status_interval_usec of the records'
    // time, and a change that no later key tells is told after a wait of
    // that long.
    status_reporter report_status;
    void *status_ctx;
    filter_counts reported;
    int64_t reported_usec;
    int grab_error;  // why taking the grab again failed, once the loop ended for it
    int stop_signal; // the signal that ended the loop
};

// Why the loop could not be set up: what failed, and its errno.
struct loop_setup_error {
    const char *what; // nullptr: nothing failed
    int err;
};

// Makes every descriptor the loop reads non-blocking, so that no read can
// hold it, and the epoll set of them (signal_fd included where it is set).
// Until it succeeds the loop must not run.
loop_setup_error start_event_loop(event_loop *loop, int keyboard_fd);

// The signals the loop reads from its signal descriptor: those that end the
// program, and SIGCONT.
void loop_signals(sigset_t *set);

// Takes the grab, then reads what is queued: what the other readers got
// before it stays theirs, and a key they still hold down makes the loop let
// the grab go until every key is up. 0 or the grab's errno value.
int take_keyboard(event_loop *loop);

// One turn: hands the trace on, waits (at most timeout_ms; -1 for ever) and
// handles what is ready, a waiting key first.
loop_result run_once(event_loop *loop, int timeout_ms);

// Returns when the keyboard has gone away, a signal stopped it, the wait
// failed or the grab could not be taken again.
loop_result run_event_loop(event_loop *loop);

// The ordered end: what is queued is read and filtered, the grab is let go
// (what came meanwhile sorted by that moment), and what the clone still
// holds is released (the descriptors stay open; the clone is the caller's
// to destroy).
void let_keyboard_go(event_loop *loop);

// Before an ordered end: the loop goes on (signals aside) until the clone
// holds no key, the keyboard is gone, or limit_usec has passed, so that a
// key held through a stop stays down for the desktop until it comes up and
// what is typed meanwhile reaches the clone.
void finish_held_keys(event_loop *loop, int64_t limit_usec);

// Reads and filters what is queued, as the loop would; false when the
// keyboard is gone.
bool read_queued(event_loop *loop);

// Closes the epoll set.
void close_event_loop(event_loop *loop);
