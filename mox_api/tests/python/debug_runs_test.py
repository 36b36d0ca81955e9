"""DBN's debug runs on the simulated device: runs of chosen instructions and
runs in pieces that extract (and with intermediate inputs overwrite)
intermediate tensors. The schedule's sections do nothing on the device, so a
tensor keeps what was last written into it; the device's call log counts the
instructions it ran (one schedule-run call each)."""

import pytest

from checkpoint_files import checkpoint_dir, script, write_program
from conftest import cases_script
from intermediates_test import PROGRAM

DEBUG_OFF = ("[mox_api][error]: Cannot Run and Extract Intermediate Tensors with debug mode off! Turn debug mode on "
             "by using mox_api.set_debug_mode()")
MIXED = "[mox_api][error]: Dict inputs are either all regular inputs or intermediate inputs"

SETUP = f"""
        DEBUG_OFF = {DEBUG_OFF!r}
""" + """
        import ctypes
        device = ctypes.CDLL("libc_zunta_runtime.so")
        device.zunta_sim_call_log.restype = ctypes.c_uint64
        x = torch.zeros(4)
        d.run(c, [x], "fwd")
        A, B = torch.tensor([1.0, 2.0, 3.0, 4.0]), torch.tensor([5.0, 6.0, 7.0, 8.0])
        d.set_intermediate_symbols(c, "fwd", {"h": A, "g": A})

        def counting_instructions(call):
            device.zunta_sim_clear_call_log()
            device.zunta_sim_enable_call_log(True)
            try:
                result = call()
            finally:
                device.zunta_sim_enable_call_log(False)
            buffer = ctypes.create_string_buffer(1 << 20)
            length = device.zunta_sim_call_log(buffer, len(buffer))
            lines = buffer.raw[:length].decode().splitlines()
            return result, sum(1 for line in lines if line.split("(")[0] == "zunta_run_schedule")

        def debug_off(call):
            try:
                call()
            except RuntimeError as error:
                assert str(error) == DEBUG_OFF, str(error)
            else:
                raise AssertionError("a run and extract was made with debug mode off")

        def as_lists(extracted):
            return {name: [(n, t.tolist()) for n, t in pieces] for name, pieces in extracted.items()}
"""


@pytest.fixture
def device(child, tmp_path, management_service):
    """Runs a body on a checkpoint `c` of `d`, debug mode set before the
    session starts."""
    program = write_program(tmp_path, PROGRAM)
    ckpt = checkpoint_dir(tmp_path)

    def run(body, debug=True):
        setup = f"""
            import torch
            import lvu_engine as e
            e.set_debug_mode({debug})
            d = e.DBN({program!r})
            c = d.load_checkpoint({str(ckpt)!r})
        """
        return child.run(script(script(setup, SETUP), body), mock=False, env={"QVML_SERVER": management_service})

    return run


# Cases of one session with debug mode on, one after another over its
# checkpoint `c`, each starting from the intermediates SETUP wrote: (id, body).
CASES = [
    ("extraction table", """
        a = A.tolist()
        cases = [
            # inputs, names, run_to_completion, extracted, instructions run, an output
            ([x], ["nope"], True, {}, 4, True),
            ([x], ["nope"], False, {}, 0, False),
            ([x], ["h"], True, {"h": [(0, a), (3, a)]}, 4, True),    # the last instruction: no remainder
            ([x], ["g"], True, {"g": [(1, a)]}, 4, True),
            ([x], ["g"], False, {"g": [(1, a)]}, 2, True),
            ({"x": x}, ["g", "h"], True, {"g": [(1, a)], "h": [(0, a), (3, a)]}, 4, True),
            ({}, ["g"], True, {"g": [(1, a)]}, 4, True),
        ]
        for inputs, names, to_end, expected, runs, has_output in cases:
            (output, extracted), made = counting_instructions(
                lambda: d.run_debug_extract(c, inputs, names, "fwd", run_to_completion=to_end))
            assert as_lists(extracted) == expected, (names, extracted)
            assert made == runs, (inputs, names, to_end, made)
            assert (output is not None) == has_output, output
            assert all(type(n) is int for pieces in extracted.values() for n, _ in pieces)
        try:
            d.run_debug_extract(c, [x], ["h"], "nope")
        except RuntimeError as error:
            assert 'Unknown schedule: "nope"!' in str(error), str(error)
        else:
            raise AssertionError("an unknown schedule was accepted")
    """),
    ("intermediate inputs are set after their instruction", """
        # "h" is written by instructions 0 and 3: the value given replaces it
        # after instruction 0, and instruction 3 still sees it; "zz" is
        # written by none and ignored.
        (output, extracted), made = counting_instructions(
            lambda: d.run_debug_extract(c, {"h": B, "zz": A}, ["h", "g"], "fwd"))
        assert as_lists(extracted) == {"h": [(0, A.tolist()), (3, B.tolist())], "g": [(1, A.tolist())]}, extracted
        assert made == 4 and output is not None, made
    """),
    ("run debug forms", """
        (out, made) = counting_instructions(lambda: d.run_debug(c, [x], [2, 0], "fwd"))
        assert made == 2 and out.names() == ["y"], (made, out)
        (out, made) = counting_instructions(
            lambda: d.run_debug(checkpoint=c, inputs={"x": x}, instructions_list=[], schedule="fwd"))
        assert made == 4, made
        for call in (lambda: d.run_debug(c, [x], [-1], "fwd"), lambda: d.run_debug(c, [x], [2 ** 32], "fwd"),
                     lambda: d.run_debug_extract(c, [x], "h", "fwd", 1)):
            try:
                call()
            except TypeError:
                pass
            else:
                raise AssertionError("a bad argument was accepted")
    """),
]


def test_debug_runs(device):
    device(cases_script(CASES, each='d.set_intermediate_symbols(c, "fwd", {"h": A, "g": A})'))


def test_refusals_with_debug_mode_off(device):
    device(f"""
        # Mixed dict inputs are refused before the debug mode is looked at.
        for inputs in ({{"x": x, "h": A}}, {{"h": A, "x": x}}):
            try:
                d.run_debug_extract(c, inputs, ["h"], "fwd")
            except RuntimeError as error:
                assert str(error) == {MIXED!r}, str(error)
            else:
                raise AssertionError("mixed inputs were accepted")
        for inputs in ([x], {{"x": x}}, {{"h": A}}, {{}}):
            (_, made) = counting_instructions(lambda: debug_off(lambda: d.run_debug_extract(c, inputs, ["h"], "fwd")))
            assert made == 0, inputs
        try:
            d.run_debug(c, [x], [0, 1], "fwd")
        except RuntimeError:
            pass
        else:
            raise AssertionError("a partial run was made with debug mode off")
        assert d.run_debug(c, [x], [], "fwd").names() == ["y"]
    """, debug=False)
