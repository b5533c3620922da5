"""Runs the exit cases of tests/test_exit.py (the daemon threads' loops and
exit() from C) many times, under load, and keeps the cores of the runs that
crash.

    python tools/exit_stress.py [--runs N] [--jobs N] [--burners N]
                                [--only TEXT] [--keep DIR] [--keep-cores]
                                [--env NAME=VALUE]

Each run is a fresh interpreter (the one running this script), started in a
directory of its own with core dumps allowed (the kernel's core pattern
names the file `core` there), `jobs` at a time, while `burners` processes
spin on the CPU so that threads lose their core at any point of the exit.
A run that ends otherwise than with status 0 and an empty stderr counts
against its case; a hang (no end within the test's timeout) counts as a hang,
which on the free-threaded 3.13 is the interpreter's (tests/test_exit.py).
For every core, gdb writes the backtraces of all threads into the run's
directory under `keep` (the core itself is deleted unless --keep-cores).  One
line per case: runs, crashes (by signal), other failures, hangs; the status
is 0 only when no case had a crash or failure.
"""

import argparse
import collections
import concurrent.futures
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

import test_exit  # noqa: E402


def allow_cores():
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def backtraces(core, out):
    with open(out, "w") as f:
        subprocess.run(["gdb", "-batch", "-nx", "-ex", "set pagination off", "-ex", "info threads",
                        "-ex", "thread apply all bt", sys.executable, core],
                       stdout=f, stderr=subprocess.STDOUT, timeout=300)


def one(name, source, keep, env, keep_cores):
    where = tempfile.mkdtemp(prefix="exit-")
    process = subprocess.Popen([sys.executable, "-c", source], cwd=where, env=env, preexec_fn=allow_cores,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        _, err = process.communicate(timeout=test_exit.TIMEOUT)
        status = process.returncode
    except subprocess.TimeoutExpired:
        process.send_signal(signal.SIGABRT)  # a core of the hang
        _, err = process.communicate()
        status = None
    core = os.path.join(where, "core")
    kept = None
    if os.path.exists(core) or (status not in (0, None)) or err:
        kept = os.path.join(keep, "%s-%s" % (name.replace(" ", "_").replace("/", "_"), os.path.basename(where)))
        shutil.move(where, kept)
        with open(os.path.join(kept, "stderr"), "w") as f:
            f.write(err)
        with open(os.path.join(kept, "source.py"), "w") as f:
            f.write(source)
        if os.path.exists(os.path.join(kept, "core")):
            backtraces(os.path.join(kept, "core"), os.path.join(kept, "backtraces"))
            if not keep_cores:
                os.remove(os.path.join(kept, "core"))
    else:
        shutil.rmtree(where)
    return status, err, kept


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--burners", type=int, default=2)
    parser.add_argument("--only", default="")
    parser.add_argument("--keep", default="build/exit-stress")
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("--keep-cores", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.keep, exist_ok=True)
    env = dict(os.environ)
    for item in args.env:
        key, _, value = item.partition("=")
        env[key] = value
    cases = {name: test_exit.LOOPING.format(setup=setup, call=call)
             for name, (setup, call) in test_exit.LOOPS.items() if args.only in name}
    if args.only in "exit() from C":
        cases["exit() from C"] = test_exit.EXIT_FROM_C
    # A terminated run still stops its burners (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    burners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.burners)]
    bad_cases = 0
    try:
        for name, source in cases.items():
            source = textwrap.dedent(source)
            with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
                results = list(pool.map(lambda _, name=name, source=source: one(name, source, args.keep, env,
                                                                                args.keep_cores),
                                        range(args.runs)))
            signals = collections.Counter(-s for s, _, _ in results if s is not None and s < 0)
            failures = [(s, e[-200:], k) for s, e, k in results if s is not None and (s > 0 or (s == 0 and e))]
            hangs = [k for s, _, k in results if s is None]
            crashes = sum(signals.values())
            print("%-45s runs %d  crashes %d %s  failures %d  hangs %d" % (
                name, len(results), crashes, dict((signal.Signals(s).name, n) for s, n in signals.items()),
                len(failures), len(hangs)), flush=True)
            for s, e, k in failures[:3]:
                print("    status %s: %r (%s)" % (s, e, k), flush=True)
            for s, _, k in results:
                if s is not None and s < 0:
                    print("    %s: %s" % (signal.Signals(-s).name, k), flush=True)
            for k in hangs[:3]:
                print("    hang: %s" % k, flush=True)
            interpreter_hangs = test_exit.INTERPRETER_HANGS
            if crashes or failures or (hangs and not interpreter_hangs):
                bad_cases += 1
    finally:
        for b in burners:
            b.kill()
            b.wait()
    return 1 if bad_cases else 0


if __name__ == "__main__":
    sys.exit(main())
