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

// The lowest key code the keyboard holds down now, or -1 when none is (or
// the state cannot be read).
int first_key_down(int fd);
