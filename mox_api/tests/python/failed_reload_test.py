"""What a reload that fails leaves behind: the old weights whole, or an
error on every use of them, never a mix of old and new.

A checkpoint of w1, w2, w3 (reload_files.py: 1.5 MiB each over 12 virtual
nodes, a file each plus the index) holds the values tagged 1, 2, 3 and is
reloaded from a directory of 10, 20, 30 whose first, middle or last file is
faulty in each of thirteen ways, with parallel, serial and lazy shard
loading. Every file is checked before the first byte is written, so each
reload is refused saying that the old weights were kept, above the file's
own problem; afterwards every weight reads as before, a run computes with
the old weights (against torch) and a save writes them.

A reload that fails once writing began (a swappable checkpoint whose copy
of the new weights to DDR fails) leaves the checkpoint without weights:
reads, views, runs, saves and adoptions are refused until a load succeeds. A failed
HBM copy-in names the checkpoint, and the one it displaced. In a job of two
ranks a reload the leader refuses reaches no follower, and one that a
follower fails after the leader wrote leaves no weights.
"""

import pathlib

import pytest

import ownership_model as om

import reload_files as rf
from checkpoint_files import DEVICE, script, two_in_one_block, write_program
from conftest import build_dir, cases_script, run_job

HERE = pathlib.Path(__file__).resolve().parent
OLD_TAGS, NEW_TAGS = (1, 2, 3), (10, 20, 30)
MODES = {"parallel": "", "serial": "e.disable_parallel_checkpoint_shard_loading()",
         "lazy": "e.lazy_checkpoint_shard_loading(True)"}
KEPT = "the old weights were kept"
NONE_HELD = "the checkpoint now holds no weights"
NO_VALUE = "hold no value"


def session_lines(program, mode):
    return f"""
        import shutil, sys
        sys.path.insert(0, {str(HERE)!r})
        import torch
        import lvu_engine as e
        import ownership_model as om
        import reload_files as rf
        {MODES[mode]}
        d = e.DBN({program!r})
        old = {{name: rf.values(tag) for name, tag in zip(rf.WEIGHTS, {OLD_TAGS!r})}}
        x = rf.values(7)

        def holds_old_weights(c, saved):
            got = c.get_tensors(list(rf.WEIGHTS))
            for name in rf.WEIGHTS:
                assert torch.equal(got[name], old[name]), (name, got[name][:2], old[name][:2])
            y = d.run(c, [x], "fwd")["y"]
            assert torch.equal(y, rf.forward(x, old)), (y[:2], rf.forward(x, old)[:2])
            c.save(saved)
            written = om.read_directory(saved)
            for name in rf.WEIGHTS:
                assert torch.equal(written[name], old[name]), name
            shutil.rmtree(saved)
    """


@pytest.mark.parametrize("mode", list(MODES))
def test_a_reload_refused_by_any_file_keeps_every_old_weight(child, tmp_path, management_service, mode):
    program = write_program(tmp_path, rf.description())
    old = tmp_path / "old"
    rf.write_directory(old, OLD_TAGS)
    cases = []
    for fault, (_, problem) in rf.FAULTS.items():
        for position, faulty in zip(("first", "middle", "last"), rf.WEIGHTS):
            new = tmp_path / f"new {fault} {position}"
            rf.write_directory(new, NEW_TAGS, fault, faulty)
            cases.append((f"{fault}, {position}", f"""
                c = d.load_checkpoint({str(old)!r})
                try:
                    c.reload({str(new)!r})
                except RuntimeError as refused:
                    text = str(refused)
                else:
                    raise AssertionError("the reload was accepted")
                assert {KEPT!r} in text, text
                assert {rf.SHARDS[faulty]!r} in text, text
                assert {problem!r} in text, text
                assert text.index({KEPT!r}) < text.index({problem!r}), text
                holds_old_weights(c, {str(tmp_path / "saved")!r})
            """))
    child.run(script(session_lines(program, mode), cases_script(cases)), mock=False,
              env={"QVML_SERVER": management_service}, timeout=300)


