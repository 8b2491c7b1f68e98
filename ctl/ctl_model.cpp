#include "ctl_model.h"

#include <sstream>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <linux/input.h>

namespace {

// A device's name goes into a udev match: quotes, backslashes and pattern
// characters would change what the rule matches or break it, so each becomes
// '?', which matches any one character, itself included.
std::string match_value(const std::string &name) {
    // Bytes from 0x80 up stay as they are, so UTF-8 names survive. One byte gives one byte, which
    // keeps the pattern as long as the name.
    std::string out;
    for (char c : name) {
        const bool plain = c != '"' && c != '\\' && c != '*' && c != '?' && c != '[' && c != ']' &&
                           c != '|' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
        out += plain ? c : '?';
    }
    return out;
}

// Four lower-case digits, zero-padded: 0x46d gives "046d". The mask keeps negative or larger
// values within four digits, so the text always fits the buffer.
std::string hex4(int value) {
    char text[8];
    snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value) & 0xffffU);
    return text;
}

} // namespace

bool parse_clone_mark(const std::string &phys, clone_mark *mark) {
    const std::string suffix = "/keyfilter";
    if (phys.size() <= suffix.size() ||
        phys.compare(phys.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    const std::string rest = phys.substr(0, phys.size() - suffix.size());
    const size_t slash = rest.rfind('/');
    const std::string last = slash == std::string::npos ? "" : rest.substr(slash + 1);
    const bool named = last.size() > 5 && last.rfind("input", 0) == 0 &&
                       last.find_first_not_of("0123456789", 5) == std::string::npos;
    mark->keyboard_phys = named ? rest.substr(0, slash) : rest;
    mark->input_name = named ? last : "";
    return true;
}

std::string clone_phys_of(const std::string &keyboard_phys, const std::string &node_path,
                          const std::string &input_name) {
    return (keyboard_phys.empty() ? node_path : keyboard_phys) +
           (input_name.empty() ? "" : "/" + input_name) + "/keyfilter";
}

void tally_record(check_tally *t, int type, int code, int value) {
    if (type == EV_SYN && code == SYN_REPORT) {
        t->one_report_bursts += t->modifier_in_report && t->key_in_report ? 1 : 0;
        t->modifier_in_report = false;
        t->key_in_report = false;
        return;
    }
    if (type != EV_KEY || value != 1) {
        return;
    }
    t->presses++;
    if (code == KEY_LEFTCTRL || code == KEY_LEFTALT) {
        t->modifier_in_report = true;
    } else {
        t->key_in_report = true;
    }
}

std::string count_of(unsigned long n, const char *one, const char *more) {
    return std::to_string(n) + " " + (n == 1 ? one : more);
}

check_answer check_verdict(const std::string &path, long seconds, const filter_changes &c,
                           const check_tally &t, bool hid, bool held) {
    if (held) {
        return {2, "Verdict: no answer: " + path + " is held by another program (a keyfilter "
                   "trial or instance?), so nothing typed reached the check; stop the trial or the "
                   "instance that holds it (keyfilterctl status shows the instances), then check "
                   "again"};
    }
    if (t.presses < check_min_presses) {
        return {2, "Verdict: no answer: " + count_of(t.presses, "key press", "key presses") +
                   " read in " + std::to_string(seconds) + " s, too few to tell; type during the "
                   "window, as you usually do, shortcuts included"};
    }
    if (hid) {
        // Its shortcuts come as one report, a burst to the filter: the
        // hold-back would write the key before the modifier.
        return {1, "Verdict: keyfilter is not for " + path + ": a USB or Bluetooth keyboard sends "
                   "a shortcut as one report, which keyfilter would reorder (" +
                   count_of(t.one_report_bursts, "shortcut", "shortcuts") +
                   " typed would have come out as the key, then Left Ctrl or Left Alt), and it "
                   "never sends 0x65, 0x66 or 0x6d"};
    }
    if (c.bursts + c.discarded + c.insert + c.pause + c.scroll + c.meta > 0) {
        return {0, "Verdict: keyfilter would change what " + path +
                   " sends: it is for this keyboard (keyfilterctl enable " + path + " starts it)"};
    }
    return {1, "Verdict: keyfilter would change nothing of what was typed on " + path + " in " +
               std::to_string(seconds) + " s: it sent no bursts and none of 0x65, 0x66 and 0x6d"};
}

bool restart_pending(const std::string &jobs, const std::string &unit) {
    std::istringstream lines(jobs);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, name, type;
        if (fields >> id >> name >> type && name == unit && type == "restart") {
            return true;
        }
    }
    return false;
}

bool signal_blocked(const std::string &proc_status, int sig) {
    const std::string key = "\nSigBlk:";
    const size_t at = ("\n" + proc_status).find(key);
    if (at == std::string::npos || sig < 1 || sig > 64) {
        return false;
    }
    const unsigned long long mask = strtoull(proc_status.c_str() + at + key.size() - 1, nullptr, 16);
    return ((mask >> (sig - 1)) & 1ULL) != 0;
}

// The size test must come first: with a shorter phys the subtraction would wrap around and compare
// would throw.
bool is_keyfilter_clone(const input_node &n) {
    const std::string mark = "/keyfilter";
    return n.phys.size() >= mark.size() &&
           n.phys.compare(n.phys.size() - mark.size(), mark.size(), mark) == 0;
}

// Takes what stands between the last marker and the next "; ", or up to the end when there is
// none. So "... into its clone X; 5 keys" gives "X". Without the marker the result is empty.
std::string clone_from_status(const std::string &status) {
    const std::string marker = " into its clone ";
    const size_t at = status.rfind(marker);
    if (at == std::string::npos) {
        return "";
    }
    const std::string rest = status.substr(at + marker.size());
    return rest.substr(0, rest.find("; "));
}

std::string counts_from_status(const std::string &status) {
    const std::string marker = " into its clone ";
    const size_t at = status.rfind(marker);
    // Searched from the marker on, so a "; " earlier in the status is not taken for the start of
    // the counts.
    const size_t counts = at == std::string::npos ? std::string::npos : status.find("; ", at);
    return counts == std::string::npos ? "" : status.substr(counts + 2);
}

node_kind classify_node(const input_node &n) {
    // Tested before the bus type: a clone carries its keyboard's ids, so by bus alone it would
    // pass for the real keyboard.
    if (is_keyfilter_clone(n) || n.devpath.rfind("/devices/virtual/input/", 0) == 0) {
        return node_kind::virtual_input;
    }
    if (!n.keyboard || !n.letters) {
        return node_kind::not_a_keyboard;
    }
    if (n.bustype == BUS_I8042) {
        return node_kind::at_keyboard;
    }
    if (n.bustype == BUS_USB || n.bustype == BUS_BLUETOOTH) {
        return node_kind::hid_keyboard;
    }
    return node_kind::other_keyboard;
}

std::string bus_name(int bustype) {
    switch (bustype) {
    case BUS_I8042:
        return "i8042";
    case BUS_USB:
        return "USB";
    case BUS_BLUETOOTH:
        return "Bluetooth";
    case BUS_VIRTUAL:
        return "virtual";
    case BUS_HOST:
        return "host";
    case BUS_I2C:
        return "I2C";
    default:
        return "0x" + hex4(bustype);
    }
}

std::string scan_values_of(node_kind kind) {
    switch (kind) {
    case node_kind::at_keyboard:
        return "0x65/0x66/0x6d";
    case node_kind::hid_keyboard:
        return "HID usages";
    default:
        return "-";
    }
}

const char *kind_name(node_kind kind) {
    switch (kind) {
    case node_kind::at_keyboard:
        return "AT keyboard";
    case node_kind::hid_keyboard:
        return "HID keyboard";
    case node_kind::other_keyboard:
        return "keyboard";
    case node_kind::virtual_input:
        return "virtual";
    case node_kind::not_a_keyboard:
        break;
    }
    // Outside the switch, which has no default, so a compiler can warn when a new kind is not
    // handled, and a value outside the enum still gets a name.
    return "not a keyboard";
}

// The whole unit name is searched for, suffix included, so event1 does not match an entry for
// event10.
bool rule_matches(const input_node &n) {
    return n.systemd_wants.find(unit_for(n)) != std::string::npos;
}

std::string unit_for(const input_node &n) {
    const size_t slash = n.node.rfind('/');
    return "keyfilter@" + n.node.substr(slash == std::string::npos ? 0 : slash + 1) + ".service";
}

namespace {

// Lower-case letters and digits, runs of anything else as one '-'.
std::string slug_of(const std::string &text, size_t most) {
    // "pci-0000:00:14.0" becomes "pci-0000-00-14-0". Separators at the start are dropped because
    // the slug is still empty then. Text with no ASCII letter or digit gives an empty slug, which
    // rule_file_name leaves out.
    std::string slug;
    for (char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            slug += c;
        } else if (c >= 'A' && c <= 'Z') {
            slug += static_cast<char>(c - 'A' + 'a');
        } else if (!slug.empty() && slug.back() != '-') {
            slug += '-';
        }
    }
    while (!slug.empty() && slug.back() == '-') {
        slug.pop_back();
    }
    if (slug.size() > most) {
        slug.resize(most);
    }
    return slug;
}

} // namespace

