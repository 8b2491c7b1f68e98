#include "guest_harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/uhid.h>

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

// The condition is tested before the clock, so it runs at least once even with a limit of zero. A
// slow condition can overrun the limit, since time is checked only between calls.
bool wait_until(const std::function<bool()> &cond, milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// Describes the device in memory first, then has uinput create it in one step: its abilities
// cannot be changed afterwards, and the kernel drops records of a type or code that was not
// enabled.
source_keyboard::source_keyboard(const device_identity &id) : name(id.name) {
    dev = libevdev_new();
    libevdev_set_name(dev, name.c_str());
    libevdev_set_id_bustype(dev, id.bustype);
    libevdev_set_id_vendor(dev, id.vendor);
    libevdev_set_id_product(dev, id.product);
    libevdev_set_id_version(dev, id.version);
    libevdev_enable_event_type(dev, EV_KEY);
    if (id.keyboard_keys) {
        // Mouse buttons have codes from 0x110 on, above this range, so a keyboard gets none unless
        // pointer is set too.
        for (int code = KEY_ESC; code <= KEY_MICMUTE; code++) {
            libevdev_enable_event_code(dev, EV_KEY, static_cast<unsigned>(code), nullptr);
        }
        // Without MSC_SCAN here the kernel would drop the scan record that key_frame puts before
        // each key.
        libevdev_enable_event_type(dev, EV_MSC);
        libevdev_enable_event_code(dev, EV_MSC, MSC_SCAN, nullptr);
        libevdev_enable_event_type(dev, EV_LED);
        for (unsigned led : {LED_NUML, LED_CAPSL, LED_SCROLLL}) {
            libevdev_enable_event_code(dev, EV_LED, led, nullptr);
        }
        // With EV_REP the kernel itself sends value 2 records for a held key. Unlike keys and
        // lights, the repeat codes need a pointer to an int value.
        libevdev_enable_event_type(dev, EV_REP);
        int delay = 250;
        int period = 33;
        libevdev_enable_event_code(dev, EV_REP, REP_DELAY, &delay);
        libevdev_enable_event_code(dev, EV_REP, REP_PERIOD, &period);
    }
    if (id.pointer) {
        for (unsigned button : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}) {
            libevdev_enable_event_code(dev, EV_KEY, button, nullptr);
        }
        libevdev_enable_event_type(dev, EV_REL);
        for (unsigned axis : {REL_X, REL_Y, REL_WHEEL}) {
            libevdev_enable_event_code(dev, EV_REL, axis, nullptr);
        }
    }
    // With the managed option libevdev opens /dev/uinput itself and closes it again in
    // libevdev_uinput_destroy. A failure comes back as a negative error number, hence
    // strerror(-rc).
    int rc = libevdev_uinput_create_from_device(dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &uidev);
    if (rc < 0) {
        throw std::runtime_error(std::string("cannot create the source keyboard: ") +
                                 strerror(-rc));
    }
    const char *devnode = libevdev_uinput_get_devnode(uidev);
    node = devnode ? devnode : "";
    // Let the node settle before anyone opens it.
    wait_until([&] { return access(node.c_str(), R_OK) == 0; }, milliseconds(2000));
}

source_keyboard::~source_keyboard() {
    destroy();
    libevdev_free(dev);
}

// Lets a test unplug the keyboard early; clearing uidev keeps the destructor from destroying it a
// second time. Writing events or reading output needs the device, so neither may follow this call.
void source_keyboard::destroy() {
    if (uidev) {
        libevdev_uinput_destroy(uidev);
        uidev = nullptr;
    }
}

// Collects what others write to the device, such as a light being switched, which uinput hands
// back on the same descriptor. Sync records are skipped. Returns as soon as count records are
// there, or with fewer when the limit passes.
std::vector<std::array<int, 3>> source_keyboard::output_events(size_t count, milliseconds limit) {
    std::vector<std::array<int, 3>> got;
    const int fd = libevdev_uinput_get_fd(uidev);
    auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) {
            continue;
        }
        input_event ev{};
        if (read(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev) &&
            (ev.type == EV_LED || ev.type == EV_SND)) {
            got.push_back({ev.type, ev.code, ev.value});
        }
    }
    return got;
}

// Hands over all frames in a single write and treats a short write as a failure, since part of a
// sequence would be a different test.
void source_keyboard::write_events(const std::vector<input_event> &events) {
    const size_t size = events.size() * sizeof(input_event);
    ssize_t n = write(libevdev_uinput_get_fd(uidev), events.data(), size);
    if (n != static_cast<ssize_t>(size)) {
        throw std::runtime_error(std::string("write to the source keyboard: ") + strerror(errno));
    }
}

