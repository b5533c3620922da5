"""Writes docs/api.md, the API reference, from the type stubs and the
package's Python files, read with `ast` (nothing is imported or built).

    python docs/make_api.py            # rewrites docs/api.md
    python docs/make_api.py --check    # exits 1 if docs/api.md is not what it would write

Sources, for each of the modules `tarvex`, `morvane` and `tarvex_welch`:
- stubs/<module>-stubs/**/*.pyi, the stub-only packages;
- python/tarvex_welch/**/*.pyi and *.py, the package's own stubs (such as
  `_core.pyi` beside the extension) and its annotated Python.
A module's public names are the `__all__` of its top module (the stub, else
the package's `__init__.py`), or its names without a leading underscore.
Each name is documented where a type checker would find it: the stub
package first (PEP 561), then a `.pyi` in the package, then the `.py`; a
name that a file only imports (`from ._core import Welch`) is followed to
the module it comes from.  So the reference stays right whether a text lives
in stubs/ or beside the code.  Runs on Python 3.8 and newer.
"""

import argparse
import ast
import importlib.util
import inspect
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "docs" / "api.md"
MODULES = ["tarvex_welch", "tarvex", "morvane"]
# The order of the reference, as the user guide reads: the calls in SciPy's
# terms first, then the set-up, the streaming objects and their helpers.
# Names not listed follow in the order of __all__.
FIRST = ["csd", "welch", "coherence", "csd_matrix", "Framing", "Welch", "WelchMatrix", "WelchChannels", "segments",
         "accumulate", "Tarvex", "MemoryView"]


class Source:
    """One parsed file: its module name, its kind's rank (lower wins) and its text."""

    def __init__(self, path, module, rank, text=None):
        self.path = path
        self.module = module
        self.rank = rank
        self.text = path.read_text() if text is None else text
        self.tree = ast.parse(self.text, str(path))

    def segment(self, node):
        return ast.get_source_segment(self.text, node)

    def relative(self):
        return self.path.relative_to(ROOT).as_posix()


def module_name(parts):
    parts = list(parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def apitext():
    spec = importlib.util.spec_from_file_location("apitext", ROOT / "tools" / "apitext.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def collect():
    """Every source file, by module name, best first."""
    found = {}
    for path in sorted((ROOT / "stubs").glob("*-stubs/**/*.pyi")):
        rel = path.relative_to(ROOT / "stubs").with_suffix("")
        package = rel.parts[0][:-len("-stubs")]
        found.setdefault(module_name((package,) + rel.parts[1:]), []).append(Source(path, None, 0))
    # A module's stub of its own joined with the text the estimator modules
    # share, as the build joins them (tools/apitext.py).
    shared = ROOT / "stubs" / "estimator.pyi"
    for path in sorted((ROOT / "stubs").glob("*.pyi")):
        if path != shared:
            text = apitext().merged_stub(str(shared), str(path)) if shared.exists() else None
            found.setdefault(path.stem, []).append(Source(path, None, 0, text))
    for suffix, rank in ((".pyi", 1), (".py", 2)):
        for path in sorted((ROOT / "python").glob("**/*" + suffix)):
            rel = path.relative_to(ROOT / "python").with_suffix("")
            found.setdefault(module_name(rel.parts), []).append(Source(path, None, rank))
    for module, sources in found.items():
        for source in sources:
            source.module = module
        sources.sort(key=lambda s: s.rank)
    return found


def exported(sources):
    """The public names of a module: its best file's __all__, else its public definitions."""
    for source in sources:
        for node in source.tree.body:
            if isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id == "__all__"
                                                    for t in node.targets):
                return list(ast.literal_eval(node.value))
    names = []
    for node in sources[0].tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)) and not node.name.startswith("_"):
            names.append(node.name)
    return names


def resolve(found, module, name, seen=()):
    """(source, node) of the definition of `module.name`, following imports."""
    if (module, name) in seen:
        return None
    for source in found.get(module, []):
        for node in source.tree.body:
            if isinstance(node, (ast.ClassDef, ast.FunctionDef)) and node.name == name:
                return source, node
        for node in source.tree.body:
            if isinstance(node, ast.ImportFrom):
                for alias in node.names:
                    if (alias.asname or alias.name) == name:
                        target = imported_module(module, source, node)
                        hit = resolve(found, target, alias.name, seen + ((module, name),))
                        if hit:
                            return hit
    return None


def imported_module(module, source, node):
    if not node.level:
        return node.module
    package = module.split(".")
    if source.path.stem != "__init__":
        package = package[:-1]
    package = package[:len(package) - (node.level - 1)]
    return ".".join(package + ([node.module] if node.module else []))


