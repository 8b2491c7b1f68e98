// keyfilter against a real kernel: run inside the test guest, where uinput
// exists. A uinput keyboard stands in for the physical one; the clone that
// keyfilter makes is read back from its event node.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sstream>
#include <termios.h>
#include <unistd.h>

#include <libevdev/libevdev.h>

#include "guest_harness.h"

std::string g_keyfilter;
std::string g_source_dir;

namespace {

using keys = std::vector<std::pair<int, int>>;

const milliseconds startup_limit(5000);
// How long a stop waits for keys held on the clone to come up.
constexpr int stop_wait_ms = 2000;

// One keyfilter run on a fresh source keyboard.
class keyfilter_run : public testing::Test {
  protected:
    std::unique_ptr<source_keyboard> source;
    std::unique_ptr<node_reader> other_reader; // another program reading the source
    std::unique_ptr<child_process> filter;
    std::unique_ptr<node_reader> clone;
    std::string clone_node;

    void SetUp() override {
        source = std::make_unique<source_keyboard>();
        other_reader = std::make_unique<node_reader>(source->node);
    }

    // With child_stdout set, that is the program's standard output, and its
    // output is read from read_from.
    void start(std::vector<std::string> options = {}, int child_stdout = -1,
               int read_from = -1) {
        std::vector<std::string> argv{g_keyfilter};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(source->node);
        // A process group of its own, as a shell's job has: in an orphaned
        // group, which ours is, the kernel would drop the stop signals.
        filter = std::make_unique<child_process>(argv, [] { setpgid(0, 0); }, child_stdout,
                                                 read_from);
        std::string line = filter->wait_for_line("Virtual keyboard device: ", startup_limit);
        ASSERT_FALSE(line.empty()) << "no device line; output: " << filter->output();
        clone_node = line.substr(strlen("Virtual keyboard device: "));
        clone = std::make_unique<node_reader>(clone_node);
    }

    void start_grabbed(std::vector<std::string> options = {}, int child_stdout = -1,
                       int read_from = -1) {
        ASSERT_NO_FATAL_FAILURE(start(std::move(options), child_stdout, read_from));
        ASSERT_TRUE(wait_for_grab(*source, *clone, startup_limit)) << filter->output();
        clone->clear();
        other_reader->clear();
    }

    // The size of the program's output once it has stopped growing, so that
    // what a test types next is what follows.
    size_t settled_output_size() {
        size_t size = filter->output().size();
        for (;;) {
            std::this_thread::sleep_for(milliseconds(150));
            size_t now = filter->output().size();
            if (now == size) {
                return size;
            }
            size = now;
        }
    }

    // Waits until the clone has delivered n key events (probes aside).
    keys clone_keys_after(size_t n) {
        wait_until([&] { return key_events(clone->snapshot()).size() >= n; }, milliseconds(5000));
        // Anything more that should not be there comes within a moment.
        std::this_thread::sleep_for(milliseconds(100));
        return key_events(clone->snapshot());
    }
};

int64_t usec_of(const input_event &ev) {
    return static_cast<int64_t>(ev.input_event_sec) * 1000000 + ev.input_event_usec;
}

TEST_F(keyfilter_run, clone_copies_the_source) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(filter->output(), "Virtual keyboard device: " + clone_node + "\n");
    EXPECT_TRUE(std::regex_match(clone_node, std::regex("/dev/input/event[0-9]+"))) << clone_node;

    int fd = open(clone_node.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    libevdev *copy = nullptr;
    ASSERT_EQ(libevdev_new_from_fd(fd, &copy), 0);
    libevdev *orig = source->dev;
    EXPECT_STREQ(libevdev_get_name(copy), libevdev_get_name(orig));
    EXPECT_EQ(libevdev_get_id_bustype(copy), libevdev_get_id_bustype(orig));
    EXPECT_EQ(libevdev_get_id_vendor(copy), libevdev_get_id_vendor(orig));
    EXPECT_EQ(libevdev_get_id_product(copy), libevdev_get_id_product(orig));
    EXPECT_EQ(libevdev_get_id_version(copy), libevdev_get_id_version(orig));
    for (unsigned type = 0; type <= EV_MAX; type++) {
        EXPECT_EQ(libevdev_has_event_type(copy, type), libevdev_has_event_type(orig, type))
            << "type " << type;
    }
    for (unsigned code = 0; code <= KEY_MAX; code++) {
        EXPECT_EQ(libevdev_has_event_code(copy, EV_KEY, code),
                  libevdev_has_event_code(orig, EV_KEY, code))
            << "key " << code;
    }
    EXPECT_TRUE(libevdev_has_event_code(copy, EV_MSC, MSC_SCAN));
    libevdev_free(copy);
    close(fd);
}

TEST_F(keyfilter_run, grab_follows_the_pause_and_keys_typed_before_it_stay_with_the_desktop) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto line_seen = std::chrono::steady_clock::now();
    // During the pause both keyboards exist and the source is not grabbed.
    source->tap(0x30, KEY_B);
    ASSERT_TRUE(wait_until([&] { return other_reader->saw_key(KEY_B, 0); }, milliseconds(2000)));
    ASSERT_TRUE(wait_for_grab(*source, *clone, startup_limit));
    EXPECT_GE(std::chrono::steady_clock::now() - line_seen, milliseconds(1000));
    other_reader->clear();

    source->tap(0x23, KEY_H);
    source->tap(0x17, KEY_I);
    EXPECT_EQ(clone_keys_after(4), (keys{{KEY_H, 1}, {KEY_H, 0}, {KEY_I, 1}, {KEY_I, 0}}));
    EXPECT_TRUE(other_reader->snapshot().empty()) << "the grab let events through";
}

TEST_F(keyfilter_run, road_of_one_key) {
    ASSERT_NO_FATAL_FAILURE(start_grabbed());
    source->key(0x1e, KEY_A, 1);
    std::this_thread::sleep_for(milliseconds(30));
    source->key(0x1e, KEY_A, 0);
    clone_keys_after(2);
    std::vector<std::array<int, 3>> seen;
    for (const auto &ev : clone->snapshot()) {
        seen.push_back({ev.type, ev.code, ev.value});
    }
    EXPECT_EQ(seen, (std::vector<std::array<int, 3>>{{EV_KEY, KEY_A, 1},
                                                     {EV_SYN, SYN_REPORT, 0},
                                                     {EV_KEY, KEY_A, 0},
                                                     {EV_SYN, SYN_REPORT, 0}}));
}

