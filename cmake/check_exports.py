#!/usr/bin/python3
"""Checks a shared library's exported symbols against its allow-list.

Usage: check_exports.py [--clang-sanitized] <library.so> <allow-list>

Lists the library's defined dynamic symbols (nm -D --defined-only,
demangled) and fails, naming each one, when a symbol matches no pattern of
the allow-list, or matches a denied one. A stray export is how a library's
internals leak into its interface, so new public classes and functions go
into the list on purpose.

Allow-list format: one shell-style pattern per line (fnmatch, case
sensitive), matched against the whole demangled name; "#" starts a comment.
A pattern starting with "!" denies what it matches, whatever else allows it.
Names are matched without the prefixes "typeinfo for ", "vtable for ",
"guard variable for " and the like, so a class's pattern covers its vtable and
typeinfo too.

--clang-sanitized (the clang sanitizer and fuzzing build) also lets pass what
clang leaves there that the release build's GCC does not: the typeinfo of
function types (UBSan's function check), the standard library's function
template instances (its namespaces are default-visibility, and the sanitizer
build leaves them out of line) and template parameter objects. The
release build checks the libraries as shipped.
"""

import fnmatch
import os
import re
import subprocess
import sys

# Symbols every shared object defines, and what the sanitizers add.
ALWAYS_ALLOWED = ["_init", "_fini", "_edata", "_end", "__bss_start", "__odr_asan*", "__asan_*",
                  "___asan_*"]

# What the demangler puts in front of the entity a symbol belongs to.
PREFIXES = ["typeinfo name for ", "typeinfo for ", "vtable for ", "VTT for ", "construction vtable for ",
            "guard variable for ", "non-virtual thunk to ", "virtual thunk to ", "covariant return thunk to ",
            "TLS init function for ", "TLS wrapper function for ", "reference temporary #0 for "]


def read_patterns(path):
    allowed, denied = [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            text = line.split("#", 1)[0].strip()
            if not text:
                continue
            if text.startswith("!"):
                denied.append(text[1:].strip())
            else:
                allowed.append(text)
    return allowed, denied


def exported_symbols(library):
    out = subprocess.run(["nm", "-D", "--defined-only", "-C", library], check=True, capture_output=True,
                         text=True).stdout
    names = []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3:
            names.append(parts[2])
    return names


def entity(name):
    stripped = True
    while stripped:
        stripped = False
        for prefix in PREFIXES:
            if name.startswith(prefix):
                name = name[len(prefix):]
                stripped = True
    return name


def candidates(name):
    """The name as matched: itself, the class a vtable or typeinfo belongs to
    (name + "::"), and the name without a leading return type, which the
    demangler puts before function template instances."""
    out = [name, name + "::"]
    depth = 0
    for i, c in enumerate(name):
        if c in "<(":
            if c == "(" and depth == 0:
                break
            depth += 1
        elif c in ">)":
            depth -= 1
        elif c == " " and depth == 0:
            out.append(name[i + 1:])
    return out


def function_name(name):
    """The qualified name of the function a demangled function symbol names
    (template arguments included), or "" when it names no function."""
    declarator = outer_declarator(name)
    # A function returning a pointer or reference to a function demangles as
    # "R (*&f(args))(args)": its name is inside the first group.
    if declarator.startswith("(") and declarator.endswith(")"):
        return function_name(declarator[1:-1].lstrip("*&"))
    return declarator


def outer_declarator(name):
    if not name.endswith(")"):
        return ""
    depth = 0
    for i in range(len(name) - 1, -1, -1):
        depth += {")": 1, "(": -1}.get(name[i], 0)
        if depth == 0:
            break
    end, depth = i, 0
    for j in range(end - 1, -1, -1):
        c = name[j]
        if c in ">)":
            depth += 1
        elif c in "<(":
            depth -= 1
        elif depth == 0 and c == " ":
            return name[j + 1:end]
    return name[:end]


# A function type whose result is a pointer or reference to an array:
# "R (&(args)) [N]".
FUNCTION_RETURNING_ARRAY = re.compile(r"\([*&]+\(.*\)\)( ?\[\d+\])+$")


def is_function_type(type_name):
    type_name = type_name.removesuffix(" noexcept")
    return type_name.endswith(")") or FUNCTION_RETURNING_ARRAY.search(type_name) is not None


def clang_sanitized_extra(name):
    for prefix in ("typeinfo for ", "typeinfo name for "):
        if name.startswith(prefix):
            return is_function_type(name[len(prefix):])
    if name.startswith("template parameter object for "):
        return True
    return function_name(name).startswith(("std::", "__gnu_cxx::"))


def matches(name, patterns):
    return any(fnmatch.fnmatchcase(c, p) for c in candidates(name) for p in patterns)


def main(argv):
    clang_sanitized = len(argv) > 1 and argv[1] == "--clang-sanitized"
    if clang_sanitized:
        argv = argv[:1] + argv[2:]
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    library, allow_list = argv[1], argv[2]
    if not os.path.exists(allow_list):
        print("%s has no allow-list of exported symbols: write %s" % (library, allow_list))
        return 1
    allowed, denied = read_patterns(allow_list)
    allowed += ALWAYS_ALLOWED
    stray = []
    names = exported_symbols(library)
    for name in names:
        if clang_sanitized and clang_sanitized_extra(name):
            continue
        target = entity(name)
        if matches(target, denied) or not matches(target, allowed):
            stray.append(name)
    if stray:
        print("%s exports %d symbol(s) that %s does not allow:" % (library, len(stray), allow_list))
        for name in sorted(set(stray)):
            print("  " + name)
        print("Mark only the public interface for export, or add a pattern for it to the list.")
        return 1
    print("%s: %d exported symbols, all allowed" % (library, len(names)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
