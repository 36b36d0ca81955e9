"""The DBN class: construction (with the swappable forms) and its queries."""

import shutil
import subprocess

import pytest

from checkpoint_files import script, write_program
from conftest import build_dir, cases_script

MARK_INPUTS_VALID = (
    "MLApp.mark_inputs_valid() is no longer supported. Please use Checkpoint.mark_inputs_valid(), "
    "Checkpoint.mark_schedule_inputs_valid(), or Checkpoint.mark_all_schedule_inputs_valid() instead.")
GET_SYMBOL_PROPERTIES = (
    "MLApp.get_symbol_properties() is no longer supported. Please use Checkpoint.get_symbol_properties() instead."
    "\n\nSince the addition of Dynamic Tensor support, different Checkpoints can have different shapes for the same "
    "symbol, so you need to go to the Checkpoint to get the current properties.")

PROGRAM = dict(
    graphs=[{"name": "fwd", "inputs": ["x", "aux"], "outputs": ["y"]},
            {"name": "bwd", "inputs": ["y"], "outputs": ["x_grad"]}],
    aux_inputs=["aux"], weights=["w"],
    dbn_metadata=[["model", "tiny"]],
    metadata_keys={"grads": ["w_grad"]})


def test_queries_answer_with_new_containers(child, expert_program):
    child.run(f"""
        import lvu_engine as e
        d = e.DBN({expert_program(**PROGRAM)!r})
        assert d.get_schedules() == {{"fwd", "bwd"}}
        symbols = d.get_symbols()
        assert {{"x", "aux", "y", "x_grad", "w"}} <= symbols, symbols
        symbols.clear()
        assert d.get_symbols(), "a query handed out the program's own container"
        assert d.get_metadata()["model"] == "tiny", d.get_metadata()
        assert d.get_schedule_input_tensors("fwd") == ["x", "aux"]
        assert d.get_schedule_output_tensors("bwd") == ["x_grad"]
        assert isinstance(d.get_grad_tensors(), set)
        assert isinstance(d.get_optimizer_tensors(), set)
        assert isinstance(d.get_optimizer_types(), list)
        assert isinstance(d.get_output_grad_map(), dict)
        assert isinstance(d.get_fp32_mw_map(), dict)
        assert isinstance(d.get_category_weights_map(), dict)
        try:
            d.get_schedule_input_tensors("nope")
        except RuntimeError as error:
            assert str(error) == ('[mox_api][error]: Unknown schedule: "nope"! '
                                  "The program's schedules: " '"bwd", "fwd".'), str(error)
        else:
            raise AssertionError("an unknown schedule was answered")
        assert e.MLApp is e.DBN
    """)


def test_missing_model_signature_raises(child, expert_program):
    child.run(f"""
        import lvu_engine as e
        d = e.DBN({expert_program()!r})
        try:
            d.get_model_signature()
        except RuntimeError as error:
            assert str(error).startswith("error: DBN is missing model signature"), str(error)
        else:
            raise AssertionError("no signature was answered")
    """)


def test_retired_methods_and_keywords(child, expert_program):
    child.run(f"""
        import lvu_engine as e
        d = e.DBN(dbn_path={expert_program()!r}, transpose_weights=False)
        for call, text in ((lambda: d.mark_inputs_valid(), {MARK_INPUTS_VALID!r}),
                           (lambda: d.get_symbol_properties("x"), {GET_SYMBOL_PROPERTIES!r})):
            try:
                call()
            except RuntimeError as error:
                assert str(error) == text, str(error)
            else:
                raise AssertionError("a retired method returned")
        for call in (lambda: d.get_symbol_properties(1), lambda: d.get_symbol_properties(name="x"),
                     lambda: d.get_schedule_input_tensors(schedule="fwd"), lambda: e.DBN(path="m.dbn"),
                     lambda: e.DBN()):
            try:
                call()
            except TypeError:
                pass
            else:
                raise AssertionError("a call with unregistered arguments was accepted")
    """)


