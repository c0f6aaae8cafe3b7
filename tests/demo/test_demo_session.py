"""Where the demo runs (tools/demo/demo.py): on the user's desktop session
bus when a Secret Service answers there, so that the desktop's panel,
notifications and keyring serve it; on a bus of its own otherwise. Real
session buses (dbus-daemon) with and without gnome-keyring."""
import os
import re
import shutil
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.join(ROOT, "tools", "demo"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import demo  # noqa: E402
from secret_service import SecretServiceBus  # noqa: E402


def socket_of(address):
    return re.match(r"unix:path=([^,]+)", address).group(1)


class DemoSession(unittest.TestCase):
    def setUp(self):
        self.runtime = tempfile.mkdtemp(prefix="pelmor-demo-runtime-")
        self.addCleanup(shutil.rmtree, self.runtime)

    def test_the_desktop_bus_only_with_a_secret_service(self):
        with SecretServiceBus() as keyring, SecretServiceBus(keyring=False) as bare:
            # The bus daemon's default socket, where a session without the
            # variable (a terminal started some other way) still finds it.
            os.symlink(socket_of(keyring.address), os.path.join(self.runtime, "bus"))
            empty_runtime = tempfile.mkdtemp(prefix="pelmor-demo-runtime-")
            self.addCleanup(os.rmdir, empty_runtime)
            gone = "unix:path=" + os.path.join(empty_runtime, "no-bus-here")
            cases = [
                ("a Secret Service on the session bus", {"DBUS_SESSION_BUS_ADDRESS": keyring.address},
                 keyring.address),
                ("a session bus without one", {"DBUS_SESSION_BUS_ADDRESS": bare.address}, None),
                ("a bus address nothing answers", {"DBUS_SESSION_BUS_ADDRESS": gone}, None),
                ("no session bus at all", {"XDG_RUNTIME_DIR": empty_runtime}, None),
                ("only the default socket", {"XDG_RUNTIME_DIR": self.runtime},
                 "unix:path=" + os.path.join(self.runtime, "bus")),
            ]
            for name, environ, chosen in cases:
                with self.subTest(name):
                    self.assertEqual(demo.desktop_bus(environ), chosen)


if __name__ == "__main__":
    unittest.main()
