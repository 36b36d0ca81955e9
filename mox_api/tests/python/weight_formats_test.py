"""Weights of the shapes and formats that compiled programs carry beyond plain
tensors, end to end on the simulated device: a 0-d weight, FP8 weights (this
PyTorch has no dtype for them) and a weight sharded over two HBM pools of one
virtual node."""

import pytest

pytest.importorskip("torch")

from checkpoint_files import float32_bytes, on_device, read_safetensors, write_program, write_safetensors  # noqa: E402

# fwd reads every weight and outputs them all besides y.
FORMATS_PROGRAM = dict(
    symbols=[{"name": "x"}, {"name": "y"}, {"name": "s", "dtype": "FP32", "dims": []},
             {"name": "q", "dtype": "FP8_E4M3FN", "dims": [2, 4]}, {"name": "r", "dtype": "FP8_E5M2", "dims": [4]}],
    graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y", "s", "q", "r"], "uses": ["x", "y", "s", "q", "r"]}],
    parameters={"s": ["s"], "q": ["q"], "r": ["r"]})

# "w" is cut into two shards of four float32 values, shard k in HBM pool k of
# virtual node 0; the device computes y = x + w[:4] + w[4:], reading both.
POOLS_PROGRAM = dict(
    symbols=[{"name": "x"}, {"name": "y"}, {"name": "w", "shards": 2, "hbm_pools": True}],
    graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "w"], "writes": [["y"]]}],
    parameters={"w": ["w"]}, section="add_f32")

W_VALUES = [1.0, 2.0, 3.0, 4.0, 10.0, 20.0, 30.0, 40.0]

# The FP8 encodings of 1, 2, 0.5, -1.5, 0, 448, -448 and 0.25 (E4M3FN), and
# of the first four (E5M2).
Q_VALUES = [[1.0, 2.0, 0.5, -1.5], [0.0, 448.0, -448.0, 0.25]]
Q_BYTES = bytes([0x38, 0x40, 0x30, 0xBC, 0x00, 0x7E, 0xFE, 0x28])
R_VALUES = [1.0, 2.0, 0.5, -1.5]
R_BYTES = bytes([0x3C, 0x40, 0x38, 0xBE])
S_VALUE = 2.5


def formats_checkpoint(root):
    directory = root / "ckpt"
    directory.mkdir()
    write_safetensors(directory / "model.safetensors", {
        "s": ("F32", [], float32_bytes([S_VALUE])), "q": ("F8_E4M3", [2, 4], Q_BYTES), "r": ("F8_E5M2", [4], R_BYTES)})
    return directory


def saved_weights(directory):
    return {name: value for path in directory.glob("*.safetensors") for name, value in read_safetensors(path).items()}


FORMATS_SPEC = {"q": {"shape": [2, 4], "dtype": "TENSOR_DTYPE_FP8_E4M3FN"},
                "r": {"shape": [4], "dtype": "TENSOR_DTYPE_FP8_E5M2"},
                "s": {"shape": [], "dtype": "TENSOR_DTYPE_FP32"}}


def test_checkpoint_spec_names_shapes_and_fp8_types(child, tmp_path, expert_program):
    # The expert writer takes the same formats as the plan writer.
    expert = expert_program(weights=["q", "r", "s"], formats={
        s["name"]: {"dtype": s["dtype"], "dims": s["dims"]} for s in FORMATS_PROGRAM["symbols"] if "dtype" in s})
    specs = [(write_program(tmp_path, FORMATS_PROGRAM), FORMATS_SPEC), (expert, FORMATS_SPEC),
             (write_program(tmp_path, POOLS_PROGRAM, name="pools"), {"w": {"shape": [8], "dtype": "TENSOR_DTYPE_FP32"}})]
    child.run(f"""
        import lvu_engine as e
        for path, expected in {specs!r}:
            assert e.get_checkpoint_spec(path) == expected, (path, e.get_checkpoint_spec(path))
    """)


KEY_TYPE = "LVUTensor index must be an int, a slice or a tuple of them, but is {}"


def too_many(n):
    return f"too many indices for tensor: tensor is 0-dimensional, but {n} were indexed"


# Keys that index no 0-d tensor: (key, exception, text).
ZERO_D_REFUSED = [
    (..., "TypeError", KEY_TYPE.format("ellipsis")),
    (None, "TypeError", KEY_TYPE.format("NoneType")),
    (0, "IndexError", too_many(1)),
    (slice(None), "IndexError", too_many(1)),
    ((0, 0), "IndexError", too_many(2)),
]


