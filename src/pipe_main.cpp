// keyfilter-pipe: the same filter between standard input and standard
// output, as raw input_event records (a plugin for interception-tools
// chains) or as evemu-record text (a replay of recordings).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "evemu_text.h"
#include "key_filter.h"
#include "pipe_output.h"
#include "virtual_keyboard.h"

namespace {

const char *const usage = "usage: keyfilter-pipe [-v]... [--evemu]\n"
                          "  reads input_event records on standard input and writes the\n"
                          "  filtered key events, each with its SYN_REPORT, on standard output;\n"
                          "  --evemu reads and writes evemu-record text instead, without pausing\n";

int fail_write(const pipe_output &out) {
    fprintf(stderr, "keyfilter-pipe: can't write to standard output: %s\n",
            strerror(out.write_errno));
    return 1;
}

// Reads as much as is there and runs every whole record through the filter;
// a record split across reads waits for its rest.
int run_raw(key_sink *sink, pipe_output *out) {
    filter_state st{};
    constexpr size_t record = sizeof(input_event);
    alignas(input_event) char buf[64 * sizeof(input_event)];
    size_t have = 0;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf + have, sizeof buf - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fprintf(stderr, "keyfilter-pipe: can't read standard input: %s\n", strerror(errno));
            return 1;
        }
        if (n == 0) {
            if (have == 0) {
                return 0;
            }
            fprintf(stderr,
                    "keyfilter-pipe: standard input ended inside a record (%zu of %zu bytes)\n",
                    have, record);
            return 1;
        }
        have += static_cast<size_t>(n);
        size_t done = 0;
        for (; have - done >= record; done += record) {
            input_event ev;
            memcpy(&ev, buf + done, record);
            out->now_usec = time_usec(record_time(&ev));
            filter_record(&st, &ev, static_cast<int>(record), sink);
            if (out->write_errno != 0) {
                return fail_write(*out);
            }
        }
        memmove(buf, buf + done, have - done);
        have -= done;
    }
}

int run_evemu(key_sink *sink, pipe_output *out) {
    filter_state st{};
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    long number = 0;
    int status = 0;
    while ((len = getline(&line, &cap, stdin)) >= 0) {
        number++;
        auto size = static_cast<size_t>(len);
        if (size > 0 && line[size - 1] == '\n') {
            line[--size] = '\0';
        }
        if (strlen(line) != size) {
            fprintf(stderr, "keyfilter-pipe: line %ld: NUL byte in the text\n", number);
            status = 1;
            break;
        }
        input_event ev{};
        const char *why = nullptr;
        evemu_line_kind kind = parse_evemu_line(line, &ev, &why);
        if (kind == evemu_line_kind::malformed) {
            fprintf(stderr, "keyfilter-pipe: line %ld: %s: %s\n", number, why, line);
            status = 1;
            break;
        }
        if (kind == evemu_line_kind::passthru) {
            // The header and comments come through, so that the output is a
            // recording too.
            if (line[0] != '\0') {
                puts(line);
            }
            continue;
        }
        out->now_usec = time_usec(record_time(&ev));
        filter_record(&st, &ev, static_cast<int>(sizeof ev), sink);
        if (out->write_errno != 0) {
            break;
        }
    }
    free(line);
    if (status == 0 && ferror(stdin)) {
        fprintf(stderr, "keyfilter-pipe: can't read standard input: %s\n", strerror(errno));
        status = 1;
    }
    if (fflush(stdout) != 0 && out->write_errno == 0) {
        out->write_errno = errno;
    }
    if (out->write_errno != 0) {
        return fail_write(*out);
    }
    return status;
}

} // namespace

int main(int argc, char **argv) {
    bool evemu = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-v") == 0) {
            g_verbose = 1;
        } else if (strcmp(argv[i], "--evemu") == 0) {
            evemu = true;
        } else {
            fputs(usage, stderr);
            return 2;
        }
    }
    // A closed output is reported as a write error instead of a silent death.
    signal(SIGPIPE, SIG_IGN);
    // The trace goes to standard error, line by line.
    setvbuf(stderr, nullptr, _IOLBF, 0);

    // Standard output carries the data: evemu text, or raw records that
    // really take the pauses.
    pipe_output out{STDOUT_FILENO, evemu ? stdout : nullptr, !evemu, 0, 0};
    key_sink sink = pipe_key_sink(&out, stderr);
    return evemu ? run_evemu(&sink, &out) : run_raw(&sink, &out);
}
