"""Arguments a caller gets wrong, one table per kind of mistake, one row per
function: an int out of its range is ValueError naming the argument, its
bounds and the value; what is no bool where a bool is expected is TypeError;
a value of another shape is ValueError, even where only extents of 1 that
are not leading differ; numpy's integers are ints. Each table runs in one
session on the simulated device, of the program of checkpoint_files (fwd: y
from x and the weight w, four float32 values each) unless it says otherwise.
"""

import pytest

pytest.importorskip("torch")
pytest.importorskip("numpy")

from checkpoint_files import (checkpoint_dir, float32_bytes, script, write_program,  # noqa: E402
                              write_safetensors)
from conftest import cases_script  # noqa: E402

U64 = "from 0 to 18446744073709551615"
U32 = "from 0 to 4294967295"
I32 = "from -2147483648 to 2147483647"

# (id, statement, text of the ValueError).
OUT_OF_RANGE = [
    ("override_hbm_size", "e.override_hbm_size(-1)", f"size must be an int {U64}, but is -1"),
    ("override_host_size", "e.override_host_size(2**64)", f"size must be an int {U64}, but is 18446744073709551616"),
    ("override_ddr_swap_area_size", "e.override_ddr_swap_area_size(-1)", f"size must be an int {U64}, but is -1"),
    ("set_ddr_segment_size_limit", "e.set_ddr_segment_size_limit(-1)", f"limit must be an int {U64}, but is -1"),
    ("try_limit_checkpoint_loading_memory", "e.try_limit_checkpoint_loading_memory(-2)",
     f"bytes must be an int {U64}, but is -2"),
    ("set_scale_out_error_trunc", "e.set_scale_out_error_trunc(2**32)",
     f"length must be an int {U32}, but is 4294967296"),
    ("set_tensor_loading_threads 0", "e.set_tensor_loading_threads(0)",
     "threads must be an int from 1 to 1024, but is 0"),
    ("set_tensor_loading_threads 10**6", "e.set_tensor_loading_threads(10**6)",
     "threads must be an int from 1 to 1024, but is 1000000"),
    ("set_checkpoint_loading_threads 0", "e.set_checkpoint_loading_threads(0)",
     "The checkpoint loading thread count must be at least 1"),
    ("set_checkpoint_loading_threads -1", "e.set_checkpoint_loading_threads(-1)",
     f"threads must be an int {U32}, but is -1"),
    ("physical_tensor_id_t 2**32", "e.physical_tensor_id_t(2**32)", f"id must be an int {U32}, but is 4294967296"),
    ("physical_tensor_id_t -1", "e.physical_tensor_id_t(-1)", f"id must be an int {U32}, but is -1"),
    ("total_bytes_allocated pool", "e.total_bytes_allocated(hbm_pool_id=256)",
     "hbm_pool_id must be an int from 0 to 255, but is 256"),
    ("total_bytes_allocated node", "e.total_bytes_allocated(-1)", f"vsnode_id must be an int {U32}, but is -1"),
    ("test_mpi_get_tensor", "e.test_mpi_get_tensor(-1)", f"size must be an int {U64}, but is -1"),
    ("fill_area", 'c.fill_area("weights", -1)', f"value must be an int {U64}, but is -1"),
    ("dbg_get_allocation_size", 'c.dbg_get_allocation_size("weights", 0, "ddr", 256)',
     "hbm_pool_id must be an int from 0 to 255, but is 256"),
    ("dbg_set_layeralloc_priority", "c.dbg_set_layeralloc_priority(2**31)",
     f"priority must be an int {I32}, but is 2147483648"),
    ("get_runtime_counters", 'd.get_runtime_counters(c, "fwd", -1, "instr")', f"instr must be an int {U32}, but is -1"),
    ("get_schedule_intermediate_outputs", 'd.get_schedule_intermediate_outputs(c, "fwd", -1)',
     f"instruction_id must be an int {U64}, but is -1"),
    ("run_debug", 'd.run_debug(c, [x], [0, -1], "fwd")',
     f"each instruction of instructions_list must be an int {U32}, but is -1"),
    ("set_host_attributes", 'd.set_host_attributes(c, {"h": 2**63})',
     "each value of host_attributes must be an int from -9223372036854775808 to 9223372036854775807, but is "
     "9223372036854775808"),
    ("LVUTensor.send", "v.send(2**31, 0)", f"peer must be an int {I32}, but is 2147483648"),
    ("LVUTensor.receive", "v.receive(0, -2**31 - 1)", f"tag must be an int {I32}, but is -2147483649"),
    ("send", "e.send([v], 2**31, 0)", f"peer must be an int {I32}, but is 2147483648"),
    ("receive", "e.receive([v], 0, 2**31)", f"tag must be an int {I32}, but is 2147483648"),
    ("add_peer", 'e.add_peer(2**31, e.Communicator(b""))', f"rank must be an int {I32}, but is 2147483648"),
    ("get_tensor_shard", 'd.run(c, [x], "fwd").get_tensor_shard("y", -1)',
     f"shard_idx must be an int {U32}, but is -1"),
    ("all_reduce", 'd.run(c, [x], "fwd").all_reduce(["y"], 1.0, -1)', f"seed must be an int {U32}, but is -1"),
]

