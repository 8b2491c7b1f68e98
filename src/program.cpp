#include "program.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <systemd/sd-daemon.h>

#include "startup_messages.h"

namespace {

constexpr unsigned settle_usec = 1000000;
constexpr unsigned keys_up_poll_usec = 5000;
constexpr unsigned keys_up_notice_usec = 1000000;
// A key a hand holds comes up in this time or repeats; one whose release the
// keyboard never sends (some laptop hotkeys) must not hold the start for
// ever. The hand-over leaves a key still down to the desktop.
constexpr unsigned keys_up_limit_usec = 2000000;
// The longest the trace is waited for once the keyboard is let go: a
// writer stuck on a frozen file system must not keep the program.
constexpr int last_lines_msec = 1000;

// A name as the service manager's status shows it: control characters as
// \xNN (a line break would start an assignment of its own), and each
// backslash doubled, since systemd reads a backslash in a notification as
// escaping the character after it.
std::string notify_text(const char *name) {
    std::string out;
    for (char c : printable(name)) {
        out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return out;
}

const char *clone_node_text(const program *p) {
    return !p->clone_node.empty() ? p->clone_node.c_str() : "(no device node)";
}

// Keyboards on USB and Bluetooth report HID usages as their scan values,
// never the firmware values 0x65, 0x66 and 0x6d.
bool reports_hid_usages(const libevdev *dev) {
    const int bus = libevdev_get_id_bustype(dev);
    return bus == BUS_USB || bus == BUS_BLUETOOTH;
}

const char *signal_name(int sig) {
    switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    case SIGUSR1: return "SIGUSR1";
    default: return "a signal";
    }
}

// An unplug, whenever it comes, ends the program with status 0: the
// service, or the user, starts a fresh one on the keyboard when it comes
// back. It is no failure to retry.
void went_away(program *p) { p->end.kind = end_kind::gone; }

bool running(const program *p) { return p->end.kind == end_kind::running; }

int64_t realtime_usec() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return time_usec(key_time{now.tv_sec, now.tv_nsec / 1000});
}

int set_grab(void *fd, int on) {
    // The argument itself is the request: any non-null one grabs.
    return ioctl(*static_cast<int *>(fd), EVIOCGRAB, static_cast<unsigned long>(on)) == 0 ? 0
                                                                                           : errno;
}

int64_t clock_now(void * /*ctx*/) { return realtime_usec(); }

// The press and release of a key, written to the keyboard's node while the
// grab is let go: every reader gets them.
void give_release(void *fd, int code) {
    const input_event frames[4] = {
        make_event(0, EV_KEY, code, 1), make_event(0, EV_SYN, SYN_REPORT, 0),
        make_event(0, EV_KEY, code, 0), make_event(0, EV_SYN, SYN_REPORT, 0)};
    (void)!write(*static_cast<int *>(fd), frames, sizeof frames);
}

// The status with what the filter changed so far: systemctl status and
// keyfilterctl status show it.
void tell_counts(void *ctx, const filter_counts *counts) {
    const auto *p = static_cast<const program *>(ctx);
    char changed[256];
    format_counts(counts, changed, sizeof changed);
    sd_notifyf(0, "STATUS=Filtering %s (%s) into its clone %s; %s", notify_text(p->path).c_str(),
               notify_text(libevdev_get_name(p->dev)).c_str(), clone_node_text(p), changed);
}

void parse_command_line(program *p, int argc, char **argv) {
    int arg = 1;
    while (arg < argc && strcmp(argv[arg], "-v") == 0) {
        g_verbose = 1;
        arg++;
    }
    if (arg >= argc) {
        program_fail(p, "Missing keyboard event device\n"
                "  check /proc/bus/input/devices\n"
                "    Handlers=sysrq kbd event4 leds \n"
                "  means /dev/input/event4");
        return;
    }
    p->path = argv[arg];
}

