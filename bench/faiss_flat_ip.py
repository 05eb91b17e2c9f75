#!/usr/bin/python3
"""Reference for the knowledge-base search benchmark: one query against FAISS IndexFlatIP on one thread.

Usage: faiss_flat_ip.py ENTRIES DIMENSIONS REPETITIONS
Prints one JSON line: {"entries": N, "dimensions": D, "best_seconds": S, "median_seconds": M}.
"""
import json
import sys
import time

import faiss
import numpy as np


def main():
    entries, dims, repetitions = (int(a) for a in sys.argv[1:4])
    faiss.omp_set_num_threads(1)
    rng = np.random.default_rng(5)
    data = rng.standard_normal((entries, dims), dtype=np.float32)
    index = faiss.IndexFlatIP(dims)
    index.add(data)
    del data
    query = rng.standard_normal((1, dims), dtype=np.float32)
    index.search(query, 5)  # warm-up
    times = []
    for _ in range(repetitions):
        started = time.perf_counter()
        index.search(query, 5)
        times.append(time.perf_counter() - started)
    times.sort()
    print(json.dumps({"entries": entries, "dimensions": dims, "best_seconds": times[0],
                      "median_seconds": times[len(times) // 2]}))


if __name__ == "__main__":
    main()
