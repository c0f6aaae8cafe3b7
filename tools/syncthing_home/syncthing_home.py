#!/usr/bin/env python3
"""Fast, quiet, loopback-only Syncthing homes for tests, benchmarks and demos.

A home made here has global and local discovery, relays, NAT traversal
(UPnP, NAT-PMP, STUN), LAN address announcements, crash reporting, usage
reporting and upgrades off, listens for peers on 127.0.0.1 only and serves
its GUI/REST interface on a loopback address, so the Syncthing that uses it
sends nothing beyond loopback.

Commands (each prints what it says, nothing else, on standard output):

  make HOME [--gui 127.0.0.1:PORT] [--listen-port PORT] [--apikey KEY]
      Generates HOME when it has no config.xml (an existing one is reused,
      e.g. the agent's own home), makes it quiet, prints the device ID.
      Without --listen-port a free loopback port is chosen.
  device-id HOME
      Prints the device ID of HOME.
  add-device HOME DEVICE_ID [--address tcp://127.0.0.1:PORT]...
      Makes HOME know a peer device (before it starts).
  add-folder HOME FOLDER_ID PATH [--device DEVICE_ID]... [--rescan-s N]
      Shares PATH as FOLDER_ID with the given devices (before it starts).
  free-port
      Prints a TCP port that is free on 127.0.0.1 right now.
  env
      Prints the environment a quiet, fast Syncthing wants, as NAME=VALUE lines.

The environment (also exported by `env`): STNODEFAULTFOLDER=1 STNOUPGRADE=1
STNORESTART=1 STHASHING=minio (skips the hashing benchmark at start-up).
"""

import argparse
import os
import socket
import subprocess
import sys
import xml.etree.ElementTree as ET

QUIET_ENV = {
    "STNODEFAULTFOLDER": "1",
    "STNOUPGRADE": "1",
    "STNORESTART": "1",
    "STHASHING": "minio",
}

QUIET_OPTIONS = {
    "globalAnnounceEnabled": "false",
    "localAnnounceEnabled": "false",
    "relaysEnabled": "false",
    "natEnabled": "false",
    "stunKeepaliveStartS": "0",
    "stunKeepaliveMinS": "0",
    "announceLANAddresses": "false",
    "crashReportingEnabled": "false",
    "urAccepted": "-1",
    "autoUpgradeIntervalH": "0",
    "startBrowser": "false",
    "restartOnWakeup": "false",
}


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def config_path(home):
    return os.path.join(home, "config.xml")


def load(home):
    return ET.parse(config_path(home))


def save(tree, home):
    path = config_path(home)
    tmp = path + ".tmp"
    tree.write(tmp, encoding="unicode")
    os.replace(tmp, path)


def set_child(parent, tag, text):
    node = parent.find(tag)
    if node is None:
        node = ET.SubElement(parent, tag)
    node.text = text
    return node


def own_device_id(tree):
    # The first device of a freshly generated home is the home's own.
    return tree.getroot().find("device").get("id")


def quiet_env():
    env = dict(os.environ)
    env.update(QUIET_ENV)
    return env


def make(home, gui, listen_port, apikey):
    os.makedirs(home, exist_ok=True)
    if not os.path.exists(config_path(home)):
        subprocess.run(
            ["syncthing", "generate", "--home", home, "--no-default-folder",
             "--skip-port-probing"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=quiet_env())
    tree = load(home)
    root = tree.getroot()
    options = root.find("options")
    for tag, text in QUIET_OPTIONS.items():
        set_child(options, tag, text)
    for node in options.findall("listenAddress"):
        options.remove(node)
    port = listen_port or free_port()
    set_child(options, "listenAddress", "tcp://127.0.0.1:%d" % port)
    gui_node = root.find("gui")
    if gui:
        set_child(gui_node, "address", gui)
    if apikey:
        set_child(gui_node, "apikey", apikey)
    # Our own device: no dynamic address to look up anywhere.
    me = root.find("device")
    for node in me.findall("address"):
        me.remove(node)
    set_child(me, "address", "tcp://127.0.0.1:%d" % port)
    # Devices added later over REST start from these defaults.
    defaults = root.find("defaults")
    if defaults is not None:
        device = defaults.find("device")
        if device is not None:
            for node in device.findall("address"):
                device.remove(node)
            set_child(device, "address", "tcp://127.0.0.1:%d" % port)
    save(tree, home)
    return own_device_id(tree)


def add_device(home, device_id, addresses):
    tree = load(home)
    root = tree.getroot()
    for node in root.findall("device"):
        if node.get("id") == device_id:
            root.remove(node)
    node = ET.Element("device", {
        "id": device_id, "name": device_id[:7], "compression": "metadata",
        "introducer": "false", "skipIntroductionRemovals": "false", "introducedBy": ""})
    for address in addresses or ["tcp://127.0.0.1:1"]:
        ET.SubElement(node, "address").text = address
    set_child(node, "paused", "false")
    set_child(node, "autoAcceptFolders", "false")
    # Devices go before <gui> in Syncthing's own layout.
    root.insert(list(root).index(root.find("gui")), node)
    save(tree, home)


def add_folder(home, folder_id, path, devices, rescan_s):
    tree = load(home)
    root = tree.getroot()
    for node in root.findall("folder"):
        if node.get("id") == folder_id:
            root.remove(node)
    os.makedirs(path, exist_ok=True)
    marker = os.path.join(path, ".stfolder")
    if not os.path.lexists(marker):
        open(marker, "w").close()
    node = ET.Element("folder", {
        "id": folder_id, "label": folder_id, "path": path, "type": "sendreceive",
        "rescanIntervalS": str(rescan_s), "fsWatcherEnabled": "false",
        "fsWatcherDelayS": "1", "ignorePerms": "false", "autoNormalize": "true"})
    set_child(node, "filesystemType", "basic")
    for device_id in [own_device_id(tree)] + list(devices or []):
        ET.SubElement(node, "device", {"id": device_id, "introducedBy": ""})
    set_child(node, "markerName", ".stfolder")
    root.insert(0, node)
    save(tree, home)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("make")
    p.add_argument("home")
    p.add_argument("--gui")
    p.add_argument("--listen-port", type=int)
    p.add_argument("--apikey")
    p = sub.add_parser("device-id")
    p.add_argument("home")
    p = sub.add_parser("add-device")
    p.add_argument("home")
    p.add_argument("device_id")
    p.add_argument("--address", action="append")
    p = sub.add_parser("add-folder")
    p.add_argument("home")
    p.add_argument("folder_id")
    p.add_argument("path")
    p.add_argument("--device", action="append")
    p.add_argument("--rescan-s", type=int, default=3600)
    sub.add_parser("free-port")
    sub.add_parser("env")
    args = parser.parse_args(argv)

    if args.command == "make":
        print(make(args.home, args.gui, args.listen_port, args.apikey))
    elif args.command == "device-id":
        print(own_device_id(load(args.home)))
    elif args.command == "add-device":
        add_device(args.home, args.device_id, args.address)
    elif args.command == "add-folder":
        add_folder(args.home, args.folder_id, args.path, args.device, args.rescan_s)
    elif args.command == "free-port":
        print(free_port())
    elif args.command == "env":
        for name, value in QUIET_ENV.items():
            print("%s=%s" % (name, value))


if __name__ == "__main__":
    main(sys.argv[1:])