TEST_F(keyfilter_run, verbose_traces_and_echoes_a_real_key) {
    ASSERT_NO_FATAL_FAILURE(start_grabbed({"-v"}));
    size_t from = settled_output_size();
    source->tap(0x1e, KEY_A);
    ASSERT_FALSE(filter->wait_for_line("     type: 0x1 code: 30 value: 0", milliseconds(3000))
                     .empty());
    std::string text = filter->output().substr(from);
    const std::string state = R"(, our 0, alt/ctrl_state 0/0 \(0/0\), drop_alt/ctrl 0/0, sz 24\))";
    std::regex expected(R"(<\d+\.\d{6}> type: 0x4 code: 4 value: 1e \(delta -?\d+)" + state +
                        "\n" + R"(<\d+\.\d{6}> type: 0x1 code: 30 value: 1 \(delta \d+)" + state +
                        "\n     type: 0x1 code: 30 value: 1\n" +
                        R"(<\d+\.\d{6}> type: 0x4 code: 4 value: 1e \(delta \d+)" + state +
                        "\n" + R"(<\d+\.\d{6}> type: 0x1 code: 30 value: 0 \(delta \d+)" + state +
                        "\n     type: 0x1 code: 30 value: 0\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(keyfilter_startup, without_uinput) {
    source_keyboard source;
    ASSERT_EQ(rename("/dev/uinput", "/dev/uinput.away"), 0) << strerror(errno);
    child_process filter({g_keyfilter, source.node});
    bool ended = filter.wait_exit(milliseconds(5000));
    rename("/dev/uinput.away", "/dev/uinput");
    ASSERT_TRUE(ended);
    EXPECT_EQ(filter.status, 255);
    filter.drain.join();
    EXPECT_EQ(filter.output(), "Can't create virtual keyboard event instance\n"
                               "  /dev/uinput: No such file or directory: the uinput module is not "
                               "loaded (sudo modprobe uinput)\n");
}

// A steady stream arrives whole and in order. The rate (250 frames a second,
// far above any typist) leaves a wide margin for an emulated guest on a busy
// machine; how fast it can go is the benchmark's business.
TEST_F(keyfilter_run, steady_stream_arrives_whole_and_in_order) {
    ASSERT_NO_FATAL_FAILURE(start_grabbed({"-v"}));
    size_t from = settled_output_size();
    const int frames = 1000;
    const long period_nsec = 4000000;
    keys sent;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < frames; i++) {
        int code = KEY_Q + (i / 2) % 10; // q .. p
        int value = i % 2 == 0 ? 1 : 0;
        source->key(0x10 + (i / 2) % 10, code, value);
        sent.emplace_back(code, value);
        next.tv_nsec += period_nsec;
        if (next.tv_nsec >= 1000000000) {
            next.tv_sec++;
            next.tv_nsec -= 1000000000;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    EXPECT_EQ(clone_keys_after(sent.size()), sent);
    for (const auto &ev : clone->snapshot()) {
        EXPECT_FALSE(ev.type == EV_SYN && ev.code == SYN_DROPPED) << "reader of the clone";
    }
    // The program read every key and scan record the source sent: had its
    // queue overflowed, the kernel would have thrown records away.
    wait_until(
        [&] {
            return filter->output().rfind("     type: 0x1 code: " + std::to_string(sent.back().first) +
                                          " value: 0\n") > from;
        },
        milliseconds(5000));
    std::string trace = filter->output().substr(from);
    size_t key_lines = 0;
    size_t scan_lines = 0;
    for (size_t at = 0; (at = trace.find("\n<", at)) != std::string::npos; at++) {
        std::string head = trace.substr(at, 40);
        key_lines += head.find("> type: 0x1 ") != std::string::npos;
        scan_lines += head.find("> type: 0x4 ") != std::string::npos;
    }
    // The first line has no line break before it.
    key_lines += trace.rfind("<", 0) == 0 && trace.find("> type: 0x1 ") < trace.find('\n');
    scan_lines += trace.rfind("<", 0) == 0 && trace.find("> type: 0x4 ") < trace.find('\n');
    EXPECT_EQ(key_lines, static_cast<size_t>(frames));
    EXPECT_EQ(scan_lines, static_cast<size_t>(frames));
}

TEST_F(keyfilter_run, left_ctrl_arrives_before_the_key_and_2ms_ahead) {
    ASSERT_NO_FATAL_FAILURE(start_grabbed());
    source->key(0x1d, KEY_LEFTCTRL, 1);
    std::this_thread::sleep_for(milliseconds(20));
    source->tap(0x2e, KEY_C);
    std::this_thread::sleep_for(milliseconds(20));
    source->key(0x1d, KEY_LEFTCTRL, 0);
    EXPECT_EQ(clone_keys_after(4),
              (keys{{KEY_LEFTCTRL, 1}, {KEY_C, 1}, {KEY_C, 0}, {KEY_LEFTCTRL, 0}}));
    int64_t ctrl_at = 0;
    int64_t c_at = 0;
    for (const auto &ev : clone->snapshot()) {
        if (ev.type == EV_KEY && ev.value == 1) {
            (ev.code == KEY_LEFTCTRL ? ctrl_at : c_at) = usec_of(ev);
        }
    }
    EXPECT_GE(c_at - ctrl_at, 2000);
}

TEST_F(keyfilter_run, burst_of_ctrl_and_special_scan_leaves_no_ctrl) {
    ASSERT_NO_FATAL_FAILURE(start_grabbed());
    source->write_events(concat_frames({source_keyboard::key_frame(0x1d, KEY_LEFTCTRL, 1),
                                        source_keyboard::scan_frame(0x65),
                                        source_keyboard::key_frame(0x1d, KEY_LEFTCTRL, 0)}));
    std::this_thread::sleep_for(milliseconds(50));
    source->tap(0x11, KEY_W);
    EXPECT_EQ(clone_keys_after(3), (keys{{KEY_INSERT, 1}, {KEY_W, 1}, {KEY_W, 0}}));
}

TEST_F(keyfilter_run, insert_toggled_by_two_special_records) {
    ASSERT_NO_FATAL_FAILURE(start_grabbed());
    source->scan_only(0x65);
    std::this_thread::sleep_for(milliseconds(100));
    source->scan_only(0x65);
    EXPECT_EQ(clone_keys_after(2), (keys{{KEY_INSERT, 1}, {KEY_INSERT, 0}}));
}

TEST_F(keyfilter_run, key_held_through_the_pause_delays_the_grab) {
    ASSERT_NO_FATAL_FAILURE(start());
    source->key(0x2e, KEY_C, 1);
    std::this_thread::sleep_for(milliseconds(1500));
    // Still not grabbed: the other reader gets D, the clone does not.
    source->tap(0x20, KEY_D);
    ASSERT_TRUE(wait_until([&] { return other_reader->saw_key(KEY_D, 0); }, milliseconds(2000)));
    source->key(0x2e, KEY_C, 0);
    ASSERT_TRUE(wait_for_grab(*source, *clone, startup_limit));
    source->tap(0x12, KEY_E);
    EXPECT_EQ(clone_keys_after(2), (keys{{KEY_E, 1}, {KEY_E, 0}}));
    EXPECT_EQ(key_events(other_reader->snapshot()),
              (keys{{KEY_C, 1}, {KEY_D, 1}, {KEY_D, 0}, {KEY_C, 0}}));
}

TEST_F(keyfilter_run, key_down_when_the_keyboard_goes_away_is_released) {
    ASSERT_NO_FATAL_FAILURE(start_grabbed());
    source->key(0x2a, KEY_LEFTSHIFT, 1);
    source->key(0x12, KEY_E, 1);
    ASSERT_TRUE(wait_until([&] { return clone->saw_key(KEY_E, 1); }, milliseconds(2000)));
    other_reader.reset();
    source->destroy();
    EXPECT_EQ(clone_keys_after(4),
              (keys{{KEY_LEFTSHIFT, 1}, {KEY_E, 1}, {KEY_E, 0}, {KEY_LEFTSHIFT, 0}}));
}

TEST_F(keyfilter_run, gone_keyboard_ends_the_program_and_its_clone) {
    ASSERT_NO_FATAL_FAILURE(start_grabbed());
    other_reader.reset();
    source->destroy();
    ASSERT_TRUE(filter->wait_exit(milliseconds(5000))) << "still running after the unplug";
    filter->drain.join();
    EXPECT_EQ(filter->status, 0);
    // The last line, with what it changed.
    const std::string out = filter->output();
    EXPECT_TRUE(std::regex_search(out, std::regex("\nKeyboard " + source->node +
                                                  " went away; 0 burst presses written late, 0 "
                                                  "held-back presses discarded, Insert 0, Pause 0, "
                                                  "Scroll Lock 0 from scan values, 0 Left Meta "
                                                  "swallowed\n$")))
        << out;
    struct stat st {};
    EXPECT_TRUE(wait_until([&] { return stat(clone_node.c_str(), &st) != 0; }, milliseconds(3000)))
        << clone_node << " still there";
}

// Every signal that ends it ends it in order, as a clean stop: status 0, the
// clone gone, the keyboard free, and a line that says why.
TEST_F(keyfilter_run, ending_signals_remove_the_clone_and_free_the_keyboard) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        ASSERT_NO_FATAL_FAILURE(start_grabbed());
        clone.reset();
        filter->terminate(sig);
        ASSERT_TRUE(filter->wait_exit(milliseconds(3000)));
        EXPECT_EQ(filter->status, 0);
        filter->drain.join();
        EXPECT_NE(filter->output().find("\nStopped by SIG"), std::string::npos) << filter->output();
        struct stat st {};
        EXPECT_TRUE(wait_until([&] { return stat(clone_node.c_str(), &st) != 0; },
                               milliseconds(3000)))
            << clone_node << " still there";
        int fd = open(source->node.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ioctl(fd, EVIOCGRAB, 1), 0) << strerror(errno);
        close(fd);
    }
}

// The process state letter from /proc/PID/stat: T when stopped.
char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    size_t paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
}

