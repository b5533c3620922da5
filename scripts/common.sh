# Shared by the project's scripts: finds the interpreter, makes a virtual
# environment for it under .venv/ and installs the modules and their
# dependencies into it.  Source it; then call setup_environment [VERSION].
set -euo pipefail

project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The interpreter to use: $PYTHON if set, else pythonVERSION on PATH, else
# the newest pyenv installation of VERSION.
find_python() {
    local version=$1
    if [ -n "${PYTHON:-}" ]; then
        command -v "$PYTHON" || { echo "PYTHON=$PYTHON is not an interpreter" >&2; return 1; }
        return
    fi
    # A pyenv shim is on PATH for every version pyenv knows; take it only if
    # it really runs this version.
    if "python$version" -c 'import sys' >/dev/null 2>&1; then
        "python$version" -c 'import sys; print(sys.executable)'
        return
    fi
    local root candidate
    root=$( (pyenv root 2>/dev/null) || echo "$HOME/.pyenv")
    candidate=$(ls -d "$root"/versions/"$version".*/bin/python"$version" 2>/dev/null | sort -V | tail -n 1 || true)
    if [ -n "$candidate" ]; then
        echo "$candidate"
        return
    fi
    echo "no Python $version found: put python$version on PATH, install it with pyenv, or set PYTHON=" >&2
    return 1
}

# setup_environment [VERSION]: sets $venv_python to an environment with the
# modules built from this tree and the test tools installed.  The
# environment is .venv/pyX.Y, or $ESTIMATOR_VENV if set (for builds that
# must not replace the normal one: sanitizers, a debug interpreter).
setup_environment() {
    local version=${1:-3.8} python actual venv
    python=$(find_python "$version")
    actual=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    venv="${ESTIMATOR_VENV:-$project_root/.venv/py$actual}"
    if [ ! -x "$venv/bin/python" ]; then
        echo "== making $venv with $python" >&2
        "$python" -m venv "$venv"
        "$venv/bin/python" -m pip install --quiet --upgrade pip
    fi
    venv_python="$venv/bin/python"
    echo "== installing dependencies into $venv" >&2
    "$venv_python" -m pip install --quiet -r "$project_root/requirements-dev.txt"
    echo "== building the modules" >&2
    # The build uses the NumPy of this environment, the one the modules import.
    local settings=()
    if [ "${ESTIMATOR_SANITIZE:-OFF}" = ON ]; then
        settings=(--config-settings=cmake.define.ESTIMATOR_SANITIZE=ON
                  "--config-settings=build-dir=build/sanitize-{wheel_tag}")
    fi
    "$venv_python" -m pip install --quiet --no-build-isolation --no-deps "${settings[@]}" "$project_root"
}
