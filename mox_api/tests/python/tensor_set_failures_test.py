"""What a failed load of a tensor-set checkpoint leaves behind, and what a
save does with a value written into a set loaded from its own directory.

The program of reload_files.py (y = x + w1 + w2 + w3 over 12 virtual nodes,
1.5 MiB a weight) with the three weights in the tensor-set category
"adapter": the checkpoint's own directory holds none of them, and a set
directory holds each in a file of its own plus the index. A set loaded
with the values tagged 1, 2, 3 is loaded again from a directory of 10, 20,
30 whose first, middle or last file is faulty in each of thirteen ways:
every file is checked before the first byte is written, so the load is
refused saying that the old weights were kept, and the checkpoint reads
and computes with the old values. A load that fails once writing began (a
swappable set whose copy to DDR fails) leaves the set without values:
reads of its tensors, views and runs are refused until a load succeeds.
"""

import pathlib

import pytest

import ownership_model as om

import reload_files as rf
from checkpoint_files import DEVICE, script, write_program, write_safetensors
from conftest import build_dir, cases_script

HERE = pathlib.Path(__file__).resolve().parent
OLD_TAGS, NEW_TAGS = (1, 2, 3), (10, 20, 30)
MODES = {"parallel": "", "serial": "e.disable_parallel_checkpoint_shard_loading()",
         "lazy": "e.lazy_checkpoint_shard_loading(True)"}
KEPT = "the old weights were kept"
NONE_HELD = "the tensor set now holds no weights"
NO_VALUE = "holds no value"


def adapter_program(tmp_path, swappable=False):
    description = rf.description(swappable)
    description["metadata_keys"] = {"category_weights_map": {"adapter": list(rf.WEIGHTS)}}
    program = write_program(tmp_path, description)
    # The checkpoint's own files hold no tensor of the category.
    own = tmp_path / "own"
    own.mkdir()
    write_safetensors(own / "model.safetensors", {})
    return program, own


def session_lines(program, own, old, mode, swappable=False, memcopy_bundle=None):
    bundle = f"e.set_memcopy_bundle_path({str(memcopy_bundle)!r})" if memcopy_bundle else ""
    return f"""
        import sys
        sys.path.insert(0, {str(HERE)!r})
        import torch
        import lvu_engine as e
        import reload_files as rf
        {MODES[mode]}
        {bundle}
        d = e.DBN({program!r}, swappable={swappable!r})
        c = d.load_checkpoint({str(own)!r})
        old = {{name: rf.values(tag) for name, tag in zip(rf.WEIGHTS, {OLD_TAGS!r})}}
        x = rf.values(7)

        def holds(c, weights):
            got = c.get_tensors(list(rf.WEIGHTS))
            for name in rf.WEIGHTS:
                assert torch.equal(got[name], weights[name]), (name, got[name][:2], weights[name][:2])
            y = d.run(c, [x], "fwd")["y"]
            assert torch.equal(y, rf.forward(x, weights)), (y[:2], rf.forward(x, weights)[:2])
    """


@pytest.mark.parametrize("mode", list(MODES))
def test_a_tensor_set_load_refused_by_any_file_keeps_every_old_value(child, tmp_path, management_service, mode):
    program, own = adapter_program(tmp_path)
    old = tmp_path / "old"
    rf.write_directory(old, OLD_TAGS)
    cases = []
    for fault, (_, problem) in rf.FAULTS.items():
        for position, faulty in zip(("first", "middle", "last"), rf.WEIGHTS):
            new = tmp_path / f"new {fault} {position}"
            rf.write_directory(new, NEW_TAGS, fault, faulty)
            cases.append((f"{fault}, {position}", f"""
                try:
                    s.load({str(new)!r})
                except RuntimeError as refused:
                    text = str(refused)
                else:
                    raise AssertionError("the load was accepted")
                assert {KEPT!r} in text, text
                assert {rf.SHARDS[faulty]!r} in text, text
                assert {problem!r} in text, text
                assert text.index({KEPT!r}) < text.index({problem!r}), text
                holds(c, old)
            """))
    setup = session_lines(program, own, old, mode) + f"""
        s = c.create_tensor_set_checkpoint("adapter", {str(old)!r})
        c.activate_tensor_set_checkpoint("adapter", s)
        holds(c, old)
    """
    child.run(script(setup, cases_script(cases)), mock=False, env={"QVML_SERVER": management_service},
              timeout=300)


