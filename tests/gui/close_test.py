#!/usr/bin/env python3
"""Closing the real window with its close button (the window manager's WM_DELETE_WINDOW): with the close mode
"stay" the window goes away while the process and its scheduler go on; with "ask" the page asks, and its
"keep running" answer hides the window."""
import ctypes
import json
import os
import subprocess
import time

from harness import Desktop, main


def close_button(d):
    """What a window manager sends when the user clicks the close button."""
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kelpwick$"], env=d.env,
                         capture_output=True, text=True, timeout=30).stdout.split()
    assert ids, "the main window is not on the display"

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(d.env["DISPLAY"].encode())
    assert dpy, "cannot open the display"
    for wid in ids:
        ev = Event()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = int(wid)
        ev.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.l[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        x.XSendEvent(dpy, int(wid), 0, 0, ctypes.byref(ev))
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)


def display_shot(d, name):
    """A picture of the whole display, taken by the X server's side (WebDriver's own screenshot is not used
    here: it brought the page process down in this state on this WebKit)."""
    script = ("import sys, gi; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk\n"
              "Gdk.init([]); root = Gdk.get_default_root_window()\n"
              "Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(sys.argv[1], 'png', [], [])\n")
    path = os.path.join(d.out, name)
    subprocess.run(["/usr/bin/python3", "-c", script, path], env=d.env, check=True, timeout=60)
    return path


def settings(d, record):
    os.makedirs(d.data_folder, mode=0o700, exist_ok=True)
    with open(os.path.join(d.data_folder, "background.json"), "w") as f:
        f.write(json.dumps(record, separators=(",", ":")))


def test(binary):
    with Desktop(binary) as d:
        # A pause that runs out a few seconds after the start: only a running scheduler ends it.
        settings(d, {"language": 2, "closeMode": "stay", "pauseUntil": int(time.time()) + 4})
        s = d.session()
        s.wait_for("return document.readyState === 'complete' && window.kelpwick")
        close_button(d)
        s.wait_for("return document.visibilityState === 'hidden'")
        ended = s.run_async("""
            (function poll(n) {
              kelpwick.invoke('preferences').then(p => {
                if (p.pauseUntil === 0 || n === 0) done(p.pauseUntil); else setTimeout(() => poll(n - 1), 250);
              }, e => done({error: e}));
            })(240);
        """, timeout_ms=90000)
        assert ended == 0, ended
        assert s.run("return document.visibilityState;") == "hidden"

    with Desktop(binary) as d:
        settings(d, {"language": 2, "closeMode": "ask"})
        s = d.session()
        s.wait_for("return document.readyState === 'complete' && window.kelpwick && document.querySelector('main, #app')")
        close_button(d)
        s.wait_for("const box = document.querySelector('[data-test=close-dialog]'); return box && box.open;")
        assert s.run("return document.visibilityState;") == "visible"
        display_shot(d, "close-ask.png")
        # "Keep running in the background"
        s.run("document.querySelector('[data-test=close-dialog] .dialog-foot .btn.primary').click();")
        s.wait_for("return document.visibilityState === 'hidden'")


if __name__ == "__main__":
    main(test)
