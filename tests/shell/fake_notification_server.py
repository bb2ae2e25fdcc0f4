#!/usr/bin/python3
"""A freedesktop notification server on the session bus for the tests: prints each notification as
"NOTIFY <app name>|<summary>|<body>|<has image>"."""
import dbus.service

from fake_dbus import serve

IFACE = "org.freedesktop.Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.next_id = 1

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        image = any(k in hints for k in ("image-data", "image_data", "icon_data"))
        print("NOTIFY %s|%s|%s|%s" % (app_name, summary, body, image), flush=True)
        self.next_id += 1
        return self.next_id - 1

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "tests", "1", "1.2")

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass


serve(IFACE, Server)
