"""Construction's arithmetic (src/estimator/arithmetic.hpp): every operand
kind, on and off the direct paths for exact ints and floats, gives what
Python's operators give, results and exceptions alike."""

import math
import types

import pytest


class Int(int):
    pass


class Float(float):
    pass


def reference(rbw, rate, ftstep):
    """(NFT, Nout, Nstep) as Python computes them, or the exception."""
    try:
        nft = int(rate / rbw)
        return nft, int(nft // 2 + 1), int(nft * ftstep)
    except Exception as error:  # the type is the result
        return type(error), str(error)


CASES = [
    (1, 1000, 0.5),
    (3, 1000, 0.5),
    (1, 100, 0.29),
    (-1, 3, 0.5),                       # negative odd NFT: floor, then truncation
    (-1, 7, 1),
    (1, 2 ** 53, 0.5),                  # the largest int a double holds exactly
    (1, 2 ** 53 + 1, 0.5),              # beyond it: the operator's rounding
    (1, -(2 ** 53) - 1, 0.5),
    (3, 10 ** 30, 0.5),                 # ints no long long holds
    (10 ** 30, 3, 0.5),
    (1e-300, 1e300, 0.5),               # an infinite quotient: OverflowError from int()
    (math.inf, 1.0, 0.5),
    (1.0, math.nan, 0.5),               # NaN: ValueError from int()
    (0.1, 0.3, 0.5),
    (2 ** 63, 2.0 ** 64, 0.5),          # quotient near 2**63, where truncation switches paths
    (1, 2.0 ** 63, 0.5),
    (1, -(2.0 ** 63), 0.5),
    (1, 1000, 2.0 ** 60),               # a product far beyond a long long
    (1, 1000, math.inf),
    (1, 1000, -0.5),
    (Int(2), Int(9), 0.5),              # subclasses take the operators
    (Float(0.5), 9, Float(0.25)),
    (True, 9, 0.5),
    (1, 9, True),
    (1, 1000, 3),                       # an int step multiplies as ints
    (1, 1000, Int(3)),
]


@pytest.fixture
def quiet_numpy(module, monkeypatch):
    """A stand-in numpy whose rfftfreq accepts any length, so that
    construction runs to its end whatever NFT comes out."""
    fft = types.SimpleNamespace(rfftfreq=lambda n, d: None)
    monkeypatch.setitem(vars(module), "numpy", types.SimpleNamespace(fft=fft))


@pytest.mark.parametrize("rbw, rate, ftstep", CASES, ids=repr)
def test_arithmetic_equals_pythons(Tarvex, quiet_numpy, rbw, rate, ftstep):
    expected = reference(rbw, rate, ftstep)
    obj = types.SimpleNamespace()
    try:
        Tarvex.__init__(obj, rbw, rate, "box", ftstep)
    except Exception as error:
        got = (type(error), str(error))
    else:
        got = (obj.NFT, obj.Nout, obj.Nstep)
        assert [type(v) for v in got] == [int, int, int]
    assert got == expected


def operator_words(rate):
    try:
        1.0 / rate
    except ZeroDivisionError as error:
        return str(error)


# An exact int or float zero gets fixed words; a bool, no exact int, gets the
# operator's own.
@pytest.mark.parametrize("rbw, rate, words", [
    (1, 0, "float division by zero"),
    (1, 0.0, "float division by zero"),
    (1, -0.0, "float division by zero"),
    (True, False, operator_words(False)),
])
def test_a_zero_rate(Tarvex, quiet_numpy, rbw, rate, words):
    with pytest.raises(ZeroDivisionError) as excinfo:
        Tarvex(rbw, rate, "box")
    assert str(excinfo.value) == words


def test_the_spacing_of_other_rates_comes_from_the_operator(Tarvex, module, monkeypatch):
    seen = []
    fft = types.SimpleNamespace(rfftfreq=lambda n, d: seen.append(d))
    monkeypatch.setitem(vars(module), "numpy", types.SimpleNamespace(fft=fft))
    for rate in (1000, 2 ** 60 + 1, Float(8.0)):
        Tarvex(1, rate, "box")
    assert seen == [1.0 / 1000, 1.0 / (2 ** 60 + 1), 1.0 / Float(8.0)]
    assert [type(d) for d in seen] == [float, float, float]
