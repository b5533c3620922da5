#!/usr/bin/env bash
# Checks the NumPy bounds of the metadata on one interpreter: builds both
# modules against the NumPy headers that pyproject.toml's build requirement
# picks there, then installs the wheel beside the oldest and beside the
# newest NumPy that its runtime requirement admits (each in a new virtual
# environment) and runs the test suite against each pair; last, makes sure
# pip refuses the wheel beside a NumPy just outside the bounds.
#   scripts/numpy-range.sh [VERSION] [pytest arguments]
# VERSION defaults to 3.11, where the range is widest (NumPy 1.25 to the
# last 2.x for it); PYTHON=/path/to/python chooses the interpreter instead.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
take_version "$@"
shift "$version_args"
if [ -z "$version" ] && [ -z "${PYTHON:-}" ]; then version=3.11; fi
choose_python "$version"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The helper reads pyproject.toml and wheel metadata with the standard
# packaging library; it runs in an environment of its own.
helper_env="$work/helper"
newest=$(find_newest)
"${newest#* }" -m venv "$helper_env"
"$helper_env/bin/python" -m pip install --quiet packaging
helper() { "$helper_env/bin/python" - "$@"; }
target=$("$python" -c 'import json, sys; from platform import python_version as v
print(json.dumps({"python_version": "%d.%d" % sys.version_info[:2], "python_full_version": v()}))')

# 1. The build requirement for this interpreter, installed as an isolated
#    build would, then a build that uses exactly it.
mapfile -t build_requires < <(helper "$project_root/pyproject.toml" "$target" <<'PY'
import json, sys, tomllib
from packaging.requirements import Requirement
with open(sys.argv[1], "rb") as f:
    requires = tomllib.load(f)["build-system"]["requires"]
for text in requires:
    r = Requirement(text)
    if r.marker is None or r.marker.evaluate(json.loads(sys.argv[2])):
        print(str(r).split(";")[0])
PY
)
echo "== build requirement for CPython $python_version: ${build_requires[*]}" >&2
"$python" -m venv "$work/build-env"
"$work/build-env/bin/python" -m pip install --quiet --upgrade pip
"$work/build-env/bin/python" -m pip install --quiet "${build_requires[@]}"
headers=$("$work/build-env/bin/python" -c 'import numpy; print(numpy.__version__)')
echo "== building against the headers of NumPy $headers" >&2
"$work/build-env/bin/python" -m pip wheel --quiet --no-deps --no-build-isolation \
    -w "$work/wheel" "--config-settings=build-dir=$work/build" "$project_root"
wheel=$(ls "$work"/wheel/*.whl)

# 2. The runtime requirement on NumPy for this interpreter, from the wheel.
spec=$(helper "$wheel" "$target" <<'PY'
import json, sys, zipfile
from email.parser import HeaderParser
from packaging.requirements import Requirement
z = zipfile.ZipFile(sys.argv[1])
name = next(n for n in z.namelist() if n.endswith(".dist-info/METADATA"))
metadata = HeaderParser().parsestr(z.read(name).decode())
for text in metadata.get_all("Requires-Dist"):
    r = Requirement(text)
    if r.name == "numpy" and (r.marker is None or r.marker.evaluate(json.loads(sys.argv[2]))):
        print(r.specifier)
PY
)
echo "== the wheel admits numpy$spec on CPython $python_version" >&2
# Every release the index has for this interpreter, oldest first, that the
# requirement admits; the oldest is the first that installs as a wheel.
"$python" -m pip index versions numpy 2>/dev/null | sed -n 's/^Available versions: //p' \
    > "$work/versions.txt"
mapfile -t admitted < <(helper "$spec" "$work/versions.txt" <<'PY'
import sys
from packaging.specifiers import SpecifierSet
from packaging.version import Version
spec = SpecifierSet(sys.argv[1])
with open(sys.argv[2]) as f:
    versions = sorted({Version(v.strip()) for v in f.read().split(",") if v.strip()})
print("\n".join(str(v) for v in versions if v in spec))
PY
)
[ ${#admitted[@]} -gt 0 ] || { echo "the index has no NumPy in numpy$spec" >&2; exit 1; }

# 3. The suite against a NumPy: a new environment with the wheel, that NumPy
#    (a wheel, never a source build), and the test tools.
run_with() {
    local numpy=$1 env="$work/env-$1"
    shift
    "$python" -m venv "$env"
    "$env/bin/python" -m pip install --quiet --upgrade pip
    echo "numpy==$numpy" > "$work/constraint.txt"
    "$env/bin/python" "$project_root/tools/requirements.py" test > "$env/requirements.txt"
    "$env/bin/python" -m pip install --quiet --only-binary numpy -c "$work/constraint.txt" \
        -r "$env/requirements.txt" "$wheel" || return 2
    local got
    got=$("$env/bin/python" -c 'import numpy, scipy; print(numpy.__version__, "with SciPy", scipy.__version__)')
    echo "== NumPy $headers headers, running with NumPy $got" >&2
    (cd "$project_root" && "$env/bin/python" -m pytest -q -p no:cacheprovider "$@") || return 1
    pairs+=("built against NumPy $headers, run with NumPy $got: suite passed")
}
# first_that_runs VERSIONS...: runs the suite with the first NumPy of
# VERSIONS that installs; fails if the suite fails or none installs.
first_that_runs() {
    local candidate
    for candidate in "$@"; do
        run_with "$candidate" "${pytest_args[@]}" && { tried=$candidate; return 0; }
        [ $? = 2 ] || return 1
        echo "== NumPy $candidate does not install here as a wheel: trying the next" >&2
    done
    return 1
}
pytest_args=("$@")
pairs=()
status=0
tried=
first_that_runs "${admitted[@]}" || status=1
oldest=$tried
mapfile -t newest_first < <(printf '%s\n' "${admitted[@]}" | tac)
if [ "${newest_first[0]}" != "$oldest" ]; then
    first_that_runs "${newest_first[@]}" || status=1
fi

# 4. Just outside the bounds, pip must refuse the wheel.
outside=$(helper "$spec" <<'PY'
import sys
from packaging.specifiers import SpecifierSet
for s in SpecifierSet(sys.argv[1]):
    if s.operator == ">=":
        major, minor = s.version.split(".")[:2]
        print("numpy<%s.%s" % (major, minor))
PY
)
for requirement in $outside; do
    answer=$("$python" -m pip install --dry-run --only-binary numpy "$wheel" "$requirement" 2>&1) || true
    if grep -q ResolutionImpossible <<<"$answer"; then
        pairs+=("pip refuses the wheel beside $requirement")
    else
        echo "pip does not refuse the wheel beside $requirement:" >&2
        echo "$answer" | grep -v '^WARNING: Location' >&2
        status=1
    fi
done

printf '== %s\n' "${pairs[@]}"
exit $status
