#!/usr/bin/env python3
"""Writes a reproducible folder of mixed files for the archive benchmark (about 200 MB by default):
prose and source text, CSV and JSON logs, incompressible media-like files, many tiny files in nested
folders, and one large log. Usage: make_zip_corpus.py FOLDER [MEGABYTES]"""
import os
import random
import sys

WORDS = (
    "the of and to in is was for on that with as by at from research model answer source page file folder "
    "knowledge search result agent tool plan step note report summary data value table chart index query "
    "Kestrune ollama local machine network request response error success weather archive document word "
    "markdown paragraph heading bullet list link image code block quote section chapter figure appendix"
).split()
JAPANESE = "調査 結果 資料 回答 検索 文書 要約 計画 手順 知識 情報 表 図 章 節 付録 天気 圧縮 形式 段落".split()


def prose(rng, size):
    out = []
    total = 0
    while total < size:
        n = rng.randint(6, 18)
        words = rng.choices(WORDS, k=n)
        if rng.random() < 0.1:
            words += rng.choices(JAPANESE, k=3)
        line = " ".join(words).capitalize() + ".\n"
        out.append(line)
        total += len(line.encode())
    return "".join(out).encode()[:size]


def source_code(rng, size):
    out = []
    total = 0
    names = ["entry", "buffer", "offset", "result", "status", "writer", "reader", "count", "index", "name"]
    while total < size:
        a, b = rng.sample(names, 2)
        indent = " " * (4 * rng.randint(0, 3))
        line = rng.choice([
            f"{indent}if ({a} < {b}) {{\n",
            f"{indent}{a} += {rng.randint(0, 999)};\n",
            f"{indent}return {a}_{b}({rng.randint(0, 99)});\n",
            f"{indent}}}\n",
            f"{indent}// {' '.join(rng.choices(WORDS, k=6))}\n",
        ])
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:size]


def csv_log(rng, size):
    out = ["time,sensor,value,status\n"]
    total = len(out[0])
    t = 1_700_000_000
    while total < size:
        t += rng.randint(1, 5)
        line = f"{t},s{rng.randint(1, 40)},{rng.uniform(-50, 50):.4f},{rng.choice(['ok', 'ok', 'ok', 'warn'])}\n"
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:size]


def json_log(rng, size):
    out = []
    total = 0
    while total < size:
        line = ('{"level":"%s","tool":"%s","ms":%d,"bytes":%d,"message":"%s"}\n'
                % (rng.choice(["info", "warn", "error"]), rng.choice(WORDS), rng.randint(0, 5000),
                   rng.randint(0, 10**7), " ".join(rng.choices(WORDS, k=5))))
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:size]


def media(rng, size):
    return rng.randbytes(size)


def main():
    root = sys.argv[1]
    megabytes = float(sys.argv[2]) if len(sys.argv) > 2 else 200
    budget = int(megabytes * 1024 * 1024)
    rng = random.Random(20240611)
    os.makedirs(root, exist_ok=True)
    written = 0

    def put(rel, data):
        nonlocal written
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        written += len(data)

    # Shares of the budget: text 35 %, logs 20 %, media 30 %, tiny files 5 %, one big log 10 %.
    put("logs/big-server.log", json_log(rng, budget // 10))
    i = 0
    while written < budget * 0.45:
        kind = rng.choice([prose, prose, source_code])
        ext = ".md" if kind is prose else ".cpp"
        put(f"docs/part{i % 17}/text{i}{ext}", kind(rng, int(rng.lognormvariate(10.5, 1.2)) + 200))
        i += 1
    while written < budget * 0.65:
        kind = rng.choice([csv_log, json_log])
        put(f"data/{kind.__name__}/{i}.{'csv' if kind is csv_log else 'jsonl'}",
            kind(rng, int(rng.lognormvariate(12, 1.0)) + 500))
        i += 1
    tiny = 0
    while tiny < budget * 0.05:
        size = rng.randint(20, 4000)
        put(f"tiny/{i % 7}/{i % 11}/{i % 13}/note{i}.txt", prose(rng, size))
        tiny += size
        i += 1
    while written < budget:
        put(f"media/album{i % 9}/photo{i}.jpg", media(rng, min(int(rng.lognormvariate(13.5, 0.9)), 8 << 20)))
        i += 1
    print(f"{root}: {written / 1048576:.1f} MiB in {i + 1} files")


if __name__ == "__main__":
    main()
