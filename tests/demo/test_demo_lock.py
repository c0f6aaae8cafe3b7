"""One demo per directory: the run command's demo (tools/demo/demo.py) takes
its lock before it touches anything, so a second demo on the same directory
refuses and the running demo keeps every file. --prepare-only stops the real
script right after the lock and the wipe, so nothing is built or started."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEMO = os.path.join(ROOT, "tools", "demo", "demo.py")
sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.dirname(DEMO))
import demo  # noqa: E402  (the running demo's own lock function)


def snapshot(top):
    """Every file under `top` with its content."""
    files = {}
    for folder, _, names in os.walk(top):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, top)] = f.read()
    return files


def run_demo(directory):
    return subprocess.run([sys.executable, DEMO, "--dir", directory, "--prepare-only"],
                          capture_output=True, text=True, timeout=60)


class DemoLock(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pelmor-demo-lock-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])

    def write(self, relative, text):
        path = os.path.join(self.dir, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def test_a_second_demo_refuses_and_the_running_demos_files_stay(self):
        running = demo.take_lock(self.dir)
        self.assertIsNotNone(running)
        self.addCleanup(running.close)
        self.write("config/pelmor-connect/config.json", '{"enrolled": true}')
        self.write("config/pelmor-connect/syncthing/config.xml", "<configuration/>")
        self.write("server/home/cert.pem", "server syncthing")
        self.write("cloud/ca.pem", "authority")
        before = snapshot(self.dir)

        second = run_demo(self.dir)
        self.assertNotEqual(second.returncode, 0)
        self.assertIn("demo: another demo is already running on %s" % self.dir, second.stderr)
        self.assertEqual(snapshot(self.dir), before)

        # Once the first demo is gone the directory is free again.
        running.close()
        third = run_demo(self.dir)
        self.assertEqual(third.returncode, 0, third.stderr)
        self.assertEqual(os.listdir(self.dir), [demo.LOCK_NAME])

    def test_a_free_directory_is_wiped_of_an_earlier_demos_files(self):
        self.write("config/pelmor-connect/config.json", "{}")
        self.write("session/bus", "x")
        self.write(demo.LOCK_NAME, "")
        done = run_demo(self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(os.listdir(self.dir), [demo.LOCK_NAME])

    def test_a_directory_with_other_files_is_never_wiped(self):
        self.write("notes.txt", "mine")
        self.write("config/x", "y")
        before = snapshot(self.dir)
        refused = run_demo(self.dir)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("holds files that are not a demo's", refused.stderr)
        self.assertEqual(snapshot(self.dir), before)
        self.assertFalse(os.path.exists(os.path.join(self.dir, demo.LOCK_NAME)))


if __name__ == "__main__":
    unittest.main()
