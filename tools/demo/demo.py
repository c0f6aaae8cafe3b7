#!/usr/bin/python3
"""The whole product on one machine, with no account anywhere.

Starts the test cloud server in demo mode (a demo user whose name and
password are printed, and a server-side Syncthing on loopback that really
receives the files), builds the agent pointed at it (its base URL and its
certificate authority), and opens the window. The demo is kept apart from a
real enrollment: its own configuration directory, and its own session bus
with its own keyring for the agent token. Every Syncthing here, the agent's
included, has a pre-generated home with discovery, relays, NAT traversal and
LAN announcements off, so nothing leaves loopback. Ctrl+C, or quitting the
agent from its tray menu, stops everything the demo started.

Usage: demo.py [--dir DIR]   (default ~/.cache/pelmor-demo, wiped at start)
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PYTHON = "/usr/bin/python3"  # python3-dbus lives in Debian's interpreter
DEMO_PORT = 47443  # the agent's base URL is a build setting, so the port is fixed


def start(argv, **kwargs):
    # Each helper exits when its standard input closes, i.e. when we end.
    return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, **kwargs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", default=os.path.expanduser("~/.cache/pelmor-demo"))
    args = parser.parse_args()
    demo = os.path.abspath(args.dir)
    shutil.rmtree(demo, ignore_errors=True)
    os.makedirs(demo)

    helpers = []
    agent_home = os.path.join(demo, "config", "pelmor-connect", "syncthing")
    try:
        bus = start([PYTHON, os.path.join(ROOT, "tests", "support", "secret_service.py"),
                     "--workdir", os.path.join(demo, "session")])
        helpers.append(bus)
        bus_address = bus.stdout.readline().strip().partition("=")[2]
        if not bus_address:
            sys.exit("demo: the private session bus did not start")

        cloud = start([PYTHON, os.path.join(ROOT, "tools", "cloud_server", "cloud_server.py"),
                       "--state-dir", os.path.join(demo, "cloud"), "--port", str(DEMO_PORT),
                       "--server-syncthing-dir", os.path.join(demo, "server"), "--folder-id", "pelmor-demo",
                       "--demo", "--exit-with-stdin"])
        helpers.append(cloud)
        ready = json.loads(cloud.stdout.readline() or "null")
        if not ready:
            sys.exit("demo: the demo cloud server did not start (is port %d free?)" % DEMO_PORT)

        build = os.path.join(ROOT, "build-demo")
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja",
                        "-DPELMOR_SERVER_URL=" + ready["url"]], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "--target", "pelmor-connect"], check=True)

        subprocess.run([PYTHON, os.path.join(ROOT, "tools", "syncthing_home", "syncthing_home.py"),
                        "make", agent_home], check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(demo, "config"), SSL_CERT_FILE=ready["ca_file"],
                   DBUS_SESSION_BUS_ADDRESS=bus_address)
        print("Demo agent: configuration in %s\nLog in with the demo account printed above.\n"
              % os.path.join(demo, "config", "pelmor-connect"), flush=True)
        agent = subprocess.Popen([os.path.join(build, "pelmor-connect")], env=env)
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
