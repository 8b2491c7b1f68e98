// keyfilter-helper: what udev and the service manager run as root for
// keyfilter, and nothing else: a keyboard's ACL entry for the service's
// user, a changed key map or seat passed on to the clone, a clone's udev
// properties, and the restart's hand-on. Installed at a fixed path
// (/usr/libexec/keyfilter/) that only root can change; keyfilterctl, which
// users run, writes rules that name it.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <libudev.h>

#include "ctl_model.h"
#include "child_process.h"
#include "ctl_system.h"

namespace {


// The name of the input device (input7) that an event node (event4)
// belongs to, from sysfs; "" when it cannot be told.
std::string input_of(const std::string &event) {
    char real[PATH_MAX];
    if (realpath(("/sys/class/input/" + event + "/device").c_str(), real) == nullptr) {
        return "";
    }
    const std::string path = real;
    return path.substr(path.rfind('/') + 1);
}

// The physical path keyfilter gives the clone of a keyboard (event4).
std::string clone_phys_for_keyboard(const std::string &event) {
    const std::string phys = trimmed(sysfs_text("/sys/class/input/" + event + "/device/phys"));
    return clone_phys_of(phys, "/dev/input/" + event, input_of(event));
}

// The clone's input devices (input9) whose physical path is phys.
std::vector<std::string> inputs_with_phys(const std::string &phys) {
    std::vector<std::string> found;
    if (DIR *dir = opendir("/sys/class/input")) {
        while (dirent *entry = readdir(dir)) {
            const std::string input = entry->d_name;
            if (input.rfind("input", 0) == 0 &&
                trimmed(sysfs_text("/sys/class/input/" + input + "/phys")) == phys) {
                found.push_back(input);
            }
        }
        closedir(dir);
    }
    return found;
}

// Run by the rule at a keyboard's change event (a udevadm trigger, a hwdb
// update): restarts its instance only when the keyboard's keys are no
// longer those its clone was made with. Any other change event leaves the
// filter, and the keys held on it, alone. The clone is the one whose mark
// names this keyboard's own input device: keyboards may share a physical
// path.
int keymap_changed(const std::string &name) {
    if (!is_event_name(name)) {
        return fail("keymap-changed takes an event node's name, such as event3");
    }
    const std::string keys = sysfs_text("/sys/class/input/" + name + "/device/capabilities/key");
    bool restart = false;
    for (const std::string &input : inputs_with_phys(clone_phys_for_keyboard(name))) {
        restart = restart || keys_differ(keys, sysfs_text("/sys/class/input/" + input +
                                                          "/capabilities/key"));
    }
    if (!restart) {
        return 0;
    }
    printf("%s: its key map changed; restarting keyfilter@%s.service\n", name.c_str(),
           name.c_str());
    return run_checked({"systemctl", "--no-block", "try-restart", "keyfilter@" + name + ".service"})
               ? 0
               : 1;
}

// The udev property of the device at a sysfs path, or "".
std::string property_of(udev *ctx, const std::string &syspath, const char *name) {
    char real[PATH_MAX];
    if (realpath(syspath.c_str(), real) == nullptr) {
        return "";
    }
    udev_device *dev = udev_device_new_from_syspath(ctx, real);
    if (dev == nullptr) {
        return "";
    }
    const char *value = udev_device_get_property_value(dev, name);
    std::string text = value != nullptr ? value : "";
    udev_device_unref(dev);
    return text;
}

// A keyboard's seat: its event node's, or its input device's.
std::string seat_of(udev *ctx, const std::string &event) {
    std::string seat = property_of(ctx, "/sys/class/input/" + event, "ID_SEAT");
    return seat.empty() ? property_of(ctx, "/sys/class/input/" + event + "/device", "ID_SEAT") : seat;
}

// Run by the rule at a keyboard's change event: when the keyboard's seat is
// no longer its clone's (loginctl attach, loginctl flush-devices), the
// clone gets a change event of its own, at which the rule gives it its
// keyboard's seat again; no restart.
int seat_changed(udev *ctx, const std::string &name) {
    if (!is_event_name(name)) {
        return fail("seat-changed takes an event node's name, such as event3");
    }
    const std::string seat = seat_of(ctx, name);
    for (const std::string &input : inputs_with_phys(clone_phys_for_keyboard(name))) {
        const std::string dir = "/sys/class/input/" + input;
        DIR *d = opendir(dir.c_str());
        if (d == nullptr) {
            continue;
        }
        std::vector<std::string> devices{dir};
        while (dirent *entry = readdir(d)) {
            if (is_event_name(entry->d_name)) {
                devices.push_back(dir + "/" + entry->d_name);
            }
        }
        closedir(d);
        for (const std::string &device : devices) {
            if (property_of(ctx, device, "ID_SEAT") == seat) {
                continue;
            }
            std::ofstream uevent(device + "/uevent");
            uevent << "change\n";
        }
    }
    return 0;
}

// The keyboard (event4) a clone's mark names, or "".
std::string keyboard_of_clone(const std::string &clone_phys) {
    clone_mark mark;
    if (!parse_clone_mark(clone_phys, &mark)) {
        return "";
    }
    if (!mark.input_name.empty()) {
        const std::string input = "/sys/class/input/" + mark.input_name;
        const std::string phys = trimmed(sysfs_text(input + "/phys"));
        if (DIR *dir = opendir(input.c_str())) {
            std::string found;
            while (dirent *entry = readdir(dir)) {
                const std::string node = entry->d_name;
                if (is_event_name(node) && (phys == mark.keyboard_phys ||
                                            (phys.empty() && mark.keyboard_phys == "/dev/input/" + node))) {
                    found = node;
                }
            }
            closedir(dir);
            if (!found.empty()) {
                return found;
            }
        }
        // Not that input device's: a clone of the old form whose keyboard's
        // own path ends in inputN.
        mark.keyboard_phys += "/" + mark.input_name;
    }
    // A keyboard with no physical path gave its node's path instead.
    if (mark.keyboard_phys.rfind("/dev/input/event", 0) == 0) {
        return mark.keyboard_phys.substr(strlen("/dev/input/"));
    }
    std::string keyboard;
    if (DIR *dir = opendir("/sys/class/input")) {
        while (dirent *entry = readdir(dir)) {
            const std::string node = entry->d_name;
            if (is_event_name(node) &&
                trimmed(sysfs_text("/sys/class/input/" + node + "/device/phys")) == mark.keyboard_phys) {
                keyboard = node;
                break;
            }
        }
        closedir(dir);
    }
    return keyboard;
}

// Run by the rule for each of a clone's devices (its eventN and inputN):
// prints the clone's udev properties, taken from its keyboard, which the
// mark on the clone's physical path names.
int print_clone_properties(udev *ctx, const std::string &name) {
    const bool event = name.rfind("event", 0) == 0;
    const size_t digits = 5; // after "event" or "input"
    if ((!event && name.rfind("input", 0) != 0) || name.size() == digits ||
        name.find_first_not_of("0123456789", digits) != std::string::npos) {
        return fail("clone-properties takes an input device's name, such as event3 or input7");
    }
    const std::string sys = "/sys/class/input/" + name + (event ? "/device" : "");
    const std::string keyboard = keyboard_of_clone(trimmed(sysfs_text(sys + "/phys")));
    udev_device *dev = keyboard.empty() ? nullptr
                                        : udev_device_new_from_subsystem_sysname(ctx, "input",
                                                                                  keyboard.c_str());
    if (dev == nullptr) {
        return 0;
    }
    const char *links = udev_device_get_property_value(dev, "DEVLINKS");
    const std::string seat = seat_of(ctx, keyboard);
    for (const std::string &line : clone_properties(links != nullptr ? links : "", seat)) {
        printf("%s\n", line.c_str());
    }
    udev_device_unref(dev);
    return 0;
}

// Run by the unit's ExecStop= (as root, before systemd's SIGTERM): when the
// stop is the first half of a restart (systemctl restart, an upgrade, a key
// map fix), the instance is told to hand its keyboard and clone on to the
// next run (SIGUSR1), and waited for; any other stop is left to the
// SIGTERM that follows, which ends it in order, the grab let go and the
// clone gone. An instance of a version that does not read SIGUSR1 from its
// loop would die of it: it gets nothing here.
int hand_on(const std::string &unit, const std::string &pid_text) {
    if (unit.rfind("keyfilter@", 0) != 0 || pid_text.empty() ||
        pid_text.find_first_not_of("0123456789") != std::string::npos) {
        return fail("hand-on takes an instance (keyfilter@event3.service) and its main PID");
    }
    const pid_t pid = static_cast<pid_t>(strtol(pid_text.c_str(), nullptr, 10));
    if (pid <= 1 || !restart_pending(run({"systemctl", "list-jobs", "--no-legend", "--no-pager"}), unit) ||
        !signal_blocked(sysfs_text("/proc/" + pid_text + "/status"), SIGUSR1)) {
        return 0;
    }
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0 || kill(pid, SIGUSR1) != 0) {
        return 0;
    }
    // It ends in moments; systemd's SIGTERM after a stuck one still ends it.
    pollfd ended{pidfd, POLLIN, 0};
    poll(&ended, 1, 5000);
    close(pidfd);
    return 0;
}

