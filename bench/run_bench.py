#!/usr/bin/env python3
"""Times vantle against the I/O floor on the three generated corpora.

    run_bench.py --vantle BUILD/vantle --floor BUILD/bench/io_floor [--runs 5] [--keep DIR]

For each corpus: one warm-up run of each, then RUNS runs of vantle and the
floor alternately. Prints the medians of wall time, files per second, MB per
second of template read, peak resident memory, and the ratio vantle / floor.
The floor reports the time of its own timed phase (its module bytes are
loaded before its clock starts); vantle is timed from outside, start-up
included.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CORPORA = ("pages", "big", "library")


def peak_rss(cmd):
    """Peak resident set of one run, in bytes, through wait4."""
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(proc.pid, 0)
    return usage.ru_maxrss * 1024


def timed(cmd):
    start = time.perf_counter()
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"{cmd[0]} failed ({proc.returncode}):\n{proc.stderr.decode(errors='replace')[-2000:]}")
    return wall, proc.stdout.decode()


def corpus_facts(folder):
    files, size, largest = 0, 0, 0
    for dirpath, _, names in os.walk(folder):
        for name in names:
            if name.endswith(".vt"):
                n = os.path.getsize(os.path.join(dirpath, name))
                files, size, largest = files + 1, size + n, max(largest, n)
    return files, size, largest


def bench(name, folder, vantle, floor, runs):
    files, size, largest = corpus_facts(folder)
    timed([vantle, folder])
    timed([floor, folder])
    vt, ft = [], []
    for _ in range(runs):
        vt.append(timed([vantle, folder])[0])
        out = timed([floor, folder])[1].split()
        ft.append(int(out[out.index("elapsed_ns") + 1]) / 1e9)
    v_rss, f_rss = peak_rss([vantle, folder]), peak_rss([floor, folder])
    v, f = statistics.median(vt), statistics.median(ft)
    mb = size / 1e6
    budget = 3 * largest + 32 * 2**20
    print(f"{name:8} {files:5d} files {mb:7.1f} MB | vantle {v * 1e3:8.1f} ms {files / v:9.0f} files/s "
          f"{mb / v:7.1f} MB/s {v_rss / 2**20:6.1f} MiB | floor {f * 1e3:8.1f} ms {files / f:9.0f} files/s "
          f"{mb / f:7.1f} MB/s {f_rss / 2**20:6.1f} MiB | ratio {v / f:5.2f} | "
          f"memory budget {budget / 2**20:.1f} MiB {'ok' if v_rss <= budget else 'OVER'}")
    return v / f


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--vantle", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--keep", help="generate the corpora here and keep them")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="vantle-bench-") as tmp:
        root = args.keep or tmp
        if not os.path.isdir(os.path.join(root, "pages")):
            subprocess.run([sys.executable, os.path.join(HERE, "gen_corpus.py"), root], check=True)
        print(f"medians of {args.runs} runs each, after one warm-up")
        for name in CORPORA:
            bench(name, os.path.join(root, name), args.vantle, args.floor, args.runs)


if __name__ == "__main__":
    main()
