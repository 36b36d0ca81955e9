"""Reads and validates the architecture data files.

Everything the generator emits comes from the structures built here. Any
inconsistency is reported as a DataError naming the file and line, and the
generator turns it into a failed build.
"""

import os
import re

GENERATIONS = ("qo", "jy", "jye")
# Plain value types and how their values are written.
PLAIN_TYPES = ("arch_const_t", "size_t", "uint8_t", "uint64_t", "int", "bool", "double")
UNSIGNED_LIMITS = {
    "arch_const_t": 2**64 - 1,
    "size_t": 2**64 - 1,
    "uint64_t": 2**64 - 1,
    "uint8_t": 2**8 - 1,
    "uint32_t": 2**32 - 1,
}
INT_ENUM_LIMIT = 2**32 - 1
BITS_ENUM_LIMIT = 2**64 - 1


class DataError(Exception):
    pass


def fail(path, line, message):
    raise DataError("%s:%s: %s" % (path, line, message) if line else "%s: %s" % (path, message))


def logical_lines(path):
    """Yields (line number, text without comment, indented?) for non-blank lines."""
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            text = raw.split("#", 1)[0].rstrip()
            if text.strip():
                yield number, text.strip(), raw[:1] in (" ", "\t")


# --- Brace runs -------------------------------------------------------------

_BRACE = re.compile(r"\{([^{}]*)\}")
_RANGE = re.compile(r"(\d+)\.\.(\d+)")


def expand(template, path="", line=0):
    """Expands a{0,1}_b{0..3} into every combination, the last brace fastest."""
    if template.count("{") != template.count("}"):
        fail(path, line, "unbalanced braces in %r" % template)
    match = _BRACE.search(template)
    if not match:
        if not re.fullmatch(r"[A-Za-z0-9_]+", template):
            fail(path, line, "bad name %r" % template)
        return [template]
    inner = match.group(1)
    run = _RANGE.fullmatch(inner)
    if run:
        low, high = int(run.group(1)), int(run.group(2))
        if low > high:
            fail(path, line, "empty range in %r" % template)
        alternatives = [str(i) for i in range(low, high + 1)]
    else:
        alternatives = inner.split(",")
        if any(not a for a in alternatives):
            fail(path, line, "empty alternative in %r" % template)
    names = []
    for alternative in alternatives:
        names += expand(template[: match.start()] + alternative + template[match.end():], path, line)
    return names


# --- Values -------------------------------------------------------------------


def parse_integer(text, path, line, limit, signed=False):
    try:
        value = int(text, 0)
    except ValueError:
        fail(path, line, "not an integer: %r" % text)
    if value < 0 and not signed:
        fail(path, line, "negative value %s" % text)
    if signed and not -(2**31) <= value < 2**31:
        fail(path, line, "%s does not fit a 32-bit int" % text)
    if not signed and value > limit:
        fail(path, line, "%s does not fit its type" % text)
    return value


def check_double(text, path, line):
    try:
        float(text)
    except ValueError:
        fail(path, line, "not a floating-point number: %r" % text)
    if not re.fullmatch(r"[0-9]+(\.[0-9]*)?([eE][-+]?[0-9]+)?", text):
        fail(path, line, "write doubles as plain decimal literals: %r" % text)


def cxx_double(text):
    """A C++ double literal for `text` (which reads back to the same value)."""
    if not re.search(r"[.eE]", text):
        return text + ".0"
    return text


def check_scalar(ctype, text, path, line):
    if ctype == "bool":
        if text not in ("true", "false"):
            fail(path, line, "bool values are true or false, not %r" % text)
    elif ctype == "double":
        check_double(text, path, line)
    elif ctype == "int":
        parse_integer(text, path, line, 0, signed=True)
    elif ctype in UNSIGNED_LIMITS:
        parse_integer(text, path, line, UNSIGNED_LIMITS[ctype])
    else:
        fail(path, line, "unknown value type %r" % ctype)


# --- Initialiser lists ----------------------------------------------------------

_TOKEN = re.compile(r'\s*(\{|\}|,|"[^"\\]*"|[^\s{},]+)')


def parse_initialiser(text, path, line):
    """Parses '{1, {2, 3}, "x"}' into nested Python lists of token strings."""
    tokens = []
    position = 0
    text = text.strip()
    while position < len(text):
        match = _TOKEN.match(text, position)
        if not match:
            fail(path, line, "cannot read %r" % text[position:])
        tokens.append(match.group(1))
        position = match.end()
        while position < len(text) and text[position].isspace():
            position += 1

    def parse(index):
        if tokens[index] != "{":
            return tokens[index], index + 1
        items = []
        index += 1
        if tokens[index] == "}":
            return items, index + 1
        while True:
            item, index = parse(index)
            items.append(item)
            if tokens[index] == "}":
                return items, index + 1
            if tokens[index] != ",":
                fail(path, line, "expected ',' or '}' in %r" % text)
            index += 1

    try:
        value, end = parse(0)
    except IndexError:
        fail(path, line, "unterminated list %r" % text)
    if end != len(tokens) or not isinstance(value, list):
        fail(path, line, "expected one braced list, got %r" % text)
    return value


_VECTOR = re.compile(r"std::vector<(.*)>")
ELEMENT_TYPES = ("uint8_t", "int8_t", "int", "bool", "double", "std::string")


def element_type(container, path, line):
    match = _VECTOR.fullmatch(container)
    if not match:
        fail(path, line, "list type must be a std::vector, not %r" % container)
    inner = match.group(1)
    if _VECTOR.fullmatch(inner):
        return ("nested", element_type(inner, path, line)[1])
    if inner not in ELEMENT_TYPES:
        fail(path, line, "unsupported element type %r" % inner)
    return ("flat", inner)


