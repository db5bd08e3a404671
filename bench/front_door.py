#!/usr/bin/env python3
"""The HTTP host against hostile clients, measured on loopback.

    bench/front_door.py [--build-dir DIR]

Writes bench/results/front_door.md, which bench/run.py puts into the report:
- how long a normal client's list takes while 1,000 connections trickle
  header bytes or send nothing (and with none of them, for comparison);
- the same with a token on a network address while 9 source addresses hold
  64 connections each;
- how long SIGTERM takes with 1,000 requests half sent;
- the host's resident memory before, at the peak of and after 20 slow readers
  of one large list (2,000 rules with 1,024-byte formats).
Needs only the default build. Takes about a minute.
"""

import argparse
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

from bench_token import write_token
from engine_share import give_to_engines
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RESULTS = os.path.join(ROOT, "bench", "results")
API = "QARN.Core.SyslogClient.CustRule"
LISTS = 200  # normal lists timed under each flood


def log(message):
    print("front_door: " + message, file=sys.stderr, flush=True)


class Host:
    def __init__(self, bindir, moddir, folder, extra=()):
        self.folder = folder
        os.makedirs(os.path.join(folder, "share"), exist_ok=True)
        give_to_engines(os.path.join(folder, "share"))
        self.logpath = os.path.join(folder, "log")
        self.log = open(self.logpath, "wb")
        # The host needs a token; request() sends the last one made.
        if "--token-file" not in extra:
            global TOKEN_HEADER
            path, token = write_token(folder)
            extra = ["--token-file", path] + list(extra)
            TOKEN_HEADER = "Authorization: Bearer %s\r\n" % token
        self.proc = subprocess.Popen(
            [os.path.join(bindir, "qarn-host"), "serve", "--modules", moddir,
             "--store", os.path.join(folder, "rules.db"), "--share",
             os.path.join(folder, "share")] + list(extra),
            stdout=self.log, stderr=self.log)
        self.port = None
        deadline = time.time() + 20
        while time.time() < deadline and self.port is None:
            with open(self.logpath) as f:
                for line in f:
                    if line.startswith("listening on http://"):
                        self.port = int(line.rsplit(":", 1)[1].strip("/\n"))
            time.sleep(0.02)
        if self.port is None:
            self.stop()
            sys.exit("front_door: the host did not start")

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        start = time.time()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return time.time() - start


TOKEN_HEADER = ""


def request(method, params, headers=None):
    """A whole request; by default with the token of the last host started."""
    if headers is None:
        headers = TOKEN_HEADER
    body = json.dumps({"api": API, "version": 1, "method": method, "params": params}).encode()
    return (b"POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
            headers.encode() + b"Content-Length: %d\r\n\r\n" % len(body) + body)


def exchange(port, data, source="127.0.0.1", timeout=30):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    s.sendall(data)
    out = bytearray()
    while True:
        chunk = s.recv(1 << 16)
        if not chunk:
            break
        out += chunk
    s.close()
    return bytes(out)


class Crowd:
    SLOW = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaa"

    def __init__(self, port, count, drip, sources=("127.0.0.1",)):
        self.socks = []
        for i in range(count):
            s = socket.socket()
            s.bind((sources[i % len(sources)], 0))
            s.connect(("127.0.0.1", port))
            s.setblocking(False)
            self.socks.append(s)
        self.drip = drip
        self.done = False
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        at = 0
        while not self.done:
            if self.drip:
                byte = self.SLOW[at % len(self.SLOW):at % len(self.SLOW) + 1]
                for s in self.socks:
                    try:
                        s.send(byte)
                    except OSError:
                        pass
                at += 1
            time.sleep(0.5)

    def close(self):
        self.done = True
        self.thread.join()
        for s in self.socks:
            s.close()