// A node's ACL entries, as getfacl -cp gives them; false when it cannot be
// read.
bool read_acl(const std::string &node, std::vector<std::string> *lines) {
    int status = 0;
    *lines = lines_of(run({"getfacl", "-cp", node}, &status, true));
    return status == 0;
}

// Whether the ACL has a line starting with who, or with who "" a named
// entry of any user or group.
bool has_acl_line(const std::vector<std::string> &lines, const std::string &who) {
    return std::any_of(lines.begin(), lines.end(), [&who](const std::string &line) {
        return who.empty() ? named_acl_entry(line) : line.rfind(who, 0) == 0;
    });
}

// Run by the access rule: gives the keyfilter user read-write access to a
// keyboard's node (an ACL entry of its own), or takes it away again, leaving
// the ACL as it was before: with no named entry left, no mask either.
int set_access(const std::string &how, const std::string &name) {
    if (name.rfind("event", 0) != 0 || name.size() == 5 ||
        name.find_first_not_of("0123456789", 5) != std::string::npos ||
        (how != "grant" && how != "revoke")) {
        return fail("access takes grant or revoke and an event node's name, such as event3");
    }
    const std::string node = "/dev/input/" + name;
    if (how == "grant") {
        return run_checked({"setfacl", "-m", "u:keyfilter:rw", node}) ? 0 : 1;
    }
    // An ACL that cannot be read says nothing of the entry: that is a
    // failure, not "no entry".
    std::vector<std::string> acl;
    if (!read_acl(node, &acl)) {
        return fail("cannot read the ACL of " + node + " (getfacl failed or is missing)");
    }
    if (!has_acl_line(acl, "user:keyfilter:")) {
        return 0;
    }
    if (!run_checked({"setfacl", "-x", "u:keyfilter", node})) {
        return 1;
    }
    if (!read_acl(node, &acl)) {
        return fail("cannot read the ACL of " + node + " (getfacl failed or is missing)");
    }
    return has_acl_line(acl, "") || run_checked({"setfacl", "-b", node}) ? 0 : 1;
}


