#include "virtual_keyboard.h"

#include <unistd.h>

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

int create_virtual_keyboard(libevdev *source, int uinput_fd, libevdev_uinput **uidev,
                            const char **devnode) {
    *uidev = nullptr;
    *devnode = nullptr;
    int rc = libevdev_uinput_create_from_device(source, uinput_fd, uidev);
    if (rc < 0) {
        *uidev = nullptr;
        return rc;
    }
    *devnode = libevdev_uinput_get_devnode(*uidev);
    return 0;
}

static void uinput_write_key(void *ctx, int code, int value) {
    auto *uidev = static_cast<libevdev_uinput *>(ctx);
    // A failed write changes nothing: the filter goes on as if it had worked.
    libevdev_uinput_write_event(uidev, EV_KEY, static_cast<unsigned>(code), value);
    libevdev_uinput_write_event(uidev, EV_SYN, SYN_REPORT, 0);
}

static void real_pause(void *, unsigned usec) {
    usleep(usec);
}

key_sink uinput_key_sink(libevdev_uinput *uidev) {
    return make_key_sink(uinput_write_key, real_pause, uidev, stdout);
}
