"""Pickles of Welch, WelchMatrix and Framing load with every supported NumPy:
they name no NumPy module, they carry every bit, earlier pickles (whose
states held NumPy arrays) still load, and pickles cross between an
environment with NumPy 1 and one with NumPy 2 both ways."""

import array
import base64
import glob
import json
import os
import pickle
import pickletools
import subprocess
import sys
import warnings

import numpy
import pytest

from pickle_cases import PROTOCOLS, objects, samples, snapshot
from tarvex_welch import Framing, Welch

TESTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS)
NUMPY_MAJOR = int(numpy.__version__.split(".")[0])


def names_in(stream):
    """The module names that a pickle stream's GLOBAL opcodes name, and
    every string it pushes (STACK_GLOBAL takes its module name from one)."""
    found = []
    for opcode, arg, _ in pickletools.genops(stream):
        if opcode.name == "GLOBAL":
            found.append(arg.split(" ")[0])
        elif isinstance(arg, str):
            found.append(arg)
    return found


def fed_further(obj):
    """A copy of `obj` fed 40 more samples (a Framing: a Welch of it fed
    them)."""
    if isinstance(obj, Framing):
        obj = Welch(obj)
    obj = pickle.loads(pickle.dumps(obj))
    if isinstance(obj, Welch):
        obj.feed(samples(40, 7), samples(40, 8))
    else:
        obj.feed(numpy.stack([samples(40, s) for s in range(obj.channels)]))
    return obj


def estimates(obj):
    out = [obj.csd()[1], obj.csd("spectrum")[1], obj.coherence()[1]] + list(obj.welch()[1:])
    return [a.tobytes() for a in out]


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("name", sorted(objects()))
def test_a_pickle_names_no_numpy_module_and_keeps_every_bit(name, protocol):
    obj = objects()[name]
    stream = pickle.dumps(obj, protocol)
    named = [n for n in names_in(stream) if n.split(".")[0] == "numpy"]
    assert named == [], "the pickle names %s" % named
    again = pickle.loads(stream)
    assert type(again) is type(obj) and snapshot(again) == snapshot(obj)
    # Fed on, the copy gives the bits the original gives.
    assert estimates(fed_further(again)) == estimates(fed_further(obj))


@pytest.mark.parametrize("name, item, value, error, message", [
    ("Welch", 3, array.array("d", bytes(8 * 16)), ValueError, "state: XY must hold 18 doubles, not 16"),
    ("Welch", 3, array.array("f", bytes(4 * 18)), TypeError, "state: XY must be an array of typecode 'd', not 'f'"),
    ("WelchMatrix", 1, array.array("d", bytes(8 * 88)), ValueError, "state: S must hold 90 doubles, not 88"),
    ("WelchMatrix", 2, array.array("d", bytes(8 * 4)), ValueError,  # not 3 rows
     "state: the pending samples must be (channels, n) with n shorter than NFT = 8"),
    ("WelchMatrix", 2, array.array("d", bytes(8 * 24)), ValueError,  # 3 rows of NFT samples
     "state: the pending samples must be (channels, n) with n shorter than NFT = 8"),
])
def test_a_state_of_doubles_is_checked_and_a_refused_one_changes_nothing(name, item, value, error, message):
    obj = objects()[name]
    before = snapshot(obj)
    state = obj.__reduce__()[2]
    with pytest.raises(error) as excinfo:
        obj.__setstate__(state[:item] + (value,) + state[item + 1:])
    assert str(excinfo.value) == message
    assert snapshot(obj) == before


def earlier_pickles():
    """(file, key, entry) of each pickle that the module wrote when its
    states held NumPy arrays (tests/pickle_cases.py)."""
    cases = []
    for major in (1, 2):
        path = os.path.join(TESTS, "data", "pickles-numpy%d.json" % major)
        with open(path) as f:
            data = json.load(f)
        for key, entry in sorted(data["pickles"].items()):
            marks = [pytest.mark.skipif(major > NUMPY_MAJOR, reason=(
                "NumPy %s cannot load NumPy 2's array pickles (they name numpy._core), which these "
                "earlier pickles hold" % numpy.__version__))]
            cases.append(pytest.param(major, entry, id="numpy%d-%s" % (major, key), marks=marks))
    return cases


