/*
 * Turns one line of evemu text into an input_event and prints an event back in a form the reader
 * accepts. parse_evemu_line first sorts out blank, comment and header lines, then reads time,
 * type, code and value in that order. Each field reader moves the shared cursor past its field
 * only on success, so the next one starts where it stopped. The caller strips the newline, which
 * does not count as a line end here.
 */
#include "evemu_text.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The largest whole second, 9223372036853, still fits in int64 microseconds with .999999 added;
// one second more would overflow past .775807.
constexpr long long max_evemu_seconds = INT64_MAX / 1000000 - 1;

const char *skip_blanks(const char *p) {
    while (*p == ' ' || *p == '\t') {
        p++;
    }
    return p;
}

bool end_of_line(const char *p) {
    p = skip_blanks(p);
    return *p == '\0' || *p == '#' || *p == '\r';
}

// An unsigned hexadecimal field of at most 16 bits.
bool read_hex16(const char **p, uint16_t *out) {
    const char *s = skip_blanks(*p);
    // strtoul alone would also take a sign or skip other white space.
    if (!isxdigit(static_cast<unsigned char>(*s))) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    unsigned long v = strtoul(s, &end, 16);
    if (errno != 0 || v > 0xffff || (*end != ' ' && *end != '\t' && *end != '\0')) {
        return false;
    }
    *out = static_cast<uint16_t>(v);
    *p = end;
    return true;
}

// sec.usec, with the fraction read as a decimal fraction of up to six digits.
bool read_time(const char **p, input_event *ev, bool *out_of_range) {
    const char *s = skip_blanks(*p);
    if (!isdigit(static_cast<unsigned char>(*s))) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    long long sec = strtoll(s, &end, 10);
    // The filter counts time in microseconds: seconds beyond what that count
    // holds would wrap.
    if (errno != 0 || *end != '.') {
        return false;
    }
    if (sec > max_evemu_seconds) {
        *out_of_range = true;
        return false;
    }
    // "5.25" reads 25 over two digits, then four zeros make it 250000 microseconds. A seventh
    // digit is refused, not rounded.
    const char *frac = end + 1;
    long usec = 0;
    int digits = 0;
    while (isdigit(static_cast<unsigned char>(frac[digits]))) {
        if (digits == 6) {
            return false;
        }
        usec = usec * 10 + (frac[digits] - '0');
        digits++;
    }
    if (digits == 0 || (frac[digits] != ' ' && frac[digits] != '\t')) {
        return false;
    }
    for (int i = digits; i < 6; i++) {
        usec *= 10;
    }
    ev->input_event_sec = sec;
    ev->input_event_usec = usec;
    *p = frac + digits;
    return true;
}

bool read_value(const char **p, int32_t *out) {
    const char *s = skip_blanks(*p);
    if (*s != '-' && !isdigit(static_cast<unsigned char>(*s))) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s, &end, 10);
    // A lone "-" leaves end at s. After the number only blanks, a # comment or a carriage return
    // may follow.
    if (errno != 0 || end == s || v < INT32_MIN || v > INT32_MAX || !end_of_line(end)) {
        return false;
    }
    *out = static_cast<int32_t>(v);
    *p = end;
    return true;
}

} // namespace

evemu_line_kind parse_evemu_line(const char *line, input_event *ev, const char **why) {
    *why = nullptr;
    const char *p = skip_blanks(line);
    // Empty lines must leave here: strchr below would match a terminating NUL, and p[1] would lie
    // past it.
    if (end_of_line(p)) {
        return evemu_line_kind::passthru;
    }
    if (strncmp(p, "E:", 2) != 0) {
        // The header: name, ids, properties, bits, absolute axes, LEDs,
        // switches, and the newer ones evemu may add.
        if (strchr("NIPBALSR", p[0]) != nullptr && p[1] == ':') {
            return evemu_line_kind::passthru;
        }
        *why = "not an evemu line";
        return evemu_line_kind::malformed;
    }
    p += 2;
    // Filled locally so that a malformed line leaves the caller's event untouched.
    input_event parsed{};
    bool out_of_range = false;
    if (!read_time(&p, &parsed, &out_of_range)) {
        *why = out_of_range ? "bad time (seconds out of range)"
                            : "bad time (want SECONDS.MICROSECONDS)";
    } else if (!read_hex16(&p, &parsed.type)) {
        *why = "bad event type (want hexadecimal, at most ffff)";
    } else if (!read_hex16(&p, &parsed.code)) {
        *why = "bad event code (want hexadecimal, at most ffff)";
    } else if (!read_value(&p, &parsed.value)) {
        *why = "bad value (want a decimal 32-bit number)";
    }
    if (*why) {
        return evemu_line_kind::malformed;
    }
    *ev = parsed;
    return evemu_line_kind::event;
}

void print_evemu_event(FILE *out, const input_event *ev) {
    fprintf(out, "E: %" PRId64 ".%06ld %04x %04x %04d\n", static_cast<int64_t>(ev->input_event_sec),
            static_cast<long>(ev->input_event_usec), static_cast<unsigned>(ev->type),
            static_cast<unsigned>(ev->code), ev->value);
}
