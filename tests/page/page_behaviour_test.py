"""The page's behaviour in the agent's own WebKitGTK window, driven through
WebDriver, with a scripted `invoke` in place of the core.

The automation build injects scripted_invoke.js after the bridge: every call
of the page is recorded and waits until the test answers it, and the page's
three-second timer runs on a clock the test moves (one test uses the real
timer). One window serves every test; each test starts from a fresh load.

Needs PELMOR_EXE: an executable built with PELMOR_AUTOMATION=ON.
"""

import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support", "webdriver"))

from pelmor_webdriver import Browser, Desktop  # noqa: E402

BINARY = os.environ.get("PELMOR_EXE", "")

LOGIN, FOLDER, STATUS = "login-screen", "folder-screen", "status-screen"
CONFIRM_TEXT = "Déconnecter cet appareil ? La synchronisation s'arrêtera."

desktop = None
browser = None


PageBrowser = Browser


def setUpModule():
    global desktop, browser
    if not BINARY:
        raise unittest.SkipTest("PELMOR_EXE is not set")
    if not os.access(BINARY, os.X_OK):
        raise RuntimeError(f"PELMOR_EXE={BINARY} is not an executable")
    desktop = Desktop().__enter__()
    try:
        browser = PageBrowser(desktop, BINARY, env={
            "PELMOR_TEST_INVOKE_SCRIPT": os.path.join(HERE, "scripted_invoke.js"),
        }).__enter__()
    except BaseException:
        desktop.stop()
        raise


def tearDownModule():
    if browser:
        browser.close()
    if desktop:
        desktop.stop()


def status(**fields):
    """A full status answer of an enrolled device with a folder."""
    answer = {
        "enrolled": True, "has_folder": True, "folder_path": "/home/camille/Pelmor",
        "state": "idle", "connected": True,
        "global_bytes": 0, "in_sync_bytes": 0, "need_bytes": 0,
        "global_files": 0, "in_sync_files": 0, "need_files": 0,
        "server_completion": 100, "server_need_files": 0, "server_need_bytes": 0,
    }
    answer.update(fields)
    return answer


class PageTest(unittest.TestCase):
    # -- driving the scripted core --

    def reload(self, real_clock=False):
        browser.execute("window.name = arguments[0];", "realclock" if real_clock else "")
        browser.call("POST", "/refresh", {})
        self.assertTrue(browser.wait_for(
            "return !!window.__test && window.__calls.some((c) => c.cmd === 'get_local_state');"))

    def start(self, enrolled=False, folder="", update=None, real_clock=False):
        """A fresh page whose core answers the start-up calls as given."""
        self.reload(real_clock)
        self.answer("check_for_update", value=update)
        self.answer("get_local_state", value={"enrolled": enrolled, "sync_folder_path": folder})

    def start_status(self, first=None):
        """A fresh page on the status screen, its first refresh answered."""
        self.start(enrolled=True, folder="/home/camille/Pelmor")
        self.resolve_next("get_sync_status", first or status())

    def answer(self, cmd, **outcome):
        """Answers every pending and later call of `cmd` (value= or error=)."""
        browser.execute("__test.answer(arguments[0], arguments[1]);", cmd, outcome)

    def forget(self, cmd):
        browser.execute("__test.forget(arguments[0]);", cmd)

    def pending(self, cmd):
        return browser.execute("return __test.pending(arguments[0]);", cmd)

    def wait_pending(self, cmd):
        index = browser.wait_for(
            "const p = __test.pending(arguments[0]); return p.length ? p[0] + 1 : 0;", cmd)
        self.assertTrue(index, f"no pending call of {cmd}")
        return index - 1

    def resolve_next(self, cmd, value):
        browser.execute("__test.resolve(arguments[0], arguments[1]);", self.wait_pending(cmd), value)

    def reject_next(self, cmd, text):
        browser.execute("__test.reject(arguments[0], arguments[1]);", self.wait_pending(cmd), text)

    def calls(self, cmd=None):
        found = browser.execute("return window.__calls;")
        return [c for c in found if cmd is None or c["cmd"] == cmd]

    def advance(self, ms):
        browser.execute("__test.advance(arguments[0]);", ms)

    # -- reading the page --

    def active_screens(self):
        return browser.execute(
            "return [...document.querySelectorAll('.screen.active')].map((s) => s.id);")

    def wait_screen(self, screen):
        browser.wait_for(
            "return document.querySelector('.screen.active')?.id === arguments[0];", screen)
        self.assertEqual(self.active_screens(), [screen])

    def prop(self, element_id, name):
        return browser.execute(
            "return document.getElementById(arguments[0])[arguments[1]];", element_id, name)

    def text(self, element_id):
        return self.prop(element_id, "textContent")

    def hidden(self, element_id):
        return browser.execute(
            "return document.getElementById(arguments[0]).classList.contains('hidden');",
            element_id)

    def button(self, element_id):
        return (self.text(element_id), self.prop(element_id, "disabled"))

    def shown(self):
        """The status panel's texts and the bar's width."""
        return browser.execute("""
            const text = (id) => document.getElementById(id).textContent;
            const connected = document.getElementById('status-connected');
            return {
              folder: text('status-folder'),
              tooltip: document.getElementById('status-folder').title,
              connected: text('status-connected'),
              dot: connected.firstElementChild && connected.firstElementChild.className,
              header: document.querySelector('header .dot').className,
              state: text('status-state'), files: text('status-files'),
              need_files: text('status-need-files'), need_bytes: text('status-need-bytes'),
              eta: text('status-eta'), error: text('status-error'),
              width: document.getElementById('progress-fill').style.width,
            };""")

    def type(self, element_id, value):
        if value:
            browser.type("#" + element_id, value)
        else:  # the driver refuses to send an empty text
            browser.call("POST", f"/element/{browser.find('#' + element_id)}/clear", {})

    def click(self, element_id):
        browser.click("#" + element_id)


