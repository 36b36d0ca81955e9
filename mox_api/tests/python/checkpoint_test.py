"""The Checkpoint class on the simulated device: creation through DBN, symbol
and state queries, tensor reads and writes, saving and reloading, input
marks, argins and the argument refusals."""

import json
import math
import os
import pathlib
import struct

import pytest

from checkpoint_files import (HBM_ADD_PROGRAM, WEIGHTS, checkpoint_dir, float32_bytes, on_device, read_safetensors,
                              script, two_in_one_block, write_program, write_safetensors)
from conftest import cases_script


@pytest.fixture
def program(tmp_path):
    return write_program(tmp_path)


def test_creation_and_queries(child, program, tmp_path, management_service):
    ckpt = checkpoint_dir(tmp_path)
    on_device(child, program, ckpt, f"""
        assert type(c) is e.Checkpoint
        assert c.path() == {str(ckpt)!r}
        assert {{"x", "y", "w"}} <= c.get_symbols(), c.get_symbols()
        assert c.has_hbm_copy() in (True, False)
        c.ensure_hbm_copy()
        assert c.has_hbm_copy()
        c.release_hbm_copy()
        assert c.has_hbm_copy(), "release_hbm_copy changed something"
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            assert c.is_activated() == c.activated
        assert [str(w.message) for w in caught] == [
            "Checkpoint.is_activated() is deprecated, use Checkpoint.activated instead."], caught
        c.ensure_activated()
        assert c.activated
        c.deactivate()
        assert not c.activated
        dummy = d.create_dummy_checkpoint()
        assert dummy.path() == ""
        other = d2.adopt_checkpoint(c)
        assert type(other) is e.Checkpoint and other is not c
        c.set_io_sharing_group("g")
        c.add_to_execution_group(dummy)
        c.add_to_execution_group(c)
        c.reset_execution_group()
        c.dbg_set_layeralloc_priority(3)
    """, management_service)


def test_tensor_reads_and_writes(child, program, tmp_path, management_service):
    on_device(child, program, checkpoint_dir(tmp_path), f"""
        got = c.get_tensors(["w"])
        assert list(got) == ["w"] and got["w"].dtype == torch.float32, got
        assert got["w"].tolist() == {WEIGHTS!r}, got
        assert c.get_tensors([]) == {{}}
        assert list(c.get_tensors(["w", "w"])) == ["w"]
        # A transposed input writes its contiguous copy.
        c.set_tensors({{"w": torch.tensor([[1.0, 3.0], [2.0, 4.0]]).t().reshape(4)}})
        assert c.get_tensors(["w"])["w"].tolist() == [1.0, 2.0, 3.0, 4.0]
        c.set_tensors(tensors={{"w": torch.arange(4, dtype=torch.float32)}})
        assert c.get_tensors(names=["w"])["w"].tolist() == [0.0, 1.0, 2.0, 3.0]
        first, second = c.get_tensors(["w"])["w"], c.get_tensors(["w"])["w"]
        assert first is not second
    """, management_service)


# (id, call, exception, text its message holds or None)
REFUSALS = [
    ("missing second name", 'c.get_tensors(["w", "nope"])', ValueError, 'Checkpoint does not have symbol "nope"'),
    ("float16", 'c.set_tensors({"w": torch.zeros(4, dtype=torch.float16)})', TypeError,
     'Unsupported tensor datatype: torch.float16 (given as tensors["w"])'),
    ("meta tensor", 'c.set_tensors({"w": torch.zeros(4, device="meta")})', RuntimeError,
     "[mox_api][error]: Tensor must be in host memory, but its device is meta"),
    ("None tensor", 'c.set_tensors({"w": None})', TypeError, 'tensors["w"] must be a torch.Tensor, but is NoneType'),
    ("text argin", 'c.set_argins({"a": "1"}, "fwd")', TypeError, "Argin a must be int or float!"),
    ("argin past 32 bits", 'c.set_argins({"a": 2**40}, "fwd")', ValueError,
     "Argin a must be an int from -2147483648 to 2147483647 or a float, but is 1099511627776"),
    ("argin keywords", 'c.set_argins(argins={}, schedule="fwd")', TypeError, None),
    ("float priority", "c.dbg_set_layeralloc_priority(1.5)", TypeError, None),
    ("priority past 32 bits", "c.dbg_set_layeralloc_priority(2**32)", TypeError, None),
    ("None group", "c.add_to_execution_group(None)", TypeError, None),
    ("non-string mark", 'c.mark_inputs_valid("x", 1)', TypeError,
     "mark_inputs_valid() argument 2 must be a str, but is int"),
    ("schedule mark without argument", "c.mark_schedule_inputs_valid()", TypeError, None),
    ("hbm pool 256", 'c.dbg_get_allocation_size("io", 0, "hbm", 256)', TypeError, None),
    ("negative fill", 'c.fill_area("weights", -1)', TypeError, None),
    ("checksum off", 'c.checksum_area("weights")', RuntimeError,
     "Memory debug has not been enabled (call mox_api.enable_memory_debug(True))"),
    ("load keyword", 'd.load_checkpoint(path="x")', TypeError, None),
]