def check_element(etype, token, path, line):
    if isinstance(token, list):
        fail(path, line, "unexpected nested list")
    if etype == "std::string":
        if not (token.startswith('"') and token.endswith('"')):
            fail(path, line, "strings are quoted: %r" % token)
    elif etype == "int8_t":
        value = parse_integer(token, path, line, 0, signed=True)
        if not -128 <= value <= 127:
            fail(path, line, "%s does not fit int8_t" % token)
    else:
        check_scalar(etype, token, path, line)


def check_list_value(kind, value, path, line):
    shape, etype = kind
    for item in value:
        if shape == "nested":
            if not isinstance(item, list):
                fail(path, line, "expected a list of lists")
            for element in item:
                check_element(etype, element, path, line)
        else:
            check_element(etype, item, path, line)


# --- Order --------------------------------------------------------------------


def apply_order_exceptions(names, exceptions):
    """Byte order with the listed names moved behind their anchors."""
    order = sorted(n for n in names if n not in {m for moved, _ in exceptions for m in moved})
    for moved, anchor in exceptions:
        position = order.index(anchor) + 1
        order[position:position] = moved
    return order


def check_order(names, exceptions, path, what):
    moved = [m for group, _ in exceptions for m in group]
    for m in moved + [a for _, a in exceptions]:
        if m not in names:
            fail(path, 0, "order exception names unknown %s %r" % (what, m))
    expected = apply_order_exceptions(names, exceptions)
    if names != expected:
        for i, (got, want) in enumerate(zip(names, expected)):
            if got != want:
                fail(path, 0, "%s out of declaration order at %r (expected %r)" % (what, got, want))
        fail(path, 0, "%s out of declaration order" % what)


def parse_order_exception(text, path, line):
    words = text.split()
    if len(words) < 4 or words[-2] != "after":
        fail(path, line, "expected 'order-exception <names...> after <name>'")
    return (words[1:-2], words[-1])


# --- Plain constants --------------------------------------------------------------

_COMPUTED = re.compile(r"(mask64|mask32)\(([a-z0-9_]+)\)|plus\(([a-z0-9_]+),(\d+)\)")


class Plain:
    def __init__(self, name, ctype, line):
        self.name = name
        self.ctype = ctype
        self.line = line
        self.values = {}  # generation -> literal text or computed expression

    @property
    def unit(self):
        if self.name.startswith("pcu_"):
            return "pcu"
        if self.name.startswith("pmu_"):
            return "pmu"
        return "chip"


def read_plain(path):
    plains = []
    exceptions = []
    qot = {}
    for line, text, _ in logical_lines(path):
        words = text.split()
        if words[0] == "order-exception":
            exceptions.append(parse_order_exception(text, path, line))
            continue
        if words[0] == "qot":
            if len(words) != 3:
                fail(path, line, "expected 'qot <name> <value>'")
            qot[words[1]] = (words[2], line)
            continue
        if len(words) != 5:
            fail(path, line, "expected '<name> <type> <qo> <jy> <jye>'")
        name, ctype = words[0], words[1]
        if ctype not in PLAIN_TYPES:
            fail(path, line, "unknown value type %r" % ctype)
        plain = Plain(name, ctype, line)
        for generation, value in zip(GENERATIONS, words[2:]):
            if value == "-":
                continue
            computed = _COMPUTED.fullmatch(value)
            if computed:
                plain.values[generation] = value
            else:
                check_scalar(ctype, value, path, line)
                plain.values[generation] = value
        plains.append(plain)
    by_name = {}
    for plain in plains:
        if plain.name in by_name:
            fail(path, plain.line, "duplicate constant %r" % plain.name)
        by_name[plain.name] = plain
    check_order([p.name for p in plains], exceptions, path, "plain constant")
    # Computed values: the source must be answered by the same generation, and
    # the result type must hold the arithmetic.
    for plain in plains:
        for generation, value in plain.values.items():
            computed = _COMPUTED.fullmatch(value)
            if not computed:
                continue
            source = computed.group(2) or computed.group(3)
            if source not in by_name or generation not in by_name[source].values:
                fail(path, plain.line, "%s computes from %r, which %s does not answer"
                     % (plain.name, source, generation))
            if plain.ctype not in UNSIGNED_LIMITS:
                fail(path, plain.line, "computed constants must have an unsigned type")
    for name, (value, line) in qot.items():
        if name not in by_name or "qo" not in by_name[name].values:
            fail(path, line, "qot overrides %r, which qo does not answer" % name)
        check_scalar(by_name[name].ctype, value, path, line)
    return plains, qot


# --- Enum types ---------------------------------------------------------------------


class EnumType:
    def __init__(self, name, kind, count, answers, line):
        self.name = name
        self.kind = kind  # "bits" or "int"
        self.count = count
        self.answers = answers  # generation -> number of accessors answered
        self.line = line
        self.accessors = []  # declaration order, filled after reading

    @property
    def prefix(self):
        return self.name[:-2] + "_"


