#include "virtual_keyboard.h"

#include <cerrno>
#include <cstring>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <vector>
#include <string>
#include <unistd.h>

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

bool is_keyfilter_clone(const char *phys) {
    const size_t n = phys != nullptr ? strlen(phys) : 0;
    const size_t suffix = strlen(clone_phys_suffix);
    return n >= suffix && strcmp(phys + n - suffix, clone_phys_suffix) == 0;
}

std::string clone_phys_for(const char *own_phys, const char *path, const std::string &input_name) {
    std::string phys = own_phys != nullptr && own_phys[0] != '\0' ? own_phys : path;
    if (!input_name.empty()) {
        phys += "/" + input_name;
    }
    return phys + clone_phys_suffix;
}

std::string input_device_name(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        return "";
    }
    // /sys/dev/char/MAJOR:MINOR leads to .../input/input7/event4.
    const std::string link = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                             std::to_string(minor(st.st_rdev));
    char *real = realpath(link.c_str(), nullptr);
    if (real == nullptr) {
        return "";
    }
    std::string dir = real;
    free(real);
    dir.erase(dir.rfind('/'));
    const std::string name = dir.substr(dir.rfind('/') + 1);
    return name.rfind("input", 0) == 0 && name.size() > 5 &&
                   name.find_first_not_of("0123456789", 5) == std::string::npos
               ? name
               : "";
}

int create_virtual_keyboard(libevdev *source, const char *path, int uinput_fd,
                            libevdev_uinput **uidev, const char **devnode) {
    *uidev = nullptr;
    *devnode = nullptr;
    // Set on the descriptor before libevdev creates the device, which does
    // not pass a physical path on.
    const std::string phys = clone_phys_for(libevdev_get_phys(source), path,
                                            input_device_name(libevdev_get_fd(source)));
    if (ioctl(uinput_fd, UI_SET_PHYS, phys.c_str()) < 0) {
        return -errno;
    }
    int rc = libevdev_uinput_create_from_device(source, uinput_fd, uidev);
    if (rc < 0) {
        *uidev = nullptr;
        return rc;
    }
    *devnode = libevdev_uinput_get_devnode(*uidev);
    return 0;
}

bool find_clone_of(int uinput_fd, std::string *syspath, std::string *node) {
    char name[64] = {};
    if (ioctl(uinput_fd, UI_GET_SYSNAME(sizeof name - 1), name) < 0) {
        return false;
    }
    *syspath = std::string("/sys/devices/virtual/input/") + name;
    node->clear();
    if (DIR *dir = opendir(syspath->c_str())) {
        while (dirent *entry = readdir(dir)) {
            if (strncmp(entry->d_name, "event", 5) == 0) {
                *node = std::string("/dev/input/") + entry->d_name;
            }
        }
        closedir(dir);
    }
    return true;
}

std::string sysfs_attribute(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    char text[4096];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    std::string value(text, n > 0 ? static_cast<size_t>(n) : 0);
    while (!value.empty() && value.back() == '\n') {
        value.pop_back();
    }
    return value;
}

void keys_from_capabilities(const std::string &text, unsigned char *keys) {
    memset(keys, 0, key_state_size);
    // Words of the kernel's long, the last one bits 0 and up.
    std::vector<std::string> words;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t space = text.find(' ', start);
        words.push_back(text.substr(start, space == std::string::npos ? std::string::npos : space - start));
        if (space == std::string::npos) {
            break;
        }
        start = space + 1;
    }
    const unsigned bits = sizeof(unsigned long) * 8;
    for (size_t i = 0; i < words.size(); i++) {
        const unsigned long word = strtoul(words[words.size() - 1 - i].c_str(), nullptr, 16);
        for (unsigned b = 0; b < bits; b++) {
            const size_t code = i * bits + b;
            if (code < KEY_CNT && ((word >> b) & 1UL) != 0) {
                keys[code / 8] = static_cast<unsigned char>(keys[code / 8] | 1U << (code % 8));
            }
        }
    }
}

void keys_of_device(const libevdev *dev, unsigned char *keys) {
    memset(keys, 0, key_state_size);
    for (unsigned code = 0; code < KEY_CNT; code++) {
        if (libevdev_has_event_code(dev, EV_KEY, code) != 0) {
            keys[code / 8] = static_cast<unsigned char>(keys[code / 8] | 1U << (code % 8));
        }
    }
}

void init_uinput_output(uinput_output *out, int uinput_fd, const libevdev *source,
                        const char *path, FILE *log) {
    *out = uinput_output{};
    out->fd = uinput_fd;
    out->log = log;
    out->path = path;
    keys_of_device(source, out->keys);
}

// A key the clone was not made with never reaches the desktop: said once a
// key, since only a restart can make a clone that has it.
static void tell_if_missing(uinput_output *out, int code) {
    if (code < 0 || code >= KEY_CNT || bit_is_set(out->keys, code) ||
        bit_is_set(out->missing_told, code)) {
        return;
    }
    out->missing_told[code / 8] = static_cast<unsigned char>(out->missing_told[code / 8] | 1U << (code % 8));
    const char *name = libevdev_event_code_get_name(EV_KEY, static_cast<unsigned>(code));
    fprintf(out->log,
            "Key %s (%d) is not on the clone: the key map of %s changed after keyfilter started; "
            "restart keyfilter to pass it on\n",
            name != nullptr ? name : "?", code, out->path);
}

static void uinput_write_key(void *ctx, int code, int value) {
    auto *out = static_cast<uinput_output *>(ctx);
    tell_if_missing(out, code);
    // Time 0: the kernel stamps the events itself.
    const input_event frame[2] = {make_event(0, EV_KEY, code, value),
                                  make_event(0, EV_SYN, SYN_REPORT, 0)};
    // The key and its report in one write: uinput hands events on only at
    // the report, so no reader can tell, and it is one system call, not two.
    // A failed write is not retried: the filter has already counted the key
    // as written (written_down), so a release still follows a press that
    // did not reach the clone, and a release of a key the clone does not
    // hold is harmless.
    (void)!write(out->fd, frame, sizeof frame);
}

static void real_pause(void * /*ctx*/, unsigned usec) { usleep(usec); }

key_sink uinput_key_sink(uinput_output *out) {
    return make_key_sink(uinput_write_key, real_pause, out, out->log);
}
