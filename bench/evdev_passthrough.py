#!/usr/bin/env python3
"""A keyboard pass-through written with python-evdev, as a point of
comparison: clone the device, grab it, forward key presses and releases."""
import sys

import evdev
from evdev import ecodes

source = evdev.InputDevice(sys.argv[1])
clone = evdev.UInput.from_device(source, name=source.name)
source.grab()
for event in source.read_loop():
    if event.type == ecodes.EV_KEY and event.value in (0, 1):
        clone.write(ecodes.EV_KEY, event.code, event.value)
        clone.syn()