def read_enum_types(path):
    types = []
    current = None
    prefix = None
    pending = []
    for line, text, indented in logical_lines(path):
        words = text.split()
        if words[0] == "type" and not indented:
            if len(words) != 7 or words[2] not in ("bits", "int") or not words[1].endswith("_t"):
                fail(path, line, "expected 'type <name>_t <bits|int> <accessors> <qo> <jy> <jye>'")
            counts = [parse_integer(w, path, line, 10**6) for w in words[3:]]
            current = EnumType(words[1], words[2], counts[0], dict(zip(GENERATIONS, counts[1:])), line)
            prefix = current.prefix
            types.append(current)
            pending.append((current, []))
            continue
        if current is None or not indented:
            fail(path, line, "names must follow a type line, indented")
        if words[0] == "prefix":
            if len(words) != 2 or not words[1].startswith(current.prefix):
                fail(path, line, "a prefix must start with %r" % current.prefix)
            prefix = words[1]
            continue
        for template in words:
            pending[-1][1].extend((name, line) for name in expand(prefix + template, path, line))
    seen = {}
    for enum_type, names in pending:
        for name, line in names:
            if name in seen:
                fail(path, line, "accessor %r declared twice" % name)
            seen[name] = enum_type
        enum_type.accessors = sorted(name for name, _ in names)
        if len(enum_type.accessors) != enum_type.count:
            fail(path, enum_type.line, "type %s lists %d accessors, its line says %d"
                 % (enum_type.name, len(enum_type.accessors), enum_type.count))
        for generation, count in enum_type.answers.items():
            if count > enum_type.count:
                fail(path, enum_type.line, "%s: %s answers more accessors than declared"
                     % (enum_type.name, generation))
    keys = [t.name[:-2] for t in types]
    if keys != sorted(keys):
        fail(path, 0, "enum types out of declaration order")
    if len(set(keys)) != len(keys):
        fail(path, 0, "enum type declared twice")
    flat = [name for t in types for name in t.accessors]
    if flat != sorted(flat):
        fail(path, 0, "enum accessors of neighbouring types interleave in byte order")
    return types


# --- Enum values ----------------------------------------------------------------------


class ValueLine:
    """One '<gen> <accessor> <value>' line of an enum value file."""

    def __init__(self, generation, name, code, owner, path, line):
        self.generation = generation
        self.name = name
        self.code = code
        self.owner = owner  # the enum type the accessor belongs to
        self.path = path
        self.line = line


def raise_problem(path, line, message):
    fail(path, line, message)


def read_value_lines(paths, owner_of, type_named, report=raise_problem):
    """Reads enum value files: optional 'type <name>' block lines, then
    '<gen> <accessor> <value>' lines.

    `owner_of(accessor)` gives the enum type of an accessor (or None) and
    `type_named(name)` the type of a 'type' line (or None); a type has `name`
    and `kind` ("bits", "int" or "none"). Every problem goes to
    `report(path, line, message)` and its line is skipped; the default raises
    DataError at the first one. Returns the ValueLines read.
    """
    read = []
    first = {}
    for path in paths:
        block_type = None
        for line, text, _ in logical_lines(path):
            words = text.split()
            if words[0] == "type":
                block_type = type_named(words[1]) if len(words) == 2 else None
                if block_type is None:
                    report(path, line, "'type' names no declared enum type: %r" % " ".join(words[1:]))
                continue
            if len(words) != 3:
                report(path, line, "expected '<gen> <accessor> <value>', got %r" % text)
                continue
            generation, name, value_text = words
            if generation not in GENERATIONS:
                report(path, line, "unknown generation %r (qo, jy or jye)%s" % (
                    generation, ": qot has no values of its own, it answers with qo's" if generation == "qot" else ""))
                continue
            enum_type = owner_of(name)
            if enum_type is None:
                report(path, line, "unknown enum accessor %r" % name)
                continue
            if block_type is not None and enum_type is not block_type:
                report(path, line, "%s belongs to %s, not to the block's type %s" % (name, enum_type.name, block_type.name))
                continue
            if not re.fullmatch(r"[0-9]+", value_text):
                report(path, line, "value of %s must be a non-negative decimal integer, not %r" % (name, value_text))
                continue
            code = int(value_text)
            limit = INT_ENUM_LIMIT if enum_type.kind == "int" else BITS_ENUM_LIMIT
            if code > limit:
                report(path, line, "value %d of %s does not fit its %s type %s" % (code, name, enum_type.kind, enum_type.name))
                continue
            key = (generation, name)
            if key in first:
                report(path, line, "second value for %s %s (first at %s)" % (generation, name, first[key]))
                continue
            first[key] = "%s:%d" % (path, line)
            read.append(ValueLine(generation, name, code, enum_type, path, line))
    return read


def read_enum_values(directory, types):
    """Returns {generation: {accessor: value}} and the set of types with values."""
    owner = {name: t for t in types for name in t.accessors}
    by_type = {t.name: t for t in types}
    values = {g: {} for g in GENERATIONS}
    files = sorted(f for f in os.listdir(directory) if f.endswith(".txt")) if os.path.isdir(directory) else []
    for value in read_value_lines([os.path.join(directory, f) for f in files], owner.get, by_type.get):
        values[value.generation][value.name] = value.code
    present = set()
    for generation in GENERATIONS:
        for name in values[generation]:
            present.add(owner[name].name)
    for enum_type in types:
        if enum_type.name not in present:
            continue
        for generation in GENERATIONS:
            got = sum(1 for name in enum_type.accessors if name in values[generation])
            if got != enum_type.answers[generation]:
                fail(directory, 0, "type %s: %s has %d value lines, %d expected"
                     % (enum_type.name, generation, got, enum_type.answers[generation]))
    return values, present


