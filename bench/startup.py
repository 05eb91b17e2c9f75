#!/usr/bin/env python3
"""Start-up benchmark: time from starting the app to its first rendered page, and the memory of all its processes.

    bench/startup.py [--binary build/release/kestrune] [--runs 5] [--settle 2]

Runs the app on a display of its own (Xvfb) inside a session bus of its own (dbus-run-session), each run with
fresh, empty user folders, with software rendering as the tests use it (WEBKIT_DISABLE_DMABUF_RENDERER=1,
NO_AT_BRIDGE=1). The first rendered page is the moment the X server shows the page's own background colour
(#0a0a0c) in the middle of the window. Memory is read after the page rendered and `--settle` seconds passed:
RSS and PSS (from /proc/<pid>/smaps_rollup) of the app and every process it started (the web view's page and
network processes). The figures are reported, never judged: the script fails only when the app does not start.
"""

import argparse
import ctypes
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PAGE_BACKGROUND = (10, 10, 12)
WINDOW_CENTRE = (600, 400)  # the window opens at the top left of a display without window manager


def default_binary():
    for preset in ("release", "debug", "asan"):
        path = os.path.join(ROOT, "build", preset, "kestrune")
        if os.path.exists(path):
            return path
    return os.path.join(ROOT, "build", "release", "kestrune")


class Screen:
    """Reads single pixels of the X display."""

    def __init__(self):
        self.xlib = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.xlib.XOpenDisplay.restype = ctypes.c_void_p
        self.xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.xlib.XDefaultRootWindow.restype = ctypes.c_ulong
        self.xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.xlib.XGetImage.restype = ctypes.c_void_p
        self.xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                        ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.xlib.XGetPixel.restype = ctypes.c_ulong
        self.xlib.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self.xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = self.xlib.XOpenDisplay(None)
        if not self.display:
            raise SystemExit("startup bench: cannot open the X display")
        self.root = self.xlib.XDefaultRootWindow(self.display)

    def pixel(self, x, y):
        image = self.xlib.XGetImage(self.display, self.root, x, y, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return None
        value = self.xlib.XGetPixel(image, 0, 0)  # the 1-pixel image is left to the process's end
        return ((value >> 16) & 255, (value >> 8) & 255, value & 255)

    def close(self):
        self.xlib.XCloseDisplay(self.display)


def descendants(pid):
    """The process and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except (OSError, IndexError):
            continue
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def memory_of(pid):
    """(name, RSS kB, PSS kB) of one process."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
        rss = pss = 0
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
        return name, rss, pss
    except OSError:
        return None


def one_run(binary, screen, settle):
    home = tempfile.mkdtemp(prefix="kestrune-bench-")
    env = dict(os.environ)
    for name in ("WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER", "KESTRUNE_AUTOMATION"):
        env.pop(name, None)
    runtime = os.path.join(home, "runtime")
    os.makedirs(runtime, mode=0o700)
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_RUNTIME_DIR": runtime,
        "NO_AT_BRIDGE": "1",
        "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
    })
    before = screen.pixel(*WINDOW_CENTRE)
    if before == PAGE_BACKGROUND:
        raise SystemExit("startup bench: the display already shows the page's colour")
    started = time.monotonic()
    app = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        while screen.pixel(*WINDOW_CENTRE) != PAGE_BACKGROUND:
            if app.poll() is not None:
                raise SystemExit(f"startup bench: the app ended with {app.returncode}: {app.stderr.read().decode()}")
            if time.monotonic() - started > 60:
                raise SystemExit("startup bench: no rendered page within 60 s")
            time.sleep(0.002)
        first_frame = time.monotonic() - started
        time.sleep(settle)
        processes = [m for m in (memory_of(p) for p in descendants(app.pid)) if m]
    finally:
        app.send_signal(signal.SIGTERM)
        try:
            app.wait(timeout=10)
        except subprocess.TimeoutExpired:
            app.kill()
            app.wait()
        shutil.rmtree(home, ignore_errors=True)
    # The window is gone: wait until the display no longer shows it, so the next run starts from black.
    deadline = time.monotonic() + 10
    while screen.pixel(*WINDOW_CENTRE) == PAGE_BACKGROUND and time.monotonic() < deadline:
        time.sleep(0.01)
    return first_frame, processes


def run_benchmark(args):
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        raise SystemExit(f"startup bench: no executable at {binary} (build it first)")
    screen = Screen()
    print(f"startup bench: {binary}")
    print(f"{args.runs} runs, fresh user folders each, software rendering under Xvfb, memory after {args.settle} s")
    times, rss_totals, pss_totals = [], [], []
    for number in range(1, args.runs + 1):
        first_frame, processes = one_run(binary, screen, args.settle)
        rss = sum(p[1] for p in processes)
        pss = sum(p[2] for p in processes)
        times.append(first_frame)
        rss_totals.append(rss)
        pss_totals.append(pss)
        detail = ", ".join(f"{name} {p_pss / 1024:.0f}" for name, _, p_pss in processes)
        print(f"  run {number}: first rendered page {first_frame * 1000:.0f} ms; "
              f"PSS {pss / 1024:.1f} MiB, RSS {rss / 1024:.1f} MiB over {len(processes)} processes (PSS MiB: {detail})")
    screen.close()
    print(f"median: first rendered page {statistics.median(times) * 1000:.0f} ms "
          f"(min {min(times) * 1000:.0f}, max {max(times) * 1000:.0f}); "
          f"PSS {statistics.median(pss_totals) / 1024:.1f} MiB; RSS {statistics.median(rss_totals) / 1024:.1f} MiB")


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    if not number:
        raise SystemExit("startup bench: Xvfb did not start")
    return xvfb, f":{number}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=default_binary())
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=2.0)
    args = parser.parse_args()

    if os.environ.get("KESTRUNE_BENCH_INSIDE") != "1":
        # A display and a session bus of our own, so nothing of the user's desktop is measured.
        env = dict(os.environ, KESTRUNE_BENCH_INSIDE="1")
        done = subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), *sys.argv[1:]],
                              env=env)
        sys.exit(done.returncode)

    xvfb, display = start_xvfb()
    os.environ["DISPLAY"] = display
    os.environ.pop("WAYLAND_DISPLAY", None)
    try:
        run_benchmark(args)
    finally:
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    main()