void open_keyboard(program *p) {
    // Read-write, to pass the desktop's lights on to the keyboard; where
    // only reading is allowed, keys still work. Non-blocking: a FIFO that may
    // only be read would wait for a writer for ever, and the loop reads
    // nothing that can block anyway.
    p->source_fd = open(p->path, O_RDWR | O_NONBLOCK);
    p->lights_writable = p->source_fd >= 0;
    if (!p->lights_writable) {
        p->source_fd = open(p->path, O_RDONLY | O_NONBLOCK);
    }
    // ENXIO: the node of a device that is gone; ENODEV: one going away.
    if (p->source_fd < 0 && (errno == ENODEV || errno == ENXIO)) {
        went_away(p);
        return;
    }
    if (p->source_fd < 0) {
        const int err = errno;
        program_fail(p, "Can't open %s", p->path);
        print_open_hint(p->out, p->path, err);
        return;
    }
    const int rc = libevdev_new_from_fd(p->source_fd, &p->dev);
    if (rc == -ENODEV) {
        went_away(p); // unplugged as it was opened
        return;
    }
    if (rc < 0) {
        p->dev = nullptr;
        program_fail(p, "Can't use %s as an input device: %s", p->path, strerror(-rc));
        return;
    }
    // A mouse grabbed here would lose its movement; only its buttons would
    // come through.
    p->kind = classify_source(p->dev);
    if (p->kind == source_kind::not_a_keyboard) {
        program_fail(p, "Can't use %s: it is not a keyboard", p->path);
        return;
    }
    // Its own clone taken as a keyboard would be filtered twice, and grabbed
    // it would leave the desktop with no keyboard at all.
    if (is_keyfilter_clone(libevdev_get_phys(p->dev))) {
        program_fail(p, "Can't use %s: it is keyfilter's own clone of a keyboard (%s); name the keyboard "
                "itself",
             p->path, printable(libevdev_get_phys(p->dev)).c_str());
    }
}

// Signals are records, read where the program is ready for them: by the
// start-up's waits, then by the loop. Blocked before any thread starts (the
// trace's writer inherits the mask, so that no signal is ever taken there).
void start_signals(program *p) {
    sigset_t signals;
    loop_signals(&signals);
    if (p->store) {
        sigaddset(&signals, hand_on_signal);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    p->signal_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (p->signal_fd < 0) {
        program_fail(p, "Can't start the signal reader: %s", strerror(errno));
    }
}

// A pause of the start-up that a signal ends: Ctrl+C during the wait for a
// held key ends the program in order, with its last line. false when it
// was stopped.
bool pause_unless_stopped(program *p, unsigned usec) {
    pollfd ready{p->signal_fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(usec / 1000)) <= 0) {
        return true;
    }
    signalfd_siginfo info{};
    while (read(p->signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo != SIGCONT && running(p)) {
            p->end.kind = end_kind::stopped;
            p->end.signal = static_cast<int>(info.ssi_signo);
        }
    }
    return running(p);
}

// Waits, within the start-up's limit, until no key is down; says so after a
// second, and once the limit is reached goes on all the same.
void wait_for_keys_up(program *p) {
    int down;
    while ((down = first_key_down(p->source_fd)) >= 0 && p->keys_waited_usec < keys_up_limit_usec) {
        if (!p->keys_wait_told && p->keys_waited_usec >= keys_up_notice_usec) {
            // Before the grab nothing is held: the start-up lines may wait
            // on standard output, and so reach a terminal or pipe whatever
            // it is.
            fprintf(p->out, "Waiting for all keys on %s to be released\n", p->path);
            p->keys_wait_told = true;
        }
        if (!pause_unless_stopped(p, keys_up_poll_usec)) {
            return;
        }
        p->keys_waited_usec += keys_up_poll_usec;
    }
    if (down >= 0 && p->keys_waited_usec >= keys_up_limit_usec && p->keys_wait_told) {
        const char *name = libevdev_event_code_get_name(EV_KEY, static_cast<unsigned>(down));
        fprintf(p->out,
                "%s is still down on %s after %u s: going on; the desktop keeps it until it is "
                "released or sends nothing for %lld s\n",
                name != nullptr ? name : "A key", p->path, keys_up_limit_usec / 1000000,
                static_cast<long long>(silent_keys_usec / 1000000));
        p->keys_wait_told = false; // said once
    }
}

