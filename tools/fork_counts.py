"""Runs each case of tests/test_fork.py many times, each in a fresh process,
and prints how each run ended: ok, hung (the child did not end), wrong (it
answered wrongly or wrote to stderr) or lost (the script itself did not end).

    python tools/fork_counts.py [--runs 200] [--parallel 8] [--child-seconds 20] [CASE ...]

CASE is a part of a case's name ("read", "pool", "WelchMatrix"); all run by
default.  Exits with status 1 where any run did not end well.
"""

import argparse
import collections
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

import test_fork  # noqa: E402

ENDS = {0: "ok", 2: "hung", 3: "wrong", None: "lost"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--parallel", type=int, default=8)
    parser.add_argument("--child-seconds", type=float, default=test_fork.CHILD_SECONDS)
    parser.add_argument("cases", nargs="*")
    args = parser.parse_args()
    failed = False
    print(sys.version.split()[0], sys.executable, flush=True)
    for case in test_fork.CASES:
        name = " ".join(map(str, case))
        if args.cases and not any(part in name for part in args.cases):
            continue
        start = time.monotonic()
        results = test_fork.run_many(args.runs, *case, parallel=args.parallel, child_seconds=args.child_seconds)
        counts = collections.Counter(ENDS.get(status, "status %s" % status) if not err or status is None
                                     else "wrong" for status, err in results)
        failed |= counts["ok"] != args.runs
        errors = [err.strip()[-200:] for _, err in results if err][:1]
        print("%-28s %s  (%.0f s)%s" % (name, dict(sorted(counts.items())), time.monotonic() - start,
                                        "  e.g. " + errors[0] if errors else ""), flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
