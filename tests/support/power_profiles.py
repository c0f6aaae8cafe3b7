"""A scripted power-profiles-daemon: the one object GIO's power-profile
monitor reads (net.hadess.PowerProfiles at /net/hadess/PowerProfiles, its
"ActiveProfile" property; "power-saver" means power saving) on the bus that
DBUS_SESSION_BUS_ADDRESS names, which the test hands the agent as its
system bus (DBUS_SYSTEM_BUS_ADDRESS). python3-dbus, GLib main loop.

    /usr/bin/python3 power_profiles.py    # prints "ready" once it owns the name

Each line on standard input "profile power-saver", "profile balanced" or
"profile performance" sets "ActiveProfile", sends PropertiesChanged and
answers "ok". Ends when its standard input closes.
"""

import sys

import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

NAME = "net.hadess.PowerProfiles"
PATH = "/net/hadess/PowerProfiles"
PROPERTIES = "org.freedesktop.DBus.Properties"
PROFILES = ("power-saver", "balanced", "performance")


class PowerProfiles(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.values = {
            "ActiveProfile": dbus.String("balanced"),
            "PerformanceDegraded": dbus.String(""),
            "PerformanceInhibited": dbus.String(""),
            "Profiles": dbus.Array([dbus.Dictionary({"Profile": dbus.String(p, variant_level=1),
                                                     "Driver": dbus.String("placeholder", variant_level=1)},
                                                    signature="sv") for p in PROFILES], signature="a{sv}"),
            "Actions": dbus.Array([], signature="s"),
            "ActiveProfileHolds": dbus.Array([], signature="a{sv}"),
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

    def set_profile(self, profile):
        self.values["ActiveProfile"] = dbus.String(profile)
        self.PropertiesChanged(NAME, dbus.Dictionary({"ActiveProfile": self.values["ActiveProfile"]},
                                                     signature="sv"), dbus.Array([], signature="s"))


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    daemon = PowerProfiles(bus)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def command(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if len(words) == 2 and words[0] == "profile" and words[1] in PROFILES:
            daemon.set_profile(words[1])
            print("ok", flush=True)
        else:
            print("unknown: " + line.strip(), flush=True)
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, command)
    print("ready", flush=True)
    loop.run()
    del name, daemon


if __name__ == "__main__":
    main()