class StartTest(PageTest):
    def test_nothing_shows_until_the_local_state_answers(self):
        self.reload()
        self.assertEqual(self.active_screens(), [])
        self.assertTrue(self.hidden("update-banner"))
        # the update check starts first and is not waited for
        self.assertEqual([c["cmd"] for c in self.calls()], ["check_for_update", "get_local_state"])
        self.reject_next("get_local_state", "boom")
        self.assertEqual(self.active_screens(), [])

    def test_first_screen_follows_the_local_state(self):
        cases = [
            (False, "", LOGIN),
            (False, "/home/camille/Pelmor", LOGIN),
            (True, "", FOLDER),
            (True, "/home/camille/Pelmor", STATUS),
        ]
        for enrolled, folder, screen in cases:
            with self.subTest(enrolled=enrolled, folder=folder):
                self.start(enrolled=enrolled, folder=folder)
                self.wait_screen(screen)
                polls = self.calls("get_sync_status")
                self.assertEqual(len(polls), 1 if screen == STATUS else 0)

    def test_markup_texts_before_any_answer(self):
        self.reload()
        values = browser.execute("""
            const get = (id) => document.getElementById(id);
            return {
              title: document.title, lang: document.documentElement.lang,
              folder_readonly: get('folder-path').readOnly,
              start_disabled: get('start-sync-btn').disabled,
              connected: get('status-connected').innerHTML,
              files: get('status-files').textContent,
              fill: get('progress-fill').getAttribute('style'),
              success: get('report-success').textContent,
              rows: get('report-message').rows,
              buttons_not_submit: [...document.querySelectorAll('button')]
                  .filter((b) => b.type !== 'button').map((b) => b.id),
              unlabelled: [...document.querySelectorAll('input, textarea')]
                  .filter((i) => i.labels.length !== 1).map((i) => i.id),
              last_in_body: document.body.lastElementChild.outerHTML,
              scripts: document.scripts.length,
            };""")
        self.assertEqual(values, {
            "title": "Pelmor Rododor", "lang": "fr",
            "folder_readonly": True, "start_disabled": True,
            "connected": '<span class="dot" aria-hidden="true"></span>—', "files": "— / —",
            "fill": "width: 0%", "success": "Envoyé — merci, on regarde ça.", "rows": 4,
            "buttons_not_submit": [], "unlabelled": [],
            "last_in_body": '<script type="module" src="main.js"></script>', "scripts": 1,
        })

    def test_fixed_french_texts(self):
        self.reload()
        texts = browser.execute("""
            const out = {};
            for (const b of document.querySelectorAll('button')) out[b.id] = b.textContent;
            for (const l of document.querySelectorAll('label:not(.sidebar-row > label)'))
              out['label ' + l.htmlFor] = l.textContent;
            for (const i of document.querySelectorAll('[placeholder]')) out['placeholder ' + i.id] = i.placeholder;
            out.captions = [...document.querySelectorAll('.sidebar-row > label')].map((c) => c.textContent);
            out.hint = document.querySelector('.hint').textContent;
            out.heading = document.querySelector('header h1').textContent;
            return out;""")
        self.assertEqual(texts, {
            "update-btn": "Mettre à jour et redémarrer",
            "login-btn": "Se connecter",
            "choose-folder-btn": "Choisir…",
            "start-sync-btn": "Commencer la synchronisation",
            "cancel-login-btn": "Annuler / me déconnecter",
            "confirm-deletions-btn": "Supprimer aussi sur le serveur",
            "restore-deletions-btn": "Restaurer les fichiers",
            "sync-anyway-btn": "Synchroniser quand même",
            "open-folder-btn": "Ouvrir le dossier",
            "rescan-btn": "Resynchroniser maintenant",
            "report-toggle-btn": "Signaler un problème",
            "report-send-btn": "Envoyer le rapport",
            "disconnect-btn": "Déconnecter cet appareil",
            "label username": "Identifiant",
            "label password": "Mot de passe",
            "label device-name": "Nom de cet appareil (optionnel)",
            "label folder-path": "Dossier à synchroniser",
            "label report-message": "Décris le problème",
            "placeholder device-name": "ex. PC bureau",
            "placeholder folder-path": "Choisir un dossier...",
            "placeholder report-message": "Ce qui s'est passé, depuis quand…",
            "captions": ["Dossier", "Connexion", "État", "Fichiers synchronisés",
                         "Fichiers restants", "Données restantes", "Temps estimé restant"],
            "hint": "Connecté. Choisis le dossier à synchroniser avec Pelmor Cloud.",
            "heading": "Pelmor Rododor",
        })


