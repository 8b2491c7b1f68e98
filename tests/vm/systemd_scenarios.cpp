// The service as users run it, in a guest booted with systemd as PID 1 and a
// real udevd (tests/vm/systemd_run): the package installed live with apt, the
// example rule copied and edited for a Bluetooth (uhid) keyboard's ids, and
// then what users see. The steps run in order on one live system, each its
// own test; the first boot ends with a reboot into the second.
//
//   systemd_scenarios [gtest options] PACKAGE.deb [SOURCE_DIR]    (PHASE=1 or 2)
//   systemd_scenarios --hold-keyboard                (a keyboard present at boot)
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <functional>
#include <grp.h>
#include <libgen.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "guest_harness.h"

std::string g_keyfilter;
std::string g_source_dir;

namespace {

std::string g_package;

constexpr const char *boot_unit = "/etc/systemd/system/keyfilter-test-boot-keyboard.service";
constexpr unsigned char usage_a = 0x04;
constexpr unsigned char usage_b = 0x05;
constexpr unsigned char usage_f1 = 0x3a;

device_identity bluetooth_keyboard() {
    device_identity id;
    id.name = "keyfilter test Bluetooth keyboard";
    id.bustype = BUS_BLUETOOTH;
    id.vendor = 0x3434;
    id.product = 0x0121;
    return id;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

std::string unit_of(const std::string &node) {
    return "keyfilter@" + node.substr(strlen("/dev/input/")) + ".service";
}

std::string unit_property(const std::string &unit, const std::string &property) {
    return trimmed(shell("systemctl show -P " + property + " " + unit));
}

std::string journal_of(const std::string &unit) {
    return shell("journalctl --no-pager -o cat -u " + unit);
}

// The event node of the (non-virtual-input) device called name, or "".
std::string node_named(const std::string &name) {
    for (const auto &event : event_nodes()) {
        std::string sys = "/sys/class/input/" + event;
        char *real = realpath(sys.c_str(), nullptr);
        std::string path = real ? real : "";
        free(real);
        if (path.find("/devices/virtual/input/") == std::string::npos &&
            read_file(sys + "/device/name") == name) {
            return "/dev/input/" + event;
        }
    }
    return "";
}

std::string realpath_of(const std::string &path) {
    char *real = realpath(path.c_str(), nullptr);
    std::string text = real ? real : "";
    free(real);
    return text;
}

std::string wait_for_node(const std::string &name) {
    std::string node;
    wait_until([&] { return !(node = node_named(name)).empty(); }, milliseconds(10000));
    return node;
}

bool wait_for_state(const std::string &unit, const std::string &state, milliseconds limit) {
    return wait_until([&] { return unit_property(unit, "ActiveState") == state; }, limit);
}

// The clone's node, from the status keyfilter gives systemd once it filters
// (set together with "active").
std::string clone_of(const std::string &unit) {
    const std::string marker = " into its clone ";
    const std::string status = unit_property(unit, "StatusText");
    const size_t at = status.rfind(marker);
    // Once it changed something, the counts follow the clone's node.
    return at == std::string::npos ? ""
                                   : status.substr(at + marker.size(),
                                                   status.find(';', at) == std::string::npos
                                                       ? std::string::npos
                                                       : status.find(';', at) - at - marker.size());
}

// The instance's clone, once it is there: its status names it and its node
// exists. Empty when it did not come within the limit.
std::string wait_for_clone(const std::string &unit) {
    std::string clone;
    wait_until(
        [&] {
            clone = clone_of(unit);
            return !clone.empty() && access(clone.c_str(), F_OK) == 0;
        },
        milliseconds(15000));
    return access(clone.c_str(), F_OK) == 0 ? clone : "";
}

bool grab(int fd) { return ioctl(fd, EVIOCGRAB, 1) == 0; }

// Taps A on the keyboard until it comes out of the clone: the first tap after
// the grab.
// With another usage, until that usage's key code comes out.
bool wait_for_filtering(uhid_keyboard &keyboard, const node_reader &clone,
                        unsigned char usage = usage_a, int code = KEY_A) {
    return wait_until(
        [&] {
            keyboard.tap(usage);
            std::this_thread::sleep_for(milliseconds(100));
            return clone.saw_key(code, 0);
        },
        milliseconds(15000));
}

// Sets a light on the clone as the desktop does, and waits for the
// keyboard's output report to show it (the report's bit is the light's).
bool light_reaches_the_keyboard(uhid_keyboard &keyboard, const std::string &clone, int led) {
    while (keyboard.next_light_report(milliseconds(300)) >= 0) {
    }
    const bool written = write_light(clone, led, 1);
    const int bit = 1 << led;
    return written && wait_until(
                          [&] {
                              const int report = keyboard.next_light_report(milliseconds(200));
                              return report >= 0 && (report & bit) == bit;
                          },
                          milliseconds(5000));
}

// Boot 1: what users do on a running system.
using keys_t = std::vector<std::pair<int, int>>;

struct live_system {
    std::unique_ptr<uhid_keyboard> keyboard;
    std::string node;
    std::string unit;
};
live_system g_live;

void plug_in() {
    g_live.keyboard = std::make_unique<uhid_keyboard>(bluetooth_keyboard());
    g_live.node = wait_for_node(bluetooth_keyboard().name);
    g_live.unit = g_live.node.empty() ? "" : unit_of(g_live.node);
}

// Waits until systemd has seen the device go, too: a keyboard made again
// at once under the same node would otherwise find its device unit still
// plugged, and the rule's SYSTEMD_WANTS would start nothing.
void unplug() {
    const std::string device_unit =
        g_live.node.empty() ? "" : "dev-input-" + g_live.node.substr(strlen("/dev/input/")) + ".device";
    g_live.keyboard.reset();
    wait_until([] { return node_named(bluetooth_keyboard().name).empty(); }, milliseconds(10000));
    if (!device_unit.empty()) {
        wait_until([&] { return unit_property(device_unit, "ActiveState") != "active"; },
                   milliseconds(10000));
    }
}

TEST(boot1, step1_installed_live_the_unit_starts_when_the_keyboard_appears) {
    std::string out = shell("cp " + g_package + " /tmp/ && apt-get install -y -q /tmp/" +
                            g_package.substr(g_package.rfind('/') + 1));
    ASSERT_EQ(out.find("[exit "), std::string::npos) << out;
    // The example rule, copied and edited for this keyboard, as the README says.
    out = shell("cp /usr/share/doc/keyfilter/examples/70-keyfilter-keyboard.rules /etc/udev/rules.d/ && "
                "sed -i -e 's/\"VVVV\"/\"3434\"/' -e 's/\"PPPP\"/\"0121\"/' "
                "/etc/udev/rules.d/70-keyfilter-keyboard.rules && udevadm control --reload");
    ASSERT_EQ(out.find("[exit "), std::string::npos) << out;
    plug_in();
    ASSERT_FALSE(g_live.node.empty()) << "the uhid keyboard has no event node";
    ASSERT_TRUE(wait_for_state(g_live.unit, "active", milliseconds(30000)))
        << g_live.unit << " is " << unit_property(g_live.unit, "ActiveState") << "\n"
        << journal_of(g_live.unit) << shell("ls -l /dev/uinput");
    const std::string clone = wait_for_clone(g_live.unit);
    ASSERT_FALSE(clone.empty()) << "no clone in the status: " << unit_property(g_live.unit, "StatusText")
                                << "\n" << journal_of(g_live.unit);
    EXPECT_EQ(unit_property(g_live.unit, "StatusText"),
              "Filtering " + g_live.node + " (" + bluetooth_keyboard().name + ") into its clone " + clone);
    EXPECT_EQ(unit_property(g_live.unit, "Type"), "notify");
    const pid_t pid = std::stoi(unit_property(g_live.unit, "MainPID"));
    struct stat st {};
    ASSERT_EQ(stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0);
    const passwd *user = getpwnam("keyfilter");
    ASSERT_NE(user, nullptr) << "the package made no keyfilter user";
    EXPECT_EQ(st.st_uid, user->pw_uid) << "not running as keyfilter";
    EXPECT_EQ(sched_getscheduler(pid), SCHED_FIFO);
}

TEST(boot1, step2_keys_reach_the_clone_and_nothing_else_reads_them) {
    ASSERT_TRUE(g_live.keyboard);
    const std::string clone_node = wait_for_clone(g_live.unit);
    ASSERT_FALSE(clone_node.empty());
    node_reader clone(clone_node);
    ASSERT_TRUE(wait_for_filtering(*g_live.keyboard, clone));
    node_reader other(g_live.node);
    clone.clear();
    g_live.keyboard->tap(usage_b);
    ASSERT_TRUE(wait_until([&] { return clone.saw_key(KEY_B, 0); }, milliseconds(5000)));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(key_events(clone.snapshot()), (std::vector<std::pair<int, int>>{{KEY_B, 1}, {KEY_B, 0}}));
    EXPECT_EQ(key_events(other.snapshot()), (std::vector<std::pair<int, int>>{}))
        << "another reader got the keys: the keyboard is not grabbed";
}

TEST(boot1, step3_caps_lock_set_on_the_clone_reaches_the_keyboard) {
    ASSERT_TRUE(g_live.keyboard);
    EXPECT_TRUE(light_reaches_the_keyboard(*g_live.keyboard, wait_for_clone(g_live.unit), LED_CAPSL))
        << "no output report with Caps Lock came";
}

TEST(boot1, step8_the_live_unit_s_exposure_is_at_most_1_0) {
    std::string out = shell("systemd-analyze security --no-pager " + g_live.unit + " | tail -n 1");
    size_t colon = out.rfind(": ");
    ASSERT_NE(colon, std::string::npos) << out;
    double exposure = std::atof(out.c_str() + colon + 2);
    std::printf("systemd-analyze security on the live unit: %s", out.c_str());
    EXPECT_LE(exposure, 1.0) << out;
}

TEST(boot1, step4_unplug_leaves_it_inactive_and_replug_starts_a_fresh_one) {
    ASSERT_TRUE(g_live.keyboard);
    const std::string unit = g_live.unit;
    const std::string invocation = unit_property(unit, "InvocationID");
    unplug();
    EXPECT_TRUE(wait_for_state(unit, "inactive", milliseconds(10000)))
        << unit << " is " << unit_property(unit, "ActiveState");
    EXPECT_NE(journal_of(unit).find("Keyboard " + g_live.node + " went away"), std::string::npos)
        << journal_of(unit);
    plug_in();
    ASSERT_FALSE(g_live.node.empty());
    ASSERT_TRUE(wait_for_state(g_live.unit, "active", milliseconds(30000))) << journal_of(g_live.unit);
    EXPECT_NE(unit_property(g_live.unit, "InvocationID"), invocation) << "not a fresh instance";
    const std::string clone_node = wait_for_clone(g_live.unit);
    ASSERT_FALSE(clone_node.empty()) << journal_of(g_live.unit);
    node_reader clone(clone_node);
    EXPECT_TRUE(wait_for_filtering(*g_live.keyboard, clone));
}

// Plugs the keyboard in with another program grabbing it the moment its node
// appears (keyfilter grabs a second after it starts); held for hold, or for
// good with hold at zero. Returns the unit.
std::string plug_in_grabbed_elsewhere(milliseconds hold, bool *released) {
    unplug();
    const std::string name = bluetooth_keyboard().name;
    g_live.keyboard = std::make_unique<uhid_keyboard>(bluetooth_keyboard());
    int fd = -1;
    wait_until(
        [&] {
            std::string node = node_named(name);
            if (fd < 0 && !node.empty()) {
                fd = open(node.c_str(), O_RDONLY);
            }
            return fd >= 0 && grab(fd);
        },
        milliseconds(10000));
    g_live.node = node_named(name);
    g_live.unit = unit_of(g_live.node);
    if (hold.count() > 0) {
        std::this_thread::sleep_for(hold);
        close(fd);
        *released = true;
    }
    return g_live.unit;
}

TEST(boot1, step6_a_grab_held_elsewhere_ends_in_failed_within_a_minute) {
    bool released = false;
    const std::string unit = plug_in_grabbed_elsewhere(milliseconds(0), &released);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for_state(unit, "failed", milliseconds(60000)))
        << unit << " is " << unit_property(unit, "ActiveState") << " after a minute, "
        << unit_property(unit, "NRestarts") << " restarts";
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - start);
    std::printf("failed after %ld s and %s restarts\n", static_cast<long>(took.count()),
                unit_property(unit, "NRestarts").c_str());
    EXPECT_NE(journal_of(unit).find("Can't grab " + g_live.node), std::string::npos)
        << journal_of(unit);
    const std::string restarts = unit_property(unit, "NRestarts");
    std::this_thread::sleep_for(milliseconds(12000));
    EXPECT_EQ(unit_property(unit, "ActiveState"), "failed");
    EXPECT_EQ(unit_property(unit, "NRestarts"), restarts) << "it goes on restarting";
}

