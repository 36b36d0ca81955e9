"""DBN's instruction lookups and intermediate-tensor reads and writes on the
simulated device, over a schedule whose instructions write compiler-made
symbols: "h" by instructions 0 and 3, "g" by 1, the column-major 2 x 3 "m"
by 2, and the output "y" by 3."""

import pytest

from checkpoint_files import PROGRAM as FOUR_ELEMENT_PROGRAM
from checkpoint_files import checkpoint_dir, on_device, script, write_program
from conftest import cases_script

PROGRAM = dict(
    symbols=[{"name": "x"}, {"name": "y"}, {"name": "w"}, {"name": "h", "user": False},
             {"name": "g", "user": False}, {"name": "m", "user": False, "dtype": "FP32", "dims": [2, 3],
                                             "column_major": True}],
    graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "w"],
             "writes": [["h"], ["g"], ["m"], ["h", "y"]]}],
    parameters={"w": ["w"]})


# Every body may call raises(kind, call, text), which checks that the call
# raises `kind` with a message starting with `text`.
RAISES = """
        def raises(kind, call, text=None):
            try:
                call()
            except kind as error:
                assert text is None or str(error).startswith(text), str(error)
            else:
                raise AssertionError("no " + kind.__name__)
"""


@pytest.fixture
def device(child, tmp_path, management_service):
    program = write_program(tmp_path, PROGRAM)
    ckpt = checkpoint_dir(tmp_path)
    return lambda body: on_device(child, program, ckpt, script(RAISES, body), management_service)


# Cases of one session, one after another over its checkpoint `c`: (id, body).
CASES = [
    ("instruction lookups", """
        assert d.get_schedule_instruction_count(c, "fwd") == 4
        cases = [([], {}), (["h"], {"h": [0, 3]}), (["h", "h"], {"h": [0, 0, 3, 3]}), (["x", "g"], {"g": [1]}),
                 (["m", "y"], {"m": [2], "y": [3]})]
        for names, expected in cases:
            got = d.get_instrs_for_symbols(c, "fwd", names)
            assert got == expected, (names, got)
        assert d.get_instrs_for_symbol(c, "fwd", "h") == [0, 3]
        assert d.get_instrs_for_symbol(checkpoint=c, schedule="fwd", intermediate_symbol_name="g") == [1]
        raises(IndexError, lambda: d.get_instrs_for_symbol(c, "fwd", "x"),
               'No instruction of schedule "fwd" outputs intermediate tensor "x"')
        raises(RuntimeError, lambda: d.get_instrs_for_symbols(c, "nope", []), 'error: Unknown schedule: "nope"!')
        outputs = d.get_schedule_intermediate_outputs(c, "fwd", 3)
        assert list(outputs) == ["h", "y"], outputs
        assert all(type(i) is e.physical_tensor_id_t for ids in outputs.values() for i in ids), outputs
        raises(RuntimeError, lambda: d.get_schedule_intermediate_outputs(c, "fwd", 4),
               'error: Schedule "fwd" does not have an instruction 4!')
        raises(TypeError, lambda: d.get_schedule_intermediate_outputs(c, "fwd", -1))
        # An index past 32 bits names no instruction (cut to 32 bits it
        # would name instruction 0 or 3).
        for far in (1 << 32, (1 << 32) + 3, (1 << 64) - 1):
            raises(RuntimeError, lambda: d.get_schedule_intermediate_outputs(c, "fwd", far),
                   f'error: Schedule "fwd" does not have an instruction {far}!')
        raises(RuntimeError, lambda: d.get_schedule_intermediate_outputs(c, "nope", 1 << 32),
               'error: Unknown schedule: "nope"!')
    """),
    ("reads and writes", """
        h = torch.tensor([1.0, 2.0, 3.0, 4.0])
        d.set_intermediate_symbols(c, "fwd", {"h": h})
        got = d.extract_intermediate_symbols(c, "fwd", ["h", "h"])
        assert list(got) == ["h"] and got["h"].tolist() == h.tolist(), got
        assert d.extract_intermediate_symbols(c, "fwd", []) == {}
        # An empty request still reaches the schedule lookup.
        raises(RuntimeError, lambda: d.extract_intermediate_symbols(c, "nope", []), 'error: Unknown schedule: "nope"!')
        raises(ValueError, lambda: d.extract_intermediate_symbols(c, "fwd", ["h", "nope"]),
               'Unknown intermediate tensor "nope" for schedule "fwd"!')
        # By id: keys equal to (and hashing like) the ids asked for.
        (h_id,) = d.get_schedule_intermediate_outputs(c, "fwd", 0)["h"]
        by_id = d.extract_intermediate_symbols(c, "fwd", [h_id, e.physical_tensor_id_t(h_id.id)])
        assert list(by_id) == [h_id] and by_id[h_id].tolist() == h.tolist(), by_id
        raises(TypeError, lambda: d.extract_intermediate_symbols(c, "fwd", [h_id.id]))
        d.set_intermediate_symbols(c, "fwd", {h_id: torch.tensor([9.0, 8.0, 7.0, 6.0])})
        assert d.extract_intermediate_symbols(c, "fwd", ["h"])["h"].tolist() == [9.0, 8.0, 7.0, 6.0]

        # The column-major "m": a transposed view is written as its contiguous
        # copy, and reads by name and by id give it back in row-major order.
        m = torch.tensor([[1.0, 4.0], [2.0, 5.0], [3.0, 6.0]]).t()
        assert not m.is_contiguous()
        d.set_intermediate_symbols(c, "fwd", tensors={"m": m})
        read = d.extract_intermediate_symbols(c, "fwd", tensors_list=["m"])["m"]
        assert read.shape == (2, 3) and read.tolist() == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], read
        (m_id,) = d.get_schedule_intermediate_outputs(c, "fwd", 2)["m"]
        read = d.extract_intermediate_symbols(c, "fwd", [m_id])[m_id]
        assert read.tolist() == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], read
    """),
]


def test_lookups_reads_and_writes(device):
    device(cases_script(CASES))


def test_reads_by_id_of_a_later_program(child, tmp_path, management_service):
    # The ids an instruction reports count within the checkpoint's own
    # program; a program registered after another one starts its symbols
    # behind the first one's, so a read by id must look the layout up in its
    # own program. "first" has only 4-element symbols, so a layout taken from
    # it cannot hold "m".
    first = write_program(tmp_path, FOUR_ELEMENT_PROGRAM, name="first")
    second = write_program(tmp_path, PROGRAM, name="second")
    ckpt = checkpoint_dir(tmp_path)
    child.run(f"""
        import torch
        import lvu_engine as e
        d = e.DBN({first!r})
        d2 = e.DBN({second!r})
        c2 = d2.load_checkpoint({str(ckpt)!r})
        m = torch.tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
        d2.set_intermediate_symbols(c2, "fwd", {{"m": m}})
        (m_id,) = d2.get_schedule_intermediate_outputs(c2, "fwd", 2)["m"]
        read = d2.extract_intermediate_symbols(c2, "fwd", [m_id])[m_id]
        assert read.dtype == torch.float32 and read.tolist() == m.tolist(), read
        (h_id,) = d2.get_schedule_intermediate_outputs(c2, "fwd", 0)["h"]
        d2.set_intermediate_symbols(c2, "fwd", {{h_id: torch.tensor([9.0, 8.0, 7.0, 6.0])}})
        read = d2.extract_intermediate_symbols(c2, "fwd", [h_id])[h_id]
        assert read.tolist() == [9.0, 8.0, 7.0, 6.0], read
    """, mock=False, env={"QVML_SERVER": management_service})
