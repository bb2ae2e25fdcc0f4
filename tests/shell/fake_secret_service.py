#!/usr/bin/python3
"""A Secret Service on the session bus for the tests, with one locked item under the program's two
attributes, whose unlock prompt ends without an answer: it reports the prompt completed with a result
of another type than the one asked for, as some services do when their prompt is dismissed. Prints
READY when it owns org.freedesktop.secrets."""
import dbus
import dbus.service
from gi.repository import GLib

from fake_dbus import serve

SERVICE = "org.freedesktop.Secret.Service"
ITEM = "org.freedesktop.Secret.Item"
PROMPT = "org.freedesktop.Secret.Prompt"
PROPERTIES = "org.freedesktop.DBus.Properties"
ITEM_PATH = "/org/freedesktop/secrets/collection/login/1"
PROMPT_PATH = "/org/freedesktop/secrets/prompt/1"


class NotSupported(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.NotSupported"


class WithProperties(dbus.service.Object):
    """An object whose properties are a fixed dictionary per interface."""

    properties = {}

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties.get(interface, {})

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties[interface][name]


class Service(WithProperties):
    properties = {SERVICE: {"Collections": dbus.Array([], signature="o")}}

    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/secrets")

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, _input):
        if algorithm != "plain":
            raise NotSupported("only plain sessions")
        return dbus.String("", variant_level=1), dbus.ObjectPath("/org/freedesktop/secrets/session/1")

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, _attributes):
        return dbus.Array([], signature="o"), dbus.Array([ITEM_PATH], signature="o")

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, _objects):
        return dbus.Array([], signature="o"), dbus.ObjectPath(PROMPT_PATH)

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, _name):
        return dbus.ObjectPath("/")


class Item(WithProperties):
    properties = {ITEM: {
        "Locked": dbus.Boolean(True),
        "Attributes": dbus.Dictionary({"service": "com.kestravo.zorbets.uploader", "user": "upload-links"},
                                      signature="ss"),
        "Label": dbus.String("x"),
        "Created": dbus.UInt64(0),
        "Modified": dbus.UInt64(0),
    }}

    def __init__(self, bus):
        super().__init__(bus, ITEM_PATH)


class Prompt(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PROMPT_PATH)

    @dbus.service.method(PROMPT, in_signature="s", out_signature="")
    def Prompt(self, _window_id):
        GLib.idle_add(self.complete)

    def complete(self):
        # Unlock asks for the list of objects it unlocked ("ao"); this answers with a text.
        self.Completed(True, dbus.String("", variant_level=1))
        return False

    @dbus.service.method(PROMPT, in_signature="", out_signature="")
    def Dismiss(self):
        pass

    @dbus.service.signal(PROMPT, signature="bv")
    def Completed(self, dismissed, result):
        pass


serve("org.freedesktop.secrets", lambda bus: (Service(bus), Item(bus), Prompt(bus)))