def test_refusals(child, program, tmp_path, management_service):
    # One session takes every refusal in turn, so each case also shows that
    # the ones before it left the checkpoint usable.
    on_device(child, program, checkpoint_dir(tmp_path), cases_script([(name, f"""
        before = c.get_tensors(["w"])["w"].tolist()
        try:
            {call}
        except {error.__name__} as raised:
            text = {text!r}
            assert text is None or text in str(raised), str(raised)
        else:
            raise AssertionError("the call was accepted")
        # Nothing was written, and every lock was released.
        assert c.get_tensors(["w"])["w"].tolist() == before
        c.ensure_hbm_copy()
    """) for name, call, error, text in REFUSALS]), management_service)


def test_save_and_reload(child, program, tmp_path, management_service):
    saved = tmp_path / "saved"
    saved.mkdir()
    other = checkpoint_dir(tmp_path, "other", [9.0, 8.0, 7.0, 6.0])
    on_device(child, program, checkpoint_dir(tmp_path), f"""
        c.set_tensors({{"w": torch.tensor([4.0, 3.0, 2.0, 1.0])}})
        c.save({str(saved)!r})
        c.reload(new_path={str(other)!r})
        assert c.get_tensors(["w"])["w"].tolist() == [9.0, 8.0, 7.0, 6.0]
        # The checkpoint now lives where it was reloaded from.
        assert c.path() == {str(other)!r}
        c.set_tensors({{"w": torch.zeros(4)}})
        c.reload()
        assert c.get_tensors(["w"])["w"].tolist() == [9.0, 8.0, 7.0, 6.0]
    """, management_service)
    written = {name: value for path in saved.glob("*.safetensors") for name, value in read_safetensors(path).items()}
    assert written["w"] == ("F32", [4], float32_bytes([4.0, 3.0, 2.0, 1.0]))


def test_input_marks_argins_and_debug_queries(child, program, tmp_path, management_service):
    on_device(child, program, checkpoint_dir(tmp_path), """
        assert not c.is_tensor_validated(name="w")
        c.get_tensor("w")
        assert c.is_tensor_validated("w")
        c.mark_inputs_valid()
        c.mark_input_valid("x")
        c.mark_inputs_valid("x", "y")
        c.mark_schedule_inputs_valid(None)
        c.mark_schedule_inputs_valid("fwd")
        c.mark_all_schedule_inputs_valid()
        c.set_argins({}, "fwd")
        assert isinstance(c.dbg_get_allocation_layer(), int)
        assert all(isinstance(i, int) for i in c.dbg_get_conflict_ids("weights"))
        # A forced loss of the device memory; the checkpoint stays usable.
        c.ensure_hbm_copy()
        c.dbg_invalidate_hbm_copy()
        c.ensure_hbm_copy()
        assert c.has_hbm_copy()
        assert c.dbg_get_allocation_size("io", 0, "ddr", 7) == c.dbg_get_allocation_size("io", 0, "ddr", 0)
        try:
            c.dbg_get_allocation_size("nope", 0, "nowhere", 0)
        except RuntimeError as error:
            assert "Invalid allocation kind" in str(error), str(error)
        else:
            raise AssertionError("an unknown kind was answered")
    """, management_service)


def test_layouts_ids_and_views(child, program, tmp_path, management_service):
    on_device(child, program, checkpoint_dir(tmp_path), f"""
        layout = c.get_symbol_properties(name="w")
        assert type(layout) is e.TensorLayout and layout.shape == [4] and layout.dtype == torch.float32
        try:
            c.get_symbol_properties("nope")
        except ValueError as error:
            assert str(error) == 'DBN "{program}" does not have a tensor "nope"', str(error)
        else:
            raise AssertionError("a missing tensor was answered")
        ids = c.symbol_name_to_ids("w")
        assert ids and all(type(i) is e.physical_tensor_id_t for i in ids), ids
        assert c.symbol_id_to_name(ids[0]).endswith("w")
        view = c.get_tensor("w")
        assert type(view) is e.LVUTensor and view.shape == (4,)
        assert view.to_torch_tensor().tolist() == {WEIGHTS!r}
        assert c.w is not view and c.w.to_torch_tensor().tolist() == {WEIGHTS!r}
        assert not hasattr(c, "nope")
        try:
            c.get_tensor(key="nope")
        except ValueError:
            pass
        else:
            raise AssertionError("a view of a missing tensor was made")
        # A view over fresh memory takes the tensor's place once activated.
        fresh = c.get_tensor("w", allocate=True)
        fresh[:] = torch.tensor([5.0, 6.0, 7.0, 8.0])
        c.activate_tensors(tensors={{"w": fresh}})
        assert c.get_tensors(["w"])["w"].tolist() == [5.0, 6.0, 7.0, 8.0]
        for bad in ({{"w": None}}, {{"w": 1}}):
            try:
                c.activate_tensors(bad)
            except (TypeError, RuntimeError):
                pass
            else:
                raise AssertionError("activate_tensors took " + repr(bad))
    """, management_service)


