#include "light_relay.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "key_filter.h"

namespace {

// The names input-leds gives the lights ("input5::capslock").
const char *led_name(int code) {
    switch (code) {
    case LED_NUML: return "numlock";
    case LED_CAPSL: return "capslock";
    case LED_SCROLLL: return "scrolllock";
    case LED_COMPOSE: return "compose";
    case LED_KANA: return "kana";
    case LED_SLEEP: return "sleep";
    case LED_SUSPEND: return "suspend";
    case LED_MUTE: return "mute";
    case LED_MISC: return "misc";
    case LED_MAIL: return "mail";
    case LED_CHARGING: return "charging";
    default: return nullptr;
    }
}

void set_led(unsigned char *leds, int code) {
    leds[code / 8] = static_cast<unsigned char>(leds[code / 8] | 1U << (code % 8));
}

// Opens the node once udev has made it; says once when it cannot be.
bool open_clone_node(clone_lights *cl) {
    if (cl->node_fd >= 0) {
        return true;
    }
    if (cl->node == nullptr) {
        return false;
    }
    cl->node_fd = open(cl->node, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (cl->node_fd >= 0) {
        // Asked only for its state: the kernel queues none of its events.
        unsigned char no_types[EV_CNT / 8 + 1] = {};
        input_mask mask{};
        mask.type = EV_SYN; // the mask of EV_SYN is the mask of event types
        mask.codes_size = sizeof no_types;
        mask.codes_ptr = reinterpret_cast<uintptr_t>(no_types);
        (void)ioctl(cl->node_fd, EVIOCSMASK, &mask);
        return true;
    }
    if (!cl->told && cl->log != nullptr) {
        cl->told = 1;
        fprintf(cl->log,
                "Can't read the lights of the clone %s: %s; the keyboard gets the light changes as "
                "they come, and may miss some\n",
                cl->node, strerror(errno));
    }
    return false;
}

} // namespace

void init_light_relay(light_relay *lights, int uinput_fd, int keyboard_fd,
                      const unsigned char *leds_present, led_state_reader reader, void *ctx) {
    *lights = light_relay{};
    lights->uinput_fd = uinput_fd;
    lights->keyboard_fd = keyboard_fd;
    if (leds_present != nullptr) {
        memcpy(lights->leds_present, leds_present, sizeof lights->leds_present);
    }
    lights->read_clone_leds = reader;
    lights->clone_leds_ctx = ctx;
}

bool read_device_leds(void *fd, unsigned char *leds) {
    return ioctl(*static_cast<int *>(fd), EVIOCGLED(led_state_size), leds) >= 0;
}

void forward_output_events(const light_relay *lights) {
    input_event in[16];
    const ssize_t n = read(lights->uinput_fd, in, sizeof in);
    // Nothing to read after the wait said there was, or after a stop:
    // uinput's queue of 16 wrapped and looks empty. Only the clone's state
    // tells what came.
    const bool wrapped = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (n <= 0 && !wrapped) {
        return;
    }
    const size_t got = n > 0 ? static_cast<size_t>(n) / sizeof in[0] : 0;
    unsigned char leds[led_state_size] = {};
    const bool whole_state = lights->read_clone_leds != nullptr &&
                             lights->read_clone_leds(lights->clone_leds_ctx, leds);
    input_event out[LED_CNT + 16 + 1];
    size_t count = 0;
    if (whole_state) {
        // The kernel passes on only the lights that change, so writing all
        // of them costs nothing where they already agree.
        for (int code = 0; code < LED_CNT; code++) {
            if (bit_is_set(lights->leds_present, code)) {
                out[count++] = make_event(0, EV_LED, code, bit_is_set(leds, code) ? 1 : 0);
            }
        }
    }
    for (size_t i = 0; i < got; i++) {
        if ((in[i].type == EV_LED && !whole_state) || in[i].type == EV_SND) {
            out[count++] = in[i];
        }
    }
    if (count == 0) {
        return;
    }
    out[count++] = make_event(0, EV_SYN, SYN_REPORT, 0);
    // A failed write leaves the keyboard's lights as they were; the next
    // change, or the next continue, sets the whole state again.
    (void)!write(lights->keyboard_fd, out, count * sizeof out[0]);
}

void open_clone_lights(clone_lights *cl, const char *syspath, const char *node,
                       const unsigned char *leds_present, FILE *log) {
    *cl = clone_lights{};
    cl->node = node;
    cl->node_fd = -1;
    cl->log = log;
    const char *base = syspath != nullptr ? strrchr(syspath, '/') : nullptr;
    for (int code = 0; code < LED_CNT; code++) {
        cl->brightness_fd[code] = -1;
        const char *name = led_name(code);
        if (base == nullptr || name == nullptr || !bit_is_set(leds_present, code)) {
            continue;
        }
        const std::string file =
            std::string(syspath) + "/" + (base + 1) + "::" + name + "/brightness";
        cl->brightness_fd[code] = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        cl->sysfs_lights += cl->brightness_fd[code] >= 0 ? 1 : 0;
    }
}

bool read_clone_lights(void *clone, unsigned char *leds) {
    auto *cl = static_cast<clone_lights *>(clone);
    if (cl->sysfs_lights == 0) {
        return open_clone_node(cl) && read_device_leds(&cl->node_fd, leds);
    }
    memset(leds, 0, led_state_size);
    for (int code = 0; code < LED_CNT; code++) {
        if (cl->brightness_fd[code] < 0) {
            continue;
        }
        char text[16] = {};
        // Each read from the start asks the kernel for the light anew.
        const ssize_t n = pread(cl->brightness_fd[code], text, sizeof text - 1, 0);
        if (n <= 0) {
            return false;
        }
        if (text[0] != '0') {
            set_led(leds, code);
        }
    }
    return true;
}

void close_clone_lights(clone_lights *cl) {
    for (int &fd : cl->brightness_fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    if (cl->node_fd >= 0) {
        close(cl->node_fd);
        cl->node_fd = -1;
    }
}
