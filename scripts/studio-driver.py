#!/usr/bin/python3
"""Drives the studio in the real window as a person would: it finds the labelled controls through
the desktop's accessibility interface (AT-SPI, which the web view fills from the page's own labels
and roles), presses them with real pointer input (xdotool), and waits for what the page then shows.

    studio-driver.py STEP [ARGS...]

Steps (each waits up to --timeout seconds for its precondition, then exits 0, or prints what it
waited for and exits 1):
    wait ROLE NAME            a control with that role ("*": any) and accessible name is on screen
    gone ROLE NAME            no such control is on screen any more
    click ROLE NAME           press the control (centre of its on-screen box)
    press ROLE NAME ROLE2 NAME2
                              press the control until the second one shows; pressed again only
                              while the first is still there unchanged (a press a loaded machine
                              lost), never once it has gone
    checked ROLE NAME         the control reports the checked or pressed state
    text TEXT                 an element whose name or text is exactly TEXT is on screen
    dump                      print the tree of named controls (for diagnosis)
"""

import argparse
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

APP_NAME = "mirelvanta-app"


def nodes(node, depth=0):
    try:
        yield node
        count = node.get_child_count()
    except Exception:
        return
    if depth > 60:
        return
    for index in range(count):
        try:
            child = node.get_child_at_index(index)
        except Exception:
            continue
        if child is not None:
            yield from nodes(child, depth + 1)


def application():
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        try:
            if app is not None and app.get_name() == APP_NAME:
                return app
        except Exception:
            continue
    return None


def visible_box(node):
    try:
        states = node.get_state_set()
        if not states.contains(Atspi.StateType.SHOWING):
            return None
        box = node.get_extents(Atspi.CoordType.SCREEN)
    except Exception:
        return None
    if box.width <= 0 or box.height <= 0 or box.x < 0 or box.y < 0:
        return None
    return box


def text_of(node):
    try:
        text = node.get_text_iface()
        if text is not None:
            return text.get_text(0, text.get_character_count())
    except Exception:
        pass
    return ""


def find(role, name):
    app = application()
    if app is None:
        return None
    for node in nodes(app):
        try:
            if (role == "*" or node.get_role_name() == role) and node.get_name() == name and visible_box(node):
                return node
        except Exception:
            continue
    return None


def find_text(value):
    app = application()
    if app is None:
        return None
    for node in nodes(app):
        try:
            if (node.get_name() == value or text_of(node).strip() == value) and visible_box(node):
                return node
        except Exception:
            continue
    return None


def wait_for(what, probe, timeout):
    deadline = time.monotonic() + timeout
    while True:
        found = probe()
        if found:
            return found
        if time.monotonic() >= deadline:
            print(f"studio-driver: timed out after {timeout:.0f}s waiting for {what}", file=sys.stderr)
            sys.exit(1)
        time.sleep(0.25)


def is_checked(node):
    states = node.get_state_set()
    return states.contains(Atspi.StateType.CHECKED) or states.contains(Atspi.StateType.PRESSED)


def click(node):
    box = visible_box(node)
    x, y = box.x + box.width // 2, box.y + box.height // 2
    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y)], check=True)
    # A short rest, so that a loaded machine delivers the move before the press.
    time.sleep(0.15)
    subprocess.run(["xdotool", "click", "1"], check=True)


def press_until(role, name, role2, name2, timeout):
    deadline = time.monotonic() + timeout
    click(wait_for(f'{role} "{name}"', lambda: find(role, name), timeout))
    last_press = time.monotonic()
    while find(role2, name2) is None:
        if time.monotonic() >= deadline:
            print(f'studio-driver: timed out after {timeout:.0f}s waiting for {role2} "{name2}"', file=sys.stderr)
            sys.exit(1)
        again = find(role, name)
        if again is not None and time.monotonic() - last_press > 10:
            click(again)
            last_press = time.monotonic()
        time.sleep(0.25)


def dump():
    app = application()
    if app is None:
        print("no application named", APP_NAME)
        return
    for node in nodes(app):
        try:
            name = node.get_name()
            box = visible_box(node)
            if name and box:
                print(f"{node.get_role_name()!r} {name!r} at {box.x},{box.y} {box.width}x{box.height}")
        except Exception:
            continue


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("step")
    parser.add_argument("args", nargs="*")
    options = parser.parse_args()
    step, args, timeout = options.step, options.args, options.timeout
    if step == "dump":
        dump()
    elif step == "wait" and len(args) == 2:
        wait_for(f'{args[0]} "{args[1]}"', lambda: find(*args), timeout)
    elif step == "gone" and len(args) == 2:
        wait_for(f'{args[0]} "{args[1]}" to go away', lambda: find(*args) is None, timeout)
    elif step == "click" and len(args) == 2:
        click(wait_for(f'{args[0]} "{args[1]}"', lambda: find(*args), timeout))
    elif step == "press" and len(args) == 4:
        press_until(args[0], args[1], args[2], args[3], timeout)
    elif step == "checked" and len(args) == 2:
        wait_for(f'{args[0]} "{args[1]}" to be checked', lambda: (lambda n: n is not None and is_checked(n))(find(*args)), timeout)
    elif step == "text" and len(args) == 1:
        wait_for(f'the text "{args[0]}"', lambda: find_text(args[0]), timeout)
    else:
        parser.error("unknown step or wrong arguments")


if __name__ == "__main__":
    main()
