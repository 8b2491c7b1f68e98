// keyfilter: clones one keyboard through uinput, grabs it, and forwards its
// key presses and releases to the clone through the key filter.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

#include "event_loop.h"
#include "virtual_keyboard.h"

namespace {

constexpr unsigned settle_usec = 1000000;
constexpr unsigned keys_up_poll_usec = 5000;

// A key held while the grab takes effect would have its press seen by the
// desktop and its release taken by us: wait until the keyboard is idle.
void wait_until_no_key_down(int fd) {
    for (;;) {
        unsigned char keys[KEY_CNT / 8 + 1] = {};
        if (ioctl(fd, EVIOCGKEY(sizeof keys), keys) < 0) {
            return;
        }
        bool any_down = false;
        for (unsigned char byte : keys) {
            any_down = any_down || byte != 0;
        }
        if (!any_down) {
            return;
        }
        usleep(keys_up_poll_usec);
    }
}

int64_t realtime_usec() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return time_usec(key_time{now.tv_sec, now.tv_nsec / 1000});
}

} // namespace

int main(int argc, char **argv) {
    // We only end by being killed: unbuffered lines would never reach a pipe
    // or the journal.
    setvbuf(stdout, nullptr, _IOLBF, 0);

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

    int source_fd = open(path, O_RDONLY);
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

    usleep(settle_usec);
    wait_until_no_key_down(source_fd);

    // The source's clock is CLOCK_REALTIME unless someone changed it.
    int64_t grab_usec = realtime_usec();
    int grab = 1;
    ioctl(source_fd, EVIOCGRAB, &grab);

    key_sink out = uinput_key_sink(uidev);
    event_loop loop{};
    loop.out = &out;
    loop.drop_stale = 1;
    loop.stale_before_usec = grab_usec;
    run_event_loop(&loop, source_fd);
}
