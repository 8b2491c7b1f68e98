// The narrow seam every written key event and every pause goes through. The
// filter writes only here, so that the same rules run against the virtual
// keyboard, a pipe, and the tests' recorder.
#pragma once

#include <cstdio>
#include <linux/input.h>

// 0 or 1; set once at start-up. Switches on the trace and echo lines.
extern int g_verbose;

struct key_sink {
    // One key event; the sink adds the synchronisation report after it.
    void (*write_key)(void *ctx, int code, int value);
    void (*pause)(void *ctx, unsigned usec);
    void *ctx;
    // Trace and echo lines go here when g_verbose is set.
    FILE *log;
};

key_sink make_key_sink(void (*write_key)(void *, int, int), void (*pause)(void *, unsigned),
                       void *ctx, FILE *log);

// Writes one key event, echoing it first when verbose.
void send_key_event(key_sink *out, int code, int value);

void sink_pause(key_sink *out, unsigned usec);
