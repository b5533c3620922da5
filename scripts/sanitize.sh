#!/usr/bin/env bash
# Builds both modules with AddressSanitizer and UndefinedBehaviorSanitizer into
# an environment of their own (.venv/sanitize-pyX.Y, so the normal build in
# .venv/pyX.Y stays as it is) and runs the test suite there, with the
# sanitizer runtime preloaded into the interpreter and every process it starts.
#   scripts/sanitize.sh [VERSION] [pytest arguments]
#   scripts/sanitize.sh --thread [VERSION] [pytest arguments]
# VERSION defaults to 3.8, or the newest supported CPython when 3.8 is
# missing; PYTHON=/path/to/python chooses the interpreter instead.
#
# --thread builds with ThreadSanitizer instead (.venv/tsan-pyX.Y), meant for
# a free-threaded interpreter (3.13t, run with the interpreter lock off), and
# runs the threaded tests unless pytest arguments say otherwise.  The
# reports go to build/tsan-reports/.  The interpreter and NumPy are not
# built with it: it sees the modules' own memory accesses and the C
# library's (malloc, memset), while the ordering that the interpreter makes
# in code not instrumented here (its atomic reference counts, PyMutex,
# critical sections) is invisible to it, so a report whose innermost frames
# are all the interpreter's is counted apart.  Every report with an access
# in the modules' own code fails the run (a process with reports still exits
# as it would, so that the tests judge behaviour alone).
#
# Any sanitizer report fails the run: the reports go to files under
# build/sanitize-reports/, which must stay empty, or for undefined behaviour
# to the output (kept in build/sanitize-output.txt), and the process that
# made one stops (halt_on_error).  The interpreter allocates objects with
# malloc here, so that AddressSanitizer sees them.  LeakSanitizer looks for
# lost memory once all tests have run, in the test process while its
# interpreter is still alive (tools/lsan_plugin.py, which the suite's
# conftest loads): at exit the interpreter leaves its own objects behind by
# design, so no process is checked then.  The interpreter's own memory that
# the check cannot follow is suppressed in tools/lsan.supp; a leak's report
# fails the run like any other.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
thread=false
if [ "${1:-}" = --thread ]; then
    thread=true
    shift