// A grab another program holds would fail the start after the clone had
// shown up on the desktop for a second: tried first, and let go at once.
// Only with no key down (as far as the wait allows), so that no release can
// fall into the moment it is held and leave a key down on the desktop.
void try_grab(program *p) {
    wait_for_keys_up(p);
    if (!running(p)) {
        return;
    }
    // Nothing between the two: a record stamped in between reaches no one.
    const int taken = ioctl(p->source_fd, EVIOCGRAB, 1UL);
    const int err = errno;
    if (taken == 0) {
        ioctl(p->source_fd, EVIOCGRAB, 0UL);
        return;
    }
    if (err == ENODEV) {
        went_away(p);
        return;
    }
    program_fail(p, "Can't grab %s: %s", p->path, strerror(err));
    print_grab_hint(p->out, p->path, err);
}

void open_uinput(program *p) {
    p->uinput_fd = open("/dev/uinput", O_RDWR);
    if (p->uinput_fd < 0) {
        const int err = errno;
        program_fail(p, "Can't create virtual keyboard event instance");
        print_uinput_hint(p->out, err);
    }
}

void make_clone(program *p) {
    const char *node = nullptr;
    const int rc = create_virtual_keyboard(p->dev, p->path, p->uinput_fd, &p->clone, &node);
    if (rc < 0) {
        program_fail(p, "Can't create virtual keyboard from %s (%s) on /dev/uinput: %s", p->path,
             printable(libevdev_get_name(p->dev)).c_str(), strerror(-rc));
        return;
    }
    p->clone_node = node != nullptr ? node : "";
    const char *syspath = libevdev_uinput_get_syspath(p->clone);
    p->clone_syspath = syspath != nullptr ? syspath : "";
    fprintf(p->out, "Virtual keyboard device: %s\n",
            node != nullptr ? node : "(no device node reported)");
    if (!p->lights_writable) {
        fprintf(p->out, "%s opens for reading only: its lights are not forwarded\n", p->path);
    }
    if (p->kind == source_kind::keyboard_with_axes) {
        fprintf(p->out, "%s also has a pointer or other axes: only its keys are forwarded\n", p->path);
    }
    if (reports_hid_usages(p->dev)) {
        fprintf(p->out,
                "%s reports HID usages, not the scan values 0x65, 0x66 and 0x6d: only the Left "
                "Ctrl and Left Alt hold-back applies to it\n",
                p->path);
    }
}

// From the grab on, nothing written may wait on standard output: a pipe
// nobody reads, a terminal stopped with Ctrl+S (typed on this very
// keyboard) or a frozen file system would freeze the keyboard with a key
// down. Lines go through a writer thread of their own.
void start_writer(program *p) {
    fflush(p->out);
    if (!log_output_start(&p->queue, STDOUT_FILENO)) {
        program_fail(p, "Can't start the writer of standard output: %s", strerror(errno));
        return;
    }
    p->writer_started = true;
    p->out = log_output_stream(&p->queue);
    if (p->out == nullptr) {
        p->out = stdout;
        program_fail(p, "Can't start the writer of standard output: %s", strerror(errno));
    }
}

