#!/usr/bin/env bash
# Builds the modules into a virtual environment and runs the benchmark.
#   scripts/bench.sh [VERSION] [--welch | --calls | --floors | --coverage | --dask | --matrix-fixed] [benchmark arguments]
# VERSION defaults to 3.8, or the newest supported CPython when 3.8 is
# missing; PYTHON=/path/to/python chooses the interpreter instead.
# --welch runs benchmarks/bench_welch.py (Welch accumulation) instead of benchmarks/bench.py;
# --calls runs benchmarks/bench_calls.py (the one-call functions on SciPy's calls:
# many channels, either axis, complex, the median, one call against one feed);
# --floors runs benchmarks/bench_welch.py --floor-targets (Welch and WelchMatrix
# against the fastest floor of the run, pyFFTW's or the module's own transform,
# with their CPU times and the vector width chosen beside each one forced;
# 10^7 samples, --sizes 7,8 adds 10^8).
# --coverage runs benchmarks/coverage.py (the error bars' coverage over 10,000 trials).
# --dask runs benchmarks/bench_dask.py (the one-call functions on a Zarr store
# over local Dask clusters of 1 to 15 worker processes, and the peers).
# --matrix-fixed runs benchmarks/bench_matrix_fixed.py (WelchMatrix's fixed costs
# at 64 to 256 channels against one pass of memory over its sums).
# The benchmark's exit status is the script's: non-zero when a target it
# prints is NOT MET.
# matplotlib, for the plot, is installed here when the index has it for this
# interpreter; without it the benchmark prints its tables only.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
take_version "$@"
shift "$version_args"
bench=benchmarks/bench.py
case "${1:-}" in
    --welch) bench=benchmarks/bench_welch.py; shift ;;
    --calls) bench=benchmarks/bench_calls.py; shift ;;
    --floors) bench=benchmarks/bench_welch.py; shift; set -- --floor-targets "$@" ;;
    --coverage) bench=benchmarks/coverage.py; shift ;;
    --dask) bench=benchmarks/bench_dask.py; shift ;;
    --matrix-fixed) bench=benchmarks/bench_matrix_fixed.py; shift ;;
esac
setup_environment "$version"
cd "$project_root"
if [ "$bench" = benchmarks/coverage.py ]; then exec "$venv_python" "$bench" "$@"; fi
"$venv_python" -m pip install --quiet matplotlib ||
    echo "== matplotlib could not be installed: no plot" >&2
# The Welch benchmarks' transform floors use pyFFTW (FFTW's planned
# transforms; a benchmark-only dependency, never shipped).
if [ "$bench" = benchmarks/bench_dask.py ]; then
    # A peer of the Dask benchmark, and zarr where the test extra leaves it out.
    "$venv_python" -m pip install --quiet xrft zarr ||
        echo "== xrft or zarr could not be installed: the benchmark says what it lacks" >&2
elif [ "$bench" != benchmarks/bench.py ] && [ "$bench" != benchmarks/bench_matrix_fixed.py ]; then
    "$venv_python" -m pip install --quiet pyfftw ||
        echo "== pyfftw could not be installed: the fft floor is scipy.fft's, no fused floor" >&2
fi
# One BLAS thread: the library calls measured here are too small to share out,
# and idle BLAS threads spinning beside the timed loop only add noise.
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-1}
exec "$venv_python" "$bench" "$@"
