// keyfilter: clones one keyboard through uinput, grabs it, and forwards its
// key presses and releases to the clone through the key filter.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ctime>
#include <initializer_list>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <pthread.h>
#include <unistd.h>

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <systemd/sd-daemon.h>

#include "event_loop.h"
#include "log_output.h"
#include "source_device.h"
#include "startup_messages.h"
#include "virtual_keyboard.h"

namespace {

constexpr unsigned settle_usec = 1000000;
constexpr unsigned keys_up_poll_usec = 5000;
constexpr unsigned keys_up_notice_usec = 1000000;

// Before the grab nothing is held: the start-up lines may wait on standard
// output, and so reach a terminal or pipe whatever it is.
void print_waiting(void *path) {
    printf("Waiting for all keys on %s to be released\n", static_cast<const char *>(path));
}

// Keyboards on USB and Bluetooth report HID usages as their scan values,
// never the firmware values 0x65, 0x66 and 0x6d.
bool reports_hid_usages(const libevdev *dev) {
    const int bus = libevdev_get_id_bustype(dev);
    return bus == BUS_USB || bus == BUS_BLUETOOTH;
}

// A name as the service manager's status shows it: control characters as
// \xNN (a line break would start an assignment of its own), and each
// backslash doubled, since systemd reads a backslash in a notification as
// escaping the character after it.
std::string notify_text(const char *name) {
    std::string out;
    for (char c : printable(name)) {
        out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return out;
}

// Under systemd (Type=notify), the start counts as done only now that the
// keyboard is grabbed and filtered: a failed grab is a failed start. Run by
// hand, there is no notification socket and this does nothing.
void tell_service_manager_ready(const char *path, const char *name, const char *devnode) {
    sd_notifyf(0, "READY=1\nSTATUS=Filtering %s (%s) into its clone %s", notify_text(path).c_str(),
               notify_text(name).c_str(), devnode != nullptr ? devnode : "(no device node)");
}

// What the status says once the filter runs.
struct service_status {
    const char *path;
    const char *name;
    const char *clone_node;
};

// The status with what the filter changed so far: systemctl status and
// keyfilterctl status show it.
void tell_service_manager_counts(void *ctx, const filter_counts *counts) {
    const auto *s = static_cast<const service_status *>(ctx);
    char changed[256];
    format_counts(counts, changed, sizeof changed);
    sd_notifyf(0, "STATUS=Filtering %s (%s) into its clone %s; %s", notify_text(s->path).c_str(),
               notify_text(s->name).c_str(),
               s->clone_node != nullptr ? s->clone_node : "(no device node)", changed);
}

// An unplug, whenever it comes, ends the program with status 0: the clone
// goes with the process, and the service, or the user, starts a fresh one on
// the keyboard when it comes back. It is no failure to retry.
int went_away(FILE *out, const char *path) {
    fprintf(out, "Keyboard %s went away\n", path);
    fflush(out);
    return 0;
}

int64_t realtime_usec() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return time_usec(key_time{now.tv_sec, now.tv_nsec / 1000});
}

// What the filter works on, made during start-up.
struct keyboard {
    const char *path;
    int fd;
    libevdev *dev;
    int lights_fd; // /dev/uinput where the desktop's lights arrive, or -1
    libevdev_uinput *clone;
    const char *clone_node;
};

int set_grab(void *fd, int on) {
    // The argument itself is the request: any non-null one grabs.
    return ioctl(*static_cast<int *>(fd), EVIOCGRAB, static_cast<unsigned long>(on)) == 0 ? 0
                                                                                           : errno;
}

int64_t clock_now(void * /*ctx*/) { return realtime_usec(); }

// The longest the trace is waited for once the keyboard is let go: a
// writer stuck on a frozen file system must not keep the program.
constexpr int last_lines_msec = 1000;

// The end: the keyboard and the clone are let go first, then the trace gets
// a bounded time to write what is left. The process ends whether or not
// the writer finished; when it did not, nothing more may touch the stream
// it still uses.
[[noreturn]] void end_program(FILE *out, log_output *queue, int status) {
    fflush(out);
    if (!log_output_finish_within(queue, last_lines_msec)) {
        _exit(status);
    }
    exit(status);
}

const char *signal_name(int sig) {
    switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    default: return "a signal";
    }
}

