"""The real program in its window under Xvfb, driven through WebDriver."""

import http.server
import json
import os
import re
import threading
import unittest

from pelmor_webdriver import Browser, Desktop

EXE = os.environ["PELMOR_EXE"]
DEFAULT_RECORD = ('{"enrolled":false,"sync_folder_path":"","device_id":0,"device_name":"",'
                  '"folder_id":"","server_device_id":"","server_addresses":[],"syncthing_api_key":""}')


class RealWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop().__enter__()
        cls.page = Browser(cls.desktop, EXE).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.page.__exit__(None, None, None)
        cls.desktop.__exit__(None, None, None)

    def test_window_is_440_by_640_centred_and_keeps_its_size(self):
        [window] = self.desktop.find_windows("Pelmor Rododor")
        hints = self.desktop.x("xprop", "-id", window, "WM_NORMAL_HINTS")
        self.assertIn("minimum size: 440 by 640", hints)
        self.assertIn("maximum size: 440 by 640", hints)
        self.assertEqual(self.page.window_rect(),
                         {"x": (1280 - 440) // 2, "y": (1024 - 640) // 2, "width": 440, "height": 640})
        # Resized behind the window manager's back, by the driver and by another X client.
        self.page.set_window_rect(width=800, height=900)
        self.desktop.x("xdotool", "windowsize", "--sync", window, "700", "700")
        self.assertTrue(self.page.wait_for("return innerWidth == 440 && innerHeight == 640"))
        geometry = self.desktop.x("xwininfo", "-id", window)
        self.assertIn("Width: 440", geometry)
        self.assertIn("Height: 640", geometry)

    def test_page_is_the_compiled_in_one_and_its_modules_load(self):
        self.assertEqual(self.page.url(), "pelmor://localhost/index.html")
        with open(os.path.join(os.path.dirname(__file__), "../../page/index.html"), encoding="utf-8") as f:
            source = f.read()
        ids = re.findall(r'\sid="([^"]+)"', source)
        missing = self.page.execute(
            "return arguments[0].filter((id) => !document.getElementById(id))", ids)
        self.assertEqual(missing, [])
        self.assertEqual(self.page.execute("return document.title"),
                         source.split("<title>")[1].split("</title>")[0])
        # An ES module from our origin loads under the policy (as main.js imports format.js).
        self.assertEqual(self.page.execute_async(
            "import('./format.js').then(() => done('loaded'), (e) => done(String(e)))"), "loaded")

    def test_get_local_state_answers_the_default_record_text_on_a_first_start(self):
        text = self.page.execute_async(
            "invoke('get_local_state').then((v) => done(JSON.stringify(v)), (e) => done('rejected: ' + e))")
        self.assertEqual(text, DEFAULT_RECORD)

    def test_bridge_refusals_reject_with_plain_texts(self):
        for cmd, text in [("nope", "Command nope not found"),
                          ("show_window", "Command show_window not allowed by ACL"),
                          ("exit", "Command exit not allowed by ACL")]:
            with self.subTest(cmd=cmd):
                self.assertEqual(self.page.invoke(cmd), ["rejected", text])

    def test_content_security_policy_blocks_fetch_to_another_origin(self):
        hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            result = self.page.execute_async("""
                const seen = [];
                document.addEventListener('securitypolicyviolation',
                    (e) => seen.push(e.violatedDirective + ' ' + e.blockedURI));
                fetch(arguments[0]).then(() => 'fetched', () => 'refused')
                    .then((outcome) => setTimeout(() => done([outcome, seen]), 50));
                """, f"http://127.0.0.1:{server.server_port}/probe")
        finally:
            server.shutdown()
            server.server_close()
        outcome, violations = result
        self.assertEqual(outcome, "refused")
        self.assertTrue(any(v.startswith("connect-src") for v in violations), violations)
        self.assertEqual(hits, [])


if __name__ == "__main__":
    unittest.main()
