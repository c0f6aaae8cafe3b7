"""Screenshots of the page's screens in the agent's real window under Xvfb,
written to docs/screenshots/. Not a test: run it by hand after a change of
the look, then check the pictures by eye.

    PELMOR_EXE=build-page/pelmor-connect python3 tests/page/take_screenshots.py

For a review under a window manager and another scale, without touching
docs/screenshots/:

    SCREENSHOT_SESSION=openbox GDK_SCALE=2 SCREENSHOT_SCREEN=2560x1600x24 \
        SCREENSHOT_DIR=/tmp/shots PELMOR_EXE=... python3 tests/page/take_screenshots.py

(At scale 2 the window is 880x1280 pixels: the default 1280x1024 screen is
too short for it, and the window manager shrinks it to fit.)
"""

import functools
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import page_behaviour_test as page  # noqa: E402

OUT = os.environ.get("SCREENSHOT_DIR") or os.path.join(HERE, "..", "..", "docs", "screenshots")
SESSION = os.environ.get("SCREENSHOT_SESSION", "x11")
SCALE = os.environ.get("GDK_SCALE")


def snap(name):
    time.sleep(0.2)  # the page has painted its last change
    window = page.desktop.find_windows("Pelmor Rododor")[0]
    path = os.path.normpath(os.path.join(OUT, name))
    page.desktop.x("import", "-window", window, path)
    print(path)


def main():
    os.makedirs(OUT, exist_ok=True)
    env = {"GDK_SCALE": SCALE} if SCALE else None
    if os.environ.get("SCREENSHOT_SCREEN"):
        import pelmor_webdriver
        pelmor_webdriver.XVFB_SCREEN = os.environ["SCREENSHOT_SCREEN"]
    page.Desktop = functools.partial(page.Desktop, session=SESSION, env=env)
    page.setUpModule()
    try:
        t = page.PageTest()
        update = {"version": "0.4.0", "notes": ""}

        t.start(update=update)
        t.wait_screen(page.LOGIN)
        t.type("username", "camille")
        t.type("device-name", "PC bureau")
        t.click("login-btn")
        snap("login.png")

        t.start(enrolled=True, update=update)
        t.wait_screen(page.FOLDER)
        t.click("update-btn")
        t.reject_next("install_update", "no_pending_update")
        t.click("choose-folder-btn")
        t.resolve_next("choose_sync_folder", "/home/camille/Documents/Pelmor")
        snap("folder-update-failed.png")

        t.start(enrolled=True, folder="/home/camille/Documents/Pelmor")
        long_path = "/home/camille/Documents/Pelmor Cloud/Projets partagés/2026"
        fields = dict(folder_path=long_path, state="syncing", global_files=7, in_sync_files=3,
                      need_files=4, need_bytes=300_000_000)
        t.resolve_next("get_sync_status", page.status(**fields))
        t.advance(3000)
        t.resolve_next("get_sync_status", page.status(**{**fields, "need_bytes": 295_000_000}))
        snap("status.png")

        # Idle here, the server receiving a large file.
        t.start(enrolled=True, folder="/home/camille/Documents/Pelmor")
        fields = dict(folder_path=long_path, global_files=8, in_sync_files=8, global_bytes=60_000_000,
                      in_sync_bytes=60_000_000, server_completion=38.2, server_need_files=1,
                      server_need_bytes=32_000_000)
        t.resolve_next("get_sync_status", page.status(**fields))
        t.advance(3000)
        t.resolve_next("get_sync_status", page.status(**{**fields, "server_need_bytes": 26_000_000}))
        snap("status-server-receiving.png")

        # The agent's own Syncthing does not answer.
        t.start(enrolled=True, folder="/home/camille/Documents/Pelmor")
        t.resolve_next("get_sync_status", page.status(folder_path=long_path, global_files=8, in_sync_files=8))
        t.advance(3000)
        t.reject_next("get_sync_status",
                      "error sending request for url (http://127.0.0.1:8384/rest/db/status?folder=pelmor-default)")
        snap("status-stopped.png")

        t.start(enrolled=True, folder="/home/camille/Documents/Pelmor")
        t.resolve_next("get_sync_status", page.status(connected=False, state="unknown"))
        t.click("report-toggle-btn")
        t.type("report-message", "Les fichiers du dossier Photos ne remontent plus.")
        t.click("report-send-btn")
        t.resolve_next("report_issue", None)
        snap("status-report.png")
    finally:
        page.tearDownModule()


if __name__ == "__main__":
    main()
