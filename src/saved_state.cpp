#include "saved_state.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr char state_magic[16] = "keyfilter state";

struct saved_state {
    char magic[16];
    uint32_t version;
    uint32_t size;
    filter_state filter;
    hand_over hand;
};

} // namespace

int save_state(const filter_state *filter, const hand_over *hand) {
    saved_state saved{};
    memcpy(saved.magic, state_magic, sizeof saved.magic);
    saved.version = saved_state_version;
    saved.size = sizeof saved;
    saved.filter = *filter;
    saved.hand = *hand;
    const int fd = memfd_create("keyfilter-state", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return -1;
    }
    // A memfd takes a write whole or fails it (no room). Sealed: the next
    // run reads what this one wrote, nothing else.
    if (write(fd, &saved, sizeof saved) != static_cast<ssize_t>(sizeof saved) ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool load_state(int fd, filter_state *filter, hand_over *hand) {
    saved_state saved{};
    if (pread(fd, &saved, sizeof saved, 0) != static_cast<ssize_t>(sizeof saved) ||
        memcmp(saved.magic, state_magic, sizeof saved.magic) != 0 ||
        saved.version != saved_state_version || saved.size != sizeof saved) {
        return false;
    }
    *filter = saved.filter;
    *hand = saved.hand;
    return true;
}

void align_clone_with_keys(filter_state *st, const unsigned char *keys_down,
                           const unsigned char *clone_keys, key_sink *out) {
    *st = filter_state{};
    for (int code = 0; code < KEY_CNT; code++) {
        if (bit_is_set(clone_keys, code) && !bit_is_set(keys_down, code)) {
            send_key_event(out, code, 0);
        }
    }
    for (int code = 0; code < KEY_CNT; code++) {
        if (bit_is_set(clone_keys, code) && bit_is_set(keys_down, code)) {
            press_held_key(st, code, out);
        }
    }
}
