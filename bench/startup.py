#!/usr/bin/env python3
"""Start-up benchmark: the app's first frame and memory beside a minimal shell's, measured in one run.

    bench/startup.py [--binary build/release/kestrune] [--shell build/release/bench/startup_shell]
                     [--baseline OLD_KESTRUNE] [--runs 7] [--settle 2] [--warmup 1]

The anchor is the minimal shell built in bench/ (startup_shell): one GTK window with one web view that serves the
same embedded page files through the same scheme, with no back end. After one uncounted start of each (the first
GTK program on a new display probes OpenGL for all later ones), the app and the shell are started one after the
other, in alternating order, `--runs` times each, so both meet the same machine load; every start is a new
process with fresh, empty user folders (no settings, no index, no web view storage), on a display of its own
(Xvfb) inside a session bus of its own (dbus-run-session), with software rendering as the tests use it
(WEBKIT_DISABLE_DMABUF_RENDERER=1, NO_AT_BRIDGE=1). With --baseline, an earlier build of the app is started in the
same rotation as a third program, so a change is measured before and after against the same anchor in one run.

First frame: the moment the X server shows the page's background colour (#0a0a0c) at a point that is background
in the final layout too (the main area's right edge, halfway down: neither the sidebar, the header, the welcome
card nor the message box covers it), so the first rendered frame is seen whatever the page draws first.

At the first frame: the UI process's RSS and how many shared libraries it maps (work that follows the first
frame, such as the page's first requests, can load more).

Memory, after the page rendered and `--settle` seconds passed: PSS, USS (private pages) and RSS (from
/proc/<pid>/smaps_rollup) of the UI process alone, of the web view's page process and network process, and the
total over every process started. The figures are reported with their ratio to the shell, never judged: the
script fails only when a program does not start and render its page.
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
# The window opens at the top left of a display without window manager, 1200 x 800. The sidebar takes the left,
# the welcome card the centre, the header the top and the message box the bottom: this point, near the main
# area's right edge and halfway down, is page background from the first frame to the final layout.
PROBE = (1180, 400)


def default_build():
    for preset in ("release", "debug", "asan"):
        if os.path.exists(os.path.join(ROOT, "build", preset, "kestrune")):
            return os.path.join(ROOT, "build", preset)
    return os.path.join(ROOT, "build", "release")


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


def end_processes(pids, timeout=10):
    """Waits until the given processes (started by a start of the benchmark) have ended, ending them after `timeout`."""
    def running(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except (OSError, IndexError):
            return False

    deadline = time.monotonic() + timeout
    for pid in pids:
        while running(pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        if running(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def memory_of(pid):
    """(name, RSS kB, PSS kB, USS kB) of one process. USS, the pages no other process maps, does not depend on what
    else runs on the machine; PSS does (a library's pages are shared with every process that maps them)."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
        fields = {}
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[1].isdigit():
                    fields[parts[0].rstrip(":")] = int(parts[1])
        uss = fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)
        return name, fields.get("Rss", 0), fields.get("Pss", 0), uss
    except OSError:
        return None


def kind_of(name, is_root):
    # /proc/<pid>/comm keeps 15 characters: "WebKitWebProces", "WebKitNetworkPr".
    if is_root:
        return "ui"
    if name.startswith("WebKitWeb"):
        return "web"
    if name.startswith("WebKitNetwork"):
        return "network"
    return "other"


def at_first_frame(pid):
    """(RSS kB, shared libraries mapped) of one process: read at the first frame, before it can load more."""
    libraries = set()
    rss = 0
    try:
        with open(f"/proc/{pid}/maps") as f:
            for line in f:
                parts = line.split(maxsplit=5)
                if len(parts) == 6 and ".so" in os.path.basename(parts[5]):
                    libraries.add(parts[5].strip())
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
    except (OSError, ValueError):
        pass
    return rss, len(libraries)


