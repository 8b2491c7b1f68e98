// What keyfilterctl decides about an input device, apart from where the
// facts come from: what kind of device it is, and the udev rule that starts
// keyfilter for it. The facts are gathered by the caller (udev, evdev).
#pragma once

#include <string>
#include <vector>

struct input_node {
    std::string node;    // /dev/input/event3
    std::string devpath; // /devices/platform/i8042/serio0/input/input3/event3
    std::string name;
    int bustype = 0;
    int vendor = 0;
    int product = 0;
    bool keyboard = false; // udev's ID_INPUT_KEYBOARD
    bool letters = false;  // has the letter keys, as keyfilter asks
    std::vector<std::string> links;
    std::string systemd_wants; // udev's SYSTEMD_WANTS
    std::string phys;          // the input device's physical path (EVIOCGPHYS)
    std::string id_path;       // udev's ID_PATH: where it is plugged in (i8042, USB)
    std::string uniq;          // its unique id, where it has one (a Bluetooth address)
};

enum class node_kind {
    at_keyboard,    // i8042: reports the firmware scan values keyfilter rewrites
    hid_keyboard,   // USB, Bluetooth: reports HID usages, so only the hold-back applies
    other_keyboard, // any other bus
    virtual_input,  // a uinput device (keyfilter's clones among them): never offered
    not_a_keyboard,
};

node_kind classify_node(const input_node &n);

// Whether the device is keyfilter's clone of a keyboard: its physical path
// ends as keyfilter marks its clones'.
bool is_keyfilter_clone(const input_node &n);

// What a clone's physical path says of its keyboard: the keyboard's own
// physical path (or its node's path where it has none) and the name of its
// input device (input7). Clones made before the name was added carry none.
struct clone_mark {
    std::string keyboard_phys;
    std::string input_name; // "" in the old form
};

// Reads a clone's physical path; false when it carries no mark.
bool parse_clone_mark(const std::string &phys, clone_mark *mark);

// The physical path keyfilter gives the clone of a keyboard with this
// physical path (empty: none, its node's path stands in) and input device.
std::string clone_phys_of(const std::string &keyboard_phys, const std::string &node_path,
                          const std::string &input_name);

// What check counts itself of what it reads, beside the filter's counts:
// key presses, and Left Ctrl or Left Alt pressed with another key in one
// report (as USB and Bluetooth keyboards send a shortcut).
struct check_tally {
    unsigned long presses = 0;
    unsigned long one_report_bursts = 0;
    // The report being read: a Left Ctrl or Left Alt press, another press.
    bool modifier_in_report = false;
    bool key_in_report = false;
};

// Counts one record read.
void tally_record(check_tally *t, int type, int code, int value);

// The filter's counts, as keyfilter-pipe --counts says them.
struct filter_changes {
    unsigned long bursts, discarded, insert, pause, scroll, meta;
};

// What check answers, and its exit status: 0 keyfilter is for the keyboard,
// 1 it is not, 2 no answer.
struct check_answer {
    int status;
    std::string verdict; // the last line, "Verdict: ..."
};

// Fewer key presses than this say nothing either way.
constexpr unsigned long check_min_presses = 5;

// The answer from what was read: held, the keyboard was held by another
// program before or during the window; hid, it is a USB or Bluetooth
// keyboard, whose shortcuts come as one report and whose scan values are HID
// usages.
check_answer check_verdict(const std::string &path, long seconds, const filter_changes &c,
                           const check_tally &t, bool hid, bool held);

// "1 press", "2 presses".
std::string count_of(unsigned long n, const char *one, const char *more);

// Whether systemctl list-jobs --no-legend (lines of JOB UNIT TYPE STATE)
// shows a restart of unit: the stop under way is its first half.
bool restart_pending(const std::string &jobs, const std::string &unit);

// Whether a process's /proc/PID/status shows sig blocked (SigBlk: a hex
// mask, bit sig - 1): the process reads it from its loop, not dies of it.
bool signal_blocked(const std::string &proc_status, int sig);

// The clone's node from an instance's status text (systemd's StatusText,
// which keyfilter sets once it filters), or "".
std::string clone_from_status(const std::string &status);

// What the instance has changed so far, from the same text ("" before it
// changed anything).
std::string counts_from_status(const std::string &status);

// Rows of fields as lines: on a terminal, in columns padded with blanks;
// for a pipe or a file, separated by tabs, as scripts read them.
std::string format_table(const std::vector<std::vector<std::string>> &rows, bool aligned);

// "i8042", "USB", "Bluetooth", ..., or the number in hexadecimal.
std::string bus_name(int bustype);

// What the kind says of the scan values: "0x65/0x66/0x6d", "HID usages", "-".
std::string scan_values_of(node_kind kind);

const char *kind_name(node_kind kind);

// Whether udev's SYSTEMD_WANTS for the device starts keyfilter.
bool rule_matches(const input_node &n);

// The instance that a rule starts for the device: keyfilter@event3.service.
std::string unit_for(const input_node &n);

// The file the rule goes in, under /etc/udev/rules.d/: one a keyboard, even
// of one model.
std::string rule_file_name(const input_node &n);

// Whether a rule can tell this keyboard from another of its model: it has a
// physical path or a unique id.
bool rule_tells_apart(const input_node &n);

// A rule that starts keyfilter for this keyboard alone (its ids, name, and
// its ID_PATH or else its unique id), with the shipped example's guards, and
// at a change event asks keyfilter-helper keymap-changed whether the
// keyboard's keys are still its clone's, so that a changed key map makes the
// clone again and any other change event leaves the filter alone.
// helper_path is the installed helper's fixed path.
std::string rule_text(const input_node &n, const std::string &helper_path);

// Whether two devices' capabilities/key texts (sysfs) name other keys.
bool keys_differ(const std::string &keyboard_keys, const std::string &clone_keys);

// A device's name as it may be printed: control characters as \xNN.
std::string shown(const std::string &name);

// Writes text to temp, flushed, synced and closed, each step checked, and
// only then renames it to path: a failure at any step (a full /etc) leaves
// path as it was, removes temp, and says what failed in error.
bool write_file_whole(const std::string &temp, const std::string &path, const std::string &text,
                      std::string *error);

// The udev properties of a keyboard's clone (KEY=value lines, for the
// rule's IMPORT{program}): its links beside the keyboard's own
// (devlinks: the keyboard's DEVLINKS, /dev/input/by-path/...-event-kbd
// becomes input/by-path/...-event-kbd-keyfilter; the same under by-id) and
// the keyboard's seat (seat: its ID_SEAT, or ""). Values that are not plain
// names are left out: udev splits a link at blanks.
std::vector<std::string> clone_properties(const std::string &devlinks, const std::string &seat);

// Whether a line of getfacl -c names a user or group ("user:alice:rw-"),
// as the owner's, group's, mask's and others' entries do not.
bool named_acl_entry(const std::string &line);

// The numbers in a line, in order ("changed: 2 burst presses ..., Insert 1,
// ..." gives 2, ..., 1, ...).
std::vector<unsigned long> counts_in(const std::string &line);
