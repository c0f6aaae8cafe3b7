"""Login and disconnect of the real agent, through its page's bridge, against
the test cloud server, the real Syncthing and a real gnome-keyring."""

import json
import os
import stat
import unittest

from agent_world import WorldTestCase, DEFAULT_CONFIG_TEXT, gui_address_taken, rest_status

PASSWORD = "correct horse"
DEFAULT_PAGE_FORM = json.dumps(json.loads(DEFAULT_CONFIG_TEXT), separators=(",", ":"))


def compact(text):
    return json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)


class AccountCommands(WorldTestCase):
    def setUp(self):
        super().setUp()
        self.page = self.world.start_agent()

    def login(self, password=PASSWORD, device_name="Laptop"):
        return self.world.invoke_text("login", {"username": "alice", "password": password,
                                                "deviceName": device_name})

    def login_and_share_a_folder(self):
        w = self.world
        self.assertEqual(self.login()[0], "resolved")
        folder = w.folder("Sync")
        with open(os.path.join(folder, "notes.txt"), "w") as f:
            f.write("kept")
        state, answer = w.invoke("set_sync_folder", {"folderPath": folder})
        self.assertEqual(state, "resolved", answer)
        return folder

    def assert_disconnected_locally(self, folder):
        """What every disconnect leaves, whatever the server said."""
        w = self.world
        w.wait_syncthing_gone()
        self.assertEqual(w.agent_token_items(), [])
        self.assertEqual(w.config_text(), DEFAULT_CONFIG_TEXT)
        self.assertEqual(stat.S_IMODE(os.stat(w.config_path).st_mode), 0o600)
        self.assertEqual(w.invoke_text("get_local_state"), ["resolved", DEFAULT_PAGE_FORM])
        self.assertEqual(w.invoke_text("get_sync_status"),
                         ["resolved", '{"enrolled":false,"has_folder":false}'])
        self.assertEqual(w.invoke("open_sync_folder"), ["rejected", "not_ready"])
        # Syncthing forgot the folder before it was stopped; the files stay.
        with open(os.path.join(w.syncthing_home, "config.xml")) as f:
            self.assertNotIn('<folder id="pelmor-default"', f.read())
        with open(os.path.join(folder, "notes.txt")) as f:
            self.assertEqual(f.read(), "kept")

    def test_wrong_password_writes_nothing_and_the_right_one_then_runs_one_syncthing(self):
        w = self.world
        agent = w.agent_pid()
        self.assertEqual(self.login("wrong"), ["rejected", "login_failed_401 Unauthorized"])
        self.assertEqual(w.cloud_paths(), ["/app/ocs/v2.php/core/getapppassword"])
        self.assertIsNone(w.config_text())
        self.assertEqual(w.agent_token_items(), [])
        self.assertEqual(w.invoke_text("get_local_state"), ["resolved", DEFAULT_PAGE_FORM])
        first = w.only_syncthing()
        self.assertEqual(first.ppid, agent)
        first_key = first.api_key  # read from its home's config.xml while it runs

        # Not enrolled: disconnect answers null, calls nobody and leaves Syncthing be.
        w.clear_cloud_requests()
        self.assertEqual(w.invoke("disconnect"), ["resolved", None])
        self.assertEqual(w.cloud_paths(), [])
        self.assertEqual(w.only_syncthing().pid, first.pid)

        # Each new login replaces the Syncthing of the failed one by one with a fresh key.
        self.assertEqual(self.login("still wrong"), ["rejected", "login_failed_401 Unauthorized"])
        second = w.only_syncthing()
        second_key = second.api_key
        self.assertNotEqual(second.pid, first.pid)
        self.assertNotEqual(second.api_key, first_key)
        self.assertEqual(rest_status(first_key), 403)

        state, answer = self.login()
        self.assertEqual(state, "resolved", answer)
        third = w.only_syncthing()
        self.assertEqual(third.ppid, agent)
        config = w.config()
        self.assertEqual(third.api_key, config["syncthing_api_key"])
        self.assertNotIn(third.api_key, (first_key, second_key))
        self.assertEqual(answer, compact(w.config_text()))
        self.assertEqual(len(w.cloud_state()["devices"]), 1)
        # The handle kept is the running one's: disconnect stops it.
        self.assertEqual(w.invoke("disconnect"), ["resolved", None])
        w.wait_syncthing_gone()

    def test_login_stops_a_syncthing_an_earlier_run_left_on_the_home(self):
        w = self.world
        # What a failed login leaves when the agent then quits: a key nobody kept.
        stray = w.start_leftover_syncthing("S" * 32)
        state, answer = self.login()
        self.assertEqual(state, "resolved", answer)
        self.assertIsNotNone(stray.poll())
        running = w.only_syncthing()
        self.assertEqual((running.ppid, running.api_key), (w.agent_pid(), w.config()["syncthing_api_key"]))

    def test_login_records_config_token_and_heartbeat(self):
        w = self.world
        state, answer = self.login(device_name="")
        self.assertEqual(state, "resolved", answer)

        config = w.config()
        [device] = w.cloud_state()["devices"]
        self.assertEqual(list(config), ["enrolled", "sync_folder_path", "device_id", "device_name", "folder_id",
                                        "server_device_id", "server_addresses", "syncthing_api_key"])
        self.assertEqual({k: v for k, v in config.items() if k != "syncthing_api_key"}, {
            "enrolled": True, "sync_folder_path": "", "device_id": device["device_id"],
            # An empty device name goes out empty; the server's name is kept.
            "device_name": f"alice-linux-{device['device_id']}", "folder_id": "pelmor-default",
            "server_device_id": w.server_device_id(), "server_addresses": w.server_addresses()})
        self.assertEqual(device["device_name"], config["device_name"])
        self.assertEqual(device["os"], "linux")
        self.assertEqual(device["syncthing_device_id"], w.agent_device_id)
        self.assertRegex(config["syncthing_api_key"], r"^[A-Za-z0-9]{32}$")
        self.assertEqual(stat.S_IMODE(os.stat(w.config_path).st_mode), 0o600)
        self.assertEqual(answer, compact(w.config_text()))
        [enroll] = w.cloud_requests("/connect/enroll")
        self.assertEqual(dict(enroll["form"])["device_name"], "")

        [item] = w.agent_token_items()
        token = item["secret"].decode()
        self.assertIn(token, w.cloud_state()["tokens"])
        self.assertEqual(item["collection"], "/org/freedesktop/secrets/collection/login")
        self.assertEqual(item["label"], "agent_token@cloud.pelmor.connect:default (pelmor-connect 0.3.0)")

        w.wait_heartbeat(token)
        self.assertEqual(w.invoke_text("get_local_state"), ["resolved", compact(w.config_text())])
        self.assertEqual(w.invoke_text("get_sync_status"), ["resolved", '{"enrolled":true,"has_folder":false}'])

    def test_disconnect_with_the_server_unreachable_still_succeeds(self):
        w = self.world
        folder = self.login_and_share_a_folder()
        [item] = w.agent_token_items()
        w.script_cloud(method="POST", path="/connect/disconnect", drop=True)
        w.clear_cloud_requests()
        self.assertEqual(w.invoke("disconnect"), ["resolved", None])
        [notice] = w.cloud_requests("/connect/disconnect")
        self.assertEqual(notice["form"], [["password", item["secret"].decode()]])
        self.assert_disconnected_locally(folder)

    def test_disconnect_without_token_sends_no_notice_and_still_cleans_up(self):
        w = self.world
        folder = self.login_and_share_a_folder()
        w.delete_token_items()
        w.clear_cloud_requests()
        self.assertEqual(w.invoke("disconnect"), ["resolved", None])
        self.assertEqual(w.cloud_paths(), [])
        self.assert_disconnected_locally(folder)

    def test_disconnect_that_cannot_write_the_file_keeps_what_it_did_and_retries(self):
        w = self.world
        self.assertEqual(self.login()[0], "resolved")
        # The first heartbeat goes out on its own after the login; seen here,
        # it cannot land among the disconnect's requests.
        w.wait_heartbeat()
        enrolled_form = compact(w.config_text())
        # A directory where the file goes: the write fails for root too.
        os.unlink(w.config_path)
        os.mkdir(w.config_path)
        w.clear_cloud_requests()
        self.assertEqual(w.invoke("disconnect"), ["rejected", "Is a directory (os error 21)"])
        self.assertEqual(w.cloud_paths(), ["/connect/disconnect"])
        self.assertEqual(w.agent_token_items(), [])
        w.wait_syncthing_gone()
        self.assertEqual(w.invoke_text("get_local_state"), ["resolved", enrolled_form])

        # Still enrolled in memory: the next disconnect finds no token and tries the file again.
        os.rmdir(w.config_path)
        w.clear_cloud_requests()
        self.assertEqual(w.invoke("disconnect"), ["resolved", None])
        self.assertEqual(w.cloud_paths(), [])
        self.assertEqual(w.config_text(), DEFAULT_CONFIG_TEXT)
        self.assertEqual(w.invoke_text("get_local_state"), ["resolved", DEFAULT_PAGE_FORM])
        self.assertFalse(gui_address_taken())


if __name__ == "__main__":
    unittest.main()
