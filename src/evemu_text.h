// Reading and writing the text of evemu-record recordings.
#pragma once

#include <cstdio>
#include <linux/input.h>

enum class evemu_line_kind {
    event,     // an "E:" line
    passthru,  // header, description or comment: kept as it is
    malformed, // anything else
};

// Reads one line (without its line break). For an event line, fills ev.
// On malformed input, why says what is wrong.
evemu_line_kind parse_evemu_line(const char *line, input_event *ev, const char **why);

// Writes an event as an evemu "E:" line.
void print_evemu_event(FILE *out, const input_event *ev);
