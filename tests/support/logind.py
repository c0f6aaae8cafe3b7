"""A scripted systemd-logind: the Manager's Inhibit method and its
PrepareForSleep signal (org.freedesktop.login1 at /org/freedesktop/login1,
org.freedesktop.login1(5)) on the bus that DBUS_SESSION_BUS_ADDRESS names,
which the test hands the agent as its system bus (DBUS_SYSTEM_BUS_ADDRESS).
python3-dbus, GLib main loop.

    /usr/bin/python3 logind.py RECORD    # prints "ready" once it owns the name

Each Inhibit call answers the write end of a pipe, as logind answers a
lock's descriptor, and appends to RECORD (JSON lines) one
{"event": "inhibit", "id", "what", "who", "why", "mode", "at"}; when every copy
of that descriptor has been closed, one {"event": "released", "id", "at"}
("at": CLOCK_MONOTONIC seconds). Each line on standard input "sleep" or
"wake" sends PrepareForSleep(true) or (false) and answers "ok". Ends when
its standard input closes.
"""

import json
import os
import sys
import time

import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

NAME = "org.freedesktop.login1"
PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"


class Manager(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, PATH)
        self.record = record
        self.locks = 0

    def write(self, entry):
        entry["at"] = time.monotonic()
        with open(self.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        self.locks += 1
        number = self.locks
        read_end, write_end = os.pipe()
        self.write({"event": "inhibit", "id": number, "what": str(what), "who": str(who), "why": str(why),
                    "mode": str(mode)})

        def closed(fd, condition):
            self.write({"event": "released", "id": number})
            os.close(fd)
            return False
        GLib.io_add_watch(read_end, GLib.IO_HUP | GLib.IO_ERR, closed)
        lock = dbus.types.UnixFd(write_end)
        os.close(write_end)  # the message holds its own copy
        return lock

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForSleep(self, going_to_sleep):
        pass


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    manager = Manager(bus, sys.argv[1])
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def command(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        word = line.strip()
        if word in ("sleep", "wake"):
            manager.PrepareForSleep(word == "sleep")
            print("ok", flush=True)
        else:
            print("unknown: " + word, flush=True)
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, command)
    print("ready", flush=True)
    loop.run()
    del name, manager


if __name__ == "__main__":
    main()