TEST(boot1, step6b_a_grab_that_clears_within_the_retries_recovers) {
    shell("systemctl reset-failed 'keyfilter@*'");
    bool released = false;
    const std::string unit = plug_in_grabbed_elsewhere(milliseconds(8000), &released);
    ASSERT_TRUE(released);
    ASSERT_TRUE(wait_for_state(unit, "active", milliseconds(30000)))
        << unit << " is " << unit_property(unit, "ActiveState") << "\n" << journal_of(unit);
    // The clone of this start, not of a failed one before it.
    const std::string clone_node = wait_for_clone(unit);
    ASSERT_FALSE(clone_node.empty()) << journal_of(unit);
    node_reader clone(clone_node);
    EXPECT_TRUE(wait_for_filtering(*g_live.keyboard, clone));
}

// keyfilterctl's standard output, standard error and exit status.
struct command_result {
    std::string out;
    std::string err;
    int status;
};

command_result keyfilterctl(const std::string &args, const std::string &as_user = "") {
    const std::string err_file = "/tmp/keyfilterctl.err";
    // In a subshell, so that shell()'s own 2>&1 does not undo the
    // redirection.
    std::string command = "(" + (as_user.empty() ? "" : "runuser -u " + as_user + " -- ") +
                          "keyfilterctl " + args + " 2>" + err_file + ")";
    std::string out = shell(command);
    int status = 0;
    size_t mark = out.rfind("\n[exit ");
    if (mark != std::string::npos) {
        status = std::atoi(out.c_str() + mark + 7) >> 8;
        out.resize(mark);
    }
    return {out, read_file(err_file), status};
}

// The line of a listing whose first field is key.
std::string line_of(const std::string &listing, const std::string &key) {
    size_t at = listing.find(key + "\t");
    while (at != std::string::npos && at != 0 && listing[at - 1] != '\n') {
        at = listing.find(key + "\t", at + 1);
    }
    if (at == std::string::npos) {
        return "";
    }
    return listing.substr(at, listing.find('\n', at) - at);
}


// A node's group, mode and ACL, as ls and getfacl give them: what "as before"
// means for the keyboard.
std::string access_of(const std::string &node) {
    return shell("stat -L -c '%G %a' " + node + " && getfacl -cp " + node);
}

// The user a desktop's input tools run as: no root, in group input.
const char *const input_user = "kf-input-reader";

void make_input_user() {
    shell(std::string("id ") + input_user + " >/dev/null 2>&1 || useradd -M -G input " + input_user);
}

// Reads an event node as the input group's user, in a child, for up to
// limit: the key presses it read, as codes; -1 alone when it could not open
// the node.
std::vector<int> presses_read_as_input_user(const std::string &node, milliseconds limit,
                                            const std::function<void()> &meanwhile) {
    int fds[2];
    if (pipe(fds) != 0) {
        return {-2};
    }
    const passwd *user = getpwnam(input_user);
    const group *input = getgrnam("input");
    if (user == nullptr || input == nullptr) {
        return {-3};
    }
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    const gid_t groups[] = {input->gr_gid};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (setgroups(1, groups) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
            _exit(3);
        }
        int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) {
            const int none = -1;
            (void)!write(fds[1], &none, sizeof none);
            _exit(0);
        }
        const int opened = 0;
        (void)!write(fds[1], &opened, sizeof opened);
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            input_event ev{};
            while (read(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev)) {
                if (ev.type == EV_KEY && ev.value == 1) {
                    const int code = ev.code;
                    (void)!write(fds[1], &code, sizeof code);
                }
            }
        }
        _exit(0);
    }
    close(fds[1]);
    int first = -1;
    std::vector<int> got;
    if (read(fds[0], &first, sizeof first) == static_cast<ssize_t>(sizeof first) && first == 0) {
        meanwhile();
        int code = 0;
        while (read(fds[0], &code, sizeof code) == static_cast<ssize_t>(sizeof code)) {
            got.push_back(code);
        }
    } else {
        got.push_back(-1);
    }
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return got;
}

// Types a key on the PS/2 keyboard by writing its scan and key records to
// the keyboard's node: the kernel passes them on as it passes the i8042's,
// to the holder of the grab.
void type_on(const std::string &node, int scan, int code) {
    int fd = open(node.c_str(), O_WRONLY);
    if (fd < 0) {
        return;
    }
    for (int value : {1, 0}) {
        input_event frame[3] = {};
        frame[0].type = EV_MSC;
        frame[0].code = MSC_SCAN;
        frame[0].value = scan;
        frame[1].type = EV_KEY;
        frame[1].code = static_cast<uint16_t>(code);
        frame[1].value = value;
        frame[2].type = EV_SYN;
        (void)!write(fd, frame, sizeof frame);
        std::this_thread::sleep_for(milliseconds(30));
    }
    close(fd);
}

TEST(boot1, step9_keyfilterctl_enables_shows_and_disables_one_keyboard) {
    unplug();
    device_identity id = bluetooth_keyboard();
    id.name = "keyfilter test ctl keyboard";
    id.vendor = 0x1234;
    id.product = 0x5678;
    uhid_keyboard keyboard(id);
    const std::string node = wait_for_node(id.name);
    ASSERT_FALSE(node.empty());
    shell("udevadm settle");
    command_result listed = keyfilterctl("list");
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(line_of(listed.out, node).find("\tBluetooth\t1234:5678\tHID keyboard\tHID usages\tno\t"),
              std::string::npos)
        << listed.out;

    command_result refused = keyfilterctl("enable " + node, "nobody");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("needs root"), std::string::npos) << refused.err;
    refused = keyfilterctl("enable /dev/input/event99");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("No such file or directory"), std::string::npos) << refused.err;
    device_identity mouse_id;
    mouse_id.name = "keyfilter test mouse";
    mouse_id.bustype = BUS_BLUETOOTH;
    mouse_id.keyboard_keys = false;
    mouse_id.pointer = true;
    uhid_keyboard mouse(mouse_id);
    const std::string mouse_node = wait_for_node(mouse_id.name);
    ASSERT_FALSE(mouse_node.empty());
    refused = keyfilterctl("enable " + mouse_node);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("is not a keyboard"), std::string::npos) << refused.err;
    EXPECT_EQ(shell("ls /etc/udev/rules.d/"), "70-keyfilter-keyboard.rules\n")
        << "a refusal changed something";

    const std::string before_enable = access_of(node);
    command_result enabled = keyfilterctl("enable " + node);
    ASSERT_EQ(enabled.status, 0) << enabled.out << enabled.err;
    const std::string unit = unit_of(node);
    EXPECT_NE(enabled.out.find("instance\t" + unit + "\tactive\n"), std::string::npos) << enabled.out;
    // The service's user has an entry of its own; the group is udev's.
    EXPECT_NE(access_of(node).find("user:keyfilter:rw-"), std::string::npos) << access_of(node);
    EXPECT_EQ(access_of(node).rfind("input 660\n", 0), 0U) << access_of(node);
    const std::string clone = wait_for_clone(unit);
    ASSERT_FALSE(clone.empty());
    EXPECT_NE(enabled.out.find("clone\t" + clone + "\n"), std::string::npos) << enabled.out;

    listed = keyfilterctl("list");
    EXPECT_NE(line_of(listed.out, node).find("\tyes\tactive\t" + clone + "\t"), std::string::npos)
        << listed.out;
    EXPECT_NE(line_of(listed.out, clone).find("keyfilter's clone (" + unit + "), not offered"),
              std::string::npos)
        << listed.out;
    command_result status = keyfilterctl("status");
    EXPECT_NE(line_of(status.out, unit).find("\tactive\t" + node + "\t" + clone + "\t"),
              std::string::npos)
        << status.out;
    refused = keyfilterctl("enable " + clone);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("is keyfilter's own clone of a keyboard"), std::string::npos)
        << refused.err;

    command_result disabled = keyfilterctl("disable " + node);
    EXPECT_EQ(disabled.status, 0) << disabled.out << disabled.err;
    EXPECT_NE(disabled.out.find("free\t" + node + "\n"), std::string::npos) << disabled.out;
    EXPECT_NE(unit_property(unit, "ActiveState"), "active");
    int fd = open(node.c_str(), O_RDONLY);
    EXPECT_TRUE(fd >= 0 && grab(fd)) << "the keyboard is not free";
    close(fd);
    EXPECT_EQ(shell("ls /etc/udev/rules.d/"), "70-keyfilter-keyboard.rules\n");
    EXPECT_EQ(access_of(node), before_enable) << "not as before enable";
}