def read_shared_codes(path, types):
    """{(generation, type name, code): (set of accessors, line)}"""
    by_type = {t.name: t for t in types}
    shared = {}
    for line, text, _ in logical_lines(path):
        words = text.split()
        if len(words) < 5 or words[0] not in GENERATIONS or words[1] not in by_type:
            fail(path, line, "expected '<gen> <type> <code> <accessor>...' naming a declared type")
        enum_type = by_type[words[1]]
        code = parse_integer(words[2], path, line, BITS_ENUM_LIMIT)
        names = {enum_type.prefix + suffix for suffix in words[3:]}
        for name in names:
            if name not in enum_type.accessors:
                fail(path, line, "%s declares no accessor %r" % (enum_type.name, name))
        key = (words[0], enum_type.name, code)
        if key in shared:
            fail(path, line, "code listed twice")
        shared[key] = (names, line)
    return shared


def check_unique_codes(values, present, types, shared, path):
    """Codes are unique within a type and generation, except the listed groups."""
    for enum_type in types:
        if enum_type.name not in present:
            continue
        for generation in GENERATIONS:
            groups = {}
            for name in enum_type.accessors:
                if name in values[generation]:
                    groups.setdefault(values[generation][name], set()).add(name)
            for code, names in sorted(groups.items()):
                listed = shared.get((generation, enum_type.name, code))
                if len(names) > 1 and (listed is None or listed[0] != names):
                    fail(path, 0, "%s %s: code %d is shared by %s, which is not a listed shared code"
                         % (generation, enum_type.name, code, ", ".join(sorted(names))))
            for (g, type_name, code), (names, line) in shared.items():
                if g == generation and type_name == enum_type.name and groups.get(code) != names:
                    fail(path, line, "%s %s: the values do not give code %d to exactly these accessors"
                         % (generation, type_name, code))


# --- Lists ----------------------------------------------------------------------------


class ListConstant:
    def __init__(self, name, container, line):
        self.name = name
        self.container = container
        self.line = line
        self.values = {}


def read_lists(path):
    lists = []
    for line, text, indented in logical_lines(path):
        words = text.split(None, 2)
        if not indented:
            if words[0] != "list" or len(words) != 3:
                fail(path, line, "expected 'list <name> <container type>'")
            container = words[2].replace(" ", "")
            lists.append(ListConstant(words[1], container, line))
            lists[-1].kind = element_type(container, path, line)
            continue
        if not lists:
            fail(path, line, "values must follow a list line")
        generation, _, rest = text.partition(" ")
        if generation not in GENERATIONS:
            fail(path, line, "unknown generation %r" % generation)
        current = lists[-1]
        if generation in current.values:
            fail(path, line, "second value of %s for %s" % (current.name, generation))
        value = parse_initialiser(rest, path, line)
        check_list_value(current.kind, value, path, line)
        current.values[generation] = value
    names = [l.name for l in lists]
    if len(set(names)) != len(names):
        fail(path, 0, "list declared twice")
    check_order(names, [], path, "list constant")
    return lists


# --- Features and constraints ----------------------------------------------------------


class Record:
    def __init__(self, name, line):
        self.name = name
        self.line = line
        self.fields = []  # (type, name)
        self.checked = []  # (return type, method, field)


class Flag:
    def __init__(self, name, ctype, default, line):
        self.name = name
        self.ctype = ctype
        self.default = default  # None: pure
        self.line = line
        self.values = {}


def _record_value(record, text, path, line):
    value = parse_initialiser(text, path, line)
    if len(value) != len(record.fields):
        fail(path, line, "%s has %d fields, the value gives %d" % (record.name, len(record.fields), len(value)))
    for (ftype, fname), item in zip(record.fields, value):
        match = _VECTOR.fullmatch(ftype)
        if match:
            if not isinstance(item, list):
                fail(path, line, "field %s is a list" % fname)
            for element in item:
                check_element(match.group(1), element, path, line)
        elif ftype == "int64_t":
            parse_integer(item, path, line, 2**63 - 1)
        else:
            check_scalar(ftype, item, path, line)
    return value


def read_flags(path, what):
    records = {}
    flags = []
    exceptions = []
    current_record = None
    last_flag = None
    for line, text, indented in logical_lines(path):
        words = text.split()
        if not indented:
            current_record = None
            if words[0] == "order-exception":
                exceptions.append(parse_order_exception(text, path, line))
            elif words[0] == "record":
                if len(words) != 2:
                    fail(path, line, "expected 'record <Name>'")
                current_record = Record(words[1], line)
                records[words[1]] = current_record
            else:
                if len(words) != 6:
                    fail(path, line, "expected '<name> <type> <default> <qo> <jy> <jye>'")
                name, ctype, default = words[:3]
                if ctype not in ("bool", "uint32_t") and ctype not in records:
                    fail(path, line, "unknown %s type %r" % (what, ctype))
                flag = Flag(name, ctype, None if default == "none" else default, line)
                if flag.default is not None:
                    if ctype in records:
                        if default != "{}":
                            fail(path, line, "a record's default is the empty record {}")
                    else:
                        check_scalar(ctype, default, path, line)
                for generation, value in zip(GENERATIONS, words[3:]):
                    if value == "-":
                        continue
                    if value == "*":
                        flag.values[generation] = None  # given on a following line
                    elif ctype in records:
                        fail(path, line, "record values go on their own line ('*')")
                    else:
                        check_scalar(ctype, value, path, line)
                        flag.values[generation] = value
                flags.append(flag)
                last_flag = flag
            continue
        if current_record is not None:
            if words[0] == "field" and len(words) >= 3:
                current_record.fields.append((" ".join(words[1:-1]), words[-1]))
            elif words[0] == "checked" and len(words) == 4:
                if words[3] not in [f for _, f in current_record.fields]:
                    fail(path, line, "checked member reads unknown field %r" % words[3])
                current_record.checked.append((words[1], words[2], words[3]))
            else:
                fail(path, line, "expected 'field <type> <name>' or 'checked <type> <method> <field>'")
            if current_record.fields and current_record.fields[0] != ("bool", "present"):
                fail(path, line, "a record starts with its presence flag 'field bool present'")
            continue
        if last_flag is None or words[0] not in GENERATIONS:
            fail(path, line, "expected '<gen> <record value>' under a record-valued %s" % what)
        generation = words[0]
        if last_flag.values.get(generation, 0) is not None:
            fail(path, line, "%s has no '*' for %s" % (last_flag.name, generation))
        rest = text.split(None, 1)[1]
        last_flag.values[generation] = _record_value(records[last_flag.ctype], rest, path, line)
    for flag in flags:
        for generation, value in flag.values.items():
            if value is None:
                fail(path, flag.line, "%s: no record value line for %s" % (flag.name, generation))
        if flag.default is None:
            missing = [g for g in GENERATIONS if g not in flag.values]
            if missing:
                fail(path, flag.line, "%s has no base default, so every generation must define it (missing: %s)"
                     % (flag.name, ", ".join(missing)))
    names = [f.name for f in flags]
    if len(set(names)) != len(names):
        fail(path, 0, "%s declared twice" % what)
    check_order(names, exceptions, path, what)
    return records, flags