# Rendering --------------------------------------------------------------------

def signature(source, function, skip_first):
    a = function.args
    posonly = list(getattr(a, "posonlyargs", []))
    positional = posonly + list(a.args)
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    parts = []
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        if not (skip_first and i == 0):
            parts.append(parameter(source, arg, default))
        if parts and i == len(posonly) - 1:
            parts.append("/")
    if a.vararg:
        parts.append("*" + parameter(source, a.vararg, None))
    elif a.kwonlyargs:
        parts.append("*")
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        parts.append(parameter(source, arg, default))
    if a.kwarg:
        parts.append("**" + parameter(source, a.kwarg, None))
    text = "(" + ", ".join(parts) + ")"
    if function.returns is not None:
        text += " -> " + flat(source.segment(function.returns))
    return text


def default_text(source, default):
    """A default as the reader sees it at run time: a module-level name
    bound to a constant, or to a call of one constant (fs's default, a
    float of its own), reads as that constant."""
    if isinstance(default, ast.Name):
        for node in source.tree.body:
            targets = node.targets if isinstance(node, ast.Assign) else \
                [node.target] if isinstance(node, ast.AnnAssign) else []
            if not any(isinstance(t, ast.Name) and t.id == default.id for t in targets):
                continue
            value = node.value
            if isinstance(value, ast.Call) and len(value.args) == 1 and not value.keywords:
                value = value.args[0]
            if isinstance(value, ast.Constant):
                return repr(value.value)
    return flat(source.segment(default))


def parameter(source, arg, default):
    text = arg.arg
    if arg.annotation is not None:
        text += ": " + flat(source.segment(arg.annotation))
        if default is not None:
            text += " = " + default_text(source, default)
    elif default is not None:
        text += "=" + default_text(source, default)
    return text


def flat(text):
    return " ".join(text.split())


def docstring(node):
    return ast.get_docstring(node) or ""


def documented_attributes(source, body):
    """(name, annotation, docstring) of the annotated names of a body, each
    with the string that follows it, if any."""
    out = []
    for i, node in enumerate(body):
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) \
                and not node.target.id.startswith("_"):
            doc = ""
            following = body[i + 1] if i + 1 < len(body) else None
            if isinstance(following, ast.Expr) and isinstance(following.value, ast.Constant) \
                    and isinstance(following.value.value, str):
                doc = inspect.cleandoc(following.value.value)
            out.append((node.target.id, flat(source.segment(node.annotation)), doc))
    return out


def decorated(node, name):
    return any(isinstance(d, ast.Name) and d.id == name for d in node.decorator_list)


def property_assignments(source, body):
    """name = property(..., doc="...") in a class body (the package's Python)."""
    out = []
    for node in body:
        if isinstance(node, ast.Assign) and isinstance(node.value, ast.Call) \
                and isinstance(node.value.func, ast.Name) and node.value.func.id == "property":
            doc = ""
            for keyword in node.value.keywords:
                if keyword.arg == "doc" and isinstance(keyword.value, ast.Constant):
                    doc = keyword.value.value
            for target in node.targets:
                if isinstance(target, ast.Name):
                    out.append((target.id, "", doc))
    return out


def paragraph(text):
    return text.strip() + "\n\n" if text.strip() else ""


def render_function(source, node, heading, owner, method):
    out = "%s `%s.%s%s`\n\n" % (heading, owner, node.name, signature(source, node, method))
    return out + paragraph(docstring(node))


