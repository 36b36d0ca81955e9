"""Calls of every binding of the module on objects made by `Cls.__new__(Cls)`
alone, with arguments made from each overload's generated signature so that
the call gets as far as converting its objects.

Imported by unmade_objects_test.py for the table; run as a script, in a child
interpreter, to make the calls of one class (or, with "module", of the module
functions that take an object of the module), printing a JSON line as each
call starts and one with its outcome.
"""

import json
import re
import sys

import lvu_engine

# Methods that make the value in place, on an object __new__ made: the
# constructor and unpickling.
CONSTRUCTORS = {"__init__", "__setstate__"}


def module_classes():
    return {name: value for name, value in vars(lvu_engine).items()
            if isinstance(value, type) and not issubclass(value, BaseException)}


def _is_binding(value):
    return type(value).__name__ == "instancemethod" or isinstance(value, property)


def signatures(function):
    """The parameter list of each overload's generated signature line."""
    pattern = rf"^(?:\d+\. )?{re.escape(function.__name__)}\((.*)\) ->"
    return [match.group(1) for match in re.finditer(pattern, function.__doc__ or "", re.M)]


def _takes_a_module_object(function):
    return any(re.search(rf"\b{name}\b", parameters) for parameters in signatures(function)
               for name in module_classes())


def calls(target):
    """(call name, function, parameters, is_method): one per overload, a property once."""
    if target == "module":
        for name, value in sorted(vars(lvu_engine).items()):
            if callable(value) and not isinstance(value, type) and _takes_a_module_object(value):
                for index, parameters in enumerate(signatures(value)):
                    yield f"{name}#{index}", value, parameters, False
        return
    cls = module_classes()[target]
    for name, value in sorted(vars(cls).items()):
        if not _is_binding(value) or name in CONSTRUCTORS:
            continue
        if isinstance(value, property):
            yield name, value.fget, None, True
            continue
        for index, parameters in enumerate(signatures(getattr(cls, name))):
            yield f"{name}#{index}", getattr(cls, name), parameters, True


def _split_top_level(text):
    parts, depth, current = [], 0, ""
    for char in text:
        depth += char in "[(<"
        depth -= char in "])>"
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    return parts + [current.strip()] if current.strip() else parts


def unmade(cls):
    return cls.__new__(cls)


_SIMPLE = {"str": "x", "int": 0, "float": 0.0, "bool": False, "bytes": b"", "tuple": (), "dict": {}, "list": [],
           "object": None}


def _value_of(annotation):
    for name, cls in module_classes().items():
        # A class registered after a signature naming it shows as its C++ type.
        if annotation == f"lvu_engine.{name}" or annotation.endswith(f"::{name}>"):
            return unmade(cls)
    if annotation.startswith("Optional["):
        return None
    if annotation.startswith("List["):
        return [_value_of(annotation[5:-1])]
    if annotation.startswith("Dict["):
        key, value = _split_top_level(annotation[5:-1])
        key = _value_of(key)
        # An unmade object cannot be hashed: such a dictionary stays empty.
        return {} if type(key) in module_classes().values() else {key: _value_of(value)}
    return _SIMPLE.get(annotation)


def _listed(parameters, is_method):
    """The parameters, `self` and the "/" that ends those passed only by
    position left out."""
    return [p for p in _split_top_level(parameters)[1 if is_method else 0:] if p != "/"]


def arguments(parameters, is_method):
    """Values for the parameters without a default, `self` left out."""
    listed = _listed(parameters, is_method)
    return [_value_of(p.split(": ", 1)[1]) for p in listed if not p.startswith("*") and " = " not in p]


def _names_a_class(annotation):
    return any(re.search(rf"\b{name}\b", annotation) for name in module_classes())


def _required(parameters, is_method):
    listed = _listed(parameters, is_method)
    return [p.split(": ", 1)[1] for p in listed if not p.startswith("*") and " = " not in p]


def _made_value(annotation, made):
    """A good value: the made object of a class, else as _value_of."""
    for name, cls in module_classes().items():
        if annotation == f"lvu_engine.{name}" or annotation.endswith(f"::{name}>"):
            return made[name] if name in made else unmade(cls)
    if annotation.startswith("List["):
        return [_made_value(annotation[5:-1], made)]
    if annotation.startswith("Dict["):
        # Empty unless it holds objects of the module: run_iter takes no inputs.
        key, value = _split_top_level(annotation[5:-1])
        return {_made_value(key, made): _made_value(value, made)} if _names_a_class(value) else {}
    return _value_of(annotation)


def object_argument_calls():
    """(call name, function, is_method, target, required annotations, position):
    one per overload and per required parameter that takes an object of the
    module, bare or in a container, of every class's methods and of the
    module's functions."""
    for target in [*module_classes(), "module"]:
        for name, function, parameters, is_method in calls(target):
            if parameters is None:
                continue
            required = _required(parameters, is_method)
            for position, annotation in enumerate(required):
                if _names_a_class(annotation):
                    yield f"{target}.{name}@{position}", function, is_method, target, required, position


def run_object_arguments(made):
    """Calls each of object_argument_calls() on the made object of its class
    (`made`: class name -> object), with good values elsewhere and, at the
    object's place, None and then an object __new__ made (in its container);
    prints a JSON line as each call starts and one with its outcome."""
    for call, function, is_method, target, required, position in object_argument_calls():
        for kind, bad in (("None", None), ("unmade", _value_of(required[position]))):
            if type(bad) is dict and not bad:
                continue  # a dictionary keyed by unmade objects cannot hold one
            name = f"{call}/{kind}"
            print(json.dumps({"started": name}), flush=True)
            args = [_made_value(annotation, made) for annotation in required]
            args[position] = bad
            if is_method:
                args.insert(0, made[target])
            _report(name, function, args)


def _report(name, function, args):
    """Calls once and prints what came of it: what a call raised, or the type it returned."""
    try:
        result = function(*args)
    except Exception as error:
        outcome = {"raised": type(error).__name__, "message": str(error)}
    else:
        outcome = {"returned": repr(type(result))}
    print(json.dumps({"call": name, **outcome}), flush=True)


def _run(target):
    cls = None if target == "module" else module_classes()[target]
    for name, function, parameters, is_method in calls(target):
        print(json.dumps({"started": name}), flush=True)
        args = ([unmade(cls)] if is_method else []) + (arguments(parameters, is_method) if parameters else [])
        _report(name, function, args)


if __name__ == "__main__":
    _run(sys.argv[1])