fi
take_version "$@"
shift "$version_args"
choose_python "$version"
if $thread; then
    export ESTIMATOR_SANITIZE=thread
    export ESTIMATOR_VENV=${ESTIMATOR_VENV:-$project_root/.venv/tsan-py$python_version}
    setup_environment
    cd "$project_root"
    module=$("$venv_python" -c 'import importlib.util; print(importlib.util.find_spec("tarvex").origin)')
    tsan=$(ldd "$module" | awk '$1 ~ /^libtsan\.so/ { print $3 }')
    if [ -z "$tsan" ]; then
        echo "$module is not linked against the ThreadSanitizer runtime" >&2
        exit 1
    fi
    reports="$project_root/build/tsan-reports"
    rm -rf "$reports"
    mkdir -p "$reports"
    if [ $# -eq 0 ]; then set -- tests/test_free_threading.py tests/test_threads.py; fi
    if is_free_threaded "$python_version"; then export PYTHON_GIL=${PYTHON_GIL:-0}; fi
    echo "== running $* with $tsan preloaded (PYTHON_GIL=${PYTHON_GIL:-})" >&2
    set +e
    LD_PRELOAD="$tsan${LD_PRELOAD:+:$LD_PRELOAD}" \
    TSAN_OPTIONS="halt_on_error=0:exitcode=0:report_signal_unsafe=0:second_deadlock_stack=1:log_path=$reports/tsan${TSAN_OPTIONS:+:$TSAN_OPTIONS}" \
        "$venv_python" -m pytest -q -p no:cacheprovider "$@"
    status=$?
    set -e
    # A report is the modules' when a frame of either of its two accesses
    # lies in their sources; the others (the interpreter's biased reference
    # counts, NumPy's deallocations, memory handed between threads by the
    # interpreter's own atomics) are counted and kept, not shown.
    summary=$("$venv_python" - "$reports" <<'PY'
import glob, os, re, sys
ours, others = [], 0
for path in sorted(glob.glob(os.path.join(sys.argv[1], "*"))):
    for report in open(path, errors="replace").read().split("==================\n"):
        if "WARNING: ThreadSanitizer" not in report:
            continue
        # The innermost frame of each access: the modules' when it lies in
        # their sources or in a C++ library header inlined there; one in the
        # interpreter's headers (an inlined reference count) is the
        # interpreter's, which synchronises it in code not instrumented here.
        tops = re.findall(r"\n    #0 [^\n]*", report.split("\n  Thread T")[0])
        if any(re.search(r"/src/(estimator|welch|modules)/|/c\+\+/", t) for t in tops):
            ours.append(report)
        else:
            others += 1
for report in ours:
    print(report, file=sys.stderr)
print(len(ours), others)
PY
)
    read -r ours others <<<"$summary"
    echo "ThreadSanitizer: $ours report(s) in the modules' code; $others elsewhere only (interpreter, NumPy), kept in $reports" >&2
    if [ "$ours" != 0 ]; then exit 1; fi
    exit $status
fi

export ESTIMATOR_SANITIZE=ON
export ESTIMATOR_VENV=${ESTIMATOR_VENV:-$project_root/.venv/sanitize-py$python_version}
setup_environment
cd "$project_root"

# The runtimes the sanitized modules were linked against, from the modules
# themselves, so they match the compiler that built them.
# (Found without importing them: they load only with the runtime preloaded.)
module=$("$venv_python" -c 'import importlib.util; print(importlib.util.find_spec("tarvex").origin)')
runtime() {
    ldd "$module" | awk -v lib="$1" '$1 ~ "^" lib "\\.so" { print $3 }'
}
asan=$(runtime libasan)
ubsan=$(runtime libubsan)
if [ -z "$asan" ] || [ -z "$ubsan" ]; then
    echo "$module is not linked against the sanitizer runtimes (asan: '$asan', ubsan: '$ubsan')" >&2
    exit 1
fi

reports="$project_root/build/sanitize-reports"
output="$project_root/build/sanitize-output.txt"
rm -rf "$reports"
mkdir -p "$reports"

# PYTHONMALLOC=malloc: the interpreter takes every object from malloc instead
# of its own pools, so AddressSanitizer sees a freed object as freed (a read
# of a list's items after Python code freed them goes unnoticed otherwise).
# It holds in every process the tests start, as the preload does.
# allocator_may_return_null: an allocation too large to make returns NULL
# (NumPy then raises MemoryError, as without the sanitizer) instead of
# stopping the process.
echo "== running the tests with $asan and $ubsan preloaded" >&2
set +e
PYTHONMALLOC=malloc \
LD_PRELOAD="$asan:$ubsan${LD_PRELOAD:+:$LD_PRELOAD}" \
ASAN_OPTIONS="detect_leaks=1:leak_check_at_exit=0:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1:strict_init_order=1:check_initialization_order=1:detect_stack_use_after_return=1:log_path=$reports/asan" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
LSAN_OPTIONS="suppressions=$project_root/tools/lsan.supp:print_suppressions=0" \
    "$venv_python" -m pytest -q -p no:cacheprovider "$@" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
set -e

# The unrecoverable UndefinedBehaviorSanitizer checks (the build stops at
# the first) print to the standard error of their process whatever its
# log_path says, so their reports are counted in the output as well: the
# tests' own, and those of subprocesses that a failing test shows.
found=$(find "$reports" -type f | sort)
undefined=$(grep -c "runtime error:" "$output" || true)
if [ -n "$found" ] || [ "$undefined" != 0 ]; then
    for f in $found; do
        echo "== sanitizer report $f" >&2
        cat "$f" >&2
    done
    count=$(( $(printf '%s' "$found" | grep -c . || true) + undefined ))
    echo "sanitizers: $count report(s), $undefined of them in the output above" >&2
    exit 1
fi
echo "sanitizers: 0 reports" >&2
exit $status
