"""Checkpoint.save into a destination that holds an earlier save, and the
OSError a save raises when the system refuses a file, each a table of cases
run as a user calls `save`, with the saved weights loaded back and compared
to the values written."""

import errno
import json
import os
import shutil
import subprocess

import pytest

from checkpoint_files import float32_bytes, read_safetensors, script, write_program, write_safetensors
from conftest import PYTHON, build_dir

# Two weights of 1 MiB each, as a model's layers are, so that a shard is
# copied in several pieces.
ELEMENTS = 1 << 18
TWO_WEIGHTS = dict(symbols=[{"name": "x"}, {"name": "y"}, {"name": "w", "elements": ELEMENTS},
                            {"name": "v", "elements": ELEMENTS}],
                   graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", "w", "v"]}],
                   parameters={"w": ["w"], "v": ["v"]})
INDEX = "model.safetensors.index.json"


def weights(scale):
    return {name: ("F32", [ELEMENTS], float32_bytes([scale * (k % 1000) + offset for k in range(ELEMENTS)]))
            for name, offset in (("w", 0.5), ("v", -0.25))}


def write_single(directory, scale):
    directory.mkdir(parents=True, exist_ok=True)
    write_safetensors(directory / "model.safetensors", weights(scale))


def write_sharded(directory, scale, shards=("model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors")):
    directory.mkdir(parents=True, exist_ok=True)
    tensors = weights(scale)
    for name, shard in zip(("w", "v"), shards):
        write_safetensors(directory / shard, {name: tensors[name]})
    (directory / INDEX).write_text(json.dumps({"metadata": {}, "weight_map": dict(zip(("w", "v"), shards))}))


def write_index(directory, names):
    (directory / INDEX).write_text(json.dumps({"weight_map": {f"t{k}": name for k, name in enumerate(names)}}))


def tree(directory):
    """Every path below `directory` with what it is and, for a file, its bytes."""
    found = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(root, name)
            kind = "link" if os.path.islink(path) else "dir" if os.path.isdir(path) else "file"
            found[os.path.relpath(path, directory)] = (kind, open(path, "rb").read() if kind == "file" else
                                                       os.readlink(path) if kind == "link" else None)
    return found


# Each case: (id, source layout, what the destination holds before the
# save, the names the destination must hold afterwards). The save writes
# fresh values; a load of the destination must read them back.
def single(root):
    write_single(root / "src", 1.0)


def sharded(root):
    write_sharded(root / "src", 1.0)


def old_sharded(root):
    write_sharded(root / "dst", 7.0)
    (root / "dst" / "notes.txt").write_text("kept")
    write_safetensors(root / "dst" / "other.safetensors", weights(3.0))  # named by no index: kept


def old_single(root):
    write_single(root / "dst", 7.0)
    (root / "dst" / "notes.txt").write_text("kept")


def old_sharded_other_names(root):
    write_sharded(root / "dst", 7.0, shards=("part-a.safetensors", "part-b.safetensors"))


def hostile_index(root):
    # An old index naming files outside the destination, a link, a
    # directory, a file in a subdirectory and a file that is no shard: none
    # of them may go, only the index itself.
    write_single(root / "dst", 7.0)
    outside = root / "outside"
    outside.mkdir()
    for name in ("up.safetensors", "linked.safetensors", "abs.safetensors"):
        (outside / name).write_bytes(b"precious")
    (root / "dst" / "sub").mkdir()
    (root / "dst" / "sub" / "inner.safetensors").write_bytes(b"inner")
    (root / "dst" / "link.safetensors").symlink_to(outside / "linked.safetensors")
    (root / "dst" / "dir.safetensors").mkdir()
    (root / "dst" / "notes.txt").write_text("kept")
    write_index(root / "dst", ["../outside/up.safetensors", str(outside / "abs.safetensors"), "sub/inner.safetensors",
                               "link.safetensors", "dir.safetensors", "notes.txt", "..", ".", "",
                               "model.safetensors"])


def malformed_index(root):
    write_single(root / "dst", 7.0)
    write_safetensors(root / "dst" / "stale.safetensors", weights(7.0))
    (root / "dst" / INDEX).write_text('{"weight_map": {"w": "stale.safetensors"')


def linked_index(root):
    # The old index is a link to an index elsewhere: the link goes, the
    # index it leads to stays.
    write_sharded(root / "elsewhere", 7.0)
    (root / "dst").mkdir()
    (root / "dst" / INDEX).symlink_to(root / "elsewhere" / INDEX)


SAVE_OVER_CASES = [
    ("single over sharded", single, old_sharded, ["model.safetensors", "notes.txt", "other.safetensors"]),
    ("sharded over single", sharded, old_single,
     [INDEX, "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors", "notes.txt"]),
    ("sharded over sharded of other names", sharded, old_sharded_other_names,
     [INDEX, "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"]),
    ("single over a hostile index", single, hostile_index,
     ["dir.safetensors", "link.safetensors", "model.safetensors", "notes.txt", "sub", "sub/inner.safetensors"]),
    ("single over a malformed index", single, malformed_index, ["model.safetensors", "stale.safetensors"]),
    ("single over a linked index", single, linked_index, ["model.safetensors"]),
]


def test_a_save_over_an_earlier_save_loads_as_saved(child, tmp_path, management_service):
    program = write_program(tmp_path, TWO_WEIGHTS)
    roots = []
    for name, source, destination, _ in SAVE_OVER_CASES:
        root = tmp_path / name.replace(" ", "_")
        root.mkdir()
        source(root)
        destination(root)
        roots.append(str(root))
    outside_before = {root: tree(os.path.join(root, "outside")) for root in roots if os.path.isdir(os.path.join(root, "outside"))}
    elsewhere_before = {root: tree(os.path.join(root, "elsewhere")) for root in roots
                        if os.path.isdir(os.path.join(root, "elsewhere"))}
    child.run(script(f"""
        import os, torch
        import lvu_engine as e
        d = e.DBN({program!r})
    """, f"""
        torch.manual_seed(5)
        for root in {roots!r}:
            c = d.load_checkpoint(os.path.join(root, "src"))
            written = {{"w": torch.randn({ELEMENTS}), "v": torch.randn({ELEMENTS})}}
            c.set_tensors(written)
            c.save(os.path.join(root, "dst"))
            loaded = d.load_checkpoint(os.path.join(root, "dst")).get_tensors(["w", "v"])
            for name in ("w", "v"):
                assert torch.equal(loaded[name], written[name]), (root, name)
            torch.save(written, os.path.join(root, "written.pt"))
            del c
    """), mock=False, env={"QVML_SERVER": management_service})
    for (name, _, _, expected), root in zip(SAVE_OVER_CASES, roots):
        assert sorted(tree(os.path.join(root, "dst"))) == sorted(expected), name
        if root in outside_before:
            assert tree(os.path.join(root, "outside")) == outside_before[root], name
        if root in elsewhere_before:
            assert tree(os.path.join(root, "elsewhere")) == elsewhere_before[root], name
    # The saved bytes are the written values, as torch holds them.
    import torch

    written = torch.load(os.path.join(roots[0], "written.pt"))
    saved = read_safetensors(tmp_path / "single_over_sharded" / "dst" / "model.safetensors")
    for name in ("w", "v"):
        assert saved[name] == ("F32", [ELEMENTS], float32_bytes(written[name].tolist())), name