// The release matters for the next tap as well: the kernel drops a press of a key that is already
// down.
void source_keyboard::tap(int scan, int code) {
    write_events(concat_frames({key_frame(scan, code, 1), key_frame(scan, code, 0)}));
}

static input_event event(int type, int code, int value) {
    input_event ev{};
    ev.type = static_cast<uint16_t>(type);
    ev.code = static_cast<uint16_t>(code);
    ev.value = value;
    return ev;
}

// The scan record comes ahead of its key, as keyboard drivers send it. The closing SYN_REPORT is
// what makes the frame visible to readers of the node.
std::vector<input_event> source_keyboard::key_frame(int scan, int code, int value) {
    return {event(EV_MSC, MSC_SCAN, scan), event(EV_KEY, code, value),
            event(EV_SYN, SYN_REPORT, 0)};
}

// A scan value with no key record, as a keyboard reports a key the kernel has no code for.
std::vector<input_event> source_keyboard::scan_frame(int scan) {
    return {event(EV_MSC, MSC_SCAN, scan), event(EV_SYN, SYN_REPORT, 0)};
}

std::vector<input_event> concat_frames(std::initializer_list<std::vector<input_event>> parts) {
    std::vector<input_event> all;
    for (const auto &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// The kernel queues events for each open descriptor from the moment it is opened, so open the
// reader before causing the events it should see.
node_reader::node_reader(const std::string &node) {
    fd = open(node.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + node + ": " + strerror(errno));
    }
    thread = std::thread([this] {
        while (!stopping) {
            // The wait is cut into 20 ms slices so that the thread soon notices stopping when no
            // events arrive.
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
                return; // the device went away
            }
            input_event buf[64];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> g(lock);
                // evdev returns whole records, so the division is exact: with 24-byte records, 72
                // bytes are 3 events.
                events.insert(events.end(), buf, buf + n / static_cast<ssize_t>(sizeof(input_event)));
            } else if (n < 0 && errno == ENODEV) {
                return;
            }
        }
    });
}

// The thread must have ended before the descriptor is closed; otherwise it could poll a number
// that has since been given to another file.
node_reader::~node_reader() {
    stopping = true;
    thread.join();
    close(fd);
}

// Returns a copy, so the caller can go through it without the lock while the thread keeps adding
// events.
std::vector<input_event> node_reader::snapshot() const {
    std::lock_guard<std::mutex> g(lock);
    return events;
}

void node_reader::clear() {
    std::lock_guard<std::mutex> g(lock);
    events.clear();
}

// Looks at what has been collected since the reader was opened or last cleared, so an old event
// counts; call clear first to wait for a new one.
bool node_reader::saw_key(int code, int value) const {
    std::lock_guard<std::mutex> g(lock);
    return std::any_of(events.begin(), events.end(), [&](const input_event &ev) {
        return ev.type == EV_KEY && ev.code == code && ev.value == value;
    });
}

// Leaves presses and releases in order. Repeats are dropped because their number depends on
// timing, and the probe key because wait_for_grab may have tapped it several times. A scan, KEY_A
// 1, KEY_A 2, KEY_A 0 gives (30,1), (30,0).
std::vector<std::pair<int, int>> key_events(const std::vector<input_event> &events) {
    std::vector<std::pair<int, int>> keys;
    for (const auto &ev : events) {
        if (ev.type == EV_KEY && ev.value != 2 && ev.code != probe_key) {
            keys.emplace_back(ev.code, ev.value);
        }
    }
    return keys;
}

