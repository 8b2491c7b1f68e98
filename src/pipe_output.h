// The sink of keyfilter-pipe: key events as raw input_event records on a
// descriptor, or as evemu text on a stream.
#pragma once

#include <cstdint>
#include <cstdio>

#include "virtual_keyboard.h"

struct pipe_output {
    int fd;      // raw records go here
    FILE *text;  // evemu lines go here instead, when set
    bool sleep;  // take the pauses for real
    // Records carry the time of the input record that made them, plus the
    // pauses taken since that record was read.
    int64_t now_usec;
    int write_errno; // the first failed write; after it nothing is written
};

// The sink; trace and echo lines go to log.
key_sink pipe_key_sink(pipe_output *out, FILE *log);
