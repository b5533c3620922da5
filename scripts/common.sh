# Shared by the project's scripts: finds the interpreter, makes a virtual
# environment for it under .venv/ and installs the modules and their
# dependencies into it.  Source it; then call setup_environment [VERSION].
set -euo pipefail

project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=
python_version=

# The CPython versions the modules are built and tested for, the target first.
supported_versions=(3.8 3.9 3.10 3.11 3.12 3.13)

# take_version ARGS...: if the first argument looks like an interpreter
# version (3.11, 2.7), sets $version to it and $version_args to 1 (the
# number of arguments to shift); otherwise leaves $version empty.
take_version() {
    version=
    version_args=0
    if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+\.[0-9]+$ ]]; then
        version=$1
        version_args=1
    fi
}

is_supported() {
    local v
    for v in "${supported_versions[@]}"; do [ "$v" = "$1" ] && return 0; done
    return 1
}

# probe_python CANDIDATE: prints "X.Y EXECUTABLE" if CANDIDATE runs and is
# CPython, else nothing (a pyenv shim of a version pyenv lacks fails here).
probe_python() {
    local answer
    answer=$("$1" -c 'import sys; sys.implementation.name == "cpython" and print("%d.%d %s" % (sys.version_info[:2] + (sys.executable,)))' 2>/dev/null) || true
    if [[ $answer =~ ^[0-9]+\.[0-9]+\ /. ]]; then echo "$answer"; fi
}

# find_version VERSION: prints the executable of a CPython VERSION: pythonVERSION
# on PATH if it really runs that version, else the newest pyenv installation
# of it.  Fails quietly when there is none.
find_version() {
    local version=$1 found root candidate
    found=$(probe_python "python$version")
    if [ "${found%% *}" = "$version" ]; then
        echo "${found#* }"
        return
    fi
    root=${PYENV_ROOT:-$( (pyenv root 2>/dev/null) || echo "$HOME/.pyenv")}
    for candidate in $(ls -d "$root"/versions/"$version".*/bin/python"$version" 2>/dev/null | sort -Vr); do
        found=$(probe_python "$candidate")
        if [ "${found%% *}" = "$version" ]; then
            echo "$candidate"
            return
        fi
    done
    return 1
}

# find_python [VERSION]: prints the interpreter to use and sets nothing.
#   - PYTHON=... wins; it must be a supported CPython, and agree with VERSION
#     when one is given as well;
#   - VERSION given: that CPython, which must be supported and installed;
#   - neither: CPython 3.8, the target, or else the newest supported CPython
#     found (3.13 down to 3.9), saying which.
# Everything is checked before anything is installed; messages go to stderr.
find_python() {
    local version=${1:-} found actual
    local supported="${supported_versions[*]}"
    if [ -n "$version" ] && ! is_supported "$version"; then
        echo "Python $version is not supported: use one of ${supported// /, }" >&2
        return 1
    fi
    if [ -n "${PYTHON:-}" ]; then
        found=$(probe_python "$PYTHON")
        if [ -z "$found" ]; then
            echo "PYTHON=$PYTHON is not a CPython interpreter" >&2
            return 1
        fi
        actual=${found%% *}
        if ! is_supported "$actual"; then
            echo "PYTHON=$PYTHON is CPython $actual, which is not supported: use one of ${supported// /, }" >&2
            return 1
        fi
        if [ -n "$version" ] && [ "$version" != "$actual" ]; then
            echo "PYTHON=$PYTHON is CPython $actual, but version $version was asked for: give one or make them agree" >&2
            return 1
        fi
        echo "${found#* }"
        return
    fi
    if [ -n "$version" ]; then
        find_version "$version" && return
        echo "no CPython $version found: put python$version on PATH, install it with pyenv, or set PYTHON=" >&2
        return 1
    fi
    find_version "${supported_versions[0]}" && return
    if found=$(find_newest); then
        echo "== no CPython ${supported_versions[0]} found: using CPython ${found%% *} (${found#* })" >&2
        echo "${found#* }"
        return
    fi
    echo "no supported CPython (${supported// /, }) found: install one with pyenv or set PYTHON=" >&2
    return 1
}

# find_newest: prints "X.Y EXECUTABLE" of the newest supported CPython found.
find_newest() {
    local v found
    for ((v = ${#supported_versions[@]} - 1; v >= 0; v--)); do
        if found=$(find_version "${supported_versions[v]}"); then
            echo "${supported_versions[v]} $found"
            return
        fi
    done
    return 1
}

# choose_python [VERSION]: sets $python to the interpreter find_python picks
# and $python_version to its X.Y.
choose_python() {
    python=$(find_python "${1:-}")
    python_version=$(probe_python "$python")
    python_version=${python_version%% *}
}

# setup_environment [VERSION]: sets $venv_python to an environment with the
# modules built from this tree and the test tools installed.  The
# environment is .venv/pyX.Y, or $ESTIMATOR_VENV if set (for builds that
# must not replace the normal one: sanitizers, a debug interpreter).  The
# build folder lives inside the environment (.venv/ is ignored): it is used
# by this non-isolated build only, and a new environment starts afresh.
setup_environment() {
    [ -n "${python:-}" ] || choose_python "${1:-}"
    local venv="${ESTIMATOR_VENV:-$project_root/.venv/py$python_version}"
    if [ ! -x "$venv/bin/python" ]; then
        echo "== making $venv with $python" >&2
        "$python" -m venv "$venv"
        "$venv/bin/python" -m pip install --quiet --upgrade pip
    fi
    venv_python="$venv/bin/python"
    echo "== installing dependencies into $venv" >&2
    "$venv_python" -m pip install --quiet -r "$project_root/requirements-dev.txt"
    echo "== building the modules with CPython $python_version" >&2
    # The build uses the NumPy of this environment, the one the modules import.
    local settings=("--config-settings=build-dir=$venv/build/{wheel_tag}")
    if [ "${ESTIMATOR_SANITIZE:-OFF}" = ON ]; then
        settings+=(--config-settings=cmake.define.ESTIMATOR_SANITIZE=ON)
    fi
    "$venv_python" -m pip install --quiet --no-build-isolation --no-deps "${settings[@]}" "$project_root"
}
