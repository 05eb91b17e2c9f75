#!/usr/bin/env python3
"""Compares two builds of extraction_bench on the real web pages: the HTML reader's time per page, each page read
by one build and then the other (which goes first alternates), each read in a fresh process; then the words each
build's layout cuts apart (its --words report).

Usage: python3 bench/html_pages_compare.py BEFORE_BENCH AFTER_BENCH [--runs N] [--pages FOLDER]
  BEFORE_BENCH, AFTER_BENCH  two extraction_bench binaries, e.g. build/release/bench/extraction_bench of two trees
  --runs N                   reads of each page by each build (default 11)
  --pages FOLDER             the pages (default: the npm package htmlparser-benchmark's, `npm ci --prefix bench`)

The ten pages whose ratio comes out largest are read again, five times as often, so that a few slow reads on a busy
machine do not stand for a page's figure; the figures are given by each page's median read and by its fastest, which
a busy machine disturbs least.
"""

import argparse
import os
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read_time(bench, page):
    out = subprocess.run([bench, "--measure", "html-page", page], capture_output=True, text=True, check=True)
    return float(out.stdout.split()[0])


def read_all(benches, pages, runs):
    """Each page's reads by each build: {page: (before times, after times)}."""
    times = {page: ([], []) for page in pages}
    for run in range(runs):
        for i, page in enumerate(pages):
            order = (0, 1) if (run + i) % 2 == 0 else (1, 0)
            for side in order:
                times[page][side].append(read_time(benches[side], page))
    return times


def summary(times, figure, label):
    """The pages' total and per-page ratios by one figure of each page's reads (the median, or the fastest)."""
    pages = {page: (figure(b), figure(a)) for page, (b, a) in times.items()}
    before = sum(b for b, _ in pages.values())
    after = sum(a for _, a in pages.values())
    ratios = sorted(((a / b, page) for page, (b, a) in pages.items()), reverse=True)
    print(f"{label}: total {before * 1000:.1f} ms before, {after * 1000:.1f} ms after, ratio {after / before:.3f}; "
          f"per-page ratio median {statistics.median(r for r, _ in ratios):.3f}, largest:")
    for ratio, page in ratios[:5]:
        b, a = pages[page]
        print(f"  {ratio:.3f}  {b * 1000:8.2f} ms -> {a * 1000:8.2f} ms  {os.path.basename(page)[:16]}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--pages", default=os.path.join(ROOT, "bench/node_modules/htmlparser-benchmark/files"))
    args = parser.parse_args()
    benches = (os.path.abspath(args.before), os.path.abspath(args.after))
    pages = sorted(os.path.join(args.pages, name) for name in os.listdir(args.pages) if name.endswith(".html"))
    if not pages:
        sys.exit(f"no pages in {args.pages}")

    times = read_all(benches, pages, args.runs)
    by_median = {page: statistics.median(a) / statistics.median(b) for page, (b, a) in times.items()}
    again = sorted(pages, key=by_median.get, reverse=True)[:10]
    times.update(read_all(benches, again, 5 * args.runs))
    print(f"{len(pages)} pages, {args.runs} reads per page and build ({5 * args.runs} for the 10 pages read again)")
    summary(times, statistics.median, "median read")
    summary(times, min, "fastest read")
    env = dict(os.environ, KESTRUNE_BENCH_PAGES=args.pages)
    for name, bench in zip(("before", "after"), benches):
        report = subprocess.run([bench, "--words"], capture_output=True, text=True, env=env, check=True).stdout
        print(f"{name}: " + " ".join(line.strip() for line in report.splitlines()[1:2]))


if __name__ == "__main__":
    main()
