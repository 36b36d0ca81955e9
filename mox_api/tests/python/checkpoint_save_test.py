"""Checkpoint.save into a destination that holds an earlier save, and the
OSError a save raises when the system refuses a file, each a table of cases
run as a user calls `save`, with the saved weights loaded back and compared
to the values written."""

import errno
import json
import os
import shutil
import subprocess
import textwrap

import pytest

from checkpoint_files import float32_bytes, read_safetensors, script, write_program, write_safetensors
from conftest import PYTHON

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
    outside_before = {root: tree(os.path.join(root, "outside")) for root in roots
                      if os.path.isdir(os.path.join(root, "outside"))}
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


# y = x + w on the simulated device, w of 256 KiB.
ADD_ELEMENTS = 1 << 16


def add_program(hbm):
    return dict(symbols=[{"name": "x", "elements": ADD_ELEMENTS}, {"name": "y", "elements": ADD_ELEMENTS},
                         {"name": "w", "elements": ADD_ELEMENTS, "hbm": hbm}],
                graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "w"], "writes": [["y"]]}],
                parameters={"w": ["w"]}, section="add_f32")


# (id, program options, lines run before the dummy is made: `d`, `x` and a
# loaded `a` with weights `old` exist; the dummy is `b`).
DUMMY_CASES = [
    ("after a drop", dict(hbm=False), "del a; gc.collect()"),
    ("after a drop, swappable", dict(hbm=True, swappable=True), "del a; gc.collect()"),
    ("beside a live checkpoint", dict(hbm=False), ""),
    ("after a drop, then a second dummy", dict(hbm=False), "del a; gc.collect(); b0 = d.create_dummy_checkpoint()"),
]


@pytest.mark.parametrize("name,options,before", DUMMY_CASES, ids=[case[0] for case in DUMMY_CASES])
def test_a_dummy_checkpoint_holds_zeros(child, tmp_path, management_service, memcopy_bundle, name, options, before):
    # Its memory may be where a dropped checkpoint's weights lay: the dummy
    # reads and computes with zeros, as a load does for what its files lack.
    program = write_program(tmp_path, add_program(options["hbm"]))
    source = tmp_path / "ckpt"
    source.mkdir()
    old = float32_bytes([float(k % 977) + 1.0 for k in range(ADD_ELEMENTS)])
    write_safetensors(source / "model.safetensors", {"w": ("F32", [ADD_ELEMENTS], old)})
    swappable = options.get("swappable", False)
    child.run(f"""
        import gc
        import torch
        import lvu_engine as e
        e.set_memcopy_bundle_path({memcopy_bundle!r})
        d = e.DBN({program!r}, swappable={swappable!r})
        x = torch.arange({ADD_ELEMENTS}, dtype=torch.float32)
        old = (torch.arange({ADD_ELEMENTS}) % 977 + 1).float()
        a = d.load_checkpoint({str(source)!r})
        assert torch.equal(d.run(a, [x], "fwd")["y"], x + old)
        {before}
        b = d.create_dummy_checkpoint()
        b.ensure_hbm_copy()
        assert torch.equal(b.get_tensors(["w"])["w"], torch.zeros({ADD_ELEMENTS}))
        assert torch.equal(d.run(b, [x], "fwd")["y"], x)
    """, mock=False, env={"QVML_SERVER": management_service})


def can_mount(tmp_path):
    """Whether this process may mount a file system in a mount namespace of its own."""
    probe = tmp_path / "mount_probe"
    probe.mkdir()
    if shutil.which("unshare") is None:
        return False
    done = subprocess.run(["unshare", "-m", "--propagation", "private", "mount", "-t", "tmpfs", "tmpfs", str(probe)],
                          capture_output=True)
    return done.returncode == 0