void set_up_loop(program *p) {
    event_loop *loop = &p->loop;
    init_uinput_output(&p->output, p->uinput_fd, p->dev, p->path, p->out);
    p->sink = uinput_key_sink(&p->output);
    loop->input.out = &p->sink;
    loop->input.read_key_state = read_device_key_state;
    loop->input.key_state_ctx = &p->source_fd;
    loop->signal_fd = p->signal_fd;
    loop->set_grab = set_grab;
    loop->grab_ctx = &p->source_fd;
    loop->now_usec = clock_now;
    if (p->lights_writable) {
        loop->give_release = give_release;
        loop->give_ctx = &p->source_fd;
    }
    // Told only to a service manager that listens.
    if (p->notify) {
        loop->report_status = tell_counts;
        loop->status_ctx = p;
    }
    unsigned char leds_present[led_state_size] = {};
    for (int code = 0; code < LED_CNT; code++) {
        if (libevdev_has_event_code(p->dev, EV_LED, static_cast<unsigned>(code)) != 0) {
            leds_present[code / 8] = static_cast<unsigned char>(leds_present[code / 8] | 1U << (code % 8));
        }
    }
    open_clone_lights(&p->clone_leds, p->clone_syspath.empty() ? nullptr : p->clone_syspath.c_str(),
                      p->clone_node.empty() ? nullptr : p->clone_node.c_str(), leds_present, p->out);
    init_light_relay(&loop->lights, p->lights_writable ? p->uinput_fd : -1, p->source_fd,
                     leds_present, read_clone_lights, &p->clone_leds);
    const loop_setup_error setup = start_event_loop(loop, p->source_fd);
    if (setup.what != nullptr) {
        program_fail(p, "Can't %s for %s: %s", setup.what, p->path, strerror(setup.err));
    }
}

// Without the grab the desktop would get every key twice: from the keyboard
// and from the clone.
void take_it(program *p) {
    const int err = take_keyboard(&p->loop);
    if (err == ENODEV) {
        went_away(p);
        return;
    }
    if (err != 0) {
        program_fail(p, "Can't grab %s: %s", p->path, strerror(err));
        print_grab_hint(p->out, p->path, err);
        return;
    }
    p->filtering = true;
    tell_ready(p);
}

// The last line: why it ended, and what the filter changed.
std::string last_line(const program *p) {
    char changed[256];
    format_counts(&p->loop.input.state.counts, changed, sizeof changed);
    switch (p->end.kind) {
    case end_kind::stopped:
        if (!p->filtering) {
            return std::string("Stopped by ") + signal_name(p->end.signal) +
                   " before keyfilter took the keyboard";
        }
        if (p->store && p->end.signal == hand_on_signal) {
            return std::string("Handed on to the next run, the clone and the grab kept; ") + changed;
        }
        return std::string("Stopped by ") + signal_name(p->end.signal) + "; " + changed;
    case end_kind::gone:
        // Gone before the grab, it filtered nothing to count.
        return std::string("Keyboard ") + p->path + " went away" +
               (p->filtering ? std::string("; ") + changed : std::string());
    default:
        return p->end.reason;
    }
}

// What the service manager is told at the end. A clean end that comes before
// readiness is told as ready first: for Type=notify, an exit before READY=1
// is a failed start, even with status 0.
void tell_the_end(program *p, const std::string &line) {
    if (!p->notify) {
        return;
    }
    const std::string status = "STATUS=" + notify_text(line.c_str());
    if (p->end.kind == end_kind::failed) {
        sd_notify(0, status.c_str());
    } else {
        sd_notify(0, ((p->ready ? "STOPPING=1\n" : "READY=1\n") + status).c_str());
    }
    // Read before the exit is seen: the service manager reads a message of a
    // process that has ended without knowing whose it was.
    sd_notify_barrier(0, 1000000);
}

} // namespace

// Under systemd (Type=notify), the start counts as done only once the
// keyboard is grabbed and filtered: a failed grab is a failed start.
void tell_ready(program *p) {
    if (p->notify) {
        sd_notifyf(0, "READY=1\nSTATUS=Filtering %s (%s) into its clone %s",
                   notify_text(p->path).c_str(), notify_text(libevdev_get_name(p->dev)).c_str(),
                   clone_node_text(p));
        p->ready = true;
    }
}

void program_failed(program *p) {
    fprintf(p->out, "%s\n", p->end.reason);
    p->end.kind = end_kind::failed;
}

