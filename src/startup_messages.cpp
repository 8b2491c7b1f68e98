/*
 * Picks advice for a failed start from the errno the caller passes in, and escapes control bytes
 * in device names so that they stay on one line.
 */
#include "startup_messages.h"

#include <cerrno>
#include <cstring>

void print_open_hint(FILE *out, const char *path, int err) {
    // Tested before err: a mistyped option such as -x arrives here as the path, and would
    // otherwise be reported as a missing file.
    if (path[0] == '-') {
        // Only what every machine has: keyfilterctl and the manual page may
        // not be installed yet.
        fputs("usage: keyfilter [-v]... DEVICE   (ls -l /dev/input/by-path/ shows the keyboards)\n",
              out);
    } else if (err == ENOENT || err == ENOTDIR) {
        fprintf(out, "  %s: ls -l /dev/input/by-path/ shows the keyboards and their devices\n",
                strerror(err));
    } else if (err == EACCES || err == EPERM) {
        fprintf(out, "  %s: run keyfilter as root (sudo), or as a user who may read %s\n",
                strerror(err), path);
    } else {
        fprintf(out, "  %s\n", strerror(err));
    }
}

void print_uinput_hint(FILE *out, int err) {
    if (err == ENOENT || err == ENODEV || err == ENXIO) {
        fprintf(out, "  /dev/uinput: %s: the uinput module is not loaded (sudo modprobe uinput)\n",
                strerror(err));
    } else if (err == EACCES || err == EPERM) {
        fprintf(out,
                "  /dev/uinput: %s: run keyfilter as root (sudo), or as a user who may read and "
                "write /dev/uinput\n",
                strerror(err));
    } else {
        fprintf(out, "  /dev/uinput: %s\n", strerror(err));
    }
}

void print_grab_hint(FILE *out, const char *path, int err) {
    // Other errors print nothing here.
    if (err == EBUSY) {
        fprintf(out, "  another program holds it (a second keyfilter?): fuser -v %s shows which\n",
                path);
    }
}

std::string printable(const char *name) {
    std::string out;
    // A null name gives an empty string.
    for (const char *c = name != nullptr ? name : ""; *c != '\0'; c++) {
        // Where char is signed, a UTF-8 byte such as 0xc3 would be negative, count as below 0x20
        // and be escaped.
        const auto byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte == 0x7f) {
            // Room for the backslash, the x, two digits and the ending NUL: a line break becomes
            // \x0a. A backslash in the name itself passes unchanged, so the result can't be
            // decoded with certainty.
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else {
            out += *c;
        }
    }
    return out;
}
