"""Prints what pyproject.toml asks to be installed, one requirement a line,
for `pip install -r`: the scripts' environments are made from it, so that
pyproject.toml is the one list.

    python tools/requirements.py [--build] [EXTRA ...]

--build adds the [build-system] requirements (the scripts build without
isolation); then come the project's dependencies and those of each EXTRA,
where an extra that names the project's own extras (`tarvex[plot]`) has
them in its place.  Markers are left for pip to evaluate."""

import argparse
import os
import re

try:
    import tomllib
except ImportError:  # Python before 3.11: the parser that pip carries
    from pip._vendor import tomli as tomllib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAMED = re.compile(r"^\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*\[([^\]]*)\]\s*$")


def normal(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def requirements(build, extras):
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)
    own, optional = normal(project["project"]["name"]), project["project"].get("optional-dependencies", {})
    lines = list(project["build-system"]["requires"]) if build else []
    lines += project["project"].get("dependencies", [])
    seen = set()

    def add(extra):
        if extra in seen:
            return
        if extra not in optional:
            raise SystemExit("pyproject.toml has no extra %r" % extra)
        seen.add(extra)
        for line in optional[extra]:
            named = NAMED.match(line)
            if named and normal(named.group(1)) == own:
                for inner in named.group(2).split(","):
                    add(inner.strip())
            else:
                lines.append(line)

    for extra in extras:
        add(extra)
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", action="store_true", help="with the [build-system] requirements")
    parser.add_argument("extras", nargs="*")
    args = parser.parse_args()
    print("\n".join(requirements(args.build, args.extras)))


if __name__ == "__main__":
    main()
