#include "log_output.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Appends one whole line, or drops it. The notice of earlier drops goes
// first, where the lines are missing.
void commit_line(log_output *out, const char *text, size_t n) {
    char notice[96];
    size_t notice_len = 0;
    if (out->dropped != 0) {
        int w = snprintf(notice, sizeof notice,
                         "keyfilter: %lu lines dropped: standard output was not taking them\n",
                         out->dropped);
        notice_len = w > 0 ? static_cast<size_t>(w) : 0;
    }
    if (out->len + notice_len + n > log_buffer_size) {
        out->dropped++;
        return;
    }
    if (out->start + out->len + notice_len + n > log_buffer_size) {
        memmove(out->buf, out->buf + out->start, out->len);
        out->start = 0;
    }
    char *end = out->buf + out->start + out->len;
    memcpy(end, notice, notice_len);
    memcpy(end + notice_len, text, n);
    out->len += notice_len + n;
    out->dropped = 0;
}

// One attempt to write the start of the buffer; the byte count written, 0
// when the descriptor takes nothing now, -1 when it never will.
ssize_t write_some(log_output *out) {
    const char *p = out->buf + out->start;
    for (;;) {
        ssize_t n = 0;
        switch (out->route) {
        case log_route::discard:
            return -1;
        case log_route::socket:
            n = send(out->fd, p, out->len, MSG_DONTWAIT | MSG_NOSIGNAL);
            break;
        case log_route::pipe_poll: {
            // A pipe that reports POLLOUT has room for PIPE_BUF bytes, which
            // it takes whole.
            pollfd pf{out->fd, POLLOUT, 0};
            if (poll(&pf, 1, 0) <= 0 || (pf.revents & POLLOUT) == 0) {
                return (pf.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? -1 : 0;
            }
            n = write(out->fd, p, std::min<size_t>(out->len, PIPE_BUF));
            break;
        }
        case log_route::file:
        case log_route::own_nonblock:
            n = write(out->fd, p, out->len);
            break;
        }
        if (n >= 0) {
            return n;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

size_t count_lines(const char *p, size_t n) {
    return static_cast<size_t>(std::count(p, p + n, '\n'));
}

ssize_t stream_write(void *cookie, const char *bytes, size_t n) {
    auto *out = static_cast<log_output *>(cookie);
    log_output_put(out, bytes, n);
    log_output_flush(out);
    return static_cast<ssize_t>(n);
}

int stream_close(void * /*cookie*/) { return 0; }

} // namespace

void log_output_init(log_output *out, int fd) {
    out->route = log_route::discard;
    out->fd = -1;
    out->own_fd = false;
    out->start = 0;
    out->len = 0;
    out->line_len = 0;
    out->line_too_long = false;
    out->dropped = 0;
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) < 0) {
        return;
    }
    out->fd = fd;
    if (S_ISREG(st.st_mode)) {
        out->route = log_route::file;
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        out->route = log_route::socket;
        return;
    }
    // A pipe or a terminal opened anew is a description of our own, whose
    // flags are ours to change; a socket cannot be opened this way.
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
        out->route = log_route::own_nonblock;
        out->fd = own;
        out->own_fd = true;
        return;
    }
    if (S_ISFIFO(st.st_mode)) {
        out->route = log_route::pipe_poll;
        return;
    }
    // A terminal we cannot reopen: a write to it waits until every byte is
    // out, whatever poll said, so nothing is written.
    out->route = log_route::discard;
    out->fd = -1;
}

void log_output_put(log_output *out, const char *bytes, size_t n) {
    while (n > 0) {
        const char *nl = static_cast<const char *>(memchr(bytes, '\n', n));
        size_t piece = nl != nullptr ? static_cast<size_t>(nl - bytes) + 1 : n;
        if (!out->line_too_long && out->line_len + piece <= sizeof out->line) {
            memcpy(out->line + out->line_len, bytes, piece);
            out->line_len += piece;
        } else {
            out->line_too_long = true;
        }
        if (nl != nullptr) {
            if (out->line_too_long || out->route == log_route::discard) {
                out->dropped++;
            } else {
                commit_line(out, out->line, out->line_len);
            }
            out->line_len = 0;
            out->line_too_long = false;
        }
        bytes += piece;
        n -= piece;
    }
}

void log_output_flush(log_output *out) {
    while (out->len > 0) {
        ssize_t n = write_some(out);
        if (n < 0) {
            // The reader is gone for good: what waits will never be read.
            out->dropped += count_lines(out->buf + out->start, out->len);
            out->start = 0;
            out->len = 0;
            return;
        }
        if (n == 0) {
            return;
        }
        out->start += static_cast<size_t>(n);
        out->len -= static_cast<size_t>(n);
        if (out->len == 0) {
            out->start = 0;
            // Output flows again: say what was lost, right where it was.
            if (out->dropped != 0) {
                commit_line(out, "", 0);
            }
        }
    }
}

size_t log_output_pending(const log_output *out) { return out->len; }

int log_output_wait_fd(const log_output *out) {
    if (out->route == log_route::discard || out->route == log_route::file) {
        return -1;
    }
    return out->fd;
}

void log_output_close(log_output *out) {
    if (out->own_fd) {
        close(out->fd);
    }
    out->own_fd = false;
    out->fd = -1;
    out->route = log_route::discard;
}

FILE *log_output_stream(log_output *out) {
    cookie_io_functions_t io{};
    io.write = stream_write;
    io.close = stream_close;
    FILE *f = fopencookie(out, "w", io);
    if (f != nullptr) {
        setvbuf(f, nullptr, _IOFBF, 1 << 16);
    }
    return f;
}
