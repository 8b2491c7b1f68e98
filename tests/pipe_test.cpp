// keyfilter-pipe as a user runs it: raw records and evemu text through the
// built program, and its error paths.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "filter_harness.h"
#include "run_program.h"

namespace {

using pipe_result = program_result;

// By default the output is captured in the result. Tests of output errors pass their own
// descriptor as out_fd and close it themselves afterwards.
pipe_result run_pipe(const std::vector<std::string> &args, const std::string &input,
                     int out_fd = -1) {
    return run_program(KEYFILTER_PIPE_BIN, args, input, out_fd);
}

// The length is passed to append because the records contain zero bytes, at which a C string would
// end.
std::string raw(const std::vector<record_in> &records) {
    std::string bytes;
    for (const auto &r : records) {
        input_event ev = to_event(r);
        bytes.append(reinterpret_cast<const char *>(&ev), sizeof ev);
    }
    return bytes;
}

// A key event as the pipe writes it: the key, then its own SYN_REPORT, both
// stamped with the same time.
std::vector<record_in> frame(int64_t usec, int code, int value) {
    return {key_at(usec, code, value), syn_at(usec)};
}

// Both lists go through raw() before use. The name becomes the suffix of the test name, so it must
// be unique within the table and made of letters, digits and underscores.
struct raw_case {
    const char *name;
    std::vector<record_in> input;
    std::vector<record_in> expected;
};

void PrintTo(const raw_case &c, std::ostream *os) { *os << c.name; }

class pipe_raw : public testing::TestWithParam<raw_case> {};

TEST_P(pipe_raw, writes_the_filtered_records) {
    pipe_result r = run_pipe({}, raw(GetParam().input));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, raw(GetParam().expected));
}

