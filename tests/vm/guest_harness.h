// Pieces for tests that run inside the test guest against a real evdev and
// uinput: a source keyboard made through uinput, readers of event nodes, and
// a child process whose output is collected.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <linux/input.h>
#include <sys/types.h>

struct libevdev;
struct libevdev_uinput;

using std::chrono::milliseconds;

// Set by main from the command line: the program under test, and the source
// tree (for the files that are installed as they are).
extern std::string g_keyfilter;
extern std::string g_source_dir;

// Polls cond every 5 ms until it holds or the time is up.
bool wait_until(const std::function<bool()> &cond, milliseconds limit);

struct device_identity {
    std::string name = "keyfilter test keyboard";
    int bustype = BUS_I8042; // a laptop's keyboard, the one keyfilter is for
    int vendor = 0x04d9;
    int product = 0x1603;
    int version = 0x0111;
    bool keyboard_keys = true; // the keys, scan codes, lights and repeat of a keyboard
    bool pointer = false;      // buttons, movement and a wheel, as a mouse has
    std::string uniq;          // a unique id (uhid only), as a Bluetooth keyboard's address
    std::string phys;          // a physical path (uhid only), as a Bluetooth adapter's address
};

// The "physical" keyboard: a uinput device with what a real keyboard has.
struct source_keyboard {
    libevdev *dev = nullptr;
    libevdev_uinput *uidev = nullptr;
    std::string node;
    std::string name;

    explicit source_keyboard(const device_identity &id = device_identity{});
    ~source_keyboard();
    source_keyboard(const source_keyboard &) = delete;
    source_keyboard &operator=(const source_keyboard &) = delete;

    // One write to uinput: the kernel stamps its frames microseconds apart.
    void write_events(const std::vector<input_event> &events);
    void key(int scan, int code, int value) { write_events(key_frame(scan, code, value)); }
    void tap(int scan, int code);
    void scan_only(int scan) { write_events(scan_frame(scan)); }
    void destroy();
    // Output events (lights, sounds) that reached this keyboard, as
    // (type, code, value), read from its uinput descriptor for up to limit
    // or until count have come.
    std::vector<std::array<int, 3>> output_events(size_t count, milliseconds limit);

    static std::vector<input_event> key_frame(int scan, int code, int value);
    static std::vector<input_event> scan_frame(int scan);
};

std::vector<input_event> concat_frames(std::initializer_list<std::vector<input_event>> parts);

// Reads an event node on a thread of its own, so that its queue (64 events)
// never overflows while the test writes.
struct node_reader {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    mutable std::mutex lock;
    std::vector<input_event> events;

    explicit node_reader(const std::string &node);
    ~node_reader();
    node_reader(const node_reader &) = delete;
    node_reader &operator=(const node_reader &) = delete;

    std::vector<input_event> snapshot() const;
    void clear();
    bool saw_key(int code, int value) const;
};

// EV_KEY events as (code, value), leaving out the kernel's autorepeats and
// the probe key used to find out when the grab took effect.
std::vector<std::pair<int, int>> key_events(const std::vector<input_event> &events);

// A child process with its standard output (and error) collected.
struct child_process {
    pid_t pid = -1;
    int out_fd = -1;
    std::thread drain;
    std::atomic<bool> drain_stop{false};
    mutable std::mutex lock;
    std::string out;
    int status = -1; // exit status, or -signal, once reaped

    // While set, the output is not read: the child's standard output fills
    // as a pipe nobody reads does.
    std::atomic<bool> drain_paused{false};

    // before_exec runs in the child, for example to drop privileges. With
    // child_stdout set, that descriptor is the child's standard output and
    // what is collected is read from read_from (a terminal's two ends).
    explicit child_process(const std::vector<std::string> &argv,
                           const std::function<void()> &before_exec = nullptr,
                           int child_stdout = -1, int read_from = -1);
    ~child_process();
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;

    std::string output() const;
    // Waits for a whole line that starts with prefix; returns it without the
    // line break, or "" when the time is up.
    std::string wait_for_line(const std::string &prefix, milliseconds limit) const;
    bool running() const;
    // Waits for the child to end; false if it did not within the limit.
    bool wait_exit(milliseconds limit);
    void terminate(int sig);
    // User plus system CPU time in clock ticks.
    long cpu_ticks() const;
};

constexpr int probe_key = KEY_F24;

// Taps the probe key every 50 ms until it comes out of the clone: the first
// tap after the grab is the first one forwarded.
bool wait_for_grab(source_keyboard &source, const node_reader &clone, milliseconds limit);

// The event nodes ("event3", ...) that exist now.
std::set<std::string> event_nodes();

// Waits for an event node that is not in before, is not except_node, and
// belongs to a device called name (a relay's output device), until its node
// exists; returns its path, or "" when none came within the limit.
std::string wait_for_new_device(const std::set<std::string> &before, const std::string &name,
                                const std::string &except_node, milliseconds limit);

// Sets a light on an event node, as a desktop does: one change and its
// report in one write. false when the node cannot be written.
bool write_light(const std::string &node, int led, int value);

// Runs a shell command; its output and error, with "[exit N]" after a
// failure.
std::string shell(const std::string &command);

// A file's text without its trailing line breaks.
std::string read_file(const std::string &path);

// A keyboard made through uhid, as Bluetooth LE keyboards are: a HID device
// under /devices/virtual/misc/uhid, with a boot keyboard's report descriptor
// (8 modifier bits, 6 key slots, 5 lights); a boot mouse's instead for an
// identity with a pointer and no keyboard keys.
struct uhid_keyboard {
    int fd = -1;

    explicit uhid_keyboard(const device_identity &id);
    ~uhid_keyboard();
    uhid_keyboard(const uhid_keyboard &) = delete;
    uhid_keyboard &operator=(const uhid_keyboard &) = delete;

    // One input report: the modifier bits and up to six HID key usages.
    bool report(unsigned char modifiers, std::initializer_list<unsigned char> usages);
    // A key's press and release, each its own report.
    bool tap(unsigned char usage) { return report(0, {usage}) && report(0, {}); }
    // The next output report (the lights byte), or -1 when none came within
    // the limit.
    int next_light_report(milliseconds limit);
};
