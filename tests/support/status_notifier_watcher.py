"""A scripted StatusNotifier watcher and host on the session bus that
DBUS_SESSION_BUS_ADDRESS names (python3-dbus, GLib main loop).

    /usr/bin/python3 status_notifier_watcher.py      # prints "ready" once it owns the name

It owns org.kde.StatusNotifierWatcher, says a host is registered, records
every item that registers (as "<bus name><object path>") and forgets an item
when its owner leaves the bus. Tests read RegisteredStatusNotifierItems and
talk to the items themselves. As a host does, it reads an item's title and
icon name again on each of the item's signals; History(item) gives every
(title, icon name) pair seen in turn, so a test sees states too short to
catch by polling. Ends when its standard input closes.
"""

import sys

import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
HISTORY = "test.StatusNotifierHistory"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []
        self.history = {}
        bus.add_signal_receiver(self.owner_changed, "NameOwnerChanged", "org.freedesktop.DBus")

    def owner_changed(self, name, old, new):
        if not new:
            self.items = [i for i in self.items if not i.startswith(name + "/")]

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names either its object path (on the caller's connection)
        # or a bus name (at the standard path).
        item = sender + service if service.startswith("/") else service + "/StatusNotifierItem"
        if item not in self.items:
            self.items.append(item)
            self.follow(item)
        self.StatusNotifierItemRegistered(item)

    def follow(self, item):
        slash = item.index("/")
        owner, path = item[:slash], item[slash:]
        self.history[item] = []
        self.bus.add_signal_receiver(lambda *args: self.read(item, owner, path), dbus_interface=ITEM,
                                     bus_name=owner, path=path)
        self.read(item, owner, path)

    def read(self, item, owner, path):
        def got(props):
            seen = (str(props.get("Title", "")), str(props.get("IconName", "")))
            if not self.history[item] or self.history[item][-1] != seen:
                self.history[item].append(seen)
        self.bus.get_object(owner, path, introspect=False).GetAll(
            ITEM, dbus_interface=dbus.PROPERTIES_IFACE, reply_handler=got, error_handler=lambda error: None)

    @dbus.service.method(HISTORY, in_signature="s", out_signature="a(ss)")
    def History(self, item):
        return dbus.Array(self.history.get(item, []), signature="(ss)")

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, lambda *a: loop.quit())
    print("ready", flush=True)
    loop.run()
    del name, watcher


if __name__ == "__main__":
    main()
