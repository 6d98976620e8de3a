#!/usr/bin/python3
# A drag source as a file manager is one: a small GTK window whose square, dragged with the first
# button, offers the URIs given as arguments as text/uri-list (copy, move or link), so that a test
# drags real files onto a window over XDND by moving the pointer with XTest.
#
# Lines on standard output, each flushed at once:
#   ready X Y W H        the square is mapped at (X, Y) of the screen, W x H pixels
#   begin                a drag started
#   data N               the target asked for the list, N times so far
#   failed RESULT        the drag ended without a drop (GtkDragResult's number)
#   end                  the drag ended
import sys

import gi

gi.require_version('Gtk', '3.0')
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

uris = sys.argv[1:]
asked = 0


def say(line):
    sys.stdout.write(line + '\n')
    sys.stdout.flush()


def on_data_get(_widget, _context, data, _info, _time):
    global asked
    asked += 1
    data.set_uris(uris)
    say(f'data {asked}')


def tell_place():
    window = square.get_window()
    if window is None or not square.get_mapped():
        return True
    _, x, y = window.get_origin()
    area = square.get_allocation()
    say(f'ready {x + area.x} {y + area.y} {area.width} {area.height}')
    return False


win = Gtk.Window(title='tovaline-test-drag-source')
win.set_keep_above(True)
win.set_default_size(140, 140)
square = Gtk.EventBox()
square.set_size_request(140, 140)
square.add(Gtk.Label(label='files'))
win.add(square)
square.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new('text/uri-list', 0, 0)],
                       Gdk.DragAction.COPY | Gdk.DragAction.MOVE | Gdk.DragAction.LINK)
square.connect('drag-data-get', on_data_get)
square.connect('drag-begin', lambda *_: say('begin'))
square.connect('drag-failed', lambda _w, _c, result: say(f'failed {int(result)}') or False)
square.connect('drag-end', lambda *_: say('end'))
win.connect('destroy', Gtk.main_quit)
win.show_all()
# The window manager places the window after it is mapped: the place is told once it settled.
GLib.timeout_add(300, tell_place)
Gtk.main()