# --- Expected totals -------------------------------------------------------------------------


def read_expected(path):
    expected = {}
    for line, text, _ in logical_lines(path):
        words = text.split()
        if len(words) != 2:
            fail(path, line, "expected '<key> <count>'")
        expected[words[0]] = (parse_integer(words[1], path, line, 10**6), line)
    return expected


class Model:
    """Everything the data files say, validated."""

    def __init__(self, data_dir):
        self.data_dir = data_dir
        path = lambda name: os.path.join(data_dir, name)
        self.plains, self.qot = read_plain(path("plain_constants.txt"))
        self.enum_types = read_enum_types(path("enum_types.txt"))
        self.enum_values, self.types_with_values = read_enum_values(path("enum_values"), self.enum_types)
        check_unique_codes(self.enum_values, self.types_with_values, self.enum_types,
                           read_shared_codes(path("shared_codes.txt"), self.enum_types), path("shared_codes.txt"))
        self.lists = read_lists(path("list_constants.txt"))
        self.feature_records, self.features = read_flags(path("features.txt"), "feature")
        self.constraint_records, self.constraints = read_flags(path("constraints.txt"), "constraint")
        names = [p.name for p in self.plains] + [n for t in self.enum_types for n in t.accessors] + \
            [l.name for l in self.lists]
        if len(set(names)) != len(names):
            duplicates = sorted({n for n in names if names.count(n) > 1})
            fail(data_dir, 0, "accessor names used twice: %s" % ", ".join(duplicates[:5]))
        self.check_totals(read_expected(path("expected_counts.txt")), path("expected_counts.txt"))

    @property
    def enum_values_complete(self):
        return len(self.types_with_values) == sum(1 for t in self.enum_types if any(t.answers.values()))

    def totals(self):
        t = {}
        t["plain.accessors"] = len(self.plains)
        for ctype in PLAIN_TYPES:
            t["plain.type." + ctype] = sum(1 for p in self.plains if p.ctype == ctype)
        for unit in ("chip", "pcu", "pmu"):
            members = [p for p in self.plains if p.unit == unit]
            t["plain.%s.accessors" % unit] = len(members)
            for generation in GENERATIONS:
                t["plain.%s.answered.%s" % (unit, generation)] = sum(1 for p in members if generation in p.values)
            t["plain.%s.answered.none" % unit] = sum(1 for p in members if not p.values)
            for ctype in PLAIN_TYPES:
                t["plain.%s.type.%s" % (unit, ctype)] = sum(1 for p in members if p.ctype == ctype)
        for generation in GENERATIONS:
            t["plain.computed." + generation] = sum(
                1 for p in self.plains if _COMPUTED.fullmatch(p.values.get(generation, "")))
        t["plain.qot_overrides"] = len(self.qot)
        t["enum.types"] = len(self.enum_types)
        t["enum.types.int"] = sum(1 for e in self.enum_types if e.kind == "int")
        t["enum.types.unanswered"] = sum(1 for e in self.enum_types if not any(e.answers.values()))
        t["enum.accessors"] = sum(e.count for e in self.enum_types)
        for generation in GENERATIONS:
            t["enum.answered." + generation] = sum(e.answers[generation] for e in self.enum_types)
        t["list.accessors"] = len(self.lists)
        for generation in GENERATIONS:
            t["list.answered." + generation] = sum(1 for l in self.lists if generation in l.values)
        for generation in GENERATIONS:
            t["class." + generation] = (t["plain.chip.answered." + generation] + t["plain.pcu.answered." + generation]
                                        + t["plain.pmu.answered." + generation] + t["enum.answered." + generation]
                                        + t["list.answered." + generation])
        t["class.accessors"] = t["plain.accessors"] + t["enum.accessors"] + t["list.accessors"]
        for what, flags, records in (("feature", self.features, self.feature_records),
                                     ("constraint", self.constraints, self.constraint_records)):
            t[what + ".accessors"] = len(flags)
            for ctype in ("bool", "uint32_t"):
                t["%s.type.%s" % (what, ctype)] = sum(1 for f in flags if f.ctype == ctype)
            t[what + ".type.record"] = sum(1 for f in flags if f.ctype in records)
            t[what + ".pure"] = sum(1 for f in flags if f.default is None)
            for generation in GENERATIONS:
                t["%s.overridden.%s" % (what, generation)] = sum(1 for f in flags if generation in f.values)
        return t

    def check_totals(self, expected, path):
        totals = self.totals()
        # The union of answers must not exceed the declarations.
        answered_none = 0
        for enum_type in self.enum_types:
            answered = {n for g in GENERATIONS for n in enum_type.accessors if n in self.enum_values[g]}
            answered_none += enum_type.count - len(answered)
        if self.enum_values_complete:
            totals["enum.answered.none"] = answered_none
        for key, (count, line) in expected.items():
            if key == "enum.answered.none" and not self.enum_values_complete:
                continue
            if key not in totals:
                fail(path, line, "unknown total %r" % key)
            if totals[key] != count:
                fail(path, line, "%s is %d in the data, %d expected" % (key, totals[key], count))


