"""What the fake session-bus services of the desktop tests share: owning their name, exporting their
object, telling the test they are ready and serving until they are killed."""
import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def serve(name, make_object):
    """Owns `name` on the session bus, exports make_object(bus), prints READY and serves forever."""
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    owned = dbus.service.BusName(name, bus)  # noqa: F841 (the name is held while this lives)
    exported = make_object(bus)  # noqa: F841
    print("READY", flush=True)
    GLib.MainLoop().run()
