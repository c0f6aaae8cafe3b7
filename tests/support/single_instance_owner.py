"""Owns the agent's single-instance name on the session bus in place of a
running agent and prints every "ExecuteCallback" it receives as a JSON line
{"argv": [...], "cwd": "..."}. Prints "ready" first; ends when stdin closes.
With --with-token it also serves "ExecuteCallbackWithToken", printed as
{"argv": [...], "cwd": "...", "token": "..."}."""

import json
import sys

import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

NAME = "cloud.pelmor.connect.SingleInstance"
PATH = "/cloud/pelmor/connect/SingleInstance"


class Guard(dbus.service.Object):
    @dbus.service.method("org.SingleInstance.DBus", in_signature="ass", out_signature="")
    def ExecuteCallback(self, argv, cwd):
        print(json.dumps({"argv": [str(a) for a in argv], "cwd": str(cwd)}), flush=True)


class GuardWithToken(Guard):
    @dbus.service.method("org.SingleInstance.DBus", in_signature="asss", out_signature="")
    def ExecuteCallbackWithToken(self, argv, cwd, token):
        print(json.dumps({"argv": [str(a) for a in argv], "cwd": str(cwd), "token": str(token)}), flush=True)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    guard = (GuardWithToken if "--with-token" in sys.argv[1:] else Guard)(bus, PATH)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, lambda *a: loop.quit())
    print("ready", flush=True)
    loop.run()
    del name, guard


if __name__ == "__main__":
    main()