// From the grab on, nothing written may wait on standard output: a pipe
// nobody reads, a terminal stopped with Ctrl+S (typed on this very
// keyboard) or a frozen file system would freeze the keyboard with a key
// down. Lines go through a writer thread of their own, and signals are
// records that the loop reads when it is ready for them.
[[noreturn]] void filter(const keyboard *kb) {
    sigset_t signals;
    loop_signals(&signals);
    // Before the writer starts: it inherits the mask, so that no signal
    // is ever taken on its thread.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    static log_output queue;
    FILE *out = log_output_start(&queue, STDOUT_FILENO) ? log_output_stream(&queue) : nullptr;
    if (out == nullptr || signal_fd < 0) {
        printf("Can't start %s: %s\n",
               signal_fd < 0 ? "the signal reader" : "the writer of standard output",
               strerror(errno));
        log_output_finish_within(&queue, last_lines_msec);
        exit(255);
    }
    uinput_output output{};
    init_uinput_output(&output, kb->clone, kb->dev, kb->path, out);
    key_sink sink = uinput_key_sink(&output);
    event_loop loop{};
    int keyboard_fd = kb->fd;
    loop.input.out = &sink;
    loop.input.read_key_state = read_device_key_state;
    loop.input.key_state_ctx = &keyboard_fd;
    loop.signal_fd = signal_fd;
    loop.set_grab = set_grab;
    loop.grab_ctx = &keyboard_fd;
    loop.now_usec = clock_now;
    // Told only to a service manager that listens.
    static service_status status{kb->path, libevdev_get_name(kb->dev), kb->clone_node};
    if (getenv("NOTIFY_SOCKET") != nullptr) {
        loop.report_status = tell_service_manager_counts;
        loop.status_ctx = &status;
    }
    unsigned char leds_present[led_state_size] = {};
    for (int code = 0; code < LED_CNT; code++) {
        if (libevdev_has_event_code(kb->dev, EV_LED, static_cast<unsigned>(code)) != 0) {
            leds_present[code / 8] = static_cast<unsigned char>(leds_present[code / 8] | 1U << (code % 8));
        }
    }
    static clone_lights clone_leds;
    open_clone_lights(&clone_leds, libevdev_uinput_get_syspath(kb->clone), kb->clone_node,
                      leds_present, out);
    init_light_relay(&loop.lights, kb->lights_fd, kb->fd, leds_present, read_clone_lights,
                     &clone_leds);
    const loop_setup_error setup = start_event_loop(&loop, kb->fd);
    if (setup.what != nullptr) {
        fprintf(out, "Can't %s for %s: %s\n", setup.what, kb->path, strerror(setup.err));
        end_program(out, &queue, 255);
    }

    // Without the grab the desktop would get every key twice: from the
    // keyboard and from the clone.
    const int err = take_keyboard(&loop);
    if (err != 0 && err != ENODEV) {
        fprintf(out, "Can't grab %s: %s\n", kb->path, strerror(err));
        print_grab_hint(out, kb->path, err);
        end_program(out, &queue, 255);
    }
    if (err == 0) {
        tell_service_manager_ready(kb->path, libevdev_get_name(kb->dev), kb->clone_node);
    }
    // Unplugged during the wait: the same end as an unplug later on.
    const loop_result end = err == ENODEV ? loop_result::device_gone : run_event_loop(&loop);
    const int wait_err = errno;
    if (end != loop_result::device_gone) {
        let_keyboard_go(&loop);
    }
    // The keyboard works unfiltered from here, whatever happens next.
    libevdev_uinput_destroy(kb->clone);
    char changed[256];
    format_counts(&loop.input.state.counts, changed, sizeof changed);
    switch (end) {
    case loop_result::stopped:
        fprintf(out, "Stopped by %s; %s\n", signal_name(loop.stop_signal), changed);
        end_program(out, &queue, 0);
    case loop_result::wait_failed:
        fprintf(out, "Can't wait for keys on %s: %s\n", kb->path, strerror(wait_err));
        end_program(out, &queue, 255);
    case loop_result::grab_failed:
        fprintf(out, "Can't grab %s again: %s\n", kb->path, strerror(loop.grab_error));
        print_grab_hint(out, kb->path, loop.grab_error);
        end_program(out, &queue, 255);
    default:
        // Gone before the grab, it filtered nothing to count.
        if (err == ENODEV) {
            went_away(out, kb->path);
        } else {
            fprintf(out, "Keyboard %s went away; %s\n", kb->path, changed);
        }
        end_program(out, &queue, 0);
    }
}

} // namespace

