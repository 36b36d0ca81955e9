"""What Python raises for arguments a user gets wrong: the exception a Python
user expects (TypeError for an object of the wrong type, IndexError for a
position out of range, ValueError for a tensor that does not fit), with a
message that names the argument as the user wrote it, what was expected and
what was given, never the module's internals (pybind11's cast text, the C++
library's range check, the merged program's "dbn_0_" names).

The cases run as a table in one session on the simulated device, of the
program of checkpoint_files (fwd: y from x and the weight w, four float32
values each), with `c` its checkpoint, `v` the view of its weight and `x` a
good input; after each, the weight still holds what it held.
"""

import pathlib

import pytest

pytest.importorskip("torch")
pytest.importorskip("numpy")

from checkpoint_files import WEIGHTS, checkpoint_dir, script, write_program, write_safetensors  # noqa: E402
from conftest import cases_script  # noqa: E402

NOT_A_TENSOR = "{} must be a torch.Tensor, but is {}"
KEY_TYPE = "LVUTensor index must be an int, a slice or a tuple of them, but is {}"
DTYPE_MISMATCH = ("[mox_api][error]: PyTorch tensor dtype does not match MoxTensor dtype: value is torch.float64, the "
                  "tensor torch.float32")
SHAPE_MISMATCH = 'Cannot assign "{}" which has shape [4] from a buffer of shape [2, 2]!'
# What no message may hold: the texts of the internals.
INTERNALS = ("Unable to cast Python instance", "_M_range_check", "dbn_0_", "has no attribute 'contiguous'",
             "dtype: Invalid", "unordered_map::at", "incompatible function arguments", "concatenated_schedule")