class LayoutTest(PageTest):
    def test_fixed_sizes_hold_whatever_the_content(self):
        long_path = "/home/camille/" + "Très long dossier partagé/" * 8
        for connected in (True, False):
            with self.subTest(connected=connected):
                self.start_status(status(connected=connected, folder_path=long_path))
                sizes = browser.execute("""
                    const box = (el) => { const r = el.getBoundingClientRect();
                                          return [r.width, r.height]; };
                    const folder = document.getElementById('status-folder');
                    return {
                      dot: box(document.querySelector('#status-connected .dot')),
                      header_dot: box(document.querySelector('header .dot')),
                      folder_width: folder.clientWidth,
                      folder_cut: folder.scrollWidth > folder.clientWidth,
                      empty_error: box(document.getElementById('status-error'))[1],
                    };""")
                self.assertEqual(sizes, {"dot": [8, 8], "header_dot": [14, 14],
                                         "folder_width": 220, "folder_cut": True,
                                         "empty_error": 16})

    def test_keyboard_focus_is_visible(self):
        self.start()
        self.wait_screen(LOGIN)
        outline = """const s = getComputedStyle(document.activeElement);
                     return [document.activeElement.id, s.outlineStyle, s.outlineWidth, s.outlineColor];"""
        accent = "rgb(232, 149, 104)"
        browser.type("#device-name", "PC")
        self.assertEqual(browser.execute(outline), ["device-name", "solid", "2px", accent])
        browser.type("#device-name", "\ue004", clear=False)  # Tab
        self.assertEqual(browser.execute(outline), ["login-btn", "solid", "2px", accent])

    def test_an_error_line_does_not_move_the_button(self):
        self.start()
        self.wait_screen(LOGIN)
        top = "return document.getElementById('login-btn').getBoundingClientRect().top;"
        before = browser.execute(top)
        self.click("login-btn")
        self.assertEqual(self.text("login-error"), "Identifiant et mot de passe requis.")
        self.assertEqual(browser.execute(top), before)


class LoginTest(PageTest):
    def test_validation_before_any_call(self):
        cases = [
            # username, password, sent username, sent password
            ("", "secret", None, None),
            ("   ", "secret", None, None),   # blank name counts as empty
            ("camille", "", None, None),
            ("  camille ", "   ", "camille", "   "),  # a blank password is a password
            ("camille", " s3cret ", "camille", " s3cret "),
        ]
        for username, password, sent_user, sent_password in cases:
            with self.subTest(username=username, password=password):
                self.start()
                self.wait_screen(LOGIN)
                self.type("username", username)
                self.type("password", password)
                self.click("login-btn")
                if sent_user is None:
                    self.assertEqual(self.text("login-error"), "Identifiant et mot de passe requis.")
                    self.assertEqual(self.calls("login"), [])
                else:
                    self.wait_pending("login")
                    self.assertEqual(self.calls("login")[0]["args"], {
                        "username": sent_user, "password": sent_password, "deviceName": ""})
                    self.assertEqual(self.text("login-error"), "")

    def test_busy_button_error_then_success(self):
        self.start()
        self.wait_screen(LOGIN)
        self.click("login-btn")
        self.assertEqual(self.text("login-error"), "Identifiant et mot de passe requis.")

        self.type("username", "camille")
        self.type("password", "pw")
        self.type("device-name", "  PC bureau  ")
        self.click("login-btn")
        self.wait_pending("login")
        self.assertEqual(self.text("login-error"), "", "the old error is cleared at once")
        self.assertEqual(self.button("login-btn"), ("Connexion en cours…", True))
        self.assertEqual(self.calls("login")[0]["args"]["deviceName"], "PC bureau")

        error = "enroll_failed_403 Forbidden: device limit <reached>"
        self.reject_next("login", error)
        self.assertEqual(self.text("login-error"), error)
        self.assertEqual(self.button("login-btn"), ("Se connecter", False))
        self.assertEqual(self.active_screens(), [LOGIN])

        self.click("login-btn")
        self.resolve_next("login", {"enrolled": True, "sync_folder_path": ""})
        self.wait_screen(FOLDER)
        self.assertEqual(self.prop("password", "value"), "")
        self.assertEqual(self.prop("username", "value"), "camille")
        self.assertEqual(self.prop("device-name", "value"), "  PC bureau  ")
        self.assertEqual(self.button("login-btn"), ("Se connecter", False))


    def test_enter_in_any_field_acts_as_the_button(self):
        enter = "\ue007"
        for field in ("username", "password", "device-name"):
            with self.subTest(field=field):
                self.start()
                self.wait_screen(LOGIN)
                self.type("username", "camille")
                self.type("password", "pw")
                browser.type("#" + field, enter, clear=False)
                self.wait_pending("login")
                self.assertEqual([c["args"] for c in self.calls("login")],
                                 [{"username": "camille", "password": "pw", "deviceName": ""}])
                # While the login runs, Enter again starts nothing.
                browser.type("#" + field, enter, clear=False)
                self.assertEqual(len(self.calls("login")), 1)
                self.assertEqual(self.button("login-btn"), ("Connexion en cours…", True))

        self.start()
        self.wait_screen(LOGIN)
        browser.type("#username", enter, clear=False)
        self.assertEqual(self.text("login-error"), "Identifiant et mot de passe requis.")
        self.assertEqual(self.calls("login"), [])


