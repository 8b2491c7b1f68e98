#include "virtual_keyboard.h"

#include <unistd.h>

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

#include "key_filter.h"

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
    auto *out = static_cast<uinput_output *>(ctx);
    // Time 0: the kernel stamps the events itself.
    const input_event frame[2] = {make_event(0, EV_KEY, code, value),
                                  make_event(0, EV_SYN, SYN_REPORT, 0)};
    // The key and its report in one write: uinput hands events on only at
    // the report, so no reader can tell, and it is one system call, not two.
    // A failed write changes nothing: the filter goes on as if it had worked.
    (void)!write(libevdev_uinput_get_fd(out->uidev), frame, sizeof frame);
}

static void real_pause(void * /*ctx*/, unsigned usec) { usleep(usec); }

key_sink uinput_key_sink(uinput_output *out) {
    return make_key_sink(uinput_write_key, real_pause, out, out->log);
}
