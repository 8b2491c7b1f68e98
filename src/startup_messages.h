// The line after a start-up failure that says why, and what to do about it.
#pragma once

#include <cstdio>
#include <string>

// After "Can't open DEVICE".
void print_open_hint(FILE *out, const char *path, int err);

// After "Can't create virtual keyboard event instance" (/dev/uinput did not
// open).
void print_uinput_hint(FILE *out, int err);

// After "Can't grab DEVICE: REASON".
void print_grab_hint(FILE *out, const char *path, int err);

// A name that came from a device (USB and Bluetooth keyboards name
// themselves) as it may be printed or sent: control characters as \xNN, so
// that a name cannot add lines to the output or assignments to the service
// manager's status; everything else unchanged.
std::string printable(const char *name);
