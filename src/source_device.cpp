#include "source_device.h"

#include <algorithm>
#include <iterator>

#include <linux/input.h>
#include <sys/ioctl.h>

#include <libevdev/libevdev.h>

source_kind classify_source(const libevdev *dev) {
    static const unsigned letters[] = {
        KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
        KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    const bool has_letter =
        std::any_of(std::begin(letters), std::end(letters), [dev](unsigned code) {
            return libevdev_has_event_code(dev, EV_KEY, code) != 0;
        });
    // One letter is enough, so a partial keypad with letters passes.
    if (!has_letter) {
        return source_kind::not_a_keyboard;
    }
    if (libevdev_has_event_type(dev, EV_REL) != 0 || libevdev_has_event_type(dev, EV_ABS) != 0) {
        return source_kind::keyboard_with_axes;
    }
    return source_kind::keyboard;
}

int first_key_down(int fd) {
    unsigned char keys[KEY_CNT / 8 + 1] = {};
    if (ioctl(fd, EVIOCGKEY(sizeof keys), keys) < 0) {
        return -1;
    }
    for (int code = 0; code < KEY_CNT; code++) {
        if (((keys[code / 8] >> (code % 8)) & 1) != 0) {
            return code;
        }
    }
    return -1;
}
