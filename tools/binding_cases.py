"""The argument-binding failures of the two methods, one table each, read by
the tests (tests/test_construction.py, tests/test_cross.py) and by the leak
check (tools/leak_paths.py).

A case is (label, form, args, kwargs, message):
- form "call": `Tarvex(*args, **kwargs)` or `est.cross(*args, **kwargs)`;
- form "unbound": `Tarvex.__init__(*args, **kwargs)` or
  `Tarvex.cross(*args, **kwargs)`, with `self` among the arguments;
- form "raw": a C caller's vectorcall of the method object with `args`
  (`self` first) and `kwargs` as (key, value) pairs, which may repeat a key
  or use one that is no string, as no Python call can.
In `args` and the values, SELF stands for the instance and U, V, W for three
signals of equal length.  Every case fails with TypeError `message`.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from rawcall import vectorcall  # noqa: E402

SELF, U, V, W = "<self>", "<U>", "<V>", "<W>"


def _count(function, quantifier, expected, given):
    return "%s() takes %s %d positional argument%s (%d given)" % (
        function, quantifier, expected, "" if expected == 1 else "s", given)


def _multiple(function, name):
    return "%s() got multiple values for keyword argument '%s'" % (function, name)


def _unexpected(function, name):
    return "%s() got an unexpected keyword argument '%s'" % (function, name)


INIT_CASES = [
    ("no arguments", "call", (), {}, _count("__init__", "at least", 3, 1)),
    ("too few", "call", (1000,), {}, _count("__init__", "at least", 3, 2)),
    ("rbw missing", "call", (), {"rate": 1000}, _count("__init__", "at least", 3, 1)),
    ("rate missing", "call", (1,), {"window": "box"}, _count("__init__", "at least", 3, 2)),
    ("self missing", "unbound", (), {"rbw": 1, "rate": 64}, _count("__init__", "at least", 3, 0)),
    ("too many", "call", (1, 2, 3, 4, 5), {}, _count("__init__", "at most", 5, 6)),
    ("too many with keywords", "call", (1, 2, 3, 4, 5), {"rbw": 1},
     _count("__init__", "at most", 5, 6)),
    ("multiple values", "call", (1, 1000), {"rbw": 2}, _multiple("__init__", "rbw")),
    ("multiple values for an optional one", "call", (1, 1000, "box"), {"window": "hann"},
     _multiple("__init__", "window")),
    ("multiple values for self", "call", (), {"rbw": 1, "rate": 1000, "self": 3},
     _multiple("__init__", "self")),
    ("unexpected keyword", "call", (1, 1000), {"rate_": 2}, _unexpected("__init__", "rate_")),
    ("unexpected keyword first", "call", (1, 1000), {"zz": 1, "rbw": 2},
     _unexpected("__init__", "zz")),
    ("multiple values first", "call", (1, 1000), {"rbw": 2, "zz": 1},
     _multiple("__init__", "rbw")),
    ("non-string key", "raw", (SELF, 1, 64), ((1, "box"),), "__init__() keywords must be strings"),
    ("repeated keyword", "raw", (SELF, 1, 64), (("window", "box"), ("window", "box")),
     "__init__() got multiple values for a keyword argument"),
]

CROSS_CASES = [
    ("no arguments", "call", (), {}, _count("cross", "exactly", 3, 1)),
    ("too few", "call", (U,), {}, _count("cross", "exactly", 3, 2)),
    ("X missing", "call", (), {"Y": V}, _count("cross", "exactly", 3, 1)),
    ("Y missing before unknown keyword", "call", (U,), {"Z": V}, _count("cross", "exactly", 3, 2)),
    ("self missing", "unbound", (), {"X": U, "Y": V}, _count("cross", "exactly", 3, 0)),
    ("too many", "call", (U, V, W), {}, _count("cross", "exactly", 3, 4)),
    ("too many with keywords", "call", (U, V, W), {"Z": V}, _count("cross", "exactly", 3, 4)),
    ("multiple values", "call", (U, V), {"X": W}, _multiple("cross", "X")),
    ("multiple values for self", "call", (U, V), {"self": W}, _multiple("cross", "self")),
    ("unexpected keyword", "call", (U, V), {"Z": W}, _unexpected("cross", "Z")),
    ("unexpected keyword first", "call", (U, V), {"Z": W, "X": W}, _unexpected("cross", "Z")),
    ("unexpected keyword after Y", "call", (U,), {"Y": V, "x": W}, _unexpected("cross", "x")),
    ("non-string key", "raw", (SELF, U, V), ((0, W),), "cross() keywords must be strings"),
    ("repeated keyword", "raw", (SELF, U), (("Y", V), ("Y", V)),
     "cross() got multiple values for a keyword argument"),
]


def caller(method, case, T, instance, signals):
    """A function of no arguments that makes the call of `case` on the
    method `method` ("__init__" or "cross") of class `T`; `instance()` gives
    the instance, `signals` the three signals U, V, W."""
    _, form, args, kwargs, _ = case

    def value(v):
        if v == SELF:
            return instance()
        return dict(zip((U, V, W), signals)).get(v, v) if isinstance(v, str) else v

    function = vars(T)[method]

    def call():
        a = tuple(value(v) for v in args)
        if form == "raw":
            return vectorcall(function, a, tuple(k for k, _ in kwargs),
                              tuple(value(v) for _, v in kwargs))
        kw = {k: value(v) for k, v in kwargs.items()}
        if form == "unbound":
            return function(*a, **kw)
        if method == "__init__":
            return T(*a, **kw)
        return getattr(instance(), method)(*a, **kw)

    return call
