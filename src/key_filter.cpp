#include "key_filter.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

constexpr int32_t key_release = 0;
constexpr int32_t key_press = 1;

void print_trace(const filter_state *st, const input_event *ev, int64_t delta, int our, int sz,
                 FILE *log) {
    // The trace shows the delta's low 32 bits as a signed number.
    auto low_delta = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(delta)));
    const modifier_state &ctrl = st->mods[row_ctrl];
    const modifier_state &alt = st->mods[row_alt];
    fprintf(log,
            "<%ld.%06ld> type: 0x%x code: %d value: %x (delta %d, our %d, alt/ctrl_state %x/%x "
            "(%x/%x), drop_alt/ctrl %d/%d, sz %d)\n",
            static_cast<long>(ev->input_event_sec), static_cast<long>(ev->input_event_usec),
            static_cast<unsigned>(ev->type), static_cast<int>(ev->code),
            static_cast<unsigned>(ev->value), low_delta, our, static_cast<unsigned>(alt.state),
            static_cast<unsigned>(ctrl.state), static_cast<unsigned>(alt.down),
            static_cast<unsigned>(ctrl.down), alt.drop, ctrl.drop, sz);
}

// Every key event the filter writes goes through here, so that it knows
// what it left down.
void write_key(filter_state *st, key_sink *out, int code, int value) {
    if (code >= 0 && code < KEY_CNT) {
        const auto bit = static_cast<unsigned char>(1U << (static_cast<unsigned>(code) % 8));
        unsigned char &byte = st->written_down[static_cast<unsigned>(code) / 8];
        byte = static_cast<unsigned char>(value != 0 ? byte | bit : byte & ~bit);
    }
    send_key_event(out, code, value);
}

