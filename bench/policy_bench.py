#!/usr/bin/env python3
"""What a rule's policy costs: the message rate of a rule with an allow-list of 256 entries and of
a rule with a rate limit far above the load, each as a ratio to the same rule without a policy in
the same run; and the time to apply a policy change
to a running rule (the policy API's `set` over HTTP, answered once the engine listens again).

    bench/policy_bench.py [--build-dir DIR] [--runs N] [--quick]

Prints a Markdown table and writes it to bench/results/policy.md.
"""

import argparse
import http.client
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402  (free_port, wait_size, machine_line, log)
from bench_token import bearer, write_token  # noqa: E402

TARGET = 0.95
RULE_API = "QARN.Core.SyslogClient.CustRule"
POLICY_API = "QARN.Core.SyslogClient.CustRulePolicy"
LINE = len(b"message 00000000\n")


def allow_list():
    """256 entries, the sender's own address (127.0.0.1) the last of them."""
    entries = ["10.%d.%d.0/24" % (i // 200, i % 200) for i in range(250)]
    entries += ["2001:db8:%x::/48" % i for i in range(5)]
    return entries + ["127.0.0.1"]


class Host:
    def __init__(self, host, folder):
        self.store = os.path.join(folder, "rules.db")
        self.share = os.path.join(folder, "share")
        os.makedirs(self.share)
        os.chmod(self.share, 0o1777)
        self.bin = host
        token_file, token = write_token(folder)
        self.headers = dict(bearer(token), **{"Content-Type": "application/json"})
        self.proc = subprocess.Popen([host, "serve", "--listen", "127.0.0.1:0", "--store",
                                      self.store, "--share", self.share,
                                      "--token-file", token_file],
                                     stderr=subprocess.PIPE)
        line = self.proc.stderr.readline().decode()
        self.conn = http.client.HTTPConnection("127.0.0.1",
                                               int(re.search(r":(\d+)/", line).group(1)))

    def call(self, api, method, params):
        body = json.dumps({"api": api, "version": 1, "method": method, "params": params})
        self.conn.request("POST", "/webapi/entry", body, self.headers)
        answer = json.loads(self.conn.getresponse().read())
        if not answer.get("success"):
            sys.exit("bench: %s %s failed: %s" % (method, params, answer))
        return answer

    def stop(self):
        subprocess.run([self.bin, "shutdown", "--store", self.store], capture_output=True)
        self.proc.terminate()
        self.proc.wait()


def send_tcp(port, count):
    data = b"".join(b"<13>Dec 23 20:00:00 h app: message %08d\n" % i for i in range(count))
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(data)
    return start


def rate(port, path, count):
    before = os.path.getsize(path) if os.path.exists(path) else 0
    start = send_tcp(port, count)
    seconds, size = bench.wait_size(path, before + count * LINE, 60, start)
    return ((size - before) // LINE) / seconds if seconds > 0 else 0.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(bench.ROOT, "build", "default"))
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    runs = 3 if args.quick else args.runs
    count = 50000 if args.quick else 200000
    host_bin = os.path.join(args.build_dir, "bin", "qarn-host")
    scratch = tempfile.mkdtemp(prefix="qarn-policy-bench-")
    os.chmod(scratch, 0o755)  # the engines' user passes through to the share
    host = Host(host_bin, scratch)
    rows = []
    try:
        sides = {}
        for name, policy in (("none", None), ("senders", {"allowed_senders": allow_list()}),
                             ("rate", {"rate_limit": 100000000})):
            port = bench.free_port()
            host.call(RULE_API, "create", {"name": name, "format": "%msg%", "port": port,
                                           "protocol": "tcp", "ssl": False, "enable": True})
            if policy:
                policy["name"] = name
                host.call(POLICY_API, "set", policy)
            sides[name] = (port, os.path.join(host.share, name + ".log"))
        results = {k: [] for k in sides}
        order = list(sides)
        for r in range(runs):
            for name in (order if r % 2 == 0 else order[::-1]):
                results[name].append(rate(*sides[name], count))
            bench.log("run %d: %s" % (r, {k: int(v[-1]) for k, v in results.items()}))
        base = results["none"]
        for name in ("senders", "rate"):
            ratios = [a / b for a, b in zip(results[name], base) if b]
            rows.append((name, statistics.median(results[name]), statistics.median(base),
                         statistics.median(ratios)))

        # Applying a policy change to a running rule: set answers once the engine listens.
        times = []
        host.conn.close()  # idle past the host's request timeout: a new connection
        for i in range(10 if args.quick else 30):
            start = time.perf_counter()
            host.call(POLICY_API, "set", {"name": "rate", "rate_limit": 100000000 + i + 1})
            times.append((time.perf_counter() - start) * 1000)
        apply_ms = (statistics.median(times), min(times), max(times))
    finally:
        host.stop()
        shutil.rmtree(scratch, ignore_errors=True)

    labels = {"senders": "allow-list of 256 entries (sender last)",
              "rate": "rate limit 100,000,000/s (far above the load)"}
    lines = ["# What a rule's policy costs", "", bench.machine_line(), "",
             "tcp, one sender, %d records a run, %d alternating runs; medians; target for the "
             "policies at least %.2fx of the same rule without one." % (count, runs, TARGET), "",
             "| rule | msgs/s | same rule without policy | median ratio of a run's pair | |",
             "|---|---|---|---|---|"]
    for name, r, b, ratio in rows:
        verdict = "ok" if ratio >= TARGET else "MISSED"
        lines.append("| %s | %.0fk | %.0fk | %.2fx | %s |" % (labels[name], r / 1e3, b / 1e3,
                                                               ratio, verdict))
    lines += ["", "Applying a policy change to a running tcp rule (policy `set` over HTTP, until "
              "the engine listens again): median %.1f ms (%.1f-%.1f); goal within 20 ms." % apply_ms]
    report = "\n".join(lines) + "\n"
    print(report)
    os.makedirs(bench.RESULTS, exist_ok=True)
    with open(os.path.join(bench.RESULTS, "policy.md"), "w") as f:
        f.write(report)


if __name__ == "__main__":
    main()
