"""Runs the real app in a real window for end-to-end tests (see README.md).

Each test gets a throw-away home with its own XDG folders, starts the app itself (so it sees the app's exit
status and output), and drives the window through WebKitWebDriver attached to the app's automation port.
run.py provides the X display (Xvfb) and the session bus (dbus-run-session) around a whole test file.
"""

import ctypes
import http.server
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import webdriver

# Set by CTest (tests/e2e/CMakeLists.txt).
BINARY = os.environ.get("KESTRUNE_BINARY", "")
TEST_BINARY = os.environ.get("KESTRUNE_E2E_BINARY", "")
ARTIFACTS = os.environ.get("KESTRUNE_E2E_ARTIFACTS", "")

APP_ORIGIN = "kestrune://localhost"
APP_IDENTIFIER = "com.ostrel.app"

# The bridge's command address: the page posts each command's JSON text there and reads the reply.
COMMAND_URL = APP_ORIGIN + "/__bridge/command"

# Posts one raw message to the page bridge and hands the settled reply (or the rejection: a failed request,
# including one whose answer the browser keeps from a page of another origin) to the callback.
POST_SCRIPT = """
const message = arguments[0];
const done = arguments[arguments.length - 1];
fetch(arguments[1], { method: "POST", body: message }).then((response) => response.text()).then(
  (reply) => done({ settled: "reply", text: reply }),
  (error) => done({ settled: "rejected", text: String(error) }));
"""

