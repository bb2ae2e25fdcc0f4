"""Answers an open GTK folder picker as a user does: types the folder's path into it and presses Enter.

The picker completes what is typed into its location field as it comes in, so Enter is pressed only once
the field shows exactly the path typed: read through the accessibility bus, which GTK joins in any D-Bus
session that can start one (package at-spi2-core). Used by the desktop tests of the shell and by the
end-to-end page test.
"""
import os
import subprocess

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402
from Xlib import X, display  # noqa: E402

from waiting import wait_for  # noqa: E402

# Deep enough for a dialog's widgets; the file list itself is not walked.
MAX_DEPTH = 30
SKIPPED_ROLES = {"table", "tree table", "list", "list box"}


def _texts(node, depth, found):
    role = node.get_role_name()
    if role == "text":
        found.append(Atspi.Text.get_text(node, 0, -1))
    if depth >= MAX_DEPTH or role in SKIPPED_ROLES:
        return
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            _texts(child, depth + 1, found)


def field_texts(title):
    """The texts of the text fields of every window titled `title`; none while the window is not (or no
    longer) on the accessibility bus."""
    found = []
    try:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            for j in range(app.get_child_count() if app is not None else 0):
                window = app.get_child_at_index(j)
                if window is not None and window.get_name() == title:
                    _texts(window, 0, found)
    except GLib.Error:
        return []  # a window or program that went away in between
    return found


def require_accessibility_bus(timeout):
    """Fails with the reason when this session has no accessibility bus. Without one, the AT-SPI library
    ends the whole process with a trap at its first call, which tells nothing of the cause."""
    if os.environ.get("AT_SPI_BUS_ADDRESS"):
        return
    try:
        # The same question the library asks: the bus's launcher is started on demand by the session bus.
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                          GLib.VariantType.new("(s)"), Gio.DBusCallFlags.NONE, int(timeout * 1000), None)
    except GLib.Error as e:
        raise AssertionError("no accessibility bus in this D-Bus session, so the folder picker cannot be read "
                             "(scripts/install-deps installs it: package at-spi2-core): " + e.message) from None


def choose_folder(title, folder, timeout=60.0):
    """Waits for the picker titled `title`, types `folder` into it and accepts it."""
    require_accessibility_bus(timeout)
    dialog = wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                                              capture_output=True, text=True).stdout.split(),
                       "the folder picker", timeout)
    # A loaded machine can deliver a key's release late enough for the server to repeat the key.
    keyboard = display.Display()
    keyboard.change_keyboard_control(auto_repeat_mode=X.AutoRepeatModeOff)
    keyboard.sync()
    keyboard.close()
    typed = folder + "/"
    subprocess.run(["xdotool", "windowfocus", "--sync", dialog[0], "type", "--delay", "20", typed], check=True,
                   timeout=timeout)
    wait_for(lambda: typed in field_texts(title), "the picker's location field to show " + typed, timeout)
    subprocess.run(["xdotool", "key", "Return"], check=True, timeout=timeout)
