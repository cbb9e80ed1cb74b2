#!/usr/bin/python3
"""Looks at and acts on the application's top-level window through the X
server, as a window manager would.

  x11_window.py info TITLE    {"mapped": bool, "width": w, "height": h, "urgent": bool} or {} when absent
  x11_window.py close TITLE [--gate]
                              sends WM_DELETE_WINDOW (the close button's request) to the window
  x11_window.py wm-close TITLE [--gate]
                              asks the window manager to close the window (_NET_CLOSE_WINDOW, as a
                              pager or task bar does), which sends WM_DELETE_WINDOW as its close
                              button does
                              --gate: once connected and about to send, prints "ready" and sends
                              only when a line arrives on standard input
  x11_window.py wm            the name of the running window manager, or nothing
  x11_window.py key TITLE KEY focuses the window and types KEY (an X keysym name: Escape, Return;
                              a chord joins names with "+": Control_L+q)
  x11_window.py popups TITLE  the number of shown pop-up windows (menus) on the screen
  x11_window.py click TITLE X Y BUTTON  presses and releases mouse button BUTTON (3: right) at X, Y
                              of the window
"""
import json
import sys

from Xlib import X, XK, display
from Xlib.ext import xtest
from Xlib.protocol import event


def find(d, title):
    def walk(window):
        try:
            name = window.get_wm_name()
        except Exception:
            name = None
        if name == title and window.get_wm_protocols() is not None:
            return window
        try:
            children = window.query_tree().children
        except Exception:
            return None
        for child in children:
            hit = walk(child)
            if hit is not None:
                return hit
        return None

    return walk(d.screen().root)


def send(d, target, message, mask, gated):
    if gated:
        print("ready", flush=True)
        sys.stdin.readline()
    target.send_event(message, event_mask=mask)
    # Waits until the server has read the request. The server closes a client as soon as it sees
    # the client hang up, dropping what it had not read yet: on a busy machine a sender that left
    # right after writing was heard only now and then.
    d.sync()


def window_manager(d):
    root = d.screen().root
    check = root.get_full_property(d.intern_atom("_NET_SUPPORTING_WM_CHECK"), X.AnyPropertyType)
    if check is None or not check.value:
        return ""
    name = d.create_resource_object("window", check.value[0]).get_full_property(
        d.intern_atom("_NET_WM_NAME"), d.intern_atom("UTF8_STRING"))
    return name.value.decode() if name is not None else ""


def main():
    command = sys.argv[1]
    d = display.Display()
    if command == "wm":
        print(window_manager(d))
        return
    title = sys.argv[2]
    window = find(d, title)
    if command == "info":
        if window is None:
            print("{}")
            return
        attrs = window.get_attributes()
        geometry = window.get_geometry()
        hints = window.get_wm_hints()
        urgent = bool(hints and hints.flags & (1 << 8))
        print(json.dumps({"mapped": attrs.map_state == X.IsViewable, "width": geometry.width,
                          "height": geometry.height, "urgent": urgent}))
    elif command == "close":
        if window is None:
            sys.exit("no window titled %r" % title)
        protocols = d.intern_atom("WM_PROTOCOLS")
        delete = d.intern_atom("WM_DELETE_WINDOW")
        message = event.ClientMessage(window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        send(d, window, message, X.NoEventMask, "--gate" in sys.argv[3:])
    elif command == "wm-close":
        if window is None:
            sys.exit("no window titled %r" % title)
        # Source 2: a pager, the user's direct request.
        message = event.ClientMessage(window=window, client_type=d.intern_atom("_NET_CLOSE_WINDOW"),
                                      data=(32, [X.CurrentTime, 2, 0, 0, 0]))
        # Requests to the window manager go to the root window, which it watches.
        send(d, d.screen().root, message, X.SubstructureRedirectMask | X.SubstructureNotifyMask,
             "--gate" in sys.argv[3:])
    elif command == "key":
        if window is None:
            sys.exit("no window titled %r" % title)
        window.set_input_focus(X.RevertToParent, X.CurrentTime)
        d.sync()
        codes = [d.keysym_to_keycode(XK.string_to_keysym(name)) for name in sys.argv[3].split("+")]
        for code in codes:
            xtest.fake_input(d, X.KeyPress, code)
        for code in reversed(codes):
            xtest.fake_input(d, X.KeyRelease, code)
        d.sync()
    elif command == "popups":
        shown = 0
        for child in d.screen().root.query_tree().children:
            attrs = child.get_attributes()
            if attrs.override_redirect and attrs.map_state == X.IsViewable:
                shown += 1
        print(shown)
    elif command == "click":
        if window is None:
            sys.exit("no window titled %r" % title)
        x, y, button = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
        at = d.screen().root.translate_coords(window, x, y)
        xtest.fake_input(d, X.MotionNotify, x=at.x, y=at.y)
        d.sync()
        xtest.fake_input(d, X.ButtonPress, button)
        xtest.fake_input(d, X.ButtonRelease, button)
        d.sync()
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
