// keyfilter: clones one keyboard through uinput, grabs it, and forwards its
// key presses and releases to the clone through the key filter.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

#include "event_loop.h"
#include "log_output.h"
#include "source_device.h"
#include "virtual_keyboard.h"

namespace {

constexpr unsigned settle_usec = 1000000;
constexpr unsigned keys_up_poll_usec = 5000;
constexpr unsigned keys_up_notice_usec = 1000000;

struct waiting_line {
    FILE *out;
    const char *path;
};

void print_waiting(void *ctx) {
    const auto *line = static_cast<const waiting_line *>(ctx);
    fprintf(line->out, "Waiting for all keys on %s to be released\n", line->path);
    fflush(line->out);
}

// Keeps the kernel from queueing the clone's events for a descriptor that
// is only asked for the lights' state.
void mask_all_events(int fd) {
    if (fd < 0) {
        return;
    }
    unsigned char no_types[EV_CNT / 8 + 1] = {};
    input_mask mask{};
    mask.type = EV_SYN; // the mask of EV_SYN is the mask of event types
    mask.codes_size = sizeof no_types;
    mask.codes_ptr = reinterpret_cast<uintptr_t>(no_types);
    (void)ioctl(fd, EVIOCSMASK, &mask);
}

// The line after "Can't open": why, and what to do about it.
void print_open_hint(const char *path, int err) {
    if (path[0] == '-') {
        puts("usage: keyfilter [-v]... DEVICE   (keyfilterctl list shows the keyboards)");
    } else if (err == ENOENT || err == ENOTDIR) {
        printf("  %s: keyfilterctl list shows the keyboards and their devices\n", strerror(err));
    } else if (err == EACCES || err == EPERM) {
        printf("  %s: run keyfilter as root (sudo), or as a user who may read %s\n", strerror(err),
               path);
    } else {
        printf("  %s\n", strerror(err));
    }
}

// Keyboards on USB and Bluetooth report HID usages as their scan values,
// never the firmware values 0x65, 0x66 and 0x6d.
bool reports_hid_usages(const libevdev *dev) {
    const int bus = libevdev_get_id_bustype(dev);
    return bus == BUS_USB || bus == BUS_BLUETOOTH;
}

int64_t realtime_usec() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return time_usec(key_time{now.tv_sec, now.tv_nsec / 1000});
}

} // namespace

int main(int argc, char **argv) {
    // Each line must reach a pipe or the journal when it is printed, not
    // when a buffer fills.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Typed on the keyboard it holds, the terminal's Ctrl+Z would stop it
    // with the grab in place and a key down on the clone, repeating. The
    // signals that end it keep their default action.
    signal(SIGTSTP, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);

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
    // only reading is allowed, keys still work.
    int source_fd = open(path, O_RDWR);
    const bool lights = source_fd >= 0;
    if (!lights) {
        source_fd = open(path, O_RDONLY);
    }
    if (source_fd < 0) {
        const int err = errno;
        printf("Can't open %s\n", path);
        print_open_hint(path, err);
        return -1;
    }
    libevdev *source = nullptr;
    int rc = libevdev_new_from_fd(source_fd, &source);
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

    int uinput_fd = open("/dev/uinput", O_RDWR);
    if (uinput_fd < 0) {
        puts("Can't create virtual keyboard event instance");
        return -1;
    }
    libevdev_uinput *uidev = nullptr;
    const char *devnode = nullptr;
    rc = create_virtual_keyboard(source, uinput_fd, &uidev, &devnode);
    if (rc < 0) {
        printf("Can't create virtual keyboard from %s (%s) on /dev/uinput: %s\n", path,
               libevdev_get_name(source), strerror(-rc));
        return -1;
    }

    // From here on nothing written may wait on standard output: a pipe
    // nobody reads or a terminal stopped with Ctrl+S (typed on this very
    // keyboard) would freeze it with a key down.
    fflush(stdout);
    static log_output log_queue;
    log_output_init(&log_queue, STDOUT_FILENO);
    FILE *out = log_output_stream(&log_queue);
    if (out == nullptr) {
        out = stdout;
    }
    fprintf(out, "Virtual keyboard device: %s\n",
            devnode ? devnode : "(no device node reported)");
    if (!lights) {
        fprintf(out, "%s opens for reading only: its lights are not forwarded\n", path);
    }
    if (kind == source_kind::keyboard_with_axes) {
        fprintf(out, "%s also has a pointer or other axes: only its keys are forwarded\n", path);
    }
    if (reports_hid_usages(source)) {
        fprintf(out,
                "%s reports HID usages, not the scan values 0x65, 0x66 and 0x6d: only the Left "
                "Ctrl and Left Alt hold-back applies to it\n",
                path);
    }
    fflush(out);

    usleep(settle_usec);
    waiting_line waiting{out, path};
    wait_until_no_key_down(source_fd, keys_up_poll_usec, keys_up_notice_usec, print_waiting,
                           &waiting);

    uinput_output output{uidev, out};
    key_sink sink = uinput_key_sink(&output);
    event_loop loop{};
    loop.input.out = &sink;
    loop.input.read_key_state = read_device_key_state;
    loop.input.key_state_ctx = &source_fd;
    loop.log_queue = out != stdout ? &log_queue : nullptr;
    // The clone's own lights, read from one of its event nodes, are the
    // state the keyboard must end in. Its events are of no use here, so none
    // is queued for this reader.
    int clone_fd = devnode != nullptr ? open(devnode, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    mask_all_events(clone_fd);
    init_light_relay(&loop.lights, lights ? uinput_fd : -1, source_fd, &clone_fd);
    const loop_setup_error setup = start_event_loop(&loop, source_fd);
    if (setup.what != nullptr) {
        fprintf(out, "Can't %s for %s: %s\n", setup.what, path, strerror(setup.err));
        fflush(out);
        return -1;
    }

    // The source's clock is CLOCK_REALTIME unless someone changed it.
    const int64_t grab_usec = realtime_usec();
    int grab = 1;
    // Without the grab the desktop would get every key twice: from the
    // keyboard and from the clone.
    if (ioctl(source_fd, EVIOCGRAB, &grab) < 0) {
        if (errno != ENODEV) {
            fprintf(out, "Can't grab %s: %s\n", path, strerror(errno));
            fflush(out);
            return -1;
        }
        // Unplugged during the wait: the same end as an unplug later on.
    } else if (drain_queued(&loop, grab_usec) != loop_result::device_gone &&
               run_event_loop(&loop) == loop_result::wait_failed) {
        fprintf(out, "Can't wait for keys on %s: %s\n", path, strerror(errno));
        fflush(out);
        return -1;
    }
    // The clone goes with the process; the service, or the user, starts a
    // fresh one on the keyboard when it comes back. What standard output
    // does not take now is lost: the keys are what matter.
    fprintf(out, "Keyboard %s went away\n", path);
    fflush(out);
    return 0;
}
