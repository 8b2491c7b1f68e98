// keyfilter-pipe in an interception-tools chain gives the same key events as
// keyfilter itself, on a real kernel.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>

#include "guest_harness.h"

namespace {

using keys = std::vector<std::pair<int, int>>;

// Types the same things on a source keyboard, whatever filter is behind it.
void type_scenario(source_keyboard &kb) {
    auto pause = [](int ms) { std::this_thread::sleep_for(milliseconds(ms)); };
    kb.tap(0x1e, KEY_A);
    pause(30);
    // Ctrl stays down for at least 40 ms, 20 before C and 20 after, and expected_keys has its
    // press and release around those of C.
    kb.key(0x1d, KEY_LEFTCTRL, 1);
    pause(20);
    kb.tap(0x2e, KEY_C);
    pause(20);
    kb.key(0x1d, KEY_LEFTCTRL, 0);
    pause(30);
    // Ctrl down, scan code 0x65 and Ctrl up go out in one call with no pause between them.
    // expected_keys has no second Ctrl pair, so a filter that lets this Ctrl through fails the
    // test.
    kb.write_events(concat_frames({source_keyboard::key_frame(0x1d, KEY_LEFTCTRL, 1),
                                   source_keyboard::scan_frame(0x65),
                                   source_keyboard::key_frame(0x1d, KEY_LEFTCTRL, 0)}));
    pause(50);
    kb.scan_only(0x65);
    pause(30);
    // Neither Alt nor Meta is in expected_keys, so both have to be swallowed here.
    kb.write_events(concat_frames({source_keyboard::key_frame(0x38, KEY_LEFTALT, 1),
                                   source_keyboard::scan_frame(0x66),
                                   source_keyboard::key_frame(0xdb, KEY_LEFTMETA, 1),
                                   source_keyboard::key_frame(0xdb, KEY_LEFTMETA, 0),
                                   source_keyboard::key_frame(0x38, KEY_LEFTALT, 0)}));
    pause(50);
    // A plain key at the end shows that ordinary typing still passes after the bursts.
    kb.tap(0x11, KEY_W);
}

// Order counts, and so does the length: both runs wait for these 11 events. KEY_PAUSE is listed
// with a press and no release.
const keys expected_keys{{KEY_A, 1},      {KEY_A, 0},      {KEY_LEFTCTRL, 1}, {KEY_C, 1},
                         {KEY_C, 0},      {KEY_LEFTCTRL, 0}, {KEY_INSERT, 1}, {KEY_INSERT, 0},
                         {KEY_PAUSE, 1},  {KEY_W, 1},      {KEY_W, 0}};

// On a timeout this returns whatever has arrived, so that the comparison in the test shows the
// difference.
keys wait_for_keys(const node_reader &out, size_t n) {
    wait_until([&] { return key_events(out.snapshot()).size() >= n; }, milliseconds(5000));
    // Reaching n is not the end: surplus events get another 100 ms to arrive and spoil the
    // comparison.
    std::this_thread::sleep_for(milliseconds(100));
    return key_events(out.snapshot());
}

keys through_keyfilter() {
    source_keyboard kb;
    child_process filter({g_keyfilter, kb.node});
    std::string line = filter.wait_for_line("Virtual keyboard device: ", milliseconds(5000));
    if (line.empty()) {
        ADD_FAILURE() << "keyfilter did not start: " << filter.output();
        return {};
    }
    node_reader out(line.substr(strlen("Virtual keyboard device: ")));
    if (!wait_for_grab(kb, out, milliseconds(5000))) {
        ADD_FAILURE() << "keyfilter did not grab";
        return {};
    }
    // Drops what was read up to the grab, so that only the scenario's events are compared.
    out.clear();
    type_scenario(kb);
    return wait_for_keys(out, expected_keys.size());
}

keys through_interception_chain() {
    source_keyboard kb;
    // Takes the folder of g_keyfilter, which must contain a slash: /a/keyfilter gives
    // /a/keyfilter-pipe.
    const std::string pipe = g_keyfilter.substr(0, g_keyfilter.rfind('/')) + "/keyfilter-pipe";
    // Must be taken before the chain starts, or its output device would not count as new.
    std::set<std::string> before = event_nodes();
    // In a process group of its own, so that the whole chain can be ended.
    child_process chain({"/bin/sh", "-c",
                         "interception -g " + kb.node + " | " + pipe + " | uinput -d " + kb.node},
                        [] { setpgid(0, 0); });
    std::string made = wait_for_new_device(before, kb.name, kb.node, milliseconds(5000));
    if (made.empty()) {
        ADD_FAILURE() << "the chain made no output device: " << chain.output();
        return {};
    }
    node_reader out(made);
    if (!wait_for_grab(kb, out, milliseconds(5000))) {
        ADD_FAILURE() << "the chain did not forward: " << chain.output();
        return {};
    }
    out.clear();
    type_scenario(kb);
    keys seen = wait_for_keys(out, expected_keys.size());
    // The negative pid signals the whole process group, whose id is the shell's pid after
    // setpgid(0, 0).
    kill(-chain.pid, SIGTERM);
    chain.wait_exit(milliseconds(5000));
    return seen;
}

TEST(interception_chain, gives_the_same_key_events_as_keyfilter) {
    keys direct = through_keyfilter();
    keys chained = through_interception_chain();
    // Two runs that both failed would return equal empty lists, so the direct one is also held
    // against the fixed list.
    EXPECT_EQ(direct, expected_keys);
    EXPECT_EQ(chained, direct);
}

} // namespace
