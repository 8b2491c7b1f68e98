// The shipped udev rules and user, applied by a real udevd in the test guest:
// the keyboard rule picks the real keyboard and never a virtual twin, and the
// program works as the unprivileged service user with only the rights the
// rules give.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "guest_harness.h"

namespace {

// The rules as installed name the helper at its installed path.
const std::string helper_path = "-e 's#@KEYFILTER_HELPER@#/usr/libexec/keyfilter/keyfilter-helper#' ";

std::string udev_properties(const std::string &node) {
    shell("udevadm settle --timeout=30");
    return shell("udevadm info --query=property --name=" + node);
}

struct input_device {
    std::string node;
    device_identity id;
};

// The first keyboard that is not a virtual device: in the guest, the PS/2
// keyboard of the emulated machine.
input_device find_real_keyboard() {
    DIR *dir = opendir("/sys/class/input");
    input_device found;
    while (dirent *entry = dir ? readdir(dir) : nullptr) {
        std::string name = entry->d_name;
        if (name.rfind("event", 0) != 0) {
            continue;
        }
        std::string sys = "/sys/class/input/" + name;
        char *real = realpath(sys.c_str(), nullptr);
        std::string path = real ? real : "";
        free(real);
        if (path.find("/devices/virtual/") != std::string::npos) {
            continue;
        }
        found.node = "/dev/input/" + name;
        found.id.name = read_file(sys + "/device/name");
        found.id.bustype = std::stoi(read_file(sys + "/device/id/bustype"), nullptr, 16);
        found.id.vendor = std::stoi(read_file(sys + "/device/id/vendor"), nullptr, 16);
        found.id.product = std::stoi(read_file(sys + "/device/id/product"), nullptr, 16);
        found.id.version = std::stoi(read_file(sys + "/device/id/version"), nullptr, 16);
        break;
    }
    if (dir) {
        closedir(dir);
    }
    return found;
}

class shipped_rules : public testing::Test {
  protected:
    static inline input_device real_keyboard;
    static inline uid_t service_uid = 0;
    static inline gid_t service_gid = 0;
    static inline gid_t input_gid = 0;
    static inline std::string setup_log;
    // The program as the service user can reach it: the build under test may
    // sit in a folder only root can enter.
    static inline std::string service_binary;

    static void SetUpTestSuite() {
        const std::string install = g_source_dir + "/install";
        // The guest runs us chrooted into the host's root; udevadm would
        // otherwise refuse to trigger anything there.
        setenv("SYSTEMD_IGNORE_CHROOT", "1", 1);
        // The service user as the package creates it, in a copy of /etc.
        const char *tmp = getenv("TMPDIR");
        const std::string sysroot = std::string(tmp ? tmp : "/tmp") + "/sysroot";
        // Only the files anyone may read: the guest sees this machine's root
        // with the rights of whoever runs the tests.
        setup_log += shell("mkdir -p " + sysroot + "/etc && cp /etc/passwd /etc/group " + sysroot +
                           "/etc/ && systemd-sysusers --root=" + sysroot + " " + install +
                           "/keyfilter.sysusers");
        for (const char *file : {"/etc/passwd", "/etc/group"}) {
            std::string copy = sysroot + file;
            if (mount(copy.c_str(), file, nullptr, MS_BIND, nullptr) != 0) {
                setup_log += std::string("cannot bind ") + file + "\n";
            }
        }
        if (const passwd *pw = getpwnam("keyfilter")) {
            service_uid = pw->pw_uid;
            service_gid = pw->pw_gid;
        }
        if (const group *gr = getgrnam("input")) {
            input_gid = gr->gr_gid;
        }
        real_keyboard = find_real_keyboard();
        service_binary = std::string(tmp ? tmp : "/tmp") + "/service-bin/keyfilter";
        setup_log += shell("install -D -m 0755 " + g_keyfilter + " " + service_binary);

        // The rules as installed, the keyboard rule edited for the real
        // keyboard the way a user would.
        char vendor[8];
        char product[8];
        snprintf(vendor, sizeof vendor, "%04x", real_keyboard.id.vendor);
        snprintf(product, sizeof product, "%04x", real_keyboard.id.product);
        setup_log += shell("mkdir -p /run/udev/rules.d && cp " + install +
                           "/60-keyfilter-uinput.rules /run/udev/rules.d/ && sed " + helper_path +
                           install + "/71-keyfilter-access.rules.in > /run/udev/rules.d/71-keyfilter-access.rules && sed " +
                           helper_path + "-e "
                           "'s/id\\/vendor}==\"VVVV\"/id\\/vendor}==\"" +
                           vendor + "\"/' -e 's/id\\/product}==\"PPPP\"/id\\/product}==\"" +
                           product + "\"/' " + install +
                           "/70-keyfilter-keyboard.rules.in > /run/udev/rules.d/70-keyfilter-keyboard.rules");
        // Events triggered before udevd listens would be lost: wait for it.
        setup_log += shell("/lib/systemd/systemd-udevd --daemon && "
                           "for i in $(seq 100); do udevadm control --ping && break; sleep 0.1; done && "
                           "udevadm trigger --action=add && udevadm settle --timeout=60");
    }

