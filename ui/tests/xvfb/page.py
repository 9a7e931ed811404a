#!/usr/bin/python3
"""Finds things on the window program's page through the accessibility bus, the
way a screen reader sees them, so a test can click a button by its name instead
of by a guessed position. Usage:
  page.py wait ROLE NAME [SECONDS]  wait until an element ROLE named NAME (a
                                    regular expression, whole name) shows and can
                                    be used; print its centre "X Y" on the screen
  page.py texts                     print the text of every element shown, one a line
  page.py wait-text PATTERN [SECONDS]  wait until a text shown matches PATTERN (a
                                    regular expression, anywhere in the text); print it
  page.py fill-focused TEXT         put TEXT into the editable field that has the
                                    focus, as an assistive tool does (no typing, so
                                    no completion gets in between)
  page.py dump                      print the tree: role, name, position
ROLE is an accessibility role name ("push button", "link", "heading",
"radio button", "check box", "combo box", "entry", "tree item", ...) or "any"."""
import re
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# The page can have some thousands of nodes; no walk goes further.
MAX_NODES = 20000


def applications():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None:
            yield app


def walk(node, depth=0, budget=None):
    budget = budget if budget is not None else [MAX_NODES]
    stack = [(node, depth)]
    while stack and budget[0] > 0:
        current, level = stack.pop()
        budget[0] -= 1
        yield current, level
        try:
            count = current.get_child_count()
        except gi.repository.GLib.Error:
            continue
        for i in reversed(range(min(count, 2000))):
            try:
                child = current.get_child_at_index(i)
            except gi.repository.GLib.Error:
                continue
            if child is not None:
                stack.append((child, level + 1))


def showing(node):
    try:
        states = node.get_state_set()
        return states.contains(Atspi.StateType.SHOWING) and states.contains(Atspi.StateType.VISIBLE)
    except gi.repository.GLib.Error:
        return False


def enabled(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.SENSITIVE)
    except gi.repository.GLib.Error:
        return False


def centre(node):
    extents = node.get_extents(Atspi.CoordType.SCREEN)
    return extents.x + extents.width // 2, extents.y + extents.height // 2, extents.width, extents.height


def find(role, name_pattern):
    pattern = re.compile(name_pattern)
    for app in applications():
        for node, _ in walk(app):
            try:
                if role != "any" and node.get_role_name() != role:
                    continue
                if not pattern.fullmatch((node.get_name() or "").strip()):
                    continue
            except gi.repository.GLib.Error:
                continue
            if showing(node) and enabled(node):
                x, y, w, h = centre(node)
                if w > 0 and h > 0:
                    return x, y
    return None


def text_of(node):
    try:
        if "Text" in node.get_interfaces():
            return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
    except gi.repository.GLib.Error:
        pass
    return node.get_name() or ""


def texts():
    for app in applications():
        for node, _ in walk(app):
            if showing(node):
                text = text_of(node).replace("\ufffc", " ").strip()
                if text:
                    yield " ".join(text.split())


def until(seconds, probe):
    deadline = time.monotonic() + seconds
    while True:
        found = probe()
        if found is not None:
            return found
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.2)


def main():
    Atspi.init()
    command = sys.argv[1]
    if command == "wait":
        role, name = sys.argv[2], sys.argv[3]
        found = until(float(sys.argv[4]) if len(sys.argv) > 4 else 20, lambda: find(role, name))
        if found is None:
            sys.exit(f"no {role} named {name!r} on the page")
        print(*found)
    elif command == "texts":
        for line in texts():
            print(line)
    elif command == "wait-text":
        pattern = re.compile(sys.argv[2])
        found = until(float(sys.argv[3]) if len(sys.argv) > 3 else 20,
                      lambda: next((line for line in texts() if pattern.search(line)), None))
        if found is None:
            sys.exit(f"no text matching {sys.argv[2]!r} on the page")
        print(found)
    elif command == "fill-focused":
        def focused():
            for app in applications():
                for node, _ in walk(app):
                    try:
                        if node.get_state_set().contains(Atspi.StateType.FOCUSED) and \
                                "EditableText" in node.get_interfaces():
                            return node
                    except gi.repository.GLib.Error:
                        continue
            return None
        node = until(10, focused)
        if node is None or not Atspi.EditableText.set_text_contents(node, sys.argv[2]):
            sys.exit("no focused field took the text")
    elif command == "dump":
        for app in applications():
            for node, level in walk(app):
                try:
                    x, y, w, h = centre(node)
                    print(f"{'  ' * level}{node.get_role_name()} {node.get_name()!r} at {x},{y} {w}x{h}")
                except gi.repository.GLib.Error:
                    pass
    else:
        sys.exit(__doc__)


main()
