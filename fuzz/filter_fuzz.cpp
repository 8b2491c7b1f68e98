// Feeds the filter arbitrary records and checks, on every input, what it
// writes: key events of value 0 or 1, each with one SYN_REPORT; pauses only
// where the rules take them; and, for what a real keyboard can send, no key
// left down once every key is up again.
//
// The first byte picks the form of the rest:
//   even: raw reads, each a selector byte and a 24-byte record (any type,
//         code, value and time; some reads short or failed);
//   odd:  a keyboard: 3-byte steps that press, release or repeat keys (the
//         three special keys as their scan values alone), send scan and
//         other records, or lose a few steps' records as a queue overflow
//         does, with time steps that only go forward.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "key_input.h"
#include "pipe_output.h"

namespace {

[[noreturn]] void violated(const char *what) {
    fprintf(stderr, "property violated: %s\n", what);
    abort();
}

// Checks each step as the filter takes it, and hands the writes on to the
// pipe's raw-record sink, whose output is checked afterwards.
struct checker {
    key_sink *records;
    bool in_failed_read = false;
    bool last_was_modifier_press = false;
    unsigned char down[KEY_CNT] = {};
    int64_t last_usec = 0; // the time of the record read last
};

void check_write(void *ctx, int code, int value) {
    auto *c = static_cast<checker *>(ctx);
    if (value != 0 && value != 1) {
        violated("a key event with a value other than 0 or 1");
    }
    if (code >= 0 && code < KEY_CNT) {
        c->down[code] = static_cast<unsigned char>(value);
    }
    c->last_was_modifier_press = value == 1 && (code == KEY_LEFTCTRL || code == KEY_LEFTALT);
    c->records->write_key(c->records->ctx, code, value);
}

void check_pause(void *ctx, unsigned usec) {
    auto *c = static_cast<checker *>(ctx);
    bool named = (usec == flushed_press_pause_usec && c->last_was_modifier_press) ||
                 (usec == failed_read_pause_usec && c->in_failed_read);
    if (!named) {
        violated("a pause the rules do not name");
    }
    c->last_was_modifier_press = false;
    c->records->pause(c->records->ctx, usec);
}

// The raw output must be whole frames: one key event, then one SYN_REPORT.
void check_frames(int fd) {
    off_t size = lseek(fd, 0, SEEK_END);
    if (size % static_cast<off_t>(2 * sizeof(input_event)) != 0) {
        violated("output is not whole frames");
    }
    lseek(fd, 0, SEEK_SET);
    input_event frame[2];
    while (read(fd, frame, sizeof frame) == static_cast<ssize_t>(sizeof frame)) {
        if (frame[0].type != EV_KEY || (frame[0].value != 0 && frame[0].value != 1)) {
            violated("a frame that does not start with a key press or release");
        }
        if (frame[1].type != EV_SYN || frame[1].code != SYN_REPORT || frame[1].value != 0) {
            violated("a key event not followed by SYN_REPORT");
        }
    }
}

// Raw records have no keyboard behind them: after lost events the key state
// is what the output holds, read a moment after the report, so that the
// records stamped before that moment are the ones left from before the read.
bool read_output_state(void *ctx, unsigned char *keys_down, int64_t *read_usec) {
    const auto *c = static_cast<const checker *>(ctx);
    for (int code = 0; code < KEY_CNT; code++) {
        if (c->down[code] != 0) {
            keys_down[code / 8] = static_cast<unsigned char>(keys_down[code / 8] | 1U << (code % 8));
        }
    }
    *read_usec = static_cast<int64_t>(static_cast<uint64_t>(c->last_usec) + 300U);
    return true;
}

void run_raw(key_input *loop, checker *c, const uint8_t *data, size_t size) {
    loop->read_key_state = read_output_state;
    loop->key_state_ctx = c;
    while (size >= 1 + sizeof(input_event)) {
        uint8_t selector = data[0];
        input_event ev;
        memcpy(&ev, data + 1, sizeof ev);
        data += 1 + sizeof ev;
        size -= 1 + sizeof ev;
        c->last_usec = time_usec(record_time(&ev));
        if (selector >= 0xf0) {
            c->in_failed_read = true;
            handle_read(loop, &ev, selector & 1 ? -1 : 0, selector & 2 ? ENODEV : EIO);
            c->in_failed_read = false;
        } else {
            ssize_t n = selector >= 0xe0 ? 1 + selector % 23 : static_cast<ssize_t>(sizeof ev);
            handle_read(loop, &ev, n, 0);
        }
    }
}

// The keys of the keyboard, each with its scan value. The last three have no
// key code: the keyboard reports only their scan value, once as they go
// down and once as they come up.
struct keyboard_key {
    int code;
    int scan;
};
constexpr keyboard_key keyboard_keys[] = {
    {KEY_LEFTCTRL, 0x1d},
    {KEY_LEFTALT, 0x38},
    {KEY_LEFTMETA, 0xdb},
    {KEY_RIGHTCTRL, 0x9d},
    {KEY_RIGHTALT, 0xb8},
    {KEY_LEFTSHIFT, 0x2a},
    {KEY_A, 0x1e},
    {KEY_B, 0x30},
    {0, 0x65},
    {0, 0x66},
    {0, 0x6d},
};
constexpr int key_count = sizeof keyboard_keys / sizeof keyboard_keys[0];
constexpr int key_a = 6;

struct keyboard {
    key_input *loop;
    uint64_t now_usec;
    bool held[key_count] = {};
    // While non-zero, that many more steps are lost, as in a queue overflow.
    int losing = 0;

