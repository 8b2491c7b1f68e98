// keyfilter's one run, from the command line to the end: one record owns the
// keyboard, the clone, the trace and what the service manager is told, and
// every way the run can end goes through end_program.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

#include "event_loop.h"
#include "light_relay.h"
#include "log_output.h"
#include "source_device.h"
#include "virtual_keyboard.h"

struct libevdev;
struct libevdev_uinput;

// Sent by the service's stop command when the service manager restarts the
// service rather than stopping it: the run hands its keyboard and clone on.
constexpr int hand_on_signal = SIGUSR1;
// How long a stop waits for the keys held on the clone to come up.
constexpr int64_t stop_wait_usec = 2000000;

enum class end_kind {
    running, // not ended yet
    failed,  // could not start, or could not go on: status 255
    gone,    // the keyboard went away: status 0, nothing to retry
    stopped, // a signal ended it: status 0
};

struct program_end {
    end_kind kind;
    int signal;       // for stopped
    char reason[512]; // for failed: the line that says why, as printed
};

struct program {
    const char *path; // the keyboard's, as given
    int source_fd;
    bool lights_writable; // opened read-write: the desktop's lights reach it
    libevdev *dev;
    source_kind kind;
    int uinput_fd;       // the clone's uinput descriptor
    libevdev_uinput *clone; // libevdev's handle of a clone this run made, or nullptr
    std::string clone_syspath;
    std::string clone_node;
    // Across a restart (under a service manager with a file descriptor
    // store): what the run before handed on, -1 where nothing: its keyboard
    // descriptor, grabbed; its clone's uinput descriptor; the state memfd.
    int kept_keyboard_fd;
    int kept_clone_fd;
    int kept_state_fd;
    bool store;       // the keyboard and the clone are kept in the store while it runs
    bool taken_over;  // this run goes on with the keyboard and clone of the run before
    bool state_known; // and with its state; otherwise the clone is brought in line
    int props_fd;     // taken over: a descriptor of its own for libevdev, never read
    // Standard output until the keyboard is taken, then the writer's stream,
    // which never holds the loop.
    FILE *out;
    log_output queue;
    bool writer_started;
    int signal_fd;
    bool notify;    // a service manager listens
    bool ready;     // it was told that the filter runs
    bool filtering; // the keyboard was taken: it is let go in order
    // How long start-up has waited for keys to come up, and whether it said so.
    unsigned keys_waited_usec;
    bool keys_wait_told;
    uinput_output output;
    key_sink sink;
    clone_lights clone_leds;
    event_loop loop;
    program_end end;
};

// A failure whose line is in p->end.reason: printed now (hints may follow
// it) and kept for the service manager.
void program_failed(program *p);

// A failure: the line that says why, made as printf makes it.
template <typename... Args> void program_fail(program *p, const char *format, Args... args) {
    if constexpr (sizeof...(Args) == 0) {
        snprintf(p->end.reason, sizeof p->end.reason, "%s", format);
    } else {
        snprintf(p->end.reason, sizeof p->end.reason, format, args...);
    }
    program_failed(p);
}

// Tells a service manager that listens that the filter runs.
void tell_ready(program *p);

// Across a restart (restart.cpp). What the service manager kept of the run
// before; run first.
void collect_kept_descriptors(program *p);
// Goes on with the kept keyboard and clone if they are this keyboard's and
// its clone; otherwise lets them go, and the run starts as a first one.
void take_over(program *p);
// Once the loop is set up: the clone brought in line where the state is not
// known, the filter told ready.
void resume(program *p);
// The keyboard and the clone into the store, so that a crash or a restart
// keeps them.
void store_descriptors(program *p);
// The end of a run that hands on (a restart): what is queued is filtered,
// the state saved in the store; the grab and the clone stay.
void hand_on(program *p);
// An ordered end: nothing of this run stays in the store.
void forget_stored(program *p);

// Signals and their dispositions as the run needs them, however the process
// was started.
void prepare_process();

// Reads the command line, opens the keyboard and makes its clone. Sets
// p->end unless it is still running.
void start_program(program *p, int argc, char **argv);

// Takes the keyboard and filters until the run ends; sets p->end.
void run_program(program *p);

// The one end: the keyboard and the clone are let go in order, the last
// line is printed and told to the service manager, and the trace gets a
// bounded time to be written. Returns the exit status.
int end_program(program *p);
