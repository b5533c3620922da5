"""Counts the poisoned stack that a forced unwind leaves below the cleanup of
run_parts, in the AddressSanitizer build (scripts/sanitize.sh 3.13 makes
.venv/sanitize-py3.13).

    python tools/unwind_poison.py [--python .venv/sanitize-py3.13/bin/python]
                                  [--use-after-return 0|1]

A daemon thread feeds a long signal at workers=-1 while the interpreter
exits (up to 3.13, so that the interpreter ends it with pthread_exit at its
next poll, inside the pool's job).  Under gdb, at pthread_exit the stack
pointer is noted; at stop_parts, which the cleanup of run_parts calls first,
the stack between the two (dead: the frames there were unwound) is read in
the sanitizer's shadow.  Poisoned granules there are what a call of the
cleanup could be reported for, although no variable lives there any more.
With detect_stack_use_after_return=1 the instrumented frames keep their
variables on the sanitizer's own stack instead, and none are found either
way.  Prints the count; needs gdb.
"""

import argparse
import os
import subprocess
import sys
import tempfile

FEED = """
import threading, time
import numpy, tarvex, tarvex_welch
w = tarvex_welch.Welch(tarvex.Tarvex(256, 1000), workers=-1)
x = numpy.random.rand(2 * 10**7)
started = threading.Event()
def loop():
    started.set()
    while True:
        w.feed(x, x)
threading.Thread(target=loop, daemon=True).start()
started.wait()
time.sleep(0.3)
class Slow:  # keeps the exit going until the thread has been unwound
    def __del__(self):
        time.sleep(5)
slow = Slow()
"""

GDB = """
set pagination off
set breakpoint pending on
set startup-with-shell off
handle SIGSEGV nostop noprint
set environment LD_PRELOAD {preload}
set environment PYTHONMALLOC malloc
set environment ASAN_OPTIONS detect_leaks=0:detect_stack_use_after_return={uar}
break pthread_exit
run
set $deep = (unsigned long)$sp
delete
break stop_parts
continue
set $top = (unsigned long)$sp
set $p = $deep
set $n = 0
while $p < $top
  if *(signed char*)(($p >> 3) + 0x7fff8000) != 0
    set $n = $n + 1
  end
  set $p = $p + 8
end
printf "RESULT %d of %d granules poisoned below the cleanup\\n", $n, ($top - $deep) / 8
kill
quit
"""


def runtimes(python):
    module = subprocess.run([python, "-c", "import importlib.util; print(importlib.util.find_spec('tarvex').origin)"],
                            capture_output=True, text=True, check=True).stdout.strip()
    found = {}
    for line in subprocess.run(["ldd", module], capture_output=True, text=True, check=True).stdout.splitlines():
        parts = line.split()
        for lib in ("libasan", "libubsan"):
            if parts and parts[0].startswith(lib + ".so") and len(parts) > 2:
                found[lib] = parts[2]
    return "%s:%s" % (found["libasan"], found["libubsan"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--python", default=".venv/sanitize-py3.13/bin/python")
    parser.add_argument("--use-after-return", default="0", choices=("0", "1"))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as where:
        feed = os.path.join(where, "feed.py")
        script = os.path.join(where, "poison.gdb")
        with open(feed, "w") as f:
            f.write(FEED)
        with open(script, "w") as f:
            f.write(GDB.format(preload=runtimes(args.python), uar=args.use_after_return))
        out = subprocess.run(["gdb", "-batch", "-nx", "-x", script, "--args", args.python, feed],
                             capture_output=True, text=True, timeout=280).stdout
    lines = [line for line in out.splitlines() if line.startswith("RESULT")]
    print(lines[0][len("RESULT "):] if lines else "the cleanup was not reached:\n" + out[-2000:])
    return 0 if lines else 1


if __name__ == "__main__":
    sys.exit(main())
