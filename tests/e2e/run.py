"""Runs one end-to-end test file on a display of its own: starts Xvfb, runs the file's tests, stops Xvfb.

    dbus-run-session -- python3 run.py test_window.py [TestClass.test_name ...]

CTest runs it this way (see CMakeLists.txt), so each file also has a session bus of its own.
"""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_end,),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    if not number:
        xvfb.kill()
        raise SystemExit("Xvfb did not start")
    return xvfb, f":{number}"


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    test_file = os.path.abspath(sys.argv[1])
    sys.path.insert(0, HERE)
    xvfb, display = start_xvfb()
    os.environ["DISPLAY"] = display
    os.environ.pop("WAYLAND_DISPLAY", None)
    try:
        loader = unittest.TestLoader()
        module = os.path.splitext(os.path.basename(test_file))[0]
        sys.path.insert(0, os.path.dirname(test_file))
        names = [f"{module}.{n}" for n in sys.argv[2:]] or [module]
        suite = loader.loadTestsFromNames(names)
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    finally:
        xvfb.terminate()
        xvfb.wait()
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