// False means that rule_text has neither a path nor a unique id to add, so its rule also matches
// other keyboards with the same name and ids.
bool rule_tells_apart(const input_node &n) { return !n.id_path.empty() || !n.uniq.empty(); }

std::string rule_file_name(const input_node &n) {
    std::string name = "70-keyfilter-" + hex4(n.vendor) + "-" + hex4(n.product);
    // The same preference as in rule_text, the path before the unique id, so that two keyboards of
    // one model told apart by their rules normally get separate files too.
    for (const std::string &part : {slug_of(n.name, 48), slug_of(!n.id_path.empty() ? n.id_path : n.uniq, 48)}) {
        if (!part.empty()) {
            name += "-" + part;
        }
    }
    return name + ".rules";
}

std::string rule_text(const input_node &n, const std::string &helper_path) {
    std::string which;
    std::string where = ", every keyboard of this model";
    if (!n.id_path.empty()) {
        which = ", ENV{ID_PATH}==\"" + match_value(n.id_path) + "\"";
        where = ", at " + match_value(n.id_path);
    } else if (!n.uniq.empty()) {
        which = ", ATTRS{uniq}==\"" + match_value(n.uniq) + "\"";
        where = ", unique id " + match_value(n.uniq);
    }
    const std::string match =
        "SUBSYSTEM==\"input\", KERNEL==\"event[0-9]*\", DEVPATH!=\"/devices/virtual/input/*\", "
        "ENV{ID_INPUT_KEYBOARD}==\"1\", ATTRS{id/vendor}==\"" +
        hex4(n.vendor) + "\", ATTRS{id/product}==\"" + hex4(n.product) + "\", ATTRS{name}==\"" +
        match_value(n.name) + "\"" + which;
    return "# Starts keyfilter for \"" + match_value(n.name) + "\" (" + hex4(n.vendor) + ":" +
           hex4(n.product) + ", " + bus_name(n.bustype) + where +
           ").\n"
           "# Made by keyfilterctl enable; keyfilterctl disable removes it.\n"
           "# uinput devices are left out: keyfilter's clone has the same name and ids.\n"
           "ACTION!=\"remove\", " +
           match +
           ", TAG+=\"systemd\", ENV{SYSTEMD_WANTS}+=\"keyfilter@%k.service\"\n"
           "# A changed key map (hwdb) reaches only a clone made after it: restart,\n"
           "# but only when the keyboard's keys are no longer its clone's.\n"
           "ACTION==\"change\", " +
           match + ", RUN+=\"" + helper_path + " keymap-changed %k\"\n";
}


