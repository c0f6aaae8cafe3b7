"""One agent per user on the session bus: a second launch wakes the running
agent and ends; without a bus both run; a restart comes up as the one agent."""

import json
import os
import subprocess
import time
import unittest

from resident import (  # noqa: E402
    EXE, SUPPORT, GUARD_NAME, Agent, agent_processes, bus, owner_pid, send_close_request, start_watcher,
    stop_watcher, tray_item_of, tray_items, wait_until, window_state, windows)
from agent_world import WorldTestCase  # noqa: E402
from pelmor_webdriver import stop_pids  # noqa: E402

NO_GUARD = "[pelmor-connect] single instance: no session bus ("


class SingleInstance(WorldTestCase):
    def setUp(self):
        super().setUp()
        self.bus = bus(self.world.keyring.address)
        self.addCleanup(self.bus.close)

    def start_agent(self, **env):
        agent = Agent(self.world, env=env)
        self.addCleanup(agent.stop)
        return agent

    def second_launch(self, **env):
        """The agent launched again, from another directory; its exit status."""
        second = self.world.desktop.start([EXE], env=env, cwd=self.world.home,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            _, err = second.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            stop_pids([second.pid])
            raise
        return second.returncode, err.decode()

    def test_second_launch_shows_the_hidden_first_window_as_it_was_and_ends_with_0(self):
        w = self.world
        first = self.start_agent()
        self.assertEqual(owner_pid(self.bus, GUARD_NAME), first.pid)
        window = first.window()
        first.page.type("#username", "camille")
        first.page.type("#device-name", "PC bureau")
        send_close_request(w.desktop, window)
        wait_until(lambda: window_state(w.desktop, window) == "IsUnMapped", what="the window hidden")

        code, err = self.second_launch()
        self.assertEqual((code, err), (0, ""))
        wait_until(lambda: window_state(w.desktop, window) == "IsViewable", what="the window shown")
        self.assertEqual(windows(w.desktop), [window])
        self.assertEqual(first.page.execute(
            "return [document.querySelector('.screen.active').id,"
            " document.getElementById('username').value,"
            " document.getElementById('device-name').value]"),
            ["login-screen", "camille", "PC bureau"])
        self.assertEqual(agent_processes(w), [first.pid])
        self.assertEqual(owner_pid(self.bus, GUARD_NAME), first.pid)

        # Shown already: it stays shown, and a later launch ends the same way.
        self.assertEqual(self.second_launch(), (0, ""))
        self.assertEqual(window_state(w.desktop, window), "IsViewable")

    def test_a_later_launch_calls_the_owner_with_its_argv_and_directory(self):
        w = self.world
        owner = w.desktop.start(["/usr/bin/python3", os.path.join(SUPPORT, "single_instance_owner.py")],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(owner.stdin.close)
        self.assertEqual(owner.stdout.readline().strip(), b"ready")
        odd = os.path.join(w.tmp.encode(), b"dossier-\xff")
        gone = os.path.join(w.tmp, "parti")
        cases = [
            # launch, its directory, the call's argv and cwd
            ("readable", [EXE, "--un", "deux mots"], w.home, [EXE, "--un", "deux mots"], w.home),
            ("not UTF-8", [EXE], odd, [EXE], ""),
            ("arguments not UTF-8", [EXE, b"--dossier=\xff", b"\xed\xa0\x80z", b"caf\xc3"], w.home,
             [EXE, "--dossier=\ufffd", "\ufffd\ufffd\ufffdz", "caf\ufffd"], w.home),
            ("removed", ["sh", "-c", 'cd "$1" && rmdir "$1" && exec "$2"', "sh", gone, EXE], None,
             [EXE], ""),
        ]
        for name, argv, cwd, sent_argv, sent_cwd in cases:
            with self.subTest(name):
                if isinstance(cwd, bytes):
                    os.makedirs(cwd, exist_ok=True)
                os.makedirs(gone, exist_ok=True)
                launch = w.desktop.start(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                _, err = launch.communicate(timeout=30)
                self.assertEqual((launch.returncode, err), (0, b""))
                call = json.loads(owner.stdout.readline())
                self.assertEqual(call, {"argv": sent_argv, "cwd": sent_cwd})
                self.assertEqual(windows(w.desktop), [])

    def test_a_later_launch_hands_on_the_launchers_activation_token(self):
        w = self.world
        owner = w.desktop.start(["/usr/bin/python3", os.path.join(SUPPORT, "single_instance_owner.py"),
                                 "--with-token"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(owner.stdin.close)
        self.assertEqual(owner.stdout.readline().strip(), b"ready")
        cases = [
            # the launch's environment, the token the owner gets
            ("none", {}, ""),
            ("Wayland launcher", {"XDG_ACTIVATION_TOKEN": "jeton-1"}, "jeton-1"),
            ("X11 startup id", {"DESKTOP_STARTUP_ID": "lanceur-7_TIME42"}, "lanceur-7_TIME42"),
            ("both", {"XDG_ACTIVATION_TOKEN": "jeton-2", "DESKTOP_STARTUP_ID": "id_TIME1"}, "jeton-2"),
            ("not UTF-8", {"XDG_ACTIVATION_TOKEN": b"\xff".decode("utf-8", "surrogateescape")}, ""),
        ]
        for name, env, token in cases:
            with self.subTest(name):
                launch = w.desktop.start([EXE, "--un"], env=env, cwd=w.home, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE)
                _, err = launch.communicate(timeout=30)
                self.assertEqual((launch.returncode, err), (0, b""))
                self.assertEqual(json.loads(owner.stdout.readline()),
                                 {"argv": [EXE, "--un"], "cwd": w.home, "token": token})

    def test_without_a_session_bus_both_start(self):
        w = self.world
        env = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(w.tmp, "no-bus-here")}
        agents = [self.start_agent(**env), self.start_agent(**env)]
        for agent in agents:
            self.assertEqual(agent.page.invoke("get_local_state")[0], "resolved")
            self.assertIsNone(agent.proc.poll())
            self.assertEqual(window_state(w.desktop, agent.window()), "IsViewable")
            self.assertEqual(agent.stderr().count(NO_GUARD), 1, agent.stderr())
        self.assertEqual(len(windows(w.desktop)), 2)


class Restart(WorldTestCase):
    def test_restart_comes_up_as_the_one_agent_with_a_fresh_page(self):
        w = self.world
        connection = bus(w.keyring.address)
        self.addCleanup(connection.close)
        watcher = start_watcher(w)
        self.addCleanup(stop_watcher, watcher)
        old = Agent(w)
        self.addCleanup(old.stop)
        tray_item_of(connection, old.pid)
        old.page.type("#username", "camille")

        # Called once this script has answered: the process ends with the call.
        old.page.execute("setTimeout(() => invoke('restart_app'), 100); return 1")
        self.assertEqual(old.proc.wait(20), 0)
        old.page.close()

        # The successor left our process tree's parent; the test reaps orphans.
        [new_pid] = wait_until(lambda: agent_processes(w), what="the new agent")
        self.addCleanup(lambda: stop_pids([new_pid]))
        self.assertNotEqual(new_pid, old.pid)
        wait_until(lambda: owner_pid(connection, "cloud.pelmor.connect.SingleInstance") == new_pid,
                   what="the new agent to own the name")
        item = tray_item_of(connection, new_pid)
        self.assertEqual([label for _, label in item.menu()], ["Afficher", "Quitter"])

        old.page = None
        old.pid = new_pid  # same inspector port: the successor inherited it
        page = old.attach()
        self.assertEqual(page.execute(
            "return [document.querySelector('.screen.active').id,"
            " document.getElementById('username').value]"), ["login-screen", ""])
        time.sleep(1)
        self.assertEqual(agent_processes(w), [new_pid])
        self.assertEqual(len(tray_items(connection)), 1)
        self.assertEqual(len(windows(w.desktop)), 1)


if __name__ == "__main__":
    unittest.main()
