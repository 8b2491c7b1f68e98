// The virtual keyboard: a uinput clone of the physical one, and the sink
// that writes the filter's key events to it.
#pragma once

#include <cstddef>
#include <string>

#include "key_filter.h"
#include "key_sink.h"

struct libevdev;
struct libevdev_uinput;

// The end of a clone's physical path (EVIOCGPHYS, udev's ATTRS{phys}): the
// keyboard's own path and its input device's name (input7) with this after
// them say that the device is keyfilter's clone of that keyboard. The name
// tells apart keyboards that share a physical path (every HID device on one
// Bluetooth adapter reports the adapter's address).
constexpr const char *clone_phys_suffix = "/keyfilter";

// The clone's physical path: the keyboard's own (or its node's path where it
// has none), its input device's name where known, and the mark.
std::string clone_phys_for(const char *own_phys, const char *path, const std::string &input_name);

// The name of the input device (input7) an event node's descriptor belongs
// to, from sysfs; "" when it cannot be told (not a character device, no
// sysfs).
std::string input_device_name(int fd);

// Whether a device's physical path marks it as keyfilter's clone.
bool is_keyfilter_clone(const char *phys);

// Clones the source device onto the uinput descriptor (which stays the
// caller's), with a physical path that names the keyboard it clones (its
// own, or path where it has none) and marks it as keyfilter's. Returns 0 or
// a negative errno value from libevdev.
int create_virtual_keyboard(libevdev *source, const char *path, int uinput_fd,
                            libevdev_uinput **uidev, const char **devnode);

// A clone made by an earlier run, found from its uinput descriptor (which
// an earlier run handed on): its sysfs path (/sys/devices/virtual/input/
// inputN) and its event node. false when the descriptor has no clone.
bool find_clone_of(int uinput_fd, std::string *syspath, std::string *node);

// A sysfs attribute's text without its line break, or "".
std::string sysfs_attribute(const std::string &path);

// A key bitmap (key_state_size bytes) from a sysfs capabilities file (hex
// words, the highest first).
void keys_from_capabilities(const std::string &text, unsigned char *keys);

// The keys a device has (key_state_size bytes, one bit a key code), as
// libevdev read them.
void keys_of_device(const libevdev *dev, unsigned char *keys);

// Where the daemon's output goes: the virtual keyboard, and the stream of
// the trace and echo lines.
struct uinput_output {
    int fd; // the clone's uinput descriptor
    FILE *log;
    const char *path; // the keyboard's, for the notice below
    // The keys the clone was made with, and those already said to be
    // missing: uinput drops a key the clone lacks, which a key map changed
    // after start-up (hwdb) can give the keyboard.
    unsigned char keys[key_state_size];
    unsigned char missing_told[key_state_size];
};

// Sets out up for the clone made from source.
void init_uinput_output(uinput_output *out, int uinput_fd, const libevdev *source,
                        const char *path, FILE *log);

// A sink that writes to the virtual keyboard and sleeps with usleep; out
// must outlive it.
key_sink uinput_key_sink(uinput_output *out);
