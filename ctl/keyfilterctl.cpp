// keyfilterctl: what users run. Finds the keyboards, tells whether keyfilter
// is for one, starts keyfilter's service for one (a udev rule for it alone,
// which names keyfilter-helper at its fixed path), stops it, and shows how
// the instances are. What udev runs as root is keyfilter-helper's.
//   keyfilterctl check DEVICE [SECONDS] | list | enable DEVICE | disable DEVICE | status
// Plain lines, fields separated by tabs, on standard output; errors on
// standard error with status 1 (2 for a wrong command line).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <linux/input.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <csignal>
#include <thread>
#include <unistd.h>
#include <vector>

#include <libevdev/libevdev.h>
#include <libudev.h>

#include "ctl_model.h"
#include "child_process.h"
#include "ctl_system.h"

namespace {

// enable writes a keyboard's rule here and disable removes it. udev prefers a file here to one of
// the same name under /usr/lib/udev/rules.d, and reads it only if its name ends in .rules.
constexpr const char *rules_dir = "/etc/udev/rules.d";


// Starts a systemctl process at each call, so callers look at cheaper facts first. The answer is
// the bare word, such as "active" or "failed", and empty if systemctl gave nothing.
std::string unit_state(const std::string &unit) {
    return trimmed(run({"systemctl", "show", "-P", "ActiveState", unit}));
}

// The journal's latest lines of a unit, systemd's own about it included, or
// none where the journal cannot be read.
std::vector<std::string> journal_lines(const std::string &unit) {
    return lines_of(run({"journalctl", "--no-pager", "-q", "-o", "cat", "-n", "40", "-u", unit}));
}

// What the program of the instance's latest run said: why a start failed.
std::vector<std::string> program_lines(const std::string &unit) {
    const std::string invocation = trimmed(run({"systemctl", "show", "-P", "InvocationID", unit}));
    // With no invocation there is no run to ask about, and the journal match below would have an
    // empty value.
    if (invocation.empty()) {
        return {};
    }
    // journald sets this field by the process that logged, so the match leaves out earlier runs of
    // the unit as well as systemd's own messages about it, which journal_lines does include.
    return lines_of(run({"journalctl", "--no-pager", "-q", "-o", "cat", "-n", "10",
                         "_SYSTEMD_INVOCATION_ID=" + invocation}));
}

// The clone's node, from the status keyfilter gives the service manager
// once it filters.
std::string clone_of(const std::string &unit) {
    return clone_from_status(trimmed(run({"systemctl", "show", "-P", "StatusText", unit})));
}

// The control socket exists while udevd can be reached. The directory tested for systemd is the
// one sd_booted() looks for: it shows that systemd is the running init, not merely installed.
bool udevd_running() { return access("/run/udev/control", F_OK) == 0; }
bool systemd_running() { return access("/run/systemd/system", F_OK) == 0; }

// The text belongs to dev and goes with it, so a caller copies what it wants to keep. A missing
// attribute becomes "", which hex_attr turns into 0.
const char *attr(udev_device *dev, const char *name) {
    const char *v = udev_device_get_sysattr_value(dev, name);
    return v ? v : "";
}

// sysfs gives the ids in hexadecimal without a prefix, hence the base: "0011" is 17.
int hex_attr(udev_device *dev, const char *name) {
    return static_cast<int>(strtol(attr(dev, name), nullptr, 16));
}

bool has_letters(const libevdev *dev) {
    // KEY_Q to KEY_P are consecutive codes, the top letter row. One letter key is enough, from
    // that row or A, so a device with only media or power keys does not pass.
    for (unsigned code = KEY_Q; code <= KEY_P; code++) {
        if (libevdev_has_event_code(dev, EV_KEY, code)) {
            return true;
        }
    }
    return libevdev_has_event_code(dev, EV_KEY, KEY_A) != 0;
}

// The facts of one event device: udev's properties, and its name, ids and
// keys from evdev where it can be opened (from sysfs where it cannot).
input_node describe(udev_device *dev) {
    input_node n;
    const char *node = udev_device_get_devnode(dev);
    n.node = node ? node : "";
    n.devpath = udev_device_get_devpath(dev);
    const char *kbd = udev_device_get_property_value(dev, "ID_INPUT_KEYBOARD");
    n.keyboard = kbd != nullptr && strcmp(kbd, "1") == 0;
    const char *wants = udev_device_get_property_value(dev, "SYSTEMD_WANTS");
    n.systemd_wants = wants ? wants : "";
    const char *id_path = udev_device_get_property_value(dev, "ID_PATH");
    n.id_path = id_path ? id_path : "";
    // The links are sorted further down, so that the LINKS column of list does not depend on the
    // order udev holds them in.
    for (udev_list_entry *e = udev_device_get_devlinks_list_entry(dev); e;
         e = udev_list_entry_get_next(e)) {
        n.links.emplace_back(udev_list_entry_get_name(e));
    }
    std::sort(n.links.begin(), n.links.end());
    // Opening can fail for a user without access to the node; that is no error here, as the branch
    // for sysfs below takes over. O_NONBLOCK keeps libevdev from waiting for events.
    int fd = n.node.empty() ? -1 : open(n.node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    libevdev *evdev = nullptr;
    if (fd >= 0 && libevdev_new_from_fd(fd, &evdev) == 0) {
        // libevdev's strings are freed with evdev, so they are copied into n before libevdev_free.
        // phys and uniq may be null, which becomes "".
        n.name = libevdev_get_name(evdev);
        n.bustype = libevdev_get_id_bustype(evdev);
        n.vendor = libevdev_get_id_vendor(evdev);
        n.product = libevdev_get_id_product(evdev);
        n.letters = has_letters(evdev);
        n.phys = libevdev_get_phys(evdev) ? libevdev_get_phys(evdev) : "";
        n.uniq = libevdev_get_uniq(evdev) ? libevdev_get_uniq(evdev) : "";
        libevdev_free(evdev);
    } else if (udev_device *input = udev_device_get_parent_with_subsystem_devtype(dev, "input", nullptr)) {
        // input is the parent that dev holds, borrowed and not a reference of our own: it must not
        // be unreferenced, and it is valid as long as dev is.
        n.name = attr(input, "name");
        n.bustype = hex_attr(input, "id/bustype");
        n.vendor = hex_attr(input, "id/vendor");
        n.product = hex_attr(input, "id/product");
        n.phys = attr(input, "phys");
        n.uniq = attr(input, "uniq");
        // Without the device's own capabilities, udev's word for a full
        // keyboard stands in.
        n.letters = n.keyboard;
    }
    if (fd >= 0) {
        // libevdev never takes over the descriptor it was made from, so it is closed here whether
        // libevdev was used or not.
        close(fd);
    }
    return n;
}

// Gives the nodes in the order of their numbers. udev_device_new_from_syspath may return null for
// a device that vanished after the scan, and such a device is left out.
std::vector<input_node> event_devices(udev *ctx) {
    std::vector<input_node> nodes;
    udev_enumerate *en = udev_enumerate_new(ctx);
    udev_enumerate_add_match_subsystem(en, "input");
    udev_enumerate_add_match_sysname(en, "event*");
    udev_enumerate_scan_devices(en);
    for (udev_list_entry *e = udev_enumerate_get_list_entry(en); e; e = udev_list_entry_get_next(e)) {
        if (udev_device *dev = udev_device_new_from_syspath(ctx, udev_list_entry_get_name(e))) {
            nodes.push_back(describe(dev));
            udev_device_unref(dev);
        }
    }
    udev_enumerate_unref(en);
    std::sort(nodes.begin(), nodes.end(), [](const input_node &a, const input_node &b) {
        // A shorter path goes first and only paths of one length are compared as text, so
        // /dev/input/event3 comes before /dev/input/event10, which plain text order would reverse.
        return a.node.size() != b.node.size() ? a.node.size() < b.node.size() : a.node < b.node;
    });
    return nodes;
}

std::string id_of(const input_node &n) {
    char text[16];
    // The masks keep each id to four digits, so the text is nine characters and fits the buffer:
    // vendor 1 and product 1 give "0001:0001".
    snprintf(text, sizeof text, "%04x:%04x", static_cast<unsigned>(n.vendor) & 0xffffU,
             static_cast<unsigned>(n.product) & 0xffffU);
    return text;
}

std::string joined(const std::vector<std::string> &items) {
    std::string out;
    for (const auto &i : items) {
        out += (out.empty() ? "" : " ") + i;
    }
    // An empty list becomes "-", so that the column is never blank for a script that splits at
    // tabs.
    return out.empty() ? "-" : out;
}

// The instance whose clone is node, or "".
std::string instance_with_clone(const std::vector<input_node> &nodes, const std::string &node) {
    auto it = std::find_if(nodes.begin(), nodes.end(), [&node](const input_node &n) {
        // The order matters for speed: classify_node and rule_matches work on facts already
        // gathered, while unit_state and clone_of each start systemctl. They run only for a
        // keyboard that a rule starts keyfilter for, and clone_of only if its instance is active.
        return classify_node(n) != node_kind::virtual_input && rule_matches(n) &&
               unit_state(unit_for(n)) == "active" && clone_of(unit_for(n)) == node;
    });
    return it == nodes.end() ? "" : unit_for(*it);
}

int list(udev *ctx) {
    if (!udevd_running()) {
        return fail("udevd is not running: without it no device is known as a keyboard (start "
                    "systemd-udevd)");
    }
    auto nodes = event_devices(ctx);
    std::vector<std::vector<std::string>> rows{
        {"NODE", "NAME", "BUS", "ID", "KIND", "SCAN VALUES", "RULE", "INSTANCE", "CLONE", "LINKS"}};
    for (const auto &n : nodes) {
        const node_kind kind = classify_node(n);
        if (kind == node_kind::not_a_keyboard) {
            continue;
        }
        // The dashes stay for what does not apply: a virtual device has no rule of its own, and a
        // keyboard without a rule has no instance to ask about. An active instance whose status
        // names no clone shows "?" instead.
        std::string rule = "-", instance = "-", clone = "-", kind_text = kind_name(kind);
        if (kind == node_kind::virtual_input) {
            // Shown for what it is, never offered: a service on a clone would
            // clone the clone.
            std::string of = instance_with_clone(nodes, n.node);
            if (is_keyfilter_clone(n)) {
                kind_text = "keyfilter's clone" + (of.empty() ? "" : " (" + of + ")") + ", not offered";
            } else {
                kind_text = "virtual (uinput), not offered";
            }
        } else {
            rule = rule_matches(n) ? "yes" : "no";
            if (rule == "yes") {
                instance = unit_state(unit_for(n));
                if (instance == "active") {
                    std::string c = clone_of(unit_for(n));
                    clone = c.empty() ? "?" : c;
                }
            }
        }
        rows.push_back({n.node, shown(n.name), bus_name(n.bustype), id_of(n), kind_text,
                        scan_values_of(kind), rule, instance, clone, joined(n.links)});
    }
    // The same rows serve people and scripts: columns are aligned only if standard output is a
    // terminal.
    fputs(format_table(rows, isatty(STDOUT_FILENO) != 0).c_str(), stdout);
    return 0;
}

// The device a command names: an event node, or a link to one.
udev_device *find_device(udev *ctx, const std::string &path, std::string *error) {
    char real[PATH_MAX];
    struct stat st {};
    // realpath follows links, so a name under /dev/input/by-path or by-id works as well as the
    // node. Both calls set errno on failure, which the message below relies on.
    if (realpath(path.c_str(), real) == nullptr || stat(real, &st) != 0) {
        *error = path + ": " + strerror(errno) + " (keyfilterctl list shows the keyboards)";
        return nullptr;
    }
    if (!S_ISCHR(st.st_mode)) {
        *error = path + " is not a device (keyfilterctl list shows the keyboards)";
        return nullptr;
    }
    // The lookup goes by device number and not by name, so it finds the right device whatever path
    // led to it. A device that is returned is the caller's to unreference.
    udev_device *dev = udev_device_new_from_devnum(ctx, 'c', st.st_rdev);
    const char *subsystem = dev ? udev_device_get_subsystem(dev) : nullptr;
    const char *sysname = dev ? udev_device_get_sysname(dev) : nullptr;
    // The input subsystem also has nodes such as mouse0 and js0, which do not speak the evdev
    // protocol; the sysname sets the event nodes apart.
    if (subsystem == nullptr || strcmp(subsystem, "input") != 0 || sysname == nullptr ||
        strncmp(sysname, "event", 5) != 0) {
        if (dev) {
            udev_device_unref(dev);
        }
        *error = path + " is not an input event device (keyfilterctl list shows the keyboards)";
        return nullptr;
    }
    return dev;
}

// Why keyfilter must not be set up on n, or "".
std::string refusal(const input_node &n, const std::string &path) {
    // All three kinds of keyboard reach the default and are accepted. disable uses the text for
    // virtual devices only, check for keyfilter's clones only.
    switch (classify_node(n)) {
    case node_kind::virtual_input:
        if (is_keyfilter_clone(n)) {
            return path + " (" + shown(n.name) + ", " + shown(n.phys) +
                   ") is keyfilter's own clone of a keyboard: it is never filtered";
        }
        return path + " (" + shown(n.name) + ") is a virtual (uinput) device: it is never filtered";
    case node_kind::not_a_keyboard:
        return path + " (" + shown(n.name) + ") is not a keyboard";
    default:
        return "";
    }
}

// enable and disable change udev's rules: a user with sudo is asked for
// their password, as systemctl asks through polkit; anyone else is refused
// before anything is changed.
int as_root(const std::string &command, const std::string &path,
            const std::vector<std::string> &more = {}) {
    // Returns only if sudo is missing or cannot be started, and then with fail's 1. Otherwise
    // execvp replaces this process, and the shell sees the exit status of the command that sudo
    // ran.
    const char *why = command == "enable"    ? "writes a udev rule"
                      : command == "disable" ? "removes a udev rule"
                                             : "reads the keyboard";
    int status = 0;
    // command is built into the shell and no program of its own, hence sh -c. The path it prints
    // is caught by run and dropped; only the status counts.
    run({"sh", "-c", "command -v sudo"}, &status);
    if (status != 0) {
        return fail(command + " " + why + " and needs root: run keyfilterctl " + command + " " +
                    path + " as root");
    }
    fprintf(stderr, "keyfilterctl: %s %s and needs root: running it through sudo\n",
            command.c_str(), why);
    fflush(stderr);
    // This very program, wherever it was started from.
    char self[PATH_MAX] = {};
    // readlink adds no terminating null: the zeroed buffer and the byte held back supply it. If
    // the link cannot be read, sudo looks keyfilterctl up by name.
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        snprintf(self, sizeof self, "keyfilterctl");
    }
    // The "--" ends sudo's own options. The array holds pointers into command, path and more,
    // which stay alive until execvp.
    std::vector<const char *> args{"sudo", "--", self, command.c_str(), path.c_str()};
    std::transform(more.begin(), more.end(), std::back_inserter(args),
                   [](const std::string &arg) { return arg.c_str(); });
    args.push_back(nullptr);
    execvp("sudo", const_cast<char *const *>(args.data()));
    return fail(std::string("cannot run sudo: ") + strerror(errno));
}

bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The condition is tried before the clock is looked at, so it runs at least once even with
        // a limit of zero. The limit is not checked while cond runs: a slow one can make the wait
        // longer.
        if (cond()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The facts of the device a command names; false, with the reason in error,
// when it names none.
bool describe_named(udev *ctx, const std::string &path, input_node *n, std::string *error) {
    udev_device *dev = find_device(ctx, path, error);
    if (dev == nullptr) {
        return false;
    }
    *n = describe(dev);
    udev_device_unref(dev);
    return true;
}

// Why the daemons that enable and disable need are missing, or "".
std::string missing_daemons() {
    if (!systemd_running()) {
        return "systemd is not running: keyfilter's service needs it (run keyfilter DEVICE by hand "
               "instead)";
    }
    if (!udevd_running()) {
        return "udevd is not running: without it no device is known as a keyboard and no rule "
               "starts the service (start systemd-udevd)";
    }
    return "";
}

// How a start is going: the instance filters, it failed for good, systemd
// waits to try it again, or it is still starting.
enum class start_end { active, failed, retrying, pending };

// One property of a unit, as systemctl show gives it.
std::string unit_property(const std::string &unit, const std::string &name) {
    const std::string line = trimmed(run({"systemctl", "show", "--property=" + name, unit}));
    // Without -P systemctl prints name=value, so "ActiveState=active" gives "active". Text that
    // does not start with the name asked for gives "".
    return line.rfind(name + "=", 0) == 0 ? line.substr(name.size() + 1) : "";
}

start_end start_state(const std::string &unit) {
    // While systemd waits to try again, ActiveState is "activating", the same as during a first
    // start. Only SubState tells the two apart, so it is asked for once the final states are ruled
    // out.
    const std::string active = unit_property(unit, "ActiveState");
    if (active == "active") {
        return start_end::active;
    }
    if (active == "failed") {
        return start_end::failed;
    }
    return unit_property(unit, "SubState") == "auto-restart" ? start_end::retrying
                                                              : start_end::pending;
}

// The program's reason for a failed start: its "Can't ..." line and the
// line after it.
std::string start_failure_reason(const std::string &unit) {
    std::string reason;
    // The journal may take a moment to have it.
    wait_for(
        [&] {
            auto lines = program_lines(unit);
            // Searched from the end, so that the latest "Can't " line wins. The test i-- > 0
            // compares before it subtracts, which lets an unsigned index reach 0 and stop there;
            // with no lines the body never runs.
            for (size_t i = lines.size(); i-- > 0;) {
                if (lines[i].rfind("Can't ", 0) == 0) {
                    reason = lines[i];
                    // The line after belongs to the reason only if it is indented by two blanks:
                    // "Can't open it" followed by "  it is busy" gives both, joined by a newline.
                    if (i + 1 < lines.size() && lines[i + 1].rfind("  ", 0) == 0) {
                        reason += "\n" + lines[i + 1];
                    }
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(3));
    // Empty if no such line turned up within the three seconds; the callers then leave the reason
    // out of their message.
    return reason;
}

// Why the helper the rule names cannot be trusted to run as root, or "":
// it must be there, and only root may change it or its folder. A build
// tree's programs are never named: whoever may write them would get root at
// the keyboard's next change event.
std::string helper_problem() {
    const std::string helper = KEYFILTER_HELPER;
    const std::string dir = helper.substr(0, helper.rfind('/'));
    for (const std::string &path : {helper, dir}) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            return "keyfilter's helper " + helper + " is not installed (" + strerror(errno) +
                   "): install the package first (./build.sh install); the rule names the "
                   "installed helper, which udev runs as root, never a build tree's";
        }
        if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return path + " may be changed by others than root: udev would run it as root; "
                          "nothing was changed";
        }
    }
    return "";
}

int enable(udev *ctx, const std::string &path) {
    const std::string missing = missing_daemons();
    if (!missing.empty()) {
        return fail(missing);
    }
    const std::string helper = helper_problem();
    if (!helper.empty()) {
        return fail("enable: " + helper);
    }
    std::string error;
    input_node n;
    if (!describe_named(ctx, path, &n, &error)) {
        return fail(error);
    }
    std::string why = refusal(n, path);
    if (!why.empty()) {
        return fail(why);
    }
    if (geteuid() != 0) {
        return as_root("enable", path);
    }
    if (!rule_tells_apart(n)) {
        fprintf(stderr,
                "keyfilterctl: %s has no physical path and no unique id: its rule matches every "
                "keyboard of this model (%s)\n",
                path.c_str(), shown(n.name).c_str());
    }
    const std::string file = std::string(rules_dir) + "/" + rule_file_name(n);
    if (!write_file_whole(file + ".new", file, rule_text(n, KEYFILTER_HELPER), &error)) {
        return fail(error + "; nothing was changed");
    }
    printf("rule\t%s\n", file.c_str());
    fflush(stdout);
    const std::string unit = unit_for(n);
    // A failure left from before must not be taken for this start's.
    run({"systemctl", "reset-failed", unit}, nullptr, true);
    if (!run_checked({"udevadm", "control", "--reload"}) ||
        !run_checked({"udevadm", "trigger", "--action=add", "--settle", n.node})) {
        return 1;
    }
    // keyfilter tells systemd it is ready once it has grabbed the keyboard:
    // "active" means it filters.
    // A failed start is retried by systemd (the unit's Restart=) a few
    // times: each retry is told with its reason, and only the last word
    // counts.
    start_end end = start_end::pending;
    std::string retries_told;
    wait_for(
        [&] {
            end = start_state(unit);
            if (end == start_end::retrying) {
                const std::string restarts = unit_property(unit, "NRestarts");
                if (restarts != retries_told) {
                    retries_told = restarts;
                    const std::string reason = start_failure_reason(unit);
                    fprintf(stderr, "keyfilterctl: %s did not start%s; systemd tries again in a few "
                                    "seconds\n",
                            unit.c_str(), reason.empty() ? "" : (":\n" + reason).c_str());
                }
            }
            return end == start_end::active || end == start_end::failed;
        },
        std::chrono::seconds(120));
    if (end != start_end::active) {
        const std::string reason = start_failure_reason(unit);
        return fail("the rule is in place, but " + unit + " did not start (" + unit_state(unit) +
                    ")" + (reason.empty() ? "" : ":\n" + reason) + "\n(journalctl -u " + unit +
                    " tells more; keyfilterctl disable " + path + " removes the rule)");
    }
    const std::string clone = clone_of(unit);
    printf("instance\t%s\tactive\n", unit.c_str());
    printf("clone\t%s\n", clone.empty() ? "?" : clone.c_str());
    return 0;
}

// Tells whether nobody holds the device, by taking the exclusive grab and giving it back at once:
// the kernel refuses a second grab while another descriptor has one. An open that fails counts as
// not free, so this needs read access to the node.
bool grabbable(const std::string &node) {
    int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool free = ioctl(fd, EVIOCGRAB, 1) == 0;
    if (free) {
        ioctl(fd, EVIOCGRAB, 0);
    }
    close(fd);
    return free;
}

int disable(udev *ctx, const std::string &path) {
    const std::string missing = missing_daemons();
    if (!missing.empty()) {
        return fail(missing);
    }
    std::string error;
    input_node n;
    if (!describe_named(ctx, path, &n, &error)) {
        return fail(error);
    }
    // Narrower than in enable on purpose of the command: a device that does not count as a
    // keyboard can still have its rule removed and its instance stopped.
    if (classify_node(n) == node_kind::virtual_input) {
        return fail(refusal(n, path));
    }
    if (geteuid() != 0) {
        return as_root("disable", path);
    }
    const std::string file = std::string(rules_dir) + "/" + rule_file_name(n);
    // A rule that is already gone is no error. The steps below still run, so disable can be
    // repeated after it stopped halfway, and it also stops an instance whose rule was deleted by
    // hand.
    if (unlink(file.c_str()) == 0) {
        printf("removed\t%s\n", file.c_str());
    } else if (errno != ENOENT) {
        return fail("cannot remove " + file + ": " + strerror(errno));
    }
    // After the reload the change event makes udev work out the device's properties again without
    // the removed rule. The check for another rule further down depends on that.
    if (!run_checked({"udevadm", "control", "--reload"}) ||
        !run_checked({"udevadm", "trigger", "--action=change", "--settle", n.node})) {
        return 1;
    }
    const std::string unit = unit_for(n);
    // Taking the rule away only prevents later starts; an instance that is running goes on until
    // it is stopped here.
    if (!run_checked({"systemctl", "stop", unit})) {
        return 1;
    }
    printf("instance\t%s\t%s\n", unit.c_str(), unit_state(unit).c_str());
    int result = 0;
    // The device is looked up and described again because n still has the SYSTEMD_WANTS from
    // before the removal. If a rule matches even now, the failure is kept in result and the
    // function goes on, so that the state of the node is reported as well.
    if (udev_device *again = udev_device_new_from_syspath(
            ctx, ("/sys" + n.devpath).c_str())) {
        input_node now = describe(again);
        udev_device_unref(again);
        if (rule_matches(now)) {
            result = fail("another rule in " + std::string(rules_dir) +
                          " still starts keyfilter for " + path + ": remove it too");
        }
    }
    // Looks at the device itself and not at the service's state: the keyboard is free only once
    // the grab is gone, whoever holds it.
    if (!wait_for([&] { return grabbable(n.node); }, std::chrono::seconds(5))) {
        return fail(n.node + " is still held by another program");
    }
    printf("free\t%s\n", n.node.c_str());
    return result;
}

int show_status() {
    if (!systemd_running()) {
        return fail("systemd is not running: there are no keyfilter instances");
    }
    std::string units = run({"systemctl", "list-units", "--all", "--plain", "--no-legend",
                             "--no-pager", "keyfilter@*.service"});
    std::vector<std::vector<std::string>> rows{
        {"UNIT", "STATE", "KEYBOARD", "CLONE", "CHANGED", "LAST LINE"}};
    std::vector<std::string> limited;
    size_t at = 0;
    while (at < units.size()) {
        size_t end = units.find('\n', at);
        std::string line = units.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? units.size() : end + 1;
        std::string unit = line.substr(0, line.find(' '));
        if (unit.rfind("keyfilter@", 0) != 0) {
            continue;
        }
        std::string instance = unit.substr(strlen("keyfilter@"), unit.size() - strlen("keyfilter@") -
                                                                       strlen(".service"));
        auto lines = journal_lines(unit);
        std::string state = unit_state(unit);
        const std::string status = state == "active" ? trimmed(run({"systemctl", "show", "-P", "StatusText", unit})) : "";
        const std::string clone = clone_from_status(status);
        const std::string counts = counts_from_status(status);
        rows.push_back({unit, state, "/dev/input/" + instance, clone.empty() ? "-" : clone,
                        counts.empty() ? (state == "active" ? "nothing yet" : "-") : counts,
                        lines.empty() ? "-" : lines.back()});
        if (state == "failed" &&
            trimmed(run({"systemctl", "show", "-P", "Result", unit})) == "start-limit-hit") {
            limited.push_back(unit);
        }
    }
    fputs(format_table(rows, isatty(STDOUT_FILENO) != 0).c_str(), stdout);
    // systemd refuses to start these until the limit is reset: say so, and
    // what starts them again.
    for (const std::string &unit : limited) {
        printf("%s: started too often (more than 20 starts in a minute); systemd will not start "
               "it again until: systemctl reset-failed %s && systemctl start %s\n",
               unit.c_str(), unit.c_str(), unit.c_str());
    }
    return 0;
}

// keyfilter-pipe, which runs the filter's own rules on a stream: beside
// this program (installed, or in the build folder), or on the PATH.
std::string find_pipe() {
    char self[PATH_MAX] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) > 0) {
        std::string dir = self;
        // Cuts the program's name off: "/usr/bin/keyfilterctl" leaves "/usr/bin". The program's
        // own directory is tried first, then the one above it, and the PATH only after both.
        dir.resize(dir.rfind('/'));
        for (const std::string &candidate : {dir + "/keyfilter-pipe", dir + "/../keyfilter-pipe"}) {
            if (access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
    }
    int status = 0;
    std::string found = trimmed(run({"sh", "-c", "command -v keyfilter-pipe"}, &status, true));
    return status == 0 ? found : "";
}

// A check's error: exit status 2, as the check's own answers are 0 and 1.
int check_fail(const std::string &message) {
    fail(message);
    return 2;
}

// Reads the keyboard for a while without taking it from anyone, runs what
// it read through the filter (keyfilter-pipe), and says what keyfilter
// would have changed. What was typed is never shown nor kept: only counts
// come back from the filter.
int check(udev *ctx, const std::string &path, const std::string &seconds_text) {
    char *end = nullptr;
    const long seconds = seconds_text.empty() ? 30 : strtol(seconds_text.c_str(), &end, 10);
    if (!seconds_text.empty() && (end == nullptr || *end != '\0' || seconds < 1 || seconds > 3600)) {
        return check_fail("check: SECONDS must be a whole number from 1 to 3600, not " + seconds_text);
    }
    std::string error;
    input_node n;
    if (!describe_named(ctx, path, &n, &error)) {
        return check_fail("check: " + error);
    }
    // A keyboard made through uinput (by a remapper, say) may be checked;
    // keyfilter's own clone says nothing of the keyboard. A keyboard is what
    // keyfilter takes: a device with letter keys.
    if (is_keyfilter_clone(n) || !n.letters) {
        const std::string why = is_keyfilter_clone(n) ? refusal(n, path)
                                                       : path + " (" + shown(n.name) + ") is not a keyboard";
        return check_fail("check: " + why + "; name a keyboard (keyfilterctl list shows them)");
    }
    int fd = open(n.node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EPERM) && geteuid() != 0) {
        const int result = as_root("check", path, {std::to_string(seconds)});
        return result == 0 ? 0 : 2;
    }
    if (fd < 0) {
        return check_fail("check: cannot read " + n.node + ": " + strerror(errno) +
                          " (run it as root)");
    }
    const std::string pipe_program = find_pipe();
    if (pipe_program.empty()) {
        close(fd);
        return check_fail("check: keyfilter-pipe is not installed (./build.sh install, or build it "
                          "beside keyfilterctl)");
    }
    // Held by another program (a trial, an instance), the keyboard gives
    // the check nothing: that is no answer, not "nothing to change".
    bool held = !grabbable(n.node);
    fed_child filter;
    if (!start_fed_child(pipe_program, {"--counts"}, &filter)) {
        close(fd);
        return check_fail(std::string("check: cannot run ") + pipe_program + ": " + strerror(errno));
    }
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    printf("Reading %s (%s) for %ld s, without taking it from the desktop: type as usual, with the "
           "shortcuts you use. Nothing you type is shown or kept.\n",
           path.c_str(), shown(n.name).c_str(), seconds);
    fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const auto stop = start + std::chrono::seconds(seconds);
    long shown_left = -1;
    bool gone = false;
    check_tally tally;
    for (auto now = start; now < stop && !gone; now = std::chrono::steady_clock::now()) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stop - now).count();
        const long left = static_cast<long>((ms + 999) / 1000);
        if (terminal && left != shown_left) {
            printf("\r  %ld s left ", left);
            fflush(stdout);
            shown_left = left;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
            continue;
        }
        input_event events[64];
        const ssize_t got = read(fd, events, sizeof events);
        if (got < 0 && errno == ENODEV) {
            gone = true;
        } else if (got > 0) {
            for (size_t k = 0; k < static_cast<size_t>(got) / sizeof events[0]; k++) {
                tally_record(&tally, events[k].type, events[k].code, events[k].value);
            }
            if (write(filter.to, events, static_cast<size_t>(got)) != got) {
                break;
            }
        }
    }
    close(fd);
    if (terminal) {
        printf("\r                \r");
    }
    // Taken during the window, it stopped giving the check anything.
    held = held || (!gone && tally.presses < check_min_presses && !grabbable(n.node));
    const std::string said = finish_fed_child(&filter);
    std::vector<unsigned long> counts = counts_in(said);
    if (said.rfind("changed: ", 0) != 0 || counts.size() != 6) {
        return check_fail("check: " + pipe_program + " did not say what it changed: " + trimmed(said));
    }
    const filter_changes c{counts[0], counts[1], counts[2], counts[3], counts[4], counts[5]};
    if (gone) {
        printf("%s went away during the check; this is what was read until then.\n", path.c_str());
    }
    const bool hid = n.bustype == BUS_USB || n.bustype == BUS_BLUETOOTH;
    printf("Key presses read: %lu\n"
           "Left Ctrl and Left Alt presses within 1000 µs of another key (a burst), held back and "
           "written late: %lu\n"
           "Held-back presses discarded (a special scan value or their own release came first): "
           "%lu\n"
           "Scan value 0x65 made Insert: %s\n"
           "Scan value 0x66 made Pause: %s\n"
           "Scan value 0x6d made Scroll Lock: %s\n"
           "Left Meta presses swallowed after 0x66: %lu\n",
           tally.presses, c.bursts, c.discarded, count_of(c.insert, "press", "presses").c_str(),
           count_of(c.pause, "press", "presses").c_str(), count_of(c.scroll, "press", "presses").c_str(),
           c.meta);
    if (hid) {
        printf("Left Ctrl or Left Alt sent with another key in one report (a shortcut): %lu\n",
               tally.one_report_bursts);
    }
    const check_answer answer = check_verdict(path, seconds, c, tally, hid, held);
    printf("%s\n", answer.verdict.c_str());
    return answer.status;
}

