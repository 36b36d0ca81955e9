#!/usr/bin/python3
"""Fixed sequences over two checkpoints of one program whose IO memory they
share, in one process or as the leader of a job:

    /usr/bin/python3 job_edges_job.py BUILD ROOT RESULTS SEQUENCE...
    mpiexec.mpich -n N /usr/bin/python3 job_edges_job.py BUILD ROOT RESULTS SEQUENCE...

Each SEQUENCE runs over two checkpoints loaded afresh, and each step's
outcome goes into RESULTS (torch.save, by sequence a list of (step, value)):
the tensor a read or run gave, or the documented phrase of the refusal it
raised ("error: <text>" for any other error). job_edges_test.py compares a
job's list with one process's, byte for byte: get_tensors gathers every
rank's shards, so a shard another rank left behind shows. The program is the
ownership model's 12-node "add_f32" program with 1 MiB shards (fwd: y = x + w
+ w). In a job rank 0 leads, every other rank becomes the follower program,
and each rank writes "rank<r>.done" into QV_MPI_MARKER_DIR at its normal end.
"""

import gc
import json
import pathlib
import subprocess
import sys

import lvu_engine

build, root, results_path = sys.argv[1:4]
sequences = sys.argv[4:]
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import job_rank  # noqa: E402

ranks = job_rank.start(pathlib.Path(build) / "bin" / "mox-follower")

import torch  # noqa: E402

import ownership_model as om  # noqa: E402

# The refusals a step may meet, by the phrase that names each.
PHRASES = [om.UNINITIALIZED, om.IO_TAKEN, om.INVALIDATED, "maximum valid instruction id",
           "Unable to open safetensors file", "FOLLOWER ERRORS"]

root = pathlib.Path(root)
root.mkdir(parents=True, exist_ok=True)
p = om.PROGRAMS[1]
program = root / "p.dbn"
subprocess.run([str(pathlib.Path(build) / "bin" / "mox-fixture-writer"), "plan", str(program),
                json.dumps(p.description)], check=True)
for name, tag in (("a", 10), ("b", 20)):
    (root / name).mkdir(exist_ok=True)
    om.write_safetensors(root / name / "model.safetensors",
                         {"w": om.values(tag, p.size), "b": om.values(tag + 1, p.size)})
lvu_engine.set_debug_mode(True)  # runs of chosen instructions
d = lvu_engine.DBN(str(program))
xa, xb, v, vb = (om.values(tag, p.size) for tag in (1, 2, 3, 4))


def play(sequence):
    """The sequence's steps over checkpoints a and b loaded afresh."""
    results = []
    a, b = d.load_checkpoint(str(root / "a")), d.load_checkpoint(str(root / "b"))

    def step(label, call):
        results.append((label, job_rank.outcome(call, PHRASES)))

    def reads(label):
        """Every input and output of both checkpoints, each read alone."""
        for who, c in (("a", a), ("b", b)):
            for name in ("x", "y"):
                step(f"{label}: {who}.{name}", lambda: c.get_tensors([name])[name])

    def run(c, inputs, label, instructions=None):
        if instructions is None:
            step(label, lambda: d.run(c, inputs, "fwd")["y"])
        else:
            step(label, lambda: d.run_debug(c, inputs, instructions, "fwd")["y"])

    if sequence.startswith("marked"):
        # a's run takes the IO memory; b's write takes it over (a's input
        # goes with it); a marks its input valid again over b's bytes; b
        # runs, with the input it wrote or a new one; a runs on whatever the
        # memory holds.
        run(a, [xa], "a runs")
        step("b writes x", lambda: b.set_tensors({"x": v}))
        step("a marks x", lambda: a.mark_input_valid("x"))
        run(b, {} if sequence == "marked" else [vb], "b runs")
        reads("after b's run")
        run(a, {}, "a runs on the marked input")
        reads("after a's run")
    elif sequence == "failed_run":
        # b's run fails on every rank after the leader sent it: an
        # instruction past the schedule's last, found only as it runs.
        run(a, [xa], "a runs")
        run(b, [xb], "b fails", instructions=[0, 10 ** 6])
        reads("after b's failed run")
        run(a, {}, "a runs on its input")
    elif sequence == "failed_reload":
        run(a, [xa], "a runs")
        step("b reloads a missing directory", lambda: b.reload(new_path=str(root / "missing")))
        reads("after b's failed reload")
        run(a, {}, "a runs on its input")
    elif sequence == "follower_failed_run":
        # Every follower fails its runs (QV_FOLLOWER_FAIL_KIND) before it
        # takes anything: b's write is what their IO memory holds.
        step("b writes x and y", lambda: b.set_tensors({"x": v, "y": -v}))
        run(a, [xa], "a runs, and fails on the followers")
        reads("after a's run")
        run(a, {}, "a runs on its input")
    elif sequence == "follower_failed_copy":
        # Every follower fails a's HBM copy (QV_FOLLOWER_FAIL_KIND=31@3:
        # the runs take the memory with the first two) before it takes b's
        # memory back; a's write and run then reach every rank.
        run(a, [xa], "a runs")
        run(b, [xb], "b runs")
        step("a takes its HBM copy, and fails on the followers", lambda: a.ensure_hbm_copy())
        reads("after a's HBM copy")
        step("a writes x", lambda: a.set_tensors({"x": v}))
        run(a, {}, "a runs on its written input")
        reads("after a's run")
    else:
        raise SystemExit(f"unknown sequence {sequence}")
    return results


results = {}
for sequence in sequences:
    results[sequence] = play(sequence)
    gc.collect()  # the sequence's checkpoints go before the next loads
torch.save(results, results_path)
job_rank.finish(ranks)
