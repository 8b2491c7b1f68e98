// Standard output for a program that holds a keyboard: lines that standard
// output cannot take at once wait in a bounded buffer, and when that is full
// they are dropped and counted. Nothing written here ever blocks, so a pipe
// nobody reads, a terminal stopped with Ctrl+S or a slow journal never holds
// back a key.
#pragma once

#include <cstddef>
#include <cstdio>

// How bytes reach the descriptor, chosen once from what it is.
enum class log_route {
    discard,      // nothing can be written without blocking: lines are counted only
    file,         // a regular file: writes do not wait on a reader
    socket,       // send() with MSG_DONTWAIT (the journal's stream socket)
    own_nonblock, // a description of our own, non-blocking (a pipe or terminal reopened)
    pipe_poll,    // a pipe we could not reopen: poll, then at most PIPE_BUF bytes
};

constexpr size_t log_buffer_size = 1 << 16;

struct log_output {
    log_route route;
    int fd;
    bool own_fd; // fd was opened here and is closed by log_output_close
    // Whole lines waiting, from buf[start] to buf[start + len].
    char buf[log_buffer_size];
    size_t start;
    size_t len;
    // The line being put together from the stream's chunks.
    char line[1024];
    size_t line_len;
    bool line_too_long;
    unsigned long dropped; // lines dropped since the last notice
};

// Sets out up for descriptor fd, which stays the caller's; fd's own file
// status flags are never changed (its description is shared with the shell
// or terminal that started the program).
void log_output_init(log_output *out, int fd);

// Takes the bytes of the stream: whole lines go into the buffer, or are
// dropped and counted when it is full. Writes nothing.
void log_output_put(log_output *out, const char *bytes, size_t n);

// Writes as much as the descriptor takes now, without blocking.
void log_output_flush(log_output *out);

// Bytes waiting to be written.
size_t log_output_pending(const log_output *out);

// The descriptor to wait on for POLLOUT while bytes are waiting, or -1 when
// waiting would not help (nothing is written, or a file that never waits).
int log_output_wait_fd(const log_output *out);

void log_output_close(log_output *out);

// A stdio stream that feeds out (fully buffered: fflush hands the bytes on
// and writes what the descriptor takes). out must outlive it.
FILE *log_output_stream(log_output *out);