# --- Configuration records -------------------------------------------------------------
#
# data/records/*.txt describe the generated configuration records (format in
# data/records/README.md). The reader checks every stated width, offset and
# total against what the member kinds imply.

RECORD_TOTALS = ("bits", "leaves", "ids", "registers")
_IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
# Names a member cannot take: the record's own operations and C++ keywords
# that could be field names.
RESERVED_MEMBER_NAMES = frozenset((
    "Parse", "Build", "SizeInBits", "ToString", "Walk", "CollectPatches", "CollectFields", "Offset",
    "SetUniqueId", "SetExternalStorage", "IsSupportedVersion", "GetUniqueId", "Name", "OffsetImpl",
    "external_storage_", "and", "or", "not", "xor", "bitand", "bitor", "compl", "auto", "bool", "break",
    "case", "char", "class", "const", "continue", "default", "delete", "do", "double", "else", "enum",
    "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int",
    "long", "mutable", "namespace", "new", "operator", "private", "protected", "public", "register",
    "return", "short", "signed", "sizeof", "static", "struct", "switch", "template", "this", "throw",
    "true", "try", "typedef", "typename", "union", "unsigned", "using", "virtual", "void", "volatile",
    "while", "int8_t", "uint8_t", "size_t"))


class Leaf:
    """BitsInteger<width>."""

    def __init__(self, width):
        self.width = width

    def cxx(self, namespace=""):
        return "BitsInteger<%d>" % self.width


class Packed:
    """PackedArray<count, width>."""

    def __init__(self, count, width):
        self.count = count
        self.width = width

    def cxx(self, namespace=""):
        return "PackedArray<%d, %d>" % (self.count, self.width)


class ArrayOf:
    """ArrayLE<count, element>: element a Packed, a record or another ArrayOf."""

    def __init__(self, count, element):
        self.count = count
        self.element = element

    def cxx(self, namespace=""):
        return "ArrayLE<%d, %s>" % (self.count, self.element.cxx(namespace))


class RecordRef:
    def __init__(self, record):
        self.record = record

    def cxx(self, namespace=""):
        return namespace + self.record.name


def kind_totals(kind):
    """(bits, leaves, ids, registers) of a member of this kind."""
    if isinstance(kind, Leaf):
        return kind.width, 1, 1, 2 if kind.width > 32 else 1
    if isinstance(kind, Packed):
        per = 2 if kind.width > 32 else 1
        return kind.count * kind.width, kind.count, 1 + kind.count, per * kind.count
    if isinstance(kind, RecordRef):
        return kind.record.totals
    if isinstance(kind.element, Packed):
        inner = Packed(kind.count * kind.element.count, kind.element.width)
        return kind_totals(inner)
    bits, leaves, ids, registers = kind_totals(kind.element)
    return kind.count * bits, kind.count * leaves, 1 + kind.count * ids, kind.count * registers


def leaf_widths(kind):
    """The widths of the leaves a member of this kind holds (records excluded)."""
    if isinstance(kind, (Leaf, Packed)):
        return {kind.width}
    if isinstance(kind, ArrayOf) and not isinstance(kind.element, RecordRef):
        return leaf_widths(kind.element)
    return set()


class Member:
    def __init__(self, name, kind, width, offset, label, default, line):
        self.name = name
        self.kind = kind
        self.width = width
        self.offset = offset
        self.label = label  # what ToString prints; the name unless stated
        self.default = default  # initial value of a leaf, 0 unless stated
        self.line = line


class RecordDesc:
    def __init__(self, name, stated, path, line, generation=None):
        self.name = name
        self.generation = generation  # the name of the generation that defines it
        self.stated = stated  # {total: value} as the data states them
        self.path = path
        self.line = line
        self.members = []
        self.totals = None  # (bits, leaves, ids, registers), once complete


class ArrayDesc:
    def __init__(self, kind, text, stated, path, line):
        self.kind = kind
        self.text = text
        self.stated = stated
        self.path = path
        self.line = line


class Generation:
    def __init__(self, name, major, minors):
        self.name = name
        self.major = major
        self.minors = minors
        self.files = []  # (stem, [RecordDesc], [ArrayDesc]) in file-name order

    @property
    def records(self):
        return [r for _, records, _ in self.files for r in records]

    @property
    def arrays(self):
        return [a for _, _, arrays in self.files for a in arrays]