// The keys the kernel holds down on an event node (EVIOCGKEY).
std::vector<int> keys_down_on(const std::string &node) {
    std::vector<int> down;
    int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK);
    unsigned char bits[KEY_CNT / 8 + 1] = {};
    if (fd < 0 || ioctl(fd, EVIOCGKEY(sizeof bits), bits) < 0) {
        down.push_back(-1);
    }
    for (int code = 0; code < KEY_CNT; code++) {
        if ((bits[code / 8] >> (code % 8)) & 1) {
            down.push_back(code);
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    return down;
}

// Stopped while someone types, the program falls behind; the kernel throws
// its queue away, releases included. Nothing may stay down on the clone, and
// a held-back Ctrl released in the stall must never come out.
TEST_F(keyfilter_run, stall_with_keys_held_leaves_nothing_down) {
    ASSERT_NO_FATAL_FAILURE(start_grabbed());
    source->key(0x2a, KEY_LEFTSHIFT, 1);
    source->key(0x1e, KEY_A, 1);
    ASSERT_TRUE(wait_until([&] { return clone->saw_key(KEY_A, 1); }, milliseconds(2000)));
    source->key(0x1d, KEY_LEFTCTRL, 1);
    std::this_thread::sleep_for(milliseconds(50));
    filter->terminate(SIGSTOP);
    source->key(0x1d, KEY_LEFTCTRL, 0);
    const int taps = 24; // 144 records: more than the program's queue holds
    for (int i = 0; i < taps; i++) {
        std::this_thread::sleep_for(milliseconds(50));
        source->tap(0x10 + i % 10, KEY_Q + i % 10);
    }
    source->key(0x1e, KEY_A, 0);
    source->key(0x2a, KEY_LEFTSHIFT, 0);
    filter->terminate(SIGCONT);
    wait_until([&] { return keys_down_on(clone_node).empty(); }, milliseconds(5000));
    // Anything that would come out wrongly comes within a moment.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(keys_down_on(clone_node), std::vector<int>{});
    keys got = key_events(clone->snapshot());
    EXPECT_LT(got.size(), static_cast<size_t>(4 + 2 * taps)) << "nothing was lost: no stall";
    for (const auto &[code, value] : got) {
        EXPECT_NE(code, KEY_LEFTCTRL) << "a Ctrl nobody held came out";
    }
}

TEST_F(keyfilter_run, flood_leaves_nothing_down) {
    ASSERT_NO_FATAL_FAILURE(start_grabbed());
    const int frames = 20000;
    const int keys_in_play = 12;
    bool held[keys_in_play] = {};
    std::vector<input_event> batch;
    for (int i = 0; i < frames; i++) {
        // A walk over a dozen keys, Shift and Ctrl among them, that leaves
        // some held for a while.
        int k = static_cast<int>((static_cast<unsigned>(i) * 7919U) % keys_in_play);
        int code = k == 0 ? KEY_LEFTSHIFT : k == 1 ? KEY_LEFTCTRL : KEY_Q + (k - 2);
        held[k] = !held[k];
        auto frame = source_keyboard::key_frame(0x10 + k, code, held[k] ? 1 : 0);
        batch.insert(batch.end(), frame.begin(), frame.end());
        if (batch.size() >= 300) {
            source->write_events(batch);
            batch.clear();
        }
    }
    for (int k = 0; k < keys_in_play; k++) {
        if (held[k]) {
            int code = k == 0 ? KEY_LEFTSHIFT : k == 1 ? KEY_LEFTCTRL : KEY_Q + (k - 2);
            auto frame = source_keyboard::key_frame(0x10 + k, code, 0);
            batch.insert(batch.end(), frame.begin(), frame.end());
        }
    }
    source->write_events(batch);
    // Once the program has caught up, its output is quiet.
    size_t seen = 0;
    wait_until(
        [&] {
            size_t now = clone->snapshot().size();
            bool quiet = now == seen;
            seen = now;
            std::this_thread::sleep_for(milliseconds(300));
            return quiet && now > 0;
        },
        milliseconds(30000));
    EXPECT_EQ(keys_down_on(clone_node), std::vector<int>{});
    EXPECT_EQ(keys_down_on(source->node), std::vector<int>{});
}

// Sets lights on an event node as a desktop does: each change its own frame.
void set_lights(const std::string &node, const std::vector<std::pair<int, int>> &changes) {
    int fd = open(node.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    for (const auto &[led, value] : changes) {
        input_event frame[2] = {};
        frame[0].type = EV_LED;
        frame[0].code = static_cast<uint16_t>(led);
        frame[0].value = value;
        frame[1].type = EV_SYN;
        ASSERT_EQ(write(fd, frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
        std::this_thread::sleep_for(milliseconds(30));
    }
    close(fd);
}

TEST_F(keyfilter_run, lights_set_on_the_clone_reach_the_keyboard) {
    ASSERT_NO_FATAL_FAILURE(start_grabbed());
    source->output_events(100, milliseconds(200)); // whatever came at start-up
    const std::vector<std::pair<int, int>> changes = {
        {LED_CAPSL, 1}, {LED_NUML, 1}, {LED_CAPSL, 0}, {LED_NUML, 0}};
    ASSERT_NO_FATAL_FAILURE(set_lights(clone_node, changes));
    std::vector<std::array<int, 3>> expected;
    for (const auto &[led, value] : changes) {
        expected.push_back({EV_LED, led, value});
    }
    EXPECT_EQ(source->output_events(expected.size() + 1, milliseconds(2000)), expected);
    // Keys still go through as before.
    source->tap(0x1e, KEY_A);
    EXPECT_EQ(clone_keys_after(2), (keys{{KEY_A, 1}, {KEY_A, 0}}));
}

// Taps count keys and waits, after each, until the clone has given it back:
// a frozen program fails at the first tap it holds back.
::testing::AssertionResult tap_each(source_keyboard &source, const node_reader &clone, int count,
                                    keys &expected) {
    for (int i = 0; i < count; i++) {
        int code = KEY_Q + i % 10;
        source.tap(0x10 + i % 10, code);
        expected.emplace_back(code, 1);
        expected.emplace_back(code, 0);
        if (!wait_until([&] { return key_events(clone.snapshot()).size() >= expected.size(); },
                        milliseconds(3000))) {
            return ::testing::AssertionFailure() << "the clone stopped after " << i << " taps";
        }
    }
    return ::testing::AssertionSuccess();
}

// Every line of the program's output is whole and one of its own, and the
// echo lines follow the keys written, in order, gaps aside.
void expect_whole_lines_in_order(const std::string &text, const keys &written) {
    static const std::regex line(
        R"((<\d+\.\d{6}> type: 0x[0-9a-f]+ code: \d+ value: [0-9a-f]+ \(delta -?\d+, our \d, )"
        R"(alt/ctrl_state [0-9a-f]+/[0-9a-f]+ \([0-9a-f]+/[0-9a-f]+\), drop_alt/ctrl \d+/\d+, )"
        R"(sz 24\))|(     type: 0x1 code: (\d+) value: ([0-9a-f]+))|(Virtual keyboard device: .*))"
        R"(|(keyfilter: \d+ lines dropped: standard output was not taking them))");
    size_t at = 0;
    size_t next_key = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "cut short: " << text.substr(at);
        std::string one = text.substr(at, end - at);
        at = end + 1;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(one, m, line)) << "not a whole line: " << one;
        if (m[3].matched) {
            std::pair<int, int> key{std::stoi(m[3]), std::stoi(m[4], nullptr, 16)};
            if (key.first == probe_key) {
                continue;
            }
            while (next_key < written.size() && written[next_key] != key) {
                next_key++;
            }
            ASSERT_LT(next_key, written.size()) << "echoed out of order: " << one;
            next_key++;
        }
    }
}

// The description flags (fdinfo's octal "flags:") of a process's descriptor.
long fd_flags_of(pid_t pid, int fd) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::string word;
    while (in >> word) {
        if (word == "flags:") {
            std::string octal;
            in >> octal;
            return std::stol(octal, nullptr, 8);
        }
    }
    return -1;
}

// keyfilter -v | less, with less waiting: the pipe fills, the keys go on.
TEST_F(keyfilter_run, trace_nobody_reads_holds_back_no_key) {
    ASSERT_NO_FATAL_FAILURE(start_grabbed({"-v"}));
    const long flags = fd_flags_of(filter->pid, STDOUT_FILENO);
    filter->drain_paused = true;
    keys expected;
    ASSERT_TRUE(tap_each(*source, *clone, 400, expected));
    EXPECT_EQ(key_events(clone->snapshot()), expected);
    EXPECT_EQ(keys_down_on(clone_node), std::vector<int>{});
    EXPECT_EQ(fd_flags_of(filter->pid, STDOUT_FILENO), flags) << "standard output's flags changed";
    filter->drain_paused = false;
    ASSERT_FALSE(filter->wait_for_line("keyfilter: ", milliseconds(10000)).empty())
        << "no line says what was dropped";
    settled_output_size();
    expect_whole_lines_in_order(filter->output(), expected);
}

bool wait_until_waiting_in_loop(pid_t pid, milliseconds limit);

// The program where another user can run it: the build under test may sit
// in a folder only its owner can enter (a home folder).
std::string keyfilter_for_others() {
    static const std::string copy = std::string(getenv("TMPDIR")) + "/others-bin/keyfilter";
    if (access(copy.c_str(), X_OK) != 0) {
        shell("install -D -m 0755 " + g_keyfilter + " " + copy);
    }
    return copy;
}

// A pseudo-terminal: the master end is what the user sees.
void open_terminal(int *master, int *terminal) {
    *master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(*master, 0) << strerror(errno);
    ASSERT_EQ(grantpt(*master), 0);
    ASSERT_EQ(unlockpt(*master), 0);
    *terminal = open(ptsname(*master), O_RDWR | O_NOCTTY);
    ASSERT_GE(*terminal, 0) << strerror(errno);
}

// Starts the program with its standard output on fd (a file, a pipe), and
// finds its clone among the new devices rather than in its output.
void start_with_stdout(std::unique_ptr<child_process> &filter, std::unique_ptr<node_reader> &clone,
                       std::string &clone_node, const source_keyboard &source,
                       std::vector<std::string> argv, int fd,
                       const std::function<void()> &before_exec = [] { setpgid(0, 0); }) {
    static int nothing[2] = {-1, -1};
    if (nothing[0] < 0) {
        ASSERT_EQ(pipe2(nothing, O_CLOEXEC), 0); // collected output: none, the test reads fd itself
    }
    const std::set<std::string> before = event_nodes();
    argv.insert(argv.begin(), g_keyfilter);
    argv.push_back(source.node);
    filter = std::make_unique<child_process>(argv, before_exec, fd, nothing[0]);
    clone_node = wait_for_new_device(before, source.name, source.node, startup_limit);
    ASSERT_FALSE(clone_node.empty()) << "no clone came";
    clone = std::make_unique<node_reader>(clone_node);
}

// Starts the program with -v and its trace in a file on a small file system
// of its own (mounted at TMPDIR/name), and waits for the grab; returns the
// mount point, for the test to freeze.
std::string start_tracing_to_own_file_system(std::unique_ptr<child_process> &filter,
                                             std::unique_ptr<node_reader> &clone,
                                             std::string &clone_node, source_keyboard &source,
                                             const std::string &name) {
    const std::string dir = std::string(getenv("TMPDIR")) + "/" + name;
    std::string out = shell("dd if=/dev/zero of=" + dir + ".img bs=1M count=16 2>&1 && mkfs.ext4 -q -F " +
                            dir + ".img && mkdir -p " + dir + " && mount -o loop " + dir + ".img " + dir);
    EXPECT_EQ(out.find("[exit "), std::string::npos) << out;
    int fd = open((dir + "/trace").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0) << strerror(errno);
    start_with_stdout(filter, clone, clone_node, source, {"-v"}, fd);
    close(fd);
    EXPECT_TRUE(clone && wait_for_grab(source, *clone, startup_limit));
    return dir;
}

// A frozen (or hung) file system holds a writer in the kernel for as long
// as it lasts; the loop must not be that writer.
TEST_F(keyfilter_run, trace_to_a_frozen_file_system_holds_back_no_key) {
    const std::string dir =
        start_tracing_to_own_file_system(filter, clone, clone_node, *source, "frozen");
    ASSERT_FALSE(HasFailure());
    clone->clear();
    std::string out = shell("fsfreeze -f " + dir);
    ASSERT_EQ(out.find("[exit "), std::string::npos) << out;
    keys expected;
    const ::testing::AssertionResult taps = tap_each(*source, *clone, 300, expected);
    shell("fsfreeze -u " + dir);
    EXPECT_TRUE(taps);
    EXPECT_EQ(key_events(clone->snapshot()), expected);
    EXPECT_TRUE(filter->running()) << "the program ended";
    filter->terminate(SIGTERM);
    filter->wait_exit(milliseconds(5000));
    shell("umount " + dir);
}

// keyfilter -v DEVICE | head -n 3: the reader goes away, the filter stays.
TEST_F(keyfilter_run, trace_whose_reader_goes_away_ends_the_trace_not_the_filter) {
    int fds[2];
    // Close-on-exec: the program must hold no read end of its own.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_NO_FATAL_FAILURE(start_with_stdout(filter, clone, clone_node, *source, {"-v"}, fds[1]));
    close(fds[1]);
    ASSERT_TRUE(wait_for_grab(*source, *clone, startup_limit));
    std::string head;
    char c;
    while (std::count(head.begin(), head.end(), '\n') < 3 && read(fds[0], &c, 1) == 1) {
        head += c;
    }
    close(fds[0]); // head exits
    clone->clear();
    // Left Ctrl is still held back until the next key: the filter runs.
    source->key(0x1d, KEY_LEFTCTRL, 1);
    std::this_thread::sleep_for(milliseconds(50));
    source->tap(0x2d, KEY_X);
    source->key(0x1d, KEY_LEFTCTRL, 0);
    EXPECT_EQ(clone_keys_after(4),
              (keys{{KEY_LEFTCTRL, 1}, {KEY_X, 1}, {KEY_X, 0}, {KEY_LEFTCTRL, 0}}));
    EXPECT_TRUE(filter->running()) << "ended with status " << filter->status;
}

// A full file system takes part of a line, then nothing, then (once room is
// made) again: every line the program made is there whole or counted.
TEST_F(keyfilter_run, trace_to_a_full_file_system_loses_no_count) {
    const std::string dir = std::string(getenv("TMPDIR")) + "/full";
    std::string out = shell("mkdir -p " + dir + " && mount -t tmpfs -o size=128k full " + dir +
                            " && dd if=/dev/zero of=" + dir + "/room bs=1k count=32 2>&1");
    ASSERT_EQ(out.find("[exit "), std::string::npos) << out;
    int fd = open((dir + "/trace").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_NO_FATAL_FAILURE(start_with_stdout(filter, clone, clone_node, *source, {"-v"}, fd));
    close(fd);
    // Past the grab without a probe key, so that every line is one of the taps'.
    ASSERT_TRUE(wait_until_waiting_in_loop(filter->pid, startup_limit));
    keys expected;
    const int taps = 400; // 6 lines each: ~330 KB of trace for ~96 KB of room
    ASSERT_TRUE(tap_each(*source, *clone, taps, expected));
    unlink((dir + "/room").c_str()); // room again
    other_reader.reset();
    source->destroy(); // an unplug ends the program, which writes out what is left
    ASSERT_TRUE(filter->wait_exit(milliseconds(10000)));
    EXPECT_EQ(filter->status, 0);
    static const std::regex ours(R"((<\d+\.\d{6}> type: 0x[0-9a-f]+ code: \d+ value: [0-9a-f]+ )"
                                 R"(\(delta .*, sz 24\))|(     type: 0x1 code: \d+ value: [01]))");
    static const std::regex notice(R"(keyfilter: (\d+) lines dropped: standard output was not taking them)");
    std::istringstream text(read_file(dir + "/trace"));
    std::string line;
    long whole = 0;
    long counted = 0;
    while (std::getline(text, line)) {
        std::smatch m;
        if (std::regex_match(line, ours)) {
            whole++;
        } else if (std::regex_match(line, m, notice)) {
            counted += std::stol(m[1]);
        }
    }
    EXPECT_GT(counted, 0) << "the file system never filled";
    EXPECT_EQ(whole + counted, 6L * taps);
    shell("umount " + dir);
}

// A terminal that the program may write to but not open again (another
// user's): every line reaches it.
TEST_F(keyfilter_run, terminal_it_cannot_reopen_gets_the_start_up_lines) {
    int master = -1;
    int terminal = -1;
    ASSERT_NO_FATAL_FAILURE(open_terminal(&master, &terminal));
    ASSERT_EQ(fchmod(terminal, 0600), 0); // root's alone
    struct stat uinput_st {};
    ASSERT_EQ(stat("/dev/uinput", &uinput_st), 0);
    ASSERT_EQ(chmod("/dev/uinput", 0666), 0);
    ASSERT_EQ(chmod(source->node.c_str(), 0666), 0);
    filter = std::make_unique<child_process>(
        std::vector<std::string>{keyfilter_for_others(), source->node},
        [] {
            setpgid(0, 0);
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(126);
            }
        },
        terminal, master);
    const std::string line = filter->wait_for_line("Virtual keyboard device: ", startup_limit);
    chmod("/dev/uinput", uinput_st.st_mode & 07777);
    EXPECT_FALSE(line.empty()) << filter->output();
    filter->terminate(SIGTERM);
    filter->wait_exit(milliseconds(5000));
    close(terminal);
}

// Ctrl+S typed on the held keyboard stops the terminal the trace goes to;
// Ctrl+Q can only be typed if the keyboard still works.
TEST_F(keyfilter_run, trace_to_a_stopped_terminal_holds_back_no_key) {
    int master = -1;
    int terminal = -1;
    ASSERT_NO_FATAL_FAILURE(open_terminal(&master, &terminal));
    termios raw{};
    ASSERT_EQ(tcgetattr(terminal, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);
    const int flags = fcntl(terminal, F_GETFL);
    ASSERT_NO_FATAL_FAILURE(start_grabbed({"-v"}, terminal, master));

    source->key(0x1d, KEY_LEFTCTRL, 1);
    std::this_thread::sleep_for(milliseconds(30));
    source->tap(0x1f, KEY_S);
    ASSERT_EQ(tcflow(terminal, TCOOFF), 0);
    source->key(0x1d, KEY_LEFTCTRL, 0);
    keys expected{{KEY_LEFTCTRL, 1}, {KEY_S, 1}, {KEY_S, 0}, {KEY_LEFTCTRL, 0}};
    ASSERT_TRUE(wait_until([&] { return key_events(clone->snapshot()).size() >= 4; },
                           milliseconds(3000)))
        << "Ctrl+S did not come through";
    ASSERT_TRUE(tap_each(*source, *clone, 40, expected));
    EXPECT_EQ(key_events(clone->snapshot()), expected);
    EXPECT_EQ(keys_down_on(clone_node), std::vector<int>{});

    filter->terminate(SIGTERM);
    filter->wait_exit(milliseconds(3000));
    EXPECT_EQ(fcntl(terminal, F_GETFL), flags) << "the terminal's flags changed";
    tcflow(terminal, TCOON);
    filter.reset();
    close(terminal);
    close(master);
}

// Stopped while the user types on, the program loses events; Shift pressed
// and held meanwhile is known only from the key state.
TEST_F(keyfilter_run, shift_held_through_lost_events_shifts_the_next_letters) {
    ASSERT_NO_FATAL_FAILURE(start_grabbed());
    filter->terminate(SIGSTOP);
    ASSERT_TRUE(wait_until([&] { return process_state(filter->pid) == 'T'; }, milliseconds(2000)));
    for (int i = 0; i < 24; i++) { // 144 records: more than the program's queue holds
        std::this_thread::sleep_for(milliseconds(20));
        source->tap(0x10 + i % 10, KEY_Q + i % 10);
    }
    source->key(0x2a, KEY_LEFTSHIFT, 1);
    std::this_thread::sleep_for(milliseconds(50));
    filter->terminate(SIGCONT);
    ASSERT_TRUE(wait_until([&] { return keys_down_on(clone_node) == std::vector<int>{KEY_LEFTSHIFT}; },
                           milliseconds(5000)))
        << "Shift is not down on the clone";
    keys shifted{{KEY_LEFTSHIFT, 1}};
    for (int i = 0; i < 3; i++) {
        source->tap(0x1e, KEY_A);
        shifted.insert(shifted.end(), {{KEY_A, 1}, {KEY_A, 0}});
        std::this_thread::sleep_for(milliseconds(30));
    }
    source->key(0x2a, KEY_LEFTSHIFT, 0);
    shifted.emplace_back(KEY_LEFTSHIFT, 0);
    wait_until([&] { return keys_down_on(clone_node).empty(); }, milliseconds(3000));
    std::this_thread::sleep_for(milliseconds(200));
    keys got = key_events(clone->snapshot());
    auto from = std::find(got.rbegin(), got.rend(), std::pair<int, int>{KEY_LEFTSHIFT, 1});
    ASSERT_NE(from, got.rend()) << "no Shift press on the clone";
    EXPECT_EQ(keys(got.end() - (from - got.rbegin()) - 1, got.end()), shifted);
    EXPECT_EQ(keys_down_on(clone_node), std::vector<int>{});
}

// The lights (EVIOCGLED) of an event node, one bit a light.
unsigned leds_on(const std::string &node) {
    int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK);
    unsigned char bits[LED_CNT / 8 + 1] = {};
    if (fd < 0 || ioctl(fd, EVIOCGLED(sizeof bits), bits) < 0) {
        return ~0U;
    }
    close(fd);
    return static_cast<unsigned>(bits[0]) | static_cast<unsigned>(bits[1]) << 8U;
}

// A light change for a write to an event node; code -1 is the SYN_REPORT.
input_event make_led(int code, int value) {
    input_event ev{};
    if (code >= 0) {
        ev.type = EV_LED;
        ev.code = static_cast<uint16_t>(code);
        ev.value = value;
    }
    return ev;
}

// uinput queues 16 output events and wraps to look empty at the 16th: with
// 16 or 32 queued and nothing after them, only the continue tells the
// program that the lights may have changed. Each of 60 continues must see
// them, wherever it lands in the loop.
TEST_F(keyfilter_run, lights_changed_while_the_program_is_stopped_end_as_the_clone) {
    ASSERT_NO_FATAL_FAILURE(start_grabbed());
    int caps = (leds_on(clone_node) >> LED_CAPSL) & 1;
    int num = (leds_on(clone_node) >> LED_NUML) & 1;
    std::vector<int> counts{32};
    counts.insert(counts.end(), 60, 16);
    for (int count : counts) {
        filter->terminate(SIGSTOP);
        ASSERT_TRUE(wait_until([&] { return process_state(filter->pid) == 'T'; }, milliseconds(2000)));
        // Every change a real one (the kernel passes on only those), and the
        // lights end unlike they began.
        std::vector<std::pair<int, int>> changes;
        while (changes.size() + 1 < static_cast<size_t>(count)) {
            caps = !caps;
            changes.emplace_back(LED_CAPSL, caps);
        }
        num = !num;
        changes.emplace_back(LED_NUML, num);
        ASSERT_NO_FATAL_FAILURE(set_lights(clone_node, changes));
        filter->terminate(SIGCONT);
        wait_until([&] { return leds_on(source->node) == leds_on(clone_node); }, milliseconds(3000));
        EXPECT_EQ(leds_on(source->node), leds_on(clone_node)) << count << " changes queued";
    }
}

// The program's descriptor open on path, or -1.
int fd_of(pid_t pid, const std::string &path) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 64; fd++) {
        char target[256];
        const ssize_t n = readlink((dir + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) {
            return fd;
        }
    }
    return -1;
}

