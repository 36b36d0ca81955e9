"""Where a checkpoint's values live, so that what a caller reads is what a
load, a save, a reload and a swap-in keep: a weight shard that no schedule
reads, a tensor-set tensor that no file holds, and an HBM area filled on a
swappable checkpoint. Each on the simulated device, with weights of 1 MiB
and more, as a user loads and saves them."""

import pathlib

import pytest

from checkpoint_files import float32_bytes, script, write_program, write_safetensors
from conftest import build_dir, run_job

ELEMENTS = 1 << 18  # float32 values: 1 MiB


def ramp(count, scale=1.0):
    return [scale * (k % 997 + 1) for k in range(count)]


# The same values in a child script, as a tensor.
RAMP = """
        def ramp(count, scale=1.0):
            return (torch.arange(count) % 997 + 1).float() * scale
"""


# "v" has two shards of ELEMENTS values each, on virtual nodes 0 and 1. (id,
# what each schedule reads, the refusal's text or None where it loads.)
SHARD_CASES = [
    ("every shard read", {"fwd": ["v"]}, None),
    ("second shard read by no schedule", {"fwd": ["v#0"]},
     'does not have a representative schedule for symbol "v". This symbol consists of symbol ids'),
    ("shards split across two schedules", {"fwd": ["v#0"], "bwd": ["v#1"]},
     'does not have a representative schedule for symbol "v". This symbol consists of symbol ids'),
]


@pytest.mark.parametrize("name, reads, refusal", SHARD_CASES, ids=[c[0] for c in SHARD_CASES])
def test_a_weight_shard_no_schedule_reads_is_refused_at_load(child, tmp_path, management_service, name, reads,
                                                              refusal):
    graphs = [{"name": graph, "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", *uses]}
              for graph, uses in reads.items()]
    program = write_program(tmp_path, dict(
        symbols=[{"name": "x"}, {"name": "y"}, {"name": "v", "shards": 2, "elements": ELEMENTS}], vsnodes=2,
        graphs=graphs, parameters={"v": ["v"]}))
    source = tmp_path / "src"
    source.mkdir()
    write_safetensors(source / "model.safetensors", {"v": ("F32", [2 * ELEMENTS], float32_bytes(ramp(2 * ELEMENTS)))})
    child.run(script(f"""
        import torch
        import lvu_engine as e
        d = e.DBN({program!r})
    """ + RAMP + f"""
        values = ramp({2 * ELEMENTS})
    """, f"""
        refusal = {refusal!r}
        try:
            c = d.load_checkpoint({str(source)!r})
        except RuntimeError as error:
            assert refusal is not None and refusal in str(error), str(error)
            assert "(missing [physical_tensor_id_t {{" in str(error), str(error)
        else:
            assert refusal is None, "loaded"
            # Every value round-trips: read, written, viewed, saved and loaded.
            assert torch.equal(c.get_tensors(["v"])["v"], values)
            c.set_tensors({{"v": values * 10}})
            assert torch.equal(c.get_tensors(["v"])["v"], values * 10)
            assert torch.equal(c.get_tensor("v").to_torch_tensor(), values * 10)
            c.save({str(tmp_path / "saved")!r})
            assert torch.equal(d.load_checkpoint({str(tmp_path / "saved")!r}).get_tensors(["v"])["v"], values * 10)
    """), mock=False, env={"QVML_SERVER": management_service})


# The tensor-set category "adapter" holds "a"; the checkpoint's files hold
# "w" only, so "a" lives in the tensor set every checkpoint starts with,
# which no file fills.
TENSOR_SET_PROGRAM = dict(
    symbols=[{"name": "x"}, {"name": "y"}, {"name": "w", "elements": ELEMENTS}, {"name": "a", "elements": ELEMENTS}],
    graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", "w", "a"]}],
    parameters={"w": ["w"], "a": ["a"]},
    metadata_keys={"category_weights_map": {"adapter": ["a"]}})