    void send(int type, int code, int value) {
        if (losing > 0) {
            return;
        }
        input_event ev{};
        ev.input_event_sec = static_cast<int64_t>(now_usec / 1000000);
        ev.input_event_usec = static_cast<int64_t>(now_usec % 1000000);
        ev.type = static_cast<uint16_t>(type);
        ev.code = static_cast<uint16_t>(code);
        ev.value = value;
        handle_read(loop, &ev, sizeof ev, 0);
    }
    void key(int index, int value) {
        const keyboard_key &k = keyboard_keys[index];
        send(EV_MSC, MSC_SCAN, k.scan);
        if (k.code != 0) {
            send(EV_KEY, k.code, value);
        }
        send(EV_SYN, SYN_REPORT, 0);
    }
    // The kernel's mark, then the end of the frame the loss began in, up to
    // which the reader discards.
    void end_loss() {
        send(EV_SYN, SYN_DROPPED, 0);
        send(EV_SYN, SYN_REPORT, 0);
    }
    void toggle(int index) {
        held[index] = !held[index];
        key(index, held[index] ? 1 : 0);
    }
};

bool read_held(void *ctx, unsigned char *keys_down, int64_t *read_usec) {
    const auto *kb = static_cast<const keyboard *>(ctx);
    *read_usec = static_cast<int64_t>(kb->now_usec);
    for (int i = 0; i < key_count; i++) {
        int code = keyboard_keys[i].code;
        if (kb->held[i] && code != 0) {
            keys_down[code / 8] =
                static_cast<unsigned char>(keys_down[code / 8] | 1U << (code % 8));
        }
    }
    return true;
}

void run_keyboard(key_input *loop, checker *c, const uint8_t *data, size_t size) {
    keyboard kb{loop, 0};
    loop->read_key_state = read_held;
    // The loop is not used after this function; the pointer is cleared below.
    // cppcheck-suppress autoVariables
    loop->key_state_ctx = &kb;
    if (size >= 8) {
        memcpy(&kb.now_usec, data, 8);
        data += 8;
        size -= 8;
    }
    for (; size >= 3; data += 3, size -= 3) {
        unsigned step = static_cast<unsigned>(data[1]) | (static_cast<unsigned>(data[2]) << 8);
        kb.now_usec += step & 0x8000 ? (step & 0x7fff) * 64U : step;
        int index = data[0] % key_count;
        const bool special = keyboard_keys[index].code == 0;
        switch (data[0] / key_count % 6) {
        case 0:
        case 1:
            // The special keys have no key state to resynchronise from: their
            // reports are never lost here.
            if (!special || kb.losing == 0) {
                kb.toggle(index);
            }
            break;
        case 2:
            if (kb.held[index] && !special) {
                kb.key(index, 2);
            }
            break;
        case 3: {
            int scan = data[1];
            if (find_special_key(scan) == nullptr) {
                kb.send(EV_MSC, MSC_SCAN, scan);
            }
            break;
        }
        case 4:
            kb.send(EV_LED, LED_CAPSL, data[2] & 1);
            break;
        default:
            if (kb.losing == 0) {
                kb.losing = data[2] % 8 + 1;
            }
            break;
        }
        if (kb.losing > 0 && --kb.losing == 0) {
            kb.end_loss();
        }
    }
    if (kb.losing > 0) {
        kb.losing = 0;
        kb.end_loss();
    }
    // Let everything go, then one more key a flush gap later.
    for (int i = 0; i < key_count; i++) {
        if (kb.held[i]) {
            kb.now_usec += 10;
            kb.toggle(i);
        }
    }
    kb.now_usec += flush_gap_usec;
    kb.key(key_a, 1);
    kb.now_usec += flush_gap_usec;
    kb.key(key_a, 0);
    loop->key_state_ctx = nullptr;
    for (int code = 0; code < KEY_CNT; code++) {
        if (c->down[code]) {
            fprintf(stderr, "key %d left down\n", code);
            violated("a key left down on the output");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    static int out_fd = memfd_create("keyfilter-fuzz", 0);
    if (out_fd < 0 || ftruncate(out_fd, 0) != 0) {
        violated("no memfd");
    }
    lseek(out_fd, 0, SEEK_SET);
    static FILE *log = fopen("/dev/null", "w");

    pipe_output raw{out_fd, nullptr, false, 0, 0, false, 0};
    key_sink records = pipe_key_sink(&raw, log);
    checker c{&records};
    key_sink sink = make_key_sink(check_write, check_pause, &c, log);

    key_input loop{};
    loop.out = &sink;
    // The trace formatting runs too, for every other input.
    g_verbose = data[0] >> 7;
    if (data[0] & 1) {
        run_keyboard(&loop, &c, data + 1, size - 1);
    } else {
        // The grab changing hands, either way, with any moment.
        if ((data[0] & 2) != 0) {
            hand_over_switch(&loop.hand, (data[0] >> 2) & 1, static_cast<int64_t>(data[0]) << 40);
        }
        run_raw(&loop, &c, data + 1, size - 1);
    }
    check_frames(out_fd);
    return 0;
}
