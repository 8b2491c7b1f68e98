/*
 * Runs input records through the filter and writes the key events that come out. For each record,
 * pipe_filter_record sets the clock and calls handle_read; the sink leads back to pipe_write_key
 * and pipe_pause, which share the clock, the last output time and the first write error in
 * pipe_output. pipe_filter_init has to come first.
 */
#include "pipe_output.h"

#include <cerrno>
#include <unistd.h>

#include "evemu_text.h"

namespace {

bool write_all(int fd, const void *buf, size_t size) {
    const char *p = static_cast<const char *>(buf);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 counts as failure too, or the loop could spin for ever; errno may then
        // still be 0.
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void pipe_write_key(void *ctx, int code, int value) {
    auto *out = static_cast<pipe_output *>(ctx);
    if (out->write_errno != 0) {
        return;
    }
    // With the last output at 1000, a clock of 900 still gives 1000, and 1200 gives 1200. The
    // first event takes the clock as it is.
    if (!out->wrote_any || out->now_usec > out->last_out_usec) {
        out->last_out_usec = out->now_usec;
    }
    out->wrote_any = true;
    const int64_t at = out->last_out_usec;
    const input_event frame[2] = {make_event(at, EV_KEY, code, value),
                                  make_event(at, EV_SYN, SYN_REPORT, 0)};
    // Cleared so that an older error is not reported for this write; EIO stands in when the
    // failure sets none.
    errno = 0;
    if (out->text) {
        print_evemu_event(out->text, &frame[0]);
        print_evemu_event(out->text, &frame[1]);
        if (ferror(out->text)) {
            out->write_errno = errno != 0 ? errno : EIO;
        }
        return;
    }
    // Both records in one write: to a pipe, that is all or nothing.
    if (!write_all(out->fd, frame, sizeof frame)) {
        out->write_errno = errno != 0 ? errno : EIO;
    }
}

void pipe_pause(void *ctx, unsigned usec) {
    auto *out = static_cast<pipe_output *>(ctx);
    // Added as unsigned, since signed overflow would be undefined.
    out->now_usec = static_cast<int64_t>(static_cast<uint64_t>(out->now_usec) + usec);
    if (out->text) {
        fprintf(out->text, "# pause %u us\n", usec);
    }
    if (out->sleep) {
        usleep(usec);
    }
}

} // namespace

key_sink pipe_key_sink(pipe_output *out, FILE *log) {
    return make_key_sink(pipe_write_key, pipe_pause, out, log);
}

void pipe_filter_init(pipe_filter *pf, int fd, FILE *text, bool sleep, FILE *log) {
    *pf = pipe_filter{};
    pf->out = pipe_output{fd, text, sleep, 0, 0, false, 0};
    pf->sink = pipe_key_sink(&pf->out, log);
    pf->input.out = &pf->sink;
}

int pipe_filter_record(pipe_filter *pf, const input_event *ev) {
    pf->out.now_usec = time_usec(record_time(ev));
    handle_read(&pf->input, ev, sizeof *ev, 0);
    return pf->out.write_errno;
}
