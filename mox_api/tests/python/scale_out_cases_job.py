#!/usr/bin/python3
"""Scale-out jobs of single behaviours, started by scale_out_test.py as

    mpiexec.mpich -n N /usr/bin/python3 scale_out_cases_job.py FOLLOWER CASE [PROGRAM CHECKPOINT [TEXT]]

Every rank other than 0 becomes the follower program FOLLOWER; rank 0 leads
one case:
- "runs": loads CHECKPOINT into PROGRAM and runs its schedule "fwd";
- "refuses": loading CHECKPOINT into PROGRAM fails with TEXT in its message;
- "idle": after one request, waits 1.5 s with nothing to ask and prints the
  followers' demand for a core meanwhile, as "idle demand: <fraction> (ran
  <fraction>)" (the time they ran or waited to run, and the time they ran,
  over the time waited; 1.0 is a core).

Each rank writes "rank<r>.done" into QV_MPI_MARKER_DIR at its normal end (the
follower program writes its own).
"""

import ctypes
import os
import sys
import time

import lvu_engine

follower, case = sys.argv[1:3]
if int(os.environ["PMI_RANK"]) != 0:
    lvu_engine.launch_follower(follower)  # becomes the follower program; never returns
lvu_engine.enable_scale_out()  # before anything that can fail: see the README


def follower_pids():
    """The followers on this host: the launcher's other children here."""
    launcher = os.getppid()
    with open(f"/proc/{launcher}/task/{launcher}/children") as children:
        pids = [int(pid) for pid in children.read().split() if int(pid) != os.getpid()]
    assert pids, "no follower runs beside the leader"
    return pids


def demand_ns(pids):
    """Nanoseconds the processes' threads ran, and waited in a run queue."""
    ran, waited = 0, 0
    for pid in pids:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/schedstat") as stat:
                fields = stat.read().split()
            ran, waited = ran + int(fields[0]), waited + int(fields[1])
    return ran, waited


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
elif case == "idle":
    lvu_engine.test_mpi_command()
    pids = follower_pids()
    before, start = demand_ns(pids), time.monotonic_ns()
    time.sleep(1.5)
    after, end = demand_ns(pids), time.monotonic_ns()
    ran, waited = (a - b for a, b in zip(after, before))
    print(f"idle demand: {(ran + waited) / (end - start):.3f} (ran {ran / (end - start):.3f})", flush=True)
else:
    raise AssertionError(f"unknown case {case}")

lvu_engine.kill_followers()
assert ctypes.CDLL("libmpich.so.12", mode=os.RTLD_NOLOAD).MPI_Finalize() == 0
with open(os.path.join(os.environ["QV_MPI_MARKER_DIR"], "rank0.done"), "w"):
    pass
