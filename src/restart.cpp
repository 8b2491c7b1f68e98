// Across a restart: the run before keeps the keyboard (grabbed) and the
// clone in the service manager's file descriptor store, with its state in a
// memfd beside them, and this run goes on with them. The desktop sees the
// same clone all along, and keys typed meanwhile wait in the keyboard's
// queue for this run to filter them.
#include "program.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <systemd/sd-daemon.h>

#include "saved_state.h"
#include "startup_messages.h"

namespace {

constexpr const char *keyboard_name = "keyboard";
constexpr const char *clone_name = "clone";
constexpr const char *state_name = "state";

void store(int fd, const char *name) {
    const std::string what = std::string("FDSTORE=1\nFDNAME=") + name;
    sd_pid_notify_with_fds(0, 0, what.c_str(), &fd, 1);
}

void unstore(const char *name) {
    sd_notify(0, (std::string("FDSTOREREMOVE=1\nFDNAME=") + name).c_str());
}

void close_kept(int *fd, const char *name) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
        unstore(name);
    }
}

// The kept keyboard descriptor is the one this run is given, open on the
// same device, and the device is still there.
bool same_keyboard(int kept, int opened) {
    struct stat a {};
    struct stat b {};
    int version = 0;
    return fstat(kept, &a) == 0 && fstat(opened, &b) == 0 && S_ISCHR(a.st_mode) &&
           a.st_rdev == b.st_rdev && ioctl(kept, EVIOCGVERSION, &version) == 0;
}

void clone_keys(const program *p, unsigned char *keys) {
    keys_from_capabilities(sysfs_attribute(p->clone_syspath + "/capabilities/key"), keys);
}

// Lets go of what the run before kept, all of it: this run starts as a first
// one would (and the trial grab would fail on a grab still kept).
void drop_kept(program *p, const char *why) {
    fprintf(p->out, "Not going on with the keyboard and clone kept for %s: %s; starting afresh\n",
            p->path, why);
    if (p->kept_keyboard_fd >= 0) {
        ioctl(p->kept_keyboard_fd, EVIOCGRAB, 0UL);
    }
    if (p->kept_clone_fd >= 0) {
        ioctl(p->kept_clone_fd, UI_DEV_DESTROY);
    }
    close_kept(&p->kept_keyboard_fd, keyboard_name);
    close_kept(&p->kept_clone_fd, clone_name);
    close_kept(&p->kept_state_fd, state_name);
}

// After a key map changed (a hwdb fix): the kept clone lacks keys the
// keyboard now has, so a new one is made; the old one goes, and with it
// what it held (the kernel releases a gone device's keys).
bool replace_clone(program *p) {
    const int old_fd = p->uinput_fd;
    const int fd = open("/dev/uinput", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const char *node = nullptr;
    libevdev_uinput *made = nullptr;
    if (create_virtual_keyboard(p->dev, p->path, fd, &made, &node) < 0) {
        close(fd);
        return false;
    }
    ioctl(old_fd, UI_DEV_DESTROY);
    close(old_fd);
    unstore(clone_name);
    p->uinput_fd = fd;
    p->clone = made;
    p->clone_node = node != nullptr ? node : "";
    const char *syspath = libevdev_uinput_get_syspath(made);
    p->clone_syspath = syspath != nullptr ? syspath : "";
    p->state_known = false;
    fprintf(p->out, "The key map of %s changed: new clone %s\n", p->path, p->clone_node.c_str());
    return true;
}

// Makes sure this run holds the grab of the kept keyboard: taken again if
// the run before had let it go (it crashed while the desktop held a key),
// and never taken from another program.
int hold_grab(int fd) {
    if (ioctl(fd, EVIOCGRAB, 1UL) == 0) {
        return 0;
    }
    if (errno != EBUSY) {
        return errno;
    }
    // Busy: held by this descriptor (the run before's grab) or by another
    // program, whose grab cannot be let go from here.
    if (ioctl(fd, EVIOCGRAB, 0UL) != 0) {
        return EBUSY;
    }
    return ioctl(fd, EVIOCGRAB, 1UL) == 0 ? 0 : errno;
}

} // namespace

