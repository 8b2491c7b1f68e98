#include "log_output.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string notice(unsigned long count) {
    return "keyfilter: " + std::to_string(count) +
           " lines dropped: standard output was not taking them\n";
}

// One piece of what the writer writes: a line, or the notice of a gap.
struct piece {
    size_t end;           // offset in the text just after it
    unsigned long counts; // the lines it stands for: 1, or a notice's count
};

// Writes text whole with blocking writes; the bytes written.
size_t write_all(int fd, const char *text, size_t n, int *err) {
    size_t done = 0;
    while (done < n) {
        const ssize_t w = write(fd, text + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Someone made the description non-blocking: wait here, in the
            // writer, which holds nothing.
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, -1);
            continue;
        }
        *err = w < 0 ? errno : EIO;
        break;
    }
    return done;
}

// The writer's own state between chunks.
struct writer_state {
    unsigned long lost = 0; // lines not written, not yet told
    bool torn = false;      // a write stopped inside a line
};

// Writes one chunk taken from the queue: its lines, and a notice wherever
// lines are missing. What a failed write leaves unwritten is counted again.
void write_chunk(log_output *out, writer_state *ws, const char *chunk, size_t n) {
    std::string text;
    std::vector<piece> pieces;
    if (ws->torn) {
        text += '\n'; // the next line starts a line of its own
    }
    size_t at = 0;
    while (at < n) {
        const char *nl = static_cast<const char *>(memchr(chunk + at, '\n', n - at));
        const size_t end = nl != nullptr ? static_cast<size_t>(nl - chunk) + 1 : n;
        if (chunk[at] == '\0') {
            ws->lost += strtoul(chunk + at + 1, nullptr, 10);
        } else {
            if (ws->lost != 0) {
                text += notice(ws->lost);
                pieces.push_back({text.size(), ws->lost});
                ws->lost = 0;
            }
            text.append(chunk + at, end - at);
            pieces.push_back({text.size(), 1});
        }
        at = end;
    }
    if (text.empty() || (ws->torn && text.size() == 1)) {
        return;
    }
    int err = 0;
    const size_t done = write_all(out->fd, text.data(), text.size(), &err);
    if (done == text.size()) {
        ws->torn = false;
        return;
    }
    // What came out whole stays; every piece from the first one the write
    // did not finish is counted again, and a piece cut in two leaves the
    // next write to start a line of its own.
    size_t start = ws->torn ? 1 : 0;
    ws->torn = done < start;
    for (const piece &p : pieces) {
        if (p.end > done) {
            ws->lost += p.counts;
            ws->torn = ws->torn || start < done;
        }
        start = p.end;
    }
    if (err == EPIPE || err == EBADF || err == EINVAL) {
        std::lock_guard<std::mutex> guard(out->lock);
        out->closed = true; // the trace ends here; the filter goes on
        out->len = 0;
    }
}

// Tells what was dropped, when there is something to tell; a notice that
// does not go out whole is told again later.
void write_notice(log_output *out, writer_state *ws) {
    if (ws->lost == 0) {
        return;
    }
    std::string text;
    if (ws->torn) {
        text += '\n';
    }
    text += notice(ws->lost);
    int err = 0;
    const size_t done = write_all(out->fd, text.data(), text.size(), &err);
    if (done == text.size()) {
        ws->lost = 0;
        ws->torn = false;
    } else {
        ws->torn = ws->torn || done > 0; // still cut, or the notice is now
    }
}

void run_writer(log_output *out) {
    std::vector<char> taken(log_buffer_size);
    char *chunk = taken.data();
    writer_state ws;
    for (;;) {
        size_t n = 0;
        bool last = false;
        unsigned long dropped_at_end = 0;
        {
            std::unique_lock<std::mutex> guard(out->lock);
            out->wake.wait(guard, [out] { return out->len > 0 || out->stopping; });
            n = out->len;
            memcpy(chunk, out->buf, n);
            out->len = 0;
            last = out->stopping;
            if (last) {
                // Dropped after the last line that was queued: after it.
                dropped_at_end = out->dropped;
                out->dropped = 0;
            }
            if (out->closed) {
                return;
            }
        }
        write_chunk(out, &ws, chunk, n);
        if (last) {
            ws.lost += dropped_at_end;
            write_notice(out, &ws);
            break;
        }
        {
            // Standard output takes lines again and none waits: what was
            // dropped since the last queued line is told now, in its place.
            std::lock_guard<std::mutex> guard(out->lock);
            if (out->len == 0) {
                ws.lost += out->dropped;
                out->dropped = 0;
            }
        }
        write_notice(out, &ws);
    }
}