// Compares word by word, so a trailing line break or different spacing does not count as a change.
// Two empty texts are equal.
bool keys_differ(const std::string &keyboard_keys, const std::string &clone_keys) {
    // sysfs writes the bitmap as words in hexadecimal, separated by blanks,
    // with leading zero words left out; the same keys give the same text.
    auto words = [](const std::string &text) {
        std::vector<std::string> out;
        size_t at = 0;
        while (at < text.size()) {
            while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) {
                at++;
            }
            size_t end = at;
            while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end])) == 0) {
                end++;
            }
            if (end > at) {
                out.push_back(text.substr(at, end - at));
            }
            at = end;
        }
        return out;
    };
    return words(keyboard_keys) != words(clone_keys);
}

std::string shown(const std::string &name) {
    std::string out;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        char hex[5];
        snprintf(hex, sizeof hex, "\\x%02x", byte);
        // A tab is shown as \x09, so control characters cannot disturb a terminal or a table.
        // Bytes from 0x80 up pass unchanged to keep UTF-8 readable.
        out += byte < 0x20 || byte == 0x7f ? std::string(hex) : std::string(1, c);
    }
    return out;
}

// Writes to temp and then renames it over path, so a reader finds the old text or the new one,
// never half of it. Both must be on one file system, or the rename fails. On failure path is left
// as it was and *error, which must not be null, says why.
bool write_file_whole(const std::string &temp, const std::string &path, const std::string &text,
                      std::string *error) {
    FILE *f = fopen(temp.c_str(), "w");
    if (f == nullptr) {
        *error = "cannot write " + temp + ": " + strerror(errno);
        return false;
    }
    // The order matters: fflush hands the buffered text to the kernel, and only then can fsync put
    // it on disk, before the rename makes it visible.
    const bool written = fwrite(text.data(), 1, text.size(), f) == text.size() && fflush(f) == 0 &&
                         fsync(fileno(f)) == 0;
    // Kept because fclose may change errno. If the writing failed, this is the cause to report; if
    // only the close failed, errno still holds it.
    const int err = errno;
    // A write can fail only at the close, as NFS and full file systems do.
    const bool closed = fclose(f) == 0;
    if (!written || !closed) {
        *error = "cannot write " + temp + ": " + strerror(written ? errno : err);
        unlink(temp.c_str());
        return false;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        *error = "cannot rename " + temp + " to " + path + ": " + strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

namespace {

bool plain_name(const std::string &s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("/._:+-", c) != nullptr;
    });
}

} // namespace

