#!/usr/bin/env python3
"""Checks that every source compiles alone, as the file-by-file tree compiles it.

In a unity batch a source compiles on what the sources before it included, so
a source that uses a name whose header only a batch-mate includes builds in
batches and fails in the file-by-file tree (-DQV_UNITY_BUILD=OFF). This
compiles each source of a built tree's compile_commands.json on its own,
syntax only, with the compiler and options of its target.

Every source alone costs about as much as a release build, so a source is
compiled only when it may have changed since it last compiled alone.
.ci/compile-alone.sums records one digest per source that did: over its
options, the compiler's version and each file of the source or build tree
that its #include lines reach (every candidate of each include, whatever #if
says). A header that loses an include changes the digest of every source that
reaches it; a header that is removed or shadowed changes the set of files.
Any digest recorded once stays valid, so branches merge the file as a union.

    scripts/compile-alone.py [--build DIR] [--all] [--record] [--max N] [-j N]

--record rewrites the sums after a run that passed (CI never records);
--max fails without compiling when more than N sources are not recorded
(CI keeps to a few minutes: record after a change to a widely used header).
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import time

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SUMS = os.path.join(ROOT, ".ci", "compile-alone.sums")
INCLUDE = re.compile(rb'^[ \t]*#[ \t]*include[ \t]*([<"])([^">\n]+)[">]', re.M)
UNITY_INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)
# Options that change no declaration a source sees: the output, optimisation,
# debug information, warnings (a syntax check reports errors only) and the
# file-name mappings of messages.
DROPPED = re.compile(r"-(O.*|g.*|W.*|f(macro|file|debug)-prefix-map=.*)$")


class Unit:
    """One source, compiled with the options of one target that builds it."""

    def __init__(self, source, compiler, args):
        self.source = source
        self.compiler = compiler
        self.args = args
        self.digest = None

    def search_dirs(self):
        dirs = []
        for flag, value in zip(self.args, self.args[1:] + [""]):
            if flag in ("-I", "-isystem", "-iquote"):
                dirs.append(value)
            elif flag.startswith("-I") and len(flag) > 2:
                dirs.append(flag[2:])
        return tuple(os.path.normpath(d) for d in dirs)


def own_args(words, input_file):
    args = []
    skip = False
    for w in words:
        if skip:
            skip = False
        elif w in ("-o", "-c"):
            skip = True
        elif w != input_file and not DROPPED.match(w):
            args.append(w)
    return args


def load_units(build):
    """Each source a unity batch of the tree includes, or that the tree
    compiles alone already, with its target's compiler and options."""
    build = os.path.realpath(build)
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    units = {}
    for e in entries:
        if not e["file"].endswith((".cpp", ".cxx", ".cc")):
            continue
        file = os.path.normpath(os.path.join(e["directory"], e["file"]))
        words = e["arguments"] if "arguments" in e else shlex.split(e["command"])
        args = own_args(words[1:], e["file"])
        if os.sep + "Unity" + os.sep in file:
            with open(file) as f:
                sources = UNITY_INCLUDE.findall(f.read())
        else:
            sources = [file]
        for source in sources:
            source = os.path.normpath(source)
            # Generated sources are their generators' business.
            if source.startswith(ROOT + os.sep) and not source.startswith(build + os.sep):
                units.setdefault((source, words[0], tuple(args)), Unit(source, words[0], args))
    return list(units.values())


class Includes:
    """The files of the source and build trees a source may include: every
    directory an include could be found in, not only the first, and every
    #include line, whatever #if it stands under."""

    def __init__(self, build):
        self.build = os.path.realpath(build)
        self.directives = {}
        self.hashes = {}
        self.found = {}

    def ours(self, path):
        return path == ROOT or path.startswith(ROOT + os.sep)

    def read(self, path):
        if path not in self.directives:
            with open(path, "rb") as f:
                data = f.read()
            self.hashes[path] = hashlib.sha256(data).hexdigest()
            self.directives[path] = [(q == b'"', n.decode()) for q, n in INCLUDE.findall(data)]
        return self.directives[path]

    def candidates(self, includer_dir, quoted, name, search):
        key = (includer_dir if quoted else None, name, search)
        if key not in self.found:
            found = []
            for d in ([includer_dir] if quoted else []) + list(search):
                p = os.path.normpath(os.path.join(d, name))
                if self.ours(p) and p not in found and os.path.isfile(p):
                    found.append(p)
            self.found[key] = found
        return self.found[key]

    def closure(self, unit):
        search = tuple(d for d in unit.search_dirs() if self.ours(d))
        forced = [v for f, v in zip(unit.args, unit.args[1:]) if f == "-include" and self.ours(v)]
        seen = {unit.source, *forced}
        todo = list(seen)
        while todo:
            path = todo.pop()
            for quoted, name in self.read(path):
                for p in self.candidates(os.path.dirname(path), quoted, name, search):
                    if p not in seen:
                        seen.add(p)
                        todo.append(p)
        return sorted(seen)

    def name(self, path):
        if path.startswith(self.build + os.sep):
            return "@build/" + os.path.relpath(path, self.build)
        return os.path.relpath(path, ROOT)


