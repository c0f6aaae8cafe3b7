#!/usr/bin/python3
"""A scripted Secret Service for the faults that gnome-keyring cannot show
without a screen. Run on a private bus (tests/support/secret_service.py);
claims "org.freedesktop.secrets" and serves one scenario:

  locked_item_dismiss   the matching item sits in a locked collection; its
                        unlock prompt completes as dismissed
  locked_item_accept    the same, but the prompt completes after 300 ms with
                        the item unlocked
  locked_empty_dismiss  the default collection is locked and empty; its unlock
                        prompt completes as dismissed
  create_prompt_dismiss CreateItem answers with a prompt, which is dismissed
  no_alias              one unlocked, empty collection, but no alias "default"
  two_items             a matching item in each of two collections
  not_utf8              the matching item's secret is not UTF-8
  prompt_vanishes       an unlock prompt, then the service leaves the bus
  prompt_stays_open     the matching item sits in a locked collection; its
                        unlock prompt is shown and never completes (a user
                        who walked away)
  forged_completion     an unlock prompt; another bus peer sends a "Completed"
                        that is not dismissed, then the service's own prompt
                        completes as dismissed
  locked_until_signal   the matching item sits in a locked collection whose
                        unlock prompt is dismissed; SIGUSR1 unlocks it (as a
                        desktop that unlocks the keyring at login) and says
                        so with PropertiesChanged and CollectionChanged
  no_collection         no collection at all; CreateCollection with the alias
                        "default" makes one after a prompt the user accepts
  no_collection_refused the same, but the user dismisses that prompt

Every mode counts its prompts; SIGUSR2 writes the count, and the calls to
CreateCollection, on standard error as "prompts N collections_created M".
"""

import os
import signal
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
ITEM = "org.freedesktop.Secret.Item"
PROMPT = "org.freedesktop.Secret.Prompt"
PROPS = dbus.PROPERTIES_IFACE
ROOT = "/org/freedesktop/secrets"

MATCHING = {"target": "default", "service": "cloud.pelmor.connect",
            "username": "agent_token", "application": "pelmor-connect"}


