// The virtual keyboard: a uinput clone of the physical one, and the sink
// that writes the filter's key events to it.
#pragma once

#include <cstddef>

#include "key_filter.h"
#include "key_sink.h"

struct libevdev;
struct libevdev_uinput;

// The end of a clone's physical path (EVIOCGPHYS, udev's ATTRS{phys}): the
// keyboard's own path with this after it says that the device is
// keyfilter's clone of that keyboard.
constexpr const char *clone_phys_suffix = "/keyfilter";

// Whether a device's physical path marks it as keyfilter's clone.
bool is_keyfilter_clone(const char *phys);

// Clones the source device onto the uinput descriptor (which stays the
// caller's), with a physical path that names the keyboard it clones (its
// own, or path where it has none) and marks it as keyfilter's. Returns 0 or
// a negative errno value from libevdev.
int create_virtual_keyboard(libevdev *source, const char *path, int uinput_fd,
                            libevdev_uinput **uidev, const char **devnode);

// Where the daemon's output goes: the virtual keyboard, and the stream of
// the trace and echo lines.
struct uinput_output {
    libevdev_uinput *uidev;
    FILE *log;
    const char *path; // the keyboard's, for the notice below
    // The keys the clone was made with, and those already said to be
    // missing: uinput drops a key the clone lacks, which a key map changed
    // after start-up (hwdb) can give the keyboard.
    unsigned char keys[key_state_size];
    unsigned char missing_told[key_state_size];
};

// Sets out up for the clone made from source.
void init_uinput_output(uinput_output *out, libevdev_uinput *uidev, const libevdev *source,
                        const char *path, FILE *log);

// A sink that writes to the virtual keyboard and sleeps with usleep; out
// must outlive it.
key_sink uinput_key_sink(uinput_output *out);
