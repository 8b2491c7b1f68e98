// The virtual keyboard: a uinput clone of the physical one, and the sink
// that writes the filter's key events to it.
#pragma once

#include "key_sink.h"

struct libevdev;
struct libevdev_uinput;

// Clones the source device onto the uinput descriptor (which stays the
// caller's). Returns 0 or a negative errno value from libevdev.
int create_virtual_keyboard(libevdev *source, int uinput_fd, libevdev_uinput **uidev,
                            const char **devnode);

// Where the daemon's output goes: the virtual keyboard, and the stream of
// the trace and echo lines.
struct uinput_output {
    libevdev_uinput *uidev;
    FILE *log;
};

// A sink that writes to the virtual keyboard and sleeps with usleep; out
// must outlive it.
key_sink uinput_key_sink(uinput_output *out);