class FolderTest(PageTest):
    def test_picker_cancel_keeps_the_earlier_path(self):
        self.start(enrolled=True)
        self.wait_screen(FOLDER)
        self.click("choose-folder-btn")
        self.resolve_next("choose_sync_folder", None)
        self.assertEqual(self.prop("folder-path", "value"), "")
        self.assertTrue(self.prop("start-sync-btn", "disabled"))

        self.click("choose-folder-btn")
        self.resolve_next("choose_sync_folder", "/home/camille/Pelmor")
        self.assertEqual(self.prop("folder-path", "value"), "/home/camille/Pelmor")
        self.assertFalse(self.prop("start-sync-btn", "disabled"))

        self.click("choose-folder-btn")
        self.resolve_next("choose_sync_folder", None)
        self.assertEqual(self.prop("folder-path", "value"), "/home/camille/Pelmor")
        self.assertFalse(self.prop("start-sync-btn", "disabled"))

    def test_start_sync_busy_error_then_status(self):
        self.start(enrolled=True)
        self.wait_screen(FOLDER)
        self.click("choose-folder-btn")
        self.resolve_next("choose_sync_folder", "/home/camille")
        self.click("start-sync-btn")
        self.wait_pending("set_sync_folder")
        self.assertEqual(self.calls("set_sync_folder")[0]["args"], {"folderPath": "/home/camille"})
        self.assertEqual(self.button("start-sync-btn"), ("Démarrage…", True))
        self.reject_next("set_sync_folder", "home_root_not_allowed")
        self.assertEqual(self.text("folder-error"), "home_root_not_allowed")
        self.assertEqual(self.button("start-sync-btn"), ("Commencer la synchronisation", False))

        self.click("start-sync-btn")
        self.assertEqual(self.text("folder-error"), "")
        self.resolve_next("set_sync_folder", {"enrolled": True})
        self.wait_screen(STATUS)
        self.wait_pending("get_sync_status")
        self.assertEqual(self.button("start-sync-btn"), ("Commencer la synchronisation", False))

    def test_each_screen_takes_the_keyboard_at_its_first_control(self):
        def focused():
            return browser.execute("return document.activeElement?.id ?? null;")

        self.start(enrolled=True)
        self.wait_screen(FOLDER)
        # The chosen folder's field is read-only: the first control is the picker's button.
        self.assertEqual(focused(), "choose-folder-btn")
        self.start_status()
        self.assertEqual(focused(), "open-folder-btn")
        # A refresh moves nothing: the user's place stays.
        self.click("rescan-btn")
        self.resolve_next("force_rescan", None)
        self.advance(3000)
        self.resolve_next("get_sync_status", status(state="syncing"))
        self.assertEqual(focused(), "rescan-btn")

    def test_the_login_screen_takes_the_keyboard_in_the_user_name_field(self):
        def focused():
            return browser.execute("return document.activeElement?.id ?? null;")

        def from_the_start():
            self.start()

        def from_the_folder_screen():
            self.start(enrolled=True)
            self.wait_screen(FOLDER)
            self.click("cancel-login-btn")
            self.resolve_next("disconnect", None)

        def after_disconnecting():
            self.start_status()
            self.click("disconnect-btn")
            browser.accept_alert()
            self.resolve_next("disconnect", None)

        for way in (from_the_start, from_the_folder_screen, after_disconnecting):
            with self.subTest(way.__name__):
                way()
                self.wait_screen(LOGIN)
                self.assertEqual(focused(), "username")
        # Typing goes to the field without a click.
        browser.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": "a"}, {"type": "keyUp", "value": "a"}]}]})
        self.assertEqual(self.prop("username", "value"), "a")

    def test_cancel_login_disconnects_without_asking_even_when_it_fails(self):
        self.start(enrolled=True)
        self.wait_screen(FOLDER)
        self.click("cancel-login-btn")
        self.assertEqual(self.active_screens(), [FOLDER], "waits for the disconnect")
        self.reject_next("disconnect", "not_logged_in")
        self.wait_screen(LOGIN)
        self.assertEqual(self.text("folder-error"), "")
        self.assertEqual(self.text("login-error"), "")


