#!/usr/bin/env bash
# Builds both modules with AddressSanitizer and UndefinedBehaviorSanitizer into
# an environment of their own (.venv/sanitize-pyX.Y, so the normal build in
# .venv/pyX.Y stays as it is) and runs the test suite there, with the
# sanitizer runtime preloaded into the interpreter and every process it starts.
#   scripts/sanitize.sh [VERSION] [pytest arguments]
# VERSION defaults to 3.8, or the newest supported CPython when 3.8 is
# missing; PYTHON=/path/to/python chooses the interpreter instead.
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
take_version "$@"
shift "$version_args"
choose_python "$version"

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
