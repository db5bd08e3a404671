#!/usr/bin/env python3
"""What bounded disk costs, with real engines started by qarn-host.

    bench/retention_bench.py [--build-dir DIR] [--runs N] [--quick]

1. Rate: one tcp sender into a rule with max_file_bytes 1 MiB (rotating about every 50,000
   messages) and into one that never rotates (max_file_bytes 512 MiB), the two alternating in
   one run; messages per second until every message is in the rule's files (the current one and
   its rotated ones together), best of the runs, and the median of the runs' ratios.
2. Peak: ten rules with max_file_bytes 1 MiB flooded at once under --share-budget; the share's
   message files sampled every few milliseconds, their peak size (and the blocks they hold,
   which include what is set aside for each current file) against the budget plus one file per
   rule.

The rules' settings are written into the store's settings table directly, since this branch has
no API for them yet. Prints a Markdown table and writes it to bench/results/retention.md.
"""

import argparse
import os
import re
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no cache folder left in bench/
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_share  # noqa: E402
import run as bench  # noqa: E402  (free_port, machine_line)

MIB = 1 << 20
FILE_NAME = re.compile(r"^[A-Za-z0-9_-]{1,64}\.log(\.[1-9][0-9]{0,2})?$")


def host(args, *words):
    out = subprocess.run([args.host, *words], capture_output=True, text=True)
    if '"success":true' not in out.stdout:
        sys.exit("bench: %s failed: %s %s" % (words, out.stdout, out.stderr))


def call(args, store, share, method, params, budget=None):
    extra = ["--share-budget", str(budget)] if budget else []
    host(args, "call", "--store", store, "--share", share, *extra,
         "QARN.Core.SyslogClient.CustRule", "1", method, params)


def rule(args, store, share, name, max_bytes, keep, budget=None):
    """A tcp rule with these rotation settings, running; its port."""
    port = bench.free_port()
    call(args, store, share, "create",
         '{"name":"%s","format":"%%msg%%","port":%d,"protocol":"tcp","ssl":false}' % (name, port))
    with sqlite3.connect(store) as db:
        db.execute("INSERT INTO rule_setting(rule_id, max_file_bytes, keep_files)"
                   " SELECT id, ?, ? FROM rule WHERE name = ?", (max_bytes, keep, name))
    call(args, store, share, "enable", '{"name":"%s"}' % name, budget)
    return port


def rule_bytes(share, name):
    total = 0
    for entry in os.scandir(share):
        if entry.name == name + ".log" or entry.name.startswith(name + ".log."):
            try:
                total += entry.stat(follow_symlinks=False).st_size
            except FileNotFoundError:  # rotated away meanwhile
                pass
    return total


def share_use(share):
    size = blocks = 0
    for entry in os.scandir(share):
        if FILE_NAME.match(entry.name):
            try:
                st = entry.stat(follow_symlinks=False)
            except FileNotFoundError:  # rotated away meanwhile
                continue
            size += st.st_size
            blocks += st.st_blocks * 512
    return size, blocks


def payload(count, tag):
    return b"".join(b"<13>Dec 23 20:00:00 h app: m%s %08d\n" % (tag, i) for i in range(count))


LINE = len(b"mX 00000000\n")


def timed_send(share, name, port, data, count):
    """Messages per second until the rule's files hold all `count` messages."""
    import socket
    before = rule_bytes(share, name)
    want = before + count * LINE
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(data)
    while rule_bytes(share, name) < want:
        if time.perf_counter() - start > 120:
            sys.exit("bench: %s did not write everything" % name)
        time.sleep(0.002)
    return count / (time.perf_counter() - start)


def rate_part(args, store, share, runs, count):
    ports = {"rotating (1 MiB)": rule(args, store, share, "rotating", MIB, 100),
             "never rotating": rule(args, store, share, "flat", 512 * MIB, 4)}
    names = {"rotating (1 MiB)": "rotating", "never rotating": "flat"}
    data = payload(count, b"X")
    rates = {k: [] for k in ports}
    sides = list(ports)
    for r in range(runs):
        for side in (sides if r % 2 == 0 else sides[::-1]):
            rates[side].append(timed_send(share, names[side], ports[side], data, count))
        bench.log("run %d: %s" % (r, {k: int(v[-1]) for k, v in rates.items()}))
    ratio = statistics.median(a / b for a, b in zip(rates[sides[0]], rates[sides[1]]))
    rotated = len([e for e in os.listdir(share) if e.startswith("rotating.log.")])
    return rates, ratio, rotated


