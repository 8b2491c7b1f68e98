// Replays records through the filter with a recording sink: records in,
// key writes and pauses out, no kernel involved.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "event_loop.h"

// One step of the filter's output: a key event written or a pause taken.
struct out_step {
    enum { key, pause } kind;
    int code;  // key code, or microseconds for a pause
    int value; // key value; 0 for a pause
    bool operator==(const out_step &) const = default;
};

inline out_step write_key(int code, int value) { return {out_step::key, code, value}; }
inline out_step press(int code) { return write_key(code, 1); }
inline out_step release(int code) { return write_key(code, 0); }
inline out_step pause_usec(int usec) { return {out_step::pause, usec, 0}; }

inline void PrintTo(const out_step &s, std::ostream *os) {
    if (s.kind == out_step::pause) {
        *os << "pause(" << s.code << ")";
    } else {
        *os << "key(" << s.code << "," << s.value << ")";
    }
}

// An input record with its time in microseconds since the epoch.
struct record_in {
    int64_t usec;
    uint16_t type;
    uint16_t code;
    int32_t value;
};

// Far from zero, so that only the first key record sees the zero timestamps.
constexpr int64_t t0 = 1'700'000'000'000'000;

inline record_in key_at(int64_t usec, int code, int value) {
    return {usec, EV_KEY, static_cast<uint16_t>(code), value};
}
inline record_in scan_at(int64_t usec, int value) { return {usec, EV_MSC, MSC_SCAN, value}; }
inline record_in syn_at(int64_t usec) { return {usec, EV_SYN, SYN_REPORT, 0}; }
// The kernel's mark that it threw queued records away.
inline record_in dropped_at(int64_t usec) { return {usec, EV_SYN, SYN_DROPPED, 0}; }

inline input_event to_event(const record_in &r) { return make_event(r.usec, r.type, r.code, r.value); }

// A fresh filter and a recording sink; the trace and echo lines are kept.
struct filter_run {
    std::vector<out_step> steps;
    char *log_buf = nullptr;
    size_t log_len = 0;
    key_sink sink{};
    event_loop loop{};
    key_input &input = loop.input;
    // The keys the keyboard reports down when the loop reads its key state,
    // and when it reads it (0: unknown).
    std::vector<int> held;
    int64_t held_read_usec = 0;

    explicit filter_run(int verbose = 0) {
        g_verbose = verbose;
        FILE *log = open_memstream(&log_buf, &log_len);
        sink = make_key_sink(record_key, record_pause, this, log);
        input.out = &sink;
        input.read_key_state = read_held;
        input.key_state_ctx = this;
        init_light_relay(&loop.lights, -1, -1, nullptr, nullptr, nullptr);
        loop.signal_fd = -1;
        loop.epoll_fd = -1;
    }
    ~filter_run() {
        close_event_loop(&loop);
        fclose(sink.log);
        free(log_buf);
        g_verbose = 0;
    }
    filter_run(const filter_run &) = delete;
    filter_run &operator=(const filter_run &) = delete;

    // Feeds one whole record the way the read loop does.
    void feed(const record_in &r) {
        input_event ev = to_event(r);
        handle_read(&input, &ev, sizeof ev, 0);
    }
    std::vector<out_step> replay(const std::vector<record_in> &records) {
        for (const auto &r : records) {
            feed(r);
        }
        return steps;
    }
    std::string log() {
        fflush(sink.log);
        return std::string(log_buf, log_len);
    }
    const filter_state &state() const { return loop.input.state; }

    static void record_key(void *ctx, int code, int value) {
        static_cast<filter_run *>(ctx)->steps.push_back(write_key(code, value));
    }
    static bool read_held(void *ctx, unsigned char *keys_down, int64_t *read_usec) {
        auto *self = static_cast<filter_run *>(ctx);
        for (int code : self->held) {
            keys_down[code / 8] = static_cast<unsigned char>(keys_down[code / 8] | 1U << (code % 8));
        }
        *read_usec = self->held_read_usec;
        return true;
    }
    static void record_pause(void *ctx, unsigned usec) {
        static_cast<filter_run *>(ctx)->steps.push_back(pause_usec(static_cast<int>(usec)));
    }
};

// The records a keyboard sends for one key transition: scan, key, sync.
inline std::vector<record_in> key_frame(int64_t usec, int scan, int code, int value) {
    return {scan_at(usec, scan), key_at(usec, code, value), syn_at(usec)};
}

inline std::vector<record_in> concat(std::initializer_list<std::vector<record_in>> parts) {
    std::vector<record_in> all;
    for (const auto &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// A longer session typed as a keyboard sends it, each step some time after
// the one before. Tables write absolute times (t0 + N); sessions, steps.
struct session {
    int64_t t = t0;
    std::vector<record_in> records;

    session &key(int64_t after, int scan, int code, int value) {
        t += after;
        auto frame = key_frame(t, scan, code, value);
        records.insert(records.end(), frame.begin(), frame.end());
        return *this;
    }
    // A key record with no scan record before it.
    session &bare_key(int64_t after, int code, int value) {
        t += after;
        records.push_back(key_at(t, code, value));
        return *this;
    }
    // A scan value alone in its frame, as the special keys come.
    session &scan(int64_t after, int value) {
        t += after;
        records.push_back(scan_at(t, value));
        records.push_back(syn_at(t));
        return *this;
    }
};

// One row of a table: records in, key writes and pauses out, on a fresh
// filter.
struct filter_case {
    const char *name;
    std::vector<record_in> records;
    std::vector<out_step> expected;
    std::vector<int> held = {}; // keys the keyboard shows down when events are lost
    int64_t held_read_usec = 0; // when that state is read (0: unknown)
};

inline void PrintTo(const filter_case &c, std::ostream *os) { *os << c.name; }

// Instantiate with INSTANTIATE_FILTER_TABLE(group, rows).
class filter_table : public testing::TestWithParam<filter_case> {};

#define INSTANTIATE_FILTER_TABLE(group, rows)                                                     \
    INSTANTIATE_TEST_SUITE_P(group, filter_table, testing::ValuesIn(rows),                        \
                             [](const auto &info) { return std::string(info.param.name); })
