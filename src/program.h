// keyfilter's one run, from the command line to the end: one record owns the
// keyboard, the clone, the trace and what the service manager is told, and
// every way the run can end goes through end_program.
#pragma once

#include <cstdio>

#include "event_loop.h"
#include "light_relay.h"
#include "log_output.h"
#include "source_device.h"
#include "virtual_keyboard.h"

struct libevdev;
struct libevdev_uinput;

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
    int uinput_fd;
    libevdev_uinput *clone;
    const char *clone_node;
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