def time_lists(port, headers=None, source="127.0.0.1"):
    times, failed = [], 0
    data = request("list", {}, headers)
    for _ in range(LISTS):
        start = time.time()
        try:
            ok = b'"success":true' in exchange(port, data, source, timeout=5)
        except OSError:
            ok = False
        times.append(time.time() - start)
        failed += 0 if ok else 1
        time.sleep(0.01)
    times.sort()
    return {"median_ms": 1000 * times[len(times) // 2],
            "p99_ms": 1000 * times[int(len(times) * 0.99) - 1],
            "max_ms": 1000 * times[-1], "failed": failed}


def floods(bindir, moddir, scratch):
    rows = []
    for what, count, drip in [("none", 0, False), ("1,000 trickling headers", 1000, True),
                              ("1,000 idle", 1000, False)]:
        host = Host(bindir, moddir, os.path.join(scratch, "flood-%d-%d" % (count, drip)),
                    ["--listen", "127.0.0.1:0"])
        crowd = Crowd(host.port, count, drip) if count else None
        time.sleep(1)
        result = time_lists(host.port)
        result["what"] = what
        if crowd:
            crowd.close()
        host.stop()
        rows.append(result)
        log("%s: %s" % (what, result))

    # A network address with a token: 9 sources x 64 connections, the client
    # from a tenth.
    folder = os.path.join(scratch, "sources")
    os.makedirs(folder)
    token = os.path.join(folder, "token")
    with open(token, "w") as f:
        f.write("tok-bench-4f1c\n")
    os.chmod(token, 0o600)
    host = Host(bindir, moddir, folder, ["--listen", "0.0.0.0:0", "--token-file", token])
    crowd = Crowd(host.port, 9 * 64, True, ["127.0.0.%d" % i for i in range(2, 11)])
    time.sleep(1)
    result = time_lists(host.port, "Authorization: Bearer tok-bench-4f1c\r\n", "127.0.0.11")
    result["what"] = "9 sources x 64 trickling, token, 0.0.0.0"
    crowd.close()
    host.stop()
    rows.append(result)
    log("%s: %s" % (result["what"], result))
    return rows


def stop_time(bindir, moddir, scratch):
    host = Host(bindir, moddir, os.path.join(scratch, "stop"), ["--listen", "127.0.0.1:0"])
    crowd = Crowd(host.port, 500, True)
    partial = request("list", {})[:-10]
    halves = []
    for _ in range(500):
        s = socket.create_connection(("127.0.0.1", host.port))
        s.sendall(partial)
        halves.append(s)
    time.sleep(1)
    took = host.stop()
    crowd.close()
    for s in halves:
        s.close()
    log("stop with 1,000 half-sent requests: %.3f s" % took)
    return took


def memory(bindir, moddir, scratch):
    host = Host(bindir, moddir, os.path.join(scratch, "memory"),
                ["--listen", "127.0.0.1:0", "--max-rules", "2000"])
    for i in range(2000):
        answer = exchange(host.port, request("create", {
            "name": "r%d" % i, "format": ("%%msg%% %05d " % i).ljust(1024, "x"),
            "port": 10000 + i, "protocol": "udp", "ssl": False}))
        if b'"success":true' not in answer:
            sys.exit("front_door: create failed: %r" % answer[-200:])
    size = len(exchange(host.port, request("list", {})).split(b"\r\n\r\n", 1)[1])
    time.sleep(0.5)
    before = host.rss_kib()
    readers = []
    for _ in range(20):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", host.port))
        s.sendall(request("list", {}))
        readers.append(s)
    peak = before
    for _ in range(30):  # 3 s of readers that read nothing
        peak = max(peak, host.rss_kib())
        time.sleep(0.1)
    for s in readers:  # then each reads its answer, 64 KiB at a time
        s.settimeout(30)
        while s.recv(1 << 16):
            peak = max(peak, host.rss_kib())
        s.close()
    time.sleep(1)
    after = host.rss_kib()
    host.stop()
    result = {"answer_bytes": size, "before_kib": before, "peak_kib": peak, "after_kib": after}
    log("memory: %s" % result)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "default"))
    args = parser.parse_args()
    bindir = os.path.join(args.build_dir, "bin")
    moddir = os.path.join(args.build_dir, "modules")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    scratch = tempfile.mkdtemp(prefix="qarn-front-door-")
    try:
        rows = floods(bindir, moddir, scratch)
        took = stop_time(bindir, moddir, scratch)
        mem = memory(bindir, moddir, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    lines = ["A normal client's `list` (a fresh connection each time, %d in a row) while other "
             "connections hold the host; the limit is 1 s for every one." % LISTS, "",
             "| other connections | median | 99th percentile | slowest | failed | within 1 s |",
             "|---|---|---|---|---|---|"]
    for r in rows:
        lines.append("| %s | %.1f ms | %.1f ms | %.1f ms | %d | %s |" % (
            r["what"], r["median_ms"], r["p99_ms"], r["max_ms"], r["failed"],
            "yes" if r["max_ms"] < 1000 and r["failed"] == 0 else "**no**"))
    lines += ["", "SIGTERM with 500 connections trickling headers and 500 with half-sent "
              "bodies: stopped in %.3f s (limit 2 s)." % took, "",
              "Memory of the host around 20 readers of one list of 2,000 rules with 1,024-byte "
              "formats (%.1f MB each): the readers first read nothing for 3 s, then read their "
              "answers." % (mem["answer_bytes"] / 1e6), "",
              "| before | peak | 1 s after | peak - before, per answer |", "|---|---|---|---|",
              "| %.1f MB | %.1f MB | %.1f MB | %.2fx the answer |" % (
                  mem["before_kib"] / 1024, mem["peak_kib"] / 1024, mem["after_kib"] / 1024,
                  (mem["peak_kib"] - mem["before_kib"]) * 1024 / 20 / mem["answer_bytes"]), ""]
    os.makedirs(RESULTS, exist_ok=True)
    with open(os.path.join(RESULTS, "front_door.md"), "w") as f:
        f.write("\n".join(lines))
    log("wrote bench/results/front_door.md")


if __name__ == "__main__":
    main()
