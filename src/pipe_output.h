// The filter of keyfilter-pipe: records in, key events out as raw
// input_event records on a descriptor, or as evemu text on a stream.
#pragma once

#include <cstdint>
#include <cstdio>

#include "key_input.h"

struct pipe_output {
    int fd;     // raw records go here
    FILE *text; // evemu lines go here instead, when set
    bool sleep; // take the pauses for real
    // Records carry the time of the input record that made them, plus the
    // pauses taken since that record was read.
    int64_t now_usec;
    int write_errno; // the first failed write; after it nothing is written
    // Output times never go back: a key written after a flushed modifier
    // can carry an earlier input time than the pauses reached.
    bool wrote_any;
    int64_t last_out_usec;
};

// The records go in where the daemon's reads go, with no keyboard whose key
// state could be read.
struct pipe_filter {
    key_input input;
    pipe_output out;
    key_sink sink;
};

// Sets up the filter in place (the sink points into it); trace and echo
// lines go to log.
void pipe_filter_init(pipe_filter *pf, int fd, FILE *text, bool sleep, FILE *log);

// Runs one record through the filter. Returns 0, or the errno of the first
// write that failed (now or before).
int pipe_filter_record(pipe_filter *pf, const input_event *ev);

// The sink alone, for other users of the record writer.
key_sink pipe_key_sink(pipe_output *out, FILE *log);