    static void TearDownTestSuite() {
        shell("udevadm control --exit");
        umount2("/etc/passwd", MNT_DETACH);
        umount2("/etc/group", MNT_DETACH);
    }

    void SetUp() override {
        ASSERT_NE(service_uid, 0U) << setup_log;
        ASSERT_NE(input_gid, 0U) << setup_log;
        ASSERT_FALSE(real_keyboard.node.empty()) << "no real keyboard in the guest";
    }

    // Runs keyfilter on node with these credentials, as the service would.
    std::unique_ptr<child_process> start_as(const std::string &node, uid_t uid, gid_t gid,
                                            std::vector<gid_t> groups) {
        return std::make_unique<child_process>(
            std::vector<std::string>{service_binary, node}, [uid, gid, groups] {
                if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 ||
                    setuid(uid) != 0) {
                    _exit(126);
                }
            });
    }
};

TEST_F(shipped_rules, uinput_belongs_to_the_service_group) {
    struct stat st {};
    ASSERT_EQ(stat("/dev/uinput", &st), 0);
    EXPECT_EQ(st.st_gid, service_gid) << setup_log;
    EXPECT_EQ(st.st_mode & 0777, 0660U);
}

TEST_F(shipped_rules, keyboard_rule_picks_the_real_keyboard_and_never_a_virtual_twin) {
    std::string event = real_keyboard.node.substr(strlen("/dev/input/"));
    std::string real = udev_properties(real_keyboard.node);
    EXPECT_NE(real.find("SYSTEMD_WANTS=keyfilter@" + event + ".service"), std::string::npos)
        << real << setup_log;
    EXPECT_NE(real.find(":systemd:"), std::string::npos) << real;

    // A uinput device with the same name and identifiers, and keyfilter's own
    // clone of the real keyboard.
    source_keyboard twin(real_keyboard.id);
    child_process filter({g_keyfilter, real_keyboard.node});
    std::string line = filter.wait_for_line("Virtual keyboard device: ", milliseconds(5000));
    ASSERT_FALSE(line.empty()) << filter.output();
    std::string clone_node = line.substr(strlen("Virtual keyboard device: "));
    for (const std::string &node : {twin.node, clone_node}) {
        std::string props = udev_properties(node);
        EXPECT_NE(props.find("ID_INPUT_KEYBOARD=1"), std::string::npos) << node << "\n" << props;
        EXPECT_EQ(props.find("keyfilter@"), std::string::npos) << node << "\n" << props;
    }
    std::string name = read_file("/sys/class/input/" + clone_node.substr(11) + "/device/name");
    EXPECT_EQ(name, real_keyboard.id.name);
}

// The example rule edited for a keyboard with these ids, next to the one
// for the real keyboard.
void install_rule_for(const device_identity &id, const std::string &file) {
    char ids[64];
    snprintf(ids, sizeof ids, "-e 's/\"VVVV\"/\"%04x\"/' -e 's/\"PPPP\"/\"%04x\"/' ", id.vendor,
             id.product);
    shell(std::string("sed ") + helper_path + ids + g_source_dir + "/install/70-keyfilter-keyboard.rules.in > " +
          "/run/udev/rules.d/" + file + " && udevadm control --reload");
}

TEST_F(shipped_rules, keyboard_rule_picks_a_uhid_keyboard_and_not_its_uinput_twin) {
    device_identity id;
    id.name = "keyfilter test uhid keyboard";
    id.bustype = BUS_BLUETOOTH;
    id.vendor = 0x3434;
    id.product = 0x0123;
    install_rule_for(id, "71-keyfilter-uhid.rules");
    std::set<std::string> before = event_nodes();
    uhid_keyboard keyboard(id);
    ASSERT_GE(keyboard.fd, 0) << "cannot make a uhid device: " << strerror(errno);
    std::string node = wait_for_new_device(before, id.name, "", milliseconds(5000));
    ASSERT_FALSE(node.empty()) << "the uhid keyboard has no event node; HID devices: "
                               << shell("ls /sys/bus/hid/devices/; cat /sys/class/input/*/name");
    char *real = realpath(("/sys/class/input/" + node.substr(11)).c_str(), nullptr);
    std::string sys = real ? real : "";
    free(real);
    EXPECT_NE(sys.find("/devices/virtual/misc/uhid/"), std::string::npos) << sys;
    std::string props = udev_properties(node);
    EXPECT_NE(props.find("SYSTEMD_WANTS=keyfilter@" + node.substr(11) + ".service"),
              std::string::npos)
        << props;

    source_keyboard twin(id);
    std::string twin_props = udev_properties(twin.node);
    EXPECT_NE(twin_props.find("ID_INPUT_KEYBOARD=1"), std::string::npos) << twin_props;
    EXPECT_EQ(twin_props.find("keyfilter@"), std::string::npos) << twin_props;
    shell("rm -f /run/udev/rules.d/71-keyfilter-uhid.rules && udevadm control --reload");
}

