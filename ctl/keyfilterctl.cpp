// keyfilterctl: finds the keyboards, starts keyfilter's service for one
// (a udev rule for it alone), stops it, and shows how the instances are.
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

namespace {

constexpr const char *rules_dir = "/etc/udev/rules.d";

int fail(const std::string &message) {
    fprintf(stderr, "keyfilterctl: %s\n", message.c_str());
    return 1;
}

// What a descriptor gives until its end; the descriptor is closed.
std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

// Runs a program (no shell: the arguments are taken as they are) and returns
// its standard output; status gets its exit status (-1 when it could not be
// run). Its standard error is ours: the tools' own errors reach the user.
std::string run(const std::vector<std::string> &argv, int *status = nullptr, bool quiet = false) {
    int ignored = 0;
    int &result = status != nullptr ? *status : ignored;
    result = -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fprintf(stderr, "keyfilterctl: cannot run %s: %s\n", argv[0].c_str(), strerror(errno));
        return "";
    }
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "keyfilterctl: cannot run %s: %s\n", argv[0].c_str(), strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return "";
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        if (quiet) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, STDERR_FILENO);
            }
        }
        std::vector<char *> args(argv.size() + 1, nullptr);
        std::transform(argv.begin(), argv.end(), args.begin(),
                       [](const std::string &a) { return const_cast<char *>(a.c_str()); });
        execvp(args[0], args.data());
        fprintf(stderr, "keyfilterctl: cannot run %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    close(fds[1]);
    std::string out = read_to_end(fds[0]);
    int st = 0;
    if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) {
        result = WEXITSTATUS(st);
    }
    return out;
}

// Runs a tool whose failure stops the command; false after saying so.
bool run_checked(const std::vector<std::string> &argv) {
    int status = 0;
    run(argv, &status);
    if (status == 0) {
        return true;
    }
    std::string line;
    for (const auto &a : argv) {
        line += (line.empty() ? "" : " ") + a;
    }
    fprintf(stderr, "keyfilterctl: %s failed (exit status %d)\n", line.c_str(), status);
    return false;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

std::string unit_state(const std::string &unit) {
    return trimmed(run({"systemctl", "show", "-P", "ActiveState", unit}));
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The journal's latest lines of a unit, systemd's own about it included, or
// none where the journal cannot be read.
std::vector<std::string> journal_lines(const std::string &unit) {
    return lines_of(run({"journalctl", "--no-pager", "-q", "-o", "cat", "-n", "40", "-u", unit}));
}

// What the program of the instance's latest run said: why a start failed.
std::vector<std::string> program_lines(const std::string &unit) {
    const std::string invocation = trimmed(run({"systemctl", "show", "-P", "InvocationID", unit}));
    if (invocation.empty()) {
        return {};
    }
    return lines_of(run({"journalctl", "--no-pager", "-q", "-o", "cat", "-n", "10",
                         "_SYSTEMD_INVOCATION_ID=" + invocation}));
}

// The clone's node, from the status keyfilter gives the service manager
// once it filters.
std::string clone_of(const std::string &unit) {
    return clone_from_status(trimmed(run({"systemctl", "show", "-P", "StatusText", unit})));
}

bool udevd_running() { return access("/run/udev/control", F_OK) == 0; }
bool systemd_running() { return access("/run/systemd/system", F_OK) == 0; }

const char *attr(udev_device *dev, const char *name) {
    const char *v = udev_device_get_sysattr_value(dev, name);
    return v ? v : "";
}

int hex_attr(udev_device *dev, const char *name) {
    return static_cast<int>(strtol(attr(dev, name), nullptr, 16));
}

bool has_letters(const libevdev *dev) {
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
    for (udev_list_entry *e = udev_device_get_devlinks_list_entry(dev); e;
         e = udev_list_entry_get_next(e)) {
        n.links.emplace_back(udev_list_entry_get_name(e));
    }
    std::sort(n.links.begin(), n.links.end());
    int fd = n.node.empty() ? -1 : open(n.node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    libevdev *evdev = nullptr;
    if (fd >= 0 && libevdev_new_from_fd(fd, &evdev) == 0) {
        n.name = libevdev_get_name(evdev);
        n.bustype = libevdev_get_id_bustype(evdev);
        n.vendor = libevdev_get_id_vendor(evdev);
        n.product = libevdev_get_id_product(evdev);
        n.letters = has_letters(evdev);
        n.phys = libevdev_get_phys(evdev) ? libevdev_get_phys(evdev) : "";
        n.uniq = libevdev_get_uniq(evdev) ? libevdev_get_uniq(evdev) : "";
        libevdev_free(evdev);
    } else if (udev_device *input = udev_device_get_parent_with_subsystem_devtype(dev, "input", nullptr)) {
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
        close(fd);
    }
    return n;
}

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
        return a.node.size() != b.node.size() ? a.node.size() < b.node.size() : a.node < b.node;
    });
    return nodes;
}

