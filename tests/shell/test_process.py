"""The shell's process control, folder picker and opener, in a probe app
started straight on a private display (no driver)."""

import json
import os
import subprocess
import tempfile
import time
import unittest

from pelmor_webdriver import Desktop, stop_pids

PROBE = os.environ["SHELL_PROBE"]


class Probe(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop().__enter__()
        self.addCleanup(self.desktop.__exit__, None, None, None)
        self.out = os.path.join(self.desktop.tmp, "probe.out")

    def run_probe(self, scenario, args=(), **env):
        proc = self.desktop.start([PROBE, *args], env={"PROBE_SCENARIO": scenario, "PROBE_OUT": self.out, **env},
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _, err = proc.communicate(timeout=60)
        return proc.returncode, err.decode()

    def lines(self, count=1, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.out):
                with open(self.out) as f:
                    lines = f.read().splitlines()
                if len(lines) >= count:
                    return lines
            time.sleep(0.05)
        self.fail(f"probe wrote fewer than {count} lines")

    def test_exit_ends_the_process_with_the_code(self):
        for code in (0, 7):
            with self.subTest(code=code):
                self.assertEqual(self.run_probe("exit", PROBE_CODE=str(code))[0], code)

    def test_setup_failure_makes_run_return_it(self):
        self.assertEqual(self.run_probe("setup_fails"), (3, "probe: setup refused\n"))

    def test_restart_exits_zero_then_starts_again_with_the_same_arguments(self):
        marker = os.path.join(self.desktop.tmp, "first.pid")
        code, _ = self.run_probe("restart", args=("--x", "y z"), PROBE_MARKER=marker)
        self.assertEqual(code, 0)
        first, successor = self.lines(2)
        with open(marker) as f:
            self.assertEqual(first, "first " + f.read())
        # It came up only once the first process was gone, so it is the one agent.
        pid = int(successor.split()[1])
        self.addCleanup(stop_pids, [pid])  # it left our process tree on purpose
        self.assertEqual(successor, f"successor {pid} after-exit {PROBE} --x y z")

    def test_folder_picker_answers_the_chosen_folder_only_on_accept(self):
        folder = os.path.join(self.desktop.tmp, "Mes dossiers")
        os.mkdir(folder)
        self.assertEqual(self.run_probe("pick_accept", PROBE_FOLDER=folder)[0], 0)
        self.assertEqual(self.lines(), ["chosen file://" + folder.replace(" ", "%20")])
        os.remove(self.out)
        self.assertEqual(self.run_probe("pick_cancel", PROBE_FOLDER=folder)[0], 0)
        self.assertEqual(self.lines(), ["none"])

    def test_open_path_starts_the_default_handler_and_passes_on_glib_errors(self):
        env = self.desktop.env
        apps = os.path.join(env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps)
        os.makedirs(env["XDG_CONFIG_HOME"])
        opened = os.path.join(self.desktop.tmp, "opened")
        with open(os.path.join(apps, "probe-opener.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Probe opener\n"
                    f"Exec=sh -c 'echo \"$1\" > {opened}' sh %f\nMimeType=inode/directory;\n")
        with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\ninode/directory=probe-opener.desktop\n")
        folder = os.path.join(self.desktop.tmp, "synced")
        os.mkdir(folder)

        self.assertEqual(self.run_probe("open_path", PROBE_PATH=folder)[0], 0)
        self.assertEqual(self.lines(), ["opened"])
        deadline = time.monotonic() + 10
        while not os.path.exists(opened) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(opened) as f:
            self.assertEqual(f.read().strip(), folder)

        for path, text in [("relative/dir", "The pathname “relative/dir” is not an absolute path"),
                           ("/nonexistent/dir", "No such file or directory")]:
            with self.subTest(path=path):
                os.remove(self.out)
                self.run_probe("open_path", PROBE_PATH=path)
                [line] = self.lines()
                self.assertTrue(line.startswith("failed ") and text in line, line)

    QUESTION = "Déconnecter cet appareil ? La synchronisation s'arrêtera."

    def confirm_script(self, on="load"):
        """A page script that asks the question once loaded (or at a click,
        as the page's button does) and hands the answer to the probe."""
        script = os.path.join(self.desktop.tmp, f"confirm-{on}.js")
        with open(script, "w", encoding="utf-8") as f:
            f.write(f"window.addEventListener('{on}', () => setTimeout(() => {{\n"
                    f"  const ok = confirm({json.dumps(self.QUESTION)});\n"
                    "  window.webkit.messageHandlers.bridge.postMessage(\n"
                    "      JSON.stringify({cmd: 'confirmed', args: {ok}}));\n"
                    "}, 0));\n")
        return script

    def test_page_confirm_is_the_apps_own_modal_dialog_with_two_outcomes(self):
        question = self.QUESTION
        script = self.confirm_script()
        seen = f"dialog Pelmor Rododor|{question}|Annuler|Déconnecter|modal|on-main"
        for answer, confirmed in [("Déconnecter", True), ("Annuler", False), ("close", False)]:
            with self.subTest(answer=answer):
                if os.path.exists(self.out):
                    os.remove(self.out)
                code, _ = self.run_probe("confirm", PROBE_ANSWER=answer, PELMOR_TEST_INVOKE_SCRIPT=script)
                self.assertEqual(code, 0)
                self.assertEqual(self.lines(2), [seen, "confirmed " + json.dumps({"ok": confirmed}, separators=(",", ":"))])


    def test_keys_in_the_confirmation_under_a_window_manager(self):
        # A user answers from the keyboard: Escape is "Annuler", and so is
        # Enter, which never picks the action that cannot be undone.
        wm = self.desktop.start(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (wm.terminate(), wm.wait()))
        deadline = time.monotonic() + 20
        while "window id" not in self.desktop.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"):
            self.assertLess(time.monotonic(), deadline, "openbox did not start")
            time.sleep(0.1)
        script = self.confirm_script(on="click")
        for key in ("Escape", "Return"):
            with self.subTest(key=key):
                if os.path.exists(self.out):
                    os.remove(self.out)
                probe = self.desktop.start([PROBE], env={"PROBE_SCENARIO": "confirm", "PROBE_OUT": self.out,
                                                         "PROBE_ANSWER": "keyboard",
                                                         "PELMOR_TEST_INVOKE_SCRIPT": script},
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                [window] = self.desktop.find_windows("Pelmor Rododor")
                time.sleep(1)  # the page loaded
                self.desktop.x("xdotool", "mousemove", "--window", window, "200", "300", "click", "1")
                self.assertTrue(self.lines(1)[0].startswith("dialog "))
                time.sleep(1)  # as a user reads the question
                # The key goes where the window manager put the focus.
                self.desktop.x("xdotool", "key", key)
                self.assertEqual(probe.wait(10), 0)
                self.assertEqual(self.lines(2)[1], "confirmed " + json.dumps({"ok": False}, separators=(",", ":")))


if __name__ == "__main__":
    unittest.main()