# (id, statement, exception, text the message holds). Raised exceptions
# must be of exactly that type.
CASES = [
    ("None as a tensor", 'c.set_tensors({"w": None})', TypeError, NOT_A_TENSOR.format('tensors["w"]', "NoneType")),
    ("numpy array as a tensor", 'c.set_tensors({"w": numpy.zeros(4, dtype=numpy.float32)})', TypeError,
     NOT_A_TENSOR.format('tensors["w"]', "numpy.ndarray")),
    ("list as a tensor", 'c.set_tensors({"w": [0.0] * 4})', TypeError, NOT_A_TENSOR.format('tensors["w"]', "list")),
    ("None as a named input", 'd.run(c, {"x": None}, "fwd")', TypeError,
     NOT_A_TENSOR.format('inputs["x"]', "NoneType")),
    ("numpy array as an input", 'd.run(c, [numpy.zeros(4, dtype=numpy.float32)], "fwd")', TypeError,
     NOT_A_TENSOR.format("inputs[0]", "numpy.ndarray")),
    ("list as an input", 'd.run(c, [[0.0] * 4], "fwd")', TypeError, NOT_A_TENSOR.format("inputs[0]", "list")),
    ("list as a named input", 'd.run(c, {"x": [0.0] * 4}, "fwd")', TypeError,
     NOT_A_TENSOR.format('inputs["x"]', "list")),
    ("float as an assigned value", "v[:] = 1.5", TypeError, NOT_A_TENSOR.format("value", "float")),
    ("text index", 'v["a"]', TypeError, KEY_TYPE.format("str")),
    ("None index", "v[None]", TypeError, KEY_TYPE.format("NoneType")),
    ("Ellipsis index", "v[...]", TypeError, KEY_TYPE.format("ellipsis")),
    ("float index", "v[1.5]", TypeError, KEY_TYPE.format("float")),
    ("index past 64 bits", "v[2**63]", IndexError, "index out of range: index = 9223372036854775808, size = 4"),
    ("output past the last", 'd.run(c, [x], "fwd")[5]', IndexError,
     "ModelOutput index must be at least 0 and below 1, the run's number of outputs, but is 5"),
    ("float64 value", "v[:] = torch.zeros(4, dtype=torch.float64)", TypeError, DTYPE_MISMATCH),
    ("U16 file", "d.load_checkpoint(U16)", RuntimeError, 'Invalid or unsupported dtype: U16 (tensor "w" in "{U16}/'),
    ("U32 file", "d.load_checkpoint(U32)", RuntimeError, 'Invalid or unsupported dtype: U32 (tensor "w" in "{U32}/'),
    ("wrongly shaped input", 'd.run(c, [torch.zeros(2, 2)], "fwd")', ValueError, SHAPE_MISMATCH.format("x")),
    ("wrongly shaped named input", 'd.run(c, {"x": torch.zeros(2, 2)}, "fwd")', ValueError,
     SHAPE_MISMATCH.format("x")),
    ("wrongly shaped tensor", 'c.set_tensors({"w": torch.zeros(2, 2)})', ValueError, SHAPE_MISMATCH.format("w")),
    ("input of another size", 'd.run(c, [torch.zeros(3)], "fwd")', ValueError,
     'Input "x" does not fit tensor "x": 3 elements of type TENSOR_DTYPE_FP32 given, 4 of type TENSOR_DTYPE_FP32 '
     'expected'),
    # Arguments converted by the module itself, naming the argument.
    ("None among input names", 'c.mark_inputs_valid("x", None)', TypeError,
     "mark_inputs_valid() argument 2 must be a str, but is NoneType"),
    ("argin past 32 bits", 'c.set_argins({"a": 2**40}, "fwd")', ValueError,
     "Argin a must be an int from -2147483648 to 2147483647 or a float, but is 1099511627776"),
    ("None as a view to activate", 'c.activate_tensors({"w": None})', TypeError,
     'tensors["w"] must be a lvu_engine.LVUTensor, but is NoneType'),
    # A name the checkpoint does not have: ValueError, by the caller's name.
    ("unknown tensor to read", 'c.get_tensors(["zz"])', ValueError, 'Checkpoint does not have symbol "zz"'),
    ("unknown tensor to write", 'c.set_tensors({"zz": torch.zeros(4)})', ValueError, 'Unknown tensor "zz"!'),
    ("unknown tensor as a run's input", 'd.run(c, {"x": x, "zz": torch.zeros(4)}, "fwd")', ValueError,
     'Unknown tensor "zz"!'),
    ("unknown output", 'd.run(c, [x], "fwd")["zz"]', ValueError, 'Unknown tensor "zz"!'),
    ("unknown view", 'c.get_tensor("zz")', ValueError, '"zz"'),
    ("unknown symbol's ids", 'c.symbol_name_to_ids("zz")', ValueError, "No symbol with name zz"),
    ("unknown argin", 'c.set_argins({"a": 1.5}, "fwd")', ValueError, "Argin a not found in checkpoint!"),
    ("unknown input to mark", 'c.mark_input_valid("zz")', ValueError,
     'Checkpoint has no input "zz"! Its inputs: "x", "y".'),
    ("unknown input among those to mark", 'c.mark_inputs_valid("x", "zz")', ValueError,
     'Checkpoint has no input "zz"! Its inputs: "x", "y".'),
    ("unknown category", 'c.deactivate_tensor_set_checkpoint("zz")', ValueError,
     'No tensor set checkpoint is activated in category "zz"! Activated categories: none.'),
    # A NUL in a name is shown, so that the text goes on past it.
    ("category with a NUL to deactivate", 'c.deactivate_tensor_set_checkpoint("a\\0b")', ValueError,
     'No tensor set checkpoint is activated in category "a\\u0000b"! Activated categories: none.'),
    ("category with a NUL to get", 'c.get_tensor_set_checkpoint("a\\0b")', ValueError,
     'No tensor set checkpoint is activated in category "a\\u0000b"! Activated categories: none.'),
    ("tensor with a NUL to read", 'c.get_tensors(["a\\0b"])', ValueError,
     'Checkpoint does not have symbol "a\\u0000b"'),
    ("tensor with a NUL to write", 'c.set_tensors({"a\\0b": torch.zeros(4)})', ValueError,
     'Unknown tensor "a\\u0000b"!'),
    ("tensor with a NUL as a non-tensor", 'c.set_tensors({"a\\0b": None})', TypeError,
     NOT_A_TENSOR.format('tensors["a\\u0000b"]', "NoneType")),
    ("tensor with a NUL as a run's input", 'd.run(c, {"x": x, "a\\0b": torch.zeros(4)}, "fwd")', ValueError,
     'Unknown tensor "a\\u0000b"!'),
    ("output with a NUL", 'd.run(c, [x], "fwd")["a\\0b"]', ValueError, 'Unknown tensor "a\\u0000b"!'),
    ("view with a NUL", 'c.get_tensor("a\\0b")', ValueError,
     'MoxTensor "a\\u0000b" was not found in the tensor metadata or DBN symbol table!'),
    ("symbol with a NUL", 'c.symbol_name_to_ids("a\\0b")', ValueError, "No symbol with name a\\u0000b"),
    ("argin with a NUL", 'c.set_argins({"a\\0b": 1.5}, "fwd")', ValueError,
     "Argin a\\u0000b not found in checkpoint!"),
    ("input with a NUL to mark", 'c.mark_input_valid("a\\0b")', ValueError,
     'Checkpoint has no input "a\\u0000b"! Its inputs: "x", "y".'),
    ("schedule with a NUL to run", 'd.run(c, [x], "f\\0wd")', RuntimeError,
     'Unknown schedule: "f\\u0000wd"! The program\'s schedules: "bwd", "fwd".'),
    ("schedule with a NUL to list inputs of", 'd.get_schedule_input_tensors("f\\0wd")', RuntimeError,
     'Unknown schedule: "f\\u0000wd"! The program\'s schedules: "bwd", "fwd".'),
    ("schedule with a NUL to count", 'd.get_runtime_counters(c, "f\\0wd", 0, "instr")', RuntimeError,
     'Unknown schedule: "f\\u0000wd"! The program\'s schedules: "bwd", "fwd".'),
    ("intermediate with a NUL", 'd.set_intermediate_symbols(c, "fwd", {"a\\0b": x})', ValueError,
     'Unknown intermediate tensor "a\\u0000b" for schedule "fwd"!'),
    ("schedule with a NUL of intermediates", 'd.extract_intermediate_symbols(c, "f\\0wd", ["y"])', RuntimeError,
     'Unknown intermediate tensor "y" for schedule "f\\u0000wd"! The program\'s schedules: "bwd", "fwd".'),
    ("host attribute with a NUL", 'd.set_host_attributes(c, {"a\\0b": 1})', RuntimeError,
     'Host attribute "a\\u0000b" not in any schedule!'),
    # An unknown schedule is refused as everywhere else.
    ("unknown schedule to mark", 'c.mark_schedule_inputs_valid("zz")', RuntimeError,
     'Unknown schedule: "zz"! The program\'s schedules: "bwd", "fwd".'),
    # A negative rank and a position out of range: IndexError. (A rank past
    # 32 bits does not convert: pybind11's TypeError, argument_contracts_test.)
    ("negative dynamic rank", "e.set_dynamic_rank(-1)", IndexError, "Cannot set dynamic rank to an invalid value"),
    ("negative output position", 'd.run(c, [x], "fwd")[-1]', IndexError,
     "ModelOutput index must be at least 0 and below 1, the run's number of outputs, but is -1"),
    ("output position past 64 bits", 'd.run(c, [x], "fwd")[2**64]', IndexError,
     "ModelOutput index must be at least 0 and below 1, the run's number of outputs, but is 18446744073709551616"),
    ("more inputs than the schedule takes", 'd.run(c, [x, x + 100], "fwd")', ValueError,
     '2 inputs given, but schedule "fwd" takes 1'),
    ("more inputs, the extra ones None", 'd.run(c, [x, None, None], "fwd")', ValueError,
     '3 inputs given, but schedule "fwd" takes 1'),
    ("save where no directory can be made", "c.save(UNMAKEABLE)", NotADirectoryError, "{UNMAKEABLE}"),
    # Element types the device has no type for are the caller's wrong type.
    ("complex input", 'd.run(c, [torch.zeros(4, dtype=torch.complex64)], "fwd")', TypeError,
     "[mox_api][error]: Unsupported tensor datatype: torch.complex64 (given as inputs[0])"),
    ("complex named input", 'd.run(c, {"x": torch.zeros(4, dtype=torch.complex64)}, "fwd")', TypeError,
     'Unsupported tensor datatype: torch.complex64 (given as inputs["x"])'),
    ("complex assigned value", "v[:] = torch.zeros(4, dtype=torch.complex64)", TypeError,
     "Unsupported tensor datatype: torch.complex64 (given as value)"),
    ("complex intermediate", 'd.set_intermediate_symbols(c, "fwd", {"y": torch.zeros(4, dtype=torch.complex64)})',
     TypeError, 'Unsupported tensor datatype: torch.complex64 (given as tensors["y"])'),
    ("None as an argin", 'c.set_argins({"a": None}, "fwd")', TypeError, "Argin a must be int or float!"),
    # Names the schedule or checkpoint does not have, by the caller's names.
    ("unknown symbol's instructions", 'd.get_instrs_for_symbol(c, "fwd", "zz")', ValueError,
     'Unknown intermediate tensor "zz" for schedule "fwd"!'),
    ("unknown symbols' instructions", 'd.get_instrs_for_symbols(c, "fwd", ["y", "zz"])', ValueError,
     'Unknown intermediate tensor "zz" for schedule "fwd"!'),
    ("unknown intermediate to read", 'd.extract_intermediate_symbols(c, "fwd", ["zz"])', ValueError,
     'Unknown intermediate tensor "zz" for schedule "fwd"!'),
    ("unknown intermediate to write", 'd.set_intermediate_symbols(c, "fwd", {"zz": x})', ValueError,
     'Unknown intermediate tensor "zz" for schedule "fwd"!'),
    ("unknown tensor's validity", 'c.is_tensor_validated("zz")', ValueError, 'Unknown tensor "zz"!'),
    ("unknown tensor set", 'c.get_tensor_set_checkpoint("zz")', ValueError,
     'No tensor set checkpoint is activated in category "zz"! Activated categories: none.'),
    # The library's refusals name the caller's schedule, not the merged one.
    ("counters of an instruction past the last", 'd.get_runtime_counters(c, "fwd", 99, "instr")', RuntimeError,
     'Schedule "fwd" does not have an instruction 99!'),
]


