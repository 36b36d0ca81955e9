"""Arguments a caller gets wrong, one table per kind of mistake, one row per
function: an int out of its native type's range is pybind11's TypeError,
which names positional arguments by position (arg0); a value within it that
the module refuses itself (thread counts, a negative rank) names the bound;
a value of another shape is refused, even where only extents of 1 that are
not leading differ; numpy's integers are ints. Each table runs in one
session on the simulated device, of the program of checkpoint_files (fwd: y
from x and the weight w, four float32 values each) unless it says otherwise.
"""

import pytest

pytest.importorskip("torch")
pytest.importorskip("numpy")

from checkpoint_files import (checkpoint_dir, float32_bytes, script, write_program,  # noqa: E402
                              write_safetensors)
from conftest import cases_script  # noqa: E402

# (id, statement): an int outside the native type the argument converts to
# converts no more than a float or a str does: pybind11's TypeError listing
# the signatures, the body not entered.
OUT_OF_RANGE = [
    ("override_hbm_size", "e.override_hbm_size(-1)"),
    ("override_host_size", "e.override_host_size(2**64)"),
    ("override_ddr_swap_area_size", "e.override_ddr_swap_area_size(-1)"),
    ("set_ddr_segment_size_limit", "e.set_ddr_segment_size_limit(-1)"),
    ("try_limit_checkpoint_loading_memory", "e.try_limit_checkpoint_loading_memory(-2)"),
    ("set_scale_out_error_trunc", "e.set_scale_out_error_trunc(2**32)"),
    ("set_tensor_loading_threads 2**32", "e.set_tensor_loading_threads(2**32)"),
    ("set_checkpoint_loading_threads -1", "e.set_checkpoint_loading_threads(-1)"),
    ("set_dynamic_rank 2**31", "e.set_dynamic_rank(2**31)"),
    ("set_dynamic_rank -2**64", "e.set_dynamic_rank(-2**64)"),
    ("set_dynamic_rank text", 'e.set_dynamic_rank("2")'),
    ("physical_tensor_id_t 2**32", "e.physical_tensor_id_t(2**32)"),
    ("physical_tensor_id_t -1", "e.physical_tensor_id_t(-1)"),
    ("total_bytes_allocated pool", "e.total_bytes_allocated(hbm_pool_id=256)"),
    ("total_bytes_allocated node", "e.total_bytes_allocated(-1)"),
    ("test_mpi_get_tensor", "e.test_mpi_get_tensor(-1)"),
    ("fill_area", 'c.fill_area("weights", -1)'),
    ("dbg_get_allocation_size", 'c.dbg_get_allocation_size("weights", 0, "ddr", 256)'),
    ("dbg_set_layeralloc_priority", "c.dbg_set_layeralloc_priority(2**31)"),
    ("get_runtime_counters", 'd.get_runtime_counters(c, "fwd", -1, "instr")'),
    ("get_schedule_intermediate_outputs", 'd.get_schedule_intermediate_outputs(c, "fwd", -1)'),
    ("run_debug", 'd.run_debug(c, [x], [0, -1], "fwd")'),
    ("set_host_attributes", 'd.set_host_attributes(c, {"h": 2**63})'),
    ("LVUTensor.send", "v.send(2**31, 0)"),
    ("LVUTensor.receive", "v.receive(0, -2**31 - 1)"),
    ("send", "e.send([v], 2**31, 0)"),
    ("receive", "e.receive([v], 0, 2**31)"),
    ("add_peer", 'e.add_peer(2**31, e.Communicator(b""))'),
    ("get_tensor_shard", 'd.run(c, [x], "fwd").get_tensor_shard("y", -1)'),
    ("all_reduce", 'd.run(c, [x], "fwd").all_reduce(["y"], 1.0, -1)'),
]

# (id, statement, exception, text the message holds): values within the
# native type that the module refuses itself, naming the bound.
REFUSED = [
    ("set_tensor_loading_threads 0", "e.set_tensor_loading_threads(0)", ValueError,
     "threads must be an int from 1 to 1024, but is 0"),
    ("set_tensor_loading_threads 10**6", "e.set_tensor_loading_threads(10**6)", ValueError,
     "threads must be an int from 1 to 1024, but is 1000000"),
    ("set_checkpoint_loading_threads 0", "e.set_checkpoint_loading_threads(0)", ValueError,
     "The checkpoint loading thread count must be at least 1"),
    ("set_dynamic_rank -1", "e.set_dynamic_rank(-1)", IndexError, "Cannot set dynamic rank to an invalid value"),
    ("intermediate of another shape", 'd.set_intermediate_symbols(c, "fwd", {"y": torch.zeros(2, 2)})', RuntimeError,
     'Cannot assign "y" which has shape [4] from a buffer of shape [2, 2]!'),
    ("intermediate with a trailing 1", 'd.set_intermediate_symbols(c, "fwd", {"y": torch.zeros(4, 1)})',
     RuntimeError, 'Cannot assign "y" which has shape [4] from a buffer of shape [4, 1]!'),
    ("numpy integer as an argin", 'c.set_argins({"a": numpy.int64(1)}, "fwd")', ValueError,
     "Argin a not found in checkpoint!"),
]