# Records every event the shell delivers to the page in window.__delivered; the page's own listeners, when its
# bridge is loaded, still get them.
RECORD_EVENTS = """
window.__delivered = [];
const previous = window.__KESTRUNE__;
window.__KESTRUNE__ = {
  dispatch(event, payloadJson) {
    window.__delivered.push([event, payloadJson]);
    if (previous) previous.dispatch(event, payloadJson);
  },
};
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=10, interval=0.05, what="a condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"waited {timeout} s for {what}")
        time.sleep(interval)


class UserFolders:
    """A throw-away home for one test: HOME and the XDG folders, kept across restarts of the app."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kestrune-e2e-")
        self.home = os.path.join(self.root, "home")
        self.data_home = os.path.join(self.home, ".local", "share")
        self.config_home = os.path.join(self.home, ".config")
        self.cache_home = os.path.join(self.home, ".cache")
        self.runtime_dir = os.path.join(self.root, "runtime")
        for folder in (self.data_home, self.config_home, self.cache_home, self.runtime_dir):
            os.makedirs(folder, mode=0o700, exist_ok=True)

    @property
    def app_data_dir(self):
        return os.path.join(self.data_home, APP_IDENTIFIER)

    def env(self):
        return {
            "HOME": self.home,
            "XDG_DATA_HOME": self.data_home,
            "XDG_CONFIG_HOME": self.config_home,
            "XDG_CACHE_HOME": self.cache_home,
            "XDG_RUNTIME_DIR": self.runtime_dir,
        }

    def install_fake_browser(self):
        """Registers a recording program as the default handler of web, mail and telephone links. Returns a
        function that answers the list of addresses it was asked to open so far."""
        log = os.path.join(self.root, "opened.log")
        script = os.path.join(self.root, "fake-browser.sh")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{log}"\n')
        os.chmod(script, 0o755)
        apps = os.path.join(self.data_home, "applications")
        os.makedirs(apps, exist_ok=True)
        schemes = ["http", "https", "mailto", "tel"]
        with open(os.path.join(apps, "kestrune-test-browser.desktop"), "w") as f:
            f.write(
                "[Desktop Entry]\nType=Application\nName=Test Browser\nNoDisplay=true\n"
                f"Exec={script} %u\n"
                "MimeType=" + "".join(f"x-scheme-handler/{s};" for s in schemes) + "\n"
            )
        with open(os.path.join(self.config_home, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for s in schemes:
                f.write(f"x-scheme-handler/{s}=kestrune-test-browser.desktop\n")

        def opened():
            try:
                with open(log) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return []

        return opened

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class RunningApp:
    """The app's process, the WebDriver attached to it, and a session holding its window."""

    def __init__(self, process, driver, session, log_path):
        self.process = process
        self.driver = driver
        self.session = session
        self.log_path = log_path

    # The page bridge, as the page reaches it.
    def post(self, message):
        """Posts `message` (any JSON value; texts are sent as they are) to the bridge and answers
        {"settled": "reply"|"rejected", "text": ...}."""
        return self.session.execute_async(POST_SCRIPT, message, COMMAND_URL)

    def start_invoke(self, cmd, args=None):
        """Sends a command without waiting; `settled_invoke()` answers its reply once there (or None)."""
        self.session.execute(
            "window.__pending = null; fetch(arguments[1], { method: 'POST', body: arguments[0] })"
            ".then((response) => response.text()).then((reply) => { window.__pending = JSON.parse(reply); });",
            json.dumps({"cmd": cmd, "args": {} if args is None else args}),
            COMMAND_URL,
        )

    def settled_invoke(self, timeout=10):
        return self.session.wait_for("return window.__pending", timeout=timeout)

    def invoke(self, cmd, args=None):
        """Calls a command like the page's invoke(); answers the decoded reply {"ok": ..., "value"|"error": ...}."""
        answer = self.post(json.dumps({"cmd": cmd, "args": {} if args is None else args}))
        if answer["settled"] != "reply":
            raise AssertionError(f"the bridge rejected the message itself: {answer['text']}")
        return json.loads(answer["text"])

    def wait_for_page(self, timeout=15):
        """Waits until the start page has loaded and the page's root element has content."""
        return self.session.wait_for(
            "return location.origin === arguments[0] && document.readyState === 'complete'"
            " && document.getElementById('root') !== null && document.getElementById('root').childElementCount > 0",
            APP_ORIGIN,
            timeout=timeout,
        )

    # The native window.
    def x_window(self):
        """The X window id of the app's visible main window."""

        def find():
            out = subprocess.run(
                ["xdotool", "search", "--onlyvisible", "--name", "^Kestrune$"], capture_output=True, text=True
            ).stdout.split()
            return out[0] if out else None

        return int(wait_until(find, what="the app's window"))

    def close_like_user(self):
        """Asks the window to close the way a window manager does when the user clicks its close button."""
        send_delete_window(self.x_window())

    def save_screenshot(self, name):
        """Keeps a PNG of the window as the X server shows it (ImageMagick's import) in the build folder's
        e2e-artifacts folder; answers its path."""
        folder = ARTIFACTS or tempfile.gettempdir()
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        subprocess.run(["import", "-window", str(self.x_window()), f"PNG24:{path}"], check=True)
        return path

    # The process.
    def wait_exit(self, timeout=15):
        return self.process.wait(timeout=timeout)

    def output(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()


def app_environment(folders, extra_env=None):
    env = dict(os.environ)
    # Nothing from the developer's own session may leak in.
    for name in ("WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER", "LANGUAGE", "LC_ALL", "LC_MESSAGES"):
        env.pop(name, None)
    env.update(folders.env())
    env.update({"NO_AT_BRIDGE": "1", "WEBKIT_DISABLE_DMABUF_RENDERER": "1", "LANG": "C.UTF-8"})
    env.update(extra_env or {})
    return env


def start_app(folders, binary=None, extra_env=None, log_name="app.log"):
    """Starts the app with automation on, attaches WebKitWebDriver and opens a session on its window."""
    binary = binary or BINARY
    inspector_port = free_port()
    env = app_environment(folders, extra_env)
    env.update({"KESTRUNE_AUTOMATION": "1", "WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{inspector_port}"})
    log_path = os.path.join(folders.root, log_name)
    with open(log_path, "wb") as log:
        process = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT, cwd=folders.root)
    driver_port = free_port()
    driver = subprocess.Popen(
        ["WebKitWebDriver", f"--port={driver_port}", f"--target=127.0.0.1:{inspector_port}"],
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    capabilities = {"alwaysMatch": {"webkitgtk:browserOptions": {}}}
    deadline = time.monotonic() + 30
    while True:
        try:
            session = webdriver.Session(f"http://127.0.0.1:{driver_port}", capabilities)
            break
        except (OSError, webdriver.WebDriverError):
            if process.poll() is not None or time.monotonic() > deadline:
                app = RunningApp(process, driver, None, log_path)
                app.stop()
                raise AssertionError(f"no WebDriver session with the app; its output:\n{app.output()}") from None
            time.sleep(0.1)
    return RunningApp(process, driver, session, log_path)


def find_window(title, timeout=10):
    """The X window id of the visible window with exactly this title (a dialog, for instance)."""

    def find():
        out = subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], capture_output=True, text=True
        ).stdout.split()
        return out[0] if out else None

    return int(wait_until(find, timeout=timeout, what=f"a window titled {title!r}"))


def focus_window(window, timeout=5):
    """Gives a window the keyboard focus (there is no window manager to do it) and waits until it has it."""

    def focused():
        subprocess.run(["xdotool", "windowfocus", str(window)], capture_output=True)
        out = subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True).stdout.strip()
        return out == str(window)

    wait_until(focused, timeout=timeout, interval=0.1, what=f"the focus on window {window}")


