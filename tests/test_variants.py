"""The frame loops' vector width, chosen per transform length by timing the
widths this machine has (src/welch/engine/tuning.cpp): the width chosen
gives the bits of that width forced, the choice is made once per process
and length (across threads and into a forked child), TARVEX_WELCH_VARIANT
forces a width, and a width the machine has not is refused, saying which
runs instead.  TARVEX_WELCH_TRACE=1 writes each choice to stderr."""

import os
import pickle
import re
import subprocess
import sys

import pytest

from test_welch_engine import WIDTHS, widths_of_this_machine

# Every accumulator kind at a few lengths (odd, not a power of two, one
# past the longest timed), fed twice; then four threads at once on a new
# length, and a forked child on a length of the parent's and a new one.
FEEDS = r"""
import os, pickle, sys, threading, numpy, tarvex
from tarvex_welch import Welch, WelchChannels, WelchMatrix
rng = numpy.random.default_rng(3)
X = rng.standard_normal((3, 60000))
def est(nft):
    return tarvex.Tarvex(1000.0 / nft, 1000.0, "hann", 0.5)
def sums(nft, workers=1):
    w, m, c = Welch(est(nft), workers=workers), WelchMatrix(est(nft), 3, workers=workers), \
        WelchChannels(est(nft), 3, [(0, 1), (2, 0)], workers=workers)
    for _ in range(2):
        w.feed(X[0], X[1])
        m.feed(X)
        c.feed(*X)
    return [w.XX, w.YY, w.XY, m.S, c.csd()[1]]
out = {nft: sums(nft) for nft in (256, 1000, 255, 9000)}
out[1000, -1] = sums(1000, -1)
threads = [threading.Thread(target=sums, args=(384,)) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
sys.stderr.flush()
pid = os.fork()
if pid == 0:
    sums(256)
    sums(640)
    os._exit(0)
_, status = os.waitpid(pid, 0)
assert status == 0, status
sys.stdout.buffer.write(pickle.dumps(out))
"""

CHOICE = re.compile(r"^tarvex_welch: length (\d+)( and longer)?: (\w+) \((.*)\)$")


def feeds(**env):
    run = subprocess.run([sys.executable, "-c", FEEDS], env=dict(os.environ, **env), capture_output=True,
                         timeout=240)
    assert run.returncode == 0, run.stderr.decode()
    return pickle.loads(run.stdout), run.stderr.decode().splitlines()


def choices(lines):
    """{length: [widths]} of the trace's lines of choice."""
    found = {}
    for line in lines:
        m = CHOICE.match(line)
        if m:
            found.setdefault(int(m.group(1)), []).append(m.group(3))
    return found


def same_bits(a, b):
    return all(x.tobytes() == y.tobytes() for x, y in zip(a, b))


def test_the_width_chosen_once_per_length_gives_the_bits_of_that_width_forced():
    here = widths_of_this_machine()
    if here is None:
        pytest.skip("/proc/cpuinfo does not say which widths this machine has")
    sums, lines = feeds(TARVEX_WELCH_TRACE="1")
    chosen = choices(lines)
    if len(here) == 1:
        assert chosen == {}, lines  # nothing to choose between: nothing timed
        return
    # Once per length in the process: not again on the second feed, nor for
    # workers=-1, nor by the threads that asked at once, nor in the child for
    # the parent's length (lengths from 8192 on take the choice of 8192).
    assert sorted(chosen) == [255, 256, 384, 640, 1000, 8192], lines
    assert all(len(w) == 1 and w[0] in here for w in chosen.values()), lines
    forced = {width: feeds(TARVEX_WELCH_VARIANT=width)[0] for width in here}
    for nft, width in ((256, chosen[256][0]), (1000, chosen[1000][0]), (255, chosen[255][0]),
                       (9000, chosen[8192][0]), ((1000, -1), chosen[1000][0])):
        assert same_bits(sums[nft], forced[width][nft]), (nft, width)
        others = [w for w in here if w != width]  # the widths' bits differ: the comparison tells them apart
        assert all(not same_bits(sums[nft], forced[w][nft]) for w in others), (nft, width)


@pytest.mark.parametrize("asked", WIDTHS + ("avx1024",))
def test_a_width_forced_runs_at_every_length_and_one_missing_is_refused_saying_which_runs(asked):
    here = widths_of_this_machine()
    if here is None:
        pytest.skip("/proc/cpuinfo does not say which widths this machine has")
    sums, lines = feeds(TARVEX_WELCH_VARIANT=asked, TARVEX_WELCH_TRACE="1")
    assert choices(lines) == {}, lines  # nothing measured
    widest = max(here, key=WIDTHS.index)
    runs = asked if asked in here else widest
    said = [line for line in lines if line.startswith("tarvex_welch: TARVEX_WELCH_VARIANT=%s" % asked)]
    if asked in here:
        assert said == ["tarvex_welch: TARVEX_WELCH_VARIANT=%s: %s runs at every length" % (asked, asked)], lines
    else:
        assert len(said) == 1 and said[0].endswith("is not a width this machine runs (it runs %s): %s runs at "
                                                   "every length" % (", ".join(sorted(here, key=WIDTHS.index)),
                                                                     widest)), lines
        # The same line without the trace: a refusal is always said.
        untraced = feeds(TARVEX_WELCH_VARIANT=asked)[1]
        assert said == [line for line in untraced if line.startswith("tarvex_welch:")], untraced
    if runs != asked:  # the bits of the width that runs instead
        reference = feeds(TARVEX_WELCH_VARIANT=runs)[0]
        assert all(same_bits(sums[k], reference[k]) for k in sums)