# The program with a tensor-set category "adapter" of one tensor, "a".
TENSOR_SET_PROGRAM = dict(
    symbols=[{"name": name} for name in ("x", "y", "w", "a")],
    graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", "w", "a"]}],
    parameters={"w": ["w"], "a": ["a"]},
    metadata_keys={"category_weights_map": {"adapter": ["a"]}})


def tensor_set_dir(root, name, values):
    directory = root / name
    directory.mkdir()
    write_safetensors(directory / "model.safetensors", {"a": ("F32", [4], float32_bytes(values))})
    return directory


def test_tensor_set_checkpoints(child, tmp_path, management_service):
    program = write_program(tmp_path, TENSOR_SET_PROGRAM)
    first, second = tensor_set_dir(tmp_path, "one", [1.0, 2.0, 3.0, 4.0]), tensor_set_dir(tmp_path, "two", [4.0] * 4)
    on_device(child, program, checkpoint_dir(tmp_path), f"""
        ts = c.create_tensor_set_checkpoint("adapter", checkpoint_path={str(first)!r})
        assert type(ts) is e.TensorSetCheckpoint
        assert ts.has_hbm_copy() in (True, False)
        c.activate_tensor_set_checkpoint(category_name="adapter", tensor_set_checkpoint=ts)
        assert c.get_tensor_set_checkpoint("adapter") is ts, "the record gave another object"
        assert c.get_tensors(["a"])["a"].tolist() == [1.0, 2.0, 3.0, 4.0]
        ts.load({str(second)!r})
        assert c.get_tensors(["a"])["a"].tolist() == [4.0] * 4
        c.deactivate_tensor_set_checkpoint("adapter")
        for call, error in [(lambda: c.deactivate_tensor_set_checkpoint("adapter"), ValueError),
                            (lambda: c.activate_tensor_set_checkpoint("adapter", None), TypeError),
                            (lambda: c.get_tensor_set_checkpoint("nope"), ValueError)]:
            try:
                call()
            except error:
                pass
            else:
                raise AssertionError("accepted, expected " + error.__name__)
        # Nothing stayed locked, and the set can be bound again.
        c.activate_tensor_set_checkpoint("adapter", ts)
        assert c.get_tensor_set_checkpoint(category_name="adapter") is ts
    """, management_service)


def test_a_tensor_without_a_torch_type_is_refused(child, tmp_path, management_service):
    # "u" holds UINT16 values, which have no PyTorch counterpart.
    description = dict(symbols=[{"name": "x"}, {"name": "y"}, {"name": "w"},
                                {"name": "u", "dtype": "UINT16", "dims": [8]}],
                       graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y", "u"], "uses": ["x", "y", "w", "u"]}],
                       parameters={"w": ["w"]})
    on_device(child, write_program(tmp_path, description), checkpoint_dir(tmp_path), """
        for call in (lambda: c.get_tensors(["w", "u"]), lambda: d.run(c, [torch.zeros(4)], "fwd")["u"]):
            try:
                call()
            except RuntimeError as error:
                assert str(error) == "[mox_api][error]: Unsupport dtype: 1", str(error)
            else:
                raise AssertionError("a UINT16 tensor was read")
    """, management_service)


@pytest.mark.parametrize("verbosity, shown", [("2", True), ("1", False)])
def test_get_tensor_debug_line(child, program, tmp_path, management_service, verbosity, shown):
    result = on_device(child, program, checkpoint_dir(tmp_path), """
        c.get_tensor("w", allocate=True)
        c.w
    """, management_service, env={"KIVO_RUNTIME_VERBOSE": verbosity})
    lines = [line for line in result.stderr.splitlines() if "[py get_tensor]" in line]
    assert lines == (["[mox_api][debug]: [py get_tensor] key=w, allocate=1"] if shown else []), lines


