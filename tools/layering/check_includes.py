#!/usr/bin/python3
"""Holds the #include edges of the source tree to the layer table.

Every C and C++ file under the source root belongs to one unit of the table
(include_layers.txt beside this script): the unit whose folder is the longest
prefix of the file's path. Each quoted include is resolved to the file it
names and so to a unit; the include is allowed when it stays inside the unit
or the table lets the including unit use the other one. Headers in an
`internal/` folder are private to their unit: only the unit itself and the
units the table names as its friends may include them. A library that lists
a public set (its units are a name and the names beginning with it and a
dot) is reached from outside only through those files, which must in turn
include only each other of that library, so the set stands on its own.
Extensionless headers must begin with the line "// -*- C++ -*-".

The table itself must be a layering: its edges may not form a cycle, so a
lower unit can never be allowed to include a higher one.

Usage: check_includes.py [--root DIR] [--table FILE] [--print-edges]
Exits 0 when everything holds, 1 with one line per fault otherwise.
"""

import argparse
import os
import re
import sys

EXTENSIONS = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
EDITOR_LINE = "// -*- C++ -*-"
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
SKIPPED_DIRS = {"__pycache__", "node_modules"}


class TableError(Exception):
    pass


class Table:
    def __init__(self):
        self.units = {}  # name -> list of folders
        self.folders = {}  # folder -> name
        self.paths = []  # (include prefix, folder)
        self.edges = {}  # name -> set of names
        self.friends = {}  # name -> set of names whose internal/ headers it may include
        self.public = {}  # library name -> set of its public files

    def unit_of(self, path):
        """The unit of a root-relative path: its longest registered folder."""
        best = None
        for folder, name in self.folders.items():
            if path == folder or path.startswith(folder + "/"):
                if best is None or len(folder) > len(best[0]):
                    best = (folder, name)
        return best[1] if best else None

    def may_include(self, src, dst):
        return src == dst or dst in self.edges.get(src, ())

    def may_include_internal(self, src, dst):
        return src == dst or dst in self.friends.get(src, ())

    def library_of(self, unit):
        """The library with a public set that `unit` belongs to, or None."""
        for library in self.public:
            if unit is not None and (unit == library or unit.startswith(library + ".")):
                return library
        return None


def parse_table(path):
    table = Table()
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            where = f"{path}:{number}"
            words = line.split()
            if words[0] == "unit":
                if len(words) < 3:
                    raise TableError(f"{where}: 'unit' needs a name and at least one folder")
                name = words[1]
                if name in table.units:
                    raise TableError(f"{where}: unit '{name}' is defined twice")
                table.units[name] = words[2:]
                for folder in words[2:]:
                    folder = folder.rstrip("/")
                    if folder in table.folders:
                        raise TableError(f"{where}: folder '{folder}' already belongs to '{table.folders[folder]}'")
                    table.folders[folder] = name
            elif words[0] == "path":
                if len(words) != 3:
                    raise TableError(f"{where}: 'path' needs an include prefix and a folder")
                prefix = words[1].rstrip("/") + "/"
                if any(prefix == known for known, _ in table.paths):
                    raise TableError(f"{where}: include prefix '{prefix}' is mapped twice")
                table.paths.append((prefix, words[2].rstrip("/")))
            elif words[0] == "public":
                if len(words) < 3:
                    raise TableError(f"{where}: 'public' needs a unit and at least one file")
                table.public.setdefault(words[1], set()).update(words[2:])
            elif words[0] == "friend" and len(words) >= 3 and words[2] == "->":
                table.friends.setdefault(words[1], set()).update(words[3:])
            elif len(words) >= 2 and words[1] == "->":
                table.edges.setdefault(words[0], set()).update(words[2:])
            else:
                raise TableError(f"{where}: cannot read '{line}'")
    for kind, mapping in (("edge", table.edges), ("friend", table.friends)):
        for src, dsts in mapping.items():
            for name in [src, *dsts]:
                if name not in table.units:
                    raise TableError(f"{path}: {kind} names unknown unit '{name}'")
    check_public_sets(table, path)
    cycle = find_cycle(table.edges)
    if cycle:
        raise TableError(f"{path}: the allowed includes form a cycle: {' -> '.join(cycle)}")
    return table


def check_public_sets(table, path):
    for library, files in table.public.items():
        if library not in table.units:
            raise TableError(f"{path}: public names unknown unit '{library}'")
        for other in table.public:
            if other != library and other.startswith(library + "."):
                raise TableError(f"{path}: unit '{other}' lists a public set inside library '{library}'")
        for file in sorted(files):
            if table.library_of(table.unit_of(file)) != library:
                raise TableError(f"{path}: public file '{file}' is not in a unit of '{library}'")
            if "internal" in file.split("/")[:-1]:
                raise TableError(f"{path}: public file '{file}' lies in an internal/ folder")


