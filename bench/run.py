#!/usr/bin/env python3
"""Builds the benchmarks, runs them all and writes the report.

    bench/run.py [--build-dir DIR] [--no-build] [--quick]

Writes bench/results/REPORT.md and bench/results/list_scaling.png. Every
figure in the report is a ratio of two measurements taken side by side in
this one run, so the report holds on any machine; the absolute figures are
there for orientation only.

Needs wrk, nginx, sqlite3, gnuplot, node and chromium (with the browser test's
playwright-core in tests/browser/node_modules) besides the build tools; as root the
script installs the missing Debian packages itself, otherwise it prints the
apt-get line. The whole run takes a few minutes.
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from bench_token import bearer, write_token
from engine_share import give_to_engines

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RESULTS = os.path.join(ROOT, "bench", "results")
API = "QARN.Core.SyslogClient.CustRule"
TOOLS = {"wrk": "wrk", "nginx": "nginx", "sqlite3": "sqlite3", "gnuplot": "gnuplot-nox",
         "node": "nodejs", "npm": "npm", "chromium": "chromium"}

# Targets: (comparison, limit). "max": the ratio must not exceed the limit;
# "min": it must reach it.
TARGET_MODULE = 1.5
TARGET_LIST_SCALING = 1.3
TARGET_STORE = 1.3
# HTTP against nginx, per case: get, and list of 100 rules.
TARGET_HTTP_VS_STATIC = {"get": 0.5, "list of 100 rules": 0.2}
# list of 10,000 over HTTP against sqlite3 -json: the goal, and the aim.
TARGET_LIST_VS_CLI = 3.0
AIM_LIST_VS_CLI = 2.0
TARGET_ENABLE_MS = 20.0      # enable answered (the rule listening) within
TARGET_STOP_MS = 100.0       # 10x under a second
TARGET_ENGINE_RATE = 0.95    # msgs/s of a supervised engine vs the same config run by hand

# The rows the command-line client prints for the 10,000-rule comparison:
# the same six fields list answers, in the same order.
CLI_QUERY = "SELECT name, format, protocol, port, ssl, enable FROM rule ORDER BY id"


def log(message):
    print("bench: " + message, file=sys.stderr, flush=True)


def ensure_tools():
    missing = sorted({pkg for tool, pkg in TOOLS.items() if shutil.which(tool) is None})
    if not missing:
        return
    if os.geteuid() != 0:
        sys.exit("bench: missing tools; run as root:\n  apt-get install -y " + " ".join(missing))
    log("installing " + " ".join(missing))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
                   check=True, env=env, stdout=sys.stderr)


def build(build_dir):
    if os.path.abspath(build_dir) == os.path.join(ROOT, "build", "default"):
        subprocess.run(["cmake", "--preset", "default"], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
    else:
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir,
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(os.cpu_count() or 2),
                    "--target", "qarn_bench", "qarn-host", "qarn_modules"],
                   check=True, stdout=subprocess.DEVNULL)


def machine_line():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return "%d cores, load average %s, %s" % (os.cpu_count() or 0, load, model)


def to_ns(value, unit):
    return value * {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]


def run_gbench(binary, out_json, env, quick, extra=()):
    """Runs one Google Benchmark program; answers {name: median real ns}."""
    reps = "1" if quick else "3"
    # Repetitions are interleaved at random so that a pair is measured side by
    # side in time and a change of load on the machine hits both sides alike.
    cmd = [binary, "--benchmark_out=" + out_json, "--benchmark_out_format=json",
           "--benchmark_enable_random_interleaving=true",
           "--benchmark_repetitions=" + reps, "--benchmark_min_time=" + ("0.05" if quick else "0.3")]
    if not quick:
        cmd.append("--benchmark_report_aggregates_only=true")
    subprocess.run(cmd + list(extra), check=True, env=env, stdout=sys.stderr)
    with open(out_json) as f:
        doc = json.load(f)
    medians = {}
    for b in doc["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit("bench: %s failed: %s" % (b["name"], b.get("error_message")))
        if quick or b.get("aggregate_name") == "median":
            name = b["run_name"].split("/iterations:")[0]
            medians[name] = to_ns(b["real_time"], b["time_unit"])
    return medians, doc.get("context", {})


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, what):
    deadline = time.time() + 20
    while time.time() < deadline:
        if proc.poll() is not None:
            sys.exit("bench: %s exited at start-up" % what)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    sys.exit("bench: %s did not start listening" % what)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Host:
    """One `qarn-host serve` on a free loopback port over the given store."""

    def __init__(self, bindir, moddir, db, share, logpath, preload=None):
        self.port = free_port()
        self.log = open(logpath, "ab")
        env = dict(os.environ)
        if preload:
            env["LD_PRELOAD"] = preload
        self.token_file, self.token = write_token(os.path.dirname(logpath),
                                                  os.path.basename(logpath) + ".token")
        self.proc = subprocess.Popen(
            [os.path.join(bindir, "qarn-host"), "serve", "--listen", "127.0.0.1:%d" % self.port,
             "--modules", moddir, "--store", db, "--share", share,
             "--token-file", self.token_file],
            stdout=self.log, stderr=self.log, env=env)
        wait_for_port(self.port, self.proc, "qarn-host serve")

    def post(self, method, params):
        body = json.dumps({"api": API, "version": 1, "method": method, "params": params})
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        conn.request("POST", "/webapi/entry", body,
                     dict(bearer(self.token), **{"Content-Type": "application/json"}))
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        if resp.status != 200:
            sys.exit("bench: %s answered HTTP %d" % (method, resp.status))
        return body, data

    def close(self):
        stop(self.proc)
        self.log.close()


class Nginx:
    """An nginx of our own on a free loopback port, serving `www` as static files."""

    def __init__(self, folder, www):
        self.port = free_port()
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF % {"dir": folder, "www": www, "port": self.port})
        self.proc = subprocess.Popen(
            ["nginx", "-p", folder, "-c", conf, "-e", os.path.join(folder, "error.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.proc, "nginx")

    def close(self):
        stop(self.proc)


# One worker per core, as the host runs a thread pool over every core; no
# logs, no temporary files outside the scratch folder.
NGINX_CONF = """
daemon off;
master_process on;
worker_processes auto;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path %(dir)s/body;
    proxy_temp_path %(dir)s/proxy;
    fastcgi_temp_path %(dir)s/fastcgi;
    uwsgi_temp_path %(dir)s/uwsgi;
    scgi_temp_path %(dir)s/scgi;
    default_type application/json;
    server {
        listen 127.0.0.1:%(port)d;
        root %(www)s;
    }
}
"""


def wrk(url, seconds, connections, threads, body_file=None, token=None):
    """Requests per second that wrk reaches; fails on any non-2xx answer."""
    cmd = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds]
    env = dict(os.environ)
    if body_file:
        cmd += ["-s", os.path.join(ROOT, "bench", "wrk_post.lua")]
        env["QARN_BENCH_BODY"] = body_file
        env["QARN_BENCH_TOKEN"] = token or ""
    out = subprocess.run(cmd + [url], check=True, env=env, capture_output=True, text=True).stdout
    rps = None
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Non-2xx") or line.startswith("Socket errors"):
            sys.exit("bench: wrk on %s: %s" % (url, line))
        if line.startswith("Requests/sec:"):
            rps = float(line.split()[1])
    if rps is None:
        sys.exit("bench: no figure from wrk:\n" + out)
    return rps


def median_seconds(fn, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def http_bench(bindir, moddir, scratch, quick):
    """Host against nginx under wrk, and list of 10,000 rules against sqlite3 -json."""
    fill = os.path.join(bindir, "qarn-bench-fill")
    share = os.path.join(scratch, "share")
    www = os.path.join(scratch, "www")
    os.makedirs(www)
    db100 = os.path.join(scratch, "http-100.db")
    db10k = os.path.join(scratch, "http-10000.db")
    subprocess.run([fill, db100, share, "100"], check=True)
    subprocess.run([fill, db10k, share, "10000"], check=True)

    seconds = 2 if quick else 5
    connections, threads = 32, 4
    out = {"seconds": seconds, "connections": connections, "threads": threads, "pairs": []}

    host = Host(bindir, moddir, db100, share, os.path.join(scratch, "host.log"))
    # The same host without request scopes: a preloaded library replaces the
    # rule library's scope calls by empty ones.
    bare = Host(bindir, moddir, db100, share, os.path.join(scratch, "host-noscope.log"),
                preload=os.path.join(bindir, "qarn_bench_noscope.so"))
    nginx = None
    try:
        cases = [("get", {"name": "rule-000001"}), ("list of 100 rules", {})]
        bodies = []
        for label, params in cases:
            method = "get" if label == "get" else "list"
            body, answer = host.post(method, params)
            if not json.loads(answer).get("success"):
                sys.exit("bench: %s did not succeed: %s" % (label, answer[:200]))
            stem = method + ".json"
            with open(os.path.join(www, stem), "wb") as f:
                f.write(answer)
            body_file = os.path.join(scratch, method + "-request.json")
            with open(body_file, "w") as f:
                f.write(body)
            bodies.append((label, body_file, stem, len(answer)))
        nginx = Nginx(scratch, www)
        for label, body_file, stem, size in bodies:
            host_url = "http://127.0.0.1:%d/webapi/entry" % host.port
            bare_url = "http://127.0.0.1:%d/webapi/entry" % bare.port
            static_url = "http://127.0.0.1:%d/%s" % (nginx.port, stem)
            wrk(host_url, 1, connections, threads, body_file, host.token)  # warm-up
            wrk(bare_url, 1, connections, threads, body_file, bare.token)
            wrk(static_url, 1, connections, threads)
            host_rps = wrk(host_url, seconds, connections, threads, body_file, host.token)
            bare_rps = wrk(bare_url, seconds, connections, threads, body_file, bare.token)
            static_rps = wrk(static_url, seconds, connections, threads)
            out["pairs"].append({"case": label, "bytes": size, "host_rps": host_rps,
                                 "noscope_rps": bare_rps, "static_rps": static_rps})
    finally:
        host.close()
        bare.close()
        if nginx:
            nginx.close()

    host = Host(bindir, moddir, db10k, share, os.path.join(scratch, "host.log"))
    try:
        _, answer = host.post("list", {})
        items = json.loads(answer)["data"]["items"]
        rows = json.loads(subprocess.run(["sqlite3", "-json", db10k, CLI_QUERY], check=True,
                                         capture_output=True).stdout)
        same = len(items) == len(rows) == 10000 and all(
            i["name"] == r["name"] and i["format"] == r["format"] and
            i["protocol"] == r["protocol"] and i["port"] == r["port"] and
            i["ssl"] == bool(r["ssl"]) and i["enable"] == bool(r["enable"])
            for i, r in zip(items, rows))
        if not same:
            sys.exit("bench: list over HTTP and sqlite3 -json disagree on the rows")
        runs = 5 if quick else 15
        http_s = median_seconds(lambda: host.post("list", {}), runs)
        cli_s = median_seconds(lambda: subprocess.run(["sqlite3", "-json", db10k, CLI_QUERY],
                                                      check=True, stdout=subprocess.DEVNULL),
                               runs)
        out["list10k"] = {"http_s": http_s, "cli_s": cli_s, "bytes": len(answer), "runs": runs}
    finally:
        host.close()
    bare = Host(bindir, moddir, db10k, share, os.path.join(scratch, "host-noscope.log"),
                preload=os.path.join(bindir, "qarn_bench_noscope.so"))
    try:
        bare.post("list", {})
        out["list10k"]["noscope_s"] = median_seconds(lambda: bare.post("list", {}), runs)
    finally:
        bare.close()
    return out


def pss_kib(pid):
    """Proportional and resident set of one process, in KiB."""
    pss = rss = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
            elif line.startswith("Rss:"):
                rss = int(line.split()[1])
    return pss, rss


def host_status(bindir, db):
    out = subprocess.run([os.path.join(bindir, "qarn-host"), "status", "--store", db],
                         check=True, capture_output=True).stdout
    return {r["name"]: r for r in json.loads(out)["items"]}


def wait_size(path, size, timeout, start=None):
    """Seconds from `start` (default now) until `path` has `size` bytes (or the timeout), and
    its size then."""
    start = time.perf_counter() if start is None else start
    last, last_change = -1, start
    while True:
        now = time.perf_counter()
        try:
            cur = os.stat(path).st_size
        except FileNotFoundError:
            cur = 0
        if cur != last:
            last, last_change = cur, now
        if cur >= size:
            return now - start, cur
        # udp may lose datagrams: stop once the file has been still a while.
        if now - start > timeout or (last > 0 and now - last_change > 1.0):
            return last_change - start, cur
        time.sleep(0.002)


def blast(protocol, port, count):
    """Sends `count` fixed-size records ("message NNNNNNN"); the bytes each becomes."""
    lines = [b"<13>Dec 23 20:00:00 h app: message %07d" % i for i in range(count)]
    if protocol == "tcp":
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(b"\n".join(lines) + b"\n")
    else:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for i, line in enumerate(lines):
                s.sendto(line, ("127.0.0.1", port))
                if i % 500 == 499:
                    time.sleep(0.001)  # spread the stream a little, like real senders
    return len(b"message 0000000\n")


def by_hand_engine(rundir, ours, port, hdir, hport):
    """The engine config of the rule whose runtime folder is `rundir` (message file `ours`, port
    `port`), run by hand with its own folder `hdir` and port `hport`; the process and its message
    file, once it has had time to listen."""
    conf = open(os.path.join(rundir, "engine.conf")).read()
    os.makedirs(os.path.join(hdir, "work"))
    theirs = os.path.join(hdir, "out.log")
    hconf = (conf.replace(rundir, hdir)
             .replace(ours, theirs).replace('port="%d"' % port, 'port="%d"' % hport))
    with open(os.path.join(hdir, "engine.conf"), "w") as f:
        f.write(hconf)
    proc = subprocess.Popen(["rsyslogd", "-n", "-f", os.path.join(hdir, "engine.conf"),
                             "-i", os.path.join(hdir, "engine.pid")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    return proc, theirs


def engine_bench(bindir, moddir, scratch, quick):
    """Rules that run: enable and stop latency, message rate against the same engine config
    run by hand, memory per engine, 100 rules at once."""
    share = os.path.join(scratch, "share")
    os.makedirs(share)
    give_to_engines(share)
    db = os.path.join(scratch, "engines.db")
    host = Host(bindir, moddir, db, share, os.path.join(scratch, "engine-host.log"))
    out = {"latency": [], "rate": []}
    hand = []
    try:
        def post(method, params):
            answer = json.loads(host.post(method, params)[1])
            if not answer.get("success"):
                sys.exit("bench: %s %s failed: %s" % (method, params, answer))

        def rule(name, port, protocol, enable, ssl=False):
            return {"name": name, "format": "%msg%", "port": port, "protocol": protocol,
                    "ssl": ssl, "enable": enable}

        reps = 5 if quick else 10
        for label, protocol, ssl in (("tcp", "tcp", False), ("udp", "udp", False),
                                     ("tcp with TLS", "tcp", True)):
            name = "lat-" + label.replace(" ", "-")
            post("create", rule(name, free_port(), protocol, False, ssl))
            post("enable", {"name": name})  # the TLS pair is made on the first start
            post("disable", {"name": name})
            enable, disable = [], []
            for _ in range(reps):
                t0 = time.perf_counter()
                post("enable", {"name": name})
                t1 = time.perf_counter()
                post("disable", {"name": name})
                t2 = time.perf_counter()
                enable.append((t1 - t0) * 1e3)
                disable.append((t2 - t1) * 1e3)
            out["latency"].append({"case": label, "enable_ms": statistics.median(enable),
                                   "enable_max_ms": max(enable),
                                   "disable_ms": statistics.median(disable),
                                   "disable_max_ms": max(disable), "reps": reps})

        count = 20000 if quick else 100000
        runs = 1 if quick else 8
        for protocol in ("udp", "tcp"):
            name = "rate-" + protocol
            port = free_port()
            post("create", rule(name, port, protocol, True))
            ours = os.path.join(share, name + ".log")
            hport = free_port()
            proc, theirs = by_hand_engine(os.path.join(db + ".run", name), ours, port,
                                          os.path.join(scratch, "by-hand-" + protocol), hport)
            hand.append(proc)
            sides = {"supervised": (port, ours), "by hand": (hport, theirs)}
            rates = {k: [] for k in sides}
            lost = {k: 0 for k in sides}
            for run in range(runs):
                # Each run swaps which side goes first, so that neither always
                # meets a warmer or a busier machine.
                order = list(sides.items())
                for side, (p, path) in (order if run % 2 == 0 else order[::-1]):
                    # The engine keeps its file open: count on from its size.
                    before = os.stat(path).st_size if os.path.exists(path) else 0
                    start = time.perf_counter()
                    each = blast(protocol, p, count)
                    seconds, size = wait_size(path, before + count * each, 60, start)
                    got = (size - before) // each
                    rates[side].append(got / seconds if seconds > 0 else 0)
                    lost[side] += count - got
            stop(proc)
            # The best run of each side: on a shared machine the slower runs
            # measure the neighbours, the best one the engine.
            out["rate"].append({"protocol": protocol, "count": count, "runs": runs,
                                "supervised": max(rates["supervised"]),
                                "by_hand": max(rates["by hand"]),
                                "spread": {k: (min(v), max(v)) for k, v in rates.items()},
                                "lost_supervised": lost["supervised"],
                                "lost_by_hand": lost["by hand"]})
            post("delete", {"name": name})

        n = 100
        t0 = time.perf_counter()
        ports = []
        for i in range(n):
            protocol = "tcp" if i % 2 == 0 else "udp"
            ports.append((protocol, free_port()))
            post("create", rule("many-%03d" % i, ports[-1][1], protocol, True))
        created = time.perf_counter() - t0
        status = host_status(bindir, db)
        pids = [status["many-%03d" % i]["pid"] for i in range(n)]
        running = sum(1 for i in range(n) if status["many-%03d" % i]["state"] == "running")
        mem = [pss_kib(p) for p in pids]
        for i, (protocol, port) in enumerate(ports):
            blast(protocol, port, 1)
        delivered = 0
        for i in range(n):
            path = os.path.join(share, "many-%03d.log" % i)
            _, size = wait_size(path, 1, 5)
            delivered += 1 if size > 0 else 0
        t1 = time.perf_counter()
        subprocess.run([os.path.join(bindir, "qarn-host"), "shutdown", "--store", db], check=True)
        shut = time.perf_counter() - t1
        out["many"] = {"rules": n, "create_s": created, "running": running,
                       "delivered": delivered, "shutdown_s": shut,
                       "pss_kib": sum(m[0] for m in mem) / n, "rss_kib": sum(m[1] for m in mem) / n}
    finally:
        for proc in hand:
            stop(proc)
        host.close()
        subprocess.run([os.path.join(bindir, "qarn-host"), "shutdown", "--store", db],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return out


def verdict(ratio, limit, kind):
    ok = ratio <= limit if kind == "max" else ratio >= limit
    shown = ("%.2fx" if ratio >= 0.1 else "%.3fx") % ratio
    return shown, ("%s %sx" % ("at most" if kind == "max" else "at least",
                               ("%.2f" % limit).rstrip("0").rstrip("."))), \
        ("met" if ok else "**missed**")


def plot(list_rows, scratch):
    data = os.path.join(scratch, "list_scaling.dat")
    with open(data, "w") as f:
        for r in list_rows:
            # Below 1,000 rules the resident set grows by whole pages and
            # fixed buffers, so its per-rule figure says nothing there.
            rss = "%.1f" % r["rss_per_rule"] if r["rules"] >= 1000 else "NaN"
            f.write("%d %.3f %.1f %s\n" % (r["rules"], r["ns_per_rule"], r["heap_per_rule"], rss))
    script = """
