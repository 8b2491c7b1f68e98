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
#include "source_device.h"
#include "virtual_keyboard.h"

namespace {

constexpr unsigned settle_usec = 1000000;
constexpr unsigned keys_up_poll_usec = 5000;
constexpr unsigned keys_up_notice_usec = 1000000;

void print_waiting(void *path) {
    printf("Waiting for all keys on %s to be released\n", static_cast<const char *>(path));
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
        printf("Can't open %s\n", path);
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
    printf("Virtual keyboard device: %s\n", devnode ? devnode : "(no device node reported)");

    if (!lights) {
        printf("%s opens for reading only: its lights are not forwarded\n", path);
    }
    if (kind == source_kind::keyboard_with_axes) {
        printf("%s also has a pointer or other axes: only its keys are forwarded\n", path);
    }

    usleep(settle_usec);
    wait_until_no_key_down(source_fd, keys_up_poll_usec, keys_up_notice_usec, print_waiting,
                           const_cast<char *>(path));

    // The source's clock is CLOCK_REALTIME unless someone changed it.
    int64_t grab_usec = realtime_usec();
    int grab = 1;
    // Without the grab the desktop would get every key twice: from the
    // keyboard and from the clone.
    if (ioctl(source_fd, EVIOCGRAB, &grab) < 0) {
        printf("Can't grab %s: %s\n", path, strerror(errno));
        return -1;
    }

    // The trace and echo lines are written a frame at a time (and before
    // any pause or wait) rather than a line at a time.
    FILE *log = stdout;
    if (g_verbose) {
        int log_fd = dup(STDOUT_FILENO);
        FILE *buffered = log_fd >= 0 ? fdopen(log_fd, "w") : nullptr;
        if (buffered != nullptr && setvbuf(buffered, nullptr, _IOFBF, 1 << 16) == 0) {
            log = buffered;
        }
    }
    uinput_output output{uidev, log};
    key_sink out = uinput_key_sink(&output);
    event_loop loop{};
    loop.out = &out;
    loop.read_key_state = read_device_key_state;
    loop.key_state_ctx = &source_fd;
    if (drain_queued(&loop, source_fd, grab_usec) != loop_result::device_gone) {
        run_event_loop(&loop, source_fd, lights ? uinput_fd : -1);
    }
    // The clone goes with the process; the service, or the user, starts a
    // fresh one on the keyboard when it comes back.
    fflush(log);
    printf("Keyboard %s went away\n", path);
    return 0;
}
