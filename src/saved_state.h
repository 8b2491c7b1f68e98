// What one run hands the next across a restart, beside the keyboard's and
// the clone's descriptors: the filter's state and the hand-over's, in a
// memfd that the service manager keeps. Versioned: a run that cannot read
// it (another version's layout) starts from the keyboard's key state.
#pragma once

#include <cstdint>

#include "hand_over.h"
#include "key_filter.h"

// Bumped whenever filter_state or hand_over changes shape.
constexpr uint32_t saved_state_version = 1;

// A sealed memfd holding the state, or -1 (errno says why).
int save_state(const filter_state *filter, const hand_over *hand);

// Reads a memfd save_state made; false when it is not one, or of another
// version (then nothing is changed).
bool load_state(int fd, filter_state *filter, hand_over *hand);

// After a crash nothing says what the clone holds: every key of the clone
// (clone_keys, one bit a code) that the keyboard shows up (keys_down) is
// released, and every key it shows down is pressed (the kernel passes on a
// press or release only where it changes the clone's key), so that nothing
// stays down that is up. The filter starts afresh, holding those keys.
void align_clone_with_keys(filter_state *st, const unsigned char *keys_down,
                           const unsigned char *clone_keys, key_sink *out);
