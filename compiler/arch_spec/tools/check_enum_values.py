#!/usr/bin/env python3
"""Checks the enum encoding values against their expected shape.

    check_enum_values.py --expected <expected.dat> [--stamp <file>] <values.txt>...

The value files (format in data/enum_values/README.md) give, per generation,
the code that each answered enum accessor returns. The expected file fixes for
every enum type and generation how many accessors are answered, the lowest and
highest code, the codes in between that no accessor returns and the codes that
several accessors share. A value file that disagrees with it anywhere (a line
too many or too few, a code out of range, a code in a hole or a clash that is
not a known shared code) fails the check: every problem is reported with its
file and line where there is one, the script exits with status 1 and leaves
the stamp alone. Only the standard library is used.
"""

import argparse
import collections
import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import archspec_data  # noqa: E402  (the one reader of the architecture data)
from archspec_data import GENERATIONS  # noqa: E402

KINDS = ("bits", "int", "none")
DECIMAL = re.compile(r"[0-9]+")
# Reports beyond this many are counted, not printed: one bad run of lines
# should not bury the first message.
MAX_REPORTS = 50


class Problems:
    def __init__(self):
        self.messages = []

    def add(self, where, message):
        self.messages.append("%s: %s" % (where, message) if where else message)


def where(path, line):
    return "%s:%d" % (path, line)


def logical_lines(path):
    """Yields (line number, fields) of the non-blank lines, comments removed."""
    for number, text, _ in archspec_data.logical_lines(path):
        yield number, text.split()


def parse_codes(text):
    """'1,4-7,9' -> {1, 4, 5, 6, 7, 9}; raises ValueError on anything else."""
    codes = set()
    for part in text.split(","):
        low, dash, high = part.partition("-")
        if not DECIMAL.fullmatch(low) or (dash and not DECIMAL.fullmatch(high)):
            raise ValueError(part)
        low = int(low)
        high = int(high) if dash else low
        if high < low:
            raise ValueError(part)
        codes.update(range(low, high + 1))
    return codes


def format_codes(codes):
    codes = sorted(codes)
    runs = []
    for code in codes:
        if runs and code == runs[-1][1] + 1:
            runs[-1][1] = code
        else:
            runs.append([code, code])
    return ",".join(str(a) if a == b else "%d-%d" % (a, b) for a, b in runs)


class Shape:
    """What one generation's answers of one type must look like."""

    def __init__(self, count, low=None, high=None, unused=(), shared=()):
        self.count = count
        self.low = low
        self.high = high
        self.unused = set(unused)
        self.shared = set(shared)


class EnumType:
    def __init__(self, name, kind):
        self.name = name
        self.kind = kind
        self.prefix = name[:-2] + "_"
        self.shapes = {}  # generation -> Shape; a missing generation answers nothing


def read_expected(path, problems):
    types = {}
    totals = {}
    current = None
    for line, fields in logical_lines(path):
        at = where(path, line)
        if fields[0] == "type":
            if len(fields) != 3 or fields[2] not in KINDS or not fields[1].endswith("_t"):
                problems.add(at, "expected 'type <name>_t <bits|int|none>'")
                current = None
                continue
            if fields[1] in types:
                problems.add(at, "type %s listed twice" % fields[1])
            current = types[fields[1]] = EnumType(fields[1], fields[2])
            continue
        if fields[0] == "total":
            if len(fields) != 3 or fields[1] not in GENERATIONS or not DECIMAL.fullmatch(fields[2]):
                problems.add(at, "expected 'total <gen> <count>'")
                continue
            totals[fields[1]] = int(fields[2])
            continue
        if fields[0] in GENERATIONS:
            if current is None:
                problems.add(at, "a generation line must follow a type line")
                continue
            shape = parse_shape(fields[1:], at, problems)
            if shape is None:
                continue
            if fields[0] in current.shapes:
                problems.add(at, "%s listed twice for %s" % (fields[0], current.name))
            if current.kind == "none":
                problems.add(at, "%s is answered by no generation" % current.name)
            current.shapes[fields[0]] = shape
            continue
        problems.add(at, "unknown line %r" % " ".join(fields))
    return types, totals


