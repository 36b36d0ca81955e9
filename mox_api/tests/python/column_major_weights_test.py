"""Weights that the compiler laid out column-major, on the simulated device.

The program keeps "cm" (float32) and "cb" (bfloat16), both 2 x 3, in
column-major order, and "rm" (float32, 2 x 3) in row-major order. An
LVUTensor copies bytes in memory order, so every copy through a view of a
column-major weight is refused and moves nothing; the checkpoint's own reads
and writes convert the order and stay right, and so do runs: "fwd" computes
y = x + cm over cm's memory, element by element, so with x = 0 the output is
cm's elements in column-major order.
"""

import pytest

pytest.importorskip("torch")

from checkpoint_files import script, write_program  # noqa: E402
from conftest import cases_script  # noqa: E402

PROGRAM = dict(
    symbols=[{"name": "x", "elements": 6}, {"name": "y", "elements": 6},
             {"name": "cm", "dtype": "FP32", "dims": [2, 3], "column_major": True},
             {"name": "cb", "dtype": "BF16", "dims": [2, 3], "column_major": True},
             {"name": "rm", "dtype": "FP32", "dims": [2, 3]}],
    graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "cm"], "writes": [["y"]]},
            {"name": "keep", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", "cb", "rm"]}],
    parameters={"cm": ["cm"], "cb": ["cb"], "rm": ["rm"]},
    # A user tensor stacking a column-major and a row-major weight.
    metadata_keys={"user_tensors": {"mixed": {
        "shape": [2, 2, 3], "dimension_names": ["which", "row", "col"], "dimension_map": [None, 0, 1],
        "components": [{"name": "cm", "index": [0]}, {"name": "rm", "index": [1]}]}}},
    section="add_f32")

# Each case's names: `c`, a new dummy checkpoint whose weights hold `values`
# (by weight name, each 2 x 3 of the weight's dtype), `VIEWS` ((id, key)
# pairs), `refused(call, text)` and `y_of(c)`, the output of a run of fwd
# with x = 0.
EACH = """
    c = d.create_dummy_checkpoint()
    values = {"cm": torch.tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]),
              "cb": torch.tensor([[-1.0, -2.0, -3.0], [-4.0, -5.0, -6.0]], dtype=torch.bfloat16),
              "rm": torch.tensor([[7.0, 8.0, 9.0], [10.0, 11.0, 12.0]])}
    c.set_tensors(values)
    VIEWS = [("whole", ()), ("row 1", 1), ("column 2", (slice(None), 2)),
             ("columns 0 and 2", (slice(None), slice(None, None, 2))), ("element (1, 0)", (1, 0))]

    def refused(call, text):
        try:
            call()
        except RuntimeError as error:
            assert str(error).startswith("error: " + text), str(error)
        else:
            raise AssertionError("not refused: " + text)

    def y_of(c):
        return d.run(c, [torch.zeros(6)], "fwd")["y"]
"""

TO_HOST = "copy_to_host only supports RM/RMVA physical layout"
FROM_HOST = "copy_from_host only supports RM/RMVA physical layout"

CASES = [
    ("views of column-major weights copy nothing, either way", f"""
        for name in ("cm", "cb"):
            weight = c.get_tensor(name)
            for what, key in VIEWS:
                view = weight[key]
                value = -values[name][key].clone()
                refused(view.to_torch_tensor, {TO_HOST!r})
                refused(lambda: view.__setitem__((), value), {FROM_HOST!r})
                refused(lambda: weight.__setitem__(key, value), {FROM_HOST!r})
                # A value of another shape is refused for its shape, before
                # the view's order is looked at.
                try:
                    view[()] = torch.zeros(7, dtype=value.dtype)
                except ValueError as error:
                    assert str(error).startswith("value has shape [7], but the view"), str(error)
                else:
                    raise AssertionError("a value of another shape was taken")
                got = c.get_tensors([name])[name]
                assert torch.equal(got, values[name]), (name, what, got)
        assert torch.equal(y_of(c), values["cm"].t().reshape(6)), y_of(c)
    """),
    ("the checkpoint's reads, writes and runs of them stay right", """
        for step in range(2):
            new = {name: (value + 10 * (step + 1)).to(value.dtype) for name, value in values.items()}
            c.set_tensors(new)
            got = c.get_tensors(list(new))
            for name, value in new.items():
                assert torch.equal(got[name], value), (name, got[name])
            # The run reads cm's memory in its column-major order.
            assert torch.equal(y_of(c), new["cm"].t().reshape(6)), y_of(c)
    """),
    ("views of a row-major weight of the same shape copy right", """
        rm = c.get_tensor("rm")
        expected = values["rm"].clone()
        for what, key in VIEWS:
            assert torch.equal(rm[key].to_torch_tensor(), expected[key]), what
            fresh = -expected[key] - 100
            rm[key] = fresh
            expected[key] = fresh
            assert torch.equal(c.get_tensors(["rm"])["rm"], expected), what
    """),
    ("a user tensor of both orders makes no view", """
        for call in (lambda: c.get_tensor("mixed"), lambda: c.get_tensor("mixed", True)):
            try:
                call()
            except ValueError as error:
                assert "All physical tensors in the same MoxTensor must have the same data layout" in str(error), error
            else:
                raise AssertionError("a view of two memory orders was made")
    """),
]


def test_column_major_weights(child, tmp_path, management_service):
    program = write_program(tmp_path, PROGRAM)
    session = f"""
        import torch
        import lvu_engine as e
        d = e.DBN({program!r})
    """
    child.run(script(session, cases_script(CASES, each=EACH)), mock=False, env={"QVML_SERVER": management_service})
