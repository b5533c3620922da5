"""Runs the crash cases of tests/test_feed_inputs.py many times, each run a
fresh interpreter, and counts how each ended: done (the call refused or
done), crashed (killed by a signal), failed (an exception) or hung (past
the time limit).

    python tools/stress_inputs.py [--runs 200] [--parallel 8] [--loops 1]

Run it with the interpreter of a virtual environment that has the modules
(.venv/pyX.Y/bin/python).  --loops N repeats the case N times in each
interpreter, so that --runs counts cases, in runs // N processes.
Exits 1 where any run crashed or hung.
"""

import argparse
import concurrent.futures
import importlib.util
import os
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))


def load_cases():
    spec = importlib.util.spec_from_file_location("cases", os.path.join(HERE, "..", "tests", "test_feed_inputs.py"))
    cases = importlib.util.module_from_spec(spec)
    sys.path.insert(0, os.path.join(HERE, "..", "tests"))
    spec.loader.exec_module(cases)
    rows = {}
    for workers in (1, -1):
        for name, body in cases.RESIZED_IN_A_HOOK.items():
            rows["%s, workers=%d" % (name, workers)] = body.format(workers=workers)
        for kind in ("Welch", "WelchMatrix"):
            for sig in ("SIGALRM", "SIGINT"):
                rows["%s.feed, x resized by a %s handler, workers=%d" % (kind, sig, workers)] = \
                    cases.RESIZED_IN_A_HANDLER.format(kind=kind, signal=sig, workers=workers)
    return cases.COMMON, rows


def run(source, timeout):
    try:
        r = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return "hung"
    if r.returncode == 0 and r.stdout.split() and set(r.stdout.split()) == {"ok"}:
        return "done"
    sys.stderr.write(r.stderr[-2000:])
    if r.returncode < 0:
        return "crashed (signal %d)" % -r.returncode
    return "failed (status %d)" % r.returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--parallel", type=int, default=8)
    parser.add_argument("--loops", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("-k", default="", help="only the rows whose name holds this")
    args = parser.parse_args()
    common, rows = load_cases()
    bad = False
    lock_off = not getattr(sys, "_is_gil_enabled", lambda: 1)()
    print("CPython %d.%d%s" % (sys.version_info[:2] + ("t" if lock_off else "",)))
    for name, body in rows.items():
        if args.k not in name:
            continue
        looped = common + "for _loop in range(%d):\n%s" % (args.loops, textwrap.indent(textwrap.dedent(body), "    "))
        processes = max(1, args.runs // args.loops)
        with concurrent.futures.ThreadPoolExecutor(args.parallel) as pool:
            ends = list(pool.map(lambda _, looped=looped: run(looped, args.timeout * args.loops), range(processes)))
        counts = {e: ends.count(e) for e in sorted(set(ends))}
        bad |= set(counts) != {"done"}
        print("%-75s %s" % (name, ", ".join("%s %d" % kv for kv in counts.items())), flush=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
