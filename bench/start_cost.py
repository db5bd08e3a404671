#!/usr/bin/env python3
"""What one enabled rule costs to start, for one or two builds side by side:
enable-to-listening over HTTP (median and spread of repeated enable/disable
round trips; enable answers once the engine listens), and the system calls of
one enabled `qarn-host call ... create` beyond those of a `get` (strace -c,
the host's own thread only: the engine it starts is not counted).

    bench/start_cost.py BUILD_BIN [BUILD_BIN...]     e.g. build/run/bin

Each BUILD_BIN holds qarn-host, with its modules in ../modules. Standard
library only; strace is needed for the second part."""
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

from bench_token import bearer, write_token

API = "QARN.Core.SyslogClient.CustRule"
ROUNDS = 40


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("0.0.0.0", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rule(name, port, enable):
    return {"name": name, "format": "%msg%", "port": port, "protocol": "udp", "ssl": False,
            "enable": enable}


class Host:
    def __init__(self, bindir, folder):
        self.bin = os.path.join(bindir, "qarn-host")
        self.modules = os.path.join(bindir, "..", "modules")
        self.store = os.path.join(folder, "rules.db")
        self.share = os.path.join(folder, "share")
        os.makedirs(self.share)
        # Writable by whoever the engines run as, for builds old and new.
        os.chmod(self.share, 0o1777)
        self.log = open(os.path.join(folder, "log"), "wb")
        # A token file: builds old and new take one (new ones need it).
        token_file, token = write_token(folder)
        self.headers = dict(bearer(token), **{"Content-Type": "application/json"})
        self.proc = subprocess.Popen(
            [self.bin, "serve", "--listen", "127.0.0.1:0", "--modules", self.modules,
             "--store", self.store, "--share", self.share, "--token-file", token_file],
            stderr=subprocess.PIPE)
        line = self.proc.stderr.readline().decode()
        self.port = int(re.search(r":(\d+)/", line).group(1))
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port)

    def call(self, method, params):
        body = json.dumps({"api": API, "version": 1, "method": method, "params": params})
        self.conn.request("POST", "/webapi/entry", body, self.headers)
        return json.loads(self.conn.getresponse().read())

    def cli(self, args, trace=None):
        argv = [self.bin, "call", "--modules", self.modules, "--store", self.store,
                "--share", self.share, API, "1"] + args
        if trace:
            argv = ["strace", "-c", "-o", trace] + argv
        return subprocess.run(argv, capture_output=True, check=False)

    def stop(self):
        subprocess.run([self.bin, "shutdown", "--store", self.store], capture_output=True)
        self.proc.terminate()
        self.proc.wait()


def syscalls(trace):
    """{syscall: calls} from an strace -c summary."""
    counts = {}
    for line in open(trace):
        f = line.split()
        if len(f) >= 5 and f[-1] not in ("syscall", "total") and f[3].isdigit():
            counts[f[-1]] = int(f[3])
        elif len(f) >= 4 and f[-1] not in ("syscall", "total") and f[2].isdigit():
            counts[f[-1]] = int(f[2])
    return counts


def measure(bindir):
    folder = tempfile.mkdtemp(prefix="qarn-start-")
    os.chmod(folder, 0o755)
    host = Host(bindir, folder)
    try:
        port = free_port(socket.SOCK_DGRAM)
        assert host.call("create", rule("r", port, False))["success"]
        times = []
        for _ in range(ROUNDS):
            t = time.perf_counter()
            assert host.call("enable", {"name": "r"})["success"]
            times.append((time.perf_counter() - t) * 1000)
            assert host.call("disable", {"name": "r"})["success"]
        traced = {}
        if shutil.which("strace"):
            # The tree exists by now (rule "r" ran): this is a create like any later one.
            for what, args in (("get", ["get", json.dumps({"name": "r"})]),
                               ("create", ["create", json.dumps(rule("s", free_port(socket.SOCK_DGRAM), True))])):
                trace = os.path.join(folder, what + ".strace")
                host.cli(args, trace)
                traced[what] = syscalls(trace)
        return times, traced
    finally:
        host.stop()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    for bindir in sys.argv[1:]:
        times, traced = measure(bindir)
        times.sort()
        print(f"{bindir}: enable-to-listening over HTTP, {ROUNDS} rounds: median "
              f"{statistics.median(times):.2f} ms, p10 {times[len(times) // 10]:.2f}, "
              f"p90 {times[len(times) * 9 // 10]:.2f}")
        if traced:
            base, create = traced["get"], traced["create"]
            extra = {k: create.get(k, 0) - base.get(k, 0) for k in set(create) | set(base)}
            extra = {k: v for k, v in extra.items() if v > 0}
            top = sorted(extra.items(), key=lambda kv: -kv[1])[:12]
            print(f"  system calls of one enabled create beyond a get: {sum(extra.values())} "
                  f"({', '.join(f'{k} {v}' for k, v in top)})")


if __name__ == "__main__":
    main()