def render_class(source, node, module):
    body = node.body
    constructor = None
    for member in body:
        if isinstance(member, ast.FunctionDef) and member.name in ("__new__", "__init__"):
            constructor = member
            if member.name == "__init__":
                break
    sig = signature(source, constructor, True) if constructor else ""
    if sig.endswith(" -> None"):
        sig = sig[:-len(" -> None")]
    elif " -> " in sig:
        sig = sig[:sig.rindex(" -> ")]
    out = "### class `%s.%s%s`\n\n" % (module, node.name, sig)
    bases = [flat(source.segment(b)) for b in node.bases if not flat(source.segment(b)) == "object"]
    if bases:
        out += "Bases: %s.\n\n" % ", ".join("`%s`" % b for b in bases)
    if any(isinstance(d, ast.Name) and d.id == "type_check_only" for d in node.decorator_list):
        out += "For type checking only: the stubs name this type, the module does not bind it.\n\n"
    out += paragraph(docstring(node))
    if constructor is not None:
        out += paragraph(docstring(constructor))
    rows = documented_attributes(source, body) + property_assignments(source, body)
    methods, special = [], []
    seen = set()
    for member in body:
        if not isinstance(member, ast.FunctionDef) or member.name in seen:
            continue
        if decorated(member, "property"):
            returns = flat(source.segment(member.returns)) if member.returns is not None else ""
            rows.append((member.name, returns, docstring(member)))
            seen.add(member.name)
        elif member.name.startswith("__"):
            if member.name not in ("__new__", "__init__"):
                special.append(member.name)
                seen.add(member.name)
        elif not member.name.startswith("_"):
            methods.append(member)
            seen.add(member.name)
    for member in methods:
        out += render_function(source, member, "####", node.name, True)
    if rows:
        out += "Attributes (read-only unless said):\n\n"
        for name, annotation, doc in rows:
            kind = " (`%s`)" % annotation if annotation else ""
            out += "- `%s`%s: %s\n" % (name, kind, " ".join(doc.split()) or "-")
        out += "\n"
    if special:
        out += "Special methods: %s.\n\n" % ", ".join("`%s`" % s for s in special)
    return out


def aliases(source):
    """The private type aliases and protocols of a file that its signatures use."""
    out = []
    for node in source.tree.body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name) \
                and node.targets[0].id.startswith("_") and node.targets[0].id != "__all__":
            name = node.targets[0].id
            out.append((name, "- `%s = %s`" % (name, flat(source.segment(node.value)))))
        elif isinstance(node, ast.ClassDef) and node.name.startswith("_"):
            members = [m.name for m in node.body if isinstance(m, ast.FunctionDef)]
            doc = " ".join(docstring(node).split())
            out.append((node.name, "- `%s`: %s (%s)" % (node.name, doc or "a protocol",
                                                         ", ".join("`%s`" % m for m in members))))
    return out


def render_module(found, module):
    sources = found.get(module)
    if not sources:
        return ""
    out = "## `%s`\n\n" % module
    out += paragraph(next((docstring(s.tree) for s in sources if docstring(s.tree)), ""))
    used = []
    body = ""
    names = exported(sources)
    given = {n: i for i, n in enumerate(names)}  # list.sort empties the list while it sorts
    names.sort(key=lambda n: (FIRST.index(n), 0) if n in FIRST else (len(FIRST), given[n]))
    for name in names:
        hit = resolve(found, module, name)
        if hit is None:
            body += "### `%s.%s`\n\nNo definition found in the stubs or the package.\n\n" % (module, name)
            continue
        source, node = hit
        if source not in used:
            used.append(source)
        if isinstance(node, ast.ClassDef):
            body += render_class(source, node, module)
        else:
            body += render_function(source, node, "###", module, False)
    for source in sources:
        rows = documented_attributes(source, source.tree.body)
        for name, annotation, doc in rows:
            if not name.startswith("_"):
                body += "### `%s.%s: %s`\n\n%s" % (module, name, annotation, paragraph(doc))
    out += body
    types = []
    candidates = [pair for source in used for pair in aliases(source)]
    text = body
    for _ in range(3):  # an alias may be used only inside another one
        for name, row in candidates:
            if row not in types and re.search(r"(?<![\w.])%s\b" % re.escape(name), text):
                types.append(row)
                text += row
    if types:
        out += "### Types used above (`%s`)\n\n%s\n\n" % (module, "\n".join(types))
    out += "Sources: %s.\n\n" % ", ".join("`%s`" % s.relative() for s in used)
    return out


def render():
    found = collect()
    out = ("# API reference\n\n"
           "<!-- Generated by docs/make_api.py from the stubs and the package's Python: "
           "edit those and run `python docs/make_api.py`, not this file. -->\n\n"
           "The signatures and texts of the three modules, as the type stubs and the package give them. "
           "The [user guide](guide.md) shows them at work.\n\n")
    out += "".join("- [`%s`](#%s)\n" % (m, m) for m in MODULES if m in found) + "\n"
    for module in MODULES:
        out += render_module(found, module)
    return out.rstrip("\n") + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="exit 1 if docs/api.md is out of date")
    args = parser.parse_args(argv)
    text = render()
    if args.check:
        if not OUT.exists() or OUT.read_text() != text:
            print("%s is out of date: run python docs/make_api.py" % OUT.relative_to(ROOT))
            return 1
        return 0
    OUT.write_text(text)
    print("wrote %s" % OUT.relative_to(ROOT))
    return 0


if __name__ == "__main__":
    sys.exit(main())