void prepare_process() {
    // Each line must reach a pipe or the journal when it is printed, not
    // when a buffer fills.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The signals that end it work however it was started: a shell that
    // starts a job with & hands it SIGINT and SIGQUIT ignored, and a parent
    // may leave signals blocked. Until the grab they have their default
    // action; from then on the loop reads them.
    sigset_t ends;
    loop_signals(&ends);
    sigprocmask(SIG_UNBLOCK, &ends, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCONT}) {
        signal(sig, SIG_DFL);
    }
    // Typed on the keyboard it holds, the terminal's Ctrl+Z would stop it
    // with the grab in place and a key down on the clone, repeating.
    signal(SIGTSTP, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    // A reader of standard output that goes away ends the trace, not the
    // filter.
    signal(SIGPIPE, SIG_IGN);
}

void start_program(program *p, int argc, char **argv) {
    p->out = stdout;
    p->source_fd = -1;
    p->uinput_fd = -1;
    p->signal_fd = -1;
    p->loop.signal_fd = -1;
    p->loop.epoll_fd = -1;
    p->props_fd = -1;
    p->notify = getenv("NOTIFY_SOCKET") != nullptr;
    p->end.kind = end_kind::running;
    collect_kept_descriptors(p);
    start_signals(p);
    if (running(p)) {
        parse_command_line(p, argc, argv);
    }
    if (running(p)) {
        open_keyboard(p);
    }
    if (running(p)) {
        take_over(p);
    }
    if (p->taken_over) {
        return; // the clone and the grab are there: no wait, no new clone
    }
    using step_fn = void (*)(program *);
    for (step_fn step : {open_uinput, try_grab, make_clone}) {
        if (!running(p)) {
            return;
        }
        step(p);
    }
    if (!running(p)) {
        return;
    }
    if (pause_unless_stopped(p, settle_usec)) {
        wait_for_keys_up(p);
    }
}

void run_program(program *p) {
    using step_fn = void (*)(program *);
    for (step_fn step : {start_writer, set_up_loop, p->taken_over ? resume : take_it,
                         store_descriptors}) {
        step(p);
        if (!running(p)) {
            return;
        }
    }
    const loop_result end = run_event_loop(&p->loop);
    switch (end) {
    case loop_result::stopped:
        p->end.kind = end_kind::stopped;
        p->end.signal = p->loop.stop_signal;
        break;
    case loop_result::wait_failed:
        program_fail(p, "Can't wait for keys on %s: %s", p->path, strerror(errno));
        break;
    case loop_result::grab_failed:
        program_fail(p, "Can't grab %s again: %s", p->path, strerror(p->loop.grab_error));
        print_grab_hint(p->out, p->path, p->loop.grab_error);
        break;
    default:
        went_away(p);
        break;
    }
}

int end_program(program *p) {
    const bool handing_on = p->store && p->filtering && p->end.kind == end_kind::stopped &&
                            p->end.signal == hand_on_signal;
    if (handing_on) {
        hand_on(p);
    } else {
        if (p->filtering && p->end.kind == end_kind::stopped) {
            // A key held through the stop stays held for the desktop until
            // it comes up, for a moment at most.
            finish_held_keys(&p->loop, stop_wait_usec);
        }
        if (p->filtering && p->end.kind != end_kind::gone) {
            let_keyboard_go(&p->loop);
        }
        // The keyboard works unfiltered from here, whatever happens next.
        if (p->clone != nullptr) {
            libevdev_uinput_destroy(p->clone);
            p->clone = nullptr;
        } else if (p->uinput_fd >= 0 && p->taken_over) {
            ioctl(p->uinput_fd, UI_DEV_DESTROY);
        }
        forget_stored(p);
    }
    const std::string line = last_line(p);
    if (p->end.kind != end_kind::failed) {
        fprintf(p->out, "%s\n", line.c_str());
    }
    tell_the_end(p, line);
    const int status = p->end.kind == end_kind::failed ? 255 : 0;
    // The writer's stream goes before the writer: its lines are handed on.
    if (p->out != stdout) {
        fclose(p->out);
        p->out = stdout;
    }
    // The trace gets a bounded time to write what is left. The process ends
    // whether or not the writer finished; when it did not, nothing more may
    // touch the stream it still uses.
    if (p->writer_started && !log_output_finish_within(&p->queue, last_lines_msec)) {
        _exit(status);
    }
    return status;
}
