#!/usr/bin/env python3
"""Message rate of one rule per client and framing, supervised against the same engine config
run by hand, in one run.

    bench/fidelity_bench.py [--build-dir DIR] [--runs N] [--quick]

For each client of the table (tcp with newline, octet-counted and NUL-terminated frames, udp,
TLS 1.2 and TLS 1.3), with one sender and with eight at once, it measures the messages per
second one rule writes to its message file: the rule's engine started by the library (`qarn-host
call ... create` of an enabled rule) and a copy of the same config (its own paths and port) run
by hand with `rsyslogd -n`. The sides alternate which goes first; each side's figure is the best
of its runs, since on a shared machine the slower runs measure the neighbours. Prints a Markdown
table and writes it to bench/results/fidelity.md.
"""

import argparse
import multiprocessing
import os
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no cache folder left in bench/
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402  (free_port, wait_size, stop, by_hand_engine, machine_line)

TARGET = 0.95
# (client, protocol, ssl, framing)
CLIENTS = [
    ("tcp, newline", "tcp", False, "newline"),
    ("tcp, octet counting", "tcp", False, "octet"),
    ("tcp, NUL", "tcp", False, "nul"),
    ("udp", "udp", False, "udp"),
    ("TLS 1.2", "tcp", True, "tls1.2"),
    ("TLS 1.3", "tcp", True, "tls1.3"),
]
LINE = len(b"message 00000000 00\n")  # what each record becomes: "%msg%" and a newline


def records(sender, count):
    return [b"<13>Dec 23 20:00:00 h app: message %08d %02d" % (i, sender) for i in range(count)]


def send(args):
    """One sender: `count` records to `port` in the given framing, made first and sent from the
    moment `go` on (the system's monotonic clock, which every process shares)."""
    framing, port, sender, count, go = args
    recs = records(sender, count)
    if framing == "udp":
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            wait_until(go)
            for i, r in enumerate(recs):
                s.sendto(r, ("127.0.0.1", port))
                if i % 200 == 199:
                    time.sleep(0.0005)  # a real sender's pace, not a flood the kernel drops
        return
    if framing == "octet":
        data = b"".join(b"%d %s" % (len(r), r) for r in recs)
    else:
        data = (b"\0" if framing == "nul" else b"\n").join(recs) + (
            b"\0" if framing == "nul" else b"\n")
    wait_until(go)
    sock = socket.create_connection(("127.0.0.1", port))
    if framing.startswith("tls"):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        version = ssl.TLSVersion.TLSv1_2 if framing == "tls1.2" else ssl.TLSVersion.TLSv1_3
        ctx.minimum_version = ctx.maximum_version = version
        sock = ctx.wrap_socket(sock)
        sock.sendall(data)
        sock.unwrap()  # a TLS close, so that the engine reads to the end
    else:
        sock.sendall(data)
    sock.close()


def wait_until(moment):
    delay = moment - time.perf_counter()
    if delay > 0:
        time.sleep(delay)


def measure(pool, framing, port, path, senders, count):
    """Messages per second until the file holds every record (or stops growing), and how many
    did not arrive."""
    before = os.path.getsize(path) if os.path.exists(path) else 0
    start = time.perf_counter() + 0.3  # every sender has made its records by then
    pool.map(send, [(framing, port, k, count, start) for k in range(senders)])
    want = senders * count
    seconds, size = bench.wait_size(path, before + want * LINE, 60, start)
    got = (size - before) // LINE
    return (got / seconds if seconds > 0 else 0.0), want - got


