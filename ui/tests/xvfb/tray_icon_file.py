#!/usr/bin/python3
"""Prints the file of the tray item's current image: its IconThemePath joined
with its IconName (a PNG the indicator was given as a full path shows up as
the name itself). Usage: tray_icon_file.py WATCHER_REPORT"""
import os
import sys

from gi.repository import Gio, GLib

lines = [line.split() for line in open(sys.argv[1]) if line.startswith("item ")]
if not lines:
    sys.exit("no tray item registered")
name, path = lines[-1][1], lines[-1][2]
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def prop(key):
    reply = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", key)), None,
                          Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


icon = prop("IconName")
theme = prop("IconThemePath") if not os.path.isabs(icon) else ""
candidate = icon if os.path.isabs(icon) else os.path.join(theme, icon)
if not candidate.endswith(".png") and os.path.exists(candidate + ".png"):
    candidate += ".png"
print(candidate)