def test_a_reload_that_fails_while_writing_leaves_no_weights_until_a_load_succeeds(child, tmp_path,
                                                                                  management_service):
    program = write_program(tmp_path, rf.description(swappable=True))
    memcopy_bundle = rf.memcopy_bundle(tmp_path, build_dir())
    old, new = tmp_path / "old", tmp_path / "new"
    rf.write_directory(old, OLD_TAGS)
    rf.write_directory(new, NEW_TAGS)
    load = f"""
        new = {{name: rf.values(tag) for name, tag in zip(rf.WEIGHTS, {NEW_TAGS!r})}}
        c = d.load_checkpoint({str(old)!r})
        c.ensure_hbm_copy()
        view = c.get_tensor("w2")
    """
    body = f"""
        # The copy of the written weights to DDR, the last step of a load.
        device.zunta_sim_fail_calls(b"zunta_run_schedule", 1, 1)
        try:
            c.reload({str(new)!r})
        except RuntimeError as failed:
            text = str(failed)
        else:
            raise AssertionError("the reload succeeded")
        assert {NONE_HELD!r} in text and "HBM => DDR" in text, text

        def refused(call):
            try:
                call()
            except (RuntimeError, ValueError) as refusal:
                assert {NO_VALUE!r} in str(refusal), refusal
            else:
                raise AssertionError("accepted")

        for name in rf.WEIGHTS:
            refused(lambda: c.get_tensors([name]))
        refused(lambda: view.to_torch_tensor())
        refused(lambda: c.get_tensor("w1"))
        refused(lambda: d.run(c, [x], "fwd"))
        refused(lambda: c.save({str(tmp_path / "saved")!r}))
        refused(lambda: d.adopt_checkpoint(c))
        # A refused reload keeps it so.
        try:
            c.reload({str(tmp_path / "missing")!r})
        except RuntimeError as again:
            assert "still holds no weights" in str(again), again
        else:
            raise AssertionError("a missing directory was reloaded")
        refused(lambda: c.get_tensors(["w1"]))
        c.reload()
        got = c.get_tensors(list(rf.WEIGHTS))
        for name in rf.WEIGHTS:
            assert torch.equal(got[name], new[name]), name
        assert torch.equal(d.run(c, [x], "fwd")["y"], rf.forward(x, new))
    """
    setup_lines = session_lines(program, "parallel").replace(
        f"d = e.DBN({program!r})",
        f"e.set_memcopy_bundle_path({str(memcopy_bundle)!r})\n        d = e.DBN({program!r}, swappable=True)")
    child.run(script(script(setup_lines, load), script(DEVICE, body)), mock=False, env={"QVML_SERVER": management_service})


def test_a_failed_hbm_copy_in_names_the_checkpoint_and_the_one_it_displaced(child, tmp_path, memcopy_bundle,
                                                                            management_service):
    setup_lines = two_in_one_block(tmp_path, memcopy_bundle)
    body = f"""
        x = torch.arange(4, dtype=torch.float32)
        assert d.run(one, [x], "fwd")["y"].tolist() == [1.0, 3.0, 5.0, 7.0]
        device.zunta_sim_fail_calls(b"zunta_run_schedule", 1, 1)
        try:
            two.ensure_hbm_copy()
        except RuntimeError as failed:
            text = str(failed)
        else:
            raise AssertionError("the copy-in succeeded")
        assert "transfering to HBM" in text, text
        assert 'The HBM copy of checkpoint ' in text and '{tmp_path / "two"}' in text, text
        assert "displaced lost their HBM copy too" in text and '{tmp_path / "one"}' in text, text
        assert text.index("displaced") < text.index("transfering to HBM"), text
        assert not one.has_hbm_copy() and not two.has_hbm_copy()
        assert d.run(two, [x], "fwd")["y"].tolist() == [100.0, 101.0, 102.0, 103.0]
        assert d.run(one, [x], "fwd")["y"].tolist() == [1.0, 3.0, 5.0, 7.0]
    """
    child.run(script(setup_lines, script(DEVICE, body)), mock=False, env={"QVML_SERVER": management_service})


JOB = HERE / "failed_reload_job.py"


@pytest.mark.parametrize("ranks", [1, 2])
def test_a_job_keeps_the_old_weights_of_a_reload_its_leader_refuses(tmp_path, management_service, ranks):
    run_job(tmp_path, management_service, ranks, [JOB, build_dir(), tmp_path / "work", "refused"], 300)


def test_a_job_whose_followers_fail_a_reload_the_leader_wrote_holds_no_weights(tmp_path, management_service):
    run_job(tmp_path, management_service, 2, [JOB, build_dir(), tmp_path / "work", "followers_failed"], 300,
            {"QV_FOLLOWER_FAIL_KIND": "30"})