# (id, destination relative to the case root, setup lines run in the child
# before the save (`root`, `os`, `mount(path, options)` exist), the OSError's
# errno, its filename relative to the case root, whether the case needs a
# file system of its own). Every save writes a 2 MiB checkpoint.
REFUSED_SAVES = [
    ("destination is a file", "dst", "open(os.path.join(root, 'dst'), 'w').write('x')", errno.ENOTDIR, "dst", False),
    ("destination is a FIFO", "dst", "os.mkfifo(os.path.join(root, 'dst'))", errno.ENOTDIR, "dst", False),
    ("destination below a file", "f/dst", "open(os.path.join(root, 'f'), 'w').write('x')", errno.ENOTDIR, "f/dst",
     False),
    ("a directory where the shard goes", "dst", "os.makedirs(os.path.join(root, 'dst', 'model.safetensors'))",
     errno.EISDIR, "dst/model.safetensors", False),
    ("full file system", "dst", "mount(root, 'size=1m')", errno.ENOSPC, "dst/model.safetensors", True),
    ("full file system, existing destination", "dst", "mount(root, 'size=1m'); os.mkdir(os.path.join(root, 'dst'))",
     errno.ENOSPC, "dst/model.safetensors", True),
    ("read-only file system", "dst", "mount(root, 'ro')", errno.EROFS, "dst", True),
    ("read-only file system, existing destination", "dst",
     "mount(root, 'size=8m'); os.mkdir(os.path.join(root, 'dst')); mount(root, 'remount,ro')", errno.EROFS, "dst",
     True),
]


