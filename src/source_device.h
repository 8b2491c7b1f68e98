// The physical keyboard before the loop starts: is it a keyboard at all, and
// when may it be grabbed.
#pragma once

#include <cstddef>

struct libevdev;

enum class source_kind {
    not_a_keyboard, // no letter keys: a mouse, a power button, a joystick
    keyboard,
    keyboard_with_axes, // also a knob or a pointing stick, which are not forwarded
};

source_kind classify_source(const libevdev *dev);

// Polls the key state every poll_usec until no key is down (or the state
// cannot be read). After notice_usec of waiting, calls notice once.
void wait_until_no_key_down(int fd, unsigned poll_usec, unsigned notice_usec,
                            void (*notice)(void *ctx), void *ctx);

// Whether any bit is set in a key state bitmap as EVIOCGKEY fills it.
bool any_key_down(const unsigned char *bits, size_t size);