def case_source(statement, exception, text):
    return f"""
        try:
            {statement}
        except Exception as raised:
            message = str(raised)
            assert type(raised) is {exception.__name__}, (type(raised), message)
            assert {text!r}.format(U16=U16, U32=U32, UNMAKEABLE=UNMAKEABLE) in message, message
            assert not any(internal in message for internal in {INTERNALS!r}), message
        else:
            raise AssertionError("nothing raised")
        # Nothing was written.
        assert c.get_tensors(["w"])["w"].tolist() == weights, c.get_tensors(["w"])["w"]
    """


def test_user_errors_name_what_the_user_passed(child, tmp_path, management_service):
    program = write_program(tmp_path)
    checkpoint = checkpoint_dir(tmp_path)
    unmakeable = tmp_path / "a file"
    unmakeable.write_bytes(b"")
    unsupported = {}
    for dtype, size in (("U16", 2), ("U32", 4)):
        directory = tmp_path / dtype
        directory.mkdir()
        write_safetensors(directory / "model.safetensors", {"w": (dtype, [4], bytes(4 * size))})
        unsupported[dtype] = str(directory)
    setup = f"""
        import numpy
        import torch
        import lvu_engine as e
        d = e.DBN({program!r})
        c = d.load_checkpoint({str(checkpoint)!r})
        v = c.get_tensor("w")
        x = torch.zeros(4)
        weights = c.get_tensors(["w"])["w"].tolist()
        U16, U32 = {unsupported["U16"]!r}, {unsupported["U32"]!r}
        UNMAKEABLE = {str(unmakeable / "below")!r}
    """
    cases = [(name, case_source(statement, exception, text)) for name, statement, exception, text in CASES]
    child.run(script(setup, cases_script(cases)), mock=False, env={"QVML_SERVER": management_service})