def test_argin_values(child, tmp_path, management_service):
    description = dict(symbols=[{"name": name} for name in ("x", "y", "w")],
                       graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", "w"],
                                "argins": {"mode": 1, "scale": 0}}],
                       parameters={"w": ["w"]})
    on_device(child, write_program(tmp_path, description), checkpoint_dir(tmp_path), """
        for argins in ({"mode": True}, {"mode": -3, "scale": 2.5}, {}):
            c.set_argins(argins, "fwd")
        assert d.run(c, [torch.zeros(4)], "fwd").names() == ["y"]
    """, management_service)


# "w" lies in the HBM segment and the device computes y = x + w, so a run
# reads whichever copy of the weights the checkpoint holds in HBM.
def test_hbm_placed_weights_come_back_from_their_ddr_homes(child, tmp_path, management_service, memcopy_bundle):
    # An HBM swap area of one 512-byte block: the two checkpoints share it,
    # so each run displaces the other checkpoint's HBM copy.
    child.run(script(two_in_one_block(tmp_path, memcopy_bundle), """
        weights = {"one": torch.tensor([1.0, 2.0, 3.0, 4.0]), "two": torch.full((4,), 100.0)}
        held = []
        for step, name in enumerate(["one", "two", "one", "two"]):
            c, other = (one, two) if name == "one" else (two, one)
            x = torch.arange(4, dtype=torch.float32) + step
            y = d.run(c, [x], "fwd")["y"]
            assert torch.equal(y, x + weights[name]), (step, y, x + weights[name])
            held.append((c.has_hbm_copy(), other.has_hbm_copy()))
        assert held == [(True, False)] * 4, held
        assert e.total_hbm_bytes_allocated() > 0
    """), mock=False, env={"QVML_SERVER": management_service})


# Checkpoints that lack the weight "w": a file without tensors, one that names
# it "W", an index that maps nothing. Each is loaded where a dropped
# checkpoint's weights lay; the load warns that "w" is zero-initialized.
MISSING_WEIGHT_LAYOUTS = {
    "no tensors": {"model.safetensors": {}},
    "another name": {"model.safetensors": {"W": ("F32", [4], float32_bytes([7.0] * 4))}},
    "empty index": {"model.safetensors.index.json": {"weight_map": {}}},
}


def test_a_checkpoint_missing_its_weight_reads_and_runs_zeros(child, tmp_path, management_service):
    program = write_program(tmp_path, HBM_ADD_PROGRAM)
    dropped = checkpoint_dir(tmp_path, "dropped", [1.0, 2.0, 3.0, 4.0])
    lacking = {}
    for name, files in MISSING_WEIGHT_LAYOUTS.items():
        directory = tmp_path / name.replace(" ", "_")
        directory.mkdir()
        for file, content in files.items():
            if file.endswith(".json"):
                (directory / file).write_text(json.dumps(content))
            else:
                write_safetensors(directory / file, content)
        lacking[name] = str(directory)
    result = child.run(f"""
        import gc
        import torch
        import lvu_engine as e
        d = e.DBN({program!r})
        x = torch.arange(4, dtype=torch.float32)
        for name, path in {lacking!r}.items():
            a = d.load_checkpoint({str(dropped)!r})
            assert d.run(a, [x], "fwd")["y"].tolist() == [1.0, 3.0, 5.0, 7.0], name
            del a
            gc.collect()
            b = d.load_checkpoint(path)
            assert b.get_tensors(["w"])["w"].tolist() == [0.0] * 4, (name, b.get_tensors(["w"]))
            assert torch.equal(d.run(b, [x], "fwd")["y"], x), name
            del b
            gc.collect()
    """, mock=False, env={"QVML_SERVER": management_service})
    assert result.stderr.count('missing non-weight symbols (zero-initialized): ["w"]') == 3, result.stderr


# Two float32 weights cut into one shard per virtual node, each large enough
# for the simulated device to move it with several copy engines.
SHARDED_ELEMENTS = 65536
SHARDED_PROGRAM = dict(symbols=[{"name": name, "shards": 8, "elements": SHARDED_ELEMENTS} for name in ("a", "b")]
                       + [{"name": "x"}, {"name": "y"}],
                       vsnodes=8,
                       graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", "a", "b"]}],
                       parameters={"a": ["a"], "b": ["b"]})


