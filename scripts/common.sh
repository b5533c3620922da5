# Shared by the project's scripts: finds the interpreter, makes a virtual
# environment for it under .venv/ and installs the modules and their
# dependencies into it.  Source it; then call setup_environment [VERSION]
# (and run_lint to check the tree's formatting).
set -euo pipefail

project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=
python_version=

# The CPython versions the modules are built and tested for, the target
# first, then the others oldest to newest, then the free-threaded builds
# (X.Yt: built with the interpreter lock disabled).
supported_versions=(3.8 3.9 3.10 3.11 3.12 3.13 3.14 3.15 3.13t)

# take_version ARGS...: if the first argument looks like an interpreter
# version (3.11, 2.7, 3.13t), sets $version to it and $version_args to 1
# (the number of arguments to shift); otherwise leaves $version empty.
take_version() {
    version=
    version_args=0
    if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+\.[0-9]+t?$ ]]; then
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
# CPython ("X.Yt EXECUTABLE" for a free-threaded build), else nothing (a
# pyenv shim of a version pyenv lacks fails here).
probe_python() {
    local answer
    answer=$("$1" -c 'import sys, sysconfig; sys.implementation.name == "cpython" and print("%d.%d%s %s" % (sys.version_info[:2] + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "", sys.executable)))' 2>/dev/null) || true
    if [[ $answer =~ ^[0-9]+\.[0-9]+t?\ /. ]]; then echo "$answer"; fi
}

# is_free_threaded VERSION: whether VERSION names a free-threaded build.
is_free_threaded() { [[ $1 == *t ]]; }

# find_version VERSION: prints the executable of a CPython VERSION: pythonVERSION
# on PATH if it really runs that version, else the newest pyenv installation
# of it (pyenv names a free-threaded 3.13 "3.13.N" + "t").  Fails quietly
# when there is none.
find_version() {
    local version=$1 found root candidate
    local release=${version%t} suffix=${version#"${version%t}"}
    found=$(probe_python "python$version")
    if [ "${found%% *}" = "$version" ]; then
        echo "${found#* }"
        return
    fi
    root=${PYENV_ROOT:-$( (pyenv root 2>/dev/null) || echo "$HOME/.pyenv")}
    for candidate in $(ls -d "$root"/versions/"$release".*"$suffix"/bin/python"$version" 2>/dev/null | sort -Vr); do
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
#     with the interpreter lock found (3.15 down to 3.9), saying which.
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

# find_newest: prints "X.Y EXECUTABLE" of the newest supported CPython with
# the interpreter lock found (the tools the scripts install need no other).
find_newest() {
    local v found
    for ((v = ${#supported_versions[@]} - 1; v >= 0; v--)); do
        is_free_threaded "${supported_versions[v]}" && continue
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

# prefer_wheels_if_free_threaded: on a free-threaded interpreter, has pip
# take the newest release that has a wheel for it over a newer one that has
# only sources (matplotlib's sources fetch libraries from the network as
# they build), and take only wheels of the test tools whose sources need a
# Rust toolchain (newer hypothesis releases, mypy's ast-serialize).  What
# has no wheel for the build at all (psutil, msgpack, PyYAML, tornado, all
# plain C) builds from source.
prefer_wheels_if_free_threaded() {
    if is_free_threaded "$python_version"; then
        export PIP_PREFER_BINARY=1 PIP_ONLY_BINARY=hypothesis,ast-serialize
    fi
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
    prefer_wheels_if_free_threaded
    # pyproject.toml's lists: the build's requirements and the "dev" extra.
    # pythran is there only for the FFT header its wheel carries: without its
    # own dependencies, which would pin an old setuptools on some versions.
    "$venv_python" "$project_root/tools/requirements.py" --build dev > "$venv/requirements.txt"
    grep -v '^pythran' "$venv/requirements.txt" > "$venv/requirements-deps.txt" || true
    "$venv_python" -m pip install --quiet -r "$venv/requirements-deps.txt"
    "$venv_python" -m pip install --quiet --no-deps $(grep '^pythran' "$venv/requirements.txt")
    echo "== building the modules with CPython $python_version" >&2
    # The build uses the NumPy of this environment, the one the modules import.
    local settings=("--config-settings=build-dir=$venv/build/{wheel_tag}")
    if [ "${ESTIMATOR_SANITIZE:-OFF}" != OFF ]; then
        # Unstripped, so that the reports name our files and lines.
        settings+=("--config-settings=cmake.define.ESTIMATOR_SANITIZE=$ESTIMATOR_SANITIZE"
                   --config-settings=install.strip=false)
    fi
    "$venv_python" -m pip install --quiet --no-build-isolation --no-deps "${settings[@]}" "$project_root"
}

# run_lint: ruff over the Python of the tree and, where the tree has a
# .clang-format, clang-format over the C++ of src/, both from the environment
# that setup_environment made (pinned in pyproject.toml's "lint" extra), then
# the docs' checks (the API reference current, the links whole).  Prints what
# any finds; fails if any finds anything.
run_lint() {
    local bin status=0
    bin=$(dirname "$venv_python")
    echo "== ruff check" >&2
    "$bin/ruff" check --quiet "$project_root" || status=1
    if [ -f "$project_root/.clang-format" ]; then
        echo "== clang-format --dry-run" >&2
        find "$project_root/src" \( -name '*.hpp' -o -name '*.cpp' \) -print0 | sort -z \
            | xargs -0 -r "$bin/clang-format" --dry-run --Werror || status=1
    fi
    # The API reference is made from the stubs: it must say what they say,
    # and every link of the docs must name a file of the tree.
    echo "== docs/make_api.py --check, docs/check_links.py" >&2
    "$venv_python" "$project_root/docs/make_api.py" --check || status=1
    "$venv_python" "$project_root/docs/check_links.py" >/dev/null || status=1
    return "$status"
}