// Order and timestamps count, as whole byte strings are compared. In the row that releases held
// keys after a loss, B never appears, because its press lies between SYN_DROPPED and the next
// report, and C shows that filtering goes on afterwards.
INSTANTIATE_TEST_SUITE_P(
    records, pipe_raw,
    testing::Values(
        raw_case{"key_press_and_release",
                 concat({key_frame(t0, 0x1e, KEY_A, 1), key_frame(t0 + 80000, 0x1e, KEY_A, 0)}),
                 concat({frame(t0, KEY_A, 1), frame(t0 + 80000, KEY_A, 0)})},
        // The flushed Ctrl carries the time of the key that set it off; the
        // key comes 2 ms later, after the pause.
        raw_case{"held_back_ctrl_then_key",
                 concat({key_frame(t0, 0x1d, KEY_LEFTCTRL, 1), key_frame(t0 + 50000, 0x2e, KEY_C, 1)}),
                 concat({frame(t0 + 50000, KEY_LEFTCTRL, 1), frame(t0 + 52000, KEY_C, 1)})},
        raw_case{"autorepeat_scan_and_other_types_dropped",
                 {key_at(t0, KEY_B, 2), scan_at(t0, 0x30), {t0, EV_LED, LED_CAPSL, 1},
                  {t0, EV_SYN, SYN_DROPPED, 0}},
                 {}},
        raw_case{"special_scan_value", {scan_at(t0, 0x6d), scan_at(t0 + 9, 0x6d)},
                 concat({frame(t0, KEY_SCROLLLOCK, 1), frame(t0 + 9, KEY_SCROLLLOCK, 0)})},
        // With no keyboard to ask, every key counts as up after lost events:
        // what the output holds is released at the report that ends the
        // frame after the loss, and a held-back Ctrl is forgotten.
        raw_case{"lost_events_release_what_the_output_holds",
                 concat({key_frame(t0, 0x2a, KEY_LEFTSHIFT, 1), key_frame(t0 + 9000, 0x1e, KEY_A, 1),
                         key_frame(t0 + 18000, 0x1d, KEY_LEFTCTRL, 1),
                         {dropped_at(t0 + 30000), key_at(t0 + 30000, KEY_B, 1), syn_at(t0 + 30000)},
                         key_frame(t0 + 90000, 0x2e, KEY_C, 1)}),
                 concat({frame(t0, KEY_LEFTSHIFT, 1), frame(t0 + 9000, KEY_A, 1),
                         frame(t0 + 30000, KEY_A, 0), frame(t0 + 30000, KEY_LEFTSHIFT, 0),
                         frame(t0 + 90000, KEY_C, 1)})},
        raw_case{"lost_events_leave_the_special_keys_toggled",
                 {scan_at(t0, 0x65), dropped_at(t0 + 100), syn_at(t0 + 100), scan_at(t0 + 500, 0x65)},
                 concat({frame(t0, KEY_INSERT, 1), frame(t0 + 500, KEY_INSERT, 0)})},
        raw_case{"empty_input", {}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(pipe_verbose, trace_goes_to_stderr_and_data_to_stdout) {
    pipe_result r = run_pipe({"-v", "-v"}, raw({key_at(t0, KEY_A, 1)}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, raw(frame(t0, KEY_A, 1)));
    EXPECT_NE(r.err.find("> type: 0x1 code: 30 value: 1 (delta "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n     type: 0x1 code: 30 value: 1\n"), std::string::npos) << r.err;
}

TEST(pipe_reads, record_split_across_reads_is_kept_whole) {
    int fds[2];
    // Close-on-exec, or the program would hold the write end open itself.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Two records of 24 bytes make 48. The first write of 30 bytes ends 6 bytes into the second
    // record, and the other 18 follow later.
    const std::string input = raw({key_at(t0, KEY_A, 1), key_at(t0 + 5000, KEY_A, 0)});
    // A thread does the writing because run_program returns once the program has ended, and the
    // program needs the end of file that follows the second write.
    std::thread writer([&] {
        (void)!write(fds[1], input.data(), 30);
        // Without this pause both parts could lie in the pipe together and arrive in a single
        // read, leaving the split untested.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)!write(fds[1], input.data() + 30, input.size() - 30);
        close(fds[1]);
    });
    pipe_result r = run_program(KEYFILTER_PIPE_BIN, {}, "", -1, fds[0]);
    writer.join();
    // Kept open until the thread is joined: while a reader is left, a write cannot raise SIGPIPE
    // in the test, even if the program has already exited.
    close(fds[0]);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, raw(concat({frame(t0, KEY_A, 1), frame(t0 + 5000, KEY_A, 0)})));
}

TEST(pipe_errors, truncated_record_ends_with_a_message) {
    std::string input = raw({key_at(t0, KEY_A, 1), key_at(t0 + 5000, KEY_A, 0)});
    // 48 bytes less 10 leaves 38: one whole record, which must still be written, and 14 bytes of
    // the next, the count in the message.
    input.resize(input.size() - 10);
    pipe_result r = run_pipe({}, input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, raw(frame(t0, KEY_A, 1)));
    EXPECT_EQ(r.err, "keyfilter-pipe: standard input ended inside a record (14 of 24 bytes)\n");
}

TEST(pipe_errors, closed_output_ends_with_a_message) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With no read end left when the program starts, its write fails with EPIPE, and pipe() needs
    // no O_CLOEXEC. The message also shows that SIGPIPE did not end the program, since a killed
    // process could not print it.
    close(fds[0]);
    pipe_result r = run_pipe({}, raw({key_at(t0, KEY_A, 1)}), fds[1]);
    close(fds[1]);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "keyfilter-pipe: can't write to standard output: Broken pipe\n");
}

TEST(pipe_errors, full_output_ends_with_a_message) {
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    for (const char *mode : {"", "--evemu"}) {
        // Both modes must notice the failed write, as /dev/full answers with ENOSPC. The text line
        // has to parse, or the message would be a different one.
        std::string input = *mode ? "E: 0.5 0001 001e 1\n" : raw({key_at(t0, KEY_A, 1)});
        std::vector<std::string> args;
        if (*mode) {
            args.emplace_back(mode);
        }
        pipe_result r = run_pipe(args, input, full);
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_EQ(r.err, "keyfilter-pipe: can't write to standard output: No space left on device\n")
            << mode;
    }
    close(full);
}

TEST(pipe_errors, unknown_option_is_a_usage_error) {
    pipe_result r = run_pipe({"--bogus"}, "");
    EXPECT_EQ(r.status, 2);
    // rfind with position 0 tests for a prefix, so the rest of the usage text may change. Status 2
    // sets a wrong call apart from failures while running, which end with 1.
    EXPECT_EQ(r.err.rfind("usage: keyfilter-pipe", 0), 0U) << r.err;
}

// Types and codes are hexadecimal but values are decimal: scan 0029 is 0x1d, and 0101 is 0x65, the
// value that toggles Insert. It comes 300 microseconds after the Ctrl press, which is then still
// held back. Later lines lack trailing comments and sync records, and one is empty; the reader
// must accept them all.
const char *const recording = "# EVEMU 1.3\n"
                              "# Kernel: 6.1.0-59-amd64\n"
                              "N: Example Keyboard\n"
                              "I: 0003 04d9 1603 0111\n"
                              "P: 00 00 00 00 00 00 00 00\n"
                              "B: 00 0b 00 00 00 00 00 00 00\n"
                              "################################\n"
                              "#      Waiting for events      #\n"
                              "################################\n"
                              "E: 0.000001 0004 0004 0029\t# EV_MSC / MSC_SCAN             29\n"
                              "E: 0.000001 0001 001d 0001\t# EV_KEY / KEY_LEFTCTRL         1\n"
                              "E: 0.000001 0000 0000 0000\t# ------------ SYN_REPORT (0) ---------- +0ms\n"
                              "E: 0.000301 0004 0004 0101\t# EV_MSC / MSC_SCAN             101\n"
                              "E: 0.000301 0000 0000 0000\t# ------------ SYN_REPORT (0) ---------- +0ms\n"
                              "E: 0.090001 0001 001d 0000\t# EV_KEY / KEY_LEFTCTRL         0\n"
                              "E: 0.200000 0001 0038 0001\n"
                              "E: 0.260000 0001 000f 0001\n"
                              "E: 0.290000 0001 000f 0002\n"
                              "E: 0.300000 0001 000f 0000\n"
                              "\n"
                              "E: 0.310000 0001 0038 0000\n";

// What keyfilterctl check and the service's status report comes from here.
TEST(pipe_counts, says_what_the_filter_changed_at_the_end) {
    // Ctrl is still held back when A comes 200 microseconds later, below the 1000 that would flush
    // it, and is written at A's release, 89800 after that. By the first 0x65 nothing is held back,
    // so nothing is discarded. The second 0x65 releases Insert, and the pair counts as one.
    const std::vector<record_in> typed =
        concat({{scan_at(t0, 0x1d), key_at(t0, KEY_LEFTCTRL, 1)}, key_frame(t0 + 200, 0x1e, KEY_A, 1),
                key_frame(t0 + 90000, 0x1e, KEY_A, 0), {scan_at(t0 + 200000, 0x65)},
                {scan_at(t0 + 300000, 0x65)}});
    pipe_result r = run_pipe({"--counts"}, raw(typed));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "changed: 1 burst presses written late, 0 held-back presses discarded, Insert 1, "
                     "Pause 0, Scroll Lock 0 from scan values, 0 Left Meta swallowed\n");
    EXPECT_EQ(run_pipe({}, raw(typed)).err, "") << "said only when asked";
}

TEST(pipe_evemu, replays_a_recording_with_its_pauses) {
    // Ctrl never comes out: scan value 101 discards the held-back press, and its release has no
    // written press to match. Insert stays down because that value comes once. Alt, pressed at
    // 0.200000, is written with Tab's time, 0.260000, and the pause moves Tab to 0.262000. The
    // release at 0.300000 lies past that and keeps its own time.
    pipe_result r = run_pipe({"--evemu"}, recording);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "# EVEMU 1.3\n"
                     "# Kernel: 6.1.0-59-amd64\n"
                     "N: Example Keyboard\n"
                     "I: 0003 04d9 1603 0111\n"
                     "P: 00 00 00 00 00 00 00 00\n"
                     "B: 00 0b 00 00 00 00 00 00 00\n"
                     "################################\n"
                     "#      Waiting for events      #\n"
                     "################################\n"
                     "E: 0.000301 0001 006e 0001\n"
                     "E: 0.000301 0000 0000 0000\n"
                     "E: 0.260000 0001 0038 0001\n"
                     "E: 0.260000 0000 0000 0000\n"
                     "# pause 2000 us\n"
                     "E: 0.262000 0001 000f 0001\n"
                     "E: 0.262000 0000 0000 0000\n"
                     "E: 0.300000 0001 000f 0000\n"
                     "E: 0.300000 0000 0000 0000\n"
                     "E: 0.310000 0001 0038 0000\n"
                     "E: 0.310000 0000 0000 0000\n");
}

// The test puts the program name and line number before why and the offending line after it, so
// line must be short enough to be quoted uncut.
struct malformed_case {
    const char *name;
    const char *line;
    const char *why;
};

void PrintTo(const malformed_case &c, std::ostream *os) { *os << c.name; }

class pipe_evemu_malformed : public testing::TestWithParam<malformed_case> {};

TEST_P(pipe_evemu_malformed, reports_the_line_and_stops) {
    // The bad line is the third. The release after it would show up in the output if the program
    // carried on.
    std::string input = std::string("N: Example Keyboard\nE: 0.100000 0001 001e 0001\n") +
                        GetParam().line + "\nE: 0.200000 0001 001e 0000\n";
    pipe_result r = run_pipe({"--evemu"}, input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("keyfilter-pipe: line 3: ") + GetParam().why + ": " +
                         GetParam().line + "\n");
    // What came before the bad line was written; nothing after it.
    EXPECT_EQ(r.out, "N: Example Keyboard\nE: 0.100000 0001 001e 0001\nE: 0.100000 0000 0000 0000\n");
}

// 1001e is above ffff, and 4294967296 is 2^32, one more than 32 bits hold. INT64_MAX is
// 9223372036854775807, so 9223372036854 seconds would fit as microseconds with .000000 but not
// with .999999; 9223372036853 is the largest that fits with every fraction. The last row shows
// that it is accepted by failing later, at the value.
INSTANTIATE_TEST_SUITE_P(
    lines, pipe_evemu_malformed,
    testing::Values(
        malformed_case{"garbage", "hello", "not an evemu line"},
        malformed_case{"no_time", "E: 0001 001e 0001", "bad time (want SECONDS.MICROSECONDS)"},
        malformed_case{"seven_digit_fraction", "E: 0.1000000 0001 001e 0001",
                       "bad time (want SECONDS.MICROSECONDS)"},
        malformed_case{"type_not_hex", "E: 0.100000 00g1 001e 0001",
                       "bad event type (want hexadecimal, at most ffff)"},
        malformed_case{"code_too_large", "E: 0.100000 0001 1001e 0001",
                       "bad event code (want hexadecimal, at most ffff)"},
        malformed_case{"value_missing", "E: 0.100000 0001 001e",
                       "bad value (want a decimal 32-bit number)"},
        malformed_case{"value_too_large", "E: 0.100000 0001 001e 4294967296",
                       "bad value (want a decimal 32-bit number)"},
        malformed_case{"trailing_junk", "E: 0.100000 0001 001e 1 x",
                       "bad value (want a decimal 32-bit number)"},
        // Beyond what a microsecond count holds, the time would wrap.
        malformed_case{"seconds_beyond_a_microsecond_count", "E: 9223372036854.000000 0001 001e 1",
                       "bad time (seconds out of range)"},
        malformed_case{"largest_seconds_still_read", "E: 9223372036853.999999 0001 001e 1 junk",
                       "bad value (want a decimal 32-bit number)"}),
    [](const auto &info) { return std::string(info.param.name); });

// A flushed modifier pushes the output past the next key's own time; the
// times written must still never go back (evemu-play would sleep for ever).
TEST(pipe_evemu, output_times_never_go_back) {
    // Ctrl and Alt come 100 microseconds apart, so both are still held back when A arrives at
    // 1.100000. Ctrl takes that time, Alt follows at 1.102000 and A at 1.104000, each after a
    // pause. B's own time, 1.101000, is then already past, so B is written with 1.104000, the
    // latest time used.
    pipe_result r = run_pipe({"--evemu"}, "E: 1.000000 0001 001d 1\n"
                                          "E: 1.000100 0001 0038 1\n"
                                          "E: 1.100000 0001 001e 1\n"
                                          "E: 1.101000 0001 0030 1\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "E: 1.100000 0001 001d 0001\n"
                     "E: 1.100000 0000 0000 0000\n"
                     "# pause 2000 us\n"
                     "E: 1.102000 0001 0038 0001\n"
                     "E: 1.102000 0000 0000 0000\n"
                     "# pause 2000 us\n"
                     "E: 1.104000 0001 001e 0001\n"
                     "E: 1.104000 0000 0000 0000\n"
                     "E: 1.104000 0001 0030 0001\n"
                     "E: 1.104000 0000 0000 0000\n");
}

// A bad line is shown in part, however long it is, and never read whole.
TEST(pipe_evemu, long_bad_lines_are_shown_in_part) {
    struct long_line {
        size_t length;
        std::string why;
    };
    // 200 characters stay below the limit, so that line is judged by its content, while 8 MiB is
    // refused for its length. Either way the first 80 characters are quoted, followed by three
    // dots.
    for (const long_line &l : {long_line{200, "not an evemu line"},
                               long_line{8 * 1024 * 1024, "longer than 4096 bytes"}}) {
        pipe_result r = run_pipe({"--evemu"}, std::string(l.length, 'x') + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "keyfilter-pipe: line 1: " + l.why + ": " + std::string(80, 'x') + "...\n");
    }
}

} // namespace