# `checks_names`: the message's own text names no argument by position (a
# TypeError's signatures do, for the arguments that have no keyword name).
def table(rows, checks_names=True):
    return [(name, f"""
        try:
            {statement}
        except Exception as raised:
            message = str(raised)
            assert type(raised) is {exception.__name__}, (type(raised), message)
            assert {text!r} in message, message
            assert "dbn_0_" not in message, message
            assert not {checks_names!r} or "arg0" not in message, message
        else:
            raise AssertionError("nothing raised")
        assert c.get_tensors(["w"])["w"].tolist() == weights, c.get_tensors(["w"])["w"]
    """) for name, statement, exception, text in rows]


def on_device(child, tmp_path, management_service, cases, program=None, checkpoint=None):
    program = program or write_program(tmp_path)
    checkpoint = checkpoint or checkpoint_dir(tmp_path)
    setup = f"""
        import numpy
        import torch
        import lvu_engine as e
        PROGRAM = {program!r}
        d = e.DBN(PROGRAM)
        c = d.load_checkpoint({str(checkpoint)!r})
        v = c.get_tensor("w")
        x = torch.zeros(4)
        weights = c.get_tensors(["w"])["w"].tolist()
    """
    child.run(script(setup, cases_script(cases)), mock=False, env={"QVML_SERVER": management_service})


def test_an_int_out_of_its_native_range_is_pybind11s_type_error(child, tmp_path, management_service):
    on_device(child, tmp_path, management_service,
              table([(name, statement, TypeError, "incompatible") for name, statement in OUT_OF_RANGE],
                    checks_names=False))


def test_values_the_module_checks_itself_are_refused_naming_the_bound(child, tmp_path, management_service):
    on_device(child, tmp_path, management_service, table(REFUSED))


def test_arguments_shown_with_only_a_type_are_positional_and_named_by_position(child):
    child.run("""
        import lvu_engine as e
        for call, signature in ((lambda: e.override_hbm_size(-1), "override_hbm_size(): incompatible function "
                                 "arguments. The following argument types are supported:\\n    1. (arg0: int) -> None"),
                                (lambda: e.set_strip_wasm("x"), "1. (arg0: bool) -> None"),
                                (lambda: e.set_tensor_loading_threads(2**32), "1. (arg0: int) -> None")):
            try:
                call()
            except TypeError as error:
                assert signature in str(error), str(error)
            else:
                raise AssertionError(signature + " was called")
        try:
            e.override_hbm_size(size=1)
        except TypeError:
            pass
        else:
            raise AssertionError("a positional argument was taken by keyword")
        assert not e.initialized()
    """)


# Booleans go through pybind11's own conversion: None is False, and an int
# stands for its truth.
def test_bools_take_what_pybind11s_conversion_takes(child):
    child.run("""
        import lvu_engine as e
        for call in (lambda: e.set_strip_wasm(None), lambda: e.set_strip_wasm(2),
                     lambda: e.always_load_memcopy_dbn(None), lambda: e.enable_memory_debug(0),
                     lambda: e.set_migrate_syminit_to_ddr(None), lambda: e.disable_hbm_lru_cache(2),
                     lambda: e.enable_runtime_dtype_conversion(None), lambda: e.set_debug_mode(0),
                     lambda: e.disable_parallel_checkpoint_shard_loading(None),
                     lambda: e.lazy_checkpoint_shard_loading(2)):
            call()
        assert not e.initialized()
    """)


def test_numpy_scalars_are_taken_where_ints_and_bools_are(child):
    child.run("""
        import numpy
        import lvu_engine as e
        e.set_dynamic_rank(numpy.int64(3))
        assert e.dynamic_rank() == 3
        e.set_strip_wasm(numpy.bool_(True))
        e.override_hbm_size(numpy.uint64(1 << 30))
        e.set_tensor_loading_threads(numpy.int32(1024))
        e.set_checkpoint_loading_threads(numpy.int16(4094))
        assert e.physical_tensor_id_t(numpy.uint32(7)).id == 7
        assert not e.initialized()
    """)


# A (2, 4) weight and input: extents of 1 are taken in front only, as
# PyTorch's assignment takes them.
MATRIX_PROGRAM = dict(symbols=[{"name": name, "dtype": "FP32", "dims": [2, 4]} for name in ("x", "y", "w")],
                      graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", "w"]}],
                      parameters={"w": ["w"]})

SHAPES = [
    ("weight with a trailing 1", 'c.set_tensors({"w": torch.zeros(2, 4, 1)})', "w", "[2, 4, 1]"),
    ("weight with a 1 between", 'c.set_tensors({"w": torch.zeros(2, 1, 4)})', "w", "[2, 1, 4]"),
    ("input with a trailing 1", 'd.run(c, [torch.zeros(2, 4, 1)], "fwd")', "x", "[2, 4, 1]"),
    ("named input with a 1 between", 'd.run(c, {"x": torch.zeros(2, 1, 4)}, "fwd")', "x", "[2, 1, 4]"),
    ("weight by a run with a trailing 1", 'd.run(c, {"x": torch.zeros(2, 4), "w": torch.zeros(2, 4, 1)}, "fwd")',
     "w", "[2, 4, 1]"),
]