class StatusTest(PageTest):
    def test_polls_every_3_s_from_the_start(self):
        self.start(enrolled=True, folder="/home/camille/Pelmor")
        self.wait_screen(STATUS)
        self.assertEqual(len(self.calls("get_sync_status")), 1, "one refresh at once")
        self.assertEqual(browser.execute("return __test.intervals();"), [3000])
        self.advance(2999)
        self.assertEqual(len(self.calls("get_sync_status")), 1)
        self.advance(1)
        # the timer does not wait for the unanswered first refresh
        self.assertEqual(len(self.calls("get_sync_status")), 2)
        self.advance(6000)
        self.assertEqual(len(self.calls("get_sync_status")), 4)

    def test_poll_uses_the_real_timer(self):
        self.start(enrolled=True, folder="/home/camille/Pelmor", real_clock=True)
        self.answer("get_sync_status", value=status())
        self.wait_screen(STATUS)
        time.sleep(3.5)
        self.assertEqual(len(self.calls("get_sync_status")), 2)

    def test_refresh_shows_the_status(self):
        cases = [
            # answer fields, expected texts and bar
            (dict(), dict(files="0 / 0", width="100%", need_files="0", need_bytes="0 o",
                          eta="À jour", state="à jour", connected="Connecté", dot="dot ok", header="dot ok")),
            # Nothing can move while the server is away: no estimate.
            (dict(global_files=7, in_sync_files=3, need_files=4, need_bytes=5_000_000,
                  state="syncing", connected=False),
             dict(files="3 / 7", width="43%", need_files="4", need_bytes="4.8 Mo",
                  eta="en attente", state="synchronisation", connected="Hors ligne",
                  dot="dot error", header="dot error")),
            # Idle here, the server receiving a file: its side is shown.
            (dict(global_files=4, in_sync_files=4, global_bytes=30_001_000, in_sync_bytes=30_001_000,
                  server_completion=40.7, server_need_files=1, server_need_bytes=30_000_000),
             dict(files="3 / 4", width="40%", need_files="1", need_bytes="29 Mo",
                  eta="Calcul en cours…", state="synchronisation", connected="Connecté", header="dot")),
            # A new file here while the server's Syncthing is stopped.
            (dict(global_files=4, in_sync_files=4, connected=False,
                  server_completion=75, server_need_files=1, server_need_bytes=1000),
             dict(files="3 / 4", width="75%", need_files="1", need_bytes="1000 o",
                  eta="en attente", state="en attente", connected="Hors ligne", header="dot error")),
            (dict(server_completion=None),
             dict(files="0 / 0", width="99%", eta="Calcul en cours…", state="en attente", header="dot")),
            (dict(global_files=None, in_sync_files=None, need_files=None, need_bytes=None,
                  state="unknown"),
             dict(files="0 / 0", width="100%", need_files="0", need_bytes="0 o",
                  eta="À jour", state="unknown")),
            (dict(global_files=200, in_sync_files=29, state="sync-preparing"),
             dict(files="29 / 200", width="15%", state="préparation")),
        ]
        for fields, expected in cases:
            with self.subTest(fields=fields):
                self.start_status(status(**fields))
                shown = self.shown()
                self.assertEqual({k: shown[k] for k in expected}, expected)
                self.assertEqual(shown["folder"], "/home/camille/Pelmor")
                self.assertEqual(shown["tooltip"], "/home/camille/Pelmor")

    def test_each_value_is_named_by_its_caption(self):
        """What a screen reader reads of the panel: each value with its caption
        as its name, the bar as a progress bar with its value, and only the
        state as a polite live region."""
        read = """
            const panel = {};
            for (const output of document.querySelectorAll('#status-screen output')) {
              panel[[...output.labels].map((l) => l.textContent).join('|')] =
                  [output.textContent, output.getAttribute('aria-live')];
            }
            const bar = document.getElementById('progress');
            panel.bar = [bar.getAttribute('role'), bar.getAttribute('aria-label'),
                         bar.getAttribute('aria-valuenow'),
                         document.getElementById('progress-fill').style.width];
            return panel;"""
        named = lambda folder, connection, state, files, need_files, need_bytes, eta, percent: {
            "Dossier": [folder, "off"], "Connexion": [connection, "off"], "État": [state, "polite"],
            "Fichiers synchronisés": [files, "off"], "Fichiers restants": [need_files, "off"],
            "Données restantes": [need_bytes, "off"], "Temps estimé restant": [eta, "off"],
            "bar": ["progressbar", "Progression", str(percent), f"{percent}%"],
        }
        pelmor = "/home/camille/Pelmor"
        cases = [
            ("up to date", status(global_files=1, in_sync_files=1),
             named(pelmor, "Connecté", "à jour", "1 / 1", "0", "0 o", "À jour", 100)),
            ("syncing, the server away",
             status(global_files=7, in_sync_files=3, need_files=4, need_bytes=5_000_000, state="syncing",
                    connected=False),
             named(pelmor, "Hors ligne", "synchronisation", "3 / 7", "4", "4.8 Mo", "en attente", 43)),
            ("paused for a metered network", status(connected=False, paused_metered=True),
             named(pelmor, "En pause", "En pause : connexion limitée", "0 / 0", "0", "0 o", "en attente", 99)),
            ("the status cannot be read", "syncthing_not_ready",
             named(pelmor, "Hors ligne", "synchronisation arrêtée", "— / —", "—", "—", "—", 0)),
        ]
        for name, answer, expected in cases:
            with self.subTest(name):
                self.start_status()
                self.advance(3000)
                if isinstance(answer, str):
                    self.reject_next("get_sync_status", answer)
                else:
                    self.resolve_next("get_sync_status", answer)
                self.assertEqual(browser.execute(read), expected)

    def test_estimate_across_refreshes(self):
        self.start_status(status(need_bytes=9_000_000))
        self.assertEqual(self.shown()["eta"], "Calcul en cours…")
        for need, eta in [(6_000_000, "6 s"), (6_000_000, "6 s"), (0, "À jour"),
                          (5_000_000, "Calcul en cours…")]:
            self.advance(3000)
            self.resolve_next("get_sync_status", status(need_bytes=need))
            self.assertEqual(self.shown()["eta"], eta)

    def test_failed_refresh_shows_the_synchronisation_stopped_until_the_status_reads_again(self):
        self.start_status(status(global_files=7, in_sync_files=3, need_files=4, need_bytes=5_000_000,
                                 state="syncing"))
        before = self.shown()
        error = "error sending request for url (http://127.0.0.1:8384/rest/db/status?folder=abcd-1234)"
        self.advance(3000)
        self.reject_next("get_sync_status", error)
        stopped = dict(state="synchronisation arrêtée", connected="Hors ligne", dot="dot error",
                       header="dot error", files="— / —", need_files="—", need_bytes="—", eta="—",
                       width="0%", error=error)
        after = self.shown()
        self.assertEqual({k: after[k] for k in stopped}, stopped)
        self.assertEqual(after["folder"], before["folder"])
        self.advance(3000)
        self.reject_next("get_sync_status", error)
        self.assertEqual(self.shown(), after)
        # Back: the figures again, and the estimate starts afresh.
        self.advance(3000)
        self.resolve_next("get_sync_status", status(global_files=7, in_sync_files=3, need_files=4,
                                                    need_bytes=5_000_000, state="syncing"))
        self.assertEqual(self.shown(), {**before, "eta": "Calcul en cours…"})
        self.advance(3000)
        self.resolve_next("get_sync_status", status())
        back = self.shown()
        self.assertEqual((back["state"], back["error"], back["header"]), ("à jour", "", "dot ok"))
        self.assertEqual(len(browser.execute("return __test.intervals();")), 1, "polling goes on")

    def test_refresh_leaves_for_login_or_folder_and_stops(self):
        for answer, screen in [({"enrolled": False, "has_folder": False}, LOGIN),
                               ({"enrolled": True, "has_folder": False}, FOLDER)]:
            with self.subTest(screen=screen):
                self.start_status(status(connected=False))
                self.assertEqual(self.shown()["header"], "dot error")
                self.advance(3000)
                self.resolve_next("get_sync_status", answer)
                self.wait_screen(screen)
                self.assertEqual(browser.execute("return __test.intervals();"), [])
                # The header's dot tells the folder's state on the status screen only.
                self.assertEqual(self.shown()["header"], "dot ok")
                self.advance(9000)
                self.assertEqual(len(self.calls("get_sync_status")), 2)

    def test_unchanged_status_writes_nothing(self):
        self.start_status(status(global_files=7, in_sync_files=3, connected=False,
                                 folder_path="/home/camille/" + "Très long dossier/" * 10))
        self.answer("get_sync_status", value=status(
            global_files=7, in_sync_files=3, connected=False,
            folder_path="/home/camille/" + "Très long dossier/" * 10))
        browser.execute("""
            window.__writes = [];
            new MutationObserver((records) => {
              for (const r of records) {
                const target = r.target.id ? r.target : r.target.parentNode;
                window.__writes.push(`${r.type} ${target.id} ${r.attributeName || ''}`);
              }
            }).observe(document.documentElement,
                {subtree: true, childList: true, attributes: true, characterData: true});""")
        for _ in range(3):
            self.advance(3000)
        self.assertEqual(len(self.calls("get_sync_status")), 4)
        self.assertEqual(browser.execute("return window.__writes;"), [])

    def test_open_folder_and_rescan_show_their_errors(self):
        for button, cmd in [("open-folder-btn", "open_sync_folder"), ("rescan-btn", "force_rescan")]:
            with self.subTest(cmd=cmd):
                self.start_status()
                self.click(button)
                self.reject_next(cmd, "rescan_failed_404 Not Found")
                self.assertEqual(self.text("status-error"), "rescan_failed_404 Not Found")
                self.click(button)
                self.assertEqual(self.text("status-error"), "", "cleared when pressed again")
                self.resolve_next(cmd, None)
                self.assertEqual(self.text("status-error"), "")


    def test_sync_anyway_shows_only_while_the_agent_pauses_and_shows_its_error(self):
        self.start_status(status(paused_metered=True, connected=False, server_completion=None))
        self.assertFalse(self.hidden("sync-anyway-btn"))
        self.assertEqual(self.text("status-state"), "En pause : connexion limitée")
        self.assertEqual(self.text("status-connected"), "En pause")
        self.assertEqual(self.text("status-eta"), "en attente")
        self.click("sync-anyway-btn")
        self.reject_next("sync_anyway", "not_ready")
        self.assertEqual(self.text("status-error"), "not_ready")
        self.click("sync-anyway-btn")
        self.assertEqual(self.text("status-error"), "", "cleared when pressed again")
        self.resolve_next("sync_anyway", None)
        self.advance(3000)
        self.resolve_next("get_sync_status", status())
        self.assertTrue(self.hidden("sync-anyway-btn"))
        self.assertEqual(self.text("status-connected"), "Connecté")
        self.assertEqual(self.text("status-state"), "à jour")
        # A pause the agent did not make is the server offline, without the button.
        self.advance(3000)
        self.resolve_next("get_sync_status", status(connected=False, paused_metered=False))
        self.assertTrue(self.hidden("sync-anyway-btn"))
        self.assertEqual(self.text("status-connected"), "Hors ligne")

    def test_a_held_deletion_shows_its_count_and_both_answers_and_a_missing_folder_is_said(self):
        self.start_status(status(deletions_held=True, held_deletions=119))
        self.assertFalse(self.hidden("deletions-held"))
        self.assertIn("119 fichiers supprimés", self.text("deletions-held-text"))
        self.assertEqual(self.text("status-state"), "Suppressions en attente")
        for button, cmd in [("restore-deletions-btn", "restore_deletions"),
                            ("confirm-deletions-btn", "confirm_deletions")]:
            with self.subTest(cmd=cmd):
                self.click(button)
                self.assertTrue(browser.execute(
                    "return document.getElementById('confirm-deletions-btn').disabled &&"
                    " document.getElementById('restore-deletions-btn').disabled;"), "both wait for the answer")
                self.reject_next(cmd, "not_held")
                self.assertEqual(self.text("status-error"), "not_held")
                self.advance(3000)
                self.resolve_next("get_sync_status", status(deletions_held=True, held_deletions=1))
                self.assertIn("1 fichier supprimé", self.text("deletions-held-text"))
        self.click("restore-deletions-btn")
        self.resolve_next("restore_deletions", None)
        self.resolve_next("get_sync_status", status(deletions_held=False, held_deletions=None))
        self.assertTrue(self.hidden("deletions-held"))
        self.assertEqual(self.text("status-state"), "à jour")

        self.advance(3000)
        self.resolve_next("get_sync_status", status(state="error", folder_missing=True))
        self.assertEqual(self.text("status-state"), "dossier introuvable")
        self.assertIn("« /home/camille/Pelmor » est introuvable", self.text("status-error"))
        self.assertIn("Rien ne sera supprimé sur le serveur", self.text("status-error"))


