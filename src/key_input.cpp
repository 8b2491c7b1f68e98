#include "key_input.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>

namespace {

void resync(key_input *in, key_time now) {
    unsigned char keys_down[key_state_size] = {};
    int64_t read_usec = 0;
    // Unreadable, the state counts as all keys up: a key released twice is
    // harmless, one left down repeats until it is pressed again.
    if (in->read_key_state == nullptr ||
        !in->read_key_state(in->key_state_ctx, keys_down, &read_usec)) {
        memset(keys_down, 0, sizeof keys_down);
        read_usec = 0;
    }
    hand_over_mask(&in->hand, keys_down);
    resync_keys(&in->state, keys_down, now, read_usec, in->out);
}

// Records were lost while the grab changed hands: a key down may be either
// side's, so every key down counts as the other readers', who are waited
// for, and the clone lets go of all it holds.
void lose_sides(key_input *in) {
    unsigned char keys_down[key_state_size] = {};
    int64_t read_usec = 0;
    if (in->read_key_state == nullptr ||
        !in->read_key_state(in->key_state_ctx, keys_down, &read_usec)) {
        memset(keys_down, 0, sizeof keys_down);
    }
    hand_over_lost(&in->hand, keys_down);
    release_all_keys(&in->state, in->out);
}

} // namespace

bool read_device_key_state(void *fd, unsigned char *keys_down, int64_t *read_usec) {
    if (ioctl(*static_cast<int *>(fd), EVIOCGKEY(key_state_size), keys_down) < 0) {
        return false;
    }
    // Taken after the state: every record the kernel queued before it is
    // stamped earlier.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    *read_usec = time_usec(key_time{now.tv_sec, now.tv_nsec / 1000});
    return true;
}

loop_result handle_read(key_input *in, const input_event *ev, ssize_t n, int read_errno) {
    if (n <= 0) {
        if (n < 0 && read_errno == ENODEV) {
            // The keyboard is gone and will never send the releases of the
            // keys it held: let them go now rather than leave them stuck.
            release_all_keys(&in->state, in->out);
            return loop_result::device_gone;
        }
        sink_pause(in->out, failed_read_pause_usec);
        return loop_result::go_on;
    }
    if (hand_over_sorting(&in->hand)) {
        const record_side side = sort_record(&in->hand, &in->state, ev);
        if (side == record_side::lost) {
            lose_sides(in);
        }
        if (side != record_side::filter) {
            return loop_result::go_on;
        }
    }
    if (ev->type == EV_SYN && ev->code == SYN_DROPPED) {
        // The kernel threw queued records away, releases among them.
        in->resyncing = 1;
        return loop_result::go_on;
    }
    if (in->resyncing) {
        if (ev->type == EV_SYN && ev->code == SYN_REPORT) {
            in->resyncing = 0;
            resync(in, record_time(ev));
        }
        return loop_result::go_on;
    }
    filter_record(&in->state, ev, static_cast<int>(n), in->out);
    return loop_result::go_on;
}