def test_zero_dimensional_weight(child, tmp_path, management_service):
    saved = tmp_path / "saved"
    saved.mkdir()
    on_device(child, write_program(tmp_path, FORMATS_PROGRAM), formats_checkpoint(tmp_path), f"""
        got = c.get_tensors(["s"])["s"]
        assert got.shape == torch.Size([]) and got.dtype == torch.float32 and got.item() == {S_VALUE!r}, got
        assert c.get_symbol_properties("s").shape == []
        t = c.get_tensor("s")
        assert t.shape == () and t.dtype is torch.float32
        copy = t.to_torch_tensor()
        assert copy.shape == torch.Size([]) and copy.item() == {S_VALUE!r}, copy
        # t[()] is the whole tensor, a view of its own that writes the weight.
        whole = t[()]
        assert type(whole) is e.LVUTensor and whole is not t and whole.shape == ()
        whole[()] = torch.tensor(-7.0)
        assert t.to_torch_tensor().item() == -7.0 and c.s.to_torch_tensor().item() == -7.0
        assert c.get_tensors(["s"])["s"].item() == -7.0
        for key, error, text in {ZERO_D_REFUSED!r}:
            try:
                t[key]
            except Exception as raised:
                assert type(raised).__name__ == error and str(raised) == text, (key, raised)
            else:
                raise AssertionError(f"{{key!r}} indexed a 0-d tensor")
        c.set_tensors({{"s": torch.tensor(0.75)}})
        assert c.get_tensors(["s"])["s"].item() == 0.75
        out = d.run(c, [torch.zeros(4)], "fwd")["s"]
        assert out.shape == torch.Size([]) and out.item() == 0.75, out
        c.save({str(saved)!r})
        c.reload()
        assert c.get_tensors(["s"])["s"].item() == {S_VALUE!r}
    """, management_service)
    assert saved_weights(saved)["s"] == ("F32", [], float32_bytes([0.75]))


REFUSED = "[mox_api][error]: Unsupport dtype: {}"
DTYPE_MISMATCH = ("[mox_api][error]: PyTorch tensor dtype does not match MoxTensor dtype: value is torch.uint8, the "
                  "tensor {}")
E4M3FN, E5M2 = 12, 13

# Every way to read an FP8 weight into PyTorch: (what, call over the weight's name).
FP8_READS = [
    ("get_tensors", "lambda n: c.get_tensors([n])"),
    ("get_tensors after a readable weight", 'lambda n: c.get_tensors(["s", n])'),
    ("the view's dtype", "lambda n: c.get_tensor(n).dtype"),
    ("the view's copy", "lambda n: c.get_tensor(n).to_torch_tensor()"),
    ("the attribute view's copy", "lambda n: getattr(c, n).to_torch_tensor()"),
    ("a sub-view's copy", "lambda n: c.get_tensor(n)[1].to_torch_tensor()"),
    ("the symbol layout's dtype", "lambda n: c.get_symbol_properties(n).dtype"),
    ("a run's output", 'lambda n: d.run(c, [torch.zeros(4)], "fwd")[n]'),
]


def test_fp8_weights_are_refused_on_reads_and_converted_on_writes(child, tmp_path, management_service):
    # This PyTorch has no float8 dtypes: every read into a PyTorch tensor is
    # refused with the element type's number, a view refuses a PyTorch
    # tensor of another type, and set_tensors takes float32 values and writes
    # their FP8 encodings. What the checkpoint holds shows in saved files.
    untouched, written = tmp_path / "untouched", tmp_path / "written"
    untouched.mkdir()
    written.mkdir()
    reads = "[" + ", ".join(f"({what!r}, {call})" for what, call in FP8_READS) + "]"
    on_device(child, write_program(tmp_path, FORMATS_PROGRAM), formats_checkpoint(tmp_path), f"""
        assert not hasattr(torch, "float8_e4m3fn"), "this PyTorch has float8 dtypes: the refusals do not apply"
        reads = {reads}
        for name, number, type_name in (("q", {E4M3FN}, "TENSOR_DTYPE_FP8_E4M3FN"), ("r", {E5M2}, "TENSOR_DTYPE_FP8_E5M2")):
            for what, read in reads:
                try:
                    read(name)
                except RuntimeError as error:
                    assert str(error).startswith({REFUSED!r}.format(number)), (name, what, str(error))
                else:
                    raise AssertionError(f"{{what}} read the FP8 weight {{name}}")
            try:
                c.get_tensor(name)[()] = torch.zeros(c.get_tensor(name).shape, dtype=torch.uint8)
            except TypeError as error:
                assert str(error) == {DTYPE_MISMATCH!r}.format(type_name), (name, str(error))
            else:
                raise AssertionError(f"uint8 values were written into the FP8 weight {{name}}")
        c.save({str(untouched)!r})
        c.set_tensors({{"q": torch.tensor({Q_VALUES!r}).flip(0).flip(1), "r": torch.tensor({R_VALUES!r}).flip(0)}})
        c.save({str(written)!r})
    """, management_service)
    assert {name: saved_weights(untouched)[name] for name in "qr"} == {
        "q": ("F8_E4M3", [2, 4], Q_BYTES), "r": ("F8_E5M2", [4], R_BYTES)}
    assert {name: saved_weights(written)[name] for name in "qr"} == {
        "q": ("F8_E4M3", [2, 4], Q_BYTES[::-1]), "r": ("F8_E5M2", [4], R_BYTES[::-1])}


@pytest.mark.parametrize("number", [E4M3FN, E5M2])
def test_fp8_refusal_text_has_nothing_appended(number):
    import lvu_engine  # noqa: F401  (registers TensorLayout, which the probe returns)
    import lvu_engine_probes as probes

    with pytest.raises(RuntimeError) as raised:
        probes.tensor_layout([2], number, [], True).dtype
    assert str(raised.value) == REFUSED.format(number)