// The commands, each with its line of usage and what it does: the usage,
// and each command's --help, are made from these.
struct command_help {
    const char *name;
    const char *usage;
    const char *text;
};

constexpr command_help commands[] = {
    {"check", "check DEVICE [SECONDS]",
     "read the keyboard for SECONDS (30) without taking it from the desktop, and say what keyfilter\n"
     "would change; nothing typed is shown or kept. Status 0: it is for this keyboard; 1: it is\n"
     "not; 2: no answer (too few keys typed, the keyboard held by another program, an error)"},
    {"list", "list", "every keyboard: node, name, bus, ids, scan values, rule, instance, clone, links"},
    {"enable", "enable DEVICE",
     "start keyfilter for this keyboard now and whenever it appears (a udev rule for it alone;\n"
     "needs root and the installed package)"},
    {"disable", "disable DEVICE", "stop keyfilter for this keyboard and remove its rule (needs root)"},
    {"status", "status", "each keyfilter instance: its state, keyboard, clone, what it changed, its last line"},
};

int usage(FILE *to) {
    fprintf(to, "usage: keyfilterctl COMMAND ...   (keyfilterctl COMMAND --help tells more)\n");
    for (const command_help &c : commands) {
        fprintf(to, "  keyfilterctl %s\n", c.usage);
    }
    return to == stdout ? 0 : 2;
}

