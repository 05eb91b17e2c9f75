#!/usr/bin/env python3
"""Conversation list in the real window: time from loading the page until the sidebar lists every stored
conversation, and the memory of the app's processes then.

    dbus-run-session -- bench/chat_list_window.py [--binary build/release/kestrune] [--count 3000] [--kb 20]
                                                  [--runs 3] [--timeout 60]

Generates `count` conversations of about `kb` KB each (eight exchanges of Markdown-like text) in a throw-away
home, starts the app on a display of its own (Xvfb) with the window tests' harness (tests/e2e), and reloads the
page `runs` times; each time it waits until the sidebar shows `count` rows. No model server is running, so the
start-up sequence goes straight past the engine check to the list. The figures are reported, never judged; a list
that does not fill within `--timeout` seconds is reported as such (the page may have run out of memory).
"""

import argparse
import json
import os
import random
import time

from window_bench import DEFAULT_BINARY, window_run

WORDS = ["the", "research", "of", "documents", "résumé", "knowledge", "**source**", "search", "model", "analysis",
         "漢字", "report", '"quoted"', "\n\n- item", "[link](https://example.org/a)", "data"]


def text_of(size, rng):
    words = []
    length = 0
    while length < size:
        word = rng.choice(WORDS)
        words.append(word)
        length += len(word.encode()) + 1
    return " ".join(words)


def make_histories(folder, count, kb):
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(count * 31 + kb)
    for i in range(count):
        messages = []
        for _ in range(8):
            messages.append({"role": "user", "content": text_of(kb * 1000 // 44, rng)})
            messages.append({"role": "assistant", "content": text_of(kb * 1000 // 10, rng)})
        seconds = 1_750_000_000 + rng.randrange(10_000_000)
        updated = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + ".123Z"
        record = {"id": f"{i:08x}-0000-4000-8000-{i:012x}", "title": f"Conversation {i}", "messages": messages,
                  "updated_at": updated}
        with open(os.path.join(folder, record["id"] + ".json"), "w", encoding="utf-8") as f:
            json.dump(record, f, ensure_ascii=False, indent=2)


def memory_mib(pid):
    """Resident size of the process and every process below it, in MiB."""
    total = 0
    for p in [pid] + descendants(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


# How many conversations the sidebar lists, in the document loaded since the mark was set (-1 while the old
# document is still there). A long list draws only the rows in view; each row tells the length of the whole list.
ROWS = """return window.__benchMark ? -1 : (() => {
  const row = document.querySelector('[data-testid=chat-row]');
  const rows = () => document.querySelectorAll('[data-testid=chat-row]').length;
  return row ? Number(row.getAttribute('aria-setsize') || rows()) : 0;
})()"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--count", type=int, default=3000)
    parser.add_argument("--kb", type=int, default=20)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)

    with window_run() as run:
        folders = run.folders
        histories = os.path.join(folders.app_data_dir, "histories")
        make_histories(histories, args.count, args.kb)
        size = sum(os.path.getsize(os.path.join(histories, n)) for n in os.listdir(histories)) / 1e6
        print(f"{args.count} conversations of ~{args.kb} KB: {size:.1f} MB; {args.binary}")
        app = run.start_app(args.binary)
        app.wait_for_page(timeout=args.timeout)
        # The first load of the page runs while the window starts: let it end before timing reloads.
        try:
            app.session.wait_for("return (() => {" + ROWS + "})() === arguments[0]", args.count, timeout=args.timeout)
        except Exception:
            pass
        times = []
        for _ in range(args.runs):
            app.session.execute("window.__benchMark = true; location.reload()")
            start = time.monotonic()
            rows = 0
            while time.monotonic() - start < args.timeout:
                try:
                    rows = app.session.execute(ROWS)
                except Exception:  # the page is between two documents
                    rows = 0
                if rows == args.count:
                    break
                time.sleep(0.02)
            elapsed = time.monotonic() - start
            if rows != args.count:
                print(f"  sidebar not filled after {elapsed:.1f} s ({rows} rows); memory {memory_mib(app.process.pid):.0f} MiB")
                break
            times.append(elapsed)
            print(f"  page load to full sidebar {elapsed * 1e3:8.0f} ms; memory of the app's processes "
                  f"{memory_mib(app.process.pid):.0f} MiB")
        if times:
            print(f"  best {min(times) * 1e3:.0f} ms  (goal for 60 MB: <= 1000 ms)")


if __name__ == "__main__":
    main()
