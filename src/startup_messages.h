// The line after a start-up failure that says why, and what to do about it.
#pragma once

#include <cstdio>

// After "Can't open DEVICE".
void print_open_hint(FILE *out, const char *path, int err);

// After "Can't create virtual keyboard event instance" (/dev/uinput did not
// open).
void print_uinput_hint(FILE *out, int err);

// After "Can't grab DEVICE: REASON".
void print_grab_hint(FILE *out, const char *path, int err);