// Gives at most one line for each link folder, from the first usable link in the blank-separated
// list, and one for the seat. "/dev/input/by-path/x" becomes
// "KEYFILTER_PATH_LINK=input/by-path/x-keyfilter"; the suffix keeps the clone's link apart from
// the keyboard's own.
std::vector<std::string> clone_properties(const std::string &devlinks, const std::string &seat) {
    std::vector<std::string> lines;
    const struct {
        const char *folder;
        const char *property;
    } kinds[] = {{"/dev/input/by-path/", "KEYFILTER_PATH_LINK"}, {"/dev/input/by-id/", "KEYFILTER_ID_LINK"}};
    for (const auto &kind : kinds) {
        size_t at = 0;
        while (at < devlinks.size()) {
            size_t end = devlinks.find(' ', at);
            end = end == std::string::npos ? devlinks.size() : end;
            const std::string link = devlinks.substr(at, end - at);
            at = end + 1;
            // A link that is not plain is passed over rather than altered, and the search goes on
            // to the next one in this folder.
            if (link.rfind(kind.folder, 0) == 0 && plain_name(link)) {
                lines.push_back(std::string(kind.property) + "=" + link.substr(strlen("/dev/")) +
                                "-keyfilter");
                break;
            }
        }
    }
    if (plain_name(seat)) {
        lines.push_back("ID_SEAT=" + seat);
    }
    return lines;
}

bool named_acl_entry(const std::string &line) {
    for (const char *kind : {"user:", "group:"}) {
        const size_t n = strlen(kind);
        // "user:1000:rw-" names someone and counts; "user::rw-" is the owner's entry and does not.
        if (line.compare(0, n, kind) == 0 && line.size() > n && line[n] != ':') {
            return true;
        }
    }
    return false;
}

namespace {

// Characters, not bytes: a name may be UTF-8.
size_t shown_width(const std::string &text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter
        // counts once.
        return (static_cast<unsigned char>(c) & 0xc0U) != 0x80U;
    }));
}

} // namespace

std::string format_table(const std::vector<std::vector<std::string>> &rows, bool aligned) {
    std::vector<size_t> widths;
    for (const auto &row : rows) {
        // Rows may differ in length; the widths only ever grow to the longest row.
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (size_t i = 0; i < row.size(); i++) {
            widths[i] = std::max(widths[i], shown_width(row[i]));
        }
    }
    std::string out;
    for (const auto &row : rows) {
        for (size_t i = 0; i < row.size(); i++) {
            out += row[i];
            if (i + 1 < row.size()) {
                // widths[i] is the largest width in its column, so the subtraction cannot go below
                // zero. The last cell of a row gets no padding, so lines do not end in blanks.
                out += aligned ? std::string(widths[i] - shown_width(row[i]) + 2, ' ') : "\t";
            }
        }
        out += "\n";
    }
    return out;
}

// "3 of 12" gives 3 and 12. Signs and points only separate: "-5" gives 5 and "1.5" gives 1 and 5.
std::vector<unsigned long> counts_in(const std::string &line) {
    std::vector<unsigned long> numbers;
    const char *at = line.c_str();
    while (*at != '\0') {
        if (std::isdigit(static_cast<unsigned char>(*at)) == 0) {
            at++;
            continue;
        }
        char *end = nullptr;
        // *at is a digit here, so strtoul consumes at least one character and the loop moves on. A
        // number too large becomes ULONG_MAX, with all its digits consumed.
        numbers.push_back(strtoul(at, &end, 10));
        at = end;
    }
    return numbers;
}