# (id, statement, the argument's name as the refusal's signatures show it).
NOT_A_BOOL = [
    ("set_strip_wasm None", "e.set_strip_wasm(None)", "strip: bool"),
    ("set_strip_wasm 2", "e.set_strip_wasm(2)", "strip: bool"),
    ("always_load_memcopy_dbn", "e.always_load_memcopy_dbn(None)", "enable: bool"),
    ("enable_memory_debug", "e.enable_memory_debug(2)", "enable: bool"),
    ("set_migrate_syminit_to_ddr", "e.set_migrate_syminit_to_ddr(None)", "enable: bool = True"),
    ("disable_hbm_lru_cache", "e.disable_hbm_lru_cache(None)", "disable: bool = True"),
    ("enable_runtime_dtype_conversion", "e.enable_runtime_dtype_conversion(2)", "enable: bool = True"),
    ("disable_bitfile_distribution", "e.disable_bitfile_distribution(None)", "disable: bool = True"),
    ("disable_parallel_checkpoint_shard_loading", "e.disable_parallel_checkpoint_shard_loading(None)",
     "disable: bool = True"),
    ("lazy_checkpoint_shard_loading", "e.lazy_checkpoint_shard_loading(2)", "enable: bool = True"),
    ("set_debug_mode", "e.set_debug_mode(None)", "enable: bool = True"),
    ("DBN swappable", "e.DBN(PROGRAM, swappable=None)", "swappable: bool = False"),
    ("DBN transpose_weights", "e.DBN(PROGRAM, transpose_weights=2)", "transpose_weights: bool = False"),
    ("get_tensor allocate", 'c.get_tensor("w", allocate=None)', "allocate: bool = False"),
    ("run reuse_outputs", 'd.run(c, [x], "fwd", reuse_outputs=None)', "reuse_outputs: bool = False"),
    ("run_iter async_io", 'd.run_iter(c, {}, "fwd", async_io=2)', "async_io: bool = False"),
    ("run_debug_extract run_to_completion", 'd.run_debug_extract(c, [x], ["y"], "fwd", run_to_completion=None)',
     "run_to_completion: bool = True"),
]

# (id, statement, exception, text the message holds): what the module took
# in another form before, each now refused as its kind of mistake.
REFUSED = [
    ("intermediate of another shape", 'd.set_intermediate_symbols(c, "fwd", {"y": torch.zeros(2, 2)})', ValueError,
     'Cannot assign "y" which has shape [4] from a buffer of shape [2, 2]!'),
    ("intermediate with a trailing 1", 'd.set_intermediate_symbols(c, "fwd", {"y": torch.zeros(4, 1)})', ValueError,
     'Cannot assign "y" which has shape [4] from a buffer of shape [4, 1]!'),
    ("numpy integer as an argin", 'c.set_argins({"a": numpy.int64(1)}, "fwd")', ValueError,
     "Argin a not found in checkpoint!"),
]


def table(rows):
    return [(name, f"""
        try:
            {statement}
        except Exception as raised:
            message = str(raised)
            assert type(raised) is {exception.__name__}, (type(raised), message)
            assert {text!r} in message, message
            assert "dbn_0_" not in message and "arg0" not in message, message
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


def test_an_int_out_of_range_is_a_value_error_naming_the_argument(child, tmp_path, management_service):
    on_device(child, tmp_path, management_service,
              table([(name, statement, ValueError, text) for name, statement, text in OUT_OF_RANGE]))


def test_what_is_no_bool_is_a_type_error(child, tmp_path, management_service):
    on_device(child, tmp_path, management_service,
              table([(name, statement, TypeError, text) for name, statement, text in NOT_A_BOOL]))


def test_values_taken_in_another_form_are_refused_as_their_kind_of_mistake(child, tmp_path, management_service):
    on_device(child, tmp_path, management_service, table(REFUSED))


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


def test_model_output_answers_in_by_name_and_takes_numpy_positions(child, tmp_path, management_service):
    on_device(child, tmp_path, management_service, [("in and numpy positions", """
        out = d.run(c, [x], "fwd")
        assert "y" in out and "zz" not in out and "" not in out
        assert out[numpy.int64(0)] is out[0] is out["y"]
        try:
            1 in out
        except TypeError:
            pass
        else:
            raise AssertionError("a position was looked for among the names")
    """)])


def test_repr_of_a_view_without_a_printed_form_shows_no_values(child, tmp_path, management_service):
    description = dict(symbols=[{"name": "x"}, {"name": "y"}, {"name": "w"},
                                {"name": "u16", "dtype": "UINT16", "dims": [8]},
                                {"name": "u32", "dtype": "UINT32", "dims": [2, 4]}],
                       graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y", "u16", "u32"],
                                "uses": ["x", "y", "w", "u16", "u32"]}],
                       parameters={"w": ["w"]})
    on_device(child, tmp_path, management_service, [("repr", """
        assert repr(v).startswith("Tensor(shape = [4], sum = "), repr(v)
        for name, shape, dtype in (("u16", "[8]", "UINT16"), ("u32", "[2, 4]", "UINT32")):
            text = repr(c.get_tensor(name))
            assert text.startswith(f"Tensor(shape = {shape}, values not shown: "), text
            assert f"Unsupported data type to print debug: TENSOR_DTYPE_{dtype}" in text, text
            assert ".cpp" not in text, text
        assert repr(c.get_tensor("u32")[1]).startswith("Tensor(shape = [4], values not shown: ")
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
