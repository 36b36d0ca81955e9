#!/usr/bin/python3
"""Failed reloads in one process or as the leader of a job, over the
program and directories of reload_files.py:

    /usr/bin/python3 failed_reload_job.py BUILD ROOT SEQUENCE
    mpiexec.mpich -n N /usr/bin/python3 failed_reload_job.py BUILD ROOT SEQUENCE

- "refused": reloads whose middle file is faulty are refused saying that
  the old weights were kept; every weight then reads (gathered over every
  rank's nodes) as before, and a run computes with them, as torch does. A
  good reload afterwards reaches every rank.
- "followers_failed" (run with QV_FOLLOWER_FAIL_KIND=30): the followers fail
  a reload the leader accepted and wrote; the checkpoint then holds no
  weights: reads and runs are refused.
Any other outcome fails the script. In a job rank 0 leads, every other rank
becomes the follower program, and each rank writes "rank<r>.done" into
QV_MPI_MARKER_DIR at its normal end.
"""

import json
import pathlib
import subprocess
import sys

import lvu_engine

build, root, sequence = sys.argv[1:4]
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import job_rank  # noqa: E402

ranks = job_rank.start(pathlib.Path(build) / "bin" / "mox-follower")

import torch  # noqa: E402

import reload_files as rf  # noqa: E402

KEPT = "the old weights were kept"
NONE_HELD = "the checkpoint now holds no weights"
NO_VALUE = "hold no value"

root = pathlib.Path(root)
root.mkdir(parents=True)
program = root / "p.dbn"
subprocess.run([str(pathlib.Path(build) / "bin" / "mox-fixture-writer"), "plan", str(program),
                json.dumps(rf.description())], check=True)
old = rf.write_directory(root / "old", (1, 2, 3))
new = rf.write_directory(root / "new", (10, 20, 30))
d = lvu_engine.DBN(str(program))
x = rf.values(7)
c = d.load_checkpoint(str(root / "old"))


def holds(weights, label):
    got = c.get_tensors(list(rf.WEIGHTS))
    for name in rf.WEIGHTS:
        assert torch.equal(got[name], weights[name]), (label, name, got[name][:2], weights[name][:2])
    y = d.run(c, [x], "fwd")["y"]
    assert torch.equal(y, rf.forward(x, weights)), (label, y[:2])


def refused(call, phrase):
    try:
        call()
    except RuntimeError as refusal:
        assert phrase in str(refusal), refusal
        return str(refusal)
    raise AssertionError(f"accepted where {phrase!r} was due")


holds(old, "loaded")
if sequence == "refused":
    for fault in ("missing", "bad JSON", "shape too big", "a FIFO"):
        faulty = root / f"new {fault}"
        rf.write_directory(faulty, (10, 20, 30), fault, "w2")
        text = refused(lambda: c.reload(str(faulty)), KEPT)
        assert "FOLLOWER ERRORS" not in text, text
        holds(old, fault)
    c.reload(str(root / "new"))
    holds(new, "reloaded")
elif sequence == "followers_failed":
    refused(lambda: c.reload(str(root / "new")), NONE_HELD)
    refused(lambda: c.get_tensors(["w1"]), NO_VALUE)
    refused(lambda: d.run(c, [x], "fwd"), NO_VALUE)
else:
    raise SystemExit(f"unknown sequence {sequence}")
job_rank.finish(ranks)
