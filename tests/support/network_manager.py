"""A scripted NetworkManager: the one object GIO's network monitor reads
(org.freedesktop.NetworkManager at /org/freedesktop/NetworkManager, its
"Connectivity", "Metered" and "State" properties) on the bus that
DBUS_SESSION_BUS_ADDRESS names, which the test hands the agent as its
system bus (DBUS_SYSTEM_BUS_ADDRESS). python3-dbus, GLib main loop.

    /usr/bin/python3 network_manager.py    # prints "ready" once it owns the name

Each line on standard input "metered yes" or "metered no" sets "Metered"
(NetworkManager's NM_METERED_YES, 1, or NM_METERED_NO, 2), sends
PropertiesChanged and answers "ok". Ends when its standard input closes.
"""

import sys

import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

NAME = "org.freedesktop.NetworkManager"
PATH = "/org/freedesktop/NetworkManager"
PROPERTIES = "org.freedesktop.DBus.Properties"
NM_CONNECTIVITY_FULL = 4
NM_STATE_CONNECTED_GLOBAL = 70
NM_METERED = {"yes": 1, "no": 2}


class NetworkManager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.values = {
            "Connectivity": dbus.UInt32(NM_CONNECTIVITY_FULL),
            "State": dbus.UInt32(NM_STATE_CONNECTED_GLOBAL),
            "Metered": dbus.UInt32(NM_METERED["no"]),
            "NetworkingEnabled": dbus.Boolean(True),
            "Version": dbus.String("1.42.0"),
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.values[str(name)]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary(self.values if interface == NAME else {}, signature="sv")

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    @dbus.service.method(NAME, in_signature="", out_signature="u")
    def CheckConnectivity(self):
        return self.values["Connectivity"]

    def set_metered(self, word):
        self.values["Metered"] = dbus.UInt32(NM_METERED[word])
        self.PropertiesChanged(NAME, dbus.Dictionary({"Metered": self.values["Metered"]}, signature="sv"),
                               dbus.Array([], signature="s"))


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    manager = NetworkManager(bus)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def command(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if len(words) == 2 and words[0] == "metered" and words[1] in NM_METERED:
            manager.set_metered(words[1])
            print("ok", flush=True)
        else:
            print("unknown: " + line.strip(), flush=True)
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, command)
    print("ready", flush=True)
    loop.run()
    del name, manager


if __name__ == "__main__":
    main()