def host_call(host, store, share, method, params):
    out = subprocess.run([host, "call", "--store", store, "--share", share,
                          "QARN.Core.SyslogClient.CustRule", "1", method, params],
                         capture_output=True, text=True)
    if '"success":true' not in out.stdout:
        sys.exit("bench: %s %s failed: %s %s" % (method, params, out.stdout, out.stderr))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(bench.ROOT, "build", "default"))
    ap.add_argument("--runs", type=int, default=6)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--scale", type=float, default=1.0,
                    help="records per run as a multiple of 100,000 (one sender) and 8 x 50,000")
    ap.add_argument("--only", help="the clients whose label contains this text")
    ap.add_argument("--engine-cpus", default="0-3",
                    help="CPUs both engines are pinned to (the senders get the others)")
    args = ap.parse_args()
    runs = 2 if args.quick else args.runs
    host = os.path.join(args.build_dir, "bin", "qarn-host")
    if not os.access(host, os.X_OK):
        sys.exit("bench: %s not built" % host)

    scratch = tempfile.mkdtemp(prefix="qarn-fidelity-bench-")
    store = os.path.join(scratch, "rules.db")
    share = os.path.join(scratch, "share")
    os.makedirs(share)
    rows, by_hand = [], []
    machine = bench.machine_line()
    engine_cpus = cpu_list(args.engine_cpus)
    sender_cpus = set(range(os.cpu_count() or 1)) - engine_cpus or engine_cpus
    pool = multiprocessing.Pool(8, os.sched_setaffinity, (0, sender_cpus))
    try:
        for label, protocol, tls, framing in CLIENTS:
            if args.only and args.only not in label:
                continue
            name = "rate-" + framing.replace(".", "")
            port = bench.free_port() if protocol == "tcp" else free_udp_port()
            host_call(host, store, share, "create",
                      '{"name":"%s","format":"%%msg%%","port":%d,"protocol":"%s","ssl":%s,'
                      '"enable":true}' % (name, port, protocol, "true" if tls else "false"))
            ours = os.path.join(share, name + ".log")
            hport = bench.free_port() if protocol == "tcp" else free_udp_port()
            proc, theirs = bench.by_hand_engine(os.path.join(store + ".run", name), ours, port,
                                                os.path.join(scratch, "by-hand-" + name), hport)
            by_hand.append(proc)
            # Both engines on the same few CPUs, away from the senders: what moves between
            # runs is then the machine's other load, not where the scheduler put them.
            pid = int(open(os.path.join(store + ".run", name, "engine.pid")).read())
            for p in (pid, proc.pid):
                subprocess.run(["taskset", "-a", "-cp", args.engine_cpus, str(p)],
                               stdout=subprocess.DEVNULL, check=True)
            sides = [("supervised", port, ours), ("by hand", hport, theirs)]
            scale = 0.2 if args.quick else args.scale
            for senders, count in ((1, int(100000 * scale)), (8, int(50000 * scale))):
                rate = {"supervised": [], "by hand": []}
                lost = {"supervised": 0, "by hand": 0}
                for r in range(runs):
                    for side, p, path in (sides if r % 2 == 0 else sides[::-1]):
                        v, missing = measure(pool, framing, p, path, senders, count)
                        rate[side].append(v)
                        lost[side] += missing
                bench.log("runs: %s" % {k: [int(x / 1e3) for x in v] for k, v in rate.items()})
                # Each run's two sides ran back to back: the median of their ratios is
                # less moved by a slow stretch of the machine than the best runs are.
                pairs = statistics.median(
                    a / b for a, b in zip(rate["supervised"], rate["by hand"]) if b)
                rows.append((label, senders, max(rate["supervised"]), min(rate["supervised"]),
                             max(rate["by hand"]), min(rate["by hand"]), pairs,
                             lost["supervised"], lost["by hand"], senders * count, runs))
                bench.log("%s, %d sender(s): %.0f vs %.0f msgs/s" % (
                    label, senders, rows[-1][2], rows[-1][4]))
            bench.stop(proc)
    finally:
        pool.close()
        for proc in by_hand:
            bench.stop(proc)
        subprocess.run([host, "shutdown", "--store", store],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(scratch, ignore_errors=True)

    lines = ["# Message rate per client: supervised against the same config by hand", "",
             machine, "",
             "Messages per second one rule writes to its file (`%%msg%%`, 50-byte records); best "
             "of %d alternating runs per side, the range in brackets; target at least %.2fx." % (
                 runs, TARGET), "",
             "| client | senders | supervised msgs/s | by hand msgs/s | ratio of the best | "
             "median ratio of a run's pair | | lost (supervised / by hand, of all runs) |",
             "|---|---|---|---|---|---|---|---|"]
    for label, senders, sup, sup_min, hand, hand_min, pairs, lsup, lhand, each, n in rows:
        ratio = sup / hand if hand else 0.0
        lines.append("| %s | %d | %.0fk (%.0fk-%.0fk) | %.0fk (%.0fk-%.0fk) | %.2fx | %.2fx | %s | "
                     "%d / %d of %d |" % (
                         label, senders, sup / 1e3, sup_min / 1e3, sup / 1e3, hand / 1e3,
                         hand_min / 1e3, hand / 1e3, ratio, pairs,
                         "ok" if ratio >= TARGET else "MISSED", lsup, lhand, each * n))
    report = "\n".join(lines) + "\n"
    print(report)
    os.makedirs(bench.RESULTS, exist_ok=True)
    with open(os.path.join(bench.RESULTS, "fidelity.md"), "w") as f:
        f.write(report)


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    main()
