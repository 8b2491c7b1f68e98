#include "key_filter.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr int32_t key_release = 0;
constexpr int32_t key_press = 1;

void print_trace(const filter_state *st, const input_event *ev, int64_t delta, int our, int sz,
                 FILE *log) {
    // The trace shows the delta's low 32 bits as a signed number.
    auto low_delta = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(delta)));
    fprintf(log,
            "<%ld.%06ld> type: 0x%x code: %d value: %x (delta %d, our %d, alt/ctrl_state %x/%x "
            "(%x/%x), drop_alt/ctrl %d/%d, sz %d)\n",
            static_cast<long>(ev->input_event_sec), static_cast<long>(ev->input_event_usec),
            static_cast<unsigned>(ev->type), static_cast<int>(ev->code),
            static_cast<unsigned>(ev->value), low_delta, our, static_cast<unsigned>(st->alt_state),
            static_cast<unsigned>(st->ctrl_state), static_cast<unsigned>(st->alt_down),
            static_cast<unsigned>(st->ctrl_down), st->drop_alt, st->drop_ctrl, sz);
}

// The age doubling: a left shift of the 32-bit pattern, the top bit falling
// away, read back as signed.
int32_t doubled(int32_t age) {
    return static_cast<int32_t>(static_cast<uint32_t>(age) << 1U);
}

void note_held_back_press(filter_state *st, int code) {
    if (code == KEY_LEFTCTRL) {
        st->ctrl_state = 1;
        st->alt_state = doubled(st->alt_state);
    } else {
        st->alt_state = 1;
        st->ctrl_state = doubled(st->ctrl_state);
    }
}

void write_flushed_press(key_sink *out, int code) {
    send_key_event(out, code, key_press);
    sink_pause(out, flushed_press_pause_usec);
}

// Writes the held-back presses, the older one first.
void flush_pending_modifiers(filter_state *st, key_sink *out) {
    if (st->ctrl_state == 0 && st->alt_state == 0) {
        return;
    }
    st->ctrl_down |= st->ctrl_state;
    st->alt_down |= st->alt_state;
    // The ages decide only between two held-back presses. With one alone,
    // it goes first whatever its sign: an age doubled into the sign bit must
    // not make the other modifier's press appear from nothing (it would stay
    // down, its release swallowed).
    const bool both = st->ctrl_state != 0 && st->alt_state != 0;
    if (both ? st->ctrl_state < st->alt_state : st->alt_state != 0) {
        write_flushed_press(out, KEY_LEFTALT);
        st->alt_state = 0;
    } else {
        write_flushed_press(out, KEY_LEFTCTRL);
        st->ctrl_state = 0;
    }
    if (st->ctrl_state != 0 || st->alt_state != 0) {
        write_flushed_press(out, st->ctrl_state != 0 ? KEY_LEFTCTRL : KEY_LEFTALT);
        st->ctrl_state = 0;
        st->alt_state = 0;
    }
}

bool meta_press_swallowed(const filter_state *st, int code) {
    return st->skip_meta != 0 && code == KEY_LEFTMETA;
}

// The Left Meta release after the Pause scan value ends the swallowing. The
// swallowing is for a press the output never saw: the release of a press
// that was written goes through, or Meta would stay down.
bool meta_release_swallowed(filter_state *st, int code) {
    if (st->skip_meta == 0 || code != KEY_LEFTMETA) {
        return false;
    }
    st->skip_meta = 0;
    return st->meta_down == 0;
}

bool any_special_down(const filter_state *st) {
    return std::any_of(std::begin(st->special_down), std::end(st->special_down),
                       [](int32_t down) { return down != 0; });
}

// Whether a release of a held-back modifier is written. A release cancels
// its own press if that is still held back: written late, the press would
// stay down with no release to follow. A release swallowed while a special
// key is down is the user letting go of a kept-down modifier: it goes up
// with the last special key.
bool modifier_release_passes(int32_t *state, int32_t *down, int32_t drop, int32_t *up_pending,
                             bool special_down) {
    *state = 0;
    if (drop != 0) {
        if (special_down) {
            *up_pending = 1;
        }
        return false;
    }
    if (*down == 0) {
        return false;
    }
    *down = 0;
    return true;
}

