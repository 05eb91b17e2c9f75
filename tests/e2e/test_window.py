"""The window and the page in it, as the user sees them."""

import subprocess

from harness import AppTestCase, RecordingServer, decode_png

PAGE_BACKGROUND = (10, 10, 12)  # #0a0a0c


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, check=True).stdout


class WindowTest(AppTestCase):
    def test_start_page_renders_in_a_1200_by_800_window_titled_kestrune(self):
        app = self.start_app(self.make_folders())
        app.wait_for_page()
        window = app.x_window()
        self.assertEqual(xdotool("getwindowname", str(window)).strip(), "Kestrune")
        geometry = xdotool("getwindowgeometry", str(window))
        self.assertIn("Geometry: 1200x800", geometry)
        self.assertEqual(app.session.execute("return [innerWidth, innerHeight]"), [1200, 800])

        # The script ran as a module and the style sheet applied: the page's own background is painted.
        self.assertEqual(
            app.session.execute("return getComputedStyle(document.body).backgroundColor"), "rgb(10, 10, 12)"
        )
        path = app.save_screenshot("start-page.png")
        with open(path, "rb") as f:
            width, height, pixel = decode_png(f.read())
        self.assertEqual((width, height), (1200, 800))
        # A bare spot of the main column, right of the sidebar and below the header.
        self.assertEqual(pixel(700, 120), PAGE_BACKGROUND)

        # The title bar and task bar get the application's 32 x 32 icon.
        icon = subprocess.run(["xprop", "-id", str(window), "_NET_WM_ICON"], capture_output=True, text=True).stdout
        self.assertIn("Icon (32 x 32)", icon)

    def test_window_resizes_freely_and_zoom_keys_do_nothing(self):
        app = self.start_app(self.make_folders())
        app.wait_for_page()
        window = str(app.x_window())

        # No minimum size: the window follows a resize to a small size and back.
        xdotool("windowsize", "--sync", window, "320", "240")
        app.session.wait_for("return innerWidth === 320 && innerHeight === 240")
        xdotool("windowsize", "--sync", window, "1200", "800")
        app.session.wait_for("return innerWidth === 1200 && innerHeight === 800")

        # Ctrl with plus, minus or the wheel, typed as real input, leaves the page at 100 %.
        app.session.execute(
            "window.__keys = []; addEventListener('keydown', (e) => window.__keys.push(e.key));"
            "window.__wheels = 0; addEventListener('wheel', () => window.__wheels++);"
        )
        xdotool("windowfocus", "--sync", window)
        xdotool("mousemove", "--window", window, "600", "400")
        xdotool("key", "ctrl+plus", "ctrl+plus", "ctrl+minus", "ctrl+equal")
        xdotool("keydown", "ctrl", "click", "4", "click", "4", "click", "5", "keyup", "ctrl")
        app.session.wait_for("return window.__keys.filter((k) => k !== 'Control').length >= 4 && window.__wheels >= 3")
        self.assertEqual(
            app.session.execute("return [innerWidth, innerHeight, devicePixelRatio, visualViewport.scale]"),
            [1200, 800, 1, 1],
        )

    def test_page_sees_the_users_language(self):
        app = self.start_app(self.make_folders(), extra_env={"LANG": "ja_JP.UTF-8"})
        app.wait_for_page()
        # WebKit shows pages only the first preferred language.
        self.assertEqual(app.session.execute("return [navigator.language, navigator.languages[0]]"), ["ja-JP", "ja-JP"])

    def test_page_files_come_with_their_types_and_the_apps_content_security_policy(self):
        app = self.start_app(self.make_folders())
        app.wait_for_page()
        answers = app.session.execute_async(
            """
            const done = arguments[arguments.length - 1];
            const script = document.querySelector('script[type=module]').getAttribute('src');
            const style = document.querySelector('link[rel=stylesheet]').getAttribute('href');
            const paths = ['/', script, style, '/kestrune.svg', '/no/such/file'];
            Promise.all(paths.map(async (path) => {
              const response = await fetch(path);
              const text = await response.text();
              return [path, response.status, response.headers.get('content-type'),
                      response.headers.get('content-security-policy'), text.includes('<div id="root">')];
            })).then(done, (error) => done(String(error)));
            """
        )
        self.assertIsInstance(answers, list, answers)
        types = {path: (status, kind, is_start) for path, status, kind, _, is_start in answers}
        self.assertEqual(types["/"], (200, "text/html", True))
        script, style = answers[1][0], answers[2][0]
        self.assertEqual(types[script], (200, "text/javascript", False))
        self.assertEqual(types[style], (200, "text/css", False))
        self.assertEqual(types["/kestrune.svg"], (200, "image/svg+xml", False))
        # An unknown path gets the start page.
        self.assertEqual(types["/no/such/file"], (200, "text/html", True))
        policies = {policy for _, _, _, policy, _ in answers}
        self.assertEqual(len(policies), 1, policies)
        self.assertIn("img-src 'self' data:", policies.pop())

    def test_page_loads_nothing_from_elsewhere(self):
        # An answer's Markdown image pointing at another host would carry its address there the moment it shows;
        # the page takes images, requests and frames from the app alone.
        elsewhere = RecordingServer()
        self.addCleanup(elsewhere.close)
        app = self.start_app(self.make_folders())
        app.wait_for_page()
        outcome = app.session.execute_async(
            """
            const [elsewhere, done] = arguments;
            const load = (src) => new Promise((resolve) => {
              const image = new Image();
              image.onload = () => resolve(image.naturalWidth > 0);
              image.onerror = () => resolve(false);
              image.src = src;
              document.body.append(image);
            });
            const request = (url) => fetch(url).then(() => true, () => false);
            Promise.all([load(elsewhere + '/pixel.png?secret=1'), load('/kestrune.svg'),
                         load('data:image/svg+xml,%3Csvg xmlns=%22http://www.w3.org/2000/svg%22 width=%221%22 height=%221%22/%3E'),
                         request(elsewhere + '/api?secret=2'), request('/kestrune.svg')]).then(done);
            """,
            elsewhere.url,
        )
        self.assertEqual(outcome, [False, True, True, False, True])
        frame_loaded = app.session.execute_async(
            """
            const [elsewhere, done] = arguments;
            const frame = document.createElement('iframe');
            frame.src = elsewhere + '/frame';
            document.body.append(frame);
            setTimeout(() => done(true), 1000);
            """,
            elsewhere.url,
        )
        self.assertTrue(frame_loaded)
        self.assertEqual(elsewhere.requests, [])
