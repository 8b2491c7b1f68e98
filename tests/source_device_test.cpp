// Which devices keyfilter takes on: keyboards, with or without axes, and
// nothing else. Devices are described to libevdev in memory, no kernel.
#include <gtest/gtest.h>

#include <libevdev/libevdev.h>
#include <linux/input.h>

#include "source_device.h"

namespace {

// One device and the verdict expected for it; name also becomes the last part of the test's name.
struct kind_case {
    const char *name;
    std::vector<std::pair<unsigned, unsigned>> codes; // type, code
    source_kind expected;
};

// googletest finds this by argument lookup and prints the row's name when a test fails, instead of
// the raw bytes of the struct.
void PrintTo(const kind_case &c, std::ostream *os) { *os << c.name; }

class source_kinds : public testing::TestWithParam<kind_case> {};

TEST_P(source_kinds, classify) {
    libevdev *dev = libevdev_new();
    // libevdev refuses an EV_ABS code without axis data, and a key or relative code with it, so
    // the pointer passed below depends on the type.
    const input_absinfo axis{0, 0, 100, 0, 0, 1};
    for (const auto &[type, code] : GetParam().codes) {
        ASSERT_EQ(libevdev_enable_event_code(dev, type, code, type == EV_ABS ? &axis : nullptr), 0);
    }
    EXPECT_EQ(classify_source(dev), GetParam().expected);
    libevdev_free(dev);
}

// Mouse buttons are EV_KEY codes too, so having keys does not make a keyboard: BTN_LEFT alone with
// axes is refused, while KEY_A beside them is accepted.
const kind_case kind_cases[] = {
    {"keyboard", {{EV_KEY, KEY_ESC}, {EV_KEY, KEY_A}, {EV_KEY, KEY_ENTER}}, source_kind::keyboard},
    {"one_letter_is_enough", {{EV_KEY, KEY_Z}}, source_kind::keyboard},
    {"mouse", {{EV_KEY, BTN_LEFT}, {EV_REL, REL_X}, {EV_REL, REL_Y}}, source_kind::not_a_keyboard},
    {"power_button", {{EV_KEY, KEY_POWER}}, source_kind::not_a_keyboard},
    {"media_keys", {{EV_KEY, KEY_VOLUMEUP}, {EV_KEY, KEY_MUTE}}, source_kind::not_a_keyboard},
    {"keyboard_with_a_pointing_stick",
     {{EV_KEY, KEY_A}, {EV_KEY, BTN_LEFT}, {EV_REL, REL_X}},
     source_kind::keyboard_with_axes},
    {"keyboard_with_a_knob", {{EV_KEY, KEY_A}, {EV_ABS, ABS_VOLUME}}, source_kind::keyboard_with_axes},
};

INSTANTIATE_TEST_SUITE_P(devices, source_kinds, testing::ValuesIn(kind_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