def find_cycle(edges):
    """One cycle of the edge graph as a list of units (first == last), or None."""
    done = set()

    def visit(node, trail):
        if node in trail:
            return trail[trail.index(node):] + [node]
        if node in done:
            return None
        for nxt in sorted(edges.get(node, ())):
            if nxt != node:
                found = visit(nxt, trail + [node])
                if found:
                    return found
        done.add(node)
        return None

    for node in sorted(edges):
        found = visit(node, [])
        if found:
            return found
    return None


def is_source(rel, root):
    name = os.path.basename(rel)
    if name.endswith(EXTENSIONS):
        return True
    if "." in name or name in ("CMakeLists", "Makefile", "LICENSE"):
        return False
    # An extensionless file is a C++ header when it reads like one.
    try:
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            head = f.read(4096)
    except (UnicodeDecodeError, OSError):
        return False
    return head.startswith("//") or "#pragma once" in head or "#include" in head


def source_files(root):
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        rel_folder = "" if rel_folder == "." else rel_folder
        kept = []
        for d in sorted(dirs):
            # Build trees sit in the source root (build/, build-asan/).
            if d.startswith(".") or d in SKIPPED_DIRS or (not rel_folder and d.startswith("build")):
                continue
            kept.append(d)
        dirs[:] = kept
        for name in sorted(files):
            rel = f"{rel_folder}/{name}" if rel_folder else name
            if is_source(rel, root):
                yield rel


def resolve(include, including, root, table):
    """The root-relative path an include names (the file need not exist:
    generated headers live in the build tree)."""
    local = os.path.normpath(os.path.join(os.path.dirname(including), include))
    if not local.startswith("..") and os.path.isfile(os.path.join(root, local)):
        return local
    for prefix, folder in table.paths:
        if include.startswith(prefix):
            return f"{folder}/{include[len(prefix):]}"
    return os.path.normpath(include)


def public_fault(table, src, dst, rel, include, target):
    """Why an include crosses into a library's private files, or None."""
    library = table.library_of(dst)
    if library is None or target in table.public[library]:
        return None
    if table.library_of(src) != library:
        if dst in table.friends.get(src, ()):
            return None
        return f"\"{include}\" is not in the public set of {library}; {src} may include only that set"
    if rel in table.public[library]:
        return f"\"{include}\" is not in the public set of {library}, yet this public file includes it"
    return None


def check(root, table, print_edges=False):
    faults = []
    seen_edges = set()
    for library, files in sorted(table.public.items()):
        for file in sorted(files):
            if not os.path.isfile(os.path.join(root, file)):
                faults.append(f"{file}: listed as public in {library} but no such file")
    for rel in source_files(root):
        src = table.unit_of(rel)
        if src is None:
            faults.append(f"{rel}: belongs to no unit of the layer table")
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            lines = f.read().split("\n")
        name = os.path.basename(rel)
        if "." not in name and lines[0].strip() != EDITOR_LINE:
            faults.append(f"{rel}:1: an extensionless header must begin with '{EDITOR_LINE}'")
        for number, line in enumerate(lines, 1):
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            bracket, include = m.groups()
            target = resolve(include, rel, root, table)
            dst = table.unit_of(target)
            if dst is None:
                if bracket == "<":
                    continue  # a system or outside header
                faults.append(f"{rel}:{number}: \"{include}\" names no folder of the layer table "
                              f"(add a 'unit' or 'path' line)")
                continue
            seen_edges.add((src, dst))
            if not table.may_include(src, dst):
                faults.append(f"{rel}:{number}: {src} may not include {dst} (\"{include}\")")
            elif "internal" in target.split("/")[:-1] and not table.may_include_internal(src, dst):
                faults.append(f"{rel}:{number}: \"{include}\" is internal to {dst}; {src} may not include it")
            else:
                fault = public_fault(table, src, dst, rel, include, target)
                if fault:
                    faults.append(f"{rel}:{number}: {fault}")
    if print_edges:
        for src, dst in sorted(seen_edges):
            if src != dst:
                print(f"{src} -> {dst}")
    return faults


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.normpath(os.path.join(here, "..", "..")))
    parser.add_argument("--table", default=os.path.join(here, "include_layers.txt"))
    parser.add_argument("--print-edges", action="store_true", help="list the unit edges the tree uses")
    args = parser.parse_args(argv)
    try:
        table = parse_table(args.table)
    except TableError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    faults = check(args.root, table, args.print_edges)
    for fault in faults:
        print(f"error: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