// The row of modifier_keys for a key code, or -1.
int modifier_row(int code) {
    for (size_t i = 0; i < modifier_count; i++) {
        if (modifier_keys[i].code == code) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The age doubling: a left shift of the 32-bit pattern, the top bit falling
// away, read back as signed.
int32_t doubled(int32_t age) {
    return static_cast<int32_t>(static_cast<uint32_t>(age) << 1U);
}

void note_held_back_press(filter_state *st, size_t row) {
    for (size_t i = 0; i < modifier_count; i++) {
        st->mods[i].state = i == row ? 1 : doubled(st->mods[i].state);
    }
}

// The held-back press to write first: the oldest (largest age). The ages
// decide only between held-back presses: one alone goes first whatever its
// sign, or an age doubled into the sign bit would make the other modifier's
// press appear from nothing (it would stay down, its release swallowed).
int oldest_held_back(const filter_state *st) {
    int oldest = -1;
    for (size_t i = 0; i < modifier_count; i++) {
        const int32_t age = st->mods[i].state;
        if (age != 0 && (oldest < 0 || age > st->mods[oldest].state)) {
            oldest = static_cast<int>(i);
        }
    }
    return oldest;
}

// Writes the held-back presses, the older one first, each with its pause.
void flush_pending_modifiers(filter_state *st, key_sink *out) {
    for (modifier_state &m : st->mods) {
        m.down |= m.state;
    }
    for (int row; (row = oldest_held_back(st)) >= 0;) {
        write_key(st, out, modifier_keys[row].code, key_press);
        sink_pause(out, flushed_press_pause_usec);
        st->mods[row].state = 0;
        st->counts.bursts_written += st->mods[row].in_burst != 0 ? 1 : 0;
        st->mods[row].in_burst = 0;
    }
}

// A held-back press that will never be written.
void discard_held_back(filter_state *st, modifier_state *m) {
    st->counts.presses_discarded += m->state != 0 ? 1 : 0;
    m->state = 0;
    m->in_burst = 0;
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
    return !key_written_down(st, KEY_LEFTMETA);
}

bool any_special_down(const filter_state *st) {
    return std::any_of(std::begin(st->special_down), std::end(st->special_down),
                       [](int32_t down) { return down != 0; });
}

// Whether a release is written. A modifier's release cancels its own press
// if that is still held back: written late, the press would stay down with
// no release to follow. A release swallowed while a special key is down is
// the user letting go of a kept-down modifier: it goes up with the last
// special key.
bool release_passes(filter_state *st, int code) {
    const int row = modifier_row(code);
    if (row < 0) {
        return true;
    }
    modifier_state &m = st->mods[row];
    discard_held_back(st, &m);
    if (m.drop != 0) {
        if (any_special_down(st)) {
            m.up_pending = 1;
        }
        return false;
    }
    if (m.down == 0) {
        return false;
    }
    m.down = 0;
    return true;
}

// A kept-down modifier whose release is due goes up once no special key is
// down.
void release_pending_modifiers(filter_state *st, key_sink *out) {
    for (size_t i = 0; i < modifier_count; i++) {
        modifier_state &m = st->mods[i];
        if (m.up_pending != 0 && m.down != 0 && m.drop != 0) {
            m.down = 0;
            m.drop = 0;
            write_key(st, out, modifier_keys[i].code, key_release);
        }
        m.up_pending = 0;
    }
}

// The keyboard sends these scan values with modifier noise around them: the
// held-back modifiers are part of that noise, and a modifier already down
// stays down until its own scan value comes again.
void handle_special_scan(filter_state *st, const special_key *key, bool stale, key_sink *out) {
    int32_t *toggle = &st->special_down[key - special_keys];
    *toggle = *toggle == 0 ? 1 : 0;
    if (stale) {
        // Queued before the key state was read: its modifier noise is long
        // past, and the modifiers are as the resync found them.
        st->counts.special_presses[key - special_keys] += *toggle != 0 ? 1 : 0;
        write_key(st, out, key->code, *toggle);
        return;
    }
    for (modifier_state &m : st->mods) {
        discard_held_back(st, &m);
    }
    if (key->skips_meta) {
        st->skip_meta = 1;
    }
    st->counts.special_presses[key - special_keys] += *toggle != 0 ? 1 : 0;
    write_key(st, out, key->code, *toggle);
    if (!any_special_down(st)) {
        release_pending_modifiers(st, out);
    }
    for (modifier_state &m : st->mods) {
        m.drop = m.down;
    }
}

// With the special keys up, a modifier's scan report releases it. While one
// is down the report releases nothing: it comes before a press and every
// repeat as well as before the release, so it says nothing of letting go.
void release_by_scan(filter_state *st, int32_t scan, key_sink *out) {
    if (any_special_down(st)) {
        return;
    }
    for (size_t i = 0; i < modifier_count; i++) {
        if (modifier_keys[i].scan == scan) {
            st->mods[i].up_pending = 1;
            release_pending_modifiers(st, out);
        }
    }
}

void process_event(filter_state *st, const input_event *ev, int sz, key_sink *out) {
    int our = 0;
    const bool is_key = ev->type == EV_KEY;
    const bool is_scan = ev->type == EV_MSC && ev->code == MSC_SCAN;
    const special_key *special = is_scan ? find_special_key(ev->value) : nullptr;
    const int row = is_key ? modifier_row(ev->code) : -1;
    // Only scan records can be left from before a resync's read.
    bool stale = false;
    if (st->resync_read_usec != 0) {
        stale = time_usec(record_time(ev)) < st->resync_read_usec;
        if (!stale) {
            st->resync_read_usec = 0;
        }
    }

    if (is_key || special != nullptr) {
        st->prev_key_time = st->last_key_time;
        st->last_key_time = record_time(ev);
    }
    if (is_key && ev->value == key_press) {
        if (meta_press_swallowed(st, ev->code)) {
            st->counts.meta_swallowed++;
            return;
        }
        if (row >= 0) {
            our = 1;
            // Pressed again, the modifier is held: a release swallowed
            // before no longer stands.
            st->mods[row].up_pending = 0;
        }
    }

    const int64_t delta = time_delta_usec(st->last_key_time, st->prev_key_time);
    if (g_verbose) {
        print_trace(st, ev, delta, our, sz, out->log);
    }

    if (is_key && delta >= flush_gap_usec) {
        flush_pending_modifiers(st, out);
    } else if (is_key) {
        // Another key within the gap: what is held back is part of a burst.
        for (modifier_state &m : st->mods) {
            m.in_burst = m.state != 0 ? 1 : m.in_burst;
        }
    }
    if (our) {
        note_held_back_press(st, static_cast<size_t>(row));
        st->mods[row].in_burst = delta < flush_gap_usec ? 1 : 0;
        return;
    }
    if (special != nullptr) {
        handle_special_scan(st, special, stale, out);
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
        write_key(st, out, ev->code, ev->value);
        return;
    }
    if (is_scan && !stale) {
        release_by_scan(st, ev->value, out);
    }
}

// Whether a key is one of the special keys and toggled down: it has no key
// state of its own to go by.
bool toggled_by_scan(const filter_state *st, int code) {
    for (size_t i = 0; i < special_key_count; i++) {
        if (special_keys[i].code == code && st->special_down[i] != 0) {
            return true;
        }
    }
    return false;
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

void filter_record(filter_state *st, const input_event *ev, int sz, key_sink *out) {
    // Synchronisation records (SYN_REPORT, SYN_DROPPED, ...) are never
    // processed: the output gets its own report after each key.
    if (ev->type == EV_SYN) {
        return;
    }
    process_event(st, ev, sz, out);
}

void resync_keys(filter_state *st, const unsigned char *keys_down, key_time now, int64_t read_usec,
                 key_sink *out) {
    st->resync_read_usec = read_usec;
    auto is_down = [keys_down](int code) { return bit_is_set(keys_down, code); };
    for (int code = 0; code < KEY_CNT; code++) {
        if (key_written_down(st, code) && !is_down(code) && !toggled_by_scan(st, code)) {
            write_key(st, out, code, key_release);
        }
    }
    for (size_t i = 0; i < modifier_count; i++) {
        if (!is_down(modifier_keys[i].code)) {
            st->mods[i] = modifier_state{};
        }
    }
    // Keys pressed while records were lost: their press records are gone
    // (reading the key state empties the queue of key records too), and a
    // Shift held through the loss would never reach the output.
    bool held_back = false;
    for (int code = 0; code < KEY_CNT; code++) {
        if (key_written_down(st, code) || !is_down(code)) {
            continue;
        }
        const int row = modifier_row(code);
        if (row >= 0) {
            // Held back as if just pressed: the loss may have cut a firmware
            // burst, whose modifier must not become a real press.
            const modifier_state &m = st->mods[row];
            if (m.state == 0 && m.down == 0) {
                note_held_back_press(st, static_cast<size_t>(row));
                held_back = true;
            }
        } else if (code != KEY_LEFTMETA || st->skip_meta == 0) { // Meta: the Pause value's noise
            write_key(st, out, code, key_press);
        }
    }
    if (held_back) {
        st->prev_key_time = st->last_key_time;
        st->last_key_time = now;
    }
}

bool key_written_down(const filter_state *st, int code) {
    return code >= 0 && code < KEY_CNT && bit_is_set(st->written_down, code);
}

void press_held_key(filter_state *st, int code, key_sink *out) {
    const int row = modifier_row(code);
    if (row >= 0) {
        st->mods[row].down = 1;
    }
    write_key(st, out, code, key_press);
}

bool filter_holds_key(const filter_state *st, int code) {
    const int row = modifier_row(code);
    return key_written_down(st, code) || (row >= 0 && st->mods[row].state != 0);
}

void release_all_keys(filter_state *st, key_sink *out) {
    for (int code = 0; code < KEY_CNT; code++) {
        if (key_written_down(st, code)) {
            write_key(st, out, code, key_release);
        }
    }
}

static_assert(special_key_count == 3, "the counts name the three special keys");

void format_counts(const filter_counts *c, char *text, size_t size) {
    snprintf(text, size,
             "%u burst presses written late, %u held-back presses discarded, %s %u, %s %u, %s %u "
             "from scan values, %u Left Meta swallowed",
             c->bursts_written, c->presses_discarded, special_keys[0].name, c->special_presses[0],
             special_keys[1].name, c->special_presses[1], special_keys[2].name,
             c->special_presses[2], c->meta_swallowed);
}
