#!/usr/bin/env python3
"""Writes the fuzz target's seed corpus (tests/fuzz/corpus) from the readable
list below. Each seed is one request and the rule library's answers, in the
input layout that custrule_fuzz.cpp describes. Run it after changing that
layout; findings of the fuzzer are added to the corpus as files of their own.
"""
import os
import struct

METHODS = ["list", "get", "create", "set", "delete", "enable", "disable"]
KEYS = ["name", "origin_name", "format", "port", "protocol", "ssl", "enable", "other"]
# Token strings and ints, by their pick index in the target.
STR = {"": 0, "tcp": 1, "udp": 2, "TCP": 3, "tcp ": 4, "web": 5, "rule-1": 6,
       "long": 7, "nul": 8, "fmt": 9, "514": 10, "true": 11}
INT = {0: 0, 1: 1, -1: 2, 514: 3, 65535: 4, 65536: 5, "max": 6, "min": 7}
# Results of a rule-library call.
OK, ONE, NEG, MAX, MIN, THROW = range(6)


def s(token):
    return [9, STR[token]]


def text(value):
    data = value.encode()
    return [8, len(data)] + list(data)


def i(token):
    return [4, INT[token]]


def word(value):
    return [3, 0] + list(struct.pack(">i", value))


def b(value):
    return [2 if value else 1, 0]


NULL = [0, 0]
BIG = [5, 2]          # 2^63 - 1
HUGE_UNSIGNED = [6, 0]  # 2^64 - 1
REAL = {514.0: [7, 3], 1.5: [7, 2], 1e300: [7, 8], "nan": [7, 10]}
ARRAY = [10, 1]
OBJECT = [11, 1]


def request(method, params=None):
    """params: list of (key, value bytes); None for a null parameter object."""
    out = [METHODS.index(method)]
    if params is None:
        return out + [0xFF]
    out.append(len(params))
    for key, value in params:
        out += [KEYS.index(key)] + value
    return out


def record(name="web", fmt="", protocol="tcp", port=514, ssl=True, enable=False):
    return [STR[name], STR[fmt], STR[protocol], INT[port], (1 if ssl else 0) | (2 if enable else 0)]


def get(result, **fields):
    return [result] + record(**fields)


def create_params(**change):
    p = {"name": s("web"), "format": s(""), "port": i(514), "protocol": s("tcp"), "ssl": b(True)}
    p.update(change)
    return [(k, v) for k, v in p.items() if v is not None]


def set_params(**change):
    p = {"name": s("web"), "origin_name": s("rule-1"), "format": s("fmt"), "port": i(514),
         "protocol": s("udp"), "ssl": b(False)}
    p.update(change)
    return [(k, v) for k, v in p.items() if v is not None]


SEEDS = {
    "list-empty": request("list", []) + [OK, 0],
    "list-three-second-unreadable": request("list", []) + [OK, 3, 5, 6, 1]
    + get(OK) + get(NEG, name="rule-1") + get(ONE, name="udp", protocol="udp", enable=True),
    "list-enum-fails": request("list", []) + [NEG, 2, 5, 6],
    "list-get-throws": request("list", [("name", i(1))]) + [OK, 1, 5, THROW],
    "get-ok": request("get", [("name", s("web"))]) + get(OK, ssl=True, enable=False),
    "get-no-params": request("get", None),
    "get-name-int": request("get", [("name", i(514))]),
    "get-name-null": request("get", [("name", NULL)]),
    "get-fails": request("get", [("name", text("nobody"))]) + get(MIN),
    "create-ok": request("create", create_params()) + [OK, ONE, MAX, OK],
    "create-enable-true": request("create", create_params(enable=b(True))) + [OK] * 4,
    "create-enable-string": request("create", create_params(enable=s("true"))) + [OK] * 4,
    "create-port-real": request("create", create_params(port=REAL[514.0])) + [OK] * 4,
    "create-port-fraction": request("create", create_params(port=REAL[1.5])),
    "create-port-big": request("create", create_params(port=BIG)),
    "create-protocol-case": request("create", create_params(protocol=s("TCP"))),
    "create-ssl-missing-bad-protocol": request("create", create_params(ssl=None, protocol=s("fmt"))),
    "create-name-missing-port-bad": request("create", create_params(name=None, port=s("514"))),
    "create-name-refused": request("create", create_params()) + [NEG],
    "create-port-refused": request("create", create_params(port=word(-5))) + [OK, NEG],
    "create-share-refused": request("create", create_params()) + [OK, OK, NEG],
    "create-add-fails": request("create", create_params(name=s("long"))) + [OK, OK, OK, NEG],
    "create-add-throws": request("create", create_params()) + [OK, OK, OK, THROW],
    "set-rename-ok": request("set", set_params()) + [OK, OK, OK] + get(OK, enable=True) + [OK],
    "set-same-name": request("set", set_params(name=s("rule-1"))) + [OK, OK] + get(OK) + [OK],
    "set-case-rename": request("set", set_params(name=s("TCP"), origin_name=s("tcp")))
    + [NEG],
    "set-port-65535": request("set", set_params(port=i(65535))) + [OK, OK, OK] + get(OK) + [OK],
    "set-port-65536": request("set", set_params(port=i(65536))) + [OK, OK, OK],
    "set-port-negative": request("set", set_params(port=i(-1))) + [OK, OK, NEG],
    "set-port-min": request("set", set_params(port=i("min"))) + [OK, NEG],
    "set-share-refused": request("set", set_params()) + [OK, OK, NEG],
    "set-port-refused": request("set", set_params(name=s("rule-1"))) + [NEG],
    "set-read-fails": request("set", set_params()) + [OK, OK, OK] + get(NEG) + [OK],
    "set-write-fails": request("set", set_params()) + [OK, OK, OK] + get(OK) + [NEG],
    "set-origin-missing": request("set", set_params(origin_name=None)),
    "set-both-names-bad": request("set", set_params(name=ARRAY, origin_name=None)),
    "set-ssl-number": request("set", set_params(ssl=i(1))),
    "delete-ok": request("delete", [("name", s("web"))]) + [OK],
    "delete-fails": request("delete", [("name", s("nul"))]) + [NEG],
    "delete-name-object": request("delete", [("name", OBJECT)]),
    "enable-ok": request("enable", [("name", s("web")), ("other", HUGE_UNSIGNED)]) + [ONE],
    "enable-fails": request("enable", [("name", s(""))]) + [MIN],
    "enable-throws": request("enable", [("name", s("web"))]) + [THROW],
    "disable-ok": request("disable", [("name", s("web"))]) + [MAX],
    "disable-fails": request("disable", [("name", s("long"))]) + [NEG],
    "disable-name-real": request("disable", [("name", REAL["nan"])]),
}


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, "seed-" + name), "wb") as f:
            f.write(bytes(data))


if __name__ == "__main__":
    main()
