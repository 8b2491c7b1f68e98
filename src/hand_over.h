// The keyboard changing hands between the other readers (the desktop) and
// the filter, at the grab and at its release. A key's press and its release
// must reach the same side: a press the desktop saw whose release only the
// filter gets is a key stuck down on the desktop, repeating.
//
// The kernel stamps a frame when it hands it to the readers, so a record's
// time tells which side got it: records stamped before the moment the grab
// changed hands went to the side that had the keyboard before, later ones
// to the side that has it now. Only the records queued at that moment can
// be of either side: once the queue has been read empty, every record is
// the side's that has the keyboard, and the clock decides nothing more.
//
// What the clone holds is the filter's to know (its keys written down, its
// held-back presses and its special keys' toggles); this keeps only what
// the other readers hold.
#pragma once

#include <cstdint>
#include <linux/input.h>

#include "key_filter.h"

enum class record_side {
    filter, // the filter's to handle
    others, // the other readers got it: not for the clone
    lost,   // the kernel threw records away: who holds what is known only from the key state
};

enum class hand_phase {
    held,   // the filter holds the grab and has read its queue: every record is its own
    taken,  // the grab was just taken: queued records stamped before the moment are the others'
    let_go, // the grab was just let go: queued records stamped before the moment are the filter's
    shared, // let go until the other readers hold no key, then taken again
};

// How long a key the other readers hold may send nothing before it counts as
// up while the keyboard is shared. A key a hand holds alone repeats well
// within it; a key whose release the keyboard never sends (some laptop
// hotkeys) would otherwise keep the keyboard unfiltered for good. A key held
// while another was typed after it no longer repeats either: counted up, its
// release is still owed to the other readers (others_silent).
constexpr int64_t silent_keys_usec = 2000000;

struct hand_over {
    hand_phase phase;
    int64_t switch_usec; // the moment of the last change of hands, on the records' clock
    // Keys the other readers saw pressed and not released.
    unsigned char others_down[key_state_size];
    // The special keys' toggles as the other readers' reports left them: a
    // report they saw counts as a press of theirs until the next one, which
    // is theirs too.
    int32_t others_special[special_key_count];
    // For each key the other readers hold: the time of its last press or
    // repeat, or of the change of hands that left it to them.
    int64_t others_pressed_usec[KEY_CNT];
    // Keys counted as up after sending nothing for silent_keys_usec, though
    // the other readers saw no release: their release, when it comes, is
    // owed to the other readers.
    unsigned char others_silent[key_state_size];
    // Releases owed to the other readers that came while the filter held
    // the grab.
    unsigned char owed_releases[key_state_size];
    // Set while any of the above is: records are sorted even while held.
    int watching;
};

// The grab was taken (shared 0) or let go (shared 1). For a grab, switch_usec
// is a time taken just after it; for a release, one taken just before: the
// records stamped in the moment between (a press or a release) are counted
// as the other readers', so that at worst a key event reaches nobody, and
// none reaches both sides.
void hand_over_switch(hand_over *ho, int shared, int64_t switch_usec);

// Before the first grab: the keys the keyboard holds down now (keys_down,
// as EVIOCGKEY fills it), read at now_usec, are the other readers'. Reading
// them empties the queue of key records, all of which the others had.
void hand_over_seed(hand_over *ho, const unsigned char *keys_down, int64_t now_usec);

// Which side a record belongs to; keeps the other readers' keys. st is the
// filter's state, which tells what the clone holds.
record_side sort_record(hand_over *ho, const filter_state *st, const input_event *ev);

// After records were lost: the keys the keyboard holds down (keys_down, as
// EVIOCGKEY fills it) all count as the other readers'; the caller lets the
// clone's keys go. The special keys' reports seen before stay as they were.
void hand_over_lost(hand_over *ho, const unsigned char *keys_down);

// Whether the filter holds the grab.
bool hand_over_grabbed(const hand_over *ho);

// Whether the records must be sorted: always but while the filter holds the
// grab and the other readers hold nothing.
bool hand_over_sorting(const hand_over *ho);

// What is to be done once the queue has been read empty.
enum class hand_over_step {
    none,
    release_grab,  // the other readers hold a key down: let them have its release
    take_grab,     // shared, and the other readers hold no key (or none that is alive)
    give_releases, // releases owed to the other readers came while the filter held the grab
};

// Ends the sorting (the queue is empty) and says what comes next; now_usec
// is the time now, on the records' clock.
hand_over_step hand_over_next(hand_over *ho, int64_t now_usec);

// While shared with keys down: how long, in milliseconds, until they count
// as up (0: now). -1 in every other phase.
int hand_over_wait_ms(const hand_over *ho, int64_t now_usec);

// Leaves out of a key state (as EVIOCGKEY fills it) the keys the other
// readers hold: they are not the clone's to press.
void hand_over_mask(const hand_over *ho, unsigned char *keys_down);

// Takes the owed releases (one bit a key code) into keys, and forgets them.
// False when none is owed.
bool take_owed_releases(hand_over *ho, unsigned char *keys);