def test_sharded_writes_in_a_row_and_from_two_threads(child, tmp_path, management_service):
    # Each write is read back whole: a shard left with an earlier call's
    # bytes, or written from another caller's tensor, shows.
    elements = 8 * SHARDED_ELEMENTS
    program = write_program(tmp_path, SHARDED_PROGRAM)
    ckpt = tmp_path / "ckpt"
    ckpt.mkdir()
    zeros = ("F32", [elements], bytes(4 * elements))
    write_safetensors(ckpt / "model.safetensors", {"a": zeros, "b": zeros})
    on_device(child, program, ckpt, f"""
        import threading
        ramp = torch.arange({elements}, dtype=torch.float32)
        for value in (ramp, ramp + 1, torch.full(({elements},), 7.0)):
            c.set_tensors({{"a": value}})
            assert torch.equal(c.get_tensors(["a"])["a"], value)
        c.set_tensors({{"a": -ramp, "b": ramp * 2}})
        got = c.get_tensors(["a", "b"])
        assert torch.equal(got["a"], -ramp) and torch.equal(got["b"], ramp * 2)

        failures = []
        def writer(name, sign):
            try:
                for step in range(20):
                    value = ramp * sign + step
                    c.set_tensors({{name: value}})
                    read = c.get_tensors([name])[name]
                    assert torch.equal(read, value), (name, step, (read != value).nonzero()[:4].tolist())
            except Exception as failure:
                failures.append(repr(failure))
        threads = [threading.Thread(target=writer, args=("a", 1)), threading.Thread(target=writer, args=("b", -1))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == [], failures
    """, management_service)


# Weights around the size from which results take memory of the module's own
# (name, DBN type, safetensors type, PyTorch type, shape, whether they do).
RESULT_WEIGHTS = [
    ("f32", "FP32", "F32", "float32", [1024, 512], True),  # whole huge pages
    ("bf16", "BF16", "BF16", "bfloat16", [3, 1000, 1000], True),  # a part of one
    ("i8", "INT8", "I8", "int8", [1536, 683], True),  # just past the size
    ("small", "FP32", "F32", "float32", [255, 1024], False),  # just below it
    ("big", "FP32", "F32", "float32", [10, 1024, 1024], True),  # past what the C library ever recycles
]


def test_results_own_their_memory_and_memory_of_dropped_results_comes_back(child, tmp_path, management_service):
    # Two live results never share bytes; a dropped result's memory serves
    # the next read of the size, which must leave none of the bytes it held.
    description = dict(symbols=[{"name": "x"}, {"name": "y"}] + [{"name": name, "dtype": dbn, "dims": dims}
                                                                for name, dbn, _, _, dims, _ in RESULT_WEIGHTS],
                       graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"],
                                "uses": ["x", "y"] + [weight[0] for weight in RESULT_WEIGHTS]}],
                       parameters={weight[0]: [weight[0]] for weight in RESULT_WEIGHTS})
    sizes = {"F32": 4, "BF16": 2, "I8": 1}
    ckpt = tmp_path / "ckpt"
    ckpt.mkdir()
    write_safetensors(ckpt / "model.safetensors", {
        name: (st, dims, bytes(sizes[st] * math.prod(dims)))
        for name, _, st, _, dims, _ in RESULT_WEIGHTS})
    table = [(name, f"""
        dims, own = {dims!r}, {own!r}
        kind = torch.{torch_type}
        count = {math.prod(dims)}
        first = (torch.arange(count) % 251 - 125).to(kind).reshape(dims)
        second = first.flip(0)
        c.set_tensors({{{name!r}: first}})
        a = c.get_tensors([{name!r}])[{name!r}]
        assert a.dtype == kind and list(a.shape) == dims and a.is_contiguous(), a
        assert torch.equal(a, first)
        b = c.get_tensors([{name!r}])[{name!r}]
        assert torch.equal(b, first)
        size = count * a.element_size()
        assert a.data_ptr() + size <= b.data_ptr() or b.data_ptr() + size <= a.data_ptr(), (a.data_ptr(), b.data_ptr())
        b.zero_()
        assert torch.equal(a, first)
        c.set_tensors({{{name!r}: second}})
        address = b.data_ptr()
        del b
        again = c.get_tensors([{name!r}])[{name!r}]
        assert torch.equal(again, second)
        assert torch.equal(a, first)
        assert not own or again.data_ptr() == address, (address, again.data_ptr())
    """) for name, _, _, torch_type, dims, own in RESULT_WEIGHTS]
    on_device(child, write_program(tmp_path, description), ckpt, cases_script(table) + """
import gc, threading
expected = c.get_tensors(["f32"])["f32"].clone()
results = [c.get_tensors(["f32"])["f32"] for _ in range(3)]
addresses = {r.data_ptr() for r in results}
assert len(addresses) == 3, addresses
# Let go of on another thread, they still come back.
dropping = threading.Thread(target=results.clear)
dropping.start()
dropping.join()
kept = c.get_tensors(["f32"])["f32"]
assert kept.data_ptr() in addresses, (addresses, kept.data_ptr())
# A read into the memory a dropped result left faults in no fresh pages
# (a fresh 40 MiB buffer takes 10240, or 20 huge ones).
import resource
def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt
c.get_tensors(["big"])
before = faults()
big = c.get_tensors(["big"])["big"]
assert faults() - before < 16, faults() - before
# A result outlives the checkpoint and the program it came from.
del c, d, d2
gc.collect()
assert torch.equal(kept, expected)
""", management_service)



