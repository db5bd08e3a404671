#!/usr/bin/env python3
"""Syslog clients for the policy tests, from a chosen loopback address.

  send PROTO PORT SOURCE COUNT TEXT [CERT KEY]
      COUNT records "<13>... tester: TEXT N" over udp, tcp or tls ("tls"
      with an optional client certificate); exit 1 if the connection or
      the handshake failed.
  paced PORT SOURCE COUNT PER_SECOND TEXT
      like send over tcp, COUNT records spread at PER_SECOND records a second.
  one-by-one PORT SOURCE COUNT TEXT
      COUNT tcp connections one after another, each sending one record and
      closed before the next opens.
  sessions PORT SOURCE OPEN
      opens OPEN tcp connections one after another, then sends "session N"
      on each and, once all have sent, "again N" on each; prints for each
      connection "N ok" or "N closed".
"""
import socket
import ssl
import sys
import time

HEADER = "<13>Dec 25 10:00:00 client tester: "


def connect(proto, port, source, cert=None, key=None):
    family = socket.AF_INET6 if ":" in source else socket.AF_INET
    target = "::1" if family == socket.AF_INET6 else "127.0.0.1"
    kind = socket.SOCK_DGRAM if proto == "udp" else socket.SOCK_STREAM
    s = socket.socket(family, kind)
    s.bind((source, 0))
    s.settimeout(5)
    s.connect((target, port))
    if proto != "tls":
        return s
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if cert:
        ctx.load_cert_chain(cert, key)
    t = ctx.wrap_socket(s)
    return t


def send(proto, port, source, count, text, cert=None, key=None):
    s = connect(proto, port, source, cert, key)
    for i in range(count):
        record = HEADER + "%s %d" % (text, i)
        s.sendall((record + ("" if proto == "udp" else "\n")).encode())
    if proto == "tls":
        # A server that refuses the certificate says so after the handshake
        # (TLS 1.3): a read sees the alert or the close.
        s.settimeout(0.5)
        try:
            if s.recv(1) == b"":
                return 1
        except socket.timeout:
            pass
        except (ssl.SSLError, OSError):
            return 1
    s.close()
    return 0


def paced(port, source, count, per_second, text):
    s = connect("tcp", port, source)
    start = time.monotonic()
    for i in range(count):
        delay = start + i / per_second - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        s.sendall((HEADER + "%s %d\n" % (text, i)).encode())
    s.close()
    return 0


def one_by_one(port, source, count, text):
    for i in range(count):
        s = connect("tcp", port, source)
        try:
            s.sendall((HEADER + "%s %d\n" % (text, i)).encode())
        except OSError:
            pass  # refused at once: the client goes on as any client would
        s.close()
    return 0


def alive(s):
    s.setblocking(False)
    try:
        return s.recv(1) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        s.setblocking(True)


def sessions(port, source, count):
    held = []
    for _ in range(count):
        held.append(connect("tcp", port, source))
        time.sleep(0.05)
    time.sleep(0.3)
    for phase in ("session", "again"):
        for i, s in enumerate(held):
            try:
                s.sendall((HEADER + "%s %d\n" % (phase, i)).encode())
            except OSError:
                pass
        time.sleep(0.2)
    for i, s in enumerate(held):
        print("%d %s" % (i, "ok" if alive(s) else "closed"))
        s.close()
    return 0


def main(argv):
    try:
        if argv[1] == "send":
            extra = argv[7:9] if len(argv) >= 9 else [None, None]
            return send(argv[2], int(argv[3]), argv[4], int(argv[5]), argv[6], *extra)
        if argv[1] == "paced":
            return paced(int(argv[2]), argv[3], int(argv[4]), float(argv[5]), argv[6])
        if argv[1] == "one-by-one":
            return one_by_one(int(argv[2]), argv[3], int(argv[4]), argv[5])
        if argv[1] == "sessions":
            return sessions(int(argv[2]), argv[3], int(argv[4]))
    except (OSError, ssl.SSLError) as e:
        print(e, file=sys.stderr)
        return 1
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