int usage(FILE *to) {
    fprintf(to, "usage: keyfilter-helper COMMAND ...  (run by udev rules and keyfilter's unit, as root)\n"
                "  access grant|revoke eventN  the service user's access to a keyboard\n"
                "  keymap-changed eventN       restart its instance if its keys changed\n"
                "  seat-changed eventN         a change event for a clone whose keyboard moved seat\n"
                "  clone-properties NAME       a clone's links and seat, from its keyboard\n"
                "  hand-on UNIT PID            a restart keeps the keyboard and the clone\n");
    return to == stdout ? 0 : 2;
}

} // namespace

int main(int argc, char **argv) {
    const std::string command = argc >= 2 ? argv[1] : "";
    if (command == "--help" || command == "-h" || command == "help") {
        return usage(stdout);
    }
    if (command == "access" && argc == 4) {
        return set_access(argv[2], argv[3]);
    }
    if (command == "keymap-changed" && argc == 3) {
        return keymap_changed(argv[2]);
    }
    if (command == "hand-on" && argc == 4) {
        return hand_on(argv[2], argv[3]);
    }
    if ((command == "seat-changed" || command == "clone-properties") && argc == 3) {
        udev *ctx = udev_new();
        if (ctx == nullptr) {
            return fail("cannot reach udev");
        }
        const int result = command == "seat-changed" ? seat_changed(ctx, argv[2])
                                                     : print_clone_properties(ctx, argv[2]);
        udev_unref(ctx);
        return result;
    }
    return usage(stderr);
}
