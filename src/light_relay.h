// The desktop's lights and sounds: written to the clone, passed on to the
// keyboard, which only the holder of the grab may write to.
#pragma once

#include <cstddef>
#include <cstdio>
#include <linux/input.h>

// The lights' state of a device, one bit a light, as EVIOCGLED fills it.
constexpr size_t led_state_size = LED_CNT / 8 + 1;

// Fills leds (led_state_size bytes) with the clone's lights; false when they
// cannot be read.
using led_state_reader = bool (*)(void *ctx, unsigned char *leds);

struct light_relay {
    int uinput_fd;   // where the desktop's writes arrive; -1: lights are not passed on
    int keyboard_fd; // the physical keyboard, opened read-write
    // The clone's whole light state: uinput's queue of 16 events wraps to
    // look empty when more come at once, so single events cannot be trusted.
    led_state_reader read_clone_leds;
    void *clone_leds_ctx;
    unsigned char leds_present[led_state_size]; // the lights the clone has
};

// Sets the relay up: lights passed from uinput_fd to keyboard_fd, the
// lights the clone has in leds_present (nullptr: none), their state read by
// reader (nullptr passes the light events on as they come).
void init_light_relay(light_relay *lights, int uinput_fd, int keyboard_fd,
                      const unsigned char *leds_present, led_state_reader reader, void *ctx);

// Output events that the desktop wrote to the virtual keyboard, read from
// its uinput descriptor: sounds are passed on as they come, and the lights
// as the clone's whole state, so that the keyboard always ends as the clone
// is, however many came. One write with its own SYN_REPORT. Force-feedback
// requests are not for a keyboard and are dropped.
void forward_output_events(const light_relay *lights);

// The lights of an event device: ctx points at its descriptor.
bool read_device_leds(void *fd, unsigned char *leds);

// Where the clone's light state is read from. The kernel keeps each light of
// an input device as an LED class device in sysfs (input-leds), which needs
// no device node: nothing waits for udev, and no node of the clone is
// opened. Where those are missing, the clone's node is opened when it is
// first needed (udev may not have finished it at start-up), and said once if
// it cannot be.
struct clone_lights {
    int brightness_fd[LED_CNT]; // -1 where the light has no LED class device
    int sysfs_lights;           // how many of the clone's lights have one
    const char *node;           // the clone's event node, or nullptr
    int node_fd;
    int told;
    FILE *log;
};

// Finds the clone's lights under syspath (/sys/devices/virtual/input/inputN).
void open_clone_lights(clone_lights *cl, const char *syspath, const char *node,
                       const unsigned char *leds_present, FILE *log);

// A led_state_reader over a clone_lights.
bool read_clone_lights(void *clone, unsigned char *leds);

void close_clone_lights(clone_lights *cl);