def _split_kind(text, path, line):
    """'ArrayLE<2,PackedArray<8,1>>' -> ('ArrayLE', ['2', 'PackedArray<8,1>'])."""
    match = re.fullmatch(r"([A-Za-z_][A-Za-z0-9_]*)(?:<(.*)>)?", text)
    if not match:
        fail(path, line, "cannot read the kind %r" % text)
    if match.group(2) is None:
        return match.group(1), None
    args, depth, current = [], 0, ""
    for c in match.group(2):
        if c == "," and depth == 0:
            args.append(current)
            current = ""
            continue
        depth += (c == "<") - (c == ">")
        if depth < 0:
            fail(path, line, "unbalanced brackets in %r" % text)
        current += c
    if depth != 0:
        fail(path, line, "unbalanced brackets in %r" % text)
    args.append(current)
    return match.group(1), args


def _count(text, path, line, what):
    if not re.fullmatch(r"[1-9][0-9]*", text):
        fail(path, line, "%s must be a positive decimal number, not %r" % (what, text))
    return int(text)


def parse_kind(text, records, path, line):
    """A member kind; `records` maps the names of the records defined so far."""
    head, args = _split_kind(text.replace(" ", ""), path, line)
    if head == "BitsInteger" and args and len(args) == 1:
        return Leaf(_count(args[0], path, line, "a bit field's width"))
    if head == "PackedArray" and args and len(args) == 2:
        return Packed(_count(args[0], path, line, "an element count"), _count(args[1], path, line, "an element width"))
    if head == "ArrayLE" and args and len(args) == 2:
        element = parse_kind(args[1], records, path, line)
        if isinstance(element, Leaf):
            fail(path, line, "an ArrayLE holds packed arrays, records or arrays, not %r" % args[1])
        return ArrayOf(_count(args[0], path, line, "an array length"), element)
    if args is None and _IDENT.fullmatch(head):
        if head not in records:
            fail(path, line, "record %s is used before it is defined" % head)
        return RecordRef(records[head])
    fail(path, line, "unknown member kind %r" % text)


def _read_totals(words, path, line):
    if len(words) % 2:
        fail(path, line, "totals come in pairs: <total> <value>")
    stated = {}
    for key, value in zip(words[::2], words[1::2]):
        if key not in RECORD_TOTALS:
            fail(path, line, "unknown total %r (one of %s)" % (key, ", ".join(RECORD_TOTALS)))
        if key in stated:
            fail(path, line, "total %s given twice" % key)
        stated[key] = parse_integer(value, path, line, 2**32 - 1)
    return stated


def _check_totals(what, totals, stated, path, line):
    for key, value in zip(RECORD_TOTALS, totals):
        if key in stated and stated[key] != value:
            fail(path, line, "%s: the members give %s %d, the data states %d" % (what, key, value, stated[key]))


def read_records(directory, widths=None):
    """Reads every *.txt of `directory`, in name order; returns {generation:
    Generation}. `widths`, when given, is (leaf widths, packed element widths,
    packed shapes, array-of-packed shapes) that the construct library compiles;
    a member that needs another fails."""
    generations = {}
    files = sorted(f for f in os.listdir(directory) if f.endswith(".txt"))
    defined = {}  # generation -> {record name: RecordDesc}
    for file_name in files:
        path = os.path.join(directory, file_name)
        generation = None
        leaf_limit = None
        current = None
        offset = 0
        records, arrays = [], []
        for line, text, indented in logical_lines(path):
            words = text.split()
            if current is not None:
                if words == ["end"]:
                    _finish_record(current, offset, path, line)
                    records.append(current)
                    defined[generation.name][current.name] = current
                    current = None
                    continue
                if not indented:
                    fail(path, line, "record %s has no 'end' line" % current.name)
                current_offset = _read_member(current, words, defined[generation.name], leaf_limit, widths,
                                              offset, path, line)
                offset = current_offset
                continue
            if words[0] == "generation":
                if generation is not None:
                    fail(path, line, "one 'generation' line per file")
                if len(words) < 4 or words[2] != "versions" or words[1] not in GENERATIONS:
                    fail(path, line, "expected 'generation <qo|jy|jye> versions <major>.<minor>...'")
                versions = []
                for version in words[3:]:
                    if not re.fullmatch(r"[0-9]+\.[0-9]+", version):
                        fail(path, line, "a version is <major>.<minor>, not %r" % version)
                    versions.append(tuple(int(v) for v in version.split(".")))
                majors = {v[0] for v in versions}
                if len(majors) != 1 or len(set(versions)) != len(versions):
                    fail(path, line, "the versions of a generation share one major version, each listed once")
                minors = tuple(v[1] for v in versions)
                known = generations.get(words[1])
                if known is None:
                    known = generations[words[1]] = Generation(words[1], versions[0][0], minors)
                    defined[words[1]] = {}
                elif (known.major, known.minors) != (versions[0][0], minors):
                    fail(path, line, "generation %s has other versions in an earlier file" % words[1])
                generation = known
                continue
            if generation is None:
                fail(path, line, "a records file starts with its 'generation' line")
            if words[0] == "leaf-limit":
                if len(words) != 2:
                    fail(path, line, "expected 'leaf-limit <bits>'")
                leaf_limit = parse_integer(words[1], path, line, 64)
                continue
            if words[0] == "record":
                if len(words) < 2 or not _IDENT.fullmatch(words[1]):
                    fail(path, line, "expected 'record <name> [<total> <value>]...'")
                if words[1] in defined[generation.name]:
                    fail(path, line, "record %s defined twice" % words[1])
                current = RecordDesc(words[1], _read_totals(words[2:], path, line), path, line, generation.name)
                if "bits" not in current.stated:
                    fail(path, line, "record %s states no width ('bits')" % words[1])
                offset = 0
                continue
            if words[0] == "array":
                if len(words) < 2:
                    fail(path, line, "expected 'array <ArrayLE kind> [<total> <value>]...'")
                kind = parse_kind(words[1], defined[generation.name], path, line)
                if not isinstance(kind, ArrayOf) or isinstance(kind.element, Packed):
                    fail(path, line, "an 'array' line names an ArrayLE of records")
                array = ArrayDesc(kind, words[1], _read_totals(words[2:], path, line), path, line)
                _check_totals(words[1], kind_totals(kind), array.stated, path, line)
                arrays.append(array)
                continue
            fail(path, line, "unknown line %r" % text)
        if current is not None:
            fail(path, current.line, "record %s has no 'end' line" % current.name)
        if generation is None:
            fail(path, 0, "no 'generation' line")
        generation.files.append((file_name[:-4], records, arrays))
    return generations


