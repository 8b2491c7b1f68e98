/*
 * Binds two callbacks and their shared ctx into a sink, then forwards key events and pauses
 * straight to them, with no state kept between calls.
 */
#include "key_sink.h"

int g_verbose = 0;

key_sink make_key_sink(void (*write_key)(void *, int, int), void (*pause)(void *, unsigned),
                       void *ctx, FILE *log) {
    key_sink out{};
    out.write_key = write_key;
    out.pause = pause;
    out.ctx = ctx;
    out.log = log;
    return out;
}

void send_key_event(key_sink *out, int code, int value) {
    if (g_verbose) {
        // log is used only when g_verbose is non-zero; a press of code 30 shows as "type: 0x1
        // code: 30 value: 1".
        fprintf(out->log, "     type: 0x%x code: %d value: %x\n", EV_KEY, code,
                static_cast<unsigned>(value));
    }
    out->write_key(out->ctx, code, value);
}

void sink_pause(key_sink *out, unsigned usec) {
    out->pause(out->ctx, usec);
}