// A keyboard of the ctl steps' own, plugged in and known to udev.
struct ctl_keyboard {
    device_identity id;
    std::unique_ptr<uhid_keyboard> keyboard;
    std::string node;

    explicit ctl_keyboard(const std::string &name, const std::string &uniq = "") {
        id = bluetooth_keyboard();
        id.name = name;
        id.vendor = 0x1234;
        id.product = 0x5679;
        id.uniq = uniq;
        keyboard = std::make_unique<uhid_keyboard>(id);
        wait_until([&] {
            for (const auto &event : event_nodes()) {
                const std::string sys = "/sys/class/input/" + event + "/device/";
                if (read_file(sys + "name") == name && read_file(sys + "uniq") == uniq &&
                    read_file(sys + "phys").find("/keyfilter") == std::string::npos) {
                    node = "/dev/input/" + event;
                }
            }
            return !node.empty();
        }, milliseconds(10000));
        shell("udevadm settle");
    }
};

// keyfilterctl run from a build tree (./build.sh keyfilterctl enable): the
// rule it writes names the installed helper, never the tree's programs,
// which whoever may write the tree could change; with no helper installed
// it refuses and writes nothing.
TEST(boot1, step9b_enable_from_a_build_tree_names_only_the_installed_helper) {
    char *self = realpath("/proc/self/exe", nullptr);
    const std::string exe = self != nullptr ? self : "";
    free(self);
    const std::string build = exe.substr(0, exe.rfind("/tests/"));
    const std::string tree_ctl = build + "/ctl/keyfilterctl";
    ASSERT_EQ(access(tree_ctl.c_str(), X_OK), 0) << tree_ctl;
    ctl_keyboard kb("keyfilter test tree keyboard", "aa:bb:cc:00:00:1f");
    ASSERT_FALSE(kb.node.empty());
    std::string out = shell(tree_ctl + " enable " + kb.node);
    ASSERT_EQ(out.find("[exit "), std::string::npos) << out;
    const std::string rules = shell("cat /etc/udev/rules.d/70-keyfilter-*tree-keyboard*.rules");
    EXPECT_NE(rules.find("RUN+=\"/usr/libexec/keyfilter/keyfilter-helper keymap-changed %k\""),
              std::string::npos)
        << rules;
    EXPECT_EQ(rules.find(build), std::string::npos) << rules;
    EXPECT_EQ(rules.find("/host"), std::string::npos) << rules;
    shell(tree_ctl + " disable " + kb.node);
    shell("mv /usr/libexec/keyfilter/keyfilter-helper /tmp/keyfilter-helper.away");
    out = shell(tree_ctl + " enable " + kb.node + " 2>&1");
    shell("mv /tmp/keyfilter-helper.away /usr/libexec/keyfilter/keyfilter-helper");
    EXPECT_NE(out.find("keyfilter's helper /usr/libexec/keyfilter/keyfilter-helper is not installed"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[exit 256]"), std::string::npos) << out;
    EXPECT_EQ(shell("ls /etc/udev/rules.d/"), "70-keyfilter-keyboard.rules\n");
}

// A grab held elsewhere fails the start; systemd retries it. enable says
// each retry and why, and its own status is that of the last: 0 when the
// grab cleared in time, 1 with the program's reason when it never did.
TEST(boot1, step10_enable_tells_a_retry_from_a_failure) {
    for (bool clears : {true, false}) {
        SCOPED_TRACE(clears ? "held for 10 s" : "held for good");
        ctl_keyboard kb(clears ? "keyfilter test busy keyboard" : "keyfilter test held keyboard");
        ASSERT_FALSE(kb.node.empty());
        int fd = open(kb.node.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_TRUE(grab(fd));
        std::thread release;
        if (clears) {
            release = std::thread([fd] {
                std::this_thread::sleep_for(milliseconds(10000));
                ioctl(fd, EVIOCGRAB, 0);
            });
        }
        command_result enabled = keyfilterctl("enable " + kb.node);
        if (release.joinable()) {
            release.join();
        }
        const std::string unit = unit_of(kb.node);
        EXPECT_NE(enabled.err.find("keyfilterctl: " + unit + " did not start:\nCan't grab " +
                                   kb.node + ": Device or resource busy\n"),
                  std::string::npos)
            << enabled.err;
        EXPECT_NE(enabled.err.find("systemd tries again"), std::string::npos) << enabled.err;
        if (clears) {
            EXPECT_EQ(enabled.status, 0) << enabled.out << enabled.err;
            EXPECT_NE(enabled.out.find("instance\t" + unit + "\tactive"), std::string::npos)
                << enabled.out;
        } else {
            EXPECT_EQ(enabled.status, 1) << enabled.out << enabled.err;
            EXPECT_NE(enabled.err.find("did not start (failed)"), std::string::npos) << enabled.err;
            EXPECT_NE(enabled.err.find("fuser -v " + kb.node), std::string::npos) << enabled.err;
            EXPECT_EQ(enabled.out.find("\tactive"), std::string::npos) << enabled.out;
        }
        close(fd);
        command_result disabled = keyfilterctl("disable " + kb.node);
        EXPECT_EQ(disabled.status, 0) << disabled.out << disabled.err;
        shell("systemctl reset-failed " + unit);
    }
}

// The clone's physical path names the keyboard and carries keyfilter's
// mark; keyfilter refuses to filter it.
TEST(boot1, step11_keyfilter_refuses_its_own_clone) {
    plug_in();
    ASSERT_FALSE(g_live.node.empty());
    ASSERT_TRUE(wait_for_state(g_live.unit, "active", milliseconds(30000))) << journal_of(g_live.unit);
    const std::string clone = wait_for_clone(g_live.unit);
    ASSERT_FALSE(clone.empty());
    const std::string sys = "/sys/class/input/" + clone.substr(strlen("/dev/input/")) + "/device/";
    const std::string input = realpath_of("/sys/class/input/" + g_live.node.substr(strlen("/dev/input/")) + "/device");
    EXPECT_EQ(read_file(sys + "phys"), g_live.node + input.substr(input.rfind('/')) + "/keyfilter")
        << "a uhid keyboard has no phys: its node's path and its input device stand in";
    std::string out = shell("/usr/sbin/keyfilter " + clone);
    EXPECT_NE(out.find("Can't use " + clone + ": it is keyfilter's own clone of a keyboard"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[exit " + std::to_string(255 << 8) + "]"), std::string::npos) << out;
    EXPECT_EQ(unit_property(g_live.unit, "ActiveState"), "active");
}

// Two keyboards of one model, told apart by their unique ids: a rule each,
// an instance each.
TEST(boot1, step12_two_identical_keyboards_get_a_rule_each) {
    ctl_keyboard first("keyfilter test twin keyboard", "aa:bb:cc:00:00:01");
    ctl_keyboard second("keyfilter test twin keyboard", "aa:bb:cc:00:00:02");
    ASSERT_FALSE(first.node.empty());
    ASSERT_FALSE(second.node.empty());
    ASSERT_NE(first.node, second.node);
    for (const ctl_keyboard *kb : {&first, &second}) {
        command_result enabled = keyfilterctl("enable " + kb->node);
        EXPECT_EQ(enabled.status, 0) << enabled.out << enabled.err;
        EXPECT_EQ(enabled.err.find("matches every keyboard"), std::string::npos) << enabled.err;
    }
    const std::string rules = shell("ls /etc/udev/rules.d/");
    EXPECT_NE(rules.find("70-keyfilter-1234-5679-keyfilter-test-twin-keyboard-aa-bb-cc-00-00-01.rules"),
              std::string::npos)
        << rules;
    EXPECT_NE(rules.find("70-keyfilter-1234-5679-keyfilter-test-twin-keyboard-aa-bb-cc-00-00-02.rules"),
              std::string::npos)
        << rules;
    for (const ctl_keyboard *kb : {&first, &second}) {
        EXPECT_EQ(unit_property(unit_of(kb->node), "ActiveState"), "active");
        command_result disabled = keyfilterctl("disable " + kb->node);
        EXPECT_EQ(disabled.status, 0) << disabled.out << disabled.err;
    }
    EXPECT_EQ(shell("ls /etc/udev/rules.d/"), "70-keyfilter-keyboard.rules\n");
}

// A hwdb fix applied while the service runs gives the keyboard a key code
// its clone lacks: the change event restarts the instance, whose new clone
// has it. F1 becomes KEY_PROG1 (not a letter: a keyboard without one of the
// first keys would no longer be a keyboard to udev).
TEST(boot1, step13_a_key_map_changed_while_it_runs_reaches_the_clone) {
    ctl_keyboard kb("keyfilter test keymap keyboard");
    ASSERT_FALSE(kb.node.empty());
    command_result enabled = keyfilterctl("enable " + kb.node);
    ASSERT_EQ(enabled.status, 0) << enabled.out << enabled.err;
    const std::string unit = unit_of(kb.node);
    const std::string invocation = unit_property(unit, "InvocationID");
    const std::string old_clone = wait_for_clone(unit);
    std::ofstream("/etc/udev/hwdb.d/90-keyfilter-test.hwdb")
        << "evdev:name:keyfilter test keymap keyboard:*\n KEYBOARD_KEY_7003a=prog1\n";
    std::string out = shell("systemd-hwdb update && udevadm trigger --action=change --settle " + kb.node);
    ASSERT_EQ(out.find("[exit "), std::string::npos) << out;
    ASSERT_TRUE(wait_until([&] { return unit_property(unit, "InvocationID") != invocation &&
                                        unit_property(unit, "ActiveState") == "active"; },
                           milliseconds(30000)))
        << unit << " was not restarted: " << journal_of(unit)
        << shell("journalctl -b --no-pager -o short-precise -n 80");
    const std::string clone_node = wait_for_clone(unit);
    ASSERT_FALSE(clone_node.empty());
    node_reader clone(clone_node);
    EXPECT_TRUE(wait_for_filtering(*kb.keyboard, clone, usage_f1, KEY_PROG1))
        << "the remapped key does not come out of the clone";
    // One clone: the old one, which lacks the key, is gone.
    EXPECT_NE(clone_node, old_clone);
    EXPECT_EQ(access(old_clone.c_str(), F_OK), -1) << old_clone << " is still there";
    unlink("/etc/udev/hwdb.d/90-keyfilter-test.hwdb");
    shell("systemd-hwdb update");
    command_result disabled = keyfilterctl("disable " + kb.node);
    EXPECT_EQ(disabled.status, 0) << disabled.out << disabled.err;
}

// The key codes of the letters a to z, in the order of their HID usages
// (0x04 to 0x1d).
constexpr int letter_codes[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                  KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                  KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};

// Types letters on a thread of its own at about nine a second, as a person
// does while the service restarts, each with the modifier bits given; what
// it typed, as key codes.
struct typist {
    uhid_keyboard &keyboard;
    unsigned char modifiers;
    std::atomic<bool> stopping{false};
    std::vector<int> typed;
    std::thread thread;

    explicit typist(uhid_keyboard &k, unsigned char mods = 0) : keyboard(k), modifiers(mods) {
        thread = std::thread([this] {
            for (int i = 0; !stopping; i++) {
                keyboard.report(modifiers, {static_cast<unsigned char>(0x04 + i % 26)});
                std::this_thread::sleep_for(milliseconds(40));
                keyboard.report(modifiers, {});
                typed.push_back(letter_codes[i % 26]);
                std::this_thread::sleep_for(milliseconds(70));
            }
        });
    }
    ~typist() { finish(); }
    std::vector<int> finish() {
        stopping = true;
        if (thread.joinable()) {
            thread.join();
        }
        return typed;
    }
};

// The letters pressed in a reader's events, in order.
std::vector<int> letters_pressed(const node_reader &reader) {
    std::vector<int> got;
    for (const auto &[code, value] : key_events(reader.snapshot())) {
        if (value == 1 && std::find(std::begin(letter_codes), std::end(letter_codes), code) !=
                              std::end(letter_codes)) {
            got.push_back(code);
        }
    }
    return got;
}

// The keys a reader's events leave down.
std::vector<int> left_down(const node_reader &reader) {
    std::map<int, int> last;
    for (const auto &[code, value] : key_events(reader.snapshot())) {
        last[code] = value;
    }
    std::vector<int> down;
    for (const auto &[code, value] : last) {
        if (value != 0) {
            down.push_back(code);
        }
    }
    return down;
}

// What lost, doubled and unfiltered come to: typed against what the clone
// and the keyboard's other reader got.
struct typing_tally {
    size_t typed, reached, lost, doubled, unfiltered;
};

typing_tally tally(const std::vector<int> &typed, const node_reader &clone, const node_reader &desktop) {
    const std::vector<int> got = letters_pressed(clone);
    // Lost and doubled, by the longest common run of the two sequences.
    std::vector<std::vector<size_t>> common(typed.size() + 1, std::vector<size_t>(got.size() + 1, 0));
    for (size_t i = typed.size(); i-- > 0;) {
        for (size_t j = got.size(); j-- > 0;) {
            common[i][j] = typed[i] == got[j] ? common[i + 1][j + 1] + 1
                                              : std::max(common[i + 1][j], common[i][j + 1]);
        }
    }
    const size_t matched = common[0][0];
    return {typed.size(), got.size(), typed.size() - matched, got.size() - matched,
            letters_pressed(desktop).size()};
}

std::string input_number_of(const std::string &node) {
    const std::string input = realpath_of("/sys/class/input/" + node.substr(strlen("/dev/input/")) + "/device");
    return input.substr(input.rfind('/') + 1);
}

// Change events come for many reasons (a plain udevadm trigger, a package
// that reloads its rules): only a changed key map restarts the filter, so
// that a key held meanwhile stays down and the start limit is never hit.
TEST(boot1, step13b_plain_triggers_leave_the_instance_alone) {
    ASSERT_TRUE(g_live.keyboard);
    ASSERT_TRUE(wait_for_state(g_live.unit, "active", milliseconds(30000))) << journal_of(g_live.unit);
    const std::string pid = unit_property(g_live.unit, "MainPID");
    for (int i = 0; i < 6; i++) {
        shell(i % 2 == 0 ? "udevadm trigger --settle"
                         : "udevadm trigger --action=change --subsystem-match=input --settle");
        std::this_thread::sleep_for(milliseconds(1500));
    }
    EXPECT_EQ(unit_property(g_live.unit, "MainPID"), pid) << journal_of(g_live.unit);
    EXPECT_EQ(unit_property(g_live.unit, "ActiveState"), "active");
    EXPECT_EQ(unit_property(g_live.unit, "NRestarts"), "0");
}

// An upgrade (here a reinstall: the same maintainer scripts run) restarts
// each instance once, on the new binary.
TEST(boot1, step13c_an_upgrade_restarts_each_instance_once) {
    ASSERT_TRUE(g_live.keyboard);
    ASSERT_TRUE(wait_for_state(g_live.unit, "active", milliseconds(30000)));
    shell("systemctl reset-failed " + g_live.unit);
    const std::string clone_node = wait_for_clone(g_live.unit);
    const std::string pid = unit_property(g_live.unit, "MainPID");
    // The next version: this package with a higher version number.
    const std::string deb = "/tmp/" + g_package.substr(g_package.rfind('/') + 1);
    std::string out = shell("rm -rf /tmp/next && dpkg-deb -R " + deb + " /tmp/next && "
                            "sed -i 's/^Version: .*/&+next1/' /tmp/next/DEBIAN/control && "
                            "dpkg-deb -b /tmp/next /tmp/keyfilter-next.deb >/dev/null");
    ASSERT_EQ(out.find("[exit "), std::string::npos) << out;
    // A rule today's keyfilterctl wrote ran keyfilterctl itself as root
    // (from a build tree, too): the upgrade makes it run the helper.
    const std::string old_rule = "/etc/udev/rules.d/70-keyfilter-0000-0000-test-old.rules";
    std::ofstream(old_rule) << "# Made by keyfilterctl enable /dev/input/event99\n"
                               "ACTION==\"change\", SUBSYSTEM==\"input\", ATTRS{name}==\"none\", "
                               "RUN+=\"/home/me/keyfilter/build/run/ctl/keyfilterctl keymap-changed %k\"\n";
    std::this_thread::sleep_for(milliseconds(1100));
    const std::string since = trimmed(shell("date +@%s"));
    std::this_thread::sleep_for(milliseconds(1100));
    node_reader clone(clone_node);
    node_reader desktop(g_live.node);
    std::vector<int> typed;
    {
        typist typing(*g_live.keyboard);
        out = shell("apt-get install -y -q /tmp/keyfilter-next.deb");
        ASSERT_EQ(out.find("[exit "), std::string::npos) << out;
        ASSERT_TRUE(wait_for_state(g_live.unit, "active", milliseconds(30000)));
        std::this_thread::sleep_for(milliseconds(1000));
        typed = typing.finish();
    }
    std::this_thread::sleep_for(milliseconds(2000));
    const std::string starts = trimmed(shell("journalctl --no-pager -o cat -u " + g_live.unit +
                                             " --since=" + since +
                                             " | grep -c '^Virtual keyboard device'"));
    EXPECT_EQ(starts, "1") << journal_of(g_live.unit);
    const std::string new_pid = unit_property(g_live.unit, "MainPID");
    EXPECT_NE(new_pid, pid) << "not restarted";
    EXPECT_EQ(shell("readlink /proc/" + new_pid + "/exe"), "/usr/sbin/keyfilter\n") << "not the new binary";
    EXPECT_EQ(clone_of(g_live.unit), clone_node);
    EXPECT_NE(read_file(old_rule).find("RUN+=\"/usr/libexec/keyfilter/keyfilter-helper keymap-changed %k\""),
              std::string::npos)
        << read_file(old_rule);
    unlink(old_rule.c_str());
    shell("udevadm control --reload");
    const typing_tally t = tally(typed, clone, desktop);
    std::printf("an upgrade while typing: %zu letters typed, %zu lost, %zu doubled, %zu unfiltered\n",
                t.typed, t.lost, t.doubled, t.unfiltered);
    EXPECT_EQ(t.lost + t.doubled + t.unfiltered, 0U);
}

// Restarts while a keyboard types: the same clone (node and input device)
// throughout, every letter once and in order, none read unfiltered from
// the keyboard itself (the grab is never let go), the unit active after
// each. The start limit (20 starts a minute) is reset between rounds of
// ten: 30 restarts come faster than that.
TEST(boot1, step13d_restarts_while_typing_keep_the_clone_and_lose_nothing) {
    ASSERT_TRUE(g_live.keyboard);
    ASSERT_TRUE(wait_for_state(g_live.unit, "active", milliseconds(30000)));
    shell("systemctl reset-failed " + g_live.unit);
    const std::string clone_node = wait_for_clone(g_live.unit);
    ASSERT_FALSE(clone_node.empty());
    const std::string input = input_number_of(clone_node);
    node_reader clone(clone_node);
    node_reader desktop(g_live.node);
    typist typing(*g_live.keyboard);
    int active_after = 0;
    for (int i = 0; i < 30; i++) {
        std::this_thread::sleep_for(milliseconds(1200));
        if (i % 10 == 9) {
            shell("systemctl reset-failed " + g_live.unit);
        }
        const std::string out = shell("systemctl restart " + g_live.unit);
        EXPECT_EQ(out.find("[exit "), std::string::npos) << out << journal_of(g_live.unit);
        active_after += unit_property(g_live.unit, "ActiveState") == "active" ? 1 : 0;
        EXPECT_EQ(clone_of(g_live.unit), clone_node) << "restart " << i;
    }
    std::this_thread::sleep_for(milliseconds(1000));
    const std::vector<int> typed = typing.finish();
    std::this_thread::sleep_for(milliseconds(500));
    const typing_tally t = tally(typed, clone, desktop);
    std::printf("30 restarts while typing: %zu letters typed, %zu reached the clone, %zu lost, %zu "
                "doubled, %zu read unfiltered from the keyboard; clone %s (%s) before and %s (%s) "
                "after; active after %d of 30\n",
                t.typed, t.reached, t.lost, t.doubled, t.unfiltered, clone_node.c_str(), input.c_str(),
                clone_of(g_live.unit).c_str(), input_number_of(clone_of(g_live.unit)).c_str(), active_after);
    EXPECT_EQ(active_after, 30);
    EXPECT_EQ(t.lost, 0U);
    EXPECT_EQ(t.doubled, 0U);
    EXPECT_EQ(t.unfiltered, 0U);
    EXPECT_EQ(input_number_of(clone_of(g_live.unit)), input);
    EXPECT_TRUE(left_down(clone).empty());
    EXPECT_NE(journal_of(g_live.unit).find("Handed on to the next run"), std::string::npos);
}

// Left Shift held across a restart: every letter typed while it is down,
// before, during and after the restart, comes out shifted.
TEST(boot1, step13e_shift_held_across_a_restart_shifts_every_letter) {
    ASSERT_TRUE(wait_for_state(g_live.unit, "active", milliseconds(30000)));
    const std::string clone_node = wait_for_clone(g_live.unit);
    node_reader clone(clone_node);
    typist typing(*g_live.keyboard, 0x02);
    std::this_thread::sleep_for(milliseconds(700));
    shell("systemctl restart " + g_live.unit);
    std::this_thread::sleep_for(milliseconds(700));
    typing.finish();
    g_live.keyboard->report(0, {});
    std::this_thread::sleep_for(milliseconds(500));
    const keys_t events = key_events(clone.snapshot());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), (std::pair<int, int>{KEY_LEFTSHIFT, 1}));
    EXPECT_EQ(events.back(), (std::pair<int, int>{KEY_LEFTSHIFT, 0}));
    EXPECT_EQ(std::count(events.begin(), events.end(), std::pair<int, int>{KEY_LEFTSHIFT, 0}), 1)
        << "Shift let go before the last letter";
    EXPECT_GE(letters_pressed(clone).size(), 8U);
}

// Bursts (Left Ctrl and a letter in one report, one time stamp) typed
// throughout restarts: the clone gets the letter before Ctrl, as the filter
// writes a burst, and the keyboard's other reader gets none of them.
TEST(boot1, step13f_bursts_through_restarts_are_always_filtered) {
    ASSERT_TRUE(wait_for_state(g_live.unit, "active", milliseconds(30000)));
    shell("systemctl reset-failed " + g_live.unit);
    const std::string clone_node = wait_for_clone(g_live.unit);
    node_reader clone(clone_node);
    node_reader desktop(g_live.node);
    std::atomic<bool> stopping{false};
    int bursts = 0;
    std::thread typing([&] {
        while (!stopping) {
            g_live.keyboard->report(0x01, {0x06}); // Left Ctrl and C
            std::this_thread::sleep_for(milliseconds(60));
            g_live.keyboard->report(0, {});
            bursts++;
            std::this_thread::sleep_for(milliseconds(140));
        }
    });
    for (int i = 0; i < 5; i++) {
        std::this_thread::sleep_for(milliseconds(1000));
        shell("systemctl restart " + g_live.unit);
    }
    std::this_thread::sleep_for(milliseconds(800));
    stopping = true;
    typing.join();
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_TRUE(key_events(desktop.snapshot()).empty()) << "read unfiltered from the keyboard";
    const keys_t events = key_events(clone.snapshot());
    int unfiltered = 0;
    for (size_t i = 0; i + 1 < events.size(); i++) {
        unfiltered += events[i] == std::pair<int, int>{KEY_LEFTCTRL, 1} &&
                              events[i + 1] == std::pair<int, int>{KEY_C, 1}
                          ? 1
                          : 0;
    }
    std::printf("%d bursts through 5 restarts: %d reached the clone with Ctrl first\n", bursts, unfiltered);
    EXPECT_EQ(unfiltered, 0);
    EXPECT_TRUE(left_down(clone).empty());
}

// A crash is a restart too: after the automatic restart the same clone, and
// no key left down on it.
TEST(boot1, step13g_a_crash_keeps_the_clone_and_leaves_no_key_down) {
    ASSERT_TRUE(wait_for_state(g_live.unit, "active", milliseconds(30000)));
    shell("systemctl reset-failed " + g_live.unit);
    const std::string clone_node = wait_for_clone(g_live.unit);
    const std::string input = input_number_of(clone_node);
    node_reader clone(clone_node);
    const std::string pid = unit_property(g_live.unit, "MainPID");
    {
        typist typing(*g_live.keyboard);
        std::this_thread::sleep_for(milliseconds(600));
        shell("kill -SEGV " + pid);
        ASSERT_TRUE(wait_until([&] { return unit_property(g_live.unit, "MainPID") != pid &&
                                            unit_property(g_live.unit, "ActiveState") == "active"; },
                               milliseconds(20000)))
            << journal_of(g_live.unit);
        std::this_thread::sleep_for(milliseconds(600));
    }
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(clone_of(g_live.unit), clone_node) << journal_of(g_live.unit);
    // The same device, not a new one that got the same node.
    EXPECT_EQ(input_number_of(clone_node), input);
    EXPECT_TRUE(left_down(clone).empty());
    EXPECT_TRUE(wait_for_filtering(*g_live.keyboard, clone));
}

// Ten restarts by hand in 20 s: active after each, never refused.
TEST(boot1, step13h_ten_restarts_in_20_s_leave_it_active) {
    ASSERT_TRUE(wait_for_state(g_live.unit, "active", milliseconds(30000)));
    shell("systemctl reset-failed " + g_live.unit);
    for (int i = 0; i < 10; i++) {
        const auto start = std::chrono::steady_clock::now();
        const std::string out = shell("systemctl restart " + g_live.unit);
        EXPECT_EQ(out.find("[exit "), std::string::npos) << out;
        EXPECT_EQ(unit_property(g_live.unit, "ActiveState"), "active") << "restart " << i;
        std::this_thread::sleep_until(start + milliseconds(2000));
    }
    EXPECT_NE(unit_property(g_live.unit, "Result"), "start-limit-hit");
}

// A stop with Shift held: Shift stays down on the clone (for the desktop)
// and what is typed meanwhile still reaches it; once Shift is up the
// keyboard is free, the clone gone, and nothing of the instance is left in
// systemd's store.
TEST(boot1, step13i_a_stop_with_shift_held_keeps_it_down_until_it_is_released) {
    ASSERT_TRUE(wait_for_state(g_live.unit, "active", milliseconds(30000)));
    const std::string clone_node = wait_for_clone(g_live.unit);
    node_reader clone(clone_node);
    node_reader desktop(g_live.node);
    g_live.keyboard->report(0x02, {});
    std::this_thread::sleep_for(milliseconds(300));
    shell("systemctl stop --no-block " + g_live.unit);
    std::this_thread::sleep_for(milliseconds(500));
    g_live.keyboard->report(0x02, {usage_a});
    g_live.keyboard->report(0x02, {});
    std::this_thread::sleep_for(milliseconds(300));
    g_live.keyboard->report(0, {});
    EXPECT_TRUE(wait_for_state(g_live.unit, "inactive", milliseconds(10000)));
    EXPECT_EQ(key_events(clone.snapshot()),
              (keys_t{{KEY_LEFTSHIFT, 1}, {KEY_A, 1}, {KEY_A, 0}, {KEY_LEFTSHIFT, 0}}));
    EXPECT_EQ(access(clone_node.c_str(), F_OK), -1) << "the clone is still there";
    EXPECT_EQ(unit_property(g_live.unit, "NFileDescriptorStore"), "0");
    g_live.keyboard->tap(usage_b);
    EXPECT_TRUE(wait_until([&] { return desktop.saw_key(KEY_B, 0); }, milliseconds(3000)))
        << "the keyboard is not free";
    shell("systemctl start " + g_live.unit);
    EXPECT_TRUE(wait_for_state(g_live.unit, "active", milliseconds(30000)));
}

// Two keyboards filtered: with one unit's own user, groups and sandbox, a
// probe opens that unit's keyboard (read-write), and neither its clone (it
// has no need) nor the other keyboard or the other's clone. Each instance's
// keys and lights still work.
TEST(boot1, step14_an_instance_opens_its_own_keyboard_only) {
    ctl_keyboard mine("keyfilter test own keyboard", "aa:bb:cc:00:00:0a");
    ctl_keyboard other("keyfilter test other keyboard", "aa:bb:cc:00:00:0b");
    ASSERT_FALSE(mine.node.empty());
    ASSERT_FALSE(other.node.empty());
    for (const ctl_keyboard *kb : {&mine, &other}) {
        command_result enabled = keyfilterctl("enable " + kb->node);
        ASSERT_EQ(enabled.status, 0) << enabled.out << enabled.err;
    }
    const std::string unit = unit_of(mine.node);
    const std::string clone = wait_for_clone(unit);
    const std::string other_clone = wait_for_clone(unit_of(other.node));
    ASSERT_FALSE(clone.empty());
    ASSERT_FALSE(other_clone.empty());
    shell("udevadm settle");
    std::ifstream unit_in("/lib/systemd/system/keyfilter@.service");
    std::ofstream probe("/etc/systemd/system/keyfilter-probe@.service");
    std::string line;
    while (std::getline(unit_in, line)) {
        if (line.rfind("Type=", 0) == 0) {
            line = "Type=oneshot";
        } else if (line.rfind("ExecStart=", 0) == 0) {
            line = "ExecStart=/bin/sh -c 'if exec 3<>/dev/input/%I; then echo keyboard opens; else "
                   "echo keyboard refused; fi; for n in " + clone + " " + other.node + " " +
                   other_clone +
                   "; do if dd if=$n of=/dev/null bs=24 count=0 2>/dev/null; then echo $n opens; "
                   "else echo $n refused; fi; done'";
        } else if (line.rfind("Restart", 0) == 0 || line.rfind("BindsTo", 0) == 0) {
            continue;
        }
        probe << line << "\n";
    }
    probe.close();
    const std::string probe_unit = "keyfilter-probe@" + mine.node.substr(strlen("/dev/input/")) + ".service";
    shell("systemctl daemon-reload && systemctl start " + probe_unit);
    const std::string said = shell("journalctl --no-pager -o cat _SYSTEMD_UNIT=" + probe_unit);
    const std::string rights = shell("ls -l " + other.node + " " + mine.node + " " + clone + " " +
                                     other_clone + " && getfacl -p " + other.node);
    EXPECT_NE(said.find("keyboard opens"), std::string::npos) << said;
    for (const std::string &node : {clone, other.node, other_clone}) {
        EXPECT_NE(said.find(node + " refused"), std::string::npos) << said << rights;
    }
    // The services themselves filter and pass lights.
    for (const ctl_keyboard *kb : {&mine, &other}) {
        const std::string its_clone = kb == &mine ? clone : other_clone;
        node_reader clone_reader(its_clone);
        EXPECT_TRUE(wait_for_filtering(*kb->keyboard, clone_reader, usage_b, KEY_B)) << kb->node;
        EXPECT_TRUE(light_reaches_the_keyboard(*kb->keyboard, its_clone, LED_NUML))
            << "Num Lock did not reach " << kb->node;
    }
    unlink("/etc/systemd/system/keyfilter-probe@.service");
    shell("systemctl daemon-reload");
    for (const ctl_keyboard *kb : {&mine, &other}) {
        command_result disabled = keyfilterctl("disable " + kb->node);
        EXPECT_EQ(disabled.status, 0) << disabled.out << disabled.err;
    }
}

// A keyboard on another seat (what loginctl attach does: ID_SEAT on its
// input device) has its clone on that seat too.
TEST(boot1, step14b_the_clone_is_on_its_keyboard_s_seat) {
    std::ofstream("/etc/udev/rules.d/72-keyfilter-test-seat.rules")
        << "SUBSYSTEM==\"input\", KERNEL==\"input*\", ATTR{name}==\"keyfilter test seat keyboard\", "
           "TAG+=\"seat\", ENV{ID_SEAT}=\"seat1\"\n";
    shell("udevadm control --reload");
    ctl_keyboard kb("keyfilter test seat keyboard", "aa:bb:cc:00:00:0c");
    ASSERT_FALSE(kb.node.empty());
    command_result enabled = keyfilterctl("enable " + kb.node);
    ASSERT_EQ(enabled.status, 0) << enabled.out << enabled.err;
    const std::string clone = wait_for_clone(unit_of(kb.node));
    ASSERT_FALSE(clone.empty());
    shell("udevadm settle");
    const std::string properties = shell("udevadm info -q property " + clone);
    EXPECT_NE(properties.find("\nID_SEAT=seat1\n"), std::string::npos) << properties;
    command_result disabled = keyfilterctl("disable " + kb.node);
    EXPECT_EQ(disabled.status, 0) << disabled.out << disabled.err;
    unlink("/etc/udev/rules.d/72-keyfilter-test-seat.rules");
    shell("udevadm control --reload");
}

// A keyboard's name is its own to pick: one with line breaks adds no
// assignment to the status keyfilter sends systemd, and is shown escaped.
TEST(boot1, step14c_a_name_with_line_breaks_is_sent_escaped) {
    const std::string name = "keyfilter test\nSTOPPING=1\nSTATUS=forged";
    ctl_keyboard kb(name, "aa:bb:cc:00:00:0d");
    ASSERT_FALSE(kb.node.empty());
    command_result enabled = keyfilterctl("enable " + kb.node);
    ASSERT_EQ(enabled.status, 0) << enabled.out << enabled.err;
    const std::string unit = unit_of(kb.node);
    const std::string clone = wait_for_clone(unit);
    ASSERT_FALSE(clone.empty()) << unit_property(unit, "StatusText");
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_EQ(unit_property(unit, "StatusText"),
              "Filtering " + kb.node + " (keyfilter test\\x0aSTOPPING=1\\x0aSTATUS=forged) into its clone " +
                  clone);
    EXPECT_EQ(unit_property(unit, "ActiveState"), "active");
    EXPECT_EQ(unit_property(unit, "SubState"), "running");
    command_result listed = keyfilterctl("list");
    EXPECT_NE(listed.out.find("keyfilter test\\x0aSTOPPING=1\\x0aSTATUS=forged"), std::string::npos)
        << listed.out;
    EXPECT_EQ(listed.out.find("\nSTOPPING=1"), std::string::npos) << listed.out;
    command_result disabled = keyfilterctl("disable " + kb.node);
    EXPECT_EQ(disabled.status, 0) << disabled.out << disabled.err;
}

// A keyboard unplugged while its instance starts (a KVM switch, a wake from
// suspend): an unplug like any other, no failed start, the unit inactive.
TEST(boot1, step14d_an_unplug_during_a_start_is_no_failure) {
    int round = 0;
    for (int delay_ms : {200, 350, 500}) {
        auto kb = std::make_unique<ctl_keyboard>("keyfilter test unplugged keyboard",
                                                 "aa:bb:cc:00:01:0" + std::to_string(round++));
        ASSERT_FALSE(kb->node.empty());
        command_result enabled = keyfilterctl("enable " + kb->node);
        ASSERT_EQ(enabled.status, 0) << enabled.out << enabled.err;
        const std::string unit = unit_of(kb->node);
        shell("systemctl stop " + unit);
        const std::string since = trimmed(shell("date +@%s.%N"));
        shell("systemctl start --no-block " + unit);
        std::this_thread::sleep_for(milliseconds(delay_ms));
        kb.reset();
        EXPECT_TRUE(wait_for_state(unit, "inactive", milliseconds(20000)))
            << unit_property(unit, "ActiveState");
        const std::string journal =
            shell("journalctl --no-pager -o cat -u " + unit + " --since " + since);
        EXPECT_EQ(journal.find("Failed"), std::string::npos) << "after " << delay_ms << " ms:\n"
                                                             << journal;
        EXPECT_EQ(unit_property(unit, "Result"), "success") << journal;
        shell("rm -f /etc/udev/rules.d/70-keyfilter-*unplugged*; udevadm control --reload");
    }
}

// Every HID device on one Bluetooth adapter has the adapter's address as its
// physical path: each clone still belongs to its own keyboard, for its key
// map (a plain trigger restarts neither, though their keys differ) and for
// its seat.
TEST(boot1, step14e_keyboards_that_share_a_physical_path_each_keep_their_own_clone) {
    std::ofstream("/etc/udev/hwdb.d/90-keyfilter-test-shared.hwdb")
        << "evdev:name:keyfilter test shared keyboard B:*\n KEYBOARD_KEY_7003a=prog1\n";
    std::ofstream("/etc/udev/rules.d/72-keyfilter-test-shared-seat.rules")
        << "SUBSYSTEM==\"input\", KERNEL==\"input*\", ATTR{name}==\"keyfilter test shared keyboard B\", "
           "TAG+=\"seat\", ENV{ID_SEAT}=\"seat1\"\n";
    shell("systemd-hwdb update && udevadm control --reload");
    auto make = [](const std::string &name, const std::string &uniq) {
        device_identity id = bluetooth_keyboard();
        id.name = name;
        id.vendor = 0x1234;
        id.product = 0x567a;
        id.uniq = uniq;
        id.phys = "11:22:33:44:55:66";
        return id;
    };
    const device_identity ids[2] = {make("keyfilter test shared keyboard A", "aa:bb:cc:00:00:21"),
                                    make("keyfilter test shared keyboard B", "aa:bb:cc:00:00:22")};
    std::unique_ptr<uhid_keyboard> keyboards[2];
    std::string nodes[2];
    for (int i = 0; i < 2; i++) {
        keyboards[i] = std::make_unique<uhid_keyboard>(ids[i]);
        nodes[i] = wait_for_node(ids[i].name);
        ASSERT_FALSE(nodes[i].empty());
    }
    shell("udevadm settle");
    ASSERT_EQ(read_file("/sys/class/input/" + nodes[0].substr(11) + "/device/phys"),
              read_file("/sys/class/input/" + nodes[1].substr(11) + "/device/phys"));
    std::string pids[2];
    std::string clones[2];
    for (int i = 0; i < 2; i++) {
        command_result enabled = keyfilterctl("enable " + nodes[i]);
        ASSERT_EQ(enabled.status, 0) << enabled.out << enabled.err;
        clones[i] = wait_for_clone(unit_of(nodes[i]));
        ASSERT_FALSE(clones[i].empty());
        pids[i] = unit_property(unit_of(nodes[i]), "MainPID");
    }
    for (int i = 0; i < 3; i++) {
        shell(i % 2 == 0 ? "udevadm trigger --settle"
                         : "udevadm trigger --action=change --subsystem-match=input --settle");
        std::this_thread::sleep_for(milliseconds(1500));
    }
    shell("udevadm settle");
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(unit_property(unit_of(nodes[i]), "MainPID"), pids[i]) << journal_of(unit_of(nodes[i]));
        const std::string properties = shell("udevadm info -q property " + clones[i]);
        EXPECT_EQ(properties.find("\nID_SEAT=seat1\n") != std::string::npos, i == 1) << properties;
        // The clone's mark names its own keyboard's input device.
        const std::string input = realpath_of("/sys/class/input/" + nodes[i].substr(11) + "/device");
        EXPECT_NE(read_file("/sys/class/input/" + clones[i].substr(11) + "/device/phys")
                      .find("/" + input.substr(input.rfind('/') + 1) + "/keyfilter"),
                  std::string::npos);
    }
    for (int i = 0; i < 2; i++) {
        command_result disabled = keyfilterctl("disable " + nodes[i]);
        EXPECT_EQ(disabled.status, 0) << disabled.out << disabled.err;
    }
    unlink("/etc/udev/hwdb.d/90-keyfilter-test-shared.hwdb");
    unlink("/etc/udev/rules.d/72-keyfilter-test-shared-seat.rules");
    shell("systemd-hwdb update && udevadm control --reload");
}

// A keyboard moved to another seat while it is filtered (what loginctl
// attach does: a rule that gives its input device ID_SEAT, and a change
// event for it and what is below it) takes its clone along at once, with
// no restart; flushed back (loginctl flush-devices), the clone follows too.
TEST(boot1, step14f_a_seat_change_reaches_the_clone_without_a_restart) {
    ctl_keyboard kb("keyfilter test moved keyboard", "aa:bb:cc:00:00:0e");
    ASSERT_FALSE(kb.node.empty());
    command_result enabled = keyfilterctl("enable " + kb.node);
    ASSERT_EQ(enabled.status, 0) << enabled.out << enabled.err;
    const std::string unit = unit_of(kb.node);
    const std::string clone = wait_for_clone(unit);
    ASSERT_FALSE(clone.empty());
    shell("udevadm settle");
    const std::string pid = unit_property(unit, "MainPID");
    const std::string input = realpath_of("/sys/class/input/" + kb.node.substr(11) + "/device");
    auto clone_seat = [&] {
        const std::string properties = shell("udevadm info -q property " + clone);
        const size_t at = properties.find("\nID_SEAT=");
        return at == std::string::npos ? std::string()
                                        : properties.substr(at + 9, properties.find('\n', at + 1) - at - 9);
    };
    const std::string rule = "/etc/udev/rules.d/72-seat-keyfilter-test.rules";
    std::ofstream(rule) << "TAG==\"seat\", DEVPATH==\"" << input.substr(4)
                        << "\", ENV{ID_SEAT}=\"seat1\"\n";
    shell("udevadm control --reload && udevadm trigger --action=change --parent-match=" + input);
    EXPECT_TRUE(wait_until([&] { return clone_seat() == "seat1"; }, milliseconds(1000)))
        << "clone seat '" << clone_seat() << "'\n" << shell("udevadm info -q property " + kb.node);
    unlink(rule.c_str());
    shell("udevadm control --reload && udevadm trigger --action=change --parent-match=" + input);
    EXPECT_TRUE(wait_until([&] { return clone_seat().empty(); }, milliseconds(1000)))
        << "clone seat '" << clone_seat() << "'";
    EXPECT_EQ(unit_property(unit, "MainPID"), pid) << journal_of(unit);
    command_result disabled = keyfilterctl("disable " + kb.node);
    EXPECT_EQ(disabled.status, 0) << disabled.out << disabled.err;
}

// The README's commands, as written, on the guest's own PS/2 keyboard (the
// laptop keyboard keyfilter is for). Their output is printed for the README.
TEST(boot1, step15_the_readme_s_commands_work_on_the_laptop_keyboard) {
    const std::string keyboard = "/dev/input/by-path/platform-i8042-serio-0-event-kbd";
    ASSERT_TRUE(wait_until([&] { return access(keyboard.c_str(), F_OK) == 0; }, milliseconds(10000)))
        << shell("ls -l /dev/input/by-path/");
    const std::string listing = shell("ls -l /dev/input/by-path/");
    std::printf("$ ls -l /dev/input/by-path/\n%s", listing.c_str());
    EXPECT_NE(listing.find("platform-i8042-serio-0-event-kbd -> ../event"), std::string::npos) << listing;
    command_result enabled = keyfilterctl("enable " + keyboard);
    std::printf("$ keyfilterctl enable %s\n%s%s", keyboard.c_str(), enabled.out.c_str(), enabled.err.c_str());
    ASSERT_EQ(enabled.status, 0) << enabled.out << enabled.err;
    EXPECT_NE(enabled.out.find("rule\t/etc/udev/rules.d/"
                               "70-keyfilter-0001-0001-at-translated-set-2-keyboard-platform-i8042-serio-0.rules\n"),
              std::string::npos)
        << enabled.out;
    EXPECT_EQ(enabled.err, "");
    for (const char *command : {"status", "list"}) {
        command_result r = keyfilterctl(command);
        std::printf("$ keyfilterctl %s\n%s%s", command, r.out.c_str(), r.err.c_str());
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // The clone has a stable link beside the keyboard's own, and a user in
    // group input reads it, as they read the keyboard with no filter.
    const std::string clone = wait_for_clone(unit_of("/dev/input/" + std::string(basename(realpath(keyboard.c_str(), nullptr)))));
    ASSERT_FALSE(clone.empty());
    shell("udevadm settle");
    char *linked = realpath((keyboard + "-keyfilter").c_str(), nullptr);
    EXPECT_EQ(linked != nullptr ? std::string(linked) : "", clone) << shell("ls -l /dev/input/by-path/");
    free(linked);
    make_input_user();
    const std::string node = realpath(keyboard.c_str(), nullptr);
    const std::vector<int> read_back = presses_read_as_input_user(clone, milliseconds(3000), [&] {
        type_on(node, 0x30, KEY_B);
        type_on(node, 0x2e, KEY_C);
    });
    EXPECT_EQ(read_back, (std::vector<int>{KEY_B, KEY_C})) << access_of(clone);
    const std::string devices = shell("grep -B2 -A3 'N: Name=\"AT Translated Set 2 keyboard\"' /proc/bus/input/devices");
    std::printf("$ /proc/bus/input/devices\n%s", devices.c_str());
    EXPECT_NE(devices.find("P: Phys=isa0060/serio0/input0/input0/keyfilter"), std::string::npos) << devices;
    command_result disabled = keyfilterctl("disable " + keyboard);
    std::printf("$ keyfilterctl disable %s\n%s%s", keyboard.c_str(), disabled.out.c_str(), disabled.err.c_str());
    EXPECT_EQ(disabled.status, 0) << disabled.err;
}

// Writes a firmware's bursts to the PS/2 keyboard's node: Left Ctrl with a
// letter (one frame, one time stamp, so that the same typing is a burst
// however busy the guest), twice, and an Insert's two scan reports.
void type_bursts_on(const std::string &node) {
    int fd = open(node.c_str(), O_WRONLY);
    if (fd < 0) {
        return;
    }
    auto frame = [](int scan, int code, int value) {
        std::vector<input_event> f(code >= 0 ? 3 : 2);
        f[0].type = EV_MSC;
        f[0].code = MSC_SCAN;
        f[0].value = scan;
        if (code >= 0) {
            f[1].type = EV_KEY;
            f[1].code = static_cast<uint16_t>(code);
            f[1].value = value;
        }
        return f;
    };
    auto put = [fd](const std::vector<std::vector<input_event>> &frames) {
        std::vector<input_event> all;
        for (const auto &f : frames) {
            all.insert(all.end(), f.begin(), f.end());
        }
        (void)!write(fd, all.data(), all.size() * sizeof(input_event));
        std::this_thread::sleep_for(milliseconds(40));
    };
    for (int code : {KEY_C, KEY_V}) {
        std::vector<input_event> both = frame(0x1d, KEY_LEFTCTRL, 1);
        both.pop_back(); // one report for the two
        put({both, frame(0x2e, code, 1)});
        put({frame(0x2e, code, 0)});
        put({frame(0x1d, KEY_LEFTCTRL, 0)});
    }
    put({frame(0x65, -1, 0)});
    put({frame(0x65, -1, 0)});
    close(fd);
}

// What the service tells systemd it changed is what keyfilter-pipe says of
// the same typing, recorded from the keyboard before the filter ran.
TEST(boot1, step15b_the_status_counts_what_it_changed_as_keyfilter_pipe_does) {
    const std::string keyboard = "/dev/input/by-path/platform-i8042-serio-0-event-kbd";
    char *real = realpath(keyboard.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string node = real;
    free(real);
    std::vector<input_event> recorded;
    {
        node_reader recorder(node);
        type_bursts_on(node);
        std::this_thread::sleep_for(milliseconds(300));
        recorded = recorder.snapshot();
    }
    ASSERT_FALSE(recorded.empty());
    {
        std::ofstream file("/tmp/recorded.raw", std::ios::binary);
        file.write(reinterpret_cast<const char *>(recorded.data()),
                   static_cast<std::streamsize>(recorded.size() * sizeof(input_event)));
    }
    const std::string piped = shell("/usr/bin/keyfilter-pipe --counts </tmp/recorded.raw >/dev/null "
                                    "2>/tmp/counts.txt; cat /tmp/counts.txt");
    ASSERT_EQ(piped.rfind("changed: ", 0), 0U) << piped;
    const std::string expected = trimmed(piped.substr(strlen("changed: ")));
    EXPECT_NE(expected.find("2 burst presses written late"), std::string::npos) << expected;

    command_result enabled = keyfilterctl("enable " + keyboard);
    ASSERT_EQ(enabled.status, 0) << enabled.out << enabled.err;
    const std::string unit = unit_of(node);
    const std::string clone = wait_for_clone(unit);
    ASSERT_FALSE(clone.empty());
    // Caps Lock set on the clone lights the PS/2 keyboard, as without the
    // filter.
    ASSERT_TRUE(write_light(clone, LED_CAPSL, 1)) << strerror(errno);
    auto caps_lit = [&node] {
        int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK);
        unsigned char leds[LED_CNT / 8 + 1] = {};
        const bool lit = fd >= 0 && ioctl(fd, EVIOCGLED(sizeof leds), leds) >= 0 &&
                         ((leds[0] >> LED_CAPSL) & 1) != 0;
        if (fd >= 0) {
            close(fd);
        }
        return lit;
    };
    EXPECT_TRUE(wait_until(caps_lit, milliseconds(5000))) << "Caps Lock did not reach the PS/2 keyboard";
    write_light(clone, LED_CAPSL, 0);
    type_bursts_on(node);
    // Told at the first change, then again once a second has passed: the
    // status ends as the counts of the whole typing.
    std::string told;
    wait_until(
        [&] {
            told = unit_property(unit, "StatusText");
            const size_t at = told.find("; ");
            return at != std::string::npos && told.substr(at + 2) == expected;
        },
        milliseconds(10000));
    const size_t counts = told.find("; ");
    EXPECT_EQ(counts == std::string::npos ? "" : told.substr(counts + 2), expected) << told;
    command_result status = keyfilterctl("status");
    EXPECT_NE(line_of(status.out, unit).find("\t" + expected + "\t"), std::string::npos) << status.out;
    EXPECT_NE(shell("systemctl status --no-pager -l " + unit).find(expected), std::string::npos);
    command_result disabled = keyfilterctl("disable " + keyboard);
    EXPECT_EQ(disabled.status, 0) << disabled.err;
}

// The RPM's and the Arch package's removal scripts do what the Debian
// postrm does: a keyboard with the service user's ACL entry has none after
// them, and its ACL is as it was. Run here against a live node, as the
// Debian one is by apt remove at the second boot.
TEST(boot1, step16_rpm_and_arch_removal_take_the_acl_entries_away) {
    ASSERT_FALSE(g_source_dir.empty());
    const std::string scripts[] = {"sh " + g_source_dir + "/packaging/rpm/postun 0",
                                   "sh -c '. " + g_source_dir + "/packaging/arch/keyfilter.install && post_remove'"};
    for (const std::string &script : scripts) {
        SCOPED_TRACE(script);
        ctl_keyboard kb("keyfilter test acl keyboard", "aa:bb:cc:00:00:2f");
        ASSERT_FALSE(kb.node.empty());
        const std::string before = access_of(kb.node);
        shell("setfacl -m u:keyfilter:rw " + kb.node);
        ASSERT_NE(access_of(kb.node).find("user:keyfilter:rw-"), std::string::npos);
        shell(script);
        EXPECT_EQ(access_of(kb.node), before);
        // The scripts gave /dev/uinput back to root; the installed rule
        // gives it to the service again.
        shell("udevadm trigger --action=change --subsystem-match=misc --sysname-match=uinput --settle");
    }
}

TEST(boot1, zz_a_keyboard_will_be_present_at_the_next_boot) {
    unplug();
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::ofstream(boot_unit) << "[Unit]\n"
                                "Description=A keyboard present at boot, for the keyfilter tests\n"
                                "DefaultDependencies=no\n"
                                "Before=systemd-udevd.service systemd-udev-trigger.service\n"
                                "[Service]\n"
                                "Type=forking\n"
                                "ExecStart="
                             << self << " --hold-keyboard\n"
                             << "[Install]\nWantedBy=sysinit.target\n";
    std::string out = shell(std::string("systemctl enable ") + boot_unit);
    EXPECT_EQ(out.find("[exit "), std::string::npos) << out;
}

// Boot 2: the keyboard was there before udevd started.
TEST(boot2, step5_a_keyboard_present_at_boot_is_filtered_after_boot) {
    const std::string node = node_named(bluetooth_keyboard().name);
    ASSERT_FALSE(node.empty()) << "the boot keyboard is missing";
    const std::string unit = unit_of(node);
    ASSERT_TRUE(wait_for_state(unit, "active", milliseconds(60000)))
        << unit << " is " << unit_property(unit, "ActiveState") << "\n" << journal_of(unit);
    ASSERT_TRUE(wait_until([&] { return !clone_of(unit).empty(); }, milliseconds(10000)));
    node_reader clone(clone_of(unit));
    // The keyboard's holder taps A on SIGUSR1.
    EXPECT_TRUE(wait_until(
        [&] {
            shell("systemctl kill -s USR1 keyfilter-test-boot-keyboard.service");
            std::this_thread::sleep_for(milliseconds(200));
            return clone.saw_key(KEY_A, 0);
        },
        milliseconds(15000)))
        << "keys typed on the boot keyboard do not come out of the clone";
}

TEST(boot2, step7_apt_remove_stops_the_instance_and_frees_the_keyboard) {
    const std::string node = node_named(bluetooth_keyboard().name);
    ASSERT_FALSE(node.empty());
    const std::string unit = unit_of(node);
    ASSERT_EQ(unit_property(unit, "ActiveState"), "active");
    std::string out = shell("apt-get remove -y -q keyfilter");
    ASSERT_EQ(out.find("[exit "), std::string::npos) << out;
    EXPECT_NE(unit_property(unit, "ActiveState"), "active") << "still running after apt remove";
    int fd = open(node.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_TRUE(grab(fd)) << "the keyboard is still held: " << strerror(errno);
    close(fd);
    // uinput as it is with no rule of ours: root's alone, until the next boot
    // too.
    struct stat st {};
    ASSERT_EQ(stat("/dev/uinput", &st), 0);
    EXPECT_EQ(st.st_uid, 0U);
    EXPECT_EQ(st.st_gid, 0U) << shell("ls -l /dev/uinput");
    EXPECT_EQ(st.st_mode & 07777, 0600U) << shell("ls -l /dev/uinput");
    // The keyboard is as it was before any rule of ours: udev's group and
    // mode, no ACL entry, and the input group reads it.
    EXPECT_EQ(access_of(node), "input 660\nuser::rw-\ngroup::rw-\nother::---\n\n") << access_of(node);
    make_input_user();
    EXPECT_EQ(presses_read_as_input_user(node, milliseconds(1000), [] {}), std::vector<int>{})
        << "the input group cannot read " << node;
}

// Purge takes away the rules keyfilterctl wrote: no keyboard keeps
// SYSTEMD_WANTS for a unit that is gone, and an install afterwards filters
// nothing until enable.
TEST(boot2, step7b_purge_leaves_no_rule_and_a_new_install_filters_nothing) {
    const std::string node = node_named(bluetooth_keyboard().name);
    ASSERT_FALSE(node.empty());
    // /tmp is new at each boot.
    std::string out = shell("cp " + g_package + " /tmp/ && apt-get install -y -q /tmp/" +
                            g_package.substr(g_package.rfind('/') + 1));
    ASSERT_EQ(out.find("[exit "), std::string::npos) << out;
    // The user's own copy of the example is theirs to remove; keyfilterctl's
    // rule is the package's.
    unlink("/etc/udev/rules.d/70-keyfilter-keyboard.rules");
    command_result enabled = keyfilterctl("enable " + node);
    ASSERT_EQ(enabled.status, 0) << enabled.out << enabled.err;
    out = shell("apt-get purge -y -q keyfilter");
    ASSERT_EQ(out.find("[exit "), std::string::npos) << out;
    EXPECT_EQ(shell("ls /etc/udev/rules.d/"), "") << "a rule is left";
    EXPECT_EQ(shell("udevadm info -q property " + node).find("keyfilter@"), std::string::npos)
        << shell("udevadm info -q property " + node);
    EXPECT_EQ(access_of(node), "input 660\nuser::rw-\ngroup::rw-\nother::---\n\n") << access_of(node);
    struct stat st {};
    ASSERT_EQ(stat("/dev/uinput", &st), 0);
    EXPECT_EQ(st.st_gid, 0U) << shell("ls -l /dev/uinput");
    EXPECT_EQ(st.st_mode & 07777, 0600U) << shell("ls -l /dev/uinput");
    out = shell("apt-get install -y -q /tmp/" + g_package.substr(g_package.rfind('/') + 1));
    ASSERT_EQ(out.find("[exit "), std::string::npos) << out;
    std::this_thread::sleep_for(milliseconds(5000));
    EXPECT_NE(unit_property(unit_of(node), "ActiveState"), "active") << "filtered with no enable";
    int fd = open(node.c_str(), O_RDONLY);
    EXPECT_TRUE(fd >= 0 && grab(fd)) << "the keyboard is held";
    close(fd);
}

volatile sig_atomic_t g_taps = 0;

// Run by a unit before udevd starts: makes the keyboard and keeps it, and
// taps A on every SIGUSR1.
int hold_keyboard() {
    signal(SIGUSR1, [](int) { g_taps = g_taps + 1; });
    uhid_keyboard keyboard(bluetooth_keyboard());
    if (keyboard.fd < 0) {
        perror("/dev/uhid");
        return 1;
    }
    // The unit is started once the keyboard exists. The parent leaves
    // without destroying it: the child holds the same descriptor.
    if (fork() != 0) {
        _exit(0);
    }
    for (;;) {
        pause();
        while (g_taps > 0) {
            g_taps = g_taps - 1;
            keyboard.tap(usage_a);
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--hold-keyboard") == 0) {
        return hold_keyboard();
    }
    const char *phase = getenv("PHASE");
    const std::string filter = std::string(phase && strcmp(phase, "2") == 0 ? "boot2" : "boot1") + ".*";
    testing::GTEST_FLAG(filter) = filter;
    testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        fprintf(stderr, "usage: %s [gtest options] PACKAGE.deb [SOURCE_DIR]\n", argv[0]);
        return 2;
    }
    const char *host = getenv("HOST_ROOT");
    g_package = std::string(host ? host : "") + argv[1];
    g_source_dir = argc >= 3 ? std::string(host ? host : "") + argv[2] : "";
    int status = RUN_ALL_TESTS();
    if (filter == "boot1.*") {
        // The second boot needs the first's results to decide the run.
        std::ofstream("/out/boot1.status") << status << "\n";
        return 100;
    }
    std::ifstream first("/out/boot1.status");
    int first_status = 1;
    first >> first_status;
    return status != 0 || first_status != 0 ? 1 : 0;
}