int main(int argc, char **argv) {
    // Each line must reach a pipe or the journal when it is printed, not
    // when a buffer fills.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The signals that end it work however it was started: a shell that
    // starts a job with & hands it SIGINT and SIGQUIT ignored, and a
    // parent may leave signals blocked. Until the grab they have their
    // default action; from then on the loop reads them.
    sigset_t ends;
    loop_signals(&ends);
    sigprocmask(SIG_UNBLOCK, &ends, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCONT}) {
        signal(sig, SIG_DFL);
    }
    // Typed on the keyboard it holds, the terminal's Ctrl+Z would stop it
    // with the grab in place and a key down on the clone, repeating.
    signal(SIGTSTP, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    // A reader of standard output that goes away ends the trace, not the
    // filter.
    signal(SIGPIPE, SIG_IGN);

    int arg = 1;
    while (arg < argc && strcmp(argv[arg], "-v") == 0) {
        g_verbose = 1;
        arg++;
    }
    if (arg >= argc) {
        puts("Missing keyboard event device\n"
             "  check /proc/bus/input/devices\n"
             "    Handlers=sysrq kbd event4 leds \n"
             "  means /dev/input/event4");
        return -1;
    }
    const char *path = argv[arg];

    // Read-write, to pass the desktop's lights on to the keyboard; where
    // only reading is allowed, keys still work. Non-blocking: a FIFO that may
    // only be read would wait for a writer for ever, and the loop reads
    // nothing that can block anyway.
    int source_fd = open(path, O_RDWR | O_NONBLOCK);
    const bool lights = source_fd >= 0;
    if (!lights) {
        source_fd = open(path, O_RDONLY | O_NONBLOCK);
    }
    // ENXIO: the node of a device that is gone; ENODEV: one going away.
    if (source_fd < 0 && (errno == ENODEV || errno == ENXIO)) {
        return went_away(stdout, path);
    }
    if (source_fd < 0) {
        const int err = errno;
        printf("Can't open %s\n", path);
        print_open_hint(stdout, path, err);
        return -1;
    }
    libevdev *source = nullptr;
    int rc = libevdev_new_from_fd(source_fd, &source);
    if (rc == -ENODEV) {
        return went_away(stdout, path); // unplugged as it was opened
    }
    if (rc < 0) {
        printf("Can't use %s as an input device: %s\n", path, strerror(-rc));
        return -1;
    }
    // A mouse grabbed here would lose its movement; only its buttons would
    // come through.
    const source_kind kind = classify_source(source);
    if (kind == source_kind::not_a_keyboard) {
        printf("Can't use %s: it is not a keyboard\n", path);
        return -1;
    }

    // Its own clone taken as a keyboard would be filtered twice, and grabbed
    // it would leave the desktop with no keyboard at all.
    if (is_keyfilter_clone(libevdev_get_phys(source))) {
        printf("Can't use %s: it is keyfilter's own clone of a keyboard (%s); name the keyboard "
               "itself\n",
               path, printable(libevdev_get_phys(source)).c_str());
        return -1;
    }

    int uinput_fd = open("/dev/uinput", O_RDWR);
    if (uinput_fd < 0) {
        const int err = errno;
        puts("Can't create virtual keyboard event instance");
        print_uinput_hint(stdout, err);
        return -1;
    }
    // A grab another program holds would fail the start after the clone
    // had shown up on the desktop for a second: tried first, and let go at
    // once. Only with no key down, so that no release can fall into the
    // moment it is held and leave a key down on the desktop.
    wait_until_no_key_down(source_fd, keys_up_poll_usec, keys_up_notice_usec, print_waiting,
                           const_cast<char *>(path));
    if (ioctl(source_fd, EVIOCGRAB, 1UL) != 0) {
        const int err = errno;
        if (err == ENODEV) {
            return went_away(stdout, path);
        }
        printf("Can't grab %s: %s\n", path, strerror(err));
        print_grab_hint(stdout, path, err);
        return -1;
    }
    ioctl(source_fd, EVIOCGRAB, 0UL);

    libevdev_uinput *uidev = nullptr;
    const char *devnode = nullptr;
    rc = create_virtual_keyboard(source, path, uinput_fd, &uidev, &devnode);
    if (rc < 0) {
        printf("Can't create virtual keyboard from %s (%s) on /dev/uinput: %s\n", path,
               printable(libevdev_get_name(source)).c_str(), strerror(-rc));
        return -1;
    }

    printf("Virtual keyboard device: %s\n", devnode ? devnode : "(no device node reported)");
    if (!lights) {
        printf("%s opens for reading only: its lights are not forwarded\n", path);
    }
    if (kind == source_kind::keyboard_with_axes) {
        printf("%s also has a pointer or other axes: only its keys are forwarded\n", path);
    }
    if (reports_hid_usages(source)) {
        printf("%s reports HID usages, not the scan values 0x65, 0x66 and 0x6d: only the Left "
               "Ctrl and Left Alt hold-back applies to it\n",
               path);
    }

    usleep(settle_usec);
    wait_until_no_key_down(source_fd, keys_up_poll_usec, keys_up_notice_usec, print_waiting,
                           const_cast<char *>(path));

    const keyboard kb{path, source_fd, source, lights ? uinput_fd : -1, uidev, devnode};
    filter(&kb);
}