SHARDS_REPR = """    shard_layouts: [
        ContiguousTensorLayout {
            shape: [4],
            dtype: TENSOR_DTYPE_FP32,
            layout: TENSOR_MORDER_RM,
            size_in_bytes: 16,
        },
        ContiguousTensorLayout {
            shape: [4],
            dtype: TENSOR_DTYPE_FP32,
            layout: TENSOR_MORDER_RM,
            size_in_bytes: 16,
        },
    ],
    shard_offsets: [
        [0],
        [4],
    ],
    shard_pools: [
        MemoryPool {
            vsnode_id: 0,
            location: kHBM,
            hbm_pool_id: 0,
        },
        MemoryPool {
            vsnode_id: 0,
            location: kHBM,
            hbm_pool_id: 1,
        },
    ],
}"""


def pools_checkpoint(root, name, values):
    directory = root / name
    directory.mkdir()
    write_safetensors(directory / "model.safetensors", {"w": ("F32", [8], float32_bytes(values))})
    return directory


def test_weight_sharded_over_two_hbm_pools_of_one_node(child, tmp_path, management_service):
    saved = tmp_path / "saved"
    saved.mkdir()
    on_device(child, write_program(tmp_path, POOLS_PROGRAM), pools_checkpoint(tmp_path, "ckpt", W_VALUES), f"""
        w = torch.tensor({W_VALUES!r})
        assert torch.equal(c.get_tensors(["w"])["w"], w)
        layout = c.get_symbol_properties("w")
        assert layout.shape == [8]
        text = repr(layout)
        assert text[text.index("    shard_layouts"):] == {SHARDS_REPR!r}, text
        ids = c.symbol_name_to_ids("w")
        assert len(ids) == 2 and ids[0] != ids[1], ids
        assert [c.symbol_id_to_name(i) for i in ids] == ["w", "w"]
        sizes = {{(node, pool): c.dbg_get_allocation_size("weights", node, "hbm", pool)
                 for node in (0, 1) for pool in (0, 1, 2)}}
        assert sizes == {{(0, 0): 512, (0, 1): 512, (0, 2): 0, (1, 0): 0, (1, 1): 0, (1, 2): 0}}, sizes
        regions = c.get_tensor("w").get_host_mapped_addresses()
        assert [(node, size) for node, _, size in regions] == [(0, 16), (0, 16)], regions

        x = torch.arange(4, dtype=torch.float32)
        assert torch.equal(d.run(c, [x], "fwd")["y"], x + w[:4] + w[4:])
        # A view across the shards' boundary reads and writes both pools.
        view = c.get_tensor("w")
        assert torch.equal(view[2:6].to_torch_tensor(), w[2:6])
        view[2:6] = torch.tensor([-1.0, -2.0, -3.0, -4.0])
        w[2:6] = torch.tensor([-1.0, -2.0, -3.0, -4.0])
        assert torch.equal(c.get_tensors(["w"])["w"], w)
        assert torch.equal(d.run(c, [x], "fwd")["y"], x + w[:4] + w[4:])
        ramp = torch.arange(8, dtype=torch.float32) * 3
        c.set_tensors({{"w": ramp}})
        assert torch.equal(c.get_tensors(["w"])["w"], ramp)
        c.save({str(saved)!r})
    """, management_service)
    assert saved_weights(saved)["w"] == ("F32", [8], float32_bytes([3.0 * k for k in range(8)]))


def test_two_pool_weights_swap_in_from_their_ddr_homes(child, tmp_path, management_service, memcopy_bundle):
    # A swap area of one 512-byte block per pool: the two checkpoints share
    # it, so each run copies both shards of its weight back into HBM.
    program = write_program(tmp_path, POOLS_PROGRAM)
    one = pools_checkpoint(tmp_path, "one", W_VALUES)
    two = pools_checkpoint(tmp_path, "two", [100.0] * 4 + [1000.0] * 4)
    child.run(f"""
        import torch
        import lvu_engine as e
        e.set_memcopy_bundle_path({memcopy_bundle!r})
        e.override_hbm_swap_area_size(512)
        d = e.DBN({program!r}, swappable=True)
        one, two = d.load_checkpoint({str(one)!r}), d.load_checkpoint({str(two)!r})
        sums = {{"one": torch.tensor([11.0, 22.0, 33.0, 44.0]), "two": torch.full((4,), 1100.0)}}
        held = []
        for step, name in enumerate(["one", "two", "one", "two"]):
            c, other = (one, two) if name == "one" else (two, one)
            x = torch.arange(4, dtype=torch.float32) + step
            y = d.run(c, [x], "fwd")["y"]
            assert torch.equal(y, x + sums[name]), (step, y, x + sums[name])
            held.append((c.has_hbm_copy(), other.has_hbm_copy()))
        assert held == [(True, False)] * 4, held
        one.ensure_hbm_copy()
        assert one.get_tensors(["w"])["w"].tolist() == {W_VALUES!r}
    """, mock=False, env={"QVML_SERVER": management_service})
