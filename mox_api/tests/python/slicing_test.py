"""Index keys of LVUTensor as slices: the table of keys, shapes and the
slices (start, stop, step, size, squeeze) or the exception each one gives,
through the test-only probe module (no device needed)."""

import pytest

import lvu_engine  # noqa: F401  (the probe hands back the module's types)
import lvu_engine_probes as probes

S = (4, 8)
U64_MINUS_1 = 2**64 - 1
KEY_TYPE = "LVUTensor index must be an int, a slice or a tuple of them, but is {}"


def whole(n):
    return (0, n, 1, n, False)


def too_many(d, n):
    return IndexError, f"too many indices for tensor: tensor is {d}-dimensional, but {n} were indexed"


def out_of_range(k, s):
    return IndexError, f"index out of range: index = {k}, size = {s}"


def invalid(start, stop, step, size):
    return IndexError, f"invalid slice: start = {start}, stop = {stop}, step = {step}, size = {size}"


def key_type(type_name):
    return TypeError, KEY_TYPE.format(type_name)


def element_type(position, type_name):
    return TypeError, f"LVUTensor index element {position} must be an int or a slice, but is {type_name}"


def bound_type(bound, type_name):
    return TypeError, f"LVUTensor slice {bound} must be an int or None, but is {type_name}"


class Index:
    def __index__(self):
        return 2


# (key, shape, expected): expected is a list of slices or (exception, text).
CASES = [
    (1, S, [(1, 2, 1, 4, True), whole(8)]),
    (-1, S, [(3, 4, 1, 4, True), whole(8)]),
    (-4, S, [(0, 1, 1, 4, True), whole(8)]),
    (-5, S, out_of_range(-5, 4)),
    (4, S, out_of_range(4, 4)),
    ((slice(1, 3), slice(None, None, 2)), S, [(1, 3, 1, 4, False), (0, 8, 2, 8, False)]),
    ((slice(None), 7), S, [whole(4), (7, 8, 1, 8, True)]),
    ((slice(None), -8), S, [whole(4), (0, 1, 1, 8, True)]),
    ((), S, [whole(4), whole(8)]),
    (slice(None), S, [whole(4), whole(8)]),
    (slice(1, None, 3), S, [(1, 4, 3, 4, False), whole(8)]),
    ((0, 0, 0), S, too_many(2, 3)),
    (slice(0, -1), S, invalid(0, U64_MINUS_1, 1, 4)),
    (slice(None, None, -1), S, invalid(0, 4, -1, 4)),
    (slice(None, None, 0), S, invalid(0, 4, 0, 4)),
    # Empty ranges are empty views, as torch gives them, a start past the stop
    # too (both bounds within the extent); a bound past the extent is refused.
    (slice(3, 1), S, [(3, 3, 1, 4, False), whole(8)]),
    (slice(2, 1), S, [(2, 2, 1, 4, False), whole(8)]),
    (slice(4, 0, 2), S, [(4, 4, 2, 4, False), whole(8)]),
    ((0, slice(7, 2)), S, [(0, 1, 1, 4, True), (7, 7, 1, 8, False)]),
    (slice(5, 1), S, invalid(5, 1, 1, 4)),
    (slice(2, 2), S, [(2, 2, 1, 4, False), whole(8)]),
    (slice(0, 0), S, [(0, 0, 1, 4, False), whole(8)]),
    (slice(4, 4, 3), S, [(4, 4, 3, 4, False), whole(8)]),
    ((1, slice(8, 8)), S, [(1, 2, 1, 4, True), (8, 8, 1, 8, False)]),
    (slice(5, 5), S, invalid(5, 5, 1, 4)),
    (slice(0, 10), S, invalid(0, 10, 1, 4)),
    (slice(-2, None), S, invalid(-2, 4, 1, 4)),
    (True, S, [(1, 2, 1, 4, True), whole(8)]),
    (False, S, [(0, 1, 1, 4, True), whole(8)]),
    (Index(), S, [(2, 3, 1, 4, True), whole(8)]),
    ((1, slice(Index(), None)), S, [(1, 2, 1, 4, True), (2, 8, 1, 8, False)]),
    (0.5, S, key_type("float")),
    (..., S, key_type("ellipsis")),
    (None, S, key_type("NoneType")),
    ([0, 1], S, key_type("list")),
    ("0", S, key_type("str")),
    ((0, "a"), S, element_type(1, "str")),
    ((0, ...), S, element_type(1, "ellipsis")),
    ((None, 0), S, element_type(0, "NoneType")),
    (slice(0.5, None), S, bound_type("start", "float")),
    (slice(None, "x"), S, bound_type("stop", "str")),
    (slice(None, None, 1.0), S, bound_type("step", "float")),
    # Integers beyond 64 bits are out of range like any other, printed as written.
    (2**63, S, out_of_range(2**63, 4)),
    (-2**63 - 1, S, out_of_range(-2**63 - 1, 4)),
    ((0, 2**64), S, out_of_range(2**64, 8)),
    (slice(0, 2**64), S, invalid(0, 2**64, 1, 4)),
    (slice(2**63, None), S, invalid(2**63, 4, 1, 4)),
    (slice(None, None, 2**63), S, invalid(0, 4, 2**63, 4)),
    ((), (), []),
    (0, (), too_many(0, 1)),
    (slice(None), (0, 3), [(0, 0, 1, 0, False), whole(3)]),
    (0, (0, 3), out_of_range(0, 0)),
    ((), (0, 3), [(0, 0, 1, 0, False), whole(3)]),
    (2, (3, 2, 5), [(2, 3, 1, 3, True), whole(2), whole(5)]),
]


@pytest.mark.parametrize("key, shape, expected", CASES, ids=[repr(c[0]) + " " + repr(c[1]) for c in CASES])
def test_key_to_slices(key, shape, expected):
    if isinstance(expected, list):
        assert probes.to_slices(key, list(shape)) == expected
    else:
        exception, text = expected
        with pytest.raises(exception) as raised:
            probes.to_slices(key, list(shape))
        assert type(raised.value) is exception
        assert str(raised.value) == text


def test_tuple_subclass_is_a_tuple_key():
    class Key(tuple):
        pass

    assert probes.to_slices(Key((1, 2)), [4, 8]) == [(1, 2, 1, 4, True), (2, 3, 1, 8, True)]
