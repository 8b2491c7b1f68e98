// Standard output for a program that holds a keyboard. The loop only puts
// whole lines into a bounded queue; a writer thread of its own takes them out
// and writes them with ordinary blocking writes. Whatever standard output
// does (a pipe nobody reads, a terminal stopped with Ctrl+S, a frozen or full
// file system, a slow journal), the loop never waits on it: lines that do not
// fit are dropped and counted, and the count comes out where they are
// missing. A reader that goes away ends the trace, not the filter.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <thread>

constexpr size_t log_buffer_size = 1 << 16;

struct log_output {
    int fd;
    std::thread writer;
    std::mutex lock; // guards what follows up to `line`
    std::condition_variable wake;
    bool stopping;
    bool finished; // the writer has ended
    std::condition_variable ended;
    // Whole lines waiting, and marks of gaps ("\0COUNT\n"), buf[0..len).
    char buf[log_buffer_size];
    size_t len;
    unsigned long dropped; // lines dropped since the last mark
    bool closed;           // the reader went away: nothing more is written
    // The loop's side only: the line being put together from the stream's
    // chunks.
    char line[1024];
    size_t line_len;
    bool line_too_long;
};

// Starts the writer for descriptor fd, which stays the caller's. false when
// no thread could be made (then nothing is written).
bool log_output_start(log_output *out, int fd);

// Takes the bytes of the stream: whole lines go into the queue, or are
// dropped and counted when it is full. Never waits for the writer.
void log_output_put(log_output *out, const char *bytes, size_t n);

// Bytes waiting for the writer.
size_t log_output_pending(log_output *out);

// Writes what is left, the count of what was dropped included (this may
// block: call it only once nothing is held), and stops the writer.
void log_output_finish(log_output *out);

// The same, waiting at most msec for the writer: false when it had not
// finished by then (it is left to the process's end, and out must not be
// used again).
bool log_output_finish_within(log_output *out, int msec);

// A stdio stream that feeds out (fully buffered: fflush hands the lines to
// the queue). out must outlive it.
FILE *log_output_stream(log_output *out);