// The kernel function a process sleeps in, from /proc/PID/wchan.
std::string wait_channel(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
    std::string wchan;
    std::getline(in, wchan);
    return wchan;
}

// 16 light changes in one write fill uinput's queue of 16 so that it looks
// empty: a read that trusted the wait would sleep there, the keyboard dead
// and a held Shift repeating on the clone. The keyboard's own repeat of the
// held Shift keeps the program busy as the bursts come, and the program and
// the writer are on different CPUs, as the desktop and the filter are.
TEST_F(keyfilter_run, bursts_of_16_light_changes_never_freeze_the_keyboard) {
    ASSERT_NO_FATAL_FAILURE(start_grabbed());
    // Whatever the timing, no read can sleep: both descriptors the loop
    // reads are non-blocking.
    for (const std::string &node : {std::string("/dev/uinput"), source->node}) {
        const int fd = fd_of(filter->pid, node);
        ASSERT_GE(fd, 0) << node << " is not open in the program";
        EXPECT_NE(fd_flags_of(filter->pid, fd) & O_NONBLOCK, 0) << node << " is read blocking";
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(1, &cpus);
    sched_setaffinity(filter->pid, sizeof cpus, &cpus);
    CPU_ZERO(&cpus);
    CPU_SET(0, &cpus);
    sched_setaffinity(0, sizeof cpus, &cpus);
    int clone_fd = open(clone_node.c_str(), O_WRONLY);
    ASSERT_GE(clone_fd, 0) << strerror(errno);
    auto write_frame = [&](const std::vector<input_event> &events) {
        return write(clone_fd, events.data(), events.size() * sizeof events[0]) ==
               static_cast<ssize_t>(events.size() * sizeof events[0]);
    };
    source->key(0x2a, KEY_LEFTSHIFT, 1);
    ASSERT_TRUE(wait_until([&] { return clone->saw_key(KEY_LEFTSHIFT, 1); }, milliseconds(2000)));
    // KEYFILTER_BURST_TRIALS sets another count, to measure how often a
    // build freezes.
    const char *count = getenv("KEYFILTER_BURST_TRIALS");
    const int trials = count != nullptr ? atoi(count) : 300;
    int frozen = 0;
    int value = 0;
    for (int trial = 0; trial < trials; trial++) {
        std::vector<input_event> burst;
        for (int i = 0; i < 16; i++) {
            value = !value;
            burst.push_back(make_led(i % 2 == 0 ? LED_CAPSL : LED_NUML, value));
        }
        burst.push_back(make_led(-1, 0)); // its SYN_REPORT
        ASSERT_TRUE(write_frame(burst)) << strerror(errno);
        std::this_thread::sleep_for(milliseconds(7 + trial % 11));
        if (wait_channel(filter->pid) == "uinput_read") {
            frozen++;
            // Another light change wakes the read, for the next trial.
            ASSERT_TRUE(write_frame({make_led(LED_SCROLLL, trial % 2), make_led(-1, 0)}));
        }
    }
    close(clone_fd);
    EXPECT_EQ(frozen, 0) << "asleep in a read of /dev/uinput after " << frozen << " of " << trials
                         << " bursts";
    // Nothing is left behind: the lights end as the clone's, keys pass, and
    // once the Shift is up nothing repeats.
    wait_until([&] { return leds_on(source->node) == leds_on(clone_node); }, milliseconds(3000));
    EXPECT_EQ(leds_on(source->node), leds_on(clone_node));
    source->key(0x2a, KEY_LEFTSHIFT, 0);
    source->tap(0x1e, KEY_A);
    ASSERT_TRUE(wait_until([&] { return clone->saw_key(KEY_A, 0); }, milliseconds(3000)));
    ASSERT_TRUE(wait_until([&] { return keys_down_on(clone_node).empty(); }, milliseconds(3000)));
    clone->clear();
    std::this_thread::sleep_for(milliseconds(600)); // past the clone's repeat delay
    for (const input_event &ev : clone->snapshot()) {
        EXPECT_NE(ev.type, EV_KEY) << "key " << ev.code << " value " << ev.value << " after all keys up";
    }
}

// Unplugged in the second before the grab: an unplug like any other, not a
// start-up failure that the service would restart.
TEST_F(keyfilter_run, unplugged_before_the_grab_ends_as_an_unplug) {
    ASSERT_NO_FATAL_FAILURE(start());
    other_reader.reset();
    source->destroy();
    ASSERT_TRUE(filter->wait_exit(milliseconds(5000)));
    filter->drain.join();
    EXPECT_EQ(filter->status, 0) << filter->output();
    EXPECT_NE(filter->output().find("Keyboard " + source->node + " went away\n"), std::string::npos)
        << filter->output();
}

// Ctrl+Z typed on the keyboard it holds must not freeze it with a key down.
TEST_F(keyfilter_run, job_control_stops_are_ignored) {
    ASSERT_NO_FATAL_FAILURE(start_grabbed());
    source->key(0x1f, KEY_S, 1);
    ASSERT_TRUE(wait_until([&] { return clone->saw_key(KEY_S, 1); }, milliseconds(2000)));
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        filter->terminate(sig);
    }
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_NE(process_state(filter->pid), 'T');
    source->key(0x1f, KEY_S, 0);
    source->tap(0x20, KEY_D);
    EXPECT_EQ(clone_keys_after(4), (keys{{KEY_S, 1}, {KEY_S, 0}, {KEY_D, 1}, {KEY_D, 0}}));
    EXPECT_TRUE(filter->running());
}

