#!/usr/bin/python3
"""Scale-out jobs of single behaviours, started by scale_out_test.py as

    mpiexec.mpich -n N /usr/bin/python3 scale_out_cases_job.py FOLLOWER CASE [PROGRAM CHECKPOINT [TEXT]]

Every rank other than 0 becomes the follower program FOLLOWER; rank 0 leads
one case:
- "runs": loads CHECKPOINT into PROGRAM and runs its schedule "fwd";
- "refuses": loading CHECKPOINT into PROGRAM fails with TEXT in its message.

Each rank writes "rank<r>.done" into QV_MPI_MARKER_DIR at its normal end (the
follower program writes its own).
"""

import ctypes
import os
import sys

import lvu_engine

follower, case = sys.argv[1:3]
if int(os.environ["PMI_RANK"]) != 0:
    lvu_engine.launch_follower(follower)  # becomes the follower program; never returns
lvu_engine.enable_scale_out()  # before anything that can fail: see the README

if case == "runs":
    import torch

    program, checkpoint = sys.argv[3:5]
    d = lvu_engine.DBN(program)
    c = d.load_checkpoint(checkpoint)
    d.run(c, [torch.arange(24, dtype=torch.float32)], "fwd")
elif case == "refuses":
    program, checkpoint, text = sys.argv[3:6]
    d = lvu_engine.DBN(program)
    try:
        d.load_checkpoint(checkpoint)
    except RuntimeError as error:
        assert text in str(error), str(error)
    else:
        raise AssertionError("the checkpoint loaded")
else:
    raise AssertionError(f"unknown case {case}")

lvu_engine.kill_followers()
assert ctypes.CDLL("libmpich.so.12", mode=os.RTLD_NOLOAD).MPI_Finalize() == 0
with open(os.path.join(os.environ["QV_MPI_MARKER_DIR"], "rank0.done"), "w"):
    pass