// COMMAND --help: its usage and what it does; false for no such command.
bool command_usage(const std::string &name) {
    const command_help *c = std::find_if(std::begin(commands), std::end(commands),
                                         [&name](const command_help &h) { return name == h.name; });
    if (c == std::end(commands)) {
        return false;
    }
    printf("usage: keyfilterctl %s\n%s\n", c->usage, c->text);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        return usage(stderr);
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        return usage(stdout);
    }
    if (argc >= 3 && (strcmp(argv[2], "--help") == 0 || strcmp(argv[2], "-h") == 0)) {
        return command_usage(command) ? 0 : usage(stderr);
    }
    udev *ctx = udev_new();
    if (ctx == nullptr) {
        return fail("cannot reach udev");
    }
    int result = 2;
    if (command == "list" && argc == 2) {
        result = list(ctx);
    } else if (command == "status" && argc == 2) {
        result = show_status();
    } else if (command == "enable" && argc == 3) {
        result = enable(ctx, argv[2]);
    } else if (command == "disable" && argc == 3) {
        result = disable(ctx, argv[2]);
    } else if (command == "check" && (argc == 3 || argc == 4)) {
        result = check(ctx, argv[2], argc == 4 ? argv[3] : "");
    } else if (!command_usage(command)) {
        usage(stderr);
    } else {
        fprintf(stderr, "keyfilterctl: %s takes other arguments (above)\n", command.c_str());
    }
    udev_unref(ctx);
    return result;
}
