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
#pragma once

#include <cstdint>
#include <linux/input.h>

#include "key_filter.h"

enum class record_side {
    filter, // the filter's to handle
    others, // the other readers got it: not for the clone
    lost,   // the kernel threw records away: who holds what is known only from the key state
};

struct hand_over {
    // 0: the filter holds the grab, as after a start. 1: the grab is let go
    // until the other readers hold no key, and then taken again.
    int shared;
    // Set from the moment the grab changes hands until its queue has been
    // read empty: records are told apart by their time.
    int sorting;
    int64_t switch_usec; // that moment, on the records' clock
    // Keys the other readers saw pressed and not released.
    unsigned char others_down[key_state_size];
    // Keys pressed while only the filter read the keyboard and not yet
    // released: their releases go to the filter even while shared.
    unsigned char filter_down[key_state_size];
};

// The grab was taken (shared 0) or let go (shared 1). For a grab, switch_usec
// is a time taken just after it; for a release, one taken just before: the
// records stamped in the moment between are counted as the other readers',
// so that at worst a press reaches nobody, and none reaches both sides.
void hand_over_switch(hand_over *ho, int shared, int64_t switch_usec);

// Which side a record read while sorting or shared belongs to; keeps the
// two sides' keys. Records of neither phase are the filter's.
record_side sort_record(hand_over *ho, const input_event *ev);

// After records were lost: the keys the keyboard holds down (keys_down, as
// EVIOCGKEY fills it) all count as the other readers', and the filter holds
// none; the caller lets the clone's keys go.
void hand_over_lost(hand_over *ho, const unsigned char *keys_down);

// What is to be done once the queue has been read empty.
enum class hand_over_step {
    none,
    release_grab, // the other readers hold a key down: let them have its release
    take_grab,    // shared, and no key is down on either side
};

// Ends the sorting (the queue is empty) and says what comes next.
hand_over_step hand_over_next(hand_over *ho);
