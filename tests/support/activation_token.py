"""Prints a fresh xdg-activation token from the Wayland compositor named by
WAYLAND_DISPLAY, as a launcher gets one for the program it starts.

The few messages it needs are written on the wire directly (wl_display,
wl_registry, xdg_activation_v1, xdg_activation_token_v1), so it needs no
Wayland binding. The token carries no seat, serial or surface: a compositor
that demands proof of a user's input refuses it, and this prints nothing and
exits with 1."""

import os
import socket
import struct
import sys


class Connection:
    def __init__(self):
        name = os.environ.get("WAYLAND_DISPLAY", "wayland-0")
        path = name if name.startswith("/") else os.path.join(os.environ["XDG_RUNTIME_DIR"], name)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(path)
        self.buffer = b""
        self.next_id = 2

    def new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def send(self, obj, opcode, payload=b""):
        self.sock.sendall(struct.pack("<II", obj, ((8 + len(payload)) << 16) | opcode) + payload)

    def events(self):
        while True:
            while len(self.buffer) >= 8:
                obj, word = struct.unpack_from("<II", self.buffer)
                size = word >> 16
                if len(self.buffer) < size:
                    break
                payload, self.buffer = self.buffer[8:size], self.buffer[size:]
                yield obj, word & 0xFFFF, payload
            data = self.sock.recv(4096)
            if not data:
                return
            self.buffer += data


def string(text):
    data = text.encode() + b"\0"
    return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)


def read_string(payload, offset=0):
    (length,) = struct.unpack_from("<I", payload, offset)
    return payload[offset + 4:offset + 4 + length - 1].decode(), offset + 4 + length + (-length % 4)


def main():
    wl = Connection()
    display = 1
    registry = wl.new_id()
    wl.send(display, 1, struct.pack("<I", registry))  # get_registry
    done = wl.new_id()
    wl.send(display, 0, struct.pack("<I", done))  # sync
    activation = None
    for obj, opcode, payload in wl.events():
        if obj == registry and opcode == 0:  # global
            (name,) = struct.unpack_from("<I", payload)
            interface, _ = read_string(payload, 4)
            if interface == "xdg_activation_v1":
                activation = name
        elif obj == done:
            break
        elif obj == display and opcode == 0:
            sys.exit(f"Wayland error: {read_string(payload, 8)[0]}")
    if activation is None:
        sys.exit("the compositor has no xdg_activation_v1")
    manager = wl.new_id()
    wl.send(registry, 0, struct.pack("<I", activation) + string("xdg_activation_v1")
            + struct.pack("<II", 1, manager))  # bind
    token = wl.new_id()
    wl.send(manager, 1, struct.pack("<I", token))  # get_activation_token
    wl.send(token, 3)  # commit
    done = wl.new_id()
    wl.send(display, 0, struct.pack("<I", done))
    for obj, opcode, payload in wl.events():
        if obj == token and opcode == 0:  # done
            print(read_string(payload)[0])
            return
        if obj == display and opcode == 0:
            sys.exit(f"Wayland error: {read_string(payload, 8)[0]}")
    sys.exit(1)


if __name__ == "__main__":
    main()