# One checkpoint tensor "w" tied to two symbols of TIED_ELEMENTS float32
# values each, as a compiler emits a weight that two places of a model share;
# large enough that two reads into the same bytes interleave.
TIED_ELEMENTS = 1 << 18
TIED_PROGRAM = dict(symbols=[{"name": "x"}, {"name": "y"}, {"name": "w1", "elements": TIED_ELEMENTS},
                             {"name": "w2", "elements": TIED_ELEMENTS}],
                    graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", "w1", "w2"]}],
                    parameters={"w": ["w1", "w2"]})


def test_a_tied_weight_is_saved_from_its_first_symbol(child, tmp_path, management_service):
    # A write of one copy by its symbol name writes both (copies never
    # differ), and every save holds the written values, never the old ones
    # nor a mix of both.
    source = tmp_path / "ckpt"
    source.mkdir()
    write_safetensors(source / "model.safetensors", {"w": ("F32", [TIED_ELEMENTS], bytes(4 * TIED_ELEMENTS))})
    saves = [tmp_path / f"saved{k}" for k in range(6)]
    on_device(child, write_program(tmp_path, TIED_PROGRAM), source, f"""
        first = torch.arange({TIED_ELEMENTS}, dtype=torch.float32)
        c.set_tensors({{"w": first}})
        assert torch.equal(c.get_tensors(["w1"])["w1"], first) and torch.equal(c.get_tensors(["w2"])["w2"], first)
        c.set_tensors({{"w2": -first}})
        assert torch.equal(c.get_tensors(["w1"])["w1"], -first) and torch.equal(c.get_tensors(["w2"])["w2"], -first)
        for path in {[str(s) for s in saves]!r}:
            c.save(path)
    """, management_service)
    written = float32_bytes([-float(k) for k in range(TIED_ELEMENTS)])
    for path in saves:
        dtype, shape, raw = read_safetensors(path / "model.safetensors")["w"]
        assert (dtype, shape) == ("F32", [TIED_ELEMENTS])
        as_written = sum(raw[k:k + 4] == written[k:k + 4] for k in range(0, len(written), 4))
        assert raw == written, f"{path.name}: {as_written} of {TIED_ELEMENTS} elements are as written"


def test_a_tied_weight_reads_by_its_checkpoint_name(child, tmp_path, management_service):
    # get_tensors takes the names set_tensors takes: the checkpoint tensor
    # "w" reads its first symbol, as saves do, and each symbol reads by its
    # own name.
    source = tmp_path / "ckpt"
    source.mkdir()
    write_safetensors(source / "model.safetensors",
                      {"w": ("F32", [TIED_ELEMENTS], float32_bytes([1.0] * TIED_ELEMENTS))})
    on_device(child, write_program(tmp_path, TIED_PROGRAM), source, f"""
        ones = torch.ones({TIED_ELEMENTS})
        got = c.get_tensors(["w", "w1", "w2"])
        assert sorted(got) == ["w", "w1", "w2"], got
        assert all(torch.equal(t, ones) for t in got.values()), got
        first = torch.arange({TIED_ELEMENTS}, dtype=torch.float32)
        c.set_tensors({{"w": -first}})
        c.set_tensors({{"w1": first}})
        got = c.get_tensors(["w"])
        assert list(got) == ["w"] and got["w"].dtype == torch.float32 and got["w"].shape == ({TIED_ELEMENTS},)
        assert torch.equal(got["w"], first)
        assert torch.equal(c.get_tensors(["w2"])["w2"], first)
        # "w" and "w1" both write w1: refused in either order, nothing written.
        for given in ({{"w": ones, "w1": -ones}}, {{"w1": -ones, "w": ones}}):
            try:
                c.set_tensors(given)
            except ValueError as error:
                assert 'set_tensors() got multiple values for "w1": from "w" and from "w1"!' in str(error), str(error)
            else:
                raise AssertionError("a tied weight and its target were both written")
            assert torch.equal(c.get_tensors(["w1"])["w1"], first) and torch.equal(c.get_tensors(["w2"])["w2"], first)
        # A view takes the same names.
        assert torch.equal(c.get_tensor("w").to_torch_tensor(), first)
        assert torch.equal(c.get_tensor("w2").to_torch_tensor(), first)
        try:
            c.get_tensors(["w", "w3"])
        except ValueError as error:
            assert str(error) == 'Checkpoint does not have symbol "w3"', str(error)
        else:
            raise AssertionError("an unknown name was read")
    """, management_service)


