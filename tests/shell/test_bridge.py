"""The page bridge's answer paths, through a probe app with its own dispatcher."""

import os
import tempfile
import unittest

from pelmor_webdriver import Browser, Desktop
from resident import send_close_request, wait_until, window_state

PROBE = os.environ["SHELL_PROBE"]


class Bridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop().__enter__()
        cls.page = Browser(cls.desktop, PROBE).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.page.__exit__(None, None, None)
        cls.desktop.__exit__(None, None, None)

    def test_each_call_settles_once_with_a_value_or_a_plain_text(self):
        for cmd, args, settled in [
            ("echo", {"a": "é"}, ["resolved", {"a": "é"}]),
            ("echo", None, ["resolved", {}]),               # no args: an empty object
            ("echo_later", {"ms": 20}, ["resolved", {"ms": 20}]),  # answered on a worker
            ("fail", {"text": "login_failed_401 Unauthorized"},
             ["rejected", "login_failed_401 Unauthorized"]),
            ("twice", None, ["resolved", "first"]),
            ("drop", None, ["rejected", "command drop ended without an answer"]),
            ("throw", None, ["rejected", "dispatcher threw"]),
            ("echo", "text", ["rejected",
                              "invalid args for command `echo`: arguments must be a JSON object"]),
        ]:
            with self.subTest(cmd=cmd, args=args):
                self.assertEqual(self.page.invoke(cmd, args), settled)

    def test_calls_are_dispatched_off_the_main_thread_except_those_named_for_it(self):
        self.assertEqual(self.page.invoke("thread"), ["resolved", "worker"])
        self.assertEqual(self.page.invoke("thread_main"), ["resolved", "main"])

    def test_answer_keeps_the_key_order_of_its_json_text(self):
        text = '{"zeta":1,"alpha":{"y":[],"b":null},"mid":"x"}'
        self.assertEqual(self.page.execute_async(
            "invoke('echo_text', {text: arguments[0]}).then((v) => done(JSON.stringify(v)))", text),
            text)

    def test_overlapping_calls_each_get_their_own_answer(self):
        # Worker answers in reverse order of the calls, main-thread ones at once.
        answers = self.page.execute_async("""
            const calls = [];
            for (let i = 0; i < 40; i++) {
              calls.push(i % 2 ? invoke('echo_later', {i, ms: 80 - 2 * i}) : invoke('echo', {i}));
            }
            Promise.all(calls).then((all) => done(all.map((a) => a.i)), (e) => done(String(e)));
            """)
        self.assertEqual(answers, list(range(40)))

    def test_close_request_runs_the_handler_instead_of_closing(self):
        [window] = self.desktop.find_windows("shell probe")
        # What the window manager's close button sends.
        send_close_request(self.desktop, window)
        wait_until(lambda: window_state(self.desktop, window) == "IsUnMapped", what="the window hidden")
        self.assertEqual(self.page.invoke("show"), ["resolved", True])
        wait_until(lambda: window_state(self.desktop, window) == "IsViewable", what="the window shown")


class ScriptedInvoke(unittest.TestCase):
    def test_test_script_replaces_invoke_before_the_page_runs(self):
        with tempfile.NamedTemporaryFile("w", suffix=".js") as script, Desktop() as desktop:
            # Runs right after the bridge's script: it finds our invoke, then replaces it.
            script.write("window.seenAtStart = typeof window.invoke;\n"
                         "window.invoke = (cmd, args) => Promise.resolve('scripted ' + cmd);\n")
            script.flush()
            with Browser(desktop, PROBE, env={"PELMOR_TEST_INVOKE_SCRIPT": script.name}) as page:
                self.assertEqual(page.invoke("get_local_state"), ["resolved", "scripted get_local_state"])
                self.assertEqual(page.execute("return window.seenAtStart"), "function")


if __name__ == "__main__":
    unittest.main()
