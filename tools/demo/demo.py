#!/usr/bin/python3
"""The whole product on one machine, with no account anywhere.

Starts the test cloud server in demo mode (a demo user whose name and
password are printed, and a server-side Syncthing on loopback that really
receives the files), builds the agent pointed at it (its base URL and its
certificate authority), and opens the window. The demo is kept apart from a
real enrollment by its build: its own application id (DEMO_APP_ID: its own
names on the session bus, its own "service" in the keyring, its own
autostart entry) and its own configuration directory. So it runs on the
user's desktop session bus, where their panel shows its tray icon, their
notification daemon its notices and their keyring holds its token, and
launching build-demo/pelmor-connect again brings its window back. Where
there is no session bus or no Secret Service on it (a bare terminal, CI), it
starts its own bus with its own keyring. Every Syncthing here, the agent's
included, has a pre-generated home with discovery, relays, NAT traversal and
LAN announcements off, so nothing leaves loopback. Ctrl+C, or quitting the
agent from its tray menu, stops everything the demo started.

One demo at a time per directory: a demo holds a lock on DIR/demo.lock for
its whole run, and a second one started on the same directory refuses before
it touches anything, so the running demo keeps its files and its Syncthing.

Usage: demo.py [--dir DIR] [--prepare-only]
  --dir DIR        the demo's state (default ~/.cache/pelmor-demo, wiped at start)
  --prepare-only   take the lock and wipe DIR, then stop
"""
import argparse
import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PYTHON = "/usr/bin/python3"  # python3-dbus lives in Debian's interpreter
DEMO_PORT = 47443  # the agent's base URL is a build setting, so the port is fixed
DEMO_APP_ID = "cloud.pelmor.connect.demo"  # the build's application id, and its configuration directory
SECRETS = "org.freedesktop.secrets"


LOCK_NAME = "demo.lock"
# What a demo leaves in its directory; anything else is not the demo's to wipe.
DEMO_ENTRIES = {LOCK_NAME, "session", "cloud", "server", "config"}


def take_lock(demo):
    """The demo's lock on `demo`, held while the returned file stays open, or
    None when another demo holds it."""
    os.makedirs(demo, exist_ok=True)
    lock = open(os.path.join(demo, LOCK_NAME), "a")  # not inherited by the children
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        lock.close()
        return None
    return lock


def wipe(demo):
    """Everything a previous demo left in `demo`, but the lock file."""
    for name in os.listdir(demo):
        if name == LOCK_NAME:
            continue
        path = os.path.join(demo, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            os.unlink(path)


def desktop_bus(environ):
    """The address of the user's session bus when a Secret Service answers on
    it (running, or started by the bus on demand), else None."""
    address = environ.get("DBUS_SESSION_BUS_ADDRESS", "")
    runtime = environ.get("XDG_RUNTIME_DIR", "")
    if not address and runtime and os.path.exists(os.path.join(runtime, "bus")):
        address = "unix:path=" + os.path.join(runtime, "bus")  # where the bus daemon listens by default
    if not address:
        return None
    import dbus  # python3-dbus, in Debian's interpreter
    try:
        connection = dbus.bus.BusConnection(address)
    except dbus.DBusException:
        return None
    try:
        proxy = connection.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        names = proxy.ListNames(dbus_interface="org.freedesktop.DBus")
        names += proxy.ListActivatableNames(dbus_interface="org.freedesktop.DBus")
        return address if SECRETS in names else None
    except dbus.DBusException:
        return None
    finally:
        connection.close()


def start(argv, **kwargs):
    # Each helper exits when its standard input closes, i.e. when we end.
    return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, **kwargs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", default=os.path.expanduser("~/.cache/pelmor-demo"))
    parser.add_argument("--prepare-only", action="store_true", help="take the lock, wipe the directory, stop")
    args = parser.parse_args()
    demo = os.path.abspath(args.dir)
    if os.path.isdir(demo) and not set(os.listdir(demo)) <= DEMO_ENTRIES:
        sys.exit("demo: %s holds files that are not a demo's; give a new or empty directory with --dir" % demo)
    lock = take_lock(demo)  # before anything in the directory is touched
    if lock is None:
        sys.exit("demo: another demo is already running on %s; quit it first, or give this one "
                 "another directory with --dir" % demo)
    wipe(demo)
    if args.prepare_only:
        return

    helpers = []
    agent_home = os.path.join(demo, "config", DEMO_APP_ID, "syncthing")
    try:
        bus_address = desktop_bus(os.environ)
        own_bus = bus_address is None
        if own_bus:
            bus = start([PYTHON, os.path.join(ROOT, "tests", "support", "secret_service.py"),
                         "--workdir", os.path.join(demo, "session")])
            helpers.append(bus)
            bus_address = bus.stdout.readline().strip().partition("=")[2]
            if not bus_address:
                sys.exit("demo: the private session bus did not start")

        cloud = start([PYTHON, os.path.join(ROOT, "tools", "cloud_server", "cloud_server.py"),
                       "--state-dir", os.path.join(demo, "cloud"), "--port", str(DEMO_PORT),
                       "--server-syncthing-dir", os.path.join(demo, "server"), "--folder-id", "pelmor-demo",
                       "--supervise-server-syncthing", "--demo", "--exit-with-stdin"])
        helpers.append(cloud)
        ready = json.loads(cloud.stdout.readline() or "null")
        if not ready:
            sys.exit("demo: the demo cloud server did not start (is port %d free?)" % DEMO_PORT)

        build = os.path.join(ROOT, "build-demo")
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja",
                        "-DPELMOR_SERVER_URL=" + ready["url"], "-DPELMOR_APP_ID=" + DEMO_APP_ID],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "--target", "pelmor-connect"], check=True)

        subprocess.run([PYTHON, os.path.join(ROOT, "tools", "syncthing_home", "syncthing_home.py"),
                        "make", agent_home], check=True, stdout=subprocess.DEVNULL)
        # No dconf service is needed for GTK's settings: they live in memory.
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(demo, "config"), SSL_CERT_FILE=ready["ca_file"],
                   DBUS_SESSION_BUS_ADDRESS=bus_address, GSETTINGS_BACKEND="memory")
        program = os.path.join(build, "pelmor-connect")
        print("Demo agent: configuration in %s\nLog in with the demo account printed above.\n"
              % os.path.join(demo, "config", DEMO_APP_ID), flush=True)
        if own_bus:
            print("No Secret Service on a desktop session bus: the demo runs on its own bus, out of sight of\n"
                  "the desktop's panel and notifications. Its window closed, bring it back with:\n"
                  "  DBUS_SESSION_BUS_ADDRESS='%s' %s\n" % (bus_address, program), flush=True)
        else:
            print("The demo runs on your desktop session: its icon in your panel, its notices on your\n"
                  "desktop. Its window closed, bring it back with the icon's \"Afficher\", or with:\n"
                  "  %s\n" % program, flush=True)
        agent = subprocess.Popen([program], env=env)
        try:
            agent.wait()
        except KeyboardInterrupt:
            agent.send_signal(signal.SIGTERM)
            agent.wait()
    finally:
        # The agent leaves its Syncthing running when it quits; the demo does not.
        subprocess.run(["pkill", "-TERM", "-f", "syncthing serve --home " + agent_home],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for helper in helpers:
            helper.stdin.close()
        for helper in helpers:
            try:
                helper.wait(15)
            except subprocess.TimeoutExpired:
                helper.kill()


if __name__ == "__main__":
    main()