// The service's user is in no group but its own, and is given only the
// keyboard it is enabled for; its clone keeps udev's own group, so that the
// input group reads it as it read the keyboard. The uinput source stands in
// for a keyboard that a rule starts keyfilter for (the rules never start it
// on a uinput device): it is given to the service's group here, as the
// access rule's ACL entry gives it to the service's user.
TEST_F(shipped_rules, service_user_clones_grabs_and_forwards) {
    source_keyboard source;
    udev_properties(source.node);
    struct stat st {};
    ASSERT_EQ(stat(source.node.c_str(), &st), 0);
    ASSERT_EQ(st.st_gid, input_gid) << "udev did not give the keyboard to the input group";
    ASSERT_EQ(chown(source.node.c_str(), 0, service_gid), 0);

    auto filter = start_as(source.node, service_uid, service_gid, {});
    std::string line = filter->wait_for_line("Virtual keyboard device: ", milliseconds(5000));
    ASSERT_FALSE(line.empty()) << filter->output();
    const std::string clone_node = line.substr(strlen("Virtual keyboard device: "));
    shell("udevadm settle");
    ASSERT_EQ(stat(clone_node.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, input_gid) << "the clone is not the input group's";
    EXPECT_EQ(st.st_mode & 0777, 0660U);
    node_reader clone(clone_node);
    ASSERT_TRUE(wait_for_grab(source, clone, milliseconds(5000)));
    clone.clear();
    source.tap(0x1e, KEY_A);
    EXPECT_TRUE(wait_until([&] { return clone.saw_key(KEY_A, 0); }, milliseconds(3000)));
    EXPECT_EQ(key_events(clone.snapshot()), (std::vector<std::pair<int, int>>{{KEY_A, 1}, {KEY_A, 0}}));
    std::string status = read_file("/proc/" + std::to_string(filter->pid) + "/status");
    EXPECT_NE(status.find("Uid:\t" + std::to_string(service_uid) + "\t"), std::string::npos);
}

TEST_F(shipped_rules, keyboard_readable_only_forwards_keys_but_no_lights) {
    source_keyboard source;
    udev_properties(source.node);
    ASSERT_EQ(chown(source.node.c_str(), 0, service_gid), 0);
    ASSERT_EQ(chmod(source.node.c_str(), 0640), 0);
    auto filter = start_as(source.node, service_uid, service_gid, {});
    std::string line = filter->wait_for_line("Virtual keyboard device: ", milliseconds(5000));
    ASSERT_FALSE(line.empty()) << filter->output();
    EXPECT_FALSE(filter->wait_for_line(source.node + " opens for reading only: its lights are "
                                                     "not forwarded",
                                       milliseconds(3000))
                     .empty())
        << filter->output();
    const std::string clone_node = line.substr(strlen("Virtual keyboard device: "));
    node_reader clone(clone_node);
    ASSERT_TRUE(wait_for_grab(source, clone, milliseconds(5000)));
    clone.clear();
    source.tap(0x1e, KEY_A);
    EXPECT_TRUE(wait_until([&] { return clone.saw_key(KEY_A, 0); }, milliseconds(3000)));
    source.output_events(100, milliseconds(200));
    ASSERT_TRUE(write_light(clone_node, LED_CAPSL, 1));
    EXPECT_TRUE(source.output_events(1, milliseconds(1000)).empty());
}

TEST_F(shipped_rules, without_either_right_it_does_not_start) {
    source_keyboard source;
    udev_properties(source.node);
    const gid_t nobody = 65534;
    struct attempt {
        std::vector<gid_t> groups;
        gid_t gid;
        std::string expected;
    };
    const std::string denied = "Can't open " + source.node + "\n  Permission denied: run keyfilter "
                               "as root (sudo), or as a user who may read " + source.node + "\n";
    for (const attempt &a : {attempt{{}, service_gid, denied},
                             attempt{{input_gid}, nobody,
                                     "Can't create virtual keyboard event instance\n"
                                     "  /dev/uinput: Permission denied: run keyfilter as root (sudo), "
                                     "or as a user who may read and write /dev/uinput\n"}}) {
        auto filter = start_as(source.node, service_uid, a.gid, a.groups);
        ASSERT_TRUE(filter->wait_exit(milliseconds(5000)));
        filter->drain.join();
        EXPECT_EQ(filter->status, 255);
        EXPECT_EQ(filter->output(), a.expected);
    }
}

} // namespace
