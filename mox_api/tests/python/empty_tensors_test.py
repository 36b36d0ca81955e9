"""Weights, inputs and outputs with an extent of 0, end to end on the simulated
device: a checkpoint holding them loads, reads, writes, saves and reloads, and
runs take and give them, beside a weight whose values show that the data of
the others still moves."""

import json
import struct

import pytest

pytest.importorskip("torch")

from checkpoint_files import float32_bytes, on_device, write_program, write_safetensors  # noqa: E402

EMPTY_SHAPES = {"a": [0, 3], "b": [3, 0], "c": [0], "d": [2, 0, 4]}

# fwd: y = x + w, with the input z of shape [0] and the output o of shape
# [0, 2]. The empty tensors are among what the device writes (the simulated
# add refuses an addend shorter than a sum), so a run touches every one.
EMPTY_PROGRAM = dict(
    symbols=[{"name": "x"}, {"name": "y"}, {"name": "w"}, {"name": "z", "dtype": "FP32", "dims": [0]},
             {"name": "o", "dtype": "FP32", "dims": [0, 2]}]
    + [{"name": name, "dtype": "FP32", "dims": shape} for name, shape in EMPTY_SHAPES.items()],
    graphs=[{"name": "fwd", "inputs": ["x", "z"], "outputs": ["y", "o", *EMPTY_SHAPES], "uses": ["x", "w"],
             "writes": [["y", "o", "z", *EMPTY_SHAPES]]}],
    parameters={"w": ["w"], **{name: [name] for name in EMPTY_SHAPES}},
    section="add_f32")

W = [1.5, -2.0, 3.25, 0.0]
W_SET = [10.0, 20.0, 30.0, 40.0]


def reference_layout(tensors):
    """The entries in the order the reference writer lays them out (by
    alignment of their element type, then by name: all are F32 here), so
    that every empty entry gets begin == end."""
    return dict(sorted(tensors.items()))


def header(path):
    raw = path.read_bytes()
    (length,) = struct.unpack("<Q", raw[:8])
    return json.loads(raw[8:8 + length]), len(raw) - 8 - length


def test_empty_weights_inputs_and_outputs(child, tmp_path, management_service):
    source = tmp_path / "ckpt"
    source.mkdir()
    tensors = {"w": ("F32", [4], float32_bytes(W))}
    tensors.update({name: ("F32", shape, b"") for name, shape in EMPTY_SHAPES.items()})
    write_safetensors(source / "model.safetensors", reference_layout(tensors))
    saved = tmp_path / "saved"
    program = write_program(tmp_path, EMPTY_PROGRAM)
    on_device(child, program, source, f"""
        shapes = {EMPTY_SHAPES!r}
        names = list(shapes)

        def check(checkpoint, w):
            got = checkpoint.get_tensors(names + ["w"])
            for name, shape in shapes.items():
                assert list(got[name].shape) == shape and got[name].dtype == torch.float32, (name, got[name])
            assert torch.equal(got["w"], torch.tensor(w)), got["w"]

        check(c, {W!r})
        c.set_tensors({{name: torch.zeros(shape) for name, shape in shapes.items()}})
        c.set_tensors({{"w": torch.tensor({W_SET!r}), "a": torch.empty(0, 3), "d": torch.ones(2, 0, 4)}})
        check(c, {W_SET!r})
        # A value of another shape is refused as before, empty or not.
        for name, value in (("a", torch.zeros(3)), ("a", torch.zeros(0, 4)), ("c", torch.zeros(1))):
            try:
                c.set_tensors({{name: value}})
            except (RuntimeError, ValueError) as error:
                assert str(shapes[name]) in str(error), (name, str(error))
            else:
                raise AssertionError(f"a value of shape {{list(value.shape)}} was written into {{name}}")

        x = torch.arange(4, dtype=torch.float32)
        out = d.run(c, [x, torch.zeros(0)], "fwd")
        assert torch.equal(out["y"], x + torch.tensor({W_SET!r})), out["y"]
        for name, shape in [("o", [0, 2])] + list(shapes.items()):
            assert list(out[name].shape) == shape and out[name].dtype == torch.float32, (name, out[name])
        try:
            d.run(c, [x, torch.zeros(1)], "fwd")
        except (RuntimeError, ValueError) as error:
            assert "1 elements" in str(error), str(error)
        else:
            raise AssertionError("an input of one element ran where none fit")

        c.save({str(saved)!r})
        # The project's reader takes the saved file back.
        check(d2.load_checkpoint({str(saved)!r}), {W_SET!r})
        c.reload()
        check(c, {W!r})
    """, management_service)
    written, data_bytes = header(saved / "model.safetensors")
    assert written == header(source / "model.safetensors")[0]
    assert data_bytes == 16
    for name, shape in EMPTY_SHAPES.items():
        begin, end = written[name]["data_offsets"]
        assert (written[name]["shape"], written[name]["dtype"], begin) == (shape, "F32", end), (name, written[name])
    begin, end = written["w"]["data_offsets"]
    raw = (saved / "model.safetensors").read_bytes()
    assert raw[len(raw) - data_bytes + begin:len(raw) - data_bytes + end] == float32_bytes(W_SET)