class DisconnectTest(PageTest):
    def test_confirmation_cancel_failure_and_success(self):
        self.start_status()

        self.click("disconnect-btn")
        self.assertEqual(browser.alert_text(), CONFIRM_TEXT)
        browser.dismiss_alert()
        self.assertEqual(self.calls("disconnect"), [])
        self.assertEqual(self.active_screens(), [STATUS])

        self.click("disconnect-btn")
        self.assertEqual(browser.alert_text(), CONFIRM_TEXT)
        browser.accept_alert()
        self.reject_next("disconnect", "disconnect_failed_500 Internal Server Error")
        self.assertEqual(self.text("status-error"), "disconnect_failed_500 Internal Server Error")
        self.assertEqual(self.active_screens(), [STATUS])
        self.advance(3000)
        self.assertEqual(len(self.calls("get_sync_status")), 2, "polling goes on")

        self.click("disconnect-btn")
        browser.accept_alert()
        self.resolve_next("disconnect", None)
        self.wait_screen(LOGIN)
        self.assertEqual(browser.execute("return __test.intervals();"), [])
        # a refresh that was under way when the disconnect answered changes nothing
        self.resolve_next("get_sync_status", status())
        self.assertEqual(self.active_screens(), [LOGIN])


class UpdateTest(PageTest):
    def test_banner_follows_the_check(self):
        cases = [({"value": None}, True, "—"),
                 ({"error": "error sending request for url"}, True, "—"),
                 ({"value": {"version": "0.4.0", "notes": ""}}, False, "Version 0.4.0 disponible.")]
        for outcome, hidden, text in cases:
            with self.subTest(outcome=outcome):
                self.reload()
                self.answer("check_for_update", **outcome)
                self.answer("get_local_state", value={"enrolled": False, "sync_folder_path": ""})
                self.wait_screen(LOGIN)
                self.assertEqual(self.hidden("update-banner"), hidden)
                self.assertEqual(self.text("update-text"), text)

    def test_install_failure_then_restart(self):
        self.start(update={"version": "0.4.0", "notes": "Corrections"})
        browser.wait_for("return !document.getElementById('update-banner').classList.contains('hidden');")
        self.click("update-btn")
        self.wait_pending("install_update")
        self.assertEqual(self.button("update-btn"), ("Téléchargement…", True))
        self.reject_next("install_update", "no_pending_update")
        self.assertEqual(self.text("update-text"), "Échec de la mise à jour : no_pending_update")
        self.assertEqual(self.button("update-btn"), ("Mettre à jour et redémarrer", False))
        self.assertFalse(self.hidden("update-banner"))

        self.click("update-btn")
        self.resolve_next("install_update", None)
        self.wait_pending("restart_app")
        self.assertEqual(self.button("update-btn"), ("Téléchargement…", True))