def keyboard(*args):
    """Real key presses through the X server (xdotool arguments: "key", "ctrl+l" / "type", "text" ...)."""
    subprocess.run(["xdotool", *args], check=True, timeout=30)


def send_delete_window(window):
    """Sends WM_DELETE_WINDOW to an X window, as a window manager does for the close button."""
    xlib = ctypes.cdll.LoadLibrary("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [
            ("type", ctypes.c_int),
            ("serial", ctypes.c_ulong),
            ("send_event", ctypes.c_int),
            ("display", ctypes.c_void_p),
            ("window", ctypes.c_ulong),
            ("message_type", ctypes.c_ulong),
            ("format", ctypes.c_int),
            ("data", ctypes.c_long * 5),
            ("padding", ctypes.c_long * 12),  # XEvent is 24 longs
        ]

    display = xlib.XOpenDisplay(None)
    if not display:
        raise RuntimeError("cannot open the X display")
    try:
        event = ClientMessage()
        event.type = 33  # ClientMessage
        event.window = window
        event.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.format = 32
        event.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.data[1] = 0  # CurrentTime
        xlib.XSendEvent(display, window, 0, 0, ctypes.byref(event))
        xlib.XFlush(display)
    finally:
        xlib.XCloseDisplay(display)


class RecordingServer:
    """A web server on 127.0.0.1 that answers every GET with a small page and records the paths asked for."""

    def __init__(self, body=b"<!doctype html><title>elsewhere</title><p>elsewhere</p>"):
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class AppTestCase(unittest.TestCase):
    """Base class of the end-to-end tests: folders and apps made here are cleaned up after each test, and the
    app's output is kept next to the screenshots (<test id>.log)."""

    def make_folders(self):
        folders = UserFolders()
        self.addCleanup(folders.cleanup)
        return folders

    def start_app(self, folders, binary=None, extra_env=None):
        app = start_app(folders, binary=binary, extra_env=extra_env)
        self.addCleanup(self._finish_app, app)
        return app

    def _finish_app(self, app):
        if ARTIFACTS:
            os.makedirs(ARTIFACTS, exist_ok=True)
            shutil.copy(app.log_path, os.path.join(ARTIFACTS, f"{self.id()}.log"))
        app.stop()


def decode_png(data):
    """Decodes an 8-bit RGB or RGBA PNG (not interlaced): answers (width, height, pixel(x, y) -> (r, g, b))."""
    import struct
    import zlib

    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, chunks, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos : pos + 8])
        body = data[pos + 8 : pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("only 8-bit RGB or RGBA PNG files without interlacing are read")
    step = 3 if colour == 2 else 4
    stride = width * step
    raw = zlib.decompress(b"".join(chunks))
    rows, prior = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1 : (y + 1) * (stride + 1)])
        for i in range(stride):
            left = row[i - step] if i >= step else 0
            up = prior[i]
            up_left = prior[i - step] if i >= step else 0
            if kind == 1:
                row[i] = (row[i] + left) & 255
            elif kind == 2:
                row[i] = (row[i] + up) & 255
            elif kind == 3:
                row[i] = (row[i] + ((left + up) >> 1)) & 255
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                row[i] = (row[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else up_left)) & 255
        rows.append(row)
        prior = row

    def pixel(x, y):
        return tuple(rows[y][x * step : x * step + 3])

    return width, height, pixel
