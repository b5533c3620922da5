"""Runs the cases of tests/test_blas.py many times, each in a fresh process
(a few at once), and counts how they ended: the counts behind the suite's
few runs.

    python tools/blas_runs.py [--runs N] [--parallel P] [--timeout S] [CASE ...]

CASE is "threads" (200 threads feeding their own WelchMatrix at once),
"limit" (a feed under an address-space limit, workers=1) or "limit-all"
(workers=-1); all three by default.  A run is "ok" when it printed what the
test expects and nothing of the BLAS's warnings; otherwise it "crashed"
(killed by a signal), "failed" (another status or output), "warned" (the
BLAS printed its warning of too many buffers, the run went on) or "hung"
(still running after the timeout, then killed).
"""

import argparse
import collections
import concurrent.futures
import os
import subprocess
import sys
import textwrap

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

from test_blas import LIMITED, MANY_THREADS  # noqa: E402

CASES = {
    "threads": (MANY_THREADS, "200 True"),
    "limit": (LIMITED.format(workers=1), "MemoryError\nfed"),
    "limit-all": (LIMITED.format(workers=-1), "MemoryError\nfed"),
}


def outcome(source, expected, timeout):
    try:
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        return "hung"
    if done.returncode < 0:
        return "crashed"
    if done.returncode != 0 or done.stdout.strip() != expected:
        return "failed"
    if "OpenBLAS" in done.stdout + done.stderr:
        return "warned"
    return "ok"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("cases", nargs="*", metavar="CASE", help=", ".join(sorted(CASES)))
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--parallel", type=int, default=6)
    parser.add_argument("--timeout", type=float, default=60.0)
    args = parser.parse_args()
    unknown = sorted(set(args.cases) - set(CASES))
    if unknown:
        parser.error("no case %s: choose from %s" % (", ".join(unknown), ", ".join(sorted(CASES))))
    print("%s %s" % (sys.executable, sys.version.split()[0]))
    bad = 0
    for name in args.cases or sorted(CASES):
        source, expected = CASES[name]
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.parallel) as pool:
            counts = collections.Counter(pool.map(
                lambda _, source=source, expected=expected: outcome(source, expected, args.timeout),
                range(args.runs)))
        bad += args.runs - counts["ok"]
        print("%-10s %s" % (name, ", ".join("%s %d" % kv for kv in sorted(counts.items()))), flush=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