class ReportTest(PageTest):
    def test_toggle_focus_send_success_and_empty(self):
        self.start_status()
        self.assertTrue(self.hidden("report-form"))
        self.click("report-toggle-btn")
        self.assertFalse(self.hidden("report-form"))
        self.assertEqual(browser.execute("return document.activeElement.id;"), "report-message")

        self.click("report-send-btn")
        self.assertEqual(self.text("report-error"), "Décris brièvement le problème avant d'envoyer.")
        self.assertEqual(self.calls("report_issue"), [])

        self.type("report-message", "  Ça ne synchronise plus depuis hier.\n")
        self.click("report-send-btn")
        self.wait_pending("report_issue")
        self.assertEqual(self.calls("report_issue")[0]["args"],
                         {"message": "Ça ne synchronise plus depuis hier."})
        self.assertEqual(self.text("report-error"), "")
        self.assertEqual(self.button("report-send-btn"), ("Envoi…", True))
        self.resolve_next("report_issue", None)
        self.assertFalse(self.hidden("report-success"))
        self.assertFalse(self.hidden("report-form"))
        self.assertEqual(self.prop("report-message", "value"), "")
        self.assertEqual(self.button("report-send-btn"), ("Envoyer le rapport", False))

        self.click("report-send-btn")
        self.assertTrue(self.hidden("report-success"))
        self.assertEqual(self.text("report-error"), "Décris brièvement le problème avant d'envoyer.")

        self.click("report-toggle-btn")
        self.assertTrue(self.hidden("report-form"))

    def test_the_thanks_go_once_a_new_report_is_begun(self):
        def sent():
            self.start_status()
            self.click("report-toggle-btn")
            self.type("report-message", "Premier rapport")
            self.click("report-send-btn")
            self.resolve_next("report_issue", None)
            self.assertFalse(self.hidden("report-success"))

        def type_again():
            self.type("report-message", "Un deuxième")

        def close_and_open_again():
            self.click("report-toggle-btn")
            self.click("report-toggle-btn")

        def a_refresh():
            self.advance(3000)
            self.resolve_next("get_sync_status", status(state="syncing"))

        def an_empty_send():
            self.click("report-send-btn")

        for then, thanks_shown in ((type_again, False), (close_and_open_again, False),
                                   (a_refresh, True), (an_empty_send, False)):
            with self.subTest(then.__name__):
                sent()
                then()
                self.assertEqual(not self.hidden("report-success"), thanks_shown)

    def test_opening_shows_the_whole_form_without_scrolling(self):
        self.start_status()
        self.click("report-toggle-btn")
        self.assertFalse(self.hidden("report-form"))
        # At scale 1 in the 440 x 640 window, the whole screen fits: nothing scrolls.
        self.assertEqual(browser.execute(
            "return [window.innerWidth, window.innerHeight, window.devicePixelRatio];"), [440, 640, 1])
        self.assertEqual(browser.execute(
            "return [window.scrollY, document.documentElement.scrollHeight <= window.innerHeight];"), [0, True])
        for element_id in ("report-form", "report-send-btn", "disconnect-btn"):
            with self.subTest(element=element_id):
                top, bottom, height = browser.execute(
                    "const r = document.getElementById(arguments[0]).getBoundingClientRect();"
                    "return [r.top, r.bottom, window.innerHeight];", element_id)
                self.assertGreaterEqual(top, 0)
                self.assertLessEqual(bottom, height)
        self.assertEqual(browser.execute("return document.activeElement.id;"), "report-message")

    def test_failure_keeps_the_message(self):
        self.start_status()
        self.click("report-toggle-btn")
        self.type("report-message", "Bonjour")
        self.click("report-send-btn")
        self.reject_next("report_issue", "report_failed_502 Bad Gateway")
        self.assertEqual(self.text("report-error"), "report_failed_502 Bad Gateway")
        self.assertEqual(self.prop("report-message", "value"), "Bonjour")
        self.assertTrue(self.hidden("report-success"))
        self.assertEqual(self.button("report-send-btn"), ("Envoyer le rapport", False))


if __name__ == "__main__":
    unittest.main(verbosity=2)