bool release_passes(filter_state *st, int code) {
    if (code == KEY_LEFTCTRL) {
        return modifier_release_passes(&st->ctrl_state, &st->ctrl_down, st->drop_ctrl,
                                       &st->ctrl_up_pending, any_special_down(st));
    }
    if (code == KEY_LEFTALT) {
        return modifier_release_passes(&st->alt_state, &st->alt_down, st->drop_alt,
                                       &st->alt_up_pending, any_special_down(st));
    }
    return true;
}

void release_kept_modifier(int32_t *down, int32_t *drop, int32_t *pending, int code,
                           key_sink *out) {
    if (*pending != 0 && *down != 0 && *drop != 0) {
        *down = 0;
        *drop = 0;
        send_key_event(out, code, key_release);
    }
    *pending = 0;
}

// A scan report of a kept-down modifier releases it once no special key is
// down.
void release_pending_modifiers(filter_state *st, key_sink *out) {
    release_kept_modifier(&st->ctrl_down, &st->drop_ctrl, &st->ctrl_up_pending, KEY_LEFTCTRL, out);
    release_kept_modifier(&st->alt_down, &st->drop_alt, &st->alt_up_pending, KEY_LEFTALT, out);
}

// The keyboard sends these scan values with modifier noise around them: the
// held-back modifiers are part of that noise, and a modifier already down
// stays down until its own scan value comes again.
void handle_special_scan(filter_state *st, const special_key *key, key_sink *out) {
    st->alt_state = 0;
    st->ctrl_state = 0;
    if (key->skips_meta) {
        st->skip_meta = 1;
    }
    int32_t *toggle = &st->special_down[key - special_keys];
    *toggle = *toggle == 0 ? 1 : 0;
    send_key_event(out, key->code, *toggle);
    if (!any_special_down(st)) {
        release_pending_modifiers(st, out);
    }
    st->drop_ctrl = st->ctrl_down;
    st->drop_alt = st->alt_down;
}

// With the special keys up, a modifier's scan report releases it. While one
// is down the report releases nothing: it comes before a press and every
// repeat as well as before the release, so it says nothing of letting go.
void release_by_scan(filter_state *st, int32_t scan, key_sink *out) {
    if (any_special_down(st)) {
        return;
    }
    if (scan == scan_left_ctrl) {
        st->ctrl_up_pending = 1;
    } else if (scan == scan_left_alt) {
        st->alt_up_pending = 1;
    } else {
        return;
    }
    release_pending_modifiers(st, out);
}

} // namespace

const special_key *find_special_key(int32_t scan) {
    const special_key *key = std::find_if(std::begin(special_keys), std::end(special_keys),
                                          [scan](const special_key &k) { return k.scan == scan; });
    return key == std::end(special_keys) ? nullptr : key;
}

bool bit_is_set(const unsigned char *bits, int code) {
    return ((bits[static_cast<unsigned>(code) / 8] >> (static_cast<unsigned>(code) % 8)) & 1U) != 0;
}

int64_t time_usec(key_time t) {
    return static_cast<int64_t>(static_cast<uint64_t>(t.sec) * 1000000U +
                                static_cast<uint64_t>(t.usec));
}

int64_t time_delta_usec(key_time later, key_time earlier) {
    uint64_t sec = static_cast<uint64_t>(later.sec) - static_cast<uint64_t>(earlier.sec);
    uint64_t usec = static_cast<uint64_t>(later.usec) - static_cast<uint64_t>(earlier.usec);
    return static_cast<int64_t>(sec * 1000000U + usec);
}

key_time record_time(const input_event *ev) {
    return key_time{static_cast<int64_t>(ev->input_event_sec),
                    static_cast<int64_t>(ev->input_event_usec)};
}

input_event make_event(int64_t usec, int type, int code, int value) {
    int64_t sec = usec / 1000000;
    int64_t rest = usec % 1000000;
    if (rest < 0) {
        sec -= 1;
        rest += 1000000;
    }
    input_event ev{};
    ev.input_event_sec = sec;
    ev.input_event_usec = rest;
    ev.type = static_cast<uint16_t>(type);
    ev.code = static_cast<uint16_t>(code);
    ev.value = value;
    return ev;
}

