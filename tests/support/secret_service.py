#!/usr/bin/python3
"""A private D-Bus session bus with a Secret Service on it, for tests.

The bus is a dbus-daemon whose configuration names no service directory, so
nothing is ever auto-started on it; by default gnome-keyring-daemon provides
"org.freedesktop.secrets", with HOME and XDG_* inside a private directory and
an unlocked "login" collection that the alias "default" names.

Needs the Debian interpreter (/usr/bin/python3) for python3-dbus.

From Python:

    from secret_service import SecretServiceBus
    with SecretServiceBus() as bus:             # or SecretServiceBus(keyring=False)
        env = bus.environ()                     # os.environ + DBUS_SESSION_BUS_ADDRESS
        subprocess.run([...], env=env)
        bus.items()                             # what the store holds

From any other language, run it as a program:

    secret_service.py [--workdir DIR] [--no-keyring] [-- COMMAND ARG...]

It prints one line "DBUS_SESSION_BUS_ADDRESS=<address>" once the Secret
Service answers (COMMAND, when given, is started on the bus in place of
gnome-keyring and must claim "org.freedesktop.secrets"), then runs until its
standard input closes or it receives SIGTERM or SIGINT, and stops everything
it started. Its children also die with it (parent-death signal).
"""

import argparse
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import dbus

SECRETS = "org.freedesktop.secrets"
KEYRING_PASSWORD = b"pelmor-test-keyring"
START_TIMEOUT_S = 10.0

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={socket_dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def _stop(process):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=3)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class SecretServiceBus:
    """A private bus, with gnome-keyring (default), a given command, or
    nothing (keyring=False, command=None) providing the Secret Service."""

    def __init__(self, workdir=None, keyring=True, command=None):
        self._own_workdir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix="pelmor-secrets-")
        self._keyring = keyring and not command
        self._command = command
        self._bus = None
        self._service = None
        self._socket_dir = None
        self.address = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def environ(self, base=None):
        env = dict(os.environ if base is None else base)
        env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def start(self):
        # Socket paths are short; the work directory may not be.
        self._socket_dir = tempfile.mkdtemp(prefix="pelmor-bus-")
        config = os.path.join(self.workdir, "bus.conf")
        os.makedirs(self.workdir, exist_ok=True)
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(socket_dir=self._socket_dir))
        self._bus = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
             "--print-address=1"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=_die_with_parent)
        self.address = self._bus.stdout.readline().decode().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

        if self._keyring:
            self._service = self._start_keyring()
        elif self._command:
            self._service = self._start_command(self._command)
        if self._service:
            self._wait_for_name()

    def stop_service(self):
        """Ends the Secret Service and waits until its name has left the bus;
        the bus stays (a desktop whose keyring is not up yet)."""
        _stop(self._service)
        self._service = None
        connection = dbus.bus.BusConnection(self.address)
        try:
            deadline = time.monotonic() + START_TIMEOUT_S
            while connection.name_has_owner(SECRETS):
                if time.monotonic() > deadline:
                    raise RuntimeError("the Secret Service did not leave the bus")
                time.sleep(0.01)
        finally:
            connection.close()

    def start_service(self, command=None):
        """Starts the Secret Service again on the same bus: gnome-keyring with
        the same home (its collections and items as they were), or `command`."""
        assert self._service is None, "one Secret Service at a time"
        self._service = self._start_command(command) if command else self._start_keyring()
        self._wait_for_name()

    def service_running(self):
        return self._service is not None and self._service.poll() is None

    def signal_service(self, signum):
        self._service.send_signal(signum)

    def _start_command(self, command):
        return subprocess.Popen(command, env=self.environ(), stdin=subprocess.DEVNULL,
                                preexec_fn=_die_with_parent)

    def _start_keyring(self):
        dirs = {name: os.path.join(self.workdir, name)
                for name in ("home", "data", "config", "cache", "runtime")}
        for path in dirs.values():
            os.makedirs(path, mode=0o700, exist_ok=True)
        env = self.environ()
        env.update(HOME=dirs["home"], XDG_DATA_HOME=dirs["data"],
                   XDG_CONFIG_HOME=dirs["config"], XDG_CACHE_HOME=dirs["cache"],
                   XDG_RUNTIME_DIR=dirs["runtime"])
        process = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        process.stdin.write(KEYRING_PASSWORD)
        process.stdin.close()
        return process

    def _wait_for_name(self):
        connection = dbus.bus.BusConnection(self.address)
        try:
            deadline = time.monotonic() + START_TIMEOUT_S
            while not connection.name_has_owner(SECRETS):
                if self._service.poll() is not None:
                    raise RuntimeError("the Secret Service exited during start-up")
                if time.monotonic() > deadline:
                    raise RuntimeError("the Secret Service did not claim its name")
                time.sleep(0.01)
        finally:
            connection.close()

    def stop(self):
        _stop(self._service)
        _stop(self._bus)
        if self._bus and self._bus.stdout:
            self._bus.stdout.close()
        self._service = self._bus = None
        if self._socket_dir:
            shutil.rmtree(self._socket_dir, ignore_errors=True)
            self._socket_dir = None
        if self._own_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def items(self):
        """Every item of every collection: dicts with path, collection,
        label, attributes, locked and secret (bytes, or None when locked)."""
        connection = dbus.bus.BusConnection(self.address)
        try:
            return _items(connection)
        finally:
            connection.close()


def _items(connection):
    props = dbus.PROPERTIES_IFACE
    service = connection.get_object(SECRETS, "/org/freedesktop/secrets")
    _, session = service.OpenSession("plain", dbus.String("", variant_level=1),
                                     dbus_interface="org.freedesktop.Secret.Service")
    found = []
    for collection in service.Get("org.freedesktop.Secret.Service", "Collections",
                                  dbus_interface=props):
        items = connection.get_object(SECRETS, collection).Get(
            "org.freedesktop.Secret.Collection", "Items", dbus_interface=props)
        for path in items:
            item = connection.get_object(SECRETS, path)
            every = item.GetAll("org.freedesktop.Secret.Item", dbus_interface=props)
            secret = None
            if not every.get("Locked", False):
                value = item.GetSecret(session, dbus_interface="org.freedesktop.Secret.Item")
                secret = bytes(value[2])
            found.append({"path": str(path), "collection": str(collection),
                          "label": str(every["Label"]),
                          "attributes": {str(k): str(v) for k, v in every["Attributes"].items()},
                          "locked": bool(every.get("Locked", False)), "secret": secret})
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workdir")
    parser.add_argument("--no-keyring", action="store_true")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command

    def leave(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, leave)
    signal.signal(signal.SIGINT, leave)
    bus = SecretServiceBus(args.workdir, keyring=not args.no_keyring, command=command or None)
    with bus:
        sys.stdout.write("DBUS_SESSION_BUS_ADDRESS=%s\n" % bus.address)
        sys.stdout.flush()
        # Until the starter closes our standard input (or dies).
        while sys.stdin.buffer.read(4096):
            pass


if __name__ == "__main__":
    main()