void collect_kept_descriptors(program *p) {
    p->kept_keyboard_fd = -1;
    p->kept_clone_fd = -1;
    p->kept_state_fd = -1;
    p->store = p->notify;
    char **names = nullptr;
    const int n = sd_listen_fds_with_names(1, &names);
    for (int i = 0; i < n; i++) {
        const int fd = SD_LISTEN_FDS_START + i;
        const std::string name = names != nullptr && names[i] != nullptr ? names[i] : "";
        int *slot = name == keyboard_name ? &p->kept_keyboard_fd
                    : name == clone_name  ? &p->kept_clone_fd
                    : name == state_name  ? &p->kept_state_fd
                                          : nullptr;
        if (slot != nullptr && *slot < 0) {
            fcntl(fd, F_SETFD, FD_CLOEXEC);
            *slot = fd;
        } else {
            close(fd); // nothing of this program's
        }
    }
    if (names != nullptr) {
        for (int i = 0; i < n; i++) {
            free(names[i]);
        }
        free(names);
    }
}

void take_over(program *p) {
    if (p->kept_keyboard_fd < 0 && p->kept_clone_fd < 0) {
        close_kept(&p->kept_state_fd, state_name);
        return;
    }
    if (p->kept_keyboard_fd < 0 || p->kept_clone_fd < 0) {
        drop_kept(p, "one of the two is missing");
        return;
    }
    if (!same_keyboard(p->kept_keyboard_fd, p->source_fd)) {
        drop_kept(p, "the kept keyboard is another device, or gone");
        return;
    }
    if (!find_clone_of(p->kept_clone_fd, &p->clone_syspath, &p->clone_node) ||
        sysfs_attribute(p->clone_syspath + "/phys") !=
            clone_phys_for(libevdev_get_phys(p->dev), p->path, input_device_name(p->source_fd))) {
        drop_kept(p, "the kept clone is not this keyboard's");
        return;
    }
    // The descriptor opened here serves libevdev's reads of the device (it
    // reads the key state, which would empty the kept queue of its keys);
    // the kept one, grabbed, is read from.
    p->props_fd = p->source_fd;
    p->source_fd = p->kept_keyboard_fd;
    p->kept_keyboard_fd = -1;
    p->uinput_fd = p->kept_clone_fd;
    p->kept_clone_fd = -1;
    p->taken_over = true;
    p->state_known = p->kept_state_fd >= 0 &&
                     load_state(p->kept_state_fd, &p->loop.input.state, &p->loop.input.hand);
    // Read once: a crash later must not take an old state for its own.
    close_kept(&p->kept_state_fd, state_name);
    unsigned char have[key_state_size];
    unsigned char want[key_state_size];
    clone_keys(p, have);
    keys_of_device(p->dev, want);
    if (memcmp(have, want, sizeof have) != 0 && !replace_clone(p)) {
        fprintf(p->out, "The key map of %s changed, and no new clone could be made: going on with "
                        "the old one\n",
                p->path);
    }
}

void resume(program *p) {
    if (!p->state_known) {
        // A crash, or a state this version cannot read: what the clone holds
        // is not known. Nothing may stay down on it that is up.
        const int err = hold_grab(p->source_fd);
        if (err == ENODEV) {
            p->end.kind = end_kind::gone;
            return;
        }
        if (err != 0) {
            program_fail(p, "Can't grab %s: %s", p->path, strerror(err));
            print_grab_hint(p->out, p->path, err);
            return;
        }
        p->loop.input.hand = hand_over{};
        unsigned char down[key_state_size] = {};
        unsigned char keys[key_state_size];
        int64_t read_usec = 0;
        read_device_key_state(&p->source_fd, down, &read_usec);
        clone_keys(p, keys);
        align_clone_with_keys(&p->loop.input.state, down, keys, &p->sink);
    }
    p->filtering = true;
    fprintf(p->out, "Virtual keyboard device: %s (kept from the run before)\n", p->clone_node.c_str());
    tell_ready(p);
}

void store_descriptors(program *p) {
    if (!p->store) {
        return;
    }
    // Stored again after a restart: the service manager keeps one of each.
    store(p->source_fd, keyboard_name);
    store(p->uinput_fd, clone_name);
}

void hand_on(program *p) {
    // What came up to now is filtered here; what comes later waits in the
    // keyboard's queue for the next run.
    (void)read_queued(&p->loop);
    const int fd = save_state(&p->loop.input.state, &p->loop.input.hand);
    if (fd >= 0) {
        store(fd, state_name);
        close(fd);
    } else {
        fprintf(p->out, "Can't save the state for the next run: %s; it brings the clone in line with "
                        "the keyboard instead\n",
                strerror(errno));
    }
}

void forget_stored(program *p) {
    if (!p->store) {
        return;
    }
    unstore(keyboard_name);
    unstore(clone_name);
    unstore(state_name);
}