def test_a_tensor_with_ones_that_are_not_leading_is_another_shape(child, tmp_path, management_service):
    program = write_program(tmp_path, MATRIX_PROGRAM)
    checkpoint = tmp_path / "matrix"
    checkpoint.mkdir()
    values = [float(i) for i in range(8)]
    write_safetensors(checkpoint / "model.safetensors", {"w": ("F32", [2, 4], float32_bytes(values))})
    cases = table([(name, statement, ValueError,
                    f'Cannot assign "{tensor}" which has shape [2, 4] from a buffer of shape {given}!')
                   for name, statement, tensor, given in SHAPES])
    cases.append(("leading 1s", """
        c.set_tensors({"w": torch.arange(8, dtype=torch.float32).reshape(1, 1, 2, 4) + 1})
        assert c.get_tensors(["w"])["w"].tolist() == [[1.0, 2.0, 3.0, 4.0], [5.0, 6.0, 7.0, 8.0]]
        d.run(c, [torch.zeros(1, 2, 4)], "fwd")
        c.set_tensors({"w": torch.tensor(weights)})
    """))
    on_device(child, tmp_path, management_service, cases, program, checkpoint)


def test_model_output_takes_numpy_positions_and_has_no_membership_of_its_own(child, tmp_path, management_service):
    on_device(child, tmp_path, management_service, [("numpy positions", """
        out = d.run(c, [x], "fwd")
        assert out[numpy.int64(0)] is out[0] is out["y"]
        assert "__contains__" not in vars(e.ModelOutput) and "__len__" not in vars(e.ModelOutput)
    """)])


def test_repr_of_a_view_without_a_printed_form_raises(child, tmp_path, management_service):
    description = dict(symbols=[{"name": "x"}, {"name": "y"}, {"name": "w"},
                                {"name": "u16", "dtype": "UINT16", "dims": [8]},
                                {"name": "u32", "dtype": "UINT32", "dims": [2, 4]}],
                       graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y", "u16", "u32"],
                                "uses": ["x", "y", "w", "u16", "u32"]}],
                       parameters={"w": ["w"]})
    on_device(child, tmp_path, management_service, [("repr", """
        assert repr(v).startswith("Tensor(shape = [4], sum = "), repr(v)
        for view, dtype in ((c.get_tensor("u16"), "UINT16"), (c.get_tensor("u32"), "UINT32"),
                            (c.get_tensor("u32")[1], "UINT32")):
            try:
                repr(view)
            except RuntimeError as error:
                assert f"Unsupported data type to print debug: TENSOR_DTYPE_{dtype}" in str(error), str(error)
            else:
                raise AssertionError("a view of " + dtype + " was printed")
    """)], program=write_program(tmp_path, description))


TENSOR_SET_PROGRAM = dict(
    symbols=[{"name": name} for name in ("x", "y", "w", "a")],
    graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", "w", "a"]}],
    parameters={"w": ["w"], "a": ["a"]},
    metadata_keys={"category_weights_map": {"adapter": ["a"]}})


def test_a_deactivated_category_is_named_above_the_runtimes_refusal(child, tmp_path, management_service):
    program = write_program(tmp_path, TENSOR_SET_PROGRAM)
    adapter = tmp_path / "adapter"
    adapter.mkdir()
    write_safetensors(adapter / "model.safetensors", {"a": ("F32", [4], float32_bytes([1.0, 2.0, 3.0, 4.0]))})
    unbound = 'no tensor set is bound for category "adapter"'
    on_device(child, tmp_path, management_service, [("deactivated", f"""
        ts = c.create_tensor_set_checkpoint("adapter", {str(adapter)!r})
        c.activate_tensor_set_checkpoint("adapter", ts)
        c.deactivate_tensor_set_checkpoint("adapter")
        for call, kind in ((lambda: c.get_tensors(["a"]), RuntimeError), (lambda: d.run(c, [x], "fwd"), RuntimeError),
                           (lambda: next(d.run_iter(c, {{}}, "fwd", ["y"])), RuntimeError),
                           (lambda: c.ensure_hbm_copy(), RuntimeError), (lambda: c.get_tensor("a"), ValueError)):
            try:
                call()
            except kind as error:
                assert {unbound!r} in str(error), str(error)
            else:
                raise AssertionError("a category without a tensor set was read")
        # The category's tensors alone name it.
        assert c.get_tensors(["w"])["w"].tolist() == weights
        c.activate_tensor_set_checkpoint("adapter", ts)
        assert c.get_tensors(["a"])["a"].tolist() == [1.0, 2.0, 3.0, 4.0]
        d.run(c, [x], "fwd")
    """)], program=program)
