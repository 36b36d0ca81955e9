#!/usr/bin/python3
"""Checkpoints of a program that lies on the followers' virtual nodes only,
taking each other's IO memory, in one process or as the leader of a job:

    /usr/bin/python3 io_on_followers_job.py BUILD ROOT RESULTS
    mpiexec.mpich -n N /usr/bin/python3 io_on_followers_job.py BUILD ROOT RESULTS

The program computes with "add_f32" over 12 virtual nodes, its symbols on
nodes 6 to 11 only (4096 elements a node): "fwd" makes t = x + w and
y = t + w. In a job of 2 or 3 ranks the leader holds nodes 0 to 5 or 0 to 3,
so none of the program's memory lies on it: only the followers see one
checkpoint's run take another's IO memory. Checkpoints a and b of the same
weights take turns (a run, refused or not, and a write take the memory); every read and run goes into RESULTS (torch.save, a list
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
PHRASES = [om.UNINITIALIZED, om.IO_TAKEN, om.INVALIDATED]


def description():
    def sharded(name, user=True):
        return {"name": name, "shards": NODES - FIRST, "elements": ELEMENTS, "user": user, "vsnode": FIRST}

    reads, writes = [], []
    for operands, result in ((["x", "w"], "t"), (["t", "w"], "y")):
        for k in range(NODES - FIRST):
            reads.append([f"{operand}#{k}" for operand in operands])
            writes.append([f"{result}#{k}"])
    return {"symbols": [sharded(n) for n in ("x", "y", "w")] + [sharded("t", user=False)],
            "graphs": [{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "reads": reads, "writes": writes}],
            "parameters": {"w": ["w"]}, "vsnodes": NODES, "section": "add_f32"}


root = pathlib.Path(root)
root.mkdir(parents=True, exist_ok=True)
program = root / "p.dbn"
subprocess.run([str(pathlib.Path(build) / "bin" / "mox-fixture-writer"), "plan", str(program),
                json.dumps(description())], check=True)
(root / "ckpt").mkdir(exist_ok=True)
om.write_safetensors(root / "ckpt" / "model.safetensors", {"w": om.values(10, SIZE)})
d = lvu_engine.DBN(str(program))
a, b = d.load_checkpoint(str(root / "ckpt")), d.load_checkpoint(str(root / "ckpt"))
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
del a, b
torch.save(results, results_path)
job_rank.finish(ranks)
