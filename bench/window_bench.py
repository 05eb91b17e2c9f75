"""What the window benchmarks share: the app started, through the window tests' harness (tests/e2e), on a display
of its own (Xvfb) in a throw-away home, and all of it gone again at the end, whatever happens."""

import contextlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
import run as e2e_run  # noqa: E402

DEFAULT_BINARY = os.path.join(ROOT, "build", "release", "kestrune")


class WindowRun:
    """The home (`folders`, to fill before the start) and the app once `start_app` has started it."""

    def __init__(self, folders):
        self.folders = folders
        self.app = None

    def start_app(self, binary):
        self.app = harness.start_app(self.folders, binary=binary)
        return self.app


@contextlib.contextmanager
def window_run():
    xvfb, display = e2e_run.start_xvfb()
    os.environ["DISPLAY"] = display
    os.environ.pop("WAYLAND_DISPLAY", None)
    run = WindowRun(harness.UserFolders())
    try:
        yield run
    finally:
        if run.app is not None:
            run.app.stop()
        run.folders.cleanup()
        xvfb.terminate()
        xvfb.wait()
