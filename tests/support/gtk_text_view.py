#!/usr/bin/python3
# A text view as GTK programs show one: an undecorated window at the place and size given holding
# a GtkTextView of numbered lines in a scrolled window, scrolled by the wheel as GTK scrolls it, so
# a test can watch how far and how fast a real program's content moves under automatic scrolling.
# The text cursor is hidden and nothing blinks: only scrolling changes what the view shows.
#
# Arguments: X Y WIDTH HEIGHT LINES
# Lines on standard output, each flushed at once:
#   ready X Y W H   the text area is mapped at (X, Y) of the screen, W x H pixels
#   at MS VALUE     the view scrolled to VALUE pixels from its top, MS milliseconds after ready
import sys
import time

import gi

gi.require_version('Gtk', '3.0')
from gi.repository import GLib, Gtk  # noqa: E402

x, y, width, height, lines = (int(a) for a in sys.argv[1:6])
started = None

WORDS = ['alder', 'birch', 'cedar', 'elm', 'fir', 'hazel', 'larch', 'maple', 'oak', 'pine', 'rowan', 'yew']


def say(line):
    sys.stdout.write(line + '\n')
    sys.stdout.flush()


def line_text(n):
    # Every line differs from its neighbours in its number and in its length.
    words = [WORDS[(n * 7 + k * 5) % len(WORDS)] for k in range(n % 9 + 1)]
    return f'{n:05d} ' + ' '.join(words)


settings = Gtk.Settings.get_default()
settings.set_property('gtk-cursor-blink', False)

win = Gtk.Window(title='tovaline-test-text-view')
win.set_decorated(False)
win.set_resizable(False)
win.move(x, y)
win.set_default_size(width, height)
scrolled = Gtk.ScrolledWindow()
scrolled.set_policy(Gtk.PolicyType.NEVER, Gtk.PolicyType.ALWAYS)
view = Gtk.TextView()
view.set_editable(False)
view.set_cursor_visible(False)
view.set_monospace(True)
view.get_buffer().set_text('\n'.join(line_text(n) for n in range(1, lines + 1)))
scrolled.add(view)
win.add(scrolled)
win.connect('destroy', Gtk.main_quit)


def on_scrolled(adjustment):
    if started is not None:
        say(f'at {int((time.monotonic() - started) * 1000)} {int(adjustment.get_value())}')


scrolled.get_vadjustment().connect('value-changed', on_scrolled)


def tell_place():
    global started
    window = view.get_window(Gtk.TextWindowType.TEXT)
    if window is None or not view.get_mapped():
        return True
    _, ox, oy = window.get_origin()
    started = time.monotonic()
    say(f'ready {ox} {oy} {window.get_width()} {window.get_height()}')
    return False


win.show_all()
GLib.timeout_add(50, tell_place)
Gtk.main()