def test_a_tensor_set_value_no_file_holds_is_not_saved_and_a_reload_zeroes_it(child, tmp_path, management_service):
    program = write_program(tmp_path, TENSOR_SET_PROGRAM)
    source, adapter = tmp_path / "src", tmp_path / "adapter"
    for directory, name in ((source, "w"), (adapter, "a")):
        directory.mkdir()
        write_safetensors(directory / "model.safetensors", {name: ("F32", [ELEMENTS], float32_bytes(ramp(ELEMENTS)))})
    saved, refused = tmp_path / "saved", tmp_path / "refused"
    child.run(script(f"""
        import os, torch
        import lvu_engine as e
        d = e.DBN({program!r})
        c = d.load_checkpoint({str(source)!r})
    """ + RAMP + f"""
        w, zeros = ramp({ELEMENTS}), torch.zeros({ELEMENTS})
        a = torch.randn({ELEMENTS})
    """, f"""
        assert torch.equal(c.get_tensors(["a"])["a"], zeros)
        c.set_tensors({{"a": a}})
        d.run(c, [torch.ones(4)], "fwd")
        assert torch.equal(c.get_tensors(["a"])["a"], a)
        # The save would lose "a": refused before anything is written, and
        # the checkpoint keeps the value.
        try:
            c.save({str(refused)!r})
        except RuntimeError as error:
            assert 'symbols ["a"] hold values other than zeros' in str(error), str(error)
            assert "a save writes only the tensors those files hold" in str(error), str(error)
        else:
            raise AssertionError("a save that loses a written tensor-set value succeeded")
        assert not os.path.exists({str(refused)!r})
        assert torch.equal(c.get_tensors(["a"])["a"], a)
        # A load zeroes what its files lack.
        c.reload()
        got = c.get_tensors(["w", "a"])
        assert torch.equal(got["w"], w) and torch.equal(got["a"], zeros), got
        c.set_tensors({{"a": zeros, "w": w * 2}})
        c.save({str(saved)!r})
        got = d.load_checkpoint({str(saved)!r}).get_tensors(["w", "a"])
        assert torch.equal(got["w"], w * 2) and torch.equal(got["a"], zeros), got
        # A set loaded from files of its own is that set's: the checkpoint's
        # reload leaves it, and its save neither writes nor refuses it.
        c.activate_tensor_set_checkpoint("adapter", c.create_tensor_set_checkpoint("adapter", {str(adapter)!r}))
        c.reload()
        assert torch.equal(c.get_tensors(["a"])["a"], w)
        c.save({str(saved)!r})
    """), mock=False, env={"QVML_SERVER": management_service})


# y = x + w on the simulated device, w in HBM; two checkpoints' HBM copies
# do not fit the swap area together, so each ensure_hbm_copy displaces the
# other's.
HBM_PROGRAM = dict(symbols=[{"name": "x", "elements": ELEMENTS}, {"name": "y", "elements": ELEMENTS},
                            {"name": "w", "elements": ELEMENTS, "hbm": True}],
                   graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "w"],
                            "writes": [["y"]]}],
                   parameters={"w": ["w"]}, section="add_f32")


def test_a_filled_hbm_area_outlasts_the_checkpoints_displacement(child, tmp_path, management_service, memcopy_bundle):
    program = write_program(tmp_path, HBM_PROGRAM)
    directories = []
    for name, scale in (("one", 1.0), ("two", 100.0)):
        directory = tmp_path / name
        directory.mkdir()
        write_safetensors(directory / "model.safetensors",
                          {"w": ("F32", [ELEMENTS], float32_bytes(ramp(ELEMENTS, scale)))})
        directories.append(str(directory))
    child.run(script(f"""
        import struct, torch
        import lvu_engine as e
        e.set_memcopy_bundle_path({memcopy_bundle!r})
        e.enable_memory_debug(True)
        e.override_hbm_swap_area_size({6 * ELEMENTS})
        d = e.DBN({program!r}, swappable=True)
        one, two = (d.load_checkpoint(path) for path in {directories!r})
        x = torch.ones({ELEMENTS})
    """ + RAMP, f"""
        one.ensure_hbm_copy()
        one.fill_area("weights", struct.unpack("<Q", struct.pack("<ff", 2.5, 2.5))[0])
        filled = torch.full(({ELEMENTS},), 2.5)
        assert torch.equal(one.get_tensors(["w"])["w"], filled)
        for _ in range(2):
            two.ensure_hbm_copy()  # displaces one's HBM copy
            assert torch.equal(d.run(two, [x], "fwd")["y"], x + ramp({ELEMENTS}, 100.0))
            assert torch.equal(d.run(one, [x], "fwd")["y"], x + filled)
            one.ensure_hbm_copy()
            assert torch.equal(one.get_tensors(["w"])["w"], filled)
    """), mock=False, env={"QVML_SERVER": management_service})


@pytest.mark.parametrize("ranks", [1, 2])
def test_a_weight_shard_no_schedule_reads_is_refused_in_a_job_too(tmp_path, management_service, ranks):
    # Each rank holds one shard: the rank whose shard no schedule reads
    # refuses, and one that holds none of a symbol's shards does not.
    job = pathlib.Path(__file__).resolve().parent / "value_homes_job.py"
    done = run_job(tmp_path, management_service, ranks, [job, build_dir(), tmp_path / "files", "v", "v#0", "v#1"],
                   timeout=300)
    results = {line.split()[1]: line.split(maxsplit=3)[2:] for line in done.stdout.splitlines()
               if line.startswith("result ")}
    assert results["v"] == ["loaded", "True"], done.stdout
    for uses in ("v#0", "v#1"):
        outcome, text = results[uses]
        assert outcome == "refused" and 'does not have a representative schedule for symbol "v"' in text, done.stdout
