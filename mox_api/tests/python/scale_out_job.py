#!/usr/bin/python3
"""One scale-out job of the module, started by scale_out_test.py as

    mpiexec.mpich -n N /usr/bin/python3 scale_out_job.py FOLLOWER PROGRAM CHECKPOINT

Rank 0 leads: scale-out mode, the self-tests of the leader-follower path, the
program, its checkpoint, a run and its outputs, then the followers are
stopped (by MPI_Finalize alone when QV_JOB_FINALIZE_ONLY is 1). Every
other rank becomes the follower program FOLLOWER. When
QV_FOLLOWER_FAIL_KIND asks every follower to fail its runs (kind 8), the
leader expects the run to fail with each follower's error instead.

Each rank writes "rank<r>.done" into QV_MPI_MARKER_DIR at its normal end (the
follower program writes its own), so a rank that ends early is seen even when
mpiexec exits 0.
"""

import ctypes
import os
import sys

import lvu_engine

follower, program, checkpoint = sys.argv[1:4]
if int(os.environ["PMI_RANK"]) != 0:
    lvu_engine.launch_follower(follower)  # becomes the follower program; never returns

# Before anything that can fail: until the leader starts MPI here, a leader
# that ends leaves the followers waiting inside MPI's start-up for ever.
lvu_engine.enable_scale_out()

import torch  # noqa: E402

ranks = int(os.environ["PMI_SIZE"])

# The self-tests: follower r answers the bytes i with i % (N - 1) == r - 1.
lvu_engine.test_mpi_command()
answered = lvu_engine.test_mpi_get_tensor(16)
assert answered.dtype == torch.uint8, answered
assert answered.tolist() == [i % (ranks - 1) + 1 for i in range(16)], answered

failing_runs = os.environ.get("QV_FOLLOWER_FAIL_KIND") == "8"
if failing_runs:
    # Falls within "QV_FOLLOWER_FAIL_KIND": the followers cut before it.
    lvu_engine.set_scale_out_error_trunc(30)
d = lvu_engine.DBN(program)
c = d.load_checkpoint(checkpoint)
assert lvu_engine.initialized()
assert list(c.get_tensors(["w"])["w"].shape) == [24]
x = torch.arange(24, dtype=torch.float32)
if failing_runs:
    try:
        d.run(c, [x], "fwd")
    except RuntimeError as error:
        text = str(error)
        assert not isinstance(error, lvu_engine.HwException), text
        # The report begins on the first line, holds no empty line, and
        # each follower's text ends on a whole word.
        assert text.startswith("error: ================ FOLLOWER ERRORS ================\n"), text
        assert "\n\n" not in text and not text.endswith("\n"), text
        for rank in range(1, ranks):
            assert f"Error on Rank {rank}: error: Request kind 8 failed as\n" in text, text
        assert "LEADER ERROR" not in text, text
    else:
        raise AssertionError("a run that every follower failed succeeded")
else:
    # Mock mode moves no data: the run's outputs are checked by name, type
    # and shape; that the run succeeded on every follower is the rest.
    out = d.run(c, [x], "fwd")
    assert out.names() == ["y"], out.names()
    y = out["y"]
    assert y.dtype == torch.float32 and list(y.shape) == [24], y
    assert out[0] is y

# A read by id from a schedule the checkpoint lacks is refused on the leader
# and on every follower: only a schedule that lacks the tensor lets the
# followers' copies stand in, whatever the schedule's name says.
schedule = "fwd does not have a physical tensor with id 0"
try:
    d.extract_intermediate_symbols(c, schedule, [lvu_engine.physical_tensor_id_t(0)])
except RuntimeError as error:
    assert f'Unknown schedule: "{schedule}"!' in str(error), str(error)
else:
    raise AssertionError("a schedule the checkpoint lacks was read")

# With QV_JOB_FINALIZE_ONLY=1 the leader leaves stopping the followers to
# its MPI_Finalize.
if os.environ.get("QV_JOB_FINALIZE_ONLY") != "1":
    lvu_engine.kill_followers()
# Nothing in the library finalises MPI. The followers finalise it at their
# end, which waits for the leader's: without this the launcher kills them.
assert ctypes.CDLL("libmpich.so.12", mode=os.RTLD_NOLOAD).MPI_Finalize() == 0
with open(os.path.join(os.environ["QV_MPI_MARKER_DIR"], "rank0.done"), "w"):
    pass
