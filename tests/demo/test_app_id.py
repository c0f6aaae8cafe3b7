"""The application id build setting (settings/app_id.cmake): the product's
id keeps today's configuration directory, another id (the demo's) gets one
of its own, and an id that the session bus or an object path would refuse
stops the configuration instead of failing at run time."""
import os
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MODULE = os.path.join(ROOT, "settings", "app_id.cmake")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")


def names(app_id):
    """(exit status, the configuration directory's name or CMake's error)."""
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "names.cmake")
        with open(script, "w") as f:
            f.write(f'include("{MODULE}")\n'
                    'pelmor_app_names("${ID}" dir)\n'
                    'message(NOTICE "dir=${dir}")\n')
        run = subprocess.run([CMAKE, "-DID=" + app_id, "-P", script], capture_output=True, text=True)
    out = run.stderr.strip()
    return run.returncode, out.removeprefix("dir=") if run.returncode == 0 else out


class AppId(unittest.TestCase):
    def test_names_that_follow_from_the_id(self):
        for app_id, directory in [
            ("cloud.pelmor.connect", "pelmor-connect"),
            ("cloud.pelmor.connect.demo", "cloud.pelmor.connect.demo"),
            ("org.example.Sync_2", "org.example.Sync_2"),
            ("a." + "b" * 238, "a." + "b" * 238),  # "<id>.SingleInstance" is 255 characters
        ]:
            with self.subTest(app_id):
                self.assertEqual(names(app_id), (0, directory))

    def test_ids_the_bus_refuses_stop_the_configuration(self):
        for app_id in ["", "pelmor", "cloud.pelmor-connect", "cloud.2pelmor", "cloud..pelmor", "cloud.pelmor.",
                       "cloud/pelmor", "cloud.pélmor", "a." + "b" * 239]:
            with self.subTest(app_id):
                status, text = names(app_id)
                self.assertNotEqual(status, 0)
                self.assertIn("is not an application id", text)


if __name__ == "__main__":
    unittest.main()
