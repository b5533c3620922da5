"""Makes API texts from the one place each is written; the build runs it.

    python apitext.py docstrings STUB HEADER
        The docstrings of an extension module, as C string constants, from
        its stub: the module's, each public class's (with the signature of
        its __new__ or __init__ as the class's call) and each public method's,
        property's and function's.  Each callable's text opens with the
        signature line of CPython's __text_signature__ convention,
        "name(params)\\n--\\n\\n", the stub's parameters without their
        annotations, `self` written `$self`, so that inspect.signature shows
        them as the stub declares them.  What the stub leaves without a
        docstring gets no constant: the C++ passes NULL there.

    python apitext.py stub SHARED MODULE OUT
        A stub made of two: MODULE, a module's own stub, whose class of the
        name that SHARED defines holds only the module's own members, and
        SHARED, the text that several modules' stubs share (module-level
        names and that class, its docstring and shared members).  SHARED's
        imports follow MODULE's, its other statements come just before the
        class, and the class's own members end it.

It reads the stubs with `ast` alone, so that it runs on any interpreter the
modules are built for (3.8 and newer), and writes OUT only when its text
changes, so that what includes it is rebuilt only then.
"""

import ast
import keyword
import os
import sys

# The names the header gives its own constants and helpers, besides the
# module's and classes' names.
MODULE_DOC = "module_doc"
CLASS_DOC = "class_doc"
NAMESPACE = "core_docs"
RESERVED = {MODULE_DOC, CLASS_DOC, "Of", "same_name"}
# C++ keywords that are not Python keywords (a Python name can be one).
CPP_KEYWORDS = {
    "alignas", "alignof", "asm", "auto", "bool", "case", "catch", "char", "const", "constexpr", "const_cast",
    "decltype", "default", "delete", "do", "double", "dynamic_cast", "enum", "explicit", "export", "extern",
    "float", "friend", "goto", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "nullptr",
    "operator", "private", "protected", "public", "register", "reinterpret_cast", "short", "signed", "sizeof",
    "static", "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local", "throw",
    "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t",
}


class Refused(Exception):
    """A stub that this script cannot turn into what is asked."""


