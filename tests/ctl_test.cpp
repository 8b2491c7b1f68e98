// keyfilterctl's decisions on devices described in memory: what kind of
// device each is, and the rule that enable writes.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/resource.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <linux/input.h>

#include "ctl_model.h"

namespace {

input_node laptop_keyboard() {
    input_node n;
    n.node = "/dev/input/event3";
    n.devpath = "/devices/platform/i8042/serio0/input/input3/event3";
    n.name = "AT Translated Set 2 keyboard";
    n.bustype = BUS_I8042;
    n.vendor = 0x0001;
    n.product = 0x0001;
    n.keyboard = true;
    n.letters = true;
    n.links = {"/dev/input/by-path/platform-i8042-serio-0-event-kbd"};
    return n;
}

struct kind_case {
    const char *name;
    input_node node;
    node_kind kind;
    const char *scan_values;
};

void PrintTo(const kind_case &c, std::ostream *os) { *os << c.name; }

input_node with(input_node n, void (*change)(input_node &)) {
    change(n);
    return n;
}

class classify : public testing::TestWithParam<kind_case> {};

TEST_P(classify, kind_and_scan_values) {
    EXPECT_EQ(classify_node(GetParam().node), GetParam().kind);
    EXPECT_EQ(scan_values_of(GetParam().kind), GetParam().scan_values);
}

INSTANTIATE_TEST_SUITE_P(
    devices, classify,
    testing::Values(
        kind_case{"laptop_keyboard", laptop_keyboard(), node_kind::at_keyboard, "0x65/0x66/0x6d"},
        kind_case{"usb_keyboard",
                  with(laptop_keyboard(),
                       [](input_node &n) {
                           n.bustype = BUS_USB;
                           n.devpath = "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/"
                                       "0003:04D9:1603.0001/input/input5/event5";
                       }),
                  node_kind::hid_keyboard, "HID usages"},
        // Bluetooth LE keyboards come through uhid, under /devices/virtual
        // but not under /devices/virtual/input.
        kind_case{"bluetooth_keyboard_through_uhid",
                  with(laptop_keyboard(),
                       [](input_node &n) {
                           n.bustype = BUS_BLUETOOTH;
                           n.devpath = "/devices/virtual/misc/uhid/0005:3434:0121.0001/input/"
                                       "input7/event7";
                       }),
                  node_kind::hid_keyboard, "HID usages"},
        kind_case{"keyfilter_s_clone",
                  with(laptop_keyboard(),
                       [](input_node &n) { n.devpath = "/devices/virtual/input/input9/event9"; }),
                  node_kind::virtual_input, "-"},
        kind_case{"mouse", with(laptop_keyboard(), [](input_node &n) { n.keyboard = false; }),
                  node_kind::not_a_keyboard, "-"},
        kind_case{"media_keys_without_letters",
                  with(laptop_keyboard(), [](input_node &n) { n.letters = false; }),
                  node_kind::not_a_keyboard, "-"},
        kind_case{"i2c_keyboard",
                  with(laptop_keyboard(), [](input_node &n) { n.bustype = BUS_I2C; }),
                  node_kind::other_keyboard, "-"}),
    [](const auto &info) { return std::string(info.param.name); });

const std::string laptop_match =
    "SUBSYSTEM==\"input\", KERNEL==\"event[0-9]*\", DEVPATH!=\"/devices/virtual/input/*\", "
    "ENV{ID_INPUT_KEYBOARD}==\"1\", ATTRS{id/vendor}==\"0001\", ATTRS{id/product}==\"0001\", "
    "ATTRS{name}==\"AT Translated Set 2 keyboard\"";

std::string expected_rule(const std::string &where, const std::string &which) {
    return "# Starts keyfilter for \"AT Translated Set 2 keyboard\" (0001:0001, i8042" + where +
           ").\n"
           "# Made by keyfilterctl enable; keyfilterctl disable removes it.\n"
           "# uinput devices are left out: keyfilter's clone has the same name and ids.\n"
           "ACTION!=\"remove\", " +
           laptop_match + which +
           ", TAG+=\"systemd\", ENV{SYSTEMD_WANTS}+=\"keyfilter@%k.service\"\n"
           "# A changed key map (hwdb) reaches only a clone made after it: restart,\n"
           "# but only when the keyboard's keys are no longer its clone's.\n"
           "ACTION==\"change\", " +
           laptop_match + which + ", RUN+=\"/usr/libexec/keyfilter/keyfilter-helper keymap-changed %k\"\n";
}

// Two keyboards of one model must get a rule each: where the keyboard is
// plugged in tells them apart, else its unique id; with neither, the rule
// says that it matches the whole model.
struct rule_case {
    const char *name;
    std::string id_path;
    std::string uniq;
    std::string file;
    std::string where;
    std::string which;
    bool tells_apart;
};

void PrintTo(const rule_case &c, std::ostream *os) { *os << c.name; }

class enable_rules : public testing::TestWithParam<rule_case> {};

TEST_P(enable_rules, match_this_keyboard_alone_with_the_example_s_guards) {
    input_node n = laptop_keyboard();
    n.id_path = GetParam().id_path;
    n.uniq = GetParam().uniq;
    EXPECT_EQ(rule_file_name(n), GetParam().file);
    EXPECT_EQ(rule_text(n, "/usr/libexec/keyfilter/keyfilter-helper"), expected_rule(GetParam().where, GetParam().which));
    EXPECT_EQ(rule_tells_apart(n), GetParam().tells_apart);
}

INSTANTIATE_TEST_SUITE_P(
    keyboards, enable_rules,
    testing::Values(
        rule_case{"by_physical_path", "platform-i8042-serio-0", "aa:bb",
                  "70-keyfilter-0001-0001-at-translated-set-2-keyboard-platform-i8042-serio-0.rules",
                  ", at platform-i8042-serio-0", ", ENV{ID_PATH}==\"platform-i8042-serio-0\"", true},
        rule_case{"by_unique_id_without_a_path", "", "AA:BB:CC:00:11:22",
                  "70-keyfilter-0001-0001-at-translated-set-2-keyboard-aa-bb-cc-00-11-22.rules",
                  ", unique id AA:BB:CC:00:11:22", ", ATTRS{uniq}==\"AA:BB:CC:00:11:22\"", true},
        rule_case{"every_keyboard_of_the_model", "", "",
                  "70-keyfilter-0001-0001-at-translated-set-2-keyboard.rules",
                  ", every keyboard of this model", "", false}),
    [](const auto &info) { return std::string(info.param.name); });

// The mark names the keyboard's own input device, so that keyboards that
// share a physical path (one Bluetooth adapter's) each find their own clone;
// clones of the old form still read.
struct mark_case {
    const char *name;
    std::string phys;
    bool marked;
    std::string keyboard_phys;
    std::string input_name;
};

void PrintTo(const mark_case &c, std::ostream *os) { *os << c.name; }

class clone_marks : public testing::TestWithParam<mark_case> {};

TEST_P(clone_marks, read_back_as_made) {
    const mark_case &c = GetParam();
    clone_mark mark;
    ASSERT_EQ(parse_clone_mark(c.phys, &mark), c.marked);
    if (c.marked) {
        EXPECT_EQ(mark.keyboard_phys, c.keyboard_phys);
        EXPECT_EQ(mark.input_name, c.input_name);
        EXPECT_EQ(clone_phys_of(mark.keyboard_phys, "/dev/input/event9", mark.input_name), c.phys);
    }
}

INSTANTIATE_TEST_SUITE_P(
    phys, clone_marks,
    testing::Values(mark_case{"bluetooth", "aa:bb:cc:dd:ee:ff/input12/keyfilter", true,
                              "aa:bb:cc:dd:ee:ff", "input12"},
                    mark_case{"laptop", "isa0060/serio0/input0/input3/keyfilter", true,
                              "isa0060/serio0/input0", "input3"},
                    mark_case{"no_physical_path", "/dev/input/event4/input7/keyfilter", true,
                              "/dev/input/event4", "input7"},
                    mark_case{"old_form", "usb-0000:00:14.0-1/keyfilter", true,
                              "usb-0000:00:14.0-1", ""},
                    mark_case{"not_a_clone", "isa0060/serio0/input0", false, "", ""},
                    mark_case{"mark_alone", "/keyfilter", false, "", ""},
                    mark_case{"input_with_no_number", "usb-1/input/keyfilter", true, "usb-1/input", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// The stop command tells a restart from a stop by the job systemd runs, and
// signals only a keyfilter that reads the signal from its loop.
TEST(hand_on, a_restart_job_of_the_unit_itself_is_a_restart) {
    const std::string jobs = "812 keyfilter@event4.service restart running\n"
                             "813 keyfilter@event5.service stop running\n";
    EXPECT_TRUE(restart_pending(jobs, "keyfilter@event4.service"));
    EXPECT_FALSE(restart_pending(jobs, "keyfilter@event5.service"));
    EXPECT_FALSE(restart_pending(jobs, "keyfilter@event6.service"));
    EXPECT_FALSE(restart_pending("", "keyfilter@event4.service"));
    EXPECT_FALSE(restart_pending("812 keyfilter@event40.service restart running\n", "keyfilter@event4.service"));
}

TEST(hand_on, only_a_process_that_blocks_the_signal_gets_it) {
    const std::string status = "Name:\tkeyfilter\nSigQ:\t0/31\nSigPnd:\t0000000000000000\n"
                               "SigBlk:\t0000000000004603\nSigIgn:\t0000000000381000\n";
    EXPECT_TRUE(signal_blocked(status, SIGUSR1)); // bit 9
    EXPECT_TRUE(signal_blocked(status, SIGTERM)); // bit 14
    EXPECT_FALSE(signal_blocked(status, SIGUSR2));
    EXPECT_FALSE(signal_blocked("SigBlk:\t0000000000000000\n", SIGUSR1));
    EXPECT_FALSE(signal_blocked("Name:\tsh\n", SIGUSR1));
}

TEST(clone_mark, a_keyboard_with_no_physical_path_is_named_by_its_node) {
    EXPECT_EQ(clone_phys_of("", "/dev/input/event4", "input7"), "/dev/input/event4/input7/keyfilter");
    EXPECT_EQ(clone_phys_of("aa:bb", "/dev/input/event4", ""), "aa:bb/keyfilter");
}

TEST(clone_mark, the_clone_s_physical_path_and_the_instance_s_status_name_it) {
    input_node clone = laptop_keyboard();
    clone.phys = "isa0060/serio0/input0/keyfilter";
    EXPECT_TRUE(is_keyfilter_clone(clone));
    EXPECT_EQ(classify_node(clone), node_kind::virtual_input);
    clone.phys = "isa0060/serio0/input0";
    EXPECT_FALSE(is_keyfilter_clone(clone));
    EXPECT_EQ(clone_from_status("Filtering /dev/input/event3 (AT Translated Set 2 keyboard) into "
                                "its clone /dev/input/event7"),
              "/dev/input/event7");
    EXPECT_EQ(clone_from_status(""), "");
    // Once it changed something, the counts follow the clone.
    const std::string counting = "Filtering /dev/input/event3 (AT Translated Set 2 keyboard) into its "
                                 "clone /dev/input/event7; 2 burst presses written late, 0 held-back "
                                 "presses discarded, Insert 1, Pause 0, Scroll Lock 0 from scan values, "
                                 "0 Left Meta swallowed";
    EXPECT_EQ(clone_from_status(counting), "/dev/input/event7");
    EXPECT_EQ(counts_from_status(counting),
              "2 burst presses written late, 0 held-back presses discarded, Insert 1, Pause 0, "
              "Scroll Lock 0 from scan values, 0 Left Meta swallowed");
    EXPECT_EQ(counts_from_status("Filtering /dev/input/event3 (x) into its clone /dev/input/event7"), "");
}

// A device picks its own name: quotes, pattern characters and line breaks in
// it must not change what the rule matches or add to the rule.
TEST(enable_rule, a_name_s_special_characters_match_only_themselves) {
    input_node n = laptop_keyboard();
    n.name = "Evil\" , RUN+=\"/bin/sh [*]?|\\\nx";
    std::string text = rule_text(n, "/usr/libexec/keyfilter/keyfilter-helper");
    EXPECT_NE(text.find("ATTRS{name}==\"Evil? , RUN+=?/bin/sh ???????x\""), std::string::npos) << text;
    // The one RUN is the restart on a changed key map.
    const size_t run = text.find("RUN+=\"");
    const std::string helper_run = "RUN+=\"/usr/libexec/keyfilter/keyfilter-helper ";
    EXPECT_EQ(text.substr(run, helper_run.size()), helper_run) << text;
    EXPECT_EQ(text.find("RUN+=\"", run + 1), std::string::npos) << text;
    size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(lines, 7U) << text;
    EXPECT_EQ(rule_file_name(n), "70-keyfilter-0001-0001-evil-run-bin-sh-x.rules");
}

TEST(enable_rule, the_udev_database_tells_whether_a_rule_matched) {
    input_node n = laptop_keyboard();
    EXPECT_FALSE(rule_matches(n));
    n.systemd_wants = "other.service keyfilter@event3.service";
    EXPECT_TRUE(rule_matches(n));
    n.systemd_wants = "keyfilter@event33.service";
    EXPECT_FALSE(rule_matches(n));
    EXPECT_EQ(unit_for(n), "keyfilter@event3.service");
}

} // namespace

// A restart drops the keys held on the clone and leaves the keyboard
// unfiltered for a moment: only a real change of keys asks for one.
TEST(keymap_changed, only_other_keys_make_the_clone_again) {
    const std::string keys = "40000000000 0 0 e080ffdf01cfffff fffffffffffffffe\n";
    EXPECT_FALSE(keys_differ(keys, keys));
    EXPECT_FALSE(keys_differ(keys, "40000000000 0 0 e080ffdf01cfffff fffffffffffffffe"));
    EXPECT_TRUE(keys_differ(keys, "40000000000 0 1 e080ffdf01cfffff fffffffffffffffe\n"));
    EXPECT_TRUE(keys_differ(keys, "0 0 e080ffdf01cfffff fffffffffffffffe\n"));
}


// The rule is renamed into place only once every byte of it is on disk: a
// rule file cut short by a full /etc would match anything or nothing.
class rule_write : public testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/keyfilterctl-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    static std::string contents(const std::string &path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(rule_write, a_whole_write_is_renamed_into_place) {
    std::string error;
    ASSERT_TRUE(write_file_whole(dir + "/rule.new", dir + "/rule", "line one\nline two\n", &error))
        << error;
    EXPECT_EQ(contents(dir + "/rule"), "line one\nline two\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/rule.new"));
}

// No room for the rule (a file size limit stands in for a full file
// system): the old rule stays, the partial one goes, and the reason is said.
TEST_F(rule_write, a_write_that_fails_leaves_the_old_rule) {
    { std::ofstream(dir + "/rule") << "the old rule\n"; }
    signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    small.rlim_cur = 8;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    const bool ok = write_file_whole(dir + "/rule.new", dir + "/rule", std::string(4096, 'x'), &error);
    setrlimit(RLIMIT_FSIZE, &before);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "cannot write " + dir + "/rule.new: File too large");
    EXPECT_EQ(contents(dir + "/rule"), "the old rule\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/rule.new"));
}

TEST_F(rule_write, a_folder_that_is_not_there_is_said) {
    std::string error;
    EXPECT_FALSE(write_file_whole(dir + "/none/rule.new", dir + "/none/rule", "x\n", &error));
    EXPECT_EQ(error, "cannot write " + dir + "/none/rule.new: No such file or directory");
}

// Names come from the device: they must not add lines to what is printed.
TEST(device_names, control_characters_are_shown_escaped) {
    EXPECT_EQ(shown("AT Translated Set 2 keyboard"), "AT Translated Set 2 keyboard");
    EXPECT_EQ(shown("Review\nSTOPPING=1\tx\x7f"), "Review\\x0aSTOPPING=1\\x09x\\x7f");
    EXPECT_EQ(shown("caf\xc3\xa9 \\x41"), "caf\xc3\xa9 \\x41");
}

// The clone's links sit beside the keyboard's own, and it is on the
// keyboard's seat.
TEST(clone_properties, links_beside_the_keyboard_s_and_its_seat) {
    EXPECT_EQ(clone_properties("/dev/input/by-path/platform-i8042-serio-0-event-kbd", ""),
              (std::vector<std::string>{
                  "KEYFILTER_PATH_LINK=input/by-path/platform-i8042-serio-0-event-kbd-keyfilter"}));
    EXPECT_EQ(clone_properties("/dev/input/by-id/usb-Acme_K1-event-kbd "
                               "/dev/input/by-path/pci-0000:00:14.0-usb-0:2:1.0-event-kbd",
                               "seat1"),
              (std::vector<std::string>{
                  "KEYFILTER_PATH_LINK=input/by-path/pci-0000:00:14.0-usb-0:2:1.0-event-kbd-keyfilter",
                  "KEYFILTER_ID_LINK=input/by-id/usb-Acme_K1-event-kbd-keyfilter", "ID_SEAT=seat1"}));
    // A Bluetooth keyboard has no such links; a name udev would split, or
    // one with a line break, is left out.
    EXPECT_EQ(clone_properties("", ""), std::vector<std::string>{});
    EXPECT_EQ(clone_properties("/dev/input/by-id/usb-Acme\nX=1-event-kbd", "seat 1"),
              std::vector<std::string>{});
}

TEST(access, only_named_entries_count_as_the_acl_s_own) {
    for (const char *line : {"user::rw-", "group::rw-", "mask::rw-", "other::---", ""}) {
        EXPECT_FALSE(named_acl_entry(line)) << line;
    }
    for (const char *line : {"user:keyfilter:rw-", "group:plugdev:r--"}) {
        EXPECT_TRUE(named_acl_entry(line)) << line;
    }
}

// On a terminal the columns line up, whatever the width of a name; piped,
// the fields are tab-separated as scripts read them.
TEST(listing, lines_up_on_a_terminal_and_keeps_tabs_for_a_pipe) {
    const std::vector<std::vector<std::string>> rows{{"NODE", "NAME", "BUS"},
                                                     {"/dev/input/event0", "caf\xc3\xa9", "i8042"},
                                                     {"/dev/input/event12", "AT keyboard", "USB"}};
    EXPECT_EQ(format_table(rows, true), "NODE                NAME         BUS\n"
                                        "/dev/input/event0   caf\xc3\xa9         i8042\n"
                                        "/dev/input/event12  AT keyboard  USB\n");
    EXPECT_EQ(format_table(rows, false), "NODE\tNAME\tBUS\n/dev/input/event0\tcaf\xc3\xa9\ti8042\n"
                                         "/dev/input/event12\tAT keyboard\tUSB\n");
}

TEST(check_counts, are_read_back_in_order) {
    EXPECT_EQ(counts_in("changed: 12 burst presses written late, 0 held-back presses discarded, "
                        "Insert 3, Pause 0, Scroll Lock 1 from scan values, 2 Left Meta swallowed"),
              (std::vector<unsigned long>{12, 0, 3, 0, 1, 2}));
    EXPECT_EQ(counts_in("keyfilter-pipe: can't read standard input"), std::vector<unsigned long>{});
}

namespace {

// check's answer: only what it can tell. Too little typed, or a keyboard
// another program holds, is no answer; a USB or Bluetooth keyboard, whose
// shortcuts come as one report, is never "for this keyboard".
struct verdict_case {
    const char *name;
    filter_changes changes;
    unsigned long presses;
    unsigned long one_report;
    bool hid;
    bool held;
    int status;
    const char *starts;
};

void PrintTo(const verdict_case &c, std::ostream *os) { *os << c.name; }

class check_verdicts : public testing::TestWithParam<verdict_case> {};

TEST_P(check_verdicts, answer_only_what_can_be_told) {
    const verdict_case &c = GetParam();
    check_tally t;
    t.presses = c.presses;
    t.one_report_bursts = c.one_report;
    const check_answer a = check_verdict("/dev/input/event3", 30, c.changes, t, c.hid, c.held);
    EXPECT_EQ(a.status, c.status) << a.verdict;
    EXPECT_EQ(a.verdict.rfind(c.starts, 0), 0U) << a.verdict;
}

INSTANTIATE_TEST_SUITE_P(
    check, check_verdicts,
    testing::Values(
        verdict_case{"bursts_on_a_laptop_keyboard", {3, 0, 0, 0, 0, 0}, 40, 0, false, false, 0,
                     "Verdict: keyfilter would change what /dev/input/event3 sends"},
        verdict_case{"a_special_value", {0, 0, 1, 0, 0, 0}, 40, 0, false, false, 0, "Verdict: keyfilter would change"},
        verdict_case{"nothing_to_change", {0, 0, 0, 0, 0, 0}, 40, 0, false, false, 1,
                     "Verdict: keyfilter would change nothing"},
        verdict_case{"nothing_typed", {0, 0, 0, 0, 0, 0}, 0, 0, false, false, 2,
                     "Verdict: no answer: 0 key presses read in 30 s"},
        verdict_case{"a_few_presses_only", {1, 0, 0, 0, 0, 0}, 4, 0, false, false, 2,
                     "Verdict: no answer: 4 key presses read"},
        verdict_case{"held_by_another_program", {0, 0, 0, 0, 0, 0}, 0, 0, false, true, 2,
                     "Verdict: no answer: /dev/input/event3 is held by another program"},
        verdict_case{"usb_shortcuts_are_bursts_but_no_reason", {5, 0, 0, 0, 0, 0}, 40, 5, true, false, 1,
                     "Verdict: keyfilter is not for /dev/input/event3: a USB or Bluetooth keyboard"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(check_tally, counts_presses_and_shortcuts_sent_in_one_report) {
    check_tally t;
    const int frames[][3] = {
        {EV_MSC, MSC_SCAN, 0x700e0}, {EV_KEY, KEY_LEFTCTRL, 1}, {EV_KEY, KEY_C, 1}, {EV_SYN, SYN_REPORT, 0},
        {EV_KEY, KEY_C, 0}, {EV_KEY, KEY_LEFTCTRL, 0}, {EV_SYN, SYN_REPORT, 0},
        {EV_KEY, KEY_LEFTCTRL, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_C, 1}, {EV_SYN, SYN_REPORT, 0},
        {EV_KEY, KEY_C, 2}, {EV_SYN, SYN_REPORT, 0}};
    for (const auto &r : frames) {
        tally_record(&t, r[0], r[1], r[2]);
    }
    EXPECT_EQ(t.presses, 4U);
    EXPECT_EQ(t.one_report_bursts, 1U);
    EXPECT_EQ(count_of(1, "press", "presses"), "1 press");
    EXPECT_EQ(count_of(0, "press", "presses"), "0 presses");
}

} // namespace