// Waits, without sending a key, until the program is past the grab and
// waits in its loop: its kernel wait channel is then the epoll wait (the
// start-up's waits poll the signals).
bool wait_until_waiting_in_loop(pid_t pid, milliseconds limit) {
    return wait_until(
        [&] {
            std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
            std::string wchan;
            std::getline(in, wchan);
            // The loop's epoll_wait, not the start-up's poll of the signals.
            return wchan.find("ep_poll") != std::string::npos ||
                   wchan.find("epoll") != std::string::npos;
        },
        limit);
}

// Time sync steps the wall clock back at boot; keys typed after that are
// stamped before the grab, and must still come through.
TEST_F(keyfilter_run, clock_stepped_back_after_the_grab_loses_no_key) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait_until_waiting_in_loop(filter->pid, startup_limit));
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    timespec back = now;
    back.tv_sec -= 60;
    ASSERT_EQ(clock_settime(CLOCK_REALTIME, &back), 0) << strerror(errno);
    keys sent;
    for (int i = 0; i < 20; i++) {
        int code = KEY_Q + i % 10;
        source->tap(0x10 + i % 10, code);
        sent.insert(sent.end(), {{code, 1}, {code, 0}});
        std::this_thread::sleep_for(milliseconds(20));
    }
    keys got = clone_keys_after(sent.size());
    clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec += 60;
    clock_settime(CLOCK_REALTIME, &now);
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(key_events(other_reader->snapshot()).empty());
}