def parse(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return text, ast.parse(text, filename=path)


def is_public(name):
    return not name.startswith("_") or (name.startswith("__") and name.endswith("__"))


def decorators(node):
    """The plain names of the decorators of `node` (property, final, ...)."""
    return {d.id for d in node.decorator_list if isinstance(d, ast.Name)}


def default_text(node, where):
    try:
        return repr(ast.literal_eval(node))
    except ValueError:
        raise Refused("%s: a default that a signature line cannot show (line %d)" % (where, node.lineno)) from None


def signature(func, where, drop_first=False):
    """The parameters of `func` as its signature line writes them."""
    args = func.args
    positional = list(args.posonlyargs) + list(args.args)
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    parts = []
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        name = arg.arg
        if i == 0 and name in ("self", "cls"):
            if drop_first:
                continue
            name = "$" + name
        parts.append(name if default is None else "%s=%s" % (name, default_text(default, where)))
        if i == len(args.posonlyargs) - 1:
            parts.append("/")
    if args.vararg:
        parts.append("*" + args.vararg.arg)
    elif args.kwonlyargs:
        parts.append("*")
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        parts.append(arg.arg if default is None else "%s=%s" % (arg.arg, default_text(default, where)))
    if args.kwarg:
        parts.append("**" + args.kwarg.arg)
    return "(%s)" % ", ".join(parts)


def with_signature(name, params, doc):
    return "%s%s\n--\n\n%s" % (name, params, doc)


def class_texts(cls, where):
    """[(member, text)] of a public class: its own docstring first."""
    texts = []
    constructor = None
    for node in cls.body:
        if not isinstance(node, ast.FunctionDef):
            continue
        if node.name in ("__new__", "__init__") and (constructor is None or node.name == "__new__"):
            constructor = node
        doc = ast.get_docstring(node)
        if doc is None or not is_public(node.name):
            continue
        if decorators(node) & {"staticmethod", "classmethod"}:
            raise Refused("%s.%s: no signature line for a static or class method here" % (where, node.name))
        if "property" in decorators(node):
            texts.append((node.name, doc))
        else:
            texts.append((node.name, with_signature(node.name, signature(node, where + "." + node.name), doc)))
    doc = ast.get_docstring(cls)
    if doc is not None:
        params = "" if constructor is None else signature(constructor, where + "." + constructor.name, True)
        texts.insert(0, (CLASS_DOC, with_signature(cls.name, params, doc) if params else doc))
    names = [name for name, _ in texts]
    if len(set(names)) != len(names):
        raise Refused("%s: a member is declared twice (overloads take one docstring, on the first)" % where)
    return texts


def checked_name(name, where):
    if name in RESERVED or name in CPP_KEYWORDS or keyword.iskeyword(name):
        raise Refused("%s: %r cannot name a C++ constant here" % (where, name))
    return name


def c_string(text, indent):
    """`text` as C string literals, one line of it each."""
    lines = text.split("\n")
    pieces = []
    for i, line in enumerate(lines):
        piece = line + ("\n" if i < len(lines) - 1 else "")
        out = []
        for ch in piece.encode("utf-8"):
            if ch == 0x0A:
                out.append("\\n")
            elif ch in (0x22, 0x5C):
                out.append("\\" + chr(ch))
            elif 0x20 <= ch < 0x7F:
                out.append(chr(ch))
            else:
                out.append("\\%03o" % ch)
        pieces.append('"%s"' % "".join(out))
    return ("\n" + " " * indent).join(pieces)


def constant(name, text, indent, static):
    head = "%s%sconstexpr char %s[] =" % (" " * indent, "static " if static else "", name)
    return "%s\n%s%s;" % (head, " " * (indent + 4), c_string(text, indent + 4))


def docstrings(stub_path):
    """The header's text for the stub at `stub_path`."""
    _, tree = parse(stub_path)
    where = stub_path
    out = [
        "// The docstrings of the module that %s declares, made from it by" % os.path.basename(stub_path),
        "// tools/apitext.py at build time: edit the stub, not this file.",
        "#pragma once",
        "",
        "#include <type_traits>",
        "",
        "namespace %s {" % NAMESPACE,
        "",
    ]
    doc = ast.get_docstring(tree)
    if doc is not None:
        out += [constant(MODULE_DOC, doc, 0, False), ""]
    classes = []
    seen = set()
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            if not is_public(node.name) or "type_check_only" in decorators(node):
                continue
            name = checked_name(node.name, where)
            if name in seen:
                raise Refused("%s: %s is declared twice" % (where, name))
            seen.add(name)
        if isinstance(node, ast.FunctionDef):
            doc = ast.get_docstring(node)
            if doc is not None:
                out += [constant(name, with_signature(name, signature(node, where + "." + name), doc), 0, False), ""]
        elif isinstance(node, ast.ClassDef):
            classes.append(name)
            out.append("struct %s {" % name)
            for member, text in class_texts(node, where + "." + name):
                out.append(constant(member if member == CLASS_DOC else checked_name(member, where), text, 4, True))
            out += ["};", ""]
    if classes:
        out += [
            "// The docstrings of the class that T names by its `type_name`, for code",
            "// shared by several classes: Of<T>::member.",
            "constexpr bool same_name(const char* a, const char* b)",
            "{",
            "    while (*a && *a == *b) ++a, ++b;",
            "    return *a == *b;",
            "}",
            "",
            "template <class T>",
            "using Of = " + "".join("std::conditional_t<same_name(T::type_name, \"%s\"), %s,\n    " % (c, c)
                                    for c in classes) + "void" + ">" * len(classes) + ";",
            "",
        ]
    out.append("}  // namespace %s" % NAMESPACE)
    return "\n".join(out) + "\n"


def statement_lines(node):
    """The first and last line (1-based) of a statement, its decorators
    included."""
    first = min([node.lineno] + [d.lineno for d in getattr(node, "decorator_list", [])])
    return first, node.end_lineno


def merged_stub(shared_path, module_path):
    shared_text, shared = parse(shared_path)
    module_text, module = parse(module_path)
    shared_lines = shared_text.splitlines(keepends=True)
    module_lines = module_text.splitlines(keepends=True)
    imports = (ast.Import, ast.ImportFrom)
    if ast.get_docstring(shared) is not None:
        raise Refused("%s: the module's docstring is each module's own, not shared" % shared_path)
    shared_class = shared.body[-1] if shared.body else None
    if not isinstance(shared_class, ast.ClassDef):
        raise Refused("%s: a class must end the shared text" % shared_path)
    module_classes = [n for n in module.body if isinstance(n, ast.ClassDef) and n.name == shared_class.name]
    if len(module_classes) != 1 or not module_classes[0].body:
        raise Refused("%s: one class %s must hold the module's own members" % (module_path, shared_class.name))
    module_class = module_classes[0]
    if ast.get_docstring(module_class) is not None:
        raise Refused("%s: %s's docstring is the shared one, in %s" % (module_path, shared_class.name, shared_path))
    shared_imports = [n for n in shared.body if isinstance(n, imports)]
    shared_rest = [n for n in shared.body if not isinstance(n, imports)]
    if any(statement_lines(i)[0] > statement_lines(shared_rest[0])[0] for i in shared_imports):
        raise Refused("%s: the imports must come first" % shared_path)
    module_import_end = max([statement_lines(n)[1] for n in module.body if isinstance(n, imports)] or [0])
    class_start = statement_lines(module_class)[0]
    body_start = statement_lines(module_class.body[0])[0]
    if class_start <= module_import_end:
        raise Refused("%s: the imports must come before %s" % (module_path, shared_class.name))
    # The module's docstring and imports, the shared imports, the module's
    # own statements, the shared statements and class, the module's members.
    out = module_lines[:module_import_end]
    for node in shared_imports:
        first, last = statement_lines(node)
        out += shared_lines[first - 1:last]
    out += module_lines[module_import_end:class_start - 1]
    out += shared_lines[statement_lines(shared_rest[0])[0] - 1:shared_class.end_lineno]
    out += module_lines[body_start - 1:]
    return "".join(out)


def write(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    try:
        if len(argv) == 3 and argv[0] == "docstrings":
            write(argv[2], docstrings(argv[1]))
        elif len(argv) == 4 and argv[0] == "stub":
            write(argv[3], merged_stub(argv[1], argv[2]))
        else:
            sys.stderr.write(__doc__)
            return 2
    except (Refused, SyntaxError) as e:
        sys.stderr.write("apitext.py: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