def test_a_tensor_set_load_that_fails_while_writing_leaves_no_values_until_a_load_succeeds(child, tmp_path,
                                                                                          management_service):
    program, own = adapter_program(tmp_path, swappable=True)
    memcopy_bundle = rf.memcopy_bundle(tmp_path, build_dir())
    old, new = tmp_path / "old", tmp_path / "new"
    rf.write_directory(old, OLD_TAGS)
    rf.write_directory(new, NEW_TAGS)
    setup = session_lines(program, own, old, "parallel", True, memcopy_bundle) + f"""
        new = {{name: rf.values(tag) for name, tag in zip(rf.WEIGHTS, {NEW_TAGS!r})}}
        s = c.create_tensor_set_checkpoint("adapter", {str(old)!r})
        c.activate_tensor_set_checkpoint("adapter", s)
        holds(c, old)
        view = c.get_tensor("w2")
    """
    body = f"""
        # The copy of the written values to DDR, the last step of a load.
        device.zunta_sim_fail_calls(b"zunta_run_schedule", 1, 1)
        try:
            s.load({str(new)!r})
        except RuntimeError as failed:
            text = str(failed)
        else:
            raise AssertionError("the load succeeded")
        assert {NONE_HELD!r} in text and "Failed to copy weights to DDR" in text, text

        def refused(call):
            try:
                call()
            except (RuntimeError, ValueError) as refusal:
                assert {NO_VALUE!r} in str(refusal) and '"adapter"' in str(refusal), refusal
            else:
                raise AssertionError("accepted")

        for name in rf.WEIGHTS:
            refused(lambda: c.get_tensors([name]))
        refused(lambda: view.to_torch_tensor())
        refused(lambda: c.get_tensor("w1"))
        refused(lambda: d.run(c, [x], "fwd"))
        # A refused load keeps it so.
        try:
            s.load({str(tmp_path / "missing")!r})
        except RuntimeError as again:
            assert "still holds no weights" in str(again), again
        else:
            raise AssertionError("a missing directory was loaded")
        refused(lambda: c.get_tensors(["w1"]))
        # With no directory, the load retries the one that failed.
        s.load("")
        holds(c, new)
    """
    child.run(script(setup, script(DEVICE, body)), mock=False, env={"QVML_SERVER": management_service})


# "w" is the checkpoint's, "a" the category "adapter"'s, each 1 MiB.
ELEMENTS = 1 << 18
SAVE_PROGRAM = dict(
    symbols=[{"name": "x"}, {"name": "y"}, {"name": "w", "elements": ELEMENTS}, {"name": "a", "elements": ELEMENTS}],
    graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", "w", "a"]}],
    parameters={"w": ["w"], "a": ["a"]},
    metadata_keys={"category_weights_map": {"adapter": ["a"]}})


def test_a_reload_after_deactivation_names_the_unbound_category(child, tmp_path, management_service):
    program = write_program(tmp_path, SAVE_PROGRAM)
    own = tmp_path / "own"
    own.mkdir()
    om.write_safetensors(own / "model.safetensors", {"w": om.values(1, ELEMENTS)})
    child.run(script(f"""
        import lvu_engine as e
        d = e.DBN({program!r})
        c = d.load_checkpoint({str(own)!r})
    """, """
        c.deactivate_tensor_set_checkpoint("adapter")
        try:
            c.reload()
        except RuntimeError as refused:
            assert 'no tensor set is bound for category "adapter"' in str(refused), refused
        else:
            raise AssertionError("the reload went")
    """), mock=False, env={"QVML_SERVER": management_service})
