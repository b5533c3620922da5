#!/usr/bin/env bash
# Builds the modules into a virtual environment and runs the benchmark.
#   scripts/bench.sh [VERSION] [--welch] [benchmark arguments]   (VERSION defaults to 3.8; PYTHON= overrides)
# --welch runs benchmarks/bench_welch.py (Welch accumulation) instead of benchmarks/bench.py.
# matplotlib, for the plot, is installed here when the index has it for this
# interpreter; without it the benchmark prints its tables only.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
version=3.8
if [ $# -gt 0 ] && [[ $1 =~ ^3\.[0-9]+$ ]]; then version=$1; shift; fi
bench=benchmarks/bench.py
if [ "${1:-}" = --welch ]; then bench=benchmarks/bench_welch.py; shift; fi
setup_environment "$version"
cd "$project_root"
"$venv_python" -m pip install --quiet matplotlib ||
    echo "== matplotlib could not be installed: no plot" >&2
# One BLAS thread: the library calls measured here are too small to share out,
# and idle BLAS threads spinning beside the timed loop only add noise.
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-1}
exec "$venv_python" "$bench" "$@"
