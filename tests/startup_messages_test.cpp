// The line after a start-up failure: what to do, for the reasons users meet.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "startup_messages.h"
#include "virtual_keyboard.h"

namespace {

// print is a callable rather than an error number because the three hint functions take different
// arguments; each row binds its own.
struct hint_case {
    const char *name;
    std::function<void(FILE *)> print;
    std::string expected;
};

// Makes a failed test show the row's name instead of the bytes of a std::function.
void PrintTo(const hint_case &c, std::ostream *os) { *os << c.name; }

class startup_hint : public testing::TestWithParam<hint_case> {};

TEST_P(startup_hint, says_what_to_do) {
    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    ASSERT_NE(out, nullptr);
    GetParam().print(out);
    // The stream sets text and len when it is flushed or closed, so they must not be read before
    // this. The buffer is then the caller's to free.
    fclose(out);
    EXPECT_EQ(std::string(text, len), GetParam().expected);
    free(text);
}

// The wording follows the error number. ENOENT and ENODEV both point to the module, EMFILE gets
// the system's text without advice, and a grab refused with EINVAL prints nothing at all.
const hint_case hint_cases[] = {
    {"uinput_not_loaded", [](FILE *f) { print_uinput_hint(f, ENOENT); },
     "  /dev/uinput: No such file or directory: the uinput module is not loaded (sudo modprobe "
     "uinput)\n"},
    {"uinput_node_without_its_module", [](FILE *f) { print_uinput_hint(f, ENODEV); },
     "  /dev/uinput: No such device: the uinput module is not loaded (sudo modprobe uinput)\n"},
    {"uinput_not_allowed", [](FILE *f) { print_uinput_hint(f, EACCES); },
     "  /dev/uinput: Permission denied: run keyfilter as root (sudo), or as a user who may read "
     "and write /dev/uinput\n"},
    {"uinput_other_reason", [](FILE *f) { print_uinput_hint(f, EMFILE); },
     "  /dev/uinput: Too many open files\n"},
    {"grab_held_elsewhere", [](FILE *f) { print_grab_hint(f, "/dev/input/event3", EBUSY); },
     "  another program holds it (a second keyfilter?): fuser -v /dev/input/event3 shows which\n"},
    {"grab_other_reason", [](FILE *f) { print_grab_hint(f, "/dev/input/event3", EINVAL); }, ""},
    {"open_not_allowed", [](FILE *f) { print_open_hint(f, "/dev/input/event3", EACCES); },
     "  Permission denied: run keyfilter as root (sudo), or as a user who may read "
     "/dev/input/event3\n"},
    {"open_an_option", [](FILE *f) { print_open_hint(f, "--help", ENOENT); },
     "usage: keyfilter [-v]... DEVICE   (ls -l /dev/input/by-path/ shows the keyboards)\n"},
};

// googletest allows letters, digits and underscores in these names and wants them unique, which
// the name of a new row must respect.
INSTANTIATE_TEST_SUITE_P(messages, startup_hint, testing::ValuesIn(hint_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The mark counts with its slash: "keyfilter" alone is not a clone. Null has to be accepted
// because libevdev returns it for a device without a physical path.
TEST(clone_mark, only_a_physical_path_ending_in_keyfilter_s_mark_is_a_clone) {
    EXPECT_TRUE(is_keyfilter_clone("isa0060/serio0/input0/keyfilter"));
    EXPECT_TRUE(is_keyfilter_clone("/dev/input/event3/keyfilter"));
    EXPECT_FALSE(is_keyfilter_clone("isa0060/serio0/input0"));
    EXPECT_FALSE(is_keyfilter_clone("keyfilter"));
    EXPECT_FALSE(is_keyfilter_clone(""));
    EXPECT_FALSE(is_keyfilter_clone(nullptr));
}

// Keyboards on one Bluetooth adapter share its address as their physical
// path: the clone's names its keyboard's input device too.
TEST(clone_mark, names_the_keyboard_s_own_input_device) {
    EXPECT_EQ(clone_phys_for("aa:bb:cc:dd:ee:ff", "/dev/input/event5", "input12"),
              "aa:bb:cc:dd:ee:ff/input12/keyfilter");
    EXPECT_EQ(clone_phys_for("", "/dev/input/event5", "input12"), "/dev/input/event5/input12/keyfilter");
    EXPECT_EQ(clone_phys_for(nullptr, "/tmp/fifo", ""), "/tmp/fifo/keyfilter");
    EXPECT_TRUE(is_keyfilter_clone(clone_phys_for("isa0060/serio0/input0", "/dev/input/event3", "input3").c_str()));
    EXPECT_EQ(input_device_name(0 /* standard input: no input device */), "");
}

// A device's name goes to the terminal and to the service manager's status,
// where a line break would start a line, or an assignment, of its own.
TEST(printable, escapes_control_characters_and_keeps_the_rest) {
    // Each line break, one byte, becomes the four characters \x0a, so the text stays on one line.
    EXPECT_EQ(printable("Review\nSTOPPING=1\nSTATUS=forged"), "Review\\x0aSTOPPING=1\\x0aSTATUS=forged");
    EXPECT_EQ(printable("\x1b[31mred\x7f"), "\\x1b[31mred\\x7f");
    // The last two bytes are one UTF-8 letter. Where char is signed they are negative, so a plain
    // comparison with 0x20 would take them for control characters.
    EXPECT_EQ(printable("Logitech K380 \xc3\xa9"), "Logitech K380 \xc3\xa9");
    EXPECT_EQ(printable(nullptr), "");
}

} // namespace