# fwd: y from x, beside a weight of 4 x 3 and empty ones.
SLICED_SHAPES = {"m": [4, 3], "a": [0, 3], "d": [2, 0, 4]}
SLICED_PROGRAM = dict(
    symbols=[{"name": "x"}, {"name": "y"}]
    + [{"name": name, "dtype": "FP32", "dims": shape} for name, shape in SLICED_SHAPES.items()],
    graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", *SLICED_SHAPES]}],
    parameters={name: [name] for name in SLICED_SHAPES})

# (weight, key): keys that select nothing, or something beside an empty range.
SLICED_KEYS = [
    ("m", "0:0"), ("m", "2:2"), ("m", "4:4"), ("m", "2:2:2"), ("m", ":, 1:1"), ("m", "1, 3:3"), ("m", "1:3, 0:0"),
    ("m", "1:3"), ("a", ":"), ("a", "0:0"), ("a", "()"), ("a", ":, 1:2"), ("a", ":, 1"), ("d", "1"),
    ("d", ":, :, 1:3"), ("d", "0:0"), ("d", "1:1, 0:0, 4:4"), ("m", "3:1"), ("m", "2:1"), ("m", "1:3, 2:0"),
]


def test_empty_slices_are_what_torch_gives(child, tmp_path, management_service):
    source = tmp_path / "ckpt"
    source.mkdir()
    m = [float(k) for k in range(12)]
    tensors = {"m": ("F32", [4, 3], float32_bytes(m))}
    tensors.update({name: ("F32", shape, b"") for name, shape in SLICED_SHAPES.items() if name != "m"})
    write_safetensors(source / "model.safetensors", reference_layout(tensors))
    program = write_program(tmp_path, SLICED_PROGRAM)
    on_device(child, program, source, f"""
        ref = {{"m": torch.tensor({m!r}).reshape(4, 3), "a": torch.empty(0, 3), "d": torch.empty(2, 0, 4)}}

        def whole(name):
            return c.get_tensor(name).to_torch_tensor()

        for name, key in {SLICED_KEYS!r}:
            expected = eval(f"ref[name][{{key}}]")
            view = eval(f"c.get_tensor(name)[{{key}}]")
            assert view.shape == tuple(expected.shape), (name, key, view.shape, expected.shape)
            got = view.to_torch_tensor()
            assert got.dtype == torch.float32 and torch.equal(got, expected), (name, key, got, expected)
            # Written with a value of the view's shape, as torch's own assignment.
            value = torch.full(expected.shape, -1.0)
            exec(f"c.get_tensor(name)[{{key}}] = value")
            exec(f"ref[name][{{key}}] = value")
            assert torch.equal(whole(name), ref[name]), (name, key, whole(name), ref[name])

        # Views of an empty view, as torch cuts them.
        empty = c.get_tensor("m")[2:2]
        for key in ("0:0", ":", "()", ":, 1:1"):
            expected = eval(f"ref['m'][2:2][{{key}}]")
            assert eval(f"empty[{{key}}]").shape == tuple(expected.shape), (key, expected.shape)
        assert torch.equal(c.get_tensor("m")[1:3][1:1].to_torch_tensor(), ref["m"][1:3][1:1])

        # A write into an empty range changes nothing; a value of elements is refused there, as torch does.
        c.get_tensor("m")[2:2] = torch.zeros(0, 3)
        try:
            c.get_tensor("m")[2:2] = torch.zeros(2, 3)
        except (RuntimeError, ValueError) as error:
            assert "[2, 3]" in str(error) and "[0, 3]" in str(error), str(error)
        else:
            raise AssertionError("two rows were written into an empty range")
        try:
            ref["m"][2:2] = torch.zeros(2, 3)
        except RuntimeError:
            pass
        else:
            raise AssertionError("torch took two rows into an empty range")
        assert torch.equal(whole("m"), ref["m"]), whole("m")
        # Ranges that torch clamps stay refused.
        for key in ("5:5", "5:1", "0:9"):
            try:
                eval(f"c.get_tensor('m')[{{key}}]")
            except IndexError as error:
                assert str(error).startswith("invalid slice"), str(error)
            else:
                raise AssertionError(key)
    """, management_service)