def parse_shape(fields, at, problems):
    try:
        if len(fields) < 2 or not DECIMAL.fullmatch(fields[0]):
            raise ValueError(fields)
        count = int(fields[0])
        bounds = re.fullmatch(r"([0-9]+)-([0-9]+)", fields[1])
        if not bounds or int(bounds.group(1)) > int(bounds.group(2)):
            raise ValueError(fields[1])
        low, high = int(bounds.group(1)), int(bounds.group(2))
        extra = {}
        rest = fields[2:]
        while rest:
            if len(rest) < 2 or rest[0] not in ("unused", "shared") or rest[0] in extra:
                raise ValueError(rest)
            extra[rest[0]] = parse_codes(rest[1])
            rest = rest[2:]
    except ValueError:
        problems.add(at, "expected '<gen> <count> <low>-<high> [unused <codes>] [shared <codes>]'")
        return None
    return Shape(count, low, high, extra.get("unused", ()), extra.get("shared", ()))


def owner_of(name, by_prefix):
    """The type whose accessor prefix is the longest one that starts `name`."""
    for length in range(len(name) - 1, 0, -1):
        if name[length - 1] == "_" and name[:length] in by_prefix:
            return by_prefix[name[:length]]
    return None


def read_values(paths, types, problems):
    """Returns {(type name, generation): {accessor: ValueLine}}."""
    by_prefix = {t.prefix: t for t in types.values()}
    values = collections.defaultdict(dict)
    report = lambda path, line, message: problems.add(where(path, line), message)
    for value in archspec_data.read_value_lines(paths, lambda name: owner_of(name, by_prefix), types.get, report):
        values[(value.owner.name, value.generation)][value.name] = value
    return values


def check_shape(enum_type, generation, answers, problems):
    shape = enum_type.shapes.get(generation, Shape(0))
    label = "%s, %s" % (enum_type.name, generation)
    if len(answers) != shape.count:
        problems.add("", "%s: %d values, expected %d" % (label, len(answers), shape.count))
    if not answers:
        return
    by_code = collections.defaultdict(list)
    for name, value in answers.items():
        by_code[value.code].append((name, value))
    if shape.count == 0:
        return
    for code, holders in sorted(by_code.items()):
        if code < shape.low or code > shape.high:
            for name, value in holders:
                problems.add(where(value.path, value.line), "%s: %s = %d lies outside %d-%d"
                             % (label, name, code, shape.low, shape.high))
    codes = set(by_code)
    for bound in (shape.low, shape.high):
        if bound not in codes:
            problems.add("", "%s: no accessor has the %s code %d"
                         % (label, "lowest" if bound == shape.low else "highest", bound))
    inside = set(range(shape.low, shape.high + 1))
    missing = inside - codes - shape.unused - {shape.low, shape.high}
    if missing:
        problems.add("", "%s: no accessor has the code(s) %s" % (label, format_codes(missing)))
    for code in sorted(codes & shape.unused):
        for name, value in by_code[code]:
            problems.add(where(value.path, value.line), "%s: %s = %d, a code that must stay unused"
                         % (label, name, code))
    for code, holders in sorted(by_code.items()):
        if len(holders) > 1 and code not in shape.shared:
            names = ", ".join("%s (%s)" % (name, where(value.path, value.line)) for name, value in holders)
            problems.add("", "%s: code %d is given to %s; it is not a shared code" % (label, code, names))
    for code in sorted(shape.shared):
        if len(by_code.get(code, ())) < 2:
            problems.add("", "%s: code %d should be shared by several accessors" % (label, code))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--expected", required=True)
    parser.add_argument("--stamp")
    parser.add_argument("values", nargs="+")
    args = parser.parse_args()

    problems = Problems()
    for path in [args.expected] + args.values:
        if not os.path.isfile(path):
            problems.add(path, "no such file")
    if not problems.messages:
        types, totals = read_expected(args.expected, problems)
        if not problems.messages:
            values = read_values(args.values, types, problems)
            counted = collections.Counter()
            for enum_type in types.values():
                for generation in GENERATIONS:
                    answers = values.get((enum_type.name, generation), {})
                    counted[generation] += len(answers)
                    check_shape(enum_type, generation, answers, problems)
            for generation in GENERATIONS:
                want = totals.get(generation)
                if want is None:
                    problems.add(args.expected, "no total for %s" % generation)
                elif counted[generation] != want:
                    problems.add("", "%s: %d values in all, expected %d" % (generation, counted[generation], want))

    if problems.messages:
        shown = problems.messages[:MAX_REPORTS]
        for message in shown:
            sys.stderr.write("error: enum values: %s\n" % message)
        if len(problems.messages) > len(shown):
            sys.stderr.write("error: enum values: %d more problems not shown\n"
                             % (len(problems.messages) - len(shown)))
        return 1
    archspec_data.write_stamp(args.stamp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