def peak_part(args, store, share, rules, per_rule, budget):
    import socket
    ports = [rule(args, store, share, "flood%d" % i, MIB, 100, budget) for i in range(rules)]
    peak = [0, 0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            size, blocks = share_use(share)
            peak[0], peak[1] = max(peak[0], size), max(peak[1], blocks)
            time.sleep(0.003)

    watcher = threading.Thread(target=sample)
    watcher.start()
    data = payload(per_rule, b"F")
    senders = [threading.Thread(target=lambda p=p: socket.create_connection(
        ("127.0.0.1", p)).sendall(data)) for p in ports]
    start = time.perf_counter()
    for t in senders:
        t.start()
    for t in senders:
        t.join()
    # Until the engines are done: the share no longer grows.
    last, still = None, time.perf_counter()
    while time.perf_counter() - still < 1.0:
        now = share_use(share)
        if now != last:
            last, still = now, time.perf_counter()
        time.sleep(0.01)
    seconds = still - start
    done.set()
    watcher.join()
    return peak, seconds, share_use(share)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(bench.ROOT, "build", "default"))
    ap.add_argument("--runs", type=int, default=6)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    args.host = os.path.join(args.build_dir, "bin", "qarn-host")
    if not os.access(args.host, os.X_OK):
        sys.exit("bench: %s not built" % args.host)
    runs = 2 if args.quick else args.runs
    count = 300000 if args.quick else 1000000
    scratch = tempfile.mkdtemp(prefix="qarn-retention-bench-")
    # One store and share for each part, so that the first part's files do not count in the
    # second's budget.
    stores, shares = [], []
    for part in ("rate", "peak"):
        stores.append(os.path.join(scratch, part + ".db"))
        shares.append(os.path.join(scratch, part + "-share"))
        os.makedirs(shares[-1])
        engine_share.give_to_engines(shares[-1])
    machine = bench.machine_line()
    budget = 20 * MIB
    rules = 10
    per_rule = 200000 if args.quick else 600000
    try:
        rates, ratio, rotated = rate_part(args, stores[0], shares[0], runs, count)
        peak, seconds, end = peak_part(args, stores[1], shares[1], rules, per_rule, budget)
    finally:
        for store in stores:
            subprocess.run([args.host, "shutdown", "--store", store],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bound = budget + rules * (MIB + 8 * 1024)
    lines = [
        "# Bounded disk: rotation's cost and the share's peak",
        "",
        machine,
        "",
        "## Rate (one tcp sender, %d messages of 12 bytes a run, %d runs)" % (count, runs),
        "",
        "| rule | best msgs/s | worst msgs/s |",
        "|---|---|---|",
    ]
    for side, v in rates.items():
        lines.append("| %s | %.0f | %.0f |" % (side, max(v), min(v)))
    lines += [
        "",
        "Median of the runs' ratios (rotating / never rotating): **%.2fx** (goal >= 0.9x); "
        "the rotating rule made %d rotated files in all." % (ratio, rotated),
        "",
        "## Peak of the share (%d rules flooded at once, %d messages each, max_file_bytes 1 MiB)"
        % (rules, per_rule),
        "",
        "| budget | budget + one file per rule | peak size | peak blocks held | at the end | "
        "flood took |",
        "|---|---|---|---|---|---|",
        "| %.1f MiB | %.1f MiB | %.2f MiB | %.2f MiB | %.2f MiB | %.1f s |" % (
            budget / MIB, bound / MIB, peak[0] / MIB, peak[1] / MIB, end[0] / MIB, seconds),
        "",
        "Goal: never above the budget plus one file per rule: %s." % (
            "met" if peak[0] <= bound else "MISSED"),
        "",
    ]
    text = "\n".join(lines)
    print(text)
    with open(os.path.join(bench.ROOT, "bench", "results", "retention.md"), "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
