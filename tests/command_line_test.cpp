// The built program as a user meets it when start-up fails.
#include <gtest/gtest.h>

#include "run_program.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Runs the built program once for each row of a table and compares its whole output and its exit
// status with the row. Texts that several rows share stand here once. The rows fall into three
// groups: no device named, a path that does not open, and a path that opens but is no input
// device.
const char *const missing_device = "Missing keyboard event device\n"
                                   "  check /proc/bus/input/devices\n"
                                   "    Handlers=sysrq kbd event4 leds \n"
                                   "  means /dev/input/event4\n";

struct cli_case {
    const char *name;
    std::vector<std::string> args;
    std::string expected_out;
};

// gtest finds this through the namespace of cli_case, so the two stay together; a failure then
// shows the row's name, not the struct's raw bytes.
void PrintTo(const cli_case &c, std::ostream *os) { *os << c.name; }

class command_line : public testing::TestWithParam<cli_case> {};

TEST_P(command_line, prints_its_message_on_stdout_and_exits_255) {
    program_result result = run_program(KEYFILTER_BIN, GetParam().args);
    EXPECT_EQ(result.out, GetParam().expected_out);
    EXPECT_EQ(result.err, "") << "messages belong on standard output";
    EXPECT_EQ(result.status, 255);
}

// Made on the first call and kept, so that a row's arguments and its expected text name the same
// file. With /event4 added, the path fails as "Not a directory".
std::string regular_file() {
    static std::string path = temp_file("not a keyboard\n");
    return path;
}

// The text of ENOTTY: the path did open, but what is behind it does not take the ioctl.
const char *const not_input = ": Inappropriate ioctl for device\n";
const std::string usage =
    "usage: keyfilter [-v]... DEVICE   (ls -l /dev/input/by-path/ shows the keyboards)\n";
const std::string no_such_device =
    "  No such file or directory: ls -l /dev/input/by-path/ shows the keyboards and their devices\n";

// -v may stand before or after the path, while -x, -V and --help are tried as device names.
INSTANTIATE_TEST_SUITE_P(
    failures, command_line,
    testing::Values(
        cli_case{"no_arguments", {}, missing_device},
        cli_case{"lone_verbose", {"-v"}, missing_device},
        cli_case{"repeated_verbose", {"-v", "-v", "-v"}, missing_device},
        cli_case{"dash_x_is_a_path", {"-x"}, "Can't open -x\n" + usage},
        cli_case{"verbose_is_case_sensitive", {"-V"}, "Can't open -V\n" + usage},
        cli_case{"help_is_a_path_too", {"--help"}, "Can't open --help\n" + usage},
        cli_case{"missing_file_after_verbose",
                 {"-v", "-v", "/nonexistent/event9", "-v"},
                 "Can't open /nonexistent/event9\n" + no_such_device},
        cli_case{"file_in_a_file", {regular_file() + "/event4"},
                 "Can't open " + regular_file() + "/event4\n"
                 "  Not a directory: ls -l /dev/input/by-path/ shows the keyboards and their devices\n"},
        cli_case{"regular_file",
                 {regular_file()},
                 "Can't use " + regular_file() + " as an input device" + not_input},
        cli_case{"dev_null", {"/dev/null"}, std::string("Can't use /dev/null as an input device") + not_input},
        cli_case{"directory", {"/tmp"}, std::string("Can't use /tmp as an input device") + not_input}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