// Appends one whole line, or drops it; the mark of earlier drops goes first,
// where the lines are missing.
void commit_line(log_output *out, const char *text, size_t n) {
    std::lock_guard<std::mutex> guard(out->lock);
    if (out->closed) {
        return;
    }
    char mark[32];
    size_t mark_len = 0;
    if (out->dropped != 0) {
        const int w = snprintf(mark, sizeof mark, "%c%lu\n", '\0', out->dropped);
        mark_len = w > 0 ? static_cast<size_t>(w) : 0;
    }
    if (out->len + mark_len + n > log_buffer_size) {
        out->dropped++;
        return;
    }
    memcpy(out->buf + out->len, mark, mark_len);
    memcpy(out->buf + out->len + mark_len, text, n);
    out->len += mark_len + n;
    out->dropped = 0;
}

ssize_t stream_write(void *cookie, const char *bytes, size_t n) {
    log_output_put(static_cast<log_output *>(cookie), bytes, n);
    return static_cast<ssize_t>(n);
}

int stream_close(void * /*cookie*/) { return 0; }

} // namespace

bool log_output_start(log_output *out, int fd) {
    out->fd = fd;
    out->stopping = false;
    out->finished = false;
    out->len = 0;
    out->dropped = 0;
    out->closed = false;
    out->line_len = 0;
    out->line_too_long = false;
    try {
        out->writer = std::thread([out] {
            run_writer(out);
            std::lock_guard<std::mutex> guard(out->lock);
            out->finished = true;
            out->ended.notify_all();
        });
    } catch (const std::system_error &) {
        out->closed = true;
        return false;
    }
    return true;
}

// The end of a line too long for the queue's line: the rest is cut off,
// and the reader sees that it was.
constexpr char cut_mark[] = " [line cut]\n";

void log_output_put(log_output *out, const char *bytes, size_t n) {
    bool added = false;
    constexpr size_t room = sizeof out->line - (sizeof cut_mark - 1);
    while (n > 0) {
        const char *nl = static_cast<const char *>(memchr(bytes, '\n', n));
        const size_t part = nl != nullptr ? static_cast<size_t>(nl - bytes) + 1 : n;
        if (!out->line_too_long && out->line_len + part <= sizeof out->line) {
            memcpy(out->line + out->line_len, bytes, part);
            out->line_len += part;
        } else if (!out->line_too_long) {
            out->line_too_long = true;
            const size_t kept = out->line_len < room ? room - out->line_len : 0;
            memcpy(out->line + out->line_len, bytes, std::min(kept, part));
            out->line_len = std::min(out->line_len, room) + std::min(kept, part);
            memcpy(out->line + out->line_len, cut_mark, sizeof cut_mark - 1);
            out->line_len += sizeof cut_mark - 1;
        }
        if (nl != nullptr) {
            commit_line(out, out->line, out->line_len);
            added = true;
            out->line_len = 0;
            out->line_too_long = false;
        }
        bytes += part;
        n -= part;
    }
    if (added) {
        out->wake.notify_one();
    }
}

size_t log_output_pending(log_output *out) {
    std::lock_guard<std::mutex> guard(out->lock);
    return out->len;
}

void log_output_finish(log_output *out) {
    if (!out->writer.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(out->lock);
        out->stopping = true;
    }
    out->wake.notify_one();
    out->writer.join();
}

bool log_output_finish_within(log_output *out, int msec) {
    if (!out->writer.joinable()) {
        return true;
    }
    std::unique_lock<std::mutex> guard(out->lock);
    out->stopping = true;
    out->wake.notify_one();
    if (!out->ended.wait_for(guard, std::chrono::milliseconds(msec), [out] { return out->finished; })) {
        guard.unlock();
        out->writer.detach();
        return false;
    }
    guard.unlock();
    out->writer.join();
    return true;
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
