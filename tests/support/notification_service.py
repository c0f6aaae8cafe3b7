"""A scripted desktop notification service (org.freedesktop.Notifications)
on the session bus that DBUS_SESSION_BUS_ADDRESS names (python3-dbus, GLib
main loop).

    /usr/bin/python3 notification_service.py RECORD   # prints "ready" once it owns the name

Every Notify call is appended to the file RECORD as one JSON line
{"app_name", "summary", "body", "id", "actions", "app_icon", "desktop_entry"} and answered with that new
id. A line "invoke ID KEY" on standard input sends ActionInvoked(ID, KEY),
as a click on the action KEY of notification ID does, then
NotificationClosed(ID, 2), and answers "ok". Ends when its standard input
closes.
"""

import json
import sys

import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"


class Service(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.record = record
        self.last_id = 0

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        self.last_id += 1
        with open(self.record, "a", encoding="utf-8") as f:
            f.write(json.dumps({"app_name": str(app_name), "summary": str(summary), "body": str(body),
                                "id": self.last_id, "actions": [str(a) for a in actions],
                                "app_icon": str(app_icon),
                                "desktop_entry": str(hints.get("desktop-entry", ""))},
                               ensure_ascii=False) + "\n")
        return dbus.UInt32(self.last_id)

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, notification_id, action_key):
        pass

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return dbus.Array(["body", "actions"], signature="s")

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("scripted", "pelmor-tests", "1", "1.2")

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    service = Service(bus, sys.argv[1])
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def command(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if len(words) == 3 and words[0] == "invoke":
            service.ActionInvoked(dbus.UInt32(int(words[1])), words[2])
            service.NotificationClosed(dbus.UInt32(int(words[1])), dbus.UInt32(2))
            print("ok", flush=True)
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, command)
    print("ready", flush=True)
    loop.run()
    del name, service


if __name__ == "__main__":
    main()