// Without child_stdout the child writes into a new pipe. With it, the child writes there and the
// output is read from read_from; both are duplicated, so the caller still owns and closes its own
// descriptors.
child_process::child_process(const std::vector<std::string> &argv,
                             const std::function<void()> &before_exec, int child_stdout,
                             int read_from) {
    int fds[2];
    if (child_stdout >= 0) {
        fds[0] = fcntl(read_from, F_DUPFD_CLOEXEC, 0);
        fds[1] = fcntl(child_stdout, F_DUPFD_CLOEXEC, 0);
    } else if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    pid = fork();
    if (pid == 0) {
        // The copy made by dup2 lacks the close-on-exec flag, so standard output survives execv
        // while both original descriptors are closed by it.
        dup2(fds[1], STDOUT_FILENO);
        // Runs in the child, so what it changes, such as limits or the environment, does not touch
        // the test process.
        if (before_exec) {
            before_exec();
        }
        std::vector<char *> args;
        for (const auto &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Standard error is not redirected, so this message appears with the test's own errors and
        // not in output().
        fprintf(stderr, "cannot run %s: %s\n", args[0], strerror(errno));
        // _exit skips the exit handlers and buffered output that the fork copied from the test
        // process.
        _exit(127);
    }
    // While the parent held this end open, reading the pipe would never reach end of file.
    close(fds[1]);
    out_fd = fds[0];
    drain = std::thread([this] {
        char buf[4096];
        for (;;) {
            // A paused drain leaves the output unread, so the pipe can fill up and make the
            // child's writes block.
            if (drain_paused) {
                std::this_thread::sleep_for(milliseconds(20));
                if (drain_stop) {
                    return;
                }
                continue;
            }
            pollfd p{out_fd, POLLIN, 0};
            int ready = poll(&p, 1, 50);
            if (ready == 0) {
                // Children of the child may keep the pipe open after it
                // ended: stop once told to.
                if (drain_stop) {
                    return;
                }
                continue;
            }
            ssize_t n = read(out_fd, buf, sizeof buf);
            if (n <= 0) {
                return;
            }
            std::lock_guard<std::mutex> g(lock);
            out.append(buf, static_cast<size_t>(n));
        }
    });
}

// Kills and collects a child whose status is still -1, then stops the drain thread. The descriptor
// is closed last because that thread reads from it.
child_process::~child_process() {
    if (status == -1 && pid > 0) {
        kill(pid, SIGKILL);
        wait_exit(milliseconds(5000));
    }
    drain_stop = true;
    if (drain.joinable()) {
        drain.join();
    }
    close(out_fd);
}

std::string child_process::output() const {
    std::lock_guard<std::mutex> g(lock);
    return out;
}

// Returns the first complete line that starts with prefix, without its line break, or an empty
// string at the limit. A last line still being written is not considered: "a\nready: x\nrea"
// searched for "rea" gives "ready: x".
std::string child_process::wait_for_line(const std::string &prefix, milliseconds limit) const {
    std::string found;
    wait_until(
        [&] {
            std::string text = output();
            size_t at = 0;
            while (at < text.size()) {
                size_t end = text.find('\n', at);
                if (end == std::string::npos) {
                    return false;
                }
                if (text.compare(at, prefix.size(), prefix) == 0) {
                    found = text.substr(at, end - at);
                    return true;
                }
                at = end + 1;
            }
            return false;
        },
        limit);
    return found;
}

// Signal 0 sends nothing and asks whether the process exists. An ended child exists until it is
// collected, so call wait_exit to learn of its end.
bool child_process::running() const { return status == -1 && kill(pid, 0) == 0; }

bool child_process::wait_exit(milliseconds limit) {
    if (status != -1) {
        return true;
    }
    return wait_until(
        [&] {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) != pid) {
                return false;
            }
            // An exit code is kept as it is and a signal becomes negative: exit 3 gives 3, SIGKILL
            // gives -9.
            status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            return true;
        },
        limit);
}

void child_process::terminate(int sig) { kill(pid, sig); }

// User and system time together, in clock ticks, or -1 if it cannot be read. Compare two readings
// to see how much the child worked in between.
long child_process::cpu_ticks() const {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        return -1;
    }
    char buf[1024] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // Fields after the command name, which is in parentheses: utime is the
    // 14th field of the line, stime the 15th.
    const char *p = strrchr(buf, ')');
    if (!p) {
        return -1;
    }
    long utime = 0;
    long stime = 0;
    // p + 2 skips the parenthesis and a space and lands on field 3, the state. Eleven fields, 3 to
    // 13, are skipped before the two that are stored.
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2) {
        return -1;
    }
    return utime + stime;
}

// A tap made before the program has taken the source does not reach the clone, so it is repeated
// about every 50 ms. Waiting for the release rather than the press means the whole tap has passed.
// The clone's reader must hold no earlier probe release, or the answer comes at once.
bool wait_for_grab(source_keyboard &source, const node_reader &clone, milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        source.tap(0x73, probe_key);
        if (wait_until([&] { return clone.saw_key(probe_key, 0); }, milliseconds(50))) {
            return true;
        }
    }
    return false;
}

std::set<std::string> event_nodes() {
    std::set<std::string> nodes;
    if (DIR *dir = opendir("/sys/class/input")) {
        while (dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name.rfind("event", 0) == 0) {
                nodes.insert(name);
            }
        }
        closedir(dir);
    }
    return nodes;
}

