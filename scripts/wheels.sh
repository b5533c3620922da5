#!/usr/bin/env bash
# Builds, repairs, checks and tests the wheel for every supported CPython,
# each from the sdist (scripts/wheel.sh for each: 3.8 to 3.15 and the
# free-threaded 3.13t), going on past a failure, and prints the wheels with
# their sizes.  Each interpreter is found as scripts/test.sh finds it
# (pythonX.Y on PATH, or pyenv); put the ones pyenv lacks (python3.14,
# python3.15, python3.13t) on PATH.
#   scripts/wheels.sh [pytest arguments]
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
if [ -n "${PYTHON:-}" ]; then
    echo "PYTHON= names one interpreter; scripts/wheels.sh builds for all of them" >&2
    exit 1
fi
# Every interpreter must be there before the first build starts.
for version in "${supported_versions[@]}"; do
    find_python "$version" >/dev/null
done
failed=()
built=()
for version in "${supported_versions[@]}"; do
    echo "== CPython $version" >&2
    if "$project_root/scripts/wheel.sh" "$version" "$@"; then
        tag=${version/./}
        built+=("$(ls -t "$project_root"/dist/*-cp"${tag%t}"-cp"$tag"-*.whl | head -n 1)")
    else
        failed+=("$version")
    fi
done
echo "== wheels (bytes):"
for wheel in "${built[@]}"; do
    printf '%9d  %s\n' "$(stat -c %s "$wheel")" "dist/$(basename "$wheel")"
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "== failed on CPython ${failed[*]}"
    exit 1
fi
