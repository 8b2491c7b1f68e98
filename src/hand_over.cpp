#include "hand_over.h"

#include <algorithm>
#include <cstring>
#include <iterator>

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

// The row of special_keys a scan record reports, or -1 for any other record.
int special_row(const input_event *ev) {
    if (ev->type != EV_MSC || ev->code != MSC_SCAN) {
        return -1;
    }
    const special_key *key = find_special_key(ev->value);
    return key != nullptr ? static_cast<int>(key - special_keys) : -1;
}

bool is_key(const input_event *ev) { return ev->type == EV_KEY; }

bool others_hold_any(const hand_over *ho) {
    if (std::any_of(std::begin(ho->others_special), std::end(ho->others_special),
                    [](int32_t toggle) { return toggle != 0; })) {
        return true;
    }
    return !none_set(ho->others_down) || !none_set(ho->others_silent) ||
           !none_set(ho->owed_releases);
}

hand_over_step next_step(hand_over *ho, int64_t now_usec) {
    switch (ho->phase) {
    case hand_phase::held:
        return none_set(ho->owed_releases) ? hand_over_step::none : hand_over_step::give_releases;
    case hand_phase::taken:
        ho->phase = hand_phase::held;
        if (!none_set(ho->others_down)) {
            return hand_over_step::release_grab;
        }
        return none_set(ho->owed_releases) ? hand_over_step::none : hand_over_step::give_releases;
    case hand_phase::let_go:
        ho->phase = hand_phase::shared;
        break;
    case hand_phase::shared:
        break;
    }
    if (none_set(ho->others_down)) {
        return hand_over_step::take_grab;
    }
    for (int code = 0; code < KEY_CNT; code++) {
        if (!bit_is_set(ho->others_down, code)) {
            continue;
        }
        int64_t &pressed = ho->others_pressed_usec[code];
        const int64_t since = time_delta_usec(key_time{0, now_usec}, key_time{0, pressed});
        if (since < 0) {
            pressed = now_usec; // a clock stepped back counts from now
        } else if (since >= silent_keys_usec) {
            // Not pressed or repeated for that long: the kernel holds it
            // down, a hand may not.
            set_key(ho->others_down, code, false);
            set_key(ho->others_silent, code, true);
        }
    }
    return none_set(ho->others_down) ? hand_over_step::take_grab : hand_over_step::none;
}

// Whether the other readers hold what the record is of: its key, or the
// special key it reports.
bool others_hold(const hand_over *ho, const input_event *ev, int special) {
    if (special >= 0) {
        return ho->others_special[special] != 0;
    }
    return is_key(ev) && key_down_in(ho->others_down, ev->code);
}

// Whether the clone holds it, pressed by the filter: its release is the
// filter's, whoever has the grab.
bool filter_holds(const filter_state *st, const input_event *ev, int special) {
    if (special >= 0) {
        return st->special_down[special] != 0;
    }
    return is_key(ev) && filter_holds_key(st, ev->code);
}

// A record the other readers got changes what they hold. Autorepeats count
// as presses, since only a press makes one.
void note_others(hand_over *ho, const input_event *ev, int special) {
    if (special >= 0) {
        ho->others_special[special] = ho->others_special[special] == 0 ? 1 : 0;
        return;
    }
    if (!is_key(ev)) {
        return;
    }
    set_key(ho->others_down, ev->code, ev->value != 0);
    if (ev->value != 0 && ev->code < KEY_CNT) {
        ho->others_pressed_usec[ev->code] = time_usec(record_time(ev));
    }
}

record_side sort_while_grabbed(hand_over *ho, const input_event *ev, int special, bool before) {
    // A key the other readers hold keeps coming to them: its repeats, and a
    // release that came in the moment the grab was held, which the clone has
    // no press for; and a special key's next report after one they saw.
    if (before || others_hold(ho, ev, special)) {
        note_others(ho, ev, special);
        return record_side::others;
    }
    if (is_key(ev) && key_down_in(ho->others_silent, ev->code)) {
        // Counted as up while it sent nothing: the other readers still hold
        // it, and get its release as soon as the grab can be let go.
        if (ev->value == 0) {
            set_key(ho->others_silent, ev->code, false);
            set_key(ho->owed_releases, ev->code, true);
        }
        return record_side::others;
    }
    return record_side::filter;
}

} // namespace

