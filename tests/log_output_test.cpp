// Standard output that stops taking bytes: a pipe nobody reads, a terminal
// stopped with Ctrl+S, a full socket. Nothing may block; what is written is
// whole lines in order, with one line where lines were dropped.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "log_output.h"

namespace {

constexpr int line_count = 3000; // ~ 300 KB: more than a pipe and the buffer hold

std::string numbered_line(int i) {
    char text[128];
    snprintf(text, sizeof text, "line %06d %s\n", i,
             "................................................................................");
    return text;
}

// Everything readable on fd now.
std::string drain(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) {
            return got;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            return got;
        }
        got.append(buf, static_cast<size_t>(n));
    }
}

// Reads fd while out has bytes waiting, as a reader that came back would.
std::string read_while_pending(log_output *out, int fd) {
    std::string got = drain(fd);
    while (log_output_pending(out) > 0) {
        log_output_flush(out);
        got += drain(fd);
    }
    return got;
}

// Checks that got is whole numbered lines in order, each gap marked by one
// notice with the gap's size; returns the number of lines that came.
int check_lines(const std::string &got) {
    static const std::regex notice("keyfilter: ([0-9]+) lines dropped: standard output was not "
                                   "taking them");
    int expected = 0;
    int came = 0;
    unsigned long announced = 0;
    size_t pos = 0;
    while (pos < got.size()) {
        size_t nl = got.find('\n', pos);
        EXPECT_NE(nl, std::string::npos) << "a line cut short at the end";
        if (nl == std::string::npos) {
            break;
        }
        std::string line = got.substr(pos, nl - pos + 1);
        pos = nl + 1;
        std::smatch m;
        std::string bare = line.substr(0, line.size() - 1);
        if (std::regex_match(bare, m, notice)) {
            EXPECT_EQ(announced, 0UL) << "two notices for one gap";
            announced = std::stoul(m[1]);
            continue;
        }
        int n = std::atoi(line.c_str() + 5);
        EXPECT_EQ(line, numbered_line(n)) << "not a whole line";
        EXPECT_EQ(static_cast<unsigned long>(n - expected), announced)
            << "the gap before line " << n << " is not the one announced";
        announced = 0;
        expected = n + 1;
        came++;
    }
    return came;
}

// Puts lines from..to-1, flushing after each as the loop does after a frame.
void put_all(log_output *out, int from, int to) {
    for (int i = from; i < to; i++) {
        std::string line = numbered_line(i);
        log_output_put(out, line.data(), line.size());
        log_output_flush(out);
    }
}

struct log_on_pipe : testing::Test {
    int fds[2] = {-1, -1};
    std::unique_ptr<log_output> out = std::make_unique<log_output>();
    void SetUp() override { ASSERT_EQ(pipe(fds), 0); }
    void TearDown() override {
        log_output_close(out.get());
        close(fds[0]);
        close(fds[1]);
    }
};

TEST_F(log_on_pipe, nobody_reading_drops_whole_lines_and_says_how_many) {
    const int flags = fcntl(fds[1], F_GETFL);
    log_output_init(out.get(), fds[1]);
    EXPECT_EQ(out->route, log_route::own_nonblock);
    put_all(out.get(), 0, line_count); // never blocks, though nobody reads
    EXPECT_GT(out->dropped, 0UL);
    // Output flows again: what waited goes out, then the notice, then more.
    std::string got = read_while_pending(out.get(), fds[0]);
    put_all(out.get(), line_count, line_count + 10);
    got += read_while_pending(out.get(), fds[0]);
    EXPECT_GT(check_lines(got), 0);
    EXPECT_NE(got.find("lines dropped"), std::string::npos);
    EXPECT_NE(got.find(numbered_line(line_count + 9)), std::string::npos);
    // The description shared with the shell is as it was.
    EXPECT_EQ(fcntl(fds[1], F_GETFL), flags);
}

TEST_F(log_on_pipe, a_reader_keeping_up_gets_every_line) {
    log_output_init(out.get(), fds[1]);
    std::string got;
    for (int i = 0; i < line_count; i += 100) {
        put_all(out.get(), i, i + 100);
        got += drain(fds[0]);
    }
    EXPECT_EQ(check_lines(got), line_count);
    EXPECT_EQ(out->dropped, 0UL);
}

TEST(log_output_kinds, terminal_stopped_with_ctrl_s_never_blocks) {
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
    const int flags = fcntl(slave, F_GETFL);
    auto out = std::make_unique<log_output>();
    log_output_init(out.get(), slave);
    EXPECT_EQ(out->route, log_route::own_nonblock);
    put_all(out.get(), 0, line_count);
    EXPECT_GT(out->dropped, 0UL);
    EXPECT_EQ(drain(master), "");
    ASSERT_EQ(tcflow(slave, TCOON), 0);
    std::string got = read_while_pending(out.get(), master);
    put_all(out.get(), line_count, line_count + 1);
    got += read_while_pending(out.get(), master);
    EXPECT_GT(check_lines(got), 0);
    EXPECT_NE(got.find("lines dropped"), std::string::npos);
    EXPECT_EQ(fcntl(slave, F_GETFL), flags);
    log_output_close(out.get());
    close(slave);
    close(master);
}

// The journal takes a service's output on a stream socket.
TEST(log_output_kinds, full_socket_never_blocks) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int flags = fcntl(fds[1], F_GETFL);
    auto out = std::make_unique<log_output>();
    log_output_init(out.get(), fds[1]);
    EXPECT_EQ(out->route, log_route::socket);
    put_all(out.get(), 0, line_count);
    EXPECT_GT(out->dropped, 0UL);
    std::string got = read_while_pending(out.get(), fds[0]);
    put_all(out.get(), line_count, line_count + 1);
    got += read_while_pending(out.get(), fds[0]);
    EXPECT_GT(check_lines(got), 0);
    EXPECT_NE(got.find("lines dropped"), std::string::npos);
    EXPECT_EQ(fcntl(fds[1], F_GETFL), flags);
    log_output_close(out.get());
    close(fds[0]);
    close(fds[1]);
}

TEST(log_output_kinds, file_gets_every_line) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    auto out = std::make_unique<log_output>();
    log_output_init(out.get(), fileno(f));
    EXPECT_EQ(out->route, log_route::file);
    put_all(out.get(), 0, line_count);
    EXPECT_EQ(out->dropped, 0UL);
    lseek(fileno(f), 0, SEEK_SET);
    std::string got;
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(fileno(f), buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(check_lines(got), line_count);
    fclose(f);
}

// The stdio stream hands whole lines on, however its buffer cuts them.
TEST(log_output_stream, lines_cut_by_the_buffer_arrive_whole) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto out = std::make_unique<log_output>();
    log_output_init(out.get(), fds[1]);
    FILE *f = log_output_stream(out.get());
    ASSERT_NE(f, nullptr);
    std::string got;
    for (int i = 0; i < line_count; i++) {
        fputs(numbered_line(i).c_str(), f);
        if (i % 7 == 0) {
            fflush(f);
        }
        got += drain(fds[0]);
    }
    fflush(f);
    got += drain(fds[0]);
    EXPECT_EQ(check_lines(got), line_count);
    fclose(f);
    log_output_close(out.get());
    close(fds[0]);
    close(fds[1]);
}

} // namespace