class IsLocked(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.IsLocked"


class NoSuchObject(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.NoSuchObject"


def paths(values):
    return dbus.Array([dbus.ObjectPath(v) for v in values], signature="o")


class WithProperties(dbus.service.Object):
    interface = None

    def properties(self):
        return {}

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Item(WithProperties):
    def __init__(self, store, collection, number, label, attributes, secret):
        self.path = "%s/%d" % (collection.path, number)
        super().__init__(store.bus, self.path)
        self.store, self.collection = store, collection
        self.label, self.attributes, self.secret = label, dict(attributes), secret

    def properties(self):
        return {"Label": dbus.String(self.label),
                "Attributes": dbus.Dictionary(self.attributes, signature="ss"),
                "Locked": dbus.Boolean(self.collection.locked)}

    def matches(self, wanted):
        return all(self.attributes.get(k) == v for k, v in wanted.items())

    @dbus.service.method(ITEM, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        if self.collection.locked:
            raise IsLocked("Cannot get secret of a locked object")
        return (session, dbus.ByteArray(b""), dbus.ByteArray(self.secret), "text/plain")

    @dbus.service.method(ITEM, in_signature="(oayays)")
    def SetSecret(self, secret):
        if self.collection.locked:
            raise IsLocked("Cannot set secret of a locked object")
        self.secret = bytes(secret[2])

    @dbus.service.method(ITEM, out_signature="o")
    def Delete(self):
        if self.collection.locked:
            raise IsLocked("Cannot delete a locked object")
        self.collection.items.remove(self)
        self.remove_from_connection()
        return dbus.ObjectPath("/")


class Collection(WithProperties):
    def __init__(self, store, name, locked=False):
        self.path = "%s/collection/%s" % (ROOT, name)
        super().__init__(store.bus, self.path)
        self.store, self.name, self.locked, self.items = store, name, locked, []
        self.counter = 0

    def add(self, label, attributes, secret):
        self.counter += 1
        item = Item(self.store, self, self.counter, label, attributes, secret)
        self.items.append(item)
        return item

    def properties(self):
        return {"Items": paths(i.path for i in self.items), "Label": dbus.String(self.name),
                "Locked": dbus.Boolean(self.locked)}

    @dbus.service.method(COLLECTION, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        return paths(i.path for i in self.items if i.matches(attributes))

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        if self.locked:
            raise IsLocked("Cannot create an item in a locked collection")
        if self.store.mode == "create_prompt_dismiss":
            return dbus.ObjectPath("/"), self.store.prompt(dismissed=True)
        attributes = dict(properties["org.freedesktop.Secret.Item.Attributes"])
        label = str(properties["org.freedesktop.Secret.Item.Label"])
        for existing in self.items:
            if replace and existing.attributes == attributes:
                existing.secret, existing.label = bytes(secret[2]), label
                return dbus.ObjectPath(existing.path), dbus.ObjectPath("/")
        item = self.add(label, attributes, bytes(secret[2]))
        return dbus.ObjectPath(item.path), dbus.ObjectPath("/")


class Prompt(dbus.service.Object):
    def __init__(self, store, number, on_prompt):
        self.path = "%s/prompt/%d" % (ROOT, number)
        super().__init__(store.bus, self.path)
        self.on_prompt = on_prompt

    @dbus.service.method(PROMPT, in_signature="s", sender_keyword="caller")
    def Prompt(self, window_id, caller=None):
        GLib.idle_add(self.on_prompt, self, caller)

    @dbus.service.method(PROMPT)
    def Dismiss(self):
        self.Completed(True, dbus.Array([], signature="o", variant_level=1))

    @dbus.service.signal(PROMPT, signature="bv")
    def Completed(self, dismissed, result):
        pass


class Store(WithProperties):
    def __init__(self, bus, mode):
        super().__init__(bus, ROOT)
        self.bus, self.mode = bus, mode
        self.collections, self.alias, self.prompts = [], None, 0
        self.collections_created = 0

    def collection(self, name, locked=False):
        c = Collection(self, name, locked)
        self.collections.append(c)
        return c

    def properties(self):
        return {"Collections": paths(c.path for c in self.collections)}

    def prompt(self, dismissed=False, then=None, delay_ms=20, on_prompt=None):
        """A prompt that completes after delay_ms, running `then` first
        when it is not dismissed."""
        self.prompts += 1

        def complete(prompt, caller):
            def finish():
                if then and not dismissed:
                    then()
                prompt.Completed(dismissed, dbus.Array([], signature="o", variant_level=1))
                return False
            GLib.timeout_add(delay_ms, finish)
            return False

        return dbus.ObjectPath(Prompt(self, self.prompts, on_prompt or complete).path)

    def all_items(self):
        return [i for c in self.collections for i in c.items]

    def find(self, path):
        for thing in self.collections + self.all_items():
            if thing.path == path:
                return thing
        raise NoSuchObject("No such object " + path)

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, value):
        if algorithm != "plain":
            raise dbus.DBusException("unsupported",
                                     name="org.freedesktop.DBus.Error.NotSupported")
        return dbus.String("", variant_level=1), dbus.ObjectPath(ROOT + "/session/1")

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        hits = [i for i in self.all_items() if i.matches(attributes)]
        return (paths(i.path for i in hits if not i.collection.locked),
                paths(i.path for i in hits if i.collection.locked))

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        if name == "default" and self.alias:
            return dbus.ObjectPath(self.alias.path)
        return dbus.ObjectPath("/")

    @dbus.service.method(SERVICE, in_signature="a{sv}s", out_signature="oo")
    def CreateCollection(self, properties, alias):
        self.collections_created += 1

        def create():
            made = self.collection("made%d" % self.collections_created)
            if alias == "default":
                self.alias = made
        return dbus.ObjectPath("/"), self.prompt(dismissed=self.mode == "no_collection_refused", then=create)

    @dbus.service.signal(SERVICE, signature="o")
    def CollectionChanged(self, collection):
        pass

    def unlock_from_outside(self):
        for c in self.collections:
            if c.locked:
                c.locked = False
                c.PropertiesChanged(COLLECTION, dbus.Dictionary({"Locked": dbus.Boolean(False)}, signature="sv"),
                                    dbus.Array([], signature="s"))
                self.CollectionChanged(dbus.ObjectPath(c.path))
        return True

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        things = [self.find(p) for p in objects]
        collections = {t if isinstance(t, Collection) else t.collection for t in things}
        if not any(c.locked for c in collections):
            return paths(objects), dbus.ObjectPath("/")

        def unlock():
            for c in collections:
                c.locked = False

        if self.mode == "locked_item_accept":
            return paths([]), self.prompt(then=unlock, delay_ms=300)
        if self.mode == "prompt_vanishes":
            return paths([]), self.prompt(on_prompt=self.leave_the_bus)
        if self.mode == "prompt_stays_open":
            return paths([]), self.prompt(on_prompt=lambda prompt, caller: False)
        if self.mode == "forged_completion":
            return paths([]), self.prompt(on_prompt=self.forge_then_dismiss)
        return paths([]), self.prompt(dismissed=True)

    def leave_the_bus(self, prompt, caller):
        # After the Prompt call has been answered.
        GLib.timeout_add(50, lambda: os._exit(0))
        return False

    def forge_then_dismiss(self, prompt, caller):
        # Another peer on the bus claims the prompt succeeded, both as a
        # broadcast and sent straight to the caller.
        forger = dbus.bus.BusConnection(self.bus_address)
        for destination in (None, caller):
            message = dbus.lowlevel.SignalMessage(prompt.path, PROMPT, "Completed")
            if destination:
                message.set_destination(destination)
            message.append(False, dbus.Array([], signature="o", variant_level=1),
                           signature="bv")
            forger.send_message(message)
        forger.flush()

        def dismiss():
            prompt.Completed(True, dbus.Array([], signature="o", variant_level=1))
            forger.close()
            return False
        GLib.timeout_add(200, dismiss)
        return False


def build(store, mode):
    if mode.startswith("no_collection"):
        return
    login = store.collection("login", locked=mode.startswith(("locked", "prompt_", "forged")))
    store.alias = login
    label = "agent_token@cloud.pelmor.connect:default (pelmor-connect 0.3.0)"
    if mode == "locked_until_signal":
        login.add(label, MATCHING, os.environ.get("SCRIPTED_TOKEN", "stored-token").encode())
    elif mode in ("locked_item_dismiss", "locked_item_accept", "prompt_vanishes",
                  "prompt_stays_open", "forged_completion"):
        login.add(label, MATCHING, b"stored-token")
    elif mode == "no_alias":
        store.alias = None
    elif mode == "two_items":
        login.add(label, MATCHING, b"first-token")
        store.collection("work").add("second " + label, MATCHING, b"second-token")
    elif mode == "not_utf8":
        login.add(label, MATCHING, b"tok\xc3\x28en")
    elif mode not in ("locked_empty_dismiss", "create_prompt_dismiss"):
        raise SystemExit("unknown mode " + mode)


def main():
    mode = sys.argv[1]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    store = Store(bus, mode)
    store.bus_address = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    build(store, mode)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, store.unlock_from_outside)

    def tell_counts():
        sys.stderr.write("prompts %d collections_created %d\n" % (store.prompts, store.collections_created))
        sys.stderr.flush()
        return True
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, tell_counts)
    name = dbus.service.BusName("org.freedesktop.secrets", bus, do_not_queue=True)
    loop = GLib.MainLoop()
    try:
        loop.run()
    finally:
        del name


if __name__ == "__main__":
    main()
