#!/usr/bin/python3
"""Drives the tray icon the way a panel does, through StatusNotifierItem and
dbusmenu. Usage:
  tray_probe.py WATCHER_REPORT labels            print the menu's labels, one a line
  tray_probe.py WATCHER_REPORT wait-label TEXT   wait (at most 20 s) until a label reads TEXT
  tray_probe.py WATCHER_REPORT click LABEL       send the "clicked" event of the entry LABEL
  tray_probe.py WATCHER_REPORT secondary         middle click on the icon
  tray_probe.py WATCHER_REPORT title             print the item's title (the tooltip)"""
import sys
import time

from gi.repository import Gio, GLib


def last_item(report):
    lines = [line.split() for line in open(report) if line.startswith("item ")]
    if not lines:
        sys.exit("no tray item registered")
    return lines[-1][1], lines[-1][2]


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def item_property(name, path, prop):
    reply = bus().call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                            GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)), None,
                            Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def entries(name, path):
    menu = item_property(name, path, "Menu")
    reply = bus().call_sync(name, menu, "com.canonical.dbusmenu", "GetLayout",
                            GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
    _, (_, _, children) = reply.unpack()
    found = []
    for child_id, props, _ in children:
        if props.get("visible", True) and "label" in props:
            found.append((child_id, props["label"].replace("_", "")))
    return menu, found


def main():
    report, command = sys.argv[1], sys.argv[2]
    name, path = last_item(report)
    if command == "labels":
        for _, label in entries(name, path)[1]:
            print(label)
    elif command == "title":
        print(item_property(name, path, "Title"))
    elif command == "wait-label":
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if sys.argv[3] in [label for _, label in entries(name, path)[1]]:
                return
            time.sleep(0.1)
        sys.exit(f"no menu entry reads {sys.argv[3]!r}: {[label for _, label in entries(name, path)[1]]}")
    elif command == "click":
        menu, found = entries(name, path)
        ids = [child_id for child_id, label in found if label == sys.argv[3]]
        if not ids:
            sys.exit(f"no menu entry {sys.argv[3]!r}")
        bus().call_sync(name, menu, "com.canonical.dbusmenu", "Event",
                        GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("i", 0), 0)), None,
                        Gio.DBusCallFlags.NONE, 5000, None)
    elif command == "secondary":
        bus().call_sync(name, path, "org.kde.StatusNotifierItem", "SecondaryActivate",
                        GLib.Variant("(ii)", (0, 0)), None, Gio.DBusCallFlags.NONE, 5000, None)
    else:
        sys.exit(__doc__)


main()