@pytest.mark.parametrize("arguments, swappable", [
    ("", False),
    (", copy_dbn_path=None", False),
    (", copy_dbn_path=''", True),
    (", copy_dbn_path='/any/copy.dbn'", True),
    (", swappable=True", True),
    (", False, None, True", True),
])
def test_copy_path_makes_a_program_swappable(child, expert_program, arguments, swappable):
    # A swappable program needs the memory-copy program, which this session
    # cannot find: the refusal shows that the program was made swappable.
    result = child.run(f"""
        import lvu_engine as e
        e.set_memcopy_bundle_path("/nonexistent")
        try:
            e.DBN({expert_program()!r}{arguments})
        except RuntimeError as error:
            assert "failed to create the memcopy app" in str(error), str(error)
            # The causes travel with the message.
            assert "\\ncaused by: Cannot open the memcopy DBN" in str(error), str(error)
            print("refused")
    """)
    assert ("refused" in result.stdout) == swappable


def test_swappable_program_with_the_memory_copy_program(child, expert_program, memcopy_bundle):
    child.run(f"""
        import lvu_engine as e
        e.set_memcopy_bundle_path({memcopy_bundle!r})
        d = e.DBN({expert_program()!r}, copy_dbn_path="")
        e.initialize()
        assert d.get_schedules() == {{"fwd"}}
    """)


def test_unreadable_program_raises(child, tmp_path):
    garbage = tmp_path / "garbage.dbn"
    garbage.write_bytes(b"not a message at all")
    child.run(f"""
        import lvu_engine as e
        # A file that is no DBN is a wrong argument; one that is missing is not.
        for path, error_type in (({str(garbage)!r}, ValueError), ({str(tmp_path / "missing.dbn")!r}, RuntimeError)):
            try:
                e.DBN(path)
            except error_type as error:
                assert str(error).startswith("[mox_api][error]: Cannot open DBN file " + path + ": "), str(error)
            else:
                raise AssertionError(path + " was accepted")
    """)


def test_no_management_service_raises_and_the_interpreter_goes_on(child, expert_program, tmp_path):
    # Without a mock variable the chip comes from the management service; one
    # that is down is raised with what to do about it, and once a mock
    # variable names the chip the next program is built.
    target = f"unix://{tmp_path / 'nobody.sock'}"
    result = child.run(f"""
        import os
        import lvu_engine as e
        try:
            e.DBN({expert_program()!r})
        except RuntimeError as error:
            text = str(error)
        else:
            raise AssertionError("a program was built without a chip generation")
        assert text.startswith("[mox_api][error]: Failed to detect hardware architecture: "
                               "QVML GetSystemPlatformInfo failed (14): "), text
        for advice in ('"{target}"', "QVML_SERVER", "KIVO_RUNTIME_MOCK"):
            assert advice in text, (advice, text)
        os.environ["KIVO_RUNTIME_MOCK"] = "qv4"
        assert e.DBN({expert_program("next")!r}).get_schedules() == {{"fwd"}}
        print("went on")
    """, mock=False, env={"QVML_SERVER": target})
    assert "went on" in result.stdout


def test_refusals_say_what_to_change(child, expert_program, tmp_path):
    # A missing program is the caller's, not a combined one; a memory-copy
    # program that is not found names the setting of its directory behind
    # one tag; a run of an unknown schedule lists those there are.
    missing = str(tmp_path / "missing.dbn")
    child.run(f"""
        import torch
        import lvu_engine as e

        def refusal(call):
            try:
                call()
            except RuntimeError as error:
                return str(error)
            raise AssertionError("accepted")

        assert refusal(lambda: e.DBN({missing!r})) == (
            "[mox_api][error]: Cannot open DBN file {missing}: No such file or directory")
        text = refusal(lambda: e.DBN({expert_program("swapped")!r}, swappable=True))
        assert text.startswith("[mox_api][error]: failed to create the memcopy app\\n"), text
        assert ("memcopy_bundle_path is not set, so the installation's directory was searched: set "
                "memcopy_bundle_path to the directory that holds memcopy_qv4_1_i1.dbn") in text, text
        d = e.DBN({write_program(tmp_path)!r})
        checkpoint = d.create_dummy_checkpoint()
        for inputs in ([torch.zeros(4)], {{"x": torch.zeros(4)}}):
            text = refusal(lambda: d.run(checkpoint, inputs, "nope"))
            assert 'Unknown schedule: "nope"! The program' "'s schedules: " '"bwd", "fwd".' in text, text
    """)


