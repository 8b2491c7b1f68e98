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

const char *const usage = "usage: keyfilter-pipe [-v]... [--evemu] [--counts]\n"
                          "  reads input_event records on standard input and writes the\n"
                          "  filtered key events, each with its SYN_REPORT, on standard output;\n"
                          "  --evemu reads and writes evemu-record text instead, without pausing;\n"
                          "  --counts says at the end, on standard error, what the filter changed\n";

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

// Evemu lines are short; a longer one is not a recording, and reading it
// whole would let the input decide how much memory is used.
constexpr size_t max_line = 4096;
// How much of a bad line the message shows.
constexpr int shown_chars = 80;

enum class line_read { line, end, too_long, nul };

// Reads one line without its line break into buf (max_line + 1 bytes).
line_read read_line(FILE *in, char *buf) {
    size_t len = 0;
    bool too_long = false;
    bool nul = false;
    int c;
    while ((c = getc(in)) != EOF && c != '\n') {
        nul = nul || c == '\0';
        if (len < max_line) {
            buf[len++] = static_cast<char>(c);
        } else {
            too_long = true;
        }
    }
    buf[len] = '\0';
    if (c == EOF && len == 0 && !too_long) {
        return line_read::end;
    }
    return too_long ? line_read::too_long : nul ? line_read::nul : line_read::line;
}

int run_evemu(pipe_filter *pf) {
    static char line[max_line + 1];
    long number = 0;
    int status = 0;
    int err = 0;
    line_read got;
    while ((got = read_line(stdin, line)) != line_read::end) {
        number++;
        if (got == line_read::nul) {
            fprintf(stderr, "keyfilter-pipe: line %ld: NUL byte in the text\n", number);
            status = 1;
            break;
        }
        if (got == line_read::too_long) {
            fprintf(stderr, "keyfilter-pipe: line %ld: longer than %zu bytes: %.*s...\n", number,
                    max_line, shown_chars, line);
            status = 1;
            break;
        }
        input_event ev{};
        const char *why = nullptr;
        evemu_line_kind kind = parse_evemu_line(line, &ev, &why);
        if (kind == evemu_line_kind::malformed) {
            fprintf(stderr, "keyfilter-pipe: line %ld: %s: %.*s%s\n", number, why, shown_chars,
                    line, strlen(line) > static_cast<size_t>(shown_chars) ? "..." : "");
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
    bool counts = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-v") == 0) {
            g_verbose = 1;
        } else if (strcmp(argv[i], "--counts") == 0) {
            counts = true;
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
    const int status = evemu ? run_evemu(&pf) : run_raw(&pf);
    if (counts && status == 0) {
        // The same words as the daemon's status and its last line.
        char changed[256];
        format_counts(&pf.input.state.counts, changed, sizeof changed);
        fprintf(stderr, "changed: %s\n", changed);
    }
    return status;
}