# Each way of writing one copy of the tied weight "w" (symbols w1 and w2):
# the write reaches both copies, or it is refused naming "w" and changes
# neither. Copies never differ, so a run uses and a save keeps what was
# written.
TIED_WRITES = [
    ("set_tensors by the first copy", 'c.set_tensors({"w1": value})', False),
    ("set_tensors by the second copy", 'c.set_tensors({"w2": value})', False),
    ("set_tensors by the weight", 'c.set_tensors({"w": value})', False),
    ("a run's dict naming the second copy", 'd.run(c, {"x": torch.zeros(4), "w2": value}, "fwd")', False),
    ("a view of the second copy", f'c.w2[0:{TIED_ELEMENTS}] = value', True),
    ("a view of the second copy by name", f'c.get_tensor("w2")[0:{TIED_ELEMENTS}] = value', True),
    ("a view of the weight", f'c.get_tensor("w")[0:{TIED_ELEMENTS}] = value', True),
    ("activating a view of the second copy", 'c.activate_tensors({"w2": c.get_tensor("w2", allocate=True)})', True),
]


def test_every_write_of_one_copy_of_a_tied_weight_writes_all_or_none(child, tmp_path, management_service):
    source = tmp_path / "ckpt"
    source.mkdir()
    write_safetensors(source / "model.safetensors", {"w": ("F32", [TIED_ELEMENTS], bytes(4 * TIED_ELEMENTS))})
    cases = [(name, f"""
        before = c.get_tensors(["w1"])["w1"]
        value = torch.randn({TIED_ELEMENTS})
        try:
            {write}
        except RuntimeError as refused:
            assert {refused!r} and 'one copy of the tied weight "w"' in str(refused), str(refused)
            expected = before
        else:
            assert not {refused!r}, "written"
            expected = value
        copies = c.get_tensors(["w1", "w2"])
        assert torch.equal(copies["w1"], expected) and torch.equal(copies["w2"], expected)
        saved = os.path.join({str(tmp_path)!r}, "saved", {name!r}.replace(" ", "_"))
        c.save(saved)
        loaded = d2.load_checkpoint(saved).get_tensors(["w1", "w2"])
        assert torch.equal(loaded["w1"], expected) and torch.equal(loaded["w2"], expected)
    """) for name, write, refused in TIED_WRITES]
    on_device(child, write_program(tmp_path, TIED_PROGRAM), source,
              "import os\ntorch.manual_seed(3)\n" + cases_script(cases), management_service)