void hand_over_switch(hand_over *ho, int shared, int64_t switch_usec) {
    ho->phase = shared ? hand_phase::let_go : hand_phase::taken;
    ho->switch_usec = switch_usec;
    if (shared) {
        // What the other readers hold is theirs from now: its silence counts
        // from here.
        std::fill(std::begin(ho->others_pressed_usec), std::end(ho->others_pressed_usec), switch_usec);
    }
}

void hand_over_seed(hand_over *ho, const unsigned char *keys_down, int64_t now_usec) {
    memcpy(ho->others_down, keys_down, sizeof ho->others_down);
    std::fill(std::begin(ho->others_pressed_usec), std::end(ho->others_pressed_usec), now_usec);
    ho->watching = others_hold_any(ho) ? 1 : 0;
}

bool hand_over_grabbed(const hand_over *ho) {
    return ho->phase == hand_phase::held || ho->phase == hand_phase::taken;
}

bool hand_over_sorting(const hand_over *ho) {
    return ho->phase != hand_phase::held || ho->watching != 0;
}

record_side sort_record(hand_over *ho, const filter_state *st, const input_event *ev) {
    const bool grabbed = hand_over_grabbed(ho);
    const bool sorting = ho->phase == hand_phase::taken || ho->phase == hand_phase::let_go;
    const bool before = sorting && time_usec(record_time(ev)) < ho->switch_usec;
    if (ev->type == EV_SYN && ev->code == SYN_DROPPED) {
        // Before a grab, the loss was the other readers' concern as much as
        // ours and is over; while the grab changes hands or is let go it
        // leaves the sides unknown. Held, it is the filter's own loss.
        if (ho->phase == hand_phase::held) {
            return record_side::filter;
        }
        return before && grabbed ? record_side::others : record_side::lost;
    }
    const int special = special_row(ev);
    if (grabbed) {
        return sort_while_grabbed(ho, ev, special, before);
    }
    // Let go: what the clone holds is released there, and what was queued
    // while the filter still held the grab is the filter's.
    if (filter_holds(st, ev, special) || before) {
        return record_side::filter;
    }
    note_others(ho, ev, special);
    return record_side::others;
}

void hand_over_lost(hand_over *ho, const unsigned char *keys_down) {
    memcpy(ho->others_down, keys_down, sizeof ho->others_down);
    memset(ho->others_silent, 0, sizeof ho->others_silent);
    ho->watching = 1;
}

hand_over_step hand_over_next(hand_over *ho, int64_t now_usec) {
    const hand_over_step step = next_step(ho, now_usec);
    ho->watching = others_hold_any(ho) ? 1 : 0;
    return step;
}

int hand_over_wait_ms(const hand_over *ho, int64_t now_usec) {
    if (ho->phase != hand_phase::shared) {
        return -1;
    }
    int64_t soonest = -1;
    for (int code = 0; code < KEY_CNT; code++) {
        if (!bit_is_set(ho->others_down, code)) {
            continue;
        }
        const int64_t since =
            time_delta_usec(key_time{0, now_usec}, key_time{0, ho->others_pressed_usec[code]});
        const int64_t left = since < 0 ? 0 : since >= silent_keys_usec ? 0 : silent_keys_usec - since;
        soonest = soonest < 0 || left < soonest ? left : soonest;
    }
    return soonest < 0 ? -1 : static_cast<int>((soonest + 999) / 1000);
}

void hand_over_mask(const hand_over *ho, unsigned char *keys_down) {
    for (size_t i = 0; i < key_state_size; i++) {
        keys_down[i] = static_cast<unsigned char>(keys_down[i] & ~(ho->others_down[i] | ho->others_silent[i]));
    }
}

bool take_owed_releases(hand_over *ho, unsigned char *keys) {
    if (none_set(ho->owed_releases)) {
        return false;
    }
    memcpy(keys, ho->owed_releases, sizeof ho->owed_releases);
    memset(ho->owed_releases, 0, sizeof ho->owed_releases);
    return true;
}
