#!/usr/bin/python3
"""Holds the link graph of the built shared libraries to deliverables.txt.

For each library the table names, every project library among its needed
entries (readelf -d) must be one the table allows; a library of the build
directory that the table does not name fails too, so a new library cannot
join the build without stating what it may link. The linker drops libraries
a library does not call (--as-needed), so a listed library may be absent.
Python modules (<name>.<interpreter tag>.so in --module-dir) are held to the
table the same way, by the name before the first dot.

Usage: check_links.py --lib-dir DIR [--module-dir DIR] [--table FILE]
"""

import argparse
import os
import re
import subprocess
import sys

NEEDED_RE = re.compile(r"\(NEEDED\)\s+Shared library: \[lib(.+)\.so[^\]]*\]")


OPTIONAL = set()


def parse_table(path):
    table = {}
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            name, sep, deps = line.partition(":")
            if not sep or not name.strip():
                raise SystemExit(f"error: {path}:{number}: expected '<library>: <library>...'")
            # "<name>?" marks a deliverable that only some builds make: it is
            # checked where it was built.
            name = name.strip()
            if name.endswith("?"):
                name = name[:-1]
                OPTIONAL.add(name)
            table[name] = set(deps.split())
    return table


def needed(path):
    out = subprocess.run(["readelf", "-d", path], check=True, capture_output=True, text=True).stdout
    return set(NEEDED_RE.findall(out))


def built_files(lib_dir, module_dir):
    """Each built library and module by its table name, with its path."""
    files = {f[3:-3]: os.path.join(lib_dir, f) for f in os.listdir(lib_dir) if f.startswith("lib") and f.endswith(".so")}
    if module_dir and os.path.isdir(module_dir):
        for f in os.listdir(module_dir):
            if f.endswith(".so") and not f.startswith("lib"):
                files[f.split(".", 1)[0]] = os.path.join(module_dir, f)
    return files


def check(lib_dir, table, module_dir=None):
    files = built_files(lib_dir, module_dir)
    built = set(files)
    faults = []
    for name in sorted(built - set(table)):
        faults.append(f"lib{name}.so is not in the table; add a line naming the libraries it links")
    for name, allowed in sorted(table.items()):
        if name not in built:
            if name in OPTIONAL:
                continue
            faults.append(f"lib{name}.so was not built")
            continue
        ours = needed(files[name]) & (built | set(table))
        for extra in sorted(ours - allowed):
            faults.append(f"lib{name}.so links lib{extra}.so, which the table does not allow")
    return faults


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lib-dir", required=True)
    parser.add_argument("--module-dir")
    parser.add_argument("--table", default=os.path.join(here, "deliverables.txt"))
    args = parser.parse_args(argv)
    faults = check(args.lib_dir, parse_table(args.table), args.module_dir)
    for fault in faults:
        print(f"error: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