def cpu_seconds(pid):
    """User and system time a process has used so far."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def one_start(binary, screen, settle):
    """Starts the program once; returns (first frame in s, UI process CPU s until then, (UI process RSS kB, shared
    libraries) at the first frame, {kind: [RSS, PSS, USS kB]} after settling)."""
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
    if screen.pixel(*PROBE) == PAGE_BACKGROUND:
        raise SystemExit("startup bench: the display already shows the page's colour")
    started = time.monotonic()
    program = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        while screen.pixel(*PROBE) != PAGE_BACKGROUND:
            if program.poll() is not None:
                raise SystemExit(f"startup bench: {binary} ended with {program.returncode}: "
                                 f"{program.stderr.read().decode()}")
            if time.monotonic() - started > 60:
                raise SystemExit(f"startup bench: {binary} rendered no page within 60 s")
            time.sleep(0.002)
        first_frame = time.monotonic() - started
        ui_cpu = cpu_seconds(program.pid)
        first = at_first_frame(program.pid)
        time.sleep(settle)
        memory = {}
        for pid in descendants(program.pid):
            found = memory_of(pid)
            if not found:
                continue
            name, *sizes = found
            totals = memory.setdefault(kind_of(name, pid == program.pid), [0, 0, 0])
            for column, size in enumerate(sizes):
                totals[column] += size
        memory["all"] = [sum(v[column] for v in memory.values()) for column in range(3)]
    finally:
        started_processes = [pid for pid in descendants(program.pid) if pid != program.pid]
        program.send_signal(signal.SIGTERM)
        try:
            program.wait(timeout=10)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()
        # The web view's processes end a moment after the app; until they have, they share pages with the next
        # start and lower its PSS and USS.
        end_processes(started_processes)
        shutil.rmtree(home, ignore_errors=True)
    # The window is gone: wait until the display no longer shows it, so the next start begins from black.
    deadline = time.monotonic() + 10
    while screen.pixel(*PROBE) == PAGE_BACKGROUND and time.monotonic() < deadline:
        time.sleep(0.01)
    return first_frame, ui_cpu, first, memory


MIB = 1024.0


def ratio(value, anchor):
    return f"{value / anchor:.2f}x" if anchor else "-"


def run_benchmark(args):
    programs = [("app", os.path.abspath(args.binary)), ("shell", os.path.abspath(args.shell))]
    if args.baseline:
        programs.append(("base", os.path.abspath(args.baseline)))
    for label, path in programs:
        if not os.access(path, os.X_OK):
            raise SystemExit(f"startup bench: no executable for the {label} at {path} (build it first)")
    screen = Screen()
    print(f"startup bench: app {programs[0][1]}")
    print(f"               minimal shell {programs[1][1]}")
    if args.baseline:
        print(f"               baseline app {programs[2][1]}")
    print(f"{args.runs} starts of each, interleaved with each program first equally often, fresh user folders each "
          f"start, software rendering under Xvfb, memory after {args.settle} s")
    # One start of each that is not counted: the first GTK program on a new X display probes OpenGL and leaves the
    # result on the root window for every later one, and the first start reads the libraries from disk.
    for _ in range(args.warmup):
        for _, path in programs:
            one_start(path, screen, 0)
    results = {label: [] for label, _ in programs}
    for number in range(args.runs):
        # Each program goes first equally often (two programs: alternating; three: rotating).
        shift = number % len(programs)
        order = programs[shift:] + programs[:shift]
        for label, path in order:
            first_frame, ui_cpu, first, memory = one_start(path, screen, args.settle)
            results[label].append({"frame": first_frame * 1000, "cpu": ui_cpu * 1000, "first": first,
                                   "memory": memory})
            ui = memory.get("ui", [0, 0, 0])
            print(f"  run {number + 1} {label:5}: first frame {first_frame * 1000:5.0f} ms (UI process CPU "
                  f"{ui_cpu * 1000:4.0f} ms, RSS {first[0] / MIB:5.1f} MiB, {first[1]} libraries); UI process "
                  f"PSS {ui[1] / MIB:5.1f} USS {ui[2] / MIB:5.1f} RSS {ui[0] / MIB:5.1f} MiB; all processes PSS "
                  f"{memory['all'][1] / MIB:6.1f} MiB", flush=True)
    screen.close()

    def median(label, pick):
        return statistics.median(pick(r) for r in results[label])

    labels = [label for label, _ in programs if label != "shell"]

    def row(title, pick, unit, digits):
        values = "".join(f" {median(label, pick):6.{digits}f} {unit:3}" for label in labels)
        ratios = "".join(f" {ratio(median(label, pick), median('shell', pick)):>9}" for label in labels)
        print(f"  {title:26}{values} {median('shell', pick):6.{digits}f} {unit:3}{ratios}")

    heading = "".join(f" {label:>10}" for label in labels) + "      shell" + "".join(
        f" {label + '/shell':>9}" for label in labels)
    print(f"medians over {args.runs} starts     {heading}")
    row("first frame", lambda r: r["frame"], "ms", 0)
    row("UI process CPU to it", lambda r: r["cpu"], "ms", 0)
    row("UI RSS at first frame", lambda r: r["first"][0] / MIB, "MiB", 1)
    row("UI libraries at it", lambda r: r["first"][1], "", 0)
    for kind, title in (("ui", "UI process"), ("web", "web process"), ("network", "network process"),
                        ("all", "all processes")):
        for column, measure in ((1, "PSS"), (2, "USS"), (0, "RSS")):
            def pick(r, kind=kind, column=column):
                return r["memory"].get(kind, [0, 0, 0])[column] / MIB
            row(title + " " + measure, pick, "MiB", 1)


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
    build = default_build()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(build, "kestrune"))
    parser.add_argument("--shell", default=os.path.join(build, "bench", "startup_shell"))
    parser.add_argument("--baseline", help="an earlier build of the app, measured in the same run")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--settle", type=float, default=2.0)
    parser.add_argument("--warmup", type=int, default=1, help="uncounted starts of each before the measured ones")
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
