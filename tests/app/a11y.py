#!/usr/bin/python3
"""Reads one running program through AT-SPI.

a11y.py PID: prints its accessibility tree, one line per element: tab-separated role, name, "checked" or nothing, and
the element's text.
a11y.py PID press NAME: presses the push button of that name.
Exits 1 when no program of that process id is on the accessibility bus, or there is no such button."""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

SKIPPED = {"tree", "table"}  # the folder tree: thousands of cells, nothing the tests look at


def text_of(node):
    try:
        text = node.get_text_iface()
        return text.get_text(0, text.get_character_count()) if text else ""
    except Exception:
        return ""


def walk(node, out):
    try:
        role = node.get_role_name()
        name = node.get_name() or ""
        checked = node.get_state_set().contains(Atspi.StateType.CHECKED)
    except Exception:
        return
    flat = lambda s: s.replace("\t", " ").replace("\n", "\\n")
    out.append("\t".join([role, flat(name), "checked" if checked else "", flat(text_of(node))]))
    if role in SKIPPED:
        return
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            walk(child, out)


def find_button(node, name):
    try:
        if node.get_role_name() == "push button" and node.get_name() == name:
            return node
        if node.get_role_name() in SKIPPED:
            return None
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            found = find_button(child, name) if child is not None else None
            if found is not None:
                return found
    except Exception:
        pass
    return None


def main():
    pid = int(sys.argv[1])
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_process_id() != pid:
            continue
        if sys.argv[2:3] == ["press"]:
            button = find_button(app, sys.argv[3])
            if button is None:
                return 1
            button.get_action_iface().do_action(0)
            return 0
        lines = []
        walk(app, lines)
        print("\n".join(lines))
        return 0
    return 1


sys.exit(main())