// Whoever holds the grab, a second program must not start: once the holder
// let go, it would forward every key that the desktop also gets.
TEST_F(keyfilter_run, grab_held_elsewhere_ends_start_up_with_a_message) {
    for (bool by_keyfilter : {false, true}) {
        SCOPED_TRACE(by_keyfilter ? "held by keyfilter" : "held by another program");
        int holder = -1;
        if (by_keyfilter) {
            ASSERT_NO_FATAL_FAILURE(start_grabbed());
        } else {
            holder = open(source->node.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_EQ(ioctl(holder, EVIOCGRAB, 1), 0) << strerror(errno);
        }
        // No clone may show up on the desktop for a start that cannot work.
        const std::set<std::string> nodes_before = event_nodes();
        child_process second({g_keyfilter, source->node});
        std::string clone_seen;
        wait_until(
            [&] {
                for (const auto &node : event_nodes()) {
                    if (nodes_before.count(node) == 0) {
                        clone_seen = node;
                    }
                }
                return !second.running();
            },
            milliseconds(8000));
        ASSERT_TRUE(second.wait_exit(milliseconds(1000)));
        second.drain.join();
        EXPECT_EQ(clone_seen, "") << "a clone appeared";
        EXPECT_EQ(second.status, 255);
        EXPECT_EQ(second.output(), "Can't grab " + source->node +
                                       ": Device or resource busy\n"
                                       "  another program holds it (a second keyfilter?): "
                                       "fuser -v " +
                                       source->node + " shows which\n");
        // The holder lets go: keys reach the desktop once, and no clone.
        if (by_keyfilter) {
            clone.reset();
            filter->terminate(SIGTERM);
            ASSERT_TRUE(filter->wait_exit(milliseconds(3000)));
        } else {
            close(holder);
        }
        other_reader->clear();
        std::set<std::string> before = event_nodes();
        source->tap(0x22, KEY_G);
        ASSERT_TRUE(wait_until([&] { return other_reader->saw_key(KEY_G, 0); }, milliseconds(2000)));
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_EQ(key_events(other_reader->snapshot()), (keys{{KEY_G, 1}, {KEY_G, 0}}));
        for (const auto &node : event_nodes()) {
            std::ifstream in("/sys/class/input/" + node + "/device/name");
            std::string name;
            std::getline(in, name);
            EXPECT_TRUE(node == source->node.substr(11) || name != source->name)
                << "a clone is left: " << node;
        }
    }
}

TEST_F(keyfilter_run, key_held_down_is_waited_for_with_a_message) {
    ASSERT_NO_FATAL_FAILURE(start());
    source->key(0x2e, KEY_C, 1);
    const std::string waiting = "Waiting for all keys on " + source->node + " to be released";
    EXPECT_FALSE(filter->wait_for_line(waiting, milliseconds(6000)).empty()) << filter->output();
    std::this_thread::sleep_for(milliseconds(1500));
    source->key(0x2e, KEY_C, 0);
    ASSERT_TRUE(wait_for_grab(*source, *clone, startup_limit));
    std::string out = filter->output();
    EXPECT_EQ(out.find(waiting), out.rfind(waiting)) << "said more than once:\n" << out;
}

// A key whose release the keyboard never sends, and that sends no repeat (a
// laptop hotkey the kernel's key state keeps down), must hold the start a
// few seconds at most and not keep the keyboard unfiltered: the program
// says so and takes the keyboard. When the key does come up at last, its
// release goes to the desktop, which had its press, and the clone gets
// nothing of it.
TEST_F(keyfilter_run, key_that_never_comes_up_holds_the_start_a_few_seconds_at_most) {
    {
        const int fd = open(source->node.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        unsigned int no_repeat[2] = {250, 0};
        ASSERT_EQ(ioctl(fd, EVIOCSREP, no_repeat), 0);
        close(fd);
    }
    source->key(0x2e, KEY_C, 1);
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_FALSE(filter->wait_for_line("KEY_C is still down on " + source->node, milliseconds(10000))
                     .empty())
        << filter->output();
    ASSERT_TRUE(wait_for_grab(*source, *clone, milliseconds(15000))) << filter->output();
    clone->clear();
    other_reader->clear();
    source->tap(0x12, KEY_E);
    EXPECT_EQ(clone_keys_after(2), (keys{{KEY_E, 1}, {KEY_E, 0}}));
    source->key(0x2e, KEY_C, 0);
    EXPECT_TRUE(wait_until([&] { return other_reader->saw_key(KEY_C, 0); }, milliseconds(5000)))
        << filter->output();
    std::this_thread::sleep_for(milliseconds(200));
    for (const auto &[code, value] : key_events(clone->snapshot())) {
        EXPECT_NE(code, KEY_C) << "value " << value;
    }
    EXPECT_TRUE(keys_down_on(source->node).empty());
}

// A key map changed while it runs (what a hwdb fix does: EVIOCSKEYCODE)
// gives the keyboard a key its clone was not made with; the kernel drops
// it, and the program says once what to do.
TEST(keyfilter_startup, key_the_clone_lacks_is_told_once) {
    device_identity id;
    id.name = "keyfilter test remapped keyboard";
    id.bustype = BUS_BLUETOOTH;
    uhid_keyboard keyboard(id);
    std::string node;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto &event : event_nodes()) {
                if (read_file("/sys/class/input/" + event + "/device/name") == id.name &&
                    read_file("/sys/class/input/" + event + "/device/phys").find("/keyfilter") ==
                        std::string::npos) {
                    node = "/dev/input/" + event;
                }
            }
            return !node.empty() && access(node.c_str(), F_OK) == 0;
        },
        startup_limit));
    child_process filter({g_keyfilter, node});
    const std::string line = filter.wait_for_line("Virtual keyboard device: ", startup_limit);
    ASSERT_FALSE(line.empty()) << filter.output();
    node_reader clone(line.substr(strlen("Virtual keyboard device: ")));
    ASSERT_TRUE(wait_until(
        [&] {
            keyboard.tap(0x04); // A
            std::this_thread::sleep_for(milliseconds(50));
            return clone.saw_key(KEY_A, 0);
        },
        startup_limit));
    int fd = open(node.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const unsigned int remap[2] = {0x7003a, KEY_PROG1}; // F1's usage becomes KEY_PROG1
    ASSERT_EQ(ioctl(fd, EVIOCSKEYCODE, remap), 0) << strerror(errno);
    close(fd);
    keyboard.tap(0x3a);
    keyboard.tap(0x3a);
    const std::string told = "Key KEY_PROG1 (148) is not on the clone: the key map of " + node +
                             " changed after keyfilter started; restart keyfilter to pass it on";
    EXPECT_EQ(filter.wait_for_line(told, milliseconds(3000)), told) << filter.output();
    std::this_thread::sleep_for(milliseconds(200));
    const std::string out = filter.output();
    size_t first = out.find(told);
    EXPECT_EQ(out.find(told, first + 1), std::string::npos) << "told more than once:\n" << out;
    filter.terminate(SIGTERM);
    filter.wait_exit(milliseconds(5000));
}

// A FIFO that may only be read: the read-write open fails, and a blocking
// read-only open would wait for a writer for ever.
TEST(keyfilter_startup, fifo_that_may_only_be_read_ends_at_once) {
    const std::string fifo = std::string(getenv("TMPDIR")) + "/readonly.fifo";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0444), 0) << strerror(errno);
    child_process filter({keyfilter_for_others(), fifo}, [] {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(126);
        }
    });
    ASSERT_TRUE(filter.wait_exit(milliseconds(5000))) << "it waits in open()";
    filter.drain.join();
    EXPECT_EQ(filter.status, 255);
    EXPECT_EQ(filter.output(), "Can't use " + fifo + " as an input device: Inappropriate ioctl for device\n");
}

// The node of a keyboard that is going away opens with ENODEV: an unplug
// like any other, not a start-up failure that the service would retry.
TEST(keyfilter_startup, keyboard_gone_as_it_is_opened_ends_as_an_unplug) {
    auto source = std::make_unique<source_keyboard>();
    struct stat st {};
    ASSERT_EQ(stat(source->node.c_str(), &st), 0);
    source.reset();
    const std::string gone = std::string(getenv("TMPDIR")) + "/gone-event";
    unlink(gone.c_str());
    ASSERT_EQ(mknod(gone.c_str(), S_IFCHR | 0600, st.st_rdev), 0) << strerror(errno);
    child_process filter({g_keyfilter, gone});
    ASSERT_TRUE(filter.wait_exit(milliseconds(5000)));
    filter.drain.join();
    EXPECT_EQ(filter.status, 0) << filter.output();
    EXPECT_EQ(filter.output(), "Keyboard " + gone + " went away\n");
}

TEST(keyfilter_startup, device_that_is_not_a_keyboard_is_refused_and_left_alone) {
    device_identity mouse;
    mouse.name = "keyfilter test mouse";
    mouse.keyboard_keys = false;
    mouse.pointer = true;
    source_keyboard source(mouse);
    node_reader reader(source.node);
    child_process filter({g_keyfilter, source.node});
    ASSERT_TRUE(filter.wait_exit(milliseconds(5000)));
    filter.drain.join();
    EXPECT_EQ(filter.status, 255);
    EXPECT_EQ(filter.output(), "Can't use " + source.node + ": it is not a keyboard\n");
    input_event move{};
    move.type = EV_REL;
    move.code = REL_X;
    move.value = 5;
    input_event syn{};
    source.write_events({move, syn});
    EXPECT_TRUE(wait_until(
        [&] {
            auto events = reader.snapshot();
            return std::any_of(events.begin(), events.end(),
                               [](const input_event &ev) { return ev.type == EV_REL; });
        },
        milliseconds(2000)));
}

// A USB or Bluetooth keyboard never sends the firmware scan values.
TEST(keyfilter_startup, hid_keyboard_is_told_that_only_the_hold_back_applies) {
    for (int bus : {BUS_USB, BUS_BLUETOOTH}) {
        device_identity id;
        id.bustype = bus;
        source_keyboard source(id);
        child_process filter({g_keyfilter, source.node});
        const std::string line = source.node +
                                 " reports HID usages, not the scan values 0x65, 0x66 and 0x6d: "
                                 "only the Left Ctrl and Left Alt hold-back applies to it";
        EXPECT_EQ(filter.wait_for_line(source.node + " reports", startup_limit), line)
            << filter.output();
        filter.terminate(SIGTERM);
        filter.wait_exit(milliseconds(3000));
    }
}

TEST(keyfilter_startup, keyboard_with_a_pointer_starts_and_says_what_it_forwards) {
    device_identity id;
    id.pointer = true;
    source_keyboard source(id);
    child_process filter({g_keyfilter, source.node});
    std::string line = filter.wait_for_line("Virtual keyboard device: ", startup_limit);
    ASSERT_FALSE(line.empty()) << filter.output();
    EXPECT_FALSE(filter.wait_for_line(source.node + " also has a pointer or other axes: only its "
                                                    "keys are forwarded",
                                      startup_limit)
                     .empty())
        << filter.output();
    node_reader clone(line.substr(strlen("Virtual keyboard device: ")));
    ASSERT_TRUE(wait_for_grab(source, clone, startup_limit));
    clone.clear();
    source.tap(0x1e, KEY_A);
    EXPECT_TRUE(wait_until([&] { return clone.saw_key(KEY_A, 0); }, milliseconds(2000)));
}

// The net state of each key in a reader's events: the codes whose last
// press or release was a press.
std::vector<int> left_down(const std::vector<input_event> &events) {
    std::map<int, int> last;
    for (const auto &ev : events) {
        if (ev.type == EV_KEY && ev.value != 2 && ev.code != probe_key) {
            last[ev.code] = ev.value;
        }
    }
    std::vector<int> down;
    for (const auto &[code, value] : last) {
        if (value != 0) {
            down.push_back(code);
        }
    }
    return down;
}

// Presses of each key in a reader's events.
std::map<int, int> presses_by_key(const std::vector<input_event> &events) {
    std::map<int, int> count;
    for (const auto &ev : events) {
        if (ev.type == EV_KEY && ev.value == 1 && ev.code != probe_key) {
            count[ev.code]++;
        }
    }
    return count;
}

// Someone typing without a pause, about 30 keys a second, on a thread of
// its own; counts the presses of each key.
struct typist {
    source_keyboard &source;
    std::atomic<bool> stopping{false};
    std::map<int, int> typed;
    std::thread thread;

    explicit typist(source_keyboard &s) : source(s) {
        thread = std::thread([this] {
            for (int i = 0; !stopping; i++) {
                const int code = KEY_Q + i % 10;
                source.key(0x10 + i % 10, code, 1);
                typed[code]++;
                std::this_thread::sleep_for(milliseconds(12 + i % 7));
                source.key(0x10 + i % 10, code, 0);
                std::this_thread::sleep_for(milliseconds(10 + i % 11));
            }
        });
    }
    ~typist() { stop(); }
    void stop() {
        stopping = true;
        if (thread.joinable()) {
            thread.join();
        }
    }
};