def _read_member(record, words, records, leaf_limit, widths, offset, path, line):
    if len(words) < 4:
        fail(path, line, "expected '<name> <kind> <width> <offset> [label=<name>] [default=<value>]'")
    name, kind_text, width_text, offset_text = words[:4]
    if not _IDENT.fullmatch(name) or name in RESERVED_MEMBER_NAMES:
        fail(path, line, "%r cannot name a member" % name)
    if any(m.name == name for m in record.members):
        fail(path, line, "member %s appears twice in record %s" % (name, record.name))
    kind = parse_kind(kind_text, records, path, line)
    width = parse_integer(width_text, path, line, 2**32 - 1)
    stated_offset = parse_integer(offset_text, path, line, 2**32 - 1)
    label, default = name, None
    for extra in words[4:]:
        key, _, value = extra.partition("=")
        if key == "label" and _IDENT.fullmatch(value):
            label = value
        elif key == "default" and isinstance(kind, Leaf):
            default = parse_integer(value, path, line, 2**kind.width - 1)
        else:
            fail(path, line, "unknown member attribute %r (label=<name>, or default=<value> on a bit field)" % extra)
    bits = kind_totals(kind)[0]
    if width != bits:
        fail(path, line, "%s is %d bits wide, the data states %d" % (kind.cxx(), bits, width))
    if stated_offset != offset:
        fail(path, line, "%s starts at bit %d (the sum of the widths before it), the data states %d"
             % (name, offset, stated_offset))
    for leaf in leaf_widths(kind):
        if leaf_limit is not None and leaf > leaf_limit:
            fail(path, line, "%s has %d-bit leaves; this file allows at most %d" % (name, leaf, leaf_limit))
    if widths is not None:
        _check_compiled(kind, widths, path, line)
    record.members.append(Member(name, kind, width, stated_offset, label, default, line))
    return offset + width


def _check_compiled(kind, widths, path, line):
    leaf_widths_known, element_widths, packed_shapes, array_shapes = widths
    if isinstance(kind, Leaf) and kind.width not in leaf_widths_known:
        fail(path, line, "BitsInteger<%d> is not among the widths the library compiles" % kind.width)
    if isinstance(kind, Packed):
        if kind.width not in element_widths or (kind.count, kind.width) not in packed_shapes:
            fail(path, line, "%s is not among the packed arrays the library compiles" % kind.cxx())
    if isinstance(kind, ArrayOf):
        if isinstance(kind.element, Packed):
            shape = (kind.count, kind.element.count, kind.element.width)
            if shape not in array_shapes or kind.element.width not in element_widths:
                fail(path, line, "%s is not among the arrays of packed arrays the library compiles" % kind.cxx())
        else:
            _check_compiled(kind.element, widths, path, line)


def _finish_record(record, offset, path, line):
    if not record.members:
        fail(path, record.line, "record %s has no members" % record.name)
    bits = sum(kind_totals(m.kind)[0] for m in record.members)
    leaves = sum(kind_totals(m.kind)[1] for m in record.members)
    ids = 1 + sum(kind_totals(m.kind)[2] for m in record.members)
    registers = sum(kind_totals(m.kind)[3] for m in record.members)
    record.totals = (bits, leaves, ids, registers)
    _check_totals("record %s" % record.name, record.totals, record.stated, path, record.line)


def read_compiled_widths(header_dir):
    """What the construct library compiles, read from the X-macro lists of its
    headers BitsInteger, PackedArray and ArrayLE."""

    def macro(file_name, name):
        with open(os.path.join(header_dir, file_name), encoding="utf-8") as f:
            text = f.read()
        match = re.search(r"#define %s\(X\)((?:[^\n]*\\\n)*[^\n]*)" % name, text)
        if not match:
            raise DataError("%s: no macro %s" % (os.path.join(header_dir, file_name), name))
        return [tuple(int(n) for n in args.split(",")) for args in re.findall(r"X\(([0-9, ]+)\)", match.group(1))]

    leaves = {w for (w,) in macro("BitsInteger", "QV_SPEC_BITS_INTEGER_WIDTHS")}
    elements = {w for (w,) in macro("PackedArray", "QV_SPEC_PACKED_WIDTHS")}
    packed = set(macro("PackedArray", "QV_SPEC_PACKED_SHAPES"))
    arrays = set(macro("ArrayLE", "QV_SPEC_ARRAY_LE_SHAPES"))
    return leaves, elements, packed, arrays


# --- Writing outputs ----------------------------------------------------------


def write_if_changed(path, text):
    """Writes `text` to `path` unless it already holds it, so that what
    depends on an unchanged output is not rebuilt."""
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def write_stamp(path):
    """Marks a successful run for the build, when it asked for a stamp."""
    if path:
        with open(path, "w") as f:
            f.write("ok\n")
