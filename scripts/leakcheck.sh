#!/usr/bin/env bash
# Leak check: drives every path of the three modules many times and prints, per
# path, what the interpreter's counters changed by; fails unless no path
# leaks and every path ends as it must.
#   scripts/leakcheck.sh [--release [VERSION]] [tools/leakcheck.py arguments]
#
# By default it uses Debian's debug interpreter (python3-dbg, installed with
# apt-get when missing and possible), whose sys.gettotalrefcount() counts
# every reference: the modules are built for it into .venv/debug-pyX.Y, and
# NumPy is rebuilt there from source once, so that its own reference counting
# is counted too (a release-built NumPy changes the total on its own).
# Without a debug interpreter, or with --release, it runs on the release
# interpreter (.venv/pyVERSION, VERSION defaulting to 3.8, or the newest supported
# CPython when 3.8 is missing), counting the
# references of the inputs, results and shared objects and memory blocks.
# Either way tracemalloc's traced memory is counted too: it alone sees raw
# memory (PyMem_RawMalloc), where tarvex_welch keeps its numbers.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

mode=debug
version=
if [ "${1:-}" = --release ]; then
    mode=release
    shift
    take_version "$@"
    shift "$version_args"
fi

debug_python=/usr/bin/python3-dbg

have_debug_interpreter() {
    [ -x "$debug_python" ] && "$debug_python" -c 'import sys, ensurepip, venv; sys.gettotalrefcount' 2>/dev/null
}

install_debug_interpreter() {
    command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ] || return 1
    echo "== installing Debian's debug interpreter (python3-dbg)" >&2
    apt-get update -qq >&2 &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-dbg python3-dev python3-venv >&2
}

if [ "$mode" = debug ] && ! have_debug_interpreter; then
    install_debug_interpreter || true
    if ! have_debug_interpreter; then
        echo "== no debug interpreter to be had: counting with the release interpreter instead" >&2
        mode=release
    fi
fi

if [ "$mode" = debug ]; then
    debug_version=$("$debug_python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    export ESTIMATOR_VENV="$project_root/.venv/debug-py$debug_version"
    # pip under a debug interpreter reports every unclosed file it leaves.
    export PYTHONWARNINGS=ignore
    PYTHON="$debug_python" setup_environment "$debug_version"
    if ! "$venv_python" - <<'EOF'
import glob, os, sysconfig, numpy
# A NumPy built for this interpreter carries its extension suffix ("d" in it).
built_here = glob.glob(os.path.join(os.path.dirname(numpy.__file__), "**",
                                    "_multiarray_umath" + sysconfig.get_config_var("EXT_SUFFIX")),
                       recursive=True)
raise SystemExit(0 if built_here else 1)
EOF
    then
        numpy_version=$("$venv_python" -c 'import numpy; print(numpy.__version__)')
        echo "== building NumPy $numpy_version from source for the debug interpreter (once)" >&2
        "$venv_python" -m pip install --quiet --force-reinstall --no-deps --no-binary numpy \
            "numpy==$numpy_version" -Csetup-args=-Dallow-noblas=true
    fi
    unset PYTHONWARNINGS
else
    setup_environment "$version"
fi

cd "$project_root"
exec "$venv_python" tools/leakcheck.py "$@"
