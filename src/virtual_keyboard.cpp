#include "virtual_keyboard.h"

#include <cstring>
#include <unistd.h>

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

int g_verbose = 0;

key_sink make_key_sink(void (*write_key)(void *, int, int), void (*pause)(void *, unsigned),
                       void *ctx, FILE *log) {
    key_sink out{};
    out.write_key = write_key;
    out.pause = pause;
    out.ctx = ctx;
    out.log = log;
    return out;
}

void send_key_event(key_sink *out, int code, int value) {
    if (g_verbose) {
        fprintf(out->log, "     type: 0x%x code: %d value: %x\n", EV_KEY, code,
                static_cast<unsigned>(value));
    }
    if (code >= 0 && code < KEY_CNT) {
        out->down[code] = value != 0 ? 1 : 0;
    }
    out->write_key(out->ctx, code, value);
}

void release_all_keys(key_sink *out) {
    for (int code = 0; code < KEY_CNT; code++) {
        if (out->down[code]) {
            send_key_event(out, code, 0);
        }
    }
}

void sink_pause(key_sink *out, unsigned usec) { out->pause(out->ctx, usec); }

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

static void real_pause(void *, unsigned usec) { usleep(usec); }

key_sink uinput_key_sink(libevdev_uinput *uidev) {
    return make_key_sink(uinput_write_key, real_pause, uidev, stdout);
}