// Needs the set of nodes from before the device was created. except_node leaves out another new
// device, such as a source that bears the same name. Returns the /dev/input path, or an empty
// string at the limit.
std::string wait_for_new_device(const std::set<std::string> &before, const std::string &name,
                                const std::string &except_node, milliseconds limit) {
    std::string found;
    wait_until(
        [&] {
            for (const auto &node : event_nodes()) {
                std::string path = "/dev/input/" + node;
                if (before.count(node) || path == except_node) {
                    continue;
                }
                std::ifstream in("/sys/class/input/" + node + "/device/name");
                std::string device;
                std::getline(in, device);
                // udev makes the node a moment after the device: callers open it.
                if (device == name && access(path.c_str(), F_OK) == 0) {
                    found = path;
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

std::string shell(const std::string &command) {
    std::string out;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    int status = pclose(p);
    // A failure is marked in the text itself, so a caller that prints or compares the output sees
    // it.
    if (status != 0) {
        out += "\n[exit " + std::to_string(status) + "]";
    }
    return out;
}

// Files in /sys end in a line break, which would spoil comparisons, so trailing ones are removed.
// A file that cannot be opened reads as empty.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

uhid_keyboard::uhid_keyboard(const device_identity &id) {
    // A boot mouse: three buttons and relative movement.
    static const unsigned char mouse_descriptor[] = {
        0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19,
        0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
        0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15,
        0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xc0, 0xc0};
    static const unsigned char keyboard_descriptor[] = {
        0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15,
        0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08,
        0x81, 0x01, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91,
        0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00,
        0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0};
    fd = open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    snprintf(reinterpret_cast<char *>(ev.u.create2.name), sizeof ev.u.create2.name, "%s",
             id.name.c_str());
    snprintf(reinterpret_cast<char *>(ev.u.create2.uniq), sizeof ev.u.create2.uniq, "%s",
             id.uniq.c_str());
    snprintf(reinterpret_cast<char *>(ev.u.create2.phys), sizeof ev.u.create2.phys, "%s",
             id.phys.c_str());
    const bool mouse = !id.keyboard_keys && id.pointer;
    const unsigned char *descriptor = mouse ? mouse_descriptor : keyboard_descriptor;
    const size_t size = mouse ? sizeof mouse_descriptor : sizeof keyboard_descriptor;
    memcpy(ev.u.create2.rd_data, descriptor, size);
    ev.u.create2.rd_size = static_cast<uint16_t>(size);
    ev.u.create2.bus = static_cast<uint16_t>(id.bustype);
    ev.u.create2.vendor = static_cast<uint32_t>(id.vendor);
    ev.u.create2.product = static_cast<uint32_t>(id.product);
    ev.u.create2.version = static_cast<uint32_t>(id.version);
    if (write(fd, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) {
        close(fd);
        fd = -1;
    }
}

uhid_keyboard::~uhid_keyboard() {
    if (fd >= 0) {
        uhid_event ev{};
        ev.type = UHID_DESTROY;
        (void)!write(fd, &ev, sizeof ev);
        close(fd);
    }
}

// Sends the complete state of the keyboard: a key left out of the next report counts as released,
// and report(0, {}) lets go of everything. Byte 1 stays zero and keys fill bytes 2 to 7, so a
// seventh is ignored. report(2, {4}) sends 2 0 4 0 0 0 0 0.
bool uhid_keyboard::report(unsigned char modifiers, std::initializer_list<unsigned char> usages) {
    uhid_event ev{};
    ev.type = UHID_INPUT2;
    ev.u.input2.size = 8;
    ev.u.input2.data[0] = modifiers;
    size_t slot = 2;
    for (unsigned char usage : usages) {
        if (slot < 8) {
            ev.u.input2.data[slot++] = usage;
        }
    }
    return write(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
}

// Returns the first byte of the next output report, which carries the lights as bits, or -1 on a
// failed read or at the limit. The kernel also sends start and open notices here, which are read
// and passed over.
int uhid_keyboard::next_light_report(milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        uhid_event ev{};
        if (read(fd, &ev, sizeof ev) <= 0) {
            return -1;
        }
        if (ev.type == UHID_OUTPUT && ev.u.output.size >= 1) {
            return ev.u.output.data[0];
        }
    }
    return -1;
}

bool write_light(const std::string &node, int led, int value) {
    int fd = open(node.c_str(), O_WRONLY);
    if (fd < 0) {
        return false;
    }
    // The second record stays all zero, which is EV_SYN with SYN_REPORT, and so closes the frame.
    input_event frame[2] = {};
    frame[0].type = EV_LED;
    frame[0].code = static_cast<uint16_t>(led);
    frame[0].value = value;
    // True means that the kernel took both records, not that the light has changed.
    const bool written = write(fd, frame, sizeof frame) == static_cast<ssize_t>(sizeof frame);
    close(fd);
    return written;
}
