#!/usr/bin/python3
"""Test-only: a GTK3 window as a drag-and-drop peer of the tests.

  gtk_peer.py source X Y URI...   a drag source offering text/uri-list (and
                                  text/plain with the first URI)
  gtk_peer.py target X Y OUT      a drop target; writes what it received to
                                  OUT as "<type>\\n<data>"

Prints "ready X Y W H" (the window's client area on the root) once shown,
then runs until killed.
"""
import os
import sys

os.environ.setdefault("NO_AT_BRIDGE", "1")
import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

mode, x, y = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rest = sys.argv[4:]

win = Gtk.Window(title="xdnd-peer-" + mode)
win.set_default_size(200, 200)
win.move(x, y)
box = Gtk.EventBox()
box.add(Gtk.Label(label=mode))
win.add(box)

uri_target = Gtk.TargetEntry.new("text/uri-list", 0, 1)
text_target = Gtk.TargetEntry.new("text/plain", 0, 2)

if mode == "source":
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [uri_target, text_target], Gdk.DragAction.COPY)

    def on_get(widget, context, data, info, time):
        if info == 1:
            data.set_uris(rest)
        else:
            data.set_text(rest[0], -1)

    box.connect("drag-data-get", on_get)
else:
    out = rest[0]
    box.drag_dest_set(Gtk.DestDefaults.ALL, [uri_target, text_target], Gdk.DragAction.COPY)

    def on_received(widget, context, x, y, data, info, time):
        kind = "text/uri-list" if info == 1 else "text/plain"
        payload = "\n".join(data.get_uris()) if info == 1 else (data.get_text() or "")
        tmp = out + ".tmp"
        with open(tmp, "w") as f:
            f.write(kind + "\n" + payload)
        os.rename(tmp, out)

    box.connect("drag-data-received", on_received)

win.connect("destroy", Gtk.main_quit)


def report():
    gdk = win.get_window()
    ox, oy = gdk.get_origin()[1:]
    print("ready %d %d %d %d" % (ox, oy, gdk.get_width(), gdk.get_height()), flush=True)
    return False


def on_map(*_):
    GLib.timeout_add(300, report)


win.connect("map-event", on_map)
win.show_all()
Gtk.main()