# (call on the program `d` and its checkpoint `c`, the refusal's own text):
# every call that names a schedule refuses an unknown one with its text, then
# the schedules there are, as runs do.
UNKNOWN_SCHEDULE = 'Unknown schedule: "nope"!'
SCHEDULE_REFUSALS = [
    ('d.get_instrs_for_symbols(c, "nope", [])', UNKNOWN_SCHEDULE),
    ('d.get_instrs_for_symbol(c, "nope", "x")', UNKNOWN_SCHEDULE),
    ('d.get_schedule_instruction_count(c, "nope")', UNKNOWN_SCHEDULE),
    ('d.get_schedule_intermediate_outputs(c, "nope", 0)', UNKNOWN_SCHEDULE),
    ('d.get_schedule_intermediate_outputs(c, "nope", 2**40)', UNKNOWN_SCHEDULE),
    ('d.extract_intermediate_symbols(c, "nope", ["x"])', 'Unknown intermediate tensor "x" for schedule "nope"!'),
    ('d.extract_intermediate_symbols(c, "nope", [])', UNKNOWN_SCHEDULE),
    ('d.extract_intermediate_symbols(c, "nope", [e.physical_tensor_id_t(0)])', UNKNOWN_SCHEDULE),
    ('d.set_intermediate_symbols(c, "nope", {"x": torch.zeros(4)})', UNKNOWN_SCHEDULE),
    ('d.set_intermediate_symbols(c, "nope", {e.physical_tensor_id_t(0): torch.zeros(4)})', UNKNOWN_SCHEDULE),
    ('d.run_debug_extract(c, [torch.zeros(4)], ["y"], "nope")', UNKNOWN_SCHEDULE),
    ('d.get_runtime_counters(c, "nope", 0, "cycles")', UNKNOWN_SCHEDULE),
    ('c.set_argins({}, "nope")', "Schedule nope not found!"),
    ('d2.concatenate_schedules(["fwd", "nope"])', 'DBN "PROGRAM" does not have a schedule "nope".'),
    # A NUL is shown, not cut at: "n" alone would name another schedule.
    ('d2.concatenate_schedules(["fwd", "n\\0pe"])', 'DBN "PROGRAM" does not have a schedule "n\\u0000pe".'),
]


def test_schedule_refusals_list_the_schedules(child, tmp_path):
    program = write_program(tmp_path)
    cases = [(call, f"""
        try:
            {call}
        except RuntimeError as error:
            text = str(error)
        else:
            raise AssertionError("an unknown schedule was accepted")
        expected = {refusal.replace("PROGRAM", program)!r} + " The program's schedules: " + '"bwd", "fwd".'
        assert expected in text, text
    """) for call, refusal in SCHEDULE_REFUSALS]
    child.run(script(f"""
        import torch
        import lvu_engine as e
        e.set_debug_mode(True)
        d = e.DBN({program!r})
        d2 = e.DBN({program!r})
        c = d.create_dummy_checkpoint()
    """, cases_script(cases)))


def test_the_fixture_writer_describes_every_key_of_its_descriptions():
    import re
    import subprocess

    from conftest import build_dir

    writer = str(build_dir() / "bin" / "mox-fixture-writer")
    shown = subprocess.run([writer, "--help"], capture_output=True, text=True, check=True).stdout
    # Each key starts a line of its own that says what it is.
    keys = ["symbols", "shards", "elements", "vsnode", "hbm", "user", "dtype, dims", "formats", "vsnodes", "graphs",
            "uses", "reads", "writes", "inputs", "outputs", "parameters", "section", "aux_inputs", "aux_values"]
    for key in keys:
        assert re.search(rf"^ +{re.escape(key)} +\S", shown, re.MULTILINE), (key, shown)
    refused = subprocess.run([writer], capture_output=True, text=True)
    assert refused.returncode == 2 and "mox-fixture-writer --help" in refused.stderr, refused


