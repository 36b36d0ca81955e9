"""PyTorch tensors whose negation is lazy (a negative view: `torch._neg_view`,
or the imaginary part of a conjugate) keep the values before the negation in
their memory and are contiguous all the same. Every path that writes a
PyTorch tensor to the device writes the values the tensor reads as."""

from checkpoint_files import checkpoint_dir, on_device, script, write_program
from conftest import cases_script

# fwd reads x and w, writes the compiler-made "h" by instruction 0 and y by 1;
# every symbol holds four float32 values.
PROGRAM = dict(
    symbols=[{"name": "x"}, {"name": "y"}, {"name": "w"}, {"name": "h", "user": False}],
    graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "w"], "writes": [["h"], ["y"]]}],
    parameters={"w": ["w"]})

# Before every case: `negative()`, a negative view of `values`, and
# `expected`, what it reads as.
EACH = """
    values = [1.0, 2.0, 3.0, 4.0]
    expected = [-1.0, -2.0, -3.0, -4.0]

    def negative():
        view = torch._neg_view(torch.tensor(values))
        assert view.is_neg() and view.is_contiguous() and view.tolist() == expected
        return view

    def written(tensor):
        assert tensor.tolist() == expected, tensor.tolist()
"""

# One path each: (id, body).
CASES = [
    ("set_tensors", """
        c.set_tensors({"w": negative()})
        written(c.get_tensors(["w"])["w"])
    """),
    ("LVUTensor item assignment, whole", """
        c.get_tensor("w")[()] = negative()
        written(c.get_tensors(["w"])["w"])
    """),
    ("LVUTensor item assignment, slice", """
        c.set_tensors({"w": torch.tensor(expected[:1] + [0.0, 0.0] + expected[3:])})
        c.get_tensor("w")[1:3] = negative()[1:3]
        written(c.get_tensors(["w"])["w"])
    """),
    ("LVUTensor item assignment, imaginary part of a conjugate", """
        c.set_tensors({"w": torch.tensor(expected[:2] + [0.0] + expected[3:])})
        part = torch.tensor([1.0 + 3.0j]).conj().imag
        assert part.is_neg() and part.is_contiguous()
        c.get_tensor("w")[2:3] = part
        written(c.get_tensors(["w"])["w"])
    """),
    ("run inputs by position", """
        d.run(c, [negative()], "fwd")
        written(c.get_tensors(["x"])["x"])
    """),
    ("run inputs by name", """
        d.run(c, {"x": negative()}, "fwd")
        written(c.get_tensors(["x"])["x"])
    """),
    ("debug run inputs", """
        d.run_debug(c, [negative()], [], "fwd")
        written(c.get_tensors(["x"])["x"])
    """),
    ("intermediate tensors by name", """
        d.set_intermediate_symbols(c, "fwd", {"h": negative()})
        written(d.extract_intermediate_symbols(c, "fwd", ["h"])["h"])
    """),
    ("intermediate tensors by id", """
        (h_id,) = d.get_schedule_intermediate_outputs(c, "fwd", 0)["h"]
        d.set_intermediate_symbols(c, "fwd", {h_id: negative()})
        written(d.extract_intermediate_symbols(c, "fwd", [h_id])[h_id])
    """),
]


def test_every_write_of_a_negative_view_writes_its_values(child, tmp_path, management_service):
    program = write_program(tmp_path, PROGRAM)
    on_device(child, program, checkpoint_dir(tmp_path), script("", cases_script(CASES, each=EACH)),
              management_service)
