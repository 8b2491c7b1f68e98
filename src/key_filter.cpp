#include "key_filter.h"

#include <cerrno>
#include <unistd.h>

namespace {

constexpr int32_t key_release = 0;
constexpr int32_t key_press = 1;

// Pause after a failed read, so that a vanished device is not read in a
// tight loop.
constexpr unsigned failed_read_pause_usec = 50000;

void print_trace(const filter_state *st, const input_event *ev, int64_t delta, int our, int sz,
                 FILE *log) {
    // The trace shows the delta's low 32 bits as a signed number.
    auto low_delta = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(delta)));
    fprintf(log,
            "<%ld.%06ld> type: 0x%x code: %d value: %x (delta %d, our %d, alt/ctrl_state %x/%x "
            "(%x/%x), drop_alt/ctrl %d/%d, sz %d)\n",
            static_cast<long>(ev->input_event_sec), static_cast<long>(ev->input_event_usec),
            static_cast<unsigned>(ev->type), static_cast<int>(ev->code),
            static_cast<unsigned>(ev->value), low_delta, our, static_cast<unsigned>(st->alt_state),
            static_cast<unsigned>(st->ctrl_state), static_cast<unsigned>(st->alt_down),
            static_cast<unsigned>(st->ctrl_down), st->drop_alt, st->drop_ctrl, sz);
}

} // namespace

int64_t time_usec(key_time t) {
    return static_cast<int64_t>(static_cast<uint64_t>(t.sec) * 1000000U +
                                static_cast<uint64_t>(t.usec));
}

int64_t time_delta_usec(key_time later, key_time earlier) {
    uint64_t sec = static_cast<uint64_t>(later.sec) - static_cast<uint64_t>(earlier.sec);
    uint64_t usec = static_cast<uint64_t>(later.usec) - static_cast<uint64_t>(earlier.usec);
    return static_cast<int64_t>(sec * 1000000U + usec);
}

key_time record_time(const input_event *ev) {
    return key_time{static_cast<int64_t>(ev->input_event_sec),
                    static_cast<int64_t>(ev->input_event_usec)};
}

void process_event(filter_state *st, const input_event *ev, int sz, key_sink *out) {
    int our = 0;
    int special = 0;
    const bool is_key = ev->type == EV_KEY;

    if (is_key || special) {
        st->prev_key_time = st->last_key_time;
        st->last_key_time = record_time(ev);
    }

    const int64_t delta = time_delta_usec(st->last_key_time, st->prev_key_time);
    if (g_verbose) {
        print_trace(st, ev, delta, our, sz, out->log);
    }

    // Only presses and releases are written. Autorepeats are left to the
    // virtual keyboard's own repeat; values other than 0, 1 and 2 are junk
    // that no keyboard sends.
    if (is_key && (ev->value == key_release || ev->value == key_press)) {
        send_key_event(out, ev->code, ev->value);
        return;
    }
}

void handle_read(event_loop *loop, const input_event *ev, ssize_t n, int read_errno) {
    if (n <= 0) {
        if (n < 0 && read_errno == ENODEV) {
            // The keyboard is gone and will never send the releases of the
            // keys it held: let them go now rather than leave them stuck.
            release_all_keys(loop->out);
        }
        sink_pause(loop->out, failed_read_pause_usec);
        return;
    }
    if (loop->drop_stale) {
        if (time_usec(record_time(ev)) < loop->stale_before_usec) {
            return;
        }
        loop->drop_stale = 0;
    }
    // Synchronisation records (SYN_REPORT, SYN_DROPPED, ...) are never
    // processed: the virtual keyboard gets its own report after each key.
    if (ev->type == EV_SYN) {
        return;
    }
    process_event(&loop->state, ev, static_cast<int>(n), loop->out);
}

void loop_step(event_loop *loop, int fd) {
    input_event ev{};
    ssize_t n = read(fd, &ev, sizeof ev);
    handle_read(loop, &ev, n, n < 0 ? errno : 0);
}

void run_event_loop(event_loop *loop, int fd) {
    for (;;) {
        loop_step(loop, fd);
    }
}