def test_refusals_of_a_registered_dbn_name_it(child, tmp_path, expert_program, memcopy_bundle):
    # What the session derives from a registered DBN and refuses names that
    # DBN, not the bundle directory or the merged program: a memory-copy
    # program looked for under the DBN's own virtual-node count, and preface
    # functions that do not compile (a program of the fixture writer that has
    # them, with its source damaged).
    two_nodes = write_program(tmp_path, dict(symbols=[{"name": "x"}], graphs=[{"name": "fwd", "inputs": ["x"],
                                                                                "outputs": [], "uses": ["x"]}],
                                             vsnodes=2), name="two")
    damaged = tmp_path / "damaged.dbn"
    subprocess.run([str(build_dir() / "bin" / "mox-fixture-writer"), "memcopy", str(damaged)], check=True)
    source = damaged.read_bytes()
    statement = b"if (m != 2 * n) return 1;"
    assert source.count(statement) == 1
    damaged.write_bytes(source.replace(statement, b"if (m != 2 * n) retrn 1; "))
    companion = expert_program("companion")
    for suffix in ("_mox_meta.json", "_mox_tensors.safetensors"):
        shutil.copy(companion[:-4] + suffix, str(damaged)[:-4] + suffix)
    child.run(f"""
        import lvu_engine as e
        e.set_memcopy_bundle_path({memcopy_bundle!r})
        try:
            e.DBN({two_nodes!r}, swappable=True)
        except RuntimeError as error:
            text = str(error)
        else:
            raise AssertionError("a memory-copy program of two nodes was found")
        assert text.startswith("[mox_api][error]: failed to create the memcopy app\\n"), text
        assert ('caused by: the memory-copy program for the registered DBN "{two_nodes}" (chip qv4, 2 virtual nodes, '
                'HBM interleave mode none)') in text, text
        assert "memcopy_qv4_2_i1.dbn" in text, text
    """)
    # Among several registered DBNs with preface functions, only the one at
    # fault is named.
    intact = tmp_path / "intact.dbn"
    subprocess.run([str(build_dir() / "bin" / "mox-fixture-writer"), "memcopy", str(intact)], check=True)
    for suffix in ("_mox_meta.json", "_mox_tensors.safetensors"):
        shutil.copy(companion[:-4] + suffix, str(intact)[:-4] + suffix)
    for registered in ([str(damaged)], [str(intact), str(damaged), companion]):
        child.run(f"""
            import lvu_engine as e
            for path in {registered!r}:
                e.DBN(path)
            try:
                e.initialize()
            except RuntimeError as error:
                text = str(error)
            else:
                raise AssertionError("preface functions that do not compile were taken")
            assert text.startswith('error: Cannot compile the preface functions of the registered DBNs "{damaged}" '
                                   '(merged into "./_out/combined.dbn")'), text
            assert "caused by: JIT compilation failed: " in text and "retrn" in text, text
        """)


def test_a_registered_dbn_the_runtime_does_not_start_on_is_named(child, tmp_path):
    # A DBN that constructs but that the runtime does not start on (a tensor
    # of more dimensions than a device session takes), registered among
    # others: initialize() names it above the runtime's own refusal, which
    # speaks of the merged program's names only.
    good = write_program(tmp_path, dict(symbols=[{"name": "x"}, {"name": "y"}],
                                        graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"],
                                                 "uses": ["x", "y"]}]), name="good")
    wide = write_program(tmp_path, dict(symbols=[{"name": "x"}, {"name": "v", "dtype": "FP32", "dims": [1] * 129}],
                                        graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["v"],
                                                 "uses": ["x", "v"]}]), name="wide")
    child.run(f"""
        import lvu_engine as e
        programs = [e.DBN(path) for path in ({good!r}, {wide!r}, {good!r})]
        try:
            e.initialize()
        except RuntimeError as error:
            text = str(error)
        else:
            raise AssertionError("the runtime started on a tensor of 129 dimensions")
        assert text.startswith('error: Cannot start the runtime on the registered DBNs "{wide}" '
                               '(merged into "./_out/combined.dbn")'), text
        assert 'caused by: Tensor "dbn_1_v" has 129 dimensions' in text, text
    """)
