// The key event filter: what to write to the virtual keyboard for each record
// read from the physical one. A record and the state in, key events and
// pauses out through the sink; nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/input.h>

#include "key_sink.h"

// Modifier presses are held back until a key record comes at least this long
// after the one before it: firmware bursts come faster than any typist.
constexpr int64_t flush_gap_usec = 1000;
// The pause after each held-back press that is written.
constexpr unsigned flushed_press_pause_usec = 2000;

// The modifiers' own scan values, which release a modifier kept down.
constexpr int32_t scan_left_ctrl = 0x1d;
constexpr int32_t scan_left_alt = 0x38;

// The scan values that the keyboard sends for keys it has no key code for.
// Each report of one toggles its key.
struct special_key {
    int32_t scan;
    int code;
    bool skips_meta; // the Left Meta press and release that follow are noise
};

// Rows, in the order of the toggles in filter_state::special_down, known in
// the trace and the manual as insert_down, pause_down and scroll_down.
constexpr special_key special_keys[] = {
    {0x65, KEY_INSERT, false},
    {0x66, KEY_PAUSE, true},
    {0x6d, KEY_SCROLLLOCK, false},
};
constexpr size_t special_key_count = sizeof special_keys / sizeof special_keys[0];

struct key_time {
    int64_t sec;
    int64_t usec;
};

// All fields start at zero and are never reset by time.
struct filter_state {
    int32_t ctrl_state; // age of a held-back Left Ctrl press, 0 for none
    int32_t alt_state;  // the same for Left Alt
    int32_t ctrl_down;  // OR of the Left Ctrl states written and not released
    int32_t alt_down;
    int32_t drop_ctrl; // non-zero: Left Ctrl releases are swallowed
    int32_t drop_alt;
    int32_t skip_meta; // Left Meta presses and the next release are swallowed
    int32_t meta_down; // a Left Meta press was written and its release not yet
    // A Left Ctrl or Left Alt kept down reported its scan value while a
    // special key was down: it goes up with the last special key.
    int32_t ctrl_up_pending;
    int32_t alt_up_pending;
    // 0 or 1: the value last written for each row of special_keys.
    int32_t special_down[special_key_count];
    key_time last_key_time; // latest key record or special scan record
    key_time prev_key_time;
};
static_assert(sizeof filter_state{}.special_down / sizeof(int32_t) == special_key_count,
              "one toggle for each special key");

// The row of special_keys for a scan value, or nullptr.
const special_key *find_special_key(int32_t scan);

// Microseconds, wrapping on overflow.
int64_t time_usec(key_time t);

// (later - earlier) in microseconds as a signed 64-bit value, wrapping on
// overflow rather than invoking undefined behaviour.
int64_t time_delta_usec(key_time later, key_time earlier);

key_time record_time(const input_event *ev);

// A record at a time in microseconds (floor division, so that a negative
// time is still a valid seconds/microseconds pair).
input_event make_event(int64_t usec, int type, int code, int value);

// Runs one record (of any type but 0) through the filter. sz is the byte
// count of the read, shown in the trace.
void process_event(filter_state *st, const input_event *ev, int sz, key_sink *out);

// Runs one record read whole through the filter; synchronisation records
// are skipped.
void filter_record(filter_state *st, const input_event *ev, int sz, key_sink *out);

// The keyboard's key state, one bit a key code, as EVIOCGKEY fills it.
constexpr size_t key_state_size = KEY_CNT / 8 + 1;

// Whether code's bit is set in a bitmap as the EVIOCG* ioctls fill them.
bool bit_is_set(const unsigned char *bits, int code);

// After events were lost, at the report that ends the first frame after the
// loss (stamped now): the output is brought in line with the keyboard's key
// state. Keys the keyboard shows up are released; keys it shows down are
// pressed, Left Ctrl and Left Alt through the hold-back as if just pressed.
// Held-back and kept-down modifiers that are up are forgotten. The special
// keys have no key state and keep their toggles.
void resync_keys(filter_state *st, const unsigned char *keys_down, key_time now, key_sink *out);