void process_event(filter_state *st, const input_event *ev, int sz, key_sink *out) {
    int our = 0;
    const bool is_key = ev->type == EV_KEY;
    const bool is_scan = ev->type == EV_MSC && ev->code == MSC_SCAN;
    const special_key *special = is_scan ? find_special_key(ev->value) : nullptr;

    if (is_key || special != nullptr) {
        st->prev_key_time = st->last_key_time;
        st->last_key_time = record_time(ev);
    }
    if (is_key && ev->value == key_press) {
        if (meta_press_swallowed(st, ev->code)) {
            return;
        }
        if (ev->code == KEY_LEFTCTRL || ev->code == KEY_LEFTALT) {
            our = 1;
            // Pressed again, the modifier is held: a release swallowed
            // before no longer stands.
            (ev->code == KEY_LEFTCTRL ? st->ctrl_up_pending : st->alt_up_pending) = 0;
        }
    }

    const int64_t delta = time_delta_usec(st->last_key_time, st->prev_key_time);
    if (g_verbose) {
        print_trace(st, ev, delta, our, sz, out->log);
    }

    if (is_key && delta >= flush_gap_usec) {
        flush_pending_modifiers(st, out);
    }
    if (our) {
        note_held_back_press(st, ev->code);
        return;
    }
    if (special != nullptr) {
        handle_special_scan(st, special, out);
        return;
    }
    // Only presses and releases are written. Autorepeats are left to the
    // virtual keyboard's own repeat; values other than 0, 1 and 2 are junk
    // that no keyboard sends.
    if (is_key && (ev->value == key_release || ev->value == key_press)) {
        if (ev->value == key_release &&
            (meta_release_swallowed(st, ev->code) || !release_passes(st, ev->code))) {
            return;
        }
        if (ev->code == KEY_LEFTMETA) {
            st->meta_down = ev->value;
        }
        send_key_event(out, ev->code, ev->value);
        return;
    }
    if (is_scan) {
        release_by_scan(st, ev->value, out);
    }
}

void filter_record(filter_state *st, const input_event *ev, int sz, key_sink *out) {
    // Synchronisation records (SYN_REPORT, SYN_DROPPED, ...) are never
    // processed: the output gets its own report after each key.
    if (ev->type == EV_SYN) {
        return;
    }
    process_event(st, ev, sz, out);
}

void resync_keys(filter_state *st, const unsigned char *keys_down, key_time now, key_sink *out) {
    auto is_down = [keys_down](int code) { return bit_is_set(keys_down, code); };
    auto toggled_by_scan = [st](int code) {
        for (size_t i = 0; i < special_key_count; i++) {
            if (special_keys[i].code == code && st->special_down[i] != 0) {
                return true;
            }
        }
        return false;
    };
    for (int code = 0; code < KEY_CNT; code++) {
        if (out->down[code] != 0 && !is_down(code) && !toggled_by_scan(code)) {
            send_key_event(out, code, key_release);
        }
    }
    if (!is_down(KEY_LEFTCTRL)) {
        st->ctrl_state = 0;
        st->ctrl_down = 0;
        st->drop_ctrl = 0;
        st->ctrl_up_pending = 0;
    }
    if (!is_down(KEY_LEFTALT)) {
        st->alt_state = 0;
        st->alt_down = 0;
        st->drop_alt = 0;
        st->alt_up_pending = 0;
    }
    if (!is_down(KEY_LEFTMETA)) {
        st->meta_down = 0;
    }
    // Keys pressed while records were lost: their press records are gone
    // (reading the key state empties the queue of key records too), and a
    // Shift held through the loss would never reach the output.
    bool held_back = false;
    for (int code = 0; code < KEY_CNT; code++) {
        if (out->down[code] != 0 || !is_down(code)) {
            continue;
        }
        if (code == KEY_LEFTCTRL || code == KEY_LEFTALT) {
            // Held back as if just pressed: the loss may have cut a firmware
            // burst, whose modifier must not become a real press.
            int32_t state = code == KEY_LEFTCTRL ? st->ctrl_state : st->alt_state;
            int32_t down = code == KEY_LEFTCTRL ? st->ctrl_down : st->alt_down;
            if (state == 0 && down == 0) {
                note_held_back_press(st, code);
                held_back = true;
            }
            continue;
        }
        if (code == KEY_LEFTMETA && st->skip_meta != 0) {
            continue; // the noise after the Pause value
        }
        if (code == KEY_LEFTMETA) {
            st->meta_down = 1;
        }
        send_key_event(out, code, key_press);
    }
    if (held_back) {
        st->prev_key_time = st->last_key_time;
        st->last_key_time = now;
    }
}
