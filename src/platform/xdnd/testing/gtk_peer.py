#!/usr/bin/python3
"""Test-only: a GTK3 window as a drag-and-drop peer of the tests.

  gtk_peer.py source X Y URI...   a drag source offering text/uri-list (and
                                  text/plain: the first URI, or the content of
                                  the file $XDND_PEER_TEXT_FILE)
  gtk_peer.py target X Y OUT      a drop target; writes what it received to
                                  OUT as "<type>\\n<data>"
  gtk_peer.py bytestarget X Y OUT TYPE
                                  a drop target taking TYPE only; writes the
                                  bytes received to OUT
  gtk_peer.py savesource X Y NAME PATH...
                                  an XdndDirectSave0 source proposing NAME; at
                                  the drop it copies PATH (a file or a folder)
                                  to where the target asks, or, given several,
                                  each under its own name into that folder, as
                                  archive managers extract members; answers "S"
  gtk_peer.py savetarget X Y URI OUT
                                  an XdndDirectSave0 target asking for URI;
                                  writes the source's answer (S, F or E) to OUT

Prints "ready X Y W H" (the window's client area on the root) once shown,
then runs until killed.
"""
import os
import sys

os.environ.setdefault("NO_AT_BRIDGE", "1")
import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
import subprocess  # noqa: E402

from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402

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
            text_file = os.environ.get("XDND_PEER_TEXT_FILE")
            text = open(text_file).read() if text_file else rest[0]
            data.set_text(text, -1)

    box.connect("drag-data-get", on_get)
elif mode == "bytestarget":
    out, kind = rest[0], rest[1]
    box.drag_dest_set(Gtk.DestDefaults.ALL, [Gtk.TargetEntry.new(kind, 0, 4)], Gdk.DragAction.COPY)

    def on_bytes(widget, context, x, y, data, info, time):
        with open(out + ".tmp", "wb") as f:
            f.write(bytes(data.get_data() or b""))
        os.rename(out + ".tmp", out)

    box.connect("drag-data-received", on_bytes)
elif mode == "savesource":
    from urllib.parse import unquote, urlparse

    import shutil

    name, contents = rest[0], rest[1:]
    save_target = Gtk.TargetEntry.new("XdndDirectSave0", 0, 3)
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [save_target], Gdk.DragAction.COPY)

    def source_xid(context):
        return str(GdkX11.X11Window.get_xid(context.get_source_window()))

    def on_begin(widget, context):
        subprocess.run(["xprop", "-id", source_xid(context), "-f", "XdndDirectSave0", "8s",
                        "-set", "XdndDirectSave0", name], check=True)

    def on_save_get(widget, context, data, info, time):
        # The target put its destination into our property.
        shown = subprocess.run(["xprop", "-id", source_xid(context), "-f", "XdndDirectSave0", "8s",
                                "XdndDirectSave0"], capture_output=True, text=True).stdout
        uri = shown.split("=", 1)[1].strip().strip('"') if "=" in shown else ""
        answer = b"E"
        if uri.startswith("file://"):
            dest = unquote(urlparse(uri).path)
            places = [dest] if len(contents) == 1 else [
                os.path.join(os.path.dirname(dest), os.path.basename(c)) for c in contents]
            for content, place in zip(contents, places):
                if os.path.isdir(content):
                    shutil.copytree(content, place)
                else:
                    shutil.copyfile(content, place)
            answer = b"S"
        data.set(Gdk.Atom.intern("XdndDirectSave0", False), 8, answer)

    box.connect("drag-begin", on_begin)
    box.connect("drag-data-get", on_save_get)
elif mode == "savetarget":
    uri, out = rest[0], rest[1]
    save = Gdk.Atom.intern("XdndDirectSave0", False)
    box.drag_dest_set(0, [Gtk.TargetEntry.new("XdndDirectSave0", 0, 3)], Gdk.DragAction.COPY)

    def on_motion(widget, context, x, y, time):
        Gdk.drag_status(context, Gdk.DragAction.COPY, time)
        return True

    def on_drop(widget, context, x, y, time):
        # The protocol: our destination goes into the source's property
        # first, then the source is asked to save there.
        xid = GdkX11.X11Window.get_xid(context.get_source_window())
        subprocess.run(["xprop", "-id", str(xid), "-f", "XdndDirectSave0", "8s",
                        "-set", "XdndDirectSave0", uri], check=True)
        widget.drag_get_data(context, save, time)
        return True

    def on_save_answer(widget, context, x, y, data, info, time):
        answer = bytes(data.get_data() or b"").decode("latin-1")
        with open(out + ".tmp", "w") as f:
            f.write(answer)
        os.rename(out + ".tmp", out)
        Gtk.drag_finish(context, answer == "S", False, time)

    box.connect("drag-motion", on_motion)
    box.connect("drag-drop", on_drop)
    box.connect("drag-data-received", on_save_answer)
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