def compiler_version(compiler, cache={}):
    if compiler not in cache:
        out = subprocess.run([compiler, "--version"], capture_output=True, text=True).stdout
        cache[compiler] = out.splitlines()[0] if out else compiler
    return cache[compiler]


def digest(unit, includes):
    """Independent of where the trees are: a developer's tree and CI's agree."""
    h = hashlib.sha256(compiler_version(unit.compiler).encode())
    for a in unit.args:
        h.update(b"\0" + a.replace(includes.build, "@build").replace(ROOT, "@root").encode())
    for p in includes.closure(unit):
        h.update(b"\0" + includes.name(p).encode() + b"\0" + includes.hashes[p].encode())
    return h.hexdigest()[:32]


def read_sums():
    """(source, digest) pairs."""
    try:
        with open(SUMS) as f:
            return {tuple(reversed(line.split())) for line in f if line.strip() and not line.startswith("#")}
    except OSError:
        return set()


def write_sums(units):
    """This tree's digests, and the recorded ones of sources that still exist
    but that this tree does not build (a tree without the tests keeps theirs)."""
    sources = {os.path.relpath(u.source, ROOT) for u in units}
    kept = {(s, d) for s, d in read_sums() if s not in sources and os.path.isfile(os.path.join(ROOT, s))}
    lines = sorted(kept | {(os.path.relpath(u.source, ROOT), u.digest) for u in units})
    with open(SUMS, "w") as f:
        f.write("# Sources that compiled alone, one digest each (scripts/compile-alone.py --record).\n")
        f.writelines(f"{d} {source}\n" for source, d in lines)


def compile_alone(unit):
    r = subprocess.run([unit.compiler, "-fsyntax-only", "-w", *unit.args, unit.source],
                       capture_output=True, text=True, cwd=ROOT)
    return unit, r.returncode, r.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build", help="a built tree (for its compile_commands.json)")
    parser.add_argument("--all", action="store_true", help="compile every source, recorded or not")
    parser.add_argument("--record", action="store_true", help="record every source after a passing run")
    parser.add_argument("--max", type=int, help="fail when more sources than this are not recorded")
    parser.add_argument("-j", type=int, default=os.cpu_count(), help="compilations at once")
    opts = parser.parse_args()

    start = time.monotonic()
    try:
        units = load_units(opts.build)
    except OSError as e:
        print(f"compile-alone: {e}: configure and build the tree first (cmake exports compile_commands.json)")
        return 2
    includes = Includes(opts.build)
    for u in units:
        u.digest = digest(u, includes)
    recorded = set() if opts.all else {d for s, d in read_sums()}
    todo = [u for u in units if u.digest not in recorded]
    print(f"compile-alone: {len(todo)} of {len(units)} sources to compile alone, the others are recorded "
          f"in {os.path.relpath(SUMS, ROOT)} ({time.monotonic() - start:.1f} s)")
    if opts.max is not None and len(todo) > opts.max:
        print(f"compile-alone: more than {opts.max}: compile them where there are cores to spare "
              "(scripts/compile-alone.py --record on a built tree) and commit the sums")
        return 1
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.j)) as pool:
        for unit, rc, err in pool.map(compile_alone, todo):
            if rc != 0:
                failed.append(unit)
                print(f"compile-alone: {os.path.relpath(unit.source, ROOT)} does not compile alone:\n{err}")
    print(f"compile-alone: {len(todo) - len(failed)} compiled alone, {len(failed)} did not "
          f"({time.monotonic() - start:.0f} s)")
    if failed:
        return 1
    if opts.record:
        write_sums(units)
        print(f"compile-alone: recorded {len(units)} sources in {os.path.relpath(SUMS, ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
