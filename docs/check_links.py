"""Checks that every relative link and picture in README.md and docs/*.md
names a file of the tree, and that each #anchor names a heading there.

    python docs/check_links.py

Prints each link that does not resolve and exits 1 if there is one.
Addresses with a scheme (https:, mailto:) are not followed."""

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
FENCE = re.compile(r"^(```|~~~)")


def anchors(path):
    """GitHub's anchors of the headings of a Markdown file."""
    found = set()
    fenced = False
    for line in path.read_text().splitlines():
        if FENCE.match(line):
            fenced = not fenced
        elif not fenced and line.startswith("#"):
            text = line.lstrip("#").strip().lower()
            text = re.sub(r"[^\w\- ]", "", text)
            found.add(text.replace(" ", "-"))
    return found


def links(path):
    fenced = False
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            for match in LINK.finditer(line):
                yield number, match.group(1)


def main():
    pages = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("**/*.md"))
    broken = checked = 0
    for page in pages:
        for number, target in links(page):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue
            checked += 1
            name, _, anchor = target.partition("#")
            file = (page.parent / name).resolve() if name else page
            problem = None
            if not file.is_file():
                problem = "no such file"
            elif anchor and file.suffix == ".md" and anchor not in anchors(file):
                problem = "no heading #%s" % anchor
            if problem:
                broken += 1
                print("%s:%d: %s: %s" % (page.relative_to(ROOT), number, target, problem))
    print("%d relative links in %d pages, %d broken" % (checked, len(pages), broken))
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