set terminal pngcairo size 900,540 font ",11"
set output "%(out)s"
set title "list through the module on the SQLite rule library"
set logscale x
set xlabel "rules in the store"
set ylabel "time per rule (ns)"
set y2label "peak memory per rule (bytes)"
set ytics nomirror
set y2tics
set yrange [0:*]
set y2range [0:*]
set key bottom right
set grid
plot "%(data)s" using 1:2 with linespoints lw 2 pt 7 title "time per rule", \\
     "%(data)s" using 1:3 axes x1y2 with linespoints lw 2 pt 5 title "C++ heap peak per rule", \\
     "%(data)s" using 1:4 axes x1y2 with linespoints lw 2 pt 9 title "max RSS growth per rule (from 1,000 rules)"
""" % {"out": os.path.join(RESULTS, "list_scaling.png"), "data": data}
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def pair_table(results, side, base, limit, extra=None):
    """Table rows comparing every `side/<case>` with `base/<case>`; `extra`
    names a further baseline shown beside the verdict."""
    head = "| case | %s | %s | ratio | target | |" % (side, base)
    rule = "|---|---|---|---|---|---|"
    if extra:
        head += " %s + hand-over | ratio to it |" % base
        rule += "---|---|"
    lines = [head, rule]
    for name in sorted(k for k in results if k.startswith(side + "/")):
        case = name.split("/", 1)[1]
        here, there = results[name], results[base + "/" + case]
        ratio, target, ok = verdict(here / there, limit, "max")
        row = "| %s | %s | %s | %s | %s | %s |" % (case, fmt_ns(here), fmt_ns(there), ratio,
                                                   target, ok)
        if extra:
            other = results[extra + "/" + case]
            row += " %s | %.2fx |" % (fmt_ns(other), here / other)
        lines.append(row)
    return lines


def fmt_ns(ns):
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%.2f µs" % (ns / 1e3)
    return "%.0f ns" % ns


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--no-build", action="store_true", help="use the build as it is")
    parser.add_argument("--quick", action="store_true",
                        help="short runs to try the script; figures are rough")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    bindir = os.path.join(build_dir, "bin")
    moddir = os.path.join(build_dir, "modules")

    started = time.time()
    ensure_tools()
    machine_start = machine_line()
    if not args.no_build:
        log("building in " + build_dir)
        build(build_dir)

    # Stores live in memory where the machine has a tmpfs, so that the list,
    # get and HTTP figures show the software and not the disk; the add pair
    # is repeated on disk where each commit waits for the sync.
    fast_base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    scratch = tempfile.mkdtemp(prefix="qarn-bench-", dir=fast_base)
    os.chmod(scratch, 0o755)  # nginx's workers drop root and must still read its files
    disk = tempfile.mkdtemp(prefix="bench-disk-", dir=os.path.join(build_dir))
    env = dict(os.environ, QARN_BENCH_TMP=scratch, QARN_BENCH_DISK_TMP=disk,
               QARN_BENCH_MODULE=os.path.join(moddir, "QARN.Core.SyslogClient.CustRule.so"))
    os.makedirs(RESULTS, exist_ok=True)
    try:
        log("module against its floor")
        module, _ = run_gbench(os.path.join(bindir, "qarn-bench-module"),
                               os.path.join(scratch, "module.json"), env, args.quick)
        log("list scaling on the rule library")
        listing, ctx = run_gbench(os.path.join(bindir, "qarn-bench-list"),
                                  os.path.join(scratch, "list.json"), env, args.quick)
        log("rule library against raw SQLite")
        store, _ = run_gbench(os.path.join(bindir, "qarn-bench-store"),
                              os.path.join(scratch, "store.json"), env, args.quick)
        log("HTTP host against nginx and sqlite3")
        web = http_bench(bindir, moddir, os.path.join(scratch, "http"), args.quick)
        log("rules that run: the log engines")
        engines = engine_bench(bindir, moddir, os.path.join(scratch, "engines"), args.quick)
        log("runtime view and admin page")
        browser_dir = os.path.join(ROOT, "tests", "browser")
        if not os.path.isdir(os.path.join(browser_dir, "node_modules", "playwright-core")):
            subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=browser_dir, check=True,
                           stdout=sys.stderr)
        runtime_md = os.path.join(scratch, "runtime.md")
        subprocess.run(["node", os.path.join(ROOT, "bench", "runtime_bench.js"), bindir, moddir,
                        runtime_md] + (["--quick"] if args.quick else []), check=True)
        with open(runtime_md) as f:
            web["runtime_section"] = f.read()

        memory = {m["rules"]: m for m in json.loads(ctx["list_memory"])}
        list_rows = []
        scoped = {k: v for k, v in listing.items() if k.startswith("list/")}
        for name, ns in sorted(scoped.items(), key=lambda kv: int(kv[0].split("/")[1])):
            n = int(name.split("/")[1])
            list_rows.append({"rules": n, "ns": ns, "ns_per_rule": ns / n,
                              "heap_per_rule": memory[n]["heap_peak_bytes"] / n,
                              "rss_per_rule": memory[n]["maxrss_delta_kib"] * 1024.0 / n})
        plot(list_rows, scratch)
        report = write_report(module, list_rows, listing, store, web, engines, machine_start,
                              machine_line(),
                              time.time() - started, args.quick, build_dir)
        with open(os.path.join(RESULTS, "REPORT.md"), "w") as f:
            f.write(report)
        log("wrote bench/results/REPORT.md and bench/results/list_scaling.png")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.rmtree(disk, ignore_errors=True)


def write_report(module, list_rows, listing, store, web, engines, machine_start, machine_end,
                 elapsed, quick, build_dir):
    lines = ["# Benchmark report", ""]
    lines.append("Machine at the start: %s.  " % machine_start)
    lines.append("Machine at the end: %s.  " % machine_end)
    lines.append("Whole run: %.0f s, build `%s`%s." % (
        elapsed, os.path.relpath(build_dir, ROOT), ", quick mode (rough figures)" if quick else ""))
    lines += ["", "Rerun: `bench/run.py` (builds `build/default` and runs everything; "
              "`--build-dir DIR` for another build, `--quick` for a short trial run).",
              "Every ratio compares two measurements taken side by side in this run; "
              "times are medians of three repetitions.", ""]

    lines += ["## 1. The module against its floor", "",
              "Check and handler called through the module's tables (the module dlopened as the "
              "host loads it), over an in-memory rule library defined in the bench executable. "
              "The floor makes the same rule-library calls and does only the JsonCpp work of the "
              "method: reading its parameters from the request's JSON object, for create and set "
              "parsing the allowed protocols from their JSON text `[\"tcp\", \"udp\"]` on every "
              "call (one reader, set up once) and looking the protocol up among them, and "
              "building its answer.",
              "The hand-over column adds to the floor what the framework's interface imposes on "
              "every module: the answer passes to the response by const reference, so the "
              "response copies it.", ""]
    lines += pair_table(module, "module", "floor", TARGET_MODULE, "handover")

    lines += ["", "## 2. list over the SQLite rule library", "",
              "list through the module on a temporary store, each call inside a request scope "
              "of the rule library, as the host runs it. Memory is measured in one child "
              "process per size: the peak of live C++ heap bytes during one call (a counting "
              "operator new) and the growth of the peak resident set (getrusage), which also "
              "sees SQLite's page cache.", "",
              "| rules | time per call | time per rule | heap peak per rule | max RSS growth per rule |",
              "|---|---|---|---|---|"]
    for r in list_rows:
        lines.append("| %d | %s | %.0f ns | %.0f B | %.0f B |" % (
            r["rules"], fmt_ns(r["ns"]), r["ns_per_rule"], r["heap_per_rule"], r["rss_per_rule"]))
    by_n = {r["rules"]: r for r in list_rows}
    if 1000 in by_n and 100000 in by_n:
        a, b = by_n[1000], by_n[100000]
        lines += ["", "| from 1,000 to 100,000 rules | ratio | target | |", "|---|---|---|---|"]
        for label, key in (("time per rule", "ns_per_rule"), ("heap peak per rule", "heap_per_rule"),
                           ("max RSS growth per rule", "rss_per_rule")):
            ratio, target, ok = verdict(b[key] / a[key], TARGET_LIST_SCALING, "max")
            lines.append("| %s | %s | %s | %s |" % (label, ratio, target, ok))
    lines += ["", "![list scaling](list_scaling.png)"]
    reads = sorted(int(k.split("/")[1]) for k in listing if k.startswith("reads/"))
    if reads:
        lines += ["", "The rule library's part of it: the enumeration and one get per name in a "
                  "scope, without the module and its JSON.", "",
                  "| rules | time per call | time per rule | per rule, against 1,000 rules |",
                  "|---|---|---|---|"]
        base = listing["reads/%d" % reads[0]] / reads[0]
        for n in reads:
            ns = listing["reads/%d" % n]
            lines.append("| %d | %s | %.0f ns | %.2fx |" % (n, fmt_ns(ns), ns / n, ns / n / base))
    lines += ["", "The same list without a request scope (every read its own transaction, as "
              "for a caller other than the host) against it:", "",
              "| rules | without a scope | in a scope | without / in |", "|---|---|---|---|"]
    for n in sorted(int(k.split("/")[1]) for k in listing if k.startswith("list-noscope/")):
        bare, inside = listing["list-noscope/%d" % n], listing["list/%d" % n]
        lines.append("| %d | %s | %s | %.2fx |" % (n, fmt_ns(bare), fmt_ns(inside), bare / inside))

    lines += ["", "## 3. The rule library against raw SQLite", "",
              "The library's get and add against one raw prepared statement on a database of the "
              "same schema (copied from the library's own) with the same settings: WAL, "
              "synchronous=FULL, busy timeout. get reads from 1,000 rules; add inserts new rules "
              "into a fresh database. `add-disk` runs on the build tree's disk instead of tmpfs.", ""]
    lines += pair_table(store, "library", "raw", TARGET_STORE)
    lines += ["", "get and request scopes: a scope around each get, as the host runs a get "
              "request (its read transaction begun and ended explicitly), and every get inside "
              "one scope, the cost of a read by name inside a request's snapshot.", "",
              "| get | time | against get without a scope |", "|---|---|---|"]
    plain = store["library/get"]
    for label, key in (("without a scope", "library/get"), ("a scope around each", "scope/get"),
                       ("inside one scope", "scope/get-shared")):
        if key in store:
            lines.append("| %s | %s | %.2fx |" % (label, fmt_ns(store[key]), store[key] / plain))

    lines += ["", "## 4. The HTTP host against nginx", "",
              "`qarn-host serve` answering POST /webapi/entry under wrk on loopback, against an "
              "nginx of our own (one worker per core) serving the same answer bytes as a static "
              "file; wrk with %d threads, %d connections, %d s each." % (
                  web["threads"], web["connections"], web["seconds"]), "",
              "The host without request scopes (the rule library's scope calls replaced by "
              "empty ones, preloaded) is measured beside it.", "",
              "| case | answer bytes | host req/s | nginx req/s | ratio | target | | "
              "host without scopes, req/s | host / without |",
              "|---|---|---|---|---|---|---|---|---|"]
    for p in web["pairs"]:
        ratio, target, ok = verdict(p["host_rps"] / p["static_rps"],
                                    TARGET_HTTP_VS_STATIC[p["case"]], "min")
        lines.append("| %s | %d | %.0f | %.0f | %s | %s | %s | %.0f | %.2fx |" % (
            p["case"], p["bytes"], p["host_rps"], p["static_rps"], ratio, target, ok,
            p["noscope_rps"], p["host_rps"] / p["noscope_rps"]))

    l10k = web["list10k"]
    ratio, target, ok = verdict(l10k["http_s"] / l10k["cli_s"], TARGET_LIST_VS_CLI, "max")
    lines += ["", "## 5. list of 10,000 rules over HTTP against sqlite3 -json", "",
              "One POST of list answered by the host (%d bytes), against `sqlite3 -json` printing "
              "the same six fields of the same rows (checked equal first), process start "
              "included; medians of %d runs. The aim stays %.1fx." % (
                  l10k["bytes"], l10k["runs"], AIM_LIST_VS_CLI), "",
              "| HTTP list | sqlite3 -json | ratio | target | | HTTP list without scopes |",
              "|---|---|---|---|---|---|",
              "| %s | %s | %s | %s | %s | %s |" % (
                  fmt_ns(l10k["http_s"] * 1e9), fmt_ns(l10k["cli_s"] * 1e9), ratio, target, ok,
                  fmt_ns(l10k["noscope_s"] * 1e9))]
    lines.append("")
    # Written by bench/front_door.py, which runs apart (it needs no tools).
    front_door = os.path.join(RESULTS, "front_door.md")
    if os.path.exists(front_door):
        with open(front_door) as f:
            lines += ["## 6. The HTTP host against hostile clients (bench/front_door.py)", "",
                      f.read().strip(), ""]
    # Written by bench/search_bench.py, which runs apart too.
    search = os.path.join(RESULTS, "search.md")
    if os.path.exists(search):
        with open(search) as f:
            lines += ["### One search of the runtime view, and the host beside it "
                      "(bench/search_bench.py)", "", f.read().strip(), ""]

    lines += ["", "## 7. Rules that run: the log engines", "",
              "Each running rule is a private rsyslogd started by the rule library. Latency: "
              "`enable` and `disable` answered by `qarn-host serve` over HTTP (the answer comes "
              "once the engine owns its socket, or once it has exited), %d toggles of one "
              "rule each, after one warm-up start." % engines["latency"][0]["reps"], "",
              "| rule | enable (median) | enable (max) | target | | disable (median) | disable (max) | target | |",
              "|---|---|---|---|---|---|---|---|---|"]
    for l in engines["latency"]:
        _, et, eok = verdict(l["enable_max_ms"] / TARGET_ENABLE_MS, 1.0, "max")
        _, dt, dok = verdict(l["disable_max_ms"] / TARGET_STOP_MS, 1.0, "max")
        lines.append("| %s | %.1f ms | %.1f ms | at most %.0f ms | %s | %.1f ms | %.1f ms | at most %.0f ms | %s |" % (
            l["case"], l["enable_ms"], l["enable_max_ms"], TARGET_ENABLE_MS, eok,
            l["disable_ms"], l["disable_max_ms"], TARGET_STOP_MS, dok))
    lines += ["", "Messages per second one rule writes to its file, against the same engine "
              "config (copied from the rule's folder, with its own paths and port) run by hand "
              "with `rsyslogd -n -f`, %d records per run, %d runs of each side taking turns "
              "(which side goes first alternates); the best run of each side counts, the range "
              "over all runs is shown beside it. udp datagrams are sent in bursts of 500 with a "
              "1 ms pause; the figure counts what reached the file." % (
                  engines["rate"][0]["count"], engines["rate"][0]["runs"]), "",
              "| protocol | supervised msgs/s (range) | by hand msgs/s (range) | ratio | target | | lost (supervised / by hand) |",
              "|---|---|---|---|---|---|---|"]
    for r in engines["rate"]:
        ratio, target, ok = verdict(r["supervised"] / r["by_hand"], TARGET_ENGINE_RATE, "min")
        sp = r["spread"]
        lines.append("| %s | %.0f (%.0f-%.0f) | %.0f (%.0f-%.0f) | %s | %s | %s | %d / %d |" % (
            r["protocol"], r["supervised"], sp["supervised"][0], sp["supervised"][1],
            r["by_hand"], sp["by hand"][0], sp["by hand"][1], ratio, target, ok,
            r["lost_supervised"], r["lost_by_hand"]))
    m = engines["many"]
    lines += ["", "%d rules created enabled one after another over HTTP (half tcp, half udp): "
              "%.2f s in all (%.1f ms a rule), %d running, a message sent to each arrived in %d "
              "files; memory per engine %.0f KiB proportional (PSS), %.0f KiB resident (RSS); "
              "`qarn-host shutdown` stopped all %d in %.2f s." % (
                  m["rules"], m["create_s"], m["create_s"] * 1e3 / m["rules"], m["running"],
                  m["delivered"], m["pss_kib"], m["rss_kib"], m["rules"], m["shutdown_s"])]
    lines.append("")
    lines.append(web["runtime_section"])
    notes = os.path.join(ROOT, "bench", "NOTES.md")
    if os.path.exists(notes):
        with open(notes) as f:
            lines += ["## Findings", "", f.read().strip(), ""]
    return "\n".join(lines)


if __name__ == "__main__":
    main()