// Started and stopped again and again while someone types: each key goes
// to the desktop or to the clone, its press and its release to the same
// one, and no key is lost or doubled at a grab or at a stop.
TEST_F(keyfilter_run, starts_and_stops_while_typing_leave_no_key_down_double_or_lose_none) {
    typist typing(*source);
    std::vector<std::vector<input_event>> clones;
    for (int run = 0; run < 12; run++) {
        SCOPED_TRACE("start " + std::to_string(run + 1));
        ASSERT_NO_FATAL_FAILURE(start());
        // Past the pause, the grab and a moment of filtering; each start a
        // little later than the one before, so that the stops too land
        // anywhere in a key.
        std::this_thread::sleep_for(milliseconds(1400 + 37 * run));
        filter->terminate(SIGTERM);
        ASSERT_TRUE(filter->wait_exit(milliseconds(5000))) << filter->output();
        EXPECT_EQ(filter->status, 0) << filter->output();
        struct stat st {};
        wait_until([&] { return stat(clone_node.c_str(), &st) != 0; }, milliseconds(3000));
        clones.push_back(clone->snapshot());
        clone.reset();
        std::this_thread::sleep_for(milliseconds(50 + 23 * run));
    }
    typing.stop();
    std::this_thread::sleep_for(milliseconds(300));
    const auto desktop = other_reader->snapshot();
    EXPECT_EQ(left_down(desktop), std::vector<int>{}) << "left down for the desktop";
    std::map<int, int> reached = presses_by_key(desktop);
    for (size_t i = 0; i < clones.size(); i++) {
        EXPECT_EQ(left_down(clones[i]), std::vector<int>{}) << "left down on clone " << i + 1;
        for (const auto &[code, n] : presses_by_key(clones[i])) {
            reached[code] += n;
        }
    }
    EXPECT_EQ(reached, typing.typed) << "presses that reached the desktop or a clone, by key";
}

// What is queued when the stop comes is written before the clone goes: the
// program is stopped, keys are typed, and SIGTERM comes before it goes on.
TEST_F(keyfilter_run, sigterm_writes_every_queued_key_before_the_clone_goes) {
    ASSERT_NO_FATAL_FAILURE(start_grabbed());
    filter->terminate(SIGSTOP);
    ASSERT_TRUE(wait_until([&] { return process_state(filter->pid) == 'T'; }, milliseconds(2000)));
    keys typed;
    for (int i = 0; i < 5; i++) {
        source->tap(0x10 + i, KEY_Q + i);
        typed.insert(typed.end(), {{KEY_Q + i, 1}, {KEY_Q + i, 0}});
    }
    source->key(0x2a, KEY_LEFTSHIFT, 1);
    typed.emplace_back(KEY_LEFTSHIFT, 1);
    filter->terminate(SIGTERM);
    filter->terminate(SIGCONT);
    ASSERT_TRUE(filter->wait_exit(milliseconds(5000)));
    EXPECT_EQ(filter->status, 0);
    typed.emplace_back(KEY_LEFTSHIFT, 0); // released by the stop
    EXPECT_EQ(clone_keys_after(typed.size()), typed);
    EXPECT_EQ(left_down(clone->snapshot()), std::vector<int>{});
    source->key(0x2a, KEY_LEFTSHIFT, 0);
}

// The trace's writer stuck in a frozen file system cannot keep the keyboard:
// the stop lets it go, and the clone with what it holds, at once.
TEST_F(keyfilter_run, sigterm_with_the_trace_on_a_frozen_file_system_frees_the_keyboard) {
    const std::string dir =
        start_tracing_to_own_file_system(filter, clone, clone_node, *source, "frozen-stop");
    ASSERT_FALSE(HasFailure());
    std::string out = shell("fsfreeze -f " + dir);
    ASSERT_EQ(out.find("[exit "), std::string::npos) << out;
    // Enough lines to fill what the writer holds, then Shift and a letter
    // held down, repeating on the clone.
    keys expected;
    EXPECT_TRUE(tap_each(*source, *clone, 60, expected));
    source->key(0x2a, KEY_LEFTSHIFT, 1);
    source->key(0x1e, KEY_A, 1);
    ASSERT_TRUE(wait_until([&] { return clone->saw_key(KEY_A, 1); }, milliseconds(2000)));
    other_reader->clear();
    const auto stopped_at = std::chrono::steady_clock::now();
    filter->terminate(SIGTERM);
    // The stop waits up to two seconds for the held keys to come up (they
    // stay down for the desktop meanwhile), then lets go whatever the
    // writer does.
    const milliseconds limit = milliseconds(2000) + milliseconds(stop_wait_ms);
    bool free_again = wait_until(
        [&] {
            source->tap(0x30, KEY_B);
            return other_reader->saw_key(KEY_B, 1);
        },
        limit);
    struct stat st {};
    const bool clone_gone = wait_until([&] { return stat(clone_node.c_str(), &st) != 0; },
                                       std::chrono::duration_cast<milliseconds>(
                                           limit - (std::chrono::steady_clock::now() - stopped_at)));
    const auto events = clone->snapshot();
    shell("fsfreeze -u " + dir);
    source->key(0x1e, KEY_A, 0);
    source->key(0x2a, KEY_LEFTSHIFT, 0);
    EXPECT_TRUE(free_again) << "no key reached the desktop within 4 s of the stop";
    EXPECT_TRUE(clone_gone) << clone_node << " still there 4 s after the stop";
    EXPECT_EQ(left_down(events), std::vector<int>{}) << "left down on the clone";
    EXPECT_TRUE(filter->wait_exit(milliseconds(5000)));
    EXPECT_EQ(filter->status, 0);
    shell("umount " + dir);
}

// keyfilter -v | less, and then the keyboard is unplugged: the writer is
// stuck in write(), and the program ends all the same.
TEST_F(keyfilter_run, unplug_with_a_trace_nobody_reads_ends_the_program) {
    ASSERT_NO_FATAL_FAILURE(start_grabbed({"-v"}));
    filter->drain_paused = true;
    keys expected;
    ASSERT_TRUE(tap_each(*source, *clone, 400, expected));
    other_reader.reset();
    source->destroy();
    const bool ended = filter->wait_exit(milliseconds(3000));
    filter->drain_paused = false;
    ASSERT_TRUE(ended) << "still running 3 s after the unplug";
    EXPECT_EQ(filter->status, 0);
    struct stat st {};
    EXPECT_TRUE(wait_until([&] { return stat(clone_node.c_str(), &st) != 0; }, milliseconds(1000)))
        << clone_node << " still there";
}

// Started with & from a script, it gets SIGINT and SIGQUIT ignored; both
// must still end it, in order.
TEST(keyfilter_signals, ignored_at_start_still_end_it_in_order) {
    for (int sig : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        source_keyboard source;
        child_process filter({g_keyfilter, source.node}, [] {
            setpgid(0, 0);
            signal(SIGINT, SIG_IGN);
            signal(SIGQUIT, SIG_IGN);
        });
        std::string line = filter.wait_for_line("Virtual keyboard device: ", startup_limit);
        ASSERT_FALSE(line.empty()) << filter.output();
        const std::string clone_node = line.substr(strlen("Virtual keyboard device: "));
        node_reader clone(clone_node);
        ASSERT_TRUE(wait_for_grab(source, clone, startup_limit));
        source.key(0x2a, KEY_LEFTSHIFT, 1);
        ASSERT_TRUE(wait_until([&] { return clone.saw_key(KEY_LEFTSHIFT, 1); }, milliseconds(2000)));
        filter.terminate(sig);
        // Shift held: the stop waits for it a moment before it lets go.
        ASSERT_TRUE(filter.wait_exit(milliseconds(3000 + stop_wait_ms))) << "still running";
        EXPECT_EQ(filter.status, 0);
        EXPECT_TRUE(clone.saw_key(KEY_LEFTSHIFT, 0)) << "Shift left down on the clone";
        struct stat st {};
        EXPECT_TRUE(wait_until([&] { return stat(clone_node.c_str(), &st) != 0; }, milliseconds(2000)));
        source.key(0x2a, KEY_LEFTSHIFT, 0);
    }
}

// keyfilterctl, built beside the program under test.
std::string keyfilterctl_program() {
    return g_keyfilter.substr(0, g_keyfilter.rfind('/')) + "/ctl/keyfilterctl";
}

struct check_case {
    const char *name;
    device_identity id;
    // What is typed while the check reads.
    std::function<void(source_keyboard &)> type;
    int status;
    std::vector<std::string> lines; // in the output, each whole
};

void PrintTo(const check_case &c, std::ostream *os) { *os << c.name; }

void type_plainly(source_keyboard &kb) {
    for (int i = 0; i < 4; i++) {
        kb.tap(0x10 + i, KEY_Q + i);
        std::this_thread::sleep_for(milliseconds(40));
    }
    // Ctrl+C as a person types it: the press well before the letter.
    kb.key(0x1d, KEY_LEFTCTRL, 1);
    std::this_thread::sleep_for(milliseconds(60));
    kb.tap(0x2e, KEY_C);
    std::this_thread::sleep_for(milliseconds(60));
    kb.key(0x1d, KEY_LEFTCTRL, 0);
}

// A firmware's Left Ctrl and a letter in one frame: one time stamp, so
// within the 1000 µs of a burst however busy the machine (two frames of one
// write are microseconds apart, unless the writer is preempted between
// them; the filter's tests cover 200 µs exactly).
std::vector<input_event> ctrl_and_letter(int scan, int code) {
    std::vector<input_event> frame = source_keyboard::key_frame(0x1d, KEY_LEFTCTRL, 1);
    frame.pop_back(); // no report between the two
    const std::vector<input_event> letter = source_keyboard::key_frame(scan, code, 1);
    frame.insert(frame.end(), letter.begin(), letter.end());
    return frame;
}

void type_bursts(source_keyboard &kb) {
    for (int i = 0; i < 3; i++) {
        kb.write_events(ctrl_and_letter(0x12 + i, KEY_E + i));
        std::this_thread::sleep_for(milliseconds(40));
        kb.key(0x12 + i, KEY_E + i, 0);
        std::this_thread::sleep_for(milliseconds(20));
        kb.key(0x1d, KEY_LEFTCTRL, 0);
        std::this_thread::sleep_for(milliseconds(40));
    }
    kb.scan_only(0x65);
    std::this_thread::sleep_for(milliseconds(40));
    kb.scan_only(0x65);
}

device_identity a_mouse() {
    device_identity id;
    id.name = "keyfilter test mouse";
    id.keyboard_keys = false;
    id.pointer = true;
    return id;
}

class keyfilterctl_check : public testing::TestWithParam<check_case> {};