def test_a_loading_thread_count_the_device_cannot_take_is_refused_at_the_set(child, tmp_path, management_service):
    # The device session takes the loading threads as queues, 4096 at most
    # with the runtime's two: a larger count used to fail the first load
    # with a refusal of the session that named no count.
    program = write_program(tmp_path)
    checkpoint = checkpoint_dir(tmp_path)
    child.run(script(f"""
        import lvu_engine as e
        for threads in (4095, 5000, 2**32 - 1):
            try:
                e.set_checkpoint_loading_threads(threads)
            except ValueError as error:
                assert str(error) == ("The checkpoint loading thread count must be at most 4094 (the device session "
                                      "takes at most 4096 queues, 2 of them the runtime's own), but is "
                                      f"{{threads}}"), str(error)
            else:
                raise AssertionError(f"{{threads}} loading threads were taken")
        e.set_checkpoint_loading_threads(4094)
        e.set_checkpoint_loading_threads(2)
        d = e.DBN({program!r})
        c = d.load_checkpoint({str(checkpoint)!r})
        assert c.get_tensors(["w"])["w"].tolist() == {WEIGHTS!r}
    """, ""), mock=False, env={"QVML_SERVER": management_service})


def test_a_file_that_is_no_dbn_is_refused_naming_it(child, tmp_path):
    # Every call that reads a DBN the caller names refuses one that does not
    # read as a DBN alike, with the same text.
    program = pathlib.Path(write_program(tmp_path))
    whole = program.read_bytes()
    files = {"a safetensors file": None, "an empty file": b"", "a cut file": whole[:len(whole) // 2],
             "a damaged file": b"\xff" * 16 + whole[16:]}
    paths = []
    for name, content in files.items():
        path = tmp_path / (name.replace(" ", "_") + ".dbn")
        if content is None:
            write_safetensors(path, {"w": ("F32", [4], bytes(16))})
        else:
            path.write_bytes(content)
        paths.append(str(path))
    child.run(f"""
        import lvu_engine as e
        for path in {paths!r}:
            texts = []
            for call in (e.DBN, e.get_checkpoint_spec):
                try:
                    call(path)
                except ValueError as error:
                    texts.append(str(error))
                else:
                    raise AssertionError(f"{{call.__name__}} took {{path}}, which is no DBN")
            assert texts[0] == texts[1], texts
            refusal = f"[mox_api][error]: Cannot open DBN file {{path}}: the file is not a DBN ("
            assert texts[0].startswith(refusal), texts
    """)


# fwd: y from x, the weight w and the tensor-set weight a (category "adapter").
TENSOR_SET_PROGRAM = dict(
    symbols=[{"name": name} for name in ("x", "y", "w", "a")],
    graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", "w", "a"]}],
    parameters={"w": ["w"], "a": ["a"]},
    metadata_keys={"category_weights_map": {"adapter": ["a"]}})

# (id, statement, text the message holds) for every call that reads a file
# the caller names, each given one it cannot read. The table runs in order:
# the programs are built before the first checkpoint starts the session.
UNREADABLE = [
    ("missing DBN", "e.DBN(f'{ROOT}/missing.dbn')",
     "Cannot open DBN file {ROOT}/missing.dbn: No such file or directory"),
    ("directory as a DBN", "e.DBN(ROOT)", "Cannot open DBN file {ROOT}: not a regular file"),
    ("DBN without its metadata", "e.DBN(f'{ROOT}/bare.dbn')", 'Unable to open "{ROOT}/bare_mox_meta.json"!'),
    ("spec of a missing DBN", "e.get_checkpoint_spec(f'{ROOT}/missing.dbn')",
     "Cannot open DBN file {ROOT}/missing.dbn: No such file or directory"),
    ("spec of a DBN without its metadata", "e.get_checkpoint_spec(f'{ROOT}/bare.dbn')",
     'Unable to open "{ROOT}/bare_mox_meta.json"!'),
    ("missing checkpoint", "d.load_checkpoint(f'{ROOT}/missing')",
     'Unable to open safetensors file "{ROOT}/missing/model.safetensors": No such file or directory'),
    ("file as a checkpoint", "d.load_checkpoint(f'{ROOT}/m.dbn')",
     'Unable to open safetensors file "{ROOT}/m.dbn/model.safetensors": Not a directory'),
    ("index naming a missing shard", "d.load_checkpoint(f'{ROOT}/indexed')",
     'Unable to open safetensors file "{ROOT}/indexed/gone.safetensors": No such file or directory'),
    ("reload of a missing checkpoint", "d.create_dummy_checkpoint().reload(f'{ROOT}/missing')",
     'Unable to open safetensors file "{ROOT}/missing/model.safetensors": No such file or directory'),
    ("missing tensor set", "d.create_dummy_checkpoint().create_tensor_set_checkpoint('adapter', f'{ROOT}/missing')",
     'Unable to open safetensors file "{ROOT}/missing/model.safetensors": No such file or directory'),
    ("load of a missing tensor set",
     "d.create_dummy_checkpoint().get_tensor_set_checkpoint('adapter').load(f'{ROOT}/missing')",
     'Unable to open safetensors file "{ROOT}/missing/model.safetensors": No such file or directory'),
]


def test_a_file_a_call_cannot_read_is_named_with_the_reason(child, tmp_path):
    # Reading a file the caller names fails as the library's refusal
    # (RuntimeError), naming the file and the system's reason where it has
    # one; only the writes (save_profile, Checkpoint.save) raise OSError.
    program = pathlib.Path(write_program(tmp_path, TENSOR_SET_PROGRAM))
    bare = tmp_path / "bare.dbn"
    bare.write_bytes(program.read_bytes())
    (tmp_path / "indexed").mkdir()
    (tmp_path / "indexed" / "model.safetensors.index.json").write_text('{"weight_map": {"w": "gone.safetensors"}}')
    cases = [(name, f"""
        try:
            {statement}
        except Exception as raised:
            message = str(raised)
            assert type(raised) is RuntimeError, (type(raised), message)
            assert {text!r}.format(ROOT=ROOT) in message, message
        else:
            raise AssertionError("nothing raised")
    """) for name, statement, text in UNREADABLE]
    child.run(script(f"""
        import lvu_engine as e
        ROOT = {str(tmp_path)!r}
        d = e.DBN({str(program)!r})
    """, cases_script(cases)))


def test_views_and_runs_behave_as_the_readme_says(child, tmp_path, management_service):
    # A negative slice bound and a bound past the extent are refused, not
    # counted from the end or clamped; True is row 1; assignment to a view
    # neither broadcasts nor converts the element type, set_tensors converts;
    # a run's dict writes a weight for good.
    program = write_program(tmp_path)
    checkpoint = checkpoint_dir(tmp_path)
    child.run(script(f"""
        import torch
        import lvu_engine as e
        d = e.DBN({program!r})
        c = d.load_checkpoint({str(checkpoint)!r})
        v = c.get_tensor("w")
    """, """
        def refused(call, error_type):
            try:
                call()
            except error_type:
                return
            raise AssertionError("accepted")

        refused(lambda: v[-2:], IndexError)
        refused(lambda: v[0:10], IndexError)
        assert v[-1].to_torch_tensor().tolist() == 0.0, "a negative index counts from the end"
        assert v[True].to_torch_tensor().tolist() == -2.0
        def assign(value):
            v[:] = value
        refused(lambda: assign(torch.zeros(1)), ValueError)
        refused(lambda: assign(torch.zeros(4, dtype=torch.float64)), TypeError)
        c.set_tensors({"w": torch.arange(4, dtype=torch.float64)})
        assert c.get_tensors(["w"])["w"].tolist() == [0.0, 1.0, 2.0, 3.0]
        # A run's dict may name any checkpoint tensor; the write outlives the run.
        d.run(c, {"x": torch.zeros(4), "w": torch.full((4,), 7.0)}, "fwd")
        assert c.get_tensors(["w"])["w"].tolist() == [7.0] * 4
        # None stands for an input not given, as a name left out of the dict:
        # both run on the x written last; a list too short is refused.
        written = d.run(c, [torch.arange(4, dtype=torch.float32)], "fwd")["y"].tolist()
        assert d.run(c, [None], "fwd")["y"].tolist() == written
        assert d.run(c, {}, "fwd")["y"].tolist() == written
        refused(lambda: d.run(c, [], "fwd"), RuntimeError)
        # Of a checkpoint that holds no written input, both refuse the run.
        fresh = d.create_dummy_checkpoint()
        for inputs in ([None], {}):
            try:
                d.run(fresh, inputs, "fwd")
            except RuntimeError as error:
                assert "uninitialized inputs" in str(error), str(error)
            else:
                raise AssertionError(f"{inputs} ran without an input written")
    """), mock=False, env={"QVML_SERVER": management_service})
