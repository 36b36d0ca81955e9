#!/usr/bin/python3
"""Runs that fail partway on the device, in one process or as the leader of a
job:

    /usr/bin/python3 failed_runs_job.py BUILD ROOT RESULTS [debug] K...
    mpiexec.mpich -n N /usr/bin/python3 failed_runs_job.py BUILD ROOT RESULTS [debug] K...

The program computes with "add_f32" node by node over 12 virtual nodes:
schedule "fwd" makes h = x + w, t = h + w and y = t + x, each step one
instruction per node (36 instructions, step by step); "fail_K" is "fwd" whose
instruction K also reads "boom", an operand of 65 MiB on virtual node 0,
which the simulated device refuses to sum, so the run fails there after
instructions 0 to K-1 ran. In a job the leader holds node 0: the leader's
part fails, the followers' runs succeed. "next" takes h, an output of "fwd",
as its input: z = h + w.

For each K a checkpoint is loaded afresh, runs "fwd", then "fail_K" with a new
input, and every read and run after it goes into RESULTS (torch.save, by K a
list of (step, value)): the tensor it gave (gathered over every node), or the
documented phrase of the refusal it raised ("error: <text>" for any other
error); "message" holds the failed run's whole error text. With "debug" the
session runs in debug mode, one device run per instruction. In a job rank 0
leads, every other rank becomes the follower program, and each rank writes
"rank<r>.done" into QV_MPI_MARKER_DIR at its normal end.
"""

import json
import pathlib
import subprocess
import sys

import lvu_engine

build, root, results_path = sys.argv[1:4]
arguments = sys.argv[4:]
debug = arguments[:1] == ["debug"]
failing = [int(k) for k in arguments[1 if debug else 0:]]
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import job_rank  # noqa: E402

ranks = job_rank.start(pathlib.Path(build) / "bin" / "mox-follower")

import torch  # noqa: E402

import ownership_model as om  # noqa: E402

NODES = 12
ELEMENTS = 4096  # per node
STEPS = ((["x", "w"], "h"), (["h", "w"], "t"), (["t", "x"], "y"))
PHRASES = [om.UNINITIALIZED, om.IO_TAKEN, om.INVALIDATED]


def sharded(name, user=True):
    return {"name": name, "shards": NODES, "elements": ELEMENTS, "user": user}


def graph(name, inputs, outputs, steps, boom_at=None):
    reads, writes = [], []
    for operands, result in steps:
        for k in range(NODES):
            reads.append([f"{operand}#{k}" for operand in operands])
            writes.append([f"{result}#{k}"])
    if boom_at is not None:
        reads[boom_at].append("boom")
    return {"name": name, "inputs": inputs, "outputs": outputs, "reads": reads, "writes": writes}


def description(failing):
    return {"symbols": [sharded(n) for n in ("x", "y", "h", "z", "w")] + [sharded("t", user=False)]
            + [{"name": "boom", "elements": 65 << 18, "user": False, "vsnode": 0}],
            "graphs": [graph("fwd", ["x"], ["y", "h"], STEPS), graph("next", ["h"], ["z"], [(["h", "w"], "z")])]
            + [graph(f"fail_{k}", ["x"], ["y", "h"], STEPS, boom_at=k) for k in failing],
            "parameters": {"w": ["w"]}, "vsnodes": NODES, "section": "add_f32"}


root = pathlib.Path(root)
root.mkdir(parents=True, exist_ok=True)
program = root / "p.dbn"
subprocess.run([str(pathlib.Path(build) / "bin" / "mox-fixture-writer"), "plan", str(program),
                json.dumps(description(failing))], check=True)
(root / "ckpt").mkdir(exist_ok=True)
om.write_safetensors(root / "ckpt" / "model.safetensors", {"w": om.values(10, NODES * ELEMENTS)})
if debug:
    lvu_engine.set_debug_mode(True)
d = lvu_engine.DBN(str(program))
x0, x1 = om.values(1, NODES * ELEMENTS), om.values(2, NODES * ELEMENTS)


def play(k):
    results = []
    c = d.load_checkpoint(str(root / "ckpt"))

    def step(label, call):
        results.append((label, job_rank.outcome(call, PHRASES)))

    def reads(label):
        for name in ("x", "y", "h"):
            step(f"{label}: {name}", lambda: c.get_tensors([name])[name])

    step("fwd", lambda: d.run(c, [x0], "fwd")["y"])
    reads("after fwd")
    step("next", lambda: d.run(c, {}, "next")["z"])
    try:
        d.run(c, [x1], f"fail_{k}")
        results.append(("message", "ran"))
    except RuntimeError as error:
        results.append(("message", str(error)))
    reads("after the failed run")
    step("next on the failed run's h", lambda: d.run(c, {}, "next")["z"])
    step("fwd on the written input", lambda: d.run(c, {}, "fwd")["y"])
    reads("after fwd again")
    step("next again", lambda: d.run(c, {}, "next")["z"])
    return results


results = {k: play(k) for k in failing}
torch.save(results, results_path)
job_rank.finish(ranks)
