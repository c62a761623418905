#!/usr/bin/env python3
"""Times vantle against the I/O floor on the three generated corpora.

    run_bench.py --vantle BUILD/vantle --floor BUILD/bench/io_floor
                 [--runs 5] [--dir DIR] [--keep DIR] [--only NAME]

For each corpus: one warm-up run of each, then RUNS runs of vantle and the
floor alternately. Prints the medians of wall time, files per second, MB per
second of template read and CPU time, the peak resident memory (MiB, the
largest of the runs), and the ratio vantle / floor, with the memory budget
(3 x the largest template + 32 MiB) and whether each target is met
(ratio <= 2.0, peak within the budget).
The floor reports the time of its own timed phase (its module bytes are
loaded before its clock starts); vantle is timed from outside, start-up
included. Every vantle run must compile every file without a failure.

Where the corpora live decides what the floor is: on a RAM file system
(--dir /dev/shm) it is the system calls alone; on a disk it includes the
file system's own work, which truncating and rewriting existing files makes
slow and noisy (ext4 starts writing each one back when it is closed). Each
run starts after a sync, so that neither program waits for the writeback
of the other's output.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CORPORA = ("pages", "big", "library")
MIB = 2**20


def run(cmd):
    """Wall time, CPU time, peak resident bytes, stdout and stderr of one run."""
    # Every run starts with nothing waiting to be written back: on a disk,
    # truncating files that the previous run wrote waits for their
    # writeback, which would charge one program for the other's output.
    os.sync()
    # Standard error goes to a file: a long one must not block the child
    # while standard output is read to its end.
    with tempfile.TemporaryFile() as err_file:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err_file)
        out = proc.stdout.read()
        _, status, usage = os.wait4(proc.pid, 0)  # this child's own peak memory and CPU time
        wall = time.perf_counter() - start
        proc.stdout.close()
        proc.returncode = os.waitstatus_to_exitcode(status)
        err_file.seek(0)
        err = err_file.read().decode(errors="replace")
    if proc.returncode != 0:
        sys.exit(f"{cmd[0]} failed ({proc.returncode}):\n{err[-2000:]}")
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "rss": usage.ru_maxrss * 1024,
            "out": out.decode(), "err": err}


def corpus_facts(folder):
    files, size, largest = 0, 0, 0
    for dirpath, _, names in os.walk(folder):
        for name in names:
            if name.endswith(".vt"):
                n = os.path.getsize(os.path.join(dirpath, name))
                files, size, largest = files + 1, size + n, max(largest, n)
    return files, size, largest


def run_vantle(vantle, folder, files):
    result = run([vantle, folder])
    summary = result["err"].strip().splitlines()[-1]
    if summary != f"vantle: {files} file(s) written, 0 failed":
        sys.exit(f"vantle did not compile every file of {folder}: {summary}")
    return result


def run_floor(floor, folder, files):
    result = run([floor, folder])
    fields = dict(re.findall(r"(\w+) (\d+)", result["out"]))
    if int(fields["files"]) != files:
        sys.exit(f"the floor saw {fields['files']} files in {folder}, not {files}")
    result["wall"] = int(fields["elapsed_ns"]) / 1e9  # its own timed phase
    return result


def bench(name, folder, vantle, floor, runs):
    files, size, largest = corpus_facts(folder)
    run_vantle(vantle, folder, files)  # warm-up; also writes the modules the floor rewrites
    run_floor(floor, folder, files)
    v_runs, f_runs = [], []
    for _ in range(runs):
        v_runs.append(run_vantle(vantle, folder, files))
        f_runs.append(run_floor(floor, folder, files))
    med = lambda rs, key: statistics.median(r[key] for r in rs)
    v, f = med(v_runs, "wall"), med(f_runs, "wall")
    v_cpu = med(v_runs, "cpu")
    v_rss = max(r["rss"] for r in v_runs)
    mb = size / 1e6
    budget = 3 * largest + 32 * MIB
    ratio = v / f
    print(f"{name:8} {files:5d} {mb:5.1f} | {v * 1e3:7.1f} {files / v:7.0f} {mb / v:6.1f} {v_cpu * 1e3:7.1f} "
          f"{v_rss / MIB:6.1f} | {f * 1e3:7.1f} {files / f:7.0f} {mb / f:6.1f} | "
          f"{ratio:5.2f} {'ok' if ratio <= 2.0 else 'OVER':4} | {budget / MIB:6.1f} {'ok' if v_rss <= budget else 'OVER'}")
    return ratio <= 2.0 and v_rss <= budget


def filesystem_of(path):
    try:
        out = subprocess.run(["df", "-T", path], capture_output=True, text=True, check=True).stdout
        return out.splitlines()[1].split()[1]
    except (OSError, subprocess.CalledProcessError, IndexError):
        return "unknown"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--vantle", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--dir", help="make the corpora in a fresh folder below DIR (default: the temp folder)")
    ap.add_argument("--keep", help="generate the corpora here, or reuse them, and keep them")
    ap.add_argument("--only", choices=CORPORA)
    args = ap.parse_args()
    tmp = None if args.keep else tempfile.mkdtemp(prefix="vantle-bench-", dir=args.dir)
    try:
        root = args.keep or tmp
        if not os.path.isdir(os.path.join(root, "pages")):
            subprocess.run([sys.executable, os.path.join(HERE, "gen_corpus.py"), root], check=True)
        print(f"medians of {args.runs} alternating runs each, after one warm-up; "
              f"corpora in {root} ({filesystem_of(root)}), {os.cpu_count()} cores")
        print(f"{'':20} | {'vantle':37} | {'I/O floor':22} | {'vantle /':10} | memory")
        print(f"{'corpus':8} {'files':>5} {'MB':>5} | {'ms':>7} {'files/s':>7} {'MB/s':>6} {'cpu ms':>7} "
              f"{'peak':>6} | {'ms':>7} {'files/s':>7} {'MB/s':>6} | {'floor':10} | budget (MiB)")
        ok = True
        for name in CORPORA:
            if args.only in (None, name):
                ok = bench(name, os.path.join(root, name), args.vantle, args.floor, args.runs) and ok
        print("all targets met" if ok else "some targets missed")
    finally:
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
