"""Start, restart and end of the app: stored page data, exit statuses, start-up failures."""

import os
import socket
import subprocess
import time

from harness import BINARY, COMMAND_URL, TEST_BINARY, AppTestCase, app_environment, free_port, wait_until

# Whether this build lets the web inspector be opened (debug builds).
DEVTOOLS = os.environ.get("KESTRUNE_E2E_DEVTOOLS") == "1"


class LifecycleTest(AppTestCase):
    def test_closing_the_window_ends_the_app_with_status_0(self):
        app = self.start_app(self.make_folders())
        app.wait_for_page()
        app.close_like_user()
        self.assertEqual(app.wait_exit(), 0)

    def test_webdriver_closing_the_window_ends_the_app_with_status_0(self):
        app = self.start_app(self.make_folders())
        app.wait_for_page()
        app.session.close_window()
        self.assertEqual(app.wait_exit(), 0)

    def test_an_inspector_port_opens_only_in_builds_with_developer_tools(self):
        folders = self.make_folders()
        port = free_port()
        env = app_environment(folders, {"WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{port}"})
        app = subprocess.Popen([BINARY], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (app.kill(), app.wait()))
        wait_until(
            lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kestrune$"], capture_output=True).returncode == 0,
            what="the window",
        )
        time.sleep(1.0)
        with socket.socket() as probe:
            listening = probe.connect_ex(("127.0.0.1", port)) == 0
        self.assertEqual(listening, DEVTOOLS)

    def test_closing_the_window_while_a_command_runs_still_ends_with_status_0(self):
        app = self.start_app(self.make_folders(), binary=TEST_BINARY)
        app.wait_for_page()
        app.session.execute(
            "window.__hung = 'waiting';"
            "fetch(arguments[0], {method: 'POST', body: JSON.stringify({cmd: 'e2e:hang', args: {}})})"
            ".then(() => { window.__hung = 'answered'; });",
            COMMAND_URL,
        )
        time.sleep(0.3)
        self.assertEqual(app.session.execute("return window.__hung"), "waiting")
        app.close_like_user()
        self.assertEqual(app.wait_exit(timeout=10), 0)

    def test_local_storage_survives_a_restart_and_lives_in_the_data_folder(self):
        folders = self.make_folders()
        first = self.start_app(folders)
        first.wait_for_page()
        first.session.execute("localStorage.setItem('i18nextLng', 'ja'); localStorage.setItem('big', 'x'.repeat(100000));")
        first.close_like_user()
        self.assertEqual(first.wait_exit(), 0)

        second = self.start_app(folders)
        second.wait_for_page()
        self.assertEqual(
            second.session.execute("return [localStorage.getItem('i18nextLng'), localStorage.getItem('big').length]"),
            ["ja", 100000],
        )
        self.assertTrue(os.path.isdir(os.path.join(folders.app_data_dir, "webview")))
        # Nothing lands in folders named after the executable.
        self.assertFalse(os.path.exists(os.path.join(folders.data_home, "kestrune")))
        self.assertFalse(os.path.exists(os.path.join(folders.cache_home, "kestrune")))

    def test_start_up_failures_end_with_status_101_and_one_line(self):
        folders = self.make_folders()
        env = app_environment(folders)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        for binary in (BINARY, TEST_BINARY):
            with self.subTest(binary=os.path.basename(binary)):
                done = subprocess.run([binary], env=env, capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 101)
                self.assertEqual(done.stderr, "error while running the application: cannot open the display\n")