// Whether keyfilter helps a keyboard, told from what the filter would
// change, and never what was typed.
TEST_P(keyfilterctl_check, says_what_keyfilter_would_change) {
    const check_case &c = GetParam();
    source_keyboard source(c.id);
    shell("udevadm settle");
    child_process check({keyfilterctl_program(), "check", source.node, "4"});
    ASSERT_FALSE(check.wait_for_line("Reading " + source.node, milliseconds(5000)).empty())
        << check.output();
    c.type(source);
    ASSERT_TRUE(check.wait_exit(milliseconds(15000)));
    check.drain.join();
    const std::string out = check.output();
    EXPECT_EQ(check.status, c.status) << out;
    for (const std::string &line : c.lines) {
        EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\nin:\n" << out;
    }
    // The verdict last; no key named, no code of one.
    EXPECT_NE(out.rfind("\nVerdict: "), std::string::npos) << out;
    if (c.status == 2 && std::string(c.name).find("holds") != std::string::npos) {
        EXPECT_NE(out.find("is held by another program"), std::string::npos) << out;
        EXPECT_NE(out.find("keyfilterctl status"), std::string::npos) << out;
    }
    if (c.status != 0) {
        EXPECT_EQ(out.find("it is for this keyboard"), std::string::npos) << out;
    }
    EXPECT_EQ(out.find('\n', out.rfind("\nVerdict: ") + 1), out.size() - 1) << out;
    for (const char *typed : {"KEY_", "0x1e", "0x12", "0x10", "0x2e", " 16\n", " 18\n"}) {
        EXPECT_EQ(out.find(typed), std::string::npos) << typed << " in:\n" << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    keyboards, keyfilterctl_check,
    testing::Values(
        check_case{"typed_with_no_bursts_nothing_changes",
                   device_identity{},
                   type_plainly,
                   1,
                   {"Left Ctrl and Left Alt presses within 1000 µs of another key (a burst), held "
                    "back and written late: 0",
                    "Held-back presses discarded (a special scan value or their own release came "
                    "first): 0",
                    "Scan value 0x65 made Insert: 0 presses", "Left Meta presses swallowed after 0x66: 0"}},
        check_case{"bursts_and_special_values_are_counted",
                   device_identity{},
                   type_bursts,
                   0,
                   {"Left Ctrl and Left Alt presses within 1000 µs of another key (a burst), held "
                    "back and written late: 3",
                    "Scan value 0x65 made Insert: 1 press", "Scan value 0x66 made Pause: 0 presses"}},
        // What cannot be told is no answer, never "not for this keyboard".
        check_case{"nothing_typed_is_no_answer",
                   device_identity{},
                   [](source_keyboard &) {},
                   2,
                   {"Key presses read: 0",
                    "Verdict: no answer: 0 key presses read in 4 s, too few to tell; type during the "
                    "window, as you usually do, shortcuts included"}},
        check_case{"a_keyboard_another_program_holds_is_no_answer",
                   device_identity{},
                   [](source_keyboard &kb) {
                       const int fd = open(kb.node.c_str(), O_RDONLY);
                       ioctl(fd, EVIOCGRAB, 1);
                       type_bursts(kb);
                       type_plainly(kb);
                       // Held until the window is over.
                       std::this_thread::sleep_for(milliseconds(5000));
                       close(fd);
                   },
                   2,
                   {"Key presses read: 0"}},
        // A USB keyboard's Ctrl+E is one report: a burst to the filter,
        // which would break the shortcut.
        check_case{"a_usb_keyboard_s_shortcuts_in_one_report_are_not_for_keyfilter",
                   [] {
                       device_identity id;
                       id.bustype = BUS_USB;
                       return id;
                   }(),
                   [](source_keyboard &kb) {
                       for (int i = 0; i < 3; i++) {
                           kb.write_events(ctrl_and_letter(0x12 + i, KEY_E + i));
                           std::this_thread::sleep_for(milliseconds(40));
                           kb.key(0x12 + i, KEY_E + i, 0);
                           kb.key(0x1d, KEY_LEFTCTRL, 0);
                           std::this_thread::sleep_for(milliseconds(40));
                       }
                   },
                   1,
                   {"Left Ctrl or Left Alt sent with another key in one report (a shortcut): 3"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(keyfilterctl_check_errors, a_mouse_and_a_missing_device_name_the_fix) {
    source_keyboard mouse(a_mouse());
    shell("udevadm settle");
    const std::string ctl = keyfilterctl_program();
    std::string out = shell(ctl + " check " + mouse.node + " 2>&1");
    EXPECT_NE(out.find("keyfilterctl: check: " + mouse.node +
                       " (keyfilter test mouse) is not a keyboard; name a keyboard (keyfilterctl list "
                       "shows them)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[exit " + std::to_string(2 << 8) + "]"), std::string::npos) << out;
    out = shell(ctl + " check /dev/input/event99 2>&1");
    EXPECT_NE(out.find("No such file or directory (keyfilterctl list shows the keyboards)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[exit " + std::to_string(2 << 8) + "]"), std::string::npos) << out;
}

// The README's safe first try: ./build.sh run --for SECONDS says first how to
// get the keyboard back, and ends keyfilter by itself, in order, with the
// option before the device or after it.
class build_sh_run : public testing::TestWithParam<bool> {};

TEST_P(build_sh_run, a_trial_ends_by_itself_in_order) {
    source_keyboard source;
    node_reader desktop(source.node);
    std::vector<std::string> argv{"/usr/bin/env", "KEYFILTER_BIN=" + g_keyfilter, "bash",
                                  g_source_dir + "/build.sh", "run"};
    for (const std::string &arg : GetParam() ? std::vector<std::string>{source.node, "--for", "5"}
                                             : std::vector<std::string>{"--for", "5", source.node}) {
        argv.push_back(arg);
    }
    child_process trial(argv, [] { setpgid(0, 0); });
    const std::string line = trial.wait_for_line("Virtual keyboard device: ", startup_limit);
    ASSERT_FALSE(line.empty()) << trial.output();
    node_reader clone(line.substr(strlen("Virtual keyboard device: ")));
    ASSERT_TRUE(wait_for_grab(source, clone, startup_limit)) << trial.output();
    source.key(0x2a, KEY_LEFTSHIFT, 1);
    ASSERT_TRUE(wait_until([&] { return clone.saw_key(KEY_LEFTSHIFT, 1); }, milliseconds(2000)));
    ASSERT_TRUE(trial.wait_exit(milliseconds(10000))) << "the trial did not end: " << trial.output();
    trial.drain.join();
    const std::string out = trial.output();
    EXPECT_EQ(trial.status, 0) << out;
    EXPECT_LT(out.find("ends by itself in 5 s"), out.find("Virtual keyboard device: ")) << out;
    EXPECT_LT(out.find("sudo pkill -x keyfilter"), out.find("Virtual keyboard device: ")) << out;
    EXPECT_NE(out.find("\nStopped by SIGTERM; "), std::string::npos) << out;
    EXPECT_NE(out.find("The trial of 5 s is over"), std::string::npos) << out;
    EXPECT_TRUE(clone.saw_key(KEY_LEFTSHIFT, 0)) << "Shift left down on the clone";
    source.key(0x2a, KEY_LEFTSHIFT, 0);
    source.tap(0x30, KEY_B);
    EXPECT_TRUE(wait_until([&] { return desktop.saw_key(KEY_B, 0); }, milliseconds(2000)))
        << "the keyboard is not the desktop's again";
    EXPECT_NE(out.find("and the keyboard is yours again"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(trial, build_sh_run, testing::Bool(),
                         [](const auto &info) { return info.param ? "option_after_the_device" : "option_first"; });

// A trial on what keyfilter refuses (a mouse) never takes it: no word says
// it does, and the closing line says it was never taken.
TEST(build_sh_run_refused, a_trial_on_a_mouse_says_the_keyboard_was_never_taken) {
    source_keyboard mouse(a_mouse());
    child_process trial({"/usr/bin/env", "KEYFILTER_BIN=" + g_keyfilter, "bash", g_source_dir + "/build.sh",
                         "run", "--for", "5", mouse.node},
                        [] { setpgid(0, 0); });
    ASSERT_TRUE(trial.wait_exit(milliseconds(10000))) << trial.output();
    trial.drain.join();
    const std::string out = trial.output();
    EXPECT_EQ(out.find("takes"), std::string::npos) << out;
    EXPECT_NE(out.find("Can't use " + mouse.node + ": it is not a keyboard"), std::string::npos) << out;
    EXPECT_NE(out.find("keyfilter ended (status 255) before it took the keyboard, which was never taken"),
              std::string::npos)
        << out;
    EXPECT_EQ(trial.status, 255) << out;
    std::string rejected = shell("bash " + g_source_dir + "/build.sh run " + mouse.node + " --fro 5 2>&1");
    EXPECT_NE(rejected.find("no option --fro"), std::string::npos) << rejected;
}

// Stopped during the wait for a held key (Ctrl+C, or a trial's end): an
// ordered end with its line and status 0, and the keyboard never taken.
TEST_F(keyfilter_run, a_stop_during_the_wait_for_a_held_key_ends_in_order) {
    source->key(0x2e, KEY_C, 1);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_FALSE(filter->wait_for_line("Waiting for all keys on", milliseconds(6000)).empty())
        << filter->output();
    filter->terminate(SIGINT);
    ASSERT_TRUE(filter->wait_exit(milliseconds(5000)));
    filter->drain.join();
    EXPECT_EQ(filter->status, 0) << filter->output();
    EXPECT_NE(filter->output().find("Stopped by SIGINT before keyfilter took the keyboard\n"),
              std::string::npos)
        << filter->output();
    source->key(0x2e, KEY_C, 0);
    EXPECT_TRUE(wait_until([&] { return other_reader->saw_key(KEY_C, 0); }, milliseconds(2000)));
}

} // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc < 3) {
        fprintf(stderr, "usage: %s [gtest options] KEYFILTER SOURCE_DIR\n", argv[0]);
        return 2;
    }
    g_keyfilter = argv[1];
    g_source_dir = argv[2];
    return RUN_ALL_TESTS();
}
