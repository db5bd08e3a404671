#!/usr/bin/env python3
"""What one `messages` search costs the HTTP host, measured on loopback.

    bench/search_bench.py [--build-dir DIR]

Writes bench/results/search.md, which bench/run.py puts into the report:
- the time of one search through the most a request may read (4 MiB), and of the
  largest answer one request can get (1,000 lines of escaped NUL bytes): 64 lines
  of 65,000 "a" for 30,000 "a" and a "b" (the worst a text can overlap the
  lines), and 70,000 short lines for a text none holds;
- how long a normal client's list takes while 64 clients run the first search
  back to back (more at once than the host has threads), against an idle host.
Needs only the default build. Takes under a minute.
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
import urllib.request

from front_door import Host

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RESULTS = os.path.join(ROOT, "bench", "results")
RUNS = 20
LISTS = 200
SEARCHERS = 64


def log(message):
    print("search_bench: " + message, file=sys.stderr, flush=True)


def post(port, api, method, params):
    body = json.dumps({"api": api, "version": 1, "method": method, "params": params}).encode()
    req = urllib.request.Request("http://127.0.0.1:%d/webapi/entry" % port, data=body)
    with urllib.request.urlopen(req, timeout=120) as reply:
        return json.loads(reply.read())


def runtime(port, method, params):
    return post(port, "QARN.Core.SyslogClient.CustRuleRuntime", method, params)


def timed(fn):
    start = time.perf_counter()
    fn()
    return (time.perf_counter() - start) * 1000


def search_ms(port, name, contains):
    params = {"name": name, "limit": 1000, "contains": contains}
    answer = runtime(port, "messages", params)
    assert answer["success"] and answer["data"]["lines"] == [], answer
    return statistics.median(
        timed(lambda: runtime(port, "messages", params)) for _ in range(RUNS)), answer


def list_ms(port):
    times = [timed(lambda: post(port, "QARN.Core.SyslogClient.CustRule", "list", {}))
             for _ in range(LISTS)]
    return statistics.median(times), max(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "default"))
    args = parser.parse_args()
    bindir = os.path.join(args.build_dir, "bin")
    moddir = os.path.join(args.build_dir, "modules")
    folder = tempfile.mkdtemp(prefix="qarn-search-")
    host = Host(bindir, moddir, folder)
    try:
        for name, port in (("heavy", 20514), ("short", 20515), ("zeros", 20516)):
            rule = {"name": name, "format": "%msg%", "port": port, "protocol": "udp",
                    "ssl": False, "enable": False}
            assert post(host.port, "QARN.Core.SyslogClient.CustRule", "create", rule)["success"]
        share = os.path.join(folder, "share")
        with open(os.path.join(share, "heavy.log"), "w") as f:
            f.write(("a" * 65000 + "\n") * 64)
        with open(os.path.join(share, "short.log"), "w") as f:
            for i in range(70000):
                f.write("<13>Jan  3 06:00:00 web-01 app[%d]: request %d served in 12 ms\n" % (i, i))
        with open(os.path.join(share, "zeros.log"), "wb") as f:
            f.write((b"\0" * 4095 + b"\n") * 1024)
        heavy = "a" * 30000 + "b"
        heavy_ms, heavy_answer = search_ms(host.port, "heavy", heavy)
        short_ms, short_answer = search_ms(host.port, "short", "no such text")
        idle_median, idle_max = list_ms(host.port)
        # The largest answer: 1,000 lines of NUL bytes, each written as an escape.
        largest = {"name": "zeros", "limit": 1000}
        largest_bytes = len(json.dumps(runtime(host.port, "messages", largest)))
        largest_ms = statistics.median(
            timed(lambda: runtime(host.port, "messages", largest)) for _ in range(RUNS))

        done = threading.Event()
        searched = [0]

        def searcher():
            while not done.is_set():
                runtime(host.port, "messages", {"name": "heavy", "limit": 1000,
                                                "contains": heavy})
                searched[0] += 1

        threads = [threading.Thread(target=searcher) for _ in range(SEARCHERS)]
        for t in threads:
            t.start()
        busy_median, busy_max = list_ms(host.port)
        done.set()
        for t in threads:
            t.join()
    finally:
        host.stop()
        shutil.rmtree(folder, ignore_errors=True)

    lines = [
        "One `messages` search answered by `qarn-host serve` over HTTP, medians of %d: "
        "what the search read is the answer's `searched`." % RUNS, "",
        "| file | text searched for | bytes searched | time |",
        "|---|---|---|---|",
        "| 64 lines of 65,000 `a` | 30,000 `a` and a `b` | %d | %.1f ms |" % (
            heavy_answer["data"]["searched"], heavy_ms),
        "| 70,000 lines of about 60 bytes | a text none holds | %d | %.1f ms |" % (
            short_answer["data"]["searched"], short_ms),
        "| 1,024 lines of 4,095 NUL bytes, `limit` 1000 (the largest answer, %d bytes of "
        "JSON) | none | 4096000 | %.1f ms |" % (largest_bytes, largest_ms),
        "",
        "%d lists (of 3 rules) by one client, idle and while %d clients ran the first search "
        "back to back (%d searches meanwhile):" % (LISTS, SEARCHERS, searched[0]), "",
        "| host | list median | list max |",
        "|---|---|---|",
        "| idle | %.1f ms | %.1f ms |" % (idle_median, idle_max),
        "| %d heavy searches at once | %.1f ms | %.1f ms |" % (SEARCHERS, busy_median, busy_max),
    ]
    os.makedirs(RESULTS, exist_ok=True)
    with open(os.path.join(RESULTS, "search.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    log("wrote bench/results/search.md")


if __name__ == "__main__":
    main()