@pytest.mark.parametrize("major, entry", earlier_pickles())
def test_earlier_pickles_still_load_bit_for_bit(major, entry):
    with warnings.catch_warnings():
        # NumPy 2 warns as it loads NumPy 1's arrays of protocol 5 (they
        # name numpy.core); the warning is NumPy's.
        warnings.filterwarnings("ignore", "numpy.core", DeprecationWarning)
        obj = pickle.loads(base64.b64decode(entry["pickle"]))
    assert snapshot(obj) == entry["snapshot"]
    assert fed_further(obj).frames > 0


# Across environments --------------------------------------------------------

OTHER_SIDE = r"""
import base64, json, pickle, sys
sys.path.insert(0, sys.argv[2])
from pickle_cases import PROTOCOLS, objects, snapshot
if sys.argv[1] == "make":
    out = {"%s/%d" % (name, p): [base64.b64encode(pickle.dumps(obj, p)).decode(), snapshot(obj)]
           for name, obj in objects().items() for p in PROTOCOLS}
else:
    out = {key: snapshot(pickle.loads(base64.b64decode(text))) for key, text in json.load(sys.stdin).items()}
json.dump(out, sys.stdout)
"""


def other_environment():
    """The python of an environment under .venv/ (as scripts/test.sh makes
    them) whose NumPy has the other major version, or None."""
    want = 2 if NUMPY_MAJOR < 2 else 1
    for python in sorted(glob.glob(os.path.join(ROOT, ".venv", "py*", "bin", "python"))):
        venv = os.path.dirname(os.path.dirname(python))
        if os.path.realpath(venv) == os.path.realpath(sys.prefix):
            continue
        for info in glob.glob(os.path.join(venv, "lib", "python*", "site-packages", "numpy-*.dist-info")):
            if os.path.basename(info)[len("numpy-"):].split(".")[0] == str(want) and \
                    glob.glob(os.path.join(os.path.dirname(info), "tarvex_welch", "_core*")):
                return python
    return None


def run_there(python, mode, given=None):
    result = subprocess.run([python, "-c", OTHER_SIDE, mode, TESTS], input=json.dumps(given or {}),
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.fixture(scope="module")
def other_side():
    """(python, its pickles) of an environment with the other NumPy."""
    python = other_environment()
    if python is None:
        pytest.skip("no environment with NumPy %d under .venv/ (scripts/test.sh 3.8 makes one with NumPy 1, "
                    "scripts/test.sh 3.13 one with NumPy 2)" % (2 if NUMPY_MAJOR < 2 else 1))
    made = run_there(python, "make")
    stale = [key for key, (text, _) in made.items()
             if any(n.split(".")[0] == "numpy" for n in names_in(base64.b64decode(text)))]
    if stale:
        pytest.skip("the modules in %s were built before their pickles left NumPy out: rebuild them "
                    "(scripts/test.sh for that version)" % python)
    return python, made


def test_pickles_made_with_the_other_numpy_load_here(other_side):
    _, made = other_side
    for key, (text, expected) in sorted(made.items()):
        assert snapshot(pickle.loads(base64.b64decode(text))) == expected, key


def test_pickles_made_here_load_with_the_other_numpy(other_side):
    python, _ = other_side
    mine = {"%s/%d" % (name, p): (pickle.dumps(obj, p), snapshot(obj))
            for name, obj in objects().items() for p in PROTOCOLS}
    loaded = run_there(python, "load", {key: base64.b64encode(stream).decode() for key, (stream, _) in mine.items()})
    for key, (_, expected) in sorted(mine.items()):
        assert loaded[key] == expected, key
