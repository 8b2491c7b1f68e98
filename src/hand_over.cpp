#include "hand_over.h"

#include <cstring>

namespace {

void set_key(unsigned char *bits, int code, bool down) {
    if (code < 0 || code >= KEY_CNT) {
        return;
    }
    const auto bit = static_cast<unsigned char>(1U << (static_cast<unsigned>(code) % 8));
    bits[code / 8] = static_cast<unsigned char>(down ? bits[code / 8] | bit : bits[code / 8] & ~bit);
}

// A record's code is whatever the stream says: codes past the last key are
// no key, and down on neither side.
bool key_down_in(const unsigned char *bits, int code) {
    return code >= 0 && code < KEY_CNT && bit_is_set(bits, code);
}

bool none_set(const unsigned char *bits) {
    for (size_t i = 0; i < key_state_size; i++) {
        if (bits[i] != 0) {
            return false;
        }
    }
    return true;
}

// A key record changes who holds the key on its side; autorepeats count as
// presses, since only a press makes one.
void note_key(unsigned char *bits, const input_event *ev) {
    if (ev->type == EV_KEY) {
        set_key(bits, ev->code, ev->value != 0);
    }
}

} // namespace

void hand_over_switch(hand_over *ho, int shared, int64_t switch_usec) {
    ho->shared = shared;
    ho->sorting = 1;
    ho->switch_usec = switch_usec;
    if (!shared) {
        // Whatever was down on either side came up before the grab.
        memset(ho->others_down, 0, sizeof ho->others_down);
        memset(ho->filter_down, 0, sizeof ho->filter_down);
    }
}

record_side sort_record(hand_over *ho, const input_event *ev) {
    const bool before = ho->sorting && time_usec(record_time(ev)) < ho->switch_usec;
    if (ev->type == EV_SYN && ev->code == SYN_DROPPED) {
        // Before a grab, the loss was the other readers' concern as much as
        // ours and is over; anything later leaves the sides unknown.
        return before && !ho->shared ? record_side::others : record_side::lost;
    }
    if (!ho->shared) {
        // A key the other readers hold keeps coming to them: its repeats,
        // and a release that came in the moment the grab was held, which
        // the clone has no press for.
        if (before || (ev->type == EV_KEY && key_down_in(ho->others_down, ev->code))) {
            note_key(ho->others_down, ev);
            return record_side::others;
        }
        if (ho->sorting) {
            note_key(ho->filter_down, ev);
        }
        return record_side::filter;
    }
    // Shared: a key the filter pressed on the clone is released there.
    if (ev->type == EV_KEY && key_down_in(ho->filter_down, ev->code)) {
        if (ev->value == 0) {
            set_key(ho->filter_down, ev->code, false);
            set_key(ho->others_down, ev->code, false);
        }
        return record_side::filter;
    }
    if (before) {
        // Queued while the filter still held the grab.
        note_key(ho->filter_down, ev);
        return record_side::filter;
    }
    note_key(ho->others_down, ev);
    return record_side::others;
}

void hand_over_lost(hand_over *ho, const unsigned char *keys_down) {
    memcpy(ho->others_down, keys_down, sizeof ho->others_down);
    memset(ho->filter_down, 0, sizeof ho->filter_down);
}

hand_over_step hand_over_next(hand_over *ho) {
    const bool was_sorting = ho->sorting != 0;
    ho->sorting = 0;
    if (!ho->shared) {
        return was_sorting && !none_set(ho->others_down) ? hand_over_step::release_grab
                                                         : hand_over_step::none;
    }
    return none_set(ho->others_down) && none_set(ho->filter_down) ? hand_over_step::take_grab
                                                                  : hand_over_step::none;
}