def test_a_refused_save_raises_the_os_error_naming_the_destination(child, tmp_path, management_service):
    mounting = can_mount(tmp_path)
    cases = [case for case in REFUSED_SAVES if mounting or not case[5]]
    program = write_program(tmp_path, TWO_WEIGHTS)
    write_single(tmp_path / "src", 1.0)
    roots = {}
    for name, *_ in cases:
        roots[name] = str(tmp_path / "cases" / name.replace(" ", "_").replace(",", ""))
        os.makedirs(roots[name])
    source = f"""
        import errno, os, subprocess, torch
        import lvu_engine as e

        def mount(path, options):
            subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path], check=True)

        def tree(directory):
            return sorted((os.path.relpath(os.path.join(r, n), directory)) for r, ds, fs in os.walk(directory)
                          for n in ds + fs)

        d = e.DBN({program!r})
        c = d.load_checkpoint({str(tmp_path / 'src')!r})
        c.set_tensors({{"w": torch.randn({ELEMENTS}), "v": torch.randn({ELEMENTS})}})
        for name, destination, setup, number, filename, _ in {cases!r}:
            root = {roots!r}[name]
            exec(setup)
            before = tree(root)
            try:
                c.save(os.path.join(root, destination))
            except OSError as refused:
                assert (refused.errno, refused.filename) == (number, os.path.join(root, filename)), (name, refused)
                assert type(refused) is type(OSError(number, "")), (name, type(refused))
            else:
                raise AssertionError(name + ": saved")
            assert tree(root) == before, (name, before, tree(root))
            print("refused as expected:", name, flush=True)
    """
    command = [PYTHON, "-c", textwrap.dedent(source)]
    if mounting:
        command = ["unshare", "-m", "--propagation", "private"] + command
    done = subprocess.run(command, cwd=tmp_path, env=child.env(False, {"QVML_SERVER": management_service}),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"stdout:\n{done.stdout}\nstderr:\n{done.stderr}"
    assert done.stdout.count("refused as expected") == len(cases), done.stdout


def test_a_view_with_memory_of_its_own_holds_zeros(child, tmp_path, management_service):
    # The memory of a view made with allocate=True may be where a dropped
    # view's values lay: it reads, and once activated computes, as zeros.
    program = write_program(tmp_path, add_program(False))
    source = tmp_path / "ckpt"
    source.mkdir()
    write_safetensors(source / "model.safetensors", {"w": ("F32", [ADD_ELEMENTS], bytes(4 * ADD_ELEMENTS))})
    child.run(f"""
        import gc
        import torch
        import lvu_engine as e
        d = e.DBN({program!r})
        a = d.load_checkpoint({str(source)!r})
        x = torch.arange({ADD_ELEMENTS}, dtype=torch.float32)
        for step in range(3):
            v = a.get_tensor("w", allocate=True)
            assert torch.equal(v.to_torch_tensor(), torch.zeros({ADD_ELEMENTS})), step
            a.activate_tensors({{"w": v}})
            assert torch.equal(d.run(a, [x], "fwd")["y"], x), step
            v[0:{ADD_ELEMENTS}] = torch.full(({ADD_ELEMENTS},), 5.0 + step)
            assert torch.equal(d.run(a, [x], "fwd")["y"], x + 5.0 + step), step
            del v
            gc.collect()
    """, mock=False, env={"QVML_SERVER": management_service})


# A source directory without `v`: the load zeroes it, and a save, which copies
# the source's files, leaves it out. (id, the value written into `v` before
# the save or None, where the save goes, whether it is refused).
LACKING_CASES = [
    ("v untouched, new directory", None, "new", False),
    ("v written, new directory", "randn", "new", True),
    ("v written, in place", "randn", "in_place", True),
    ("v written, over an earlier save", "randn", "over", True),
    ("v written back to zeros, new directory", "zeros", "new", False),
]


def test_a_save_that_would_lose_a_value_its_source_lacks_is_refused(child, tmp_path, management_service):
    program = write_program(tmp_path, TWO_WEIGHTS)
    roots = []
    for name, _, _, _ in LACKING_CASES:
        root = tmp_path / name.replace(" ", "_").replace(",", "")
        (root / "src").mkdir(parents=True)
        write_safetensors(root / "src" / "model.safetensors", {"w": weights(1.0)["w"]})
        write_single(root / "over", 7.0)
        roots.append(str(root))
    before = {root: (tree(os.path.join(root, "src")), tree(os.path.join(root, "over"))) for root in roots}
    cases = [(root, value, where, refused) for root, (_, value, where, refused) in zip(roots, LACKING_CASES)]
    child.run(script(f"""
        import os, torch
        import lvu_engine as e
        d = e.DBN({program!r})
    """, f"""
        torch.manual_seed(7)
        for root, value, where, refused in {cases!r}:
            src = os.path.join(root, "src")
            dst = {{"new": os.path.join(root, "new"), "in_place": src, "over": os.path.join(root, "over")}}[where]
            c = d.load_checkpoint(src)
            w = torch.randn({ELEMENTS})
            written = {{"w": w}}
            if value is not None:
                written["v"] = torch.randn({ELEMENTS})
            if value == "zeros":
                written["v"] = torch.zeros({ELEMENTS})
            c.set_tensors(written)
            if refused:
                try:
                    c.save(dst)
                except RuntimeError as error:
                    assert '["v"]' in str(error) and "a save writes only the tensors those files hold" in str(error), \\
                        str(error)
                else:
                    raise AssertionError(root + ": the save was not refused")
                # Nothing was lost: the checkpoint still holds what was written.
                got = c.get_tensors(["w", "v"])
                assert torch.equal(got["w"], w) and torch.equal(got["v"], written["v"]), root
            else:
                c.save(dst)
                loaded = d.load_checkpoint(dst).get_tensors(["w", "v"])
                assert torch.equal(loaded["w"], w), root
                assert torch.equal(loaded["v"], torch.zeros({ELEMENTS})), root
            del c
    """), mock=False, env={"QVML_SERVER": management_service})
    for root, (_, _, where, refused) in zip(roots, LACKING_CASES):
        if refused:
            assert (tree(os.path.join(root, "src")), tree(os.path.join(root, "over"))) == before[root], root
            assert not os.path.exists(os.path.join(root, "new")), root
        else:
            assert sorted(tree(os.path.join(root, "new"))) == ["model.safetensors"], root


def test_a_save_into_a_new_directory_gives_it_the_callers_mode(child, tmp_path, management_service):
    # The directories a save makes are the caller's own: 0777 less the umask,
    # as os.makedirs would make them, the destination among them.
    program = write_program(tmp_path, TWO_WEIGHTS)
    write_single(tmp_path / "src", 1.0)
    child.run(f"""
        import os, stat
        import lvu_engine as e
        d = e.DBN({program!r})
        c = d.load_checkpoint({str(tmp_path / 'src')!r})
        for mask in (0o022, 0o027, 0o002):
            os.umask(mask)
            parent = os.path.join({str(tmp_path)!r}, f"mask_{{mask:o}}")
            c.save(os.path.join(parent, "dst"))
            for made in (parent, os.path.join(parent, "dst")):
                assert stat.S_IMODE(os.stat(made).st_mode) == 0o777 & ~mask, (made, oct(os.stat(made).st_mode))
    """, mock=False, env={"QVML_SERVER": management_service})
