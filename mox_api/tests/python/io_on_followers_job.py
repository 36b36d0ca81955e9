#!/usr/bin/python3
"""Checkpoints of a program that lies on the followers' virtual nodes only,
taking each other's IO memory, in one process or as the leader of a job:

    /usr/bin/python3 io_on_followers_job.py BUILD ROOT RESULTS
    mpiexec.mpich -n N /usr/bin/python3 io_on_followers_job.py BUILD ROOT RESULTS

Program d computes with "add_f32" over 12 virtual nodes, its symbols on
nodes 6 to 11 only (4096 elements a node): "fwd" makes t = x + w and
y = t + w; program e is the same on all 12 nodes. In a job of 2 or 3 ranks
the leader holds nodes 0 to 5 or 0 to 3, so none of d's memory lies on it:
only the followers see a run of d's checkpoint take the IO memory of another
checkpoint, of d or of e. Checkpoints a and b of d, and c of e, take turns
(a run, refused or not, and a write take the memory); every read and run goes into RESULTS (torch.save, a list
of (step, value)): the tensor it gave, or the documented phrase of the
refusal it raised ("error: <text>" for any other error). In a job rank 0
leads, every other rank becomes the follower program, and each rank writes
"rank<r>.done" into QV_MPI_MARKER_DIR at its normal end.
"""

import json
import pathlib
import subprocess
import sys

import lvu_engine

build, root, results_path = sys.argv[1:4]
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import job_rank  # noqa: E402

ranks = job_rank.start(pathlib.Path(build) / "bin" / "mox-follower")

import torch  # noqa: E402

import ownership_model as om  # noqa: E402

NODES, FIRST, ELEMENTS = 12, 6, 4096
SIZE = (NODES - FIRST) * ELEMENTS
PHRASES = [om.UNINITIALIZED, om.IO_TAKEN, om.INVALIDATED, "does not fit"]


def description(first):
    def sharded(name, user=True):
        return {"name": name, "shards": NODES - first, "elements": ELEMENTS, "user": user, "vsnode": first}

    reads, writes = [], []
    for operands, result in ((["x", "w"], "t"), (["t", "w"], "y")):
        for k in range(NODES - first):
            reads.append([f"{operand}#{k}" for operand in operands])
            writes.append([f"{result}#{k}"])
    return {"symbols": [sharded(n) for n in ("x", "y", "w")] + [sharded("t", user=False)],
            "graphs": [{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "reads": reads, "writes": writes}],
            "parameters": {"w": ["w"]}, "vsnodes": NODES, "section": "add_f32"}


def program(name, first):
    path = root / f"{name}.dbn"
    subprocess.run([str(pathlib.Path(build) / "bin" / "mox-fixture-writer"), "plan", str(path),
                    json.dumps(description(first))], check=True)
    (root / name).mkdir(exist_ok=True)
    om.write_safetensors(root / name / "model.safetensors", {"w": om.values(10, (NODES - first) * ELEMENTS)})
    return lvu_engine.DBN(str(path))


root = pathlib.Path(root)
root.mkdir(parents=True, exist_ok=True)
# d on nodes 6 to 11, e on all 12, their IO memory overlapping there.
d, e = program("d", FIRST), program("e", 0)
a, b = d.load_checkpoint(str(root / "d")), d.load_checkpoint(str(root / "d"))
c = e.load_checkpoint(str(root / "e"))
results = []


def step(label, call):
    results.append((label, job_rank.outcome(call, PHRASES)))


def reads(label, c, names=("x", "y")):
    for name in names:
        step(f"{label}: {name}", lambda: c.get_tensors([name])[name])


def run_iter(c):
    it = d.run_iter(c, {}, "fwd", ["y"])
    try:
        return next(it)[0]
    finally:
        del it


step("b runs", lambda: d.run(b, {"x": om.values(1, SIZE)}, "fwd")["y"])
reads("after b's run", b)
# a's run takes the IO memory b's input and output lie in.
step("a runs", lambda: d.run(a, {"x": om.values(2, SIZE)}, "fwd")["y"])
reads("after a took b's memory", b)
step("b runs on its input", lambda: d.run(b, {}, "fwd")["y"])
step("b's run_iter on its input", lambda: run_iter(b))
# A refused run took the memory first, as every run does.
reads("a after b's refused runs", a)
step("b writes", lambda: b.set_tensors({"x": om.values(3, SIZE)}))
reads("a after b's write", a)
step("b runs on its written input", lambda: d.run(b, {}, "fwd")["y"])
reads("after b's second run", b)
step("b's run_iter", lambda: run_iter(b))
step("a runs on its input", lambda: d.run(a, {}, "fwd")["y"])
# c lies on the leader's nodes too: only its part on the followers' is taken.
step("c runs", lambda: e.run(c, {"x": om.values(4, NODES * ELEMENTS)}, "fwd")["y"])
step("b runs again", lambda: d.run(b, {"x": om.values(5, SIZE)}, "fwd")["y"])
reads("c after b took its memory", c)
step("c runs on its input", lambda: e.run(c, {}, "fwd")["y"])
step("c runs", lambda: e.run(c, {"x": om.values(6, NODES * ELEMENTS)}, "fwd")["y"])
# Runs refused for a value that does not fit change nothing, as in one
# process: they take no memory back from c on any rank first.
step("b runs on an input that does not fit", lambda: d.run(b, {"x": om.values(9, SIZE - 1)}, "fwd")["y"])
step("b runs on a weight that does not fit", lambda: d.run(b, {"w": om.values(9, SIZE + 1)}, "fwd")["y"])
reads("c after b's refused runs", c)
reads("b after c took its memory", b)
# A checkpoint loaded now holds no memory anywhere: its first write takes it.
f = d.load_checkpoint(str(root / "d"))
step("c runs after the load", lambda: e.run(c, {"x": om.values(7, NODES * ELEMENTS)}, "fwd")["y"])
step("f writes", lambda: f.set_tensors({"x": om.values(8, SIZE)}))
reads("c after f's write", c)
step("f runs on its written input", lambda: d.run(f, {}, "fwd")["y"])
step("c runs on its input after f's run", lambda: e.run(c, {}, "fwd")["y"])
# A write of g takes e's IO memory from c on every rank, not on the leader
# alone: a follower that still counted c its owner would report b's run
# below as taking c's memory, and g would read b's input on nodes 6 to 11.
g = e.load_checkpoint(str(root / "e"))
step("c runs before g writes", lambda: e.run(c, {"x": om.values(12, NODES * ELEMENTS)}, "fwd")["y"])
step("g writes", lambda: g.set_tensors({"x": om.values(13, NODES * ELEMENTS)}))
step("b runs over g's input", lambda: d.run(b, {"x": om.values(14, SIZE)}, "fwd")["y"])
reads("g after b's run", g)
# g's next write takes the memory back from b on the followers too.
step("g writes again", lambda: g.set_tensors({"x": om.values(15, NODES * ELEMENTS)}))
reads("b after g's write", b)
step("g runs on its written input", lambda: e.run(g, {}, "fwd")["y"])
del a, b, c, f, g
torch.save(results, results_path)
job_rank.finish(ranks)
