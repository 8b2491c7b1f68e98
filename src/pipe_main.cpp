// keyfilter-pipe: the same filter between standard input and standard
// output, as raw input_event records (a plugin for interception-tools
// chains) or as evemu-record text (a replay of recordings).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "evemu_text.h"
#include "pipe_output.h"

namespace {

const char *const usage = "usage: keyfilter-pipe [-v]... [--evemu]\n"
                          "  reads input_event records on standard input and writes the\n"
                          "  filtered key events, each with its SYN_REPORT, on standard output;\n"
                          "  --evemu reads and writes evemu-record text instead, without pausing\n";

int fail_write(int err) {
    fprintf(stderr, "keyfilter-pipe: can't write to standard output: %s\n", strerror(err));
    return 1;
}

int run_raw(pipe_filter *pf) {
    input_event ev;
    for (;;) {
        size_t got = fread(&ev, 1, sizeof ev, stdin);
        if (got == sizeof ev) {
            if (int err = pipe_filter_record(pf, &ev); err != 0) {
                return fail_write(err);
            }
            continue;
        }
        if (ferror(stdin)) {
            fprintf(stderr, "keyfilter-pipe: can't read standard input: %s\n", strerror(errno));
            return 1;
        }
        if (got == 0) {
            return 0;
        }
        fprintf(stderr, "keyfilter-pipe: standard input ended inside a record (%zu of %zu bytes)\n",
                got, sizeof ev);
        return 1;
    }
}

int run_evemu(pipe_filter *pf) {
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    long number = 0;
    int status = 0;
    int err = 0;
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
        if ((err = pipe_filter_record(pf, &ev)) != 0) {
            break;
        }
    }
    free(line);
    if (status == 0 && ferror(stdin)) {
        fprintf(stderr, "keyfilter-pipe: can't read standard input: %s\n", strerror(errno));
        status = 1;
    }
    if (fflush(stdout) != 0 && err == 0) {
        err = errno;
    }
    if (err != 0) {
        return fail_write(err);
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
    static pipe_filter pf;
    pipe_filter_init(&pf, STDOUT_FILENO, evemu ? stdout : nullptr, !evemu, stderr);
    return evemu ? run_evemu(&pf) : run_raw(&pf);
}