def test_paths_with_nul_are_refused_and_saves_replace_links(child, program, tmp_path, management_service):
    # Model caches link a checkpoint's files to where they keep them: the
    # load follows the link, the save in place replaces it with a file of
    # its own and leaves the cached file as it was.
    cache = checkpoint_dir(tmp_path, "cache")
    cached = (cache / "model.safetensors").read_bytes()
    linked = tmp_path / "linked"
    linked.mkdir()
    (linked / "model.safetensors").symlink_to(cache / "model.safetensors")
    blocker = tmp_path / "a_file"
    blocker.write_text("x")
    profile = tmp_path / "p.json"
    # A tensor name, and a metadata value, with a byte that is not UTF-8.
    not_utf8 = []
    for name, header in (("name", b'{"w\xff":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}}'),
                         ("metadata", b'{"__metadata__":{"k":"\xc3("},"w":{"dtype":"F32","shape":[4],'
                                      b'"data_offsets":[0,16]}}')):
        (tmp_path / name).mkdir()
        header += b" " * (-len(header) % 8)
        (tmp_path / name / "model.safetensors").write_bytes(struct.pack("<Q", len(header)) + header + bytes(16))
        not_utf8.append((str(tmp_path / name / "model.safetensors"), str(tmp_path / name)))
    refusals = [
        ("DBN", f"e.DBN({program + chr(0) + '.xyz'!r})"),
        ("DBN copy path", f"e.DBN({program!r}, copy_dbn_path='c.dbn\\0x')"),
        ("checkpoint spec", f"e.get_checkpoint_spec({program + chr(0) + '.xyz'!r})"),
        ("load_checkpoint", f"d.load_checkpoint({str(linked) + chr(0) + '/x'!r})"),
        ("save", f"c.save({str(tmp_path / 'saved') + chr(0) + '/x'!r})"),
        ("reload", f"c.reload(new_path={str(linked) + chr(0) + '/x'!r})"),
        ("save_profile", f"e.save_profile({str(profile) + chr(0) + '/x'!r})"),
        ("profile_context", f"e.profile_context({str(profile) + chr(0) + '/x'!r})"),
        ("ProfileContext", f"e.ProfileContext(file_path={str(profile) + chr(0) + '/x'!r})"),
        ("tensor set checkpoint", f"c.create_tensor_set_checkpoint('adapter', {str(linked) + chr(0) + '/x'!r})"),
        ("memory-copy directory", f"e.set_memcopy_bundle_path({str(tmp_path) + chr(0) + '/x'!r})"),
        ("follower", f"e.launch_follower({str(tmp_path) + chr(0) + '/x'!r})"),
        ("DBN as bytes", f"e.DBN({(program + chr(0) + '.xyz').encode()!r})"),
    ]
    on_device(child, program, linked, f"""
        import os
        for name, call in {refusals!r}:
            try:
                eval(call)
            except ValueError as refused:
                assert "embedded null byte" in str(refused), (name, refused)
            else:
                raise AssertionError(name + " accepted a path with a NUL")
        assert not os.path.exists({str(profile)!r})
        for shard, directory in {not_utf8!r}:
            try:
                d.load_checkpoint(directory)
            except Exception as refused:
                assert shard in str(refused) and "of the file is not UTF-8" in str(refused), repr(refused)
            else:
                raise AssertionError(directory + " loaded")
        assert not os.path.exists({str(tmp_path / 'saved')!r})
        # A directory that cannot be made is the OSError of Python's own calls.
        try:
            c.save({str(blocker / 'sub')!r})
        except OSError:
            pass
        else:
            raise AssertionError("saved below a file")
        c.set_tensors({{"w": torch.tensor([4.0, 3.0, 2.0, 1.0])}})
        c.save()
    """, management_service)
    assert (cache / "model.safetensors").read_bytes() == cached
    assert not (linked / "model.safetensors").is_symlink()
    assert read_safetensors(linked / "model.safetensors")["w"] == ("F32", [4], float32_bytes([4.0, 3.0, 2.0, 1.0]))
    assert sorted(p.name for p in linked.iterdir()) == ["model.safetensors"]


def test_paths_take_what_open_takes(child, tmp_path, management_service):
    # A name of bytes that are not UTF-8, as os.fsdecode gives it, as bytes
    # and as a path object: every call reaches the file those bytes name, as
    # open() does, and a refusal shows the name as os.fsdecode does.
    odd = tmp_path / os.fsdecode(b"models\xff")
    odd.mkdir()
    program = write_program(odd)
    checkpoint = str(checkpoint_dir(odd))
    saved = str(odd / os.fsdecode(b"saved\xfe"))
    profile = str(odd / os.fsdecode(b"profile\xfd.json"))
    child.run(script(f"""
        import os
        import pathlib
        import torch
        import lvu_engine as e
        program, checkpoint, saved = {program!r}, {checkpoint!r}, {saved!r}
    """, f"""
        spec = e.get_checkpoint_spec(program)
        assert spec == e.get_checkpoint_spec(os.fsencode(program)) == e.get_checkpoint_spec(pathlib.Path(program))
        assert spec["w"]["shape"] == [4], spec
        d = e.DBN(program)
        d2 = e.DBN(os.fsencode(program))
        d3 = e.DBN(pathlib.Path(program), copy_dbn_path=None)
        c = d.load_checkpoint(checkpoint)
        c2 = d2.load_checkpoint(pathlib.Path(checkpoint))
        assert c.get_tensors(["w"])["w"].tolist() == {WEIGHTS!r}
        c.set_tensors({{"w": torch.tensor([4.0, 3.0, 2.0, 1.0])}})
        c.save(saved)
        c2.reload(os.fsencode(saved))
        assert c2.get_tensors(["w"])["w"].tolist() == [4.0, 3.0, 2.0, 1.0]
        c.save(pathlib.Path(saved))
        e.start_profile()
        e.end_profile()
        e.save_profile({profile!r})
        missing = checkpoint + os.fsdecode(b"-\\xfc")
        try:
            d3.load_checkpoint(missing)
        except RuntimeError as error:
            assert missing in str(error), repr(error)
        else:
            raise AssertionError("a missing directory loaded")
        for call in (lambda: e.DBN(4), lambda: d.load_checkpoint(None), lambda: c.save(1.5)):
            try:
                call()
            except TypeError:
                pass
            else:
                raise AssertionError("a path that is no path was taken")
    """), mock=False, env={"QVML_SERVER": management_service})
    assert os.path.isfile(os.fsencode(profile))
    assert read_safetensors(pathlib.Path(saved) / "model.safetensors")["w"] == ("F32", [4],
                                                                              float32_bytes([4.0, 3.0, 2.0, 1.0]))