std::string id_of(const input_node &n) {
    char text[16];
    snprintf(text, sizeof text, "%04x:%04x", static_cast<unsigned>(n.vendor) & 0xffffU,
             static_cast<unsigned>(n.product) & 0xffffU);
    return text;
}

std::string joined(const std::vector<std::string> &items) {
    std::string out;
    for (const auto &i : items) {
        out += (out.empty() ? "" : " ") + i;
    }
    return out.empty() ? "-" : out;
}

// The instance whose clone is node, or "".
std::string instance_with_clone(const std::vector<input_node> &nodes, const std::string &node) {
    auto it = std::find_if(nodes.begin(), nodes.end(), [&node](const input_node &n) {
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
    fputs(format_table(rows, isatty(STDOUT_FILENO) != 0).c_str(), stdout);
    return 0;
}

// The device a command names: an event node, or a link to one.
udev_device *find_device(udev *ctx, const std::string &path, std::string *error) {
    char real[PATH_MAX];
    struct stat st {};
    if (realpath(path.c_str(), real) == nullptr || stat(real, &st) != 0) {
        *error = path + ": " + strerror(errno) + " (keyfilterctl list shows the keyboards)";
        return nullptr;
    }
    if (!S_ISCHR(st.st_mode)) {
        *error = path + " is not a device (keyfilterctl list shows the keyboards)";
        return nullptr;
    }
    udev_device *dev = udev_device_new_from_devnum(ctx, 'c', st.st_rdev);
    const char *subsystem = dev ? udev_device_get_subsystem(dev) : nullptr;
    const char *sysname = dev ? udev_device_get_sysname(dev) : nullptr;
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
    const char *why = command == "enable"    ? "writes a udev rule"
                      : command == "disable" ? "removes a udev rule"
                                             : "reads the keyboard";
    int status = 0;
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
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        snprintf(self, sizeof self, "keyfilterctl");
    }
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
    return line.rfind(name + "=", 0) == 0 ? line.substr(name.size() + 1) : "";
}

start_end start_state(const std::string &unit) {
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
            for (size_t i = lines.size(); i-- > 0;) {
                if (lines[i].rfind("Can't ", 0) == 0) {
                    reason = lines[i];
                    if (i + 1 < lines.size() && lines[i + 1].rfind("  ", 0) == 0) {
                        reason += "\n" + lines[i + 1];
                    }
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(3));
    return reason;
}

int enable(udev *ctx, const std::string &path) {
    const std::string missing = missing_daemons();
    if (!missing.empty()) {
        return fail(missing);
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
    char self[PATH_MAX] = {};
    const bool known = readlink("/proc/self/exe", self, sizeof self - 1) > 0;
    if (!write_file_whole(file + ".new", file, rule_text(n, rule_program(known ? self : "")),
                          &error)) {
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
    if (classify_node(n) == node_kind::virtual_input) {
        return fail(refusal(n, path));
    }
    if (geteuid() != 0) {
        return as_root("disable", path);
    }
    const std::string file = std::string(rules_dir) + "/" + rule_file_name(n);
    if (unlink(file.c_str()) == 0) {
        printf("removed\t%s\n", file.c_str());
    } else if (errno != ENOENT) {
        return fail("cannot remove " + file + ": " + strerror(errno));
    }
    if (!run_checked({"udevadm", "control", "--reload"}) ||
        !run_checked({"udevadm", "trigger", "--action=change", "--settle", n.node})) {
        return 1;
    }
    const std::string unit = unit_for(n);
    if (!run_checked({"systemctl", "stop", unit})) {
        return 1;
    }
    printf("instance\t%s\t%s\n", unit.c_str(), unit_state(unit).c_str());
    int result = 0;
    if (udev_device *again = udev_device_new_from_syspath(
            ctx, ("/sys" + n.devpath).c_str())) {
        input_node now = describe(again);
        udev_device_unref(again);
        if (rule_matches(now)) {
            result = fail("another rule in " + std::string(rules_dir) +
                          " still starts keyfilter for " + path + ": remove it too");
        }
    }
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

std::string sysfs_text(const std::string &path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text, '\0');
    return in.bad() || (!in.eof() && text.empty()) ? "" : text;
}

// Run by the rule at a keyboard's change event (a udevadm trigger, a hwdb
// update): restarts its instance only when the keyboard's keys are no
// longer those its clone was made with. Any other change event leaves the
// filter, and the keys held on it, alone.
bool is_event_name(const std::string &name) {
    return name.rfind("event", 0) == 0 && name.size() > 5 &&
           name.find_first_not_of("0123456789", 5) == std::string::npos;
}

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
    const auto named = [&node](const std::string &who) {
        const auto lines = lines_of(run({"getfacl", "-cp", node}, nullptr, true));
        return std::any_of(lines.begin(), lines.end(), [&who](const std::string &line) {
            return who.empty() ? named_acl_entry(line) : line.rfind(who, 0) == 0;
        });
    };
    if (!named("user:keyfilter:")) {
        return 0;
    }
    if (!run_checked({"setfacl", "-x", "u:keyfilter", node})) {
        return 1;
    }
    return named("") || run_checked({"setfacl", "-b", node}) ? 0 : 1;
}

// keyfilter-pipe, which runs the filter's own rules on a stream: beside
// this program (installed, or in the build folder), or on the PATH.
std::string find_pipe() {
    char self[PATH_MAX] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) > 0) {
        std::string dir = self;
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
    int to_pipe[2];
    int from_pipe[2];
    if (pipe2(to_pipe, O_CLOEXEC) != 0 || pipe2(from_pipe, O_CLOEXEC) != 0) {
        close(fd);
        return check_fail(std::string("check: cannot make a pipe: ") + strerror(errno));
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(to_pipe[0], STDIN_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(from_pipe[1], STDERR_FILENO);
        execl(pipe_program.c_str(), pipe_program.c_str(), "--counts", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(to_pipe[0]);
    close(from_pipe[1]);
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    printf("Reading %s (%s) for %ld s, without taking it from the desktop: type as usual, with the "
           "shortcuts you use. Nothing you type is shown or kept.\n",
           path.c_str(), shown(n.name).c_str(), seconds);
    fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const auto stop = start + std::chrono::seconds(seconds);
    long shown_left = -1;
    bool gone = false;
    for (auto now = start; now < stop && !gone; now = std::chrono::steady_clock::now()) {
        const long left = static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(stop - now).count()) + 1;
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
        } else if (got > 0 && write(to_pipe[1], events, static_cast<size_t>(got)) != got) {
            break;
        }
    }
    close(fd);
    close(to_pipe[1]);
    if (terminal) {
        printf("\r                \r");
    }
    const std::string said = read_to_end(from_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::vector<unsigned long> counts = counts_in(said);
    if (said.rfind("changed: ", 0) != 0 || counts.size() != 6) {
        return check_fail("check: " + pipe_program + " did not say what it changed: " + trimmed(said));
    }
    const unsigned long bursts = counts[0], discarded = counts[1], insert = counts[2],
                        pause = counts[3], scroll = counts[4], meta = counts[5];
    if (gone) {
        printf("%s went away during the check; this is what was read until then.\n", path.c_str());
    }
    printf("Left Ctrl and Left Alt presses within 1000 µs of another key (a burst), held back and "
           "written late: %lu\n"
           "Held-back presses discarded (a special scan value or their own release came first): "
           "%lu\n"
           "Scan value 0x65 made Insert: %lu presses\n"
           "Scan value 0x66 made Pause: %lu presses\n"
           "Scan value 0x6d made Scroll Lock: %lu presses\n"
           "Left Meta presses swallowed after 0x66: %lu\n",
           bursts, discarded, insert, pause, scroll, meta);
    const bool changes = bursts + discarded + insert + pause + scroll + meta > 0;
    if (changes) {
        printf("Verdict: keyfilter would change what %s sends: it is for this keyboard "
               "(keyfilterctl enable %s starts it)\n",
               path.c_str(), path.c_str());
        return 0;
    }
    printf("Verdict: keyfilter would change nothing of what was typed on %s in %ld s: it sent no "
           "bursts and none of 0x65, 0x66 and 0x6d\n",
           path.c_str(), seconds);
    return 1;
}

int usage(FILE *to) {
    fprintf(to, "usage: keyfilterctl check DEVICE [SECONDS] | list | enable DEVICE | disable DEVICE | status\n"
                "  check DEVICE [SECONDS]  read the keyboard for SECONDS (30) without taking it, and\n"
                "                  say what keyfilter would change: 0 something, 1 nothing, 2 an error\n"
                "  list            every keyboard: node, name, bus, ids, scan values, rule, instance, clone, links\n"
                "  enable DEVICE   start keyfilter for this keyboard now and whenever it appears\n"
                "  disable DEVICE  stop it and remove its rule\n"
                "  status          each keyfilter instance, its keyboard, clone and last journal line\n"
                "  keymap-changed eventN  (run by the rule) restart its instance if its keys changed\n"
                "  clone-properties eventN  (run by the rule) a clone's links and seat, from its keyboard\n"
                "  seat-changed eventN  (run by the rule) a change event for a clone whose keyboard moved seat\n"
                "  hand-on UNIT PID  (run by the unit's ExecStop) a restart keeps the keyboard and clone\n"
                "  access grant|revoke eventN  (run by the rule) the service user's access to a keyboard\n");
    return to == stdout ? 0 : 2;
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
    } else if (command == "access" && argc == 4) {
        result = set_access(argv[2], argv[3]);
    } else if (command == "clone-properties" && argc == 3) {
        result = print_clone_properties(ctx, argv[2]);
    } else if (command == "keymap-changed" && argc == 3) {
        result = keymap_changed(argv[2]);
    } else if (command == "hand-on" && argc == 4) {
        result = hand_on(argv[2], argv[3]);
    } else if (command == "seat-changed" && argc == 3) {
        result = seat_changed(ctx, argv[2]);
    } else {
        usage(stderr);
    }
    udev_unref(ctx);
    return result;
}
