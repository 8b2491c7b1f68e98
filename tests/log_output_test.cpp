// Standard output that stops taking bytes: a pipe nobody reads, a terminal
// stopped with Ctrl+S, a full file system, a reader that goes away. The loop's
// side never blocks; what comes out is whole lines in order, with the count
// of what is missing where it is missing.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "log_output.h"
#include "run_program.h"

namespace {

constexpr int line_count = 3000; // ~ 300 KB: more than a pipe and the queue hold

std::string numbered_line(int i) {
    char text[128];
    snprintf(text, sizeof text, "line %06d %s\n", i,
             "................................................................................");
    return text;
}

// Puts lines from..to-1, each handed on as the loop hands on a frame's.
void put_all(log_output *out, int from, int to) {
    for (int i = from; i < to; i++) {
        std::string line = numbered_line(i);
        log_output_put(out, line.data(), line.size());
    }
}

// What came out: lines whole and in order, and every line accounted for,
// written or counted in the notice where it is missing.
struct tally {
    int whole = 0;
    unsigned long counted = 0;
    int cut = 0; // lines cut short by a write that failed half-way
};

tally check_lines(const std::string &got) {
    static const std::regex notice("keyfilter: ([0-9]+) lines dropped: standard output was not "
                                   "taking them");
    tally t;
    int expected = 0;
    unsigned long announced = 0;
    size_t pos = 0;
    while (pos < got.size()) {
        size_t nl = got.find('\n', pos);
        EXPECT_NE(nl, std::string::npos) << "a line with no end";
        if (nl == std::string::npos) {
            break;
        }
        std::string line = got.substr(pos, nl - pos + 1);
        pos = nl + 1;
        std::smatch m;
        std::string bare = line.substr(0, line.size() - 1);
        if (std::regex_match(bare, m, notice)) {
            announced += std::stoul(m[1]);
            t.counted += std::stoul(m[1]);
            continue;
        }
        int n = std::atoi(line.c_str() + 5);
        if (line != numbered_line(n)) {
            t.cut++; // counted in a notice, not written whole
            continue;
        }
        EXPECT_EQ(static_cast<unsigned long>(n - expected), announced)
            << "the gap before line " << n << " is not the one announced";
        announced = 0;
        expected = n + 1;
        t.whole++;
    }
    return t;
}

// Reads fd to its end on a thread of its own, starting when told.
struct reader {
    int fd;
    std::string got;
    std::thread thread;
    explicit reader(int f) : fd(f) {}
    void start() {
        thread = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                got.append(buf, static_cast<size_t>(n));
            }
        });
    }
    std::string finish() {
        thread.join();
        return got;
    }
};

TEST(log_output_writer, a_pipe_nobody_reads_never_holds_the_loop) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto out = std::make_unique<log_output>();
    ASSERT_TRUE(log_output_start(out.get(), fds[1]));
    put_all(out.get(), 0, line_count); // returns, though nobody reads
    reader r(fds[0]);
    r.start(); // the reader comes back
    put_all(out.get(), line_count, line_count + 10);
    log_output_finish(out.get());
    close(fds[1]);
    const tally t = check_lines(r.finish());
    EXPECT_GT(t.counted, 0UL) << "nothing was dropped: the test did not fill the queue";
    EXPECT_EQ(t.whole + static_cast<int>(t.counted), line_count + 10);
    EXPECT_EQ(t.cut, 0);
    close(fds[0]);
}

TEST(log_output_writer, a_terminal_stopped_with_ctrl_s_never_holds_the_loop) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        GTEST_SKIP() << "no pseudo-terminals here";
    }
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0) << strerror(errno);
    termios raw{};
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    ASSERT_EQ(tcflow(slave, TCOOFF), 0);
    auto out = std::make_unique<log_output>();
    ASSERT_TRUE(log_output_start(out.get(), slave));
    put_all(out.get(), 0, line_count);
    reader r(master);
    r.start();
    ASSERT_EQ(tcflow(slave, TCOON), 0); // Ctrl+Q
    log_output_finish(out.get());
    close(slave); // the master reads EIO: the end
    const tally t = check_lines(r.finish());
    EXPECT_EQ(t.whole + static_cast<int>(t.counted), line_count);
    EXPECT_GT(t.counted, 0UL);
    close(master);
}

// A file system that fills up takes part of a write, then nothing. Lines
// stay whole where they can, and the count says what is missing, the line
// cut in two included.
TEST(log_output_writer, a_full_file_system_loses_no_count) {
    signal(SIGXFSZ, SIG_IGN); // the limit stands in for a full disk: EFBIG
    const int fd = unlinked_temp_file();
    ASSERT_GE(fd, 0);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit full = before;
    full.rlim_cur = 20000 + 37; // not at a line's end
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    auto out = std::make_unique<log_output>();
    ASSERT_TRUE(log_output_start(out.get(), fd));
    for (int i = 0; i < line_count; i += 100) {
        put_all(out.get(), i, i + 100);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (log_output_pending(out.get()) > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0); // space again
    log_output_finish(out.get());
    const tally t = check_lines(read_back(fd));
    EXPECT_EQ(t.whole + static_cast<int>(t.counted), line_count);
    EXPECT_LE(t.cut, 1);
    EXPECT_GT(t.counted, 0UL);
    close(fd);
    signal(SIGXFSZ, SIG_DFL);
}

TEST(log_output_writer, a_reader_that_goes_away_ends_the_trace_only) {
    signal(SIGPIPE, SIG_IGN); // as the program does
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto out = std::make_unique<log_output>();
    ASSERT_TRUE(log_output_start(out.get(), fds[1]));
    close(fds[0]);
    put_all(out.get(), 0, line_count);
    log_output_finish(out.get());
    EXPECT_TRUE(out->closed);
    close(fds[1]);
    signal(SIGPIPE, SIG_DFL);
}

// The stdio stream hands whole lines on, however its buffer cuts them.
TEST(log_output_stream, lines_cut_by_the_buffer_arrive_whole) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto out = std::make_unique<log_output>();
    ASSERT_TRUE(log_output_start(out.get(), fds[1]));
    reader r(fds[0]);
    r.start();
    FILE *f = log_output_stream(out.get());
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < line_count; i++) {
        fputs(numbered_line(i).c_str(), f);
        if (i % 7 == 0) {
            fflush(f);
        }
    }
    fclose(f);
    log_output_finish(out.get());
    close(fds[1]);
    const tally t = check_lines(r.finish());
    // A reader that keeps up may still fall behind the queue now and then;
    // every line is accounted for all the same.
    EXPECT_EQ(t.whole + static_cast<int>(t.counted), line_count);
    EXPECT_EQ(t.cut, 0);
    close(fds[0]);
}

} // namespace
