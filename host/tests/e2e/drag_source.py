"""A drag source for the tests: another X client whose window, at the screen's top left, offers the
files named on the command line as text/uri-list to whatever they are dragged onto. Prints "ready"
once its window is on screen, then "done" or "failed" for each drag."""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

uris = [GLib.filename_to_uri(p, None) for p in sys.argv[1:]]

window = Gtk.Window(title="drag source")
window.set_default_size(160, 160)
window.move(0, 0)
area = Gtk.EventBox()
window.add(area)
area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK,
                     [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)


def on_get(_widget, _context, selection, _info, _time):
    selection.set_uris(uris)


def say(text):
    print(text, flush=True)


area.connect("drag-data-get", on_get)
area.connect("drag-end", lambda *_: say("done"))
# Handled: no animation of the icon flying back, which would keep the pointer a while.
area.connect("drag-failed", lambda *_: say("failed") or True)
window.connect("map-event", lambda *_: say("ready") or False)
window.connect("destroy", Gtk.main_quit)
window.show_all()
GLib.timeout_add_seconds(120, Gtk.main_quit)
Gtk.main()
