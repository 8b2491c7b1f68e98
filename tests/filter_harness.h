// Replays records through the filter with a recording sink: records in,
// key writes and pauses out, no kernel involved.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "key_filter.h"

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

inline input_event to_event(const record_in &r) {
    input_event ev{};
    // Floor division keeps negative times as a valid seconds/microseconds pair.
    int64_t sec = r.usec / 1000000;
    int64_t usec = r.usec % 1000000;
    if (usec < 0) {
        sec -= 1;
        usec += 1000000;
    }
    ev.input_event_sec = sec;
    ev.input_event_usec = usec;
    ev.type = r.type;
    ev.code = r.code;
    ev.value = r.value;
    return ev;
}

// A fresh filter and a recording sink; the trace and echo lines are kept.
struct filter_run {
    std::vector<out_step> steps;
    char *log_buf = nullptr;
    size_t log_len = 0;
    key_sink sink{};
    event_loop loop{};

    explicit filter_run(int verbose = 0) {
        g_verbose = verbose;
        FILE *log = open_memstream(&log_buf, &log_len);
        sink = make_key_sink(record_key, record_pause, this, log);
        loop.out = &sink;
    }
    ~filter_run() {
        fclose(sink.log);
        free(log_buf);
        g_verbose = 0;
    }
    filter_run(const filter_run &) = delete;
    filter_run &operator=(const filter_run &) = delete;

    // Feeds one whole record the way the read loop does.
    void feed(const record_in &r) {
        input_event ev = to_event(r);
        handle_read(&loop, &ev, sizeof ev, 0);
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
    const filter_state &state() const { return loop.state; }

    static void record_key(void *ctx, int code, int value) {
        static_cast<filter_run *>(ctx)->steps.push_back(write_key(code, value));
    }
    static void record_pause(void *ctx, unsigned usec) {
        static_cast<filter_run *>(ctx)->steps.push_back(pause_usec(static_cast<int>(usec)));
    }
};

// The records a keyboard sends for one key transition: scan, key, sync.
inline void append_key(std::vector<record_in> &records, int64_t usec, int scan, int code,
                       int value) {
    records.push_back(scan_at(usec, scan));
    records.push_back(key_at(usec, code, value));
    records.push_back(syn_at(usec));
}
