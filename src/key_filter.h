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

// Left Ctrl and Left Alt: their presses are held back, and a special key
// keeps them down. One row each; the rules walk the rows.
struct modifier_key {
    int code;
    int32_t scan; // its own scan value, which releases it when kept down
};

inline constexpr modifier_key modifier_keys[] = {
    {KEY_LEFTCTRL, 0x1d},
    {KEY_LEFTALT, 0x38},
};
constexpr size_t modifier_count = sizeof modifier_keys / sizeof modifier_keys[0];
// The rows by name, for the trace, which shows Left Alt's fields first.
constexpr size_t row_ctrl = 0;
constexpr size_t row_alt = 1;

// The scan values that the keyboard sends for keys it has no key code for.
// Each report of one toggles its key.
struct special_key {
    int32_t scan;
    int code;
    bool skips_meta;  // the Left Meta press and release that follow are noise
    const char *name; // as the counts say it
};

// Rows, in the order of the toggles in filter_state::special_down.
inline constexpr special_key special_keys[] = {
    {0x65, KEY_INSERT, false, "Insert"},
    {0x66, KEY_PAUSE, true, "Pause"},
    {0x6d, KEY_SCROLLLOCK, false, "Scroll Lock"},
};
constexpr size_t special_key_count = sizeof special_keys / sizeof special_keys[0];

// What the filter changed, for the user to see: counted, never reset.
struct filter_counts {
    uint32_t bursts_written;    // Left Ctrl/Alt presses of a burst, written late
    uint32_t presses_discarded; // held-back presses never written (a special value or their own release came first)
    uint32_t special_presses[special_key_count]; // presses made from each special scan value
    uint32_t meta_swallowed;    // Left Meta presses swallowed after Pause
};

struct key_time {
    int64_t sec;
    int64_t usec;
};

// The keyboard's key state, one bit a key code, as EVIOCGKEY fills it.
constexpr size_t key_state_size = KEY_CNT / 8 + 1;

// One modifier's state, in the row of modifier_keys with the same index.
struct modifier_state {
    // Age of a held-back press: 0 for none, 1 for the newest; each press of
    // the other modifier doubles it (a 32-bit left shift, the top bit falling
    // away), so that the larger of two belongs to the older press.
    int32_t state;
    int32_t down; // OR of the states written and not released
    int32_t drop; // non-zero: its releases are swallowed, a special key keeps it down
    // Released by the user (a swallowed release record) while a special
    // key was down: it goes up with the last special key.
    int32_t up_pending;
    // The held-back press came within the flush gap of another key record:
    // part of a burst, which the hold-back reorders.
    int32_t in_burst;
};


// All fields start at zero and are never reset by time.
struct filter_state {
    modifier_state mods[modifier_count];
    int32_t skip_meta; // Left Meta presses and the next release are swallowed
    // 0 or 1: the value last written for each row of special_keys.
    int32_t special_down[special_key_count];
    key_time last_key_time; // latest key record or special scan record
    key_time prev_key_time;
    // The keys written down to the output and not released, one bit a key
    // code: what a resynchronisation or an unplug has to let go.
    unsigned char written_down[key_state_size];
    filter_counts counts;
    // After a resync: scan records stamped before this (the key state's read
    // time, in microseconds) were queued before the state was read, and must
    // not undo what the resync set. 0 once a later record came.
    int64_t resync_read_usec;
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

// Runs one record read whole through the filter; synchronisation records
// are skipped. sz is the byte count of the read, shown in the trace.
void filter_record(filter_state *st, const input_event *ev, int sz, key_sink *out);

// Whether code's bit is set in a bitmap as the EVIOCG* ioctls fill them.
bool bit_is_set(const unsigned char *bits, int code);

// After events were lost, at the report that ends the first frame after the
// loss (stamped now): the output is brought in line with the keyboard's key
// state, read at read_usec (0: unknown). Keys the keyboard shows up are
// released; keys it shows down are pressed, Left Ctrl and Left Alt through
// the hold-back as if just pressed. Held-back and kept-down modifiers that
// are up are forgotten. The special keys have no key state and keep their
// toggles. Reading the state empties the kernel's queue of key records but
// not of scan records: until a record stamped after read_usec comes, scan
// records still toggle the special keys but leave the modifiers alone.
void resync_keys(filter_state *st, const unsigned char *keys_down, key_time now, int64_t read_usec,
                 key_sink *out);

// Whether the filter has written code down and not released it.
bool key_written_down(const filter_state *st, int code);

// Whether the filter holds code: written down and not released, or a
// Left Ctrl or Left Alt press held back. Its release is the filter's.
bool filter_holds_key(const filter_state *st, int code);

// Writes a press of a key the keyboard holds down and counts it as written,
// a Left Ctrl or Left Alt as written down too (its release then passes).
void press_held_key(filter_state *st, int code, key_sink *out);

// Releases every key written down and not released, lowest code first.
void release_all_keys(filter_state *st, key_sink *out);

// The counts in words: "2 burst presses written late, 1 held-back presses
// discarded, Insert 3, Pause 0, Scroll Lock 0 from scan values, 1 Left Meta
// swallowed".
void format_counts(const filter_counts *c, char *text, size_t size);
